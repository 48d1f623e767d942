#pragma once

// Reads checked one after another under keys and a template set up once:
// what batch runs on each line, and what the C library offers. Immutable once
// set up, so any number of threads may check reads with one verifier.

#include <optional>
#include <string_view>
#include <utility>

#include "codec/hex.hpp"

#include "core/layout/tag_layout.hpp"
#include "core/layout/url_template.hpp"
#include "core/read/diagnosis.hpp"
#include "core/read/read_check.hpp"
#include "core/read/read_input.hpp"
#include "core/read/read_keys.hpp"
#include "core/read/read_options.hpp"
#include "core/read/read_result.hpp"

// The options of a read (verify's, decode's, make's) with the template of a
// tag's own settings and NDEF file when those are given in place of it, and
// for options that take file data and lack it, the file data the tag holds.
template <class Options>
Options with_tag_layout(const Options& options) {
    Options out = options;
    if (std::optional<Tag_layout> layout = tag_layout_in(options.file_settings, options.ndef,
                                                         options.url_template, options.mode)) {
        out.url_template = std::move(layout->url_template);
        if constexpr (requires { out.file_data; }) {
            if (layout->file_data && !out.file_data) {
                out.file_data = upper_hex(*layout->file_data);
            }
        }
    }
    return out;
}

// When the keys are decoded: once, for every read to come (a log, a server),
// or for each read by what it holds (one read given on its own): its mode,
// and whether it has card data for a meta key to decrypt.
enum class Key_setup { once, per_read };

class Read_verifier {
public:
    // The options checked and, once, the keys set up; every fault is a usage
    // error. Keys are decoded for the mode when it is given; otherwise each
    // read's card data tells it, and a key that does not fit an LRP read is
    // that read's error.
    explicit Read_verifier(const Read_options& options, Key_setup setup = Key_setup::once);
    // The same with the keys given as bytes, set up once, in place of the
    // options' keys: a key the run holds (a tag's factory key, or one derived
    // for it) never becomes text.
    Read_verifier(const Read_options& options, const Given_keys& keys);
    Read_verifier(const Read_verifier&) = delete;
    Read_verifier& operator=(const Read_verifier&) = delete;
    Read_verifier(Read_verifier&&) = delete;
    Read_verifier& operator=(Read_verifier&&) = delete;
    ~Read_verifier() = default;

    // A read given as a URL (by the template, or by parameter names), or as
    // its fields, checked into out: the one-go path for the plainest shape,
    // the general steps for any other or when explained (every step, and
    // the diagnosis when asked for), and a read that cannot be checked a
    // result of its own, whose error says why. Throws only for what stops
    // every check (out of memory).
    void check(std::string_view url, Checked_read& out,
               Read_explanation* explanation = nullptr) const;
    void check_fields(const Read_fields& fields, Checked_read& out,
                      Read_explanation* explanation = nullptr) const;

    [[nodiscard]] const Read_options& options() const { return options_; }

private:
    // Most logs hold reads of one shape only: AES card data and a MAC, each
    // where the template's fixed layout puts it, and nothing else mirrored.
    // Such a read is checked without the general steps; false for any other
    // URL (or hex that does not decode), which the general steps then check
    // and whose fault they name. Both come to the same values and verdict.
    bool check_card_read(std::string_view url, Card_read_url& out) const;
    void verify(const Raw_read& raw, Verified_read& out, Read_explanation* explanation) const;
    void check_under(const Raw_read& raw, const Given_keys& keys, const Prepared_keys& prepared,
                     Verified_read& out, Read_explanation* explanation) const;
    void set_up_card_reads();

    Read_options options_;
    Key_setup setup_;
    std::optional<Mode> mode_;
    std::optional<Url_template> tmpl_;
    Given_keys keys_;
    std::optional<Prepared_keys> prepared_;
    // What check_card_read needs, when the template and keys allow it.
    const Url_template::Fixed_layout* card_read_layout_ = nullptr;
    const crypto::Aes_read_keys* card_read_keys_ = nullptr;
    bool card_read_search_ = false;  // the literal after the card data to be searched for
};
