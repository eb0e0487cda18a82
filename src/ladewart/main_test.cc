// Runs the built program as a child process and compares what it writes and
// how it ends, byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/process_runner.h"

namespace {

// Each table row pairs an argument list with the exact standard output, standard error and exit
// status it must produce. A test walks its table and hands each row to expect_run, which starts a
// fresh child through run_ladewart, so no row depends on an earlier one. No row expects an
// accepted host together with a known command to be carried out, so the expectations stop at
// argument handling. The last two tests bypass expect_run because they vary the program name or
// the state of standard output.
const std::string kBanner =
    "\n"
    "Ladewart Version: " LADEWART_VERSION " Build: " LADEWART_BUILD "\n"
    "\n" LADEWART_CREDIT "\n"
    "\n"
    "Du nutzt dieses Programm regelm\xC3\xA4\xC3\x9Fig? Dann w\xC3\xBCrde ich mich \xC3\xBC"
    "ber eine kleine Spende an:\n"
    "\n" LADEWART_DONATION "\n"
    "\n"
    "sehr freuen und Motivieren das Projekt weiter zu f\xC3\xBChren!\n";

// The literals break after \xBC because a hex escape takes in all hex digits that follow: the c of
// "ck" would otherwise become part of it. The b of "ber" in kBanner needs the same break.
const std::string kUsage =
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
    "status     = Gibt den Status der Wallbox zur\xC3\xBC"
    "ck (Charging, Finishing, NotConnected, Connected)\n"
    "modus      = Gibt den Lademodus der Wallbox zur\xC3\xBC"
    "ck (Eco, Fast, Solar*)\n"
    "\n"
    "* wird derzeit von Enpal noch nicht unterst\xC3\xBCtzt\n"
    "\n";

// The option summary for the program name "ladewart-under-test".
const std::string kSummary =
    "Usage of ladewart-under-test:\n"
    "  -host string\n"
    "    \tIP-Addresse Enpal-Box (default \"nil\")\n"
    "  -wallbox string\n"
    "    \tKommando an Wallbox (default \"nil\")\n";

// Rows fill this by position. Since out and err are both strings, swapping them still compiles and
// only shows up as a failing comparison.
struct Case {
  const char* name;
  std::vector<std::string> args;  // after the program name
  std::string out;
  std::string err;
  int exit_status;
};

// The default argv0 must match the name spelled out in kSummary, or the rows that expect the
// summary fail.
support::ProcessResult run_ladewart(const std::vector<std::string>& args,
                                    const std::string& argv0 = "ladewart-under-test") {
  std::vector<std::string> argv{argv0};
  // The arguments go after argv0 because the runner takes the whole argv: without it, the "-x" of
  // a one-argument row would land in the program name's place.
  argv.insert(argv.end(), args.begin(), args.end());
  return support::run_process(LADEWART_EXECUTABLE, argv);
}

void expect_run(const Case& c) {
  // All rows fail at the same source lines below, so the trace is what tells them apart.
  SCOPED_TRACE(c.name);
  support::ProcessResult result = run_ladewart(c.args);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.exit_status, c.exit_status);
}

