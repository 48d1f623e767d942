#include "core/replay/state_command.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "codec/hex.hpp"
#include "core/common/inputs.hpp"
#include "core/common/json_writer.hpp"
#include "core/replay/manifest_import.hpp"
#include "core/replay/replay_state.hpp"
#include "core/common/usage_error.hpp"

namespace {

// 2026-12-21T16:40:05Z
std::string utc_time(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    std::array<char, 32> text{};
    if (gmtime_r(&time, &parts) == nullptr ||
        std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        return std::to_string(seconds);
    }
    return text.data();
}

void write_row(std::string& out, const Stored_counter& stored) {
    Json_writer json(out);
    json.begin_object();
    json.key("uid").hex(stored.uid.data(), stored.uid.size());
    json.key("counter").number(stored.counter);
    json.key("source").string(stored.from_serve() ? "serve" : "batch");
    if (stored.from_serve()) {
        json.key("file").null();
        json.key("line").null();
    } else {
        json.key("file").string(stored.file);
        json.key("line").number(static_cast<std::int64_t>(stored.line));
    }
    json.key("seen");
    if (stored.seen) {
        json.string(utc_time(*stored.seen));
    } else {
        json.null();
    }
    json.end_object().end_line();
}

// Standard output in blocks of 64 KiB.
class Output {
public:
    std::string& text() { return text_; }
    void maybe_flush() {
        if (text_.size() >= block) {
            flush();
        }
    }
    void flush() {
        if (std::fwrite(text_.data(), 1, text_.size(), stdout) != text_.size() ||
            std::fflush(stdout) != 0) {
            throw Usage_error(std::string("cannot write standard output: ") + std::strerror(errno));
        }
        text_.clear();
    }

private:
    static constexpr std::size_t block = std::size_t{64} * 1024;
    std::string text_;
};

}  // namespace

int run_state(const State_options& options) {
    if (!options.state) {
        throw Usage_error(
            SDM_INPUT(state) ": missing; the SQLite file that batch " SDM_INPUT(state) " keeps");
    }
    const std::vector<std::string>& words = options.words;
    if (!words.empty() && words[0] == "import") {
        if (words.size() != 1 || !options.manifest) {
            throw Usage_error("import: expected " SDM_INPUT(manifest) " FILE and no word more");
        }
        Output output;
        output.text() = import_manifest(*options.state, *options.manifest);
        output.flush();
        return 0;
    }
    if (options.manifest) {
        throw Usage_error(SDM_INPUT(manifest) ": only with import");
    }
    if (words.empty() || (words[0] != "show" && words[0] != "forget")) {
        throw Usage_error("expected show [UID], forget UID or import " SDM_INPUT(manifest) " FILE");
    }
    const bool forget = words[0] == "forget";
    if (words.size() > 2 || (forget && words.size() != 2)) {
        throw Usage_error(forget ? "forget: expected one UID" : "show: expected at most one UID");
    }
    const std::optional<crypto::Uid> uid =
        words.size() == 2 ? std::optional<crypto::Uid>(decode_uid("UID", words[1])) : std::nullopt;
    Output output;
    int status = 0;
    if (forget) {
        Replay_state state(*options.state, Replay_state::Access::write);
        const bool removed = state.forget(*uid);
        state.commit();
        if (!removed) {
            output.text() = "no counter of " + hex_encode(*uid) + " is stored\n";
            status = 1;
        }
    } else if (uid) {
        Replay_state state(*options.state, Replay_state::Access::read);
        if (const std::optional<Stored_counter> stored = state.find(*uid)) {
            write_row(output.text(), *stored);
        } else {
            output.text() = "no counter of " + hex_encode(*uid) + " is stored\n";
            status = 1;
        }
    } else {
        Replay_state state(*options.state, Replay_state::Access::read);
        state.each([&output](const Stored_counter& stored) {
            write_row(output.text(), stored);
            output.maybe_flush();
        });
    }
    output.flush();
    return status;
}
