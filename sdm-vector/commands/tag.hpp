#pragma once

// sdm-vector tag: an NTAG 424 DNA of software, its state kept in a file:
// answering APDUs given one a line in hex on standard input (--stdio), or
// plugged into vsmartcard's virtual reader (--vpcd HOST:PORT), where PC/SC
// programs see it as a card on the reader "Virtual PCD 00 00". It says on
// standard error where it is plugged in, what the reader does with the
// field and why it stopped.

#include <optional>
#include <string>

struct Tag_options {
    std::optional<std::string> state;
    std::optional<std::string> uid;   // of a new tag; random when not given
    std::optional<std::string> vpcd;  // HOST:PORT, default 127.0.0.1:35963
    bool stdio = false;
    bool info = false;  // the UID and the originality public key, no secret
    bool json = false;
    bool verbose = false;  // each command and answer on standard error, no key
};

// 0 when its input ends, 128 + the signal when one stops it; Usage_error for
// options, a state file or a line it cannot take.
int run_tag(const Tag_options& options);
