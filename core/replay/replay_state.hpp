#pragma once

// Replay state that lasts between batches: the last valid counter of every
// UID, with the file and line of the read that set it, in an SQLite database
// (WAL mode). A batch opens it in a write transaction, so a second batch on
// the same file waits for the first to finish rather than merging with what
// it read; the batch's advances are written at its end in that one
// transaction, and a batch that fails or is stopped leaves the state as it
// was.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/card_data.hpp"

struct Stored_counter {
    crypto::Uid uid{};
    std::uint32_t counter = 0;
    std::string file;
    std::uint64_t line = 0;
    // When the counter was accepted, in seconds since 1970 (UTC); none for
    // what an older sdm-vector stored. store() stamps it with the time now.
    std::optional<std::int64_t> seen;

    // serve stores its taps' counters at line 0, which no log has: no file
    // and line of a log set them.
    [[nodiscard]] bool from_serve() const { return line == 0; }
};

// Every fault (a file that is no database, a newer schema, a disk error) is a
// Usage_error naming --state and the file.
class Replay_state {
public:
    enum class Access { read, write };
    // Opens the database, creating it with its schema on first use. Write
    // access holds the write lock until commit() or the end, waiting up to
    // wait_ms for another batch that holds it.
    Replay_state(const std::string& path, Access access, int wait_ms = 10 * 60 * 1000);
    Replay_state(const Replay_state&) = delete;
    Replay_state& operator=(const Replay_state&) = delete;
    Replay_state(Replay_state&&) = delete;
    Replay_state& operator=(Replay_state&&) = delete;
    ~Replay_state();  // rolls back what was not committed

    [[nodiscard]] std::optional<Stored_counter> find(const crypto::Uid& uid);
    // Stored in the open transaction; seen by commit().
    void store(const Stored_counter& counter);
    void commit();

    // state show and state forget: every UID in UID order, one at a time
    // (however many there are), and one removed (false when it was not
    // stored).
    void each(const std::function<void(const Stored_counter&)>& take);
    bool forget(const crypto::Uid& uid);

    // Version 2 added the time a counter was accepted; a file of version 1
    // is read as it is and brought to version 2 when it is written.
    static constexpr int schema_version = 2;

private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Close>;

    [[noreturn]] void fail(std::string_view what) const;
    void exec(const char* sql);
    Statement prepare(const char* sql);
    static Stored_counter row(sqlite3_stmt* statement);

    std::string path_;
    std::string columns_;  // of a row, as the file's version has them
    // Members, so that a constructor that fails closes what it opened; the
    // statements go before the database.
    std::unique_ptr<sqlite3, Close> db_;
    Statement find_;
    Statement store_;
    bool in_transaction_ = false;
};
