/*
 * Drives a ChargingLog as the service would and checks what comes back from its queries, from its
 * log lines and from the SQLite file itself. Records go in through the observer calls, the writer
 * thread stores them, and a test waits for that thread before it asks, since a query made earlier
 * could miss what is still queued. Times are whole seconds counted from kBase, so expectations
 * read as small offsets such as +130. The fixture supplies a temporary directory, a clock that
 * stands still until a test moves it, and a sink that collects log lines. Faults, locks and older
 * files are made with plain SQLite calls on the same path.
 */
#include "ladewartd/history/charging_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "ladewartd/history/log_queries.h"
#include "ladewartd/state/wallbox_state.h"
#include "tests/support/eventually.h"
#include "tests/support/leftovers.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_seconds;

// Ten days ago at midnight: inside the default retention, and whole seconds.
const sys_seconds kBase =
    std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - std::chrono::days(10);

// Negative seconds are allowed and lie before kBase; the retention tests go back as far as at(-40
// * 86400).
sys_seconds at(int seconds) { return kBase + std::chrono::seconds(seconds); }

// The other fields keep StateSnapshot's defaults, so two calls with the same words give snapshots
// that differ in read_at alone.
StateSnapshot read(std::string status, std::string modus, int seconds) {
  StateSnapshot s;
  s.status = std::move(status);
  s.modus = std::move(modus);
  s.read_at = at(seconds);
  return s;
}

// A failed read: the words of the last good one stay.
StateSnapshot failed(StateSnapshot last, std::string error) {
  // read_at stays that of the last good read, so the moment of the failure has to come from the
  // log's clock.
  last.last_error = std::move(error);
  return last;
}

PressRecord press(std::string button, int seconds, bool ok = true, Route route = Route::kPage) {
  PressRecord p;
  p.button = std::move(button);
  p.route = route;
  p.went_through = ok;
  // A successful press keeps p.error at its default; lines() reads the error of failed presses
  // only.
  if (!ok) p.error = "page load error net::ERR_CONNECTION_REFUSED";
  p.at = at(seconds);
  return p;
}

// Turns a JSON time into its distance from kBase: 130 seconds after it gives "+130", and an hour
// before it gives "+-3600", with both signs. Null means a span or session that has not ended. Text
// that does not parse comes back as "bad time ...", so the comparison fails with the value in
// view.
std::string offset(const nlohmann::json& stamp) {
  if (stamp.is_null()) return "open";
  std::optional<sys_seconds> t = parse_time_point(stamp.get<std::string>());
  return t ? "+" + std::to_string((*t - kBase).count()) : "bad time " + stamp.dump();
}

// The entries of a /history body, one short line each, times from kBase.
std::vector<std::string> lines(const std::string& body) {
  // The parsed body is const, and operator[] on a const nlohmann object must not be asked for a
  // missing key. Each branch therefore reads only the keys its kind of entry is expected to have.
  std::vector<std::string> out;
  const nlohmann::json json = nlohmann::json::parse(body);
  for (const auto& e : json["entries"]) {
    std::string line = e["kind"].get<std::string>() + " " + offset(e["at"]);
    if (e["kind"] == "state") {
      line += " " + e["status"].get<std::string>() + " " + e["modus"].get<std::string>();
    } else if (e["kind"] == "press") {
      // The conditional reads "error" only when ok is false, so a successful press need not carry
      // that key.
      line += " " + e["button"].get<std::string>() + " " + e["route"].get<std::string>() +
              (e["ok"] ? " ok" : " failed: " + e["error"].get<std::string>());
    } else {
      line += " until " + offset(e["until"]) + ": " + e["error"].get<std::string>();
    }
    out.push_back(line);
  }
  return out;
}

// Logs are opened as locals of the test body, so they are destroyed, and their writers joined,
// before the members below that their clock and the sink use.
class ChargingLogTest : public ::testing::Test {
 protected:
  ChargingLogTest()
      : sink_([this](std::string_view line) {
          // A line may arrive from the log's writer thread while the test thread reads log_, hence
          // the lock.
          std::lock_guard lock(mu_);
          log_.emplace_back(line);
        }) {}

  // Settings come by value, so a test can pass its own limits and have only the directory and
  // clock filled in. The log is returned in a unique_ptr so that a test can end it early with
  // reset(), which runs the destructor and closes the file.
  std::unique_ptr<ChargingLog> open(ChargingLog::Settings settings = {}) {
    if (settings.state_dir.empty() && !in_memory_) settings.state_dir = dir_.path();
    // Replaces any clock the caller set. It captures the fixture, so a log opened here must not
    // outlive the test.
    settings.clock = [this] { return std::chrono::system_clock::time_point(at(now_)); };
    return std::make_unique<ChargingLog>(settings);
  }
  // A read that failed at `seconds` (by the log's clock).
  void fail(ChargingLog& log, StateSnapshot last, std::string error, int seconds) {
    // The clock has to move before the call, because a failed read is stamped from it and not from
    // the snapshot. now_ keeps this value afterwards, so a test that needs another "now" sets it
    // again.
    now_ = seconds;
    log.state_changed(failed(std::move(last), std::move(error)));
  }

