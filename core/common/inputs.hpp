#pragma once

// Decoding what the user gave, each failure a usage error that names where
// the value came from (an option, or a placeholder or parameter of --url) and
// what was expected.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/aes_read.hpp"
#include "crypto/card_data.hpp"
#include "crypto/types.hpp"

// Hex of exactly `size` bytes, or of a non-zero multiple of `multiple` bytes
// when size is 0.
void decode_hex_into(std::string_view where, std::string_view text, std::span<std::uint8_t> out,
                     std::string_view what);
std::vector<std::uint8_t> decode_hex(std::string_view where, std::string_view text,
                                     std::size_t size, std::string_view what);
std::vector<std::uint8_t> decode_hex_blocks(std::string_view where, std::string_view text,
                                            std::string_view what);

// Whether 4 hex digits (in upper case) are a status word of success: 9100
// (the data sheet's), 9190 (what cards and AN12196 answer Read_Sig with) or
// 9000 (ISO's).
bool success_status_word(std::string_view digits);
// A tag's answer pasted with the status word that ended it: the text without
// a trailing 9100, 9190 or 9000 when the rest is answer_digits long; the text
// as it is otherwise.
std::string_view without_success_status(std::string_view text, std::size_t answer_digits);
// For the message about an answer of the wrong length: what its last two
// bytes (their 4 hex digits) say when they look like a status word, as
// "; the last two bytes, ..."; empty when they do not.
std::string status_word_hint(std::string_view last_digits);

crypto::Uid decode_uid(std::string_view where, std::string_view text);
// Plain-mirrored counter: 6 hex digits, most significant byte first.
crypto::Counter_bytes decode_plain_counter(std::string_view where, std::string_view text);
std::string check_tamper_text(std::string_view where, std::string_view text);

using Mode = crypto::Sdm_mode;

// --mode: aes or lrp; nothing when not given.
std::optional<Mode> decode_mode(const std::optional<std::string>& text);
std::string_view mode_name(Mode mode);  // "aes" or "lrp"

// A key in hex, 16, 24 or 32 bytes (LRP: 16); the decoded bytes are wiped
// when freed.
crypto::Secret_bytes decode_key(std::string_view where, std::string_view text,
                                Mode mode = Mode::aes);

// An AN10922 master: a 16-byte AES-128 key.
// A key of any size, as hex, for a scheme that checks its size itself.
crypto::Secret_bytes decode_any_key(std::string_view where, std::string_view text);

// The key derivation schemes by name: AN10922's, and the two of the
// sdm-backend service.
enum class Kdf { an10922, sdm_backend, sdm_backend_legacy };
Kdf decode_kdf(std::string_view text);
// The scheme of that name, or nothing.
std::optional<Kdf> kdf_named(std::string_view text);
// Whether it is one of the sdm-backend schemes, which derive both keys.
inline bool derives_both_keys(std::optional<Kdf> kdf) {
    return kdf == Kdf::sdm_backend || kdf == Kdf::sdm_backend_legacy;
}

crypto::Secret_bytes decode_master_key(std::string_view where, std::string_view text);

// A decimal number from min (0 unless given) to max, digits only.
std::uint32_t decode_decimal(std::string_view where, std::string_view text, std::uint32_t min,
                             std::uint32_t max);
inline std::uint32_t decode_decimal(std::string_view where, std::string_view text,
                                    std::uint32_t max) {
    return decode_decimal(where, text, 0, max);
}

// The bounds of a number an option takes, both included: one rule whether
// the number comes as text (a command's option, a body's member) or as a
// number (the C API's argument).
struct Number_range {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
};
inline std::uint32_t decode_decimal(std::string_view where, std::string_view text,
                                    Number_range range) {
    return decode_decimal(where, text, range.min, range.max);
}
// The number itself when it is within the range; Usage_error, worded as
// decode_decimal's, when not.
std::uint32_t checked_number(std::string_view where, std::uint64_t value, Number_range range);

// Upper-case hex, as a tag writes it.
std::string upper_hex(crypto::Byte_view bytes);
// The same appended to out, with no string of its own (for keys).
void append_upper_hex(std::string& out, crypto::Byte_view bytes);
// The counter as mirrored in plain text: most significant byte first.
std::string plain_counter_hex(const crypto::Counter_bytes& counter);

// Whether a MAC input given as text holds a value's text; hex in either case
// stands for the same bytes.
bool text_holds(std::string_view input, std::string_view value);

// Text shown in a terminal: printable ASCII as it is, a backslash and anything
// else as \xNN, so no control sequence from a URL reaches the screen.
std::string printable_text(std::string_view text);

// What follows the UID in an AN10922 diversification input: hex, at most 24
// bytes, so that UID and suffix make at most 31.
std::vector<std::uint8_t> decode_div_suffix(std::string_view where, std::string_view text);

// M = UID || suffix, the diversification input of a tag.
std::vector<std::uint8_t> diversification_input(const crypto::Uid& uid,
                                                const std::vector<std::uint8_t>& suffix);

// The AN10922 diversification of master with M = UID || suffix; an error is
// a usage error naming where.
crypto::Secret_bytes diversified_key(std::string_view where, const crypto::Secret_bytes& master,
                                     const crypto::Uid& uid,
                                     const std::vector<std::uint8_t>& suffix);
// The same with any input M.
crypto::Secret_bytes an10922_key(std::string_view where, const crypto::Secret_bytes& master,
                                 const std::vector<std::uint8_t>& m);
