#include "core/tag_reader.hpp"

#include <array>
#include <cstdio>

#include "core/inputs.hpp"
#include "core/random_bytes.hpp"
#include "core/tag_settings.hpp"
#include "core/usage_error.hpp"

namespace {

std::string status_text(std::uint16_t status) {
    const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(status >> 8),
                                            static_cast<std::uint8_t>(status)};
    return upper_hex(bytes);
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

// The card's answer; a link that fails (no answer within its bound, a card
// gone) says so after the step.
std::vector<std::uint8_t> exchange(Card_link& link, const std::string& step,
                                   crypto::Byte_view apdu) {
    try {
        return link.transmit(apdu);
    } catch (const Usage_error& error) {
        throw Usage_error(step + ": " + error.what());
    }
}

}  // namespace

std::vector<std::uint8_t> Tag_reader::transmit(const std::string& step, crypto::Byte_view apdu,
                                               std::uint16_t expected) {
    std::vector<std::uint8_t> answer = exchange(link_, step, apdu);
    const auto status =
        static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer[answer.size() - 1]);
    if (status != expected && !(expected == 0x9100 && status == 0x9190)) {
        session_.reset();
        throw Usage_error(step + ": the tag answered " + status_text(status) + " to " +
                          upper_hex(apdu.first(std::min<std::size_t>(apdu.size(), 5))) + "...");
    }
    return answer;
}

void Tag_reader::select_application() {
    static constexpr std::array<std::uint8_t, 13> select{0x00, 0xA4, 0x04, 0x0C, 0x07, 0xD2, 0x76,
                                                         0x00, 0x00, 0x85, 0x01, 0x01, 0x00};
    transmit("selecting the application", select, 0x9000);
    session_.reset();
}

crypto::Uid Tag_reader::version_uid() {
    transmit("GetVersion", native_apdu(0x60, {}), 0x91AF);
    transmit("GetVersion", native_apdu(0xAF, {}), 0x91AF);
    const std::vector<std::uint8_t> last = transmit("GetVersion", native_apdu(0xAF, {}), 0x9100);
    if (last.size() < 9) {
        throw Usage_error("GetVersion: the tag's last part is too short for its UID");
    }
    crypto::Uid uid{};
    std::copy(last.begin(), last.begin() + 7, uid.begin());
    return uid;
}

bool Tag_reader::authenticate(std::uint8_t key_no, const crypto::Secret_block& key) {
    session_.reset();
    const std::array<std::uint8_t, 2> first{key_no, 0x00};
    const std::vector<std::uint8_t> challenge = transmit(
        "authenticating with key " + std::to_string(key_no), native_apdu(0x71, first), 0x91AF);
    crypto::Aes_cipher cipher;
    cipher.set_key(key, crypto::Aes_direction::encrypt);
    crypto::Block rnd_a{};
    random_bytes(rnd_a);
    crypto::Ev2_reader_auth auth;
    std::array<std::uint8_t, 32> answer{};
    if (crypto::ev2_reader_first_step(cipher,
                                      crypto::Byte_view(challenge.data(), challenge.size() - 2),
                                      rnd_a, auth, answer)) {
        throw Usage_error("authenticating: the tag's challenge is not 16 bytes");
    }
    const std::vector<std::uint8_t> reply = exchange(
        link_, "authenticating with key " + std::to_string(key_no), native_apdu(0xAF, answer));
    if (reply.size() == 2 && reply[0] == 0x91 && reply[1] == 0xAE) {
        return false;
    }
    if (reply.size() != 34 || reply[32] != 0x91 || reply[33] != 0x00) {
        throw Usage_error(
            "authenticating with key " + std::to_string(key_no) + ": the tag answered " +
            upper_hex(crypto::Byte_view(reply).last(std::min<std::size_t>(2, reply.size()))));
    }
    if (crypto::ev2_reader_last_step(cipher, crypto::Byte_view(reply.data(), 32), auth, key_no,
                                     session_.emplace())) {
        session_.reset();
        return false;
    }
    return true;
}

crypto::Secret_bytes Tag_reader::command(const std::string& step, std::uint8_t ins,
                                         crypto::Byte_view header, crypto::Byte_view data,
                                         Comm_mode mode, bool ends_session) {
    if (!session_) {
        throw Usage_error(step + ": no session (authenticate first)");
    }
    crypto::Ev2_session& s = *session_;
    std::vector<std::uint8_t> body(header.begin(), header.end());
    std::vector<std::uint8_t> payload(data.begin(), data.end());
    if (mode == Comm_mode::full && !data.empty()) {
        payload = crypto::ev2_encrypt_command(s, data);
    }
    body.insert(body.end(), payload.begin(), payload.end());
    if (mode != Comm_mode::plain) {
        crypto::Sdm_mac_bytes mac;
        crypto::ev2_command_mac(s, ins, header, payload, mac);
        body.insert(body.end(), mac.data(), mac.data() + mac.size());
    }
    const std::vector<std::uint8_t> answer = transmit(step, native_apdu(ins, body), 0x9100);
    if (ends_session) {
        session_.reset();
        return {};
    }
    crypto::Byte_view got(answer.data(), answer.size() - 2);
    if (mode == Comm_mode::plain) {
        ++s.counter;
        return {got.begin(), got.end()};
    }
    if (got.size() < crypto::truncated_mac_size) {
        throw Usage_error(step + ": the answer has no MAC");
    }
    const crypto::Byte_view response = got.first(got.size() - crypto::truncated_mac_size);
    crypto::Sdm_mac_bytes expected;
    crypto::ev2_response_mac(s, answer[answer.size() - 1], response, expected);
    if (!crypto::mac_equal(expected, got.last(crypto::truncated_mac_size))) {
        session_.reset();
        throw Usage_error(step + ": the answer's MAC is wrong");
    }
    crypto::Secret_bytes plain(response.begin(), response.end());
    if (mode == Comm_mode::full && !response.empty() &&
        crypto::ev2_decrypt_response(s, response, plain)) {
        session_.reset();
        throw Usage_error(step + ": the answer does not decrypt");
    }
    ++s.counter;
    return plain;
}

std::vector<std::uint8_t> Tag_reader::read_ndef_file() {
    select_application();
    static constexpr std::array<std::uint8_t, 7> select_ndef{0x00, 0xA4, 0x00, 0x0C,
                                                             0x02, 0xE1, 0x04};
    transmit("selecting the NDEF file", select_ndef, 0x9000);
    static constexpr std::array<std::uint8_t, 5> read{0x00, 0xB0, 0x00, 0x00, 0x00};
    std::vector<std::uint8_t> file = transmit("reading the NDEF file", read, 0x9000);
    file.resize(file.size() - 2);
    return file;
}

std::string Tag_reader::read_url() {
    return parse_ndef_uri("the NDEF file", read_ndef_file()).url;
}

int run_readers() {
    std::string text;
    for (const std::string& reader : pcsc_readers()) {
        text += printable_text(reader) + "\n";
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written ? 0 : 2;
}
