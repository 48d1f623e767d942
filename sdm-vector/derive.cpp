#include "sdm-vector/derive.hpp"

#include "sdm-vector/inputs.hpp"
#include "sdm-vector/json_writer.hpp"
#include "sdm-vector/usage_error.hpp"

Command_output run_derive(const Derive_options& options) {
    if (!options.key) {
        throw Usage_error("--key: missing; the master key to diversify");
    }
    const crypto::Secret_bytes master = decode_master_key("--key", *options.key);
    const crypto::Uid uid = decode_uid("--uid", options.uid);
    const std::vector<std::uint8_t> suffix = options.suffix
                                                 ? decode_div_suffix("--suffix", *options.suffix)
                                                 : std::vector<std::uint8_t>();
    const std::vector<std::uint8_t> m = diversification_input(uid, suffix);
    const crypto::Secret_bytes key = diversified_key("--key", master, uid, suffix);
    Command_output output;
    if (options.json) {
        Json_writer json;
        json.begin_object().key("key").string(upper_hex(key)).key("input").string(upper_hex(m));
        output.text = json.end_object().text() + "\n";
    } else {
        output.text = "key:    " + upper_hex(key) + "\ninput:  " + upper_hex(m) + "\n";
    }
    return output;
}
