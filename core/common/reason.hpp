#pragma once

// Why a read is not valid, one table of names for every interface.

#include <cstddef>

// Why a read is not valid; none when it is. replay is the replay check's,
// after the read itself was valid; input a read that cannot be checked.
enum class Reason { none, picc_tag, mac, input, replay, unauthenticated };
inline constexpr std::size_t reason_count = 6;

// The reason's name in JSON and in the C API: nullptr for none.
const char* reason_name(Reason reason);
