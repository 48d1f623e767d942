/*
 * Runs the check of one SDM read for either mode, and makes the encrypted parts of a read with the
 * same keys. Read_keys holds a variant whose alternative fixes the mode, and Read_session derives
 * from it the keys of a single read. A check passes through a Read_check: read_card_data fills in
 * the values, then check_session uses them to derive keys, decrypt file data and compare the MAC.
 * Each step stops at the first problem or failure, which later steps test before doing work. An
 * optional trace collects intermediate results on the way.
 */
#include "crypto/read_flow.hpp"

#include <nettle/cbc.h>

#include <algorithm>
#include <string>

#include "crypto/cmac.hpp"
#include "crypto/session_keys.hpp"

namespace crypto {
namespace {

// What each mode tells the steps: the size of its card data, its name in
// messages, and how its card data decrypts.
std::size_t picc_size(const Aes_read_keys& /*keys*/) {
    // The unnamed parameter serves overload resolution alone: the visitor in read_card_data passes
    // the keys it holds, and their type picks the size, the name and the decryption.
    return card_data_size(Sdm_mode::aes);
}
std::size_t picc_size(const Lrp_read_keys& /*keys*/) {
    return card_data_size(Sdm_mode::lrp);
}
const char* mode_name(const Aes_read_keys& /*keys*/) {
    return "AES";
}
const char* mode_name(const Lrp_read_keys& /*keys*/) {
    return "LRP";
}
Block decrypt_card_data(const Aes_read_keys& keys, Byte_view picc) {
    // first<block_size> needs at least that many bytes; card_data_ready has compared the exact
    // size before this runs.
    return aes_decrypt_card_data(keys, picc.first<block_size>());
}
Block decrypt_card_data(const Lrp_read_keys& keys, Byte_view picc) {
    return lrp_decrypt_card_data(keys, picc.first<lrp_picc_size>());
}

// A value mirrored both in the card data and as plain text must agree.
template <class Value>
Maybe_error merge(std::optional<Value>& into, const std::optional<Value>& plain, const char* what) {
    // No plain value: whatever the card data gave stays, even if that is nothing.
    if (!plain) {
        return std::nullopt;
    }
    if (into && *into != *plain) {
        return Error{std::string("the plain ") + what + " differs from the one in the card data"};
    }
    // Reached when the card data had no such value or the same one, so this either fills a gap or
    // changes nothing.
    into = plain;
    return std::nullopt;
}

// Adds the plain-mirrored values to those the card data gave.
void merge_plain_values(const Sdm_read& read, Read_check& check) {
    // The UID goes first, and the counter is looked at only if the UID agreed. When both differ,
    // the check reports uid_differs and the counter is left unmerged.
    if (auto error = merge(check.values.uid, read.plain.uid, "UID")) {
        check.problem = Read_problem::uid_differs;
        check.error = std::move(error);
    } else if (auto counter_error = merge(check.values.counter, read.plain.counter, "counter")) {
        check.problem = Read_problem::counter_differs;
        check.error = std::move(counter_error);
    }
}

// A meta read key, and card data of the mode's size.
bool card_data_ready(const Sdm_read& read, bool has_meta_key, std::size_t size,
                     const char* mode_name, Read_check& check) {
    // The missing key is reported before a wrong size. The caller must have made sure that
    // read.picc holds a value, as it is dereferenced below.
    if (!has_meta_key) {
        check.problem = Read_problem::no_meta_key;
        check.error = Error{"the read has card data but no meta read key"};
        return false;
    }
    if (read.picc->size() != size) {
        check.problem = Read_problem::picc_size;
        check.error =
            Error{"invalid card data size " + std::to_string(read.picc->size()) +
                  " bytes, expected " + std::to_string(size) + " in " + mode_name + " mode"};
        return false;
    }
    return true;
}

// The decrypted card data: its tag byte and the mirrored values, or the
// picc_tag failure.
bool take_card_data(const Block& plain, Read_check& check, Read_trace* trace) {
    // Stored before parsing, so a tag byte that card_data_parse rejects can still be reported. The
    // trace gets the plaintext early for the same reason.
    check.picc_tag = plain[picc_tag_offset];
    if (trace != nullptr) {
        trace->picc_plain = plain;
    }
    const std::optional<Card_data> card = card_data_parse(plain);
    if (!card) {
        check.failure = Read_failure::picc_tag;
        return false;
    }
    check.values = card_data_values(*card);
    return true;
}

// A file read key, and both UID and counter when there is file data.
bool ready_for_session_keys(const Sdm_read& read, bool has_file_key, Read_check& check,
                            const char* no_file_key = "the read has a MAC but no file read key") {
    if (!has_file_key) {
        check.problem = Read_problem::no_file_key;
        check.error = Error{no_file_key};
        return false;
    }
    // Without file data, a missing UID or counter is accepted here and the session keys are
    // derived from the values there are. With file data, this test is what allows the callers to
    // dereference the counter afterwards.
    if (read.enc && !(check.values.uid && check.values.counter)) {
        check.problem = Read_problem::file_data_mirrors;
        check.error = Error{"encrypted file data needs both the UID and the counter mirrored"};
        return false;
    }
    return true;
}

// Moves the decrypted bytes into the check. An error from the decryption becomes file_data_size,
// and false tells check_session to stop before the MAC.
bool take_file_data(File_data file, Read_check& check) {
    if (file.error) {
        check.problem = Read_problem::file_data_size;
        check.error = std::move(file.error);
        return false;
    }
    check.file_data = std::move(file.bytes);
    return true;
}

// The full MAC, truncated and compared with the MAC of the read.
void compare_mac(const Secret_block& full_mac, const Sdm_read& read, Read_check& check,
                 Read_trace* trace) {
    Sdm_mac_bytes expected;
    truncate_mac(full_mac.span(), expected);
    // The trace is filled before the comparison, so it shows the computed MACs for a mismatch too.
    if (trace != nullptr) {
        trace->full_mac.emplace();
        std::copy_n(full_mac.data(), block_size, trace->full_mac->begin());
        trace->mac.emplace();
        std::copy_n(expected.data(), expected.size(), trace->mac->begin());
    }
    // A match writes nothing: check.failure keeps the value it had, and success is the absence of
    // a failure and of an error.
    if (!mac_equal(expected, read.mac)) {
        check.failure = Read_failure::mac;
    }
}

// Puts the key in a plain Block that outlives the Secret_block, so it is called only when a trace
// was asked for.
void copy_to(const Secret_block& key, std::optional<Block>& shown) {
    shown.emplace();
    std::copy_n(key.data(), block_size, shown->begin());
}

}  // namespace

Read_keys::Read_keys(Sdm_mode mode) {
    // A variant starts out with its first alternative, Aes_read_keys, so only LRP needs an
    // emplace. The alternative is not replaced after this, which keeps the mode fixed while keys
    // are set.
    if (mode == Sdm_mode::lrp) {
        keys_.emplace<Lrp_read_keys>();
    }
}

Sdm_mode Read_keys::mode() const {
    return std::holds_alternative<Aes_read_keys>(keys_) ? Sdm_mode::aes : Sdm_mode::lrp;
}

Maybe_error Read_keys::set_meta_key(Byte_view key, bool for_making) {
    if (auto* aes = std::get_if<Aes_read_keys>(&keys_)) {
        // Card data is encrypted when a read is made and decrypted when it is checked, and an AES
        // cipher is set up for one direction. An object whose meta key was set with for_making
        // therefore serves encrypt_card_data, not read_card_data. LRP takes no direction, so the
        // flag has no effect there.
        return aes->set_meta_key(key, for_making ? Aes_direction::encrypt : Aes_direction::decrypt);
    }
    return std::get<Lrp_read_keys>(keys_).set_meta_key(key);
}

Maybe_error Read_keys::set_file_key(Byte_view key) {
    return std::visit([key](auto& keys) { return keys.set_file_key(key); }, keys_);
}

bool Read_keys::has_meta_key() const {
    return std::visit([](const auto& keys) { return keys.has_meta_key(); }, keys_);
}

bool Read_keys::has_file_key() const {
    return std::visit([](const auto& keys) { return keys.has_file_key(); }, keys_);
}

Read_session::Read_session(const Read_keys& keys, const Mirrored_values& values,
                           bool with_file_data, Read_trace* trace) {
    // The type of the held keys picks the set_up overload, and each overload emplaces the matching
    // alternative of keys_. The other methods then tell the mode from keys_ alone and no longer
    // need the Read_keys.
    std::visit([&](const auto& mode_keys) { set_up(mode_keys, values, with_file_data, trace); },
               keys.keys());
}

// The MAC key is derived in every case, the encryption key on demand. A session made with
// with_file_data false and no trace has no key in aes.enc, so it must not be used for file data.
void Read_session::set_up(const Aes_read_keys& keys, const Mirrored_values& values,
                          bool with_file_data, Read_trace* trace) {
    Aes_keys& aes = keys_.emplace<Aes_keys>();
    Secret_block mac_key;
    const Block sv2 = session_vector(Session_purpose::mac, values);
    aes_session_key(keys, sv2, mac_key);
    // CMAC runs the block cipher forwards only, so the encrypt direction serves for checking as
    // well as for making.
    aes.mac.set_key(mac_key, Aes_direction::encrypt);
    if (with_file_data || trace != nullptr) {
        const Block sv1 = session_vector(Session_purpose::encryption, values);
        aes_session_key(keys, sv1, aes.enc_key);
        aes.enc.set_key(aes.enc_key, Aes_direction::encrypt);
        if (trace != nullptr) {
            trace->sv1 = sv1;
            copy_to(aes.enc_key, trace->session_enc_key);
        }
    }
    if (trace != nullptr) {
        trace->sv2 = sv2;
        copy_to(mac_key, trace->session_mac_key);
    }
}

// One key serves both purposes, so the trace gets it as session_mac_key with its vector as sv2;
// sv1 and session_enc_key stay unset. with_file_data decides whether the second updated key is
// computed, so a session made without it must not be used for file data, even with a trace.
void Read_session::set_up(const Lrp_read_keys& keys, const Mirrored_values& values,
                          bool with_file_data, Read_trace* trace) {
    Secret_block key;
    lrp_session_key(keys, values, key);
    // UK0 for the MAC; UK1 only for file data.
    keys_.emplace<Lrp_key>().set_key(key, with_file_data ? 2 : 1);
    if (trace != nullptr) {
        trace->sv2 = lrp_session_vector(values);
        copy_to(key, trace->session_mac_key);
    }
}

File_data Read_session::encrypt_file_data(const Counter_bytes& counter, Byte_view plain) const {
    if (const auto* aes = std::get_if<Aes_keys>(&keys_)) {
        return aes_encrypt_file_data(aes->enc, counter, plain);
    }
    return lrp_encrypt_file_data(std::get<Lrp_key>(keys_), counter, plain);
}

File_data Read_session::decrypt_file_data(const Counter_bytes& counter, Byte_view encrypted,
                                          Read_trace* trace) const {
    if (const auto* aes = std::get_if<Aes_keys>(&keys_)) {
        if (trace != nullptr) {
            trace->iv = aes_file_data_iv(aes->enc, counter);
        }
        // CBC decryption needs the inverse cipher, while the IV is computed with the forward one,
        // so both are passed on. The inverse schedule is derived here from aes->enc because checks
        // without file data never need it.
        Aes_cipher decrypt;
        decrypt.set_decrypt_key_from(aes->enc);
        return aes_decrypt_file_data(aes->enc, decrypt, counter, encrypted);
    }
    return lrp_decrypt_file_data(std::get<Lrp_key>(keys_), counter, encrypted);
}

void Read_session::full_mac(std::string_view mac_input, Secret_block& full) const {
    if (const auto* aes = std::get_if<Aes_keys>(&keys_)) {
        detail::cmac(aes->mac, ascii_bytes(mac_input), full.span());
    } else {
        std::get<Lrp_key>(keys_).cmac(ascii_bytes(mac_input), full.span());
    }
}

// Goes through full_mac, so a made read gets its MAC by the same path that check_session compares
// against. The full MAC lives in a Secret_block and leaves this function only in truncated form.
void Read_session::mac(std::string_view mac_input, Sdm_mac_bytes& mac) const {
    Secret_block full;
    full_mac(mac_input, full);
    truncate_mac(full.span(), mac);
}

// Returns a vector because the length depends on the mode: 16 bytes for AES, 8 + 16 = 24 for LRP.
// The meta key must be set beforehand, for AES with for_making.
std::vector<std::uint8_t> encrypt_card_data(const Read_keys& keys, const Card_data& card,
                                            Byte_view padding, const Picc_random& picc_random) {
    if (const auto* aes = std::get_if<Aes_read_keys>(&keys.keys())) {
        const Block picc = aes_encrypt_card_data(*aes, card, padding);
        return {picc.begin(), picc.end()};
    }
    const Lrp_picc picc =
        lrp_encrypt_card_data(std::get<Lrp_read_keys>(keys.keys()), card, padding, picc_random);
    return {picc.begin(), picc.end()};
}

Read_check read_card_data(const Read_keys& keys, const Sdm_read& read, Read_trace* trace) {
    const Vector_register_guard registers;
    Read_check check;
    if (read.picc) {
        // The && matters: decryption runs only once the key is known to be there and the size is
        // right. Both parts write their own reason into check when they return false.
        const bool taken = std::visit(
            [&](const auto& mode_keys) {
                return card_data_ready(read, mode_keys.has_meta_key(), picc_size(mode_keys),
                                       mode_name(mode_keys), check) &&
                       take_card_data(decrypt_card_data(mode_keys, *read.picc), check, trace);
            },
            keys.keys());
        // After a failed decryption the plain values are not merged, so check.values stays empty.
        if (!taken) {
            return check;
        }
    }
    // Without card data, check.values is still empty here and simply takes over the plain values.
    merge_plain_values(read, check);
    return check;
}

// Expects the check that read_card_data returned for the same read, since the session keys come
// from check.values. Between the two calls the caller may look at the UID and set a file key that
// depends on it.
void check_session(const Read_keys& keys, const Sdm_read& read, Read_check& check,
                   Read_trace* trace) {
    if (check.error || check.failure != Read_failure::none) {
        return;  // decided by the card data
    }
    const Vector_register_guard registers;
    if (!ready_for_session_keys(read, keys.has_file_key(), check)) {
        return;
    }
    const Read_session session(keys, check.values, read.enc.has_value(), trace);
    // File data comes before the MAC: if its size is wrong, the check ends with that problem and
    // no MAC is compared. ready_for_session_keys has already required the counter that is
    // dereferenced here.
    if (read.enc &&
        !take_file_data(session.decrypt_file_data(*check.values.counter, *read.enc, trace),
                        check)) {
        return;
    }
    Secret_block full;
    session.full_mac(read.mac_input, full);
    compare_mac(full, read, check, trace);
}

void decrypt_session(const Read_keys& keys, const Sdm_read& read, Read_check& check) {
    // A read without file data is left as it is, without asking for a file key.
    if (check.error || check.failure != Read_failure::none || !read.enc) {
        return;
    }
    const Vector_register_guard registers;
    if (!ready_for_session_keys(read, keys.has_file_key(), check,
                                "the read has file data but no file read key")) {
        return;
    }
    const Read_session session(keys, check.values, true);
    // The result is dropped because nothing follows it: take_file_data has already stored either
    // the bytes or the problem in check.
    static_cast<void>(
        take_file_data(session.decrypt_file_data(*check.values.counter, *read.enc), check));
}

// Both steps can be called in a row without looking at the result between them, because
// check_session returns at once when the first step has decided.
Read_check verify_read(const Read_keys& keys, const Sdm_read& read, Read_trace* trace) {
    Read_check check = read_card_data(keys, read, trace);
    check_session(keys, read, check, trace);
    return check;
}

// Follows the AES path of read_card_data and check_session without the variant, the trace or the
// error texts. A change to the order or the derivation there must be repeated here, or the two
// will disagree.
Card_read aes_check_card_read(const Aes_read_keys& keys,
                              std::span<const std::uint8_t, block_size> picc,
                              std::string_view mac_input,
                              std::span<const std::uint8_t, truncated_mac_size> mac) {
    const Vector_register_guard registers;
    Card_read read;
    const Block plain = aes_decrypt_card_data(keys, picc);
    read.picc_tag = plain[picc_tag_offset];
    const std::optional<Card_data> card = card_data_parse(plain);
    // Returns with picc_tag set and both flags still false, so the tag byte can be reported
    // although no MAC was computed.
    if (!card) {
        return read;
    }
    read.tag_valid = true;
    read.values = card_data_values(*card);
    Secret_block mac_key;
    // Just the MAC vector is used: with no file data to decrypt, the session encryption key is
    // never derived.
    aes_session_key(keys, session_vector(Session_purpose::mac, read.values), mac_key);
    Aes_cipher session;
    session.set_key(mac_key, Aes_direction::encrypt);
    Secret_block full;
    detail::cmac(session, ascii_bytes(mac_input), full.span());
    Sdm_mac_bytes expected;
    truncate_mac(full.span(), expected);
    read.mac_valid = mac_equal(expected, mac);
    return read;
}

}  // namespace crypto
