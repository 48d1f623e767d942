/*
 * Talks to smart cards through PC/SC: lists the readers, exchanges APDUs with a card, and watches
 * readers for cards put on them. The calls that establish a context, connect, list, transmit and
 * wait go through finished_within, which gives up on them after a bound. What such a call reads
 * and writes lives in a struct held by shared_ptr on both sides, and its results are read only
 * once finished_within has returned true. On false, a caller that already has a Context abandons
 * it before throwing, so that no destructor waits behind the blocked call.
 */
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/common/inputs.hpp"
#include "core/common/usage_error.hpp"
#include "core/tag/card_link.hpp"

namespace {

std::string pcsc_error(LONG code) {
    return pcsc_stringify_error(code);
}

std::string seconds_text(std::chrono::seconds bound) {
    return std::to_string(bound.count()) + " s";
}

// Whether work came back within the bound. pcsc-lite's calls wait for
// pcscd, and pcscd for the card, without end, and one in flight cannot be
// cancelled (SCardCancel does not reach SCardTransmit): work runs on a
// thread of its own, sharing everything it touches, so that one that does
// not come back in time can be left behind, blocked, until the process ends.
bool finished_within(std::function<void()> work, std::chrono::seconds bound) {
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    // Held by the caller and the thread alike: a thread that outlasts the wait still has a mutex
    // to lock and a flag to set after this function has returned.
    const auto done = std::make_shared<Done>();
    try {
        std::thread([work = std::move(work), done]() noexcept {
            try {
                work();
                // The flag is set under the mutex after work has returned, so a caller that sees
                // it also sees everything work wrote.
                const std::lock_guard lock(done->mutex);
                done->done = true;
            } catch (...) {
                return;  // a lock that failed: the wait runs out and says so
            }
            done->changed.notify_one();
        }).detach();
    } catch (const std::system_error& error) {
        throw Usage_error(std::string("reader: cannot start a thread for PC/SC: ") + error.what());
    }
    std::unique_lock lock(done->mutex);
    // The predicate covers a thread that finishes before the wait begins, whose notification
    // nobody hears, as well as spurious wakeups. On false, work may still be running and writing,
    // so the caller must leave the shared results alone.
    return done->changed.wait_for(lock, bound, [&done] { return done->done; });
}

// Owns one PC/SC context and releases it once, which is why it can be neither copied nor moved.
// Threads get the bare handle from get(), not a reference to this object, which they may outlive.
class Context {
public:
    explicit Context(std::chrono::seconds bound) {
        struct Made {
            SCARDCONTEXT context = 0;
            LONG result = SCARD_F_UNKNOWN_ERROR;
        };
        // On the heap because a late SCardEstablishContext still writes its handle here, when the
        // constructor has long since thrown.
        const auto made = std::make_shared<Made>();
        if (!finished_within(
                [made] {
                    made->result =
                        SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &made->context);
                },
                bound)) {
            throw Usage_error("reader: pcscd did not answer within " + seconds_text(bound));
        }
        if (made->result != SCARD_S_SUCCESS) {
            throw Usage_error("reader: cannot reach pcscd (is it running?): " +
                              pcsc_error(made->result));
        }
        context_ = made->context;
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    Context(Context&&) = delete;
    Context& operator=(Context&&) = delete;
    // A context with a call stuck in it is left as it is: releasing it would
    // wait behind that call.
    ~Context() {
        if (!abandoned_) {
            SCardReleaseContext(context_);
        }
    }
    [[nodiscard]] SCARDCONTEXT get() const { return context_; }
    // To be called before the exception for a timed-out call is thrown: unwinding destroys the
    // Context, and its destructor looks at this flag.
    void abandon() { abandoned_ = true; }

private:
    SCARDCONTEXT context_ = 0;
    bool abandoned_ = false;
};

// The command as messages show it: its header and length, never its data.
std::string command_text(crypto::Byte_view apdu) {
    return upper_hex(apdu.first(std::min<std::size_t>(apdu.size(), 5))) + "...";
}

// An answer holds at most 256 bytes of data and the status word.
constexpr std::size_t longest_answer = 258;

// One APDU and its answer, shared with the thread that sends it.
struct Exchange {
    // A copy of the command's bytes: the caller's view may be gone while a thread left behind is
    // still sending them.
    std::vector<std::uint8_t> apdu;
    std::vector<std::uint8_t> answer = std::vector<std::uint8_t>(longest_answer);
    // Goes in as the room in answer and comes back as the length received, so it must start equal
    // to the size of answer.
    DWORD size = longest_answer;
    LONG result = SCARD_F_UNKNOWN_ERROR;
};

// Turns a finished exchange into the answer's bytes, status word included, or throws. It moves the
// buffer out of exchange, so it can be called once for each exchange.
std::vector<std::uint8_t> checked_answer(crypto::Byte_view apdu, Exchange& exchange) {
    if (exchange.result == SCARD_E_INSUFFICIENT_BUFFER) {
        throw Usage_error("the card's answer to " + command_text(apdu) + " is longer than " +
                          std::to_string(longest_answer) + " bytes");
    }
    if (exchange.result != SCARD_S_SUCCESS) {
        throw Usage_error("the card did not answer " + command_text(apdu) + ": " +
                          pcsc_error(exchange.result));
    }
    if (exchange.size < 2 || exchange.size > longest_answer) {
        throw Usage_error("the card's answer to " + command_text(apdu) + " is " +
                          std::to_string(exchange.size) + " bytes, no status word");
    }
    // The buffer was allocated at full length: an answer of nothing but a status word has size 2,
    // and the other 256 bytes are cut off here.
    exchange.answer.resize(exchange.size);
    return std::move(exchange.answer);
}

// A connection to the card on one reader. A single command that times out ends its use: stuck_
// stays set, later transmits throw without reaching the card, and the destructor neither
// disconnects nor releases the context.
class Pcsc_card final : public Card_link {
public:
    // The bound applies to the context and to the connection separately, so construction can take
    // up to twice as long. If it throws, ~Pcsc_card does not run, but the destructor of context_
    // does.
    Pcsc_card(const std::string& reader, std::chrono::seconds bound)
        : context_(bound), bound_(bound) {
        struct Connected {
            SCARDHANDLE card = 0;
            DWORD protocol = 0;
            LONG result = SCARD_F_UNKNOWN_ERROR;
        };
        const auto connected = std::make_shared<Connected>();
        if (!finished_within(
                [connected, context = context_.get(), reader] {
                    connected->result = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED,
                                                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                                     &connected->card, &connected->protocol);
                },
                bound)) {
            context_.abandon();
            throw Usage_error(SDM_INPUT(reader) ": the card on \"" + printable_text(reader) +
                              "\" did not answer within " + seconds_text(bound));
        }
        if (connected->result != SCARD_S_SUCCESS) {
            throw Usage_error(SDM_INPUT(reader) ": no card on \"" + printable_text(reader) +
                              "\": " + pcsc_error(connected->result));
        }
        card_ = connected->card;
        // The two protocols offered above are T=0 and T=1, so what is not T=0 is T=1. The header
        // is copied, and the sending thread gets a copy of its own.
        send_pci_ = connected->protocol == SCARD_PROTOCOL_T0 ? *SCARD_PCI_T0 : *SCARD_PCI_T1;
    }
    Pcsc_card(const Pcsc_card&) = delete;
    Pcsc_card& operator=(const Pcsc_card&) = delete;
    Pcsc_card(Pcsc_card&&) = delete;
    Pcsc_card& operator=(Pcsc_card&&) = delete;
    ~Pcsc_card() override {
        if (!stuck_) {
            // The card is left as it is, neither reset nor powered down. This runs before context_
            // is destroyed, so the handle is given up while its context still exists.
            SCardDisconnect(card_, SCARD_LEAVE_CARD);
        }
    }

