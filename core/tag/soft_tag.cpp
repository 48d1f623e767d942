#include "core/tag/soft_tag.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/common/inputs.hpp"
#include "core/common/random_bytes.hpp"
#include "core/common/usage_error.hpp"
#include "core/tag/status_word_codes.hpp"
#include "crypto/card_data.hpp"
#include "crypto/read_flow.hpp"

namespace {

using namespace tag_status;  // the words this tag answers

constexpr std::uint16_t last_command_counter = 0xFFFF;

constexpr std::uint8_t mode_plain = 0;
constexpr std::uint8_t mode_mac = 1;
constexpr std::uint8_t mode_full = 3;

constexpr std::array<std::uint8_t, 7> application_name{0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01};
// The PICC level: the MF's DF name and file ID, and the application's file
// ID (DS 8.2.1, 8.2.2).
constexpr std::array<std::uint8_t, 7> picc_name{0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x00};
constexpr std::uint16_t picc_file_id = 0x3F00;
constexpr std::uint16_t application_file_id = 0xE110;
constexpr std::size_t short_read_most = 256;  // Le 00

std::vector<std::uint8_t> status_only(std::uint16_t status) {
    return {static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status)};
}

std::uint32_t le24(crypto::Byte_view bytes) {
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
}

// A file's access rights (DS Table 6), each a key number, free or none.
std::uint8_t read_right(const File_settings& s) {
    return static_cast<std::uint8_t>(s.access[1] >> 4);
}
std::uint8_t write_right(const File_settings& s) {
    return static_cast<std::uint8_t>(s.access[1] & 0x0F);
}
std::uint8_t read_write_right(const File_settings& s) {
    return static_cast<std::uint8_t>(s.access[0] >> 4);
}

void put_text(std::vector<std::uint8_t>& file, std::uint32_t at, const std::string& text) {
    if (at + text.size() <= file.size()) {
        std::copy(text.begin(), text.end(), file.begin() + at);
    }
}

}  // namespace

struct Soft_tag::Command {
    std::uint8_t cla = 0;
    std::uint8_t ins = 0;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
    crypto::Byte_view data;
    std::optional<std::size_t> le;  // Le 00 is 256
    bool well_formed = false;
};

bool Soft_tag::take_changed() {
    const bool changed = changed_;
    changed_ = false;
    return changed;
}

void Soft_tag::reset() {
    application_selected_ = false;
    selected_file_ = nullptr;
    session_.reset();
    pending_.reset();
    version_part_ = 0;
    last_read_ = Read_kind::none;
}

std::vector<std::uint8_t> Soft_tag::answer(crypto::Byte_view apdu) {
    Command command;
    if (apdu.size() >= 4) {
        command.cla = apdu[0];
        command.ins = apdu[1];
        command.p1 = apdu[2];
        command.p2 = apdu[3];
        // Case 1 and 2 (no data), or 3 and 4: Lc, the data, maybe Le.
        if (apdu.size() <= 5) {
            command.well_formed = true;
            if (apdu.size() == 5) {
                command.le = apdu[4] == 0 ? short_read_most : apdu[4];
            }
        } else if (apdu[4] != 0 && apdu.size() >= 5U + apdu[4] && apdu.size() <= 6U + apdu[4]) {
            command.data = apdu.subspan(5, apdu[4]);
            command.well_formed = true;
            if (apdu.size() == 6U + apdu[4]) {
                command.le = apdu.back() == 0 ? short_read_most : apdu.back();
            }
        }
    }
    read_goes_on_ = false;
    if (!command.well_formed) {
        last_read_ = Read_kind::none;
        return status_only(iso_wrong_length);
    }
    Answer out = command.cla == 0x00   ? iso_command(command)
                 : command.cla == 0x90 ? native_command(command)
                                       : status_only(iso_no_class);
    if (!read_goes_on_) {
        last_read_ = Read_kind::none;  // any other command: the next read counts anew
    }
    return out;
}

// The ISO commands leave a session as it is (AN12196 selects files inside
// one), but a native command's second part is no longer awaited.
Soft_tag::Answer Soft_tag::iso_command(const Command& command) {
    pending_.reset();
    version_part_ = 0;
    switch (command.ins) {
        case 0xA4: return select_file(command);
        case 0xB0: return read_binary(command);
        case 0xD6: return update_binary(command);
        default: return status_only(iso_no_instruction);
    }
}

// By DF name (P1 04), or by file ID (P1 00, 01, 02), or the parent DF
// (P1 03); P2 00 or 0C, no FCI either way (DS 10.9.1, Table 84). The PICC
// level is the MF: 3F00, no data, or its DF name; leaving the application
// for it ends the session, whose keys are the application's.
Soft_tag::Answer Soft_tag::select_file(const Command& command) {
    if (command.p2 != 0x00 && command.p2 != 0x0C) {
        return status_only(iso_wrong_parameters);
    }
    const crypto::Byte_view name = command.data;
    const auto is = [name](const auto& wanted) {
        return std::equal(name.begin(), name.end(), wanted.begin(), wanted.end());
    };
    const bool by_id = command.p1 <= 0x02;
    const std::uint16_t id =
        name.size() == 2 ? static_cast<std::uint16_t>(name[0] << 8 | name[1]) : 0;
    if (command.p1 > 0x04 || (by_id && name.size() != 2 && !(command.p1 == 0 && name.empty()))) {
        return status_only(command.p1 > 0x04 ? iso_wrong_parameters : iso_wrong_length);
    }
    const bool picc = (command.p1 == 0x04 && is(picc_name)) ||
                      (command.p1 == 0x00 && (name.empty() || id == picc_file_id)) ||
                      (command.p1 == 0x03 && name.empty());
    const bool application =
        (command.p1 == 0x04 && is(application_name)) ||
        ((command.p1 == 0x00 || command.p1 == 0x01) && id == application_file_id);
    if (picc || application) {
        if (picc) {
            session_.reset();
        }
        application_selected_ = application;
        selected_file_ = nullptr;
        return status_only(iso_ok);
    }
    Tag_file* file = by_id && command.p1 != 0x01 ? state_.file_with_iso_id(id) : nullptr;
    if (file == nullptr || !application_selected_) {
        return status_only(iso_not_found);  // what was selected stays so
    }
    selected_file_ = file;
    return status_only(iso_ok);
}

