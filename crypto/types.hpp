#pragma once

// The card cryptography's own types, over the ground floor's bytes.

#include "base/bytes.hpp"
#include "base/wipe.hpp"

namespace crypto {

using base::Block;
using base::block_size;
using base::Byte_view;
using base::Error;
using base::Maybe_error;
using base::Secret_array;
using base::Secret_block;
using base::Secret_bytes;
using base::Vector_register_guard;
using base::wipe;
using base::wipe_vector_registers;
using base::Wiped;
using base::Wiping_allocator;

inline constexpr std::size_t truncated_mac_size = 8;

// A tag computes its SDM in AES mode unless it was switched for good to LRP.
enum class Sdm_mode { aes, lrp };

}  // namespace crypto
