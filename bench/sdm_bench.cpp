// What one verification costs in the card cryptography, whole and step by
// step. Each iteration takes the next of a set of reads with distinct
// counters and padding, so nothing can be hoisted out of the loop.

#include <benchmark/benchmark.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/cmac.h>
#include <nettle/memops.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cli/check_cmac.hpp"
#include "core/layout/tag_settings.hpp"
#include "core/tag/soft_tag.hpp"
#include "core/tag/tag_state.hpp"
#include "crypto/aes_cipher.hpp"
#include "crypto/aes_decrypt_cmac.hpp"
#include "crypto/card_data.hpp"
#include "crypto/cmac.hpp"
#include "crypto/lrp_read.hpp"
#include "crypto/lrp_secure_messaging.hpp"
#include "crypto/read_flow.hpp"
#include "crypto/session_keys.hpp"
#include "sdm-vector/commands/verify.hpp"
#include "sdm_check.h"

namespace {

using crypto::Aes_cipher;
using crypto::Aes_direction;
using crypto::Block;
using crypto::block_size;

struct Read {
    Block p;                        // encrypted PICC data
    std::array<std::uint8_t, 8> c;  // the MAC the tag sends
    Block sv2;
};

constexpr std::size_t read_count = 1024;  // a power of two: cycling costs no division
constexpr crypto::Uid uid{0x04, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};

struct Reads {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 16> mac_key{};
    std::vector<Read> reads;
};

Block encrypt_block(const Aes_cipher& cipher, const Block& block) {
    Block out{};
    cipher.function()(cipher.context(), out.size(), out.data(), block.data());
    return out;
}

// Tag reads of one card: counter 0, 1, 2, ... with random padding.
const Reads& reads() {
    static const Reads set = [] {
        Reads s;
        std::mt19937 random(424);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same reads every run
        std::generate(s.key.begin(), s.key.end(),
                      [&] { return static_cast<std::uint8_t>(random()); });
        std::generate(s.mac_key.begin(), s.mac_key.end(),
                      [&] { return static_cast<std::uint8_t>(random()); });
        Aes_cipher encrypt;
        Aes_cipher mac;
        static_cast<void>(encrypt.set_key(s.key, Aes_direction::encrypt));
        static_cast<void>(mac.set_key(s.mac_key, Aes_direction::encrypt));
        const crypto::Mirror both{true, true};
        for (std::uint32_t counter = 0; counter < read_count; ++counter) {
            const crypto::Card_data card{both, uid, crypto::counter_from_value(counter)};
            std::vector<std::uint8_t> padding(crypto::card_data_padding_size(both));
            std::generate(padding.begin(), padding.end(),
                          [&] { return static_cast<std::uint8_t>(random()); });
            Read read{};
            read.p = encrypt_block(encrypt, crypto::card_data_build(card, padding));
            read.sv2 =
                crypto::session_vector(crypto::Session_purpose::mac, {card.uid, card.counter});
            Block ks{};
            crypto::detail::cmac(mac, read.sv2, ks);
            Aes_cipher session;
            static_cast<void>(session.set_key(ks, Aes_direction::encrypt));
            Block cm{};
            crypto::detail::cmac(session, {}, cm);
            for (std::size_t i = 0; i < read.c.size(); ++i) {
                read.c[i] = cm[2 * i + 1];
            }
            s.reads.push_back(read);
        }
        return s;
    }();
    return set;
}

// One whole verification as the command does it.
void BM_Verify(benchmark::State& state) {
    const Reads& set = reads();
    std::size_t next = 0;
    std::size_t valid = 0;
    for (auto _ : state) {
        const Read& read = set.reads[next++ % read_count];
        const crypto::Decrypted decrypted = crypto::Aes_decrypt(set.key, read.p);
        if (decrypted.error || decrypted.dec_p[crypto::picc_tag_offset] != crypto::picc_tag_both) {
            state.SkipWithError("card data did not decrypt");
            break;
        }
        const crypto::Byte_view dec_p(decrypted.dec_p);
        const crypto::Cmac_verdict verdict = check_cmac(
            dec_p.subspan(crypto::picc_uid_offset, crypto::uid_size),
            dec_p.subspan(crypto::picc_counter_offset({true, true}), crypto::counter_size),
            set.mac_key, read.c);
        valid += verdict.valid ? 1 : 0;
        benchmark::DoNotOptimize(valid);
    }
    if (valid != static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("a MAC did not validate");
    }
}
BENCHMARK(BM_Verify);

// The same verification on Nettle alone, with nothing cleared and no checks
// beyond the MAC compare: the floor BM_Verify is measured against.
// The MAC of a read on Nettle alone: SV2 from the decrypted card data, the
// session key as its CMAC under the file key, the CMAC of the empty input
// under that, truncated and compared.
bool bare_mac_matches(cmac_aes128_ctx& file, const Block& plain, const Read& read) {
    Block sv2{0x3C, 0xC3, 0x00, 0x01, 0x00, 0x80};
    std::copy_n(plain.begin() + 1, crypto::uid_size + crypto::counter_size, sv2.begin() + 6);
    cmac_aes128_update(&file, sv2.size(), sv2.data());
    Block session_key{};
    cmac_aes128_digest(&file, session_key.size(), session_key.data());
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): filled by the key set-up
    cmac_aes128_ctx session;
    cmac_aes128_set_key(&session, session_key.data());
    Block full{};
    cmac_aes128_digest(&session, full.size(), full.data());
    std::array<std::uint8_t, 8> mac{};
    for (std::size_t i = 0; i < mac.size(); ++i) {
        mac[i] = full[2 * i + 1];
    }
    return memeql_sec(mac.data(), read.c.data(), mac.size()) != 0;
}

