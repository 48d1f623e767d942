#include "core/common/inputs.hpp"

#include <algorithm>
#include <cctype>

#include "codec/hex.hpp"
#include "core/common/usage_error.hpp"
#include "crypto/diversify.hpp"
#include "crypto/key_sizes.hpp"

namespace {

std::string prefix(std::string_view where) {
    return std::string(where) + ": ";
}

std::string digits_and_bytes(std::size_t bytes) {
    return std::to_string(bytes * 2) + " hex digits (" + std::to_string(bytes) + " bytes)";
}

crypto::Secret_bytes decode(std::string_view where, std::string_view text) {
    Hex_decoded decoded = hex_decode(text);
    if (decoded.error) {
        throw Usage_error(prefix(where) + decoded.error->text);
    }
    return std::move(decoded.bytes);
}

}  // namespace

void decode_hex_into(std::string_view where, std::string_view text, std::span<std::uint8_t> out,
                     std::string_view what) {
    if (hex_decode_into(text, out)) {
        return;
    }
    const crypto::Secret_bytes bytes = decode(where, text);
    if (bytes.size() != out.size()) {
        throw Usage_error(prefix(where) + std::to_string(text.size()) + " hex digits, expected " +
                          digits_and_bytes(out.size()) + " of " + std::string(what));
    }
    std::copy(bytes.begin(), bytes.end(), out.begin());
}

std::vector<std::uint8_t> decode_hex(std::string_view where, std::string_view text,
                                     std::size_t size, std::string_view what) {
    std::vector<std::uint8_t> bytes(size);
    decode_hex_into(where, text, bytes, what);
    return bytes;
}

std::vector<std::uint8_t> decode_hex_blocks(std::string_view where, std::string_view text,
                                            std::string_view what) {
    // Most are whole blocks of hex digits: decoded in place, in one pass.
    if (!text.empty() && text.size() % (2 * crypto::block_size) == 0) {
        std::vector<std::uint8_t> blocks(text.size() / 2);
        if (hex_decode_into(text, blocks)) {
            return blocks;
        }
    }
    const crypto::Secret_bytes bytes = decode(where, text);
    if (bytes.empty() || bytes.size() % crypto::block_size != 0) {
        throw Usage_error(prefix(where) + std::to_string(text.size()) + " hex digits, expected " +
                          std::string(what) +
                          " in whole 16-byte blocks: a non-zero multiple of 32 digits");
    }
    return {bytes.begin(), bytes.end()};
}

bool success_status_word(std::string_view digits) {
    return digits == "9100" || digits == "9190" || digits == "9000";
}

std::string_view without_success_status(std::string_view text, std::size_t answer_digits) {
    if (text.size() == answer_digits + 4 && success_status_word(text.substr(answer_digits))) {
        return text.substr(0, answer_digits);
    }
    return text;
}

std::string status_word_hint(std::string_view last_digits) {
    if (last_digits.size() != 4) {
        return {};
    }
    std::string digits(last_digits);
    std::transform(digits.begin(), digits.end(), digits.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    if (success_status_word(digits)) {
        return "; the last two bytes, " + digits +
               ", look like a status word, which is dropped only where the rest is the whole "
               "answer";
    }
    // A status word of the tag (91xx) or of ISO 7816 (6xxx, 90xx).
    const bool status_like =
        std::all_of(digits.begin(), digits.end(),
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }) &&
        (digits.starts_with("91") || digits.starts_with("90") || digits.front() == '6');
    if (!status_like) {
        return {};
    }
    return "; the last two bytes, " + digits +
           ", look like a status word, but not one of success (9100, 9190, 9000)";
}

crypto::Uid decode_uid(std::string_view where, std::string_view text) {
    crypto::Uid uid{};
    decode_hex_into(where, text, uid, "UID");
    return uid;
}

crypto::Counter_bytes decode_plain_counter(std::string_view where, std::string_view text) {
    crypto::Counter_bytes bytes{};
    decode_hex_into(where, text, bytes, "read counter");
    // Mirrored most significant byte first; the card stores it the other way.
    return {bytes[2], bytes[1], bytes[0]};
}

std::string check_tamper_text(std::string_view where, std::string_view text) {
    if (text.size() != 2) {
        throw Usage_error(prefix(where) + std::to_string(text.size()) +
                          " characters, expected the 2 characters of the tamper status");
    }
    return std::string(text);
}

