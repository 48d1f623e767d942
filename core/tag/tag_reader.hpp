#pragma once

// The reader's side of an NTAG 424 DNA over a card link: the application
// selected, AuthenticateEV2First, commands in CommMode.Plain, MAC and Full
// with their answers checked, and the NDEF file read as a phone reads it.
// Every answer's length and status word is checked before any of it is
// used: an answer without a status word, with another status, with more or
// fewer bytes than the command gives, or whose MAC or padding is wrong is a
// Usage_error naming the step, the command and what was wrong, and ends the
// session.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/usage_error.hpp"
#include "core/layout/tag_settings.hpp"
#include "core/tag/card_link.hpp"
#include "crypto/card_data.hpp"
#include "crypto/secure_session.hpp"

// A tag that answers an LRP authentication as a tag in AES mode does.
struct Tag_in_aes_mode : Usage_error {
    using Usage_error::Usage_error;
};

enum class Comm_mode : std::uint8_t { plain = 0, mac = 1, full = 3 };

// The mode of a file's FileOption bits 1-0 (00 and 10 are both plain).
Comm_mode comm_mode_of(std::uint8_t bits);

// GetVersion's three parts as the tag answers them: hardware and software
// (vendor, type, subtype, major and minor version, storage size, protocol),
// then the UID, batch and production date (14 bytes, 15 with a FabKeyID).
struct Tag_version {
    std::array<std::uint8_t, 7> hardware{};
    std::array<std::uint8_t, 7> software{};
    std::vector<std::uint8_t> production;
    crypto::Uid uid{};
};

// A native command's answer outside a session: its data and status word.
struct Plain_answer {
    std::vector<std::uint8_t> data;
    std::uint16_t status = 0;
};

class Tag_reader {
public:
    // Sessions in the tag's mode: EV2 for a tag in AES mode, LRP for one
    // switched to LRP.
    explicit Tag_reader(Card_link& link, crypto::Sdm_mode mode = crypto::Sdm_mode::aes)
        : link_(link), mode_(mode) {}

    // The application; a session goes on across it, as on the tag. Sent
    // only when the reader is not there already.
    void select_application();
    // The application alone, for a reader that authenticates next: the
    // authentication (passed or refused) ends any session another process
    // left on the tag, so the PICC level is not gone through.
    void enter_application();
    void select_picc_level();
    // The UID GetVersion tells: plain, or in a session MACed and counted
    // (taken also from a tag that answers it plain there).
    crypto::Uid version_uid();
    Tag_version get_version();
    // A native command in CommMode.Plain outside any session (GetFileSettings,
    // GetKeyVersion, GetFileCounters, Read_Sig where they are free): its
    // answer of at most most bytes, whatever its status word, which is the
    // caller's to judge. A link that fails is a Usage_error.
    Plain_answer plain_command(const std::string& step, std::uint8_t ins, crypto::Byte_view data,
                               std::size_t most);
    // False when the tag holds another key (91AE). A tag in the other mode
    // is a Usage_error saying so.
    bool authenticate(std::uint8_t key_no, const crypto::Secret_block& key);
    // A native command in the session; the answer's data, its MAC checked
    // and in Full mode decrypted. Usage_error naming step and status word.
    // A session whose command counter is at its last value sends nothing
    // more: the next command's counter would repeat one of the session's.
    crypto::Secret_bytes command(const std::string& step, std::uint8_t ins,
                                 crypto::Byte_view header, crypto::Byte_view data, Comm_mode mode,
                                 bool ends_session = false);
    // The key of the session open now, if one is.
    [[nodiscard]] std::optional<std::uint8_t> session_key() const;
    // GetCardUID in the session: the 7-byte UID.
    crypto::Uid card_uid();
    // GetFileSettings of the file in the session, parsed whole.
    Read_back_settings file_settings(std::uint8_t file_no);
    // The NDEF file as a phone reads it (ISO commands, no session), and the
    // URL its record holds.
    std::vector<std::uint8_t> read_ndef_file();
    std::string read_url();

private:
    struct Answer {
        std::vector<std::uint8_t> data;  // without the status word
        std::uint16_t status = 0;
    };
    // The answer, refused when it has no status word or more than most
    // bytes of data.
    Answer exchange(const std::string& step, crypto::Byte_view apdu, std::size_t most);
    // The same, refused when the status is not the one expected.
    Answer transmit(const std::string& step, crypto::Byte_view apdu, std::uint16_t expected,
                    std::size_t most);
    void check_status(const std::string& step, crypto::Byte_view apdu, std::uint16_t status,
                      std::uint16_t expected);
    // A session command's answer checked for its MAC, and in Full mode
    // decrypted.
    crypto::Secret_bytes session_answer(const std::string& step, crypto::Byte_view apdu,
                                        const Answer& answer, Comm_mode mode);
    // The session ended and the step refused.
    [[noreturn]] void refuse(const std::string& step, crypto::Byte_view apdu,
                             const std::string& why);
    bool authenticate_lrp(std::uint8_t key_no, const crypto::Secret_block& key);
    // A select by name or ID, what it selects known only once the tag took it.
    enum class Selected : std::uint8_t { unknown, picc, application, ndef_file };
    void select(const std::string& step, crypto::Byte_view apdu, Selected selects);
    Card_link& link_;
    crypto::Sdm_mode mode_;
    std::optional<crypto::Secure_session> session_;
    std::uint8_t session_key_ = 0;
    bool left_any_session_ = false;  // the PICC level selected, or an authentication sent
    Selected selected_ = Selected::unknown;
};
