// SPDX-License-Identifier: MIT
#pragma once

// Runs the built tool on a pseudo-terminal of its own, as a user at a
// terminal runs it: what the screen shows, and what is left of the typing.

#include <optional>
#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

namespace mk_vpn_key::testing {

struct terminal_run {
    std::string shown_before_typing; // all the tool wrote before the line was typed
    std::string shown_after_typing;  // the echo of the line and all that followed
    std::string standard_error;      // when the terminal is hung up
    int exit_status = -1;
    // Bytes of typed input that the tool did not take, and a Ctrl-D that would
    // end the next reader's input counted as one; -1 once hung up.
    int left_for_next_reader = 0;
};

struct terminal_options {
    // NAME=value entries that come before all others.
    std::vector<std::string> environment;
    // Local modes taken off the terminal, as stty -icanon or -echo does, and
    // MIN and TIME for non-canonical mode.
    tcflag_t local_modes_off = 0;
    // Input modes taken off likewise, as stty -icrnl does.
    tcflag_t input_modes_off = 0;
    cc_t minimum = 1;
    cc_t time = 0;
    // The end-of-line character VEOL, as stty eol sets it.
    std::optional<cc_t> end_of_line;
    // Typed after a pause, as by a user who stops for a moment, once the tool
    // sleeps: a tool that spins never does.
    std::string typed_after_pause;
    // The local modes, MIN and TIME above set only in the pause, as by stty
    // from another window while the tool waits.
    bool modes_set_in_the_pause = false;
    // MIN changed to this in the pause, from the mode set before typing.
    std::optional<cc_t> minimum_set_in_the_pause;
    // As stty raw leaves it: non-canonical, MIN 1 and TIME 0, no signal
    // characters, no input or output processing, so that Enter sends a
    // carriage return; echo stays on.
    bool raw = false;
    // Instead of typing the rest, the terminal is hung up, as when its window
    // is closed. The tool ignores SIGHUP, as after trap '' HUP in its shell,
    // and its standard error is a pipe, so that its message can be read.
    bool hung_up_in_the_pause = false;
    // Opened in non-blocking mode, as a caller may hand it down.
    bool non_blocking = false;
    // Standard input a pipe that holds this; the terminal is only the output.
    std::optional<std::string> piped_input;
    // Put before the tool, such as strace to inject faults; an argument
    // "{terminal}" stands for the terminal's path.
    std::vector<std::string> wrapper;
};

// Runs the tool on a pseudo-terminal of its own, types typed once the expected
// prompt is on the screen, and reads the screen to the end.
terminal_run run_tool_on_terminal(std::string const &home, std::string_view expected_prompt,
                                  std::string_view typed, terminal_options const &terminal = {});

} // namespace mk_vpn_key::testing
