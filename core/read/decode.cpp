/*
 * Decrypts a read that carries no MAC and gives the outcome as JSON. decrypt_read cuts the raw
 * read into its fields, makes sure there is something to decrypt, and hands over to decrypt, which
 * opens the card data first because the values found there feed the file data's session key. The
 * results land in the caller's Decoded, which decoded_json then writes out. A wrong card data tag
 * counts as a result, told by decrypted(), while missing input throws Usage_error.
 */
#include "core/read/decode.hpp"

#include "codec/hex.hpp"
#include "core/common/inputs.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "core/read/read_check.hpp"
#include "core/read/read_input.hpp"
#include "core/read/read_keys.hpp"
#include "core/read/read_report.hpp"
#include "crypto/read_flow.hpp"

namespace {

// The card data under the meta key, then the file data under the session
// key of the file key (diversified with the card data's UID when asked).
crypto::Read_check decrypt(const Raw_read& raw, const Decoded_read& d, const Given_keys& keys,
                           bool has_file_key, crypto::Read_trace& trace) {
    // Keys that do not fit LRP stop the read here with an error about their size, before a key is
    // set.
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
    // After a wrong tag the UID and counter are not known, so the file data is left alone and the
    // caller gets the failed check as its answer. A read without file data ends here as well,
    // which is why the file key is asked for only below.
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
        // The UID comes out of read_card_data above, so this cannot move before it. If diversify
        // is set and no UID was found, no file key is set before decrypt_session runs.
        set_file_key(read_keys, tag_file_key(SDM_INPUT(diversify), keys, *check.values.uid));
    }
    crypto::decrypt_session(read_keys, d.read, check);
    if (check.error) {
        throw_read_problem(raw, check);
    }
    return check;
}

}  // namespace

void decrypt_read(const Decode_options& options, Decoded& out) {
    const std::optional<Mode> given_mode = decode_mode(options.mode);
    const Raw_read raw = raw_read_of(options, options, options.url, given_mode);
    Decoded_read& d = out.read;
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
    out.check = decrypt(raw, d, keys, options.file_key.has_value(), trace);
    out.picc_plain = trace.picc_plain;
    // Nothing of a read without a MAC is authenticated.
    if (d.file_data_covered) {
        d.file_data_covered = false;
    }
    if (d.tamper_covered) {
        d.tamper_covered = false;
    }
    // Comes after both flags are cleared, because reported_tamper is given d and would otherwise
    // see a status marked as covered by a MAC.
    out.tamper = reported_tamper(d, out.check);
}

std::string decoded_json(const Decoded& decoded) {
    Json_writer json;
    json.begin_object();
    write_read_members(json, decoded.read, decoded.check, false);
    // The decrypted card data whole: tag, UID, counter and the padding.
    json.key("picc_plain");
    if (decoded.picc_plain) {
        json.hex(decoded.picc_plain->data(), decoded.picc_plain->size());
    } else {
        json.null();
    }
    return json.end_object().text();
}

std::string decode_json(const Decode_options& options, bool* decrypted) {
    Decoded decoded;
    decrypt_read(options, decoded);
    if (decrypted != nullptr) {
        *decrypted = decoded.decrypted();
    }
    return decoded_json(decoded);
}
