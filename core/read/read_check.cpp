/*
 * Checks one decoded read under the user's keys. Keys prepared for the mode go straight to
 * verification; otherwise the card data is read first, since a diversified file key needs the UID
 * it yields, and the session is checked after that. A read that fails is returned as a result,
 * while check_decoded turns one that cannot be checked into a Usage_error naming the input at
 * fault.
 */
#include "core/read/read_check.hpp"

#include <string>

#include "core/common/usage_error.hpp"

// A value the check does not report cannot spoil the answer; a reported one with unknown coverage
// counts as uncovered.
bool covered_by_mac(const Decoded_read& d, const crypto::Read_check& check) {
    return (!reports_file_data(check) || d.file_data_covered == true) &&
           (!reported_tamper(d, check) || d.tamper_covered == true);
}

crypto::Read_check check_read(Mode mode, const Given_keys& keys, const crypto::Sdm_read& read,
                              const Prepared_keys* prepared, crypto::Read_trace* trace) {
    // Prepared_keys gives null for diversified keys or keys that do not fit the mode, and the read
    // then sets up its own below.
    if (const crypto::Read_keys* ready = prepared != nullptr ? prepared->for_mode(mode) : nullptr) {
        return crypto::verify_read(*ready, read, trace);
    }
    if (mode == Mode::lrp && !keys_fit(keys, mode)) {
        throw_lrp_key_size_error(keys);
    }
    // The file key diversified with the UID that the card data gives.
    crypto::Read_keys read_keys(mode);
    if (keys.meta) {
        set_meta_key(read_keys, *keys.meta);
    }
    crypto::Read_check check = crypto::read_card_data(read_keys, read, trace);
    // Stops before the file key is touched: without readable card data there may be no UID to
    // diversify with.
    if (check.error || check.failure != crypto::Read_failure::none) {
        return check;
    }
    if (!keys.diversify) {
        set_file_key(read_keys, keys.file);
    } else if (!check.values.uid) {
        throw Usage_error(
            SDM_INPUT(diversify) ": the read has no UID to diversify the file key with");
    } else {
        set_file_key(read_keys, tag_file_key(SDM_INPUT(diversify), keys, *check.values.uid));
    }
    crypto::check_session(read_keys, read, check, trace);
    return check;
}

// Whether an alternative of the read is valid; one that cannot be checked
// is not.
bool valid_with(Mode mode, const Given_keys& keys, const crypto::Sdm_read& read) {
    try {
        return check_read(mode, keys, read, nullptr).valid();
    } catch (const Usage_error&) {
        return false;
    }
}

void throw_read_problem(const Raw_read& raw, const crypto::Read_check& check) {
    const auto where = [&raw](Field field) -> std::string {
        const auto& value = raw[field];
        return value ? std::string(value->where) + ": " : std::string();
    };
    const std::string& text =
        check.error ? check.error->text : std::string("the read cannot be checked");
    switch (check.problem) {
        case crypto::Read_problem::uid_differs: throw Usage_error(where(Field::uid) + text);
        case crypto::Read_problem::counter_differs: throw Usage_error(where(Field::ctr) + text);
        case crypto::Read_problem::file_data_mirrors:
        case crypto::Read_problem::file_data_size: throw Usage_error(where(Field::enc) + text);
        default: throw Usage_error(text);
    }
}

crypto::Read_check check_decoded(const Raw_read& raw, const Decoded_read& d, const Given_keys& keys,
                                 const Prepared_keys* prepared, crypto::Read_trace* trace) {
    crypto::Read_check check = check_read(d.mode, keys, d.read, prepared, trace);
    // Only an error throws; a failure without one goes back to the caller as the result.
    if (check.error) {
        throw_read_problem(raw, check);
    }
    return check;
}
