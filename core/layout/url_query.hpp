#pragma once

// A tag URL read without a template: its query parameters by name.
//   picc_data or p   encrypted card data     enc or e       encrypted file data
//   cmac or c        the MAC                 uid, ctr, tt   plain mirrors
// The MAC input runs from the start of the enc value to the start of the MAC
// value when there is file data before the MAC, and is empty otherwise.

#include <optional>
#include <string>
#include <string_view>

#include "core/layout/url_template.hpp"

struct Query_match {
    std::array<std::optional<Span>, field_count> fields;
    std::array<std::string_view, field_count> where;  // how messages name each value
    Span mac_input;
    std::string error;                           // a parameter given twice
    std::optional<std::string_view> unread_hex;  // the first other parameter that holds hex
};

Query_match match_query(std::string_view url);

// For a message about a read that could not be taken: the parameter of hex
// that was not read, and that --template reads it; empty when there is none.
std::string unread_parameter_note(std::optional<std::string_view> name);
