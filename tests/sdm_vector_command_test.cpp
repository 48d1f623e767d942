// sdm-vector as its users meet it: whole standard output, standard error and
// exit status of the executable, for published reads, every kind of failure,
// and round trips through make, verify and sdm-check.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/options/option_table.hpp"
#include "tests/run_command.hpp"
#include "tests/temp_file.hpp"

namespace {

// Runs the built sdm-vector through run_command and compares its output, error text and exit
// status with expected text, so it is the command line that is tested and not the library under
// it. Tables pair argument lists with results, and a loop runs each row. Other tests chain runs:
// make writes a read as JSON, member takes its URL out, and verify or batch gets that URL back,
// sometimes altered on the way. Two tests take names, help texts and bounds from option_table. In
// the tables status 0 is success, 1 a read that fails, and 2 bad arguments or keys. The published
// reads and keys below are shared by many of the tests.
const std::string zero_key = "00000000000000000000000000000000";
// Option and value in one argument, joined by '='; other rows give them as two arguments, so both
// spellings are covered. zero_key must stay defined above this and zero_file, since the strings
// are built in the order of their definition.
const std::string zeros = "--meta-key=" + zero_key;
// A key that must never appear in a message.
const std::string secret_key = "5EC2E75EC2E75EC2E75EC2E75EC2E75E";
const std::string zero_file = "--file-key=" + zero_key;

// AN12196, SDM with encrypted file data, all keys zero.
const std::string an12196_url =
    "https://choose.url.com/ntag424?picc_data=FDE4AFA99B5C820A2C1BB0F1C792D0EB"
    "&enc=94592FDE69FA06E8E3B6CA686A22842B&cmac=C48B89C17A233B2C";
// The whole output line for this read, final newline included. Four rows of verify_cases give the
// same read in different ways and must all produce it byte for byte. The MAC input shown starts at
// the value of enc and runs up to the first digit of the MAC, so it includes the name of the MAC's
// parameter.
const std::string an12196_json =
    "{\"valid\":true,\"reason\":null,\"mode\":\"aes\",\"picc_tag\":\"c7\","
    "\"uid\":\"04958caa5c5e80\",\"counter\":1,\"tamper\":null,\"tamper_meaning\":null,\"tamper_"
    "authenticated\":null,"
    "\"file_data\":\"78787878787878787878787878787878\",\"file_data_authenticated\":true,"
    "\"mac_input\":\"94592FDE69FA06E8E3B6CA686A22842B&cmac=\"}\n";

// A published TagTamper read whose file data starts with the status "CC".
const std::string tamper_url =
    "https://t.example/?picc_data=FDD387BF32A33A7C40CF259675B3A1E2"
    "&enc=EA050C282D8E9043E28F7A171464D697&cmac=758110182134ECE9";

// NXP's LRP-mode read with encrypted file data "NTXXb7dz3PsYYBlU".
const std::string lrp_url =
    "https://t.example/?picc_data=07D9CA2545881D4BFDD920BE1603268C0714420DD893A497"
    "&enc=D6E921C47DB4C17C56F979F81559BB83&cmac=F9481AC7D855BDB6";

// NXP's example that sdm-check reads: UID and counter in the card data, MAC
// over nothing.
const std::string nxp_picc = "EF963FF7828658A599F3041510671E88";
const std::string nxp_mac = "94EED9EE65337086";
// The two arguments go into the JSON as they are, so a caller writes null bare and a reason with
// its quotes, as in "\"mac\"". The other members stay the same whether the MAC holds or not, since
// the UID and counter 61 come from the card data, which the meta key alone decrypts.
std::string nxp_json(const std::string& valid, const std::string& reason) {
    return "{\"valid\":" + valid + ",\"reason\":" + reason +
           ",\"mode\":\"aes\",\"picc_tag\":\"c7\",\"uid\":\"04de5f1eacc040\",\"counter\":61,"
           "\"tamper\":null,\"tamper_meaning\":null,\"tamper_authenticated\":null,\"file_data\":"
           "null,\"file_data_"
           "authenticated\":null,\"mac_input\":\"\"}\n";
}

// One run of a subcommand that gets as far as checking the read. There is no member for standard
// error, because VerifiesReads requires it to be empty in each row.
struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    // 0 for a valid read and 1 for one that fails. A failing read still gets its full report in
    // out, unlike a usage error, which leaves standard output empty and exits 2.
    int status;
};

// The same card data, file data and MAC under the short names p and e, which are recognised
// without a template. The MAC's parameter keeps the name cmac because "&cmac=" is part of the MAC
// input: shortened to c, the published MAC would no longer fit.
const char* const an12196_url_with_e =
    "https://choose.url.com/ntag424?p=FDE4AFA99B5C820A2C1BB0F1C792D0EB"
    "&e=94592FDE69FA06E8E3B6CA686A22842B&cmac=C48B89C17A233B2C";

// Without --mode the length of the card data tells the mode: 32 hex digits are AES, 48 are LRP. A
// plain counter is given most significant byte first, so --ctr 000006 is 6, and the text form
// shows it as stored, 060000. A tamper status counts as authenticated where it lies inside the MAC
// input: "CC" read from offset 0 of the file data (bytes 43 43) does, while tt=CC in a URL whose
// MAC input is empty does not.
const Case verify_cases[] = {
    {"AN12196 file data read, parameters by name",
     {"verify", "--json", zeros, zero_file, "--url", an12196_url},
     an12196_json,
     0},
    {"AN12196 file data read through a template",
     {"verify", "--json", zeros, zero_file, "--url", an12196_url, "--template",
      "https://choose.url.com/ntag424?picc_data={picc}&enc={enc}&cmac={mac}"},
     an12196_json,
     0},
    // The same read with its file data in e: the MAC input starts at the
    // value, so the published MAC holds whatever the parameter is called.
    {"AN12196 file data read, the file data in e",
     {"verify", "--json", zeros, zero_file, "--url", an12196_url_with_e},
     an12196_json,
     0},
    {"AN12196 file data read as fields, in lower case",
     {"verify", "--json", zeros, zero_file, "--picc", "fde4afa99b5c820a2c1bb0f1c792d0eb", "--enc",
      "94592fde69fa06e8e3b6ca686a22842b", "--mac", "c48b89c17a233b2c", "--mac-input",
      "94592FDE69FA06E8E3B6CA686A22842B&cmac="},
     an12196_json,
     0},
    // A published TagTamper read whose file data starts with the status "CC".
    {"file data holding a tamper status",
     {"verify", "--json", zeros, zero_file, "--url", tamper_url},
     "{\"valid\":true,\"reason\":null,\"mode\":\"aes\",\"picc_tag\":\"c7\","
     "\"uid\":\"0469879a226880\",\"counter\":2,\"tamper\":null,\"tamper_meaning\":null,\"tamper_"
     "authenticated\":null,"
     "\"file_data\":\"43432d2d2d2d2d2d2d2d2d2d2d2d2d2d\",\"file_data_authenticated\":true,"
     "\"mac_input\":\"EA050C282D8E9043E28F7A171464D697&cmac=\"}\n",
     0},
    {"the same read with the tamper status at the start of its file data",
     {"verify", "--json", zeros, zero_file, "--tt-offset", "0", "--url", tamper_url},
     "{\"valid\":true,\"reason\":null,\"mode\":\"aes\",\"picc_tag\":\"c7\","
     "\"uid\":\"0469879a226880\",\"counter\":2,\"tamper\":\"CC\",\"tamper_meaning\":\"loop closed, "
     "never opened\",\"tamper_authenticated\":true,"
     "\"file_data\":\"43432d2d2d2d2d2d2d2d2d2d2d2d2d2d\",\"file_data_authenticated\":true,"
     "\"mac_input\":\"EA050C282D8E9043E28F7A171464D697&cmac=\"}\n",
     0},
    // NXP's published LRP-mode reads, all keys zero.
    {"LRP read, MAC over nothing",
     {"verify", "--json", zeros, zero_file, "--picc",
      "1FCBE61B3E4CAD980CBFDD333E7A4AC4A579569BAFD22C5F", "--mac", "4231608BA7B02BA9"},
     "{\"valid\":true,\"reason\":null,\"mode\":\"lrp\",\"picc_tag\":\"c7\","
     "\"uid\":\"04940e2a2f7080\",\"counter\":3,\"tamper\":null,\"tamper_meaning\":null,\"tamper_"
     "authenticated\":null,"
     "\"file_data\":null,\"file_data_authenticated\":null,"
     "\"mac_input\":\"\"}\n",
     0},
    {"LRP read with file data, mode given",
     {"verify", "--json", "--mode", "lrp", zeros, zero_file, "--url", lrp_url, "--template",
      "https://t.example/?picc_data={picc}&enc={enc}&cmac={mac}"},
     "{\"valid\":true,\"reason\":null,\"mode\":\"lrp\",\"picc_tag\":\"c7\","
     "\"uid\":\"049b112a2f7080\",\"counter\":4,\"tamper\":null,\"tamper_meaning\":null,\"tamper_"
     "authenticated\":null,"
     "\"file_data\":\"4e5458586237647a3350735959426c55\",\"file_data_authenticated\":true,"
     "\"mac_input\":\"D6E921C47DB4C17C56F979F81559BB83&cmac=\"}\n",
     0},
    {"LRP read with file data, in the text form",
     {"verify", zeros, zero_file, "--url", lrp_url},
     "valid: the MAC is right\n"
     "mode:       LRP\n"
     "card data:  tag c7, UID and counter mirrored\n"
     "uid:        049b112a2f7080\n"
     "counter:    4 (stored as 040000, least significant byte first)\n"
     "file data:  4e5458586237647a3350735959426c55 \"NTXXb7dz3PsYYBlU\"\n"
     "mac input:  \"D6E921C47DB4C17C56F979F81559BB83&cmac=\" (38 characters)\n",
     0},
    {"plain mirroring",
     {"verify", "--json", zero_file, "--uid", "041E3C8A2D6B80", "--ctr", "000006", "--mac",
      "4B00064004B0B3D3"},
     "{\"valid\":true,\"reason\":null,\"mode\":\"aes\",\"picc_tag\":null,"
     "\"uid\":\"041e3c8a2d6b80\",\"counter\":6,\"tamper\":null,\"tamper_meaning\":null,\"tamper_"
     "authenticated\":null,"
     "\"file_data\":null,\"file_data_authenticated\":null,"
     "\"mac_input\":\"\"}\n",
     0},
    {"plain mirroring in a URL, with a tamper status",
     {"verify", "--json", zero_file, "--url",
      "https://t.example/x?uid=041E3C8A2D6B80&ctr=000006&tt=CC&c=4B00064004B0B3D3"},
     "{\"valid\":true,\"reason\":null,\"mode\":\"aes\",\"picc_tag\":null,"
     "\"uid\":\"041e3c8a2d6b80\",\"counter\":6,\"tamper\":\"CC\",\"tamper_meaning\":\"loop closed, "
     "never opened\",\"tamper_authenticated\":false,"
     "\"file_data\":null,\"file_data_authenticated\":null,"
     "\"mac_input\":\"\"}\n",
     0},
    {"NXP example",
     {"verify", "--json", zeros, zero_file, "--picc", nxp_picc, "--mac", nxp_mac},
     nxp_json("true", "null"),
     0},
    {"NXP example with the MAC's last bit flipped",
     {"verify", "--json", zeros, zero_file, "--picc", nxp_picc, "--mac", "94EED9EE65337087"},
     nxp_json("false", "\"mac\""),
     1},
    {"NXP example with the counter moved into the MAC window",
     {"verify", "--json", zeros, zero_file, "--picc", nxp_picc, "--mac", nxp_mac, "--mac-input",
      "&cmac="},
     "{\"valid\":false,\"reason\":\"mac\",\"mode\":\"aes\",\"picc_tag\":\"c7\","
     "\"uid\":\"04de5f1eacc040\",\"counter\":61,\"tamper\":null,\"tamper_meaning\":null,\"tamper_"
     "authenticated\":null,"
     "\"file_data\":null,\"file_data_authenticated\":null,"
     "\"mac_input\":\"&cmac=\"}\n",
     1},
    {"NXP example under another meta key: the tag byte is wrong",
     {"verify", "--json", "--meta-key=01000000000000000000000000000000", zero_file, "--picc",
      nxp_picc, "--mac", nxp_mac},
     "{\"valid\":false,\"reason\":\"picc_tag\",\"mode\":\"aes\",\"picc_tag\":\"96\","
     "\"uid\":null,\"counter\":null,\"tamper\":null,\"tamper_meaning\":null,\"tamper_"
     "authenticated\":null,\"file_data\":"
     "null,\"file_data_authenticated\":null,\"mac_input\":\"\"}\n",
     1},
    {"text form",
     {"verify", zeros, zero_file, "--url", an12196_url},
     "valid: the MAC is right\n"
     "mode:       AES\n"
     "card data:  tag c7, UID and counter mirrored\n"
     "uid:        04958caa5c5e80\n"
     "counter:    1 (stored as 010000, least significant byte first)\n"
     "file data:  78787878787878787878787878787878 \"xxxxxxxxxxxxxxxx\"\n"
     "mac input:  \"94592FDE69FA06E8E3B6CA686A22842B&cmac=\" (38 characters)\n",
     0},
    {"text form of a tampered tag",
     {"verify", zero_file, "--uid", "041E3C8A2D6B80", "--ctr", "000006", "--tt", "OO", "--mac",
      "4B00064004B0B3D3"},
     "valid: the MAC is right\n"
     "mode:       AES\n"
     "uid:        041e3c8a2d6b80\n"
     "counter:    6 (stored as 060000, least significant byte first)\n"
     "tamper:     OO: tampered: the loop is open\n"
     "warning:    the MAC input does not hold the tamper status: anyone could have changed it\n"
     "mac input:  \"\" (0 characters)\n",
     0},
};