  // Uses EXPECT and not ASSERT because gtest's ASSERT macros need a function returning void. An
  // error yields an empty list, but the failed EXPECT still fails a test that expects no entries.
  static std::vector<std::string> history(ChargingLog& log, int since, int until) {
    EXPECT_TRUE(log.wait_written(10s));
    core::Result<std::string> body = log.history({at(since), at(until)});
    EXPECT_TRUE(body) << body.error().text();
    return body ? lines(*body) : std::vector<std::string>{};
  }

  // Returns copies made under the lock, so the caller can go through them while the writer goes on
  // logging. log_ collects for the whole test; tests that loop over cases clear it between them.
  std::vector<std::string> logged(std::string_view containing) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& line : log_) {
      if (line.find(containing) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::string file() const { return dir_.path() + "/charging-log.sqlite3"; }

  support::TempDir dir_{"ladewart-log-test"};
  // Has to be set before open(), which otherwise fills in the temporary directory.
  bool in_memory_ = false;
  // Atomic because the log calls its clock on its own threads too while a test changes the value.
  std::atomic<int> now_{0};  // the log's clock, in seconds from kBase
  std::mutex mu_;
  std::vector<std::string> log_;  // guarded by mu_
  // Declared last so that mu_ and log_, which its callback uses, are built before it and destroyed
  // after it.
  core::log::ScopedSink sink_;
};

// Ten calls leave six entries. The snapshots at 60 and at 100 repeat the words already stored and
// add nothing. The failure at 260 falls into the span opened at 200, which keeps its first error
// text. The good read at 400 ends that span but adds no state entry, since its words equal those
// of 130.
TEST_F(ChargingLogTest, WritesChangesPressesAndSpansButNoUnchangedRefresh) {
  auto log = open();
  log->state_changed(read("Connected", "Eco", 0));
  log->state_changed(read("Connected", "Eco", 60));  // a refresh: read_at alone moved
  log->pressed(press("start", 100));
  StateSnapshot allowed = read("Connected", "Eco", 100);
  allowed.charging_allowed = true;  // what the press changed: no row
  log->state_changed(allowed);
  log->state_changed(read("Charging", "Eco", 130));
  // The snapshot carries read_at 130, the last good read, while the span is expected to start at
  // 200, the clock's time.
  fail(*log, read("Charging", "Eco", 130), "page load error timeout", 200);
  fail(*log, read("Charging", "Eco", 130), "page load error other", 260);  // the span goes on
  log->state_changed(read("Charging", "Eco", 400));  // readable again, same words
  log->pressed(press("full", 500, false, Route::kMqtt));
  fail(*log, read("Charging", "Eco", 400), "page load error timeout", 600);

  EXPECT_EQ(history(*log, -10, 1000),
            (std::vector<std::string>{
                "state +0 Connected Eco",
                "press +100 start page ok",
                "state +130 Charging Eco",
                "unreachable +200 until +400: page load error timeout",
                "press +500 full mqtt failed: page load error net::ERR_CONNECTION_REFUSED",
                "unreachable +600 until open: page load error timeout",
            }));
}

// The window includes both its ends, and the state in force at its start is listed first with its
// own time. For 150 to 250 that is the change at 100, which lies outside the window. Within one
// second a press comes before the state change that follows it.
TEST_F(ChargingLogTest, HistoryStartsFromTheStateAtSinceAndKeepsTimeOrder) {
  auto log = open();
  log->state_changed(read("NotConnected", "Eco", 0));
  log->state_changed(read("Connected", "Eco", 100));
  log->pressed(press("start", 200));
  log->state_changed(read("Charging", "Eco", 200));  // same second as its press
  log->pressed(press("stop", 300));
  log->state_changed(read("Connected", "Eco", 300));

  EXPECT_EQ(history(*log, 150, 250), (std::vector<std::string>{
                                          "state +100 Connected Eco",
                                          "press +200 start page ok",
                                          "state +200 Charging Eco",
                                      }));
  // A state change exactly at since is the one at since, not a second entry.
  EXPECT_EQ(history(*log, 200, 200), (std::vector<std::string>{
                                          "state +200 Charging Eco",
                                          "press +200 start page ok",
                                      }));
  // The window ends before the first record, so there is no state in force to start from and the
  // answer is empty.
  EXPECT_TRUE(history(*log, -100, -50).empty());
}

TEST_F(ChargingLogTest, HistoryIsCutAtItsBoundAndSaysSo) {
  auto log = open();
  for (int i = 0; i < 20; ++i) log->pressed(press("start", i));
  ASSERT_TRUE(log->wait_written(10s));
  // A connection of the test's own beside the running log, because the bound is a parameter of
  // history_json() and log->history() has no such argument.
  core::Result<LogDatabase> db = LogDatabase::open(file(), LogDatabase::Access::kRead);
  ASSERT_TRUE(db) << db.error().text();
  // With 20 presses at seconds 0 to 19 and a bound of 5, the entries 0 to 4 stay and the newer
  // ones are cut off.
  core::Result<std::string> body = history_json(*db, {at(0), at(100)}, 5);
  ASSERT_TRUE(body) << body.error().text();
  nlohmann::json json = nlohmann::json::parse(*body);
  EXPECT_EQ(json["truncated"], true);
  ASSERT_EQ(json["entries"].size(), 5u);
  EXPECT_EQ(offset(json["entries"][4]["at"]), "+4");  // the oldest kept
  // Exactly as many rows as the bound allows is not a cut: 20 presses against a bound of 20 must
  // leave truncated false.
  body = history_json(*db, {at(0), at(100)}, 20);
  EXPECT_EQ(nlohmann::json::parse(*body)["truncated"], false);
}

TEST_F(ChargingLogTest, TextFromOutsideComesOutAsValidJson) {
  auto log = open();
  PressRecord odd = press("stop", 0, false);
  // Mixes what JSON must escape (quotes, a backslash, a newline, a control byte) with valid and
  // broken UTF-8. The lead byte before "(" lacks its continuation and becomes one U+FFFD, with the
  // "(" kept. The last three bytes encode a surrogate, which UTF-8 forbids, and each of them
  // becomes a U+FFFD.
  odd.error = std::string("\"quoted\" \\ line\nfeed \x01 caf\xc3\xa9 broken \xc3( \xed\xa0\x80 end");
  log->pressed(odd);
  ASSERT_TRUE(log->wait_written(10s));
  core::Result<std::string> body = log->history({at(-10), at(10)});
  ASSERT_TRUE(body) << body.error().text();
  // nlohmann's parser throws on raw control characters and on invalid UTF-8, so getting past this
  // line already shows that the body is valid JSON.
  const nlohmann::json json = nlohmann::json::parse(*body);
  EXPECT_EQ(json["entries"][0]["error"],
            "\"quoted\" \\ line\nfeed \x01 caf\u00e9 broken \ufffd( \ufffd\ufffd\ufffd end");
}

TEST_F(ChargingLogTest, ARestartKeepsTheLastWordsAndAnOpenSpan) {
  {
    // The end of this block destroys the first log, which writes what is queued and closes the
    // file before the second one opens it.
    auto log = open();
    log->state_changed(read("Connected", "Eco", 0));
    fail(*log, read("Connected", "Eco", 0), "box down", 10);
  }
  auto log = open();
  // The new log must know from the file that a span is open. If it did not, this failure would
  // start a second span at +20 with the other text, and the read at 90 would add a state entry.
  fail(*log, read("Connected", "Eco", 0), "box still down", 20);
  log->state_changed(read("Connected", "Eco", 90));  // the same words, later
  EXPECT_EQ(history(*log, -10, 100), (std::vector<std::string>{
                                          "state +0 Connected Eco",
                                          "unreachable +10 until +90: box down",
                                      }));
  // A span that began before since and ended after it is part of the window.
  EXPECT_EQ(history(*log, 50, 100), (std::vector<std::string>{
                                         "state +0 Connected Eco",
                                         "unreachable +10 until +90: box down",
                                     }));
  // The span ended at 90, before this window starts, so only the state in force is left.
  EXPECT_EQ(history(*log, 95, 100), (std::vector<std::string>{"state +0 Connected Eco"}));
}

// A session starts with the first status other than NotConnected and ends with the next
// NotConnected. Charging time adds up the stretches whose status is Charging, whatever the mode.
TEST_F(ChargingLogTest, SessionsRunFromConnectingToNotConnected) {
  auto log = open();
  // A session open from the log's start (no NotConnected before it).
  log->state_changed(read("Charging", "Fast", 0));
  log->state_changed(read("NotConnected", "Fast", 50));
  log->state_changed(read("Connected", "Eco", 100));
  log->pressed(press("start", 110));
  log->state_changed(read("Charging", "Eco", 120));
  log->pressed(press("full", 200));
  log->state_changed(read("Charging", "Fast", 200));
  log->state_changed(read("Connected", "Fast", 500));
  log->state_changed(read("NotConnected", "Fast", 600));
  log->pressed(press("eco", 700));  // between sessions: counted in none
  log->state_changed(read("Connected", "Solar", 1000));
  log->state_changed(read("Charging", "Solar", 1100));
  ASSERT_TRUE(log->wait_written(10s));
  // Set after the writing and before the query, since the open session is counted up to the clock:
  // charging from 1100 to 1500 gives the 400 seconds expected below.
  now_ = 1500;

  core::Result<std::string> body = log->sessions(20);
  ASSERT_TRUE(body) << body.error().text();
  nlohmann::json sessions = nlohmann::json::parse(*body)["sessions"];
  ASSERT_EQ(sessions.size(), 3u) << sessions.dump();
  // Newest first; the open one charges until now.
  EXPECT_EQ(offset(sessions[0]["start"]), "+1000");
  EXPECT_TRUE(sessions[0]["end"].is_null());
  EXPECT_EQ(sessions[0]["charging_seconds"], 400);
  EXPECT_EQ(sessions[0]["modes"], nlohmann::json({"Solar"}));
  EXPECT_EQ(sessions[0]["presses"], 0);

  // Charging runs from 120 to 500. The change to Fast at 200 splits it into 80 and 300 seconds but
  // does not interrupt it, so the sum is 380.
  EXPECT_EQ(sessions[1]["charging_seconds"], 380);
  EXPECT_EQ(sessions[1]["modes"], nlohmann::json({"Eco", "Fast"}));
  // The presses at 110 and 200. The one at 700 comes after the end at 600 and before the next
  // start at 1000.
  EXPECT_EQ(sessions[1]["presses"], 2);
  EXPECT_EQ(offset(sessions[1]["start"]), "+100");
  EXPECT_EQ(offset(sessions[1]["end"]), "+600");
  EXPECT_EQ(offset(sessions[2]["start"]), "+0");
  EXPECT_EQ(offset(sessions[2]["end"]), "+50");
  EXPECT_EQ(sessions[2]["charging_seconds"], 50);

  // The limit counts from the newest session, so a limit of 1 leaves the open one.
  body = log->sessions(1);
  ASSERT_TRUE(body);
  sessions = nlohmann::json::parse(*body)["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(offset(sessions[0]["start"]), "+1000");
}

TEST_F(ChargingLogTest, InMemoryItAnswersForTheRunAndSaysSoOnce) {
  // Leaves state_dir empty in open(), which is what selects the database in memory.
  in_memory_ = true;
  auto log = open();
  log->state_changed(read("Connected", "Eco", 0));
  log->pressed(press("start", 5));
  EXPECT_EQ(history(*log, -10, 10),
            (std::vector<std::string>{"state +0 Connected Eco", "press +5 start page ok"}));
  EXPECT_EQ(logged("lasts only while the service runs").size(), 1u);
  // The fixture's directory exists here too; it must stay empty because the log was not given it.
  EXPECT_TRUE(dir_.entries().empty());
}

TEST_F(ChargingLogTest, OldRowsGoAtStartButTheLatestStateStays) {
  {
    // This log runs with history_days at 0, which deletes nothing, so rows dated 35 to 40 days
    // back can be stored in the first place.
    auto log = open();
    log->state_changed(read("NotConnected", "Eco", -40 * 86400));
    log->pressed(press("start", -39 * 86400));
    fail(*log, read("NotConnected", "Eco", -40 * 86400), "gone", -40 * 86400 + 5);
    log->state_changed(read("NotConnected", "Eco", -40 * 86400 + 50));
    log->state_changed(read("Connected", "Eco", -38 * 86400));
    log->state_changed(read("Charging", "Eco", -35 * 86400));
    log->pressed(press("stop", 0));
  }
  // fail() left the clock almost 40 days back. The deletion counts from the clock, so without this
  // reset the cut would lie some 70 days back and nothing would be old enough to go.
  now_ = 0;
  ChargingLog::Settings settings;
  settings.history_days = 30;
  auto log = open(settings);
  // The cut lies 30 days before kBase. Every row but the press at 0 is older, yet the change at
  // -35 days stays because it is still the state in force. offset() prints its time as
  // "+-3024000".
  EXPECT_EQ(history(*log, -50 * 86400, 10),
            (std::vector<std::string>{"state +" + std::to_string(-35 * 86400) + " Charging Eco",
                                      "press +0 stop page ok"}));
}

// A database as an earlier program or a later one left it.
void make_database(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // sqlite3_open creates the file if there is none and otherwise works on the one that is there. A
  // failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A file that never had a version set answers 0, so -1 is free to mean that the query gave no row,
// for instance because the file is not a database.
int user_version(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
  int version = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return version;
}

// SQLite answers a single row "ok" for a sound file. Otherwise this gives the first problem found,
// or the error text if the check could not run.
std::string integrity(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  // The text is copied into the string before the statement is finalized, because SQLite frees the
  // column's memory with the statement.
  std::string result = sqlite3_step(stmt) == SQLITE_ROW
                           ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                           : sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}

TEST_F(ChargingLogTest, AnUnversionedFileIsMigratedAndANewerOneRefused) {
  // This file has tables but user_version 0. The log must add its own schema to it and raise the
  // version.
  make_database(file(), "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('kept');");
  {
    auto log = open();
    log->pressed(press("start", 0));
    EXPECT_EQ(history(*log, -10, 10), (std::vector<std::string>{"press +0 start page ok"}));
  }
  EXPECT_EQ(user_version(file()), LogDatabase::kSchemaVersion);

  make_database(file(), "PRAGMA user_version=99");
  auto log = open();
  log->pressed(press("stop", 1));
  // Returns true although nothing is stored: a record dropped because the log is off counts as
  // handled, so the wait does not hang.
  ASSERT_TRUE(log->wait_written(10s));
  core::Result<std::string> body = log->history({at(-10), at(10)});
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().text().find("schema version 99 is newer"), std::string::npos)
      << body.error().text();
  EXPECT_EQ(logged("the charging log is off").size(), 1u);
  EXPECT_EQ(log->dropped(), 1u);
  EXPECT_EQ(user_version(file()), 99);  // left as it was
}

TEST_F(ChargingLogTest, AVersion1FileGetsItsSessionsFromItsChanges) {
  // The time columns hold whole seconds since the epoch, which is what sys_seconds counts.
  const auto t = [](int seconds) { return std::to_string(at(seconds).time_since_epoch().count()); };
  make_database(
      file(),
      "CREATE TABLE state_changes(at INTEGER NOT NULL, status TEXT NOT NULL,"
      " modus TEXT NOT NULL);"
      "CREATE TABLE presses(at INTEGER NOT NULL, button TEXT NOT NULL, route TEXT NOT NULL,"
      " ok INTEGER NOT NULL, error TEXT);"
      "CREATE TABLE unreachable(started INTEGER NOT NULL, ended INTEGER, error TEXT NOT NULL);"
      "INSERT INTO state_changes VALUES(" +
          t(0) + ", 'Connected', 'Eco'), (" + t(100) + ", 'Charging', 'Eco'), (" + t(300) +
          ", 'NotConnected', 'Fast'), (" + t(400) +
          ", 'Charging', 'Fast');"
          "INSERT INTO presses VALUES(" +
          t(100) + ", 'start', 'page', 1, NULL), (" + t(350) + ", 'eco', 'mqtt', 1, NULL), (" +
          t(450) +
          ", 'full', 'page', 1, NULL);"
          "PRAGMA user_version=1;");
  // The file's rows make two sessions. The first runs from 0 to 300 with 200 seconds of charging
  // from 100 on, the press at 100 and only the mode Eco, because the Fast at 300 comes with
  // NotConnected. The press at 350 falls between the two. The second starts at 400 and is still
  // open.
  auto log = open();
  log->state_changed(read("Connected", "Fast", 500));  // the open session goes on
  ASSERT_TRUE(log->wait_written(10s));
  // Charging stopped at 500, so the later clock must not lengthen it: the open session stays at
  // 100 seconds, not 200.
  now_ = 600;
  core::Result<std::string> body = log->sessions(5);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(nlohmann::json::parse(*body)["sessions"],
            nlohmann::json::parse(R"([{"start":")" + utc_stamp(at(400)) +
                                  R"(","end":null,"charging_seconds":100,)"
                                  R"("modes":["Fast"],"presses":1},{"start":")" +
                                  utc_stamp(at(0)) + R"(","end":")" + utc_stamp(at(300)) +
                                  R"(","charging_seconds":200,"modes":["Eco"],"presses":1}])"));
  EXPECT_EQ(user_version(file()), LogDatabase::kSchemaVersion);
}

