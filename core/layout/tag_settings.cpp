/*
 * Translates file settings between their byte form and File_settings, checks them against the
 * rules for mirrored URLs, and writes or parses the NDEF file that holds such a URL. Parsing and
 * writing both ask present() which offsets exist, so what one writes the other can read.
 * mirrors_of turns the offsets into named ranges, which the checks compare with each other, with
 * the file and with the URL's text. Bytes that cannot be parsed throw Usage_error, whereas broken
 * rules are collected as sentences so that a caller can show them together.
 */
#include "core/layout/tag_settings.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/common/usage_error.hpp"

namespace {

// Three bytes, lowest first: 0x143 is written as 43 01 00. An empty value is written as zeros, so
// the length of the data depends on present() alone and the parser finds each later field in its
// place.
void put_offset(std::vector<std::uint8_t>& out, const std::optional<std::uint32_t>& value) {
    const std::uint32_t v = value.value_or(0);
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
}

// Which offsets the options and access rights call for, in the order they
// stand.
struct Present {
    // enc stands for two fields, the offset and the length. present() fills this struct by
    // position, so a change of order here has to be made there too.
    bool uid, ctr, picc, mac_input, enc, mac, limit;
};

// Reads the option bits and access rights, so these must be set before the call. The meta read
// right picks one form: free allows the plain UID and counter offsets, a key 0 to 4 gives the card
// data offset instead, and other values give neither. A file read key brings the MAC input and MAC
// offsets, and is needed for encrypted data as well.
Present present(const File_settings& s) {
    const bool meta_free = s.meta_read == key_free;
    const bool meta_key = s.meta_read <= 4;
    const bool file_key = s.file_read <= 4;
    return {s.uid_mirror && meta_free,
            s.ctr_mirror && meta_free,
            meta_key,
            file_key,
            s.enc_file_data && file_key,
            file_key,
            s.ctr_limit_on};
}

// A cursor over the data that checks the length before each read, so a short input ends in an
// error naming the field. It keeps a reference to the vector, which has to outlive it.
class Reader {
public:
    Reader(std::string_view where, const std::vector<std::uint8_t>& data)
        : where_(where), data_(data) {}

    std::uint8_t byte(const char* field) {
        need(1, field);
        return data_[at_++];
    }
    std::uint32_t offset(const char* field) {
        need(3, field);
        // Lowest byte first, the reverse of put_offset: 43 01 00 gives 0x143 (323).
        const std::uint32_t v = data_[at_] | (data_[at_ + 1] << 8) | (data_[at_ + 2] << 16);
        at_ += 3;
        return v;
    }
    // Called once the last field is read, so that surplus bytes are refused instead of ignored.
    // With answer set, exactly two bytes may remain, and only if they form a success status word.
    void finish(bool answer = false) const {
        if (at_ == data_.size()) {
            return;
        }
        const std::size_t left = data_.size() - at_;
        // A tag's answer pasted with the status word that ended it.
        const std::string last = left >= 2 ? upper_hex({&data_[data_.size() - 2], 2}) : "";
        if (answer && left == 2 && success_status_word(last)) {
            return;
        }
        throw Usage_error(std::string(where_) + ": " + std::to_string(left) +
                          " bytes after the last field (" + std::to_string(at_) +
                          " bytes hold the settings)" + (answer ? status_word_hint(last) : ""));
    }

private:
    // The message counts bytes from 1 and names where the field would begin: with 5 bytes of data
    // and 3 already read, a three-byte offset fails at byte 4.
    void need(std::size_t n, const char* field) const {
        if (at_ + n > data_.size()) {
            throw Usage_error(std::string(where_) + ": ends before " + field + " (byte " +
                              std::to_string(at_ + 1) + ")");
        }
    }