// Runs each row as its own process, so no row depends on another and the order of the table is
// free.
TEST(SdmVectorCommand, VerifiesReads) {
    for (const Case& c : verify_cases) {
        SCOPED_TRACE(c.name);
        const Command_result result = run_command(SDM_VECTOR_PATH, c.args);
        EXPECT_EQ(result.out, c.out);
        // Holds for the failing reads as well: that a MAC is wrong is a result and goes to
        // standard output, not an error message.
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, c.status);
    }
}

// One refused command line. Output and status are no members because they are the same for each
// row: nothing on standard output, and exit status 2.
struct Usage_case {
    std::vector<std::string> args;
    // The message without the leading "sdm-vector: " and the final newline, which the test adds.
    // An argument number in it counts from 1 with the subcommand as argument 1, so the stray key
    // after verify, two key options, --picc and its value is argument 6.
    std::string err;
};

// serve is built where libmicrohttpd is.
#ifdef SDM_TEST_SERVE
#define SUBCOMMANDS                                                                                \
    "verify, decode, make, batch, derive, state, configure, settings, originality, tag, readers, " \
    "tap, provision, inspect and serve"
#else
// A macro and not a string constant, so that it joins the literals around it in the table at
// compile time. The names stand in the order in which the executable lists them; a new subcommand
// must be added to both forms, which differ in where "and" stands.
#define SUBCOMMANDS                                                                                \
    "verify, decode, make, batch, derive, state, configure, settings, originality, tag, readers, " \
    "tap, provision and inspect"
#endif

