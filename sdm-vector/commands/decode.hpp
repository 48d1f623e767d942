#pragma once

// sdm-vector decode: a read without a MAC decrypted and shown, in words or
// as one JSON object, over the library's decrypt_read.

#include "core/read/decode.hpp"
#include "sdm-vector/commands/command_output.hpp"

// Exit status 0 when it decrypted, 1 when the card data tag is wrong.
// Throws Usage_error when the read cannot be decrypted.
Command_output run_decode(const Decode_options& options);