void BM_VerifyBareNettle(benchmark::State& state) {
    const Reads& set = reads();
    std::size_t next = 0;
    std::size_t valid = 0;
    for (auto _ : state) {
        const Read& read = set.reads[next++ % read_count];
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): filled by the key set-up
        aes128_ctx meta;
        aes128_set_decrypt_key(&meta, set.key.data());
        Block iv{};
        Block plain{};
        cbc_decrypt(&meta, reinterpret_cast<nettle_cipher_func*>(aes128_decrypt), block_size,
                    iv.data(), block_size, plain.data(), read.p.data());
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): filled by the key set-up
        cmac_aes128_ctx file;
        cmac_aes128_set_key(&file, set.mac_key.data());
        valid += bare_mac_matches(file, plain, read) ? 1 : 0;
        benchmark::DoNotOptimize(valid);
    }
    if (valid != static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("a MAC did not validate");
    }
}
BENCHMARK(BM_VerifyBareNettle);

// The cryptography a batch read cannot avoid, on Nettle alone, with the meta
// and file keys set up once as a batch does: decrypt one block of card data,
// CMAC of SV2 under the file key, set up the session key, CMAC of the empty
// input. The floor of bench/batch.
void BM_BatchFloor(benchmark::State& state) {
    const Reads& set = reads();
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): filled by the key set-up
    aes128_ctx meta;
    aes128_set_decrypt_key(&meta, set.key.data());
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): as above
    cmac_aes128_ctx file;
    cmac_aes128_set_key(&file, set.mac_key.data());
    std::size_t next = 0;
    std::size_t valid = 0;
    for (auto _ : state) {
        const Read& read = set.reads[next++ % read_count];
        Block plain{};
        aes128_decrypt(&meta, block_size, plain.data(), read.p.data());  // CBC, zero IV
        valid += bare_mac_matches(file, plain, read) ? 1 : 0;
        benchmark::DoNotOptimize(valid);
    }
    if (valid != static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("a MAC did not validate");
    }
}
BENCHMARK(BM_BatchFloor);

void BM_DecryptCardData(benchmark::State& state) {
    const Reads& set = reads();
    std::size_t next = 0;
    for (auto _ : state) {
        const crypto::Decrypted decrypted =
            crypto::Aes_decrypt(set.key, set.reads[next++ % read_count].p);
        benchmark::DoNotOptimize(decrypted.dec_p);
    }
}
BENCHMARK(BM_DecryptCardData);

