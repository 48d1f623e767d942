/*
 * Builds one constant list of option entries for each subcommand at compile time and gathers the
 * lists in a table searched by name. Single entries come first, are joined into shared groups such
 * as a read's keys, and those are joined again into the subcommands' lists. The table holds only
 * spans over these arrays, which last as long as the program. A static_assert walks the finished
 * table, so a nameless or doubled option stops the build. At run time a caller looks up the
 * subcommand, which throws for an unknown name, and then the option in its span, which gives
 * nullptr instead.
 */
#pragma once

// Every subcommand's options, once: each option's name (meta_key, which the
// command line spells --meta-key, and serve's body, the C API and Python
// spell meta_key), its help, the kind of its value, the bounds of a number
// or the choices of a word, and where else the value may come from (a file,
// --meta-key-file, and the environment). The command line declares its
// options from these lists, serve and the C API take their members by the
// same entries, and the library checks a number against the same bounds.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/batch/batch_lines.hpp"
#include "core/common/inputs.hpp"
#include "core/tag/provision.hpp"
#include "crypto/card_data.hpp"

// Numbers and fixed words have no kind of their own: they stay text, and a range or a list of
// choices tells them apart. The make option counter, for one, is text with a range.
enum class Option_kind { text, key, flag };

// How often an option is given: once at most, once at least, once for each
// value, once for several values, or as the words after the options.
enum class Option_form : unsigned char { one, required, repeated, list, positional };

// An aggregate filled with designated initializers, which must follow the order of the fields
// here: moving a field breaks entries that name it in the old order. A new field needs a default,
// so that entries which leave it out keep their meaning. The views do not own their text; the
// entries here point at string literals.
struct Option_def {
    // Left empty only by a slot that no entry filled, which is how well_formed finds an array
    // declared too large.
    std::string_view name;  // meta_key: --meta-key on the command line
    Option_kind kind = Option_kind::text;
    std::string_view help;
    // Flags keep the default as well, so TEXT here does not mean that the option takes a value;
    // look at kind for that.
    std::string_view value_name = "TEXT";  // how the help shows the value
    Option_form form = Option_form::one;
    // The bar alone separates the words, and a word may hold a comma: uid,ctr|uid|ctr is three
    // choices, the first of them uid,ctr.
    std::string_view choices{};      // the words the value may be, aes|lrp; shown as its value
    // Only max is tested for 0, so a range that starts at 0, such as that of tt_offset, still
    // counts as bounded. A range of 0 to 0 cannot be expressed.
    Number_range range{};            // a number's bounds; none when max is 0
    std::string_view file_help{};    // a key also read from the file of --NAME-file
    std::string_view environment{};  // and from this variable
    // option_def compares name alone, so code that takes the older spelling has to compare this
    // field itself. well_formed keeps it from being the name of an option in the same subcommand.
    std::string_view older_name{};   // a spelling still taken, and its file's
};

// The entries the by-name interfaces (serve's body, the C API's named
// options) take, and the command line's lists share.
using Option_entry = Option_def;

// The span does not own the options: it must view an array that outlives the table, as the
// constants below do. An empty span is a valid entry, used by readers, which has no options.
struct Command_def {
    std::string_view name;
    std::string_view help;
    std::span<const Option_def> options;
};

