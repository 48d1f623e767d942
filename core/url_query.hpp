#pragma once

// A tag URL read without a template: its query parameters by name.
//   picc_data or p   encrypted card data     enc            encrypted file data
//   cmac or c        the MAC                 uid, ctr, tt   plain mirrors
// The MAC input runs from the start of the enc value to the start of the MAC
// value when there is file data before the MAC, and is empty otherwise.

#include <string>
#include <string_view>

#include "core/url_template.hpp"

struct Query_match {
    std::array<std::optional<Span>, field_count> fields;
    Span mac_input;
    std::string error;  // a parameter given twice
};

Query_match match_query(std::string_view url);