// Key set-up of the long-term MAC key and CMAC over SV2.
void BM_DeriveSessionKey(benchmark::State& state) {
    const Reads& set = reads();
    std::size_t next = 0;
    for (auto _ : state) {
        Aes_cipher mac;
        static_cast<void>(mac.set_key(set.mac_key, Aes_direction::encrypt));
        Block ks{};
        crypto::detail::cmac(mac, set.reads[next++ % read_count].sv2, ks);
        benchmark::DoNotOptimize(ks);
    }
}
BENCHMARK(BM_DeriveSessionKey);

// Key set-up of a session key and CMAC of the empty message.
void BM_SessionMac(benchmark::State& state) {
    const Reads& set = reads();
    std::size_t next = 0;
    for (auto _ : state) {
        // The session keys differ per read; any 16 varying bytes cost the same.
        Aes_cipher session;
        static_cast<void>(
            session.set_key(set.reads[next++ % read_count].p, Aes_direction::encrypt));
        Block cm{};
        crypto::detail::cmac(session, {}, cm);
        benchmark::DoNotOptimize(cm);
    }
}
BENCHMARK(BM_SessionMac);

// SV2, both CMACs, truncation and the constant-time compare.
void BM_CheckCmac(benchmark::State& state) {
    const Reads& set = reads();
    std::size_t next = 0;
    for (auto _ : state) {
        const Read& read = set.reads[next++ % read_count];
        const crypto::Cmac_verdict verdict =
            check_cmac(uid, crypto::Byte_view(read.sv2).subspan(block_size - crypto::counter_size),
                       set.mac_key, read.c);
        benchmark::DoNotOptimize(verdict.valid);
    }
}
BENCHMARK(BM_CheckCmac);

// LRP reads of one card: card data mirroring UID and counter, MAC over the
// empty input, counters 0, 1, 2, ...
struct Lrp_reads {
    std::array<std::uint8_t, 16> meta_key{};
    std::array<std::uint8_t, 16> file_key{};
    std::vector<crypto::Lrp_picc> picc;
    std::vector<std::array<std::uint8_t, 8>> mac;
};

const Lrp_reads& lrp_reads() {
    static const Lrp_reads set = [] {
        Lrp_reads s;
        std::mt19937 random(425);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same reads every run
        const auto fill = [&](auto& bytes) {
            std::generate(bytes.begin(), bytes.end(),
                          [&] { return static_cast<std::uint8_t>(random()); });
        };
        fill(s.meta_key);
        fill(s.file_key);
        crypto::Lrp_read_keys keys;
        static_cast<void>(keys.set_meta_key(s.meta_key));
        static_cast<void>(keys.set_file_key(s.file_key));
        const crypto::Mirror both{true, true};
        for (std::uint32_t counter = 0; counter < read_count; ++counter) {
            const crypto::Card_data card{both, uid, crypto::counter_from_value(counter)};
            std::vector<std::uint8_t> padding(crypto::card_data_padding_size(both));
            crypto::Picc_random picc_random{};
            fill(padding);
            fill(picc_random);
            s.picc.push_back(crypto::lrp_encrypt_card_data(keys, card, padding, picc_random));
            crypto::Secret_block key;
            crypto::lrp_session_key(keys, {card.uid, card.counter}, key);
            crypto::Lrp_key session;
            static_cast<void>(session.set_key(key));
            crypto::Sdm_mac_bytes mac;
            crypto::lrp_sdm_mac(session, {}, mac);
            std::array<std::uint8_t, 8> copy{};
            std::copy_n(mac.data(), mac.size(), copy.begin());
            s.mac.push_back(copy);
        }
        return s;
    }();
    return set;
}

// One whole LRP verification as `sdm-vector verify` does it: the tables of
// the meta and file keys, the card data, the session key and its table, the
// MAC. Counts the AES key schedules and blocks it takes.
void BM_VerifyLrp(benchmark::State& state) {
    const Lrp_reads& set = lrp_reads();
    std::size_t next = 0;
    std::size_t valid = 0;
    const crypto::Lrp_key::Work before = crypto::Lrp_key::work();
    for (auto _ : state) {
        const std::size_t i = next++ % read_count;
        crypto::Read_keys keys(crypto::Sdm_mode::lrp);
        static_cast<void>(keys.set_meta_key(set.meta_key));
        static_cast<void>(keys.set_file_key(set.file_key));
        crypto::Sdm_read read;
        read.picc = crypto::Byte_view(set.picc[i]);
        read.mac = set.mac[i];
        valid += crypto::verify_read(keys, read).valid() ? 1 : 0;
        benchmark::DoNotOptimize(valid);
    }
    const crypto::Lrp_key::Work after = crypto::Lrp_key::work();
    const auto per_verification = [&](std::size_t count) {
        return static_cast<double>(count) / static_cast<double>(state.iterations());
    };
    state.counters["key_schedules"] = per_verification(after.key_schedules - before.key_schedules);
    state.counters["blocks"] = per_verification(after.blocks - before.blocks);
    if (valid != static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("an LRP MAC did not validate");
    }
}
BENCHMARK(BM_VerifyLrp);

