/*
 * Runs the SQLite layer against a real database file in the test's home. Most tests open their own
 * connection and check statements, transactions, error texts and lock waiting through it. The last
 * one goes through the leased shared connection, whose change cursors let a reader fetch just the
 * rows written since it last asked. Tables are created by the tests themselves, so each begins by
 * setting up the schema it needs.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "db/db.h"
#include "support/test_home.h"

using namespace sonvik;
namespace fs = std::filesystem;

namespace {

// Opens a connection of its own and makes sure table t exists. EXPECT is used because the ASSERT
// macros need a function returning void.
db::Connection open_scratch() {
    auto connection = db::open_app_database();
    EXPECT_TRUE(connection) << connection.error().chain();
    EXPECT_TRUE(
        connection->execute_batch("CREATE TABLE IF NOT EXISTS t (a INTEGER, b TEXT, c REAL);"));
    return std::move(*connection);
}

int64_t count_rows(db::Connection& connection) {
    auto count = connection.prepare("SELECT COUNT(*) FROM t;");
    EXPECT_TRUE(count);
    // step() yields a result holding a flag: the outer part says whether the call worked, the
    // inner one whether there is a row. COUNT(*) gives one row even for an empty table.
    EXPECT_TRUE(*count->step());
    return count->column_int64(0);
}

}  // namespace

TEST(Db, OpenerCreatesThePrivateFolderAndTheFile) {
    fs::path dir = test::home() / ".local/share/sonvik";
    // The folder must be absent beforehand, otherwise the mode checked below could be that of an
    // older folder.
    ASSERT_FALSE(fs::exists(dir));
    auto connection = db::open_app_database();
    ASSERT_TRUE(connection) << connection.error().chain();
    EXPECT_EQ(db::database_path(), dir / "history.sqlite3");
    EXPECT_TRUE(fs::exists(dir / "history.sqlite3"));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Db, OpenerFailuresCarryTheirContext) {
    // A file where the folder should be.
    test::write_file(test::home() / ".local/share/sonvik", "x");
    auto blocked = db::open_app_database();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().top(), "创建应用数据目录失败");

    fs::remove(test::home() / ".local/share/sonvik");
    fs::create_directories(db::database_path());  // a folder where the file should be
    auto unopenable = db::open_app_database();
    ASSERT_FALSE(unopenable);
    EXPECT_EQ(unopenable.error().top(), "打开 SQLite 数据库失败");
    // Two texts: the context checked above and the underlying cause beneath it.
    EXPECT_EQ(unopenable.error().texts().size(), 2u);
}

TEST(Db, BoundValuesRoundTripAndNeverBecomeSql) {
    auto connection = open_scratch();
    auto insert = connection.prepare("INSERT INTO t (a, b, c) VALUES (?1, ?2, ?3);");
    ASSERT_TRUE(insert);
    // Spliced into the statement, the quote would close the literal and the rest would run as SQL.
    // Bound, it must come back byte for byte, including the non-ASCII tail.
    std::string hostile = "x'); DROP TABLE t; --\xe4\xb8\xad";
    // The largest signed 64-bit value, which would be damaged by any step through a 32-bit integer
    // or a double.
    ASSERT_TRUE(insert->bind(1, int64_t{9223372036854775807}));
    ASSERT_TRUE(insert->bind(2, hostile));
    ASSERT_TRUE(insert->bind_null(3));
    ASSERT_TRUE(insert->run());

    auto select = connection.prepare("SELECT a, b, c FROM t;");
    ASSERT_TRUE(select);
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->column_int64(0), 9223372036854775807);
    EXPECT_EQ(*select->column_text(1), hostile);
    EXPECT_TRUE(select->column_is_null(2));
    // A successful step with a false flag marks the end of the rows, as distinct from a failed
    // step.
    EXPECT_FALSE(*select->step());

    // The statement has three parameters, so index 7 is out of range and must come back as an
    // error.
    auto bad_index = insert->bind(7, int64_t{1});
    ASSERT_FALSE(bad_index);
    EXPECT_FALSE(bad_index.error().top().empty());
}

TEST(Db, StatementErrorsCarrySqliteMessages) {
    auto connection = open_scratch();
    // SQLite resolves column names while compiling, so the failure comes from prepare, before any
    // step.
    auto missing = connection.prepare("SELECT nope FROM t;");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().top().find("no such column"), std::string::npos);
    // The first statement is valid; the error of a later one in the batch must still reach the
    // caller.
    auto batch = connection.execute_batch("SELECT 1; SELECT * FROM missing_table;");
    ASSERT_FALSE(batch);
    EXPECT_NE(batch.error().top().find("no such table"), std::string::npos);
}

TEST(Db, TransactionCommitsOrRollsBackEverything) {
    auto connection = open_scratch();
    {
        // The inner block matters: tx has to be destroyed before the rows are counted, since the
        // same connection would see its own uncommitted inserts.
        auto tx = db::Transaction::begin(connection);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(connection.execute_batch(
            "INSERT INTO t (a) VALUES (1); INSERT INTO t (a) VALUES (2);"));
        // Abandoned: the destructor rolls back.
    }
    EXPECT_EQ(count_rows(connection), 0);
    {
        auto tx = db::Transaction::begin(connection);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(connection.execute_batch("INSERT INTO t (a) VALUES (1);"));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(count_rows(connection), 1);
}

TEST(Db, FailedCommitIsRolledBack) {
    auto connection = open_scratch();
    ASSERT_TRUE(connection.execute_batch(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "PRAGMA foreign_keys = ON;"));
    {
        auto tx = db::Transaction::begin(connection);
        ASSERT_TRUE(tx);
        // No parent 42 exists, yet both inserts succeed here because the check is still pending.
        ASSERT_TRUE(connection.execute_batch(
            "INSERT INTO t (a) VALUES (1); INSERT INTO child VALUES (42);"));
        // The deferred foreign key fails at COMMIT time.
        EXPECT_FALSE(tx->commit());
    }
    // SQLite keeps the transaction open when COMMIT fails on a deferred key, so an explicit
    // rollback is needed. It also takes away the row in t, which broke no rule itself.
    EXPECT_EQ(count_rows(connection), 0);
    // The connection is usable again: no transaction is left open.
    auto again = db::Transaction::begin(connection);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->commit());
}

TEST(Db, UnixMillisecondsTruncateAndClampAtTheEpoch) {
    using namespace std::chrono;
    system_clock::time_point epoch{};
    // Times before 1970 give 0, not a negative number.
    EXPECT_EQ(db::unix_ms(epoch - seconds(5)), 0);
    // 1999.999 ms becomes 1999: the fraction is dropped, not rounded up.
    EXPECT_EQ(db::unix_ms(epoch + milliseconds(1999) + microseconds(999)), 1999);
    EXPECT_GT(db::now_unix_ms(), 1'600'000'000'000);
}

TEST(Db, LockedDatabaseWaitsFiveSecondsThenFailsBusy) {
    auto holder = open_scratch();
    auto waiter = db::open_app_database();
    ASSERT_TRUE(waiter);
    // BEGIN IMMEDIATE takes the write lock at once and holds it until the COMMIT below, so the
    // other connection's insert has to wait.
    ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE; INSERT INTO t (a) VALUES (1);"));
    auto started = std::chrono::steady_clock::now();
    auto blocked = waiter->execute_batch("INSERT INTO t (a) VALUES (2);");
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().top().find("locked"), std::string::npos) << blocked.error().top();
    // The bounds are loose around five seconds to allow for timer granularity and a busy machine.
    // The lower one proves that the call really waited instead of failing at once.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LT(waited, std::chrono::milliseconds(9000));
    ASSERT_TRUE(holder.execute_batch("COMMIT;"));
    // Once the lock is released the same waiting connection works again; its earlier insert left
    // no row, so the total is 2, not 3.
    EXPECT_TRUE(waiter->execute_batch("INSERT INTO t (a) VALUES (2);"));
    EXPECT_EQ(count_rows(holder), 2);
}

namespace {

// The rows of `table` the shared connection has written since the cursor last asked.
std::optional<std::vector<int64_t>> changes(db::ChangeCursor& cursor, const char* table = "t") {
    // Asking also moves the cursor forward. An empty list means nothing new was written, while
    // nullopt means the changes cannot be told and the reader has to load everything.
    auto lease = db::lease_app_database();
    EXPECT_TRUE(lease) << lease.error().chain();
    return lease->take_changes(cursor, table);
}

// Writes through the shared connection, which is what gets its rows recorded. The lease ends on
// return, before the test asks for changes.
void run_shared(db::Sql sql) {
    auto lease = db::lease_app_database();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->execute_batch(sql));
}

}  // namespace

// The shared connection tells a reader which rows it wrote since the reader last asked; when
// that cannot be told (another connection wrote, the file was replaced, too much happened) the
// reader hears so and reads everything.
TEST(Db, TheSharedConnectionTellsWhichRowsItWrote) {
    run_shared("CREATE TABLE t (a INTEGER); CREATE TABLE u (a INTEGER);");
    db::ChangeCursor cursor;
    // The first call only sets the starting point; the next one can then answer with an empty
    // list.
    EXPECT_EQ(changes(cursor), std::nullopt) << "a new cursor knows nothing";
    EXPECT_EQ(changes(cursor), std::vector<int64_t>{});

    run_shared(
        "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); INSERT INTO u VALUES (3);"
        "UPDATE t SET a = 5 WHERE rowid = 1; DELETE FROM t WHERE rowid = 2;");
    // Rows 1 and 2 were each touched twice but are listed once. The deleted row 2 is included so
    // that a reader can drop it, and the insert into u is left out.
    EXPECT_EQ(changes(cursor), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(changes(cursor), std::vector<int64_t>{});
    db::ChangeCursor other;
    (void)changes(other);
    run_shared("INSERT INTO t VALUES (7);");  // row 2 again: the highest left is 1
    EXPECT_EQ(changes(cursor), std::vector<int64_t>{2});
    EXPECT_EQ(changes(other), std::vector<int64_t>{2}) << "each cursor on its own";

    auto elsewhere = db::open_app_database();
    // This connection is separate from the shared one, so its row number is not known to the
    // cursor.
    ASSERT_TRUE(elsewhere && elsewhere->execute_batch("INSERT INTO t VALUES (8);"));
    EXPECT_EQ(changes(cursor), std::nullopt) << "written by another connection";
    // Having been told to read everything, the cursor has caught up and counts from here.
    EXPECT_EQ(changes(cursor), std::vector<int64_t>{});

    run_shared(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)"
        " INSERT INTO u SELECT i FROM n;");
    // The 5000 rows went into u, yet the cursor for t loses its place too: the memory of changes
    // is shared between tables.
    EXPECT_EQ(changes(cursor), std::nullopt) << "more changes than are remembered";

    fs::remove(db::database_path());
    // Deleting the file while the shared connection has it open makes the next lease open the path
    // anew, and older cursors cannot be matched to that file.
    EXPECT_EQ(changes(cursor), std::nullopt) << "a file opened afresh";
    auto recreated = db::lease_app_database();
    ASSERT_TRUE(recreated);
    // Preparing fails because the new file has no table t, which shows that the lease is not still
    // using the deleted one.
    EXPECT_FALSE((*recreated)->prepare("SELECT a FROM t;")) << "the file was made empty again";
}
