#include "core/tag/station.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/common/inputs.hpp"
#include "core/common/interrupt.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "core/common/utc_time.hpp"
#include "core/tag/status_words.hpp"
#include "core/tag/tag_reader.hpp"

namespace {

constexpr std::uint32_t most_tags = 1000000000;
constexpr std::chrono::milliseconds look_interval{250};  // how soon a signal is heeded

std::string utc_now() {
    return utc_time(std::time(nullptr));
}

std::string errno_text() {
    return std::strerror(errno);
}

// The manifest: lines appended, each synced before the next tag. A line cut
// off by a crash is ended before the next one, so that it stays a line of
// its own.
class Manifest {
public:
    explicit Manifest(const std::string& path) : path_(path) {
        struct stat before {};
        const bool existed = ::stat(path.c_str(), &before) == 0;
        fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            fail("cannot open it");
        }
        struct stat opened {};
        if (::fstat(fd_, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            fail("not a regular file");
        }
        char last = '\n';
        if (opened.st_size > 0 && ::pread(fd_, &last, 1, opened.st_size - 1) != 1) {
            fail("cannot read it");
        }
        if (last != '\n') {
            append("\n");
        }
        if (!existed) {
            sync_folder();
        }
    }
    Manifest(const Manifest&) = delete;
    Manifest& operator=(const Manifest&) = delete;
    Manifest(Manifest&&) = delete;
    Manifest& operator=(Manifest&&) = delete;
    ~Manifest() { ::close(fd_); }

    void append(const std::string& line) {
        std::size_t at = 0;
        while (at < line.size()) {
            const ssize_t n = ::write(fd_, line.data() + at, line.size() - at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                fail("cannot write it");
            }
            at += static_cast<std::size_t>(n);
        }
        if (::fsync(fd_) != 0) {
            fail("cannot sync it to disk");
        }
    }

private:
    // A new file's name is on disk only once its folder is.
    void sync_folder() {
        const std::size_t slash = path_.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || ::fsync(dir) != 0) {
            const std::string why = errno_text();
            if (dir >= 0) {
                ::close(dir);
            }
            throw Usage_error(SDM_INPUT(manifest) ": cannot sync its folder: " + why);
        }
        ::close(dir);
    }
    [[noreturn]] void fail(const std::string& what) const {
        const std::string why = errno_text();
        throw Usage_error(SDM_INPUT(manifest) ": \"" + printable_text(without_key_like(path_)) +
                          "\": " + what + ": " + why);
    }
    std::string path_;
    int fd_ = -1;
};

// The message's step is what comes before its first ": ".
void record_failure(const Usage_error& error, Station_tag& record) {
    record.outcome = Station_outcome::failed;
    record.error = without_key_like(spelled(error.what(), Input_spelling{}));
    record.step = record.error.substr(0, record.error.find(": "));
    if (const auto* refused = dynamic_cast<const Tag_status_error*>(&error)) {
        record.status = refused->status();
    }
}

std::string status_hex(std::uint16_t status) {
    const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(status >> 8U),
                                            static_cast<std::uint8_t>(status)};
    return upper_hex(bytes);
}

void write_originality(Json_writer& json, const Provision_options& options) {
    json.key("originality").begin_object().key("checked").boolean(!options.any_tag);
    json.key("key");
    if (options.any_tag) {
        json.null();
    } else {
        json.string(options.public_key ? "given" : "NXP");
    }
    json.end_object();
}

