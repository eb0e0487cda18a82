/*
 * Writes log records as rows and remembers what the newest rows hold, so that a record can be
 * judged against them without a query. start() reads that memory back from the file. write()
 * passes records to apply() in one transaction, and apply() hands a state change on to
 * track_state(), which keeps the session's row. Memory and file must move together: the memory
 * changes only after its statement succeeded, and write() puts the old values back if the
 * transaction fails.
 */
#include "ladewartd/history/log_writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "wallbox/words.h"

namespace ladewartd {
namespace {

// Rolls back after a failed step without touching what error() remembered
// of the failure.
void roll_back(LogDatabase& db) {
  // The result is ignored: after some errors, such as a full disk, SQLite may have rolled back by
  // itself, and ROLLBACK then fails because no transaction is open.
  sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace

core::Status track_state(LogDatabase& db, std::optional<OpenSession>& session, std::int64_t at,
                         const std::string& status, const std::string& modus) {
  const bool charging = status == wallbox::kCharging;
  // NotConnected ends the open session and writes nothing if there is none; any other status
  // without an open session starts one.
  if (status == wallbox::kNotConnected || !session) {
    if (session) {
      core::Result<Statement> end = db.prepare(
          "UPDATE sessions SET ended = ?1, charging_seconds = charging_seconds + ?2,"
          " charging_since = NULL WHERE rowid = ?3");
      if (!end) return core::fail(end.error());
      sqlite3_bind_int64(end->get(), 1, at);
      // Charging since 1000 and ended at 1600 adds 600 seconds. If the clock was set back and `at`
      // is 900, the difference of -100 becomes 0, so the total never shrinks.
      sqlite3_bind_int64(
          end->get(), 2,
          session->charging_since ? std::max<std::int64_t>(0, at - *session->charging_since) : 0);
      sqlite3_bind_int64(end->get(), 3, session->rowid);
      if (core::Status ok = run_statement(db, end->get(), "ending a session"); !ok) return ok;
      session.reset();
    }
    if (status == wallbox::kNotConnected) return {};
    core::Result<Statement> insert = db.prepare(
        "INSERT INTO sessions(start, ended, charging_seconds, charging_since, modes, presses)"
        " VALUES(?1, NULL, 0, ?2, ?3, 0)");
    if (!insert) return core::fail(insert.error());
    sqlite3_bind_int64(insert->get(), 1, at);
    if (charging) {
      sqlite3_bind_int64(insert->get(), 2, at);
    } else {
      sqlite3_bind_null(insert->get(), 2);
    }
    // The modes are stored as the text of a JSON array, which start() parses again after a
    // restart.
    bind_text(insert->get(), 3, nlohmann::json::array({modus}).dump());
    if (core::Status ok = run_statement(db, insert->get(), "starting a session"); !ok) return ok;
    // The rowid is the connection's last insert, so it has to be read before anything else is
    // inserted through `db`.
    session = OpenSession{sqlite3_last_insert_rowid(db.handle()),
                          at,
                          charging ? std::optional<std::int64_t>(at) : std::nullopt,
                          {modus}};
    return {};
  }
  // Changed in a copy, so the session keeps its old modes if the update fails.
  std::vector<std::string> modes = session->modes;
  if (std::find(modes.begin(), modes.end(), modus) == modes.end()) modes.push_back(modus);
  core::Result<Statement> update = db.prepare(
      "UPDATE sessions SET charging_seconds = charging_seconds + ?1, charging_since = ?2,"
      " modes = ?3 WHERE rowid = ?4");
  if (!update) return core::fail(update.error());
  // Charging time is counted from each Charging change to the change after
  // it, whatever that is: what ran so far is added here, and a status that
  // is still Charging counts on from this change.
  sqlite3_bind_int64(
      update->get(), 1,
      session->charging_since ? std::max<std::int64_t>(0, at - *session->charging_since) : 0);
  if (charging) {
    sqlite3_bind_int64(update->get(), 2, at);
  } else {
    sqlite3_bind_null(update->get(), 2);
  }
  bind_text(update->get(), 3, nlohmann::json(modes).dump());
  sqlite3_bind_int64(update->get(), 4, session->rowid);
  if (core::Status ok = run_statement(db, update->get(), "updating a session"); !ok) return ok;
  // With Charging at 100, Charging again at 160 under another modus and a different status at 200,
  // the row gains 60 and then 40 seconds, while this mark moves from 100 to 160 and is then
  // cleared.
  session->charging_since = charging ? std::optional<std::int64_t>(at) : std::nullopt;
  session->modes = std::move(modes);
  return {};
}

// Needs the tables to exist already. A table without a matching row leaves its member empty, so on
// a new log the first state with both words is written as a change.
core::Result<LogWriter> LogWriter::start(LogDatabase& db) {
  LogWriter writer;
  // Times are whole seconds, so two changes can share one; the higher rowid then decides which
  // came last.
  core::Result<Statement> last = db.prepare(
      "SELECT status, modus FROM state_changes ORDER BY at DESC, rowid DESC LIMIT 1");
  if (!last) return core::fail(last.error());
  if (sqlite3_step(last->get()) == SQLITE_ROW) {
    writer.last_words_.emplace(column_text(last->get(), 0), column_text(last->get(), 1));
  }
  core::Result<Statement> open =
      db.prepare("SELECT rowid FROM unreachable WHERE ended IS NULL ORDER BY started DESC LIMIT 1");
  if (!open) return core::fail(open.error());
  if (sqlite3_step(open->get()) == SQLITE_ROW) writer.open_span_ = sqlite3_column_int64(open->get(), 0);
  core::Result<Statement> session = db.prepare(
      "SELECT rowid, start, ended, charging_since, modes FROM sessions"
      " ORDER BY start DESC, rowid DESC LIMIT 1");
  if (!session) return core::fail(session.error());
  sqlite3_stmt* s = session->get();
  // Only the newest session can go on. If it has ended, session_ stays empty and the next status
  // other than NotConnected opens a new row.
  if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 2) == SQLITE_NULL) {
    OpenSession open_session{
        sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), std::nullopt, {}};
    // SQLite reads NULL as the integer 0, which would count charging time from 1970, so the type
    // is checked first.
    if (sqlite3_column_type(s, 3) != SQLITE_NULL)
      open_session.charging_since = sqlite3_column_int64(s, 3);
    // With exceptions turned off, malformed text gives a value that is no array, and the session
    // goes on with no modes remembered.
    const nlohmann::json modes = nlohmann::json::parse(column_text(s, 4), nullptr, false);
    if (modes.is_array()) {
      for (const auto& mode : modes) {
        if (mode.is_string()) open_session.modes.push_back(mode.get<std::string>());
      }
    }
    writer.session_ = std::move(open_session);
  }
  return writer;
}

