#include "core/soft_tag.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/inputs.hpp"
#include "core/random_bytes.hpp"
#include "core/usage_error.hpp"
#include "crypto/card_data.hpp"
#include "crypto/read_flow.hpp"

namespace {

// Status words: ISO 7816-4 for the ISO commands, 91xx for the native ones.
constexpr std::uint16_t iso_ok = 0x9000;
constexpr std::uint16_t iso_wrong_length = 0x6700;
constexpr std::uint16_t iso_security = 0x6982;
constexpr std::uint16_t iso_wrong_parameters = 0x6A86;
constexpr std::uint16_t iso_not_found = 0x6A82;
constexpr std::uint16_t iso_no_instruction = 0x6D00;
constexpr std::uint16_t iso_no_class = 0x6E00;
constexpr std::uint8_t ok = 0x00;
constexpr std::uint8_t additional_frame = 0xAF;
constexpr std::uint8_t authentication_error = 0xAE;
constexpr std::uint8_t permission_denied = 0x9D;
constexpr std::uint8_t parameter_error = 0x9E;
constexpr std::uint8_t length_error = 0x7E;
constexpr std::uint8_t boundary_error = 0xBE;
constexpr std::uint8_t integrity_error = 0x1E;
constexpr std::uint8_t illegal_command = 0x1C;
constexpr std::uint8_t file_not_found = 0xF0;
constexpr std::uint8_t signature_status = 0x90;  // Read_Sig as cards answer it

constexpr std::uint16_t last_command_counter = 0xFFFF;

constexpr std::uint8_t mode_plain = 0;
constexpr std::uint8_t mode_mac = 1;
constexpr std::uint8_t mode_full = 3;

constexpr std::array<std::uint8_t, 7> application_name{0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01};

std::vector<std::uint8_t> status_only(std::uint16_t status) {
    return {static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status)};
}

std::uint32_t le24(crypto::Byte_view bytes) {
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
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
        } else if (apdu[4] != 0 && apdu.size() >= 5U + apdu[4] && apdu.size() <= 6U + apdu[4]) {
            command.data = apdu.subspan(5, apdu[4]);
            command.well_formed = true;
        }
    }
    if (!command.well_formed) {
        return status_only(iso_wrong_length);
    }
    if (command.cla == 0x00) {
        return iso_command(command);
    }
    if (command.cla == 0x90) {
        return native_command(command);
    }
    return status_only(iso_no_class);
}

Soft_tag::Answer Soft_tag::iso_command(const Command& command) {
    session_.reset();  // an ISO command ends a native session
    pending_.reset();
    switch (command.ins) {
        case 0xA4: return select_file(command);
        case 0xB0: return read_binary(command);
        case 0xD6: return update_binary(command);
        default: return status_only(iso_no_instruction);
    }
}

Soft_tag::Answer Soft_tag::select_file(const Command& command) {
    if (command.p1 == 0x04) {
        const bool ours = std::equal(command.data.begin(), command.data.end(),
                                     application_name.begin(), application_name.end());
        if (!ours) {
            return status_only(iso_not_found);
        }
        application_selected_ = true;
        selected_file_ = nullptr;
        return status_only(iso_ok);
    }
    if (command.p1 != 0x00 && command.p1 != 0x02) {
        return status_only(iso_wrong_parameters);
    }
    if (command.data.size() != 2) {
        return status_only(iso_wrong_length);
    }
    Tag_file* file =
        state_.file_with_iso_id(static_cast<std::uint16_t>(command.data[0] << 8 | command.data[1]));
    if (file == nullptr || !application_selected_) {
        return status_only(iso_not_found);
    }
    selected_file_ = file;
    return status_only(iso_ok);
}

bool Soft_tag::may(std::uint8_t key) const {
    return key == key_free || (key <= 4 && session_ && session_->key_no == key);
}