namespace option_table {

// Concatenates arrays whose sizes are deduced from the arguments, so a list that grows needs no
// total updated by hand. Every part must be a std::array, which is why a single entry is wrapped
// as std::array{entry}. A call without any part does not compile, as the sum of the sizes would be
// empty.
template <std::size_t... sizes>
constexpr auto joined(const std::array<Option_def, sizes>&... parts) {
    // Exactly as long as the parts together: 1, 4 and 6 entries give 11, and at ends at 11 with no
    // slot left unfilled.
    std::array<Option_def, (sizes + ...)> all{};
    std::size_t at = 0;
    // The fold over the comma operator runs this for the parts from left to right, and at is
    // captured by reference so that each part goes on where the last one stopped. The order of the
    // arguments is therefore the order of the options in the list.
    const auto take = [&all, &at](const auto& part) {
        for (const Option_def& def : part) {
            all[at++] = def;
        }
    };
    (take(parts), ...);
    // Returned by value, so the caller has to keep it in a named constant before a span can view
    // it; a span over the temporary would dangle.
    return all;
}

// The option of that name among those; none (a failed build) when it has
// not.
constexpr Option_def named(std::span<const Option_def> options, std::string_view name) {
    // The comparison is exact, in the spelling with underscores: master_key is found, master-key
    // is not.
    const auto found = std::find_if(options.begin(), options.end(),
                                    [name](const Option_def& def) { return def.name == name; });
    if (found == options.end()) {
        throw "no such option";  // in a constant expression: the build fails
    }
    // A copy, independent of the list it was found in, so it can go into another joined list as an
    // entry of its own.
    return *found;
}

// Lists that need other wording, such as those of make, tag and provision, write their own json
// entry in place of this one; having both in one list would fail the build.
inline constexpr Option_def json{
    .name = "json", .kind = Option_kind::flag, .help = "One JSON object on one line"};
inline constexpr Option_def mode{
    .name = "mode", .help = "aes (default) or lrp", .choices = "aes|lrp"};
// The upper bound comes from a constant while the help spells the number out, so changing the
// constant means changing the help by hand. The timeout of serve is a separate entry with the same
// name and other bounds, which is allowed because names need to be unique only within a
// subcommand.
inline constexpr Option_def card_timeout{
    .name = "timeout",
    .help = "Seconds the reader and the card are given for each exchange, 1 to 600 (default 5)",
    .value_name = "SECONDS",
    .range = {1, longest_card_timeout}};
// For the subcommands that take one reader. provision writes its own entry, since its reader has
// the list form and may name several.
inline constexpr Option_def reader{
    .name = "reader", .help = "The reader, as sdm-vector readers lists it", .value_name = "NAME"};
// Shared by derive and originality. make needs its uid to be required and tag describes a random
// default, so both have entries of their own.
inline constexpr Option_def tag_uid{
    .name = "uid", .help = "The tag's UID, 14 hex digits", .value_name = "HEX"};

// The keys a tag on a reader is given or read with: the KDF's master, and
// key 0 as the tag has it, whose help says what the subcommand does with it.
inline constexpr Option_def kdf_master_key{
    .name = "master_key",
    .kind = Option_kind::key,
    .help = "The KDF's master key",
    .value_name = "HEX",
    .file_help = "Read the master key from this file (- for standard input)"};
// A function because provision and inspect use key 0 for different things and say so in the help.
// The view is stored without a copy, so pass a string literal or other text that lives as long as
// the list.
constexpr Option_def auth_key(std::string_view help) {
    return {.name = "auth_key",
            .kind = Option_kind::key,
            .help = help,
            .value_name = "HEX",
            .file_help = "Read key 0 from this file (- for standard input)"};
}

// A read's keys, each from its option, its file or the environment.
inline constexpr Option_def meta_key{
    .name = "meta_key",
    .kind = Option_kind::key,
    .help = "SDM meta read key (decrypts the card data); also SDM_META_KEY",
    .value_name = "HEX",
    .file_help = "Read the meta read key from this file (- for standard input)",
    .environment = "SDM_META_KEY"};
// With the diversify flag the same option carries a master key from which the tag's key is
// derived; the help here describes the plain case, and that of the flag the other.
inline constexpr Option_def file_key{
    .name = "file_key",
    .kind = Option_kind::key,
    .help = "SDM file read key (session keys derive from it); also SDM_FILE_KEY",
    .value_name = "HEX",
    .file_help = "Read the file read key from this file (- for standard input)",
    .environment = "SDM_FILE_KEY"};
// It has no choices, so the accepted schemes are named only in the help. derive, provision and
// inspect have their own kdf entries, because the scheme means something different there: another
// default, or the keys a tag is given.
inline constexpr Option_def kdf{.name = "kdf",
                                .help =
                                    "an10922 (as --diversify), sdm-backend or "
                                    "sdm-backend-legacy (both keys from --master-key)",
                                .value_name = "NAME"};
// Has the same name as kdf_master_key but also comes from an environment variable, which that one
// does not. A list can hold only one of the two, and which one it holds decides whether the
// variable is offered.
inline constexpr Option_def master_key{
    .name = "master_key",
    .kind = Option_kind::key,
    .help = "--kdf sdm-backend(-legacy): the master key, 16 or 32 bytes; also SDM_MASTER_KEY",
    .value_name = "HEX",
    .file_help = "Read the master key from this file (- for standard input)",
    .environment = "SDM_MASTER_KEY"};
// The size is written out, so it has to follow the entries: too small does not compile, and too
// large leaves a nameless entry that well_formed rejects in every list that joins this one.
inline constexpr std::array<Option_def, 4> read_keys{meta_key, file_key, kdf, master_key};

// Goes with the diversify flag in the lists of reads. derive offers the same input under the
// shorter name suffix.
inline constexpr Option_def div_suffix{
    .name = "div_suffix",
    .help = "What follows the UID in the diversification input (default none)",
    .value_name = "HEX"};
// Replaces the template only together with ndef, so a list that offers one of them should offer
// both. The settings subcommand describes its input differently and has its own entry.
inline constexpr Option_def file_settings{
    .name = "file_settings",
    .help = "In place of --template: the tag's ChangeFileSettings data (with --ndef)",
    .value_name = "HEX"};
inline constexpr Option_def ndef{
    .name = "ndef", .help = "In place of --template: the tag's NDEF file", .value_name = "HEX"};
// The upper bound is borrowed from the read counter. The lower bound of 0 does not make the option
// unbounded: option_range("verify", "tt_offset") finds a nonzero max and returns {0, counter_max}.
inline constexpr Option_def tt_offset{
    .name = "tt_offset",
    .help = "The tamper status is the 2 bytes at this offset of the decrypted file data",
    .value_name = "N",
    .range = {0, crypto::counter_max}};
inline constexpr Option_def strict{
    .name = "strict",
    .kind = Option_kind::flag,
    .help = "A read is valid only when the MAC covers its file data and tamper status"};

// The read options of verify, decode and tap, which take one read.
inline constexpr Option_def one_read_mode{
    .name = "mode",
    .help = "By default told by the card data's length (32 or 48 hex digits)",
    .choices = "aes|lrp"};
// Same name and kind as each_read_diversify; only the help differs, one tag here and many there. A
// change to how the flag works belongs in both.
inline constexpr Option_def one_read_diversify{
    .name = "diversify",
    .kind = Option_kind::flag,
    .help = "--file-key is the master of the tag's AN10922-diversified key"};
// Names {tt} among the placeholders, which the template of tag_layout does not: a tag's reads are
// matched here, while there its settings are worked out.
inline constexpr Option_def one_read_template{
    .name = "template",
    .help = "The URL with placeholders {picc} {uid} {ctr} {enc} {tt} {mac} {mac_start}"};
// The options verify, decode and tap share: 1 for the mode, 4 for the keys and 6 more, 11 in all.
// An entry added here appears in all three, so its name must be free in each of them.
inline constexpr auto one_read = joined(
    std::array{one_read_mode}, read_keys,
    std::array{one_read_diversify, div_suffix, one_read_template, file_settings, ndef, tt_offset});

// Those of batch and serve, which take many.
inline constexpr Option_def each_read_mode{
    .name = "mode", .help = "By default told by each read's card data", .choices = "aes|lrp"};
inline constexpr Option_def each_read_diversify{
    .name = "diversify",
    .kind = Option_kind::flag,
    .help = "--file-key is the master of each tag's AN10922-diversified key"};
// Stops short of the template, as batch takes one and serve takes several: each adds its own entry
// with its own form. The 1, 4 and 2 entries make 7.
inline constexpr auto each_read_keys =
    joined(std::array{each_read_mode}, read_keys, std::array{each_read_diversify, div_suffix});

// A read given as its URL or field by field.
inline constexpr Option_def url{.name = "url", .help = "The URL the tag wrote"};
// The doubled braces are needed: the outer pair is for std::array, the inner one for the array
// inside it, and without it the first entry's braces would be taken for that inner array.
inline constexpr std::array<Option_def, 5> read_fields{{
    {.name = "picc", .help = "Encrypted card data", .value_name = "HEX"},
    {.name = "enc", .help = "Encrypted file data", .value_name = "HEX"},
    {.name = "uid", .help = "UID mirrored in plain text, 14 hex digits", .value_name = "HEX"},
    {.name = "ctr",
     .help = "Counter mirrored in plain text, 6 hex digits, most significant first",
     .value_name = "HEX"},
    {.name = "tt", .help = "Tamper status, 2 characters"},
}};
// Kept apart from read_fields so that decode, which checks no MAC, can take the fields without
// these two.
inline constexpr std::array<Option_def, 2> mac_fields{{
    {.name = "mac", .help = "The MAC, 16 hex digits", .value_name = "HEX"},
    {.name = "mac_input", .help = "The exact text the MAC covers (default empty)"},
}};

// The shared 11 entries, then 2, 2, 5 and 2 more make 22. The URL and the separate fields are
// alternatives, which the table does not express: all are optional here, and the code that reads
// them has to settle which were given.
inline constexpr auto verify = joined(
    one_read, std::array{strict, json},
    std::array{Option_def{.name = "explain",
                          .kind = Option_kind::flag,
                          .help = "Every step with its values; for a read that is not valid, "
                                  "which single change would make it valid"},
               url},
    read_fields, mac_fields);
// Leaves out strict, explain, mac and mac_input, which concern a verdict that decode does not
// give. Together 11, 2 and 5 entries make 18.
inline constexpr auto decode = joined(one_read, std::array{json, url}, read_fields);

// Only uid and counter are required. The upper bound of count is one more than the highest counter
// because it is a number of reads: starting from counter 0, counter_max + 1 reads end exactly at
// counter_max. The mode and tt_offset entries are its own, as their help speaks of writing a read
// where the shared ones speak of reading it.
inline constexpr auto make = joined(
    std::array<Option_def, 5>{{
        {.name = "uid",
         .help = "UID, 14 hex digits",
         .value_name = "HEX",
         .form = Option_form::required},
        {.name = "counter",
         .help = "Read counter, 0 to 16777215",
         .value_name = "N",
         .form = Option_form::required,
         .range = {0, crypto::counter_max}},
        {.name = "mode", .help = "AES (the default) or LRP mode", .choices = "aes|lrp"},
        {.name = "picc_random",
         .help = "LRP: the card data's 8 random bytes (default random)",
         .value_name = "HEX"},
        {.name = "mirror",
         .help = "What the card data holds (default uid,ctr)",
         .choices = "uid,ctr|uid|ctr"},
    }},
    read_keys,
    std::array<Option_def, 7>{{
        {.name = "padding",
         .help = "Card data padding, 5, 8 or 12 bytes (default random)",
         .value_name = "HEX"},
        {.name = "file_data",
         .help = "File data to encrypt, a multiple of 16 bytes",
         .value_name = "HEX"},
        {.name = "tt", .help = "Tamper status to mirror: CC, OC, OO or II"},
        {.name = "tt_offset",
         .help = "Write --tt into the file data at this byte offset instead",
         .value_name = "N",
         .range = {0, crypto::counter_max}},
        {.name = "template", .help = "The URL template to fill"},
        file_settings,
        ndef,
    }},
    std::array<Option_def, 5>{{
        {.name = "mac_input", .help = "Text the MAC covers, without a template (default empty)"},
        {.name = "count",
         .help = "Make this many reads with consecutive counters",
         .value_name = "N",
         .range = {1, crypto::counter_max + 1}},
        {.name = "json", .kind = Option_kind::flag, .help = "One JSON object a read, one a line"},
        {.name = "diversify",
         .kind = Option_kind::flag,
         .help = "--file-key is a master: use its AN10922 diversification with --uid"},
        div_suffix,
    }});

// The bounds of jobs and max_line are named constants, but their help repeats numbers in words,
// which must be kept in step by hand. files is positional, so its entry stands last, after the
// options that come before it on the command line. In all 7, 10 and 1 entries make 18.
inline constexpr auto batch = joined(
    each_read_keys,
    std::array<Option_def, 10>{{
        {.name = "template",
         .help = "The URL template each line matches (default: parameters by name)"},
        file_settings,
        ndef,
        tt_offset,
        strict,
        {.name = "jobs",
         .help = "Worker threads, 1 to 1024 (default: one a core)",
         .value_name = "N",
         .range = jobs_range},
        {.name = "max_line",
         .help = "Longest line read, in bytes (default 65536); a longer one is an input result",
         .value_name = "N",
         .range = max_line_range},
        {.name = "no_replay_check",
         .kind = Option_kind::flag,
         .help = "Do not mark reads whose counter did not go up"},
        {.name = "quiet",
         .kind = Option_kind::flag,
         .help = "No summary and no progress on standard error"},
        {.name = "state",
         .help = "An SQLite file of the last counter of each UID, read at the start and updated "
                 "at the end: replays of earlier batches are found too; or a postgresql:// URL "
                 "whose table batches elsewhere and serve share",
         .value_name = "FILE|URL"},
    }},
    std::array{Option_def{.name = "files",
                          .help = "Logs to read (default: standard input)",
                          .value_name = "FILE",
                          .form = Option_form::positional}});

// The option has the same name as the subcommand, which does not clash, since subcommands and
// options are searched in separate lists. The words of action are one positional entry: the table
// does not check which action they name or how many words follow it.
inline constexpr std::array<Option_def, 3> state{{
    {.name = "state", .help = "The SQLite file", .value_name = "FILE"},
    {.name = "action",
     .help = "show [UID], forget UID or import",
     .value_name = "WORDS",
     .form = Option_form::positional},
    {.name = "manifest",
     .help = "With import: a station's manifest, whose tags' first counters are stored",
     .value_name = "FILE"},
}};

// The first entry is the one with an older spelling, key, so no other option of this list may be
// called key; key_no is a different name and passes. key_no has no range, so option_range throws
// for it and its check lies with the code that uses it.
inline constexpr std::array<Option_def, 6> derive{{
    {.name = "master_key",
     .kind = Option_kind::key,
     .help = "The master key: AN10922 16, 24 or 32 bytes; sdm-backend 16 or 32; also "
             "SDM_MASTER_KEY",
     .value_name = "HEX",
     .file_help = "Read the master key from this file (- for standard input)",
     .environment = "SDM_MASTER_KEY",
     .older_name = "key"},
    {.name = "kdf",
     .help = "an10922 (the default), sdm-backend or sdm-backend-legacy: the derivation scheme",
     .value_name = "NAME"},
    tag_uid,
    {.name = "suffix",
     .help = "AN10922: what follows the UID in the diversification input (or all of it)",
     .value_name = "HEX"},
    {.name = "key_no",
     .help = "The tag's key number, as provision writes it (1 meta read key, 2 file read key)",
     .value_name = "N"},
    json,
}};

// The tag's file settings for a template: configure's, and provision's,
// which writes them.
inline constexpr std::array<Option_def, 7> tag_layout{{
    {.name = "template",
     .help = "The URL the tag is to send, with placeholders {picc} {uid} {ctr} {enc} {mac} "
             "{mac_start}"},
    mode,
    {.name = "file_data",
     .help = "What the tag stores and encrypts for {enc}: 16 bytes a block",
     .value_name = "HEX"},
    {.name = "meta_key_no",
     .help = "SDM meta read key: 0 to 4 (default 2) for {picc}; free for a plain {uid} or "
             "{ctr}; none",
     .value_name = "KEY"},
    {.name = "file_key_no",
     .help = "SDM file read key, whose session keys MAC the read: 0 to 4 (default 1), none "
             "without {mac}",
     .value_name = "KEY"},
    {.name = "counter_key_no",
     .help = "SDM counter retrieval key: 0 to 4 (default 1), free or none",
     .value_name = "KEY"},
    {.name = "read_ctr_limit",
     .help = "Reads the tag answers at most, 0 to 16777215 (default: no limit)",
     .value_name = "N",
     .range = {0, crypto::counter_max}},
}};
// The key number options that come in with tag_layout have no range although they run from 0 to 4,
// because they also take words such as none. file_size is a plain number and is bounded. The 7, 1
// and 1 entries make 9.
inline constexpr auto configure =
    joined(tag_layout, std::array{Option_def{.name = "file_size",
                                             .help = "The NDEF file's size, 1 to 256 (default 256)",
                                             .value_name = "N",
                                             .range = {1, 256}},
                                  json});

// file_settings and get_file_settings are two forms of the same information. Both are optional
// here, and that one stands in for the other is said only in the help.
inline constexpr std::array<Option_def, 5> settings{{
    {.name = "file_settings",
     .help = "The ChangeFileSettings data of file 2 (without the file number)",
     .value_name = "HEX"},
    {.name = "get_file_settings",
     .help = "Or the data of a GetFileSettings answer",
     .value_name = "HEX"},
    {.name = "ndef",
     .help = "The NDEF file: gives the URL template of the tag's reads",
     .value_name = "HEX"},
    {.name = "mode", .help = "aes (default) or lrp: the card data's width", .choices = "aes|lrp"},
    json,
}};

// No entry has the required form, not even signature or the UID, so the lists alone do not report
// a missing one: code that reads them must handle its absence.
inline constexpr std::array<Option_def, 4> originality{{
    tag_uid,
    {.name = "signature",
     .help = "What Read_Sig answered: 56 bytes, r then s",
     .value_name = "HEX"},
    {.name = "public_key",
     .help = "The key to check against (default NXP's for the NTAG 424 DNA): 04, X, Y",
     .value_name = "HEX"},
    json,
}};

// state here is the file of a software tag, unlike the replay state that batch and serve keep
// under the same name. uid describes a new tag, which is why it is not the shared tag_uid.
inline constexpr std::array<Option_def, 7> tag{{
    {.name = "state",
     .help = "The file that keeps the tag (made as a factory tag when it does not exist)",
     .value_name = "FILE"},
    {.name = "uid", .help = "A new tag's UID, 14 hex digits (default random)", .value_name = "HEX"},
    {.name = "vpcd",
     .help = "vpcd's address: the card plugs in there (default 127.0.0.1:35963)",
     .value_name = "HOST:PORT"},
    {.name = "stdio",
     .kind = Option_kind::flag,
     .help = "One APDU in hex a line in, its answer a line out"},
    {.name = "info",
     .kind = Option_kind::flag,
     .help = "The UID and the originality public key, no secret"},
    {.name = "json", .kind = Option_kind::flag, .help = "With --info: one JSON object on one line"},
    {.name = "verbose",
     .kind = Option_kind::flag,
     .help = "Each command and answer on standard error (ChangeKey's data not shown)"},
}};

// Has neither url nor the separate fields, since the read comes from the tag on the reader. The
// shared template and key options say how to take it apart and check it. 2, 11 and 2 entries make
// 15.
inline constexpr auto tap =
    joined(std::array{reader, card_timeout}, one_read, std::array{strict, json});

// provision's options of the tag's layout are configure's (but for the
// NDEF file's size, which provision does not set).
inline constexpr auto provision = joined(
    std::array<Option_def, 5>{{
        {.name = "reader",
         .help = "The reader, as sdm-vector readers lists it (with --each, one or more)",
         .value_name = "NAME",
         .form = Option_form::list},
        card_timeout,
        {.name = "each",
         .kind = Option_kind::flag,
         .help = "A station: provision each tag put on a reader, until --count or a signal"},
        {.name = "count", .help = "With --each: stop after N tags", .value_name = "N"},
        {.name = "manifest",
         .help = "With --each: the file each tag's JSON line is added to (no key)",
         .value_name = "FILE"},
    }},
    tag_layout,
    std::array<Option_def, 9>{{
        {.name = "kdf",
         .help = "an10922, sdm-backend or sdm-backend-legacy: the keys of --change-keys, and the "
                 "scheme's key numbers (meta read key 1, file read key 2)",
         .value_name = "NAME"},
        kdf_master_key,
        auth_key("Key 0 as the tag has it (default the factory key, all zero)"),
        {.name = "public_key",
         .help = "The key the tag's originality signature must verify under (default NXP's)",
         .value_name = "HEX"},
        {.name = "any_tag",
         .kind = Option_kind::flag,
         .help = "Do not check the tag's originality signature (any tag is provisioned)"},
        {.name = "change_keys",
         .kind = Option_kind::flag,
         .help = "Set keys 1 to 4, then key 0, to the KDF's keys of the tag's UID (those it "
                 "lacks)"},
        {.name = "irreversible",
         .kind = Option_kind::flag,
         .help = "With --mode lrp: switch a tag in AES mode to LRP mode, for good "
                 "(SetConfiguration)"},
        {.name = "dry_run",
         .kind = Option_kind::flag,
         .help = "Say what it would do, and send nothing"},
        {.name = "json",
         .kind = Option_kind::flag,
         .help = "What it did, as one JSON object (no key)"},
    }});

// Takes the KDF's master key from kdf_master_key, so unlike in the lists of reads no environment
// variable is offered for it.
inline constexpr std::array<Option_def, 7> inspect{{
    reader,
    card_timeout,
    {.name = "public_key",
     .help = "The key the signature is checked against (default NXP's): 04, X, Y",
     .value_name = "HEX"},
    auth_key("Key 0 as the tag has it: authenticate, read the UID and key versions"),
    {.name = "kdf",
     .help = "an10922, sdm-backend or sdm-backend-legacy: the tag's keys, as provision gives "
             "them (with --master-key)",
     .value_name = "NAME"},
    kdf_master_key,
    json,
}};

// template has the repeated form, one value each time it is given, for layouts served side by
// side. Defaults that depend on other options, such as those of threads and pool_size, stand only
// in the help; the ranges bound what is given explicitly, so option_range("serve", "threads")
// returns {1, 256}. The 7 and 9 entries make 16.
inline constexpr auto serve = joined(
    each_read_keys,
    std::array<Option_def, 9>{{
        {.name = "template",
         .help = "The tags' URL; taps come to its path (default: /tap, parameters by name); "
                 "again for each layout served side by side",
         .form = Option_form::repeated},
        tt_offset,
        strict,
        {.name = "listen",
         .help = "Address and port to listen on (default 127.0.0.1:8424)",
         .value_name = "ADDR:PORT"},
        {.name = "state",
         .help = "Replay state: an SQLite file, or a postgresql:// URL that several servers "
                 "share (default: in memory)",
         .value_name = "FILE|URL"},
        {.name = "threads",
         .help = "Threads that answer requests, 1 to 256 (default: one a core it may run on, 4 "
                 "a core with --state; at most 64)",
         .value_name = "N",
         .range = {1, 256}},
        {.name = "timeout",
         .help = "Seconds a connection may stay silent before it is closed, 1 to 3600 (default "
                 "15); a request must be whole within twice this",
         .value_name = "N",
         .range = {1, 3600}},
        {.name = "max_connections",
         .help = "Open connections at most, 1 to 65536 (default 1024); near it, requests slower "
                 "than a second are dropped first",
         .value_name = "N",
         .range = {1, 65536}},
        {.name = "pool_size",
         .help = "PostgreSQL connections this server keeps, 1 to 256 (default 8, at most "
                 "--threads)",
         .value_name = "N",
         .range = {1, 256}},
    }});

// The subcommands, in the order the help lists them.
inline constexpr std::array<Command_def, 15> commands{{
    {"verify", "Check one read given as a URL or as its fields.", verify},
    {"decode", "Decrypt a read without a MAC; it is never said to be valid.", decode},
    {"make", "Produce what a tag would send for a chosen UID and counter.", make},
    {"batch", "Check a log of reads, one a line, in parallel, and find replayed counters.", batch},
    {"derive", "A tag's diversified key from the master key and its UID.", derive},
    {"state", "Show the replay state that batch --state keeps, forget a UID, or import a manifest.",
     state},
    {"configure", "A tag's NDEF file and file settings for a URL template.", configure},
    {"settings", "A tag's file settings read back: each field named, the rules checked.", settings},
    {"originality", "A tag's originality signature (Read_Sig) checked: NXP made the tag.",
     originality},
    {"tag", "An NTAG 424 DNA of software, on vsmartcard's virtual reader or standard input.", tag},
    {"readers", "The PC/SC readers, one a line.", {}},
    {"tap", "Read the tag on a PC/SC reader: its URL, verified when keys are given.", tap},
    {"provision", "Give a tag on a PC/SC reader its NDEF file, settings and keys.", provision},
    {"inspect",
     "What the tag on a PC/SC reader is: version, files, URL, counter, keys, signature; "
     "nothing is written.",
     inspect},
    {"serve", "The tags' back-end: checks taps over HTTP, with a web page and an API.", serve},
}};

// Every entry named, and no name twice in a subcommand, an older spelling
// among them: an array sized larger than its entries, or an option listed
// twice, fails the build.
constexpr bool well_formed(std::span<const Command_def> all) {
    // Names are compared within one subcommand only, so timeout or state may appear in several
    // with different meanings.
    for (const Command_def& command : all) {
        for (std::size_t i = 0; i < command.options.size(); ++i) {
            const Option_def& option = command.options[i];
            // Slots of a std::array without an initializer are filled from the field defaults: an
            // array of 5 with 4 entries has an empty name at index 4.
            if (option.name.empty()) {
                return false;
            }
            // Runs over the whole list and not just up to i, because an older spelling must also
            // be compared with the names that come after it.
            for (std::size_t j = 0; j < command.options.size(); ++j) {
                const Option_def& other = command.options[j];
                // The test j < i compares each pair of names once and keeps an option from
                // matching itself. In derive, i = 0 has the older name key, which is held against
                // all six names and equals none.
                if ((j < i && other.name == option.name) ||
                    (!option.older_name.empty() && other.name == option.older_name)) {
                    return false;
                }
            }
        }
    }
    return true;
}
// Being in the header, this is checked wherever the header is compiled. A failure says only that
// some list is wrong, so look first at the list changed last.
static_assert(well_formed(commands));

}  // namespace option_table

