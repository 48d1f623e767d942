#pragma once

// The reader's side of an NTAG 424 DNA over a card link: the application
// selected, AuthenticateEV2First, commands in CommMode.Plain, MAC and Full
// with their answers checked, and the NDEF file read as a phone reads it.
// Each failure names the step, the command and the status word.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/card_link.hpp"
#include "crypto/card_data.hpp"
#include "crypto/secure_messaging.hpp"

enum class Comm_mode : std::uint8_t { plain = 0, mac = 1, full = 3 };

class Tag_reader {
public:
    explicit Tag_reader(Card_link& link) : link_(link) {}

    void select_application();
    // The UID GetVersion tells before any authentication.
    crypto::Uid version_uid();
    // False when the tag holds another key (91AE).
    bool authenticate(std::uint8_t key_no, const crypto::Secret_block& key);
    // A native command in the session; the answer's data, its MAC checked
    // and in Full mode decrypted. Usage_error naming step and status word.
    crypto::Secret_bytes command(const std::string& step, std::uint8_t ins,
                                 crypto::Byte_view header, crypto::Byte_view data, Comm_mode mode,
                                 bool ends_session = false);
    // The NDEF file as a phone reads it (ISO commands, no session), and the
    // URL its record holds.
    std::vector<std::uint8_t> read_ndef_file();
    std::string read_url();

private:
    std::vector<std::uint8_t> transmit(const std::string& step, crypto::Byte_view apdu,
                                       std::uint16_t expected);
    Card_link& link_;
    std::optional<crypto::Ev2_session> session_;
};

// sdm-vector readers: the readers PC/SC lists, one a line.
int run_readers();