const Usage_case usage_cases[] = {
    {{}, "a subcommand is required: the subcommands are " SUBCOMMANDS " (see sdm-vector help)"},
    {{"verfy"},
     "unknown subcommand verfy (did you mean verify?); the subcommands are " SUBCOMMANDS},
    {{"--versio"},
     "unknown option --versio (did you mean --version?); a subcommand comes first: the "
     "subcommands are " SUBCOMMANDS},
    {{"help", "mkae"},
     "unknown subcommand mkae (did you mean make?); the subcommands are " SUBCOMMANDS},
    {{"verify", "--bogus"}, "argument 2: unknown option --bogus of verify"},
    // A key in the wrong place is never shown.
    {{"verify", "--meta-kye", secret_key, zero_file, "--picc", nxp_picc},
     "argument 2: unknown option --meta-kye of verify (did you mean --meta-key?)"},
    {{"verify", "--meta-kye=" + secret_key, zero_file, "--picc", nxp_picc},
     "argument 2: unknown option --meta-kye of verify (did you mean --meta-key?)"},
    {{"verify", zeros, zero_file, "--picc", nxp_picc, secret_key},
     "argument 6 was not expected (not shown, in case it is a key); the options of verify start "
     "with --"},
    {{secret_key}, "argument 1 is no subcommand; the subcommands are " SUBCOMMANDS},
    {{"batch", zeros, zero_file, secret_key},
     "file 1 (its name looks like a key and is not shown): No such file or directory"},
    {{"verify", zeros, "--file-key", secret_key, "--file-key-file", "/nonexistent/key", "--picc",
      nxp_picc, "--mac", nxp_mac},
     "--file-key-file: the key is also given by --file-key; give it once"},
    {{"verify", zeros, "--file-key-file", "/nonexistent/key", "--picc", nxp_picc, "--mac", nxp_mac},
     "--file-key-file: /nonexistent/key: No such file or directory"},
    {{"verify", zeros, "--file-key-file", "/", "--picc", nxp_picc, "--mac", nxp_mac},
     "--file-key-file: /: Is a directory"},
    {{"verify", "--meta-key-file", "-", "--file-key-file", "-", "--picc", nxp_picc, "--mac",
      nxp_mac},
     "--meta-key-file: standard input can give only one of the keys and the log"},
    {{"batch", zeros, "--file-key-file", "-"},
     "--file-key-file: standard input gives the log of reads"},
    {{"batch", zeros, zero_file, "/"}, "/: Is a directory"},
    {{"batch", zero_file},
     "--meta-key: missing; it decrypts the reads' card data (for reads "
     "without card data, give a --template without {picc})"},
    {{"batch", zeros, zero_file, "--jobs", "0"},
     "--jobs: expected a decimal number from 1 to 1024"},
    {{"batch", zeros, zero_file, "--max-line", "0"},
     "--max-line: expected a decimal number from 1 to 67108864"},
    {{"derive", "--key", "000102030405060708090A0B0C0D0E0F10111213", "--uid", "04782E21801D80"},
     "--key: invalid AN10922 master key size 20 bytes, expected 16, 24 or 32 (AES-128, AES-192, "
     "AES-256)"},
    {{"verify", zeros, "--file-key=" + std::string(40, '0'), "--diversify", "--picc", nxp_picc,
      "--mac", nxp_mac},
     "--file-key: invalid AN10922 master key size 20 bytes, expected 16, 24 or 32 (AES-128, "
     "AES-192, AES-256)"},
    // derive names the master as every subcommand does, and takes --key, its
    // older spelling, too; a message names the option as it was given.
    {{"derive", "--master-key", std::string(40, '0'), "--uid", "04782E21801D80"},
     "--master-key: invalid AN10922 master key size 20 bytes, expected 16, 24 or 32 (AES-128, "
     "AES-192, AES-256)"},
    {{"derive", "--uid", "04782E21801D80"}, "--master-key: missing; the master key to diversify"},
    {{"derive", "--master-key", std::string(32, '0'), "--key", std::string(32, '0'), "--uid",
      "04782E21801D80"},
     "--master-key: and --key, its older spelling, both given; give one"},
    {{"derive", "--master-key-file", "/nonexistent/key", "--key-file", "/nonexistent/key"},
     "--master-key-file: and --key-file, its older spelling, both given; give one"},
    {{"derive", "--master-key", std::string(32, '0'), "--key-file", "/nonexistent/key"},
     "--key-file: the key is also given by --master-key; give it once"},
    {{"derive", "--kdf", "sdm-backend", "--master-key-file", "/nonexistent/key", "--key-no", "1"},
     "--master-key-file: /nonexistent/key: No such file or directory"},
    {{"derive", "--key", "00112233445566778899AABBCCDDEEFF"},
     "--uid: missing; without it the diversification input is --suffix alone, which needs at "
     "least one byte"},
    {{"derive", "--kdf", "sdm-backend", "--key", std::string(48, '0'), "--key-no", "1"},
     "--key: invalid sdm-backend master key size 24 bytes, expected 16 or 32"},
    {{"derive", "--kdf", "sdm-backend", "--key", std::string(32, '0'), "--key-no", "2"},
     "--uid: missing; only key 1, the meta read key, is the same for every tag"},
    {{"derive", "--kdf", "sdm-backend", "--key", std::string(32, '0'), "--uid", "04782E21801D80"},
     "--key-no: missing; the number of the tag's key (1 the meta read key, 2 the file read key)"},
    {{"derive", "--kdf", "hkdf", "--key", std::string(32, '0')},
     "--kdf: expected an10922, sdm-backend or sdm-backend-legacy"},
    {{"verify", "--kdf", "sdm-backend", "--master-key", std::string(48, '0'), "--picc", nxp_picc,
      "--mac", nxp_mac},
     "--master-key: invalid sdm-backend master key size 24 bytes, expected 16 or 32"},
    {{"verify", "--kdf", "sdm-backend", zeros, "--master-key", std::string(32, '0'), "--picc",
      nxp_picc, "--mac", nxp_mac},
     "--meta-key: with --kdf sdm-backend both keys derive from --master-key"},
    {{"decode", zeros, "--url", an12196_url.substr(0, an12196_url.find("&cmac="))},
     "--file-key: missing; the read has file data, encrypted under a session key that derives "
     "from it"},
    {{"decode", zeros, "--uid", "04DE5F1EACC040"},
     "--picc: missing; decode decrypts card data (--picc) or file data (--enc), and the read has "
     "neither"},
    {{"decode", "--picc", nxp_picc},
     "--meta-key: missing; the read has card data, which it decrypts"},
    {{"verify", "--master-key", std::string(32, '0'), "--picc", nxp_picc, "--mac", nxp_mac},
     "--master-key: only with --kdf an10922, sdm-backend or sdm-backend-legacy, the scheme that "
     "derives the keys from it"},
    {{"verify", zeros, zero_file, "--picc", nxp_picc}, "--mac: missing; the read's MAC is needed"},
    {{"verify", zeros, zero_file, "--url", "https://t.example/?p=" + nxp_picc},
     "--url: no cmac or c parameter; the read's MAC is needed"},
    // NXP's example layout puts the card data in e, which is file data by name.
    {{"verify", zeros, zero_file, "--url", "https://t.example/?e=" + nxp_picc + "&c=" + nxp_mac},
     "--url: parameter e: read as the encrypted file data, which needs the UID and the counter, "
     "and the read has no card data (picc_data or p); where it holds the card data, give the "
     "tag's layout with --template, such as https://example.com/?e={picc}&c={mac}"},
    {{"verify", zeros, zero_file, "--url", "https://t.example/?d=" + nxp_picc + "&m=" + nxp_mac},
     "--url: no cmac or c parameter; the read's MAC is needed; parameter \"d\" holds hex that is "
     "not read: without --template only picc_data or p, enc or e, cmac or c, uid, ctr and tt "
     "are; give the tag's layout with --template"},
    {{"verify", zeros, zero_file, "--picc", nxp_picc.substr(1), "--mac", nxp_mac},
     "--picc: odd length: 31 hex digits, two are needed per byte"},
    {{"verify", zeros, zero_file, "--picc", nxp_picc.substr(2), "--mac", nxp_mac},
     "--picc: 30 hex digits, expected 32 (16 bytes) of AES card data or 48 (24 bytes) of LRP card "
     "data; the card data is one byte short, which usually means the tag's placeholder is 30 "
     "characters instead of 32"},
    {{"verify", zeros, zero_file, "--picc", nxp_picc, "--mac", "94EED9EE6533708G"},
     "--mac: invalid hex character U+0047 'G' at offset 15"},
    {{"verify", zero_file, "--uid", "041E3C8A2D6B", "--mac", nxp_mac},
     "--uid: 12 hex digits, expected 14 hex digits (7 bytes) of UID"},
    {{"verify", zero_file, "--uid", "041E3C8A2D6B80", "--ctr", "0006", "--mac", nxp_mac},
     "--ctr: 4 hex digits, expected 6 hex digits (3 bytes) of read counter"},
    {{"verify", zero_file, "--uid", "041E3C8A2D6B80", "--tt", "C", "--mac", nxp_mac},
     "--tt: 1 characters, expected the 2 characters of the tamper status"},
    {{"verify", zeros, zero_file, "--url", an12196_url, "--template",
      "https://choose.url.com/ntag424?p={picc}&enc={enc}&cmac={mac}"},
     "--url: does not match the template at character 32: expected \"=\", found "
     "\"icc_data=FDE\"..."},
    {{"verify", zeros, zero_file, "--url", an12196_url, "--template",
      "https://x/?e={picc}{enc}{mac}"},
     "--template: {picc} and {enc} both have a variable length, with no literal text between "
     "them; --mode gives {picc} its width (32 hex digits in AES, 48 in LRP)"},
    {{"verify", zeros, zero_file, "--mode", "aes", "--url",
      "https://x/?e=" + nxp_picc + "CEE9A53E3E", "--template", "https://x/?e={picc}{enc}{mac}"},
     "--url: ends at character 55, inside {enc}, which leaves no 16 characters for what follows "
     "it"},
    {{"verify", zeros, zero_file, "--url", an12196_url, "--template", "https://x/?{uuid}"},
     "--template: unknown placeholder \"{uuid}\" at character 11; the placeholders are {picc} "
     "{uid} {ctr} {enc} {tt} {mac} {mac_start}"},
    {{"verify", zeros, zero_file, "--url", an12196_url, "--template", "{mac}{mac_start}"},
     "--template: {mac_start} stands after {mac}; the MAC input ends where the MAC starts"},
    {{"verify", zeros, zero_file, "--template", "{picc}"}, "--template: needs --url"},
    {{"verify", zeros, zero_file, "--url", "https://t.example/?p=" + nxp_picc + "&c=94EED9EE",
      "--template", "https://t.example/?p={picc}&c={mac}"},
     "--url: ends at character 64, inside {mac}, which takes 16 characters"},
    // Of the length of a URL with AES card data, but the literal after {picc}
    // comes first inside it: {picc} ends there.
    {{"verify", zeros, zero_file, "--url",
      "https://t.example/?p=EF963FF7828658A5&c=4D99D3E5B1A7F&c=94EED9EE65337086", "--template",
      "https://t.example/?p={picc}&c={mac}"},
     "--url: has \"94EED9EE6533\"... after the end of the template, at character 56"},
    {{"verify", zeros, zero_file, "--url", "https://t.example/?p=EF963FF7", "--template",
      "https://t.example/?p={picc}&c={mac}", "--mode", "aes"},
     "--url: ends at character 29, inside {picc}, which takes 32 characters"},
    {{"verify", zeros, zero_file, "--url", an12196_url, "--picc", nxp_picc},
     "--url excludes --picc (see sdm-vector help verify)"},
    {{"verify", zero_file, "--url", an12196_url},
     "--meta-key: missing; the read has card data, which it decrypts"},
    {{"verify", zeros, "--url", an12196_url},
     "--file-key: missing; the session keys of the MAC derive from it"},
    {{"verify", zeros, "--file-key=000000000000000000000000000000", "--url", an12196_url},
     "--file-key: invalid AES key size 15 bytes, expected 16, 24 or 32"},
    {{"verify", zero_file, "--ctr", "000001", "--enc", "EA050C282D8E9043E28F7A171464D697", "--mac",
      nxp_mac},
     "--enc: encrypted file data needs both the UID and the counter mirrored"},
    {{"verify", zeros, zero_file, "--picc", nxp_picc, "--enc", "EA050C28", "--mac", nxp_mac},
     "--enc: 8 hex digits, expected encrypted file data in whole 16-byte blocks: a non-zero "
     "multiple of 32 digits"},
    {{"verify", zeros, zero_file, "--picc", nxp_picc, "--uid", "04DE5F1EACC041", "--mac", nxp_mac},
     "--uid: the plain UID differs from the one in the card data"},
    {{"verify", zeros, zero_file, "--tt-offset", "15", "--url", tamper_url},
     "--tt-offset: 15 leaves no 2 bytes inside 16 bytes of file data; expected 0 to 14"},
    {{"verify", zeros, zero_file, "--tt-offset", "0", "--picc", nxp_picc, "--mac", nxp_mac},
     "--tt-offset: the read has no file data to hold the tamper status"},
    {{"verify", zeros, zero_file, "--mode", "des", "--url", lrp_url},
     "--mode: expected aes or lrp"},
    {{"verify", zeros, zero_file, "--mode", "aes", "--url", lrp_url},
     "--url: parameter picc_data: 48 hex digits, expected 32 hex digits (16 bytes) of card data in "
     "AES mode"},
    {{"verify", zeros, zero_file, "--url", lrp_url, "--template",
      "https://t.example/?picc_data={picc}{enc}&cmac={mac}"},
     "--template: {picc} and {enc} both have a variable length, with no literal text between "
     "them; --mode gives {picc} its width (32 hex digits in AES, 48 in LRP)"},
    {{"verify", "--meta-key=000000000000000000000000000000000000000000000000", zero_file, "--url",
      lrp_url},
     "--meta-key: invalid LRP key size 24 bytes, expected 16"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "1", zeros, zero_file, "--picc-random",
      "0102030405060708"},
     "--picc-random: only LRP card data has random bytes (it needs --mode lrp)"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "1", zeros, zero_file, "--mode", "lrp",
      "--template", "https://t.example/?u={uid}&c={mac}", "--picc-random", "0102030405060708"},
     "--picc-random: the read has no card data, so no random bytes (the template has no "
     "{picc})"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "1", zeros, zero_file, "--mode", "lrp",
      "--picc-random", "01020304"},
     "--picc-random: 8 hex digits, expected 16 hex digits (8 bytes) of PICCRand"},
    {{"make", "--uid", "04DE5F1EACC040"}, "--counter is required (see sdm-vector help make)"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "1", "--count", "0"},
     "--count: expected a decimal number from 1 to 16777216"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "1", zeros, zero_file, "--tt", "XY"},
     "--tt: expected CC, CO, OC, OO, II or NT, the statuses a tag writes"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "1", zeros, zero_file, "--file-data",
      std::string(32, '0'), "--template", "https://t.example/{picc}/{enc}A{mac}"},
     "--template: {enc} is followed by the hex digit 'A', so a read could not tell where it ends; "
     "put a character that is no hex digit after it"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "1", zeros, zero_file, "--template",
      "https://t.example/{picc}0{mac}"},
     "--template: {picc} is followed by the hex digit '0', so a read could not tell where it "
     "ends; put a character that is no hex digit after it"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "16777216"},
     "--counter: expected a decimal number from 0 to 16777215"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "0x10"},
     "--counter: expected a decimal number from 0 to 16777215"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "16777215", "--count", "2"},
     "--count: the counter would pass 16777215"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "1", "--mirror", "both"},
     "--mirror: expected uid,ctr, uid or ctr"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "1", zeros, zero_file, "--mirror", "uid",
      "--padding", "0102030405"},
     "--padding: 10 hex digits, expected 16 hex digits (8 bytes) of padding for --mirror uid"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "1", zeros, "--file-data",
      "78787878787878787878787878787878"},
     "--file-key: missing; the file data is encrypted under its session key"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "1", zero_file, "--template",
      "https://x/?enc={enc}&c={mac}"},
     "--file-data: missing; the template has {enc}"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "1", zero_file, "--template",
      "https://x/?p={picc}&c={mac}"},
     "--meta-key: missing; the template has {picc}, which it encrypts"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "1", zero_file, "--mirror", "ctr",
      "--file-data", "78787878787878787878787878787878"},
     "--file-data: encrypted file data needs both the UID and the counter mirrored"},
    {{"make", "--uid", "04DE5F1EACC040", "--counter", "1", zero_file, "--template",
      "https://x/?c={mac}", "--mac-input", "x"},
     "--mac-input: the template says where the MAC input is"},
};

TEST(SdmVectorCommand, UsageErrorsExitTwoWithOneLineOnStandardError) {
    for (const Usage_case& c : usage_cases) {
        // The expected message names the row in a failure report, as these rows have no name of
        // their own.
        SCOPED_TRACE(c.err);
        const Command_result result = run_command(SDM_VECTOR_PATH, c.args);
        EXPECT_EQ(result.out, "");
        // Compared whole, so a second line, a warning or a missing newline fails the row as much
        // as wrong words do.
        EXPECT_EQ(result.err, "sdm-vector: " + c.err + "\n");
        EXPECT_EQ(result.status, 2);
        // Checked apart from the comparison above, so that it holds even where the key was copied
        // into a row's expected text along with real output.
        EXPECT_EQ(result.err.find(secret_key), std::string::npos);
    }
}

// The value of a string member of a one-line JSON object written by make.
// The line of an option in a subcommand's help, or "" when it has none.
std::string help_line(const std::string& help, const std::string& option) {
    // The newline and two spaces tie the match to the start of a help line, and the space after
    // the name keeps --file-key from matching --file-key-no. The newline found is left out of the
    // result, the two spaces are kept. When no newline follows, the count passed to substr is
    // larger than what remains, and the rest of the text is taken.
    const std::size_t at = help.find("\n  " + option + " ");
    return at == std::string::npos ? "" : help.substr(at + 1, help.find('\n', at + 1) - at - 1);
}

// "\n  --meta-key" for meta_key: where the help shows an option, as the
// command line spells the table's names.
std::string shown_as(std::string_view name, std::string_view tail = "") {
    // The result starts with a newline, so a search for it matches at the start of a line and not
    // a mention of the option inside another one's description. It has no space at its end: a
    // caller that needs the name to stop there appends one, as the check of the file option does
    // with " FILE ".
    std::string shown("\n  --");
    shown.append(name).append(tail);
    // Runs over the name and the tail together, so read_ctr_limit gives "--read-ctr-limit", and
    // meta_key with the tail "_file" gives "--meta-key-file". A caller can therefore pass its tail
    // in the table's spelling.
    std::replace(shown.begin(), shown.end(), '_', '-');
    return shown;
}