    std::string_view where_;
    const std::vector<std::uint8_t>& data_;
    std::size_t at_ = 0;
};

// The options and access rights come first because they decide which offsets follow; nothing in
// the data itself marks an offset as absent.
void read_sdm_fields(Reader& in, File_settings& s) {
    const std::uint8_t options = in.byte("SDMOptions");
    s.uid_mirror = (options & 0x80) != 0;
    s.ctr_mirror = (options & 0x40) != 0;
    s.ctr_limit_on = (options & 0x20) != 0;
    s.enc_file_data = (options & 0x10) != 0;
    s.ascii = (options & 0x01) != 0;
    const std::uint8_t first = in.byte("SDMAccessRights");
    const std::uint8_t second = in.byte("SDMAccessRights");
    // Each byte holds two rights of four bits. F1 21 gives sdm_rfu F, ctr_ret 1, meta_read 2 and
    // file_read 1, so the card data, MAC input and MAC offsets follow.
    s.sdm_rfu = first >> 4;
    s.ctr_ret = first & 0x0F;
    s.meta_read = second >> 4;
    s.file_read = second & 0x0F;
    const Present p = present(s);
    // A field that is not called for stays empty and uses up no bytes. The rest of the file relies
    // on this and tests the optionals instead of the option bits.
    const auto take = [&in](bool here, std::optional<std::uint32_t>& field, const char* name) {
        if (here) {
            field = in.offset(name);
        }
    };
    // The order of these calls is the order of the bytes, and must match the table in
    // change_file_settings_data.
    take(p.uid, s.uid_offset, "UIDOffset");
    take(p.ctr, s.ctr_offset, "SDMReadCtrOffset");
    take(p.picc, s.picc_offset, "PICCDataOffset");
    take(p.mac_input, s.mac_input_offset, "SDMMACInputOffset");
    take(p.enc, s.enc_offset, "SDMENCOffset");
    take(p.enc, s.enc_length, "SDMENCLength");
    take(p.mac, s.mac_offset, "SDMMACOffset");
    take(p.limit, s.ctr_limit, "SDMReadCtrLimit");
}

// The part both formats share. It stops before the SDM fields because a GetFileSettings answer has
// the file size in between.
void read_settings(Reader& in, File_settings& s) {
    const std::uint8_t option = in.byte("FileOption");
    s.sdm = (option & 0x40) != 0;
    s.comm_mode = option & 0x03;
    s.access[0] = in.byte("AccessRights");
    s.access[1] = in.byte("AccessRights");
}

}  // namespace

// The reverse of parse_change_file_settings. Without SDM the data ends after three bytes. With a
// free meta read, the UID and counter mirrored and a file read key, it has 6 bytes and four
// offsets, 18 in all.
std::vector<std::uint8_t> change_file_settings_data(const File_settings& s) {
    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>((s.sdm ? 0x40 : 0) | (s.comm_mode & 0x03)));
    out.push_back(s.access[0]);
    out.push_back(s.access[1]);
    if (!s.sdm) {
        return out;
    }
    out.push_back(static_cast<std::uint8_t>((s.uid_mirror ? 0x80 : 0) | (s.ctr_mirror ? 0x40 : 0) |
                                            (s.ctr_limit_on ? 0x20 : 0) |
                                            (s.enc_file_data ? 0x10 : 0) | (s.ascii ? 0x01 : 0)));
    out.push_back(static_cast<std::uint8_t>(s.sdm_rfu << 4 | (s.ctr_ret & 0x0F)));
    out.push_back(static_cast<std::uint8_t>(s.meta_read << 4 | (s.file_read & 0x0F)));
    const Present p = present(s);
    // Pairs each field with its condition, in the order read_sdm_fields takes them. SDMENCOffset
    // and SDMENCLength share one condition, so neither is written without the other.
    const std::array<std::pair<bool, const std::optional<std::uint32_t>*>, 8> fields{{
        {p.uid, &s.uid_offset},
        {p.ctr, &s.ctr_offset},
        {p.picc, &s.picc_offset},
        {p.mac_input, &s.mac_input_offset},
        {p.enc, &s.enc_offset},
        {p.enc, &s.enc_length},
        {p.mac, &s.mac_offset},
        {p.limit, &s.ctr_limit},
    }};
    for (const auto& [here, field] : fields) {
        if (here) {
            put_offset(out, *field);
        }
    }
    return out;
}

// ChangeFileSettings data carries no file size, so none is set here and callers have to supply
// their own.
Read_back_settings parse_change_file_settings(std::string_view where,
                                              const std::vector<std::uint8_t>& data) {
    Read_back_settings out;
    Reader in(where, data);
    read_settings(in, out.settings);
    if (out.settings.sdm) {
        read_sdm_fields(in, out.settings);
    }
    in.finish();
    return out;
}

