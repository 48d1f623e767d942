#pragma once

// A card on a reader: APDUs out, answers in. PC/SC's readers (pcscd and
// libpcsclite) in a build that links it; in one that does not (the static
// sdm-vector, which hands these commands to sdm-vector-serve), every call
// says so. Each exchange with pcscd and the card has a bound: a card that
// stalls, or a pcscd that does not answer, is a Usage_error saying how long
// it was given, never a wait without end.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/types.hpp"

class Card_link {
public:
    Card_link() = default;
    Card_link(const Card_link&) = delete;
    Card_link& operator=(const Card_link&) = delete;
    Card_link(Card_link&&) = delete;
    Card_link& operator=(Card_link&&) = delete;
    virtual ~Card_link() = default;
    // The answer with its status word; Usage_error when the card is gone,
    // answers no status word or does not answer within the bound.
    virtual std::vector<std::uint8_t> transmit(crypto::Byte_view apdu) = 0;
};

// How long pcscd and a card are given for each exchange unless told: a
// tag's longest command (ChangeKey, WriteData) takes tens of milliseconds.
inline constexpr std::chrono::seconds default_card_timeout{5};

// The readers PC/SC lists; Usage_error when pcscd cannot be reached.
std::vector<std::string> pcsc_readers(std::chrono::seconds timeout = default_card_timeout);
// The card on the reader of that name, each exchange bounded by timeout.
std::unique_ptr<Card_link> pcsc_connect(const std::string& reader,
                                        std::chrono::seconds timeout = default_card_timeout);
// Card insertions on a set of readers (SCardGetStatusChange): each card
// that arrives is told once, and again only after it has left the reader.
// A card already on a reader when the watch begins counts as arrived.
class Card_watch {
public:
    Card_watch() = default;
    Card_watch(const Card_watch&) = delete;
    Card_watch& operator=(const Card_watch&) = delete;
    Card_watch(Card_watch&&) = delete;
    Card_watch& operator=(Card_watch&&) = delete;
    virtual ~Card_watch() = default;
    // The index of a reader a card arrived on, or nothing when none came
    // within wait; Usage_error when a reader goes away or pcscd does not
    // answer within the watch's bound.
    virtual std::optional<std::size_t> next_card(std::chrono::milliseconds wait) = 0;
};

// A watch of the readers of these names, each call bounded by timeout;
// Usage_error naming --reader when PC/SC lists no reader of a name.
std::unique_ptr<Card_watch> pcsc_watch(const std::vector<std::string>& readers,
                                       std::chrono::seconds timeout = default_card_timeout);
// Whether this build speaks PC/SC.
bool pcsc_available();