// Each subcommand's help shows every option of the option table, with the
// table's value name and help, and its file option where the table has one:
// what the command line offers is the table.
TEST(SdmVectorCommand, HelpShowsEachOptionOfTheOptionTable) {
    // The loop goes from the table to the help and not back: a row of the table that the help
    // leaves out fails here, while an option shown in the help without a row in the table is not
    // looked for.
    for (const Command_def& command : option_table::commands) {
#ifndef SDM_TEST_SERVE
        // The table is walked whole whatever was built. Where the executable has no serve, asking
        // for its help would not give status 0, and the assertion below would end the test.
        if (command.name == "serve") {
            continue;
        }
#endif
        SCOPED_TRACE(command.name);
        const Command_result help =
            run_command(SDM_VECTOR_PATH, {"help", std::string(command.name)});
        // An assertion and not an expectation, since without the help text each search below would
        // fail too. It ends the whole test, so the subcommands after this one are then not looked
        // at.
        ASSERT_EQ(help.status, 0) << help.err;
        EXPECT_NE(help.out.find(std::string(command.help)), std::string::npos);
        for (const Option_def& option : command.options) {
            SCOPED_TRACE(option.name);
            // A positional argument is shown by its bare name, with no dashes and with the table's
            // spelling unchanged; shown_as would add "--" and turn underscores into hyphens.
            const bool positional = option.form == Option_form::positional;
            std::string shown = positional ? "\n  " : shown_as(option.name);
            if (positional) {
                shown.append(option.name);
            }
            // A flag takes no value, so its name alone is looked for. For other options the
            // table's list of choices stands in the place of the value when it has one, and the
            // value name otherwise.
            if (option.kind != Option_kind::flag) {
                shown.append(" ").append(option.choices.empty() ? option.value_name
                                                                : option.choices);
            }
            EXPECT_NE(help.out.find(shown), std::string::npos) << help.out;
            // The table's text must stand in the output unbroken. Help that wrapped long
            // descriptions over several lines would fail this search, though the words were all
            // there.
            EXPECT_NE(help.out.find(std::string(option.help)), std::string::npos);
            // An option with a file_help also has a second option that reads the value from a
            // file, so meta_key must show up as "--meta-key-file FILE " with a description of its
            // own. An empty file_help means there is none to look for.
            if (!option.file_help.empty()) {
                EXPECT_NE(help.out.find(shown_as(option.name, "_file").append(" FILE ")),
                          std::string::npos);
                EXPECT_NE(help.out.find(std::string(option.file_help)), std::string::npos);
            }
        }
    }
}

// The bounds the option table gives a number are those the library checks:
// one past either end is refused with the table's bounds in the message.
TEST(SdmVectorCommand, NumbersAreBoundedAsTheOptionTableSays) {
    // Local to this test, where it hides the Case of verify_cases.
    struct Case {
        const char* command;
        // Spelled as in the option table, with underscores, because option_def looks it up by this
        // name; the command line's spelling is made from it below.
        const char* option;
        std::vector<std::string> rest;  // what else the command needs to reach the number
    };
    // Shared by the rows that need no more than this to be complete. What a row leaves out is the
    // option under test, which the loop adds with its bad value. --count and --tt-offset bring
    // lists of their own, because they need a counter as well.
    const std::vector<std::string> made{zeros, zero_file, "--uid", "04DE5F1EACC040"};
    const std::vector<std::string> layout{"--template", "https://x/?p={picc}&c={mac}"};
    const std::vector<std::string> log{zeros, zero_file, "/dev/null"};
    // Each row is complete but for the number, so the out-of-range value is the one thing wrong
    // with it and its message cannot be displaced by one about a missing option. The tt_offset row
    // therefore carries a tamper status and 16 bytes of file data for the offset to point into.
    const Case cases[] = {
        {"make", "counter", made},
        {"make", "count", {zeros, zero_file, "--uid", "04DE5F1EACC040", "--counter", "1"}},
        {"make",
         "tt_offset",
         {zeros, zero_file, "--uid", "04DE5F1EACC040", "--counter", "1", "--tt", "CC",
          "--file-data", "41414141414141414141414141414141"}},
        {"configure", "file_size", layout},
        {"configure", "read_ctr_limit", layout},
        {"batch", "jobs", log},
        {"batch", "max_line", log},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.option);
        const Option_def* option = option_def(command_def(c.command).options, c.option);
        // option_def answers with a null pointer for a name the table does not have, so a mistyped
        // row must stop here before the pointer is used.
        ASSERT_NE(option, nullptr);
        // A maximum of 0 is taken to mean that the option has no bounds, in which case there is
        // nothing to test and the row does not belong in the table.
        ASSERT_NE(option->range.max, 0U);
        const Number_range range = option->range;
        // Drops the newline and the two spaces that shown_as puts in front for searching help: "\n
        // --max-line" becomes "--max-line".
        const std::string flag = shown_as(c.option).substr(3);
        const std::string refused = "sdm-vector: " + flag + ": expected a decimal number from " +
                                    std::to_string(range.min) + " to " + std::to_string(range.max) +
                                    "\n";
        // Widened to 64 bits before the 1 is added, so that a maximum at the very top of a 32-bit
        // type gives the next number and does not wrap round to 0, which could be a legal value.
        std::vector<std::string> outside{std::to_string(std::uint64_t{range.max} + 1)};
        // Where the range starts at 0 there is no number below it to try, and subtracting 1 from
        // an unsigned 0 would wrap to a huge value. So --counter, 0 to 16777215, is tried with
        // 16777216 alone, while --jobs, 1 to 1024, is tried with 1025 and 0.
        if (range.min > 0) {
            outside.push_back(std::to_string(range.min - 1));
        }
        for (const std::string& value : outside) {
            // The option under test goes right after the subcommand and the rest follows, so the
            // log of a batch row stays the last argument.
            std::vector<std::string> args{c.command, flag, value};
            args.insert(args.end(), c.rest.begin(), c.rest.end());
            const Command_result result = run_command(SDM_VECTOR_PATH, args);
            EXPECT_EQ(result.err, refused) << value;
            EXPECT_EQ(result.status, 2);
        }
    }
}

// provision writes what configure shows: the tag's layout is the same
// options for both, each with the same words in their help.
TEST(SdmVectorCommand, ProvisionHelpsTheLayoutOptionsAsConfigureDoes) {
    // Both texts come from the executable itself, so the comparison covers what a user reads and
    // not just the rows of the table behind it.
    const Command_result configure = run_command(SDM_VECTOR_PATH, {"help", "configure"});
    const Command_result provision = run_command(SDM_VECTOR_PATH, {"help", "provision"});
    ASSERT_EQ(configure.status, 0);
    ASSERT_EQ(provision.status, 0);
    // Written as on the command line, since help_line searches the printed help and not the table.
    // An option added to the layout of both subcommands has to be added here to be compared.
    for (const char* option : {"--template", "--mode", "--file-data", "--meta-key-no",
                               "--file-key-no", "--counter-key-no", "--read-ctr-limit"}) {
        SCOPED_TRACE(option);
        // Needed before the comparison: help_line gives "" for an option it does not find, so two
        // helps that both lack the option would otherwise count as equal.
        EXPECT_NE(help_line(configure.out, option), "");
        EXPECT_EQ(help_line(provision.out, option), help_line(configure.out, option));
    }
    // The NDEF file's size is configure's alone.
    EXPECT_NE(help_line(configure.out, "--file-size"), "");
    // An empty line is how help_line says that the option is absent, so provision must not offer a
    // file size at all.
    EXPECT_EQ(help_line(provision.out, "--file-size"), "");
}

// Takes the text between the quotes after the first "name":. A member that is absent, null or a
// number has no opening quote there and gives "", so a test that goes on with a URL should first
// have seen that make succeeded. Escapes are not undone and the value ends at the next quote,
// which suits the URLs it is used for.
std::string member(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const std::size_t at = json.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t start = at + key.size();
    return json.substr(start, json.find('"', start) - start);
}

// Splits output in which each line ends with a newline, the last one too: "a\nb\n" gives "a" and
// "b", with no empty piece after the final newline. Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The parameter is the mode as --mode takes it, "aes" or "lrp". The same spelling appears in the
// JSON of make and verify, so one string serves as argument and as expectation.
class MadeReadsVerify : public testing::TestWithParam<std::string> {};

// Every layout, made three at a time with --count, verifies: in AES mode
// (with a 24-byte file key) and in LRP mode (the mode told by the card data's
// length in verify).
TEST_P(MadeReadsVerify, InEveryLayout) {
    const std::string mode = GetParam();
    const std::string meta = "--meta-key=00112233445566778899AABBCCDDEEFF";
    // The lengths differ because LRP takes 16-byte keys alone, while AES also takes 24 and 32
    // bytes. The AES key starts with the same 16 bytes as the LRP key and goes on for 8 more, so
    // an AES run that used just the first 16 bytes on one side would not verify.
    const std::string file = mode == "lrp"
                                 ? "--file-key=F0E1D2C3B4A5968778695A4B3C2D1E0F"
                                 : "--file-key=F0E1D2C3B4A5968778695A4B3C2D1E0F1122334455667788";
    // 64 hex digits, which is 32 bytes or two 16-byte blocks, so that the round trip covers the
    // chaining from one block to the next. The other layout with file data has a single block.
    const std::string file_data_32 =
        "3132333435363738393031323334353641424344454647484950414243444546";
    // Each layout lists just what make needs beyond the UID, counter, keys and mode that the loop
    // supplies. The --template must be among them, since the loop looks it up to hand the same
    // layout to verify.
    const struct {
        const char* name;
        std::vector<std::string> make;
        // Set for the layout without {picc}. Its reads hold no card data whose length could tell
        // AES from LRP, so verify has to be given the mode.
        bool plain_only = false;
    } layouts[] = {
        {"both in the card data, file data and tamper status",
         {"--template", "https://t.example/{mac_start}?p={picc}&e={enc}&t={tt}&c={mac}",
          "--file-data", file_data_32, "--tt", "OC"}},
        {"UID in the card data, counter in plain text",
         {"--mirror", "uid", "--template", "https://t.example/?p={picc}&n={ctr}&c={mac}"}},
        {"counter in the card data, UID in plain text, file data",
         {"--mirror", "ctr", "--template", "https://t.example/?u={uid}&p={picc}&e={enc}&c={mac}",
          "--file-data", "2D2D2D2D2D2D2D2D2D2D2D2D2D2D2D2D"}},
        {"plain mirrors only", {"--template", "https://t.example/{uid}/{ctr}?m={mac}"}, true},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // A start of 41 and a count of 3 give the counters 41, 42 and 43, one line of JSON each.
        // The UID is given in upper case and must come back in lower case.
        std::vector<std::string> args{"make",      "--json", "--uid",   "04A1B2C3D4E5F6",
                                      "--counter", "41",     "--count", "3",
                                      meta,        file,     "--mode",  mode};
        args.insert(args.end(), layout.make.begin(), layout.make.end());
        const Command_result made = run_command(SDM_VECTOR_PATH, args);
        ASSERT_EQ(made.status, 0) << made.err;
        const std::vector<std::string> reads = lines(made.out);
        // Asserted before the lines are used, so that a missing read stops the test and is not
        // passed over by a loop that runs fewer times.
        ASSERT_EQ(reads.size(), 3U);
        std::string template_text;
        // Looks for the option and takes the argument after it; the bound i + 1 < size keeps that
        // argument inside the list. verify must get the template make used, because the parameter
        // names n, u and t and the path segments are not recognised without one.
        for (std::size_t i = 0; i + 1 < layout.make.size(); ++i) {
            if (layout.make[i] == "--template") {
                template_text = layout.make[i + 1];
            }
        }
        for (std::size_t i = 0; i < reads.size(); ++i) {
            SCOPED_TRACE(reads[i]);
            EXPECT_NE(reads[i].find("{\"mode\":\"" + mode + "\","), std::string::npos);
            // The comma after the number makes it a whole match, so that 41 is not found inside
            // 410. The order is checked as well: line i must hold counter 41 + i.
            EXPECT_NE(reads[i].find("\"counter\":" + std::to_string(41 + i) + ","),
                      std::string::npos);
            // No tamper offset or mirror setting is passed. What the read mirrors has to come out
            // of the card data and the template alone.
            std::vector<std::string> verify{"verify",     "--json",     meta,
                                            file,         "--url",      member(reads[i], "url"),
                                            "--template", template_text};
            if (layout.plain_only) {  // no card data to tell the mode
                verify.insert(verify.end(), {"--mode", mode});
            }
            // The exit status says that the MAC holds. The searches after it add that the mode was
            // recognised and that the UID and counter came back, whichever of card data and plain
            // text carried them.
            const Command_result verified = run_command(SDM_VECTOR_PATH, verify);
            EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
            EXPECT_NE(verified.out.find("\"mode\":\"" + mode + "\""), std::string::npos);
            EXPECT_NE(verified.out.find("\"uid\":\"04a1b2c3d4e5f6\",\"counter\":" +
                                        std::to_string(41 + i)),
                      std::string::npos)
                << verified.out;
        }
    }
}