std::optional<Mode> decode_mode(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    if (*text == "aes") {
        return Mode::aes;
    }
    if (*text == "lrp") {
        return Mode::lrp;
    }
    throw Usage_error(SDM_INPUT(mode) ": expected aes or lrp");
}

std::string_view mode_name(Mode mode) {
    return mode == Mode::aes ? "aes" : "lrp";
}

crypto::Secret_bytes decode_key(std::string_view where, std::string_view text, Mode mode) {
    crypto::Secret_bytes key = decode(where, text);
    if (auto error = crypto::check_key_size(mode, key.size())) {
        throw Usage_error(prefix(where) + error->text);
    }
    return key;
}

crypto::Secret_bytes decode_any_key(std::string_view where, std::string_view text) {
    return decode(where, text);
}

std::optional<Kdf> kdf_named(std::string_view text) {
    if (text == "an10922") {
        return Kdf::an10922;
    }
    if (text == "sdm-backend") {
        return Kdf::sdm_backend;
    }
    if (text == "sdm-backend-legacy") {
        return Kdf::sdm_backend_legacy;
    }
    return std::nullopt;
}

Kdf decode_kdf(std::string_view text) {
    if (const std::optional<Kdf> kdf = kdf_named(text)) {
        return *kdf;
    }
    throw Usage_error(SDM_INPUT(kdf) ": expected an10922, sdm-backend or sdm-backend-legacy");
}

crypto::Secret_bytes decode_master_key(std::string_view where, std::string_view text) {
    crypto::Secret_bytes key = decode(where, text);
    if (auto error = crypto::check_an10922_master_size(key.size())) {
        throw Usage_error(prefix(where) + error->text);
    }
    return key;
}

std::uint32_t decode_decimal(std::string_view where, std::string_view text, std::uint32_t min,
                             std::uint32_t max) {
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!digits || value > max) {
            break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!digits || value < min || value > max) {
        throw Usage_error(prefix(where) + "expected a decimal number from " + std::to_string(min) +
                          " to " + std::to_string(max));
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t checked_number(std::string_view where, std::uint64_t value, Number_range range) {
    if (value < range.min || value > range.max) {
        throw Usage_error(prefix(where) + "expected a decimal number from " +
                          std::to_string(range.min) + " to " + std::to_string(range.max));
    }
    return static_cast<std::uint32_t>(value);
}

std::string upper_hex(crypto::Byte_view bytes) {
    std::string text;
    append_upper_hex(text, bytes);
    return text;
}

void append_upper_hex(std::string& out, crypto::Byte_view bytes) {
    append_hex(out, bytes, Hex_case::upper);
}

std::string plain_counter_hex(const crypto::Counter_bytes& counter) {
    const crypto::Counter_bytes reversed{counter[2], counter[1], counter[0]};
    return upper_hex(reversed);
}

bool text_holds(std::string_view input, std::string_view value) {
    const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    };
    return std::search(input.begin(), input.end(), value.begin(), value.end(), same) != input.end();
}

std::string printable_text(std::string_view text) {
    std::string out;
    append_escaped(out, text, Hex_case::lower);
    return out;
}

std::vector<std::uint8_t> decode_div_suffix(std::string_view where, std::string_view text) {
    std::vector<std::uint8_t> suffix = decode_hex(where, text, text.size() / 2, "");
    if (suffix.size() + crypto::uid_size > crypto::diversification_input_max) {
        throw Usage_error(prefix(where) + std::to_string(suffix.size()) +
                          " bytes, expected at most 24: the UID and the suffix make at most 31");
    }
    return suffix;
}

std::vector<std::uint8_t> diversification_input(const crypto::Uid& uid,
                                                const std::vector<std::uint8_t>& suffix) {
    std::vector<std::uint8_t> m(uid.begin(), uid.end());
    m.insert(m.end(), suffix.begin(), suffix.end());
    return m;
}

crypto::Secret_bytes diversified_key(std::string_view where, const crypto::Secret_bytes& master,
                                     const crypto::Uid& uid,
                                     const std::vector<std::uint8_t>& suffix) {
    return an10922_key(where, master, diversification_input(uid, suffix));
}

crypto::Secret_bytes an10922_key(std::string_view where, const crypto::Secret_bytes& master,
                                 const std::vector<std::uint8_t>& m) {
    crypto::Secret_bytes key;
    if (auto error = crypto::an10922_diversify(master, m, key)) {
        throw Usage_error(prefix(where) + error->text);
    }
    return key;
}