bool Soft_tag::may(std::uint8_t key) const {
    return key == key_free || by_key(key);
}

bool Soft_tag::by_key(std::uint8_t key) const {
    return key <= 4 && session_ && session_->key_no() == key;
}

// The first unauthenticated read after any other command counts, and the
// reads of the same kind and file that follow it directly are of the same
// image, card data padding and all: a read in chunks is one read (DS 9.3.1).
std::optional<std::vector<std::uint8_t>> Soft_tag::file_as_read(Tag_file& file, Read_kind kind) {
    const File_settings& s = file.settings;
    if (!s.sdm || session_) {
        return file.data;
    }
    if (last_read_ == kind && read_file_ == &file) {
        read_goes_on_ = true;
        return read_image_;
    }
    if (s.ctr_limit_on && s.ctr_limit && file.sdm_counter >= *s.ctr_limit) {
        return std::nullopt;  // SDMReadCtrLimit reached (DS 9.3.2)
    }
    if (file.sdm_counter >= crypto::counter_max) {
        return std::nullopt;
    }
    ++file.sdm_counter;
    changed_ = true;
    read_image_ = mirrored(file);
    last_read_ = kind;
    read_file_ = &file;
    read_goes_on_ = true;
    return read_image_;
}

std::vector<std::uint8_t> Soft_tag::mirrored(const Tag_file& file) const {
    const File_settings& s = file.settings;
    const crypto::Counter_bytes counter{static_cast<std::uint8_t>(file.sdm_counter),
                                        static_cast<std::uint8_t>(file.sdm_counter >> 8),
                                        static_cast<std::uint8_t>(file.sdm_counter >> 16)};
    std::vector<std::uint8_t> out = file.data;
    if (s.uid_offset) {
        put_text(out, *s.uid_offset, upper_hex(state_.uid));
    }
    if (s.ctr_offset) {
        put_text(out, *s.ctr_offset, plain_counter_hex(counter));  // FFFFFF: not mirrored
    }
    crypto::Mirrored_values values;
    if (s.uid_mirror) {
        values.uid = state_.uid;
    }
    if (s.ctr_mirror) {
        values.counter = counter;
    }
    // In LRP mode the card data is PICCRand, random each read, and a block.
    const crypto::Sdm_mode mode =
        state_.configuration.lrp ? crypto::Sdm_mode::lrp : crypto::Sdm_mode::aes;
    if (s.picc_offset && s.meta_read <= 4) {
        crypto::Read_keys keys(mode);
        static_cast<void>(keys.set_meta_key(state_.keys[s.meta_read], true));
        const crypto::Card_data card{{s.uid_mirror, s.ctr_mirror}, state_.uid, counter};
        std::vector<std::uint8_t> padding(crypto::card_data_padding_size(card.mirror));
        random_bytes(padding);
        crypto::Picc_random picc_random{};
        if (mode == crypto::Sdm_mode::lrp) {
            random_bytes(picc_random);
        }
        put_text(out, *s.picc_offset,
                 upper_hex(crypto::encrypt_card_data(keys, card, padding, picc_random)));
    }
    if (s.file_read > 4 || !s.mac_offset || !s.mac_input_offset) {
        return out;
    }
    crypto::Read_keys keys(mode);
    static_cast<void>(keys.set_file_key(state_.keys[s.file_read]));
    const crypto::Read_session session(keys, values, s.enc_file_data);
    if (s.enc_file_data && s.enc_offset && s.enc_length && *s.enc_length % 32 == 0 &&
        *s.enc_offset + *s.enc_length <= out.size()) {
        const crypto::Byte_view plain(file.data.data() + *s.enc_offset, *s.enc_length / 2);
        put_text(out, *s.enc_offset, upper_hex(session.encrypt_file_data(counter, plain).bytes));
    }
    if (*s.mac_input_offset <= *s.mac_offset && *s.mac_offset <= out.size()) {
        const std::string_view input(
            reinterpret_cast<const char*>(out.data()) + *s.mac_input_offset,
            *s.mac_offset - *s.mac_input_offset);
        crypto::Sdm_mac_bytes mac;
        session.mac(input, mac);
        put_text(out, *s.mac_offset, upper_hex(mac));
    }
    return out;
}

// P1 bit 7: a short file ID in bits 4-0 (00 the selected file, else the
// file it names, then selected) and the offset in P2 (DS Tables 87, 90). A
// file's short ID is the low five bits of its ISO ID (ISO/IEC 7816-4).
Soft_tag::Addressed Soft_tag::short_id_file(const Command& command) {
    if ((command.p1 & 0x80) == 0 || (command.p1 & 0x1F) == 0) {
        if (selected_file_ == nullptr) {
            return {nullptr, status_only(iso_conditions)};  // no file selected
        }
        return {selected_file_, {}};
    }
    const std::uint8_t short_id = command.p1 & 0x1F;
    if ((command.p1 & 0x60) != 0 || short_id == 0x1F) {
        return {nullptr, status_only(iso_wrong_parameters)};
    }
    const auto found =
        std::find_if(state_.files.begin(), state_.files.end(),
                     [short_id](const Tag_file& f) { return (f.iso_id & 0x1F) == short_id; });
    if (!application_selected_ || found == state_.files.end()) {
        return {nullptr, status_only(iso_not_found)};
    }
    selected_file_ = &*found;
    return {selected_file_, {}};
}

namespace {

std::size_t iso_offset(std::uint8_t p1, std::uint8_t p2) {
    return (p1 & 0x80) != 0 ? p2 : (static_cast<std::size_t>(p1) << 8 | p2);
}

}  // namespace

