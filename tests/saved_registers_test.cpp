// SPDX-License-Identifier: MIT
// The registers that a signal handler's frame saved, where the handler wipes
// them: found in the frame the kernel gave it.

#include "saved_registers.hpp"

#include <csignal>
#include <cstddef>
#include <gtest/gtest.h>

namespace mk_vpn_key::testing {
namespace {

// Set by the handler: what it cleared of its own frame.
volatile std::size_t cleared_in_frame = 0;

extern "C" void clear_own_frame(int /*signal*/, siginfo_t * /*details*/, void *context) {
    cleared_in_frame = clear_saved_vector_registers(context);
}

// The frame that the kernel makes for a handler is found where the tool's
// handler looks for it: on x86 the vector registers and every extended
// component that XSAVE adds, past the 432 bytes of the x87 and SSE registers
// alone; on arm64 at least the 32 FP/SIMD registers; elsewhere nothing.
TEST(saved_registers, are_found_in_the_handlers_frame) {
    struct sigaction action = {};
    action.sa_sigaction = clear_own_frame;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    cleared_in_frame = 0;
    ASSERT_EQ(raise(SIGUSR1), 0);
    ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);
#if defined(__x86_64__)
    EXPECT_GT(cleared_in_frame, std::size_t{432});
#elif defined(__i386__)
    // And the eight x87 registers of the old layout before them.
    EXPECT_GT(cleared_in_frame, std::size_t{80 + 432});
#elif defined(__aarch64__)
    EXPECT_GE(cleared_in_frame, std::size_t{32 * 16});
#else
    // Where the layout is not known, nothing is touched.
    EXPECT_EQ(cleared_in_frame, std::size_t{0});
#endif
}

} // namespace
} // namespace mk_vpn_key::testing