std::string manifest_line(const Station_tag& record, const Provision_options& options) {
    Json_writer json;
    json.begin_object().key("uid");
    record.uid_known ? static_cast<void>(json.string(upper_hex(record.done.uid)))
                     : static_cast<void>(json.null());
    json.key("result").string(outcome_name(record.outcome));
    json.key("reader").string(record.reader).key("time").string(record.time);
    json.key("template").string(options.configure.url_template.value_or(""));
    json.key("file_settings");
    record.done.settings.empty() ? static_cast<void>(json.null())
                                 : static_cast<void>(json.string(record.done.settings));
    json.key("kdf");
    options.kdf ? static_cast<void>(json.string(*options.kdf)) : static_cast<void>(json.null());
    json.key("key_versions");
    if (options.change_keys && record.outcome != Station_outcome::failed) {
        write_provisioned_versions(json);
    } else {
        json.null();
    }
    write_originality(json, options);
    json.key("counter");
    record.done.counter ? static_cast<void>(json.number(*record.done.counter))
                        : static_cast<void>(json.null());
    if (record.outcome == Station_outcome::failed) {
        json.key("step").string(record.step).key("status");
        record.status ? static_cast<void>(json.string(status_hex(*record.status)))
                      : static_cast<void>(json.null());
        json.key("error").string(record.error);
    }
    json.end_object();
    return json.text() + "\n";
}

// A card just put on a reader may not answer at once: the connection is
// tried again for up to the card's bound.
std::unique_ptr<Card_link> connect_arrived(const std::string& reader, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        try {
            return pcsc_connect(reader, bound);
        } catch (const Usage_error&) {
            if (std::chrono::steady_clock::now() >= until) {
                throw;
            }
        }
        ::usleep(100 * 1000);
    }
}

// Whether a failure is the link's before anything was sent that changes the
// tag: a card just put down (or one whose last reader was killed part way)
// may be reset by pcscd under the first connection, and is worth one more.
bool link_failed_before_any_change(const Usage_error& error) {
    return dynamic_cast<const Untouched_tag_error*>(&error) != nullptr;
}

Station_tag provision_arrived(const Provisioner& provisioner, const std::string& reader,
                              std::chrono::seconds bound) {
    Station_tag record;
    record.reader = reader;
    for (int attempt = 0;; ++attempt) {
        try {
            record.done = Provision_result{};
            const std::unique_ptr<Card_link> link = connect_arrived(reader, bound);
            provisioner.provision(*link, record.done);
            record.outcome =
                record.done.unchanged() ? Station_outcome::unchanged : Station_outcome::provisioned;
            break;
        } catch (const Usage_error& error) {
            if (attempt == 0 && link_failed_before_any_change(error)) {
                continue;
            }
            record_failure(error, record);
            break;
        }
    }
    record.uid_known = record.done.uid != crypto::Uid{};
    record.time = utc_now();
    return record;
}

void check_station_options(const Provision_options& provision, const Station_options& station) {
    if (station.readers.empty()) {
        throw Usage_error(SDM_INPUT(reader) ": missing; sdm-vector readers lists them");
    }
    if (!station.manifest) {
        throw Usage_error(SDM_INPUT(manifest) ": missing; the file each tag's line is added to");
    }
    if (provision.dry_run) {
        throw Usage_error(SDM_INPUT(dry_run) ": not with " SDM_INPUT(each));
    }
    for (std::size_t i = 0; i < station.readers.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (station.readers[i] == station.readers[j]) {
                throw Usage_error(SDM_INPUT(reader) ": \"" + printable_text(station.readers[i]) +
                                  "\" given twice");
            }
        }
    }
}

// What the readers' threads share: the manifest and the listener, each
// tag's line written and told under one lock, so that the listener's lines
// stay whole and in the manifest's order; the tally; how many tags have been
// begun, so that --count is never passed; and the first error a thread met,
// which stops them all.
class Station_run {
public:
    Station_run(Manifest& manifest, Station_listener& listener, std::uint32_t count)
        : manifest_(manifest), listener_(listener), count_(count) {}