TEST_F(ChargingLogTest, AFileOrDirectoryItCannotUseTurnsTheLogOffOnce) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir)> prepare;  // the state dir to use
    const char* said;
    std::string file_after;  // DIR/charging-log.sqlite3 afterwards: left as it was
  };
  const Case cases[] = {
      {"not a database",
       [](const std::string& dir) {
         // The temporary stream is closed at the end of this statement, so all 8192 bytes are in
         // the file before the log opens it.
         std::ofstream(dir + "/charging-log.sqlite3") << std::string(8192, 'x');
         return dir;
       },
       "not a database", std::string(8192, 'x')},
      // Root may write anywhere: a path that is a file cannot be a directory.
      {"state dir is a file",
       [](const std::string& dir) {
         std::ofstream(dir + "/plain") << "x";
         return dir + "/plain";
       },
       "unable to open", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir("ladewart-log-fault");
    ChargingLog::Settings settings;
    settings.state_dir = c.prepare(dir.path());
    {
      std::lock_guard lock(mu_);
      // The sink outlives each case, so the lines of the case before have to go for the count of
      // one below to hold per case.
      log_.clear();
    }
    ChargingLog log(settings);
    log.state_changed(read("Connected", "Eco", 0));
    log.pressed(press("start", 1));
    ASSERT_TRUE(log.wait_written(10s));
    core::Result<std::string> body = log.sessions(5);
    ASSERT_FALSE(body);
    EXPECT_NE(body.error().text().find(c.said), std::string::npos) << body.error().text();
    EXPECT_EQ(logged("the charging log is off").size(), 1u);
    // Both records, the state and the press, are counted as dropped.
    EXPECT_EQ(log.dropped(), 2u);
    std::ifstream in(dir.path() + "/charging-log.sqlite3");
    // In the second case the file does not exist; the stream then reads as an empty string, which
    // matches the empty file_after.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.file_after);
  }
}

