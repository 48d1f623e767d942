// Replay state in PostgreSQL, shared by any number of serve instances. The
// accepted counter is written by one conditional upsert: the row's lock makes
// two copies of a read that race, at any instances, see each other, and only
// the first raises the counter.

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "codec/hex.hpp"
#include "core/common/usage_error.hpp"
#include "core/replay/replay_store.hpp"

namespace {

struct Pq_close {
    void operator()(PGconn* connection) const { PQfinish(connection); }
    void operator()(PGresult* result) const { PQclear(result); }
};
using Connection = std::unique_ptr<PGconn, Pq_close>;
using Result = std::unique_ptr<PGresult, Pq_close>;

constexpr int schema_version = 1;

// The first line of libpq's message: the rest repeats it or quotes SQL.
std::string first_line(const char* message) {
    std::string text(message != nullptr ? message : "");
    text.resize(std::min(text.size(), text.find('\n')));
    return text.empty() ? "no answer" : text;
}

// A row when the counter advanced, with the counter on record before it (null
// for a tag's first). That one is read in the statement's snapshot: under
// taps of one tag at the same moment at several servers it can be one
// accepted before the one the upsert replaced; which tap wins is decided by
// the upsert alone.
const char* advance_sql =
    "WITH previous AS (SELECT counter FROM sdm_counters WHERE uid = $1), advanced AS ("
    "INSERT INTO sdm_counters(uid, counter) VALUES($1, $2) ON CONFLICT (uid) DO UPDATE SET "
    "counter = EXCLUDED.counter, updated = now() WHERE sdm_counters.counter < EXCLUDED.counter "
    "RETURNING counter) SELECT (SELECT counter FROM previous) FROM advanced";
const char* stored_sql = "SELECT counter FROM sdm_counters WHERE uid = $1";

class Postgresql_store final : public Replay_store {
public:
    Postgresql_store(std::string url, int connections)
        : url_(std::move(url)), secrets_(url_passwords(url_)) {
        Connection first = connect(true);
        create_schema(first.get());
        schema_ready_ = true;
        if (!prepare(first.get())) {
            throw Usage_error(SDM_INPUT(state) ": cannot prepare the replay statements: " +
                              message(first.get()));
        }
        idle_.push_back(std::move(first));
        for (int i = 1; i < connections; ++i) {
            idle_.push_back(connect(true));
        }
    }

    Replay_advance advance(const crypto::Uid& uid, std::uint32_t counter) override {
        Lease lease(*this);
        const std::string uid_text = "\\x" + hex_encode(uid);
        const std::string counter_text = std::to_string(counter);
        const std::array<const char*, 2> values{uid_text.c_str(), counter_text.c_str()};
        Result advanced = run(lease, "advance", 2, values.data());
        if (PQntuples(advanced.get()) == 1) {
            Replay_advance out{true, std::nullopt};
            if (PQgetisnull(advanced.get(), 0, 0) == 0) {
                out.stored =
                    static_cast<std::uint32_t>(std::stoul(PQgetvalue(advanced.get(), 0, 0)));
            }
            return out;
        }
        Result stored = run(lease, "stored", 1, values.data());
        Replay_advance out;
        if (PQntuples(stored.get()) == 1) {
            out.stored = static_cast<std::uint32_t>(std::stoul(PQgetvalue(stored.get(), 0, 0)));
        }
        return out;
    }
    [[nodiscard]] const char* kind() const override { return "postgresql"; }
    bool healthy() override {
        Lease lease(*this);
        try {
            run(lease, [](PGconn* connection) { return PQexec(connection, "SELECT 1"); });
            return true;
        } catch (const Store_unavailable&) {
            return false;
        }
    }

private:
    // A connection taken from the pool for one tap, and given back.
    class Lease {
    public:
        explicit Lease(Postgresql_store& store) : store_(store) {
            std::unique_lock lock(store.mutex_);
            store.returned_.wait(lock, [&] { return !store.idle_.empty(); });
            connection_ = std::move(store.idle_.back());
            store.idle_.pop_back();
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease(Lease&&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            const std::lock_guard lock(store_.mutex_);
            store_.idle_.push_back(std::move(connection_));
            store_.returned_.notify_one();
        }
        [[nodiscard]] PGconn* get() const { return connection_.get(); }
        [[nodiscard]] const Postgresql_store& store() const { return store_; }
        // A connection that broke is made again; a failure leaves the old
        // one, which the next tap tries again.
        void renew() {
            Connection fresh = store_.connect(false);
            if (fresh) {
                connection_ = std::move(fresh);
            }
        }

    private:
        Postgresql_store& store_;
        Connection connection_;
    };