    std::vector<std::uint8_t> transmit(crypto::Byte_view apdu) override {
        if (stuck_) {
            throw Usage_error("the card did not answer " + command_text(apdu) +
                              ": it still holds a command it never answered");
        }
        const auto exchange = std::make_shared<Exchange>();
        exchange->apdu.assign(apdu.begin(), apdu.end());
        if (!finished_within(
                [exchange, card = card_, pci = send_pci_] {
                    exchange->result =
                        SCardTransmit(card, &pci, exchange->apdu.data(),
                                      static_cast<DWORD>(exchange->apdu.size()), nullptr,
                                      exchange->answer.data(), &exchange->size);
                },
                bound_)) {
            // Both marks come before the throw: stuck_ keeps the destructor from disconnecting,
            // and abandon() keeps the context from being released, either of which could wait for
            // the command in flight.
            stuck_ = true;
            context_.abandon();
            throw Usage_error("the card did not answer " + command_text(apdu) + " within " +
                              seconds_text(bound_));
        }
        return checked_answer(apdu, *exchange);
    }

private:
    Context context_;
    std::chrono::seconds bound_;
    SCARDHANDLE card_ = 0;
    SCARD_IO_REQUEST send_pci_{};
    bool stuck_ = false;
};

// The reader names as PC/SC gives them: a list of strings, each ended by a
// NUL, the list by another.
struct Listed {
    LONG result = SCARD_F_UNKNOWN_ERROR;
    std::vector<char> names;
};

