#include "core/replay/replay_state.hpp"

#include <algorithm>

#include "core/common/usage_error.hpp"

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
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(db);
    if (opened != SQLITE_OK) {
        fail("cannot open");
    }
    sqlite3_extended_result_codes(db_.get(), 1);
    sqlite3_busy_timeout(db_.get(), wait_ms);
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
            "INSERT OR IGNORE INTO sdm_vector_meta VALUES('schema_version', 2);"
            "CREATE TABLE IF NOT EXISTS counters(uid BLOB PRIMARY KEY, counter INTEGER NOT NULL, "
            "file TEXT NOT NULL, line INTEGER NOT NULL, seen INTEGER) WITHOUT ROWID;");
    }
    const Statement version =
        prepare("SELECT value FROM sdm_vector_meta WHERE name = 'schema_version'");
    const int stepped = sqlite3_step(version.get());
    const sqlite3_int64 found = stepped == SQLITE_ROW ? sqlite3_column_int64(version.get(), 0) : 0;
    if (stepped != SQLITE_ROW) {
        fail("holds no replay state");
    }
    if (found != schema_version && found != 1) {
        fail("has replay state of schema version " + std::to_string(found) + ", this one reads " +
             std::to_string(schema_version));
    }
    const bool has_seen = found == schema_version || access == Access::write;
    if (found == 1 && access == Access::write) {
        exec(
            "ALTER TABLE counters ADD COLUMN seen INTEGER;"
            "UPDATE sdm_vector_meta SET value = 2 WHERE name = 'schema_version';");
    }
    columns_ = has_seen ? "uid, counter, file, line, seen" : "uid, counter, file, line, NULL";
    find_ = prepare(("SELECT " + columns_ + " FROM counters WHERE uid = ?1").c_str());
    if (access == Access::write) {
        store_ = prepare(
            "INSERT INTO counters(uid, counter, file, line, seen) VALUES(?1, ?2, ?3, ?4, "
            "CAST(strftime('%s', 'now') AS INTEGER)) ON CONFLICT(uid) DO UPDATE SET counter = "
            "excluded.counter, file = excluded.file, line = excluded.line, seen = excluded.seen");
    }
}

Replay_state::~Replay_state() {
    find_.reset();
    store_.reset();
    if (in_transaction_) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Replay_state::fail(std::string_view what) const {
    std::string message = SDM_INPUT(state) ": " + path_ + ": " + std::string(what);
    if (db_ && sqlite3_errcode(db_.get()) != SQLITE_OK) {
        const int code = sqlite3_extended_errcode(db_.get());
        message += (code & 0xFF) == SQLITE_BUSY ? ": another batch holds it"
                                                : std::string(": ") + sqlite3_errmsg(db_.get());
    }
    throw Usage_error(message);
}

void Replay_state::exec(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail("cannot read or write the replay state");
    }
}

Replay_state::Statement Replay_state::prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    const int prepared = sqlite3_prepare_v2(db_.get(), sql, -1, &statement, nullptr);
    Statement owned(statement);
    if (prepared != SQLITE_OK) {
        fail("holds no replay state");
    }
    return owned;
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
    if (sqlite3_column_type(statement, 4) != SQLITE_NULL) {
        stored.seen = sqlite3_column_int64(statement, 4);
    }
    return stored;
}

std::optional<Stored_counter> Replay_state::find(const crypto::Uid& uid) {
    const Uid_blob key = blob(uid);
    sqlite3_stmt* find = find_.get();
    sqlite3_reset(find);
    sqlite3_bind_blob(find, 1, key.data, key.size, SQLITE_STATIC);
    const int stepped = sqlite3_step(find);
    if (stepped == SQLITE_DONE) {
        return std::nullopt;
    }
    if (stepped != SQLITE_ROW) {
        fail("cannot read the replay state");
    }
    return row(find);
}

void Replay_state::store(const Stored_counter& counter) {
    const Uid_blob key = blob(counter.uid);
    sqlite3_stmt* store = store_.get();
    sqlite3_reset(store);
    sqlite3_bind_blob(store, 1, key.data, key.size, SQLITE_STATIC);
    sqlite3_bind_int64(store, 2, counter.counter);
    sqlite3_bind_text(store, 3, counter.file.data(), static_cast<int>(counter.file.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(store, 4, static_cast<sqlite3_int64>(counter.line));
    if (sqlite3_step(store) != SQLITE_DONE) {
        fail("cannot write the replay state");
    }
}

void Replay_state::commit() {
    exec("COMMIT");
    in_transaction_ = false;
}

void Replay_state::each(const std::function<void(const Stored_counter&)>& take) {
    const Statement statement =
        prepare(("SELECT " + columns_ + " FROM counters ORDER BY uid").c_str());
    int stepped = 0;
    while ((stepped = sqlite3_step(statement.get())) == SQLITE_ROW) {
        take(row(statement.get()));
    }
    if (stepped != SQLITE_DONE) {
        fail("cannot read the replay state");
    }
}

bool Replay_state::forget(const crypto::Uid& uid) {
    const Statement statement = prepare("DELETE FROM counters WHERE uid = ?1");
    const Uid_blob key = blob(uid);
    sqlite3_bind_blob(statement.get(), 1, key.data, key.size, SQLITE_STATIC);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) {
        fail("cannot write the replay state");
    }
    return sqlite3_changes(db_.get()) > 0;
}
