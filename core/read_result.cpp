/*
 * Answers questions about a checked read and writes it as JSON, whichever form it was checked in.
 * A result holds a card read from the one-go path, a full read from the general steps, or neither,
 * and then an error text. The accessors that serve both forms look at the card first, as the JSON
 * writer does. Values from card data whose tag failed are held back.
 */
#include "core/read_result.hpp"

#include "core/read_report.hpp"

// none leaves the switch and gives nullptr. With no default label, a compiler that warns about
// unhandled enumerators can point here when a Reason is added.
const char* reason_name(Reason reason) {
    switch (reason) {
        case Reason::picc_tag: return "picc_tag";
        case Reason::mac: return "mac";
        case Reason::input: return "input";
        case Reason::replay: return "replay";
        case Reason::unauthenticated: return "unauthenticated";
        case Reason::none: break;
    }
    return nullptr;
}

// The pointer leads into this result, so it is good only while the result lives and is not filled
// again.
const crypto::Uid* Checked_read::uid() const {
    if (card) {
        return card->check.tag_valid && card->check.values.uid ? &*card->check.values.uid : nullptr;
    }
    if (read && !tag_failed(read->check) && read->check.values.uid) {
        return &*read->check.values.uid;
    }
    return nullptr;
}

std::optional<std::uint32_t> Checked_read::counter() const {
    const crypto::Mirrored_values* values = nullptr;
    if (card && card->check.tag_valid) {
        values = &card->check.values;
    } else if (read && !tag_failed(read->check)) {
        values = &read->check.values;
    }
    if (values == nullptr || !values->counter) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(crypto::Counter_value(*values->counter));
}

// A card read carries no mode, as the one-go path takes AES reads alone; a result with just an
// error answers aes too.
Mode Checked_read::mode() const {
    return read ? read->d.mode : Mode::aes;
}

std::optional<std::uint8_t> Checked_read::picc_tag() const {
    if (card) {
        return card->check.picc_tag;
    }
    return read ? read->check.picc_tag : std::nullopt;
}

std::string_view Checked_read::mac_input() const {
    return card ? card->mac_input : read ? read->d.read.mac_input : std::string_view();
}

// A card read has no file data, so it gives nullptr, as does a full read whose data is not to be
// reported.
const std::vector<std::uint8_t>* Checked_read::file_data() const {
    return read && reports_file_data(read->check) ? &*read->check.file_data : nullptr;
}

std::optional<std::string> Checked_read::tamper() const {
    return read ? reported_tamper(read->d, read->check) : std::nullopt;
}

// Coverage is told only along with the data itself: without reported file data there is no answer,
// rather than false.
std::optional<bool> Checked_read::file_data_covered() const {
    return file_data() != nullptr ? read->d.file_data_covered : std::nullopt;
}

std::optional<bool> Checked_read::tamper_covered() const {
    return read && reported_tamper(read->d, read->check) ? read->d.tamper_covered : std::nullopt;
}

void write_verdict(Json_writer& json, Reason reason) {
    json.key("valid").boolean(reason == Reason::none);
    json.key("reason");
    // none has to be caught here, since reason_name gives a null pointer for it.
    if (reason == Reason::none) {
        json.null();
    } else {
        json.ascii(reason_name(reason));
    }
}

void write_result_members(Json_writer& json, const Checked_read& result) {
    if (result.card) {
        write_card_read_members(json, result.card->check, result.card->mac_input);
    } else if (result.read) {
        write_read_members(json, result.read->d, result.read->check);
    } else {
        json.key("error").string(result.error);
    }
}

// For input that never became a result: the same verdict members and error as a result without a
// read, in an object of its own.
std::string input_error_json(std::string_view error) {
    Json_writer json;
    json.begin_object();
    write_verdict(json, Reason::input);
    json.key("error").string(error);
    json.end_object();
    return json.text();
}
