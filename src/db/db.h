#pragma once

#include <sqlite3.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

// A thin owner of SQLite's C handles. SQL text can only come from string literals (Sql is
// built at compile time), so outside input reaches a statement through bound parameters
// and never changes what the statement does.
namespace sonvik::db {

class Sql {
public:
    consteval Sql(const char* text) : text_(text) {}  // NOLINT: implicit on purpose
    const char* c_str() const { return text_; }

private:
    const char* text_;
};

class Statement;

// The first failed one of binds made in a row, or success.
core::Status all_bound(std::initializer_list<core::Status> binds);

class Connection {
public:
    // Read-write, created when missing, one thread per connection (SQLite's multi-thread
    // mode), extended result codes on and a 5 s busy timeout.
    static core::Result<Connection> open(const std::filesystem::path& path);

    // Runs a batch of statements separated by semicolons.
    core::Status execute_batch(Sql sql);
    core::Result<Statement> prepare(Sql sql);
    // The id of the row the connection inserted last.
    int64_t last_insert_id() const { return sqlite3_last_insert_rowid(handle_.get()); }

    // The connection's latest SQLite message, used as the cause of an error.
    core::Error error() const;
    // Whether a statement that meets another connection's lock waits for it (up to 5 s, as
    // opened) or fails at once.
    void wait_for_locks(bool wait);
    sqlite3* handle() const { return handle_.get(); }

private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    explicit Connection(sqlite3* db) : handle_(db) {}
    std::unique_ptr<sqlite3, Close> handle_;
};

class Statement {
public:
    // Parameters are numbered from 1, as ?1, ?2, ... in the statement text.
    core::Status bind(int index, std::string_view text);
    core::Status bind(int index, int64_t value);
    core::Status bind(int index, double value);
    core::Status bind_null(int index);

    // true when a row is ready, false when the statement has finished.
    core::Result<bool> step();
    // Runs a statement that returns no rows to its end.
    core::Status run();
    // Makes the statement ready to run again with new parameters.
    void reset();
    // Runs it afresh with ?1 = `value`: true when it stands on a row (the first).
    core::Result<bool> step_for(int64_t value);
    // The same, after the binds that were made for it: the first failed bind is returned
    // and the statement is not run.
    core::Status run(std::initializer_list<core::Status> binds);

    bool column_is_null(int index) const;
    int64_t column_int64(int index) const;
    // Fails only when SQLite cannot produce the text (out of memory).
    core::Result<std::string> column_text(int index) const;
    // The same text without a copy, valid until the next step or reset.
    core::Result<std::string_view> column_view(int index) const;

    // Steps to the end, calling on_row(statement) for each row; a failed step ends the walk with
    // `context` over SQLite's message, a failed on_row with its own error.
    template <typename OnRow>
    requires std::same_as<std::invoke_result_t<OnRow&, const Statement&>, core::Status> core::Status
    each_row(const char* context, OnRow&& on_row) {
        for (;;) {
            auto row = step();
            if (!row)
                return core::failed(row, context);
            if (!*row)
                return {};
            if (auto read = on_row(std::as_const(*this)); !read)
                return read;
        }
    }

private:
    friend class Connection;
    struct Finalize {
        void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
    };
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    core::Status check_bind(int rc) const;

    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// "BEGIN DEFERRED" on creation; "COMMIT" on commit(). A transaction that was not committed,
// or whose COMMIT failed, is rolled back before it goes away, so a failed operation leaves
// nothing half-written.
class Transaction {
public:
    static core::Result<Transaction> begin(Connection& connection);
    Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
        other.connection_ = nullptr;
    }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    core::Status commit();

private:
    explicit Transaction(Connection* connection) : connection_(connection) {}
    void rollback();
    Connection* connection_;
};

// The application's one database file, history.sqlite3 in the application data directory;
// the folder is created (owner only) when missing.
std::filesystem::path database_path();
core::Result<Connection> open_app_database();

// A schema batch (CREATE ... IF NOT EXISTS) that a database opened afresh gets: after a damaged
// file was set aside, the new one has every table the program uses. Registered once per batch.
void add_schema(Sql batch);

// What the user is to be told about the database file, once each: a damaged file kept aside
// under a new name and a fresh one made, or a file of a newer version left as it is. None when
// there is nothing (more) to tell.
std::optional<std::string> take_notice();

// Where a reader of the shared connection stands in the run of its writes; see
// Lease::take_changes. A cursor starts out knowing nothing.
struct ChangeCursor {
    uint64_t opening = 0;
    uint64_t sequence = 0;
    std::optional<int64_t> data_version;
};

struct SharedDatabase;

// The use of the program's one connection to its database file, for one operation: the
// dictionary and the history, on the UI thread and on the workers, all go through it, one at
// a time, so that every write the program makes is seen by its own caches as it happens.
// The connection follows the file: when it has been removed or replaced, the next lease opens
// (and so creates) it afresh. Statements of a lease must be gone before the lease is.
class Lease {
public:
    Connection& operator*() const;
    Connection* operator->() const { return &**this; }