std::optional<std::vector<std::uint8_t>> Soft_tag::file_as_read(Tag_file& file) {
    const File_settings& s = file.settings;
    if (!s.sdm || session_) {
        return file.data;
    }
    if (s.ctr_limit_on && s.ctr_limit && file.sdm_counter >= *s.ctr_limit) {
        return std::nullopt;  // SDMReadCtrLimit reached
    }
    if (file.sdm_counter >= crypto::counter_max) {
        return std::nullopt;
    }
    ++file.sdm_counter;
    changed_ = true;
    const crypto::Counter_bytes counter{static_cast<std::uint8_t>(file.sdm_counter),
                                        static_cast<std::uint8_t>(file.sdm_counter >> 8),
                                        static_cast<std::uint8_t>(file.sdm_counter >> 16)};
    std::vector<std::uint8_t> out = file.data;
    if (s.uid_offset) {
        put_text(out, *s.uid_offset, upper_hex(state_.uid));
    }
    if (s.ctr_offset) {
        put_text(out, *s.ctr_offset, plain_counter_hex(counter));
    }
    crypto::Mirrored_values values;
    if (s.uid_mirror) {
        values.uid = state_.uid;
    }
    if (s.ctr_mirror) {
        values.counter = counter;
    }
    if (s.picc_offset && s.meta_read <= 4) {
        crypto::Read_keys keys(crypto::Sdm_mode::aes);
        static_cast<void>(keys.set_meta_key(state_.keys[s.meta_read], true));
        const crypto::Card_data card{{s.uid_mirror, s.ctr_mirror}, state_.uid, counter};
        std::vector<std::uint8_t> padding(crypto::card_data_padding_size(card.mirror));
        random_bytes(padding);
        put_text(out, *s.picc_offset,
                 upper_hex(crypto::encrypt_card_data(keys, card, padding, crypto::Picc_random{})));
    }
    if (s.file_read > 4 || !s.mac_offset || !s.mac_input_offset) {
        return out;
    }
    crypto::Read_keys keys(crypto::Sdm_mode::aes);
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

Soft_tag::Answer Soft_tag::read_binary(const Command& command) {
    if (selected_file_ == nullptr || (command.p1 & 0x80) != 0) {
        return status_only(selected_file_ == nullptr ? iso_not_found : iso_wrong_parameters);
    }
    Tag_file& file = *selected_file_;
    if (!may(file.settings.access[1] >> 4) && !may(file.settings.access[0] >> 4)) {
        return status_only(iso_security);
    }
    const std::size_t offset = static_cast<std::size_t>(command.p1) << 8 | command.p2;
    if (offset > file.data.size()) {
        return status_only(iso_wrong_parameters);
    }
    const auto data = file_as_read(file);
    if (!data) {
        return status_only(iso_security);
    }
    // Le 00 is up to 256 bytes, the rest of the file.
    Answer out(data->begin() + static_cast<std::ptrdiff_t>(offset), data->end());
    out.insert(out.end(), {0x90, 0x00});
    return out;
}

Soft_tag::Answer Soft_tag::update_binary(const Command& command) {
    if (selected_file_ == nullptr) {
        return status_only(iso_not_found);
    }
    Tag_file& file = *selected_file_;
    if (!may(file.settings.access[1] & 0x0F) && !may(file.settings.access[0] >> 4)) {
        return status_only(iso_security);
    }
    const std::size_t offset = static_cast<std::size_t>(command.p1 & 0x7F) << 8 | command.p2;
    if (offset + command.data.size() > file.data.size()) {
        return status_only(iso_wrong_parameters);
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
        out = mode == mode_full ? crypto::ev2_encrypt_response(*session_, data)
                                : Answer(data.begin(), data.end());
        crypto::Sdm_mac_bytes mac;
        crypto::ev2_response_mac(*session_, ok, out, mac);
        out.insert(out.end(), mac.data(), mac.data() + mac.size());
    }
    if (session_) {
        ++session_->counter;
    }
    out.insert(out.end(), {0x91, ok});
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
    crypto::ev2_command_mac(*session_, command.ins, head, body, mac);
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
    if (crypto::ev2_decrypt_command(*session_, body, plain)) {
        return std::nullopt;
    }
    return plain;
}

namespace {

constexpr std::uint16_t native(std::uint8_t code) {
    return static_cast<std::uint16_t>(0x9100 | code);
}

// What a file command's mode is: the file's own when it is reached through
// a key of the session, plain when through a free access right.
std::uint8_t file_mode(const Tag_file& file, bool through_key) {
    return through_key ? file.settings.comm_mode : mode_plain;
}

}  // namespace

// AuthenticateEV2First and its second part: a new session, its counter 0.
bool Soft_tag::starts_a_session(const Command& command) const {
    return command.ins == 0x71 || (command.ins == additional_frame && pending_ && pending_->first);
}

Soft_tag::Answer Soft_tag::native_command(const Command& command) {
    if (!application_selected_) {
        return failed(native(permission_denied));
    }
    if (command.ins != additional_frame) {
        version_part_ = 0;
        if (pending_) {
            pending_.reset();
            session_.reset();
        }
    }
    if (session_ && session_->counter == last_command_counter && !starts_a_session(command)) {
        // This command's answer would be MACed at the counter after FFFF,
        // 0000 again: a command captured at the session's start would then
        // be taken anew. The session ends before its counter repeats.
        return failed(native(authentication_error));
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
        case 0x51: return get_card_uid(command);
        case 0x3C: return read_sig(command);
        default: return failed(native(illegal_command));
    }
}

Soft_tag::Answer Soft_tag::get_version(const Command& command) {
    if (command.ins == 0x60) {
        version_part_ = 1;
        // Hardware: vendor NXP, type NTAG, subtype, version 3.0, 256 bytes,
        // ISO 14443-4.
        return {0x04, 0x04, 0x02, 0x30, 0x00, 0x11, 0x05, 0x91, additional_frame};
    }
    if (version_part_ == 1) {
        version_part_ = 2;
        return {0x04, 0x04, 0x02, 0x01, 0x02, 0x11, 0x05, 0x91, additional_frame};
    }
    if (version_part_ != 2) {
        return failed(native(illegal_command));
    }
    version_part_ = 0;
    Answer out(state_.uid.begin(), state_.uid.end());
    out.insert(out.end(), {0xCF, 0x39, 0x41, 0x14, 0x80, 0x50, 0x26});  // batch, week and year
    out.insert(out.end(), {0x91, ok});
    return out;
}

// NonFirst: new keys in the same transaction, its TI and counter kept; the
// answer is E(K, RndA') alone.
Soft_tag::Answer Soft_tag::authenticate_non_first(const Command& command,
                                                  const crypto::Aes_cipher& key,
                                                  const Pending& pending) {
    crypto::Block reply{};
    if (!session_ || crypto::ev2_tag_answer_non_first(key, command.data, pending.rnd_b,
                                                      pending.key_no, *session_, reply)) {
        return failed(native(authentication_error));
    }
    Answer out(reply.begin(), reply.end());
    out.insert(out.end(), {0x91, ok});
    return out;
}

Soft_tag::Answer Soft_tag::authenticate_first(const Command& command, bool first) {
    if (command.data.empty() || (!first && !session_)) {
        return failed(native(command.data.empty() ? length_error : permission_denied));
    }
    const std::uint8_t key_no = command.data[0];
    if (key_no > 4) {
        return failed(native(parameter_error));
    }
    Pending pending;
    pending.key_no = key_no;
    pending.first = first;
    random_bytes(pending.rnd_b);
    crypto::Aes_cipher key;
    key.set_key(state_.keys[key_no], crypto::Aes_direction::encrypt);
    const crypto::Block challenge = crypto::ev2_tag_challenge(key, pending.rnd_b);
    pending_ = pending;
    Answer out(challenge.begin(), challenge.end());
    out.insert(out.end(), {0x91, additional_frame});
    return out;
}

Soft_tag::Answer Soft_tag::authenticate_last(const Command& command) {
    const Pending pending = *pending_;
    pending_.reset();
    crypto::Aes_cipher key;
    key.set_key(state_.keys[pending.key_no], crypto::Aes_direction::encrypt);
    if (!pending.first) {
        return authenticate_non_first(command, key, pending);
    }
    crypto::Transaction_id ti{};
    random_bytes(ti);
    std::array<std::uint8_t, 32> reply{};
    // The session is set up in place; a refusal ends it (failed).
    if (crypto::ev2_tag_answer(key, command.data, pending.rnd_b, ti, pending.key_no,
                               session_.emplace(), reply)) {
        return failed(native(authentication_error));
    }
    Answer out(reply.begin(), reply.end());
    out.insert(out.end(), {0x91, ok});
    return out;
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

}  // namespace

// The file a command's header names (its first byte), or nullptr and the
// status word that refuses the command.
Tag_file* Soft_tag::addressed_file(const Command& command, std::size_t header,
                                   std::uint16_t& refusal) {
    if (command.data.size() < header) {
        refusal = native(length_error);
        return nullptr;
    }
    Tag_file* file = state_.file_numbered(command.data[0]);
    if (file == nullptr) {
        refusal = native(file_not_found);
    }
    return file;
}

Soft_tag::Answer Soft_tag::get_file_settings(const Command& command) {
    const std::size_t header = 1;
    std::uint16_t refusal = 0;
    Tag_file* file = addressed_file(command, header, refusal);
    if (file == nullptr) {
        return failed(refusal);
    }
    const std::uint8_t mode = session_ ? mode_mac : mode_plain;
    if (!session_data(command, header, mode)) {
        return failed(native(integrity_error));
    }
    return session_answer(mode, file_settings_answer(*file));
}

Soft_tag::Answer Soft_tag::change_file_settings(const Command& command) {
    const std::size_t header = 1;
    std::uint16_t refusal = 0;
    Tag_file* file = addressed_file(command, header, refusal);
    if (file == nullptr) {
        return failed(refusal);
    }
    const std::uint8_t change = file->settings.access[0] & 0x0F;
    if (!may(change)) {
        return failed(native(permission_denied));
    }
    const std::optional<crypto::Secret_bytes> data =
        session_data(command, header, change == key_free ? mode_plain : mode_full);
    if (!data) {
        return failed(native(integrity_error));
    }
    File_settings settings;
    try {
        settings = parse_change_file_settings("settings", {data->begin(), data->end()}).settings;
    } catch (const Usage_error&) {
        return failed(native(parameter_error));
    }
    // SDM only on the NDEF file; every mirror inside it.
    const std::vector<Mirror> mirrors = mirrors_of(settings, Mode::aes);
    const bool outside = std::any_of(mirrors.begin(), mirrors.end(), [file](const Mirror& m) {
        return m.offset + std::size_t{m.length} > file->data.size();
    });
    const bool whole_blocks =
        !settings.enc_length || (*settings.enc_length != 0 && *settings.enc_length % 32 == 0);
    if ((settings.sdm && file->number != 2) || outside || !whole_blocks) {
        return failed(native(parameter_error));
    }
    if (settings.sdm && !file->settings.sdm) {
        file->sdm_counter = 0;  // switching SDM on starts the counter anew
    }
    file->settings = settings;
    changed_ = true;
    return session_answer(mode_mac, {});
}

Soft_tag::Answer Soft_tag::read_data(const Command& command) {
    const std::size_t header = 7;
    std::uint16_t refusal = 0;
    Tag_file* file = addressed_file(command, header, refusal);
    if (file == nullptr) {
        return failed(refusal);
    }
    const std::uint8_t read = file->settings.access[1] >> 4;
    const std::uint8_t read_write = file->settings.access[0] >> 4;
    if (!may(read) && !may(read_write)) {
        return failed(native(permission_denied));
    }
    const bool through_key = session_ && (read != key_free && read_write != key_free);
    const std::uint8_t mode = file_mode(*file, through_key);
    if (!session_data(command, header, mode == mode_full ? mode_mac : mode)) {
        return failed(native(integrity_error));
    }
    const std::uint32_t offset = le24(command.data.subspan(1, 3));
    std::uint32_t length = le24(command.data.subspan(4, 3));
    if (offset > file->data.size() || offset + std::uint64_t{length} > file->data.size()) {
        return failed(native(boundary_error));
    }
    if (length == 0) {
        length = static_cast<std::uint32_t>(file->data.size() - offset);
    }
    const auto data = file_as_read(*file);
    if (!data) {
        return failed(native(permission_denied));
    }
    return session_answer(mode, crypto::Byte_view(data->data() + offset, length));
}

Soft_tag::Answer Soft_tag::write_data(const Command& command) {
    const std::size_t header = 7;
    std::uint16_t refusal = 0;
    Tag_file* file = addressed_file(command, header, refusal);
    if (file == nullptr) {
        return failed(refusal);
    }
    const std::uint8_t write = file->settings.access[1] & 0x0F;
    const std::uint8_t read_write = file->settings.access[0] >> 4;
    if (!may(write) && !may(read_write)) {
        return failed(native(permission_denied));
    }
    const bool through_key = session_ && (write != key_free && read_write != key_free);
    const std::uint8_t mode = file_mode(*file, through_key);
    const std::optional<crypto::Secret_bytes> data = session_data(command, header, mode);
    if (!data) {
        return failed(native(integrity_error));
    }
    const std::uint32_t offset = le24(command.data.subspan(1, 3));
    const std::uint32_t length = le24(command.data.subspan(4, 3));
    if (length != data->size() || offset + std::uint64_t{length} > file->data.size()) {
        return failed(native(length != data->size() ? length_error : boundary_error));
    }
    std::copy(data->begin(), data->end(), file->data.begin() + offset);
    changed_ = true;
    return session_answer(mode == mode_plain ? mode_plain : mode_mac, {});
}

Soft_tag::Answer Soft_tag::get_file_counters(const Command& command) {
    const std::size_t header = 1;
    std::uint16_t refusal = 0;
    Tag_file* file = addressed_file(command, header, refusal);
    if (file == nullptr || !file->settings.sdm) {
        return failed(file == nullptr ? refusal : native(parameter_error));
    }
    const std::uint8_t ctr_ret = file->settings.ctr_ret;
    if (!may(ctr_ret)) {
        return failed(native(permission_denied));
    }
    const std::uint8_t mode = ctr_ret == key_free ? mode_plain : mode_full;
    if (!session_data(command, header, mode == mode_full ? mode_mac : mode)) {
        return failed(native(integrity_error));
    }
    const std::array<std::uint8_t, 5> counter{static_cast<std::uint8_t>(file->sdm_counter),
                                              static_cast<std::uint8_t>(file->sdm_counter >> 8),
                                              static_cast<std::uint8_t>(file->sdm_counter >> 16),
                                              0x00, 0x00};
    return session_answer(mode, counter);
}

Soft_tag::Answer Soft_tag::change_key(const Command& command) {
    const std::size_t header = 1;
    if (command.data.size() < header) {
        return failed(native(length_error));
    }
    if (!session_ || session_->key_no != 0) {
        return failed(native(permission_denied));
    }
    const std::uint8_t key_no = command.data[0];
    if (key_no > 4) {
        return failed(native(parameter_error));
    }
    const std::optional<crypto::Secret_bytes> data = session_data(command, header, mode_full);
    const bool own = key_no == session_->key_no;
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
    changed_ = true;
    if (own) {
        session_.reset();  // the key of the session changed: a plain 9100 ends it
        return {0x91, ok};
    }
    return session_answer(mode_mac, {});
}

Soft_tag::Answer Soft_tag::get_card_uid(const Command& command) {
    if (!session_) {
        return failed(native(permission_denied));
    }
    if (!session_data(command, 0, mode_mac)) {
        return failed(native(integrity_error));
    }
    return session_answer(mode_full, state_.uid);
}

Soft_tag::Answer Soft_tag::read_sig(const Command& command) {
    if (command.data.empty() || command.data[0] != 0x00) {
        return failed(native(parameter_error));
    }
    const std::uint8_t mode = session_ ? mode_full : mode_plain;
    if (!session_data(command, 1, mode == mode_full ? mode_mac : mode)) {
        return failed(native(integrity_error));
    }
    crypto::Originality_signature signature{};
    if (crypto::originality_sign(state_.originality_private, state_.uid, nullptr, tag_random,
                                 signature)) {
        return failed(native(parameter_error));
    }
    // Cards answer 91 90 here, the MAC over return code 90.
    Answer out;
    if (mode == mode_full) {
        out = crypto::ev2_encrypt_response(*session_, signature);
        crypto::Sdm_mac_bytes mac;
        crypto::ev2_response_mac(*session_, signature_status, out, mac);
        out.insert(out.end(), mac.data(), mac.data() + mac.size());
        ++session_->counter;
    } else {
        out.assign(signature.begin(), signature.end());
    }
    out.insert(out.end(), {0x91, signature_status});
    return out;
}
