// SPDX-License-Identifier: MIT
#include "key_input.hpp"

#include "file_descriptor.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace mk_vpn_key {
namespace {

// Big enough that a long line costs few system calls, small enough for the
// stack. Left uninitialised: only what a read filled is looked at, and
// clearing it would cost a run more instructions than all of its own code.
constexpr std::size_t block_size = 16384;
using block_buffer = std::array<char, block_size>;

// Waits until descriptor has something to read, or has been hung up. Returns
// 0 or the error number; hung_up tells which.
int wait_for_input(int descriptor, bool &hung_up) noexcept {
    pollfd ready{descriptor, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    // A hung-up terminal reports POLLIN too, to make readers find the end.
    hung_up = (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    return 0;
}

// Blocks, then for a seekable file the offset is set back to just after the newline.
int read_blocks(int descriptor, bool seekable, first_line &line) noexcept {
    block_buffer block;
    while (!line.ended_by_newline) {
        std::size_t got = 0;
        if (int const error = read_some(descriptor, block, got); error != 0 || got == 0) {
            return error;
        }
        auto const taken = take_line_bytes(line, std::string_view(block.data(), got));
        if (seekable && taken < got &&
            lseek(descriptor, -static_cast<off_t>(got - taken), SEEK_CUR) < 0) {
            return errno;
        }
    }
    return 0;
}

// A read of 0 bytes from a terminal in non-canonical mode may only mean that
// no byte came in time; it is the end only once the terminal is hung up.
int read_bytes(int descriptor, bool wait_for_each, first_line &line) noexcept {
    while (!line.ended_by_newline) {
        bool hung_up = false;
        if (wait_for_each) {
            if (int const error = wait_for_input(descriptor, hung_up); error != 0) {
                return error;
            }
        }
        char character = '\0';
        std::size_t got = 0;
        if (int const error = read_some(descriptor, std::span(&character, 1), got); error != 0) {
            return error;
        }
        if (got == 0) {
            if (!wait_for_each || hung_up) {
                return 0;
            }
            continue;
        }
        take_line_bytes(line, std::string_view(&character, got));
    }
    return 0;
}

// Makes call, a system call on descriptor that returns a count or -1, through
// interruptions, waiting where the descriptor would block. Returns 0 or the
// error number; size is the count.
template <typename system_call>
int call_until_done(int descriptor, system_call call, std::size_t &size) noexcept {
    while (true) {
        auto const result = call();
        if (result >= 0) {
            size = static_cast<std::size_t>(result);
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
        bool hung_up = false;
        if (int const error = wait_for_input(descriptor, hung_up); error != 0) {
            return error;
        }
    }
}

// Looks at what is there with peek, which takes none of it out, then takes
// exactly the bytes up to the newline. A read that returns less than was
// looked at has met the end of a packet (a pipe in packet mode shows that on
// its write end only): that first packet is the line.
template <typename peek_function>
int read_peeked(int descriptor, peek_function peek, first_line &line) noexcept {
    block_buffer block;
    while (!line.ended_by_newline) {
        std::size_t seen = 0;
        if (int const error = peek(std::span(block), seen); error != 0 || seen == 0) {
            return error;
        }
        auto const newline = std::string_view(block.data(), seen).find('\n');
        auto const wanted = newline == std::string_view::npos ? seen : newline + 1;
        std::size_t got = 0;
        if (int const error = read_some(descriptor, std::span(block).first(wanted), got);
            error != 0 || got == 0) {
            return error;
        }
        take_line_bytes(line, std::string_view(block.data(), got));
        if (got < wanted) {
            return 0;
        }
    }
    return 0;
}

int read_stream_socket(int descriptor, first_line &line) noexcept {
    auto const peek = [descriptor](std::span<char> buffer, std::size_t &size) {
        return call_until_done(
            descriptor, [&] { return recv(descriptor, buffer.data(), buffer.size(), MSG_PEEK); },
            size);
    };
    return read_peeked(descriptor, peek, line);
}

// tee(2) copies what a pipe holds into another pipe, taking none of it out.
// Where there is no pipe to copy into, or tee is refused, the pipe is read a
// byte at a time, as nothing has been taken out of it yet.
int read_pipe(int descriptor, first_line &line) noexcept {
    std::array<int, 2> ends{-1, -1};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        return read_bytes(descriptor, false, line);
    }
    file_descriptor const copy_read_end(ends[0]);
    file_descriptor const copy_write_end(ends[1]);
    auto const peek = [&](std::span<char> buffer, std::size_t &size) {
        std::size_t copied = 0;
        if (int const error = call_until_done(
                descriptor, [&] { return tee(descriptor, copy_write_end.get(), buffer.size(), 0); },
                copied);
            error != 0) {
            return error;
        }
        return read_up_to(copy_read_end.get(), buffer.first(copied), size);
    };
    int const error = read_peeked(descriptor, peek, line);
    if (!line.seen && (error == EINVAL || error == ENOSYS || error == EPERM)) {
        return read_bytes(descriptor, false, line);
    }
    return error;
}

int read_first_packet(int descriptor, first_line &line) noexcept {
    block_buffer block;
    std::size_t got = 0;
    if (int const error = read_some(descriptor, block, got); error != 0) {
        return error;
    }
    take_line_bytes(line, std::string_view(block.data(), got));
    return 0;
}

input_kind find_socket_kind(int descriptor) noexcept {
    int type = 0;
    socklen_t size = sizeof type;
    if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM) {
        return input_kind::stream_socket;
    }
    // Of a socket whose type cannot be told, nothing more than the first
    // packet is taken rather than one byte of each.
    return input_kind::packets;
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
    termios settings{};
    return tcgetattr(descriptor, &settings) == 0;
}

input_description describe_input(int descriptor) noexcept {
    termios settings{};
    if (tcgetattr(descriptor, &settings) == 0) {
        return {(settings.c_lflag & static_cast<tcflag_t>(ICANON)) != 0
                    ? input_kind::canonical_terminal
                    : input_kind::non_canonical_terminal,
                echoes_line_break(settings.c_lflag)};
    }
    struct stat status = {};
    // tcgetattr rather than isatty: the tool binds each C library function
    // it calls at start, and this one it binds anyway.
    if (status_of(descriptor, status) != 0) {
        return {};
    }
    if (S_ISREG(status.st_mode) && lseek(descriptor, 0, SEEK_CUR) >= 0) {
        return {input_kind::seekable_file};
    }
    if (S_ISSOCK(status.st_mode)) {
        return {find_socket_kind(descriptor)};
    }
    if (S_ISFIFO(status.st_mode)) {
        return {input_kind::pipe};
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

int read_first_line(int descriptor, input_kind kind, first_line &line) noexcept {
    switch (kind) {
    case input_kind::seekable_file:
        return read_blocks(descriptor, true, line);
    case input_kind::canonical_terminal:
        return read_blocks(descriptor, false, line);
    case input_kind::non_canonical_terminal:
        return read_bytes(descriptor, true, line);
    case input_kind::stream_socket:
        return read_stream_socket(descriptor, line);
    case input_kind::packets:
        return read_first_packet(descriptor, line);
    case input_kind::pipe:
        return read_pipe(descriptor, line);
    case input_kind::byte_stream:
        break;
    }
    return read_bytes(descriptor, false, line);
}

} // namespace mk_vpn_key
