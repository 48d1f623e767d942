#include "core/keys/derive.hpp"

#include "core/common/inputs.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "crypto/diversify.hpp"

namespace {

struct Derived {
    crypto::Secret_bytes key;
    std::optional<std::vector<std::uint8_t>> input;  // AN10922's M
    std::optional<std::string> note;                 // what the user may not expect
};

// Key number N as provision writes it with --kdf an10922: the master
// diversified with UID || N, or for key 1, the meta read key every tag
// shares, with N alone.
Derived an10922_slot(const Derive_options& options) {
    if (options.suffix) {
        throw Usage_error(SDM_INPUT(suffix) ": not with " SDM_INPUT(
            key_no) ", whose number is the diversification input's last byte");
    }
    const std::uint32_t number = decode_decimal(SDM_INPUT(key_no), *options.key_no, 0, 4);
    const crypto::Secret_bytes master = decode_any_key(SDM_INPUT(key), *options.key);
    const bool shared = number == crypto::an10922_meta_key_number;
    std::optional<crypto::Uid> uid;
    if (options.uid) {
        uid = decode_uid(SDM_INPUT(uid), *options.uid);
    } else if (!shared) {
        throw Usage_error(
            SDM_INPUT(uid) ": missing; only key 1, the meta read key, is the same for every tag");
    }
    crypto::Secret_block key;
    if (auto error = crypto::an10922_tag_key(master, static_cast<std::uint8_t>(number),
                                             shared ? nullptr : &*uid, key)) {
        throw Usage_error(SDM_INPUT(key) ": " + error->text);
    }
    Derived derived;
    derived.key.assign(key.data(), key.data() + key.size());
    std::vector<std::uint8_t> m;
    if (!shared) {
        m.assign(uid->begin(), uid->end());
    }
    m.push_back(static_cast<std::uint8_t>(number));
    derived.input = m;
    if (shared && uid) {
        derived.note =
            "key 1, the meta read key, is the same for every tag: the UID does not enter it";
    }
    return derived;
}

Derived an10922(const Derive_options& options) {
    if (options.key_no) {
        return an10922_slot(options);
    }
    const crypto::Secret_bytes master = decode_master_key(SDM_INPUT(key), *options.key);
    std::vector<std::uint8_t> m;
    if (options.uid) {
        const crypto::Uid uid = decode_uid(SDM_INPUT(uid), *options.uid);
        m.assign(uid.begin(), uid.end());
    }
    if (options.suffix) {
        const std::vector<std::uint8_t> suffix =
            decode_hex(SDM_INPUT(suffix), *options.suffix, options.suffix->size() / 2, "");
        m.insert(m.end(), suffix.begin(), suffix.end());
    }
    if (m.empty()) {
        throw Usage_error(
            SDM_INPUT(uid) ": missing; without it the diversification input is " SDM_INPUT(suffix) " alone, which needs "
            "at least one byte");
    }
    if (m.size() > crypto::diversification_input_max) {
        throw Usage_error((options.uid ? SDM_INPUT(suffix) ": the UID and the suffix make "
                                       : SDM_INPUT(suffix) ": ") +
                          std::to_string(m.size()) +
                          " bytes of diversification input, expected at most 31");
    }
    return {an10922_key(SDM_INPUT(key), master, m), m, std::nullopt};
}

Derived sdm_backend(const Derive_options& options, bool legacy) {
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
    const crypto::Secret_bytes master = decode_any_key(SDM_INPUT(key), *options.key);
    // A tag holds as key 1 the meta read key, which every tag shares: the
    // UID does not enter it, as provision writes it.
    const bool shared = number == crypto::sdm_backend_meta_key_number;
    std::optional<crypto::Uid> uid;
    if (options.uid) {
        uid = decode_uid(SDM_INPUT(uid), *options.uid);
    }
    crypto::Secret_block key;
    crypto::Maybe_error error;
    if (legacy) {
        // Without a UID, the key that is the same for every tag.
        error = crypto::sdm_backend_legacy_key(master, static_cast<std::uint8_t>(number),
                                               uid && !shared ? &*uid : nullptr, key);
    } else if (shared) {
        error = crypto::sdm_backend_meta_key(master, key);
    } else if (uid) {
        error = crypto::sdm_backend_tag_key(master, static_cast<std::uint8_t>(number), *uid, key);
    } else {
        throw Usage_error(
            SDM_INPUT(uid) ": missing; only key 1, the meta read key, is the same for every tag");
    }
    if (error) {
        throw Usage_error(SDM_INPUT(key) ": " + error->text);
    }
    Derived derived;
    derived.key.assign(key.data(), key.data() + key.size());
    if (shared && uid) {
        derived.note =
            "key 1, the meta read key, is the same for every tag: the UID does not enter it";
    }
    return derived;
}

Derived derive(const Derive_options& options) {
    if (!options.key) {
        throw Usage_error(SDM_INPUT(key) ": missing; the master key to diversify");
    }
    const Kdf kdf = options.kdf ? decode_kdf(*options.kdf) : Kdf::an10922;
    return kdf == Kdf::an10922 ? an10922(options)
                               : sdm_backend(options, kdf == Kdf::sdm_backend_legacy);
}

}  // namespace

Key_text derive_key(const Derive_options& options) {
    return key_text_of(derive(options).key);
}

Command_output run_derive(const Derive_options& options) {
    const Derived derived = derive(options);
    Command_output output;
    if (options.json) {
        Json_writer json;
        json.begin_object().key("key").string(upper_hex(derived.key));
        if (derived.input) {
            json.key("input").string(upper_hex(*derived.input));
        }
        if (derived.note) {
            json.key("note").string(*derived.note);
        }
        output.text = json.end_object().text() + "\n";
    } else {
        output.text = "key:    " + upper_hex(derived.key) + "\n";
        if (derived.input) {
            output.text += "input:  " + upper_hex(*derived.input) + "\n";
        }
        if (derived.note) {
            output.text += "note:   " + *derived.note + "\n";
        }
    }
    return output;
}
