/*
 * Keeps one compile-time table that ties a status word, and where needed the command that met it,
 * to a name and a likely cause, and serves both messages and a JSON list from it. A lookup takes
 * the first row that fits, so the order of the rows is part of the logic. The list of known words
 * is drawn from the same rows, and the JSON goes through that list, asking the lookup for the
 * general words and the table for those of single commands. Nothing here changes at run time, so
 * the functions can be called in any order.
 */
#include "core/tag/status_words.hpp"

#include <algorithm>
#include <array>

#include "core/common/inputs.hpp"
#include "core/common/json_writer.hpp"
#include "core/tag/status_word_codes.hpp"

namespace {

using namespace tag_status;  // the words the table tells

// The commands a word has a meaning of its own for, by INS; any_command for
// the meaning of the word in all others.
enum Command_ins : std::uint16_t {
    // Tag_reader starts both its AES and its LRP authentication with this INS, so one row serves
    // the two modes.
    authenticate_first = 0x71,
    authenticate_non_first = 0x77,
    // The reader looks a refusal up by the INS of the frame just sent. A 91AE to the second step
    // of an authentication therefore comes here under AF, not 71, and needs a row of its own.
    additional_frame_command = 0xAF,
    change_file_settings = 0x5F,
    // One above the highest byte, so no real INS can equal it; this is why the enum is 16 bits
    // wide.
    any_command = 0x100,
};

// Plain pointers to string literals, which live as long as the program, let the table be
// constexpr.
struct Words {
    // cppcheck-suppress unusedStructMember
    const char* name;
    // cppcheck-suppress unusedStructMember
    const char* meaning;  // the likely cause, then what to do
};

// The words two rows share: a first authentication refused, and a success
// where the tag was to go on.
constexpr Words other_key_in_slot{
    "authentication error",
    "the tag holds another key in this slot; give the key the tag has; a tag provisioned "
    "before holds its scheme's keys, not the factory's"};
// Tag_reader asks for a meaning only when a status is not the one it expected. A 9100 to the first
// part of GetVersion, where 91AF is due, ends up with these words.
constexpr Words success{"success",
                        "the command is done; where another answer was due, the tag does not go "
                        "on as an NTAG 424 DNA does"};

// A row: the status word, the command it is of, and its words.
struct Row {
    std::uint16_t status;
    // 16 bits, since any_command (256) would become 0 in a byte.
    std::uint16_t ins;
    Words words;
};

// The tag's own codes (91xx) and ISO 7816's (6xxx), the command-specific
// rows before the general one of their word.
constexpr std::array rows{
    Row{native(authentication_error), authenticate_first, other_key_in_slot},
    Row{native(authentication_error), additional_frame_command, other_key_in_slot},
    Row{native(authentication_error),
        authenticate_non_first,
        {"authentication error",
         "the tag holds another key in this slot; give the key the tag has"}},
    Row{native(authentication_error),
        any_command,
        {"authentication error",
         "a wrong key, or a key right the session does not satisfy: the file's access rights "
         "name another key than the one authenticated; authenticate with the key they name"}},
    Row{native(parameter_error),
        change_file_settings,
        {"parameter error",
         "the settings break a rule of the tag, such as overlapping mirrors, the MAC input "
         "after the MAC or a mirror outside the file; sdm-vector settings --file-settings "
         "names which"}},
    Row{native(parameter_error),
        any_command,
        {"parameter error",
         "a parameter the tag does not take, such as a file or key number or an option; check "
         "the command's values"}},
    Row{native(length_error),
        any_command,
        {"length error",
         "the command's length is not the one the tag expects for it; check the data's length"}},
    Row{native(authentication_delay),
        any_command,
        {"authentication delay",
         "failed authentications made the tag delay the next one; wait a moment, then try "
         "again with the right key"}},
    Row{native(command_aborted),
        any_command,
        {"command aborted",
         "the command was aborted: a chained command did not finish before another came; send "
         "it again whole"}},
    Row{native(integrity_error),
        any_command,
        {"integrity error",
         "a MAC or CRC did not match or the padding: the session's keys or counter are not "
         "the tag's, or the old key of a ChangeKey is wrong; authenticate again"}},
    Row{native(permission_denied),
        any_command,
        {"permission denied",
         "the access rights refuse this command in this session, or there is no session; "
         "authenticate with the key they name"}},
    Row{native(no_such_key),
        any_command,
        {"no such key", "the key number is not one of the tag's five, 0 to 4"}},
    Row{native(boundary_error),
        any_command,
        {"boundary error", "an offset or length beyond the file's end; check the file's size"}},
    Row{native(file_not_found),
        any_command,
        {"file not found", "the tag has no file of that number"}},
    Row{native(illegal_command),
        any_command,
        {"illegal command",
         "the tag does not know this command: another kind of tag, or one without it"}},
    Row{native(memory_error),
        any_command,
        {"memory error",
         "the tag could not write its memory; keep it on the reader and try again, or replace "
         "it"}},
    Row{native(out_of_memory),
        any_command,
        {"out of memory", "the tag has no room for what was asked"}},
    Row{native(additional_frame),
        any_command,
        {"additional frame",
         "the tag waits for the rest of a command; the reader stopped half way: send it again"}},
    Row{native(ok), any_command, success},
    Row{native(signature_ok), any_command, success},
    Row{iso_ok, any_command, success},
    Row{iso_security,
        any_command,
        {"security status not satisfied",
         "the file's access rights need an authentication this command did not have; read it "
         " in a session with the key they name"}},
    Row{iso_conditions,
        any_command,
        {"conditions of use not satisfied",
         "no file is selected, or the command came out of order; select the file first"}},
    Row{iso_not_found,
        any_command,
        {"file or application not found",
         "not an NTAG 424 DNA, which has the application D2760000850101, or a file the tag "
         "does not have"}},
    Row{iso_wrong_parameters,
        any_command,
        {"wrong P1 P2", "the command's parameters are not the tag's"}},
    Row{iso_wrong_length,
        any_command,
        {"wrong length", "the command's length is not the one expected"}},
    Row{iso_wrong_le,
        any_command,
        {"wrong Le",
         "the length asked for is not the one the tag has; its second byte tells the right "
         "one"}},
    Row{iso_no_instruction,
        any_command,
        {"instruction not supported", "the tag does not know this ISO command"}},
    Row{iso_no_class,
        any_command,
        {"class not supported", "the tag does not take this command class"}},
};

}  // namespace