// The file type comes first and the file size stands between the access rights and the SDM fields,
// so the steps here cannot be reordered. A success status word may follow the settings.
Read_back_settings parse_get_file_settings(std::string_view where,
                                           const std::vector<std::uint8_t>& data) {
    Read_back_settings out;
    Reader in(where, data);
    out.file_type = in.byte("FileType");
    read_settings(in, out.settings);
    out.file_size = in.offset("FileSize");
    if (out.settings.sdm) {
        read_sdm_fields(in, out.settings);
    }
    in.finish(true);
    return out;
}

// Lengths are in characters of the file. The names are more than labels: template_of picks the
// placeholder by them and treats a name it does not know as the MAC, so a new or renamed mirror
// has to be added there as well. With SDM off there are no mirrors, even if offsets are set.
std::vector<Mirror> mirrors_of(const File_settings& s, Mode mode) {
    std::vector<Mirror> out;
    if (!s.sdm) {
        return out;
    }
    if (s.uid_offset) {
        out.push_back({"uid", *s.uid_offset, 14});
    }
    if (s.ctr_offset) {
        out.push_back({"read_ctr", *s.ctr_offset, 6});
    }
    if (s.picc_offset) {
        out.push_back({"picc_data", *s.picc_offset, mode == Mode::aes ? 32U : 48U});
    }
    if (s.enc_offset && s.enc_length) {
        out.push_back({"enc", *s.enc_offset, *s.enc_length});
    }
    if (s.mac_offset) {
        out.push_back({"mac", *s.mac_offset, 16});
    }
    return out;
}

namespace {

// Prints the low 24 bits, the size of an offset field, without leading zeros. The test for shift 0
// keeps one digit for zero. The decimal follows only where it differs from the hex digit: 9 gives
// 0x9, 67 gives 0x43 (67).
std::string hex_offset(std::uint32_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "0x";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned d = (value >> shift) & 0xF;
        if (d != 0 || started || shift == 0) {
            out += digits[d];
            started = true;
        }
    }
    return out + (value < 10 ? "" : " (" + std::to_string(value) + ")");
}

void mirror_rules(const File_settings& s, Mode mode, std::uint32_t file_size,
                  std::vector<std::string>& out) {
    const std::vector<Mirror> mirrors = mirrors_of(s, mode);
    for (const Mirror& m : mirrors) {
        // Added in 64 bits so that a large offset cannot wrap round to a small sum. A mirror may
        // end exactly at the end of the file: offset 224 with 32 characters fits 256 bytes.
        if (std::uint64_t{m.offset} + m.length > file_size) {
            out.push_back(std::string("every mirror inside the file: ") + m.name + " at " +
                          hex_offset(m.offset) + ", " + std::to_string(m.length) +
                          " characters, ends past the file's " + std::to_string(file_size) +
                          " bytes");
        }
    }
    for (std::size_t i = 0; i < mirrors.size(); ++i) {
        // Starting at i + 1 compares each pair once and no mirror with itself.
        for (std::size_t j = i + 1; j < mirrors.size(); ++j) {
            const Mirror& a = mirrors[i];
            const Mirror& b = mirrors[j];
            // Ranges that only touch do not overlap: a mirror at 32 with 32 characters ends where
            // one at 64 begins, and 64 < 64 is false.
            if (a.offset < b.offset + b.length && b.offset < a.offset + a.length) {
                out.push_back(std::string("no two mirrors overlap: ") + a.name + " at " +
                              hex_offset(a.offset) + " (" + std::to_string(a.length) +
                              " characters) and " + b.name + " at " + hex_offset(b.offset) + " (" +
                              std::to_string(b.length) + ")");
            }
        }
    }
}

