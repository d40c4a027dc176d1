// SPDX-License-Identifier: MIT
#include "key_input.hpp"

#include "buffer_wiper.hpp"
#include "file_descriptor.hpp"

#include <array>
#include <cerrno>
#include <poll.h>
#include <span>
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

int read_seekable_file(int descriptor, first_line &line) noexcept {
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

int read_first_packet(int descriptor, first_line &line) noexcept {
    block_buffer block;
    buffer_wiper const block_wiper(block);
    std::size_t got = 0;
    if (int const error = read_some(descriptor, block, got); error != 0) {
        return error;
    }
    take_line_bytes(line, std::string_view(block.data(), got));
    return 0;
}

// poll reports a hang-up whatever it is asked for.
bool is_hung_up(int descriptor) noexcept {
    pollfd state{descriptor, POLLIN, 0};
    return poll(&state, 1, 0) > 0 && (state.revents & POLLHUP) != 0;
}

// Only after a read that returned nothing: a terminal in non-canonical mode
// with MIN above 1 tells poll it is ready only once MIN bytes are queued,
// where a one-byte read returns as soon as there is one.
int wait_for_input(int descriptor) noexcept {
    pollfd ready{descriptor, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// A read of 0 bytes from a terminal that is not hung up: in canonical mode it
// is the end of input, Ctrl-D; in non-canonical mode, with MIN 0, only that no
// byte came in time, so the tool waits for one and keeps reading. The mode is
// asked for at each such read, as the user may change it while the tool waits.
int look_at_empty_read(int descriptor, bool &keep_reading) noexcept {
    termios settings{};
    if (tcgetattr(descriptor, &settings) != 0) {
        return errno;
    }
    keep_reading = (settings.c_lflag & static_cast<tcflag_t>(ICANON)) == 0;
    return keep_reading ? wait_for_input(descriptor) : 0;
}

int read_bytes(int descriptor, bool terminal, first_line &line) noexcept {
    while (!line.ended_by_newline) {
        char character = '\0';
        buffer_wiper const character_wiper(character);
        std::size_t got = 0;
        int const error = read_some(descriptor, std::span(&character, 1), got);
        // A hung-up terminal gives reads of 0 bytes, and EIO to a read it cuts short.
        if (terminal && (error == EIO || (error == 0 && got == 0)) && is_hung_up(descriptor)) {
            line.hung_up = true;
            return 0;
        }
        if (error != 0 || (got == 0 && !terminal)) {
            return error;
        }
        if (got == 0) {
            bool keep_reading = false;
            if (int const look_error = look_at_empty_read(descriptor, keep_reading);
                look_error != 0 || !keep_reading) {
                return look_error;
            }
            continue;
        }
        take_line_bytes(line, std::string_view(&character, got));
    }
    return 0;
}

bool is_packet_socket(int descriptor) noexcept {
    int type = 0;
    socklen_t size = sizeof type;
    return getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) == 0 &&
           (type == SOCK_DGRAM || type == SOCK_SEQPACKET);
}

} // namespace

bool echoes_line_break(tcflag_t local_modes) noexcept {
    auto const has = [local_modes](tcflag_t mode) { return (local_modes & mode) != 0; };
    if (has(ICANON)) {
        return has(ECHO) || has(ECHONL);
    }
    return has(ECHO) && !has(ECHOCTL);
}

// tcgetattr rather than isatty: the tool binds each C library function it
// calls at start, and this one it binds anyway.
bool is_a_terminal(int descriptor) noexcept {
    termios settings{};
    return tcgetattr(descriptor, &settings) == 0;
}

input_description describe_input(int descriptor) noexcept {
    if (is_a_terminal(descriptor)) {
        return {input_kind::byte_stream, true};
    }
    struct stat status = {};
    if (status_of(descriptor, status) != 0) {
        return {};
    }
    if (S_ISREG(status.st_mode) && lseek(descriptor, 0, SEEK_CUR) >= 0) {
        return {input_kind::seekable_file};
    }
    if (S_ISSOCK(status.st_mode) && is_packet_socket(descriptor)) {
        return {input_kind::packets};
    }
    return {};
}

std::size_t take_line_bytes(first_line &line, std::string_view block) noexcept {
    // No substr: its bounds check would bring in the C++ run-time library.
    auto const newline = block.find('\n');
    line.seen = line.seen || !block.empty();
    line.ended_by_newline = newline != std::string_view::npos;
    auto const line_bytes = line.ended_by_newline ? newline : block.size();
    line.text.append(std::string_view(block.data(), line_bytes));
    return line.ended_by_newline ? newline + 1 : block.size();
}

int read_first_line(int descriptor, input_description input, first_line &line) noexcept {
    switch (input.kind) {
    case input_kind::seekable_file:
        return read_seekable_file(descriptor, line);
    case input_kind::packets:
        return read_first_packet(descriptor, line);
    case input_kind::byte_stream:
        break;
    }
    return read_bytes(descriptor, input.terminal, line);
}

} // namespace mk_vpn_key