// Runs the one test body twice, as two tests that are reported apart, so a failure in LRP does not
// hide the result in AES.
INSTANTIATE_TEST_SUITE_P(Modes, MadeReadsVerify, testing::Values("aes", "lrp"));

// TagTamper tags usually mirror the status inside the encrypted file data.
TEST(SdmVectorCommand, TamperStatusInsideTheFileDataRoundTrips) {
    // There is no {tt} in this template, so the status has no place of its own in the URL and
    // travels inside {enc}, at the offset given to make.
    const std::string tmpl = "https://t.example/?p={picc}&e={enc}&c={mac}";
    const std::string file_data(64, '0');  // 32 bytes
    // make writes the two characters of --tt over the file data at --tt-offset before it encrypts.
    // verify has to be given the same offset, as nothing in the URL says where the status stands.
    const Command_result made =
        run_command(SDM_VECTOR_PATH, {"make", "--json", "--uid", "04A1B2C3D4E5F6", "--counter", "5",
                                      zeros, zero_file, "--tt", "OO", "--tt-offset", "4",
                                      "--file-data", file_data, "--template", tmpl});
    ASSERT_EQ(made.status, 0) << made.err;
    const Command_result verified =
        run_command(SDM_VECTOR_PATH, {"verify", "--json", zeros, zero_file, "--tt-offset", "4",
                                      "--url", member(made.out, "url"), "--template", tmpl});
    EXPECT_EQ(verified.status, 0) << verified.err;
    // Four zero bytes, then "OO" as 4f4f at bytes 4 and 5, then 26 zero bytes: 8 + 4 + 52 digits
    // make the 64 of the file data. The status counts as authenticated because the encrypted file
    // data lies inside the MAC input.
    EXPECT_NE(verified.out.find("\"tamper\":\"OO\",\"tamper_meaning\":\"tampered: the loop is "
                                "open\",\"tamper_authenticated\":true,"
                                "\"file_data\":\"000000004f4f" +
                                std::string(52, '0') + "\""),
              std::string::npos)
        << verified.out;
}

// With neither --template nor --json, make prints its text form, whose last line is a ready
// sdm-check command. The test runs that command, so a second program confirms the card data, the
// MAC and the order of the arguments.
TEST(SdmVectorCommand, MadeReadsOfTheSdmCheckKindPassSdmCheck) {
    const std::string meta = "00112233445566778899AABBCCDDEEFF";
    const std::string file = "F0E1D2C3B4A5968778695A4B3C2D1E0F";
    const Command_result made =
        run_command(SDM_VECTOR_PATH, {"make", "--uid", "04A1B2C3D4E5F6", "--counter", "42",
                                      "--meta-key", meta, "--file-key", file});
    ASSERT_EQ(made.status, 0) << made.err;
    // The text form ends with the sdm-check command line that checks the read.
    const std::vector<std::string> out = lines(made.out);
    // Guards the calls of back() below, which need at least one line.
    ASSERT_FALSE(out.empty());
    // The label and the program's name together. Cutting both off leaves just the arguments, which
    // are passed to the executable at SDM_CHECK_PATH.
    const std::string prefix = "sdm-check:  sdm-check ";
    ASSERT_EQ(out.back().substr(0, prefix.size()), prefix);
    std::vector<std::string> args;
    const std::string rest = out.back().substr(prefix.size());
    // Splits at single spaces. For the last piece find gives npos, which min turns into the end of
    // the text; at then becomes size + 1 and the loop stops. An empty text still gives one empty
    // piece, which the count of four below rejects.
    for (std::size_t at = 0; at <= rest.size();) {
        const std::size_t space = std::min(rest.find(' ', at), rest.size());
        args.push_back(rest.substr(at, space - at));
        at = space + 1;
    }
    // Four arguments, of which the last two must be the meta key and then the file key. The two
    // keys differ, so a swap would show here as well as in the check itself.
    ASSERT_EQ(args.size(), 4U);
    EXPECT_EQ(args[2], meta);
    EXPECT_EQ(args[3], file);
    const Command_result checked = run_command(SDM_CHECK_PATH, args);
    EXPECT_EQ(checked.status, 0);
    // 72 is the length of these two lines with their newlines, 54 and 18, and must change with
    // them; whatever sdm-check prints before them is left out. Counter 42 is 0x2a and appears as
    // stored, least significant byte first: 2a0000.
    EXPECT_EQ(checked.out.substr(checked.out.size() - 72),
              "decrypted card data : uid 04a1b2c3d4e5f6 , ctr 2a0000\ncmac validates ok\n");

    // A read that sdm-check cannot read gets no such line: a MAC over some
    // text, or an LRP read.
    const Command_result windowed = run_command(
        SDM_VECTOR_PATH, {"make", "--uid", "04A1B2C3D4E5F6", "--counter", "42", "--meta-key", meta,
                          "--file-key", file, "--mac-input", "&cmac="});
    // The keys, UID and counter are those of the read above, so the MAC input "&cmac=" is the one
    // reason for the line to be gone.
    EXPECT_EQ(windowed.out.find("sdm-check"), std::string::npos);
    const Command_result lrp =
        run_command(SDM_VECTOR_PATH, {"make", "--uid", "04A1B2C3D4E5F6", "--counter", "42",
                                      "--mode", "lrp", "--meta-key", meta, "--file-key", file});
    // Needed because the next check looks for something absent: a run that failed would print no
    // sdm-check line either and would pass it.
    ASSERT_EQ(lrp.status, 0) << lrp.err;
    EXPECT_EQ(lrp.out.find("sdm-check"), std::string::npos) << lrp.out;
}

