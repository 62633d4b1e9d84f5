#include "benchmark/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <string_view>

namespace matbench {

namespace {

inline constexpr int EXIT_INTERRUPTED = 1;

struct SignalMessage {
    int signal;
    std::string_view text;
};

constexpr SignalMessage INTERRUPTIONS[] = {
    {SIGINT, "matbench: interrupted by SIGINT\n"},
    {SIGTERM, "matbench: terminated by SIGTERM\n"},
};

constexpr SignalMessage FATAL_SIGNALS[] = {
    {SIGSEGV, "matbench: fatal signal SIGSEGV\n"}, {SIGILL, "matbench: fatal signal SIGILL\n"},
    {SIGFPE, "matbench: fatal signal SIGFPE\n"},   {SIGQUIT, "matbench: fatal signal SIGQUIT\n"},
    {SIGABRT, "matbench: fatal signal SIGABRT\n"},
};

// Async-signal-safe: a table lookup and write(2).
template <std::size_t Count>
void write_message(const SignalMessage (&table)[Count], int signal) {
    for (const auto& entry : table) {
        if (entry.signal == signal) {
            static_cast<void>(::write(STDERR_FILENO, entry.text.data(), entry.text.size()));
        }
    }
}

extern "C" void end_on_interruption(int signal) {
    write_message(INTERRUPTIONS, signal);
    _exit(EXIT_INTERRUPTED);
}

// The handler was reset to the default on entry; the signal raised again is
// held until the handler returns and then ends the process by that default.
extern "C" void end_on_fatal_signal(int signal) {
    write_message(FATAL_SIGNALS, signal);
    raise(signal);
}

void install(int signal, void (*handler)(int), bool reset_on_entry) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = reset_on_entry ? static_cast<int>(SA_RESETHAND) : 0;
    sigfillset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

bool ignored_at_start(int signal) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

}  // namespace

void install_signal_handlers() {
    for (const auto& entry : INTERRUPTIONS) {
        if (entry.signal == SIGINT && ignored_at_start(SIGINT)) {
            continue;
        }
        install(entry.signal, end_on_interruption, false);
    }
    for (const auto& entry : FATAL_SIGNALS) {
        install(entry.signal, end_on_fatal_signal, true);
    }
    // A write past the file-size limit then fails with EFBIG, and the report
    // ends like any other failed write, instead of the process dying silently.
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace matbench
