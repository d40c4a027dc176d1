// SPDX-License-Identifier: MIT
// The buffer wiper: what it guards is cleared however its scope ends, and
// on demand, and nothing else is touched.

#include "buffer_wiper.hpp"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <string_view>

namespace mk_vpn_key {
namespace {

using buffer = std::array<char, 8>;

bool is_cleared(buffer const &bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == '\0'; });
}

// The text must fit in the eight bytes, as std::copy checks no bound. The bytes after it stay
// zero, so two buffers filled with the same text compare equal.
buffer filled(std::string_view text) {
    buffer bytes{};
    std::copy(text.begin(), text.end(), bytes.begin());
    return bytes;
}

TEST(buffer_wiper, clears_its_buffer_however_the_scope_ends) {
    auto early = filled("key");
    auto late = filled("key");
    auto const leave_early = [](buffer &bytes, bool early_return) {
        buffer_wiper const wiper(bytes);
        if (early_return) {
            return;
        }
        // A write while the wiper lives: clearing only when the wiper is made would leave it
        // behind.
        bytes[0] = 'K';
    };
    leave_early(early, true);
    leave_early(late, false);
    EXPECT_TRUE(is_cleared(early));
    EXPECT_TRUE(is_cleared(late));
}

// What a signal handler does before it ends the run at once.
TEST(buffer_wiper, live_buffers_are_cleared_on_demand_and_no_others) {
    auto ended = filled("ended");
    auto outer = filled("outer");
    auto inner = filled("inner");
    auto unguarded = filled("free");
    // A wiper whose scope has ended, as in a function that returned.
    [](buffer &bytes) { buffer_wiper const wiper(bytes); }(ended);
    // Its wiper's end cleared it. This text lasts to the final check only if that wiper no longer
    // counts as live.
    ended = filled("ended");
    {
        buffer_wiper const outer_wiper(outer);
        {
            buffer_wiper const inner_wiper(inner);
            // Both are filled after their wipers were made, so the zeros found next come from
            // wipe_live_buffers.
            inner = filled("inner");
            outer = filled("outer");
            wipe_live_buffers();
            EXPECT_TRUE(is_cleared(inner));
            EXPECT_TRUE(is_cleared(outer));
        }
        // With the inner wiper gone and one wipe done, the outer buffer must still count as live.
        outer = filled("outer");
        wipe_live_buffers();
        EXPECT_TRUE(is_cleared(outer));
    }
    EXPECT_EQ(ended, filled("ended"));
    EXPECT_EQ(unguarded, filled("free"));
}

} // namespace
} // namespace mk_vpn_key
