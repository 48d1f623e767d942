#include "core/replay/replay_check.hpp"

#include <algorithm>

namespace {

template <std::size_t N>
std::uint64_t load(const std::array<std::uint8_t, N>& bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = N; i-- > 0;) {
        value = value << 8U | bytes[i];
    }
    return value;
}

template <std::size_t N>
void store(std::array<std::uint8_t, N>& bytes, std::uint64_t value) {
    for (std::uint8_t& byte : bytes) {
        byte = static_cast<std::uint8_t>(value);
        value >>= 8U;
    }
}

constexpr std::uint64_t line_limit = (std::uint64_t{1} << 40U) - 2;  // what 5 bytes hold

}  // namespace

std::size_t Replay_check::home(const crypto::Uid& uid) const {
    // A multiplicative hash of the 7 bytes, mapped onto the table by its high
    // bits (the table's size is not a power of two; below 2^32 slots the
    // product fits).
    const std::uint64_t hash = load(uid) * 0x9E3779B97F4A7C15ULL;
    const std::uint64_t slots = slots_.size();
    if (slots >= (std::uint64_t{1} << 32U)) {
        return static_cast<std::size_t>(hash % slots);
    }
    return static_cast<std::size_t>(((hash >> 32U) * slots) >> 32U);
}

Replay_check::Slot& Replay_check::find(const crypto::Uid& uid) {
    std::size_t i = home(uid);
    for (;;) {
        Slot& slot = slots_[i];
        if (load(slot.line) == 0 || slot.uid == uid) {
            return slot;
        }
        i = i + 1 == slots_.size() ? 0 : i + 1;
    }
}

void Replay_check::grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(std::max<std::size_t>(16, old.size() + old.size() / 2), Slot{});
    slots_.shrink_to_fit();
    for (const Slot& slot : old) {
        if (load(slot.line) != 0) {
            find(slot.uid) = slot;
        }
    }
}

std::optional<std::size_t> Replay_check::check(bool valid, const std::optional<crypto::Uid>& uid,
                                               const std::optional<std::uint32_t>& counter,
                                               std::size_t line) {
    if (!valid || !uid || !counter) {
        return std::nullopt;
    }
    if ((size_ + 1) * 100 > slots_.size() * 85) {
        grow();
    }
    Slot& slot = find(*uid);
    if (load(slot.line) != 0 && *counter <= load(slot.counter)) {
        return static_cast<std::size_t>(load(slot.line) - 1);
    }
    if (load(slot.line) == 0) {
        slot.uid = *uid;
        ++size_;
    }
    store(slot.counter, *counter);
    store(slot.line, std::min<std::uint64_t>(line, line_limit) + 1);
    return std::nullopt;
}