// Runs inside write()'s transaction. A failure can leave a record half written, for example a
// press stored but not counted; write() then rolls back the rows and the memory together.
core::Status LogWriter::apply(LogDatabase& db, const LogRecord& record) {
  if (const auto* press = std::get_if<LoggedPress>(&record)) {
    core::Result<Statement> insert =
        db.prepare("INSERT INTO presses(at, button, route, ok, error) VALUES(?, ?, ?, ?, ?)");
    if (!insert) return core::fail(insert.error());
    sqlite3_stmt* s = insert->get();
    sqlite3_bind_int64(s, 1, unix_seconds(press->at));
    bind_text(s, 2, press->button);
    bind_text(s, 3, press->route);
    sqlite3_bind_int(s, 4, press->ok ? 1 : 0);
    if (press->ok) {
      sqlite3_bind_null(s, 5);
    } else {
      bind_text(s, 5, press->error);
    }
    if (core::Status ok = run_statement(db, s, "writing a press"); !ok) return ok;
    // A press from before the session is stored but not counted: with a start of 1000, one at 990
    // is left out and one at 1000 counts.
    if (!session_ || unix_seconds(press->at) < session_->start) return {};
    core::Result<Statement> count =
        db.prepare("UPDATE sessions SET presses = presses + 1 WHERE rowid = ?");
    if (!count) return core::fail(count.error());
    sqlite3_bind_int64(count->get(), 1, session_->rowid);
    return run_statement(db, count->get(), "counting a press");
  }
  const auto& state = std::get<LoggedState>(record);
  // A record lacking either word leaves last_words_ as it is, so when the box answers again with
  // the same words after an outage, no new row is written.
  if (state.status && state.modus &&
      (!last_words_ || last_words_->first != *state.status || last_words_->second != *state.modus)) {
    core::Result<Statement> insert =
        db.prepare("INSERT INTO state_changes(at, status, modus) VALUES(?, ?, ?)");
    if (!insert) return core::fail(insert.error());
    sqlite3_bind_int64(insert->get(), 1, unix_seconds(state.at));
    bind_text(insert->get(), 2, *state.status);
    bind_text(insert->get(), 3, *state.modus);
    if (core::Status ok = run_statement(db, insert->get(), "writing a state change"); !ok) return ok;
    // The change and its session's row are in the same transaction, so they are committed or
    // undone together.
    if (core::Status ok =
            track_state(db, session_, unix_seconds(state.at), *state.status, *state.modus);
        !ok) {
      return ok;
    }
    last_words_.emplace(*state.status, *state.modus);
  }
  // Spans depend on the error alone, not on the words. Errors at 10 and 20 and a good read at 30
  // make one row from 10 to 30 with the text of the first error, because an open span takes no
  // second insert.
  if (!state.error.empty() && !open_span_) {
    core::Result<Statement> insert =
        db.prepare("INSERT INTO unreachable(started, ended, error) VALUES(?, NULL, ?)");
    if (!insert) return core::fail(insert.error());
    sqlite3_bind_int64(insert->get(), 1, unix_seconds(state.at));
    bind_text(insert->get(), 2, state.error);
    if (core::Status ok = run_statement(db, insert->get(), "writing a span"); !ok) return ok;
    open_span_ = sqlite3_last_insert_rowid(db.handle());
  } else if (state.error.empty() && open_span_) {
    core::Result<Statement> update = db.prepare("UPDATE unreachable SET ended = ? WHERE rowid = ?");
    if (!update) return core::fail(update.error());
    sqlite3_bind_int64(update->get(), 1, unix_seconds(state.at));
    sqlite3_bind_int64(update->get(), 2, *open_span_);
    if (core::Status ok = run_statement(db, update->get(), "ending a span"); !ok) return ok;
    open_span_.reset();
  }
  return {};
}

