/*
 * Turns a checked read into output: JSON members for an object the caller has opened, or lines
 * appended to a text. A read from the general steps goes through write_read_members, where
 * tag_failed, reports_file_data and reported_tamper decide what is shown. A read checked in one go
 * goes through write_card_read_members, which gives the same member names in the same order. The
 * text form also leaves out the UID and counter when tag_failed holds.
 */
#include "core/read/read_report.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "codec/hex.hpp"
#include "core/common/inputs.hpp"
#include "core/read/tamper.hpp"

// Only an exact match counts: c6 differs from c7 in one bit and still gets the wrong-key text.
std::string tag_meaning(std::uint8_t tag) {
    if (tag == crypto::picc_data_tag({true, true})) {
        return "UID and counter mirrored";
    }
    if (tag == crypto::picc_data_tag({true, false})) {
        return "UID mirrored";
    }
    if (tag == crypto::picc_data_tag({false, true})) {
        return "counter mirrored";
    }
    return "none of c7, 87 and 40: the card data did not decrypt (wrong meta read key?)";
}

// Accepts 20 to 7e, so a single line feed or non-ASCII byte fails the whole value. Empty input
// passes, since all_of is true of no elements.
bool printable_ascii(crypto::Byte_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](std::uint8_t b) { return b >= 0x20 && b < 0x7F; });
}

namespace {

// Mode, card data tag, UID and counter: null where the read tells none.
void write_card_members(Json_writer& json, Mode mode, std::optional<std::uint8_t> picc_tag,
                        const crypto::Uid* uid, const crypto::Counter_bytes* counter) {
    json.key("mode");
    if (mode == Mode::aes) {
        json.ascii("aes");
    } else {
        json.ascii("lrp");
    }
    // The tag is shown whenever there is one, known or not; the caller holds back the UID and
    // counter by passing null pointers.
    json.key("picc_tag");
    if (picc_tag) {
        json.hex(std::array<std::uint8_t, 1>{*picc_tag});
    } else {
        json.null();
    }
    json.key("uid");
    if (uid != nullptr) {
        json.hex(*uid);
    } else {
        json.null();
    }
    json.key("counter");
    if (counter != nullptr) {
        json.number(crypto::counter_value(*counter));
    } else {
        json.null();
    }
}

// Most reads have neither a tamper status nor file data: their members go
// out as one run of nulls each.
constexpr char no_tamper[] = R"(,"tamper":null,"tamper_meaning":null,"tamper_authenticated":null)";
// These runs carry their own leading comma, so they fit only behind a member already written.
// Their names and order must match the keys that write_read_members writes one by one, or the
// shape of the result would vary with its content.
constexpr char no_file_data[] = R"(,"file_data":null,"file_data_authenticated":null)";
constexpr char no_tamper_nor_file_data[] =
    R"(,"tamper":null,"tamper_meaning":null,"tamper_authenticated":null)"
    R"(,"file_data":null,"file_data_authenticated":null)";

}  // namespace

void write_read_members(Json_writer& json, const Decoded_read& d, const crypto::Read_check& check,
                        bool with_mac_input) {
    const bool failed = tag_failed(check);
    write_card_members(json, d.mode, check.picc_tag,
                       !failed && check.values.uid ? &*check.values.uid : nullptr,
                       !failed && check.values.counter ? &*check.values.counter : nullptr);
    // Also guards the dereferences of check.file_data below.
    const bool file_data = reports_file_data(check);
    // An empty optional comes out as null, which is not the same as false.
    const auto covered = [&json](bool shown, std::optional<bool> value) {
        json.boolean_or_null(shown ? value : std::nullopt);
    };
    const std::optional<std::string> tamper = reported_tamper(d, check);
    if (tamper) {
        json.key("tamper").string(*tamper);
        json.key("tamper_meaning").string(tamper_meaning(*tamper));
        json.key("tamper_authenticated");
        covered(true, authenticated(d.tamper_covered, check));
    } else {
        json.members(no_tamper);
    }
    if (file_data) {
        json.key("file_data").hex(check.file_data->data(), check.file_data->size());
        json.key("file_data_authenticated");
        covered(true, authenticated(d.file_data_covered, check));
    } else {
        json.members(no_file_data);
    }
    if (with_mac_input) {
        json.key("mac_input").string(d.read.mac_input);
    }
}

void write_card_read_members(Json_writer& json, const crypto::Card_read& read,
                             std::string_view mac_input) {
    const crypto::Mirrored_values& values = read.values;
    if (values.uid && values.counter) {
        // Tag c7, UID and counter mirrored: nearly every read of a log. Its
        // first two members are the same text for all of them.
        static_assert(crypto::picc_data_tag({true, true}) == 0xC7);
        // This run starts with a comma too, so a member such as the verdict must come first. The
        // tag is not taken from read.picc_tag: it follows from both values being present.
        json.members(R"(,"mode":"aes","picc_tag":"c7")");
        json.key("uid").hex(*values.uid);
        json.key("counter").number(crypto::counter_value(*values.counter));
    } else {
        // At least one value is missing, so the tag has to be written from the read and each
        // missing value as null.
        write_card_members(json, Mode::aes, read.picc_tag, values.uid ? &*values.uid : nullptr,
                           values.counter ? &*values.counter : nullptr);
    }
    json.members(no_tamper_nor_file_data);
    json.key("mac_input").string(mac_input);
}

void append_card_data_lines(std::string& text, const crypto::Read_check& check) {
    if (check.picc_tag) {
        text += "card data:  tag " + hex_encode(std::array<std::uint8_t, 1>{*check.picc_tag}) +
                ", " + tag_meaning(*check.picc_tag) + "\n";
    }
    // The tag line above stays, as it tells why nothing follows it.
    if (tag_failed(check)) {
        return;
    }
    if (check.values.uid) {
        text += "uid:        " + hex_encode(*check.values.uid) + "\n";
    }
    // The number and the stored bytes run in opposite orders: 010200 is shown as 513, that is 1 +
    // 2 * 256.
    if (check.values.counter) {
        text += "counter:    " + std::to_string(crypto::counter_value(*check.values.counter)) +
                " (stored as " + hex_encode(*check.values.counter) +
                ", least significant byte first)\n";
    }
}

void append_file_data_lines(std::string& text, const crypto::Read_check& check,
                            const std::optional<std::string>& tamper) {
    if (reports_file_data(check)) {
        text += "file data:  " + hex_encode(*check.file_data);
        // Quoted text follows the hex only when every byte is printable: 4142 gets "AB" after it,
        // 410a stays hex alone.
        if (printable_ascii(*check.file_data)) {
            text += " \"" + std::string(check.file_data->begin(), check.file_data->end()) + "\"";
        }
        text += "\n";
    }
    // The status comes from the caller and is shown even when no file data is reported.
    if (tamper) {
        text += "tamper:     " + printable_text(*tamper) + ": " + tamper_meaning(*tamper) + "\n";
    }
}
