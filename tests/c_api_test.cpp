// The C API as a C++ caller links it: the shared library, through its
// header. Published reads, every way a call can fail (a status and a message,
// never an exception or an abort), and the results of fields, explain, many
// lines, make and derive.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sdm_check.h"

namespace {

const char* const zero = "00000000000000000000000000000000";
const std::string nxp = "https://t.example/?p=EF963FF7828658A599F3041510671E88&c=94EED9EE65337086";

struct Keys_deleter {
    void operator()(sdm_keys* keys) const { sdm_keys_free(keys); }
};
struct Result_deleter {
    void operator()(sdm_result* result) const { sdm_result_free(result); }
};
using Keys = std::unique_ptr<sdm_keys, Keys_deleter>;
using Result = std::unique_ptr<sdm_result, Result_deleter>;

Keys zero_keys(const char* url_template = nullptr) {
    sdm_key_options options{};
    options.meta_key = zero;
    options.file_key = zero;
    options.url_template = url_template;
    sdm_keys* keys = nullptr;
    sdm_error error{};
    EXPECT_EQ(sdm_keys_new(&options, &keys, &error), SDM_OK) << error.message;
    return Keys(keys);
}

TEST(CApi, VerifiesPublishedReadsByUrlAndByFields) {
    const Keys keys = zero_keys();
    const Result result(sdm_result_new());
    sdm_error error{};
    ASSERT_EQ(sdm_verify_url(keys.get(), nxp.data(), nxp.size(), 0, result.get(), &error), SDM_OK);
    EXPECT_EQ(sdm_result_valid(result.get()), 1);
    EXPECT_EQ(sdm_result_reason(result.get()), nullptr);
    EXPECT_STREQ(sdm_result_mode(result.get()), "aes");
    EXPECT_EQ(sdm_result_picc_tag(result.get()), 0xC7);
    EXPECT_STREQ(sdm_result_uid(result.get()), "04de5f1eacc040");
    EXPECT_EQ(sdm_result_counter(result.get()), 61);
    EXPECT_EQ(sdm_result_file_data(result.get()), nullptr);
    EXPECT_EQ(sdm_result_file_data_authenticated(result.get()), -1);
    EXPECT_STREQ(sdm_result_json(result.get()),
                 "{\"valid\":true,\"reason\":null,\"mode\":\"aes\",\"picc_tag\":\"c7\",\"uid\":"
                 "\"04de5f1eacc040\",\"counter\":61,\"tamper\":null,\"tamper_meaning\":null,"
                 "\"tamper_authenticated\":null,\"file_data\":null,\"file_data_authenticated\":"
                 "null,\"mac_input\":\"\"}");

    std::size_t size = 0;
    const char* record = sdm_result_record(result.get(), &size);
    EXPECT_EQ(std::string(record, size), "1\t\taes\tc7\t04de5f1eacc040\t61\t\t\t\t\t\t");

    // AN12196's read with file data, as fields; a wrong MAC is not valid.
    sdm_fields fields{};
    fields.picc = "FDE4AFA99B5C820A2C1BB0F1C792D0EB";
    fields.enc = "94592FDE69FA06E8E3B6CA686A22842B";
    fields.mac = "C48B89C17A233B2C";
    fields.mac_input = "94592FDE69FA06E8E3B6CA686A22842B&cmac=";
    ASSERT_EQ(sdm_verify_fields(keys.get(), &fields, 0, result.get(), &error), SDM_OK);
    EXPECT_STREQ(sdm_result_file_data(result.get()), "78787878787878787878787878787878");
    EXPECT_EQ(sdm_result_file_data_authenticated(result.get()), 1);
    EXPECT_EQ(sdm_result_counter(result.get()), 1);
    fields.mac = "C48B89C17A233B2D";
    EXPECT_EQ(sdm_verify_fields(keys.get(), &fields, 0, result.get(), &error), SDM_NOT_VALID);
    EXPECT_STREQ(sdm_result_reason(result.get()), "mac");
    // The MAC fails: its file data is shown, and vouched for by nothing.
    EXPECT_EQ(sdm_result_file_data_authenticated(result.get()), 0);
    record = sdm_result_record(result.get(), &size);
    EXPECT_EQ(std::string(record, size),
              "0\tmac\taes\tc7\t04958caa5c5e80\t1\t78787878787878787878787878787878\t0\t\t\t\t"
              "94592FDE69FA06E8E3B6CA686A22842B&cmac=");
    // The JSON is written after the fields are gone, and holds their MAC input.
    EXPECT_NE(std::string(sdm_result_json(result.get()))
                  .find("\"mac_input\":\"94592FDE69FA06E8E3B6CA686A22842B&cmac=\"}"),
              std::string::npos);

    // A result used again keeps nothing of the read before: not its file
    // data, and after a read that cannot be checked only that read's error.
    ASSERT_EQ(sdm_verify_url(keys.get(), nxp.data(), nxp.size(), 0, result.get(), &error), SDM_OK);
    EXPECT_EQ(sdm_result_file_data(result.get()), nullptr);
    EXPECT_EQ(sdm_verify_url(keys.get(), nxp.data(), 30, 0, result.get(), &error), SDM_ERROR);
    EXPECT_EQ(sdm_result_valid(result.get()), 0);
    EXPECT_EQ(sdm_result_uid(result.get()), nullptr);
    EXPECT_STREQ(sdm_result_json(result.get()),
                 "{\"valid\":false,\"reason\":\"input\",\"error\":\"url: parameter picc_data: "
                 "odd length: 9 hex digits, two are needed per byte\"}");
}

// The header's version is the library's, its parts the string's; each status
// has its words.
TEST(CApi, VersionsAndStatusWords) {
    EXPECT_STREQ(sdm_version(), SDM_CHECK_VERSION);
    EXPECT_EQ(std::to_string(SDM_CHECK_VERSION_MAJOR) + "." +
                  std::to_string(SDM_CHECK_VERSION_MINOR) + "." +
                  std::to_string(SDM_CHECK_VERSION_PATCH),
              SDM_CHECK_VERSION);
    EXPECT_STREQ(sdm_status_string(SDM_OK), "ok");
    EXPECT_STREQ(sdm_status_string(SDM_NOT_VALID), "not valid");
    EXPECT_STREQ(sdm_status_string(SDM_ERROR), "error");
    EXPECT_STREQ(sdm_status_string(SDM_NO_MEMORY), "no memory");
}

TEST(CApi, FailuresAreAStatusAndAMessage) {
    sdm_error error{};
    sdm_keys* keys = nullptr;
    sdm_key_options options{};
    options.meta_key = zero;
    options.file_key = "000000";
    EXPECT_EQ(sdm_keys_new(&options, &keys, &error), SDM_ERROR);
    EXPECT_EQ(keys, nullptr);
    EXPECT_STREQ(error.message, "file_key: invalid AES key size 3 bytes, expected 16, 24 or 32");
    EXPECT_EQ(sdm_keys_new(&options, nullptr, &error), SDM_ERROR);
    EXPECT_STREQ(error.message, "keys: missing (a NULL pointer)");
    EXPECT_EQ(sdm_keys_new(nullptr, &keys, nullptr),
              SDM_ERROR);  // no error to fill: still a status

    const Keys good = zero_keys();
    const Result result(sdm_result_new());
    const std::string short_mac = nxp.substr(0, nxp.size() - 2);
    EXPECT_EQ(
        sdm_verify_url(good.get(), short_mac.data(), short_mac.size(), 0, result.get(), &error),
        SDM_ERROR);
    EXPECT_STREQ(error.message,
                 "url: parameter cmac: 14 hex digits, expected 16 hex digits (8 bytes) of MAC");
    EXPECT_EQ(sdm_verify_url(good.get(), nullptr, 4, 0, result.get(), &error), SDM_ERROR);
    EXPECT_EQ(sdm_verify_url(nullptr, nxp.data(), nxp.size(), 0, result.get(), &error), SDM_ERROR);
    EXPECT_EQ(sdm_verify_url(good.get(), nxp.data(), nxp.size(), 0, nullptr, &error), SDM_ERROR);
    EXPECT_STREQ(error.message, "result: missing (a NULL pointer)");
    // A URL with a NUL and bytes that are no UTF-8 is only bad input.
    static constexpr char hostile_url[] = "https://t.example/?p=\0\xff\xfe&c=1";
    const std::string hostile(hostile_url, sizeof hostile_url - 1);
    EXPECT_EQ(sdm_verify_url(good.get(), hostile.data(), hostile.size(), 0, result.get(), &error),
              SDM_ERROR);

    // A long message is cut to fit, never inside a UTF-8 sequence.
    std::string long_template = "https://x/?";
    for (int i = 0; i < 200; ++i) {
        long_template += "\xc3\xa9";
    }
    long_template += "{uuid}";
    options.file_key = zero;
    options.url_template = long_template.c_str();
    EXPECT_EQ(sdm_keys_new(&options, &keys, &error), SDM_ERROR);
    EXPECT_LT(std::strlen(error.message), sizeof error.message);
    EXPECT_EQ(std::strncmp(error.message, "template: ", 10), 0) << error.message;
}

TEST(CApi, ExplainsManyLinesMakesAndDerives) {
    const Keys keys = zero_keys();
    const Result result(sdm_result_new());
    sdm_error error{};
    const std::string tampered = nxp.substr(0, nxp.size() - 1) + "7";
    EXPECT_EQ(sdm_verify_url(keys.get(), tampered.data(), tampered.size(), SDM_EXPLAIN,
                             result.get(), &error),
              SDM_NOT_VALID);
    const std::string explained = sdm_result_json(result.get());
    EXPECT_NE(explained.find("\"steps\":{\"picc_plain\":"), std::string::npos) << explained;
    EXPECT_NE(explained.find("\"diagnosis\":["), std::string::npos) << explained;

    const std::string lines = nxp + "\n\n" + tampered + "\nbogus\n";
    char* json = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(sdm_verify_lines(keys.get(), lines.data(), lines.size(), &json, &size, &error),
              SDM_NOT_VALID);
    const std::string out(json, size);
    sdm_free(json);
    EXPECT_EQ(out.rfind("{\"line\":1,\"valid\":true,", 0), 0U) << out;
    EXPECT_NE(out.find("\n{\"line\":3,\"valid\":false,\"reason\":\"mac\","), std::string::npos);
    EXPECT_NE(out.find("\n{\"line\":4,\"valid\":false,\"reason\":\"input\","), std::string::npos);

    // The answers held to a stated size: what fits is answered whole, what
    // does not is an error naming the line reached, with nothing allocated.
    ASSERT_EQ(sdm_verify_lines_max(keys.get(), lines.data(), lines.size(), out.size(), &json, &size,
                                   &error),
              SDM_NOT_VALID);
    EXPECT_EQ(std::string(json, size), out);
    sdm_free(json);
    const std::string many(200000, '\n');
    const std::string junk = [] {
        std::string text;
        for (int i = 0; i < 1000; ++i) {
            text += "x\n";
        }
        return text;
    }();
    ASSERT_EQ(sdm_verify_lines(keys.get(), junk.data(), junk.size(), &json, &size, &error),
              SDM_NOT_VALID);
    // The line whose answer first goes past 4096 bytes, read off the whole answer.
    std::size_t reached = 0;
    for (std::size_t end = 0; end <= 4096; end = std::string_view(json, size).find('\n', end) + 1) {
        ++reached;
    }
    sdm_free(json);
    json = reinterpret_cast<char*>(&size);  // overwritten with NULL
    ASSERT_EQ(
        sdm_verify_lines_max(keys.get(), junk.data(), junk.size(), 4096, &json, &size, &error),
        SDM_ERROR);
    EXPECT_EQ(json, nullptr);
    EXPECT_EQ(std::string(error.message),
              "lines: the answers to line " + std::to_string(reached) +
                  " and before exceed 4096 bytes; check fewer lines a call, or allow more");
    ASSERT_EQ(sdm_verify_lines_max(keys.get(), many.data(), many.size(), 0, &json, &size, &error),
              SDM_OK);
    EXPECT_EQ(size, 0U);
    sdm_free(json);

    sdm_make_options make{};
    make.uid = "04DE5F1EACC040";
    make.counter = "61";
    make.meta_key = zero;
    make.file_key = zero;
    make.padding = "DA5CF60941";
    ASSERT_EQ(sdm_make(&make, &json, &error), SDM_OK) << error.message;
    EXPECT_NE(std::string(json).find("\"picc\":\"EF963FF7828658A599F3041510671E88\""),
              std::string::npos);
    sdm_free(json);
    make.counter = nullptr;
    EXPECT_EQ(sdm_make(&make, &json, &error), SDM_ERROR);
    EXPECT_STREQ(error.message, "counter: missing; the read counter");

    char key[65];
    ASSERT_EQ(sdm_derive(nullptr, "00112233445566778899AABBCCDDEEFF", "04782E21801D80",
                         "3042F54E585020416275", 0, key, &error),
              SDM_OK);
    EXPECT_STREQ(key, "A8DD63A3B89D54B37CA802473FDA9175");
    // Key 1 is the meta read key every tag shares, whatever the UID:
    // HMAC-SHA256(master, "PICCDataKey") from OpenSSL.
    ASSERT_EQ(sdm_derive("sdm-backend", "C9EB67DF090AFF47C3B19A2516680B9D", "010203040506AB",
                         nullptr, 1, key, &error),
              SDM_OK);
    EXPECT_STREQ(key, "A13086F194D7BDFD108DD11716EA2BDF");
    EXPECT_EQ(sdm_derive("hkdf", zero, nullptr, nullptr, 0, key, &error), SDM_ERROR);
    EXPECT_STREQ(error.message, "kdf: expected an10922, sdm-backend or sdm-backend-legacy");
}

// One keys handle, many threads, each with its own result.
TEST(CApi, KeysAreSharedBetweenThreads) {
    const Keys keys = zero_keys();
    std::vector<std::thread> threads;
    std::vector<int> valid(8, 0);
    for (std::size_t t = 0; t < valid.size(); ++t) {
        threads.emplace_back([&keys, &valid, t] {
            const Result result(sdm_result_new());
            sdm_error error{};
            for (int i = 0; i < 200; ++i) {
                valid[t] += sdm_verify_url(keys.get(), nxp.data(), nxp.size(), 0, result.get(),
                                           &error) == SDM_OK
                                ? 1
                                : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(valid, std::vector<int>(8, 200));
}

}  // namespace

namespace {

struct Reads_deleter {
    void operator()(sdm_reads* reads) const { sdm_reads_free(reads); }
};
using Reads = std::unique_ptr<sdm_reads, Reads_deleter>;

// The value of a member of one JSON object, as its text ("61", "\"mac\"").
std::string member_text(std::string_view json, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const std::size_t at = json.find(key);
    if (at == std::string_view::npos) {
        return "absent";
    }
    const std::size_t start = at + key.size();
    return std::string(json.substr(start, json.find_first_of(",}", start) - start));
}

}  // namespace

// A log checked into a table on several threads: its rows are the lines of
// sdm_verify_lines, in order, blank lines left out, and its columns say what
// each row's JSON says.
TEST(CApi, ChecksALogIntoATableOnSeveralThreads) {
    const Keys keys = zero_keys();
    std::string log;
    std::vector<std::size_t> numbers;
    std::size_t number = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string line = i % 7 == 3   ? ""
                                 : i % 7 == 5 ? nxp.substr(0, nxp.size() - 1) + "7"
                                 : i % 7 == 6 ? "https://t.example/?p=ZZ&c=00"
                                              : nxp;
        log += line + (i % 11 == 0 ? "\r\n" : "\n");
        ++number;
        if (!line.empty()) {
            numbers.push_back(number);
        }
    }
    sdm_error error{};
    char* json = nullptr;
    size_t json_size = 0;
    ASSERT_EQ(sdm_verify_lines(keys.get(), log.data(), log.size(), &json, &json_size, &error),
              SDM_NOT_VALID);
    const std::string lines(json, json_size);
    sdm_free(json);
    for (const unsigned jobs : {1U, 4U}) {
        SCOPED_TRACE(jobs);
        sdm_reads* raw = nullptr;
        ASSERT_EQ(
            sdm_reads_verify(keys.get(), log.data(), log.size(), jobs, SIZE_MAX, &raw, &error),
            SDM_NOT_VALID)
            << error.message;
        const Reads reads(raw);
        const std::size_t count = sdm_reads_count(reads.get());
        ASSERT_EQ(count, numbers.size());
        EXPECT_EQ(sdm_reads_lines(reads.get()), number);  // blank lines too
        std::vector<unsigned char> valid(count);
        std::vector<unsigned char> reason(count);
        std::vector<long> counter(count);
        std::vector<size_t> line(count);
        std::vector<unsigned char> uid(count * 7);
        sdm_reads_columns(reads.get(), valid.data(), reason.data(), counter.data(), line.data(),
                          uid.data());
        std::string rows;
        for (std::size_t i = 0; i < count; ++i) {
            size_t size = 0;
            const char* row = sdm_reads_json(reads.get(), i, &size);
            ASSERT_NE(row, nullptr);
            const std::string_view text(row, size);
            rows.append(text).push_back('\n');
            EXPECT_EQ(line[i], numbers[i]);
            EXPECT_EQ(member_text(text, "line"), std::to_string(numbers[i]));
            EXPECT_EQ(member_text(text, "valid"), valid[i] == 1 ? "true" : "false");
            const char* name = sdm_reason_name(reason[i]);
            std::string quoted = "null";
            if (name != nullptr) {
                quoted.assign(1, '"').append(name).push_back('"');
            }
            EXPECT_EQ(member_text(text, "reason"), quoted);
            EXPECT_EQ(member_text(text, "counter"), counter[i] < 0
                                                        ? (reason[i] == 3 ? "absent" : "null")
                                                        : std::to_string(counter[i]));
            const bool has_uid = std::any_of(uid.begin() + static_cast<long>(i * 7),
                                             uid.begin() + static_cast<long>(i * 7 + 7),
                                             [](unsigned char b) { return b != 0; });
            EXPECT_EQ(has_uid, member_text(text, "uid") == "\"04de5f1eacc040\"");
        }
        EXPECT_EQ(rows, lines);
        EXPECT_EQ(sdm_reads_json(reads.get(), count, nullptr), nullptr);
    }
    EXPECT_EQ(sdm_reason_name(6), nullptr);
    // Held to a bound: an error, and no table.
    sdm_reads* raw = reinterpret_cast<sdm_reads*>(&error);
    EXPECT_EQ(sdm_reads_verify(keys.get(), log.data(), log.size(), 2, 1000, &raw, &error),
              SDM_ERROR);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(std::string(error.message).rfind("lines: the answers to line ", 0), 0U)
        << error.message;
}

// The workers a log is checked on are bounded as batch --jobs and Python's
// verify_many bound them, 1 to 1024, with batch's words: a number outside is
// an error naming jobs and no table, never a quiet single thread.
TEST(CApi, ALogIsCheckedOnOneTo1024Workers) {
    const Keys keys = zero_keys();
    const std::string log = nxp + "\n" + nxp + "\n";
    struct Case {
        unsigned jobs;
        sdm_status status;
    };
    for (const Case& c :
         {Case{0, SDM_ERROR}, Case{1, SDM_OK}, Case{1024, SDM_OK}, Case{1025, SDM_ERROR},
          Case{5000, SDM_ERROR}, Case{UINT_MAX, SDM_ERROR}}) {
        SCOPED_TRACE(c.jobs);
        sdm_error error{};
        sdm_reads* raw = nullptr;
        EXPECT_EQ(
            sdm_reads_verify(keys.get(), log.data(), log.size(), c.jobs, SIZE_MAX, &raw, &error),
            c.status);
        const Reads reads(raw);
        if (c.status == SDM_OK) {
            EXPECT_EQ(sdm_reads_count(reads.get()), 2U);
        } else {
            EXPECT_EQ(raw, nullptr);
            EXPECT_STREQ(error.message, "jobs: expected a decimal number from 1 to 1024");
        }
    }
}

// Options set one at a time by name: the same check as the struct's, a name
// that is no option and a flag that is none named, and NULL unsetting.
TEST(CApi, OptionsAreSetByName) {
    struct Options_deleter {
        void operator()(sdm_options* options) const { sdm_options_free(options); }
    };
    const std::unique_ptr<sdm_options, Options_deleter> options(sdm_options_new());
    ASSERT_NE(options, nullptr);
    sdm_error error{};
    ASSERT_EQ(sdm_options_set(options.get(), "meta_key", zero, &error), SDM_OK);
    ASSERT_EQ(sdm_options_set(options.get(), "file_key", "11", &error), SDM_OK);
    ASSERT_EQ(sdm_options_set(options.get(), "file_key", zero, &error), SDM_OK);
    ASSERT_EQ(
        sdm_options_set(options.get(), "template", "https://t.example/?p={picc}&c={mac}", &error),
        SDM_OK);
    ASSERT_EQ(sdm_options_set(options.get(), "strict", "1", &error), SDM_OK);
    sdm_keys* raw = nullptr;
    ASSERT_EQ(sdm_keys_open(options.get(), &raw, &error), SDM_OK) << error.message;
    const Keys keys(raw);
    const Result result(sdm_result_new());
    EXPECT_EQ(sdm_verify_url(keys.get(), nxp.data(), nxp.size(), 0, result.get(), &error), SDM_OK);
    EXPECT_STREQ(sdm_result_uid(result.get()), "04de5f1eacc040");

    EXPECT_EQ(sdm_options_set(options.get(), "meta_kee", zero, &error), SDM_ERROR);
    EXPECT_STREQ(error.message, "meta_kee: no such option");
    EXPECT_EQ(sdm_options_set(options.get(), "strict", "yes", &error), SDM_ERROR);
    EXPECT_STREQ(error.message, "strict: expected 1, 0, true or false");
    EXPECT_EQ(sdm_options_set(nullptr, "mode", "aes", &error), SDM_ERROR);
    // Without its meta key the template's card data cannot be decrypted.
    ASSERT_EQ(sdm_options_set(options.get(), "meta_key", nullptr, &error), SDM_OK);
    raw = nullptr;
    EXPECT_EQ(sdm_keys_open(options.get(), &raw, &error), SDM_ERROR);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(std::string(error.message).rfind("meta_key: missing", 0), 0U) << error.message;
}

// make of options set by name, make's own among them; the keys of the same
// options verify what it made.
TEST(CApi, MakesReadsOfOptionsSetByName) {
    struct Options_deleter {
        void operator()(sdm_options* options) const { sdm_options_free(options); }
    };
    const std::unique_ptr<sdm_options, Options_deleter> options(sdm_options_new());
    sdm_error error{};
    const std::pair<const char*, const char*> named[] = {
        {"meta_key", zero},
        {"file_key", zero},
        {"template", "https://t.example/?p={picc}&c={mac}"},
        {"uid", "04DE5F1EACC040"},
        {"counter", "61"},
        {"count", "2"}};
    for (const auto& [name, value] : named) {
        ASSERT_EQ(sdm_options_set(options.get(), name, value, &error), SDM_OK) << name;
    }
    char* json = nullptr;
    ASSERT_EQ(sdm_make_with(options.get(), &json, &error), SDM_OK) << error.message;
    const std::string made(json);
    sdm_free(json);
    ASSERT_EQ(made.front(), '[');
    EXPECT_NE(made.find("\"counter\":61,"), std::string::npos);
    EXPECT_NE(made.find("\"counter\":62,"), std::string::npos);
    sdm_keys* raw = nullptr;
    ASSERT_EQ(sdm_keys_open(options.get(), &raw, &error), SDM_OK) << error.message;
    const Keys keys(raw);
    const std::size_t at = made.find("\"url\":\"") + 7;
    const std::string url = made.substr(at, made.find('"', at) - at);
    const Result result(sdm_result_new());
    EXPECT_EQ(sdm_verify_url(keys.get(), url.data(), url.size(), 0, result.get(), &error), SDM_OK)
        << url;
    EXPECT_EQ(sdm_result_counter(result.get()), 61);
    ASSERT_EQ(sdm_options_set(options.get(), "uid", nullptr, &error), SDM_OK);
    EXPECT_EQ(sdm_make_with(options.get(), &json, &error), SDM_ERROR);
    EXPECT_STREQ(error.message, "uid: missing; the tag's UID");
}

// make's two forms, the struct and the options set by name, are one call:
// for each set of options both give the same read, or the same error.
TEST(CApi, MakeOfTheStructIsMakeOfTheNames) {
    struct Options_deleter {
        void operator()(sdm_options* options) const { sdm_options_free(options); }
    };
    const char* lrp_template = "https://t.example/?p={picc}&e={enc}&c={mac}";
    const std::vector<std::vector<std::pair<const char*, const char*>>> cases{
        {{"uid", "04DE5F1EACC040"},
         {"counter", "61"},
         {"meta_key", zero},
         {"file_key", zero},
         {"padding", "0102030405"}},
        {{"mode", "lrp"},
         {"uid", "04DE5F1EACC040"},
         {"counter", "16777215"},
         {"picc_random", "0001020304050607"},
         {"padding", "0102030405060708"},
         {"file_data", "41414141414141414141414141414141"},
         {"template", lrp_template},
         {"kdf", "sdm-backend"},
         {"master_key", zero}},
        {{"uid", "04DE5F1EACC040"},
         {"counter", "1"},
         {"mirror", "ctr"},
         {"file_key", zero},
         {"mac_input", "x"},
         {"tt", "CC"},
         {"file_data", "41414141414141414141414141414141"},
         {"tt_offset", "3"},
         {"div_suffix", "AA"}},
        {{"uid", "04DE5F1EACC040"}, {"counter", "16777216"}, {"meta_key", zero}},
        {{"uid", "04DE5F1EACC040"}, {"meta_key", zero}},
        {{"counter", "1"}, {"mirror", "uid,ctr,uid"}},
    };
    for (const auto& named : cases) {
        SCOPED_TRACE(named.front().second);
        sdm_make_options given{};
        const std::pair<const char*, const char**> members[] = {{"mode", &given.mode},
                                                                {"uid", &given.uid},
                                                                {"counter", &given.counter},
                                                                {"mirror", &given.mirror},
                                                                {"meta_key", &given.meta_key},
                                                                {"file_key", &given.file_key},
                                                                {"kdf", &given.kdf},
                                                                {"master_key", &given.master_key},
                                                                {"div_suffix", &given.div_suffix},
                                                                {"picc_random", &given.picc_random},
                                                                {"padding", &given.padding},
                                                                {"file_data", &given.file_data},
                                                                {"tt", &given.tt},
                                                                {"tt_offset", &given.tt_offset},
                                                                {"template", &given.url_template},
                                                                {"mac_input", &given.mac_input}};
        const std::unique_ptr<sdm_options, Options_deleter> options(sdm_options_new());
        sdm_error error{};
        for (const auto& [name, value] : named) {
            ASSERT_EQ(sdm_options_set(options.get(), name, value, &error), SDM_OK) << name;
            const auto* member = std::find_if(
                std::begin(members), std::end(members),
                [name = std::string_view(name)](const auto& m) { return m.first == name; });
            *member->second = value;
        }
        const auto made = [](sdm_status status, char* json, const sdm_error& failure) {
            const std::string text = json != nullptr ? json : failure.message;
            sdm_free(json);
            return std::to_string(status) + " " + text;
        };
        char* json = nullptr;
        sdm_error struct_error{};
        const sdm_status of_struct = sdm_make(&given, &json, &struct_error);
        const std::string by_struct = made(of_struct, json, struct_error);
        json = nullptr;
        const sdm_status of_names = sdm_make_with(options.get(), &json, &error);
        EXPECT_EQ(made(of_names, json, error), by_struct);
        EXPECT_NE(by_struct, "0 ");
    }
}

// The tag's side through the options handle: AN12196's template configured,
// its settings read back into the template, and its published originality
// signature, then the same with one field at fault.
TEST(CApi, ConfiguresATagAndChecksItsSettingsAndSignature) {
    struct Options_deleter {
        void operator()(sdm_options* options) const { sdm_options_free(options); }
    };
    const std::unique_ptr<sdm_options, Options_deleter> options(sdm_options_new());
    sdm_error error{};
    const auto set = [&](const char* name, const char* value) {
        ASSERT_EQ(sdm_options_set(options.get(), name, value, &error), SDM_OK) << name;
    };
    const auto call = [&](sdm_status (*function)(const sdm_options*, char**, sdm_error*),
                          sdm_status expected) {
        char* json = nullptr;
        EXPECT_EQ(function(options.get(), &json, &error), expected) << error.message;
        std::string text = json != nullptr ? json : "";
        sdm_free(json);
        return text;
    };
    const char* tmpl = "https://choose.url.com/ntag424?e={picc}&c={mac}";
    set("template", tmpl);
    const std::string configured = call(sdm_configure, SDM_OK);
    const std::string ndef =
        "0051D1014D550463686F6F73652E75726C2E636F6D2F6E7461673432343F653D"
        "303030303030303030303030303030303030303030303030303030303030303026633D"
        "30303030303030303030303030303030";
    const std::string head =
        "{\"ndef\":\"" + ndef + "\",\"file_settings\":\"4000E0C1F121200000430000430000\"";
    EXPECT_EQ(configured.substr(0, head.size()), head);
    set("file_settings", "4000E0C1F121200000430000430000");
    set("ndef", ndef.c_str());
    const std::string back = call(sdm_settings, SDM_OK);
    EXPECT_NE(back.find(std::string("\"template\":\"") + tmpl + "\""), std::string::npos) << back;
    set("file_settings", "40E000C1F121200000430000430000");  // the access rights swapped
    EXPECT_EQ(call(sdm_settings, SDM_NOT_VALID).substr(0, 24), "{\"valid\":false,\"broken\":");

    set("uid", "04518DFAA96180");
    set("signature",
        "D1940D17CFEDA4BFF80359AB975F9F6514313E8F90C1D3CAAF5941AD744A1CDF9A83F883CAFE0FE95D1939B1B7"
        "E47113993324473B785D21");
    EXPECT_EQ(call(sdm_originality, SDM_OK), "{\"genuine\":true,\"key\":\"nxp\"}");
    set("uid", "04518DFAA96181");
    EXPECT_EQ(call(sdm_originality, SDM_NOT_VALID), "{\"genuine\":false,\"key\":\"nxp\"}");
    set("uid", "04518DFAA961");
    EXPECT_EQ(call(sdm_originality, SDM_ERROR), "");
    EXPECT_STREQ(error.message, "uid: 12 hex digits, expected 14 hex digits (7 bytes) of UID");
    set("template", "https://t.example/{tt}{picc}{mac}");
    EXPECT_EQ(call(sdm_configure, SDM_ERROR), "");
    EXPECT_EQ(std::string(error.message).substr(0, 29), "template: {tt} is not configu");
    EXPECT_EQ(sdm_options_set(options.get(), "no_such", "1", &error), SDM_ERROR);
}

// A read that cannot be checked is still SDM_ERROR with its message, and its
// result says so as a line of sdm_verify_lines does: reason "input" and the
// error, plain or explained; nothing of an earlier check stays in it.
TEST(CApi, AnUnreadableReadIsAResultOfReasonInput) {
    const Keys keys = zero_keys();
    const Result result(sdm_result_new());
    sdm_error error{};
    const std::string short_mac = nxp.substr(0, nxp.size() - 2);
    for (const unsigned flags : {0U, static_cast<unsigned>(SDM_EXPLAIN)}) {
        SCOPED_TRACE(flags);
        ASSERT_EQ(sdm_verify_url(keys.get(), nxp.data(), nxp.size(), flags, result.get(), &error),
                  SDM_OK);
        EXPECT_EQ(sdm_verify_url(keys.get(), short_mac.data(), short_mac.size(), flags,
                                 result.get(), &error),
                  SDM_ERROR);
        const std::string message =
            "url: parameter cmac: 14 hex digits, expected 16 hex digits (8 bytes) of MAC";
        EXPECT_EQ(error.message, message);
        EXPECT_EQ(sdm_result_valid(result.get()), 0);
        EXPECT_STREQ(sdm_result_reason(result.get()), "input");
        EXPECT_EQ(sdm_result_uid(result.get()), nullptr);
        EXPECT_EQ(sdm_result_counter(result.get()), -1);
        EXPECT_EQ(std::string(sdm_result_json(result.get())),
                  "{\"valid\":false,\"reason\":\"input\",\"error\":\"" + message + "\"}");
    }
    // The same read as a line of a log.
    char* json = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(
        sdm_verify_lines(keys.get(), short_mac.data(), short_mac.size(), &json, &size, &error),
        SDM_NOT_VALID);
    EXPECT_EQ(std::string(json, size),
              "{\"line\":1,\"valid\":false,\"reason\":\"input\",\"error\":\"url: parameter cmac: "
              "14 hex digits, expected 16 hex digits (8 bytes) of MAC\"}\n");
    sdm_free(json);
}

// decode of options set by name, on published reads without their MAC:
// NXP's example card data (AN12196: UID 04DE5F1EACC040, counter 61, its
// decrypted card data as published) and AN12196's read with encrypted file
// data "xxxxxxxxxxxxxxxx", all keys zero; a wrong meta key is SDM_NOT_VALID,
// and a read decode cannot take is SDM_ERROR naming the input.
TEST(CApi, DecodesReadsWithoutAMac) {
    struct Options_deleter {
        void operator()(sdm_options* options) const { sdm_options_free(options); }
    };
    const auto options_of = [](std::initializer_list<std::pair<const char*, const char*>> named) {
        std::unique_ptr<sdm_options, Options_deleter> options(sdm_options_new());
        sdm_error error{};
        for (const auto& [name, value] : named) {
            EXPECT_EQ(sdm_options_set(options.get(), name, value, &error), SDM_OK) << name;
        }
        return options;
    };
    const std::string none_authenticated =
        "\"tamper\":null,\"tamper_meaning\":null,\"tamper_authenticated\":null,";
    sdm_fields an12196{};
    an12196.picc = "FDE4AFA99B5C820A2C1BB0F1C792D0EB";
    an12196.enc = "94592FDE69FA06E8E3B6CA686A22842B";
    sdm_fields with_mac = an12196;
    with_mac.mac = "C48B89C17A233B2C";
    sdm_fields no_meta_key{};
    no_meta_key.picc = "EF963FF7828658A599F3041510671E88";
    const std::string nxp_card = "https://t.example/?p=EF963FF7828658A599F3041510671E88";
    const struct {
        const char* name;
        std::initializer_list<std::pair<const char*, const char*>> options;
        const sdm_fields* fields;  // else the URL
        std::string url;
        sdm_status status;
        std::string out;  // the JSON, or the message; '?' a byte of random padding
    } cases[] = {
        {"NXP's card data by URL",
         {{"meta_key", zero}},
         nullptr,
         nxp_card,
         SDM_OK,
         "{\"mode\":\"aes\",\"picc_tag\":\"c7\",\"uid\":\"04de5f1eacc040\",\"counter\":61," +
             none_authenticated +
             "\"file_data\":null,\"file_data_authenticated\":null,"
             "\"picc_plain\":\"c704de5f1eacc0403d0000da5cf60941\"}"},
        {"AN12196's file data by fields",
         {{"meta_key", zero}, {"file_key", zero}},
         &an12196,
         "",
         SDM_OK,
         "{\"mode\":\"aes\",\"picc_tag\":\"c7\",\"uid\":\"04958caa5c5e80\",\"counter\":1," +
             none_authenticated +
             "\"file_data\":\"78787878787878787878787878787878\",\"file_data_authenticated\":"
             "false,\"picc_plain\":\"c704958caa5c5e80010000??????????\"}"},
        {"a wrong meta key",
         {{"meta_key", "00000000000000000000000000000001"}},
         nullptr,
         nxp_card,
         SDM_NOT_VALID,
         "{\"mode\":\"aes\",\"picc_tag\":\""},
        {"no meta key",
         {},
         &no_meta_key,
         "",
         SDM_ERROR,
         "meta_key: missing; the read has card data, which it decrypts"},
        {"a MAC",
         {{"meta_key", zero}},
         &with_mac,
         "",
         SDM_ERROR,
         "mac: not decode's; a read with a MAC is verified"},
        {"bad hex",
         {{"meta_key", zero}},
         nullptr,
         "https://t.example/?p=ZZ",
         SDM_ERROR,
         "url: parameter picc_data: invalid hex character U+005A 'Z' at offset 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto options = options_of(c.options);
        char* json = nullptr;
        sdm_error error{};
        const sdm_status status =
            c.fields != nullptr
                ? sdm_decode_fields(options.get(), c.fields, &json, &error)
                : sdm_decode_url(options.get(), c.url.data(), c.url.size(), &json, &error);
        EXPECT_EQ(status, c.status) << error.message;
        if (c.status == SDM_ERROR) {
            EXPECT_EQ(json, nullptr);
            EXPECT_EQ(error.message, c.out);
            continue;
        }
        ASSERT_NE(json, nullptr);
        std::string out(json);
        sdm_free(json);
        if (c.status == SDM_NOT_VALID) {
            // A tag byte that is not C7: nothing of the read is known.
            ASSERT_EQ(out.rfind(c.out, 0), 0U) << out;
            EXPECT_NE(out.substr(c.out.size(), 2), "c7");
            EXPECT_NE(out.find("\"uid\":null,\"counter\":null,"), std::string::npos) << out;
            continue;
        }
        ASSERT_EQ(out.size(), c.out.size()) << out;
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = c.out[i] == '?' ? '?' : out[i];
        }
        EXPECT_EQ(out, c.out);
    }
    sdm_error error{};
    char* json = nullptr;
    EXPECT_EQ(sdm_decode_url(nullptr, nxp_card.data(), nxp_card.size(), &json, &error), SDM_ERROR);
    EXPECT_STREQ(error.message, "options: missing (a NULL pointer)");
    const auto options = options_of({{"meta_key", zero}});
    EXPECT_EQ(sdm_decode_fields(options.get(), nullptr, &json, &error), SDM_ERROR);
    EXPECT_STREQ(error.message, "fields: missing (a NULL pointer)");
}
