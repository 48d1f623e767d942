// sdm-vector against OpenSSL: random AES-mode reads of every layout, built
// step by step from OpenSSL's AES and CMAC alone (card data, session vectors
// and keys, file data, MAC over the template's MAC input), go through
// `verify --json`; the same reads, with their padding fixed, must come out of
// `make --json` byte for byte. The seed is fixed and printed.

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "oracle/lrp_transcription.hpp"
#include "oracle/openssl_oracle.hpp"
#include "tests/run_command.hpp"
#include "tests/temp_file.hpp"
#include "tests/test_bytes.hpp"
#include "tests/test_random.hpp"

namespace {

constexpr std::uint64_t seed = 0x5D3C0425;

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string quoted_or_null(const std::optional<std::string>& text) {
    return text ? "\"" + *text + "\"" : "null";
}

std::string covered_or_null(bool present, bool covered) {
    return !present ? "null" : covered ? "true" : "false";
}

// One read as a tag configured at random would produce it, with the template
// that describes its URL.
struct Oracle_read {
    bool lrp = false;
    Bytes meta_key, file_key, uid, padding, file_data, picc_random;
    std::uint32_t counter = 0;
    bool picc_uid = false, picc_ctr = false, plain_uid = false, plain_ctr = false;
    std::optional<std::string> tt;
    std::string url_template, url, mac_input;
    std::optional<std::string> picc_hex, enc_hex;
    std::string mac_hex;
    // Whether the MAC input holds the file data and the tamper status.
    bool enc_covered = false, tt_covered = false;
    bool bulk = false;  // all values in one parameter
};

Oracle_read random_read(Random& random, bool lrp) {
    Oracle_read read;
    read.lrp = lrp;
    read.meta_key = lrp ? random.bytes(16) : random.key();
    read.file_key = lrp ? random.bytes(16) : random.key();
    read.uid = random.bytes(7);
    read.uid[0] = 0x04;
    read.counter = static_cast<std::uint32_t>(random.below(1U << 24U));
    const Bytes ctr_lsb{static_cast<std::uint8_t>(read.counter),
                        static_cast<std::uint8_t>(read.counter >> 8U),
                        static_cast<std::uint8_t>(read.counter >> 16U)};
    const std::string ctr_plain = upper(hex(Bytes{ctr_lsb[2], ctr_lsb[1], ctr_lsb[0]}));

    // Card data with both, the UID, the counter, or none (plain mirrors only).
    const std::size_t layout = random.below(4);
    read.picc_uid = layout == 0 || layout == 1;
    read.picc_ctr = layout == 0 || layout == 2;
    const bool with_picc = layout != 3;
    read.plain_uid = !read.picc_uid && random.below(3) != 0;
    read.plain_ctr = !read.picc_ctr && random.below(3) != 0;
    if (!with_picc && !read.plain_uid && !read.plain_ctr) {
        read.plain_uid = true;
    }
    const bool has_uid = read.picc_uid || read.plain_uid;
    const bool has_ctr = read.picc_ctr || read.plain_ctr;
    const bool with_enc = has_uid && has_ctr && random.below(2) == 0;
    if (random.below(3) == 0) {
        read.tt = random.below(2) == 0 ? "CC" : "OO";
    }

    // Session keys from SV1 and SV2 of what the read mirrors.
    const Bytes no_bytes;
    const Bytes& sv_uid = has_uid ? read.uid : no_bytes;
    const Bytes& sv_ctr = has_ctr ? ctr_lsb : no_bytes;
    // AES: CMAC of SV1 and SV2. LRP: one key, CMAC_LRP of
    // 00 01 00 80 || UID || counter || zero bytes || 1E E1.
    Bytes enc_key;
    Bytes mac_key;
    std::optional<oracle::lrp::Tables> session;
    if (lrp) {
        Bytes sv{0x00, 0x01, 0x00, 0x80};
        sv.insert(sv.end(), sv_uid.begin(), sv_uid.end());
        sv.insert(sv.end(), sv_ctr.begin(), sv_ctr.end());
        sv.resize(14, 0x00);
        sv.insert(sv.end(), {0x1E, 0xE1});
        session = oracle::lrp::tables(oracle::lrp::cmac(oracle::lrp::tables(read.file_key), sv));
    } else {
        enc_key =
            oracle::aes_cmac(read.file_key, oracle::sdm_session_vector(0xC3, 0x3C, sv_uid, sv_ctr));
        mac_key =
            oracle::aes_cmac(read.file_key, oracle::sdm_session_vector(0x3C, 0xC3, sv_uid, sv_ctr));
    }

    if (with_picc) {
        Bytes plain{static_cast<std::uint8_t>((read.picc_uid ? 0x87 : 0x00) |
                                              (read.picc_ctr ? 0x40 : 0x00))};
        if (read.picc_uid) {
            plain.insert(plain.end(), read.uid.begin(), read.uid.end());
        }
        if (read.picc_ctr) {
            plain.insert(plain.end(), ctr_lsb.begin(), ctr_lsb.end());
        }
        read.padding = random.bytes(16 - plain.size());
        plain.insert(plain.end(), read.padding.begin(), read.padding.end());
        if (lrp) {
            read.picc_random = random.bytes(8);
            Bytes picc = read.picc_random;
            const Bytes encrypted = oracle::lrp::lricb_encrypt(oracle::lrp::tables(read.meta_key),
                                                               0, read.picc_random, plain);
            picc.insert(picc.end(), encrypted.begin(), encrypted.end());
            read.picc_hex = upper(hex(picc));
        } else {
            read.picc_hex = upper(hex(oracle::aes_cbc_encrypt(read.meta_key, plain)));
        }
    }
    if (with_enc) {
        read.file_data = random.bytes(16 * (1 + random.below(3)));
        if (lrp) {
            Bytes r = ctr_lsb;
            r.resize(6, 0x00);
            read.enc_hex = upper(hex(oracle::lrp::lricb_encrypt(*session, 1, r, read.file_data)));
        } else {
            Bytes iv_input = ctr_lsb;
            iv_input.resize(16, 0);
            const Bytes iv = oracle::aes_cbc_encrypt(enc_key, iv_input);  // one block: ECB
            read.enc_hex = upper(hex(oracle::aes_cbc_encrypt(enc_key, iv, read.file_data)));
        }
    }

    // The URL in a random order of parameters, the MAC last; the MAC window
    // starts at a random parameter, at the file data, or nowhere.
    struct Part {
        std::string name, placeholder, value;
    };
    std::vector<Part> parts;
    if (with_picc) {
        parts.push_back({"picc_data", "{picc}", *read.picc_hex});
    }
    if (read.plain_uid) {
        parts.push_back({"uid", "{uid}", upper(hex(read.uid))});
    }
    if (read.plain_ctr) {
        parts.push_back({"ctr", "{ctr}", ctr_plain});
    }
    if (with_enc) {
        parts.push_back({"enc", "{enc}", *read.enc_hex});
    }
    if (read.tt) {
        parts.push_back({"tt", "{tt}", *read.tt});
    }
    // One read in three with file data is in one parameter, as some back-ends
    // lay it out: the values run together, {enc} followed only by placeholders
    // of fixed width, and the MAC input is from {enc} to {mac}.
    read.bulk = with_enc && random.below(3) == 0;
    if (read.bulk) {
        read.url_template = random.below(2) == 0 ? "HELLOWORLD" : "https://tags.example/t?e=";
        read.url = read.url_template;
        std::size_t enc_start = 0;
        std::optional<std::size_t> tt_start;
        for (const Part& part : parts) {  // picc, uid, ctr, enc, tt: enc before tt
            if (part.name == "enc") {
                enc_start = read.url.size();
            }
            if (part.name == "tt") {
                tt_start = read.url.size();
            }
            read.url_template += part.placeholder;
            read.url += part.value;
        }
        read.url_template += "{mac}";
        read.mac_input = read.url.substr(enc_start);
        read.enc_covered = true;
        read.tt_covered = tt_start.has_value();
        const Bytes input(read.mac_input.begin(), read.mac_input.end());
        read.mac_hex = upper(hex(oracle::odd_bytes(lrp ? oracle::lrp::cmac(*session, input)
                                                       : oracle::aes_cmac(mac_key, input))));
        read.url += read.mac_hex;
        return read;
    }
    for (std::size_t i = parts.size(); i > 1; --i) {
        std::swap(parts[i - 1], parts[random.below(i)]);
    }
    // window: before a parameter, at size the default, size + 1 just before
    // cmac=, size + 2 right at the MAC (an empty input even with file data).
    const std::size_t window = random.below(parts.size() + 3);
    read.url_template = "https://tags.example/t?id=7&";
    read.url = read.url_template;
    std::optional<std::size_t> mac_start;
    std::optional<std::size_t> enc_start;
    std::optional<std::size_t> tt_start;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i == window) {
            read.url_template += "{mac_start}";
            mac_start = read.url.size();
        }
        read.url_template += parts[i].name + "=" + parts[i].placeholder + "&";
        read.url += parts[i].name + "=";
        if (parts[i].name == "enc") {
            enc_start = read.url.size();
        }
        if (parts[i].name == "tt") {
            tt_start = read.url.size();
        }
        read.url += parts[i].value + "&";
    }
    if (window == parts.size() + 1) {  // the window starts just before cmac=
        read.url_template += "{mac_start}";
        mac_start = read.url.size();
    }
    read.url_template += window == parts.size() + 2 ? "cmac={mac_start}{mac}" : "cmac={mac}";
    read.url += "cmac=";
    if (window == parts.size() + 2) {
        mac_start = read.url.size();
    }
    const std::size_t mac_at = read.url.size();
    const std::optional<std::size_t> start = mac_start ? mac_start : enc_start;
    read.mac_input = start ? read.url.substr(*start, mac_at - *start) : "";
    const auto covered = [&](const std::optional<std::size_t>& at, std::size_t length) {
        return start && at && *at >= *start && *at + length <= mac_at;
    };
    read.enc_covered = read.enc_hex && covered(enc_start, read.enc_hex->size());
    read.tt_covered = read.tt && covered(tt_start, 2);
    const Bytes input(read.mac_input.begin(), read.mac_input.end());
    read.mac_hex = upper(hex(oracle::odd_bytes(lrp ? oracle::lrp::cmac(*session, input)
                                                   : oracle::aes_cmac(mac_key, input))));
    read.url += read.mac_hex;
    return read;
}

