// SPDX-License-Identifier: MIT
// The owned descriptor, and the system calls behind the tool's reads and
// writes, retried where the system asks to try again.

#include "file_descriptor.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace mk_vpn_key {

// Wraps Linux descriptor calls so that each open descriptor has one owner and callers get error
// numbers back instead of reading errno. A descriptor of -1 marks an object that owns nothing,
// which is how moves and close() keep the destructor from closing twice. The read and write loops
// retry after EINTR and wait in poll when the descriptor would block.
file_descriptor::~file_descriptor() {
    if (is_open()) {
        ::close(descriptor_);
    }
}

file_descriptor::file_descriptor(file_descriptor &&other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

file_descriptor &file_descriptor::operator=(file_descriptor &&other) noexcept {
    // Without this test, moving an object onto itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        if (is_open()) {
            ::close(descriptor_);
        }
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

int file_descriptor::close() noexcept {
    // Linux releases the descriptor even when close fails, so it is never
    // closed twice, not even after EINTR.
    int const result = ::close(std::exchange(descriptor_, -1));
    return result == 0 ? 0 : errno;
}

namespace {

// A descriptor in non-blocking mode, which the caller may have handed down,
// is waited on rather than failed.
bool waited_until_ready(int descriptor, short events) {
    // Looks at the errno of the call that just failed, so nothing may run in between. A false
    // result comes before poll can change errno, which lets callers still return the original
    // error.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
    }
    pollfd ready{descriptor, events, 0};
    while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
    return true;
}

} // namespace

int write_all(int descriptor, std::string_view text) noexcept {
    while (!text.empty()) {
        auto const written = ::write(descriptor, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR || waited_until_ready(descriptor, POLLOUT)) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            // Nothing taken and no reason given: trying again could loop forever.
            return EIO;
        }
        // A short write leaves the rest for the next round: 10 bytes with 4 taken goes on with the
        // last 6.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

int read_some(int descriptor, std::span<char> buffer, std::size_t &size) noexcept {
    size = 0;
    while (true) {
        auto const got = ::read(descriptor, buffer.data(), buffer.size());
        if (got >= 0) {
            size = static_cast<std::size_t>(got);
            return 0;
        }
        if (errno != EINTR && !waited_until_ready(descriptor, POLLIN)) {
            return errno;
        }
    }
}

int receive_packet(int descriptor, std::span<char> buffer, std::size_t &size) noexcept {
    size = 0;
    while (true) {
        // MSG_TRUNC makes recv return the packet's full length: 100 bytes sent into a 64-byte
        // buffer give size 100 with 64 stored. Callers must limit size to the buffer before using
        // it as a count of valid bytes.
        auto const got = ::recv(descriptor, buffer.data(), buffer.size(), MSG_TRUNC);
        if (got >= 0) {
            size = static_cast<std::size_t>(got);
            return 0;
        }
        if (errno != EINTR && !waited_until_ready(descriptor, POLLIN)) {
            return errno;
        }
    }
}

int read_up_to(int descriptor, std::span<char> buffer, std::size_t &size) noexcept {
    size = 0;
    while (size < buffer.size()) {
        std::size_t got = 0;
        // On an error, size still counts the bytes that earlier rounds stored.
        if (int const error = read_some(descriptor, buffer.subspan(size), got); error != 0) {
            return error;
        }
        if (got == 0) {
            break;
        }
        size += got;
    }
    return 0;
}

int status_of(int descriptor, struct stat &status) noexcept {
    return fstat(descriptor, &status) == 0 ? 0 : errno;
}

} // namespace mk_vpn_key