    // The ids of the rows of `table` written through the shared connection since `cursor`
    // last asked, each once; none when that cannot be told: another connection (another
    // program) has changed the file since, the file has been opened afresh, or more rows have
    // changed than are remembered. Either way the cursor is brought up to date.
    std::optional<std::vector<int64_t>> take_changes(ChangeCursor& cursor, std::string_view table);

private:
    friend core::Result<Lease> lease_app_database();
    Lease(std::unique_lock<std::mutex> lock, SharedDatabase& shared)
        : lock_(std::move(lock)), shared_(&shared) {}
    std::unique_lock<std::mutex> lock_;
    SharedDatabase* shared_;
};

// Waits for the shared connection and opens it when needed; the errors are those of
// open_app_database(), or "启用 SQLite foreign_keys 失败". A file that is no database (or is
// damaged where its header lies) is renamed to "history.sqlite3.damaged-<time>", never
// deleted, and a fresh one is opened in its place; one that a newer version wrote is left
// untouched, and the lease fails.
//
// The shared connection does not wait for another program's lock on the file while it is
// leased: a statement that meets one fails at once with an error of kind Taken, and
// with_lease() waits, with the lease given back, before it tries again.
core::Result<Lease> lease_app_database();

namespace detail {
// Sleeps before the next attempt of an operation that met another program's lock; false once
// the operation has waited as long as a connection's busy timeout allows.
bool wait_for_other_program(std::chrono::steady_clock::time_point started, int attempt);
}  // namespace detail

namespace detail {
// The file found damaged by an operation is set aside (see lease_app_database); false when it
// could not be, or a newer file stands there meanwhile.
bool set_aside_damaged_database();
}  // namespace detail

// Runs `attempt(lease)` with the shared connection. An attempt that met another program's
// lock is abandoned (its transaction rolled back with it) and run again once the lock may be
// gone, for up to 5 s; the connection is free for others in between, so that another
// program's long write costs the program's other users nothing. An attempt that found the
// file damaged is run once more on a fresh file, the damaged one kept aside. The last error
// is returned.
template <typename Attempt>
auto with_lease(Attempt&& attempt) -> std::invoke_result_t<Attempt&, Lease&> {
    const auto started = std::chrono::steady_clock::now();
    bool set_aside = false;
    for (int attempts = 0;; ++attempts) {
        std::optional<std::invoke_result_t<Attempt&, Lease&>> result;
        {
            auto lease = lease_app_database();
            if (!lease)
                return core::failed(lease);
            result.emplace(attempt(*lease));
            if (*result)
                return std::move(*result);
            const core::ErrorKind kind = result->error().kind();
            if (kind == core::ErrorKind::Damaged && set_aside)
                return std::move(*result);
            if (kind != core::ErrorKind::Taken && kind != core::ErrorKind::Damaged)
                return std::move(*result);
        }
        if (result->error().kind() == core::ErrorKind::Damaged) {
            set_aside = true;
            if (!detail::set_aside_damaged_database())
                return std::move(*result);
            continue;
        }
        if (!detail::wait_for_other_program(started, attempts))
            return std::move(*result);
    }
}

// Unix milliseconds of a wall-clock time: 0 before the epoch, saturated at the largest
// signed 64-bit value.
int64_t unix_ms(std::chrono::system_clock::time_point time);
int64_t now_unix_ms();

}  // namespace sonvik::db
