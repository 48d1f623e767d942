#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <cstring>

#include "core/card_link.hpp"
#include "core/inputs.hpp"
#include "core/usage_error.hpp"

namespace {

std::string pcsc_error(LONG code) {
    return pcsc_stringify_error(code);
}

class Context {
public:
    Context() {
        const LONG result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
        if (result != SCARD_S_SUCCESS) {
            throw Usage_error("reader: cannot reach pcscd (is it running?): " + pcsc_error(result));
        }
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    Context(Context&&) = delete;
    Context& operator=(Context&&) = delete;
    ~Context() { SCardReleaseContext(context_); }
    [[nodiscard]] SCARDCONTEXT get() const { return context_; }

private:
    SCARDCONTEXT context_ = 0;
};

class Pcsc_card final : public Card_link {
public:
    explicit Pcsc_card(const std::string& reader) {
        DWORD protocol = 0;
        const LONG result = SCardConnect(context_.get(), reader.c_str(), SCARD_SHARE_SHARED,
                                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_, &protocol);
        if (result != SCARD_S_SUCCESS) {
            throw Usage_error(SDM_INPUT(reader) ": no card on \"" + printable_text(reader) +
                              "\": " + pcsc_error(result));
        }
        send_pci_ = protocol == SCARD_PROTOCOL_T0 ? *SCARD_PCI_T0 : *SCARD_PCI_T1;
    }
    Pcsc_card(const Pcsc_card&) = delete;
    Pcsc_card& operator=(const Pcsc_card&) = delete;
    Pcsc_card(Pcsc_card&&) = delete;
    Pcsc_card& operator=(Pcsc_card&&) = delete;
    ~Pcsc_card() override { SCardDisconnect(card_, SCARD_LEAVE_CARD); }

    std::vector<std::uint8_t> transmit(crypto::Byte_view apdu) override {
        std::vector<std::uint8_t> answer(258);
        DWORD size = static_cast<DWORD>(answer.size());
        const LONG result =
            SCardTransmit(card_, &send_pci_, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                          answer.data(), &size);
        if (result != SCARD_S_SUCCESS || size < 2) {
            throw Usage_error("reader: the card did not answer: " + pcsc_error(result));
        }
        answer.resize(size);
        return answer;
    }

private:
    Context context_;
    SCARDHANDLE card_ = 0;
    SCARD_IO_REQUEST send_pci_{};
};

}  // namespace

bool pcsc_available() {
    return true;
}

std::vector<std::string> pcsc_readers() {
    const Context context;
    DWORD size = 0;
    LONG result = SCardListReaders(context.get(), nullptr, nullptr, &size);
    if (result == SCARD_E_NO_READERS_AVAILABLE) {
        return {};
    }
    std::vector<char> names(size);
    result = SCardListReaders(context.get(), nullptr, names.data(), &size);
    if (result == SCARD_E_NO_READERS_AVAILABLE) {
        return {};
    }
    if (result != SCARD_S_SUCCESS) {
        throw Usage_error("readers: " + pcsc_error(result));
    }
    std::vector<std::string> out;
    for (const char* at = names.data(); *at != '\0'; at += std::strlen(at) + 1) {
        out.emplace_back(at);
    }
    return out;
}

std::unique_ptr<Card_link> pcsc_connect(const std::string& reader) {
    return std::make_unique<Pcsc_card>(reader);
}
