#include "core/options/option_table.hpp"

#include <stdexcept>
#include <string>

Number_range option_range(std::string_view command, std::string_view name) {
    const Option_spec* spec = option_spec(command_spec(command).options, name);
    if (spec == nullptr || spec->range.max == 0) {
        throw std::out_of_range(std::string(command) + " has no bounded option " +
                                std::string(name));
    }
    return spec->range;
}
