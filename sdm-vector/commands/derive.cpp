#include "sdm-vector/commands/derive.hpp"

Command_output run_derive(const Derive_options& options) {
    const Derived_key derived = derive_diversified(options);
    Command_output output;
    if (options.json) {
        output.text = derived_json(derived) + "\n";
        return output;
    }
    output.text = "key:    " + upper_hex(derived.key) + "\n";
    if (derived.input) {
        output.text += "input:  " + upper_hex(*derived.input) + "\n";
    }
    if (derived.note) {
        output.text += "note:   " + *derived.note + "\n";
    }
    return output;
}
