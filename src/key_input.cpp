// SPDX-License-Identifier: MIT
// The reading of the first line of standard input, in the way that each
// kind of input allows.

#include "key_input.hpp"

#include "buffer_wiper.hpp"
#include "file_descriptor.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <poll.h>
#include <span>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace mk_vpn_key {
namespace {

// Big enough that a long line costs few system calls, small enough for the
// stack. Left uninitialised: only what a read filled is looked at. Cleared
// once read, as it holds the key and what came after it.
constexpr std::size_t block_size = 16384;
using block_buffer = std::array<char, block_size>;

// How long a wait at a terminal lasts before the tool reads again. In
// non-canonical mode with MIN above 1, poll tells that the terminal is ready
// only once MIN bytes are queued, where a one-byte read returns as soon as
// there is one; MIN may change while the tool waits, so no wait trusts poll
// alone, and a few reads a second cost nothing.
constexpr int terminal_wait_milliseconds = 100;

int read_seekable_file(int descriptor, input_line &line) noexcept {
    block_buffer block;
    buffer_wiper const block_wiper(block);
    while (!line.ended_by_newline) {
        std::size_t got = 0;
        if (int const error = read_some(descriptor, block, got); error != 0 || got == 0) {
            return error;
        }
        auto const taken = take_line_bytes(line, std::string_view(block.data(), got));
        if (taken < got && lseek(descriptor, -static_cast<off_t>(got - taken), SEEK_CUR) < 0) {
            return errno;
        }
    }
    return 0;
}

int read_first_packet(int descriptor, bool datagram, input_line &line) noexcept {
    block_buffer block;
    buffer_wiper const block_wiper(block);
    std::size_t size = 0;
    if (int const error = receive_packet(descriptor, block, size); error != 0) {
        return error;
    }
    line.seen = datagram;
    take_line_bytes(line, std::string_view(block.data(), std::min(size, block.size())));
    if (size > block.size() && !line.ended_by_newline) {
        line.cut_packet_size = size;
    }
    return 0;
}

// poll reports a hang-up whatever it is asked for.
bool is_hung_up(int descriptor) noexcept {
    pollfd state{descriptor, POLLIN, 0};
    return poll(&state, 1, 0) > 0 && (state.revents & POLLHUP) != 0;
}

// An interruption only ends the wait early.
int wait_briefly(int descriptor) noexcept {
    pollfd ready{descriptor, POLLIN, 0};
    if (poll(&ready, 1, terminal_wait_milliseconds) < 0 && errno != EINTR) {
        return errno;
    }
    return 0;
}

// What ends a line that the terminal hands over: a newline; a carriage
// return, which reaches the tool only where the terminal does not turn it
// into a newline, and is then what Enter sends, in either mode; and in
// canonical mode the terminal's own end-of-line characters, VEOL and VEOL2,
// where they are set.
struct line_ends {
    bool carriage_return = false;
    cc_t end = _POSIX_VDISABLE;
    cc_t second_end = _POSIX_VDISABLE;

