#include "core/options/option_table.hpp"

#include <stdexcept>
#include <string>

const Command_spec& command_spec(std::string_view name) {
    const auto* found =
        std::find_if(option_table::commands.begin(), option_table::commands.end(),
                     [name](const Command_spec& command) { return command.name == name; });
    if (found == option_table::commands.end()) {
        throw std::out_of_range("no subcommand " + std::string(name));
    }
    return *found;
}

const Option_spec* option_spec(std::span<const Option_spec> options, std::string_view name) {
    const auto found = std::find_if(options.begin(), options.end(),
                                    [name](const Option_spec& spec) { return spec.name == name; });
    return found != options.end() ? &*found : nullptr;
}

Number_range option_range(std::string_view command, std::string_view name) {
    const Option_spec* spec = option_spec(command_spec(command).options, name);
    if (spec == nullptr || spec->range.max == 0) {
        throw std::out_of_range(std::string(command) + " has no bounded option " +
                                std::string(name));
    }
    return spec->range;
}
