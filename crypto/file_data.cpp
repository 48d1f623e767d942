#include "crypto/file_data.hpp"

#include "crypto/types.hpp"

#include <nettle/cbc.h>

#include <algorithm>
#include <string>

namespace crypto {
Maybe_error check_file_data_size(std::size_t size) {
    if (size == 0 || size % block_size != 0) {
        return Error{"invalid file data size " + std::to_string(size) +
                     " bytes, expected a non-zero multiple of 16"};
    }
    return std::nullopt;
}

Block aes_file_data_iv(const Aes_cipher& session_enc_key, const Counter_bytes& counter) {
    Block input{};
    std::copy(counter.begin(), counter.end(), input.begin());
    Block iv{};
    session_enc_key.function()(session_enc_key.context(), iv.size(), iv.data(), input.data());
    return iv;
}

File_data aes_encrypt_file_data(const Aes_cipher& session_enc_key, const Counter_bytes& counter,
                                Byte_view plain) {
    File_data result;
    if (auto error = check_file_data_size(plain.size())) {
        result.error = std::move(error);
        return result;
    }
    const Vector_register_guard registers;
    Block iv = aes_file_data_iv(session_enc_key, counter);
    result.bytes.resize(plain.size());
    cbc_encrypt(session_enc_key.context(), session_enc_key.function(), block_size, iv.data(),
                plain.size(), result.bytes.data(), plain.data());
    return result;
}

File_data aes_decrypt_file_data(const Aes_cipher& session_enc_key,
                                const Aes_cipher& session_dec_key, const Counter_bytes& counter,
                                Byte_view encrypted) {
    File_data result;
    if (auto error = check_file_data_size(encrypted.size())) {
        result.error = std::move(error);
        return result;
    }
    const Vector_register_guard registers;
    Block iv = aes_file_data_iv(session_enc_key, counter);
    result.bytes.resize(encrypted.size());
    cbc_decrypt(session_dec_key.context(), session_dec_key.function(), block_size, iv.data(),
                encrypted.size(), result.bytes.data(), encrypted.data());
    return result;
}

}  // namespace crypto
