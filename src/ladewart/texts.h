#pragma once

#include <string_view>

namespace ladewart {

// Every text the program itself writes to standard output. Its own German
// wording lives in texts.cc, what the service answers with too in
// wallbox/texts.cc; each function writes its whole text at once (output.h).
// The error words of a read that found nothing are written without line end.

// The start banner: ten lines, beginning with an empty line. The version,
// build stamp, credit line and donation address are fixed at build time.
void send_header();
// The usage text: fifteen lines, beginning and ending with an empty line.
void send_usage();
// The confirmation of a button command: the banner, an empty line and
// "Kommando wurde gesendet".
void command_send();
// "Unbekanntes kommando: " + value + line end (the usage text follows).
void send_unknown_command(std::string_view value);

// Help texts of the two options in the option summary.
extern const std::string_view kHostHelp;
extern const std::string_view kWallboxHelp;

}  // namespace ladewart