core::Status LogWriter::write(LogDatabase& db, std::span<const LogRecord> records) {
  // What is remembered as written must match the file if the transaction
  // goes back.
  const auto saved_words = last_words_;
  const auto saved_span = open_span_;
  const auto saved_session = session_;
  // IMMEDIATE takes the write lock here, so another writer's lock shows up before any record is
  // applied. Returning at once is enough: no transaction is open and the memory has not changed.
  if (core::Status ok = db.exec("BEGIN IMMEDIATE"); !ok) return ok;
  core::Status written;
  for (const LogRecord& record : records) {
    written = apply(db, record);
    if (!written) break;
  }
  // A failed COMMIT takes the same way back as a failed record. With no records, `written` is
  // still a success and an empty transaction is committed.
  if (written) written = db.exec("COMMIT");
  if (!written) {
    roll_back(db);
    last_words_ = saved_words;
    open_span_ = saved_span;
    session_ = saved_session;
  }
  return written;
}

core::Status LogWriter::prune(LogDatabase& db, std::chrono::sys_seconds before) {
  // The cut is put into the SQL as digits because the four deletes run as one text, with no
  // parameters bound. For changes at 10, 50 and 90 and a cut of 60, only the one at 10 goes: 50
  // was in force at the cut.
  const std::string cut = std::to_string(unix_seconds(before));
  if (core::Status ok = db.exec("BEGIN IMMEDIATE"); !ok) return ok;
  // The state in force at the cut is the newest change before it; a
  // session still open then keeps its row (and so its start and charging
  // time) until it has ended for as long as the others.
  core::Status pruned = db.exec("DELETE FROM state_changes WHERE at < " + cut +
                                " AND rowid <> (SELECT rowid FROM state_changes WHERE at < " + cut +
                                " ORDER BY at DESC, rowid DESC LIMIT 1);"
                                "DELETE FROM presses WHERE at < " +
                                cut +
                                ";"
                                "DELETE FROM unreachable WHERE ended IS NOT NULL AND ended < " +
                                cut +
                                ";"
                                "DELETE FROM sessions WHERE ended IS NOT NULL AND ended < " +
                                cut + ";");
  // The memory needs no update: rows whose `ended` is NULL are kept, so the rowids in open_span_
  // and session_ still point to their rows.
  if (pruned) pruned = db.exec("COMMIT");
  if (!pruned) roll_back(db);
  return pruned;
}

}  // namespace ladewartd
