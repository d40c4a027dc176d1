// SPDX-License-Identifier: MIT
// Reading the key from standard input. The key is the first line, and
// nothing after it, whatever kind of file standard input is: the next reader
// of the same file, pipe, socket or terminal starts just after the newline.
#pragma once

#include "fixed_text.hpp"
#include "key_file.hpp"
#include "visible_text.hpp"

#include <cstddef>
#include <string_view>
#include <termios.h>

namespace mk_vpn_key {

// The key text: the longest key and one byte more, enough to tell that a line
// is too long; the rest of a longer line is read but not kept.
using key_text = fixed_text<longest_key + 1>;

// How far a stream is read while looking for the end of the line: a regular
// file's size bounds it, but a device, an endless pipe or a terminal in
// packet mode would be read for ever. Far above any key, and read a byte a
// system call in a blink.
inline constexpr std::size_t stream_line_limit = std::size_t{64} * 1024;

struct input_line {
    key_text text;
    std::size_t size = 0; // the line's bytes, kept in text or not, without its end
    bool seen = false;    // whether anything was read, a lone newline included
    // Whether the line has an end, at a terminal the first of its line ends;
    // false for a last line without its newline.
    bool ended_by_newline = false;
    // At a terminal, the typed line that ended ended in other than a newline,
    // which no terminal echoes as a line break: a carriage return, which Enter
    // sends where the terminal passes it through and which moves the cursor
    // back but not down, or the terminal's own end-of-line character.
    bool ended_without_line_break = false;
    bool hung_up = false;    // the terminal was hung up before the newline
    bool over_limit = false; // no newline in the first stream_line_limit bytes
    // The line's bytes, kept or not, as UTF-8.
    utf8_tally utf8;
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
    // takes, only its length is known beyond what was read. An empty
    // datagram is an empty line, as a datagram socket never reads 0 bytes at
    // its peer's close; an empty sequenced packet reads as that close does,
    // the end of input.
    packets,
    // Everything else: one byte a read, which takes nothing past the newline
    // from any stream, up to stream_line_limit. At a terminal in canonical
    // mode, one read takes the one line that the terminal hands over, whole:
    // the line is what comes before its first line end, a newline, a carriage
    // return where the terminal passes it through, or the terminal's VEOL or
    // VEOL2.
    byte_stream,
};

struct input_description {
    input_kind kind = input_kind::byte_stream;
    // A read of 0 bytes from a terminal may not be the end of input, and a
    // carriage return may end its line.
    bool terminal = false;
    // A terminal's own side, which in canonical mode hands over one whole line
    // a read; not the controlling side of a pseudo-terminal, whose reads take
    // what the other side wrote, in no lines.
    bool hands_over_lines = false;
    // Packets that are datagrams: one of 0 bytes is a packet still.
    bool datagrams = false;
};

[[nodiscard]] input_description describe_input(int descriptor) noexcept;

// What isatty tells.
[[nodiscard]] bool is_a_terminal(int descriptor) noexcept;

// Canonical mode echoes a newline as a line break under ECHO or ECHONL;
// non-canonical mode under ECHO, unless ECHOCTL shows it as ^J.
[[nodiscard]] bool echoes_line_break(tcflag_t local_modes) noexcept;

// Takes the bytes of block up to the first newline into line, and returns how
// many bytes of block that was, the newline included.
std::size_t take_line_bytes(input_line &line, std::string_view block) noexcept;

// Reads the first line. Returns 0 or the error number.
[[nodiscard]] int read_input_line(int descriptor, input_description input,
                                  input_line &line) noexcept;

} // namespace mk_vpn_key
