#include "sdm-vector/commands/tag.hpp"

#include <unistd.h>

#include <array>
#include <optional>
#include <string>

#include "core/common/inputs.hpp"
#include "core/common/interrupt.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "core/tag/soft_tag.hpp"
#include "core/tag/tag_serving.hpp"
#include "core/tag/tag_state.hpp"
#include "sdm-vector/commands/output.hpp"

namespace {

// What SetConfiguration set, and each key's version and failed
// authentications (never a key).
void print_info(const Tag_state& state, bool json) {
    const Picc_configuration& c = state.configuration;
    const std::array<std::uint8_t, 2> sm_config{static_cast<std::uint8_t>(c.sm_config >> 8),
                                                static_cast<std::uint8_t>(c.sm_config)};
    std::string text;
    if (json) {
        Json_writer writer;
        writer.begin_object().key("uid").string(upper_hex(state.uid));
        writer.key("originality_public_key").string(upper_hex(state.originality_public));
        writer.key("mode").string(c.lrp ? "lrp" : "aes");
        writer.key("random_id").boolean(c.random_id);
        writer.key("sm_config").string(upper_hex(sm_config));
        writer.key("hw_option").string(upper_hex(crypto::Byte_view(&c.hw_option, 1)));
        writer.key("failed_authentication_counter").boolean(c.failed_ctr_on);
        writer.key("failed_authentication_limit").number(c.failed_ctr_limit);
        writer.key("failed_authentication_decrement").number(c.failed_ctr_decrement);
        writer.key("keys").begin_array();
        for (std::size_t key = 0; key < state.keys.size(); ++key) {
            writer.begin_object().key("version").number(state.versions[key]);
            writer.key("failed_authentications").number(state.failed_authentications[key]);
            writer.end_object();
        }
        writer.end_array().end_object();
        text = writer.text() + "\n";
    } else {
        text = "uid:                    " + upper_hex(state.uid) +
               "\noriginality public key: " + upper_hex(state.originality_public) +
               "\nmode:                   " + (c.lrp ? "LRP" : "AES") +
               "\nrandom id:              " + (c.random_id ? "on" : "off") +
               "\nsm config:              " + upper_hex(sm_config) +
               "\nhw option:              " + upper_hex(crypto::Byte_view(&c.hw_option, 1)) +
               "\nfailed authentications: " +
               (c.failed_ctr_on ? "limit " + std::to_string(c.failed_ctr_limit) + ", decrement " +
                                      std::to_string(c.failed_ctr_decrement)
                                : std::string("no limit")) +
               "\n";
        for (std::size_t key = 0; key < state.keys.size(); ++key) {
            text += "key " + std::to_string(key) + ":                  version " +
                    upper_hex(crypto::Byte_view(&state.versions[key], 1)) + ", " +
                    std::to_string(state.failed_authentications[key]) + " failed authentications\n";
        }
    }
    write_all_out(text);
}

// The last line of a tag that stops of itself or by a signal.
int stopped(const Tag_stop& stop) {
    const int signal = interrupt_signal();
    const std::string after =
        " after " + std::to_string(stop.commands) + (stop.commands == 1 ? " command" : " commands");
    if (signal != 0) {
        say(std::string("tag stopped by ") + signal_name(signal) + after);
        return interrupted_status(signal);
    }
    say("tag stopped: " + stop.why + after);
    return 0;
}

void write_answer(const std::string& line) {
    if (!write_out(line)) {
        throw Usage_error("cannot write standard output");
    }
}

}  // namespace

int run_tag(const Tag_options& options) {
    if (options.stdio && options.vpcd) {
        throw Usage_error(SDM_INPUT(stdio) ": not with " SDM_INPUT(vpcd) "; one or the other");
    }
    Tag_state state;
    std::optional<Tag_state_lock> hold;
    std::string file = open_tag_state(options.state, options.uid, options.info, state, hold);
    if (options.info) {
        print_info(state, options.json);
        return 0;
    }
    const Interrupt_guard guard;
    Soft_tag tag(state);
    Tag_reports reports;
    reports.notice = [](const std::string& text) { say(text); };
    if (options.verbose) {
        reports.trace = reports.notice;
    }
    Served_tag served(tag, state, std::move(file), std::move(reports));
    return stopped(options.stdio ? serve_stdio(served, STDIN_FILENO, write_answer)
                                 : serve_vpcd(served, options.vpcd));
}
