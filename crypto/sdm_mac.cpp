#include "crypto/sdm_mac.hpp"

#include <cstdint>
#include <cstring>

#include "crypto/cmac.hpp"

namespace crypto {

void truncate_mac(std::span<const std::uint8_t, block_size> full_mac, Sdm_mac_bytes& mac) {
    for (std::size_t i = 0; i < mac.size(); ++i) {
        mac[i] = full_mac[2 * i + 1];
    }
}

void sdm_mac(const Aes_cipher& session_mac_key, Byte_view input, Sdm_mac_bytes& mac) {
    Secret_array<block_size> full;
    detail::cmac(session_mac_key, input, full.span());
    truncate_mac(full.span(), mac);
}

void sdm_mac(const Aes_cipher& session_mac_key, std::string_view input, Sdm_mac_bytes& mac) {
    sdm_mac(session_mac_key, ascii_bytes(input), mac);
}

Byte_view ascii_bytes(std::string_view text) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): char and uint8_t alias
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool mac_equal(const Sdm_mac_bytes& expected, Byte_view given) {
    // The length is public; the bytes are compared in constant time so that a
    // mismatch does not tell how many leading bytes were right. Eight bytes
    // are one word: a single XOR compares them all, with no loop to leave
    // early (and a tenth of what a call to memeql_sec costs a read).
    static_assert(truncated_mac_size == sizeof(std::uint64_t));
    if (given.size() != expected.size()) {
        return false;
    }
    std::uint64_t ours = 0;
    std::uint64_t theirs = 0;
    std::memcpy(&ours, expected.data(), sizeof ours);
    std::memcpy(&theirs, given.data(), sizeof theirs);
    return (ours ^ theirs) == 0;
}

}  // namespace crypto
