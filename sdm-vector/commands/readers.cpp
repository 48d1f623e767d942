#include "sdm-vector/commands/readers.hpp"

#include <string>

#include "core/common/inputs.hpp"
#include "core/tag/card_link.hpp"
#include "sdm-vector/commands/output.hpp"

int run_readers() {
    std::string text;
    for (const std::string& reader : pcsc_readers()) {
        text += printable_text(reader) + "\n";
    }
    write_all_out(text);
    return 0;
}
