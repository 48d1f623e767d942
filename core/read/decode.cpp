#include "core/read/decode.hpp"

#include "codec/hex.hpp"
#include "core/common/inputs.hpp"
#include "core/common/json_writer.hpp"
#include "core/read/read_check.hpp"
#include "core/read/read_input.hpp"
#include "core/read/read_keys.hpp"
#include "core/read/read_report.hpp"
#include "core/common/usage_error.hpp"
#include "crypto/read_flow.hpp"

namespace {

// The card data under the meta key, then the file data under the session
// key of the file key (diversified with the card data's UID when asked).
crypto::Read_check decrypt(const Raw_read& raw, const Decoded_read& d, const Given_keys& keys,
                           bool has_file_key, crypto::Read_trace& trace) {
    if (d.mode == Mode::lrp && !keys_fit(keys, d.mode)) {
        throw_lrp_key_size_error(keys);
    }
    crypto::Read_keys read_keys(d.mode);
    if (keys.meta) {
        set_meta_key(read_keys, *keys.meta);
    }
    crypto::Read_check check = crypto::read_card_data(read_keys, d.read, &trace);
    if (check.error) {
        throw_read_problem(raw, check);
    }
    if (tag_failed(check) || !d.read.enc) {
        return check;
    }
    if (!has_file_key) {
        throw Usage_error(SDM_INPUT(
            file_key) ": missing; the read has file data, encrypted under a session key that "
                      "derives from it");
    }
    if (!keys.diversify) {
        set_file_key(read_keys, keys.file);
    } else if (check.values.uid) {
        set_file_key(read_keys, tag_file_key(SDM_INPUT(diversify), keys, *check.values.uid));
    }
    crypto::decrypt_session(read_keys, d.read, check);
    if (check.error) {
        throw_read_problem(raw, check);
    }
    return check;
}

}  // namespace

Command_output run_decode(const Decode_options& options) {
    const std::optional<Mode> given_mode = decode_mode(options.mode);
    const Raw_read raw = raw_read_of(options, options, options.url, given_mode);
    Decoded_read d;
    decode_read(raw, options, given_mode, d, false);
    if (!d.read.picc && !d.read.enc) {
        throw Usage_error(options.url ? SDM_INPUT(url) ": the read has neither card data nor file data, so "
                                        "there is nothing to decrypt"
                                      : SDM_INPUT(picc) ": missing; decode decrypts card data (" SDM_INPUT(picc) ") or "
                                        "file data (" SDM_INPUT(enc) "), and the read has neither");
    }
    if (d.read.picc && !options.meta_key) {
        throw Usage_error(
            SDM_INPUT(meta_key) ": missing; the read has card data, which it decrypts");
    }
    const Given_keys keys =
        decode_given_keys(options, d.read.picc.has_value(), d.mode, d.mode, false);
    crypto::Read_trace trace;
    const crypto::Read_check check = decrypt(raw, d, keys, options.file_key.has_value(), trace);
    // Nothing of a read without a MAC is authenticated.
    if (d.file_data_covered) {
        d.file_data_covered = false;
    }
    if (d.tamper_covered) {
        d.tamper_covered = false;
    }
    const bool failed = tag_failed(check);
    const std::optional<std::string> tamper = reported_tamper(d, check);
    Command_output output;
    output.status = failed ? 1 : 0;
    if (options.json) {
        Json_writer json;
        json.begin_object();
        write_read_members(json, d, check, false);
        // The decrypted card data whole: tag, UID, counter and the padding.
        json.key("picc_plain");
        if (trace.picc_plain) {
            json.hex(trace.picc_plain->data(), trace.picc_plain->size());
        } else {
            json.null();
        }
        output.text = json.end_object().text() + "\n";
        return output;
    }
    std::string& text = output.text;
    text = failed ? "not decrypted: the card data tag is wrong\n"
                  : "decrypted, not verified: without a MAC nothing shows where the read came "
                    "from\n";
    text += d.mode == Mode::aes ? "mode:       AES\n" : "mode:       LRP\n";
    if (trace.picc_plain) {
        text += "card data:  decrypted " + hex_encode(*trace.picc_plain) + "\n";
    }
    append_card_data_lines(text, check);
    append_file_data_lines(text, check, tamper);
    return output;
}