// An ISO command's file and the offset P1 P2 give, refused (6982) in a
// session or where neither its right nor ReadWrite is free, nor, for a read,
// SDMFileRead a key with SDM on: plain only (DS 8.2.3.3-8.2.3.4, Tables 89,
// 92).
Soft_tag::Iso_access Soft_tag::iso_granted_file(const Command& command,
                                                std::uint8_t (*right)(const File_settings&),
                                                bool sdm_read_counts) {
    auto [file, refused] = short_id_file(command);
    if (file == nullptr) {
        return {nullptr, 0, std::move(refused)};
    }
    const File_settings& s = file->settings;
    const bool sdm_read = sdm_read_counts && s.sdm && s.file_read <= 4;
    if (session_ || (right(s) != key_free && read_write_right(s) != key_free && !sdm_read)) {
        return {nullptr, 0, status_only(iso_security)};
    }
    return {file, iso_offset(command.p1, command.p2), {}};
}

// Le bytes, or fewer where the file ends; Le 00 the rest, at most 256 (DS
// Table 87).
Soft_tag::Answer Soft_tag::read_binary(const Command& command) {
    auto [found, offset, refused] = iso_granted_file(command, read_right, true);
    if (found == nullptr) {
        return refused;
    }
    Tag_file& file = *found;
    if (offset >= file.data.size()) {
        return status_only(iso_wrong_parameters);
    }
    const auto data = file_as_read(file, Read_kind::iso);
    if (!data) {
        return status_only(iso_security);
    }
    const std::size_t length =
        std::min(command.le.value_or(short_read_most), data->size() - offset);
    Answer out(data->begin() + static_cast<std::ptrdiff_t>(offset),
               data->begin() + static_cast<std::ptrdiff_t>(offset + length));
    out.insert(out.end(), {0x90, 0x00});
    return out;
}

// The data written from the offset, all within the file (DS Table 92).
Soft_tag::Answer Soft_tag::update_binary(const Command& command) {
    auto [found, offset, refused] = iso_granted_file(command, write_right, false);
    if (found == nullptr) {
        return refused;
    }
    Tag_file& file = *found;
    if (command.data.empty()) {
        return status_only(iso_wrong_length);
    }
    if (offset + command.data.size() > file.data.size()) {
        return status_only(iso_conditions);  // beyond the file (Table 92)
    }
    std::copy(command.data.begin(), command.data.end(),
              file.data.begin() + static_cast<std::ptrdiff_t>(offset));
    changed_ = true;
    return status_only(iso_ok);
}

Soft_tag::Answer Soft_tag::failed(std::uint16_t status) {
    session_.reset();  // an error ends the session
    pending_.reset();
    return status_only(status);
}

// The answer of a command in the session's mode: plain, its data MACed, or
// its data encrypted and MACed; the counter then rises.
Soft_tag::Answer Soft_tag::session_answer(std::uint8_t mode, crypto::Byte_view data) {
    Answer out;
    if (!session_ || mode == mode_plain) {
        out.assign(data.begin(), data.end());
    } else {
        out =
            mode == mode_full ? session_->encrypt_response(data) : Answer(data.begin(), data.end());
        crypto::Sdm_mac_bytes mac;
        session_->response_mac(ok, out, mac);
        out.insert(out.end(), mac.data(), mac.data() + mac.size());
    }
    if (session_) {
        session_->count_command();
    }
    out.insert(out.end(), {native_class, ok});
    return out;
}

// A command's data after its header, its MAC checked and in Full mode
// decrypted; nothing when the MAC is wrong.
std::optional<crypto::Secret_bytes> Soft_tag::session_data(const Command& command,
                                                           std::size_t header, std::uint8_t mode) {
    const crypto::Byte_view head = command.data.first(header);
    if (!session_ || mode == mode_plain) {
        const crypto::Byte_view rest = command.data.subspan(header);
        return crypto::Secret_bytes(rest.begin(), rest.end());
    }
    if (command.data.size() < header + crypto::truncated_mac_size) {
        return std::nullopt;
    }
    const crypto::Byte_view body =
        command.data.subspan(header, command.data.size() - header - crypto::truncated_mac_size);
    const crypto::Byte_view given = command.data.last(crypto::truncated_mac_size);
    crypto::Sdm_mac_bytes mac;
    session_->command_mac(command.ins, head, body, mac);
    if (!crypto::mac_equal(mac, given)) {
        return std::nullopt;
    }
    if (mode != mode_full) {
        return crypto::Secret_bytes(body.begin(), body.end());
    }
    crypto::Secret_bytes plain;
    if (body.empty()) {
        return plain;
    }
    if (session_->decrypt_command(body, plain)) {
        return std::nullopt;
    }
    return plain;
}

namespace {

// CommMode in the file's two bits: 00 and 10 plain, 01 MAC, 11 full (DS
// Table 12).
std::uint8_t mode_of(std::uint8_t bits) {
    return (bits & 0x01) == 0 ? mode_plain : bits & 0x03;
}

// A key right none of whose conditions the session satisfies: 919D where
// every condition is F (no access), 91AE where one is a key or free (DS
// Tables 71, 77, 80, 83).
std::uint16_t refusal_of(std::initializer_list<std::uint8_t> conditions) {
    const bool none = std::all_of(conditions.begin(), conditions.end(),
                                  [](std::uint8_t c) { return c == key_none; });
    return native(none ? permission_denied : authentication_error);
}

}  // namespace

// AuthenticateEV2First and its second part: a new session, its counter 0.
bool Soft_tag::starts_a_session(const Command& command) const {
    return command.ins == 0x71 || (command.ins == additional_frame && pending_ && pending_->first);
}

// Data after the header that a command without data parameters does not
// take, where no MAC is due: a length error.
bool Soft_tag::surplus(const Command& command, std::size_t header, std::uint8_t mode) const {
    return (!session_ || mode == mode_plain) && command.data.size() > header;
}