    [[nodiscard]] bool holds(char character) const noexcept {
        auto const byte = static_cast<cc_t>(character);
        return character == '\n' || (character == '\r' && carriage_return) ||
               (byte != _POSIX_VDISABLE && (byte == end || byte == second_end));
    }
};

line_ends find_line_ends(termios const &settings) noexcept {
    line_ends ends;
    ends.carriage_return = (settings.c_iflag & static_cast<tcflag_t>(ICRNL)) == 0;
    if ((settings.c_lflag & static_cast<tcflag_t>(ICANON)) != 0) {
        ends.end = settings.c_cc[VEOL];
        ends.second_end = settings.c_cc[VEOL2];
    }
    return ends;
}

enum class byte_read { byte, nothing_yet, end_of_input, hung_up };

// One read. When nothing came, at a terminal in non-blocking mode or in
// non-canonical mode with MIN 0, the tool waits a little before the next.
int read_terminal(int descriptor, std::span<char> buffer, std::size_t &got,
                  byte_read &outcome) noexcept {
    auto const result = read(descriptor, buffer.data(), buffer.size());
    int const error = result < 0 ? errno : 0;
    got = result > 0 ? static_cast<std::size_t>(result) : 0;
    outcome = byte_read::nothing_yet;
    if (result > 0) {
        outcome = byte_read::byte;
        return 0;
    }
    // A hung-up terminal gives reads of 0 bytes, and EIO to a read it cuts short.
    if ((result == 0 || error == EIO) && is_hung_up(descriptor)) {
        outcome = byte_read::hung_up;
        return 0;
    }
    if (error == EINTR) {
        return 0;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return wait_briefly(descriptor);
    }
    if (error != 0) {
        return error;
    }
    // Nothing, from a terminal that is not hung up: in canonical mode that is
    // the end of input, Ctrl-D; in non-canonical mode with MIN 0, only that no
    // byte came in time. The mode is asked for at each such read, as the user
    // may change it while the tool waits.
    termios settings{};
    if (tcgetattr(descriptor, &settings) != 0) {
        return errno;
    }
    if ((settings.c_lflag & static_cast<tcflag_t>(ICANON)) != 0) {
        outcome = byte_read::end_of_input;
        return 0;
    }
    return wait_briefly(descriptor);
}

// Takes what one read handed over: the bytes before the first line end, and
// of a line that ended, nothing after it, which is the rest of that line.
void take_terminal_bytes(input_line &line, std::string_view bytes, line_ends ends) noexcept {
    std::size_t end = 0;
    while (end < bytes.size() && !ends.holds(bytes[end])) {
        ++end;
    }
    take_line_bytes(line, std::string_view(bytes.data(), end));
    if (end < bytes.size()) {
        line.seen = true;
        line.ended_by_newline = true;
        line.ended_without_line_break = bytes.back() != '\n';
    }
}

// In canonical mode one read hands over one whole line as the user typed
// it, a newline quoted with Ctrl-V inside it included, and nothing of the
// next: all of it is taken, so that none is left for the shell. In
// non-canonical mode, or from a pseudo-terminal's controlling side, a read
// may take more than one line, so it takes one byte. The mode is asked for
// at each read, as the user may change it while the tool waits.
int read_terminal_line(int descriptor, bool hands_over_lines, input_line &line) noexcept {
    block_buffer block;
    buffer_wiper const block_wiper(block);
    std::size_t bytes_read = 0;
    while (!line.ended_by_newline) {
        if (bytes_read >= stream_line_limit) {
            line.over_limit = true;
            return 0;
        }
        termios settings{};
        if (tcgetattr(descriptor, &settings) != 0) {
            int const error = errno;
            line.hung_up = is_hung_up(descriptor);
            return line.hung_up ? 0 : error;
        }
        bool const whole_line =
            hands_over_lines && (settings.c_lflag & static_cast<tcflag_t>(ICANON)) != 0;
        std::size_t got = 0;
        auto outcome = byte_read::nothing_yet;
        if (int const error =
                read_terminal(descriptor, whole_line ? std::span(block) : std::span(block).first(1),
                              got, outcome);
            error != 0) {
            return error;
        }
        if (outcome == byte_read::hung_up) {
            line.hung_up = true;
            return 0;
        }
        if (outcome == byte_read::end_of_input) {
            return 0;
        }
        bytes_read += got;
        take_terminal_bytes(line, std::string_view(block.data(), got), find_line_ends(settings));
    }
    return 0;
}

// One read of one byte from anything else: nothing is the end of input.
int read_stream_byte(int descriptor, char &character, byte_read &outcome) noexcept {
    std::size_t got = 0;
    int const error = read_some(descriptor, std::span(&character, 1), got);
    outcome = got == 1 ? byte_read::byte : byte_read::end_of_input;
    return error;
}

int read_bytes(int descriptor, input_line &line) noexcept {
    std::size_t bytes_read = 0;
    while (!line.ended_by_newline) {
        if (bytes_read == stream_line_limit) {
            line.over_limit = true;
            return 0;
        }
        char character = '\0';
        buffer_wiper const character_wiper(character);
        auto outcome = byte_read::nothing_yet;
        if (int const error = read_stream_byte(descriptor, character, outcome); error != 0) {
            return error;
        }
        if (outcome == byte_read::end_of_input) {
            return 0;
        }
        ++bytes_read;
        take_line_bytes(line, std::string_view(&character, 1));
    }
    return 0;
}

// SOCK_DGRAM or SOCK_SEQPACKET, or 0 for any other kind.
int packet_socket_type(int descriptor) noexcept {
    int type = 0;
    socklen_t size = sizeof type;
    if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
        (type != SOCK_DGRAM && type != SOCK_SEQPACKET)) {
        return 0;
    }
    return type;
}

} // namespace

bool echoes_line_break(tcflag_t local_modes) noexcept {
    auto const has = [local_modes](tcflag_t mode) { return (local_modes & mode) != 0; };
    if (has(ICANON)) {
        return has(ECHO) || has(ECHONL);
    }
    return has(ECHO) && !has(ECHOCTL);
}

bool is_a_terminal(int descriptor) noexcept {
    return isatty(descriptor) == 1;
}

input_description describe_input(int descriptor) noexcept {
    if (is_a_terminal(descriptor)) {
        // Only a pseudo-terminal's controlling side has a number to give.
        unsigned int number = 0;
        return {input_kind::byte_stream, true, ioctl(descriptor, TIOCGPTN, &number) != 0};
    }
    struct stat status = {};
    if (status_of(descriptor, status) != 0) {
        return {};
    }
    if (S_ISREG(status.st_mode) && lseek(descriptor, 0, SEEK_CUR) >= 0) {
        return {input_kind::seekable_file};
    }
    if (int const type = S_ISSOCK(status.st_mode) ? packet_socket_type(descriptor) : 0; type != 0) {
        return {.kind = input_kind::packets, .datagrams = type == SOCK_DGRAM};
    }
    return {};
}

std::size_t take_line_bytes(input_line &line, std::string_view block) noexcept {
    // No substr: its bounds check would bring in the C++ run-time library.
    auto const newline = block.find('\n');
    line.seen = line.seen || !block.empty();
    line.ended_by_newline = newline != std::string_view::npos;
    auto const line_bytes = line.ended_by_newline ? newline : block.size();
    line.text.append(std::string_view(block.data(), line_bytes));
    line.utf8.take(std::string_view(block.data(), line_bytes));
    line.size += line_bytes;
    return line.ended_by_newline ? newline + 1 : block.size();
}

int read_input_line(int descriptor, input_description input, input_line &line) noexcept {
    switch (input.kind) {
    case input_kind::seekable_file:
        return read_seekable_file(descriptor, line);
    case input_kind::packets:
        return read_first_packet(descriptor, input.datagrams, line);
    case input_kind::byte_stream:
        break;
    }
    return input.terminal ? read_terminal_line(descriptor, input.hands_over_lines, line)
                          : read_bytes(descriptor, line);
}

} // namespace mk_vpn_key
