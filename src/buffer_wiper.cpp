// SPDX-License-Identifier: MIT
// The wipers' registry, which a signal handler can go through to clear every
// live buffer that holds the key.

#include "buffer_wiper.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>

namespace mk_vpn_key {
namespace {

// More than the deepest nesting of wipers in a run. A wiper beyond it still
// clears its buffer when it ends; only a signal handler would miss it.
constexpr std::size_t most_live_wipers = 16;

// What a signal handler finds: the first live_count entries are live. Every
// member is volatile, so that an entry is written before the count that takes
// it in, and read after it.
struct live_buffer {
    std::byte *volatile data;
    volatile std::size_t size;
};
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
std::array<live_buffer, most_live_wipers> live_buffers{};
volatile std::sig_atomic_t live_count = 0;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

} // namespace

buffer_wiper::buffer_wiper(std::span<std::byte> bytes) noexcept : bytes_(bytes) {
    auto const index = static_cast<std::size_t>(live_count);
    if (index < live_buffers.size()) {
        live_buffers[index].data = bytes.data();
        live_buffers[index].size = bytes.size();
    }
    live_count = live_count + 1;
}

buffer_wiper::~buffer_wiper() {
    explicit_bzero(bytes_.data(), bytes_.size());
    live_count = live_count - 1;
}

void wipe_live_buffers() noexcept {
    auto const count = std::min(static_cast<std::size_t>(live_count), live_buffers.size());
    for (std::size_t index = 0; index < count; ++index) {
        explicit_bzero(live_buffers[index].data, live_buffers[index].size);
    }
}

} // namespace mk_vpn_key