TEST_F(ChargingLogTest, AFullDiskTurnsTheLogOffOnceAndKeepsWhatWasCommitted) {
  ChargingLog::Settings settings;
  // Twelve pages of 4 KiB are 48 KiB, while the 200 errors below come to 400,000 bytes, so the
  // bound is met well before the loop ends.
  settings.max_pages = 12;
  auto log = open(settings);
  log->pressed(press("start", 0));
  ASSERT_TRUE(log->wait_written(10s));
  ASSERT_TRUE(log->history({at(-10), at(10)}));
  // Each press with an error of 2 KiB: a few pages' worth fill it.
  PressRecord big = press("stop", 1, false);
  big.error = std::string(2000, 'e');
  for (int i = 0; i < 200; ++i) {
    log->pressed(big);
    // Waiting after each press keeps records from gathering into one transaction, so those before
    // the full disk are already committed when one fails. Once the log is off the wait still
    // succeeds, as the rest are dropped.
    ASSERT_TRUE(log->wait_written(10s));
  }
  core::Result<std::string> body = log->history({at(-10), at(10)});
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().text().find("full"), std::string::npos) << body.error().text();
  EXPECT_EQ(logged("the charging log is off").size(), 1u);
  EXPECT_FALSE(log->on());
  EXPECT_GT(log->dropped(), 0u);
  // Joins the writer and closes its connection before the file is checked and opened again.
  log.reset();
  EXPECT_EQ(integrity(file()), "ok");
  auto again = open();  // without the bound: the committed rows are there
  std::vector<std::string> got = history(*again, -10, 10);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "press +0 start page ok");
}

