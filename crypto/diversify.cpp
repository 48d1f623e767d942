#include "crypto/diversify.hpp"

#include "crypto/key_sizes.hpp"

#include <nettle/cbc.h>
#include <nettle/cmac.h>
#include <nettle/memxor.h>

#include <algorithm>
#include <string>

#include "crypto/aes_cipher.hpp"

namespace crypto {

Maybe_error An10922_diversify(Byte_view master_key, Byte_view m, Secret_array<block_size>& key) {
    if (auto error = Check_an10922_master_size(master_key.size())) {
        return error;
    }
    if (m.empty() || m.size() > diversification_input_max) {
        return Error{"invalid diversification input size " + std::to_string(m.size()) +
                     " bytes, expected 1 to 31"};
    }
    const Vector_register_guard registers;
    Aes_cipher cipher;
    if (auto error = cipher.set_key(master_key, Aes_direction::encrypt)) {
        return error;
    }

    // K1 and K2 as Nettle's CMAC derives them.
    Wiped<cmac128_key> subkeys;
    cmac128_set_key(subkeys.get(), cipher.context(), cipher.function());

    // D = 01 || M, padded to two blocks; the last block takes K1 or K2.
    Secret_array<2 * block_size> d;
    d[0] = 0x01;
    std::copy(m.begin(), m.end(), d.data() + 1);
    const std::size_t length = 1 + m.size();
    const bool padded = length < d.size();
    if (padded) {
        d[length] = 0x80;
    }
    memxor(d.data() + block_size, padded ? subkeys->K2.b : subkeys->K1.b, block_size);

    // CBC with a zero IV over both blocks; the last one is the key.
    Secret_array<2 * block_size> out;
    Secret_array<block_size> iv;
    cbc_encrypt(cipher.context(), cipher.function(), block_size, iv.data(), d.size(), out.data(),
                d.data());
    std::copy_n(out.data() + block_size, block_size, key.data());
    return std::nullopt;
}

}  // namespace crypto
