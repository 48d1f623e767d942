// The C API over the C++ core that the commands use: the same checks, the
// same words, and no exception across the boundary.

#include "capi/sdm_check.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "codec/hex.hpp"
#include "core/batch/batch_lines.hpp"
#include "core/common/inputs.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "core/keys/derive.hpp"
#include "core/options/read_option_table.hpp"
#include "core/read/decode.hpp"
#include "core/read/make.hpp"
#include "core/read/read_keys.hpp"
#include "core/read/read_report.hpp"
#include "core/read/read_result.hpp"
#include "core/read/read_verifier.hpp"
#include "core/read/tamper.hpp"
#include "core/read/verify.hpp"

// Puts a C interface around the C++ checker: opaque handles hold the C++ objects, and calls that
// report an error run inside guarded, which turns exceptions into a status. A caller opens keys
// from a struct or from named options, then passes them with a result to a verify call. There
// check_into clears the result, runs the check, and lets fill copy out what the accessors return
// later. JSON handed over through an output pointer comes from malloc and goes back through
// sdm_free, while each handle has its own free function.
struct sdm_keys {
    explicit sdm_keys(const Read_options& options) : verifier(options) {}
    Read_verifier verifier;
};

// The options of the keys and of make, each set in whichever takes it.
struct sdm_options {
    // Feeds both sdm_keys_open and the decode calls; the members below serve one call each, so a
    // name set for one of them leaves the others as they were.
    Read_option_values values;
    Make_option_values make;
    Configure_options configure;
    Settings_options settings;
    Originality_options originality;
};

// Owned by the caller once sdm_reads_verify hands it out. The pointers of sdm_reads_json lead into
// it and end with sdm_reads_free.
struct sdm_reads {
    Checked_lines lines;
};

// One result can serve many checks in turn. The accessors return pointers into these members, so
// the strings hold only until the next check into the same result or its sdm_result_free. In the
// integers -1 means absent, which keeps a true 0 apart from nothing.
struct sdm_result {
    Checked_read read;     // the last read checked, for its JSON
    bool checked = false;  // read holds a whole check
    bool valid = false;
    // Borrowed from reason_name and not freed here; null before the first check and again after
    // clear.
    const char* reason = nullptr;
    const char* mode = "aes";
    int picc_tag = -1;
    std::optional<std::string> uid;
    long counter = -1;
    std::optional<std::string> file_data;
    std::optional<std::string> tamper;
    // Three values: 1 authenticated, 0 not, and -1 when there is no such data or the check cannot
    // say.
    int file_data_authenticated = -1;
    int tamper_authenticated = -1;
    std::string mac_input;
    // The JSON is written when it is first asked for; an explained check
    // writes it at once.
    mutable std::optional<std::string> json;
    // Like the JSON, a cache that a const accessor fills on its first call. No lock guards either,
    // so threads that share one result must order those first calls themselves.
    mutable std::optional<std::string> record;
};