// The child writes presses through the log, one at a time, and tells the
// parent the number of each once it is committed; the parent kills it
// mid-way and finds every number it was told, in a file that checks out.
TEST_F(ChargingLogTest, ASigkillWhileWritingLosesNothingCommitted) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::string state_dir = dir_.path();
  // Forks before this test opens a log: a child process keeps only the thread that called fork(),
  // so a writer thread started earlier would not run in it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    ChargingLog::Settings settings;
    settings.state_dir = state_dir;
    ChargingLog log(settings);
    for (int i = 0;; ++i) {
      log.pressed(press("start", i));
      // Every seventh press also brings a state change, with Charging at 0, 14, 28 and Connected
      // at 7, 21, 35, so the words differ each time and a row is written.
      if (i % 7 == 0) log.state_changed(read(i % 14 == 0 ? "Charging" : "Connected", "Eco", i));
      // _exit() ends the child without running destructors or gtest's own exit work, which belong
      // to the parent. The codes 3 and 4 tell the two failures apart.
      if (!log.wait_written(10s)) ::_exit(3);
      // The number is sent only after its record is committed, which is the promise the parent
      // checks. A pipe write this small is atomic, so the parent does not read half a number.
      if (::write(pipe_fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
    }
  }
  ::close(pipe_fds[1]);
  // Stays at -1 if the child ends before it tells anything, and the check for at least 300 then
  // fails.
  int last = -1;
  int n = 0;
  while (last < 300 && ::read(pipe_fds[0], &n, sizeof n) == sizeof n) last = n;
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False if the child left by itself through one of its _exit() calls and not by the signal.
  EXPECT_TRUE(WIFSIGNALED(status));
  // What the child told after the last read is committed too.
  while (::read(pipe_fds[0], &n, sizeof n) == sizeof n) last = n;
  ::close(pipe_fds[0]);
  ASSERT_GE(last, 300);

  EXPECT_EQ(integrity(file()), "ok");
  auto log = open();
  // Press i is stamped at second i, so the window ends at the last number told. The child may have
  // committed one more press before it died without telling it; that one lies at last + 1 and
  // stays out of the count.
  std::vector<std::string> got = history(*log, 0, last);
  int presses = 0;
  for (const std::string& line : got) {
    if (line.starts_with("press ")) ++presses;
  }
  // Numbering starts at 0: if the last number told is 300, there must be 301 presses.
  EXPECT_EQ(presses, last + 1);
}

