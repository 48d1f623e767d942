#include "sdm-vector/commands/originality.hpp"

#include <string>

Command_output run_originality(const Originality_options& options) {
    if (options.json) {
        bool genuine = false;
        std::string text = originality_json(options, genuine) + "\n";
        return {text, genuine ? 0 : 1};
    }
    const Originality_verdict checked = check_originality(options);
    const std::string key = checked.nxp_key ? "NXP's NTAG 424 DNA key" : "the given key";
    return {checked.genuine
                ? "genuine: the signature of this UID verifies under " + key + "\n"
                : "not genuine: the signature of this UID does not verify under " + key + "\n",
            checked.genuine ? 0 : 1};
}