// A failing read of each usual cause, each made with the mistaken setting,
// and the diagnosis that must name exactly that cause.
TEST(SdmVectorDiagnosis, NamesTheOneChangeThatMakesAReadValid) {
    // Two keys that differ from each other and from the all-zero one, so that swapped keys, a
    // factory key and the right keys are three distinct cases and each diagnosis can have one
    // cause.
    const std::string a = "00112233445566778899AABBCCDDEEFF";
    const std::string b = "F0E1D2C3B4A5968778695A4B3C2D1E0F";
    const std::string z = zero_key;
    // Uses the parameter names verify knows by itself, as does the plain layout below, because
    // verify gets no --template in this test. By default it takes the MAC input from the value of
    // enc up to the MAC; the rows with another {mac_start} go against that default.
    const std::string tmpl = "https://t.example/tap?picc_data={picc}&enc={enc}&cmac={mac}";
    const std::string file_data = "--file-data=2D2D2D2D2D2D2D2D2D2D2D2D2D2D2D2D";
    const std::string plain = "https://t.example/?uid={uid}&ctr={ctr}&cmac={mac}";
    // Each row makes a read with one setting, checks it with another and names the difference.
    // Options that agree in make and verify are repeated in both lists, so what differs between
    // the two is the cause under test.
    const struct {
        const char* cause;
        std::vector<std::string> make;
        std::vector<std::string> verify;  // the URL is appended
        // The JSON array that must follow "diagnosis":. {window} and {mac_at} stand for text and a
        // position that depend on the URL made, and are filled in once it is known.
        std::string diagnosis;
        // A plain function pointer, which a lambda without captures converts to; null leaves the
        // URL as it was made. It gets a copy and returns the changed URL.
        std::string (*mangle)(std::string);  // what happened to the URL on its way
    } cases[] = {
        {"keys swapped",
         {"--meta-key", a, "--file-key", b, "--template", tmpl, file_data},
         {"--meta-key", b, "--file-key", a},
         "[{\"code\":\"keys_swapped\"}]",
         nullptr},
        {"factory meta key on the tag",
         {"--meta-key", z, "--file-key", b, "--template", tmpl, file_data},
         {"--meta-key", a, "--file-key", b},
         "[{\"code\":\"factory_key\",\"key\":\"meta\"}]",
         nullptr},
        {"factory file key on the tag",
         {"--meta-key", a, "--file-key", z, "--template", tmpl, file_data},
         {"--meta-key", a, "--file-key", b},
         "[{\"code\":\"factory_key\",\"key\":\"file\"}]",
         nullptr},
        {"MAC window starting at the query",
         {"--meta-key", a, "--file-key", b, "--template",
          "https://t.example/tap?{mac_start}picc_data={picc}&enc={enc}&cmac={mac}", file_data},
         {"--meta-key", a, "--file-key", b},
         // {window}: the URL from character 22, after "?", up to the MAC.
         "[{\"code\":\"mac_window\",\"mac_input\":\"{window}\",\"start\":22}]",
         nullptr},
        {"hex lower-cased on its way",
         {"--meta-key", a, "--file-key", b, "--template", tmpl, file_data},
         {"--meta-key", a, "--file-key", b},
         "[{\"code\":\"case_changed\"}]",
         [](std::string url) {
             // The 32 digits after "enc=" are one encrypted block. Lower case decrypts to the same
             // bytes, but the MAC is taken over the characters as they stand in the URL, so the
             // MAC alone fails.
             const std::size_t at = url.find("enc=") + 4;
             for (std::size_t i = at; i < at + 32; ++i) {
                 // The cast to unsigned char matters to tolower, which is undefined for negative
                 // values other than EOF, and char may be signed.
                 url[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
             }
             return url;
         }},
        {"plain counter in the wrong byte order",
         {"--file-key", b, "--template", plain},
         {"--file-key", b},
         "[{\"code\":\"counter_order\"}]",
         [](std::string url) {
             // Ten characters, "ctr=" and six digits, give way to ten others, so the rest of the
             // URL keeps its place. Counter 7 is 000007 in plain text; 070000 is the same three
             // bytes in the opposite order and reads as 458752.
             url.replace(url.find("ctr=000007"), 10, "ctr=070000");
             return url;
         }},
        {"diversified key on the tag, master on the server",
         {"--meta-key", a, "--file-key", b, "--diversify", "--div-suffix", "3042F5", "--template",
          tmpl, file_data},
         {"--meta-key", a, "--file-key", b, "--div-suffix", "3042F5"},
         "[{\"code\":\"diversified_key\",\"key\":\"file\",\"suffix\":\"3042F5\"}]",
         nullptr},
        {"keys swapped, LRP",
         {"--mode", "lrp", "--picc-random", "0102030405060708", "--meta-key", a, "--file-key", b,
          "--template", tmpl, file_data},
         {"--meta-key", b, "--file-key", a},
         "[{\"code\":\"keys_swapped\"}]",
         nullptr},
        {"the tag MACs nothing, the server reads a window from the file data",
         {"--meta-key", a, "--file-key", b, "--template",
          "https://t.example/tap?picc_data={picc}&enc={enc}&cmac={mac_start}{mac}", file_data},
         {"--meta-key", a, "--file-key", b},
         "[{\"code\":\"mac_window\",\"mac_input\":\"\",\"start\":{mac_at}}]",
         nullptr},
        {"a MAC nothing explains",
         {"--meta-key", a, "--file-key", b, "--template", tmpl, file_data},
         {"--meta-key", a, "--file-key", b},
         "[]",
         [](std::string url) {
             // The MAC is the last 16 characters of the URL. Zeros in its place fit none of the
             // changes that are tried, and the answer must then be an empty list and not the
             // nearest guess.
             url.replace(url.size() - 16, 16, "0000000000000000");
             return url;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        std::vector<std::string> make{"make",           "--json",    "--uid",
                                      "04A1B2C3D4E5F6", "--counter", "7"};
        make.insert(make.end(), c.make.begin(), c.make.end());
        // A row without card data is recognised by having --file-key as its first make option, so
        // the order inside the rows matters: one with {picc} must begin with something else, or
        // its padding would not be fixed.
        if (c.make[0] != "--file-key") {  // card data: the same padding every run
            make.insert(make.end(), {"--padding", "0102030405"});
        }
        const Command_result made = run_command(SDM_VECTOR_PATH, make);
        ASSERT_EQ(made.status, 0) << made.err;
        std::string url = member(made.out, "url");
        // Done after make and before verify, where a phone or a server in between would have
        // changed the URL.
        if (c.mangle != nullptr) {
            url = c.mangle(url);
        }
        std::vector<std::string> verify{"verify", "--json", "--explain", "--url", url};
        verify.insert(verify.end(), c.verify.begin(), c.verify.end());
        const Command_result result = run_command(SDM_VECTOR_PATH, verify);
        // Each row must fail its check, also where the cause is found: the diagnosis explains a
        // read and does not make it valid.
        EXPECT_EQ(result.status, 1) << result.err;
        std::string diagnosis = c.diagnosis;
        // The position of the first digit of the MAC, 5 being the length of "cmac=". For the
        // layouts with AES card data and one block of file data it is 22 + 10 + 32 + 5 + 32 + 6 =
        // 107.
        const std::size_t mac_at = url.find("cmac=") + 5;
        if (const std::size_t at = diagnosis.find("{window}"); at != std::string::npos) {
            diagnosis.replace(at, 8, url.substr(22, mac_at - 22));
        }
        // The same for the row in which the tag MACs nothing: its window is empty and starts where
        // the MAC itself starts. "{mac_at}" is 8 characters long as well.
        if (const std::size_t at = diagnosis.find("{mac_at}"); at != std::string::npos) {
            diagnosis.replace(at, 8, std::to_string(mac_at));
        }
        // The diagnosis is the last member of the object, so comparing the end of the output with
        // the closing brackets proves that no second cause is listed after the first.
        const std::string tail = ",\"diagnosis\":" + diagnosis + "}\n";
        // Keeps the subtraction on the next line from wrapping when the output is shorter than the
        // expected end, for instance because verify printed an error and nothing else.
        ASSERT_GE(result.out.size(), tail.size()) << result.err;
        EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail) << result.out;
    }
}

// --explain's steps of NXP's published reads, against AN12196's
// intermediate values: session encryption key and IV of the file data read;
// SV2, session MAC key and full MAC of sdm-check's example.
TEST(SdmVectorDiagnosis, ExplainShowsThePublishedIntermediateValues) {
    Command_result result = run_command(
        SDM_VECTOR_PATH, {"verify", "--json", "--explain", zeros, zero_file, "--url", an12196_url});
    EXPECT_EQ(result.status, 0);
    // A prefix without a closing quote: the tag byte c7, the UID and counter 1 as 010000 are
    // known, and the padding bytes after them are not compared here.
    EXPECT_NE(result.out.find("\"steps\":{\"picc_plain\":\"c704958caa5c5e80010000"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("\"session_enc_key\":\"8097d73344d53f963b09e23e03b62336\""),
              std::string::npos);
    EXPECT_NE(result.out.find("\"iv\":\"7b3f3cfc39d3b7ff5868636e38af7c3a\""), std::string::npos);
    // The steps show the MAC in lower case, though the URL has it in upper case. A valid read has
    // nothing to explain, so diagnosis is null, whereas a failing read without a known cause gets
    // an empty list.
    EXPECT_NE(result.out.find("\"mac\":\"c48b89c17a233b2c\"},\"diagnosis\":null}"),
              std::string::npos);

    result = run_command(SDM_VECTOR_PATH, {"verify", "--json", "--explain", zeros, zero_file,
                                           "--picc", nxp_picc, "--mac", nxp_mac});
    // Compared whole, so the order of the members is fixed as well. sv1 and sv2 differ in their
    // first two bytes and then both hold the UID and the counter 61 as 3d0000. iv is null as the
    // read has no file data. The short MAC is every second byte of the full one, starting with the
    // second: e1 94 c7 ee 12 d9 f7 ee gives 94 ee d9 ee, and the other half gives 65 33 70 86.
    EXPECT_EQ(result.out,
              "{\"valid\":true,\"reason\":null,\"mode\":\"aes\",\"picc_tag\":\"c7\",\"uid\":"
              "\"04de5f1eacc040\","
              "\"counter\":61,\"tamper\":null,\"tamper_meaning\":null,\"tamper_authenticated\":"
              "null,\"file_data\":null,"
              "\"file_data_authenticated\":null,\"mac_input\":\"\",\"steps\":{"
              "\"picc_plain\":\"c704de5f1eacc0403d0000da5cf60941\",\"sv1\":"
              "\"c33c0001008004de5f1eacc0403d0000\","
              "\"sv2\":\"3cc30001008004de5f1eacc0403d0000\",\"session_enc_key\":"
              "\"df38382b84fb90d2dddb24e51aaff7ac\",\"session_mac_key\":"
              "\"3fb5f6e3a807a03d5e3570ace393776f\","
              "\"iv\":null,\"full_mac\":\"e194c7ee12d9f7ee8a65c8331b704386\",\"mac\":"
              "\"94eed9ee65337086\"},"
              "\"diagnosis\":null}\n");
}

// AN10922's published example through derive.
TEST(SdmVectorDiagnosis, DeriveGivesAn10922sKey) {
    // The input is the 7-byte UID followed by the 10-byte suffix, 17 bytes in all, and derive
    // shows it next to the key so that the two can be compared with the published example.
    Command_result result = run_command(
        SDM_VECTOR_PATH, {"derive", "--json", "--key", "00112233445566778899AABBCCDDEEFF", "--uid",
                          "04782E21801D80", "--suffix", "3042F54E585020416275"});
    EXPECT_EQ(result.out,
              "{\"key\":\"A8DD63A3B89D54B37CA802473FDA9175\",\"input\":"
              "\"04782E21801D803042F54E585020416275\"}\n");
    EXPECT_EQ(result.status, 0);
    // 50 digits are 25 bytes of suffix, which with the 7 of the UID make 32, one more than the
    // limit. The message gives the sum, since neither part is too long by itself.
    result =
        run_command(SDM_VECTOR_PATH, {"derive", "--key", "00112233445566778899AABBCCDDEEFF",
                                      "--uid", "04782E21801D80", "--suffix", std::string(50, 'A')});
    EXPECT_EQ(result.err,
              "sdm-vector: --suffix: the UID and the suffix make 32 bytes of diversification "
              "input, expected at most 31\n");
    EXPECT_EQ(result.status, 2);
}

// derive takes the master from --master-key, its file or SDM_MASTER_KEY, as
// verify does, and from --key and --key-file, the older spelling: each gives
// AN10922's published key, and a bad key is named by its source.
TEST(SdmVectorCommand, DeriveTakesTheMasterFromEachSource) {
    const std::string master = "00112233445566778899AABBCCDDEEFF";
    // The newline after the key is deliberate, as a text editor leaves one: the key must be read
    // without it. The rows below hold just the paths, so both files have to stay in scope until
    // the loop is done.
    const Temp_file master_file(master + "\n");
    // Four digits are 2 bytes, a size no scheme takes. The value is valid hex, so the complaint
    // has to be about the size.
    const Temp_file short_file("0011\n");
    // The arguments that each row shares. With the master key they give the published result, so a
    // right answer shows that the key was read correctly from its source.
    const std::vector<std::string> example{"--uid", "04782E21801D80", "--suffix",
                                           "3042F54E585020416275"};
    const struct {
        // Empty where the key is to come from the environment alone.
        std::vector<std::string> source;
        // The row with both --master-key and 0011 here expects success: the option wins, and a bad
        // value in the variable is not complained about when it is not used.
        std::string environment;  // SDM_MASTER_KEY's value, when set
        // Just the start of the message, up to the size that was found; the sizes that would be
        // accepted follow it and are not repeated here.
        std::string err;          // empty: the published key on standard output
    } cases[] = {
        {{"--master-key", master}, "", ""},
        {{"--key", master}, "", ""},
        {{"--master-key-file", master_file.path()}, "", ""},
        {{"--key-file", master_file.path()}, "", ""},
        {{}, master, ""},
        {{"--master-key", master}, "0011", ""},
        {{}, "0011", "SDM_MASTER_KEY: invalid AN10922 master key size 2 bytes"},
        {{"--key-file", short_file.path()},
         "",
         "--key-file " + short_file.path() + ": invalid AN10922 master key size 2 bytes"},
        {{"--master-key-file", short_file.path()},
         "",
         "--master-key-file " + short_file.path() + ": invalid AN10922 master key size 2 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.empty() ? "SDM_MASTER_KEY" : c.source[0]);
        std::vector<std::string> args{"derive"};
        args.insert(args.end(), c.source.begin(), c.source.end());
        args.insert(args.end(), example.begin(), example.end());
        Command_options options;
        // An empty string means that the test passes no variable, which is not the same as passing
        // one that is empty.
        if (!c.environment.empty()) {
            options.environment = {"SDM_MASTER_KEY=" + c.environment};
        }
        const Command_result result = run_command(SDM_VECTOR_PATH, args, options);
        if (c.err.empty()) {
            EXPECT_EQ(result.out,
                      "key:    A8DD63A3B89D54B37CA802473FDA9175\n"
                      "input:  04782E21801D803042F54E585020416275\n");
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
        } else {
            EXPECT_EQ(result.out, "");
            // rfind with position 0 can match at the very start alone, so this asks whether the
            // error begins with the expected text.
            EXPECT_EQ(result.err.rfind("sdm-vector: " + c.err, 0), 0U) << result.err;
            EXPECT_EQ(result.status, 2);
        }
    }
}

// decode: published reads with their MAC taken away, in AES and LRP mode, by
// parameter names, template and fields; nothing is authenticated, and
// nothing is said valid. A wrong meta key exits 1.
TEST(SdmVectorCommand, DecodeShowsReadsWithoutAMac) {
    // Cuts the URL before the MAC's parameter, which is the last one in the reads used here;
    // anything after it would be lost too.
    const auto without_cmac = [](const std::string& url) {
        return url.substr(0, url.find("&cmac="));
    };
    // The three tamper members of a read that has no status, shared by two of the rows.
    const std::string none =
        "\"tamper\":null,\"tamper_meaning\":null,\"tamper_authenticated\":null,";
    // The first three rows are published reads that verify accepts above with authenticated file
    // data. Without the MAC the same data must be reported with file_data_authenticated false. The
    // fourth needs no file key, since it has card data alone, and its template reads e as such.
    // The last uses a wrong meta key: the tag byte comes out as 6d, and the status is 1 with the
    // report still on standard output.
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"decode", "--json", zeros, zero_file, "--url", without_cmac(an12196_url)},
         "{\"mode\":\"aes\",\"picc_tag\":\"c7\",\"uid\":\"04958caa5c5e80\",\"counter\":1," + none +
             "\"file_data\":\"78787878787878787878787878787878\",\"file_data_authenticated\":false,"
             "\"picc_plain\":\"c704958caa5c5e80010000??????????\"}\n",
         0},
        {{"decode", "--json", zeros, zero_file, "--url", without_cmac(lrp_url)},
         "{\"mode\":\"lrp\",\"picc_tag\":\"c7\",\"uid\":\"049b112a2f7080\",\"counter\":4," + none +
             "\"file_data\":\"4e5458586237647a3350735959426c55\",\"file_data_authenticated\":"
             "false,\"picc_plain\":\"c7049b112a2f7080040000??????????\"}\n",
         0},
        {{"decode", "--json", zeros, zero_file, "--tt-offset", "0", "--url",
          without_cmac(tamper_url)},
         "{\"mode\":\"aes\",\"picc_tag\":\"c7\",\"uid\":\"0469879a226880\",\"counter\":2,"
         "\"tamper\":\"CC\",\"tamper_meaning\":\"loop closed, never opened\","
         "\"tamper_authenticated\":false,\"file_data\":\"43432d2d2d2d2d2d2d2d2d2d2d2d2d2d\","
         "\"file_data_authenticated\":false,\"picc_plain\":\"c70469879a226880020000??????????\"}\n",
         0},
        {{"decode", zeros, "--url", "https://x/?e=" + nxp_picc, "--template",
          "https://x/?e={picc}"},
         "decrypted, not verified: without a MAC nothing shows where the read came from\n"
         "mode:       AES\ncard data:  decrypted c704de5f1eacc0403d0000da5cf60941\n"
         "card data:  tag c7, UID and counter mirrored\n"
         "uid:        04de5f1eacc040\ncounter:    61 (stored as 3d0000, least significant byte "
         "first)\n",
         0},
        {{"decode", "--meta-key", secret_key, "--picc", nxp_picc},
         "not decrypted: the card data tag is wrong\nmode:       AES\n"
         "card data:  decrypted 6d??????????????????????????????\ncard data:  tag 6d, none of c7, "
         "87 and 40: the card data did not decrypt (wrong meta "
         "read key?)\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Command_result result = run_command(SDM_VECTOR_PATH, c.args);
        // '?' stands for a byte of the card data's random padding.
        std::string out = result.out;
        // Copies each '?' of the expectation over the character at the same place in the output
        // and leaves the rest. min keeps the index inside both strings; a difference in length is
        // not hidden, since out keeps its own length and the comparison then fails.
        for (std::size_t i = 0; i < std::min(out.size(), c.out.size()); ++i) {
            out[i] = c.out[i] == '?' ? '?' : out[i];
        }
        EXPECT_EQ(out, c.out);
        // Holds for the wrong key too: that the card data did not decrypt is a result, like a
        // wrong MAC in verify.
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, c.status);
    }
}

// derive by scheme, on published values: AN10922's AES-192 and AES-256
// examples, an input with no UID, and the sdm-backend schemes' key 1, which
// no UID enters; then a read checked with keys that scheme derives: the
// all-zero master of its demonstration mode gives the all-zero keys of NXP's
// example read.
TEST(SdmVectorDiagnosis, DeriveBySchemeAndReadsUnderTheBackendScheme) {
    // One row joins this to the UID and passes the whole as --suffix, with no --uid. The input
    // bytes are then the same 17, so the key must be the published one again.
    const std::string m_suffix = "3042F54E585020416275";
    // Printed when a UID is given for key 1, where it has no effect; the rows that leave the UID
    // out expect the key line alone. It is written as in the text form, with its label and
    // newline, and the JSON row takes 8 characters off the front and one off the end to get the
    // bare sentence.
    const std::string shared_key_note =
        "note:   key 1, the meta read key, is the same for every tag: the UID does not enter it\n";
    // No status member, as each row succeeds. The legacy scheme must give the same key 1 with and
    // without a UID, and a different key 2, which shows that the UID and key number enter where
    // they should.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"derive", "--key", "00112233445566778899AABBCCDDEEFF0102030405060708", "--uid",
          "04782E21801D80", "--suffix", m_suffix},
         "key:    CE39C8E1CD82D9A7BEDBE9D74AF59B23176755EE7586E12C\n"
         "input:  04782E21801D803042F54E585020416275\n"},
        {{"derive", "--kdf", "an10922", "--key",
          "00112233445566778899AABBCCDDEEFF0102030405060708090A0B0C0D0E0F00", "--uid",
          "04782E21801D80", "--suffix", m_suffix},
         "key:    4FC6EEC820B4C54314990B8611662DB695E7880982C0001E6067488346100AED\n"
         "input:  04782E21801D803042F54E585020416275\n"},
        {{"derive", "--key", "00112233445566778899AABBCCDDEEFF", "--suffix",
          "04782E21801D80" + m_suffix},
         "key:    A8DD63A3B89D54B37CA802473FDA9175\ninput:  04782E21801D803042F54E585020416275\n"},
        // Key 1 of a tag is the meta read key every tag shares, whatever
        // UID is given: HMAC-SHA256(master, "PICCDataKey") from OpenSSL.
        {{"derive", "--kdf", "sdm-backend", "--key", "C9EB67DF090AFF47C3B19A2516680B9D", "--key-no",
          "1", "--uid", "010203040506AB"},
         "key:    A13086F194D7BDFD108DD11716EA2BDF\n" + shared_key_note},
        {{"derive", "--kdf", "sdm-backend", "--key", "C9EB67DF090AFF47C3B19A2516680B9D", "--key-no",
          "1", "--uid", "010203040506AB", "--json"},
         "{\"key\":\"A13086F194D7BDFD108DD11716EA2BDF\",\"note\":\"" +
             shared_key_note.substr(8, shared_key_note.size() - 9) + "\"}\n"},
        {{"derive", "--kdf", "sdm-backend", "--key", "C9EB67DF090AFF47C3B19A2516680B9D", "--key-no",
          "1"},
         "key:    A13086F194D7BDFD108DD11716EA2BDF\n"},
        {{"verify", "--kdf", "sdm-backend", "--master-key", std::string(32, '0'), "--picc",
          nxp_picc, "--mac", nxp_mac},
         "valid: the MAC is right\nmode:       AES\ncard data:  tag c7, UID and counter mirrored\n"
         "uid:        04de5f1eacc040\ncounter:    61 (stored as 3d0000, least significant byte "
         "first)\nmac input:  \"\" (0 characters)\n"},
        // sdm-backend's older scheme: PBKDF2-HMAC-SHA512 values from Python's
        // hashlib, of the key of every tag and of a UID's key 2.
        {{"derive", "--kdf", "sdm-backend-legacy", "--key", "C9EB67DF090AFF47C3B19A2516680B9D",
          "--key-no", "1"},
         "key:    A78399936D9887A07E7D3958FF8831F9\n"},
        {{"derive", "--kdf", "sdm-backend-legacy", "--key", "C9EB67DF090AFF47C3B19A2516680B9D",
          "--key-no", "1", "--uid", "04DE5F1EACC040"},
         "key:    A78399936D9887A07E7D3958FF8831F9\n" + shared_key_note},
        {{"derive", "--kdf", "sdm-backend-legacy", "--key", "C9EB67DF090AFF47C3B19A2516680B9D",
          "--key-no", "2", "--uid", "04DE5F1EACC040"},
         "key:    1A2EFA0C41DB1688FFE63968C5386FF4\n"},
        {{"verify", "--kdf", "sdm-backend-legacy", "--master-key", std::string(32, '0'), "--picc",
          nxp_picc, "--mac", nxp_mac},
         "valid: the MAC is right\nmode:       AES\ncard data:  tag c7, UID and counter mirrored\n"
         "uid:        04de5f1eacc040\ncounter:    61 (stored as 3d0000, least significant byte "
         "first)\nmac input:  \"\" (0 characters)\n"},
    };
    for (const auto& c : cases) {
        // The two arguments after the subcommand tell the scheme or the key option; rows that
        // share them are told apart by the output that the failure prints.
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const Command_result result = run_command(SDM_VECTOR_PATH, c.args);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

}  // namespace

