#pragma once

// The testers' bench API: POST /api/verify, explain, decode, make and derive
// take a JSON object whose members are the command line's long options with
// _ for - ({"url": ..., "meta_key": ..., "file_key": ...}) and answer the
// JSON of the command. Keys come in the body: whoever can reach the bench
// chooses them, and nothing of the server's own keys or replay state is
// used or touched. POST /api/template answers where each value of a read
// stands in a URL, from the template parse verify makes, for the page to
// mark.

#include <string>
#include <string_view>

struct Api_answer {
    int http_status = 200;  // 200, 400 for a bad body, 404 for no such call
    std::string json;       // one object, no newline
};

// name is what follows /api/.
Api_answer api_call(std::string_view name, std::string_view body);

// {"error": message}: what every failed request answers.
std::string error_json(std::string_view message);
