// The card cryptography on arbitrary key, data, session vector and MAC
// lengths: it never crashes, fails exactly when a key is not 16, 24 or 32
// bytes or a length contract is broken, and otherwise agrees with OpenSSL.
// LRP likewise, against a transcription over OpenSSL's AES.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cli/check_cmac.hpp"
#include "crypto/aes_decrypt_cmac.hpp"
#include "crypto/lrp.hpp"
#include "fuzz/fuzz_check.hpp"
#include "oracle/lrp_transcription.hpp"
#include "oracle/openssl_oracle.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Splits the input into fields; past the end it yields zeros.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    Bytes bytes(std::size_t n) {
        Bytes out(n);
        std::generate(out.begin(), out.end(), [this] { return byte(); });
        return out;
    }

    // Mostly the length the contract asks for, sometimes any length, so that
    // both the checks and the computations get exercised.
    std::size_t length(std::size_t usual, std::size_t any_below) {
        const std::uint8_t choice = byte();
        return choice < 192 ? usual : choice % any_below;
    }

    std::size_t key_length() {
        const std::uint8_t choice = byte();
        static constexpr std::size_t sizes[] = {16, 24, 32};
        return choice < 192 ? sizes[choice % 3] : choice % 40;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

bool valid_key(const Bytes& key) {
    return key.size() == 16 || key.size() == 24 || key.size() == 32;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const std::size_t key_size = in.key_length();
    const std::size_t p_size = in.length(16, 40);
    const std::size_t mac_key_size = in.key_length();
    const std::size_t sv2_size = in.length(16, 40);
    const std::size_t c_size = in.length(8, 24);
    const std::size_t uid_size = in.length(7, 12);
    const std::size_t ctr_size = in.length(3, 8);
    const Bytes key = in.bytes(key_size);
    const Bytes p = in.bytes(p_size);
    const Bytes mac_key = in.bytes(mac_key_size);
    const Bytes sv2 = in.bytes(sv2_size);
    const Bytes c = in.bytes(c_size);
    const Bytes uid = in.bytes(uid_size);
    const Bytes ctr = in.bytes(ctr_size);

    const crypto::Decrypted decrypted = crypto::Aes_decrypt(key, p);
    require(decrypted.error.has_value() == (!valid_key(key) || p.size() != 16),
            "Aes_decrypt fails exactly on a bad key or block length");
    if (!decrypted.error) {
        require(Bytes(decrypted.dec_p.begin(), decrypted.dec_p.end()) ==
                    oracle::aes_cbc_decrypt(key, p),
                "Aes_decrypt agrees with OpenSSL");
    }

    const crypto::Cmac_verdict verdict = crypto::Aes_cmac(mac_key, sv2, c);
    require(verdict.error.has_value() == !valid_key(mac_key),
            "Aes_cmac fails exactly on a bad key length");
    require(!(verdict.error && verdict.valid), "no verdict with an error");
    if (!verdict.error) {
        const Bytes expected = oracle::sdm_mac(mac_key, sv2);
        require(verdict.valid == (c == expected), "Aes_cmac agrees with OpenSSL");
        require(crypto::Aes_cmac(mac_key, sv2, expected).valid, "Aes_cmac accepts OpenSSL's MAC");
    }

    const crypto::Cmac_verdict checked = check_cmac(uid, ctr, mac_key, c);
    require(checked.error.has_value() == (uid.size() < 7 || ctr.size() < 3 || !valid_key(mac_key)),
            "check_cmac fails exactly on short inputs or a bad key length");
    require(!(checked.error && checked.valid), "no verdict with an error");
    if (!checked.error) {
        const Bytes expected = oracle::sdm_mac(mac_key, oracle::session_vector(uid, ctr));
        require(checked.valid == (c == expected), "check_cmac agrees with OpenSSL");
        require(check_cmac(uid, ctr, mac_key, expected).valid, "check_cmac accepts OpenSSL's MAC");
    }

    // LRP costs a hundred times more per input: one input in eight takes it,
    // so the AES paths keep their pace.
    if (in.byte() % 8 != 7) {  // past the end of the input, zeros: no LRP
        return 0;
    }
    const Bytes lrp_key = in.bytes(in.length(16, 24));
    crypto::Lrp_key lrp;
    const crypto::Maybe_error lrp_error = lrp.set_key(lrp_key);
    require(lrp_error.has_value() == (lrp_key.size() != 16),
            "LRP fails exactly on a bad key length");
    if (!lrp_error) {
        const oracle::lrp::Tables tables = oracle::lrp::tables(lrp_key);
        const std::size_t uk = in.byte() % 4;
        const Bytes message = in.bytes(in.byte() % 40);
        crypto::Block tag{};
        lrp.cmac(message, tag);
        require(Bytes(tag.begin(), tag.end()) == oracle::lrp::cmac(tables, message),
                "CMAC_LRP agrees with the transcription");
        const Bytes x = in.bytes(in.byte() % 17);
        crypto::Block y{};
        lrp.eval(uk, x, true, y);
        require(Bytes(y.begin(), y.end()) == oracle::lrp::eval(tables, uk, x, true),
                "EvalLRP agrees with the transcription");
        const Bytes counter = in.bytes(1 + in.byte() % 8);
        const std::size_t plain_blocks = in.byte() % 3U;
        const Bytes plain = in.bytes(16 * plain_blocks);
        Bytes r = counter;
        Bytes encrypted(plain.size());
        lrp.lricb_encrypt(uk, r, plain, encrypted);
        require(encrypted == oracle::lrp::lricb_encrypt(tables, uk, counter, plain),
                "LRICB agrees with the transcription");
        r = counter;
        Bytes decrypted_again(plain.size());
        lrp.lricb_decrypt(uk, r, encrypted, decrypted_again);
        require(decrypted_again == plain, "LRICB decrypts what it encrypts");
    }
    return 0;
}
