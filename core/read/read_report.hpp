#pragma once

// What verify and batch show of a checked read: the JSON members of verify
// --json and the words of its text form.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/json_writer.hpp"
#include "core/read/read_input.hpp"
#include "crypto/read_flow.hpp"
#include "crypto/sdm_read.hpp"

std::string tag_meaning(std::uint8_t tag);
bool printable_ascii(crypto::Byte_view bytes);

// The members of verify --json after valid and reason: mode, picc_tag, uid,
// counter, tamper, tamper_meaning, tamper_authenticated, file_data,
// file_data_authenticated, and mac_input unless without_mac_input (a read
// without a MAC). With a wrong card data tag, nothing of the read is known:
// UID, counter and file data are null.
void write_read_members(Json_writer& json, const Decoded_read& d, const crypto::Read_check& check,
                        bool with_mac_input = true);
// The same members for a read of AES card data and a MAC alone, checked in
// one go: no tamper status, no file data.
void write_card_read_members(Json_writer& json, const crypto::Card_read& read,
                             std::string_view mac_input);

// The lines of the text form for the card data tag, UID and counter, and for
// the file data and the tamper status.
void append_card_data_lines(std::string& text, const crypto::Read_check& check);
void append_file_data_lines(std::string& text, const crypto::Read_check& check,
                            const std::optional<std::string>& tamper);
