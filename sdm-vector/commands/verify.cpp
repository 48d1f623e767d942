#include "sdm-vector/commands/verify.hpp"

#include <utility>

Command_output run_verify(const Verify_options& options) {
    Verify_answer answer = verify_answer(options);
    return {std::move(answer.text), answer.valid ? 0 : 1};
}