// An LRP session as a reader and a tag set it up, both ends in one process:
// AuthenticateLRPFirst, then one command in CommMode.Full (ChangeFileSettings'
// 15 bytes of AN12196's settings) with its MAC checked, and the tag's MACed
// answer checked. The static key's table is each end's once for all
// sessions. Counts the AES key schedules and blocks it takes.
void BM_LrpSessionCommand(benchmark::State& state) {
    crypto::Lrp_key key;
    static_cast<void>(key.set_key(std::array<std::uint8_t, 16>{}, 1));
    const Block rnd_a{0x74, 0xD7, 0xDF, 0x6A, 0x2C, 0xEC, 0x0B, 0x72};
    const Block rnd_b{0x56, 0x10, 0x9A, 0x31, 0x97, 0x7C, 0x85, 0x53};
    const std::array<std::uint8_t, 15> settings{0x40, 0x00, 0xE0, 0xC1, 0xF1, 0x21, 0x20, 0x00,
                                                0x00, 0x43, 0x00, 0x00, 0x43, 0x00, 0x00};
    const std::array<std::uint8_t, 1> header{0x02};
    std::size_t valid = 0;
    const crypto::Lrp_key::Work before = crypto::Lrp_key::work();
    for (auto _ : state) {
        crypto::Lrp_tag_auth tag_auth;
        tag_auth.rnd_b = rnd_b;
        tag_auth.ti = {0x58, 0xEE, 0x94, 0x24};
        tag_auth.pd_capabilities = crypto::lrp_capabilities_requested;
        tag_auth.pcd_capabilities = crypto::lrp_capabilities_requested;
        crypto::Lrp_reader_auth reader_auth;
        crypto::Lrp_session reader;
        crypto::Lrp_session tag;
        std::array<std::uint8_t, 32> answer{};
        std::array<std::uint8_t, 32> reply{};
        bool ok = !crypto::lrp_reader_first_step(key, crypto::lrp_tag_challenge(rnd_b), rnd_a,
                                                 reader_auth, reader, answer);
        ok = ok && !crypto::lrp_tag_answer(key, answer, tag_auth, tag, reply);
        ok = ok && !crypto::lrp_reader_last_step(reply, reader_auth, 0, reader);

        const std::vector<std::uint8_t> sent = crypto::lrp_encrypt(reader, settings);
        crypto::Sdm_mac_bytes mac;
        crypto::lrp_command_mac(reader, 0x5F, header, sent, mac);
        crypto::Sdm_mac_bytes expected;
        crypto::lrp_command_mac(tag, 0x5F, header, sent, expected);
        crypto::Secret_bytes plain;
        ok = ok && crypto::mac_equal(expected, mac) && !crypto::lrp_decrypt(tag, sent, plain);
        crypto::lrp_response_mac(tag, 0x00, {}, mac);
        crypto::lrp_response_mac(reader, 0x00, {}, expected);
        ok = ok && crypto::mac_equal(expected, mac);
        valid += ok ? 1 : 0;
        benchmark::DoNotOptimize(valid);
    }
    const crypto::Lrp_key::Work after = crypto::Lrp_key::work();
    const auto per_session = [&](std::size_t count) {
        return static_cast<double>(count) / static_cast<double>(state.iterations());
    };
    state.counters["key_schedules"] = per_session(after.key_schedules - before.key_schedules);
    state.counters["blocks"] = per_session(after.blocks - before.blocks);
    if (valid != static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("an LRP session did not agree");
    }
}
BENCHMARK(BM_LrpSessionCommand)->Unit(benchmark::kMicrosecond);

