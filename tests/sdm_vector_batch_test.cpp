// sdm-vector batch as its users meet it: a log in, JSON lines out in input
// order, the summary on standard error and the exit status; the same output
// for any number of jobs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/run_command.hpp"
#include "tests/temp_file.hpp"

namespace {

// Runs the built sdm-vector executable through run_command on logs in temporary files and compares
// whole outputs with text put together here. The expected JSON comes from one of three places:
// published reads spelled out by members, verify's own answer for the same URL, or the same log
// run with another number of jobs. Logs that need many reads are made with the executable's own
// make command, whose JSON lines are cut down to their URLs. The tests share nothing but constants
// and helpers, so they do not depend on their order.
const std::string zero_key = "00000000000000000000000000000000";

// Published reads, all keys zero: NXP's example (UID 04de5f1eacc040, counter
// 61), the same card at counter 62, AN12196's file data read.
const std::string nxp_61 =
    "https://t.example/?p=EF963FF7828658A599F3041510671E88&c=94EED9EE65337086";
const std::string nxp_62 =
    "https://t.example/?p=3c0a1dc245b930e0519fc6868260fd43&c=3FF600FB7F6909DC";
const std::string an12196 =
    "https://choose.url.com/ntag424?picc_data=FDE4AFA99B5C820A2C1BB0F1C792D0EB"
    "&enc=94592FDE69FA06E8E3B6CA686A22842B&cmac=C48B89C17A233B2C";

// The reads' file data, where there is some, lies inside their MAC input.
std::string members(const std::string& uid, int counter, const std::string& file_data,
                    const std::string& mac_input) {
    // The text starts with a comma and ends without a brace, so the caller can put line, valid and
    // reason in front and a closing brace or previous_line behind. file_data is inserted as JSON
    // text: pass null bare, a string with its quotes. Anything but null makes
    // file_data_authenticated true.
    return ",\"mode\":\"aes\",\"picc_tag\":\"c7\",\"uid\":\"" + uid +
           "\",\"counter\":" + std::to_string(counter) +
           ",\"tamper\":null,\"tamper_meaning\":null,\"tamper_authenticated\":null,\"file_data\":" +
           file_data + ",\"file_data_authenticated\":" + (file_data == "null" ? "null" : "true") +
           ",\"mac_input\":\"" + mac_input + "\"";
}

using Log_file = Temp_file;

TEST(SdmVectorBatch, ChecksEveryKindOfLine) {
    const std::string nxp = members("04de5f1eacc040", 61, "null", "");
    const Log_file log(nxp_61 + "\n" +                                // 1 valid
                       nxp_62 + "\n" +                                // 2 valid, counter up
                       "\n" +                                         // 3 blank
                       nxp_61 + "\n" +                                // 4 counter went back
                       an12196 + "\r\n" +                             // 5 valid, CRLF
                       nxp_62 + "\n" +                                // 6 counter repeated
                       nxp_61.substr(0, nxp_61.size() - 1) + "7\n" +  // 7 wrong MAC
                       "https://t.example/?p=EF963FF7828658A5&c=94EED9EE65337086\n" +  // 8 input
                       an12196);  // 9 repeated, no newline
    const std::string expected =
        "{\"line\":1,\"valid\":true,\"reason\":null" + nxp + "}\n" +
        "{\"line\":2,\"valid\":true,\"reason\":null" + members("04de5f1eacc040", 62, "null", "") +
        "}\n" + "{\"line\":4,\"valid\":false,\"reason\":\"replay\"" + nxp +
        ",\"previous_line\":2}\n" + "{\"line\":5,\"valid\":true,\"reason\":null" +
        members("04958caa5c5e80", 1, "\"78787878787878787878787878787878\"",
                "94592FDE69FA06E8E3B6CA686A22842B&cmac=") +
        "}\n" + "{\"line\":6,\"valid\":false,\"reason\":\"replay\"" +
        members("04de5f1eacc040", 62, "null", "") + ",\"previous_line\":2}\n" +
        "{\"line\":7,\"valid\":false,\"reason\":\"mac\"" + nxp + "}\n" +
        "{\"line\":8,\"valid\":false,\"reason\":\"input\",\"error\":\"--url: "
        "parameter picc_data: 16 hex digits, expected 32 (16 bytes) of AES card data or 48 (24 "
        "bytes) "
        "of LRP card data\"}\n" +
        "{\"line\":9,\"valid\":false,\"reason\":\"replay\"" +
        members("04958caa5c5e80", 1, "\"78787878787878787878787878787878\"",
                "94592FDE69FA06E8E3B6CA686A22842B&cmac=") +
        ",\"previous_line\":5}\n";

    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(jobs);
        const Command_result result = run_command(
            SDM_VECTOR_PATH,
            {"batch", "--meta-key", zero_key, "--file-key", zero_key, "--jobs", jobs, log.path()});
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.status, 1);
        const std::string summary =
            "sdm-vector: 8 reads, 3 valid, 5 not valid (mac 1, picc_tag 0, replay 3, input 1), ";
        EXPECT_EQ(result.err.substr(0, summary.size()), summary) << result.err;
        // The prefix check would not notice further lines, so the newlines are counted to show
        // that the summary is all there is.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    }