// A command without data parameters, in the session's mode: refused for
// data past its header (917E) or a MAC that fails (911E). A command whose
// answer is in Full mode is itself only MACed.
std::optional<Soft_tag::Answer> Soft_tag::refused_request(const Command& command,
                                                          std::size_t header, std::uint8_t mode) {
    if (surplus(command, header, mode)) {
        return failed(native(length_error));
    }
    if (!session_data(command, header, mode == mode_full ? mode_mac : mode)) {
        return failed(native(integrity_error));
    }
    return std::nullopt;
}

Soft_tag::Answer Soft_tag::native_command(const Command& command) {
    const bool continues_version = command.ins == additional_frame && !pending_;
    // At the PICC level, only GetVersion and Read_Sig (DS 8.2.1, 10.5.2).
    if (!application_selected_ && command.ins != 0x60 && command.ins != 0x3C &&
        !continues_version) {
        return failed(native(permission_denied));
    }
    if (command.ins != additional_frame) {
        version_part_ = 0;
        if (pending_) {
            pending_.reset();
            session_.reset();
        }
    }
    if (session_ && session_->counter() == last_command_counter && !starts_a_session(command)) {
        // This command's answer would be MACed at the counter after FFFF,
        // 0000 again: a command captured at the session's start would then
        // be taken anew. The session ends before its counter repeats, the
        // command refused as one whose MAC fails (DS 9.1.2).
        return failed(native(integrity_error));
    }
    switch (command.ins) {
        case 0x60: return get_version(command);
        case 0x71: return authenticate_first(command, true);
        case 0x77: return authenticate_first(command, false);
        case additional_frame: return pending_ ? authenticate_last(command) : get_version(command);
        case 0xF5: return get_file_settings(command);
        case 0x5F: return change_file_settings(command);
        case 0xAD: return read_data(command);
        case 0x8D: return write_data(command);
        case 0xF6: return get_file_counters(command);
        case 0xC4: return change_key(command);
        case 0x64: return get_key_version(command);
        case 0x5C: return set_configuration(command);
        case 0x51: return get_card_uid(command);
        case 0x3C: return read_sig(command);
        default: return failed(native(illegal_command));
    }
}

// In a session a MAC-mode command that counts: its MAC on the first part,
// the answer's over all three parts on the last (DS Table 22 note 1).
Soft_tag::Answer Soft_tag::get_version(const Command& command) {
    static constexpr std::array<std::uint8_t, 7> hardware{0x04, 0x04, 0x02, 0x30, 0x00, 0x11, 0x05};
    static constexpr std::array<std::uint8_t, 7> software{0x04, 0x04, 0x02, 0x01, 0x02, 0x11, 0x05};
    if (command.ins == 0x60) {
        if (auto refused_data = refused_request(command, 0, mode_mac)) {
            return *refused_data;
        }
        version_part_ = 1;
        version_data_.assign(hardware.begin(), hardware.end());
        Answer out(hardware.begin(), hardware.end());
        out.insert(out.end(), {native_class, additional_frame});
        return out;
    }
    if (version_part_ == 1) {
        version_part_ = 2;
        version_data_.insert(version_data_.end(), software.begin(), software.end());
        Answer out(software.begin(), software.end());
        out.insert(out.end(), {native_class, additional_frame});
        return out;
    }
    if (version_part_ != 2) {
        return failed(native(illegal_command));
    }
    version_part_ = 0;
    return version_part_3();
}

// The UID, all zero with random ID on (DS Table 58), then batch, week and
// year.
Soft_tag::Answer Soft_tag::version_part_3() {
    static constexpr std::array<std::uint8_t, 7> production{0xCF, 0x39, 0x41, 0x14,
                                                            0x80, 0x50, 0x26};
    crypto::Uid uid{};
    if (!state_.configuration.random_id) {
        uid = state_.uid;
    }
    Answer out;
    out.reserve(uid.size() + production.size() + crypto::truncated_mac_size + 2);
    out.insert(out.end(), uid.begin(), uid.end());
    out.insert(out.end(), production.begin(), production.end());
    if (session_) {
        version_data_.insert(version_data_.end(), out.begin(), out.end());
        crypto::Sdm_mac_bytes mac;
        session_->response_mac(ok, version_data_, mac);
        out.insert(out.end(), mac.data(), mac.data() + mac.size());
        session_->count_command();
    }
    out.insert(out.end(), {native_class, ok});
    return out;
}

// TotFailCtr: up by one a failure, down by TotFailCtrDecr a success (DS 9,
// 10.5.1), while the counter is on.
void Soft_tag::count_authentication(std::uint8_t key_no, bool succeeded) {
    const Picc_configuration& c = state_.configuration;
    std::uint16_t& count = state_.failed_authentications[key_no];
    if (!c.failed_ctr_on) {
        return;
    }
    const std::uint16_t before = count;
    if (succeeded) {
        count = count > c.failed_ctr_decrement ? count - c.failed_ctr_decrement : 0;
    } else if (count < 0xFFFF) {
        ++count;
    }
    changed_ = changed_ || count != before;
}

// NonFirst: new keys in the same transaction, its TI and counter kept; the
// answer is E(K, RndA') alone.
Soft_tag::Answer Soft_tag::authenticate_non_first(const Command& command,
                                                  const crypto::Aes_cipher& key,
                                                  const Pending& pending) {
    crypto::Block reply{};
    const bool refused =
        !session_ || crypto::ev2_tag_answer_non_first(key, command.data, pending.rnd_b,
                                                      pending.key_no, session_->ev2(), reply);
    return authenticated(pending.key_no, refused, reply);
}

// An authentication's last answer: the key's count of failures kept, then
// the reply and 9100, or 91AE, which ends the session.
Soft_tag::Answer Soft_tag::authenticated(std::uint8_t key_no, bool refused,
                                         crypto::Byte_view reply) {
    count_authentication(key_no, !refused);
    if (refused) {
        return failed(native(authentication_error));
    }
    Answer out(reply.begin(), reply.end());
    out.insert(out.end(), {native_class, ok});
    return out;
}