// verify --explain --json on a read that fails, with a URL of 200
// characters: the check, then every alternative of the diagnosis (keys,
// factory keys, each of the 164 starts of the MAC window before the MAC,
// case, diversification), and the JSON.
void BM_DiagnoseFailingRead(benchmark::State& state) {
    Verify_options options;
    options.meta_key = Key_text("00112233445566778899AABBCCDDEEFF");
    options.file_key = Key_text("F0E1D2C3B4A5968778695A4B3C2D1E0F");
    options.explain = true;
    options.json = true;
    const std::string query =
        "?picc_data=BEA3FD92EFEA076460A3FB95C4EAC534&enc=CB0454BAB913DFFA70970478E0A99917&cmac=";
    std::string url = "https://tags.example.com/products/serial-numbers/check/";
    url.append(200 - url.size() - query.size() - 16, 'x');
    url += query + "0000000000000000";
    options.url = url;
    std::size_t failing = 0;
    for (auto _ : state) {
        const Command_output output = run_verify(options);
        failing += output.status == 1 ? 1 : 0;
        benchmark::DoNotOptimize(output.text.data());
    }
    state.counters["url_characters"] = static_cast<double>(url.size());
    if (failing != static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("the read did not fail as it should");
    }
}
BENCHMARK(BM_DiagnoseFailingRead)->Unit(benchmark::kMicrosecond);

// The same for the longest URL a command line takes (128 KiB) in LRP mode:
// the diagnosis tries only the MAC windows a tag can have (those that start
// at most 256 characters before the MAC), so this stays far below a second.
void BM_DiagnoseLongLrpUrl(benchmark::State& state) {
    Verify_options options;
    options.meta_key = Key_text("00112233445566778899AABBCCDDEEFF");
    options.file_key = Key_text("F0E1D2C3B4A5968778695A4B3C2D1E0F");
    options.explain = true;
    options.json = true;
    const std::string query = "?picc_data=" + std::string(48, 'A') + "&cmac=";
    std::string url = "https://tags.example.com/";
    url.append(std::size_t{128} * 1024 - url.size() - query.size() - 16, 'x');
    url += query + "0000000000000000";
    options.url = url;
    for (auto _ : state) {
        const Command_output output = run_verify(options);
        benchmark::DoNotOptimize(output.text.data());
    }
    state.counters["url_characters"] = static_cast<double>(url.size());
}
BENCHMARK(BM_DiagnoseLongLrpUrl)->Unit(benchmark::kMillisecond);

}  // namespace

// The C library, keys set up once: one sdm_verify_url a read, as a back-end
// calls it, and one sdm_verify_lines for 1,024 reads (a figure a read).
struct C_reads {
    std::string meta_hex;
    std::string file_hex;
    std::vector<std::string> urls;
    std::string lines;
};

const C_reads& c_reads() {
    static const C_reads set = [] {
        const Reads& reads_set = reads();
        C_reads c;
        const auto hex = [](crypto::Byte_view bytes) {
            static constexpr char digits[] = "0123456789ABCDEF";
            std::string text;
            for (const std::uint8_t byte : bytes) {
                text += digits[byte >> 4U];
                text += digits[byte & 0x0FU];
            }
            return text;
        };
        c.meta_hex = hex(reads_set.key);
        c.file_hex = hex(reads_set.mac_key);
        for (const Read& read : reads_set.reads) {
            c.urls.push_back("https://t.example/?p=" + hex(read.p) + "&c=" + hex(read.c));
            c.lines += c.urls.back() + "\n";
        }
        return c;
    }();
    return set;
}

// With the tags' template, a read of card data and a MAC alone is checked in
// one go; without it, by its parameters' names.
sdm_keys* c_keys(const char* url_template = nullptr) {
    sdm_key_options options{};
    options.meta_key = c_reads().meta_hex.c_str();
    options.file_key = c_reads().file_hex.c_str();
    options.url_template = url_template;
    sdm_keys* keys = nullptr;
    sdm_error error{};
    return sdm_keys_new(&options, &keys, &error) == SDM_OK ? keys : nullptr;
}

