/*
 * Checks reads given as URLs or field by field. With Key_setup::once the constructor prepares the
 * keys and each read reuses them; otherwise verify decodes them after decode_read has settled the
 * mode. check first tries a short path for URLs as long as the template's first fixed layout, then
 * falls back to parsing, verify and check_under. A usage error in a read becomes Reason::input,
 * while one in a constructor reaches the caller.
 */
#include "core/read/read_verifier.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <variant>

#include "codec/hex.hpp"
#include "core/common/inputs.hpp"
#include "core/common/usage_error.hpp"
#include "crypto/card_data.hpp"

Read_verifier::Read_verifier(const Read_options& options, Key_setup setup)
    : options_(with_tag_layout(options)), setup_(setup), mode_(decode_mode(options.mode)) {
    if (options_.url_template) {
        tmpl_ = parse_template_option(*options_.url_template, mode_);
    }
    // No key is decoded yet, so the short path stays off and verify reports a missing meta key
    // only for a read that needs it.
    if (setup == Key_setup::per_read) {
        return;
    }
    // Without a template nothing rules out card data, so the key is required then too.
    if (!options.meta_key && (!tmpl_ || tmpl_->has(Field::picc))) {
        throw Usage_error(SDM_INPUT(
            meta_key) ": missing; it decrypts the reads' card data (for reads without card "
                      "data, give a " SDM_INPUT(template) " without {picc})");
    }
    // With no mode given, the keys are decoded as for AES, but the empty mode_ passed on lets
    // Prepared_keys set up each mode their sizes fit.
    const Mode key_mode = mode_.value_or(Mode::aes);
    keys_ = decode_given_keys(options, true, key_mode, key_mode);
    prepared_.emplace(keys_, mode_);
    // Decoded only for its error: a bad offset fails here, before the first read, and the value is
    // dropped.
    if (options.tt_offset) {
        static_cast<void>(
            decode_decimal(SDM_INPUT(tt_offset), *options.tt_offset, 0, crypto::counter_max));
    }
    set_up_card_reads();
}

Read_verifier::Read_verifier(const Read_options& options, const Given_keys& keys)
    : options_(with_tag_layout(options)),
      setup_(Key_setup::once),
      mode_(decode_mode(options.mode)),
      keys_(keys.copy()) {
    if (options_.url_template) {
        tmpl_ = parse_template_option(*options_.url_template, mode_);
    }
    if (!keys_.meta && (!tmpl_ || tmpl_->has(Field::picc))) {
        throw Usage_error(SDM_INPUT(meta_key) ": missing; it decrypts the reads' card data");
    }
    // The file key is not an optional, so an empty one stands for a key not given.
    if (keys_.file.empty()) {
        throw Usage_error(
            SDM_INPUT(file_key) ": missing; the session keys of the MAC derive from it");
    }
    prepared_.emplace(keys_, mode_);
    if (options.tt_offset) {
        static_cast<void>(
            decode_decimal(SDM_INPUT(tt_offset), *options.tt_offset, 0, crypto::counter_max));
    }
    set_up_card_reads();
}

// Needs tmpl_ and prepared_ in their final state, so both constructors call it last. Each early
// return leaves the short path off, and reads then take the general steps.
void Read_verifier::set_up_card_reads() {
    const crypto::Read_keys* keys = prepared_->for_mode(Mode::aes);
    if (!tmpl_ || keys == nullptr || options_.tt_offset) {
        return;  // no layout, a diversified file key, or a tamper status to find in file data
    }
    const auto* aes = std::get_if<crypto::Aes_read_keys>(&keys->keys());
    if (aes == nullptr || !aes->has_meta_key() || !aes->has_file_key()) {
        return;
    }
    // The first layout, which a URL of its length matches before any other:
    // AES card data with a MAC and nothing else of fixed width.
    if (tmpl_->fixed_layouts().empty()) {
        return;
    }
    const Url_template::Fixed_layout& layout = tmpl_->fixed_layouts().front();
    const auto& fields = layout.fields;
    const auto& picc = fields[static_cast<std::size_t>(Field::picc)];
    const bool others = fields[static_cast<std::size_t>(Field::uid)] ||
                        fields[static_cast<std::size_t>(Field::ctr)] ||
                        fields[static_cast<std::size_t>(Field::tt)];
    // Hex takes two characters a byte, so the 16-byte AES block must fill 32. A mirrored UID,
    // counter or tamper status needs steps that check_card_read does not have.
    if (!picc || picc->length != crypto::block_size * 2 ||
        !fields[static_cast<std::size_t>(Field::mac)] || others) {
        return;
    }
    // Both pointers lead into members, the layout into tmpl_ and the keys into prepared_, so
    // neither may be replaced afterwards.
    card_read_layout_ = &layout;
    card_read_keys_ = aes;
    // After a {picc} of unknown mode, the literal that ends it must be found
    // there first. Between them stand only the card data and the MAC, which
    // decode as hex: a literal that starts with no hex digit cannot start
    // among them, and needs no search.
    card_read_search_ =
        layout.search_from &&
        std::isxdigit(static_cast<unsigned char>(layout.ending_literal.front())) != 0;
}