// First: KeyNo, LenCap (0 to 6) and as many PCDcap2 bytes; NonFirst: KeyNo
// alone, and only in a session (DS Tables 25, 27, 31, 33). A key whose
// failed authentications reached the limit is locked.
Soft_tag::Answer Soft_tag::authenticate_first(const Command& command, bool first) {
    const crypto::Byte_view data = command.data;
    const bool sized =
        first ? data.size() >= 2 && data[1] <= 6 && data.size() == 2U + data[1] : data.size() == 1;
    if (!sized) {
        return failed(native(length_error));
    }
    if (!first && !session_) {
        return failed(native(permission_denied));
    }
    const std::uint8_t key_no = data[0];
    if ((key_no & 0x3F) > 4) {
        return failed(native(no_such_key));
    }
    if (key_no > 4) {
        return failed(native(parameter_error));  // bits 7-6 RFU
    }
    const Picc_configuration& c = state_.configuration;
    if (c.failed_ctr_on && state_.failed_authentications[key_no] >= c.failed_ctr_limit) {
        return failed(native(permission_denied));
    }
    // A tag in LRP mode refuses AES (PCDcap2.1 bit 1 clear); one in AES
    // mode answers an LRP request as AES (AN12321).
    const bool lrp_asked = first && data.size() >= 3 && (data[2] & 0x02) != 0;
    if (c.lrp && first && !lrp_asked) {
        return failed(native(permission_denied));
    }
    Pending pending;
    pending.key_no = key_no;
    pending.first = first;
    random_bytes(pending.rnd_b);
    if (c.lrp) {
        pending.pcd_capabilities = crypto::lrp_capabilities(data.subspan(first ? 2 : 1));
        const crypto::Lrp_challenge challenge = crypto::lrp_tag_challenge(pending.rnd_b);
        pending_ = pending;
        Answer out(challenge.begin(), challenge.end());
        out.insert(out.end(), {native_class, additional_frame});
        return out;
    }
    crypto::Aes_cipher key;
    key.set_key(state_.keys[key_no], crypto::Aes_direction::encrypt);
    const crypto::Block challenge = crypto::ev2_tag_challenge(key, pending.rnd_b);
    pending_ = pending;
    Answer out(challenge.begin(), challenge.end());
    out.insert(out.end(), {native_class, additional_frame});
    return out;
}

Soft_tag::Answer Soft_tag::authenticate_last(const Command& command) {
    const Pending pending = *pending_;
    pending_.reset();
    if (command.data.size() != 32) {
        return failed(native(length_error));  // DS Tables 30, 36
    }
    if (state_.configuration.lrp) {
        return authenticate_lrp_last(command, pending);
    }
    crypto::Aes_cipher key;
    key.set_key(state_.keys[pending.key_no], crypto::Aes_direction::encrypt);
    if (!pending.first) {
        return authenticate_non_first(command, key, pending);
    }
    crypto::Transaction_id ti{};
    random_bytes(ti);
    std::array<std::uint8_t, 32> reply{};
    // The session is set up in place; a refusal ends it (failed).
    const bool refused = static_cast<bool>(crypto::ev2_tag_answer(
        key, command.data, pending.rnd_b, ti, pending.key_no, session_.emplace().ev2(), reply));
    return authenticated(pending.key_no, refused, reply);
}

// LRP: the reader's RndA || PCDResp checked, and answered with the
// encrypted TI and capabilities and their MAC (First), or a MAC alone
// (NonFirst, whose session keeps its TI and counter).
Soft_tag::Answer Soft_tag::authenticate_lrp_last(const Command& command, const Pending& pending) {
    crypto::Lrp_key key;
    key.set_key(state_.keys[pending.key_no]);
    crypto::Lrp_tag_auth auth;
    auth.rnd_b = pending.rnd_b;
    auth.key_no = pending.key_no;
    auth.pd_capabilities = crypto::lrp_capabilities_requested;  // bit 1: in LRP mode
    auth.pcd_capabilities = pending.pcd_capabilities;
    if (pending.first) {
        random_bytes(auth.ti);
        std::array<std::uint8_t, 32> reply{};
        const bool refused = static_cast<bool>(
            crypto::lrp_tag_answer(key, command.data, auth, session_.emplace().lrp(), reply));
        return authenticated(pending.key_no, refused, reply);
    }
    crypto::Block reply{};
    const bool refused =
        !session_ || !session_->is_lrp() ||
        crypto::lrp_tag_answer_non_first(key, command.data, auth, session_->lrp(), reply);
    return authenticated(pending.key_no, refused, reply);
}

