/*
 * Defines the service's German reply text.
 */
#include "ladewartd/texts.h"

namespace ladewartd {

// The header's extern gives this const external linkage.
const std::string_view kCommandSent = "Kommando wurde gesendet";

}  // namespace ladewartd
