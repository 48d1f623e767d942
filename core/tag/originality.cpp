/*
 * Decodes a tag's UID and signature from text, verifies the signature over that UID with an
 * elliptic-curve public key, and gives the verdict as a struct, a bool or JSON. check_originality
 * does the work and the other two functions call it, so input that cannot be read ends in the same
 * Usage_error from each. A signature that merely does not verify is no error: the verdict is then
 * false.
 */
#include "core/tag/originality.hpp"

#include "core/common/inputs.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "crypto/originality.hpp"

Originality_verdict check_originality(const Originality_options& options) {
    if (!options.uid) {
        throw Usage_error(SDM_INPUT(uid) ": missing; the signature is of the tag's UID");
    }
    if (!options.signature) {
        throw Usage_error(SDM_INPUT(signature) ": missing; Read_Sig answers it, 56 bytes");
    }
    const crypto::Uid uid = decode_uid(SDM_INPUT(uid), *options.uid);
    const std::string_view text =
        without_success_status(*options.signature, 2 * crypto::originality_signature_size);
    std::vector<std::uint8_t> signature;
    try {
        signature = decode_hex(SDM_INPUT(signature), text, crypto::originality_signature_size,
                               "the originality signature");
    } catch (const Usage_error& error) {
        // A status word given alone, such as 919D, is four digits and so whole bytes: those four
        // go to status_word_hint. An odd count, or fewer than four digits, gets no hint.
        const bool whole_bytes = text.size() % 2 == 0 && text.size() >= 4;
        throw Usage_error(error.what() +
                          (whole_bytes ? status_word_hint(text.substr(text.size() - 4)) : ""));
    }
    std::vector<std::uint8_t> key(crypto::ntag424_originality_key.begin(),
                                  crypto::ntag424_originality_key.end());
    if (options.public_key) {
        key = decode_hex(SDM_INPUT(public_key), *options.public_key, crypto::originality_key_size,
                         "an uncompressed secp224r1 point (04 || X || Y)");
    }
    const crypto::Originality_check checked = crypto::originality_verify(key, uid, signature);
    if (checked.error) {
        throw Usage_error(SDM_INPUT(public_key) ": " + checked.error->text);
    }
    // The second field tells only that no key was given: NXP's own key passed as public_key still
    // gives false.
    return {checked.verdict == crypto::Originality::genuine, !options.public_key};
}

bool originality_genuine(const Originality_options& options) {
    return check_originality(options).genuine;
}

std::string originality_json(const Originality_options& options, bool& genuine) {
    const Originality_verdict checked = check_originality(options);
    genuine = checked.genuine;
    Json_writer json;
    json.begin_object().key("genuine").boolean(checked.genuine);
    json.key("key").string(checked.nxp_key ? "nxp" : "given").end_object();
    return json.text();
}
