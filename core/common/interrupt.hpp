#pragma once

// SIGINT and SIGTERM while a long command runs: the first one only sets a
// flag, which the command checks between whole lines of output, so that it
// stops with every line it wrote complete; a second one ends the process at
// once, as the default action does.

// Installs the handlers for as long as it lives.
class Interrupt_guard {
public:
    Interrupt_guard();
    Interrupt_guard(const Interrupt_guard&) = delete;
    Interrupt_guard& operator=(const Interrupt_guard&) = delete;
    Interrupt_guard(Interrupt_guard&&) = delete;
    Interrupt_guard& operator=(Interrupt_guard&&) = delete;
    ~Interrupt_guard();
};

// The signal that asked the command to stop, or 0.
int interrupt_signal();

// The exit status for a command stopped by the signal: 128 + its number.
int interrupted_status(int signal);
const char* signal_name(int signal);
