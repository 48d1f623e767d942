// A build without libpq: --state takes SQLite files only.

#include "core/usage_error.hpp"
#include "serve/tap_store.hpp"

std::unique_ptr<Tap_store> open_postgresql_store(const std::string& /*url*/, int /*connections*/) {
    throw Usage_error("--state: this sdm-vector was built without PostgreSQL (libpq)");
}

bool postgresql_built_in() {
    return false;
}
