// sdm-check: checks one read of an NTAG 424 DNA tag's Secure Dynamic
// Messaging: decrypts the PICC data p, shows the UID and read counter, and
// verifies the truncated SDM MAC c. Exit status 0 only when the MAC validates.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "cli/check_cmac.hpp"
#include "codec/hex.hpp"
#include "crypto/aes_decrypt_cmac.hpp"
#include "crypto/card_data.hpp"

namespace {

constexpr std::size_t p_size = crypto::block_size;
constexpr std::size_t c_size = crypto::truncated_mac_size;
constexpr crypto::Mirror both{true, true};  // the only card data layout this command reads

// Writes one line: the pieces joined by single spaces.
void print_line(std::initializer_list<std::string_view> pieces) {
    std::string line;
    for (const std::string_view piece : pieces) {
        if (!line.empty()) {
            line += ' ';
        }
        line += piece;
    }
    line += '\n';
    // A failed write is caught once, at exit, from the stream's error flag.
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stdout));
}

int fail(std::string_view message) {
    print_line({message});
    return EXIT_FAILURE;
}

int fail(std::string_view message, const crypto::Error& error) {
    print_line({message, error.text});
    return EXIT_FAILURE;
}

// The last step: the MAC of the UID and counter under the file read key,
// against c.
int check_read_mac(crypto::Byte_view uid, crypto::Byte_view ctr, std::string_view aes_cmac_key_hex,
                   crypto::Byte_view c) {
    const Hex_decoded aes_cmac_key = hex_decode(aes_cmac_key_hex);
    if (aes_cmac_key.error) {
        return fail("ERROR: aes_cmac_key is not valid hex", *aes_cmac_key.error);
    }
    const crypto::Cmac_verdict verdict = check_cmac(uid, ctr, aes_cmac_key.bytes, c);
    if (verdict.error) {
        return fail("ERROR: check_cmac() returned an error", *verdict.error);
    }
    if (!verdict.valid) {
        return fail("ERROR: cmac incorrect");
    }
    print_line({"cmac validates ok"});
    return EXIT_SUCCESS;
}

int run(std::span<char* const> args) {
    print_line({"-- kestrune crypto test vectors --"});
    print_line({});

    if (args.size() != 4) {
        return fail("error: should have arguments for: p c aes_decrypt_key aes_cmac_key");
    }
    const std::string_view p_hex = args[0];
    const std::string_view c_hex = args[1];
    const std::string_view aes_decrypt_key_hex = args[2];
    const std::string_view aes_cmac_key_hex = args[3];

    // Echoed as typed, before any check; the keys are never shown.
    print_line({"p = ", p_hex});
    print_line({"c = ", c_hex});
    print_line({});

    const Hex_decoded p = hex_decode(p_hex);
    if (p.error) {
        return fail("ERROR: p not valid hex", *p.error);
    }
    const Hex_decoded c = hex_decode(c_hex);
    if (c.error) {
        return fail("ERROR: c not valid hex", *c.error);
    }
    if (p.bytes.size() != p_size) {
        return fail("ERROR: p length not valid");
    }
    if (c.bytes.size() != c_size) {
        return fail("ERROR: c length not valid");
    }

    const Hex_decoded aes_decrypt_key = hex_decode(aes_decrypt_key_hex);
    if (aes_decrypt_key.error) {
        return fail("ERROR: DecodeString() returned an error", *aes_decrypt_key.error);
    }
    const crypto::Decrypted decrypted = crypto::Aes_decrypt(aes_decrypt_key.bytes, p.bytes);
    if (decrypted.error) {
        return fail("ERROR: Aes_decrypt() returned an error", *decrypted.error);
    }

    // PICC data: tag byte, 7-byte UID, 3-byte read counter (LSB first), padding.
    const crypto::Block& dec_p = decrypted.dec_p;
    if (dec_p[crypto::picc_tag_offset] != crypto::picc_data_tag(both)) {
        return fail("ERROR: decrypted data does not start with 0xC7 so is invalid");
    }
    const crypto::Byte_view uid =
        crypto::Byte_view(dec_p).subspan(crypto::picc_uid_offset, crypto::uid_size);
    const crypto::Byte_view ctr =
        crypto::Byte_view(dec_p).subspan(crypto::picc_counter_offset(both), crypto::counter_size);
    print_line({"decrypted card data : uid", hex_encode(uid), ", ctr", hex_encode(ctr)});

    return check_read_mac(uid, ctr, aes_cmac_key_hex, c.bytes);
}

}  // namespace

int main(int argc, char** argv) {
    // argc may be 0 when a program is started with an empty argument list.
    const std::span<char* const> args =
        argc > 0 ? std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1))
                 : std::span<char* const>();
    const int status = run(args);
    // A verdict that could not be written out is no success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return EXIT_FAILURE;
    }
    return status;
}
