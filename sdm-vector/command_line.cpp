#include "sdm-vector/command_line.hpp"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace {

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of neighbours, each 1.
std::size_t distance(std::string_view a, std::string_view b) {
    const std::size_t width = b.size() + 1;
    std::vector<std::size_t> d((a.size() + 1) * width);
    const auto at = [&d, width](std::size_t i, std::size_t j) -> std::size_t& {
        return d[i * width + j];
    };
    for (std::size_t i = 0; i <= a.size(); ++i) {
        at(i, 0) = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        at(0, j) = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
            }
        }
    }
    return at(a.size(), b.size());
}

// A name that may be shown: short, of the characters options and
// subcommands have, and no run of hex digits as long as a key's.
bool may_show(std::string_view name) {
    if (name.empty() || name.size() > 32) {
        return false;
    }
    std::size_t hex_run = 0;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) == 0 && c != '-' && c != '_') {
            return false;
        }
        hex_run = std::isxdigit(byte) != 0 ? hex_run + 1 : 0;
        if (hex_run >= 16) {
            return false;
        }
    }
    return true;
}

std::string position(std::size_t index) {
    return "argument " + std::to_string(index + 1);
}

std::string suggestion(std::string_view name, const std::vector<std::string>& candidates) {
    const auto near = nearest(name, candidates);
    return near ? " (did you mean " + *near + "?)" : "";
}

std::string command_list(const std::vector<Command_shape>& commands) {
    std::string list;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == commands.size() ? " and " : ", ") + commands[i].name;
    }
    return list;
}

// The arguments after the subcommand: each option one it has, flags
// without a value, and no positional argument unless it takes them.
std::optional<std::string> check_subcommand_arguments(const std::vector<std::string>& args,
                                                      const Command_shape& command) {
    std::vector<std::string> option_names(command.options.size());
    std::transform(command.options.begin(), command.options.end(), option_names.begin(),
                   [](const Option_shape& option) { return option.name; });
    bool only_positionals = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool is_option = !only_positionals && arg.size() > 1 && arg[0] == '-';
        if (is_option && arg == "--") {
            only_positionals = true;
            continue;
        }
        if (!is_option) {
            if (!command.takes_positionals) {
                return position(i) +
                       " was not expected (not shown, in case it is a key); the options of " +
                       command.name + " start with --";
            }
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (name == "-h" || name == "--help") {
            continue;
        }
        const auto option = std::find_if(command.options.begin(), command.options.end(),
                                         [&name](const Option_shape& o) { return o.name == name; });
        if (option == command.options.end()) {
            return may_show(name) ? position(i) + ": unknown option " + name + " of " +
                                        command.name + suggestion(name, option_names)
                                  : position(i) + " is no option of " + command.name;
        }
        if (!option->takes_value && equals != std::string::npos) {
            return position(i) + ": " + name + " takes no value";
        }
        if (option->takes_value && equals == std::string::npos) {
            ++i;  // its value, whatever it holds
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> nearest(std::string_view name,
                                   const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    for (const std::string& candidate : candidates) {
        const std::size_t d = distance(name, candidate);
        if (!best || d < best_distance) {
            best = candidate;
            best_distance = d;
        }
    }
    const std::size_t allowed = std::max<std::size_t>(2, name.size() / 4);
    if (!best || best_distance > allowed || best_distance >= name.size()) {
        return std::nullopt;
    }
    return best;
}

Command_line_check check_command_line(const std::vector<std::string>& args,
                                      const std::vector<Command_shape>& commands) {
    Command_line_check check;
    std::vector<std::string> names(commands.size());
    std::transform(commands.begin(), commands.end(), names.begin(),
                   [](const Command_shape& command) { return command.name; });
    const std::string subcommands = "the subcommands are " + command_list(commands);
    const auto find = [&commands](std::string_view name) {
        return std::find_if(commands.begin(), commands.end(),
                            [name](const Command_shape& c) { return c.name == name; });
    };
    const auto unknown_subcommand = [&](std::size_t index) {
        const std::string& name = args[index];
        return may_show(name)
                   ? "unknown subcommand " + name + suggestion(name, names) + "; " + subcommands
                   : position(index) + " is no subcommand; " + subcommands;
    };

    if (args.empty()) {
        check.error = "a subcommand is required: " + subcommands + " (see sdm-vector help)";
        return check;
    }
    const std::string& first = args[0];
    if (first == "help") {
        if (args.size() > 2) {
            check.error = position(2) + " was not expected: sdm-vector help [SUBCOMMAND]";
        } else if (args.size() == 2 && find(args[1]) == commands.end()) {
            check.error = unknown_subcommand(1);
        } else {
            check.help_for = args.size() == 2 ? args[1] : "";
        }
        return check;
    }
    if (!first.empty() && first[0] == '-') {
        const std::string name = first.substr(0, first.find('='));
        if (name == "-h" || name == "--help" || name == "--version") {
            return check;
        }
        check.error =
            (may_show(name) ? "unknown option " + name + suggestion(name, {"--help", "--version"})
                            : position(0) + " is no option") +
            "; a subcommand comes first: " + subcommands;
        return check;
    }
    const auto command = find(first);
    if (command == commands.end()) {
        check.error = unknown_subcommand(0);
        return check;
    }

    check.error = check_subcommand_arguments(args, *command);
    return check;
}
