#include "sdm-vector/commands/make.hpp"

#include <string>

#include "core/common/inputs.hpp"
#include "core/common/interrupt.hpp"
#include "sdm-vector/commands/output.hpp"

namespace {

void append_text(std::string& text, const Made_read& made) {
    text += made.mode == Mode::aes ? "mode:       AES\n" : "mode:       LRP\n";
    if (made.picc) {
        text += "picc:       " + *made.picc + "\n";
    }
    if (made.enc) {
        text += "enc:        " + *made.enc + "\n";
    }
    text += "uid:        " + made.uid_text + "\n";
    text += "ctr:        " + made.ctr_text + " (counter " + std::to_string(made.counter) + ")\n";
    if (made.tt) {
        text += "tt:         " + printable_text(*made.tt) +
                (made.tt_offset ? " (in the file data, at byte " + *made.tt_offset + ")" : "") +
                "\n";
    }
    if (made.mac) {
        text += "mac:        " + *made.mac + "\n";
    }
    text += "mac input:  \"" + printable_text(made.mac_input) + "\" (" +
            std::to_string(made.mac_input.size()) + " characters)\n";
    if (made.url) {
        text += "url:        " + printable_text(*made.url) + "\n";
    }
    if (made.sdm_check) {
        text += "sdm-check:  " + *made.sdm_check + "\n";
    }
}

}  // namespace

int run_make(const Make_options& options) {
    const Read_maker maker(options);
    const Interrupt_guard interrupt_guard;
    // The first read goes out at once, the rest in blocks, each ending with a read.
    Block_output output;
    for (std::uint32_t i = 0; i < maker.count(); ++i) {
        if (const int signal = interrupt_signal()) {
            output.flush();
            say(std::string("stopped by ") + signal_name(signal) + " after " + std::to_string(i) +
                " reads");
            return interrupted_status(signal);
        }
        const Made_read made = maker.make(i);
        if (options.json) {
            append_made_json(output.text(), made);
        } else {
            if (i > 0) {
                output.text() += "\n";
            }
            append_text(output.text(), made);
        }
        if (i == 0) {
            output.flush();
        } else {
            output.maybe_flush();
        }
    }
    output.flush();
    return 0;
}
