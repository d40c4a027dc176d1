// SPDX-License-Identifier: MIT
// The signal rule: the handled set, found once as the run starts, the handler
// that ends the run by the signal, and the hold over the key file's
// replacement.

#include "ending_signals.hpp"

#include "buffer_wiper.hpp"
#include "saved_registers.hpp"

#include <poll.h>
#include <unistd.h>

namespace mk_vpn_key {
namespace {

// Every signal number there is, for going through them all.
constexpr int highest_signal_number = NSIG - 1;

// All that the handler looks at, besides the buffers it wipes.
struct handler_state {
    volatile std::sig_atomic_t key_file_replaced = 0;
    // Filled before the first handler is set, and only read after.
    sigset_t handled{};
    std::string_view replaced_line;
};
// A signal handler can only find it here.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
handler_state interrupted_run;

// Whether the signal's default action would end the process, and a process
// can catch it: every signal but SIGKILL and SIGSTOP, those that are ignored
// or that stop or continue the process by default. The real-time ones are
// among them wherever the C library puts their range.
bool is_catchable_ending_signal(int signal) noexcept {
    // Only what is known not to end a run is left out, so that a signal this
    // list has not heard of counts as one that does.
    switch (signal) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
        return false;
    default:
        return signal > 0 && signal < NSIG;
    }
}

// Whether a write to descriptor goes through, or fails, without waiting: a
// full pipe, and a terminal stopped by Ctrl-S, would hold it.
bool takes_a_write_at_once(int descriptor) {
    pollfd output{descriptor, POLLOUT, 0};
    return poll(&output, 1, 0) > 0;
}

// The run still ends by the signal, so that its caller sees it, but an
// interrupt never leaves the user believing that the old key stands. The key
// goes first, from the buffers and from the registers that the kernel saved
// in this handler's frame; the handler itself never loads it, and no other
// handler runs on top of it to save its registers again. Every handled
// signal then gets its default action, but stays held back while the one
// line is written where standard error takes it at once, so that a second
// signal, waiting already or coming now, acts only after the line. Where the
// line would wait, as on a full pipe, nothing holds a second signal back: it
// ends the run at once, unsaid.
extern "C" void end_by_signal(int signal, siginfo_t * /*details*/, void *context) {
    wipe_live_buffers();
    static_cast<void>(clear_saved_vector_registers(context));
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int other = 1; other <= highest_signal_number; ++other) {
        if (sigismember(&interrupted_run.handled, other) == 1) {
            static_cast<void>(sigaction(other, &default_action, nullptr));
        }
    }
    if (interrupted_run.key_file_replaced != 0) {
        if (!takes_a_write_at_once(STDERR_FILENO)) {
            // What the caller blocked is not among them, and stays blocked.
            static_cast<void>(sigprocmask(SIG_UNBLOCK, &interrupted_run.handled, nullptr));
        }
        // Nothing more can be said should it fail.
        auto const line = interrupted_run.replaced_line;
        [[maybe_unused]] auto const written = write(STDERR_FILENO, line.data(), line.size());
    }
    static_cast<void>(sigprocmask(SIG_UNBLOCK, &interrupted_run.handled, nullptr));
    // The signal is let through with its default action: it acts now, unless
    // a second one that waited ended the run first.
    static_cast<void>(raise(signal));
}

} // namespace

void handle_ending_signals(std::string_view replaced_line) noexcept {
    sigset_t caller_blocks{};
    sigemptyset(&interrupted_run.handled);
    interrupted_run.replaced_line = replaced_line;
    if (sigprocmask(SIG_BLOCK, nullptr, &caller_blocks) != 0) {
        return;
    }
    for (int signal = 1; signal <= highest_signal_number; ++signal) {
        struct sigaction current = {};
        if (is_catchable_ending_signal(signal) && sigismember(&caller_blocks, signal) != 1 &&
            sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&interrupted_run.handled, signal);
        }
    }
    struct sigaction action = {};
    action.sa_sigaction = end_by_signal;
    action.sa_flags = static_cast<int>(SA_RESETHAND) | SA_SIGINFO;
    action.sa_mask = interrupted_run.handled;
    for (int signal = 1; signal <= highest_signal_number; ++signal) {
        if (sigismember(&interrupted_run.handled, signal) == 1) {
            static_cast<void>(sigaction(signal, &action, nullptr));
        }
    }
}

bool is_ending_signal_pending() noexcept {
    sigset_t pending{};
    if (sigpending(&pending) != 0) {
        return false;
    }
    for (int signal = 1; signal <= highest_signal_number; ++signal) {
        if (sigismember(&pending, signal) == 1 &&
            sigismember(&interrupted_run.handled, signal) == 1) {
            return true;
        }
    }
    return false;
}

void mark_key_file_replaced() noexcept {
    interrupted_run.key_file_replaced = 1;
}

} // namespace mk_vpn_key