// A second program on the file, as `sqlite3 charging-log.sqlite3` is.
class OutsideConnection {
 public:
  explicit OutsideConnection(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  // Closing a connection rolls back a transaction still open on it, which also frees its lock.
  ~OutsideConnection() { sqlite3_close(db_); }
  OutsideConnection(const OutsideConnection&) = delete;
  OutsideConnection& operator=(const OutsideConnection&) = delete;
  // Gives SQLite's message on failure, so an assertion on "ok" shows the reason. No busy timeout
  // is set here, so a lock held by the log is reported at once and not waited for.
  std::string exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK
               ? "ok"
               : sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(ChargingLogTest, AnOutsideLockIsWaitedOutAndEveryRecordLands) {
  ChargingLog::Settings settings;
  settings.busy_wait = 50ms;  // the service waits 2 s at a time
  auto log = open(settings);
  log->state_changed(read("Connected", "Eco", 0));
  ASSERT_TRUE(log->wait_written(10s));
  // Declared after the log and so destroyed before it. If an assertion leaves the test early, the
  // lock goes first, and the log's destructor can still write what is queued.
  OutsideConnection shell(file());
  // IMMEDIATE takes the write lock at once. A plain BEGIN would take none until its first
  // statement, and the writer would not be held up.
  ASSERT_EQ(shell.exec("BEGIN IMMEDIATE"), "ok");
  log->pressed(press("start", 10));
  log->state_changed(read("Charging", "Eco", 20));
  // The writer has met the lock (and waited for it past its busy timeout)
  // before more come and the shell lets go.
  ASSERT_TRUE(support::eventually([&] { return !logged("database is locked").empty(); }));
  for (int i = 0; i < 20; ++i) log->pressed(press("stop", 30 + i));
  ASSERT_EQ(shell.exec("COMMIT"), "ok");

  std::vector<std::string> got = history(*log, -10, 100);
  // The state at 0, the press at 10, the state at 20 and the 20 presses at 30 to 49 make 23, in
  // order of time.
  ASSERT_EQ(got.size(), 23u);
  EXPECT_EQ(got[2], "state +20 Charging Eco");
  EXPECT_TRUE(log->on());
  EXPECT_EQ(log->dropped(), 0u);
  EXPECT_TRUE(logged("the charging log is off").empty());
  EXPECT_TRUE(log->history({at(-10), at(100)}));
  // Shows that the writer goes on as usual after the lock, and not only with the batch it had
  // kept.
  log->pressed(press("start", 200));
  EXPECT_EQ(history(*log, 150, 250),
            (std::vector<std::string>{"state +20 Charging Eco", "press +200 start page ok"}));
}

TEST_F(ChargingLogTest, ALockLongerThanTheQueueDropsAndCountsTheRestButStaysOn) {
  ChargingLog::Settings settings;
  settings.busy_wait = 50ms;
  settings.queue_capacity = 8;
  auto log = open(settings);
  // Opened after the log, whose constructor has by then opened the file without meeting the lock.
  OutsideConnection shell(file());
  ASSERT_EQ(shell.exec("BEGIN IMMEDIATE"), "ok");
  log->pressed(press("start", 0));
  // The writer has to have taken the first press off the queue before more come. Otherwise that
  // press could still fill one of the eight places and the counts below would vary from run to
  // run.
  ASSERT_TRUE(support::eventually([&] { return !logged("database is locked").empty(); }));
  // The writer holds the first press; the queue takes 8 more.
  for (int i = 1; i <= 20; ++i) log->pressed(press("stop", i));
  // Of the 20 presses 8 find room and 12 do not. Together with the one the writer holds, 9 are
  // stored in the end.
  EXPECT_EQ(log->dropped(), 12u);
  ASSERT_EQ(shell.exec("COMMIT"), "ok");
  EXPECT_EQ(history(*log, -10, 100).size(), 9u);
  EXPECT_TRUE(log->on());
  EXPECT_EQ(logged("written again after the lock").size(), 1u);
}

// A fault turns the log off; once it is mended the log comes back by
// itself at its next try, and writes again.
TEST_F(ChargingLogTest, ALogTurnedOffByAFaultComesBackOnceItIsMended) {
  struct Case {
    const char* name;
    std::int64_t max_pages;
    std::function<void(ChargingLog&, const std::string& file)> break_it;
    std::function<void(const std::string& file)> mend_it;
  };
  const Case cases[] = {
      {"not a database, moved away", 0, [](ChargingLog&, const std::string&) {},
       [](const std::string& file) { std::remove(file.c_str()); }},
      {"a full disk, room again", 12,
       [](ChargingLog& log, const std::string&) {
         PressRecord big = press("stop", 1, false);
         big.error = std::string(2000, 'e');
         // Stops as soon as the log is off; the mending is left to mend_it, and the check that
         // follows needs the log still off.
         for (int i = 0; i < 200 && log.on(); ++i) {
           log.pressed(big);
           EXPECT_TRUE(log.wait_written(10s));
         }
       },
       [](const std::string& file) {
         OutsideConnection shell(file);
         // The deleted rows leave free pages that SQLite uses again, so there is room under the
         // bound of 12 although the file does not shrink. It also means that only the press made
         // afterwards is found at the end.
         EXPECT_EQ(shell.exec("DELETE FROM presses"), "ok");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir("ladewart-log-mend");
    const std::string path = dir.path() + "/charging-log.sqlite3";
    // max_pages 0 marks the case whose file is already broken before the log opens it, which is
    // why its break_it does nothing.
    if (c.max_pages == 0) std::ofstream(path) << std::string(8192, 'x');
    {
      std::lock_guard lock(mu_);
      log_.clear();
    }
    ChargingLog::Settings settings;
    settings.state_dir = dir.path();
    settings.max_pages = c.max_pages;
    // The default is five minutes, far too long for the wait on log.on() below.
    settings.retry_every = 20ms;
    ChargingLog log(settings);
    c.break_it(log, path);
    ASSERT_FALSE(log.on());
    EXPECT_FALSE(log.history({at(-10), at(10)}));
    c.mend_it(path);
    ASSERT_TRUE(support::eventually([&] { return log.on(); }));
    EXPECT_EQ(logged("the charging log is on again").size(), 1u);
    log.pressed(press("start", 5));
    ASSERT_TRUE(log.wait_written(10s));
    core::Result<std::string> body = log.history({at(-10), at(10)});
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(lines(*body), std::vector<std::string>{"press +5 start page ok"});
  }
}

// The cut lies at -24 hours. The two oldest changes belong to a session that has ended and go. The
// change at -25 hours stays as the state in force at the cut, and the open session keeps its start
// three days back although that is older than the cut.
TEST_F(ChargingLogTest, RetentionKeepsTheStateInForceAtTheCutAndTheOpenSessionsStart) {
  constexpr int kHour = 3600;
  {
    auto log = open();
    log->state_changed(read("Connected", "Eco", -5 * 24 * kHour));
    log->state_changed(read("NotConnected", "Eco", -4 * 24 * kHour));  // an old session, gone
    log->state_changed(read("Connected", "Solar", -3 * 24 * kHour));   // the open one starts
    log->state_changed(read("Charging", "Solar", -25 * kHour));        // in force at the cut
    log->state_changed(read("Connected", "Solar", -2 * kHour));
  }
  now_ = 0;
  ChargingLog::Settings settings;
  settings.history_days = 1;
  auto log = open(settings);
  EXPECT_EQ(
      history(*log, -24 * kHour, 0),
      (std::vector<std::string>{"state +" + std::to_string(-25 * kHour) + " Charging Solar",
                                "state +" + std::to_string(-2 * kHour) + " Connected Solar"}));
  core::Result<std::string> body = log->sessions(5);
  ASSERT_TRUE(body) << body.error().text();
  const nlohmann::json sessions = nlohmann::json::parse(*body)["sessions"];
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(offset(sessions[0]["start"]), "+" + std::to_string(-3 * 24 * kHour));
  EXPECT_TRUE(sessions[0]["end"].is_null());
  // From the change to Charging at -25 hours to the one to Connected at -2 hours. The stretch
  // before the cut counts in full.
  EXPECT_EQ(sessions[0]["charging_seconds"], 23 * kHour);
}

// The work of a query, in SQLite's virtual machine steps, must not grow
// with the rows that lie outside what it answers: each is bounded by an
// index. The same log shape is written small and ten times as large.
TEST_F(ChargingLogTest, QueriesReadNoMoreThanTheyAnswer) {
  // A box that stays plugged in: one session, its status flipping (a solar
  // mode does that all day), and a press now and then.
  auto fill = [this](const std::string& dir, int changes) {
    ChargingLog::Settings settings;
    settings.state_dir = dir;
    settings.clock = [] { return std::chrono::system_clock::time_point(at(0)); };
    ChargingLog log(settings);
    // One minute before the first change, so that the session starts at a known point in both
    // sizes.
    log.state_changed(read("NotConnected", "Eco", -2 * changes * 60 - 60));
    for (int i = 0; i < changes; ++i) {
      // Changes come every 120 seconds and the last one is at -120 whatever their number. The
      // final hour so holds the same 30 changes in the small and the large log, and only the rows
      // before it differ.
      const int t = -2 * changes * 60 + i * 120;
      log.state_changed(read(i % 2 == 0 ? "Charging" : "Connected", "Solar", t));
      if (i % 10 == 0) log.pressed(press("solar", t));
    }
    EXPECT_TRUE(log.wait_written(60s));
  };
  struct Query {
    const char* name;
    std::function<core::Result<std::string>(LogDatabase&)> ask;
  };
  const Query queries[] = {
      {"sessions, limit 1", [](LogDatabase& db) { return sessions_json(db, 1, at(0)); }},
      {"sessions, limit 100", [](LogDatabase& db) { return sessions_json(db, 100, at(0)); }},
      {"history, the last hour",
       [](LogDatabase& db) {
         return history_json(db, {at(-3600), at(0)});
       }},
  };
  support::TempDir small_dir("ladewart-log-small");
  support::TempDir large_dir("ladewart-log-large");
  fill(small_dir.path(), 1000);
  fill(large_dir.path(), 10000);
  auto steps = [](const std::string& dir, const Query& query) -> long {
    core::Result<LogDatabase> db =
        LogDatabase::open(dir + "/charging-log.sqlite3", LogDatabase::Access::kRead);
    if (!db) return -1;
    long count = 0;
    // With an interval of 1 the handler runs for each virtual machine step, and returning 0 lets
    // the statement go on. It is set after the open, so the steps of opening the file are not
    // counted.
    sqlite3_progress_handler(
        db->handle(), 1,
        [](void* n) {
          ++*static_cast<long*>(n);
          return 0;
        },
        &count);
    core::Result<std::string> body = query.ask(*db);
    return body ? count : -1;
  };
  for (const Query& query : queries) {
    SCOPED_TRACE(query.name);
    const long small = steps(small_dir.path(), query);
    const long large = steps(large_dir.path(), query);
    ASSERT_GT(small, 0);
    // Twice leaves room for the deeper index of the larger file. Reading every row would come to
    // about ten times: with 500 steps small, some 5000 large, where fewer than 1000 are allowed.
    EXPECT_LT(large, small * 2) << "small " << small << ", large " << large;
  }
}

}  // namespace
}  // namespace ladewartd