std::string mirror_option(const Oracle_read& read) {
    if (read.picc_uid && read.picc_ctr) {
        return "uid,ctr";
    }
    return read.picc_uid ? "uid" : "ctr";
}

// 150 AES reads, then 60 LRP ones.
TEST(SdmVectorDifferential, VerifyAndMakeAgreeWithOpenSsl) {
    std::cout << "seed " << seed << '\n';
    Random random(seed);
    for (int i = 0; i < 210; ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        const Oracle_read read = random_read(random, i >= 150);
        SCOPED_TRACE(read.url);

        const bool has_uid = read.picc_uid || read.plain_uid;
        const bool has_ctr = read.picc_ctr || read.plain_ctr;
        std::string tag = "null";
        if (read.picc_hex) {
            tag = read.picc_uid && read.picc_ctr ? "\"c7\"" : (read.picc_uid ? "\"87\"" : "\"40\"");
        }
        const std::string expected_verify =
            std::string("{\"valid\":true,\"reason\":null,\"mode\":\"") +
            (read.lrp ? "lrp" : "aes") + "\",\"picc_tag\":" + tag +
            ",\"uid\":" + (has_uid ? "\"" + hex(read.uid) + "\"" : "null") +
            ",\"counter\":" + (has_ctr ? std::to_string(read.counter) : "null") +
            ",\"tamper\":" + quoted_or_null(read.tt) + ",\"tamper_meaning\":" +
            (read.tt ? (*read.tt == "CC" ? "\"loop closed, never opened\""
                                         : "\"tampered: the loop is open\"")
                     : "null") +
            ",\"tamper_authenticated\":" + covered_or_null(read.tt.has_value(), read.tt_covered) +
            ",\"file_data\":" + (read.enc_hex ? "\"" + hex(read.file_data) + "\"" : "null") +
            ",\"file_data_authenticated\":" +
            covered_or_null(read.enc_hex.has_value(), read.enc_covered) + ",\"mac_input\":\"" +
            read.mac_input + "\"}\n";
        std::vector<std::string> keys;
        if (read.picc_hex) {
            keys = {"--meta-key", random.mixed_case_hex(read.meta_key)};
        }
        keys.insert(keys.end(), {"--file-key", random.mixed_case_hex(read.file_key)});

        // The mode is told by the card data's length, or given.
        std::vector<std::string> verify{"verify", "--json",     "--url",
                                        read.url, "--template", read.url_template};
        if (read.bulk) {  // {picc} then {enc}: the mode gives {picc} its width
            verify.insert(verify.end(), {"--mode", read.lrp ? "lrp" : "aes"});
        } else if (read.lrp && (i % 2 == 0 || !read.picc_hex)) {
            verify.insert(verify.end(), {"--mode", "lrp"});
        }
        verify.insert(verify.end(), keys.begin(), keys.end());
        Command_result result = run_command(SDM_VECTOR_PATH, verify);
        EXPECT_EQ(result.out, expected_verify);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);

        // The same read with a wrong file key, or one bit of the MAC flipped.
        std::vector<std::string> wrong = verify;
        wrong.back() = hex(random.bytes(read.file_key.size()));
        result = run_command(SDM_VECTOR_PATH, wrong);
        EXPECT_NE(result.out.find("{\"valid\":false,\"reason\":\"mac\","), std::string::npos)
            << result.out << result.err;
        EXPECT_EQ(result.status, 1);

        std::vector<std::string> make{"make",        "--json",         "--uid",
                                      hex(read.uid), "--counter",      std::to_string(read.counter),
                                      "--template",  read.url_template};
        make.insert(make.end(), keys.begin(), keys.end());
        if (read.picc_hex) {
            make.insert(make.end(),
                        {"--mirror", mirror_option(read), "--padding", hex(read.padding)});
        }
        if (read.lrp) {
            make.insert(make.end(), {"--mode", "lrp"});
        }
        if (read.lrp && read.picc_hex) {
            make.insert(make.end(), {"--picc-random", hex(read.picc_random)});
        }
        if (read.enc_hex) {
            make.insert(make.end(), {"--file-data", hex(read.file_data)});
        }
        if (read.tt) {
            make.insert(make.end(), {"--tt", *read.tt});
        }
        // Values in lower case, null when the read does not carry them; what
        // the tag writes in its upper case.
        const std::string expected_make =
            "{\"mode\":\"" + std::string(read.lrp ? "lrp" : "aes") +
            "\",\"picc\":" + quoted_or_null(read.picc_hex) +
            ",\"enc\":" + quoted_or_null(read.enc_hex) +
            ",\"file_data\":" + (read.enc_hex ? "\"" + hex(read.file_data) + "\"" : "null") +
            ",\"file_data_authenticated\":" +
            covered_or_null(read.enc_hex.has_value(), read.enc_covered) +
            ",\"uid\":" + (has_uid ? "\"" + hex(read.uid) + "\"" : "null") + ",\"ctr\":" +
            (has_ctr ? "\"" +
                           hex(Bytes{static_cast<std::uint8_t>(read.counter >> 16U),
                                     static_cast<std::uint8_t>(read.counter >> 8U),
                                     static_cast<std::uint8_t>(read.counter)}) +
                           "\""
                     : "null") +
            ",\"counter\":" + (has_ctr ? std::to_string(read.counter) : "null") +
            ",\"tt\":" + quoted_or_null(read.tt) +
            ",\"tamper_authenticated\":" + covered_or_null(read.tt.has_value(), read.tt_covered) +
            ",\"mac\":\"" + read.mac_hex + "\",\"mac_input\":\"" + read.mac_input +
            "\",\"url\":\"" + read.url + "\"}\n";
        result = run_command(SDM_VECTOR_PATH, make);
        EXPECT_EQ(result.out, expected_make);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

// Each tag's keys as a key scheme derives them, transcribed from the
// schemes' descriptions over OpenSSL's HMAC, PBKDF2, AES and CMAC.
Bytes ascii_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes first_16(Bytes bytes) {
    bytes.resize(16);
    return bytes;
}

// sdm-backend's older scheme: PBKDF2-HMAC-SHA512, 5,000 rounds.
Bytes legacy_key(const Bytes& master, const Bytes& salt) {
    return oracle::pbkdf2_hmac_sha512(master, salt, 5000, 16);
}

// sdm-backend's scheme: key N of a UID is CMAC under HMAC(M, "SlotMasterKey"
// || N) of 01 || HMAC(HMAC(M, "DivBaseKey"), UID).
Bytes standard_tag_key(const Bytes& master, std::uint8_t number, const Bytes& uid) {
    const Bytes slot =
        first_16(oracle::hmac_sha256(master, joined(ascii_bytes("SlotMasterKey"), Bytes{number})));
    const Bytes base = oracle::hmac_sha256(master, ascii_bytes("DivBaseKey"));
    return oracle::aes_cmac(slot, joined(Bytes{0x01}, first_16(oracle::hmac_sha256(base, uid))));
}

// Doubling in GF(2^128), for CMAC's subkeys.
Bytes doubled(const Bytes& block) {
    Bytes out(16);
    for (std::size_t i = 0; i < 16; ++i) {
        out[i] = static_cast<std::uint8_t>(block[i] << 1U | (i < 15 ? block[i + 1] >> 7U : 0));
    }
    if ((block[0] & 0x80U) != 0) {
        out[15] ^= 0x87U;
    }
    return out;
}

// AN10922's AES-128 diversification: 01 || M padded with 80 00 ... to 32
// bytes, its last block masked with the subkey K2 (K1 when M fills it),
// CBC-MACed under the master.
Bytes an10922_key(const Bytes& master, const Bytes& m) {
    const Bytes k1 = doubled(oracle::aes_cbc_encrypt(master, Bytes(16)));
    const Bytes k2 = doubled(k1);
    Bytes d = joined(Bytes{0x01}, m);
    const bool padded = d.size() < 32;
    if (padded) {
        d.push_back(0x80);
        d.resize(32);
    }
    for (std::size_t i = 0; i < 16; ++i) {
        d[16 + i] ^= padded ? k2[i] : k1[i];
    }
    const Bytes cbc = oracle::aes_cbc_encrypt(master, d);
    return {cbc.end() - 16, cbc.end()};
}

// A tag provisioned with --kdf an10922: its meta read key (key 1) is the
// master diversified with 01 alone, its file read key (key 2) with UID ||
// 02, both transcribed here; verify, decode and batch read it from --kdf
// an10922 --master-key alone, and not from another master.
TEST(SdmVectorDifferential, An10922MasterKeyReadsATagAsProvisionKeysIt) {
    const Bytes master = bytes("C0FFEE00112233445566778899AABBCC");
    const Bytes uid = bytes("04A1B2C3D4E5F6");
    const Bytes ctr_lsb{0x2A, 0x00, 0x00};
    const Bytes meta_key = an10922_key(master, Bytes{1});
    const Bytes file_key = an10922_key(master, joined(uid, Bytes{2}));
    const Bytes plain = joined(joined(joined(Bytes{0xC7}, uid), ctr_lsb), bytes("0102030405"));
    const std::string picc = upper(hex(oracle::aes_cbc_encrypt(meta_key, plain)));
    const std::string url =
        "https://t.example/?p=" + picc + "&c=" +
        upper(hex(oracle::sdm_mac(file_key, oracle::sdm_session_vector(0x3C, 0xC3, uid, ctr_lsb))));
    const std::vector<std::string> scheme{"--kdf", "an10922", "--master-key", hex(master)};
    const auto with_scheme = [&scheme](std::vector<std::string> args,
                                       const std::string& master_hex) {
        args.insert(args.end(), scheme.begin(), scheme.end());
        args.back() = master_hex;
        return args;
    };

    Command_result result =
        run_command(SDM_VECTOR_PATH, with_scheme({"verify", "--json", "--url", url}, hex(master)));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"uid\":\"04a1b2c3d4e5f6\",\"counter\":42,"), std::string::npos)
        << result.out;
    result = run_command(SDM_VECTOR_PATH,
                         with_scheme({"verify", "--json", "--url", url}, std::string(32, '1')));
    EXPECT_EQ(result.status, 1) << result.out << result.err;

    result = run_command(SDM_VECTOR_PATH,
                         with_scheme({"decode", "--json", "--picc", picc}, hex(master)));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("04a1b2c3d4e5f6"), std::string::npos) << result.out;

    const Temp_file log(url + "\n");
    result =
        run_command(SDM_VECTOR_PATH, with_scheme({"batch", "--quiet", log.path()}, hex(master)));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"valid\":true"), std::string::npos) << result.out;

    // derive gives each slot's key as provision writes it.
    for (const auto& [args, key] : std::vector<std::pair<std::vector<std::string>, Bytes>>{
             {{"--key-no", "1"}, meta_key},
             {{"--key-no", "1", "--uid", hex(uid)}, meta_key},
             {{"--key-no", "2", "--uid", hex(uid)}, file_key},
             {{"--key-no", "0", "--uid", hex(uid)}, an10922_key(master, joined(uid, Bytes{0}))},
             {{"--key-no", "4", "--uid", hex(uid)}, an10922_key(master, joined(uid, Bytes{4}))}}) {
        std::vector<std::string> derive{"derive", "--kdf", "an10922", "--key", hex(master)};
        derive.insert(derive.end(), args.begin(), args.end());
        result = run_command(SDM_VECTOR_PATH, derive);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.substr(0, 40), "key:    " + upper(hex(key))) << args[1];
    }
    result = run_command(SDM_VECTOR_PATH,
                         {"derive", "--kdf", "an10922", "--key", hex(master), "--key-no", "2"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "sdm-vector: --uid: missing; only key 1, the meta read key, is the same for every "
              "tag\n");

    // The scheme fixes the keys and the file key's suffix: giving either is
    // refused, naming the option.
    for (const auto& [extra, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--div-suffix", "01"},
              "--div-suffix: with --kdf an10922 and --master-key the suffix is the file read "
              "key's number, 02"},
             {{"--file-key", hex(master)},
              "--file-key: with --kdf an10922 both keys derive from --master-key"}}) {
        std::vector<std::string> args = with_scheme({"verify", "--url", url}, hex(master));
        args.insert(args.end(), extra.begin(), extra.end());
        result = run_command(SDM_VECTOR_PATH, args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, "sdm-vector: " + error + "\n");
    }
}

