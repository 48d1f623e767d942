#pragma once

// What verify and batch show of a checked read: the JSON members of verify
// --json and the words of its text form.

#include <cstdint>
#include <string>

#include "crypto/sdm_read.hpp"
#include "sdm-vector/json_writer.hpp"
#include "sdm-vector/read_input.hpp"

std::string tag_meaning(std::uint8_t tag);
bool printable_ascii(crypto::Byte_view bytes);

// The members of verify --json after valid and reason: mode, picc_tag, uid,
// counter, tamper, tamper_authenticated, file_data, file_data_authenticated,
// mac_input. With a wrong card data tag, nothing
// of the read is known: UID, counter and file data are null.
void write_read_members(Json_writer& json, const Decoded_read& d, const crypto::Read_check& check);