    // Without the replay check, the repeated reads are valid.
    const Command_result unchecked =
        run_command(SDM_VECTOR_PATH, {"batch", "--quiet", "--no-replay-check", "--meta-key",
                                      zero_key, "--file-key", zero_key, log.path()});
    EXPECT_EQ(unchecked.err, "");
    EXPECT_EQ(std::count(unchecked.out.begin(), unchecked.out.end(), '\n'), 8);
    EXPECT_EQ(unchecked.out.find("replay"), std::string::npos);
}

TEST(SdmVectorBatch, AllValidExitsZeroAndUnreadableFilesExitTwo) {
    const Log_file log(nxp_61 + "\n" + nxp_62 + "\n");
    Command_result result = run_command(
        SDM_VECTOR_PATH,
        {"batch", "--quiet", "--meta-key", zero_key, "--file-key", zero_key, log.path()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");

    // The good log comes first and the missing one second. Standard output must stay empty, so a
    // missing file has to be noticed before the first result is written.
    result = run_command(SDM_VECTOR_PATH, {"batch", "--meta-key", zero_key, "--file-key", zero_key,
                                           log.path(), "/nonexistent/reads.log"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "sdm-vector: /nonexistent/reads.log: No such file or directory\n");
}

// The URL of each read that make writes as JSON lines.
std::vector<std::string> made_urls(const std::vector<std::string>& options) {
    std::vector<std::string> arguments{"make",       "--meta-key", zero_key,
                                       "--file-key", zero_key,     "--json"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const Command_result made = run_command(SDM_VECTOR_PATH, arguments);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which googletest allows in
    // void functions alone.
    EXPECT_EQ(made.status, 0) << made.err;
    std::vector<std::string> urls;
    // The output is one JSON object per line. The step to end + 1 needs the last line to end in a
    // newline as well.
    for (std::size_t at = 0; at < made.out.size();) {
        const std::size_t end = made.out.find('\n', at);
        const std::string json = made.out.substr(at, end - at);
        // 7 is the length of the key with its colon and the opening quote; the URL then runs to
        // the next quote.
        const std::size_t url = json.find("\"url\":\"") + 7;
        urls.push_back(json.substr(url, json.find('"', url) - url));
        at = end + 1;
    }
    return urls;
}

// Reads of card data and a MAC alone, in a template of fixed widths, are
// what most logs hold, and batch checks them in one go; each line still says
// what verify --json says of the same URL, whatever the card data holds and
// however the read fails. NXP's read gives the published values.
TEST(SdmVectorBatch, ReadsInAFixedLayoutComeOutAsVerifyShowsThem) {
    // Without {mac_start} the MAC of this layout is over nothing, as in the published reads. In
    // the second layout the MAC input runs from p= up to the MAC.
    const std::string plain = "https://t.example/?p={picc}&c={mac}";
    const std::string covered = "https://t.example/?{mac_start}p={picc}&c={mac}";
    struct Layout {
        std::string tmpl;
        std::vector<std::string> urls;
    };
    std::vector<Layout> layouts{{plain, {nxp_61, nxp_62}}, {covered, {}}};
    for (Layout& layout : layouts) {
        for (const char* mirror : {"uid,ctr", "uid", "ctr"}) {
            // 70000 is above 65535, so the counter needs its third byte; --count 3 gives 70000 to
            // 70002. Three mirror settings make nine reads per layout.
            for (const std::string& url :
                 made_urls({"--uid", "04A1B2C3D4E5F6", "--counter", "70000", "--count", "3",
                            "--mirror", mirror, "--template", layout.tmpl})) {
                layout.urls.push_back(url);
            }
        }
        // Gathered apart from layout.urls, because appending to that vector while the loop below
        // walks it would invalidate its iterators and the reference url.
        std::vector<std::string> broken;
        for (const std::string& url : layout.urls) {
            std::string lower = url;  // hex digits in lower case
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // Where the MAC is over nothing the read stays valid in lower case; where the card
            // data lies in the MAC input, the changed text breaks the MAC.
            broken.push_back(lower);
            std::string wrong_mac = url;
            wrong_mac.back() = wrong_mac.back() == '0' ? '1' : '0';
            broken.push_back(wrong_mac);
            std::string wrong_card = url;  // card data that does not decrypt
            wrong_card[wrong_card.find("p=") + 3] ^= 1;
            broken.push_back(wrong_card);
            std::string not_hex = url;
            not_hex[not_hex.find("p=") + 5] = 'g';
            broken.push_back(not_hex);
            broken.push_back(url + "0");  // one digit too many
        }
        layout.urls.insert(layout.urls.end(), broken.begin(), broken.end());
    }

    for (const Layout& layout : layouts) {
        for (const std::vector<std::string>& mode :
             std::vector<std::vector<std::string>>{{}, {"--mode", "aes"}}) {
            SCOPED_TRACE(layout.tmpl + (mode.empty() ? "" : " --mode aes"));
            std::string log;
            for (const std::string& url : layout.urls) {
                log += url + "\n";
            }
            const Log_file file(log);
            // verify sees one read at a time and cannot call it a replay, and many URLs here share
            // a card and a counter, so batch must not look for replays either.
            std::vector<std::string> batch_args{"batch",      "--quiet",    "--no-replay-check",
                                                "--meta-key", zero_key,     "--file-key",
                                                zero_key,     "--template", layout.tmpl};
            batch_args.insert(batch_args.end(), mode.begin(), mode.end());
            batch_args.push_back(file.path());
            const Command_result batch = run_command(SDM_VECTOR_PATH, batch_args);
            EXPECT_EQ(batch.status, 1) << batch.err;

            std::string expected;
            for (std::size_t line = 0; line < layout.urls.size(); ++line) {
                std::vector<std::string> verify_args{
                    "verify", "--json",     "--meta-key", zero_key, "--file-key",
                    zero_key, "--template", layout.tmpl,  "--url",  layout.urls[line]};
                verify_args.insert(verify_args.end(), mode.begin(), mode.end());
                const Command_result verified = run_command(SDM_VECTOR_PATH, verify_args);
                if (verified.status == 2) {  // cannot be checked: batch's input error
                    std::string error;       // as a JSON string: the messages are plain ASCII
                    // Drops the 12 characters of the program prefix and the final newline, which
                    // leaves the bare message that batch puts in its error member.
                    for (const char c : verified.err.substr(
                             std::string("sdm-vector: ").size(),
                             verified.err.size() - std::string("sdm-vector: ").size() - 1)) {
                        if (c == '"' || c == '\\') {
                            error += '\\';
                        }
                        error += c;
                    }
                    expected += "{\"line\":" + std::to_string(line + 1) +
                                R"(,"valid":false,"reason":"input","error":")" + error + "\"}\n";
                } else {
                    // The line number takes the place of verify's opening brace: {"valid":true,...
                    // becomes {"line":1,"valid":true,... The closing brace and newline come along
                    // from verify.
                    expected +=
                        "{\"line\":" + std::to_string(line + 1) + "," + verified.out.substr(1);
                }
            }
            EXPECT_EQ(batch.out, expected);
            if (layout.tmpl == plain) {
                EXPECT_EQ(batch.out.substr(0, batch.out.find('\n') + 1),
                          "{\"line\":1,\"valid\":true,\"reason\":null" +
                              members("04de5f1eacc040", 61, "null", "") + "}\n");
            }
        }
    }
}

// Many reads, several chunks, 8 jobs: the output is the same, in order, as
// with one job; run under the sanitizers this is where races would show.
TEST(SdmVectorBatch, ALargeLogComesOutInOrderWhateverTheJobs) {
    const Command_result made = run_command(
        SDM_VECTOR_PATH, {"make", "--uid", "04A1B2C3D4E5F6", "--counter", "1", "--count", "20000",
                          "--meta-key", zero_key, "--file-key", zero_key, "--json", "--template",
                          "https://t.example/?p={picc}&c={mac}"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string log;
    std::size_t line = 0;
    for (std::size_t at = 0; at < made.out.size(); ++line) {
        const std::size_t end = made.out.find('\n', at);
        const std::string json = made.out.substr(at, end - at);
        at = end + 1;
        const std::size_t url = json.find("\"url\":\"") + 7;
        std::string read = json.substr(url, json.find('"', url) - url);
        if (line % 10 == 3) {  // one read in ten tampered with
            read.back() = read.back() == '0' ? '1' : '0';
        }
        log += read + "\n";
    }
    const Log_file file(log);
    const Command_result one =
        run_command(SDM_VECTOR_PATH,
                    {"batch", "--quiet", "--jobs", "1", "--meta-key", zero_key, "--file-key",
                     zero_key, "--template", "https://t.example/?p={picc}&c={mac}", file.path()});
    const Command_result eight =
        run_command(SDM_VECTOR_PATH,
                    {"batch", "--quiet", "--jobs", "8", "--meta-key", zero_key, "--file-key",
                     zero_key, "--template", "https://t.example/?p={picc}&c={mac}", file.path()});
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 20000);
    const std::string mac_failures = "\"reason\":\"mac\"";
    std::size_t failures = 0;
    for (std::size_t at = one.out.find(mac_failures); at != std::string::npos;
         at = one.out.find(mac_failures, at + 1)) {
        ++failures;
    }
    EXPECT_EQ(failures, 2000U);
    // Compared inside EXPECT_TRUE, so a mismatch does not print both outputs of 20000 lines.
    EXPECT_TRUE(one.out == eight.out);
    EXPECT_NE(one.out.find("{\"line\":20000,\"valid\":true"), std::string::npos);
}

// Chunks finish out of order when an early one is slower: LRP reads first
// (each needs its own LRP tables), AES reads after; with two jobs the AES
// chunks are done first, and still come out after the LRP ones.
TEST(SdmVectorBatch, ALaterChunkDoneFirstStillComesOutInOrder) {
    std::string log;
    // Both modes use the same UID and counters 1 to 6000, so the second half repeats the counters
    // of the first. The runs below would report replays if they checked for them.
    for (const char* mode : {"lrp", "aes"}) {
        const Command_result made =
            run_command(SDM_VECTOR_PATH,
                        {"make", "--uid", "04A1B2C3D4E5F6", "--counter", "1", "--count", "6000",
                         "--mode", mode, "--meta-key", zero_key, "--file-key", zero_key, "--json",
                         "--template", "https://t.example/?p={picc}&c={mac}"});
        ASSERT_EQ(made.status, 0) << made.err;
        for (std::size_t at = 0; at < made.out.size();) {
            const std::size_t end = made.out.find('\n', at);
            const std::string json = made.out.substr(at, end - at);
            const std::size_t url = json.find("\"url\":\"") + 7;
            log += json.substr(url, json.find('"', url) - url) + "\n";
            at = end + 1;
        }
    }
    const Log_file file(log);
    // No --template and no --mode: p and c are found by name, and the mode of a line comes from
    // the length of its card data, 48 hex digits in LRP and 32 in AES.
    const auto run = [&file](const char* jobs) {
        return run_command(SDM_VECTOR_PATH,
                           {"batch", "--quiet", "--no-replay-check", "--jobs", jobs, "--meta-key",
                            zero_key, "--file-key", zero_key, file.path()});
    };
    const Command_result one = run("1");
    const Command_result two = run("2");
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 12000);
    // The lines on either side of the change of mode show that it falls right after read 6000.
    EXPECT_NE(one.out.find("{\"line\":6000,\"valid\":true,\"reason\":null,\"mode\":\"lrp\""),
              std::string::npos);
    EXPECT_NE(one.out.find("{\"line\":6001,\"valid\":true,\"reason\":null,\"mode\":\"aes\""),
              std::string::npos);
    EXPECT_TRUE(one.out == two.out);
}

}  // namespace
