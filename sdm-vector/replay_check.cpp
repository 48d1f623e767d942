#include "sdm-vector/replay_check.hpp"

#include <numeric>

std::size_t Replay_check::Uid_hash::operator()(const crypto::Uid& uid) const {
    return std::accumulate(
        uid.begin(), uid.end(), std::size_t{1469598103934665603ULL},
        [](std::size_t h, std::uint8_t b) { return (h ^ b) * 1099511628211ULL; });
}

std::optional<std::size_t> Replay_check::check(bool valid, const std::optional<crypto::Uid>& uid,
                                               const std::optional<std::uint32_t>& counter,
                                               std::size_t line) {
    if (!valid || !uid || !counter) {
        return std::nullopt;
    }
    const auto [slot, first] = last_valid_.try_emplace(*uid, *counter, line);
    if (first) {
        return std::nullopt;
    }
    if (*counter <= slot->second.first) {
        return slot->second.second;
    }
    slot->second = {*counter, line};
    return std::nullopt;
}