namespace {

// The messages name inputs as the members and arguments of the C API.
void set_error(sdm_error* error, std::string_view message) {
    // A caller that wants no message passes NULL; the status still tells the outcome.
    if (error == nullptr) {
        return;
    }
    const std::string text = spelled(message, member_spelling);
    // One byte of the array is kept for the closing NUL, so a text that fills it exactly is
    // already cut by one.
    std::size_t size = std::min(text.size(), sizeof error->message - 1);
    // Steps back while the first byte left out is a continuation byte. With room for 4 bytes and
    // the 5 bytes of "abcé", text[4] is 0xA9, which masks to 0x80, so size drops to 3; text[3] is
    // 0xC3, a lead byte, and the loop stops with "abc".
    while (size > 0 && size < text.size() &&
           (static_cast<unsigned char>(text[size]) & 0xC0U) == 0x80U) {
        --size;  // not inside a UTF-8 sequence
    }
    std::memcpy(error->message, text.data(), size);
    error->message[size] = '\0';
}

// Runs a call: its usage errors and every other exception become a status.
template <class Call>
sdm_status guarded(sdm_error* error, Call&& call) noexcept {
    try {
        // The status of the call passes through unchanged, SDM_NOT_VALID included. The error
        // struct is written only in the handlers below, so after a call that does not throw it
        // still holds what the caller left in it.
        return call();
    } catch (const Usage_error& failure) {
        set_error(error, failure.what());
        return SDM_ERROR;
    } catch (const std::bad_alloc&) {
        // This handler has to stand before the one for std::exception, the base of bad_alloc, or a
        // lack of memory would come out as SDM_ERROR.
        set_error(error, "out of memory");
        return SDM_NO_MEMORY;
    } catch (const std::exception& failure) {
        set_error(error, failure.what());
        return SDM_ERROR;
    } catch (...) {
        set_error(error, "unexpected failure");
        return SDM_ERROR;
    }
}

// Keeps NULL apart from "": the first is a field not given, the second a field given and empty.
std::optional<std::string> text_or_none(const char* text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

std::optional<Key_text> key_or_none(const char* text) {
    return text != nullptr ? std::optional<Key_text>(Key_text(text)) : std::nullopt;
}

// Borrows the caller's text instead of copying it, so the view must not outlive the call that
// passed the pointer.
std::optional<std::string_view> value_or_none(const char* value) {
    return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
}

// The struct's members set by their names, as sdm_options_set sets them:
// the struct and the named options are one set of options.
Read_option_values read_option_values(const sdm_key_options& given) {
    Read_option_values values;
    const std::pair<const char*, const char*> named[] = {{"mode", given.mode},
                                                         {"meta_key", given.meta_key},
                                                         {"file_key", given.file_key},
                                                         {"template", given.url_template},
                                                         {"kdf", given.kdf},
                                                         {"master_key", given.master_key},
                                                         {"div_suffix", given.div_suffix},
                                                         {"tt_offset", given.tt_offset}};
    for (const auto& [name, value] : named) {
        // NULL members are passed on as well, as an empty optional, unlike in make_option_values,
        // which leaves them out.
        set_read_option(values, name, value_or_none(value));
    }
    // An int in the struct but text among the named options: any value other than 0 becomes "1".
    // It is set on each call, since an int has no NULL to mean not given.
    set_read_option(values, "strict", given.strict != 0 ? "1" : "0");
    return values;
}

Make_option_values make_option_values(const sdm_make_options& given) {
    Make_option_values values;
    const std::pair<const char*, const char*> named[] = {{"mode", given.mode},
                                                         {"uid", given.uid},
                                                         {"counter", given.counter},
                                                         {"mirror", given.mirror},
                                                         {"meta_key", given.meta_key},
                                                         {"file_key", given.file_key},
                                                         {"kdf", given.kdf},
                                                         {"master_key", given.master_key},
                                                         {"div_suffix", given.div_suffix},
                                                         {"picc_random", given.picc_random},
                                                         {"padding", given.padding},
                                                         {"file_data", given.file_data},
                                                         {"tt", given.tt},
                                                         {"tt_offset", given.tt_offset},
                                                         {"template", given.url_template},
                                                         {"mac_input", given.mac_input}};
    for (const auto& [name, value] : named) {
        // Only the members the caller gave reach set_make_option; the rest stay as
        // Make_option_values starts them.
        if (value != nullptr) {
            set_make_option(values, name, value);
        }
    }
    return values;
}

// Folds "does it apply" and "is it so" into one int for C. A value of true with shown false still
// gives -1, so a flag is not reported for data that the result does not hold.
int flag(const std::optional<bool>& value, bool shown) {
    if (!shown || !value) {
        return -1;
    }
    return *value ? 1 : 0;
}

// Nothing of an earlier check stays in a result, even when this one fails.
void clear(sdm_result& result) {
    result.read.card.reset();
    result.read.read.reset();
    result.checked = false;
    result.valid = false;
    result.reason = nullptr;
    result.picc_tag = -1;
    result.uid.reset();
    result.counter = -1;
    result.file_data.reset();
    result.tamper.reset();
    result.file_data_authenticated = -1;
    result.tamper_authenticated = -1;
    // The MAC input of the card or read viewed this text after fill; both were reset above, so no
    // view of it is left in them when it goes.
    result.mac_input.clear();
    result.json.reset();
    result.record.reset();
}

// The result of the check in result.read.
void fill(sdm_result& result) {
    Checked_read& read = result.read;
    // Its MAC input viewed the caller's text: it views the result's copy now.
    result.mac_input.assign(read.mac_input());
    // The view is pointed at the copy in whichever form the check produced. The else branch uses
    // read.read without testing it, so fill may run only after a check that left one of the two
    // set.
    if (read.card) {
        read.card->mac_input = result.mac_input;
    } else {
        read.read->d.read.mac_input = result.mac_input;
    }
    result.valid = read.valid();
    result.reason = reason_name(read.reason);
    result.mode = read.mode() == Mode::aes ? "aes" : "lrp";
    const std::optional<std::uint8_t> picc_tag = read.picc_tag();
    // A tag byte of 0 stays 0 and a missing one becomes -1, which no byte can be.
    result.picc_tag = picc_tag ? *picc_tag : -1;
    const crypto::Uid* uid = read.uid();
    result.uid = uid != nullptr ? std::optional<std::string>(hex_encode(*uid)) : std::nullopt;
    const std::optional<std::uint32_t> counter = read.counter();
    result.counter = counter ? static_cast<long>(*counter) : -1;
    const std::vector<std::uint8_t>* file_data = read.file_data();
    result.file_data =
        file_data != nullptr ? std::optional<std::string>(hex_encode(*file_data)) : std::nullopt;
    result.tamper = read.tamper();
    // Only the general form records what its MAC covered. For a card read both flags below are
    // therefore -1, even when file data or a tamper status is shown.
    const bool general = read.read.has_value();
    result.file_data_authenticated = flag(
        general ? authenticated(read.read->d.file_data_covered, read.read->check) : std::nullopt,
        file_data != nullptr);
    result.tamper_authenticated =
        flag(general ? authenticated(read.read->d.tamper_covered, read.read->check) : std::nullopt,
             result.tamper.has_value());
    // An explained check stores its own JSON after fill, so this reset cannot wipe it. The checked
    // flag is set last: if a copy above throws, it is still false from clear, and the record and
    // JSON accessors do not render a half-filled result.
    result.json.reset();
    result.checked = true;
}

// The record of sdm_result_record.
std::string render_record(const sdm_result& result) {
    // Twelve fields with a tab between neighbours, in a fixed order, where an absent value leaves
    // its field empty. A reader finds a field by counting tabs, so a field added or dropped in the
    // middle shifts those after it.
    std::string out;
    const auto field = [&out](std::string_view text) {
        out += text;
        out += '\t';
    };
    // Turns -1 into an empty field, so that "0" keeps its meaning of not authenticated.
    const auto flag_text = [](int value) { return value < 0 ? "" : value == 1 ? "1" : "0"; };
    field(result.valid ? "1" : "0");
    field(result.reason != nullptr ? result.reason : "");
    field(result.mode);
    // Written as hex, not decimal, and straight into out, which is why the tab that field would
    // add follows by hand. With -1 only the tab is written.
    if (result.picc_tag >= 0) {
        append_hex(out, static_cast<std::uint8_t>(result.picc_tag));
    }
    out += '\t';
    field(result.uid ? *result.uid : "");
    field(result.counter >= 0 ? std::to_string(result.counter) : "");
    field(result.file_data ? *result.file_data : "");
    field(flag_text(result.file_data_authenticated));
    field(flag_text(result.tamper_authenticated));
    if (result.tamper) {
        // The tamper status goes out as the hex of its bytes, so that a tab or newline among them
        // cannot break the record.
        append_hex(out,
                   crypto::Byte_view(reinterpret_cast<const std::uint8_t*>(result.tamper->data()),
                                     result.tamper->size()));
    }
    out += '\t';
    field(result.tamper ? tamper_meaning(*result.tamper) : "");
    // Last and without a tab after it: this is text from the read, and a tab inside it then moves
    // no other field.
    out += result.mac_input;
    return out;
}

// The JSON of verify --json of the read in the result.
std::string render_json(const sdm_result& result) {
    std::string text;
    Json_writer json(text);
    json.begin_object();
    write_verdict(json, result.read.reason);
    write_result_members(json, result.read);
    // The writer may still hold output back, so it is flushed before text is returned.
    json.end_object().flush();
    return text;
}

// A read that cannot be checked is a result as well, reason "input" with
// its error, as in the many-reads calls; the call still fails with the
// message.
[[noreturn]] void unreadable(sdm_result& result, const std::string& error) {
    // The error may be a reference to result.read.error, as in the plain path of check_into. It is
    // used twice after this line, so clear must leave that member alone.
    clear(result);
    result.reason = reason_name(Reason::input);
    // The JSON is set while checked stays false: sdm_result_json returns this text, and
    // sdm_result_record gives an empty one.
    result.json = input_error_json(spelled(error, member_spelling));
    // Thrown as it came, without member_spelling, because set_error applies that to the message
    // when guarded catches it.
    throw Usage_error(error);
}

// One check into the result: by the keys' verifier (the one-go path when the
// read allows it), or with SDM_EXPLAIN by the explained check, whose JSON
// then shows every step; source puts the read's URL or fields in its
// options.
template <class Verify, class Source>
sdm_status check_into(const sdm_keys& keys, unsigned flags, sdm_result& result,
                      const Verify& verify, const Source& source) {
    // Comes before anything that can throw, so a failed check does not leave an earlier verdict
    // behind for a caller who ignores the status.
    clear(result);
    if ((flags & SDM_EXPLAIN) != 0) {
        Verify_options options;
        // Assigns only the Read_options part of the wider struct. The source runs afterwards, so
        // what it puts in is not overwritten by the options of the keys.
        static_cast<Read_options&>(options) = keys.verifier.options();
        options.explain = true;
        source(options);
        Read_explanation explanation;
        try {
            // A usage error here means the read could not be taken in, so it becomes a result with
            // the reason "input". Other exceptions go on to guarded, and the result stays
            // unchecked.
            explain_read(options, result.read, explanation);
        } catch (const Usage_error& error) {
            unreadable(result, error.what());
        }
        fill(result);
        // Has to follow fill, which resets the JSON.
        result.json = explained_json(result.read, explanation, true);
    } else {
        verify(result.read);
        // The verifier reports an unreadable read through its reason where explain_read throws;
        // both paths meet in unreadable, so the caller sees the same result with or without
        // SDM_EXPLAIN.
        if (result.read.reason == Reason::input) {
            unreadable(result, result.read.error);
        }
        fill(result);
    }
    // A read that fails its check is an answer, not an error: the status is SDM_NOT_VALID, the
    // result is filled in, and no message is written.
    return result.valid ? SDM_OK : SDM_NOT_VALID;
}

// Memory handed to a C caller, who frees it with sdm_free.
char* copy_out(const std::string& text) {
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): owned by the caller across the C boundary
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) {
        // Caught by guarded, which returns SDM_NO_MEMORY.
        throw std::bad_alloc();
    }
    // Copies by size, so a NUL inside the text does not cut it. The extra byte allocated above
    // holds the closing NUL, and it makes even an empty text a real allocation.
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

// A make call answers at most this many reads, some 500 bytes each.
constexpr std::uint32_t max_made_reads = 100000;

// Throws instead of returning a status, so it may be called only inside guarded. For "keys" the
// message starts as "keys: missing (a NULL pointer)" and the status is SDM_ERROR.
[[noreturn]] void missing(const char* what) {
    throw Usage_error(std::string(what) + ": missing (a NULL pointer)");
}

// The keys of the options, whether a struct or names set them.
sdm_status open_keys(Read_option_values values, sdm_keys*& keys) {
    // Cleared first, because resolved or the verifier's constructor may throw: the caller's
    // pointer is then NULL, not a stale handle. The values came in as a copy, so moving from them
    // leaves the caller's options as they were.
    keys = nullptr;
    keys = new sdm_keys(resolved(std::move(values)));
    return SDM_OK;
}

// The reads make gives of the options, whether a struct or names set them.
sdm_status make_into(Make_option_values values, char*& json) {
    // NULL until the text is complete, so after a failure there is nothing to free.
    json = nullptr;
    json = copy_out(make_json(resolved(std::move(values)), max_made_reads));
    return SDM_OK;
}

// A call of the tag's side: its JSON into *json, and SDM_OK or SDM_NOT_VALID
// by what answer says.
template <class Answer>
sdm_status tag_call(const sdm_options* options, char** json, sdm_error* error,
                    const Answer& answer) {
    return guarded(error, [&] {
        if (options == nullptr || json == nullptr) {
            // When several pointers are NULL, the message names the first in the order of the
            // tests, here and in the calls below.
            missing(options == nullptr ? "options" : "json");
        }
        *json = nullptr;
        // Starts true, so an answer that has no verdict to give, as in sdm_configure, ends in
        // SDM_OK.
        bool holds = true;
        *json = copy_out(answer(*options, holds));
        // The JSON is handed over in both cases, so the caller has text to free after
        // SDM_NOT_VALID too.
        return holds ? SDM_OK : SDM_NOT_VALID;
    });
}

// What decode gives for the read in the options, into *json.
sdm_status decoded_into(const Decode_options& options, char** json) {
    // Stays false unless decode_json sets it. The JSON is given either way; the status alone tells
    // whether the read was decrypted.
    bool decrypted = false;
    *json = copy_out(decode_json(options, &decrypted));
    return decrypted ? SDM_OK : SDM_NOT_VALID;
}

}  // namespace

