#include "db/db.h"

#include <limits>
#include <system_error>

#include "resource_path.h"

namespace sonvik::db {

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

core::Error sqlite_error(sqlite3* db, int rc) {
    if (db != nullptr)
        return core::Error(sqlite3_errmsg(db));
    return core::Error(sqlite3_errstr(rc));
}

}  // namespace

core::Result<Connection> Connection::open(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite hands out a handle even when opening fails; it carries the message.
    Connection connection(raw);
    if (rc != SQLITE_OK)
        return std::unexpected(sqlite_error(raw, rc));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
    return connection;
}

core::Error Connection::error() const {
    return sqlite_error(handle_.get(), SQLITE_ERROR);
}

core::Status Connection::execute_batch(Sql sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(handle_.get(), sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        return {};
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(core::Error(std::move(text)));
}

core::Result<Statement> Connection::prepare(Sql sql) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(handle_.get(), sql.c_str(), -1, &raw, nullptr);
    Statement statement(handle_.get(), raw);
    if (rc != SQLITE_OK)
        return std::unexpected(error());
    if (raw == nullptr)
        return core::fail("empty SQL statement");
    return statement;
}

core::Status Statement::check_bind(int rc) const {
    if (rc == SQLITE_OK)
        return {};
    return std::unexpected(sqlite_error(db_, rc));
}

core::Status Statement::bind(int index, std::string_view text) {
    return check_bind(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(),
                                          SQLITE_TRANSIENT, SQLITE_UTF8));
}

core::Status Statement::bind(int index, int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

core::Status Statement::bind(int index, double value) {
    return check_bind(sqlite3_bind_double(stmt_.get(), index, value));
}

core::Status Statement::bind_null(int index) {
    return check_bind(sqlite3_bind_null(stmt_.get(), index));
}

core::Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return std::unexpected(sqlite_error(db_, rc));
}

core::Status Statement::run(std::initializer_list<core::Status> binds) {
    for (const auto& bound : binds) {
        if (!bound)
            return bound;
    }
    return run();
}

core::Status Statement::run() {
    for (;;) {
        auto row = step();
        if (!row)
            return std::unexpected(std::move(row.error()));
        if (!*row)
            return {};
    }
}

bool Statement::column_is_null(int index) const {
    return sqlite3_column_type(stmt_.get(), index) == SQLITE_NULL;
}

int64_t Statement::column_int64(int index) const {
    return sqlite3_column_int64(stmt_.get(), index);
}

core::Result<std::string> Statement::column_text(int index) const {
    const unsigned char* text = sqlite3_column_text(stmt_.get(), index);
    if (text == nullptr) {
        // NULL is an empty text; a missing pointer for anything else means SQLite ran out
        // of memory converting the value.
        if (column_is_null(index))
            return std::string();
        return std::unexpected(sqlite_error(db_, SQLITE_NOMEM));
    }
    int size = sqlite3_column_bytes(stmt_.get(), index);
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

core::Result<Transaction> Transaction::begin(Connection& connection) {
    if (auto begun = connection.execute_batch("BEGIN DEFERRED"); !begun) {
        return std::unexpected(std::move(begun.error()));
    }
    return Transaction(&connection);
}

Transaction::~Transaction() {
    if (connection_ != nullptr)
        rollback();
}

core::Status Transaction::commit() {
    if (connection_ == nullptr)
        return core::fail("transaction already finished");
    auto committed = connection_->execute_batch("COMMIT");
    if (!committed) {
        rollback();
        return committed;
    }
    connection_ = nullptr;
    return {};
}

void Transaction::rollback() {
    // After a failed COMMIT SQLite may already have rolled back; a second ROLLBACK then
    // fails harmlessly.
    (void)connection_->execute_batch("ROLLBACK");
    connection_ = nullptr;
}

std::filesystem::path database_path() {
    return resource_path::app_data_dir() / "history.sqlite3";
}

core::Result<Connection> open_app_database() {
    if (std::error_code ec = resource_path::create_private_dirs(resource_path::app_data_dir())) {
        return std::unexpected(core::Error(ec.message()).context("创建应用数据目录失败"));
    }
    return core::context(Connection::open(database_path()), "打开 SQLite 数据库失败");
}

int64_t unix_ms(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto since = time.time_since_epoch();
    if (since.count() < 0)
        return 0;
    auto ms = duration_cast<milliseconds>(since).count();
    return ms < 0 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(ms);
}

int64_t now_unix_ms() {
    return unix_ms(std::chrono::system_clock::now());
}

}  // namespace sonvik::db