std::string status_word_text(std::uint16_t status) {
    // High byte first, so 0x91AE gives 91, then AE. The casts are needed because braces refuse a
    // narrowing from int.
    const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(status >> 8),
                                            static_cast<std::uint8_t>(status)};
    return upper_hex(bytes);
}

// Searches from the top and stops at the first fit. 91AE with INS 71 stops at the first row; with
// INS 5F it passes the three authentication rows and takes the general one. A general row placed
// above a specific one of the same word would hide it.
Status_meaning status_meaning(std::uint16_t status, std::uint8_t ins) {
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
        return r.status == status && (r.ins == any_command || r.ins == ins);
    });
    if (row != rows.end()) {
        return {row->words.name, row->words.meaning};
    }
    // Both texts are filled here too, so a caller can put them in a message without a test.
    return {"unknown status",
            "a status word this tool does not know; the tag's data sheet lists its codes"};
}

std::vector<std::uint16_t> known_status_words() {
    std::vector<std::uint16_t> out;
    for (const Row& row : rows) {
        // A word with several rows is listed once, at the place of its first: the four rows of
        // 91AE give one entry. The search of the output keeps table order, which sorting would
        // lose.
        if (std::find(out.begin(), out.end(), row.status) == out.end()) {
            out.push_back(row.status);
        }
    }
    return out;
}

std::string status_words_json() {
    Json_writer json;
    json.begin_array();
    for (const std::uint16_t status : known_status_words()) {
        // No row is for INS 0, so this finds the general row. Each word needs one: without it, the
        // list would call the word unknown.
        const Status_meaning m = status_meaning(status, 0);
        json.begin_object().key("status").string(status_word_text(status));
        json.key("name").string(m.name).key("meaning").string(m.meaning);
        // The words of the commands that give this word a cause of their own.
        json.key("commands").begin_array();
        for (const Row& row : rows) {
            // Leaving out any_command also keeps the cast below exact, as 0x100 would turn into
            // INS 00. For 91AE this lets through 71, AF and 77; a word with only a general row
            // gets an empty array.
            if (row.status == status && row.ins != any_command) {
                const std::array<std::uint8_t, 1> ins{static_cast<std::uint8_t>(row.ins)};
                json.begin_object().key("ins").string(upper_hex(ins));
                json.key("name").string(row.words.name);
                json.key("meaning").string(row.words.meaning).end_object();
            }
        }
        json.end_array().end_object();
    }
    json.end_array();
    return json.text();
}
