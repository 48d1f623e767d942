#pragma once

// A tag's originality signature (Read_Sig) checked against NXP's public key
// for the NTAG 424 DNA, or another one given: the verdict and its JSON, which
// the originality command prints and serve and the C library answer.

#include <optional>
#include <string>

struct Originality_options {
    std::optional<std::string> uid;
    std::optional<std::string> signature;
    std::optional<std::string> public_key;  // default NXP's
    bool json = false;
};

// Whether the signature verifies, and whether under NXP's key (none given);
// Usage_error naming the input that cannot be read.
struct Originality_verdict {
    bool genuine = false;
    bool nxp_key = true;
};
Originality_verdict check_originality(const Originality_options& options);
// Whether it is genuine; Usage_error naming the input that cannot be read.
bool originality_genuine(const Originality_options& options);
// The JSON of originality --json, without a newline.
std::string originality_json(const Originality_options& options, bool& genuine);