extern "C" {

const char* sdm_version(void) {
    return SDM_CHECK_VERSION;
}

const char* sdm_status_string(sdm_status status) {
    // Read as the int a C caller may pass, which need not be a status: in
    // C++ such a value of the enum could not even be loaded.
    int value = 0;
    // The copy below fills value exactly only when the enum is as wide as an int; a build where it
    // is not stops here. A stray 99 then reaches the default case.
    static_assert(sizeof value == sizeof status);
    std::memcpy(&value, &status, sizeof value);
    switch (value) {
        case SDM_OK: return "ok";
        case SDM_NOT_VALID: return "not valid";
        case SDM_ERROR: return "error";
        case SDM_NO_MEMORY: return "no memory";
        default: return "unknown status";
    }
}

sdm_status sdm_keys_new(const sdm_key_options* options, sdm_keys** keys, sdm_error* error) {
    return guarded(error, [&] {
        if (keys == nullptr) {
            missing("keys");
        }
        *keys = nullptr;
        // No options at all count as a struct whose pointers are NULL and whose strict is 0, so
        // both ways in share the same path.
        const sdm_key_options none{};
        return open_keys(read_option_values(options != nullptr ? *options : none), *keys);
    });
}

// There is no error argument to fill, so the nothrow form reports a failed allocation as NULL.
sdm_options* sdm_options_new(void) {
    return new (std::nothrow) sdm_options;
}

sdm_status sdm_options_set(sdm_options* options, const char* name, const char* value,
                           sdm_error* error) {
    return guarded(error, [&] {
        if (options == nullptr || name == nullptr) {
            missing(options == nullptr ? "options" : "name");
        }
        const std::optional<std::string_view> given =
            value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
        // A name may be of several calls' options (mode, template, uid): each
        // takes it.
        bool known = set_configure_option(options->configure, name, given);
        // The setter stands to the left of ||. The other way round, a name already known would
        // skip the call, and an option shared by several calls would reach only the first of them.
        known = set_settings_option(options->settings, name, given) || known;
        known = set_originality_option(options->originality, name, given) || known;
        const bool of_keys = read_option_entry(name) != nullptr;
        // A name of the keys goes here, and to make as well if make has it too. A name that only
        // make, configure, settings or originality takes is kept away from set_read_option. One
        // that nobody takes is sent there, so that it is answered as a key option would be.
        if (of_keys || (make_option_entry(name) == nullptr && !known)) {
            set_read_option(options->values, name, given);  // or names no option at all
        }
        if (make_option_entry(name) != nullptr) {
            set_make_option(options->make, name, given);
        }
        return SDM_OK;
    });
}

// NULL is allowed and does nothing, as in the other free functions.
void sdm_options_free(sdm_options* options) {
    delete options;
}

sdm_status sdm_keys_open(const sdm_options* options, sdm_keys** keys, sdm_error* error) {
    return guarded(error, [&] {
        if (keys == nullptr || options == nullptr) {
            missing(keys == nullptr ? "keys" : "options");
        }
        // Works on a copy of the values, so the same options can open more keys or be changed and
        // freed without touching these.
        return open_keys(options->values, *keys);
    });
}

void sdm_keys_free(sdm_keys* keys) {
    delete keys;
}

sdm_result* sdm_result_new(void) {
    return new (std::nothrow) sdm_result;
}

void sdm_result_free(sdm_result* result) {
    delete result;
}

int sdm_result_valid(const sdm_result* result) {
    // Gives 0 for NULL, for a result not yet used, for an unreadable read and for one that failed
    // its check; sdm_result_reason tells the last two apart.
    return result != nullptr && result->valid ? 1 : 0;
}
const char* sdm_result_reason(const sdm_result* result) {
    return result != nullptr ? result->reason : nullptr;
}
const char* sdm_result_mode(const sdm_result* result) {
    return result != nullptr ? result->mode : nullptr;
}
int sdm_result_picc_tag(const sdm_result* result) {
    return result != nullptr ? result->picc_tag : -1;
}
const char* sdm_result_uid(const sdm_result* result) {
    // NULL stands for a missing result and for a read without a UID alike.
    return result != nullptr && result->uid ? result->uid->c_str() : nullptr;
}
long sdm_result_counter(const sdm_result* result) {
    return result != nullptr ? result->counter : -1;
}
const char* sdm_result_file_data(const sdm_result* result) {
    return result != nullptr && result->file_data ? result->file_data->c_str() : nullptr;
}
const char* sdm_result_tamper(const sdm_result* result) {
    return result != nullptr && result->tamper ? result->tamper->c_str() : nullptr;
}
int sdm_result_file_data_authenticated(const sdm_result* result) {
    return result != nullptr ? result->file_data_authenticated : -1;
}
int sdm_result_tamper_authenticated(const sdm_result* result) {
    return result != nullptr ? result->tamper_authenticated : -1;
}
const char* sdm_result_mac_input(const sdm_result* result) {
    // The view points into the URL or fields of the check, which the caller
    // may have freed since: the text is kept with the JSON.
    return result != nullptr ? result->mac_input.c_str() : nullptr;
}
const char* sdm_result_record(const sdm_result* result, size_t* size) {
    // An unreadable read leaves checked false as well, so it has an empty record and only its JSON
    // tells the error.
    if (result == nullptr || !result->checked) {
        if (size != nullptr) {
            *size = 0;
        }
        return result != nullptr ? "" : nullptr;
    }
    // Rendered once per check: later calls return the same pointer until clear drops the text.
    if (!result->record) {
        try {
            result->record = render_record(*result);
        } catch (...) {  // no memory: no record
            return nullptr;
        }
    }
    if (size != nullptr) {
        *size = result->record->size();
    }
    // The MAC input in the record is text from the read and could hold a NUL, so the size, not
    // strlen, gives the true end.
    return result->record->c_str();
}

const char* sdm_result_json(const sdm_result* result) {
    if (result == nullptr) {
        return nullptr;
    }
    // Rendered only after a whole check. An explained or unreadable read already has its JSON, and
    // a result not yet used has none and gives "".
    if (!result->json && result->checked) {
        try {
            result->json = render_json(*result);
        } catch (...) {  // no memory: no JSON
            return nullptr;
        }
    }
    return result->json ? result->json->c_str() : "";
}

sdm_status sdm_verify_url(const sdm_keys* keys, const char* url, size_t url_size, unsigned flags,
                          sdm_result* result, sdm_error* error) {
    return guarded(error, [&] {
        // A NULL url is accepted when its size is 0 and then counts as an empty text, so a C
        // caller may pass an empty buffer as it is.
        if (keys == nullptr || result == nullptr || (url == nullptr && url_size != 0)) {
            missing(keys == nullptr ? "keys" : result == nullptr ? "result" : "url");
        }
        const std::string_view text(url != nullptr ? url : "", url_size);
        // The first lambda checks the caller's bytes where they lie, which need no closing NUL;
        // the second copies them, as the options of an explained check hold a string of their own.
        // Only one of the two runs.
        return check_into(
            *keys, flags, *result, [&](Checked_read& read) { keys->verifier.check(text, read); },
            [&](Verify_options& options) { options.url = std::string(text); });
    });
}

sdm_status sdm_verify_fields(const sdm_keys* keys, const sdm_fields* fields, unsigned flags,
                             sdm_result* result, sdm_error* error) {
    return guarded(error, [&] {
        if (keys == nullptr || fields == nullptr || result == nullptr) {
            missing(keys == nullptr ? "keys" : fields == nullptr ? "fields" : "result");
        }
        // Lives only for this call, so what the result keeps of it must be copied before the
        // return, as fill does with the MAC input.
        Read_fields read;
        read.picc = text_or_none(fields->picc);
        read.enc = text_or_none(fields->enc);
        read.uid = text_or_none(fields->uid);
        read.ctr = text_or_none(fields->ctr);
        read.tt = text_or_none(fields->tt);
        read.mac = text_or_none(fields->mac);
        read.mac_input = text_or_none(fields->mac_input);
        return check_into(
            *keys, flags, *result,
            [&](Checked_read& checked) { keys->verifier.check_fields(read, checked); },
            [&](Verify_options& options) { static_cast<Read_fields&>(options) = read; });
    });
}

sdm_status sdm_verify_lines(const sdm_keys* keys, const char* lines, size_t size, char** json,
                            size_t* json_size, sdm_error* error) {
    // The largest size_t as the limit, which no text in memory can exceed. The guard and the NULL
    // tests are those of the call below.
    return sdm_verify_lines_max(keys, lines, size, SIZE_MAX, json, json_size, error);
}

sdm_status sdm_verify_lines_max(const sdm_keys* keys, const char* lines, size_t size,
                                size_t max_json_size, char** json, size_t* json_size,
                                sdm_error* error) {
    return guarded(error, [&] {
        if (keys == nullptr || json == nullptr || (lines == nullptr && size != 0)) {
            missing(keys == nullptr ? "keys" : json == nullptr ? "json" : "lines");
        }
        *json = nullptr;
        std::string out;
        // The whole answer is built in out first and then copied into memory that the caller can
        // free. SDM_OK needs every line valid; with SDM_NOT_VALID the JSON is handed over too.
        const bool all_valid =
            check_lines(keys->verifier, std::string_view(lines != nullptr ? lines : "", size), out,
                        member_spelling, max_json_size);
        *json = copy_out(out);
        // The size leaves out the closing NUL, and it is written only once the copy exists.
        if (json_size != nullptr) {
            *json_size = out.size();
        }
        return all_valid ? SDM_OK : SDM_NOT_VALID;
    });
}

sdm_status sdm_reads_verify(const sdm_keys* keys, const char* lines, size_t size, unsigned jobs,
                            size_t max_json_size, sdm_reads** reads, sdm_error* error) {
    // Done ahead of the guard, so the handle is NULL after any failure, a missing keys pointer
    // included.
    if (reads != nullptr) {
        *reads = nullptr;
    }
    return guarded(error, [&] {
        if (keys == nullptr || reads == nullptr || (lines == nullptr && size != 0)) {
            missing(keys == nullptr ? "keys" : reads == nullptr ? "reads" : "lines");
        }
        // Held by a unique_ptr while the lines are checked, so an exception frees the table; the
        // caller owns it only after release.
        auto table = std::make_unique<sdm_reads>();
        check_lines_in_parallel(keys->verifier,
                                std::string_view(lines != nullptr ? lines : "", size), jobs,
                                member_spelling, max_json_size, table->lines);
        // Read before release, which leaves table empty.
        const bool all_valid = table->lines.all_valid;
        *reads = table.release();
        return all_valid ? SDM_OK : SDM_NOT_VALID;
    });
}

// The bound for the index of sdm_reads_json, and the number of elements each array given to
// sdm_reads_columns must have.
size_t sdm_reads_count(const sdm_reads* reads) {
    return reads != nullptr ? reads->lines.results.size() : 0;
}

// The count of lines, kept apart from the count of results: arrays are sized by sdm_reads_count,
// and the line column tells which line a result came from.
size_t sdm_reads_lines(const sdm_reads* reads) {
    return reads != nullptr ? reads->lines.lines : 0;
}

const char* sdm_reads_json(const sdm_reads* reads, size_t index, size_t* size) {
    if (reads == nullptr || index >= reads->lines.results.size()) {
        if (size != nullptr) {
            *size = 0;
        }
        return nullptr;
    }
    // A view into the text that the handle owns. It includes the newline, so a view of 120 bytes
    // gives a size of 119. No NUL marks that end, so the caller has to go by the size.
    const std::string_view json = reads->lines.json(index);
    if (size != nullptr) {
        *size = json.size() - 1;  // without its newline
    }
    return json.data();
}

void sdm_reads_columns(const sdm_reads* reads, unsigned char* valid, unsigned char* reason,
                       long* counter, size_t* line, unsigned char* uid) {
    if (reads == nullptr) {
        return;
    }
    const std::vector<Line_result>& results = reads->lines.results;
    // Fills one array per column, with the same index for the same read in each. A NULL array is
    // skipped, so a caller pays only for the columns it wants.
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Line_result& result = results[i];
        if (valid != nullptr) {
            valid[i] = result.reason == Reason::none ? 1 : 0;
        }
        if (reason != nullptr) {
            // The number that sdm_reason_name turns back into a word; one byte is enough only
            // while the reasons number at most 256.
            reason[i] = static_cast<unsigned char>(result.reason);
        }
        if (counter != nullptr) {
            counter[i] = result.counter ? static_cast<long>(*result.counter) : -1;
        }
        if (line != nullptr) {
            line[i] = reads->lines.line_numbers[i];
        }
        if (uid != nullptr) {
            // A read without a UID is written as zeros. Each read fills its slot this way, and the
            // UID of read i starts at i times the size of a UID.
            crypto::Uid bytes{};
            if (result.uid) {
                bytes = *result.uid;
            }
            std::memcpy(uid + i * bytes.size(), bytes.data(), bytes.size());
        }
    }
}

