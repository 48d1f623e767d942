#include "sdm-vector/commands/tap.hpp"

#include <string>

#include "core/common/inputs.hpp"
#include "sdm-vector/commands/output.hpp"
#include "sdm-vector/commands/verify.hpp"

int run_tap(const Tap_options& options) {
    Tap_result tap;
    tap_tag(options, tap);
    if (!tap.checked) {
        return write_out((options.json ? url_json(tap.url) : printable_text(tap.url)) + "\n") ? 0
                                                                                              : 2;
    }
    const std::string text = verify_answer(options, tap.read, tap.explanation);
    return write_out(text) ? (tap.read.valid() ? 0 : 1) : 2;
}
