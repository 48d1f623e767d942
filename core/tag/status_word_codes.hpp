#pragma once

// The status words an NTAG 424 DNA answers, by name, for the software tag
// that answers them and the table that tells their meanings. The ISO 7816-4
// commands (select, ReadBinary, UpdateBinary) answer a whole word; the native
// ones answer 91 and a code, the byte their response MAC covers.

#include <cstdint>

namespace tag_status {

inline constexpr std::uint16_t iso_ok = 0x9000;
inline constexpr std::uint16_t iso_wrong_length = 0x6700;
inline constexpr std::uint16_t iso_security = 0x6982;
inline constexpr std::uint16_t iso_conditions = 0x6985;
inline constexpr std::uint16_t iso_not_found = 0x6A82;
inline constexpr std::uint16_t iso_wrong_parameters = 0x6A86;
inline constexpr std::uint16_t iso_wrong_le = 0x6C00;
inline constexpr std::uint16_t iso_no_instruction = 0x6D00;
inline constexpr std::uint16_t iso_no_class = 0x6E00;

inline constexpr std::uint8_t native_class = 0x91;
inline constexpr std::uint8_t ok = 0x00;
inline constexpr std::uint8_t additional_frame = 0xAF;
inline constexpr std::uint8_t authentication_error = 0xAE;
inline constexpr std::uint8_t authentication_delay = 0xAD;
inline constexpr std::uint8_t permission_denied = 0x9D;
inline constexpr std::uint8_t parameter_error = 0x9E;
inline constexpr std::uint8_t length_error = 0x7E;
inline constexpr std::uint8_t command_aborted = 0xCA;
inline constexpr std::uint8_t boundary_error = 0xBE;
inline constexpr std::uint8_t integrity_error = 0x1E;
inline constexpr std::uint8_t illegal_command = 0x1C;
inline constexpr std::uint8_t memory_error = 0xEE;
inline constexpr std::uint8_t out_of_memory = 0x0E;
inline constexpr std::uint8_t file_not_found = 0xF0;
inline constexpr std::uint8_t no_such_key = 0x40;
inline constexpr std::uint8_t command_not_found = 0x0B;
inline constexpr std::uint8_t signature_ok = 0x90;  // Read_Sig's answer, as cards give it

// The whole word of a native code: 91AE for authentication_error.
constexpr std::uint16_t native(std::uint8_t code) {
    return static_cast<std::uint16_t>(native_class << 8U | code);
}

// The whole words the reader side waits for.
inline constexpr std::uint16_t native_ok = native(ok);
inline constexpr std::uint16_t native_signature_ok = native(signature_ok);
inline constexpr std::uint16_t native_additional_frame = native(additional_frame);
inline constexpr std::uint16_t native_permission_denied = native(permission_denied);
inline constexpr std::uint16_t native_authentication_error = native(authentication_error);
inline constexpr std::uint16_t native_integrity_error = native(integrity_error);

}  // namespace tag_status
