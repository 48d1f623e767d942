#pragma once

// An NTAG 424 DNA of software: one APDU in, its answer out, as the tag
// gives it. The ISO commands (SelectFile, ReadBinary, UpdateBinary) and the
// native ones wrapped in ISO 7816 (CLA 90): GetVersion,
// AuthenticateEV2First and NonFirst, GetFileSettings, ChangeFileSettings,
// ReadData, WriteData, GetFileCounters, ChangeKey, GetKeyVersion,
// SetConfiguration, GetCardUID, Read_Sig, each in the communication mode
// and under the access rights the data sheet gives, and failures with its
// status words. A read of the NDEF file with SDM on mirrors the UID,
// counter, card data, file data and MAC where its settings say; the counter
// rises on the first read after any other command, and the reads that
// follow it directly are of the same mirrored file.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/tag/tag_state.hpp"
#include "crypto/secure_session.hpp"
#include "crypto/types.hpp"

class Soft_tag {
public:
    explicit Soft_tag(Tag_state& state) : state_(state) {}

    // The answer to one command APDU, its status word last.
    std::vector<std::uint8_t> answer(crypto::Byte_view apdu);
    // Whether the state changed since the last call: it is then to be
    // saved before the answer goes out.
    bool take_changed();
    // The field went off: selection and session end.
    void reset();

private:
    struct Command;
    using Answer = std::vector<std::uint8_t>;
    Answer iso_command(const Command& command);
    Answer native_command(const Command& command);
    bool starts_a_session(const Command& command) const;
    bool surplus(const Command& command, std::size_t header, std::uint8_t mode) const;
    std::optional<Answer> refused_request(const Command& command, std::size_t header,
                                          std::uint8_t mode);
    Answer select_file(const Command& command);
    Answer read_binary(const Command& command);
    Answer update_binary(const Command& command);
    Answer get_version(const Command& command);
    Answer authenticate_first(const Command& command, bool first);
    Answer authenticate_last(const Command& command);
    struct Pending;
    Answer authenticate_non_first(const Command& command, const crypto::Aes_cipher& key,
                                  const Pending& pending);
    Answer authenticate_lrp_last(const Command& command, const Pending& pending);
    Answer authenticated(std::uint8_t key_no, bool refused, crypto::Byte_view reply);
    Answer get_file_settings(const Command& command);
    Answer change_file_settings(const Command& command);
    Answer read_data(const Command& command);
    Answer write_data(const Command& command);
    Answer get_file_counters(const Command& command);
    Answer change_key(const Command& command);
    Answer get_card_uid(const Command& command);
    Answer read_sig(const Command& command);
    Answer get_key_version(const Command& command);
    Answer set_configuration(const Command& command);
    Answer configure(std::uint8_t option, crypto::Byte_view data);
    Answer switch_to_lrp();
    Answer version_part_3();
    void count_authentication(std::uint8_t key_no, bool succeeded);

    // The NDEF file's bytes as a read shows them: mirrored when SDM is on
    // and the read is not authenticated.
    enum class Read_kind : std::uint8_t { none, iso, native };
    std::optional<std::vector<std::uint8_t>> file_as_read(Tag_file& file, Read_kind kind);
    std::vector<std::uint8_t> mirrored(const Tag_file& file) const;
    // The file a command names, or (file null) the answer refusing it.
    struct Addressed {
        Tag_file* file = nullptr;
        Answer refused;
    };
    Addressed addressed_file(const Command& command, std::size_t header);
    // The access rights that let a data command in, from its file's settings.
    struct Rights {
        std::array<std::uint8_t, 2> keys;  // each: free, a key, or F (none)
        std::uint8_t keyed_mode;           // the CommMode where the session holds one
        std::uint8_t sdm_read;             // SDMFileRead, for a read without a session
    };
    struct Granted {
        Tag_file* file = nullptr;
        std::uint8_t mode = 0;
        Answer refused;  // with file null
    };
    Granted granted_file(const Command& command, std::size_t header,
                         Rights (*rights_of)(const File_settings&));
    Addressed short_id_file(const Command& command);
    struct Iso_access {
        Tag_file* file = nullptr;
        std::size_t offset = 0;  // from P1 P2
        Answer refused;          // with file null
    };
    Iso_access iso_granted_file(const Command& command, std::uint8_t (*right)(const File_settings&),
                                bool sdm_read_counts);
    bool may(std::uint8_t key) const;     // the access right's key: free, or the session's
    bool by_key(std::uint8_t key) const;  // the session's key
    Answer session_answer(std::uint8_t mode, crypto::Byte_view data);
    std::optional<crypto::Secret_bytes> session_data(const Command& command, std::size_t header,
                                                     std::uint8_t mode);
    Answer failed(std::uint16_t status);

    Tag_state& state_;
    // The PICC level (the MF) at first, or the application.
    bool application_selected_ = false;
    Tag_file* selected_file_ = nullptr;
    std::optional<crypto::Secure_session> session_;
    // Between the two parts of an authentication.
    struct Pending {
        std::uint8_t key_no = 0;
        crypto::Block rnd_b{};
        bool first = true;
        crypto::Lrp_capabilities pcd_capabilities{};  // LRP: what the reader sent
    };
    std::optional<Pending> pending_;
    // GetVersion's three parts; in a session, their data for the MAC of the
    // last.
    int version_part_ = 0;
    std::vector<std::uint8_t> version_data_;
    // The last unauthenticated read of a file with SDM on: the reads that
    // follow it directly, of its kind and file, are of the same image.
    Read_kind last_read_ = Read_kind::none;
    const Tag_file* read_file_ = nullptr;
    std::vector<std::uint8_t> read_image_;
    bool read_goes_on_ = false;  // set by a read this command
    bool changed_ = false;
};
