#include "sdm-vector/replay_state.hpp"

#include <algorithm>

#include "sdm-vector/usage_error.hpp"

namespace {

// The UID as the 7-byte key of its row.
struct Uid_blob {
    const void* data;
    int size;
};
Uid_blob blob(const crypto::Uid& uid) {
    return {uid.data(), static_cast<int>(uid.size())};
}

}  // namespace

Replay_state::Replay_state(const std::string& path, Access access, int wait_ms) : path_(path) {
    const int flags =
        access == Access::write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        fail("cannot open");
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, wait_ms);
    if (access == Access::read) {
        exec("BEGIN");
        in_transaction_ = true;
    } else {
        exec("PRAGMA journal_mode=WAL");
        // The write lock first: a second batch waits here, before it reads.
        exec("BEGIN IMMEDIATE");
        in_transaction_ = true;
        exec(
            "CREATE TABLE IF NOT EXISTS sdm_vector_meta(name TEXT PRIMARY KEY, value INTEGER NOT "
            "NULL);"
            "INSERT OR IGNORE INTO sdm_vector_meta VALUES('schema_version', 1);"
            "CREATE TABLE IF NOT EXISTS counters(uid BLOB PRIMARY KEY, counter INTEGER NOT NULL, "
            "file TEXT NOT NULL, line INTEGER NOT NULL) WITHOUT ROWID;");
    }
    sqlite3_stmt* version =
        prepare("SELECT value FROM sdm_vector_meta WHERE name = 'schema_version'");
    const int stepped = sqlite3_step(version);
    const sqlite3_int64 found = stepped == SQLITE_ROW ? sqlite3_column_int64(version, 0) : 0;
    sqlite3_finalize(version);
    if (stepped != SQLITE_ROW) {
        fail("holds no replay state");
    }
    if (found != schema_version) {
        fail("has replay state of schema version " + std::to_string(found) + ", this one reads " +
             std::to_string(schema_version));
    }
    find_ = prepare("SELECT uid, counter, file, line FROM counters WHERE uid = ?1");
    if (access == Access::write) {
        store_ = prepare(
            "INSERT INTO counters VALUES(?1, ?2, ?3, ?4) ON CONFLICT(uid) DO UPDATE SET "
            "counter = excluded.counter, file = excluded.file, line = excluded.line");
    }
}

Replay_state::~Replay_state() {
    sqlite3_finalize(find_);
    sqlite3_finalize(store_);
    if (in_transaction_) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db_);
}

void Replay_state::fail(std::string_view what) const {
    std::string message = "--state: " + path_ + ": " + std::string(what);
    if (db_ != nullptr && sqlite3_errcode(db_) != SQLITE_OK) {
        const int code = sqlite3_extended_errcode(db_);
        message += (code & 0xFF) == SQLITE_BUSY ? ": another batch holds it"
                                                : std::string(": ") + sqlite3_errmsg(db_);
    }
    throw Usage_error(message);
}

void Replay_state::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail("cannot read or write the replay state");
    }
}

sqlite3_stmt* Replay_state::prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
        fail("holds no replay state");
    }
    return statement;
}

Stored_counter Replay_state::row(sqlite3_stmt* statement) {
    Stored_counter stored;
    const auto* uid = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 0));
    if (uid != nullptr &&
        sqlite3_column_bytes(statement, 0) == static_cast<int>(stored.uid.size())) {
        std::copy_n(uid, stored.uid.size(), stored.uid.begin());
    }
    stored.counter = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 1));
    const auto* file = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
    stored.file = file != nullptr ? file : "";
    stored.line = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 3));
    return stored;
}

std::optional<Stored_counter> Replay_state::find(const crypto::Uid& uid) {
    const Uid_blob key = blob(uid);
    sqlite3_reset(find_);
    sqlite3_bind_blob(find_, 1, key.data, key.size, SQLITE_STATIC);
    const int stepped = sqlite3_step(find_);
    if (stepped == SQLITE_DONE) {
        return std::nullopt;
    }
    if (stepped != SQLITE_ROW) {
        fail("cannot read the replay state");
    }
    return row(find_);
}

void Replay_state::store(const Stored_counter& counter) {
    const Uid_blob key = blob(counter.uid);
    sqlite3_reset(store_);
    sqlite3_bind_blob(store_, 1, key.data, key.size, SQLITE_STATIC);
    sqlite3_bind_int64(store_, 2, counter.counter);
    sqlite3_bind_text(store_, 3, counter.file.data(), static_cast<int>(counter.file.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(store_, 4, static_cast<sqlite3_int64>(counter.line));
    if (sqlite3_step(store_) != SQLITE_DONE) {
        fail("cannot write the replay state");
    }
}

void Replay_state::commit() {
    exec("COMMIT");
    in_transaction_ = false;
}

std::vector<Stored_counter> Replay_state::all() {
    sqlite3_stmt* statement = prepare("SELECT uid, counter, file, line FROM counters ORDER BY uid");
    std::vector<Stored_counter> rows;
    int stepped = 0;
    while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
        rows.push_back(row(statement));
    }
    sqlite3_finalize(statement);
    if (stepped != SQLITE_DONE) {
        fail("cannot read the replay state");
    }
    return rows;
}

bool Replay_state::forget(const crypto::Uid& uid) {
    sqlite3_stmt* statement = prepare("DELETE FROM counters WHERE uid = ?1");
    const Uid_blob key = blob(uid);
    sqlite3_bind_blob(statement, 1, key.data, key.size, SQLITE_STATIC);
    const int stepped = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (stepped != SQLITE_DONE) {
        fail("cannot write the replay state");
    }
    return sqlite3_changes(db_) > 0;
}
