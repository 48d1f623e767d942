// A build without libpq: --state takes SQLite files only.

#include "core/common/usage_error.hpp"
#include "core/replay/replay_store.hpp"

std::unique_ptr<Replay_store> open_postgresql_store(const std::string& /*url*/,
                                                    int /*connections*/) {
    throw Usage_error(SDM_INPUT(state) ": this sdm-vector was built without PostgreSQL (libpq)");
}

bool postgresql_built_in() {
    return false;
}
