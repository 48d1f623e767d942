// sdm-vector against hostile input and a hostile environment: lines too long
// to buffer, files that cannot be read, full disks, signals in the middle of
// a run, keys in files and in the environment. Whatever happens, every
// result written is a whole line, a failure is exit 2 with a message naming
// the input, and no message shows a key.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tests/run_command.hpp"
#include "tests/temp_file.hpp"

namespace {

// Runs the sdm-vector program as a child process and checks its exit status, standard output and
// standard error, for the most part against exact text. Runs that end by themselves go through
// run_command; those that need input or a signal while they run go through Live_process, whose
// calls go in order: write, wait for lines, signal, finish. The constants below describe one read
// that verifies under zero keys, and the tables of cases combine it with bad input or options. The
// replay tests make their logs with the program's own make command, then compare what state show
// prints once seen_now has replaced the changing times.
const std::string zero_key = "00000000000000000000000000000000";
// This and zero_file are whole arguments in the form --option=value, so each fills one place in an
// argument list. Where the key is a separate argument or comes from the environment, zero_key is
// used directly.
const std::string zeros = "--meta-key=" + zero_key;
const std::string zero_file = "--file-key=" + zero_key;
const std::string nxp_picc = "EF963FF7828658A599F3041510671E88";
const std::string nxp_mac = "94EED9EE65337086";
// NXP's example read (UID 04de5f1eacc040, counter 61), all keys zero.
const std::string nxp_61 = "https://t.example/?p=" + nxp_picc + "&c=" + nxp_mac;
// The rest of a valid result after its "reason" member. It starts with a comma and ends with the
// closing brace but no newline, so a test puts the line number and verdict before it and adds the
// newline itself.
const std::string nxp_json =
    ",\"mode\":\"aes\",\"picc_tag\":\"c7\",\"uid\":\"04de5f1eacc040\",\"counter\":61,"
    "\"tamper\":null,\"tamper_meaning\":null,\"tamper_authenticated\":null,\"file_data\":null,"
    "\"file_data_authenticated\":null,\"mac_input\":\"\"}";

// Counts newlines, so a last line cut off before its newline is not counted.
std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Without a newline find gives npos and substr then takes the whole text, so empty or unterminated
// text needs no special case.
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Every line of batch's output is one whole JSON object.
void expect_whole_lines(const std::string& out) {
    EXPECT_TRUE(out.empty() || out.back() == '\n') << out.substr(out.size() - 80);
    // Steps from newline to newline. If the last line has none, end is npos: substr stops at the
    // end of the text, and at is set to the size so that the loop ends.
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        EXPECT_EQ(line.rfind("{\"line\":", 0), 0U) << line;
        EXPECT_EQ(line.back(), '}') << line;
        at = end == std::string::npos ? out.size() : end + 1;
    }
}

struct Hostile_case {
    const char* name;
    std::string log;                 // the log's text
    // These come after the log's path as well, so an entry that is no option, such as "/", is one
    // more log to read.
    std::vector<std::string> extra;  // more arguments after the keys
    const char* stdout_file;         // nullptr: collected
    int status;
    std::string err_first_line;  // the first line on standard error
    std::size_t results;         // lines written
};

// There is no newline in the result, so the caller decides whether the long line is ended or runs
// to the end of the file.
std::string overlong(std::size_t size) {
    return std::string(size, 'a');
}