// A tag whose keys come from another scheme than the server's: --explain
// names the scheme, or the AN10922 suffix that provision uses for the file
// read key (the key's number, 01). The reads are built here: card data with
// UID and counter, the MAC over nothing.
TEST(SdmVectorDifferential, ExplainNamesTheKeySchemeOfTheTag) {
    const Bytes master = bytes("C9EB67DF090AFF47C3B19A2516680B9D");
    const Bytes uid = bytes("04A1B2C3D4E5F6");
    const Bytes ctr_lsb{0x07, 0x00, 0x00};
    const auto url_of = [&](const Bytes& meta_key, const Bytes& file_key) {
        const Bytes plain = joined(joined(joined(Bytes{0xC7}, uid), ctr_lsb), bytes("0102030405"));
        const Bytes sv2 = oracle::sdm_session_vector(0x3C, 0xC3, uid, ctr_lsb);
        return "https://t.example/?p=" + upper(hex(oracle::aes_cbc_encrypt(meta_key, plain))) +
               "&c=" + upper(hex(oracle::sdm_mac(file_key, sv2)));
    };
    const std::string master_hex = hex(master);
    const std::string meta_key = "000102030405060708090A0B0C0D0E0F";
    const struct {
        const char* name;
        Bytes meta_key, file_key;         // the tag's
        std::vector<std::string> server;  // what verify is given
        std::string diagnosis;
        std::vector<std::string> right;  // what it takes to be valid
    } cases[] = {
        {"legacy keys, the server on the newer scheme",
         legacy_key(master, joined(ascii_bytes("key_no_uid"), Bytes{1})),
         legacy_key(master, joined(joined(ascii_bytes("key"), uid), Bytes{2})),
         {"--kdf", "sdm-backend", "--master-key", master_hex},
         "[{\"code\":\"kdf_scheme\",\"kdf\":\"sdm-backend-legacy\"}]",
         {"--kdf", "sdm-backend-legacy", "--master-key", master_hex}},
        {"newer keys, the server on the legacy scheme",
         first_16(oracle::hmac_sha256(master, ascii_bytes("PICCDataKey"))),
         standard_tag_key(master, 2, uid),
         {"--kdf", "sdm-backend-legacy", "--master-key", master_hex},
         "[{\"code\":\"kdf_scheme\",\"kdf\":\"sdm-backend\"}]",
         {"--kdf", "sdm-backend", "--master-key", master_hex}},
        {"a file key of AN10922 with suffix 01, the master given as the key",
         bytes(meta_key),
         an10922_key(master, joined(uid, Bytes{1})),
         {"--meta-key", meta_key, "--file-key", master_hex},
         "[{\"code\":\"diversified_key\",\"key\":\"file\",\"suffix\":\"01\"}]",
         {"--meta-key", meta_key, "--file-key", master_hex, "--diversify", "--div-suffix", "01"}},
        {"a file key of AN10922 with suffix 01, the server diversifying without",
         bytes(meta_key),
         an10922_key(master, joined(uid, Bytes{1})),
         {"--meta-key", meta_key, "--kdf", "an10922", "--file-key", master_hex},
         "[{\"code\":\"diversified_key\",\"key\":\"file\",\"suffix\":\"01\"}]",
         {"--meta-key", meta_key, "--kdf", "an10922", "--file-key", master_hex, "--div-suffix",
          "01"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> verify{"verify", "--json", "--explain", "--url",
                                        url_of(c.meta_key, c.file_key)};
        verify.insert(verify.end(), c.server.begin(), c.server.end());
        const Command_result result = run_command(SDM_VECTOR_PATH, verify);
        EXPECT_EQ(result.status, 1) << result.err;
        const std::string tail = ",\"diagnosis\":" + c.diagnosis + "}\n";
        ASSERT_GE(result.out.size(), tail.size()) << result.err;
        EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail) << result.out;

        verify.resize(5);
        verify.insert(verify.end(), c.right.begin(), c.right.end());
        const Command_result right = run_command(SDM_VECTOR_PATH, verify);
        EXPECT_EQ(right.status, 0) << right.out << right.err;
        EXPECT_NE(right.out.find("\"uid\":\"04a1b2c3d4e5f6\",\"counter\":7,"), std::string::npos);
    }
}

}  // namespace
