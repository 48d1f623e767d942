/*
 * Turns the outcome of a check into JSON: the verdict first, then the members of the read or an
 * error text. Which of these follow depends on the part of Checked_read that is filled: card, read
 * or neither.
 */
#include "core/read/read_result.hpp"

#include "core/read/read_report.hpp"

const char* reason_name(Reason reason) {
    switch (reason) {
        case Reason::picc_tag: return "picc_tag";
        case Reason::mac: return "mac";
        case Reason::input: return "input";
        case Reason::replay: return "replay";
        case Reason::unauthenticated: return "unauthenticated";
        // A valid read has no reason name, so null is returned; write_verdict tests for none
        // before it passes a name to ascii().
        case Reason::none: break;
    }
    return nullptr;
}

std::optional<std::string> Checked_read::tamper() const {
    return read ? reported_tamper(read->d, read->check) : std::nullopt;
}

void write_verdict(Json_writer& json, Reason reason, bool after_member) {
    if (after_member && reason == Reason::none) {
        json.members(R"(,"valid":true,"reason":null)");
        return;
    }
    if (after_member) {
        json.members(R"(,"valid":false)").key("reason").ascii(reason_name(reason));
        return;
    }
    json.key("valid").boolean(reason == Reason::none);
    json.key("reason");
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
        // Neither part is filled once the verifier has caught a usage error, whose text is then in
        // error.
        json.key("error").string(result.error);
    }
}

std::string input_error_json(std::string_view error) {
    Json_writer json;
    json.begin_object();
    write_verdict(json, Reason::input);
    json.key("error").string(error);
    json.end_object();
    return json.text();
}
