// SPDX-License-Identifier: MIT
#pragma once

// The key is the first line of standard input, and nothing after it, whatever
// kind of file standard input is: the next reader of the same file, pipe,
// socket or terminal starts just after the newline.

#include "fixed_text.hpp"
#include "key_file.hpp"
#include "visible_text.hpp"

#include <cstddef>
#include <string_view>
#include <termios.h>

namespace mk_vpn_key {

// The key line: the longest key and one byte more, enough to tell that a line
// is too long; the rest of a longer line is read but not kept.
using key_line = fixed_text<longest_key + 1>;

// How far a stream is read while looking for the end of the line: a regular
// file's size bounds it, but a device, an endless pipe or a terminal in
// packet mode would be read for ever. Far above any key, and read a byte a
// system call in a blink.
inline constexpr std::size_t stream_line_limit = std::size_t{64} * 1024;

struct first_line {
    key_line text;
    std::size_t size = 0;          // the line's bytes, kept in text or not, without its end
    bool seen = false;             // whether anything was read, a lone newline included
    bool ended_by_newline = false; // false for a last line without its newline
    // At a terminal that passes carriage returns through, Enter ends the line
    // with one, which moves the cursor back but not down.
    bool ended_by_carriage_return = false;
    bool hung_up = false;    // the terminal was hung up before the newline
    bool over_limit = false; // no newline in the first stream_line_limit bytes
    // The line's bytes, kept or not, as UTF-8.
    utf8_tally characters;
    // Of a packet longer than what one read takes, with no newline in what
    // was read, its whole length: its line may end in the part not read.
    std::size_t cut_packet_size = 0;
};

// The three ways of reading the line.
enum class input_kind {
    // A regular file that can seek: in blocks, then the offset is set back to
    // just after the newline.
    seekable_file,
    // A datagram or sequenced-packet socket: the first packet, whole, in one
    // read. The line is that packet up to its first newline, or all of it; the
    // rest of the packet cannot be given back. Of a packet longer than a read
    // takes, only its length is known beyond what was read.
    packets,
    // Everything else, terminals in any mode included: one byte a read, which
    // takes nothing past the newline from any stream, up to stream_line_limit.
    byte_stream,
};

struct input_description {
    input_kind kind = input_kind::byte_stream;
    // A read of 0 bytes from a terminal may not be the end of input, and a
    // carriage return may end its line.
    bool terminal = false;
};

[[nodiscard]] input_description describe_input(int descriptor) noexcept;

// What isatty tells.
[[nodiscard]] bool is_a_terminal(int descriptor) noexcept;

// Canonical mode echoes a newline as a line break under ECHO or ECHONL;
// non-canonical mode under ECHO, unless ECHOCTL shows it as ^J.
[[nodiscard]] bool echoes_line_break(tcflag_t local_modes) noexcept;

// Takes the bytes of block up to the first newline into line, and returns how
// many bytes of block that was, the newline included.
std::size_t take_line_bytes(first_line &line, std::string_view block) noexcept;

// Reads the first line. Returns 0 or the error number.
[[nodiscard]] int read_first_line(int descriptor, input_description input,
                                  first_line &line) noexcept;

} // namespace mk_vpn_key
