/*
 * Answers a bounds query by subcommand and option name, throwing std::out_of_range when either is
 * unknown or the option has no bounds.
 */
#include "core/options/option_table.hpp"

#include <stdexcept>
#include <string>

Number_range option_range(std::string_view command, std::string_view name) {
    const Option_def* def = option_def(command_def(command).options, name);
    if (def == nullptr || def->range.max == 0) {
        throw std::out_of_range(std::string(command) + " has no bounded option " +
                                std::string(name));
    }
    return def->range;
}