// Asks twice, first for the size and then for the names. A failure of either call is left in
// result for the caller to judge, with names empty.
void list_readers(SCARDCONTEXT context, Listed& listed) {
    DWORD size = 0;
    listed.result = SCardListReaders(context, nullptr, nullptr, &size);
    if (listed.result != SCARD_S_SUCCESS) {
        return;
    }
    listed.names.resize(size);
    listed.result = SCardListReaders(context, nullptr, listed.names.data(), &size);
    // Cut to what the second call wrote, which may be less than the first one announced if a
    // reader went away in between.
    listed.names.resize(
        listed.result == SCARD_S_SUCCESS ? std::min<std::size_t>(size, listed.names.size()) : 0);
}

// The states of the watched readers, shared with the thread that asks
// pcscd: the names live as long as the states that point at them.
struct Watched {
    std::vector<std::string> names;
    std::vector<SCARD_READERSTATE> states;
    LONG result = SCARD_F_UNKNOWN_ERROR;
};

// Reports each card put on the watched readers once. ask() refreshes the states, update() queues
// readers in arrived_ whose card has not been reported, and untold() hands them out one at a time.
class Pcsc_watch final : public Card_watch {
public:
    Pcsc_watch(const std::vector<std::string>& readers, std::chrono::seconds bound)
        : context_(bound),
          bound_(bound),
          watched_(std::make_shared<Watched>()),
          told_(readers.size(), false) {
        // The names are copied before any pointer to them is taken, and the vector must not change
        // afterwards: a reallocation would leave szReader dangling.
        watched_->names = readers;
        watched_->states.resize(readers.size());
        for (std::size_t i = 0; i < readers.size(); ++i) {
            watched_->states[i].szReader = watched_->names[i].c_str();
            watched_->states[i].dwCurrentState = SCARD_STATE_UNAWARE;
        }
        // With the states still unaware, PC/SC answers at once with the present ones, so cards
        // already lying on a reader are queued as arrivals.
        ask(std::chrono::milliseconds(0));
    }

    // Gives the reader's position in the list passed at construction. Cards queued by an earlier
    // look come first, without waiting. An empty result does not mean that wait has run out: a
    // card taken away also ends the wait.
    std::optional<std::size_t> next_card(std::chrono::milliseconds wait) override {
        if (const std::optional<std::size_t> arrived = untold()) {
            return arrived;
        }
        ask(wait);
        return untold();
    }

private:
    // The readers' states, waiting up to wait for one to change.
    void ask(std::chrono::milliseconds wait) {
        // The thread holds this pointer rather than this object, so states and names outlast a
        // Pcsc_watch destroyed while the call is blocked.
        const std::shared_ptr<Watched> watched = watched_;
        const auto waited = static_cast<DWORD>(wait.count());
        if (!finished_within(
                [watched, context = context_.get(), waited] {
                    watched->result =
                        SCardGetStatusChange(context, waited, watched->states.data(),
                                             static_cast<DWORD>(watched->states.size()));
                },
                bound_ + std::chrono::duration_cast<std::chrono::seconds>(wait))) {
            context_.abandon();
            throw Usage_error("reader: pcscd did not answer within " + seconds_text(bound_));
        }
        // Nothing changed in the time given, which is a normal end: the states and told_ stay as
        // they were.
        if (watched->result == SCARD_E_TIMEOUT) {
            return;
        }
        if (watched->result == SCARD_E_UNKNOWN_READER) {
            throw Usage_error(SDM_INPUT(
                reader) ": PC/SC lists no reader of a name given "
                        "(sdm-vector readers lists them)");
        }
        if (watched->result != SCARD_S_SUCCESS) {
            throw Usage_error("reader: waiting for a card: " + pcsc_error(watched->result));
        }
        for (std::size_t i = 0; i < watched->states.size(); ++i) {
            update(i, watched->states[i]);
        }
    }

