#include "sdm-vector/commands/station.hpp"

#include <unistd.h>

#include <cstddef>
#include <string>

#include "core/common/inputs.hpp"
#include "core/common/interrupt.hpp"
#include "core/common/usage_error.hpp"
#include "sdm-vector/commands/output.hpp"

namespace {

std::string report_line(const Station_tag& tag) {
    std::string text = std::string(outcome_name(tag.outcome)) + " " +
                       (tag.uid_known ? upper_hex(tag.done.uid) : "(UID unread)") + " on \"" +
                       printable_text(tag.reader) + "\"";
    if (tag.outcome == Station_outcome::failed) {
        return text + ": " + printable_text(tag.error) + "\n";
    }
    if (tag.done.counter) {
        text += ", tap valid at counter " + std::to_string(*tag.done.counter);
    }
    return text + "\n";
}

// Each tag's line on standard output and, on a terminal, one line on
// standard error that says how far the run is, rewritten in place.
class Station_output final : public Station_listener {
public:
    Station_output(std::size_t readers, bool json)
        : progress_shown_(::isatty(STDERR_FILENO) == 1), readers_(readers), json_(json) {}

    void waiting(const Station_tally& tally) override { show(tally); }
    void recorded(const Station_tag& tag, const std::string& manifest_line,
                  const Station_tally& tally) override {
        clear();
        write_all_out(json_ ? manifest_line : report_line(tag));
        show(tally);
    }
    void ended() override { clear(); }

private:
    void show(const Station_tally& tally) const {
        if (progress_shown_) {
            const std::uint32_t provisioned = tally.tags - tally.failed - tally.unchanged;
            write_err("\r\033[K" + std::to_string(tally.tags) + " tags (" +
                      std::to_string(provisioned) + " provisioned, " +
                      std::to_string(tally.unchanged) + " unchanged, " +
                      std::to_string(tally.failed) + " failed); waiting on " +
                      std::to_string(readers_) + " reader" + (readers_ == 1 ? "" : "s"));
        }
    }
    void clear() const {
        if (progress_shown_) {
            write_err("\r\033[K");
        }
    }

    bool progress_shown_;
    std::size_t readers_;
    bool json_;
};

}  // namespace

int run_station(const Provision_options& provision, const Station_options& station) {
    Station_output output(station.readers.size(), provision.json);
    const Station_tally tally = serve_station(provision, station, output);
    if (tally.signal != 0) {
        return interrupted_status(tally.signal);
    }
    if (tally.failed != 0) {
        throw Usage_error(std::to_string(tally.failed) + " of " + std::to_string(tally.tags) +
                          " tags failed; the manifest says at which step");
    }
    return 0;
}
