#include "sdm-vector/commands/decode.hpp"

#include "codec/hex.hpp"
#include "core/read/read_report.hpp"

Command_output run_decode(const Decode_options& options) {
    Decoded decoded;
    decrypt_read(options, decoded);
    Command_output output;
    output.status = decoded.decrypted() ? 0 : 1;
    if (options.json) {
        output.text = decoded_json(decoded) + "\n";
        return output;
    }
    std::string& text = output.text;
    text = decoded.decrypted()
               ? "decrypted, not verified: without a MAC nothing shows where the read came "
                 "from\n"
               : "not decrypted: the card data tag is wrong\n";
    text += decoded.read.mode == Mode::aes ? "mode:       AES\n" : "mode:       LRP\n";
    if (decoded.picc_plain) {
        text += "card data:  decrypted " + hex_encode(*decoded.picc_plain) + "\n";
    }
    append_card_data_lines(text, decoded.check);
    append_file_data_lines(text, decoded.check, decoded.tamper);
    return output;
}