void verify_urls(benchmark::State& state, const char* url_template) {
    const C_reads& set = c_reads();
    sdm_keys* keys = c_keys(url_template);
    sdm_result* result = sdm_result_new();
    sdm_error error{};
    std::size_t next = 0;
    std::size_t valid = 0;
    for (auto _ : state) {
        const std::string& url = set.urls[next++ % read_count];
        valid += sdm_verify_url(keys, url.data(), url.size(), 0, result, &error) == SDM_OK ? 1 : 0;
        benchmark::DoNotOptimize(valid);
    }
    sdm_result_free(result);
    sdm_keys_free(keys);
    if (valid != static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("a read did not verify");
    }
}
void BM_CVerifyUrl(benchmark::State& state) {
    verify_urls(state, nullptr);
}
BENCHMARK(BM_CVerifyUrl);

void BM_CVerifyUrlTemplate(benchmark::State& state) {
    verify_urls(state, "https://t.example/?p={picc}&c={mac}");
}
BENCHMARK(BM_CVerifyUrlTemplate);

void BM_CVerifyLines(benchmark::State& state) {
    const C_reads& set = c_reads();
    sdm_keys* keys = c_keys();
    sdm_error error{};
    bool all_valid = true;
    for (auto _ : state) {
        char* json = nullptr;
        std::size_t size = 0;
        all_valid = sdm_verify_lines(keys, set.lines.data(), set.lines.size(), &json, &size,
                                     &error) == SDM_OK &&
                    all_valid;
        sdm_free(json);
    }
    sdm_keys_free(keys);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(read_count));
    state.counters["ns_a_read"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(read_count),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (!all_valid) {
        state.SkipWithError("a read did not verify");
    }
}
BENCHMARK(BM_CVerifyLines);

// A phone's tap on the software tag, through its answer function alone:
// select the application, the CC and its 15 bytes, the NDEF file, NLEN (Le
// 02) and the body, mirrored (card data encrypted, the MAC) on the first
// read of the tap. The state's save after the tap is not in it. Argument
// 0: a tag in AES mode; 1: one switched to LRP (48-digit card data, an LRP
// MAC).
void BM_SoftTagTap(benchmark::State& state) {
    const bool lrp = state.range(0) == 1;
    Tag_state tag_state;
    factory_tag(crypto::Uid{0x04, 0xDE, 0x5F, 0x1E, 0xAC, 0xC0, 0x40}, tag_state);
    tag_state.configuration.lrp = lrp;
    Tag_file& ndef = *tag_state.file_numbered(2);
    const std::string url =
        "\x04t.example/tap?p=" + std::string(lrp ? 48 : 32, '0') + "&c=0000000000000000";
    ndef.data[1] = static_cast<std::uint8_t>(url.size() + 4);
    const std::array<std::uint8_t, 4> record{0xD1, 0x01, static_cast<std::uint8_t>(url.size()),
                                             0x55};
    std::copy(record.begin(), record.end(), ndef.data.begin() + 2);
    std::copy(url.begin(), url.end(), ndef.data.begin() + 6);
    // PICCData at 23, the MAC after it (58, or 74 in LRP mode) over nothing:
    // AN12196's shape.
    const std::uint8_t mac_at = lrp ? 0x4A : 0x3A;
    ndef.settings =
        parse_change_file_settings("settings", {0x40, 0x00, 0xE0, 0xC1, 0xF1, 0x21, 0x17, 0x00,
                                                0x00, mac_at, 0x00, 0x00, mac_at, 0x00, 0x00})
            .settings;
    Soft_tag tag(tag_state);
    const std::vector<std::vector<std::uint8_t>> tap{
        {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00},
        {0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x03},
        {0x00, 0xB0, 0x00, 0x00, 0x0F},
        {0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x04},
        {0x00, 0xB0, 0x00, 0x00, 0x02},
        {0x00, 0xB0, 0x00, 0x02, 0x00},
    };
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& apdu : tap) {
            bytes += tag.answer(apdu).size();
        }
        if (ndef.sdm_counter > 0xFFFF00) {
            ndef.sdm_counter = 0;
        }
        benchmark::DoNotOptimize(bytes);
    }
    if (ndef.sdm_counter == 0 || !tag.take_changed()) {
        state.SkipWithError("the taps were not counted");
    }
}
BENCHMARK(BM_SoftTagTap)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
