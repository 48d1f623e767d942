#include "core/replay/state_listing.hpp"

#include "core/common/json_writer.hpp"
#include "core/common/utc_time.hpp"

void append_stored_counter_json(std::string& out, const Stored_counter& stored) {
    Json_writer json(out);
    json.begin_object();
    json.key("uid").hex(stored.uid.data(), stored.uid.size());
    json.key("counter").number(stored.counter);
    json.key("source").string(stored.from_serve() ? "serve" : "batch");
    if (stored.from_serve()) {
        json.key("file").null();
        json.key("line").null();
    } else {
        json.key("file").string(stored.file);
        json.key("line").number(static_cast<std::int64_t>(stored.line));
    }
    json.key("seen");
    if (stored.seen) {
        json.string(utc_time(*stored.seen));
    } else {
        json.null();
    }
    json.end_object().end_line();
}
