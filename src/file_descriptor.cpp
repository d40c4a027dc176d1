#include "file_descriptor.hpp"

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace mk_vpn_key {

file_descriptor::~file_descriptor() {
    if (is_open()) {
        ::close(descriptor_);
    }
}

file_descriptor::file_descriptor(file_descriptor &&other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

file_descriptor &file_descriptor::operator=(file_descriptor &&other) noexcept {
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

int write_all(int descriptor, std::string_view text) noexcept {
    while (!text.empty()) {
        auto const written = ::write(descriptor, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

int read_up_to(int descriptor, std::span<char> buffer, std::size_t &size) noexcept {
    size = 0;
    while (size < buffer.size()) {
        auto const rest = buffer.subspan(size);
        auto const got = ::read(descriptor, rest.data(), rest.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (got == 0) {
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    return 0;
}

} // namespace mk_vpn_key
