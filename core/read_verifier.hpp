#pragma once

// Reads checked one after another under keys and a template set up once:
// what batch runs on each line, and what the C library offers. Immutable once
// set up, so any number of threads may check reads with one verifier.

#include <optional>
#include <string_view>

#include "core/read_check.hpp"
#include "core/read_input.hpp"
#include "core/read_keys.hpp"
#include "core/read_options.hpp"
#include "core/url_template.hpp"

// A checked read, and why it is not valid when it is not.
enum class Verdict { valid, picc_tag, mac, unauthenticated };

// The reason a verdict gives in JSON: null (nullptr) when valid.
const char* verdict_reason(Verdict verdict);

// A read of the plainest shape, checked in one go (see check_card_read).
struct Card_read_url {
    crypto::Card_read check;
    std::string_view mac_input;  // a view into the URL
};

struct Verified_read {
    Decoded_read d;
    crypto::Read_check check;
    Verdict verdict = Verdict::valid;
};

class Read_verifier {
public:
    // The options checked and the keys set up; every fault is a usage error.
    // Keys are decoded for the mode when it is given; otherwise each read's
    // card data tells it, and a key that does not fit an LRP read is that
    // read's error.
    explicit Read_verifier(const Read_options& options);
    Read_verifier(const Read_verifier&) = delete;
    Read_verifier& operator=(const Read_verifier&) = delete;
    Read_verifier(Read_verifier&&) = delete;
    Read_verifier& operator=(Read_verifier&&) = delete;
    ~Read_verifier() = default;

    // A read given as a URL (by the template, or by parameter names), or as
    // its fields; throws Usage_error when it cannot be checked.
    void verify_url(std::string_view url, Verified_read& out) const;
    void verify_fields(const Read_fields& fields, Verified_read& out) const;
    // Most logs hold reads of one shape only: AES card data and a MAC, each
    // where the template's fixed layout puts it, and nothing else mirrored.
    // Such a read is checked here without the general steps; false for any
    // other URL (or hex that does not decode), which verify_url then checks
    // and whose fault it names. Both come to the same values and verdict.
    bool check_card_read(std::string_view url, Card_read_url& out) const;

    [[nodiscard]] const Read_options& options() const { return options_; }

private:
    void verify(const Raw_read& raw, Verified_read& out) const;
    void set_up_card_reads();

    Read_options options_;
    std::optional<Mode> mode_;
    std::optional<Url_template> tmpl_;
    Given_keys keys_;
    std::optional<Prepared_keys> prepared_;
    // What check_card_read needs, when the template and keys allow it.
    const Url_template::Fixed_layout* card_read_layout_ = nullptr;
    const crypto::Aes_read_keys* card_read_keys_ = nullptr;
    bool card_read_search_ = false;  // the literal after the card data to be searched for
};
