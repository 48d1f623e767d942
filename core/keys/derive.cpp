/*
 * Derives one key from a master key, starting from text options or from bytes. derive_diversified
 * picks the scheme and hands over to an10922 or sdm_backend; derive_key and derive_json only put
 * its result into text. Wherever a key number is given, the work goes through derive_tag_key,
 * which callers holding bytes use directly, so both ways give the same key. Only AN10922 without a
 * key number takes another path, building its diversification input from the UID and the suffix.
 */
#include "core/keys/derive.hpp"

#include "core/common/inputs.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "crypto/diversify.hpp"

namespace {

// Key number N as provision writes it with --kdf an10922: the master
// diversified with UID || N, or for key 1, the meta read key every tag
// shares, with N alone.
Derived_key an10922_slot(const Derive_options& options) {
    if (options.suffix) {
        throw Usage_error(SDM_INPUT(suffix) ": not with " SDM_INPUT(
            key_no) ", whose number is the diversification input's last byte");
    }
    const std::uint32_t number = decode_decimal(SDM_INPUT(key_no), *options.key_no, 0, 4);
    const crypto::Secret_bytes master = decode_any_key(SDM_INPUT(master_key), *options.master_key);
    const bool shared = number == crypto::an10922_meta_key_number;
    std::optional<crypto::Uid> uid;
    if (options.uid) {
        // Decoded even for the shared key, which does not use it, so a malformed UID is still
        // reported.
        uid = decode_uid(SDM_INPUT(uid), *options.uid);
    }
    crypto::Secret_block key;
    derive_tag_key(Kdf::an10922, SDM_INPUT(master_key), master, static_cast<std::uint8_t>(number),
                   uid ? &*uid : nullptr, key);
    Derived_key derived;
    derived.key.assign(key.data(), key.data() + key.size());
    std::vector<std::uint8_t> m;
    if (!shared) {
        // uid holds a value here: derive_tag_key has already thrown if it was missing for a key
        // that is not shared.
        m.assign(uid->begin(), uid->end());
    }
    // Rebuilds the input for the answer only, the key being derived already: key 2 gives the UID
    // followed by 02, key 1 gives 01 alone.
    m.push_back(static_cast<std::uint8_t>(number));
    derived.input = m;
    if (shared && uid) {
        derived.note =
            "key 1, the meta read key, is the same for every tag: the UID does not enter it";
    }
    return derived;
}

Derived_key an10922(const Derive_options& options) {
    if (options.key_no) {
        return an10922_slot(options);
    }
    const crypto::Secret_bytes master =
        decode_master_key(SDM_INPUT(master_key), *options.master_key);
    std::vector<std::uint8_t> m;
    if (options.uid) {
        const crypto::Uid uid = decode_uid(SDM_INPUT(uid), *options.uid);
        m.assign(uid.begin(), uid.end());
    }
    if (options.suffix) {
        // The length asked for comes from the text itself, 6 digits giving 3 bytes, so the upper
        // limit is left to the check on m below.
        const std::vector<std::uint8_t> suffix =
            decode_hex(SDM_INPUT(suffix), *options.suffix, options.suffix->size() / 2, "");
        m.insert(m.end(), suffix.begin(), suffix.end());
    }
    if (m.empty()) {
        throw Usage_error(
            SDM_INPUT(uid) ": missing; without it the diversification input is " SDM_INPUT(suffix) " alone, which needs "
            "at least one byte");
    }
    // The limit holds for UID and suffix together. The message names the suffix, the part whose
    // length the user can choose.
    if (m.size() > crypto::diversification_input_max) {
        throw Usage_error((options.uid ? SDM_INPUT(suffix) ": the UID and the suffix make "
                                       : SDM_INPUT(suffix) ": ") +
                          std::to_string(m.size()) +
                          " bytes of diversification input, expected at most 31");
    }
    return {an10922_key(SDM_INPUT(master_key), master, m), m, std::nullopt};
}

// Serves both sdm-backend schemes, told apart by legacy. derived.input stays unset, so the JSON
// answer has no input member.
Derived_key sdm_backend(const Derive_options& options, bool legacy) {
    if (options.suffix) {
        throw Usage_error(SDM_INPUT(suffix) ": only with " SDM_INPUT(
            kdf) " an10922; the sdm-backend scheme has none");
    }
    if (!options.key_no) {
        throw Usage_error(SDM_INPUT(
            key_no) ": missing; the number of the tag's key (1 the meta read key, 2 the file read "
                    "key)");
    }
    const std::uint32_t number = decode_decimal(SDM_INPUT(key_no), *options.key_no, 0, 255);
    const crypto::Secret_bytes master = decode_any_key(SDM_INPUT(master_key), *options.master_key);
    std::optional<crypto::Uid> uid;
    if (options.uid) {
        uid = decode_uid(SDM_INPUT(uid), *options.uid);
    }
    crypto::Secret_block key;
    derive_tag_key(legacy ? Kdf::sdm_backend_legacy : Kdf::sdm_backend, SDM_INPUT(master_key),
                   master, static_cast<std::uint8_t>(number), uid ? &*uid : nullptr, key);
    // A tag holds as key 1 the meta read key, which every tag shares: the
    // UID does not enter it, as provision writes it.
    const bool shared = number == crypto::sdm_backend_meta_key_number;
    Derived_key derived;
    derived.key.assign(key.data(), key.data() + key.size());
    if (shared && uid) {
        derived.note =
            "key 1, the meta read key, is the same for every tag: the UID does not enter it";
    }
    return derived;
}

}  // namespace

