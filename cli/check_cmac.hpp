#pragma once

#include "crypto/aes_decrypt_cmac.hpp"

// Builds the session vector SV2 for the SDM MAC key from the card's UID and
// read counter and asks the card cryptography whether cmac is the MAC the
// tag should have sent. Only the first 7 bytes of uid and the first 3 of ctr
// are used; shorter ones are an error.
crypto::Cmac_verdict check_cmac(crypto::Byte_view uid, crypto::Byte_view ctr,
                                crypto::Byte_view k2_cmac_key, crypto::Byte_view cmac);