// A read is valid when its MAC is right, but the MAC vouches only for what
// lies inside the MAC input: file data or a tamper status added outside it
// is reported as not authenticated, and --strict refuses the read.
TEST(SdmVectorCommand, SaysWhatTheMacCovers) {
    // The MAC of this read is over nothing, so it stays right whatever is added to the URL. That
    // makes it the read with which to show that a right MAC says nothing about the additions.
    const std::string nxp_url = "https://t.example/?p=" + nxp_picc + "&c=" + nxp_mac;
    const struct {
        const char* name;
        std::vector<std::string> read;
        // The JSON value as text: "null" when the read has no such part, "false" when it has one
        // outside the MAC input, "true" when it lies inside. The same goes for file_data.
        const char* tamper;     // tamper_authenticated
        const char* file_data;  // file_data_authenticated
        // True just where nothing in the read is reported as "false". The last row also shows that
        // file data is found in the MAC input whatever the case of its hex digits.
        bool strict_valid;      // still valid under --strict
    } cases[] = {
        {"file data appended after the MAC",
         {"--url", nxp_url + "&enc=" + std::string(32, 'F')},
         "null",
         "false",
         false},
        {"a tamper status appended after the MAC",
         {"--url", nxp_url + "&tt=CC"},
         "false",
         "null",
         false},
        {"a tamper status before the MAC window",
         {"--url", "https://t.example/?p=" + nxp_picc + "&tt=CC&c=" + nxp_mac, "--template",
          "https://t.example/?p={picc}&tt={tt}&c={mac_start}{mac}"},
         "false",
         "null",
         false},
        {"file data given as a field, not in the MAC input",
         {"--picc", nxp_picc, "--mac", nxp_mac, "--enc", std::string(32, 'F')},
         "null",
         "false",
         false},
        {"AN12196's read: the MAC input holds its file data",
         {"--url", an12196_url},
         "null",
         "true",
         true},
        {"AN12196's read as fields, the file data in the MAC input in another case",
         {"--picc", "FDE4AFA99B5C820A2C1BB0F1C792D0EB", "--enc", "94592fde69fa06e8e3b6ca686a22842b",
          "--mac", "C48B89C17A233B2C", "--mac-input", "94592FDE69FA06E8E3B6CA686A22842B&cmac="},
         "null",
         "true",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"verify", "--json", zeros, zero_file};
        args.insert(args.end(), c.read.begin(), c.read.end());
        // The first run is without --strict, and there each row is valid: the MAC is right, and
        // the missing cover shows in the two members alone.
        Command_result result = run_command(SDM_VECTOR_PATH, args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.rfind("{\"valid\":true,\"reason\":null,", 0), 0U) << result.out;
        // The comma after the value makes it a whole match and holds as neither member is the last
        // of the object.
        EXPECT_NE(result.out.find(std::string("\"tamper_authenticated\":") + c.tamper + ","),
                  std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find(std::string("\"file_data_authenticated\":") + c.file_data + ","),
                  std::string::npos)
            << result.out;

        // The same arguments run again with one more, so the change in status and reason comes
        // from --strict and from nothing else in the row.
        args.push_back("--strict");
        result = run_command(SDM_VECTOR_PATH, args);
        EXPECT_EQ(result.status, c.strict_valid ? 0 : 1) << result.err;
        // The reason is "unauthenticated" and not "mac", so a user can tell a read with uncovered
        // parts from one whose MAC is wrong. Reads that are covered in full give the same start as
        // before.
        EXPECT_EQ(
            result.out.rfind(c.strict_valid ? "{\"valid\":true,\"reason\":null,"
                                            : "{\"valid\":false,\"reason\":\"unauthenticated\",",
                             0),
            0U)
            << result.out;
    }

    // The text form says so in words.
    const Command_result text = run_command(
        SDM_VECTOR_PATH, {"verify", zeros, zero_file, "--strict", "--url", nxp_url + "&tt=OO"});
    EXPECT_EQ(text.status, 1);
    // The first line keeps the two facts apart, a right MAC and an incomplete cover, and the
    // warning names the part that is not covered. The empty MAC input on the last line is the
    // reason.
    EXPECT_EQ(text.out,
              "not valid: the MAC is right, but does not cover all of the read\n"
              "mode:       AES\n"
              "card data:  tag c7, UID and counter mirrored\n"
              "uid:        04de5f1eacc040\n"
              "counter:    61 (stored as 3d0000, least significant byte first)\n"
              "tamper:     OO: tampered: the loop is open\n"
              "warning:    the MAC input does not hold the tamper status: anyone could have "
              "changed it\n"
              "mac input:  \"\" (0 characters)\n");

    // make says the same of the reads it makes.
    const Command_result made =
        run_command(SDM_VECTOR_PATH, {"make", "--json", "--uid", "04A1B2C3D4E5F6", "--counter", "1",
                                      zeros, zero_file, "--tt", "CC", "--template",
                                      "https://t.example/?p={picc}&tt={tt}&{mac_start}m={mac}"});
    EXPECT_EQ(made.status, 0) << made.err;
    // {mac_start} stands after the "&", so the MAC input is just "m=" and the tt parameter before
    // it is outside. make must report that at once, without a run of verify.
    EXPECT_NE(made.out.find("\"tt\":\"CC\",\"tamper_authenticated\":false,"), std::string::npos)
        << made.out;
}

