#pragma once

// Provisioning a tag and tapping it over a PC/SC reader. A provision gives a
// tag the NDEF file and settings of configure for a template and, with
// --change-keys, the keys a KDF gives for its UID, checking each change by
// authenticating again, then reads it as a phone would and checks the read.
// Before it changes anything it checks the tag's originality signature, and
// with --change-keys it finds which keys the tag already holds, so that a
// tag left half-provisioned is completed from where it stopped. A tap reads
// the tag's NDEF URL, and checks it as verify does when keys are given.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "core/keys/key_source.hpp"
#include "core/read/verify.hpp"
#include "core/tag/card_link.hpp"
#include "core/tag/configure.hpp"

// Seconds pcscd and the card are given for each exchange, 1 to 600 (default
// default_card_timeout): a card that stalls ends the run, exit 2.
inline constexpr std::uint32_t longest_card_timeout = 600;

// The bound --timeout gives, checked.
std::chrono::seconds card_timeout(const std::optional<std::string>& timeout);
// The card on the reader --reader names (a Usage_error without one), bounded
// by --timeout.
std::unique_ptr<Card_link> connect_reader(const std::optional<std::string>& reader,
                                          const std::optional<std::string>& timeout);

// The tag's keys, 0 to 4, and the version ChangeKey gives the KDF's keys.
inline constexpr std::uint8_t tag_key_count = 5;
inline constexpr std::uint8_t provisioned_key_version = 1;

// "key 2", "keys 1 and 3", "keys 0 to 4", "keys 0, 2 and 3".
std::string tag_key_list(std::vector<std::uint8_t> numbers);

struct Provision_options {
    std::optional<std::string> reader;
    std::optional<std::string> timeout;
    Configure_options configure;
    std::optional<std::string> kdf;  // an10922, sdm-backend or sdm-backend-legacy
    std::optional<Key_text> master_key;
    std::optional<Key_text> auth_key;       // key 0 as the tag has it (default the factory key)
    std::optional<std::string> public_key;  // the tag's signature's key (default NXP's)
    bool any_tag = false;                   // no originality check
    bool change_keys = false;
    bool irreversible = false;  // with --mode lrp: the tag may be switched to LRP
    bool dry_run = false;
    bool json = false;
};

// What one tag was given (no key).
struct Provision_result {
    crypto::Uid uid{};
    std::string settings;     // file 2's, in the ChangeFileSettings form, hex
    bool configured = false;  // it already had this configuration
    std::vector<std::uint8_t> keys_changed;
    bool keys_checked = false;
    std::optional<std::uint32_t> counter;  // the tap that checked it

    // A tag that already had everything the run gives.
    [[nodiscard]] bool unchanged() const { return configured && keys_changed.empty(); }
};

// The JSON of provision --json of what a tag was given, without a newline.
std::string provision_json(const Provision_result& done);
// The key versions of a tag whose keys all are the KDF's: a JSON array.
void write_provisioned_versions(Json_writer& json);

// A failure that left the tag as it was, and not the tag's refusal: the
// link failed or the tag was found wanting before anything was sent to
// change it, so that trying the tag again is safe.
class Untouched_tag_error : public Usage_error {
public:
    using Usage_error::Usage_error;
};

// The options of a provision, decoded and checked once, for each tag of a
// run. provision() gives one tag on an open link its configuration, from
// where the tag stands; a failure is a Usage_error (a Tag_refusal when the
// tag refused a command) saying the step and what the tag was left with.
class Provisioner {
public:
    explicit Provisioner(const Provision_options& options);
    Provisioner(const Provisioner&) = delete;
    Provisioner& operator=(const Provisioner&) = delete;
    Provisioner(Provisioner&&) = delete;
    Provisioner& operator=(Provisioner&&) = delete;
    ~Provisioner();
    [[nodiscard]] Provision_result provision(Card_link& link) const;
    // The same into done, filled in as the tag is found: after a failure it
    // holds what was learnt (the UID, once read).
    void provision(Card_link& link, Provision_result& done) const;
    [[nodiscard]] const Provision_options& options() const;
    [[nodiscard]] const Tag_configuration& configuration() const;

private:
    struct Plan;
    std::unique_ptr<Plan> plan_;
};

struct Tap_options : Verify_options {
    std::optional<std::string> reader;
    std::optional<std::string> timeout;
};

// What a tap read: the tag's NDEF URL and, when keys are given, the read
// checked as verify checks it.
struct Tap_result {
    std::string url;
    bool checked = false;  // keys were given: read and explanation hold the check
    Checked_read read;
    Read_explanation explanation;
};
// The tag on the reader of the options read as a phone reads it, and checked
// when keys are given. Throws Usage_error when it cannot be read or checked.
void tap_tag(const Tap_options& options, Tap_result& out);
// {"url": ...}, the JSON of tap --json of a read not checked.
std::string url_json(std::string_view url);
