#include "core/replay/replay_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>
#include <unordered_map>
#include <vector>

#include "codec/hex.hpp"
#include "core/common/usage_error.hpp"
#include "core/replay/replay_state.hpp"

namespace {

class Memory_store final : public Replay_store {
public:
    Replay_advance advance(const crypto::Uid& uid, std::uint32_t counter) override {
        const std::lock_guard lock(mutex_);
        auto [slot, inserted] = counters_.try_emplace(crypto::uid_number(uid), counter);
        if (inserted) {
            return {true, std::nullopt};
        }
        const std::uint32_t before = slot->second;
        if (before < counter) {
            slot->second = counter;
            return {true, before};
        }
        return {false, before};
    }
    [[nodiscard]] const char* kind() const override { return "memory"; }
    bool healthy() override { return true; }

private:
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::uint32_t> counters_;
};

// The batch's file: the same table, so that batch and state show see what
// serve accepted. Taps are written by one thread in group commits: the taps
// waiting when a commit starts go into its one transaction, and each is
// answered once it is committed. The lock of another writer (another
// instance, a batch) is waited for up to a few seconds. With WAL and NORMAL
// sync a commit writes the WAL and syncs nothing; the sync is the
// checkpoint's, which copies the WAL back into the database. It runs on a
// thread and a connection of its own: on the writer's thread every tap
// waiting would wait for the disk's sync too, tens of milliseconds on a
// busy disk.
class Sqlite_store final : public Replay_store {
public:
    explicit Sqlite_store(const std::string& path) : path_(path) {
        {
            // Creates the file with its schema, or checks the one it has.
            Replay_state schema(path, Replay_state::Access::write, busy_ms);
            schema.commit();
        }
        db_ = open_connection();
        // WAL with NORMAL sync: a commit is durable when the server crashes;
        // the operating system's own crash or a power cut can lose the last
        // moments of advances.
        exec("PRAGMA synchronous=NORMAL");
        exec("PRAGMA wal_autocheckpoint=0");  // the checkpointer's, not a commit's
        // Line 0, which no log has, marks a tap's counter (Stored_counter::from_serve).
        advance_ = prepare(
            "INSERT INTO counters(uid, counter, file, line, seen) VALUES(?1, ?2, 'sdm-vector "
            "serve', 0, CAST(strftime('%s', 'now') AS INTEGER)) ON CONFLICT(uid) DO UPDATE SET "
            "counter = excluded.counter, file = excluded.file, line = excluded.line, seen = "
            "excluded.seen WHERE excluded.counter > counters.counter");
        stored_ = prepare("SELECT counter FROM counters WHERE uid = ?1");
        check_ = prepare("SELECT 1 FROM sdm_vector_meta LIMIT 1");
        checkpoint_db_ = open_connection();
        // A connection opens the file at its first statement: until then a
        // checkpoint finds no WAL and does nothing.
        if (sqlite3_exec(checkpoint_db_.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr,
                         nullptr) != SQLITE_OK) {
            throw Usage_error(SDM_INPUT(state) ": " + path_ + ": " +
                              sqlite3_errmsg(checkpoint_db_.get()));
        }
        writer_ = std::thread([this] { write_taps(); });
        checkpointer_ = std::thread([this] { checkpoint(); });
    }
    Sqlite_store(const Sqlite_store&) = delete;
    Sqlite_store& operator=(const Sqlite_store&) = delete;
    Sqlite_store(Sqlite_store&&) = delete;
    Sqlite_store& operator=(Sqlite_store&&) = delete;
    ~Sqlite_store() override {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wanted_.notify_one();
        checkpoint_wanted_.notify_one();
        writer_.join();
        checkpointer_.join();
    }

    Replay_advance advance(const crypto::Uid& uid, std::uint32_t counter) override {
        Pending tap{uid, counter, false, {}, std::nullopt, nullptr};
        wait_for_commit(tap);
        if (tap.failure) {
            throw Store_unavailable(*tap.failure);
        }
        return tap.answer;
    }
    [[nodiscard]] const char* kind() const override { return "sqlite"; }
    [[nodiscard]] std::string metrics() const override {
        const auto line = [](const char* name, const char* help, const char* type,
                             const std::string& value) {
            return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type +
                   "\n" + name + " " + value + "\n";
        };
        const auto seconds = [](const std::atomic<std::uint64_t>& ns) {
            return std::to_string(static_cast<double>(ns.load(std::memory_order_relaxed)) / 1e9);
        };
        return line("sdm_sqlite_commits_total", "Group commits of taps to SQLite.", "counter",
                    std::to_string(commits_done_.load(std::memory_order_relaxed))) +
               line("sdm_sqlite_committed_taps_total", "Taps written by those commits.", "counter",
                    std::to_string(committed_taps_.load(std::memory_order_relaxed))) +
               line("sdm_sqlite_commit_seconds_total",
                    "Time in commits, the taps of a group waiting.", "counter",
                    seconds(commit_ns_)) +
               line("sdm_sqlite_checkpoints_total", "WAL checkpoints, off the writer's thread.",
                    "counter", std::to_string(checkpoints_.load(std::memory_order_relaxed))) +
               line("sdm_sqlite_checkpoint_seconds_total", "Time in WAL checkpoints and syncs.",
                    "counter", seconds(checkpoint_ns_));
    }
    bool healthy() override {
        Pending probe{{}, 0, true, {}, std::nullopt, nullptr};
        wait_for_commit(probe);
        return !probe.failure;
    }

private:
    static constexpr int busy_ms = 5000;
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Close>;
    using Database = std::unique_ptr<sqlite3, Close>;

