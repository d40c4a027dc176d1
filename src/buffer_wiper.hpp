// SPDX-License-Identifier: MIT
// Buffers that held the key, or the bytes that came in after it, are cleared
// before the run ends: when the function that owns one returns, whichever way
// it returns, and from a signal handler that ends the run at once.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>

namespace mk_vpn_key {

// Clears the object it guards when it goes out of scope. Only ever a local,
// declared right after the object it guards, so that wipers end in the
// reverse order of their start and a signal handler finds every live one.
class buffer_wiper {
  public:
    template <typename object_type>
    explicit buffer_wiper(object_type &object) noexcept
        : buffer_wiper(std::as_writable_bytes(std::span(&object, 1))) {
        static_assert(std::is_trivially_copyable_v<object_type>,
                      "only bytes are cleared: no object may own anything else");
    }
    ~buffer_wiper();
    buffer_wiper(buffer_wiper const &) = delete;
    buffer_wiper &operator=(buffer_wiper const &) = delete;
    buffer_wiper(buffer_wiper &&) = delete;
    buffer_wiper &operator=(buffer_wiper &&) = delete;

  private:
    explicit buffer_wiper(std::span<std::byte> bytes) noexcept;

    std::span<std::byte> bytes_;
};

// Clears every buffer whose wiper is live. Safe in a signal handler, which
// calls it before it ends the run.
void wipe_live_buffers() noexcept;

} // namespace mk_vpn_key
