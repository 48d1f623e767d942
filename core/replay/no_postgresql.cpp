// A build without libpq: --state takes SQLite files only.

#include "core/replay/replay_store.hpp"
#include "core/common/usage_error.hpp"

std::unique_ptr<Replay_store> open_postgresql_store(const std::string& /*url*/,
                                                    int /*connections*/) {
    throw Usage_error(SDM_INPUT(state) ": this sdm-vector was built without PostgreSQL (libpq)");
}

bool postgresql_built_in() {
    return false;
}
