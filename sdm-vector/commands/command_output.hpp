#pragma once

// What a subcommand that answers once gives its command to print.

#include <string>

struct Command_output {
    std::string text;  // for standard output
    int status = 0;
};
