// SPDX-License-Identifier: MIT
#pragma once

// The key is the first line of standard input, however long, and nothing
// after it, whatever kind of file standard input is: the next reader of the
// same file, pipe, socket or terminal starts just after the newline.

#include "fixed_text.hpp"
#include "key_file.hpp"

#include <cstddef>
#include <string_view>
#include <termios.h>

namespace mk_vpn_key {

// The key line: the longest key and one byte more, enough to tell that a line
// is too long; the rest of a longer line is read but not kept.
using key_line = fixed_text<longest_key + 1>;

struct first_line {
    key_line text;
    bool seen = false;             // whether anything was read, a lone newline included
    bool ended_by_newline = false; // false for a last line without its newline
};

enum class input_kind {
    // Read in blocks, then the offset is set back to just after the newline.
    seekable_file,
    // One read returns at most one line.
    canonical_terminal,
    // A read may return 0 before the user is done typing (stty min 0): each
    // read waits for a byte first, and takes only one.
    non_canonical_terminal,
    // Peeked up to the newline, then exactly that much is taken.
    stream_socket,
    // A datagram or sequenced-packet socket: the first packet is the line up
    // to its first newline, or all of it. The rest of the packet cannot be
    // given back.
    packets,
    // A pipe or FIFO: copied with tee(2), which takes nothing out of it, up
    // to the newline, then exactly that much is taken. Packet mode (O_DIRECT)
    // shows only on the pipe's write end; a read that returns less than the
    // copy held has met the end of a packet, and that first packet is the line.
    pipe,
    // A character device or anything else: byte by byte.
    byte_stream,
};

struct input_description {
    input_kind kind = input_kind::byte_stream;
    // A terminal that echoes a typed newline as a line break, so that the
    // cursor leaves the prompt's line once the key is typed.
    bool echoes_line_break = false;
};

[[nodiscard]] input_description describe_input(int descriptor) noexcept;

// What isatty tells.
[[nodiscard]] bool is_a_terminal(int descriptor) noexcept;

// Canonical mode echoes a newline as a line break under ECHO or ECHONL;
// non-canonical mode under ECHO, unless ECHOCTL shows it as ^J.
[[nodiscard]] bool echoes_line_break(tcflag_t local_modes) noexcept;

[[nodiscard]] constexpr bool is_terminal(input_kind kind) noexcept {
    return kind == input_kind::canonical_terminal || kind == input_kind::non_canonical_terminal;
}

// Takes the bytes of block up to the first newline into line, and returns how
// many bytes of block that was, the newline included.
std::size_t take_line_bytes(first_line &line, std::string_view block) noexcept;

// Reads the first line. Returns 0 or the error number.
[[nodiscard]] int read_first_line(int descriptor, input_kind kind, first_line &line) noexcept;

} // namespace mk_vpn_key
