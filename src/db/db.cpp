#include "db/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/unique_fd.h"
#include "logger.h"
#include "resource_path.h"

namespace sonvik::db {

namespace {

const logger::Target LOG{"sonvik::db"};

constexpr int BUSY_TIMEOUT_MS = 5000;

// Another connection's lock: SQLite's busy error, which the holder may soon end.
bool is_busy(int rc) {
    return (rc & 0xff) == SQLITE_BUSY;
}

// A file whose pages are not what SQLite wrote: random bytes, or cut short.
bool is_damage(int rc) {
    return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

core::Error sqlite_error(sqlite3* db, int rc) {
    core::Error error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    if (is_busy(rc) || is_busy(extended))
        error.kind(core::ErrorKind::Taken);
    else if (is_damage(rc) || is_damage(extended))
        error.kind(core::ErrorKind::Damaged);
    return error;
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
        return core::fail(sqlite_error(raw, rc));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
    return connection;
}

core::Error Connection::error() const {
    return sqlite_error(handle_.get(), SQLITE_ERROR);
}

void Connection::wait_for_locks(bool wait) {
    sqlite3_busy_timeout(handle_.get(), wait ? BUSY_TIMEOUT_MS : 0);
}

core::Status Connection::execute_batch(Sql sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(handle_.get(), sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        return {};
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    core::Error error(std::move(text));
    if (is_busy(rc))
        error.kind(core::ErrorKind::Taken);
    else if (is_damage(rc))
        error.kind(core::ErrorKind::Damaged);
    return core::fail(std::move(error));
}

core::Result<Statement> Connection::prepare(Sql sql) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(handle_.get(), sql.c_str(), -1, &raw, nullptr);
    Statement statement(handle_.get(), raw);
    if (rc != SQLITE_OK)
        return core::fail(sqlite_error(handle_.get(), rc));
    if (raw == nullptr)
        return core::fail("empty SQL statement");
    return statement;
}

core::Status Statement::check_bind(int rc) const {
    if (rc == SQLITE_OK)
        return {};
    return core::fail(sqlite_error(db_, rc));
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
    return core::fail(sqlite_error(db_, rc));
}

core::Status all_bound(std::initializer_list<core::Status> binds) {
    for (const auto& bound : binds) {
        if (!bound)
            return bound;
    }
    return {};
}

core::Status Statement::run(std::initializer_list<core::Status> binds) {
    if (auto bound = all_bound(binds); !bound)
        return bound;
    return run();
}

core::Status Statement::run() {
    for (;;) {
        auto row = step();
        if (!row)
            return core::failed(row);
        if (!*row)
            return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
}

core::Result<bool> Statement::step_for(int64_t value) {
    reset();
    if (auto bound = bind(1, value); !bound)
        return core::failed(bound);
    return step();
}

bool Statement::column_is_null(int index) const {
    return sqlite3_column_type(stmt_.get(), index) == SQLITE_NULL;
}

int64_t Statement::column_int64(int index) const {
    return sqlite3_column_int64(stmt_.get(), index);
}

core::Result<std::string> Statement::column_text(int index) const {
    auto text = column_view(index);
    if (!text)
        return core::failed(text);
    return std::string(*text);
}

core::Result<std::string_view> Statement::column_view(int index) const {
    const unsigned char* text = sqlite3_column_text(stmt_.get(), index);
    if (text == nullptr) {
        // NULL is an empty text; a missing pointer for anything else means SQLite ran out
        // of memory converting the value.
        if (column_is_null(index))
            return std::string_view();
        return core::fail(sqlite_error(db_, SQLITE_NOMEM));
    }
    return std::string_view(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), index)));
}

core::Result<Transaction> Transaction::begin(Connection& connection) {
    if (auto begun = connection.execute_batch("BEGIN DEFERRED"); !begun) {
        return core::failed(begun);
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
        return core::fail(core::Error(ec.message()).context("创建应用数据目录失败"));
    }
    // Every dictation is in it. SQLite gives its journals the database's own mode. A file
    // that cannot be made so is left to SQLite, which says what is wrong with it.
    (void)resource_path::make_private_file(database_path());
    return core::context(Connection::open(database_path()), "打开 SQLite 数据库失败");
}

namespace {

// The schema version this program writes: none (0). A file that says more was written by a
// newer version, whose tables this one must not touch.
constexpr uint32_t SCHEMA_VERSION = 0;

enum class FileKind { Absent, Ours, Damaged, Newer };

uint32_t big_endian(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// What the file at `path` is, by its header, before SQLite reads it.
FileKind classify(const std::filesystem::path& path) {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return errno == ENOENT ? FileKind::Absent : FileKind::Ours;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return FileKind::Ours;  // SQLite says what is wrong with it, or makes it a database
    unsigned char header[100] = {};
    ssize_t got = 0;
    while (got < ssize_t(sizeof header)) {
        const ssize_t n = ::read(fd.get(), header + got, sizeof header - size_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    if (got < ssize_t(sizeof header) || std::memcmp(header, "SQLite format 3", 16) != 0)
        return FileKind::Damaged;
    // The file format's write and read versions, the schema format and the application's own
    // schema version: each beyond what this program knows is a newer writer's.
    if (header[18] > 2 || header[19] > 2 || big_endian(header + 44) > 4 ||
        big_endian(header + 60) > SCHEMA_VERSION)
        return FileKind::Newer;
    return FileKind::Ours;
}

// "history.sqlite3.damaged-20261217-104500", with "-2", "-3" ... when that is taken.
std::filesystem::path aside_name(const std::filesystem::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path.string() + ".damaged-" + stamp;
    std::filesystem::path aside = base;
    for (int n = 2; ::access(aside.c_str(), F_OK) == 0; ++n)
        aside = base + "-" + std::to_string(n);
    return aside;
}

// SQLite's files beside the database, which belong to it: a journal to roll back, a log.
constexpr const char* COMPANIONS[] = {"-journal", "-wal", "-shm"};

}  // namespace

// The shared connection and what it remembers of its writes. Never destroyed: a worker may
// still hold a lease while the program exits.
struct SharedDatabase {
    // Writes remembered for the caches that follow them; older ones are forgotten, and a
    // reader that had not seen them reads everything again.
    static constexpr size_t REMEMBERED_CHANGES = 4096;
    struct Change {
        uint64_t sequence;
        uint32_t table;
        int64_t row;
    };

    std::mutex mutex;
    std::optional<Connection> connection;
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t opening = 0;  // how many times the file was opened: a cursor of another is stale
    uint64_t sequence = 0;
    uint64_t forgotten = 0;  // the sequence of the last change no longer remembered
    uint64_t leased_at = 0;  // the sequence when the present lease began
    std::deque<Change> changes;
    std::vector<std::string> tables;  // the names of Change::table
    std::vector<Sql> schemas;         // see add_schema
    bool fresh = false;               // a damaged file was set aside: the next opening is new
    std::deque<std::string> notices;
    std::optional<std::filesystem::path> newer_told;

    static void on_write(void* self, int, const char*, const char* table, sqlite3_int64 row) {
        static_cast<SharedDatabase*>(self)->remember(table, row);
    }
    // A cache that read rows of this lease before they were rolled back holds what the file
    // never held, and its cursor is past the change: every cursor is made unknown.
    static void on_rollback(void* self) {
        auto& shared = *static_cast<SharedDatabase*>(self);
        if (shared.sequence > shared.leased_at)
            shared.forget_all();
    }
    void forget_all() {
        changes.clear();
        forgotten = sequence;
        ++opening;
    }
    void remember(const char* table, int64_t row) {
        auto known = std::ranges::find(tables, std::string_view(table));
        if (known == tables.end())
            known = tables.insert(tables.end(), table);
        changes.push_back({++sequence, static_cast<uint32_t>(known - tables.begin()), row});
        if (changes.size() > REMEMBERED_CHANGES) {
            forgotten = changes.front().sequence;
            changes.pop_front();
        }
    }
    bool holds_file(const std::filesystem::path& wanted) const {
        struct stat now {};
        return connection && wanted == path && ::stat(wanted.c_str(), &now) == 0 &&
               now.st_dev == device && now.st_ino == inode;
    }
    // Keeps the damaged file (and SQLite's companions of it) under a new name; a fresh one is
    // made by the next opening.
    core::Status set_aside() {
        connection.reset();
        forget_all();
        const std::filesystem::path file = database_path();
        const std::filesystem::path aside = aside_name(file);
        if (::rename(file.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
            core::Error error = core::os_error("cannot rename the file");
            LOG.error("数据库文件已损坏，但无法移到一旁（{}）: {}", file.string(), error.top());
            notices.push_back("识别记录数据库已损坏，且无法移到一旁，详见日志");
            return core::fail(std::move(error));
        }
        for (const char* companion : COMPANIONS) {
            const std::string from = file.string() + companion;
            if (::access(from.c_str(), F_OK) == 0)
                ::rename(from.c_str(), (aside.string() + companion).c_str());
        }
        fresh = true;
        LOG.error("数据库文件已损坏，已保留为 {}，并新建数据库", aside.string());
        // Short enough for a toast; the log has the whole path.
        notices.push_back(fmt::format("识别记录数据库已损坏，已新建；原文件保留为 {}",
                                      aside.filename().string()));
        return {};
    }
    core::Status open() {
        connection.reset();
        forget_all();
        const std::filesystem::path file = database_path();
        switch (classify(file)) {
            case FileKind::Newer:
                if (newer_told != file) {
                    newer_told = file;
                    LOG.warn("数据库文件由更新版本的 Sonvik 写入，未作改动: {}", file.string());
                    notices.push_back(
                        fmt::format("识别记录数据库来自更新版本的 Sonvik，未作改动: {}",
                                    file.filename().string()));
                }
                return core::fail("数据库文件由更新版本的 Sonvik 写入，未作改动: {}",
                                  file.string());
            case FileKind::Damaged:
                if (auto kept = set_aside(); !kept)
                    return core::failed(kept, "数据库文件已损坏");
                break;
            case FileKind::Absent:
            case FileKind::Ours:
                break;
        }
        auto opened = open_app_database();
        if (!opened)
            return core::failed(opened);
        if (auto pragma = opened->execute_batch("PRAGMA foreign_keys = ON;"); !pragma)
            return core::failed(pragma, "启用 SQLite foreign_keys 失败");
        path = database_path();
        struct stat st {};
        ::stat(path.c_str(), &st);
        device = st.st_dev;
        inode = st.st_ino;
        sqlite3_update_hook(opened->handle(), &SharedDatabase::on_write, this);
        sqlite3_rollback_hook(opened->handle(), &SharedDatabase::on_rollback, this);
        // A file opened afresh in place of a damaged one gets every table at once.
        if (std::exchange(fresh, false))
            for (const Sql& schema : schemas)
                if (auto made = opened->execute_batch(schema); !made)
                    LOG.error("新建数据库的表失败: {}", made.error().chain());
        // Waiting for another program's lock is with_lease()'s, with the lease given back.
        opened->wait_for_locks(false);
        connection = std::move(*opened);
        return {};
    }
};

namespace {

SharedDatabase& shared_database() {
    static auto* shared = new SharedDatabase();
    return *shared;
}

std::optional<int64_t> data_version(Connection& connection) {
    auto statement = connection.prepare("PRAGMA data_version;");
    if (!statement)
        return std::nullopt;
    auto row = statement->step();
    if (!row || !*row)
        return std::nullopt;
    return statement->column_int64(0);
}

}  // namespace

core::Result<Lease> lease_app_database() {
    SharedDatabase& shared = shared_database();
    std::unique_lock lock(shared.mutex);
    if (!shared.holds_file(database_path())) {
        if (auto opened = shared.open(); !opened)
            return core::failed(opened);
    } else {
        // A kept connection prepares against the tables as it last read them: a statement
        // that reads the schema makes it notice tables another program changed since, so
        // that preparing fails as on a connection of its own.
        (void)shared.connection->execute_batch("SELECT 1 FROM sqlite_schema LIMIT 0;");
    }
    shared.leased_at = shared.sequence;
    return Lease(std::move(lock), shared);
}

void add_schema(Sql batch) {
    SharedDatabase& shared = shared_database();
    std::lock_guard lock(shared.mutex);
    if (std::ranges::none_of(shared.schemas,
                             [&](const Sql& known) { return known.c_str() == batch.c_str(); }))
        shared.schemas.push_back(batch);
}

std::optional<std::string> take_notice() {
    SharedDatabase& shared = shared_database();
    std::lock_guard lock(shared.mutex);
    if (shared.notices.empty())
        return std::nullopt;
    std::string notice = std::move(shared.notices.front());
    shared.notices.pop_front();
    return notice;
}

namespace detail {

bool set_aside_damaged_database() {
    SharedDatabase& shared = shared_database();
    std::lock_guard lock(shared.mutex);
    // The same file the operation found damaged, unless another user of the lease set it
    // aside meanwhile (then the next opening is fresh already).
    if (!shared.holds_file(database_path()))
        return true;
    if (classify(database_path()) == FileKind::Newer)
        return false;
    return shared.set_aside().has_value();
}

bool wait_for_other_program(std::chrono::steady_clock::time_point started, int attempt) {
    using namespace std::chrono;
    // SQLite's own busy handler waits in these steps.
    static constexpr int STEPS_MS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    const auto step = milliseconds(STEPS_MS[std::min<size_t>(attempt, std::size(STEPS_MS) - 1)]);
    const auto waited = steady_clock::now() - started;
    if (waited >= milliseconds(BUSY_TIMEOUT_MS))
        return false;
    std::this_thread::sleep_for(
        std::min<steady_clock::duration>(step, milliseconds(BUSY_TIMEOUT_MS) - waited));
    return true;
}

}  // namespace detail

Connection& Lease::operator*() const {
    return *shared_->connection;
}

std::optional<std::vector<int64_t>> Lease::take_changes(ChangeCursor& cursor,
                                                        std::string_view table) {
    SharedDatabase& shared = *shared_;
    // Unchanged by the shared connection's own writes: a new value means another wrote.
    const std::optional<int64_t> version = data_version(*shared.connection);
    const bool known = version && cursor.data_version == version &&
                       cursor.opening == shared.opening && cursor.sequence >= shared.forgotten;
    std::optional<std::vector<int64_t>> rows;
    if (known) {
        rows.emplace();
        const auto index = std::ranges::find(shared.tables, table) - shared.tables.begin();
        for (const auto& change : shared.changes) {
            if (change.sequence > cursor.sequence && change.table == uint32_t(index))
                rows->push_back(change.row);
        }
        std::ranges::sort(*rows);
        rows->erase(std::ranges::unique(*rows).begin(), rows->end());
    }
    cursor = {shared.opening, shared.sequence, version};
    return rows;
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
