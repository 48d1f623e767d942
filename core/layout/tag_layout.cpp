/*
 * Joins a tag's settings to the URL in its NDEF bytes, giving a URL template, the plain file data
 * and a corrected MAC input offset. read_back pairs the parsed settings with the URI, layout_of
 * screens the pair with broken_rules, and template_of then lays placeholders over the URL.
 * Positions come on two scales: file offsets, where the URI prefix is a single code byte, and
 * indexes into the expanded URL, where it is spelled out. Going from the first to the second
 * subtracts text_at and adds prefix_size. Bad options throw Usage_error, while template_of returns
 * its reason in the result.
 */
#include "core/layout/tag_layout.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "codec/hex.hpp"
#include "core/common/usage_error.hpp"
#include "core/layout/url_template.hpp"

std::vector<std::uint8_t> any_hex(std::string_view where, std::string_view text) {
    const Hex_decoded decoded = hex_decode(text);
    if (decoded.error) {
        throw Usage_error(std::string(where) + ": " + decoded.error->text);
    }
    return {decoded.bytes.begin(), decoded.bytes.end()};
}

// The loop tests for the last digit after inserting it, so 0 still gets one digit: 0x0 (0).
std::string number_words(std::uint32_t value) {
    static constexpr std::string_view digits = "0123456789ABCDEF";
    std::string hex;
    for (std::uint32_t x = value;; x >>= 4) {
        hex.insert(hex.begin(), digits[x & 0xF]);
        if (x < 16) {
            break;
        }
    }
    return "0x" + hex + " (" + std::to_string(value) + ")";
}

// uri is filled exactly when ndef is, because a failed parse throws; layout_of dereferences both
// on the strength of this.
Tag_read_back read_back(const Read_back_settings& settings,
                        std::optional<std::vector<std::uint8_t>> ndef, Mode mode) {
    Tag_read_back out;
    out.read_back = settings;
    out.mode = mode;
    out.ndef = std::move(ndef);
    if (out.ndef) {
        out.uri = parse_ndef_uri(SDM_INPUT(ndef), *out.ndef);
    }
    return out;
}

namespace {

// The end is exclusive. With text_at 7, a URL of 60 characters and a prefix of 8, the text covers
// file bytes 7 up to 59.
Ndef_extent extent_of(const Ndef_uri& uri) {
    return {uri.content_length, static_cast<std::uint32_t>(uri.text_at),
            static_cast<std::uint32_t>(uri.text_at + uri.url.size() - uri.prefix_size)};
}

// A tag may start its MAC input part way into a plain mirror or the card
// data; a template starts it only between placeholders.
std::optional<std::string> mac_input_inside_a_mirror(const File_settings& s, Mode mode) {
    const std::uint32_t at = *s.mac_input_offset;
    const std::vector<Mirror> mirrors = mirrors_of(s, mode);
    const auto inside = std::find_if(mirrors.begin(), mirrors.end(), [at](const Mirror& m) {
        // Both comparisons are strict, since a start on either edge of a mirror falls between
        // placeholders. For a mirror at 32 with 32 characters, 33 to 63 are inside, while 32 and
        // 64 are not.
        return at > m.offset && at < m.offset + m.length;
    });
    if (inside == mirrors.end()) {
        return std::nullopt;
    }
    const std::string_view name = inside->name;
    return "the MAC input starts inside " +
           std::string(name == "picc_data"  ? "the card data"
                       : name == "uid"      ? "the UID"
                       : name == "read_ctr" ? "the counter"
                                            : "a mirror") +
           ": SDMMACInputOffset " + number_words(at) + " lies inside " + inside->name + " at " +
           number_words(inside->offset) + ", " + std::to_string(inside->length) +
           " characters, and no template starts the MAC input inside a placeholder";
}

}  // namespace

// Without a URI the extent stays empty, and broken_rules then leaves out its checks of the content
// length and of the URL's text.
std::vector<std::string> rules_broken(const Tag_read_back& tag) {
    return broken_rules(tag.read_back.settings, tag.mode, tag.read_back.file_size.value_or(256),
                        tag.uri ? std::optional(extent_of(*tag.uri)) : std::nullopt);
}