// False means undecided, not invalid: check goes on to the general steps. out is written only
// after every test has passed.
bool Read_verifier::check_card_read(std::string_view url, Card_read_url& out) const {
    if (card_read_layout_ == nullptr || url.size() != card_read_layout_->length) {
        return false;
    }
    const Url_template::Fixed_layout& layout = *card_read_layout_;
    const auto text = [url](const std::optional<Span>& span) {
        return url.substr(span->offset, span->length);
    };
    std::array<std::uint8_t, crypto::block_size> picc{};
    std::array<std::uint8_t, crypto::truncated_mac_size> mac{};
    // The search comes last and runs only when card_read_search_ is set. If it finds another
    // layout, the fields cut out here may be the wrong ones, so the URL is left to the general
    // steps.
    if (!hex_decode_into(text(layout.fields[static_cast<std::size_t>(Field::picc)]), picc) ||
        !hex_decode_into(text(layout.fields[static_cast<std::size_t>(Field::mac)]), mac) ||
        !literals_in_place(layout, url) ||
        (card_read_search_ && matching_layout(*tmpl_, url) != &layout)) {
        return false;
    }
    out.mac_input = url.substr(layout.mac_input.offset, layout.mac_input.length);
    out.check = crypto::aes_check_card_read(*card_read_keys_, picc, out.mac_input, mac);
    return true;
}

void Read_verifier::check(std::string_view url, Checked_read& out,
                          Read_explanation* explanation) const {
    out.card.reset();
    out.read.reset();
    out.error.clear();
    Card_read_url card;
    // An explanation takes its trace from the general steps, so asking for one skips the short
    // path.
    if (explanation == nullptr && check_card_read(url, card)) {
        const crypto::Card_read& read = card.check;
        // The tag is judged before the MAC, the same precedence as in check_under, so both paths
        // give one reason for the same failure.
        out.reason = !read.tag_valid  ? Reason::picc_tag
                     : read.mac_valid ? Reason::none
                                      : Reason::mac;
        // mac_input still points into url, which must outlive this use of out.
        out.card = card;
        return;
    }
    try {
        const Raw_read raw = tmpl_ ? from_template(url, *tmpl_) : from_query(url);
        verify(raw, out.read.emplace(), explanation);
        out.reason = out.read->reason;
    } catch (const Usage_error& error) {
        // verify fills the read in place and may throw halfway, so the partial read is dropped and
        // only the error is reported.
        out.read.reset();
        out.reason = Reason::input;
        out.error = error.what();
    }
}

void Read_verifier::check_fields(const Read_fields& fields, Checked_read& out,
                                 Read_explanation* explanation) const {
    out.card.reset();
    out.read.reset();
    out.error.clear();
    try {
        // from_fields runs inside the try as well, so a usage error from it is also reported as
        // Reason::input.
        verify(from_fields(fields), out.read.emplace(), explanation);
        out.reason = out.read->reason;
    } catch (const Usage_error& error) {
        out.read.reset();
        out.reason = Reason::input;
        out.error = error.what();
    }
}

void Read_verifier::verify(const Raw_read& raw, Verified_read& out,
                           Read_explanation* explanation) const {
    // Must come first: the mode and the presence of card data, both used below, are known only
    // from the decoded read.
    decode_read(raw, options_, mode_, out.d);
    if (setup_ == Key_setup::once) {
        check_under(raw, keys_, *prepared_, out, explanation);
        return;
    }
    // One read on its own: a meta key is needed only when it has card data,
    // and its keys are decoded for the mode the card data tells.
    const Decoded_read& d = out.d;
    if (d.read.picc && !options_.meta_key) {
        throw Usage_error(
            SDM_INPUT(meta_key) ": missing; the read has card data, which it decrypts");
    }
    const Given_keys keys = decode_given_keys(options_, d.read.picc.has_value(), d.mode, d.mode);
    check_under(raw, keys, Prepared_keys(keys, d.mode), out, explanation);
}

void Read_verifier::check_under(const Raw_read& raw, const Given_keys& keys,
                                const Prepared_keys& prepared, Verified_read& out,
                                Read_explanation* explanation) const {
    out.check = check_decoded(raw, out.d, keys, &prepared,
                              explanation != nullptr ? &explanation->trace : nullptr);
    if (!out.check.valid()) {
        // A wrong tag outranks a wrong MAC. The diagnosis is made only for a failed read, and only
        // on request.
        out.reason = tag_failed(out.check) ? Reason::picc_tag : Reason::mac;
        if (explanation != nullptr && explanation->diagnose) {
            explanation->diagnosis = diagnose(raw, out.d, keys);
        }
    } else if (options_.strict && !covered_by_mac(out.d, out.check)) {
        out.reason = Reason::unauthenticated;
    } else {
        out.reason = Reason::none;
    }
}