const char* sdm_reason_name(unsigned reason) {
    // Tested before the cast, so a number outside the range gives NULL and does not become a
    // Reason that does not exist.
    return reason < reason_count ? reason_name(static_cast<Reason>(reason)) : nullptr;
}

void sdm_reads_free(sdm_reads* reads) {
    delete reads;
}

sdm_status sdm_make(const sdm_make_options* given, char** json, sdm_error* error) {
    return guarded(error, [&] {
        if (given == nullptr || json == nullptr) {
            missing(given == nullptr ? "options" : "json");
        }
        *json = nullptr;
        return make_into(make_option_values(*given), *json);
    });
}

sdm_status sdm_make_with(const sdm_options* options, char** json, sdm_error* error) {
    return guarded(error, [&] {
        if (options == nullptr || json == nullptr) {
            missing(options == nullptr ? "options" : "json");
        }
        // Uses only what sdm_options_set stored for make, and a copy of it, so the options can be
        // used again.
        return make_into(options->make, *json);
    });
}

sdm_status sdm_configure(const sdm_options* options, char** json, sdm_error* error) {
    // The verdict parameter has no name because a configuration is not judged: the call ends in
    // SDM_OK unless it throws.
    return tag_call(options, json, error, [](const sdm_options& given, bool&) {
        return configuration_json(configure_tag(given.configure));
    });
}