namespace {

// GetFileSettings' answer: file type (standard data), then the settings
// with the file's size after the access rights.
std::vector<std::uint8_t> file_settings_answer(const Tag_file& file) {
    std::vector<std::uint8_t> settings = change_file_settings_data(file.settings);
    std::vector<std::uint8_t> out{0x00,
                                  settings[0],
                                  settings[1],
                                  settings[2],
                                  static_cast<std::uint8_t>(file.data.size()),
                                  static_cast<std::uint8_t>(file.data.size() >> 8),
                                  static_cast<std::uint8_t>(file.data.size() >> 16)};
    out.insert(out.end(), settings.begin() + 3, settings.end());
    return out;
}

constexpr std::uint32_t uid_length = 14;
constexpr std::uint32_t counter_length = 6;
constexpr std::uint32_t picc_data_length = 32;
constexpr std::uint32_t lrp_picc_data_length = 48;  // PICCRand too
constexpr std::uint32_t sdm_mac_length = 16;
constexpr std::uint32_t not_mirrored = 0xFFFFFF;  // SDMReadCtrOffset: counted, not shown

struct Span {
    std::optional<std::uint32_t> at;
    std::uint32_t length = 0;
};

bool apart(const Span& a, const Span& b) {
    return !a.at || !b.at || std::uint64_t{*a.at} >= std::uint64_t{*b.at} + b.length ||
           std::uint64_t{*b.at} >= std::uint64_t{*a.at} + a.length;
}

bool condition(std::uint8_t value) {
    return value <= 4 || value == key_free || value == key_none;
}

// What DS Table 71 refuses with 919E: keys that do not exist, mirroring
// with nothing to mirror or without PICCData, a counter option with the
// counter off, encryption without the UID, counter and a key, and a limit at
// or below the counter.
bool options_allowed(const File_settings& s, std::uint32_t counter) {
    const bool keys = condition(s.access[0] >> 4) && condition(s.access[0] & 0x0F) &&
                      condition(s.access[1] >> 4) && condition(s.access[1] & 0x0F) &&
                      condition(s.meta_read) && condition(s.ctr_ret) &&
                      (s.file_read <= 4 || s.file_read == key_none);
    if (!keys || !s.sdm) {
        return keys;
    }
    return s.ascii && (s.meta_read == key_none) == (!s.uid_mirror && !s.ctr_mirror) &&
           !(s.meta_read == key_none && s.uid_mirror) && (s.ctr_mirror || s.ctr_ret == key_none) &&
           (!s.enc_file_data || (s.file_read <= 4 && s.uid_mirror && s.ctr_mirror)) &&
           (!s.ctr_limit_on || (s.ctr_mirror && s.ctr_limit && *s.ctr_limit > counter));
}

// The ranges of DS Table 69 and the overlaps Table 71 refuses.
bool offsets_allowed(const File_settings& s, std::size_t file_size, bool lrp) {
    const Span uid{s.uid_offset, uid_length};
    const Span ctr{s.ctr_offset == not_mirrored ? std::nullopt : s.ctr_offset, counter_length};
    const Span picc{s.picc_offset, lrp ? lrp_picc_data_length : picc_data_length};
    const Span enc{s.enc_offset, s.enc_length.value_or(0)};
    const Span mac{s.mac_offset, sdm_mac_length};
    const std::array<Span, 5> mirrors{uid, ctr, picc, enc, mac};
    if (std::any_of(mirrors.begin(), mirrors.end(), [file_size](const Span& m) {
            return m.at && std::uint64_t{*m.at} + m.length > file_size;
        })) {
        return false;
    }
    const std::uint32_t mac_input = s.mac_input_offset.value_or(0);
    if (s.mac_offset && mac_input > *s.mac_offset) {
        return false;
    }
    if (enc.at && (enc.length == 0 || enc.length % 32 != 0 || *enc.at < mac_input ||
                   std::uint64_t{*enc.at} + enc.length > s.mac_offset.value_or(0))) {
        return false;
    }
    return apart(mac, uid) && apart(mac, ctr) && apart(mac, picc) && apart(enc, uid) &&
           apart(enc, ctr) && apart(enc, picc) && apart(uid, ctr);
}

// The settings as the chip takes them: RFU bits of FileOption and
// SDMOptions clear, CommMode not 10 (DS Table 69), then Table 71's rules.
bool settings_allowed(const File_settings& s, const std::vector<std::uint8_t>& data,
                      std::uint32_t counter, std::size_t file_size, bool lrp) {
    if ((data[0] & 0xBC) != 0 || (data[0] & 0x03) == 0x02 || (s.sdm && (data[3] & 0x0E) != 0)) {
        return false;
    }
    return options_allowed(s, counter) && (!s.sdm || offsets_allowed(s, file_size, lrp));
}

}  // namespace

// The file a command's header names (its first byte), or the answer that
// refuses the command.
Soft_tag::Addressed Soft_tag::addressed_file(const Command& command, std::size_t header) {
    if (command.data.size() < header) {
        return {nullptr, failed(native(length_error))};
    }
    Tag_file* file = state_.file_numbered(command.data[0]);
    if (file == nullptr) {
        return {nullptr, failed(native(file_not_found))};
    }
    return {file, {}};
}

Soft_tag::Answer Soft_tag::get_file_settings(const Command& command) {
    const std::size_t header = 1;
    auto [file, refused] = addressed_file(command, header);
    if (file == nullptr) {
        return refused;
    }
    const std::uint8_t mode = session_ ? mode_mac : mode_plain;
    if (auto refused_data = refused_request(command, header, mode)) {
        return *refused_data;
    }
    return session_answer(mode, file_settings_answer(*file));
}

// Change F: 919D; a key the session does not hold: 91AE. The data in Full
// mode where the session's key grants the change, plain where it is free
// (DS 8.2.3.5); the settings as Tables 69 and 71 allow them.
Soft_tag::Answer Soft_tag::change_file_settings(const Command& command) {
    const std::size_t header = 1;
    auto [file, refused] = addressed_file(command, header);
    if (file == nullptr) {
        return refused;
    }
    const std::uint8_t change = file->settings.access[0] & 0x0F;
    if (!may(change)) {
        return failed(refusal_of({change}));
    }
    const std::uint8_t mode = by_key(change) ? mode_full : mode_plain;
    const std::optional<crypto::Secret_bytes> data = session_data(command, header, mode);
    if (!data) {
        return failed(native(integrity_error));
    }
    const std::vector<std::uint8_t> bytes(data->begin(), data->end());
    File_settings settings;
    try {
        settings = parse_change_file_settings("settings", bytes).settings;
    } catch (const Usage_error&) {
        return failed(native(length_error));
    }
    if (settings.sdm && file->number != 2) {
        return failed(native(permission_denied));  // SDM on file 2 alone (Table 71)
    }
    const bool enabling = settings.sdm && !file->settings.sdm;
    const std::uint32_t counter = enabling ? 0 : file->sdm_counter;
    if (!settings_allowed(settings, bytes, counter, file->data.size(), state_.configuration.lrp)) {
        return failed(native(parameter_error));
    }
    if (enabling) {
        file->sdm_counter = 0;  // switching SDM on starts the counter anew (DS 9.3.1)
    }
    file->settings = settings;
    changed_ = true;
    return session_answer(mode == mode_full ? mode_mac : mode_plain, {});
}