// A read whose MAC fails vouches for nothing: its file data and tamper status
// are shown as decrypted, never as authenticated, whether the MAC was forged
// or the file key is another tag's.
TEST(SdmVectorCommand, NothingOfAReadWhoseMacFailsIsAuthenticated) {
    // Both URLs end with the MAC, so the last character is its last digit. The digit passed has to
    // differ from the one there: C becomes D in one row and 9 becomes A in the other.
    const auto with_last_digit = [](std::string url, char digit) {
        url.back() = digit;
        return url;
    };
    // The first and last rows leave the keys right, so the file data decrypts to its published
    // value and must still be marked as not authenticated. In the second the file key is wrong, so
    // the data is wrong as well as the MAC.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string members;  // from "tamper" to "file_data_authenticated"
    } cases[] = {
        {"AN12196's read with its MAC changed",
         {zeros, zero_file, "--url", with_last_digit(an12196_url, 'D')},
         "\"tamper\":null,\"tamper_meaning\":null,\"tamper_authenticated\":null,"
         "\"file_data\":\"78787878787878787878787878787878\",\"file_data_authenticated\":false,"},
        {"AN12196's read under another file key",
         {zeros, "--file-key", secret_key, "--url", an12196_url},
         "\"tamper\":null,\"tamper_meaning\":null,\"tamper_authenticated\":null,"
         "\"file_data\":\"{garbage}\",\"file_data_authenticated\":false,"},
        {"a tamper status in the file data of a read with its MAC changed",
         {zeros, zero_file, "--tt-offset", "0", "--url", with_last_digit(tamper_url, 'A')},
         "\"tamper\":\"CC\",\"tamper_meaning\":\"loop closed, never opened\","
         "\"tamper_authenticated\":false,\"file_data\":\"43432d2d2d2d2d2d2d2d2d2d2d2d2d2d\","
         "\"file_data_authenticated\":false,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"verify", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Command_result result = run_command(SDM_VECTOR_PATH, args);
        EXPECT_EQ(result.status, 1) << result.err;
        // The reason is the MAC in each row, also under the wrong file key: the session key of the
        // MAC derives from that key, so a wrong one cannot be told from a forged MAC.
        EXPECT_EQ(result.out.rfind("{\"valid\":false,\"reason\":\"mac\",", 0), 0U) << result.out;
        std::string expected = c.members;
        // The wrong key's output is not written down in the table. It is read from the result and
        // put into the expectation, so that the members around it are still compared as one piece.
        if (const std::size_t at = expected.find("{garbage}"); at != std::string::npos) {
            // What another key decrypts to: anything but the published data.
            const std::size_t from = result.out.find("\"file_data\":\"") + 13;
            // 32 digits are the one block of this read; the 13 above is the length of the member's
            // name, colon and opening quote.
            const std::string shown = result.out.substr(from, 32);
            // If the published data appeared here, the given file key would not have been the one
            // used.
            EXPECT_NE(shown, "78787878787878787878787878787878");
            // 9 is the length of "{garbage}".
            expected.replace(at, 9, shown);
        }
        EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
    }
}

// --diversify in verify and batch, against AN10922's published example: the
// tag's key A8DD...9175 is the diversification of the master 0011...EEFF with
// UID 04782E21801D80 and suffix 3042F54E585020416275. The read is made under
// the published diversified key itself, and checked with the master.
TEST(SdmVectorCommand, DiversifiedKeysVerifyInVerifyAndBatch) {
    // The master is given to verify and batch, and the key derived from it to make, so the two
    // sides agree just when the derivation gives the published key. The meta key is all zeros on
    // both sides and is not diversified: the UID that enters the derivation comes out of the card
    // data, which that key decrypts.
    const std::string master = "00112233445566778899AABBCCDDEEFF";
    const std::string tmpl = "https://t.example/?p={picc}&c={mac}";
    const Command_result made = run_command(
        SDM_VECTOR_PATH, {"make", "--json", "--uid", "04782E21801D80", "--counter", "9", zeros,
                          "--file-key", "A8DD63A3B89D54B37CA802473FDA9175", "--template", tmpl});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string url = member(made.out, "url");
    // The suffix and its option are the last two entries, and verify gets this list at its end.
    // The step below that takes two entries off the arguments relies on that order.
    const std::vector<std::string> diversify{"--file-key", master, "--diversify", "--div-suffix",
                                             "3042F54E585020416275"};

    std::vector<std::string> verify{"verify", "--json", zeros, "--url", url, "--template", tmpl};
    verify.insert(verify.end(), diversify.begin(), diversify.end());
    Command_result result = run_command(SDM_VECTOR_PATH, verify);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"uid\":\"04782e21801d80\",\"counter\":9,"), std::string::npos);
    // Without the suffix the key is another one.
    verify.resize(verify.size() - 2);
    // The UID alone gives another file key, so the MAC fails with status 1. It is not a usage
    // error, as a diversification without a suffix is allowed.
    EXPECT_EQ(run_command(SDM_VECTOR_PATH, verify).status, 1);

    // The same URL twice: both lines have a right MAC, but the second repeats counter 9 of the
    // same tag, so it is refused as a replay.
    const Temp_file log(url + "\n" + url + "\n");
    // Checking a log with --diversify works by the UID of each read, so the one master on the
    // command line would serve the reads of many tags.
    std::vector<std::string> batch{"batch", "--quiet", zeros, "--template", tmpl, log.path()};
    batch.insert(batch.end(), diversify.begin(), diversify.end());
    result = run_command(SDM_VECTOR_PATH, batch);
    EXPECT_EQ(result.status, 1) << result.err;  // the second read is a replay
    // The replay does not touch the line before it: the first read stays valid, and the status of
    // 1 comes from the second alone.
    EXPECT_EQ(result.out.rfind("{\"line\":1,\"valid\":true,", 0), 0U) << result.out;
    EXPECT_NE(result.out.find("{\"line\":2,\"valid\":false,\"reason\":\"replay\","),
              std::string::npos);
}

// U+2028 and U+2029 end a line in JavaScript: JSON output escapes them, so a
// line of output stays one line wherever it goes.
TEST(SdmVectorCommand, JsonEscapesLineSeparators) {
    // The separators are real characters in the argument, while the expectation has a backslash, a
    // "u" and four digits for each. The quote after them must be escaped too, or it would end the
    // JSON string early.
    const Command_result result =
        run_command(SDM_VECTOR_PATH, {"verify", "--json", zeros, zero_file, "--picc", nxp_picc,
                                      "--mac", nxp_mac, "--mac-input", "a\u2028b\u2029c\"d"});
    // The given MAC is over nothing, so this MAC input makes the read fail. That is expected: the
    // test is about how the text is printed, and a failing read prints its MAC input as well.
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("\"mac_input\":\"a\\u2028b\\u2029c\\\"d\"}"), std::string::npos)
        << result.out;
}

// A bad key is named by where it came from: its option, its file or its
// variable, in verify, verify --json and batch alike.
TEST(SdmVectorCommand, ABadKeyIsNamedByItsSource) {
    const Temp_file short_key("0011\n");
    chmod(short_key.path().c_str(), 0600);
    const std::string url = "https://t.example/?picc_data=" + nxp_picc + "&cmac=" + nxp_mac;
    // Starts with the colon, so that it can be put straight after the name of the source in both
    // the text and the JSON form.
    const std::string size_error = ": invalid AES key size 2 bytes, expected 16, 24 or 32";
    struct Source_case {
        std::vector<std::string> args;
        // Whole NAME=value entries, handed to the process as they are.
        std::vector<std::string> environment;
        // What the message must call the key: the option alone when the key is on the command
        // line, the option with the path for a file, and the variable's name for the environment.
        std::string named;
    };
    // The key that is not under test is the good all-zero one in each row, so there is one bad key
    // and one possible message. The two file rows share one file, so it is the option in front of
    // the path that tells the keys apart.
    const Source_case cases[] = {
        {{"--meta-key", "0011", zero_file}, {}, "--meta-key"},
        {{"--meta-key-file", short_key.path(), zero_file},
         {},
         "--meta-key-file " + short_key.path()},
        {{zero_file}, {"SDM_META_KEY=0011"}, "SDM_META_KEY"},
        {{zeros, "--file-key-file", short_key.path()}, {}, "--file-key-file " + short_key.path()},
        {{zeros}, {"SDM_FILE_KEY=0011"}, "SDM_FILE_KEY"},
    };
    for (const Source_case& c : cases) {
        SCOPED_TRACE(c.named);
        Command_options options;
        options.environment = c.environment;
        // The URL has both card data and a MAC, so both keys are needed and neither bad one could
        // be passed over as unused.
        std::vector<std::string> verify = {"verify", "--url", url};
        verify.insert(verify.end(), c.args.begin(), c.args.end());
        const Command_result text = run_command(SDM_VECTOR_PATH, verify, options);
        EXPECT_EQ(text.err, "sdm-vector: " + c.named + size_error + "\n");
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(text.status, 2);
        verify.push_back("--json");
        const Command_result json = run_command(SDM_VECTOR_PATH, verify, options);
        // With --json the error is given twice, as an object on standard output for a program that
        // reads it, and as the usual line on standard error. The reason "input" sets it apart from
        // a read that was checked and failed.
        EXPECT_EQ(json.out,
                  R"({"valid":false,"reason":"input","error":")" + c.named + size_error + "\"}\n");
        EXPECT_EQ(json.err, text.err);
        EXPECT_EQ(json.status, 2);
        // Takes the key arguments alone, with no URL and no log named: the bad key must be refused
        // whatever reads would follow.
        std::vector<std::string> batch = {"batch"};
        batch.insert(batch.end(), c.args.begin(), c.args.end());
        const Command_result lines = run_command(SDM_VECTOR_PATH, batch, options);
        // Compared with the message of verify and not written out again, so the two subcommands
        // cannot drift apart in their wording.
        EXPECT_EQ(lines.err, text.err);
        EXPECT_EQ(lines.status, 2);
    }
}