    // A connection to the file, waiting a few seconds for another's lock.
    [[nodiscard]] Database open_connection() const {
        sqlite3* db = nullptr;
        const int opened = sqlite3_open_v2(path_.c_str(), &db,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        Database owned(db);
        if (opened != SQLITE_OK) {
            throw Usage_error(SDM_INPUT(state) ": " + path_ + ": cannot open");
        }
        sqlite3_busy_timeout(owned.get(), busy_ms);
        return owned;
    }

    // A tap waiting for its commit, on its own thread's stack. The writer
    // wakes each tap of a group by itself: waking every waiting thread for
    // each group costs more than the commit.
    struct Pending {
        crypto::Uid uid{};
        std::uint32_t counter = 0;
        bool probe = false;  // healthy(): a read, no write
        Replay_advance answer;
        std::optional<std::string> failure;
        std::binary_semaphore* committed = nullptr;  // the waiting thread's own
    };

    void wait_for_commit(Pending& tap) {
        // Per thread, not per tap: the writer's release may still be inside
        // the semaphore when the tap has woken and gone.
        thread_local std::binary_semaphore committed{0};
        tap.committed = &committed;
        bool wake = false;
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(&tap);
            wake = writer_idle_;
            writer_idle_ = false;
        }
        if (wake) {
            wanted_.notify_one();
        }
        committed.acquire();
    }

    void write_taps() {
        std::vector<Pending*> group;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                writer_idle_ = true;
                wanted_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            }
            if (queue_.empty()) {
                return;  // stopping, with every tap answered
            }
            group.swap(queue_);
            lock.unlock();
            const auto started = std::chrono::steady_clock::now();
            const std::optional<std::string> failure = commit(group);
            commit_ns_.fetch_add(elapsed_ns(started), std::memory_order_relaxed);
            if (!failure) {
                committed_taps_.fetch_add(group.size(), std::memory_order_relaxed);
                // The WAL is copied back every 256 commits: a longer WAL
                // makes every commit slower.
                if ((commits_done_.fetch_add(1, std::memory_order_relaxed) + 1) % 256 == 0) {
                    checkpoint_wanted_.notify_one();
                }
            }
            for (Pending* tap : group) {
                tap->failure = failure;
                tap->committed->release();  // the tap may be gone once this returns
            }
            group.clear();
            lock.lock();
        }
    }

    static std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - since)
                                              .count());
    }

    // Passive checkpoints when the writer asks, and a second after the last
    // one otherwise: a passive one never waits for the writer, nor the
    // writer for it.
    void checkpoint() {
        std::unique_lock lock(mutex_);
        for (;;) {
            checkpoint_wanted_.wait_for(lock, std::chrono::seconds(1));
            if (stopping_) {
                return;
            }
            lock.unlock();
            const auto started = std::chrono::steady_clock::now();
            sqlite3_wal_checkpoint_v2(checkpoint_db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                      nullptr, nullptr);
            checkpoint_ns_.fetch_add(elapsed_ns(started), std::memory_order_relaxed);
            checkpoints_.fetch_add(1, std::memory_order_relaxed);
            lock.lock();
        }
    }

    // One transaction for the group, or the failure each of its taps reports.
    std::optional<std::string> commit(const std::vector<Pending*>& group) {
        sqlite3* db = db_.get();
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return failure_text();
        }
        const bool stepped =
            std::all_of(group.begin(), group.end(), [this](Pending* tap) { return step(*tap); });
        if (!stepped) {
            std::string failure = failure_text();
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return failure;
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::string failure = failure_text();
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return failure;
        }
        return std::nullopt;
    }

    bool step(Pending& tap) {
        if (tap.probe) {
            const int stepped = sqlite3_step(check_.get());
            sqlite3_reset(check_.get());
            return stepped == SQLITE_ROW;
        }
        // What is on record first: the group's transaction holds the write
        // lock, so nothing changes it before the upsert.
        sqlite3_stmt* stored = stored_.get();
        sqlite3_bind_blob(stored, 1, tap.uid.data(), static_cast<int>(tap.uid.size()),
                          SQLITE_STATIC);
        const int found = sqlite3_step(stored);
        tap.answer = {};
        if (found == SQLITE_ROW) {
            tap.answer.stored = static_cast<std::uint32_t>(sqlite3_column_int64(stored, 0));
        }
        sqlite3_reset(stored);
        if (found != SQLITE_ROW && found != SQLITE_DONE) {
            return false;
        }
        sqlite3_stmt* upsert = advance_.get();
        sqlite3_bind_blob(upsert, 1, tap.uid.data(), static_cast<int>(tap.uid.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(upsert, 2, tap.counter);
        const int stepped = sqlite3_step(upsert);
        sqlite3_reset(upsert);
        if (stepped != SQLITE_DONE) {
            return false;
        }
        tap.answer.accepted = sqlite3_changes(db_.get()) == 1;
        return true;
    }

    [[nodiscard]] std::string failure_text() const {
        return std::string("the replay state cannot be updated: ") + sqlite3_errmsg(db_.get());
    }
    void exec(const char* sql) {
        if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw Usage_error(SDM_INPUT(state) ": " + path_ + ": " + sqlite3_errmsg(db_.get()));
        }
    }
    Statement prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql, -1, &statement, nullptr) != SQLITE_OK) {
            throw Usage_error(SDM_INPUT(state) ": " + path_ + ": " + sqlite3_errmsg(db_.get()));
        }
        return Statement(statement);
    }

    std::string path_;
    Database checkpoint_db_;
    Database db_;  // before the statements, which go first
    Statement advance_;
    Statement stored_;
    Statement check_;
    std::mutex mutex_;
    std::condition_variable wanted_;  // a tap is queued, or the store stops
    std::vector<Pending*> queue_;
    bool stopping_ = false;
    bool writer_idle_ = false;  // waiting on wanted_: the next tap wakes it
    std::condition_variable checkpoint_wanted_;
    std::atomic<std::uint64_t> commits_done_{0};
    std::atomic<std::uint64_t> committed_taps_{0};
    std::atomic<std::uint64_t> commit_ns_{0};
    std::atomic<std::uint64_t> checkpoints_{0};
    std::atomic<std::uint64_t> checkpoint_ns_{0};
    std::thread writer_;
    std::thread checkpointer_;
};

}  // namespace