// A data command's file and the CommMode its rights give the session: the
// file its header names, refused where no right lets the session in (919D
// where every one is F, 91AE otherwise); the mode is the rights' where the
// session holds one of their keys, plain where a right is free or it is
// SDMFileRead, which only an unauthenticated read has.
Soft_tag::Granted Soft_tag::granted_file(const Command& command, std::size_t header,
                                         Rights (*rights_of)(const File_settings&)) {
    auto [file, refused] = addressed_file(command, header);
    if (file == nullptr) {
        return {nullptr, mode_plain, std::move(refused)};
    }
    const Rights rights = rights_of(file->settings);
    const auto [first, second] = rights.keys;
    if (!may(first) && !may(second) && (session_ || rights.sdm_read > 4)) {
        return {nullptr, mode_plain, failed(refusal_of({first, second, rights.sdm_read}))};
    }
    return {file, by_key(first) || by_key(second) ? rights.keyed_mode : mode_plain, {}};
}

// Read, ReadWrite or, unauthenticated with SDM on, SDMFileRead (DS
// 8.2.3.3-8.2.3.4); the file's CommMode where the session's key grants it.
Soft_tag::Answer Soft_tag::read_data(const Command& command) {
    const std::size_t header = 7;
    auto [file, mode, refused] = granted_file(command, header, [](const File_settings& s) {
        return Rights{{read_right(s), read_write_right(s)},
                      mode_of(s.comm_mode),
                      s.sdm ? s.file_read : key_none};
    });
    if (file == nullptr) {
        return refused;
    }
    if (auto refused_data = refused_request(command, header, mode)) {
        return *refused_data;
    }
    const std::uint32_t offset = le24(command.data.subspan(1, 3));
    std::uint32_t length = le24(command.data.subspan(4, 3));
    if (offset >= file->data.size() || offset + std::uint64_t{length} > file->data.size()) {
        return failed(native(boundary_error));
    }
    if (length == 0) {
        length = static_cast<std::uint32_t>(file->data.size() - offset);
    }
    const auto data = file_as_read(*file, Read_kind::native);
    if (!data) {
        return failed(native(permission_denied));  // SDMReadCtrLimit (Table 80)
    }
    return session_answer(mode, crypto::Byte_view(data->data() + offset, length));
}

// Write or ReadWrite; the file's CommMode where the session's key grants
// it; a length of 1 up to the file's end (DS Tables 81, 83).
Soft_tag::Answer Soft_tag::write_data(const Command& command) {
    const std::size_t header = 7;
    auto [file, mode, refused] = granted_file(command, header, [](const File_settings& s) {
        return Rights{{write_right(s), read_write_right(s)}, mode_of(s.comm_mode), key_none};
    });
    if (file == nullptr) {
        return refused;
    }
    const std::optional<crypto::Secret_bytes> data = session_data(command, header, mode);
    if (!data) {
        return failed(native(integrity_error));
    }
    const std::uint32_t offset = le24(command.data.subspan(1, 3));
    const std::uint32_t length = le24(command.data.subspan(4, 3));
    if (length == 0 || length != data->size()) {
        return failed(native(length_error));
    }
    if (offset + std::uint64_t{length} > file->data.size()) {
        return failed(native(boundary_error));
    }
    std::copy(data->begin(), data->end(), file->data.begin() + offset);
    changed_ = true;
    return session_answer(mode == mode_plain ? mode_plain : mode_mac, {});
}

// SDM on and SDMCtrRet not F, or 919D; a key not held, 91AE (DS Table 77).
Soft_tag::Answer Soft_tag::get_file_counters(const Command& command) {
    const std::size_t header = 1;
    // Without SDM no right lets it in: 919D.
    auto [file, mode, refused] = granted_file(command, header, [](const File_settings& s) {
        const std::uint8_t ctr_ret = s.sdm ? s.ctr_ret : key_none;
        return Rights{{ctr_ret, key_none}, mode_full, key_none};
    });
    if (file == nullptr) {
        return refused;
    }
    if (auto refused_data = refused_request(command, header, mode)) {
        return *refused_data;
    }
    const std::array<std::uint8_t, 5> counter{static_cast<std::uint8_t>(file->sdm_counter),
                                              static_cast<std::uint8_t>(file->sdm_counter >> 8),
                                              static_cast<std::uint8_t>(file->sdm_counter >> 16),
                                              0x00, 0x00};
    return session_answer(mode, counter);
}

// Only in a session of the AppMasterKey (91AE otherwise); no key 5 and up
// (9140) (DS Table 65). A locked key given anew is unlocked.
Soft_tag::Answer Soft_tag::change_key(const Command& command) {
    const std::size_t header = 1;
    if (command.data.size() < header) {
        return failed(native(length_error));
    }
    if (!session_ || session_->key_no() != 0) {
        return failed(native(authentication_error));
    }
    const std::uint8_t key_no = command.data[0];
    if (key_no > 4) {
        return failed(native(no_such_key));
    }
    const std::optional<crypto::Secret_bytes> data = session_data(command, header, mode_full);
    const bool own = key_no == session_->key_no();
    if (!data || data->size() != (own ? 17U : 21U)) {
        return failed(native(data ? length_error : integrity_error));
    }
    crypto::Secret_block key;
    std::copy(data->begin(), data->begin() + 16, key.data());
    if (!own) {
        for (std::size_t i = 0; i < 16; ++i) {
            key[i] ^= state_.keys[key_no][i];
        }
        const std::uint32_t crc = crypto::jamcrc(key);
        const std::uint32_t given = (*data)[17] | ((*data)[18] << 8) | ((*data)[19] << 16) |
                                    (std::uint32_t{(*data)[20]} << 24);
        if (crc != given) {
            return failed(native(integrity_error));
        }
    }
    std::copy(key.data(), key.data() + 16, state_.keys[key_no].data());
    state_.versions[key_no] = (*data)[16];
    state_.failed_authentications[key_no] = 0;
    changed_ = true;
    if (own) {
        session_.reset();  // the key of the session changed: a plain 9100 ends it
        return {native_class, ok};
    }
    return session_answer(mode_mac, {});
}

