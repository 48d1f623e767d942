#include "crypto/lrp_read.hpp"

#include <algorithm>
#include <string>

#include "crypto/types.hpp"

namespace crypto {
namespace {

constexpr std::array<std::uint8_t, 4> sv_prefix{0x00, 0x01, 0x00, 0x80};
constexpr std::array<std::uint8_t, 2> sv_suffix{0x1E, 0xE1};
static_assert(sv_prefix.size() + uid_size + counter_size + sv_suffix.size() == block_size);

constexpr std::size_t card_data_uk = 0;
constexpr std::size_t mac_uk = 0;
constexpr std::size_t file_data_uk = 1;

// The file data counter: SDMReadCtr, then three zero bytes.
std::array<std::uint8_t, 6> file_data_counter(const Counter_bytes& counter) {
    return {counter[0], counter[1], counter[2], 0, 0, 0};
}

}  // namespace

Maybe_error Lrp_read_keys::set_meta_key(Byte_view key) {
    auto error = meta_.set_key(key);
    has_meta_ = !error;
    return error;
}

Maybe_error Lrp_read_keys::set_file_key(Byte_view key) {
    auto error = file_.set_key(key);
    has_file_ = !error;
    if (has_file_) {
        // Every session vector begins with the same four bytes.
        file_.expect_cmac_prefix(sv_prefix);
    }
    return error;
}

Block lrp_session_vector(const Mirrored_values& values) {
    Block sv{};
    auto out = std::copy(sv_prefix.begin(), sv_prefix.end(), sv.begin());
    if (values.uid) {
        out = std::copy(values.uid->begin(), values.uid->end(), out);
    }
    if (values.counter) {
        std::copy(values.counter->begin(), values.counter->end(), out);
    }
    std::copy(sv_suffix.begin(), sv_suffix.end(), sv.end() - sv_suffix.size());
    return sv;
}

void lrp_session_key(const Lrp_read_keys& keys, const Mirrored_values& values, Secret_block& key) {
    keys.file_key().cmac(lrp_session_vector(values), key.span());
}

Lrp_picc lrp_encrypt_card_data(const Lrp_read_keys& keys, const Card_data& card, Byte_view padding,
                               const Picc_random& picc_random) {
    const Block plain = card_data_build(card, padding);
    Lrp_picc picc{};
    std::copy(picc_random.begin(), picc_random.end(), picc.begin());
    Picc_random counter = picc_random;
    keys.meta_key().lricb_encrypt(card_data_uk, counter, plain,
                                  std::span(picc).subspan(picc_random_size));
    return picc;
}

namespace {

File_data lrp_file_data(const Lrp_key& session, const Counter_bytes& counter, Byte_view data,
                        bool encrypt) {
    File_data result;
    if (auto error = check_file_data_size(data.size())) {
        result.error = std::move(error);
        return result;
    }
    auto r = file_data_counter(counter);
    result.bytes.resize(data.size());
    if (encrypt) {
        session.lricb_encrypt(file_data_uk, r, data, result.bytes);
    } else {
        session.lricb_decrypt(file_data_uk, r, data, result.bytes);
    }
    return result;
}

}  // namespace

File_data lrp_encrypt_file_data(const Lrp_key& session, const Counter_bytes& counter,
                                Byte_view plain) {
    return lrp_file_data(session, counter, plain, true);
}

File_data lrp_decrypt_file_data(const Lrp_key& session, const Counter_bytes& counter,
                                Byte_view encrypted) {
    return lrp_file_data(session, counter, encrypted, false);
}

void lrp_sdm_mac(const Lrp_key& session, Byte_view input, Sdm_mac_bytes& mac) {
    static_assert(mac_uk == 0, "CMAC_LRP runs under UK0");
    Secret_array<block_size> full;
    session.cmac(input, full.span());
    truncate_mac(full.span(), mac);
}

Block lrp_decrypt_card_data(const Lrp_read_keys& keys,
                            std::span<const std::uint8_t, lrp_picc_size> picc) {
    Picc_random counter{};
    std::copy_n(picc.begin(), picc_random_size, counter.begin());
    Block plain{};
    keys.meta_key().lricb_decrypt(card_data_uk, counter, picc.subspan(picc_random_size), plain);
    return plain;
}

}  // namespace crypto
