#pragma once

// Why a read is not valid, as the one change to what was given that makes it
// valid: swapped or factory keys, a MAC window that starts elsewhere, hex
// that changed case, a reversed counter, a key not diversified.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/read/read_input.hpp"
#include "core/read/read_keys.hpp"
#include "crypto/read_flow.hpp"

// The NDEF file of an NTAG 424 DNA holds 256 bytes: no MAC window is longer,
// so a diagnosis tries MAC inputs starting up to that many characters before
// the MAC.
inline constexpr std::size_t diagnosis_window = 256;

// A cause that one change to what was given would remove: a code, members
// of its own, and the sentence of the text form.
struct Diagnosis {
    std::string code;
    std::vector<std::pair<std::string, std::string>> strings;
    std::optional<std::size_t> start;  // mac_window only
    std::string sentence;
};

// What an explained check adds to its result: every step, and, when asked
// for, each single change that makes a read that is not valid valid.
struct Read_explanation {
    bool diagnose = false;
    crypto::Read_trace trace;
    std::optional<std::vector<Diagnosis>> diagnosis;
};

// Each single change to what was given that makes the read valid.
std::vector<Diagnosis> diagnose(const Raw_read& raw, const Decoded_read& d, const Given_keys& keys);

// A diagnosis of a read checked under a tag's settings, in the terms of those
// settings: a MAC input that starts elsewhere is SDMMACInputOffset, with the
// ChangeFileSettings data that corrects it. The settings and NDEF file are
// hex, as the options give them.
void diagnose_in_settings(const std::string& file_settings_hex, const std::string& ndef_hex,
                          std::vector<Diagnosis>& diagnosis);