// KeyNo 0 to 4 (bits 7-4 RFU): its version, in MAC mode in a session (DS
// 10.6.2, Tables 66-68).
Soft_tag::Answer Soft_tag::get_key_version(const Command& command) {
    const std::size_t header = 1;
    if (command.data.size() < header) {
        return failed(native(length_error));
    }
    const std::uint8_t key_no = command.data[0];
    if ((key_no & 0xF0) != 0) {
        return failed(native(parameter_error));
    }
    if (key_no > 4) {
        return failed(native(no_such_key));
    }
    const std::uint8_t mode = session_ ? mode_mac : mode_plain;
    if (auto refused_data = refused_request(command, header, mode)) {
        return *refused_data;
    }
    return session_answer(mode, crypto::Byte_view(&state_.versions[key_no], 1));
}

// The option in plain, its data in Full mode, under the AppMasterKey (DS
// 10.5.1, Tables 49-52).
Soft_tag::Answer Soft_tag::set_configuration(const Command& command) {
    const std::size_t header = 1;
    if (command.data.size() < header) {
        return failed(native(length_error));
    }
    if (!session_ || session_->key_no() != 0) {
        return failed(native(authentication_error));
    }
    const std::optional<crypto::Secret_bytes> data = session_data(command, header, mode_full);
    if (!data) {
        return failed(native(integrity_error));
    }
    return configure(command.data[0], crypto::Byte_view(data->data(), data->size()));
}

Soft_tag::Answer Soft_tag::configure(std::uint8_t option, crypto::Byte_view data) {
    Picc_configuration& c = state_.configuration;
    static constexpr std::array<std::pair<std::uint8_t, std::size_t>, 5> sizes{
        {{0x00, 1}, {0x04, 2}, {0x05, 10}, {0x0A, 5}, {0x0B, 1}}};
    const auto known = std::find_if(sizes.begin(), sizes.end(),
                                    [option](const auto& o) { return o.first == option; });
    if (known == sizes.end()) {
        return failed(native(parameter_error));
    }
    if (data.size() != known->second) {
        return failed(native(length_error));
    }
    switch (option) {
        case 0x00:  // PICCConfig: bit 1 turns random ID on, for good; the rest RFU
            if ((data[0] & 0xFD) != 0) {
                return failed(native(parameter_error));
            }
            c.random_id = c.random_id || (data[0] & 0x02) != 0;
            break;
        case 0x04:  // SMConfig, LSB first: each bit set is set, 0 leaves it
            c.sm_config |= static_cast<std::uint16_t>(data[0] | data[1] << 8);
            break;
        case 0x05:  // PDCap2.1 bit 1 switches to LRP for good
            if ((data[4] & 0x02) != 0 && !c.lrp) {
                return switch_to_lrp();
            }
            break;
        case 0x0A:  // FailedCtrOption, TotFailCtrLimit (above 0), TotFailCtrDecr
            if ((data[0] & 0x01) != 0 && (data[1] | data[2]) == 0) {
                return failed(native(parameter_error));
            }
            c.failed_ctr_on = (data[0] & 0x01) != 0;
            if (c.failed_ctr_on) {
                c.failed_ctr_limit = static_cast<std::uint16_t>(data[1] | data[2] << 8);
                c.failed_ctr_decrement = static_cast<std::uint16_t>(data[3] | data[4] << 8);
            }
            break;
        default: c.hw_option = data[0] & 0x01; break;  // 0B: the back modulation
    }
    changed_ = true;
    return session_answer(mode_mac, {});
}

// For good: AES sessions are refused from now on, SDM is switched off (DS
// 9.3.4.2), and the AES session that asked for it ends with a plain 9100.
Soft_tag::Answer Soft_tag::switch_to_lrp() {
    state_.configuration.lrp = true;
    for (Tag_file& file : state_.files) {
        file.settings.sdm = false;
    }
    changed_ = true;
    session_.reset();
    return {native_class, ok};
}

// Any session's (91AE without one), in Full mode (DS 10.5.3, Table 62).
Soft_tag::Answer Soft_tag::get_card_uid(const Command& command) {
    if (!session_) {
        return failed(native(authentication_error));
    }
    if (!session_data(command, 0, mode_mac)) {
        return failed(native(integrity_error));
    }
    return session_answer(mode_full, state_.uid);
}

// Free, but with random ID on only in a session (DS 10.10.1, Table 95:
// 0B); Full mode in a session.
Soft_tag::Answer Soft_tag::read_sig(const Command& command) {
    if (!session_ && state_.configuration.random_id) {
        return failed(native(command_not_found));
    }
    if (command.data.empty() || command.data[0] != 0x00) {
        return failed(native(parameter_error));
    }
    const std::uint8_t mode = session_ ? mode_full : mode_plain;
    if (auto refused_data = refused_request(command, 1, mode)) {
        return *refused_data;
    }
    const crypto::Originality_signature& signature = state_.originality_signature;
    // Cards answer 91 90 here, the MAC over return code 90.
    Answer out;
    if (mode == mode_full) {
        out = session_->encrypt_response(signature);
        crypto::Sdm_mac_bytes mac;
        session_->response_mac(signature_ok, out, mac);
        out.insert(out.end(), mac.data(), mac.data() + mac.size());
        session_->count_command();
    } else {
        out.assign(signature.begin(), signature.end());
    }
    out.insert(out.end(), {native_class, signature_ok});
    return out;
}
