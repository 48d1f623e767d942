#include "core/common/interrupt.hpp"

#include <csignal>

#include <atomic>

namespace {

std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "the handler may only touch lock-free atomics");

struct sigaction previous_int {};
struct sigaction previous_term {};

extern "C" void on_signal(int signal) {
    received.store(signal, std::memory_order_relaxed);
}

}  // namespace

Interrupt_guard::Interrupt_guard() {
    received.store(0);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Writes go on after the handler; the second signal takes the default
    // action.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, &previous_int);
    sigaction(SIGTERM, &action, &previous_term);
}

Interrupt_guard::~Interrupt_guard() {
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGTERM, &previous_term, nullptr);
}

int interrupt_signal() {
    return received.load(std::memory_order_relaxed);
}

int interrupted_status(int signal) {
    return 128 + signal;
}

const char* signal_name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}