Tag_template template_of(const File_settings& s, const Ndef_uri& uri, Mode mode) {
    const auto outside = [] {
        return Tag_template{std::nullopt, "a mirror lies outside the NDEF file's URL"};
    };
    struct Insert {
        std::size_t at;
        std::size_t length;
        std::string_view text;
    };
    std::vector<Insert> inserts;
    const std::size_t text_end = uri.text_at + uri.url.size() - uri.prefix_size;
    for (const Mirror& m : mirrors_of(s, mode)) {
        if (m.offset < uri.text_at || m.offset + std::size_t{m.length} > text_end) {
            return outside();
        }
        const std::string_view name = m.name;
        const Field field = name == "uid"         ? Field::uid
                            : name == "read_ctr"  ? Field::ctr
                            : name == "picc_data" ? Field::picc
                            : name == "enc"       ? Field::enc
                                                  : Field::mac;
        // The file offset becomes an index into the expanded URL: with text_at 7 and a prefix of 8
        // characters, offset 32 is index 33. The length is kept so that the sample characters
        // under the mirror can be skipped.
        inserts.push_back({m.offset - uri.text_at + uri.prefix_size, m.length, placeholder(field)});
    }
    // The start that needs no placeholder is the encrypted data if there is any, otherwise the
    // MAC.
    const std::optional<std::uint32_t> verify_start = s.enc_offset ? s.enc_offset : s.mac_offset;
    if (s.mac_input_offset && s.mac_input_offset != verify_start) {
        if (*s.mac_input_offset < uri.text_at || *s.mac_input_offset > text_end) {
            return outside();
        }
        if (std::optional<std::string> why = mac_input_inside_a_mirror(s, mode)) {
            return {std::nullopt, std::move(*why)};
        }
        // The length is 0 because {mac_start} only marks a position and replaces no characters of
        // the URL.
        inserts.push_back({*s.mac_input_offset - uri.text_at + uri.prefix_size, 0,
                           placeholder(Field::mac_start)});
    }
    // At equal positions the shorter goes first, which puts {mac_start} before a mirror starting
    // at the same place. In the other order the mirror would move the position past it, and the
    // loop below would report an overlap.
    std::sort(inserts.begin(), inserts.end(), [](const Insert& a, const Insert& b) {
        return a.at < b.at || (a.at == b.at && a.length < b.length);
    });
    std::string out;
    std::size_t at = 0;
    for (const Insert& insert : inserts) {
        // Here at is the end of the URL text already used up, so an insert that starts earlier
        // lies under the previous mirror. One that starts exactly there is fine and leaves no text
        // between the two placeholders.
        if (insert.at < at) {
            return {std::nullopt, "two mirrors overlap"};
        }
        out.append(uri.url, at, insert.at - at).append(insert.text);
        at = insert.at + insert.length;
    }
    out.append(uri.url, at);
    // The URL's own text may hold what a template cannot (a brace, say).
    std::string error;
    // 32 and 48 are the same widths mirrors_of gives the card data in each mode, so the two places
    // have to change together.
    if (!Url_template::parse(out, mode == Mode::aes ? 32 : 48, error)) {
        return {std::nullopt, "its URL is no template verify takes: " + error};
    }
    return {std::move(out), {}};
}

Tag_template template_of(const Tag_read_back& tag) {
    if (!tag.uri) {
        return {std::nullopt, "no NDEF file"};
    }
    return template_of(tag.read_back.settings, *tag.uri, tag.mode);
}

namespace {

// The layout of settings read back with the NDEF file they come with.
Tag_layout layout_of(const Tag_read_back& tag) {
    const File_settings& s = tag.read_back.settings;
    // The rules run before the template is built. They also keep the encrypted range inside the
    // URL's text, which the iterator arithmetic on the NDEF bytes below depends on. Only the first
    // broken rule is reported.
    const std::vector<std::string> broken = broken_rules(s, tag.mode, 256, extent_of(*tag.uri));
    if (!broken.empty()) {
        throw Usage_error(SDM_INPUT(file_settings) ": the settings break " + broken.front());
    }
    Tag_template tmpl = template_of(s, *tag.uri, tag.mode);
    if (!tmpl.text) {
        throw Usage_error(SDM_INPUT(ndef) ": " + tmpl.why);
    }
    Tag_layout out;
    out.url_template = std::move(*tmpl.text);
    if (s.enc_offset && s.enc_length) {
        const auto from = tag.ndef->begin() + *s.enc_offset;
        // SDMENCLength counts characters in the file, and half as many bytes are taken from the
        // start of the range: a length of 64 gives 32 bytes.
        out.file_data.emplace(from, from + *s.enc_length / 2);
    }
    return out;
}

}  // namespace

Tag_layout layout_of_tag(const std::vector<std::uint8_t>& change_file_settings,
                         const std::vector<std::uint8_t>& ndef, Mode mode) {
    return layout_of(read_back(
        parse_change_file_settings(SDM_INPUT(file_settings), change_file_settings), ndef, mode));
}

std::optional<Tag_layout> tag_layout_in(const std::optional<std::string>& file_settings,
                                        const std::optional<std::string>& ndef,
                                        const std::optional<std::string>& url_template,
                                        const std::optional<std::string>& mode) {
    // This comes first so that a template given alone is no error: the caller gets nothing and
    // goes on with its template.
    if (!file_settings && !ndef) {
        return std::nullopt;
    }
    if (!file_settings || !ndef) {
        throw Usage_error(
            ndef ? SDM_INPUT(ndef) ": needs " SDM_INPUT(file_settings) ", the tag's settings"
                 : SDM_INPUT(file_settings) ": needs " SDM_INPUT(ndef) ", the tag's NDEF file");
    }
    if (url_template) {
        throw Usage_error(SDM_INPUT(template) ": not with " SDM_INPUT(
            file_settings) " and " SDM_INPUT(ndef) ", which give it");
    }
    // A mode that decodes to nothing counts as AES, and that choice sets the width of the card
    // data in everything that follows.
    const Mode tag_mode = decode_mode(mode).value_or(Mode::aes);
    const Read_back_settings settings = parse_change_file_settings(
        SDM_INPUT(file_settings), any_hex(SDM_INPUT(file_settings), *file_settings));
    return layout_of(read_back(settings, any_hex(SDM_INPUT(ndef), *ndef), tag_mode));
}

std::optional<Mac_input_correction> mac_input_correction(const Tag_read_back& tag,
                                                         std::size_t url_start) {
    File_settings settings = tag.read_back.settings;
    if (!tag.uri || !settings.mac_input_offset) {
        return std::nullopt;
    }
    Mac_input_correction out;
    // This is template_of's conversion run backwards, from URL index to file offset: with text_at
    // 7 and a prefix of 8, character 40 of the URL is byte 39. The change goes into a copy of the
    // settings, so the tag passed in keeps its own offset.
    out.offset = static_cast<std::uint32_t>(tag.uri->text_at + url_start - tag.uri->prefix_size);
    out.was = *settings.mac_input_offset;
    settings.mac_input_offset = out.offset;
    out.file_settings = upper_hex(change_file_settings_data(settings));
    return out;
}