    // At start-up a failure is the usage error of --state; later it is the
    // tap's 503 (an empty connection here).
    Connection connect(bool starting) const {
        // Bounded waits: for the connection, and for each statement (a row
        // locked by a stuck transaction elsewhere); the URL may set others.
        const std::array<const char*, 3> keywords{"connect_timeout", "dbname", nullptr};
        const std::array<const char*, 3> values{"5", url_.c_str(), nullptr};
        Connection connection(PQconnectdbParams(keywords.data(), values.data(), 1));
        if (connection) {
            PQsetNoticeProcessor(connection.get(), &Postgresql_store::notice,
                                 const_cast<Postgresql_store*>(this));
        }
        if (PQstatus(connection.get()) != CONNECTION_OK) {
            const std::string why = message(connection.get());
            if (starting) {
                throw Usage_error(SDM_INPUT(state) ": cannot connect to PostgreSQL: " + why);
            }
            return nullptr;
        }
        const Result settings(PQexec(connection.get(),
                                     "SET client_min_messages = warning; SET statement_timeout = "
                                     "'5s'"));
        if (schema_ready_ && !prepare(connection.get())) {
            if (starting) {
                throw Usage_error(SDM_INPUT(state) ": cannot prepare the replay statements: " +
                                  message(connection.get()));
            }
            return nullptr;
        }
        return connection;
    }

    // libpq's message, its first line, without the URL's password: libpq
    // quotes the URL, or the part it could not parse.
    [[nodiscard]] std::string message(const PGconn* connection) const {
        return redacted(first_line(PQerrorMessage(connection)), secrets_);
    }

    // What the server says while a tap runs (a database restarting, say)
    // goes to the command as a line of its own.
    static void notice(void* store, const char* text) {
        const auto* self = static_cast<const Postgresql_store*>(store);
        try {
            store_notice("PostgreSQL: " + redacted(first_line(text), self->secrets_));
        } catch (...) {  // no memory: the notice is dropped
        }
    }

    // Parsed once a connection, as each tap runs them.
    static bool prepare(PGconn* connection) {
        const Result first(PQprepare(connection, "advance", advance_sql, 2, nullptr));
        const Result second(PQprepare(connection, "stored", stored_sql, 1, nullptr));
        return PQresultStatus(first.get()) == PGRES_COMMAND_OK &&
               PQresultStatus(second.get()) == PGRES_COMMAND_OK;
    }

    // The schema on first use, under an advisory lock so that instances
    // starting together do not race; a newer schema is refused.
    void create_schema(PGconn* connection) const {
        const char* sql =
            "BEGIN;"
            "SELECT pg_advisory_xact_lock(8424);"
            "CREATE TABLE IF NOT EXISTS sdm_vector_meta(name text PRIMARY KEY, value integer NOT "
            "NULL);"
            "INSERT INTO sdm_vector_meta VALUES('schema_version', 1) ON CONFLICT DO NOTHING;"
            "CREATE TABLE IF NOT EXISTS sdm_counters(uid bytea PRIMARY KEY, counter integer NOT "
            "NULL, updated timestamptz NOT NULL DEFAULT now());"
            "COMMIT;";
        Result created(PQexec(connection, sql));
        if (PQresultStatus(created.get()) != PGRES_COMMAND_OK) {
            throw Usage_error(SDM_INPUT(state) ": cannot set up the replay state in PostgreSQL: " +
                              message(connection));
        }
        Result version(
            PQexec(connection, "SELECT value FROM sdm_vector_meta WHERE name = 'schema_version'"));
        if (PQresultStatus(version.get()) != PGRES_TUPLES_OK || PQntuples(version.get()) != 1) {
            throw Usage_error(SDM_INPUT(state) ": the database holds no replay state");
        }
        const int found =
            static_cast<int>(std::strtol(PQgetvalue(version.get(), 0, 0), nullptr, 10));
        if (found != schema_version) {
            throw Usage_error(
                SDM_INPUT(state) ": the database has replay state of schema version " +
                std::to_string(found) + ", this one reads " + std::to_string(schema_version));
        }
    }

    // One prepared statement with its parameters.
    static Result run(Lease& lease, const char* which, int count, const char* const* values) {
        return run(lease, [&](PGconn* connection) {
            return PQexecPrepared(connection, which, count, values, nullptr, nullptr, 0);
        });
    }

    // A query that returns rows; one new connection is tried when the old one
    // broke.
    template <class Query>
    static Result run(Lease& lease, const Query& query) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            Result result(query(lease.get()));
            if (PQresultStatus(result.get()) == PGRES_TUPLES_OK) {
                return result;
            }
            if (PQstatus(lease.get()) == CONNECTION_OK) {
                throw Store_unavailable("the replay state cannot be updated: " +
                                        lease.store().message(lease.get()));
            }
            lease.renew();
        }
        throw Store_unavailable("the replay state's database cannot be reached");
    }

    std::string url_;
    std::vector<Key_text> secrets_;  // cleared when freed
    bool schema_ready_ = false;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<Connection> idle_;
};

}  // namespace

std::unique_ptr<Replay_store> open_postgresql_store(const std::string& url, int connections) {
    return std::make_unique<Postgresql_store>(url, connections);
}

bool postgresql_built_in() {
    return true;
}