sdm_status sdm_settings(const sdm_options* options, char** json, sdm_error* error) {
    // Here settings_json gets the verdict by reference, and tag_call turns a false into
    // SDM_NOT_VALID.
    return tag_call(options, json, error, [](const sdm_options& given, bool& holds) {
        return settings_json(given.settings, holds);
    });
}

sdm_status sdm_originality(const sdm_options* options, char** json, sdm_error* error) {
    return tag_call(options, json, error, [](const sdm_options& given, bool& genuine) {
        return originality_json(given.originality, genuine);
    });
}

sdm_status sdm_derive(const char* kdf, const char* master_key, const char* uid, const char* suffix,
                      int key_no, char key_hex[65], sdm_error* error) {
    return guarded(error, [&] {
        if (key_hex == nullptr) {
            missing("key_hex");
        }
        // Ends the buffer at once, so a derivation that fails leaves an empty string and not
        // whatever the caller's array held.
        key_hex[0] = '\0';
        Derive_options options;
        options.kdf = text_or_none(kdf);
        options.master_key = key_or_none(master_key);
        options.uid = text_or_none(uid);
        options.suffix = text_or_none(suffix);
        // The int is always passed, as C has no optional argument, but it counts only for a kdf
        // that derives both keys; for others it is left out of the options.
        if (options.kdf && derives_both_keys(kdf_named(*options.kdf))) {
            options.key_no = std::to_string(key_no);
        }
        const Key_text key = derive_key(options);
        // The array has room for 64 digits and a NUL. A key of 32 digits is copied whole and ended
        // at index 32; a longer text would stop at 64.
        std::memcpy(key_hex, key.data(), std::min<std::size_t>(key.size(), 64));
        key_hex[std::min<std::size_t>(key.size(), 64)] = '\0';
        return SDM_OK;
    });
}

