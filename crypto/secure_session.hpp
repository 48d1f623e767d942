#pragma once

// One authenticated session of either kind, as commands use it: an EV2
// session of a tag in AES mode, or an LRP session of a tag switched to LRP.
// Both count commands and MAC them over the same input; they differ in the
// MAC (CMAC or CMAC_LRP) and in CommMode.Full (CBC under a per-command IV,
// or LRICB under the encryption counter that runs across the session).

#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/lrp_secure_messaging.hpp"
#include "crypto/secure_messaging.hpp"
#include "crypto/types.hpp"

namespace crypto {

class Secure_session {
public:
    Secure_session() = default;
    Secure_session(const Secure_session&) = delete;
    Secure_session& operator=(const Secure_session&) = delete;
    Secure_session(Secure_session&&) = delete;
    Secure_session& operator=(Secure_session&&) = delete;
    ~Secure_session() = default;

    // The session of its kind, to be set up in place by an authentication;
    // lrp() makes the session an LRP one.
    Ev2_session& ev2() { return ev2_; }
    Lrp_session& lrp();
    [[nodiscard]] bool is_lrp() const { return lrp_.has_value(); }

    [[nodiscard]] std::uint16_t counter() const;
    void count_command();
    [[nodiscard]] std::uint8_t key_no() const;

    void command_mac(std::uint8_t command, Byte_view header, Byte_view data,
                     Sdm_mac_bytes& mac) const;
    void response_mac(std::uint8_t status, Byte_view data, Sdm_mac_bytes& mac) const;
    // Full mode's data; in LRP mode each advances the encryption counter.
    std::vector<std::uint8_t> encrypt_command(Byte_view plain);
    std::vector<std::uint8_t> encrypt_response(Byte_view plain);
    Maybe_error decrypt_command(Byte_view encrypted, Secret_bytes& plain);
    Maybe_error decrypt_response(Byte_view encrypted, Secret_bytes& plain);

private:
    Ev2_session ev2_;
    std::optional<Lrp_session> lrp_;
};

}  // namespace crypto
