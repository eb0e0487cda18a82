#include "ladewartd/history/read_connections.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/leftovers.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

class ReadConnectionsTest : public ::testing::Test {
 protected:
  ReadConnectionsTest() {
    core::Result<LogDatabase> db = LogDatabase::open(path_, LogDatabase::Access::kWrite);
    EXPECT_TRUE(db) << db.error().text();
    if (db) writer_ = std::move(*db);
    EXPECT_TRUE(writer_.exec("INSERT INTO presses VALUES(1, 'start', 'page', 1, NULL)"));
  }

  // The presses a connection sees.
  static std::string presses(LogDatabase& db) {
    core::Result<Statement> stmt = db.prepare("SELECT count(*) FROM presses");
    if (!stmt) return stmt.error().text();
    if (sqlite3_step(stmt->get()) != SQLITE_ROW) return db.error("counting").text();
    return std::to_string(sqlite3_column_int64(stmt->get(), 0));
  }

  support::TempDir dir_{"ladewart-readers-test"};
  std::string path_ = dir_.path() + "/charging-log.sqlite3";
  LogDatabase writer_;
};

// A lock is busy() whatever extended code SQLite gives it: here a write
// from a snapshot that another connection has moved past, which SQLite
// answers SQLITE_BUSY_SNAPSHOT (a WAL being recovered, SQLITE_BUSY_RECOVERY,
// is the same case and cannot be made on cue).
TEST_F(ReadConnectionsTest, ABusyLockWithAnExtendedCodeIsBusy) {
  core::Result<LogDatabase> other = LogDatabase::open(path_, LogDatabase::Access::kWrite);
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE(writer_.exec("BEGIN"));
  EXPECT_EQ(presses(writer_), "1");  // the snapshot starts here
  ASSERT_TRUE(other->exec("INSERT INTO presses VALUES(2, 'stop', 'page', 1, NULL)"));
  core::Status write = writer_.exec("INSERT INTO presses VALUES(3, 'eco', 'page', 1, NULL)");
  ASSERT_FALSE(write);
  EXPECT_EQ(sqlite3_extended_errcode(writer_.handle()), SQLITE_BUSY_SNAPSHOT);
  EXPECT_TRUE(writer_.busy()) << write.error().text();
  EXPECT_TRUE(writer_.exec("ROLLBACK"));
}

TEST_F(ReadConnectionsTest, ReadersRunBesideEachOtherAndBesideTheWriter) {
  ReadConnections readers(path_, 4);
  core::Result<ReadConnections::Lease> first = readers.take();
  ASSERT_TRUE(first) << first.error().text();
  // A read transaction held open by one query...
  ASSERT_TRUE(first->db().exec("BEGIN"));
  EXPECT_EQ(presses(first->db()), "1");
  // ...keeps neither the writer nor another query waiting.
  ASSERT_TRUE(writer_.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(writer_.exec("INSERT INTO presses VALUES(2, 'stop', 'page', 1, NULL)"));
  core::Result<ReadConnections::Lease> second = readers.take();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->db().handle(), first->db().handle());
  EXPECT_EQ(presses(second->db()), "1");  // what is committed
  ASSERT_TRUE(writer_.exec("COMMIT"));
  EXPECT_EQ(presses(second->db()), "2");
  EXPECT_EQ(presses(first->db()), "1");  // its transaction's view
  ASSERT_TRUE(first->db().exec("COMMIT"));
  // Read-only: a query cannot change the log.
  EXPECT_FALSE(second->db().exec("DELETE FROM presses"));
}

TEST_F(ReadConnectionsTest, ATakeBeyondTheBoundWaitsForOneToComeBack) {
  ReadConnections readers(path_, 2);
  std::optional<core::Result<ReadConnections::Lease>> a(readers.take());
  core::Result<ReadConnections::Lease> b = readers.take();
  ASSERT_TRUE(*a && b);
  sqlite3* kept = (**a).db().handle();
  std::atomic<bool> taken = false;
  sqlite3* got = nullptr;
  std::jthread third([&] {
    core::Result<ReadConnections::Lease> c = readers.take();
    if (c) got = c->db().handle();
    taken = true;
  });
  // Not a proof that it waits, but a third connection taken at once would
  // show here almost always.
  EXPECT_FALSE(support::eventually([&] { return taken.load(); }, 100ms));
  a.reset();
  ASSERT_TRUE(support::eventually([&] { return taken.load(); }));
  third.join();
  EXPECT_EQ(got, kept);  // the connection given back is used again
}

TEST_F(ReadConnectionsTest, RenewedReadersReadAFileMadeAnew) {
  ReadConnections readers(path_, 2);
  {
    core::Result<ReadConnections::Lease> lease = readers.take();
    ASSERT_TRUE(lease);
    EXPECT_EQ(presses(lease->db()), "1");
  }  // kept, on the old file
  // The file is moved away and made anew, as the log does after a fault.
  writer_ = LogDatabase();
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
  core::Result<LogDatabase> made = LogDatabase::open(path_, LogDatabase::Access::kWrite);
  ASSERT_TRUE(made);
  writer_ = std::move(*made);
  ASSERT_TRUE(writer_.exec("INSERT INTO presses VALUES(7, 'start', 'page', 1, NULL)"));
  ASSERT_TRUE(writer_.exec("INSERT INTO presses VALUES(8, 'stop', 'page', 1, NULL)"));
  readers.renew();
  core::Result<ReadConnections::Lease> lease = readers.take();
  ASSERT_TRUE(lease);
  EXPECT_EQ(presses(lease->db()), "2");
}

TEST_F(ReadConnectionsTest, AFileThatIsNoDatabaseIsTheTakesError) {
  support::TempDir other("ladewart-readers-none");
  ReadConnections readers(other.path() + "/missing.sqlite3", 1);
  core::Result<ReadConnections::Lease> lease = readers.take();
  ASSERT_FALSE(lease);
  EXPECT_NE(lease.error().text().find("missing.sqlite3"), std::string::npos);
  // The failed take gave its place back: the next does not wait.
  EXPECT_FALSE(readers.take());
}

}  // namespace
}  // namespace ladewartd
