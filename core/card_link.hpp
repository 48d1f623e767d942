#pragma once

// A card on a reader: APDUs out, answers in. PC/SC's readers (pcscd and
// libpcsclite) in a build that links it; in one that does not (the static
// sdm-vector, which hands these commands to sdm-vector-serve), every call
// says so. Each exchange with pcscd and the card has a bound: a card that
// stalls, or a pcscd that does not answer, is a Usage_error saying how long
// it was given, never a wait without end.

#include <chrono>
#include <memory>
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
// Whether this build speaks PC/SC.
bool pcsc_available();
