#include "core/tag/tag_reader.hpp"

#include <array>

#include "core/common/inputs.hpp"
#include "core/common/random_bytes.hpp"
#include "core/common/usage_error.hpp"
#include "core/tag/status_word_codes.hpp"
#include "core/tag/status_words.hpp"

namespace {

// A short APDU's answer: at most 256 bytes of data (Le 00), then SW1 SW2.
constexpr std::size_t most_answer_data = 256;
constexpr std::size_t status_size = 2;
// The last command counter a session may MAC a command at: the answer to a
// command at FFFF would be MACed at 0000, and the command after it would
// repeat the session's first counter.
constexpr std::uint16_t last_command_counter = 0xFFFE;

std::string status_text(std::uint16_t status) {
    return status_word_text(status);
}

// The command as messages name it: its first five bytes.
std::string command_text(crypto::Byte_view apdu) {
    return upper_hex(apdu.first(std::min<std::size_t>(apdu.size(), 5))) + "...";
}

std::string bytes_text(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

std::vector<std::uint8_t> native_apdu(std::uint8_t ins, crypto::Byte_view data) {
    std::vector<std::uint8_t> apdu{0x90, ins, 0x00, 0x00};
    if (!data.empty()) {
        apdu.push_back(static_cast<std::uint8_t>(data.size()));
        apdu.insert(apdu.end(), data.begin(), data.end());
    }
    apdu.push_back(0x00);
    return apdu;
}

}  // namespace

Comm_mode comm_mode_of(std::uint8_t bits) {
    switch (bits & 0x03) {
        case 0x01: return Comm_mode::mac;
        case 0x03: return Comm_mode::full;
        default: return Comm_mode::plain;
    }
}

void Tag_reader::refuse(const std::string& step, crypto::Byte_view apdu, const std::string& why) {
    session_.reset();
    throw Usage_error(step + ": the tag's answer to " + command_text(apdu) + " " + why);
}

Tag_reader::Answer Tag_reader::exchange(const std::string& step, crypto::Byte_view apdu,
                                        std::size_t most) {
    // A link that fails (no answer within its bound, a card gone) says so
    // after the step.
    std::vector<std::uint8_t> answer;
    try {
        answer = link_.transmit(apdu);
    } catch (const Usage_error& error) {
        session_.reset();
        throw Usage_error(step + ": " + error.what());
    }
    if (answer.size() < status_size) {
        refuse(step, apdu, "has no status word (" + bytes_text(answer.size()) + ")");
    }
    Answer out;
    out.status = static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
    if (answer.size() - status_size > most) {
        refuse(step, apdu,
               "holds " + bytes_text(answer.size() - status_size) + " before its status word " +
                   status_text(out.status) + ", more than the " + std::to_string(most) +
                   " it can give");
    }
    answer.resize(answer.size() - status_size);
    out.data = std::move(answer);
    return out;
}

Tag_reader::Answer Tag_reader::transmit(const std::string& step, crypto::Byte_view apdu,
                                        std::uint16_t expected, std::size_t most) {
    Answer answer = exchange(step, apdu, most);
    check_status(step, apdu, answer.status, expected);
    return answer;
}

void Tag_reader::check_status(const std::string& step, crypto::Byte_view apdu, std::uint16_t status,
                              std::uint16_t expected) {
    if (status != expected &&
        !(expected == tag_status::native_ok && status == tag_status::native_signature_ok)) {
        session_.reset();
        const std::uint8_t ins = apdu.size() > 1 ? apdu[1] : 0;
        const Status_meaning meaning = status_meaning(status, ins);
        throw Tag_status_error(step + ": the tag answered " + status_text(status) + " to " +
                                   command_text(apdu) + " (" + meaning.name + ": " +
                                   meaning.meaning + ")",
                               status, ins);
    }
}

void Tag_reader::select(const std::string& step, crypto::Byte_view apdu, Selected selects) {
    selected_ = Selected::unknown;
    transmit(step, apdu, tag_status::iso_ok, 0);
    selected_ = selects;
}

// The PICC level, which no session of the application outlives.
void Tag_reader::select_picc_level() {
    static constexpr std::array<std::uint8_t, 13> select_picc{
        0x00, 0xA4, 0x04, 0x0C, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x00, 0x00};
    session_.reset();
    select("leaving any session (selecting the PICC level)", select_picc, Selected::picc);
    left_any_session_ = true;
}

void Tag_reader::enter_application() {
    if (selected_ == Selected::application || selected_ == Selected::ndef_file) {
        return;  // the NDEF file is the application's: native commands go on there
    }
    static constexpr std::array<std::uint8_t, 13> select_by_name{
        0x00, 0xA4, 0x04, 0x0C, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00};
    select("selecting the application", select_by_name, Selected::application);  // no FCI
}

// The first select of a reader's life that no authentication precedes goes
// through the PICC level: a session another process left on the tag (a
// connection shared, the field not reset) would refuse its plain commands.
void Tag_reader::select_application() {
    if (!session_ && !left_any_session_) {
        select_picc_level();
    }
    enter_application();
}

// Frames 1 and 2 (hardware and software) are 7 bytes each; frame 3 holds the
// UID, batch and production date in 14 bytes, 15 with the optional FabKeyID.
// In a session the command carries a MAC and the last frame the answer's,
// over all three frames (DS Table 22).
Tag_version Tag_reader::get_version() {
    Tag_version version;
    std::vector<std::uint8_t> parts;
    std::vector<std::uint8_t> first_data;
    if (session_ && session_->counter() > last_command_counter) {
        session_.reset();
        throw Usage_error(
            "reading the UID (GetVersion): the session's command counter is at FFFF, where the "
            "next command would repeat its counters; nothing was sent (authenticate again)");
    }
    if (session_) {
        crypto::Sdm_mac_bytes mac;
        session_->command_mac(0x60, {}, {}, mac);
        first_data.assign(mac.data(), mac.data() + mac.size());
    }
    for (const int part : {1, 2}) {
        const std::string step = "reading the UID (GetVersion part " + std::to_string(part) + ")";
        const std::vector<std::uint8_t> apdu =
            part == 1 ? native_apdu(0x60, first_data) : native_apdu(0xAF, {});
        const Answer answer = transmit(step, apdu, tag_status::native_additional_frame, 7);
        if (answer.data.size() != 7) {
            refuse(step, apdu, "holds " + bytes_text(answer.data.size()) + ", not 7");
        }
        parts.insert(parts.end(), answer.data.begin(), answer.data.end());
        std::copy(answer.data.begin(), answer.data.end(),
                  (part == 1 ? version.hardware : version.software).begin());
    }
    const std::string step = "reading the UID (GetVersion part 3)";
    const std::vector<std::uint8_t> apdu = native_apdu(0xAF, {});
    const std::size_t mac = session_ ? crypto::truncated_mac_size : 0;
    Answer last = transmit(step, apdu, tag_status::native_ok, 15 + mac);
    if (last.data.size() < 14) {
        refuse(step, apdu,
               "holds " + bytes_text(last.data.size()) +
                   ", too short for the UID, batch and date (14 bytes)");
    }
    if (mac != 0 && last.data.size() >= 14 + mac) {
        // The MAC over all three parts; a tag that answers plain in a
        // session did not count the command.
        Answer whole;
        whole.status = last.status;
        whole.data = parts;
        whole.data.insert(whole.data.end(), last.data.begin(), last.data.end());
        static_cast<void>(session_answer(step, apdu, whole, Comm_mode::mac));
        last.data.resize(last.data.size() - mac);
        session_->count_command();
    }
    std::copy(last.data.begin(), last.data.begin() + version.uid.size(), version.uid.begin());
    version.production = std::move(last.data);
    return version;
}

crypto::Uid Tag_reader::version_uid() {
    return get_version().uid;
}

Plain_answer Tag_reader::plain_command(const std::string& step, std::uint8_t ins,
                                       crypto::Byte_view data, std::size_t most) {
    session_.reset();  // a plain command is no command of a session
    Answer answer = exchange(step, native_apdu(ins, data), most);
    return {std::move(answer.data), answer.status};
}

bool Tag_reader::authenticate(std::uint8_t key_no, const crypto::Secret_block& key) {
    session_.reset();
    if (mode_ == crypto::Sdm_mode::lrp) {
        return authenticate_lrp(key_no, key);
    }
    const std::string step = "authenticating with key " + std::to_string(key_no);
    const std::array<std::uint8_t, 2> first{key_no, 0x00};
    const std::vector<std::uint8_t> first_apdu = native_apdu(0x71, first);
    const Answer challenge = exchange(step, first_apdu, crypto::block_size);
    left_any_session_ = true;  // answered: whatever session the tag had is over
    if (challenge.status == tag_status::native_permission_denied) {
        session_.reset();
        throw Usage_error(step + ": the tag refused AES authentication (919D to " +
                          command_text(first_apdu) +
                          "): a tag switched to LRP mode does so (--mode lrp)");
    }
    check_status(step, first_apdu, challenge.status, tag_status::native_additional_frame);
    crypto::Aes_cipher cipher;
    cipher.set_key(key, crypto::Aes_direction::encrypt);
    crypto::Block rnd_a{};
    random_bytes(rnd_a);
    crypto::Ev2_reader_auth auth;
    std::array<std::uint8_t, 32> answer{};
    if (challenge.data.size() != crypto::block_size ||
        crypto::ev2_reader_first_step(cipher, challenge.data, rnd_a, auth, answer)) {
        refuse(step, first_apdu,
               "holds " + bytes_text(challenge.data.size()) + ", not a 16-byte challenge");
    }
    const std::vector<std::uint8_t> second_apdu = native_apdu(0xAF, answer);
    const Answer reply = exchange(step, second_apdu, answer.size());
    if (reply.status == tag_status::native_authentication_error && reply.data.empty()) {
        return false;
    }
    check_status(step, second_apdu, reply.status, tag_status::native_ok);
    if (reply.data.size() != answer.size()) {
        refuse(step, second_apdu,
               "holds " + bytes_text(reply.data.size()) +
                   ", not the 32 of TI, RndA' and the capabilities");
    }
    // A tag that holds another key refuses the reader's answer (91AE): one
    // that answers without RndA' is not the tag it says it is.
    if (crypto::ev2_reader_last_step(cipher, reply.data, auth, key_no, session_.emplace().ev2())) {
        refuse(step, second_apdu, "does not hold the reader's RndA' under the key");
    }
    session_key_ = key_no;
    return true;
}

// AuthenticateLRPFirst: PCDcap2 02 asks for LRP; the tag answers AuthMode
// 01 and RndB in plain. A tag in AES mode answers the 16-byte AES challenge
// instead, and nothing more is sent to it.
bool Tag_reader::authenticate_lrp(std::uint8_t key_no, const crypto::Secret_block& key) {
    const std::string step = "authenticating with key " + std::to_string(key_no) + " in LRP mode";
    std::array<std::uint8_t, 8> first{key_no, 0x06};
    std::copy(crypto::lrp_capabilities_requested.begin(), crypto::lrp_capabilities_requested.end(),
              first.begin() + 2);
    const std::vector<std::uint8_t> first_apdu = native_apdu(0x71, first);
    const Answer challenge = transmit(step, first_apdu, tag_status::native_additional_frame,
                                      std::tuple_size_v<crypto::Lrp_challenge>);
    left_any_session_ = true;
    if (challenge.data.size() == crypto::block_size) {
        session_.reset();
        throw Tag_in_aes_mode(step + ": the tag's answer to " + command_text(first_apdu) +
                              " is an AES challenge (16 bytes): the tag is in AES mode (--mode "
                              "aes)");
    }
    crypto::Lrp_key lrp_key;
    lrp_key.set_key(key);
    crypto::Block rnd_a{};
    random_bytes(rnd_a);
    crypto::Lrp_reader_auth auth;
    std::array<std::uint8_t, 32> answer{};
    crypto::Lrp_session& session = session_.emplace().lrp();
    if (const crypto::Maybe_error error =
            crypto::lrp_reader_first_step(lrp_key, challenge.data, rnd_a, auth, session, answer)) {
        refuse(step, first_apdu, "is not an LRP challenge: " + error->text);
    }
    const std::vector<std::uint8_t> second_apdu = native_apdu(0xAF, answer);
    const Answer reply = exchange(step, second_apdu, answer.size());
    if (reply.status == tag_status::native_authentication_error && reply.data.empty()) {
        session_.reset();
        return false;
    }
    check_status(step, second_apdu, reply.status, tag_status::native_ok);
    if (const crypto::Maybe_error error =
            crypto::lrp_reader_last_step(reply.data, auth, key_no, session)) {
        refuse(step, second_apdu, "is not the tag's under the key: " + error->text);
    }
    session_key_ = key_no;
    return true;
}

crypto::Secret_bytes Tag_reader::command(const std::string& step, std::uint8_t ins,
                                         crypto::Byte_view header, crypto::Byte_view data,
                                         Comm_mode mode, bool ends_session) {
    if (!session_) {
        throw Usage_error(step + ": no session (authenticate first)");
    }
    if (session_->counter() > last_command_counter) {
        session_.reset();
        throw Usage_error(step +
                          ": the session's command counter is at FFFF, where the next command "
                          "would repeat its counters; nothing was sent (authenticate again)");
    }
    crypto::Secure_session& s = *session_;
    std::vector<std::uint8_t> body(header.begin(), header.end());
    std::vector<std::uint8_t> payload(data.begin(), data.end());
    if (mode == Comm_mode::full && !data.empty()) {
        payload = s.encrypt_command(data);
    }
    body.insert(body.end(), payload.begin(), payload.end());
    if (mode != Comm_mode::plain) {
        crypto::Sdm_mac_bytes mac;
        s.command_mac(ins, header, payload, mac);
        body.insert(body.end(), mac.data(), mac.data() + mac.size());
    }
    if (body.size() > 0xFF) {
        throw Usage_error(step + ": " + bytes_text(body.size()) + " of data do not fit one APDU");
    }
    const std::vector<std::uint8_t> apdu = native_apdu(ins, body);
    const Answer answer = transmit(step, apdu, tag_status::native_ok, most_answer_data);
    if (ends_session) {
        if (!answer.data.empty()) {
            refuse(step, apdu, "holds " + bytes_text(answer.data.size()) + " of data, not none");
        }
        session_.reset();
        return {};
    }
    crypto::Secret_bytes plain = session_answer(step, apdu, answer, mode);
    s.count_command();
    return plain;
}

std::optional<std::uint8_t> Tag_reader::session_key() const {
    return session_ ? std::optional<std::uint8_t>(session_key_) : std::nullopt;
}

crypto::Secret_bytes Tag_reader::session_answer(const std::string& step, crypto::Byte_view apdu,
                                                const Answer& answer, Comm_mode mode) {
    const crypto::Byte_view got(answer.data);
    if (mode == Comm_mode::plain) {
        return {got.begin(), got.end()};
    }
    if (got.size() < crypto::truncated_mac_size) {
        refuse(step, apdu, "holds " + bytes_text(got.size()) + ", too short for its 8-byte MAC");
    }
    const crypto::Byte_view response = got.first(got.size() - crypto::truncated_mac_size);
    crypto::Sdm_mac_bytes expected;
    session_->response_mac(static_cast<std::uint8_t>(answer.status), response, expected);
    if (!crypto::mac_equal(expected, got.last(crypto::truncated_mac_size))) {
        refuse(step, apdu, "has a wrong MAC");
    }
    crypto::Secret_bytes plain(response.begin(), response.end());
    if (mode == Comm_mode::full && !response.empty()) {
        if (const crypto::Maybe_error error = session_->decrypt_response(response, plain)) {
            refuse(step, apdu, "does not decrypt: " + error->text);
        }
    }
    return plain;
}

crypto::Uid Tag_reader::card_uid() {
    const std::string step = "reading the UID (GetCardUID)";
    const crypto::Secret_bytes plain = command(step, 0x51, {}, {}, Comm_mode::full);
    crypto::Uid uid{};
    if (plain.size() != uid.size()) {
        session_.reset();
        throw Usage_error(step + ": the tag's answer holds " + bytes_text(plain.size()) +
                          " of data, not a 7-byte UID");
    }
    std::copy(plain.begin(), plain.end(), uid.begin());
    return uid;
}

// FileType, FileOption, AccessRights and FileSize (7 bytes) come in every
// file's settings; a mode is never guessed from fewer.
Read_back_settings Tag_reader::file_settings(std::uint8_t file_no) {
    const std::string step = "reading the settings (GetFileSettings)";
    const std::array<std::uint8_t, 1> header{file_no};
    const crypto::Secret_bytes answer = command(step, 0xF5, header, {}, Comm_mode::mac);
    const std::vector<std::uint8_t> bytes(answer.begin(), answer.end());
    if (bytes.size() < 7) {
        session_.reset();
        throw Usage_error(step + ": the tag's answer holds " + bytes_text(bytes.size()) +
                          " of data, shorter than a file's settings (7 bytes)");
    }
    try {
        return parse_get_file_settings(step + ": the tag's answer", bytes);
    } catch (const Usage_error&) {
        session_.reset();
        throw;
    }
}

// A read of a session is the file as stored, and the tag refuses
// ISOReadBinary in one: a read as a phone makes it leaves the session first.
// Outside one, the application is selected only where it is not already.
std::vector<std::uint8_t> Tag_reader::read_ndef_file() {
    if (session_) {
        select_picc_level();
    }
    select_application();
    // Selected again each time, as a phone does: a read straight after the
    // last would be the same read, its counter not counted again.
    static constexpr std::array<std::uint8_t, 7> select_ndef{0x00, 0xA4, 0x00, 0x0C,
                                                             0x02, 0xE1, 0x04};
    select("selecting the NDEF file", select_ndef, Selected::ndef_file);
    static constexpr std::array<std::uint8_t, 5> read{0x00, 0xB0, 0x00, 0x00, 0x00};
    const std::string step = "reading the NDEF file";
    Answer file = transmit(step, read, tag_status::iso_ok, most_answer_data);
    if (file.data.size() < 2) {
        refuse(step, read, "holds " + bytes_text(file.data.size()) + ", too short for its NLEN");
    }
    return std::move(file.data);
}

std::string Tag_reader::read_url() {
    const std::vector<std::uint8_t> file = read_ndef_file();
    if (file[0] == 0 && file[1] == 0) {
        throw Usage_error("the NDEF file: the tag holds no URL yet (NLEN 0): provision it first");
    }
    return parse_ndef_uri("the NDEF file", file).url;
}
