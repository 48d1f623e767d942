// sdm-vector configure and settings as a user meets them, and against a tag
// modelled here from the data sheet's description alone (OpenSSL's AES and
// CMAC, the LRP transcription): the NDEF file and settings that configure
// gives are what the model holds; the model mirrors and MACs a read as the
// tag does; verify takes that read under the configured template, and under
// the template settings gives back.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "oracle/lrp_transcription.hpp"
#include "oracle/openssl_oracle.hpp"
#include "tests/run_command.hpp"
#include "tests/test_bytes.hpp"
#include "tests/test_random.hpp"

namespace {

// "0" fillers, 30 30 ... as the record holds them.
std::string zeros_as(char digit, std::size_t pairs) {
    std::string out;
    for (std::size_t i = 0; i < pairs; ++i) {
        out += digit;
        out += '0';
    }
    return out;
}

const std::string an12196_template = "https://choose.url.com/ntag424?e={picc}&c={mac}";
const std::string an12196_ndef =
    "0051D1014D550463686F6F73652E75726C2E636F6D2F6E7461673432343F653D" + zeros_as('3', 32) +
    "26633D" + zeros_as('3', 16);
const std::string an12196_settings = "4000E0C1F121200000430000430000";

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// A string member of a one-line JSON object, or a number's text.
std::string member(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const std::size_t at = json.find(key);
    if (at == std::string::npos) {
        return "absent";
    }
    std::size_t start = at + key.size();
    if (json[start] == '"') {
        return json.substr(start + 1, json.find('"', start + 1) - start - 1);
    }
    return json.substr(start, json.find_first_of(",}", start) - start);
}

TEST(SdmVectorConfigure, An12196ExampleGivesItsNdefFileAndSettings) {
    const std::string& ndef = an12196_ndef;
    const Command_result json =
        run_command(SDM_VECTOR_PATH, {"configure", "--template", an12196_template, "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    const std::string url =
        "https://choose.url.com/ntag424?e=" + std::string(32, '0') + "&c=" + std::string(16, '0');
    EXPECT_EQ(json.out,
              "{\"ndef\":\"" + ndef + "\",\"file_settings\":\"" + an12196_settings +
                  "\",\"offsets\":{\"uid\":null,\"read_ctr\":null,\"picc_data\":32,\"mac_input\":"
                  "67,\"enc\":null,\"enc_length\":null,\"mac\":67,\"read_ctr_limit\":null},"
                  "\"url\":\"" +
                  url +
                  "\",\"fields\":[{\"name\":\"FileOption\",\"hex\":\"40\",\"meaning\":\"SDM on, "
                  "plain communication\"},{\"name\":\"AccessRights\",\"hex\":\"00E0\","
                  "\"meaning\":\"read free, write key 0, read-write key 0, change key 0\"},"
                  "{\"name\":\"SDMOptions\",\"hex\":\"C1\",\"meaning\":\"UID mirrored, read "
                  "counter mirrored, ASCII\"},{\"name\":\"SDMAccessRights\",\"hex\":\"F121\","
                  "\"meaning\":\"counter retrieval key 1, meta read key 2, file read key 1\"},"
                  "{\"name\":\"PICCDataOffset\",\"hex\":\"200000\",\"meaning\":\"offset 0x20 "
                  "(32)\"},{\"name\":\"SDMMACInputOffset\",\"hex\":\"430000\",\"meaning\":"
                  "\"offset 0x43 (67)\"},{\"name\":\"SDMMACOffset\",\"hex\":\"430000\","
                  "\"meaning\":\"offset 0x43 (67)\"}]}\n");

    const Command_result text =
        run_command(SDM_VECTOR_PATH, {"configure", "--template", an12196_template});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out,
              "ndef:           " + ndef +
                  "\n                (83 bytes: NLEN, a URI record, prefix \"https://\"; write it "
                  "to file 2)\n"
                  "file settings:  4000E0C1F121200000430000430000\n"
                  "                (ChangeFileSettings of file 2, without the file number)\n"
                  "  FileOption         40       SDM on, plain communication\n"
                  "  AccessRights       00E0     read free, write key 0, read-write key 0, change "
                  "key 0\n"
                  "  SDMOptions         C1       UID mirrored, read counter mirrored, ASCII\n"
                  "  SDMAccessRights    F121     counter retrieval key 1, meta read key 2, file "
                  "read key 1\n"
                  "  PICCDataOffset     200000   offset 0x20 (32): \"" +
                  std::string(32, '0') +
                  "\"\n"
                  "  SDMMACInputOffset  430000   offset 0x43 (67): the MAC input, 0 characters\n"
                  "  SDMMACOffset       430000   offset 0x43 (67): \"" +
                  std::string(16, '0') + "\"\nurl:            " + url + "\n");

    // Read back, the same bytes give the template again.
    const Command_result back =
        run_command(SDM_VECTOR_PATH,
                    {"settings", "--file-settings", an12196_settings, "--ndef", ndef, "--json"});
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_EQ(member(back.out, "template"), an12196_template);
    EXPECT_EQ(member(back.out, "valid"), "true");
}

// The tag, modelled: the settings' fields read in the data sheet's order, the
// values mirrored into the file as upper-case ASCII hex, the file data
// encrypted in place, the MAC over the file's text from SDMMACInputOffset to
// SDMMACOffset.
struct Model_settings {
    std::uint8_t options = 0, meta = 0xF, file = 0xF;
    std::map<std::string, std::uint32_t> at;
};

Model_settings model_settings(const Bytes& s) {
    Model_settings m;
    m.options = s.at(3);
    m.meta = s.at(5) >> 4;
    m.file = s.at(5) & 0x0F;
    std::size_t i = 6;
    const auto take = [&](bool here, const char* name) {
        if (here) {
            m.at[name] = s.at(i) | s.at(i + 1) << 8 | s.at(i + 2) << 16;
            i += 3;
        }
    };
    take((m.options & 0x80) != 0 && m.meta == 0xE, "uid");
    take((m.options & 0x40) != 0 && m.meta == 0xE, "ctr");
    take(m.meta <= 4, "picc");
    take(m.file <= 4, "mac_input");
    take((m.options & 0x10) != 0 && m.file <= 4, "enc");
    take((m.options & 0x10) != 0 && m.file <= 4, "enc_length");
    take(m.file <= 4, "mac");
    take((m.options & 0x20) != 0, "limit");
    EXPECT_EQ(i, s.size()) << "bytes left after the settings";
    return m;
}

struct Model_read {
    std::string url;
    Bytes file_data;
};

void put_text(Bytes& file, std::uint32_t at, const std::string& text) {
    ASSERT_LE(at + text.size(), file.size());
    std::copy(text.begin(), text.end(), file.begin() + at);
}

// What a tag chooses afresh for each read: the card data's padding and, in
// LRP mode, its random bytes.
struct Fresh {
    Bytes padding;
    Bytes picc_random;
};

Model_read tag_read(const Bytes& ndef, const Bytes& settings, bool lrp, const Bytes& meta_key,
                    const Bytes& file_key, const Bytes& uid, std::uint32_t counter,
                    const Fresh& fresh) {
    const Model_settings m = model_settings(settings);
    Bytes file = ndef;
    const Bytes ctr{static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(counter >> 8),
                    static_cast<std::uint8_t>(counter >> 16)};
    const bool has_uid = (m.options & 0x80) != 0;
    const bool has_ctr = (m.options & 0x40) != 0;
    if (m.at.count("uid") != 0) {
        put_text(file, m.at.at("uid"), upper(hex(uid)));
    }
    if (m.at.count("ctr") != 0) {
        put_text(file, m.at.at("ctr"), upper(hex(Bytes{ctr[2], ctr[1], ctr[0]})));
    }
    if (m.at.count("picc") != 0) {
        Bytes plain{static_cast<std::uint8_t>((has_uid ? 0x87 : 0) | (has_ctr ? 0x40 : 0))};
        if (has_uid) {
            plain.insert(plain.end(), uid.begin(), uid.end());
        }
        if (has_ctr) {
            plain.insert(plain.end(), ctr.begin(), ctr.end());
        }
        plain.insert(plain.end(), fresh.padding.begin(), fresh.padding.end());
        Bytes picc;
        if (lrp) {
            picc = fresh.picc_random;
            const Bytes encrypted =
                oracle::lrp::lricb_encrypt(oracle::lrp::tables(meta_key), 0, picc, plain);
            picc.insert(picc.end(), encrypted.begin(), encrypted.end());
        } else {
            picc = oracle::aes_cbc_encrypt(meta_key, plain);
        }
        put_text(file, m.at.at("picc"), upper(hex(picc)));
    }
    const Bytes none;
    const Bytes& sv_uid = has_uid ? uid : none;
    const Bytes& sv_ctr = has_ctr ? ctr : none;
    Bytes enc_key, mac_key;
    std::optional<oracle::lrp::Tables> session;
    if (lrp) {
        Bytes sv{0x00, 0x01, 0x00, 0x80};
        sv.insert(sv.end(), sv_uid.begin(), sv_uid.end());
        sv.insert(sv.end(), sv_ctr.begin(), sv_ctr.end());
        sv.resize(14, 0x00);
        sv.insert(sv.end(), {0x1E, 0xE1});
        session = oracle::lrp::tables(oracle::lrp::cmac(oracle::lrp::tables(file_key), sv));
    } else {
        enc_key =
            oracle::aes_cmac(file_key, oracle::sdm_session_vector(0xC3, 0x3C, sv_uid, sv_ctr));
        mac_key =
            oracle::aes_cmac(file_key, oracle::sdm_session_vector(0x3C, 0xC3, sv_uid, sv_ctr));
    }
    Model_read out;
    if (m.at.count("enc") != 0) {
        const std::uint32_t at = m.at.at("enc");
        out.file_data.assign(file.begin() + at, file.begin() + at + m.at.at("enc_length") / 2);
        Bytes encrypted;
        if (lrp) {
            Bytes r = ctr;
            r.resize(6, 0x00);
            encrypted = oracle::lrp::lricb_encrypt(*session, 1, r, out.file_data);
        } else {
            Bytes iv_input = ctr;
            iv_input.resize(16, 0);
            encrypted = oracle::aes_cbc_encrypt(enc_key, oracle::aes_cbc_encrypt(enc_key, iv_input),
                                                out.file_data);
        }
        put_text(file, at, upper(hex(encrypted)));
    }
    if (m.at.count("mac") != 0) {
        const Bytes input(file.begin() + m.at.at("mac_input"), file.begin() + m.at.at("mac"));
        const Bytes full =
            lrp ? oracle::lrp::cmac(*session, input) : oracle::aes_cmac(mac_key, input);
        put_text(file, m.at.at("mac"), upper(hex(oracle::odd_bytes(full))));
    }
    // NLEN, a short URI record (D1 01 len 55 code), then the URI's text.
    const std::size_t nlen = file.at(0) << 8 | file.at(1);
    const std::map<std::uint8_t, std::string> prefixes{{0x00, ""},
                                                       {0x01, "http://www."},
                                                       {0x02, "https://www."},
                                                       {0x03, "http://"},
                                                       {0x04, "https://"}};
    out.url = prefixes.at(file.at(6));
    out.url.append(file.begin() + 7, file.begin() + 2 + static_cast<std::ptrdiff_t>(nlen));
    return out;
}

struct Layout {
    const char* name;
    std::string url_template;
    bool lrp = false;
    std::size_t file_data_bytes = 0;
};

const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all{
        {"AES card data", "https://t.example/a?p={picc}&c={mac}"},
        {"AES card data, text after the MAC", "https://t.example/a?p={picc}&c={mac}&v=2"},
        {"AES MAC window from the card data", "https://t.example/a?p={mac_start}{picc}&c={mac}"},
        {"AES MAC window from the start", "https://{mac_start}t.example/a/{picc}/{mac}"},
        {"AES file data 16", "https://t.example/a?p={picc}&e={enc}&c={mac}", false, 16},
        {"AES file data 32, window from the start",
         "https://t.example/a?{mac_start}p={picc}&e={enc}&c={mac}&end", false, 32},
        {"AES plain UID and counter", "https://t.example/t?u={uid}&n={ctr}&c={mac}"},
        {"AES plain UID, window from it", "http://www.t.example/t?{mac_start}u={uid}&c={mac}"},
        {"AES plain UID and counter, file data",
         "https://t.example/t?u={uid}&n={ctr}&e={enc}&c={mac}", false, 32},
        {"LRP card data", "https://t.example/l?p={picc}&c={mac}", true},
        {"LRP file data 16, text after", "https://t.example/l?p={picc}&e={enc}&c={mac}&x", true,
         16},
        {"LRP plain counter, window from the start",
         "https://t.example/l?{mac_start}n={ctr}&c={mac}", true},
        {"LRP file data 32", "https://t.example/l?{mac_start}p={picc}&e={enc}&c={mac}", true, 32},
    };
    return all;
}

// The read verified under the template, or under the tag's own settings and
// NDEF file when they are given.
void expect_verified(const std::string& tmpl, const Layout& layout, const Model_read& read,
                     const Bytes& meta_key, const Bytes& file_key, const Bytes& uid,
                     std::uint32_t counter, const std::vector<std::string>& tag = {}) {
    std::vector<std::string> args{"verify",      "--url",      read.url,      "--meta-key",
                                  hex(meta_key), "--file-key", hex(file_key), "--json"};
    if (tag.empty()) {
        args.insert(args.end(), {"--template", tmpl});
    } else {
        args.insert(args.end(), tag.begin(), tag.end());
    }
    if (layout.lrp) {
        args.insert(args.end(), {"--mode", "lrp"});
    }
    const Command_result result = run_command(SDM_VECTOR_PATH, args);
    EXPECT_EQ(result.status, 0) << read.url << "\n" << result.out << result.err;
    EXPECT_EQ(member(result.out, "valid"), "true");
    const bool uid_seen =
        tmpl.find("{picc}") != std::string::npos || tmpl.find("{uid}") != std::string::npos;
    EXPECT_EQ(member(result.out, "uid"), uid_seen ? hex(uid) : "null");
    const bool ctr_seen =
        tmpl.find("{picc}") != std::string::npos || tmpl.find("{ctr}") != std::string::npos;
    EXPECT_EQ(member(result.out, "counter"), ctr_seen ? std::to_string(counter) : "null");
    EXPECT_EQ(member(result.out, "file_data"),
              read.file_data.empty() ? "null" : hex(read.file_data));
}

TEST(SdmVectorConfigure, ATagConfiguredSoSendsReadsVerifyAccepts) {
    Random random(0xC0F1);
    for (const Layout& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        const Bytes meta_key = random.bytes(16);
        const Bytes file_key = random.bytes(16);
        Bytes uid = random.bytes(7);
        uid[0] = 0x04;
        const auto counter = static_cast<std::uint32_t>(random.below(1U << 24U));
        std::vector<std::string> args{"configure", "--template", layout.url_template, "--json"};
        if (layout.lrp) {
            args.insert(args.end(), {"--mode", "lrp"});
        }
        if (layout.file_data_bytes != 0) {
            // Printable file data, as a tag keeps in its URL.
            std::string text;
            for (std::size_t i = 0; i < layout.file_data_bytes; ++i) {
                text += static_cast<char>('A' + random.below(26));
            }
            args.insert(args.end(), {"--file-data", hex(Bytes(text.begin(), text.end()))});
        }
        const Command_result configured = run_command(SDM_VECTOR_PATH, args);
        ASSERT_EQ(configured.status, 0) << configured.err;
        const std::string ndef = member(configured.out, "ndef");
        const std::string settings = member(configured.out, "file_settings");
        const Fresh fresh{random.bytes(5), random.bytes(8)};
        const Model_read read = tag_read(bytes(ndef), bytes(settings), layout.lrp, meta_key,
                                         file_key, uid, counter, fresh);
        expect_verified(layout.url_template, layout, read, meta_key, file_key, uid, counter);

        // make of the tag's own settings makes the URL the tag sends.
        std::vector<std::string> make{"make",
                                      "--file-settings",
                                      settings,
                                      "--ndef",
                                      ndef,
                                      "--uid",
                                      hex(uid),
                                      "--counter",
                                      std::to_string(counter),
                                      "--meta-key",
                                      hex(meta_key),
                                      "--file-key",
                                      hex(file_key),
                                      "--json"};
        const bool picc = layout.url_template.find("{picc}") != std::string::npos;
        if (picc) {
            make.insert(make.end(), {"--padding", hex(fresh.padding)});
        }
        if (layout.lrp) {
            make.insert(make.end(), {"--mode", "lrp"});
            if (picc) {
                make.insert(make.end(), {"--picc-random", hex(fresh.picc_random)});
            }
        }
        const Command_result made = run_command(SDM_VECTOR_PATH, make);
        EXPECT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(member(made.out, "url"), read.url);

        std::vector<std::string> back{"settings", "--file-settings", settings, "--ndef",
                                      ndef,       "--json"};
        if (layout.lrp) {
            back.insert(back.end(), {"--mode", "lrp"});
        }
        const Command_result read_back = run_command(SDM_VECTOR_PATH, back);
        EXPECT_EQ(read_back.status, 0) << read_back.out << read_back.err;
        const std::string tmpl = member(read_back.out, "template");
        expect_verified(tmpl, layout, read, meta_key, file_key, uid, counter);
        expect_verified(tmpl, layout, read, meta_key, file_key, uid, counter,
                        {"--file-settings", settings, "--ndef", ndef});
    }
}

struct Refused {
    const char* name;
    std::vector<std::string> args;
    std::string error;
};

TEST(SdmVectorConfigure, RefusesLayoutsThatBreakARule) {
    const std::string long_path(200, 'a');
    const std::vector<Refused> cases{
        {"a mirror past the file",
         {"--template", "https://t.example/" + long_path + "?p={picc}&c={mac}"},
         "sdm-vector: --template: the layout breaks every mirror inside the file: mac at 0x102 "
         "(258), 16 characters, ends past the file's 256 bytes; the URL and record fit the file: "
         "they take 274 bytes of the file's 256\n"},
        {"a smaller file",
         {"--template", "https://t.example/a?p={picc}&c={mac}", "--file-size", "64"},
         "sdm-vector: --template: the layout breaks every mirror inside the file: mac at 0x38 "
         "(56), 16 characters, ends past the file's 64 bytes; the URL and record fit the file: "
         "they take 72 bytes of the file's 64\n"},
        {"MAC input after the file data",
         {"--template", "https://t.example/a?p={picc}&e={enc}&{mac_start}c={mac}", "--file-data",
          std::string(32, 'A')},
         "sdm-vector: --template: the layout breaks SDMMACInputOffset <= SDMENCOffset: 0x59 (89) "
         "is after 0x38 (56)\n"},
        {"file data without the counter",
         {"--template", "https://t.example/a?u={uid}&e={enc}&c={mac}", "--file-data",
          std::string(32, 'A')},
         "sdm-vector: --template: the layout breaks encrypted file data only with the UID and the "
         "counter mirrored and a MAC: SDMENCFileData is on without them\n"},
        {"card data beside a plain UID",
         {"--template", "https://t.example/a?p={picc}&u={uid}&c={mac}"},
         "sdm-vector: --template: {picc} not together with a plain {uid} or {ctr}: the card data "
         "already holds them\n"},
        {"the tamper status",
         {"--template", "https://t.example/a?p={picc}&t={tt}&c={mac}"},
         "sdm-vector: --template: {tt} is not configured this way: the tamper status mirror "
         "belongs to the TagTamper variant's own settings\n"},
        {"{enc} without file data",
         {"--template", "https://t.example/a?p={picc}&e={enc}&c={mac}"},
         "sdm-vector: --template: {enc} needs --file-data, what the tag encrypts there\n"},
        {"file data of part of a block",
         {"--template", "https://t.example/a?p={picc}&e={enc}&c={mac}", "--file-data", "4142"},
         "sdm-vector: --file-data: 4 hex digits, expected file data in whole 16-byte blocks: a "
         "non-zero multiple of 32 digits\n"},
        {"a free meta key for card data",
         {"--template", "https://t.example/a?p={picc}&c={mac}", "--meta-key-no", "free"},
         "sdm-vector: --meta-key-no: a key 0 to 4 encrypts {picc}, free mirrors a plain {uid} or "
         "{ctr}, and none mirrors neither; the template asks for a key\n"},
        {"a key number out of range",
         {"--template", "https://t.example/a?p={picc}&c={mac}", "--file-key-no", "5"},
         "sdm-vector: --file-key-no: expected a key number 0 to 4, none, not \"5\"\n"},
    };
    for (const Refused& refused : cases) {
        SCOPED_TRACE(refused.name);
        std::vector<std::string> args{"configure"};
        args.insert(args.end(), refused.args.begin(), refused.args.end());
        const Command_result result = run_command(SDM_VECTOR_PATH, args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, refused.error);
    }
}

TEST(SdmVectorSettings, NamesTheFieldThatIsWrong) {
    struct Case {
        const char* name;
        std::string settings;
        int status;
        std::string first_lines;
    };
    const std::vector<Case> cases{
        {"the access rights' bytes swapped", "40E000C1F121200000430000430000", 1,
         "the settings break 1 rule\nbroken:         the file written only with a key: "
         "AccessRights' Write (the low nibble of the second byte) and ReadWrite (the high nibble "
         "of the first) are not E, or anyone can change the URL (are the two bytes swapped?)\n"},
        {"read with a key", "400000C1F121200000430000430000", 1,
         "the settings break 1 rule\nbroken:         the file read free: a phone reads the NDEF "
         "file without a key, so AccessRights' Read (the high nibble of the second byte) is E; "
         "it is 0\n"},
        {"the MAC input after the MAC", "4000E0C1F121200000500000430000", 1,
         "the settings break 1 rule\nbroken:         SDMMACInputOffset <= SDMMACOffset: 0x50 (80) "
         "is after 0x43 (67)\n"},
        {"ASCII off", "4000E0C0F121200000430000430000", 1,
         "the settings break 1 rule\nbroken:         ASCII encoding on: bit 0 of SDMOptions must "
         "be 1\n"},
        {"two mirrors overlapping", "4000E0C1F121200000300000300000", 1,
         "the settings break 1 rule\nbroken:         no two mirrors overlap: picc_data at 0x20 "
         "(32) (32 characters) and mac at 0x30 (48) (16)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Command_result result =
            run_command(SDM_VECTOR_PATH, {"settings", "--file-settings", c.settings});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out.substr(0, c.first_lines.size()), c.first_lines);
    }
    const std::vector<Refused> unreadable{
        {"an offset missing",
         {"--file-settings", "4000E0C1F1212000004300004300"},
         "sdm-vector: --file-settings: ends before SDMMACOffset (byte 13)\n"},
        {"bytes left over",
         {"--file-settings", an12196_settings + "00"},
         "sdm-vector: --file-settings: 1 bytes after the last field (15 bytes hold the "
         "settings)\n"},
        {"bad hex",
         {"--file-settings", "40G0"},
         "sdm-vector: --file-settings: invalid hex character U+0047 'G' at offset 2\n"},
        {"neither form",
         {"--ndef", an12196_ndef},
         "sdm-vector: --file-settings or --get-file-settings: give one of them, the tag's "
         "settings\n"},
        {"an NDEF file shorter than its NLEN",
         {"--file-settings", an12196_settings, "--ndef", an12196_ndef.substr(0, 40)},
         "sdm-vector: --ndef: NLEN says 81 bytes, the file holds 18 after it\n"},
    };
    for (const Refused& refused : unreadable) {
        SCOPED_TRACE(refused.name);
        std::vector<std::string> args{"settings"};
        args.insert(args.end(), refused.args.begin(), refused.args.end());
        const Command_result result = run_command(SDM_VECTOR_PATH, args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, refused.error);
    }
    // A URL whose own text holds a brace gives no template, and says why.
    const Command_result brace =
        run_command(SDM_VECTOR_PATH,
                    {"settings", "--file-settings", "0000E0", "--ndef", "0008D101045504617B62"});
    EXPECT_EQ(brace.status, 0);
    EXPECT_EQ(brace.out.substr(brace.out.find("template:")),
              "template:       none: its URL is no template verify takes: unknown placeholder "
              "\"{b\" at character 9; the placeholders are {picc} {uid} {ctr} {enc} {tt} {mac} "
              "{mac_start}\n");
    // A GetFileSettings answer pasted with its status word of success.
    const std::string get_file_settings = "004000E0000100C1F121200000430000430000";
    for (const char* status : {"9100", "9190", "9000"}) {
        SCOPED_TRACE(status);
        const Command_result pasted = run_command(
            SDM_VECTOR_PATH, {"settings", "--get-file-settings", get_file_settings + status,
                              "--ndef", an12196_ndef, "--json"});
        EXPECT_EQ(pasted.status, 0) << pasted.err;
        EXPECT_EQ(member(pasted.out, "file_settings"), an12196_settings);
    }
    const std::vector<Refused> with_status{
        {"a status word of refusal",
         {"--get-file-settings", get_file_settings + "919E"},
         "sdm-vector: --get-file-settings: 2 bytes after the last field (19 bytes hold the "
         "settings); the last two bytes, 919E, look like a status word, but not one of success "
         "(9100, 9190, 9000)\n"},
        {"an answer in a session, with its MAC",
         {"--get-file-settings", get_file_settings + "0102030405060708" + "9100"},
         "sdm-vector: --get-file-settings: 10 bytes after the last field (19 bytes hold the "
         "settings); the last two bytes, 9100, look like a status word, which is dropped only "
         "where the rest is the whole answer\n"},
        {"two bytes more, not a status word",
         {"--get-file-settings", get_file_settings + "0000"},
         "sdm-vector: --get-file-settings: 2 bytes after the last field (19 bytes hold the "
         "settings)\n"},
        {"ChangeFileSettings data take no status word",
         {"--file-settings", an12196_settings + "9100"},
         "sdm-vector: --file-settings: 2 bytes after the last field (15 bytes hold the "
         "settings)\n"},
    };
    for (const Refused& refused : with_status) {
        SCOPED_TRACE(refused.name);
        std::vector<std::string> args{"settings"};
        args.insert(args.end(), refused.args.begin(), refused.args.end());
        const Command_result result = run_command(SDM_VECTOR_PATH, args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, refused.error);
    }
    // A GetFileSettings answer: file type and size around the same fields.
    const Command_result answer =
        run_command(SDM_VECTOR_PATH,
                    {"settings", "--get-file-settings", "004000E0000100C1F121200000430000430000",
                     "--ndef", an12196_ndef, "--json"});
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(member(answer.out, "file_type"), "0");
    EXPECT_EQ(member(answer.out, "file_size"), "256");
    EXPECT_EQ(member(answer.out, "file_settings"), an12196_settings);
    EXPECT_EQ(member(answer.out, "template"), an12196_template);
}

// With the NDEF file beside them, the settings are held against the URL the
// tag sends: a mirror or a MAC input outside the URL's text can never give a
// read a back-end checks; a MAC input inside the card data gives reads no
// template describes, and says so.
TEST(SdmVectorSettings, HoldsTheSettingsAgainstTheUrl) {
    std::string a_url;  // NLEN 64, a URI record of "https://" and 59 "a"
    for (int i = 0; i < 59; ++i) {
        a_url += "61";
    }
    a_url = "0040D1013C5504" + a_url;
    const std::string url_text = "the URL's text, from 0x7 up to 0x42 (66) of the file";
    const struct {
        const char* name;
        std::string settings, ndef;
        int status;
        std::string broken, tmpl;  // the lines of the broken rules, the template line
    } cases[] = {
        {"card data over NLEN and the record header", "4000E0C1FF12000000200000200000", a_url, 1,
         "the settings break 1 rule\nbroken:         every mirror inside the URL: picc_data at "
         "0x0, 32 characters, lies outside " +
             url_text + "\n",
         "none: a mirror lies outside the NDEF file's URL"},
        {"the MAC after the record", "4000E0C1FF12000000200000500000", a_url, 1,
         "the settings break 2 rules\nbroken:         every mirror inside the URL: picc_data at "
         "0x0, 32 characters, lies outside " +
             url_text +
             "\nbroken:         every mirror inside the URL: mac at 0x50 (80), 16 "
             "characters, lies outside " +
             url_text + "\n",
         "none: a mirror lies outside the NDEF file's URL"},
        {"the MAC input in the record header", "4000E0C1F121200000030000430000", an12196_ndef, 1,
         "the settings break 1 rule\nbroken:         the MAC input inside the URL: "
         "SDMMACInputOffset 0x3 lies outside the URL's text, from 0x7 up to 0x53 (83) of the "
         "file\n",
         "none: a mirror lies outside the NDEF file's URL"},
        {"the MAC input inside the card data", "4000E0C1F121200000300000430000", an12196_ndef, 0,
         "the settings hold\n",
         "none: the MAC input starts inside the card data: SDMMACInputOffset 0x30 (48) lies "
         "inside picc_data at 0x20 (32), 32 characters, and no template starts the MAC input "
         "inside a placeholder"},
        {"AN12196's settings", an12196_settings, an12196_ndef, 0, "the settings hold\n",
         an12196_template},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Command_result result = run_command(
            SDM_VECTOR_PATH, {"settings", "--file-settings", c.settings, "--ndef", c.ndef});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out.substr(0, c.broken.size()), c.broken);
        const std::size_t tmpl = result.out.find("template:       ");
        ASSERT_NE(tmpl, std::string::npos) << result.out;
        EXPECT_EQ(result.out.substr(tmpl + 16), c.tmpl + "\n");
        const Command_result json =
            run_command(SDM_VECTOR_PATH,
                        {"settings", "--file-settings", c.settings, "--ndef", c.ndef, "--json"});
        EXPECT_EQ(json.status, c.status);
        EXPECT_EQ(member(json.out, "valid"), c.status == 0 ? "true" : "false");
    }
}

}  // namespace

