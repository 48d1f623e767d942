#pragma once

// Clearing secrets when they go out of scope: keys, session keys and MACs are
// gone from memory on every path out of a function, early returns included.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include "base/bytes.hpp"

namespace base {

// A memset the compiler may not drop as a dead store: the empty asm that
// follows takes the pointer and may read all memory, so the zeros must be
// there. Unlike a call to explicit_bzero, a clear of a known size is inlined
// as a few stores, which matters for the several small secrets of each read.
inline void wipe(void* data, std::size_t size) {
    std::memset(data, 0, size);
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

// Clears the SSE registers, which AES-NI leaves holding the last blocks and
// round keys it worked on: a session key or a full MAC would otherwise stay in
// them, and so in a core dump, until other code happens to overwrite them.
// They are all caller-saved, so clobbering them is free for the caller.
inline void wipe_vector_registers() {
#if defined(__x86_64__)
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
        "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
        "pxor %%xmm15, %%xmm15"
        :
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
          "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

// Clears the vector registers when it goes out of scope: declared first in a
// function, it runs after every other destructor, on every way out.
struct Vector_register_guard {
    Vector_register_guard() = default;
    Vector_register_guard(const Vector_register_guard&) = delete;
    Vector_register_guard& operator=(const Vector_register_guard&) = delete;
    Vector_register_guard(Vector_register_guard&&) = delete;
    Vector_register_guard& operator=(Vector_register_guard&&) = delete;
    ~Vector_register_guard() { wipe_vector_registers(); }
};

// Any plain value that holds a secret (a key schedule, CMAC subkeys and
// state), cleared when it goes out of scope. It cannot be copied.
template <class T>
class Wiped {
public:
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    Wiped(Wiped&&) = delete;
    Wiped& operator=(Wiped&&) = delete;
    ~Wiped() { wipe(&value_, sizeof value_); }

    T* get() { return &value_; }
    [[nodiscard]] const T* get() const { return &value_; }
    T* operator->() { return &value_; }

private:
    T value_{};
};

// A fixed-size secret, such as a session key or a full MAC, cleared on
// destruction. It cannot be copied, so no stray copy outlives it.
template <std::size_t N>
class Secret_array {
public:
    Secret_array() = default;
    Secret_array(const Secret_array&) = delete;
    Secret_array& operator=(const Secret_array&) = delete;
    Secret_array(Secret_array&&) = delete;
    Secret_array& operator=(Secret_array&&) = delete;
    ~Secret_array() { wipe(bytes_.data(), bytes_.size()); }

    std::uint8_t* data() { return bytes_.data(); }
    [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
    [[nodiscard]] constexpr std::size_t size() const { return N; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
    std::span<std::uint8_t, N> span() { return bytes_; }
    [[nodiscard]] std::span<const std::uint8_t, N> span() const { return bytes_; }
    // NOLINTNEXTLINE(google-explicit-constructor): reads as the bytes it holds
    operator std::span<const std::uint8_t>() const { return bytes_; }

private:
    std::array<std::uint8_t, N> bytes_{};
};

// An allocator that clears memory before giving it back, for secrets of a
// length known only at run time (keys decoded from the command line).
template <class T>
struct Wiping_allocator {
    using value_type = T;
    Wiping_allocator() = default;
    template <class U>
    explicit Wiping_allocator(const Wiping_allocator<U>& /*other*/) {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const Wiping_allocator<U>& /*other*/) const {
        return true;
    }
};

using Secret_bytes = std::vector<std::uint8_t, Wiping_allocator<std::uint8_t>>;

// A session key, and anything else of one block that is secret.
using Secret_block = Secret_array<block_size>;

}  // namespace base
