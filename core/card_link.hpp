#pragma once

// A card on a reader: APDUs out, answers in. PC/SC's readers (pcscd and
// libpcsclite) in a build that links it; in one that does not (the static
// sdm-vector, which hands these commands to sdm-vector-serve), every call
// says so.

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
    // The answer with its status word; Usage_error when the card is gone.
    virtual std::vector<std::uint8_t> transmit(crypto::Byte_view apdu) = 0;
};

// The readers PC/SC lists; Usage_error when pcscd cannot be reached.
std::vector<std::string> pcsc_readers();
// The card on the reader of that name.
std::unique_ptr<Card_link> pcsc_connect(const std::string& reader);
// Whether this build speaks PC/SC.
bool pcsc_available();