bool is_database_url(std::string_view state) {
    return state.rfind("postgresql://", 0) == 0 || state.rfind("postgres://", 0) == 0;
}

namespace {
std::atomic<Store_notices> notices_to{nullptr};
}  // namespace

void set_store_notices(Store_notices notices) {
    notices_to.store(notices);
}

void store_notice(std::string_view line) {
    if (const Store_notices notices = notices_to.load()) {
        notices(line);
    }
}

std::unique_ptr<Replay_store> open_replay_store(const std::optional<std::string>& state,
                                                int connections) {
    if (!state) {
        return std::make_unique<Memory_store>();
    }
    if (is_database_url(*state)) {
        if (!postgresql_built_in()) {
            throw Usage_error(
                SDM_INPUT(state) ": this sdm-vector was built without PostgreSQL (libpq)");
        }
        return open_postgresql_store(*state, connections);
    }
    if (state->empty()) {
        throw Usage_error(SDM_INPUT(state) ": empty; give an SQLite file or a postgresql:// URL");
    }
    return std::make_unique<Sqlite_store>(*state);
}

namespace {

// %XX decoded; a broken escape is kept as it stands.
Key_text percent_decoded(std::string_view text) {
    Key_text out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint8_t byte = 0;
        if (text[i] == '%' && hex_decode_into(text.substr(i + 1, 2), {&byte, 1})) {
            out += static_cast<char>(byte);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void add_secret(std::vector<Key_text>& secrets, std::string_view typed) {
    if (typed.empty()) {
        return;
    }
    secrets.emplace_back(typed);
    Key_text decoded = percent_decoded(typed);
    if (decoded != typed && !decoded.empty()) {
        secrets.push_back(std::move(decoded));
    }
}

}  // namespace

std::vector<Key_text> url_passwords(std::string_view url) {
    std::vector<Key_text> secrets;
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return secrets;
    }
    const std::string_view rest = url.substr(scheme + 3);
    // The user part ends at the last '@' before the path or query.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view user = authority.substr(0, at);
        const std::size_t colon = user.find(':');
        if (colon != std::string_view::npos) {
            add_secret(secrets, user.substr(colon + 1));
        }
    }
    const std::size_t query = rest.find('?');
    for (std::size_t start = query; start != std::string_view::npos && start < rest.size();) {
        const std::size_t end = std::min(rest.find('&', start + 1), rest.size());
        const std::string_view pair = rest.substr(start + 1, end - start - 1);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos &&
            percent_decoded(pair.substr(0, equals)) == "password") {
            add_secret(secrets, pair.substr(equals + 1));
        }
        start = end;
    }
    // The longest first, so that no part of one is left after a shorter one.
    std::sort(secrets.begin(), secrets.end(),
              [](const Key_text& a, const Key_text& b) { return a.size() > b.size(); });
    return secrets;
}

std::string redacted(std::string text, const std::vector<Key_text>& secrets) {
    for (const Key_text& secret : secrets) {
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + 3)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}