    void update(std::size_t i, SCARD_READERSTATE& state) {
        const DWORD now = state.dwEventState;
        if ((now & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) != 0) {
            throw Usage_error(SDM_INPUT(reader) ": \"" + printable_text(watched_->names[i]) +
                              "\" is not a reader PC/SC has (sdm-vector readers lists them)");
        }
        // pcsc-lite counts a reader's card events in the upper 16 bits: a
        // card taken off and another put on between two looks is a new one.
        const bool swapped = (now >> 16U) != (state.dwCurrentState >> 16U) &&
                             state.dwCurrentState != SCARD_STATE_UNAWARE;
        // A mute card, one that does not answer a reset, counts as no card. For a swap, take event
        // counts going from 2 to 4 with a card present both times: told_ is cleared, and the new
        // card is queued below.
        if ((now & SCARD_STATE_PRESENT) == 0 || (now & SCARD_STATE_MUTE) != 0 || swapped) {
            told_[i] = false;
        }
        const bool present = (now & SCARD_STATE_PRESENT) != 0 && (now & SCARD_STATE_MUTE) == 0;
        if (present && !told_[i]) {
            arrived_.push_back(i);
        }
        // The state just seen becomes the one the next call compares with, so that it waits for a
        // further change. The event count in the upper bits must stay, as the swap test reads it.
        state.dwCurrentState = now & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    }

    std::optional<std::size_t> untold() {
        while (!arrived_.empty()) {
            const std::size_t i = arrived_.front();
            arrived_.erase(arrived_.begin());
            if (!told_[i]) {
                // Marked when handed out, so a card that stays on its reader is not reported again
                // until update() clears the mark.
                told_[i] = true;
                return i;
            }
        }
        return std::nullopt;
    }

    Context context_;
    std::chrono::seconds bound_;
    std::shared_ptr<Watched> watched_;
    // Indexed like the readers given, as are the entries of arrived_: true once the card now on
    // that reader has been returned by next_card.
    std::vector<bool> told_;
    std::vector<std::size_t> arrived_;
};

}  // namespace

// A constant that asks nothing of pcscd: true does not mean that the daemon runs or that a reader
// is attached.
bool pcsc_available() {
    return true;
}

std::vector<std::string> pcsc_readers(std::chrono::seconds timeout) {
    Context context(timeout);
    const auto listed = std::make_shared<Listed>();
    if (!finished_within([listed, c = context.get()] { list_readers(c, *listed); }, timeout)) {
        context.abandon();
        throw Usage_error("readers: pcscd did not answer within " + seconds_text(timeout));
    }
    // Having no reader attached is an ordinary answer, an empty list, and not an error.
    if (listed->result == SCARD_E_NO_READERS_AVAILABLE) {
        return {};
    }
    if (listed->result != SCARD_S_SUCCESS) {
        throw Usage_error("readers: " + pcsc_error(listed->result));
    }
    std::vector<std::string> out;
    const std::vector<char>& names = listed->names;
    // The bytes "A", NUL, "B", NUL, NUL give A and B: the empty string at the end stops the loop.
    // A list without its final NUL ends at the end of the buffer instead.
    for (auto at = names.begin(); at != names.end() && *at != '\0';) {
        const auto end = std::find(at, names.end(), '\0');
        out.emplace_back(at, end);
        at = end == names.end() ? end : end + 1;
    }
    return out;
}

// The link comes back already connected: a reader without a card, or one that does not answer in
// time, throws here and not at the first transmit.
std::unique_ptr<Card_link> pcsc_connect(const std::string& reader, std::chrono::seconds timeout) {
    return std::make_unique<Pcsc_card>(reader, timeout);
}

std::unique_ptr<Card_watch> pcsc_watch(const std::vector<std::string>& readers,
                                       std::chrono::seconds timeout) {
    return std::make_unique<Pcsc_watch>(readers, timeout);
}