void option_rules(const File_settings& s, std::vector<std::string>& out) {
    const std::uint8_t read = s.access[1] >> 4;
    const std::uint8_t write = s.access[1] & 0x0F;
    const std::uint8_t read_write = s.access[0] >> 4;
    // ReadWrite being free also lets a phone read the file, so this rule is broken only when
    // neither right is free. The next rule refuses a free ReadWrite on other grounds, and settings
    // that pass both therefore have Read itself free.
    if (read != key_free && read_write != key_free) {
        out.push_back(
            "the file read free: a phone reads the NDEF file without a key, so AccessRights' Read "
            "(the high nibble of the second byte) is E; it is " +
            std::string(1, "0123456789ABCDEF"[read]) +
            (s.access[0] == 0xE0 ? " (are the two bytes swapped?)" : ""));
    }
    // With the bytes 00 E0, Read is E while Write and ReadWrite are 0, and both rules pass.
    // Swapped to E0 00, ReadWrite becomes E and this message asks about the order.
    if (write == key_free || read_write == key_free) {
        out.push_back(
            "the file written only with a key: AccessRights' Write (the low nibble of the second "
            "byte) and ReadWrite (the high nibble of the first) are not E, or anyone can change "
            "the URL" +
            std::string(s.access[0] == 0xE0 ? " (are the two bytes swapped?)" : ""));
    }
    if (!s.ascii) {
        out.push_back("ASCII encoding on: bit 0 of SDMOptions must be 1");
    }
    if (s.meta_read == key_free && !s.uid_mirror && !s.ctr_mirror) {
        out.push_back(
            "something to mirror: the meta read access is free, but SDMOptions mirrors neither "
            "the UID nor the counter");
    }
    if (s.meta_read <= 4 && !s.uid_mirror && !s.ctr_mirror) {
        out.push_back(
            "card data holds something: PICCDataOffset is set, but SDMOptions mirrors neither "
            "the UID nor the counter");
    }
    for (const auto& [key, name] :
         {std::pair{s.meta_read, "SDMMetaRead"}, std::pair{s.file_read, "SDMFileRead"},
          std::pair{s.ctr_ret, "SDMCtrRet"}}) {
        // Reports the values 5 to D, which are neither a key number nor one of the two special
        // values.
        if (key > 4 && key != key_free && key != key_none) {
            out.push_back(std::string("a key number 0 to 4, E (free) or F (none): ") + name +
                          " is " + hex_offset(key));
        }
    }
    if (s.file_read == key_free) {
        out.push_back("a key for the MAC: SDMFileRead is E (free), which no tag takes");
    }
    // file_read > 4 covers both free and none, since either leaves the tag without a key for the
    // MAC.
    if (s.enc_file_data && (!s.uid_mirror || !s.ctr_mirror || s.file_read > 4)) {
        out.push_back(
            "encrypted file data only with the UID and the counter mirrored and a MAC: "
            "SDMENCFileData is on without them");
    }
}

// Each check needs the offsets it compares, so those that are absent are passed over. Equal
// offsets are allowed: the MAC input may start right at the encrypted data or at the MAC.
void offset_rules(const File_settings& s, std::vector<std::string>& out) {
    if (s.mac_input_offset && s.mac_offset && *s.mac_input_offset > *s.mac_offset) {
        out.push_back("SDMMACInputOffset <= SDMMACOffset: " + hex_offset(*s.mac_input_offset) +
                      " is after " + hex_offset(*s.mac_offset));
    }
    if (!s.enc_offset || !s.enc_length) {
        return;
    }
    if (s.mac_input_offset && *s.mac_input_offset > *s.enc_offset) {
        out.push_back("SDMMACInputOffset <= SDMENCOffset: " + hex_offset(*s.mac_input_offset) +
                      " is after " + hex_offset(*s.enc_offset));
    }
    // The encrypted data may run right up to the MAC: 0x40 + 0x40 against a MAC at 0x80 passes.
    if (s.mac_offset && std::uint64_t{*s.enc_offset} + *s.enc_length > *s.mac_offset) {
        out.push_back("SDMENCOffset + SDMENCLength <= SDMMACOffset: " + hex_offset(*s.enc_offset) +
                      " + " + hex_offset(*s.enc_length) + " is past " + hex_offset(*s.mac_offset));
    }
    // Zero has a test of its own because 0 % 32 is 0 and would pass as a multiple.
    if (*s.enc_length == 0 || *s.enc_length % 32 != 0) {
        out.push_back("SDMENCLength a multiple of 32: it is " + hex_offset(*s.enc_length));
    }
}

