#pragma once

// Where serve keeps the last accepted counter of each UID. A tap is accepted
// only when its counter is above the stored one, and the comparison and the
// update are one step of the store: of two copies of a read that arrive at
// once, at one instance or at several sharing the store, at most one is
// accepted.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/keys/key_source.hpp"
#include "crypto/card_data.hpp"

struct Replay_advance {
    bool accepted = false;
    // The counter on record before this one came: the one it replaced when
    // accepted (none for a tag's first), the one that refused it when not.
    std::optional<std::uint32_t> stored;
};

// A store that cannot answer (a database that went away, a lock held too
// long) throws Store_unavailable; the tap is then refused with 503, never
// accepted.
class Store_unavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Replay_store {
public:
    Replay_store() = default;
    Replay_store(const Replay_store&) = delete;
    Replay_store& operator=(const Replay_store&) = delete;
    Replay_store(Replay_store&&) = delete;
    Replay_store& operator=(Replay_store&&) = delete;
    virtual ~Replay_store() = default;

    virtual Replay_advance advance(const crypto::Uid& uid, std::uint32_t counter) = 0;
    // What /healthz and the log name: "memory", "sqlite" or "postgresql".
    [[nodiscard]] virtual const char* kind() const = 0;
    // Whether the store answers at all.
    virtual bool healthy() = 0;
    // What the store counts of its own, in Prometheus's text format, for
    // /metrics (none by default).
    [[nodiscard]] virtual std::string metrics() const { return {}; }
};

// The store that --state names: an SQLite file, or a postgresql:// (or
// postgres://) URL; without --state, memory, which a restart forgets.
// connections: at most as many as serve has threads. Throws Usage_error
// naming --state when it cannot be opened.
std::unique_ptr<Replay_store> open_replay_store(const std::optional<std::string>& state,
                                                int connections);

// Whether state names a database server (postgresql://, postgres://)
// rather than an SQLite file.
bool is_database_url(std::string_view state);

// Where what a database server says while taps run (a notice: the server
// restarting, say) goes, as one line without its end; by default nowhere.
// The command sets it; the store itself prints nothing.
using Store_notices = void (*)(std::string_view line);
void set_store_notices(Store_notices notices);
void store_notice(std::string_view line);

// Built in only with libpq.
std::unique_ptr<Replay_store> open_postgresql_store(const std::string& url, int connections);
bool postgresql_built_in();

// The passwords a postgresql:// URL holds, in its user part or as a
// password= parameter, each as typed and percent-decoded: what no message
// may quote.
std::vector<Key_text> url_passwords(std::string_view url);
// text with each of secrets in it written as "***".
std::string redacted(std::string text, const std::vector<Key_text>& secrets);
