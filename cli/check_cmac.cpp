#include "cli/check_cmac.hpp"

#include "crypto/card_data.hpp"
#include "crypto/session_keys.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

crypto::Cmac_verdict too_short(const char* what, std::size_t size, std::size_t needed) {
    return {false, crypto::Error{std::string(what) + " too short: " + std::to_string(size) +
                                 " bytes, " + std::to_string(needed) + " needed"}};
}

}  // namespace

crypto::Cmac_verdict check_cmac(crypto::Byte_view uid, crypto::Byte_view ctr,
                                crypto::Byte_view k2_cmac_key, crypto::Byte_view cmac) {
    if (uid.size() < crypto::uid_size) {
        return too_short("uid", uid.size(), crypto::uid_size);
    }
    if (ctr.size() < crypto::counter_size) {
        return too_short("ctr", ctr.size(), crypto::counter_size);
    }
    // SV2 for the session MAC key with both UID and read counter mirrored.
    crypto::Mirrored_values values{crypto::Uid{}, crypto::Counter_bytes{}};
    std::copy_n(uid.begin(), crypto::uid_size, values.uid->begin());
    std::copy_n(ctr.begin(), crypto::counter_size, values.counter->begin());
    const crypto::Block sv2 = crypto::session_vector(crypto::Session_purpose::mac, values);
    return crypto::Aes_cmac(k2_cmac_key, sv2, cmac);
}