TEST(Ladewart, MissingOrUnknownValuesPrintUsage) {
  // A missing value and a literal "nil" end alike, with banner and usage, while an empty value
  // counts as given and gets as far as the command check. In "host swallows the next option",
  // -host takes "-wallbox" as its value, "start" then stops parsing as a plain word, and the
  // command is still unset.
  const Case cases[] = {
      {"no arguments", {}, kBanner + kUsage, "", 1},
      {"wallbox left out", {"-host", "192.168.1.5"}, kBanner + kUsage, "", 1},
      {"host left out", {"-wallbox", "start"}, kBanner + kUsage, "", 1},
      {"host given as nil", {"-host", "nil", "-wallbox", "start"}, kBanner + kUsage, "", 1},
      {"wallbox given as nil", {"-host=10.0.0.2", "-wallbox=nil"}, kBanner + kUsage, "", 1},
      {"plain word first stops parsing",
       {"go", "-host", "10.0.0.2", "-wallbox", "start"}, kBanner + kUsage, "", 1},
      {"lone dash stops parsing", {"-", "-host", "h", "-wallbox", "start"}, kBanner + kUsage, "", 1},
      {"double dash stops parsing", {"--", "-host", "h", "-wallbox", "start"}, kBanner + kUsage, "", 1},
      {"host swallows the next option", {"-host", "-wallbox", "start"}, kBanner + kUsage, "", 1},
      {"empty wallbox value", {"-host", "10.0.0.2", "-wallbox="},
       "Unbekanntes kommando: \n" + kUsage, "", 1},
      {"wrongly cased command", {"-host", "10.0.0.2", "-wallbox", "Status"},
       "Unbekanntes kommando: Status\n" + kUsage, "", 1},
      {"empty host passes the check", {"-host=", "-wallbox", "reboot"},
       "Unbekanntes kommando: reboot\n" + kUsage, "", 1},
      {"two dashes and later arguments ignored",
       {"--host", "10.0.0.2", "--wallbox=St art", "extra", "-x", "--bogus"},
       "Unbekanntes kommando: St art\n" + kUsage, "", 1},
      {"last value wins", {"-wallbox", "start", "-host", "h", "-wallbox", "Start"},
       "Unbekanntes kommando: Start\n" + kUsage, "", 1},
  };
  for (const Case& c : cases) expect_run(c);
}

TEST(Ladewart, MalformedArgumentsEndWithStatusTwo) {
  // Syntax errors quote the argument as typed ("---host"), whereas the other messages give the
  // bare option name behind one dash, so "--x=1" is reported as -x.
  const Case cases[] = {
      {"undefined option", {"-x"}, "", "flag provided but not defined: -x\n" + kSummary, 2},
      {"undefined option with value", {"-host", "h", "--x=1"}, "",
       "flag provided but not defined: -x\n" + kSummary, 2},
      {"undefined option after a defined one", {"-wallbox=start", "-Host", "h"}, "",
       "flag provided but not defined: -Host\n" + kSummary, 2},
      {"missing argument", {"-host", "10.0.0.2", "-wallbox"}, "",
       "flag needs an argument: -wallbox\n" + kSummary, 2},
      {"missing argument with two dashes", {"--host"}, "",
       "flag needs an argument: -host\n" + kSummary, 2},
      {"three dashes", {"---host", "h"}, "", "bad flag syntax: ---host\n" + kSummary, 2},
      {"dash and equals sign", {"-=x"}, "", "bad flag syntax: -=x\n" + kSummary, 2},
      {"two dashes and equals sign", {"--=x"}, "", "bad flag syntax: --=x\n" + kSummary, 2},
  };
  for (const Case& c : cases) expect_run(c);
}

TEST(Ladewart, HelpWritesTheSummaryAlone) {
  // In the last row -h wins although a host precedes it and a valid command follows: nothing after
  // it is acted on.
  const Case cases[] = {
      {"-h", {"-h"}, "", kSummary, 0},
      {"-help", {"-help"}, "", kSummary, 0},
      {"--help", {"--help"}, "", kSummary, 0},
      {"help after a valid option", {"-host", "h", "-h", "-wallbox", "start"}, "", kSummary, 0},
  };
  for (const Case& c : cases) expect_run(c);
}

TEST(Ladewart, SummaryNamesTheProgramAsTyped) {
  support::ProcessResult result = run_ladewart({"-h"}, "./bin/Lade wart");
  // Only the first line depends on argv0. The path and the space in the name must come through
  // uncut.
  EXPECT_EQ(result.err.substr(0, result.err.find('\n')), "Usage of ./bin/Lade wart:");
  EXPECT_EQ(result.exit_status, 0);
}

// A caller that stops reading must not change how the program ends: the
// failed write is ignored, and the process is not killed by SIGPIPE.
TEST(Ladewart, ClosedStandardOutputChangesNothing) {
  support::ProcessResult result =
      support::run_process(LADEWART_EXECUTABLE, {"ladewart-under-test"}, true);
  EXPECT_EQ(result.signal, 0);
  // The same status as the "no arguments" row, whose banner and usage this run cannot deliver.
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "");
}

}  // namespace