TEST(SdmVectorHostile, BatchLosesNothingAndNeverAborts) {
    const std::string input_error =
        "{\"line\":2,\"valid\":false,\"reason\":\"input\","
        "\"error\":\"longer than --max-line, 200 bytes\"}\n";
    // Status 0 means that all lines were valid, 1 that at least one was not, and 2 that the run
    // itself failed. The first case holds the same read twice, so it needs --no-replay-check to
    // get 2 valid. The exact-length case sets the limit to the URL's own 72 bytes (21 up to "?p=",
    // 32 of picc, 3 for "&c=", 16 of mac), which shows that the newline does not count towards it.
    // The case with 3 MiB gives no --max-line, so there the program's default limit has to stop
    // it.
    const Hostile_case cases[] = {
        {"a line too long to buffer, between two good ones",
         nxp_61 + "\n" + overlong(1 << 20) + "\n" + nxp_61 + "\n",
         {"--max-line", "200", "--no-replay-check"},
         nullptr,
         1,
         "sdm-vector: 3 reads, 2 valid, 1 not valid (mac 0, picc_tag 0, replay 0, input 1), ",
         3},
        {"a last line too long, without its newline",
         nxp_61 + "\n" + overlong(5000),
         {"--max-line", "200"},
         nullptr,
         1,
         "sdm-vector: 2 reads, 1 valid, 1 not valid (mac 0, picc_tag 0, replay 0, input 1), ",
         2},
        {"a line of exactly --max-line bytes is read",
         nxp_61 + "\n",
         {"--max-line", std::to_string(nxp_61.size())},
         nullptr,
         0,
         "sdm-vector: 1 reads, 1 valid, 0 not valid (mac 0, picc_tag 0, replay 0, input 0), ",
         1},
        {"no newline at all, megabytes of it",
         overlong(3 << 20),
         {},
         nullptr,
         1,
         "sdm-vector: 1 reads, 0 valid, 1 not valid (mac 0, picc_tag 0, replay 0, input 1), ",
         1},
        {"a full disk: stops at the first write error",
         nxp_61 + "\n",
         {},
         "/dev/full",
         2,
         "sdm-vector: cannot write standard output: No space left on device",
         0},
        {"a directory among the logs, found before any output",
         nxp_61 + "\n",
         {"/"},
         nullptr,
         2,
         "sdm-vector: /: Is a directory",
         0},
        {"a missing log after a good one, found before any output",
         nxp_61 + "\n",
         {"/nonexistent/reads.log"},
         nullptr,
         2,
         "sdm-vector: /nonexistent/reads.log: No such file or directory",
         0},
    };
    for (const Hostile_case& c : cases) {
        SCOPED_TRACE(c.name);
        const Temp_file log(c.log);
        std::vector<std::string> args{"batch", zeros, zero_file, log.path()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Command_result result =
            run_command(SDM_VECTOR_PATH, args, {.stdout_file = c.stdout_file});
        EXPECT_EQ(result.status, c.status) << result.err;
        // The message is cut to the expected length before comparing, so the expected text is a
        // prefix: what the summary says after its last ", " is left unchecked.
        EXPECT_EQ(first_line(result.err).substr(0, c.err_first_line.size()), c.err_first_line)
            << result.err;
        EXPECT_EQ(lines(result.out), c.results);
        expect_whole_lines(result.out);
    }
    // The long line is an input result and the batch goes on after it.
    const Temp_file log(nxp_61 + "\n" + overlong(1000) + "\n" + nxp_61 + "\n");
    const Command_result result =
        run_command(SDM_VECTOR_PATH, {"batch", "--quiet", "--no-replay-check", "--max-line", "200",
                                      zeros, zero_file, log.path()});
    const std::string valid = "{\"line\":1,\"valid\":true,\"reason\":null" + nxp_json + "\n";
    // The third line repeats the first read, so its result differs in the line number alone. The
    // text {"line":1 is 9 characters long, so substr(9) drops it and {"line":3 takes its place.
    EXPECT_EQ(result.out, valid + input_error + "{\"line\":3" + valid.substr(9));
}

// A child whose standard input, output and error are pipes held here, for
// what arrives while it runs.
class Live_process {
public:
    // Starts the child with three pipes and keeps the opposite ends: in_ to write to it, out_ and
    // err_ to read from it. It throws if a pipe or the child cannot be made.
    explicit Live_process(const std::vector<std::string>& args) {
        // One pair each for standard input, output and error, in that order; in each pair [0] is
        // the end to read and [1] the end to write.
        std::array<std::array<int, 2>, 3> pipes{};
        for (auto& p : pipes) {
            if (pipe(p.data()) != 0) {
                throw std::runtime_error("pipe failed");
            }
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child carries out these actions in the order they are added, so the copies onto 0, 1
        // and 2 must come before the closes below.
        posix_spawn_file_actions_adddup2(&actions, pipes[0][0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipes[1][1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipes[2][1], STDERR_FILENO);
        // The child drops all six original descriptors. If it kept the write end of its own input,
        // closing in_ in this process would not give it an end of file.
        for (const auto& p : pipes) {
            posix_spawn_file_actions_addclose(&actions, p[0]);
            posix_spawn_file_actions_addclose(&actions, p[1]);
        }
        std::vector<std::string> storage{SDM_VECTOR_PATH};
        storage.insert(storage.end(), args.begin(), args.end());
        // posix_spawn wants writable char pointers, so argv points into the strings of storage,
        // which must not change or go away before the call. The one extra element stays nullptr
        // and ends the list.
        std::vector<char*> argv(storage.size() + 1, nullptr);
        std::transform(storage.begin(), storage.end(), argv.begin(),
                       [](std::string& arg) { return arg.data(); });
        // The child gets an empty environment, so an SDM_META_KEY or SDM_FILE_KEY set where the
        // tests run cannot reach it.
        char* const envp[] = {nullptr};
        const int spawned =
            posix_spawn(&pid_, SDM_VECTOR_PATH, &actions, nullptr, argv.data(), envp);
        posix_spawn_file_actions_destroy(&actions);
        // This process gives up the child's ends. With the write ends of output and error still
        // open here, read would not report end of file after the child exits, and finish would
        // wait for good.
        close(pipes[0][0]);
        close(pipes[1][1]);
        close(pipes[2][1]);
        in_ = pipes[0][1];
        out_ = pipes[1][0];
        err_ = pipes[2][0];
        if (spawned != 0) {
            throw std::runtime_error("cannot start sdm-vector");
        }
    }
    // The object owns a process and three descriptors, and its destructor kills and closes them,
    // so a copy would do that twice.
    Live_process(const Live_process&) = delete;
    Live_process& operator=(const Live_process&) = delete;
    Live_process(Live_process&&) = delete;
    Live_process& operator=(Live_process&&) = delete;
    ~Live_process() {
        // This applies when a test returns early, for example on a failed ASSERT. After finish
        // pid_ is -1, which must not reach kill: it takes -1 as every process it may signal. The
        // waitpid reaps the killed child, so that no zombie stays behind.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {in_, out_, err_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    void write_input(const std::string& text) const {
        // Makes a single write and fails the test if it was partial. ASSERT_EQ returns from this
        // method alone, so the calling test goes on with its next step.
        ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Reads standard output until it holds this many lines, for at most a
    // long while (a stuck child fails the test rather than hanging it).
    void wait_for_lines(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Each poll waits at most 100 ms, so the deadline is looked at again even if nothing
        // arrives. The method returns without an error on timeout or when the output ends, so a
        // caller that depends on the lines has to check the count. It may also collect more lines
        // than asked for, since one read takes whatever is there.
        while (lines(out) < count && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{out_, POLLIN, 0};
            if (poll(&ready, 1, 100) > 0 && !read_some(out_, out)) {
                break;
            }
        }
    }
    // To be called before finish, which sets pid_ to -1. Until finish reaps the child, the pid
    // still belongs to it even if it has already exited.
    void signal(int number) const { kill(pid_, number); }
    // Closes its input, collects the rest of its output, and its status.
    int finish() {
        // The end of file lets a child that reads standard input come to its end. Setting in_ to
        // -1 keeps the destructor from closing the descriptor a second time.
        close(in_);
        in_ = -1;
        // Both pipes are drained before waitpid, because a child blocked on a full pipe would not
        // exit. Standard output is read to its end first, so this relies on the child writing less
        // to standard error than a pipe holds.
        while (read_some(out_, out)) {
        }
        while (read_some(err_, err)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        // The pid has been reaped and may be given to another process, so the destructor must not
        // signal it.
        pid_ = -1;
        // A child ended by the signal itself gives -1, one that caught the signal and exited gives
        // its own status. That lets the tests tell 143 chosen by the program from a plain death by
        // SIGTERM.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out;
    std::string err;

private:
    // Appends one read of up to 64 KiB to sink and blocks if nothing has arrived yet, which is why
    // wait_for_lines polls first. End of file and a read error both give false.
    static bool read_some(int fd, std::string& sink) {
        std::array<char, 65536> buffer{};
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            return false;
        }
        sink.append(buffer.data(), static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// tail -f access.log | sdm-vector batch: each result comes out while the
// input waits for more, and a signal then ends the run with the lines checked
// so far written whole, and the summary.
TEST(SdmVectorHostile, BatchAnswersAQuietInputAndStopsWholeOnASignal) {
    const std::string one = nxp_61 + "\n";
    const std::string two_more = one + one;
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        Live_process batch({"batch", "--no-replay-check", zeros, zero_file});
        // The input stays open and the next lines are sent after the first result has been waited
        // for, so a program that held results back until more input came would be caught here. The
        // same read is sent three times, hence --no-replay-check.
        batch.write_input(one);
        batch.wait_for_lines(1);
        batch.write_input(two_more);
        batch.wait_for_lines(3);
        // Stops the test if the results are late, since the signal and the "up to 3" in the
        // message below rest on three lines being done.
        ASSERT_EQ(lines(batch.out), 3U) << "results wait for more input";
        batch.signal(number);
        // 143 for SIGTERM (15) and 130 for SIGINT (2). As finish gives -1 for a child killed by a
        // signal, this also shows that the program caught it and exited by itself.
        EXPECT_EQ(batch.finish(), 128 + number);
        expect_whole_lines(batch.out);
        EXPECT_EQ(lines(batch.out), 3U);
        const std::string stopped = std::string("sdm-vector: stopped by ") +
                                    (number == SIGTERM ? "SIGTERM" : "SIGINT") +
                                    ": the lines up to 3 are checked and written\n"
                                    "sdm-vector: 3 reads, 3 valid, 0 not valid";
        EXPECT_EQ(batch.err.substr(0, stopped.size()), stopped) << batch.err;
    }
}

// make streams: the first read arrives at once, however many are asked for,
// and Ctrl-C leaves whole reads.
TEST(SdmVectorHostile, MakeStreamsAndStopsWholeOnCtrlC) {
    // 16777216 reads from counter 0 would run up to counter 16777215. That is meant to be far more
    // than can be written before the signal arrives, and the EXPECT_LT below checks that the run
    // was indeed cut short.
    Live_process make({"make", "--json", "--uid", "04A1B2C3D4E5F6", "--counter", "0", "--count",
                       "16777216", zeros, zero_file, "--padding", "0102030405"});
    make.wait_for_lines(1);
    ASSERT_GE(lines(make.out), 1U);
    make.signal(SIGINT);
    EXPECT_EQ(make.finish(), 130);
    ASSERT_FALSE(make.out.empty());
    EXPECT_EQ(make.out.back(), '\n');
    EXPECT_LT(lines(make.out), 16777216U);
    for (std::size_t at = 0; at < make.out.size();) {
        const std::size_t end = make.out.find('\n', at);
        const std::string line = make.out.substr(at, end - at);
        // A line is taken as whole if both its start and its end are right. This check comes first
        // because it also proves that the line has at least 22 characters, so size() - 11 in the
        // next one cannot wrap below zero.
        ASSERT_EQ(line.rfind("{\"mode\":\"aes\",\"picc\":\"", 0), 0U) << line;
        // "url":null} is 11 characters long; the url is null because make was given no --template.
        ASSERT_EQ(line.substr(line.size() - 11), "\"url\":null}") << line;
        at = end + 1;
    }
    EXPECT_EQ(make.err.rfind("sdm-vector: stopped by SIGINT after ", 0), 0U) << make.err;
}

// On Linux a write to /dev/full fails with "no space left". The commands range from a short text
// to 100000 reads, because a short output may sit in a buffer and fail only when it is flushed at
// the end.
TEST(SdmVectorHostile, WriteErrorsAreExitTwo) {
    const std::vector<std::vector<std::string>> commands{
        {"verify", zeros, zero_file, "--picc", nxp_picc, "--mac", nxp_mac},
        {"make", "--uid", "04A1B2C3D4E5F6", "--counter", "1", "--count", "100000", zeros,
         zero_file},
        {"derive", "--key", zero_key, "--uid", "04A1B2C3D4E5F6"},
        {"help"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front());
        const Command_result result =
            run_command(SDM_VECTOR_PATH, args, {.stdout_file = "/dev/full"});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err.rfind("sdm-vector: cannot write standard output", 0), 0U)
            << result.err;
        // One message in all, even for make with its 100000 reads: the first failure ends the run.
        EXPECT_EQ(lines(result.err), 1U) << result.err;
    }
}

// Keys from the command line, a file or the environment check the same read;
// the command line counts first, then the file, then the environment.
TEST(SdmVectorHostile, KeysFromFilesAndTheEnvironment) {
    const std::string wrong_key = "0F0E0D0C0B0A09080706050403020100";
    const std::vector<std::string> read{"--json", "--picc", nxp_picc, "--mac", nxp_mac};
    // Puts the key options between the command and the read, so the cases differ only in where the
    // keys come from.
    const auto verify = [&read](const std::vector<std::string>& keys,
                                const Command_options& options = {}) {
        std::vector<std::string> args{"verify"};
        args.insert(args.end(), keys.begin(), keys.end());
        args.insert(args.end(), read.begin(), read.end());
        return run_command(SDM_VECTOR_PATH, args, options);
    };
    // This file ends in a newline and wrong_file does not; the cases below expect both to be read
    // as keys.
    const Temp_file key_file(zero_key + "\n");
    // Mode 0600 keeps away the warning about files that others can read, which would break the
    // check below that standard error is empty.
    chmod(key_file.path().c_str(), 0600);
    const Temp_file wrong_file(wrong_key);
    chmod(wrong_file.path().c_str(), 0600);

    struct Case {
        const char* name;
        std::vector<std::string> keys;
        Command_options options;
        int status;
    };
    // Where order is tested, the environment holds wrong_key for the meta key, so status 0 is
    // possible only if the option or the file was taken instead. The file key still comes from the
    // environment there, which shows that the source is chosen for each key by itself. The last
    // case expects 1 and not 2: a wrong key is well formed, so the read is checked and found not
    // valid.
    const std::vector<Case> cases{
        {"both from files",
         {"--meta-key-file", key_file.path(), "--file-key-file", key_file.path()},
         {},
         0},
        {"one from standard input",
         {"--meta-key-file", "-", "--file-key-file", key_file.path()},
         {.stdin_file = key_file.path().c_str()},
         0},
        {"both from the environment",
         {},
         {.environment = {"SDM_META_KEY=" + zero_key, "SDM_FILE_KEY=" + zero_key}},
         0},
        {"the option before the environment",
         {zeros},
         {.environment = {"SDM_META_KEY=" + wrong_key, "SDM_FILE_KEY=" + zero_key}},
         0},
        {"the file before the environment",
         {"--meta-key-file", key_file.path()},
         {.environment = {"SDM_META_KEY=" + wrong_key, "SDM_FILE_KEY=" + zero_key}},
         0},
        {"a wrong key from a file is used",
         {"--meta-key-file", wrong_file.path(), zero_file},
         {},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Command_result result = verify(c.keys, c.options);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.rfind(c.status == 0 ? "{\"valid\":true" : "{\"valid\":false", 0), 0U)
            << result.out;
    }

    // A key file others can read is used, with a warning that names it.
    const Temp_file open_file(zero_key);
    // 0644 lets the group and others read the file. The run still succeeds, so the text below is a
    // warning and not an error.
    chmod(open_file.path().c_str(), 0644);
    Command_result result = verify({"--meta-key-file", open_file.path(), zero_file});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "sdm-vector: warning: --meta-key-file: " + open_file.path() +
                              ": other users can read this key file (chmod 600 it)\n");

    // A file far larger than a key is refused, without showing what it holds.
    const Temp_file huge(std::string(1 << 20, 'A'));
    // The file's 1048576 bytes are all hex digits, so it is the size that must be refused, not the
    // characters.
    result = verify({"--meta-key-file", huge.path(), zero_file});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "sdm-vector: --meta-key-file: " + huge.path() +
                              ": more than 4096 bytes; expected a key in hex\n");

    // A key file that is no hex: the message names the file's option, not its text.
    const Temp_file bad(std::string(31, '0') + "Z");
    // 31 zeros and a Z make 32 characters, the right length for a key, so the Z is the one thing
    // wrong. A run of six zeros in the message would mean that the file's text was quoted.
    result = verify({"--meta-key-file", bad.path(), zero_file});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.find("000000"), std::string::npos) << result.err;
}

// provision decodes every option before it opens the reader: a key it cannot
// use is named as it was given, with exit 2, and the reader (there is no such
// reader, nor maybe a pcscd) is never reached.
TEST(SdmVectorHostile, ProvisionNamesABadKeyBeforeOpeningTheReader) {
    // 31 digits and a newline: the expected message says 31, so the newline is not taken as part
    // of the key. The chmod keeps a warning from coming before the message, which is compared in
    // full.
    const Temp_file short_key(std::string(31, 'A') + "\n");
    chmod(short_key.path().c_str(), 0600);
    const std::string odd = "odd length: 31 hex digits, two are needed per byte";
    // 2 + 112 = 114 hex digits, or 57 bytes, is the right length for a point, so this key passes
    // the length check and has to be refused by the check against the curve.
    const std::string off_curve = "04" + std::string(112, '1');
    const std::string nxp_key =
        "048A9B380AF2EE1B98DC417FECC263F8449C7625CECE82D9B916C992DA209D68422B81EC20B65A66B5102A615"
        "96AF3379200599316A00A1410";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The length that is right depends on --kdf: 64 digits (32 bytes) fit sdm-backend but not
    // an10922, and 48 digits (24 bytes) do not fit either sdm-backend scheme. Some cases on key
    // numbers give no --master-key, so the wrong number must be reported ahead of any complaint
    // about that.
    const std::vector<Case> cases{
        {{"--kdf", "sdm-backend", "--master-key", std::string(31, 'A'), "--change-keys"},
         "--master-key: " + odd},
        {{"--kdf", "sdm-backend", "--master-key", std::string(48, 'A'), "--change-keys"},
         "--master-key: invalid sdm-backend master key size 24 bytes, expected 16 or 32"},
        {{"--kdf", "an10922", "--master-key", std::string(64, 'A'), "--change-keys"},
         "--master-key: 64 hex digits, expected 32 (16 bytes): the tag's keys are AES-128"},
        {{"--kdf", "an10922", "--master-key-file", short_key.path(), "--change-keys"},
         "--master-key-file " + short_key.path() + ": " + odd},
        {{"--auth-key", "0011"},
         "--auth-key: 4 hex digits, expected 32 hex digits (16 bytes) of an AES-128 key"},
        {{"--auth-key-file", short_key.path()}, "--auth-key-file " + short_key.path() + ": " + odd},
        {{"--public-key", "04AB"},
         "--public-key: 4 hex digits, expected 114 hex digits (57 bytes) of an uncompressed "
         "secp224r1 point (04 || X || Y)"},
        {{"--public-key", off_curve}, "--public-key: the public key is not a point of secp224r1"},
        {{"--any-tag", "--public-key", nxp_key},
         "--any-tag: not with --public-key, which names the key the tag must verify under"},
        {{"--kdf", "sdm-backend-legacy", "--master-key", std::string(48, 'A'), "--change-keys"},
         "--master-key: invalid sdm-backend master key size 24 bytes, expected 16 or 32"},
        {{"--kdf", "hkdf"}, "--kdf: an10922, sdm-backend or sdm-backend-legacy"},
        // A key number the scheme's verifiers do not derive: the tag's own
        // check would pass, and every tap at a back-end fail.
        {{"--kdf", "sdm-backend", "--file-key-no", "3"},
         "--file-key-no: key 3, but with --kdf sdm-backend the file read key is key 2, the one "
         "verify and serve derive from --kdf and --master-key"},
        {{"--kdf", "sdm-backend-legacy", "--master-key", std::string(32, 'A'), "--change-keys",
          "--file-key-no", "1"},
         "--file-key-no: key 1, but with --kdf sdm-backend-legacy the file read key is key 2, the "
         "one verify and serve derive from --kdf and --master-key"},
        {{"--kdf", "an10922", "--meta-key-no", "2"},
         "--meta-key-no: key 2, but with --kdf an10922 the meta read key is key 1, the one "
         "verify and serve derive from --kdf and --master-key"},
        {{"--kdf", "an10922", "--meta-key-no", "0", "--file-key-no", "2"},
         "--meta-key-no: key 0, but with --kdf an10922 the meta read key is key 1, the one "
         "verify and serve derive from --kdf and --master-key"},
        // A dry run checks every option a run would, the card's time bound too.
        {{"--dry-run", "--timeout", "0"}, "--timeout: expected a decimal number from 1 to 600"},
        {{"--kdf", "sdm-backend-legacy", "--meta-key-no", "free"},
         "--meta-key-no: a key 0 to 4 encrypts {picc}, free mirrors a plain {uid} or {ctr}, and "
         "none mirrors neither; the template asks for a key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args{"provision", "--reader", "no such reader", "--template",
                                      "https://t.example/?p={picc}&c={mac}"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Command_result result = run_command(SDM_VECTOR_PATH, args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        // The whole of standard error is compared, so a second message, such as one about the
        // reader, would fail the case too.
        EXPECT_EQ(result.err, "sdm-vector: " + c.err + "\n");
    }
}

}  // namespace

namespace {

// count reads of UID 04a1b2c3d4e5f6 from this counter, made with all keys
// zero, one a line.
std::string reads_from(unsigned counter, unsigned count) {
    // The template makes the "url" member a string; without one make writes null and there would
    // be no address to cut out below. The UID is given in upper case, while stored expects it in
    // lower case.
    const Command_result made = run_command(
        SDM_VECTOR_PATH, {"make", "--json", "--uid", "04A1B2C3D4E5F6", "--counter",
                          std::to_string(counter), "--count", std::to_string(count), zeros,
                          zero_file, "--template", "https://t.example/?p={picc}&c={mac}"});
    std::string log;
    for (std::size_t at = 0; at < made.out.size();) {
        // "url":" is 7 characters long, so this is where the address starts. The next quote ends
        // it, and the search for the following read goes on after that line's newline.
        const std::size_t url = made.out.find("\"url\":\"", at) + 7;
        const std::size_t end = made.out.find('"', url);
        log += made.out.substr(url, end - url) + "\n";
        at = made.out.find('\n', end) + 1;
    }
    return log;
}

// The line state show is expected to print for this tag, in the form seen_now leaves it. The file
// is the log's path as given to batch, and line counts from 1 within that log.
std::string stored(unsigned counter, const std::string& file, unsigned line) {
    return "{\"uid\":\"04a1b2c3d4e5f6\",\"counter\":" + std::to_string(counter) +
           ",\"source\":\"batch\",\"file\":\"" + file + "\",\"line\":" + std::to_string(line) +
           ",\"seen\":\"SEEN\"}\n";
}

// state show's lines with each "seen" time, when it is within a minute of
// now, written as SEEN.
std::string seen_now(std::string shown) {
    const std::string member = ",\"seen\":\"";
    // The search goes on from at + 1, so an entry left as it was is not found again and the loop
    // moves forward even though replace changes the string's length.
    for (std::size_t at = shown.find(member); at != std::string::npos;
         at = shown.find(member, at + 1)) {
        const std::size_t start = at + member.size();
        std::tm parts{};
        const char* end = strptime(shown.c_str() + start, "%Y-%m-%dT%H:%M:%SZ", &parts);
        // A time that does not parse, or is not directly followed by the closing quote, stays as
        // it is, and the caller's comparison with SEEN then fails and shows it.
        if (end == nullptr || *end != '"') {
            continue;
        }
        // timegm reads the parts as UTC, as the Z in the text says; mktime would shift them by the
        // local time zone.
        const std::time_t seen = timegm(&parts);
        if (std::abs(std::difftime(std::time(nullptr), seen)) < 60) {
            // end points into shown and is no longer valid after the replace, so it is set anew on
            // each pass. For a time such as 2024-01-02T03:04:05Z the length replaced is 20.
            shown.replace(start, static_cast<std::size_t>(end - shown.c_str()) - start, "SEEN");
        }
    }
    return shown;
}

}  // namespace

// batch --state: a later batch finds the replays of an earlier one, named by
// file and line; a batch stopped or killed midway leaves the state as it was,
// and a second batch on the same state waits for the first rather than
// merging with what it read.
TEST(SdmVectorHostile, ReplayStateLastsAndSurvivesAStoppedBatch) {
    const std::vector<std::string> keys{zeros, zero_file, "--template",
                                        "https://t.example/?p={picc}&c={mac}"};
    const auto batch = [&keys](const std::string& state) {
        std::vector<std::string> args{"batch", "--quiet", "--state", state};
        args.insert(args.end(), keys.begin(), keys.end());
        return args;
    };
    // SIGTERM can be caught and cleaned up after, SIGKILL cannot, so the second round shows that
    // the state does not depend on an orderly exit.
    for (const int stop : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(stop);
        // An empty file is accepted as a state with nothing stored yet.
        const Temp_file state("");
        const Temp_file first(reads_from(5, 2));   // counters 5 and 6
        const Temp_file second(reads_from(6, 2));  // 6 again, then 7
        std::vector<std::string> args = batch(state.path());
        args.push_back(first.path());
        EXPECT_EQ(run_command(SDM_VECTOR_PATH, args).status, 0);
        const std::vector<std::string> show{"state", "show", "--state", state.path()};
        EXPECT_EQ(seen_now(run_command(SDM_VECTOR_PATH, show).out), stored(6, first.path(), 2));

        args.back() = second.path();
        Command_result result = run_command(SDM_VECTOR_PATH, args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(
            first_line(result.out).rfind("{\"line\":1,\"valid\":false,\"reason\":\"replay\"", 0),
            0U)
            << result.out;
        EXPECT_NE(first_line(result.out)
                      .find(",\"previous\":{\"file\":\"" + first.path() + "\",\"line\":2}}"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(seen_now(run_command(SDM_VECTOR_PATH, show).out), stored(7, second.path(), 2));

        // A batch on standard input holds the state; a second one waits for it.
        Live_process holding(batch(state.path()));
        // Counter 9 is chosen to be above the 8 of the waiting batch. If the stopped batch had
        // left its 9 in the state, 8 would be a replay and the waiting batch would exit 1.
        const std::string ninth = reads_from(9, 1);
        holding.write_input(ninth);
        // The result for 9 shows that this batch has opened the state and checked a read, so the
        // second one is not started before the first is at work.
        holding.wait_for_lines(1);
        const Temp_file third(reads_from(8, 1));
        std::vector<std::string> waiting_args = batch(state.path());
        waiting_args.push_back(third.path());
        Live_process waiting(waiting_args);
        // Nothing tells when the second batch has reached the state, so this allows it time to
        // start and wait. If it were slower, the test would still pass, but without having seen it
        // wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holding.signal(stop);
        // The status is not checked because it differs between the rounds: finish gives -1 after
        // SIGKILL. The call makes sure that the first batch is gone before the second is
        // collected.
        holding.finish();
        EXPECT_EQ(waiting.finish(), 0) << waiting.err;  // 8 is above 7: the 9 never counted
        EXPECT_EQ(lines(waiting.out), 1U);
        EXPECT_EQ(seen_now(run_command(SDM_VECTOR_PATH, show).out), stored(8, third.path(), 1));
        // SQLite keeps these files beside a database in WAL mode, and a killed process can leave
        // them. They may not exist, so the result of remove is ignored.
        for (const char* suffix : {"-wal", "-shm"}) {
            static_cast<void>(std::remove((state.path() + suffix).c_str()));
        }
    }
}

// state show and forget, and a file that is no replay state.
TEST(SdmVectorHostile, StateShowAndForget) {
    const Temp_file state("");
    const Temp_file log(reads_from(3, 1));
    EXPECT_EQ(run_command(SDM_VECTOR_PATH, {"batch", "--quiet", "--state", state.path(), zeros,
                                            zero_file, log.path()})
                  .status,
              0);
    // The UID is typed in upper case here and in lower case for forget, and both find the same
    // entry.
    const Command_result one =
        run_command(SDM_VECTOR_PATH, {"state", "show", "--state", state.path(), "04A1B2C3D4E5F6"});
    EXPECT_EQ(seen_now(one.out), stored(3, log.path(), 1));
    EXPECT_EQ(one.status, 0);
    const std::vector<std::string> forget{"state", "forget", "--state", state.path(),
                                          "04a1b2c3d4e5f6"};
    EXPECT_EQ(run_command(SDM_VECTOR_PATH, forget).status, 0);
    // Forgetting a tag that is not stored is answered on standard output with status 1, unlike the
    // failures, which use standard error and status 2.
    const Command_result again = run_command(SDM_VECTOR_PATH, forget);
    EXPECT_EQ(again.out, "no counter of 04a1b2c3d4e5f6 is stored\n");
    EXPECT_EQ(again.status, 1);
    const Command_result unknown =
        run_command(SDM_VECTOR_PATH, {"state", "show", "--state", state.path(), "04a1b2c3d4e5f6"});
    EXPECT_EQ(unknown.out, "no counter of 04a1b2c3d4e5f6 is stored\n");
    EXPECT_EQ(unknown.status, 1);
    // With the only entry forgotten, show without a UID prints nothing at all.
    EXPECT_EQ(run_command(SDM_VECTOR_PATH, {"state", "show", "--state", state.path()}).out, "");

    const Temp_file not_state("this is no database, but a log\n");
    // The log itself holds a good read, so the empty output shows that the state is checked before
    // any result is written.
    const Command_result bad = run_command(
        SDM_VECTOR_PATH, {"batch", "--state", not_state.path(), zeros, zero_file, log.path()});
    EXPECT_EQ(bad.err, "sdm-vector: --state: " + not_state.path() +
                           ": cannot read or write the replay state: file is not a database\n");
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.status, 2);
    for (const Temp_file* file : {&state, &not_state}) {
        for (const char* suffix : {"-wal", "-shm"}) {
            static_cast<void>(std::remove((file->path() + suffix).c_str()));
        }
    }
}

// A key typed where another value goes is never quoted back: not as an
// argument out of place, a path, an address or a template's text; and make's
// sdm-check line spells out only keys typed on its command line.
TEST(SdmVectorHostile, MessagesNeverQuoteAKeyTypedInTheWrongPlace) {
    const std::string key = "9A8B7C6D5E4F30211203F4E5D6C7B8A9";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // After "--" the key can only be a positional argument, where a UID would go. In the template
    // case the URL holds just the first 16 digits of the key, so the two part after 18 + 16 = 34
    // characters, inside the key. The template's side is therefore withheld, while the URL's side
    // is quoted from that place on, cut to 12 characters.
    const std::vector<Case> cases{
        {{"state", "show", "--", key},
         "sdm-vector: The following argument was not expected: [hex not shown] (see sdm-vector "
         "help state)\n"},
        {{"state", "forget", "--", key},
         "sdm-vector: The following argument was not expected: [hex not shown] (see sdm-vector "
         "help state)\n"},
        {{"state", "show", "--state", "/nonexistent/" + key},
         "sdm-vector: --state: /nonexistent/[hex not shown]: cannot open: unable to open "
         "database file\n"},
        {{"verify", zeros, zero_file, "--template",
          "https://t.example/" + key + "?p={picc}&c={mac}", "--url",
          "https://t.example/9A8B7C6D5E4F3021?p=" + nxp_picc + "&c=" + nxp_mac},
         "sdm-vector: --url: does not match the template at character 34: expected the "
         "template's text (not shown: it holds what looks like a key), found "
         "\"?p=EF963FF78\"...\n"},
#ifdef SDM_TEST_SERVE
        {{"serve", "--listen", key},
         "sdm-vector: --listen: [hex not shown]: give ADDRESS:PORT, such as 127.0.0.1:8424\n"},
#endif
    };
    for (const Case& c : cases) {
        const Command_result result = run_command(SDM_VECTOR_PATH, c.args);
        EXPECT_EQ(result.err, c.err) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.status, 2);
    }

    // The tag, counter and padding of the example read: with the padding fixed, make must give
    // exactly nxp_picc and nxp_mac, which nxp_line below relies on.
    const std::vector<std::string> read{"make", "--uid",     "04DE5F1EACC040", "--counter",
                                        "61",   "--padding", "DA5CF60941"};
    const auto sdm_check_line = [&read](const std::vector<std::string>& keys,
                                        const std::vector<std::string>& environment) {
        std::vector<std::string> args = read;
        args.insert(args.end(), keys.begin(), keys.end());
        Command_options options;
        options.environment = environment;
        const Command_result made = run_command(SDM_VECTOR_PATH, args, options);
        // This has to be EXPECT and not ASSERT, since ASSERT returns without a value and the
        // lambda returns a string.
        EXPECT_EQ(made.status, 0) << made.err;
        const std::size_t at = made.out.find("sdm-check:  ");
        // Takes everything from the label to the end, so the comparisons also require this to be
        // the last line. If the label is missing, the whole output is returned and shows up in the
        // failure.
        return at == std::string::npos ? made.out : made.out.substr(at);
    };
    const std::string nxp_line = "sdm-check:  sdm-check " + nxp_picc + " " + nxp_mac + " ";
    const std::string typed = sdm_check_line({zeros, zero_file}, {});
    EXPECT_EQ(typed, nxp_line + zero_key + " " + zero_key + "\n");
    // With no key typed, the line names the shell variables, in quotes, so it can still be pasted
    // where they are set.
    EXPECT_EQ(sdm_check_line({}, {"SDM_META_KEY=" + zero_key, "SDM_FILE_KEY=" + zero_key}),
              nxp_line + "\"$SDM_META_KEY\" \"$SDM_FILE_KEY\"\n");
    const Temp_file key_file(zero_key + "\n");
    chmod(key_file.path().c_str(), 0600);
    // The choice is made for each key by itself: the typed meta key is spelled out, while the file
    // key, which came from a file, is given as the variable and not as its value.
    EXPECT_EQ(sdm_check_line({zeros, "--file-key-file", key_file.path()}, {}),
              nxp_line + zero_key + " \"$SDM_FILE_KEY\"\n");
}
