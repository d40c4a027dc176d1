// SPDX-License-Identifier: MIT
// The signals that end a run, and what the run does when one comes: which
// ones it handles, its handler, and the hold over the moment the new key
// file takes the old one's place.
#pragma once

#include <csignal>
#include <string_view>

namespace mk_vpn_key {

// Sets the handler of every catchable signal that would end the run. One the
// caller ignores, as after trap '' HUP, stays ignored; one the caller blocks
// never reaches the run, and is left alone. Which signals there are is found
// as the run starts: those the C library keeps for itself cannot be looked
// at, and are passed over. Once the key file is replaced, the handler writes
// replaced_line to standard error before the signal ends the run; the line
// is a literal's, which outlives the run.
void handle_ending_signals(std::string_view replaced_line) noexcept;

// Holds back every signal that can be held back for as long as it lives, so
// that an interrupt cannot strike between creating the new key file and
// renaming or removing it. Held-back signals act once it is gone.
class signal_hold {
  public:
    signal_hold() noexcept {
        sigset_t all{};
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &previous_);
    }
    ~signal_hold() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    signal_hold(signal_hold const &) = delete;
    signal_hold &operator=(signal_hold const &) = delete;
    signal_hold(signal_hold &&) = delete;
    signal_hold &operator=(signal_hold &&) = delete;

  private:
    sigset_t previous_{};
};

// Whether a signal is pending and handled: held back by a signal_hold, it
// ends the run once let go. An ignored one is held back too, but is dropped
// then, and one that the caller blocks is not handled, and stays blocked
// after the run.
[[nodiscard]] bool is_ending_signal_pending() noexcept;

// Tells the handler that the new key file is in place, while a signal_hold
// still holds the signals back, so that it can tell which way the run ends.
void mark_key_file_replaced() noexcept;

} // namespace mk_vpn_key
