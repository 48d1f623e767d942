#include "sdm-vector/serve/tap_store.hpp"

#include <sqlite3.h>

#include <mutex>
#include <unordered_map>

#include "sdm-vector/replay_state.hpp"
#include "sdm-vector/usage_error.hpp"

namespace {

class Memory_store final : public Tap_store {
public:
    Tap_advance advance(const crypto::Uid& uid, std::uint32_t counter) override {
        std::uint64_t key = 0;
        for (const std::uint8_t byte : uid) {
            key = key << 8U | byte;
        }
        const std::lock_guard lock(mutex_);
        auto [slot, inserted] = counters_.try_emplace(key, counter);
        if (inserted || slot->second < counter) {
            slot->second = counter;
            return {true, std::nullopt};
        }
        return {false, slot->second};
    }
    [[nodiscard]] const char* kind() const override { return "memory"; }
    bool healthy() override { return true; }

private:
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::uint32_t> counters_;
};

// The batch's file: the same table, so that batch and state show see what
// serve accepted. One connection, each tap its own short transaction; the
// lock of another writer (another instance, a batch) is waited for up to a
// few seconds.
class Sqlite_store final : public Tap_store {
public:
    explicit Sqlite_store(const std::string& path) : path_(path) {
        {
            // Creates the file with its schema, or checks the one it has.
            Replay_state schema(path, Replay_state::Access::write, busy_ms);
            schema.commit();
        }
        sqlite3* db = nullptr;
        const int opened = sqlite3_open_v2(path.c_str(), &db,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        db_.reset(db);
        if (opened != SQLITE_OK) {
            throw Usage_error("--state: " + path + ": cannot open");
        }
        sqlite3_busy_timeout(db_.get(), busy_ms);
        // WAL with NORMAL sync: a commit is durable when the server crashes;
        // the operating system's own crash or a power cut can lose the last
        // moments of advances.
        exec("PRAGMA synchronous=NORMAL");
        advance_ = prepare(
            "INSERT INTO counters VALUES(?1, ?2, 'sdm-vector serve', 0) ON CONFLICT(uid) DO "
            "UPDATE SET counter = excluded.counter, file = excluded.file, line = excluded.line "
            "WHERE excluded.counter > counters.counter");
        stored_ = prepare("SELECT counter FROM counters WHERE uid = ?1");
    }

    Tap_advance advance(const crypto::Uid& uid, std::uint32_t counter) override {
        const std::lock_guard lock(mutex_);
        sqlite3_stmt* advance = advance_.get();
        sqlite3_bind_blob(advance, 1, uid.data(), static_cast<int>(uid.size()), SQLITE_STATIC);
        sqlite3_bind_int64(advance, 2, counter);
        const int stepped = sqlite3_step(advance);
        sqlite3_reset(advance);
        if (stepped != SQLITE_DONE) {
            unavailable();
        }
        if (sqlite3_changes(db_.get()) == 1) {
            return {true, std::nullopt};
        }
        sqlite3_stmt* stored = stored_.get();
        sqlite3_bind_blob(stored, 1, uid.data(), static_cast<int>(uid.size()), SQLITE_STATIC);
        Tap_advance out;
        if (sqlite3_step(stored) == SQLITE_ROW) {
            out.stored = static_cast<std::uint32_t>(sqlite3_column_int64(stored, 0));
        }
        sqlite3_reset(stored);
        return out;
    }
    [[nodiscard]] const char* kind() const override { return "sqlite"; }
    bool healthy() override {
        const std::lock_guard lock(mutex_);
        return sqlite3_exec(db_.get(), "SELECT 1 FROM sdm_vector_meta LIMIT 1", nullptr, nullptr,
                            nullptr) == SQLITE_OK;
    }

private:
    static constexpr int busy_ms = 5000;
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Close>;

    [[noreturn]] void unavailable() const {
        throw Store_unavailable(std::string("the replay state cannot be updated: ") +
                                sqlite3_errmsg(db_.get()));
    }
    void exec(const char* sql) {
        if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw Usage_error("--state: " + path_ + ": " + sqlite3_errmsg(db_.get()));
        }
    }
    Statement prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql, -1, &statement, nullptr) != SQLITE_OK) {
            throw Usage_error("--state: " + path_ + ": " + sqlite3_errmsg(db_.get()));
        }
        return Statement(statement);
    }

    std::string path_;
    std::mutex mutex_;
    std::unique_ptr<sqlite3, Close> db_;  // before the statements, which go first
    Statement advance_;
    Statement stored_;
};

}  // namespace

std::unique_ptr<Tap_store> open_tap_store(const std::optional<std::string>& state,
                                          int connections) {
    if (!state) {
        return std::make_unique<Memory_store>();
    }
    if (state->rfind("postgresql://", 0) == 0 || state->rfind("postgres://", 0) == 0) {
        if (!postgresql_built_in()) {
            throw Usage_error("--state: this sdm-vector was built without PostgreSQL (libpq)");
        }
        return open_postgresql_store(*state, connections);
    }
    if (state->empty()) {
        throw Usage_error("--state: empty; give an SQLite file or a postgresql:// URL");
    }
    return std::make_unique<Sqlite_store>(*state);
}
