/*
 * Defines the answer texts; without the header's extern declarations, const would make them
 * file-local.
 */
#include "wallbox/texts.h"

namespace wallbox {

const std::string_view kStatusError = "Fehler: Status konnte nicht ermittelt werden";
const std::string_view kModeError = "Fehler: Modus konnte nicht ermittelt werden.";
const std::string_view kCommandSent = "Kommando wurde gesendet";

}  // namespace wallbox
