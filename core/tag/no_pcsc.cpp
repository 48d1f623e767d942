/*
 * Takes the place of the card link in a build without PC/SC: pcsc_available answers false, and
 * listing, connecting or watching throws one and the same Usage_error.
 */
#include "core/common/usage_error.hpp"
#include "core/tag/card_link.hpp"

namespace {

// [[noreturn]] lets the functions below end without returning a value.
[[noreturn]] void no_pcsc() {
    throw Usage_error("reader: this build has no PC/SC (libpcsclite-dev was not found)");
}

}  // namespace

bool pcsc_available() {
    return false;
}

std::vector<std::string> pcsc_readers(std::chrono::seconds /*timeout*/) {
    no_pcsc();
}

std::unique_ptr<Card_link> pcsc_connect(const std::string& /*reader*/,
                                        std::chrono::seconds /*timeout*/) {
    no_pcsc();
}

std::unique_ptr<Card_watch> pcsc_watch(const std::vector<std::string>& /*readers*/,
                                       std::chrono::seconds /*timeout*/) {
    no_pcsc();
}
