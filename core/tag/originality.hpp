#pragma once

// sdm-vector originality: a tag's originality signature (Read_Sig) checked
// against NXP's public key for the NTAG 424 DNA, or another one given.

#include <optional>
#include <string>

#include "core/common/command_output.hpp"

struct Originality_options {
    std::optional<std::string> uid;
    std::optional<std::string> signature;
    std::optional<std::string> public_key;  // default NXP's
    bool json = false;
};

// Whether it is genuine; Usage_error naming the input that cannot be read.
bool originality_genuine(const Originality_options& options);
// The JSON of originality --json, without a newline.
std::string originality_json(const Originality_options& options, bool& genuine);
// Exit 0 genuine, 1 not.
Command_output run_originality(const Originality_options& options);
