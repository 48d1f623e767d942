#pragma once

// Making reads as a tag would send them for a chosen UID, counter and keys,
// in upper-case hex as a tag writes it: each read as values, and as the JSON
// of make --json.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/common/inputs.hpp"
#include "core/keys/key_source.hpp"

struct Make_options {
    std::optional<std::string> mode;         // aes (default) or lrp
    std::optional<std::string> picc_random;  // LRP: the 8 random bytes of the card data
    std::string uid;
    std::string counter;
    std::optional<std::string> mirror;
    std::optional<Key_text> meta_key;
    std::optional<Key_text> file_key;
    std::optional<std::string> padding;
    std::optional<std::string> file_data;
    std::optional<std::string> tt;
    std::optional<std::string> tt_offset;  // write the status into the file data here
    std::optional<std::string> url_template;
    // A tag's own settings and NDEF file, which give the template and the
    // file data instead.
    std::optional<std::string> file_settings;
    std::optional<std::string> ndef;
    std::optional<std::string> mac_input;
    std::optional<std::string> count;
    std::optional<std::string> div_suffix;
    bool diversify = false;  // --file-key is a master; the tag's key is its AN10922 diversification
    Backend_kdf sdm_backend;  // the keys are of an sdm-backend scheme: --file-key its master
    // Typed on the command line as the tag's key itself: only then does the
    // sdm-check line spell it out, else it names a variable to hold it.
    bool meta_key_typed = false;
    bool file_key_typed = false;
    bool json = false;
};

// One read as the tag writes it.
struct Made_read {
    Mode mode = Mode::aes;
    std::string uid_text;  // as the tag mirrors it: upper case
    std::string ctr_text;
    std::optional<std::string> picc;
    std::optional<std::string> enc;
    std::optional<std::string> file_data;  // lower case, as verify shows values
    bool file_data_covered = false;        // by the MAC input
    std::optional<std::string> uid;        // lower case, when the read carries it
    std::optional<std::string> ctr;        // lower case, most significant byte first
    std::uint32_t counter = 0;
    std::optional<std::string> tt;
    std::optional<std::string> tt_offset;  // where the file data holds tt, as given
    bool tamper_covered = false;
    std::optional<std::string> mac;
    std::string mac_input;
    std::optional<std::string> url;
    // The sdm-check command line that checks it, when sdm-check can: AES,
    // both in the card data, the MAC over nothing.
    std::optional<std::string> sdm_check;
};

struct Make_plan;

// The reads of the options: everything decided once, then each read made
// (fresh random padding each time unless it is fixed). Throws Usage_error
// when the options do not describe a read.
class Read_maker {
public:
    explicit Read_maker(const Make_options& options);
    ~Read_maker();
    Read_maker(const Read_maker&) = delete;
    Read_maker& operator=(const Read_maker&) = delete;
    Read_maker(Read_maker&&) = delete;
    Read_maker& operator=(Read_maker&&) = delete;

    // How many reads the options ask for, at counters one apart.
    [[nodiscard]] std::uint32_t count() const;
    // The read at index (0 to count() - 1) from the first counter.
    [[nodiscard]] Made_read make(std::uint32_t index) const;

private:
    std::unique_ptr<Make_plan> plan_;
};

// The read's make --json line, appended to out with its newline.
void append_made_json(std::string& out, const Made_read& read);

// The reads of the options as make --json writes them, without newlines:
// one read's object, or with count an array of their objects, at most
// max_count of them; throws Usage_error as Read_maker does, and beyond it.
std::string make_json(const Make_options& options, std::uint32_t max_count = 1);