// The subcommand of that name; std::out_of_range for a name it has not.
inline const Command_def& command_def(std::string_view name) {
    // A linear search, quick enough for 15 entries. The name must match exactly, case included.
    const auto found =
        std::find_if(option_table::commands.begin(), option_table::commands.end(),
                     [name](const Command_def& command) { return command.name == name; });
    if (found == option_table::commands.end()) {
        throw std::out_of_range("no subcommand " + std::string(name));
    }
    // Refers into the constant table, so the reference stays valid for the whole run and callers
    // may keep it.
    return *found;
}

// The option of that name among those, or nullptr.
inline const Option_def* option_def(std::span<const Option_def> options, std::string_view name) {
    // Takes the spelling with underscores, so a command line word such as --meta-key has to be
    // turned into meta_key first.
    const auto found = std::find_if(options.begin(), options.end(),
                                    [name](const Option_def& def) { return def.name == name; });
    // Turns the iterator into a plain pointer to the entry in the array that the span views. It
    // stays valid as long as that array does, even after the span itself is gone. An empty span
    // gives nullptr.
    return found != options.end() ? &*found : nullptr;
}
// An option's bounds, from its subcommand's list: for the library that
// checks the number (serve's threads), so the bounds are written once.
Number_range option_range(std::string_view command, std::string_view name);