    // Whether the readers are to stop taking tags.
    [[nodiscard]] bool stopping() const {
        return stop_.load() || interrupt_signal() != 0 || (count_ != 0 && begun_.load() >= count_);
    }
    // A tag begun, false when --count tags already are.
    bool begin_tag() {
        std::uint32_t begun = begun_.load();
        do {
            if (count_ != 0 && begun >= count_) {
                return false;
            }
        } while (!begun_.compare_exchange_weak(begun, begun + 1));
        return true;
    }
    // The tag's line in the manifest, synced, then told to the listener.
    void record(const Station_tag& record, const Provision_options& options) {
        const std::lock_guard lock(mutex_);
        const std::string line = manifest_line(record, options);
        manifest_.append(line);
        ++tally_.tags;
        tally_.failed += record.outcome == Station_outcome::failed ? 1 : 0;
        tally_.unchanged += record.outcome == Station_outcome::unchanged ? 1 : 0;
        listener_.recorded(record, line, tally_);
    }
    void fail(std::exception_ptr error) noexcept {
        const std::lock_guard lock(mutex_);
        if (!error_) {
            error_ = std::move(error);
        }
        stop_.store(true);
    }
    void start() {
        const std::lock_guard lock(mutex_);
        listener_.waiting(tally_);
    }
    // After every thread has ended: the first error, if any, thrown.
    [[nodiscard]] Station_tally finish() {
        listener_.ended();
        if (error_) {
            std::rethrow_exception(error_);
        }
        return tally_;
    }

private:
    mutable std::mutex mutex_;
    Manifest& manifest_;
    Station_listener& listener_;
    const std::uint32_t count_;
    std::atomic<std::uint32_t> begun_{0};
    std::atomic<bool> stop_{false};
    Station_tally tally_;
    std::exception_ptr error_;
};

// One reader's tags, each as it arrives, until the run stops; a tag at hand
// is finished first. Nothing it meets leaves the thread: the run keeps it.
void serve_reader(Station_run& run, Card_watch& watch, const Provisioner& provisioner,
                  const std::string& reader, std::chrono::seconds bound) noexcept {
    try {
        while (!run.stopping()) {
            if (!watch.next_card(look_interval) || !run.begin_tag()) {
                continue;
            }
            run.record(provision_arrived(provisioner, reader, bound), provisioner.options());
        }
    } catch (...) {
        run.fail(std::current_exception());
    }
}

// A thread for each reader, so that each reader's tags go on while another's
// card is slow; the run waits for them all.
void serve_readers(Station_run& run, const std::vector<std::unique_ptr<Card_watch>>& watches,
                   const Provisioner& provisioner, const std::vector<std::string>& readers,
                   std::chrono::seconds bound) {
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 0; i < readers.size(); ++i) {
            threads.emplace_back(serve_reader, std::ref(run), std::ref(*watches[i]),
                                 std::cref(provisioner), std::cref(readers[i]), bound);
        }
    } catch (const std::system_error& error) {
        run.fail(std::make_exception_ptr(Usage_error(
            std::string("reader: cannot start a thread for a reader: ") + error.what())));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace

const char* outcome_name(Station_outcome outcome) {
    return outcome == Station_outcome::provisioned ? "provisioned"
           : outcome == Station_outcome::unchanged ? "unchanged"
                                                   : "failed";
}

Station_tally serve_station(const Provision_options& provision, const Station_options& station,
                            Station_listener& listener) {
    check_station_options(provision, station);
    const std::uint32_t count =
        station.count ? decode_decimal(SDM_INPUT(count), *station.count, 1, most_tags) : 0;
    const std::chrono::seconds bound = card_timeout(provision.timeout);
    const Provisioner provisioner(provision);
    Manifest manifest(*station.manifest);
    const Interrupt_guard interrupt_guard;
    // Every reader checked before any tag is begun.
    std::vector<std::unique_ptr<Card_watch>> watches;
    std::transform(station.readers.begin(), station.readers.end(), std::back_inserter(watches),
                   [bound](const std::string& reader) { return pcsc_watch({reader}, bound); });
    Station_run run(manifest, listener, count);
    run.start();
    serve_readers(run, watches, provisioner, station.readers, bound);
    Station_tally tally = run.finish();
    tally.signal = interrupt_signal();
    return tally;
}