// The phone hands the back-end the URL alone: NLEN, the record's header and
// the URI identifier code before it, and whatever follows the record, are
// never part of a read.
void url_rules(const File_settings& s, Mode mode, const Ndef_extent& ndef,
               std::vector<std::string>& out) {
    const std::string text = "the URL's text, from " + hex_offset(ndef.text_begin) + " up to " +
                             hex_offset(ndef.text_end) + " of the file";
    for (const Mirror& m : mirrors_of(s, mode)) {
        // text_end is exclusive, so a mirror may end on it. With text from 7 up to 59, a mirror of
        // 32 characters fits at 27 but not at 28.
        if (m.offset < ndef.text_begin || std::uint64_t{m.offset} + m.length > ndef.text_end) {
            out.push_back(std::string("every mirror inside the URL: ") + m.name + " at " +
                          hex_offset(m.offset) + ", " + std::to_string(m.length) +
                          " characters, lies outside " + text);
        }
    }
    if (s.mac_input_offset &&
        (*s.mac_input_offset < ndef.text_begin || *s.mac_input_offset > ndef.text_end)) {
        out.push_back("the MAC input inside the URL: SDMMACInputOffset " +
                      hex_offset(*s.mac_input_offset) + " lies outside " + text);
    }
}

}  // namespace

// With SDM off there are no mirrors to judge and the answer is empty, whatever the access rights.
// The order of the checks matters to layout_of, which shows the user only the first sentence.
std::vector<std::string> broken_rules(const File_settings& s, Mode mode, std::uint32_t file_size,
                                      std::optional<Ndef_extent> ndef) {
    std::vector<std::string> out;
    if (!s.sdm) {
        return out;
    }
    option_rules(s, out);
    offset_rules(s, out);
    mirror_rules(s, mode, file_size, out);
    // content_length includes the two NLEN bytes, so it compares directly with the size of the
    // file.
    if (ndef && ndef->content_length > file_size) {
        out.push_back("the URL and record fit the file: they take " +
                      std::to_string(ndef->content_length) + " bytes of the file's " +
                      std::to_string(file_size));
    }
    if (ndef) {
        url_rules(s, mode, *ndef, out);
    }
    if (s.ctr_limit_on && !s.ctr_mirror) {
        out.push_back(
            "a read counter limit counts reads: SDMReadCtrLimit is on, SDMReadCtr is off");
    }
    return out;
}

namespace {

// The URI identifier codes of the NFC Forum's URI record type.
constexpr std::array<const char*, 36> uri_prefixes{"",
                                                   "http://www.",
                                                   "https://www.",
                                                   "http://",
                                                   "https://",
                                                   "tel:",
                                                   "mailto:",
                                                   "ftp://anonymous:anonymous@",
                                                   "ftp://ftp.",
                                                   "ftps://",
                                                   "sftp://",
                                                   "smb://",
                                                   "nfs://",
                                                   "ftp://",
                                                   "dav://",
                                                   "news:",
                                                   "telnet://",
                                                   "imap:",
                                                   "rtsp://",
                                                   "urn:",
                                                   "pop:",
                                                   "sip:",
                                                   "sips:",
                                                   "tftp:",
                                                   "btspp://",
                                                   "btl2cap://",
                                                   "btgoep://",
                                                   "tcpobex://",
                                                   "irdaobex://",
                                                   "file://",
                                                   "urn:epc:id:",
                                                   "urn:epc:tag:",
                                                   "urn:epc:pat:",
                                                   "urn:epc:raw:",
                                                   "urn:epc:",
                                                   "urn:nfc:"};

}  // namespace