void derive_tag_key(Kdf kdf, const char* master_input, crypto::Byte_view master, std::uint8_t n,
                    const crypto::Uid* uid, crypto::Secret_block& key) {
    const bool shared = n == crypto::an10922_meta_key_number;
    // One test of n serves every scheme, which is right only while the schemes give the meta read
    // key the same number.
    static_assert(crypto::an10922_meta_key_number == crypto::sdm_backend_meta_key_number);
    // Must come before the switch, where the sdm-backend case dereferences uid. The legacy scheme
    // may go on without a UID for any key number.
    if (kdf != Kdf::sdm_backend_legacy && !shared && uid == nullptr) {
        throw Usage_error(
            SDM_INPUT(uid) ": missing; only key 1, the meta read key, is the same for every tag");
    }
    crypto::Maybe_error error;
    // A new Kdf needs its own case here, or no key would be derived for it and no error raised.
    switch (kdf) {
        case Kdf::an10922:
            // The UID is withheld for the shared key even when the caller has one, so that every
            // tag gets the same key.
            error = crypto::an10922_tag_key(master, n, shared ? nullptr : uid, key);
            break;
        case Kdf::sdm_backend:
            error = shared ? crypto::sdm_backend_meta_key(master, key)
                           : crypto::sdm_backend_tag_key(master, n, *uid, key);
            break;
        case Kdf::sdm_backend_legacy:
            error = crypto::sdm_backend_legacy_key(master, n, shared ? nullptr : uid, key);
            break;
    }
    if (error) {
        throw Usage_error(std::string(master_input) + ": " + error->text);
    }
}

Derived_key derive_diversified(const Derive_options& options) {
    if (!options.master_key) {
        throw Usage_error(SDM_INPUT(master_key) ": missing; the master key to diversify");
    }
    const Kdf kdf = options.kdf ? decode_kdf(*options.kdf) : Kdf::an10922;
    return kdf == Kdf::an10922 ? an10922(options)
                               : sdm_backend(options, kdf == Kdf::sdm_backend_legacy);
}

Key_text derive_key(const Derive_options& options) {
    // The temporary Derived_key lives to the end of the statement, so its bytes are still there
    // while they are turned into hex.
    return key_text_of(derive_diversified(options).key);
}

std::string derived_json(const Derived_key& derived) {
    Json_writer json;
    json.begin_object().key("key").string(upper_hex(derived.key));
    // Absent values leave their member out of the object instead of writing it as null.
    if (derived.input) {
        json.key("input").string(upper_hex(*derived.input));
    }
    if (derived.note) {
        json.key("note").string(*derived.note);
    }
    return json.end_object().text();
}

std::string derive_json(const Derive_options& options) {
    return derived_json(derive_diversified(options));
}