sdm_status sdm_decode_url(const sdm_options* options, const char* url, size_t url_size, char** json,
                          sdm_error* error) {
    return guarded(error, [&] {
        if (options == nullptr || json == nullptr || (url == nullptr && url_size != 0)) {
            missing(options == nullptr ? "options" : json == nullptr ? "json" : "url");
        }
        *json = nullptr;
        Decode_options decode;
        const Read_options read = resolved(options->values);
        // The options of the keys go in first and the read afterwards, so the URL given to this
        // call is the one decoded.
        static_cast<Read_options&>(decode) = read;
        decode.url = std::string(url != nullptr ? url : "", url_size);
        return decoded_into(decode, json);
    });
}

sdm_status sdm_decode_fields(const sdm_options* options, const sdm_fields* fields, char** json,
                             sdm_error* error) {
    return guarded(error, [&] {
        if (options == nullptr || fields == nullptr || json == nullptr) {
            missing(options == nullptr ? "options" : fields == nullptr ? "fields" : "json");
        }
        *json = nullptr;
        // Refused before the options are resolved; with both given, the message names mac.
        if (fields->mac != nullptr || fields->mac_input != nullptr) {
            throw Usage_error(std::string(fields->mac != nullptr ? "mac" : "mac_input") +
                              ": not decode's; a read with a MAC is verified");
        }
        Decode_options decode;
        const Read_options read = resolved(options->values);
        static_cast<Read_options&>(decode) = read;
        decode.picc = text_or_none(fields->picc);
        decode.enc = text_or_none(fields->enc);
        decode.uid = text_or_none(fields->uid);
        decode.ctr = text_or_none(fields->ctr);
        decode.tt = text_or_none(fields->tt);
        return decoded_into(decode, json);
    });
}

// Only for the texts that calls hand out through a char pointer argument. Handles come from new
// and need their own free functions; pointers returned by the accessors belong to their handle.
void sdm_free(void* pointer) {
    std::free(pointer);  // NOLINT(cppcoreguidelines-no-malloc): what copy_out allocated
}

}  // extern "C"
