#pragma once

// The command line as a whole, before the option parser sees it: the
// subcommand, options no subcommand has (named, with the nearest one that
// exists) and arguments that were not expected. A misplaced key must never
// be echoed, so an argument that was not expected is named by its position
// only, and an unknown name only when it cannot be a key.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Option_shape {
    std::string name;  // --meta-key, -h
    bool takes_value = false;
};

struct Command_shape {
    std::string name;  // verify
    std::vector<Option_shape> options;
    bool takes_positionals = false;
};

struct Command_line_check {
    std::optional<std::string> error;     // the usage error, when there is one
    std::optional<std::string> help_for;  // sdm-vector help [SUBCOMMAND]: "" for the command
};

// args are the arguments after the program name.
Command_line_check check_command_line(const std::vector<std::string>& args,
                                      const std::vector<Command_shape>& commands);

// The candidate nearest to name in edit distance (a swap of two neighbours
// counts once), when it is near enough to be a typing error.
std::optional<std::string> nearest(std::string_view name,
                                   const std::vector<std::string>& candidates);
