#include "crypto/key_sizes.hpp"

#include <string>

namespace crypto {

Maybe_error check_aes_key_size(std::size_t size) {
    if (size == 16 || size == 24 || size == 32) {
        return std::nullopt;
    }
    return Error{"invalid AES key size " + std::to_string(size) + " bytes, expected 16, 24 or 32"};
}

Maybe_error check_lrp_key_size(std::size_t size) {
    if (size == lrp_key_size) {
        return std::nullopt;
    }
    return Error{"invalid LRP key size " + std::to_string(size) + " bytes, expected 16"};
}

Maybe_error check_an10922_master_size(std::size_t size) {
    if (size == 16 || size == 24 || size == 32) {
        return std::nullopt;
    }
    return Error{"invalid AN10922 master key size " + std::to_string(size) +
                 " bytes, expected 16, 24 or 32 (AES-128, AES-192, AES-256)"};
}

Maybe_error check_key_size(Sdm_mode mode, std::size_t size) {
    return mode == Sdm_mode::lrp ? check_lrp_key_size(size) : check_aes_key_size(size);
}

}  // namespace crypto
