#pragma once

#include <cstdint>
#include <span>

// Fills bytes from the kernel's random source (getrandom). Throws
// std::runtime_error when it cannot.
void random_bytes(std::span<std::uint8_t> bytes);
