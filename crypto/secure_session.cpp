#include "crypto/secure_session.hpp"

namespace crypto {

Lrp_session& Secure_session::lrp() {
    if (!lrp_) {
        lrp_.emplace();
    }
    return *lrp_;
}

std::uint16_t Secure_session::counter() const {
    return lrp_ ? lrp_->counter : ev2_.counter;
}

void Secure_session::count_command() {
    ++(lrp_ ? lrp_->counter : ev2_.counter);
}

std::uint8_t Secure_session::key_no() const {
    return lrp_ ? lrp_->key_no : ev2_.key_no;
}

void Secure_session::command_mac(std::uint8_t command, Byte_view header, Byte_view data,
                                 Sdm_mac_bytes& mac) const {
    if (lrp_) {
        lrp_command_mac(*lrp_, command, header, data, mac);
    } else {
        ev2_command_mac(ev2_, command, header, data, mac);
    }
}

void Secure_session::response_mac(std::uint8_t status, Byte_view data, Sdm_mac_bytes& mac) const {
    if (lrp_) {
        lrp_response_mac(*lrp_, status, data, mac);
    } else {
        ev2_response_mac(ev2_, status, data, mac);
    }
}

std::vector<std::uint8_t> Secure_session::encrypt_command(Byte_view plain) {
    return lrp_ ? lrp_encrypt(*lrp_, plain) : ev2_encrypt_command(ev2_, plain);
}

std::vector<std::uint8_t> Secure_session::encrypt_response(Byte_view plain) {
    return lrp_ ? lrp_encrypt(*lrp_, plain) : ev2_encrypt_response(ev2_, plain);
}

Maybe_error Secure_session::decrypt_command(Byte_view encrypted, Secret_bytes& plain) {
    return lrp_ ? lrp_decrypt(*lrp_, encrypted, plain)
                : ev2_decrypt_command(ev2_, encrypted, plain);
}

Maybe_error Secure_session::decrypt_response(Byte_view encrypted, Secret_bytes& plain) {
    return lrp_ ? lrp_decrypt(*lrp_, encrypted, plain)
                : ev2_decrypt_response(ev2_, encrypted, plain);
}

}  // namespace crypto
