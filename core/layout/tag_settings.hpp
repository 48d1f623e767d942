#pragma once

// The tag's side of a layout: the NDEF file an NTAG 424 DNA holds (its
// length, one URI record) and the settings of that file (file 2) that make
// it mirror its values and MAC, as ChangeFileSettings takes them and
// GetFileSettings answers them:
//   FileOption (bit 6 SDM on, bits 1-0 communication mode), AccessRights (2),
//   then with SDM on: SDMOptions (bit 7 UID, 6 SDMReadCtr, 5 SDMReadCtrLimit,
//   4 SDMENCFileData, 0 ASCII), SDMAccessRights (2: F<<4 | CtrRet, then
//   MetaRead<<4 | FileRead), and the 3-byte offsets, least significant byte
//   first, each only where it applies: UIDOffset and SDMReadCtrOffset
//   (MetaRead free), PICCDataOffset (MetaRead a key), SDMMACInputOffset,
//   SDMENCOffset and SDMENCLength (file data encrypted), SDMMACOffset
//   (FileRead a key), SDMReadCtrLimit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/inputs.hpp"

// A key number of an access right: 0 to 4, free (E) or none (F).
inline constexpr std::uint8_t key_free = 0xE;
inline constexpr std::uint8_t key_none = 0xF;

struct File_settings {
    bool sdm = true;
    std::uint8_t comm_mode = 0;  // 0 plain, 1 MAC, 3 full
    // ReadWrite<<4 | Change, then Read<<4 | Write: read free, the rest key 0.
    std::uint8_t access[2] = {0x00, 0xE0};
    bool uid_mirror = false;
    bool ctr_mirror = false;
    bool ctr_limit_on = false;
    bool enc_file_data = false;
    bool ascii = true;
    std::uint8_t sdm_rfu = 0xF;  // the high nibble of SDMAccessRights
    std::uint8_t ctr_ret = 1;
    std::uint8_t meta_read = 2;
    std::uint8_t file_read = 1;
    std::optional<std::uint32_t> uid_offset;
    std::optional<std::uint32_t> ctr_offset;
    std::optional<std::uint32_t> picc_offset;
    std::optional<std::uint32_t> mac_input_offset;
    std::optional<std::uint32_t> enc_offset;
    std::optional<std::uint32_t> enc_length;
    std::optional<std::uint32_t> mac_offset;
    std::optional<std::uint32_t> ctr_limit;
};

// The ChangeFileSettings data of file 2 (without the file number).
std::vector<std::uint8_t> change_file_settings_data(const File_settings& settings);

// A GetFileSettings answer: the file's type and size before the same fields.
struct Read_back_settings {
    std::optional<std::uint8_t> file_type;
    std::optional<std::uint32_t> file_size;
    File_settings settings;
};
// The settings in the bytes; a Usage_error naming where (too short, a field
// missing, bytes left over) otherwise.
Read_back_settings parse_change_file_settings(std::string_view where,
                                              const std::vector<std::uint8_t>& data);
Read_back_settings parse_get_file_settings(std::string_view where,
                                           const std::vector<std::uint8_t>& data);

// What the tag writes at each mirror, in file offsets.
struct Mirror {
    const char* name = "";  // uid, read_ctr, picc_data, enc, mac
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};
std::vector<Mirror> mirrors_of(const File_settings& settings, Mode mode);

// Where the NDEF file's content and its URL's text (after the URI prefix
// code) stand, in file offsets: what the tag's mirrors and MAC input must
// lie in for a back-end, which sees only the URL, to check a read.
struct Ndef_extent {
    std::uint32_t content_length = 0;  // NLEN and the record
    std::uint32_t text_begin = 0;
    std::uint32_t text_end = 0;
};

// Each rule of the settings that is broken, as a sentence naming the rule and
// the offsets; empty when they hold. ndef is where the NDEF file's content
// and URL stand, when known.
std::vector<std::string> broken_rules(const File_settings& settings, Mode mode,
                                      std::uint32_t file_size, std::optional<Ndef_extent> ndef);

// The NDEF file of one URI record: its 2-byte NLEN, the record (short when
// its payload fits in 255 bytes) with the URI identifier code of the longest
// prefix it has.
struct Ndef_file {
    std::vector<std::uint8_t> bytes;
    std::size_t text_at = 0;  // where the URI's text after its prefix starts in the file
    std::string prefix;       // what the identifier code stands for
};
Ndef_file ndef_uri_file(std::string_view url);
// The URI an NDEF file holds (the prefix expanded), where its text after the
// prefix starts, and the length of the content; a Usage_error naming where
// when it holds no single URI record.
struct Ndef_uri {
    std::string url;
    std::size_t text_at = 0;
    std::size_t prefix_size = 0;
    std::uint32_t content_length = 0;  // NLEN and the record
};
Ndef_uri parse_ndef_uri(std::string_view where, const std::vector<std::uint8_t>& file);
