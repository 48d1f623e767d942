#include "sdm-vector/commands/state.hpp"

#include <optional>
#include <string>
#include <vector>

#include "codec/hex.hpp"
#include "core/common/inputs.hpp"
#include "core/common/usage_error.hpp"
#include "core/replay/manifest_import.hpp"
#include "core/replay/replay_state.hpp"
#include "core/replay/state_listing.hpp"
#include "sdm-vector/commands/output.hpp"

namespace {

// The words checked: show [UID], forget UID or import --manifest FILE.
void check_words(const State_options& options) {
    if (!options.state) {
        throw Usage_error(
            SDM_INPUT(state) ": missing; the SQLite file that batch " SDM_INPUT(state) " keeps");
    }
    const std::vector<std::string>& words = options.words;
    if (!words.empty() && words[0] == "import") {
        if (words.size() != 1 || !options.manifest) {
            throw Usage_error("import: expected " SDM_INPUT(manifest) " FILE and no word more");
        }
        return;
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
}

std::string not_stored(const crypto::Uid& uid) {
    return "no counter of " + hex_encode(uid) + " is stored\n";
}

// show and forget, written to output; 1 when the UID they name is not stored.
int show_or_forget(const State_options& options, Block_output& output) {
    const std::vector<std::string>& words = options.words;
    const std::optional<crypto::Uid> uid =
        words.size() == 2 ? std::optional<crypto::Uid>(decode_uid("UID", words[1])) : std::nullopt;
    if (words[0] == "forget") {
        Replay_state state(*options.state, Replay_state::Access::write);
        const bool removed = state.forget(*uid);
        state.commit();
        if (!removed) {
            output.text() = not_stored(*uid);
            return 1;
        }
        return 0;
    }
    Replay_state state(*options.state, Replay_state::Access::read);
    if (!uid) {
        state.each([&output](const Stored_counter& stored) {
            append_stored_counter_json(output.text(), stored);
            output.maybe_flush();
        });
        return 0;
    }
    if (const std::optional<Stored_counter> stored = state.find(*uid)) {
        append_stored_counter_json(output.text(), *stored);
        return 0;
    }
    output.text() = not_stored(*uid);
    return 1;
}

}  // namespace

int run_state(const State_options& options) {
    check_words(options);
    Block_output output;
    int status = 0;
    if (options.words[0] == "import") {
        output.text() = import_manifest(*options.state, *options.manifest);
    } else {
        status = show_or_forget(options, output);
    }
    output.flush();
    return status;
}
