#include "sdm-vector/read_verifier.hpp"

#include "crypto/card_data.hpp"
#include "sdm-vector/inputs.hpp"
#include "sdm-vector/usage_error.hpp"

Read_verifier::Read_verifier(const Read_options& options)
    : options_(options), mode_(decode_mode(options.mode)) {
    if (options.url_template) {
        tmpl_ = parse_template_option(*options.url_template, mode_);
    }
    if (!options.meta_key && (!tmpl_ || tmpl_->has(Field::picc))) {
        throw Usage_error(
            "--meta-key: missing; it decrypts the reads' card data (for reads without card "
            "data, give a --template without {picc})");
    }
    const Mode key_mode = mode_.value_or(Mode::aes);
    keys_ = decode_given_keys(options, true, key_mode, key_mode);
    prepared_.emplace(keys_, mode_);
    if (options.tt_offset) {
        static_cast<void>(
            decode_decimal("--tt-offset", *options.tt_offset, 0, crypto::counter_max));
    }
}

void Read_verifier::verify_url(std::string_view url, Verified_read& out) const {
    const Raw_read raw = tmpl_ ? from_template(url, *tmpl_) : from_query(url);
    verify(raw, out);
}

void Read_verifier::verify_fields(const Read_fields& fields, Verified_read& out) const {
    verify(from_fields(fields), out);
}

void Read_verifier::verify(const Raw_read& raw, Verified_read& out) const {
    decode_read(raw, options_, mode_, out.d);
    out.check = check_decoded(raw, out.d, keys_, &*prepared_);
    if (!out.check.valid()) {
        out.verdict = tag_failed(out.check) ? Verdict::picc_tag : Verdict::mac;
    } else if (options_.strict && !covered_by_mac(out.d, out.check)) {
        out.verdict = Verdict::unauthenticated;
    } else {
        out.verdict = Verdict::valid;
    }
}

const char* verdict_reason(Verdict verdict) {
    switch (verdict) {
        case Verdict::valid: return nullptr;
        case Verdict::picc_tag: return "picc_tag";
        case Verdict::mac: return "mac";
        case Verdict::unauthenticated: return "unauthenticated";
    }
    return "mac";
}