// Builds the file in the form parse_ndef_uri reads back: NLEN, one record header, the type U, the
// code of a shortened prefix and the rest of the URL.
Ndef_file ndef_uri_file(std::string_view url) {
    std::size_t code = 0;
    for (std::size_t i = 1; i < uri_prefixes.size(); ++i) {
        const std::string_view prefix = uri_prefixes[i];
        // The longest matching prefix wins, wherever it stands in the table: a URL starting
        // urn:epc:id: also matches urn: and urn:epc:, but gets code 30. If none matches, code 0
        // with its empty prefix keeps the URL whole.
        if (url.starts_with(prefix) &&
            prefix.size() > std::string_view(uri_prefixes[code]).size()) {
            code = i;
        }
    }
    Ndef_file out;
    out.prefix = uri_prefixes[code];
    const std::string_view text = url.substr(out.prefix.size());
    // The payload counts the identifier code as well as the text, so 254 characters are the most a
    // short record holds. They give a payload of 255 and a record of 259 bytes, written as NLEN 01
    // 03.
    const std::size_t payload = 1 + text.size();
    const bool short_record = payload <= 0xFF;
    const std::size_t record = (short_record ? 4 : 7) + payload;
    out.bytes.reserve(2 + record);
    // NLEN is written high byte first, unlike the offsets in the settings, and does not count its
    // own two bytes.
    out.bytes.push_back(static_cast<std::uint8_t>(record >> 8));
    out.bytes.push_back(static_cast<std::uint8_t>(record));
    out.bytes.push_back(short_record ? 0xD1 : 0xC1);  // MB ME (SR) TNF well-known
    out.bytes.push_back(0x01);                        // type length
    if (short_record) {
        out.bytes.push_back(static_cast<std::uint8_t>(payload));
    } else {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.bytes.push_back(static_cast<std::uint8_t>(payload >> shift));
        }
    }
    out.bytes.push_back('U');
    out.bytes.push_back(static_cast<std::uint8_t>(code));
    // The text begins at byte 7 of a short record and at byte 10 of a long one, whose length field
    // is three bytes wider.
    out.text_at = out.bytes.size();
    out.bytes.insert(out.bytes.end(), text.begin(), text.end());
    return out;
}

// Each check makes the reads after it possible, so their order matters: fail throws, and the code
// below it counts on not being reached.
Ndef_uri parse_ndef_uri(std::string_view where, const std::vector<std::uint8_t>& file) {
    const auto fail = [where](const std::string& why) {
        throw Usage_error(std::string(where) + ": " + why);
    };
    if (file.size() < 2) {
        fail("too short for its NLEN (2 bytes)");
    }
    const std::size_t nlen = std::size_t{file[0]} << 8 | file[1];
    // Bytes beyond NLEN are allowed, as in a dump of the whole file, and play no further part.
    if (file.size() < 2 + nlen) {
        fail("NLEN says " + std::to_string(nlen) + " bytes, the file holds " +
             std::to_string(file.size() - 2) + " after it");
    }
    // Five bytes is the shortest record: header, type length, payload length, type and identifier
    // code. From here on bytes 2 to 6 are known to exist.
    if (nlen < 5) {
        fail("NLEN " + std::to_string(nlen) + " is too short for a URI record");
    }
    const std::uint8_t header = file[2];
    const bool short_record = (header & 0x10) != 0;
    // The low three bits must name the well-known type, and bit 3 must be off because an ID length
    // field would shift what follows. The type itself is compared further down, once the width of
    // the length field is known.
    if ((header & 0x07) != 0x01 || (header & 0x08) != 0 || file[3] != 0x01) {
        fail("the record is not of the well-known type U (header " + upper_hex({&file[2], 2}) +
             ")");
    }
    std::size_t at = 4;
    std::size_t payload = 0;
    if (short_record) {
        payload = file[at++];
    } else {
        // A long record has four length bytes instead of one, so its shortest form is 8 bytes;
        // without this check the loop could read past the end.
        if (nlen < 8) {
            fail("NLEN " + std::to_string(nlen) + " is too short for a long URI record");
        }
        for (int i = 0; i < 4; ++i) {
            payload = payload << 8 | file[at++];
        }
    }
    // The record must end exactly where NLEN does, which rules out a second record. In a short
    // record with payload 53 the type is at 5, and 5 + 1 + 53 is 59, which fits NLEN 57.
    if (file[at] != 'U' || at + 1 + payload != 2 + nlen || payload == 0) {
        fail("it holds no single URI record filling NLEN " + std::to_string(nlen) + " bytes");
    }
    ++at;
    const std::uint8_t code = file[at++];
    if (code >= uri_prefixes.size()) {
        fail("URI identifier code " + upper_hex({&code, 1}) + " is none of 00 to 23");
    }
    Ndef_uri out;
    const std::string_view prefix = uri_prefixes[code];
    // The URL gets the prefix written out while the file has one byte for it, so both its size and
    // text_at are needed to turn a file offset into a place in the URL.
    out.prefix_size = prefix.size();
    out.text_at = at;
    out.url.assign(prefix);
    out.url.append(file.begin() + static_cast<std::ptrdiff_t>(at),
                   file.begin() + static_cast<std::ptrdiff_t>(2 + nlen));
    out.content_length = static_cast<std::uint32_t>(2 + nlen);
    return out;
}
