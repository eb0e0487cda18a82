#include "ladewart/texts.h"

#include <string>

#include "ladewart/output.h"
#include "wallbox/texts.h"

// Set by the build (CMake cache variables of the same names); this is the
// only file that sees them, so changing one rebuilds only the texts.
#ifndef LADEWART_VERSION
#error "LADEWART_VERSION must be set by the build"
#endif
#ifndef LADEWART_BUILD
#error "LADEWART_BUILD must be set by the build"
#endif
#ifndef LADEWART_CREDIT
#error "LADEWART_CREDIT must be set by the build"
#endif
#ifndef LADEWART_DONATION
#error "LADEWART_DONATION must be set by the build"
#endif

namespace ladewart {
namespace {

constexpr std::string_view kHeader =
    "\n"
    "Ladewart Version: " LADEWART_VERSION " Build: " LADEWART_BUILD "\n"
    "\n"
    LADEWART_CREDIT "\n"
    "\n"
    "Du nutzt dieses Programm regelmäßig? Dann würde ich mich über eine kleine Spende an:\n"
    "\n"
    LADEWART_DONATION "\n"
    "\n"
    "sehr freuen und Motivieren das Projekt weiter zu führen!\n";

// The command names are padded to eleven characters so the "=" line up.
// Every text here is kept byte for byte as users and their scripts know it,
// spelling included ("Beedet"; "IP-Adresse" here but "IP-Addresse" in the
// option help).
constexpr std::string_view kUsage =
    "\n"
    "Ladewart -host <IP-Adresse Enpal-Box> -wallbox <Kommando>\n"
    "\n"
    "Kommandos:\n"
    "\n"
    "start      = Startet den Ladevorgang\n"
    "stop       = Beedet den Ladevorgang\n"
    "eco        = ECO Modus\n"
    "full       = Fast Modus\n"
    "solar      = Solar Modus*\n"
    "status     = Gibt den Status der Wallbox zurück (Charging, Finishing, NotConnected, Connected)\n"
    "modus      = Gibt den Lademodus der Wallbox zurück (Eco, Fast, Solar*)\n"
    "\n"
    "* wird derzeit von Enpal noch nicht unterstützt\n"
    "\n";

}  // namespace

const std::string_view kHostHelp = "IP-Addresse Enpal-Box";
const std::string_view kWallboxHelp = "Kommando an Wallbox";

void send_header() { write_out(kHeader); }

void send_usage() { write_out(kUsage); }

void command_send() {
  send_header();
  std::string sent = "\n";
  sent += wallbox::kCommandSent;
  sent += '\n';
  write_out(sent);
}

void send_unknown_command(std::string_view value) {
  std::string line = "Unbekanntes kommando: ";
  line += value;
  line += '\n';
  write_out(line);
}

}  // namespace ladewart
