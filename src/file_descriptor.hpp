// SPDX-License-Identifier: MIT
// Open files as owned descriptors, and the reads, writes and status that the
// tool asks of them, each through interruptions and non-blocking mode.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <sys/stat.h>

namespace mk_vpn_key {

// Owns one open file descriptor and closes it when it goes out of scope.
// Where the result of the close matters (a file just written), call close()
// and check what it returns.
class file_descriptor {
  public:
    file_descriptor() noexcept = default;
    explicit file_descriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    ~file_descriptor();

    file_descriptor(file_descriptor &&other) noexcept;
    file_descriptor &operator=(file_descriptor &&other) noexcept;
    file_descriptor(file_descriptor const &) = delete;
    file_descriptor &operator=(file_descriptor const &) = delete;

    [[nodiscard]] int get() const noexcept { return descriptor_; }
    [[nodiscard]] bool is_open() const noexcept { return descriptor_ >= 0; }

    // Returns 0, or the error number of a failed close. The descriptor is
    // released either way.
    [[nodiscard]] int close() noexcept;

  private:
    int descriptor_ = -1;
};

// Writes all of text, through short writes, interruptions and a descriptor
// that would block. Returns 0 or the error number.
[[nodiscard]] int write_all(int descriptor, std::string_view text) noexcept;

// One read of at most buffer's size, through interruptions and a descriptor
// that would block. Returns 0 or the error number; size is what was read, and
// 0 at the end of the file.
[[nodiscard]] int read_some(int descriptor, std::span<char> buffer, std::size_t &size) noexcept;

// One packet from a datagram or sequenced-packet socket, as read_some reads,
// into buffer, which takes as much of it as fits; size is the packet's whole
// length, which may be more than buffer's size.
[[nodiscard]] int receive_packet(int descriptor, std::span<char> buffer,
                                 std::size_t &size) noexcept;

// Reads until buffer is full or the end of the file. Returns 0 or the error
// number; size is what was read.
[[nodiscard]] int read_up_to(int descriptor, std::span<char> buffer, std::size_t &size) noexcept;

// fstat. Returns 0 or the error number.
[[nodiscard]] int status_of(int descriptor, struct stat &status) noexcept;

} // namespace mk_vpn_key