namespace {

// AN12196's published Read_Sig answer of its tag.
const std::string published_uid = "04518DFAA96180";
const std::string published_signature =
    "D1940D17CFEDA4BFF80359AB975F9F6514313E8F90C1D3CAAF5941AD744A1CDF9A83F883CAFE0FE95D1939B1B7E4"
    "7113993324473B785D21";

std::string with_bit_flipped(std::string hex_text, std::size_t digit) {
    const char* digits = "0123456789ABCDEF";
    const int value = static_cast<int>(std::string_view(digits).find(hex_text[digit]));
    hex_text[digit] = digits[value ^ 1];
    return hex_text;
}

TEST(SdmVectorOriginality, ThePublishedSignatureVerifiesAndNoOther) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::string nxp = "NXP's NTAG 424 DNA key\n";
    const std::string no_key = "04" + std::string(112, '0');
    const std::vector<Case> cases{
        {"published",
         {"--uid", published_uid, "--signature", published_signature},
         0,
         "genuine: the signature of this UID verifies under " + nxp,
         ""},
        {"published, JSON",
         {"--uid", published_uid, "--signature", published_signature, "--json"},
         0,
         "{\"genuine\":true,\"key\":\"nxp\"}\n",
         ""},
        {"one bit of s changed",
         {"--uid", published_uid, "--signature", with_bit_flipped(published_signature, 111)},
         1,
         "not genuine: the signature of this UID does not verify under " + nxp,
         ""},
        {"one bit of r changed",
         {"--uid", published_uid, "--signature", with_bit_flipped(published_signature, 3)},
         1,
         "not genuine: the signature of this UID does not verify under " + nxp,
         ""},
        {"another UID",
         {"--uid", with_bit_flipped(published_uid, 13), "--signature", published_signature,
          "--json"},
         1,
         "{\"genuine\":false,\"key\":\"nxp\"}\n",
         ""},
        {"a UID of another size",
         {"--uid", "04518DFAA961", "--signature", published_signature},
         2,
         "",
         "sdm-vector: --uid: 12 hex digits, expected 14 hex digits (7 bytes) of UID\n"},
        {"a short signature",
         {"--uid", published_uid, "--signature", published_signature.substr(0, 110)},
         2,
         "",
         "sdm-vector: --signature: 110 hex digits, expected 112 hex digits (56 bytes) of the "
         "originality signature\n"},
        // Read_Sig's answer pasted whole: its status word of success is
        // dropped; any other is named.
        {"with the status word 9190 of a card",
         {"--uid", published_uid, "--signature", published_signature + "9190"},
         0,
         "genuine: the signature of this UID verifies under " + nxp,
         ""},
        {"with the data sheet's status word 9100",
         {"--uid", published_uid, "--signature", published_signature + "9100", "--json"},
         0,
         "{\"genuine\":true,\"key\":\"nxp\"}\n",
         ""},
        {"with ISO's status word 9000",
         {"--uid", published_uid, "--signature", published_signature + "9000"},
         0,
         "genuine: the signature of this UID verifies under " + nxp,
         ""},
        {"with a status word of refusal",
         {"--uid", published_uid, "--signature", published_signature + "91AE"},
         2,
         "",
         "sdm-vector: --signature: 116 hex digits, expected 112 hex digits (56 bytes) of the "
         "originality signature; the last two bytes, 91AE, look like a status word, but not one "
         "of success (9100, 9190, 9000)\n"},
        {"one byte short, with a status word",
         {"--uid", published_uid, "--signature", published_signature.substr(2) + "9190"},
         2,
         "",
         "sdm-vector: --signature: 114 hex digits, expected 112 hex digits (56 bytes) of the "
         "originality signature; the last two bytes, 9190, look like a status word, which is "
         "dropped only where the rest is the whole answer\n"},
        {"two bytes more, not a status word",
         {"--uid", published_uid, "--signature", published_signature + "0102"},
         2,
         "",
         "sdm-vector: --signature: 116 hex digits, expected 112 hex digits (56 bytes) of the "
         "originality signature\n"},
        {"a key not on the curve",
         {"--uid", published_uid, "--signature", published_signature, "--public-key", no_key},
         2,
         "",
         "sdm-vector: --public-key: the public key is not a point of secp224r1\n"},
        {"a compressed key",
         {"--uid", published_uid, "--signature", published_signature, "--public-key",
          "02" + std::string(112, '1')},
         2,
         "",
         "sdm-vector: --public-key: the public key is not an uncompressed secp224r1 point: 04 "
         "and 56 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"originality"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Command_result result = run_command(SDM_VECTOR_PATH, args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

}  // namespace

namespace {

// The tag MACs from "p=", the settings the server was given say from the
// MAC: the diagnosis names the field and gives the settings that agree.
TEST(SdmVectorConfigure, ExplainNamesTheSettingsFieldAtFault) {
    const std::string meta_key = "000102030405060708090A0B0C0D0E0F";
    const std::string file_key = "101112131415161718191A1B1C1D1E1F";
    const std::string real_template = "https://t.example/a?{mac_start}p={picc}&c={mac}";
    const Command_result made =
        run_command(SDM_VECTOR_PATH, {"make", "--template", real_template, "--uid",
                                      "04A1B2C3D4E5F6", "--counter", "7", "--padding", "0102030405",
                                      "--meta-key", meta_key, "--file-key", file_key, "--json"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string url = member(made.out, "url");
    const Command_result configured =
        run_command(SDM_VECTOR_PATH,
                    {"configure", "--template", "https://t.example/a?p={picc}&c={mac}", "--json"});
    const std::string settings = member(configured.out, "file_settings");
    ASSERT_EQ(settings, "4000E0C1F121150000380000380000");
    const Command_result result =
        run_command(SDM_VECTOR_PATH, {"verify", "--file-settings", settings, "--ndef",
                                      member(configured.out, "ndef"), "--url", url, "--meta-key",
                                      meta_key, "--file-key", file_key, "--explain"});
    EXPECT_EQ(result.status, 1);
    const std::string last = result.out.substr(result.out.rfind("diagnosis:"));
    EXPECT_EQ(last,
              "diagnosis:  The tag's MAC input starts at character 20 of the URL (\"" +
                  url.substr(20, url.size() - 36) +
                  "\"), not where the server starts it: set SDMMACInputOffset on the tag, or the "
                  "server's MAC window ({mac_start}), so that they agree. In the tag's settings "
                  "that is SDMMACInputOffset 0x13 (19), not 0x38 (56): ChangeFileSettings data "
                  "4000E0C1F121150000130000380000.\n");
    // Those settings are what configure gives for the tag's real template.
    const Command_result real =
        run_command(SDM_VECTOR_PATH, {"configure", "--template", real_template, "--json"});
    EXPECT_EQ(member(real.out, "file_settings"), "4000E0C1F121150000130000380000");
}

}  // namespace
