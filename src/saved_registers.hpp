// SPDX-License-Identifier: MIT
// What the kernel saved of the interrupted code's registers when it started a
// signal handler: the vector and floating-point registers may hold the key,
// or its scrambled bytes, as the code that copied or scrambled it left them,
// and the kernel keeps them on the stack, in the signal's frame, for as long
// as the handler runs.
#pragma once

#include <cstddef>

namespace mk_vpn_key {

// Clears the saved vector, floating-point and other extended register state
// in the frame whose context a handler set with SA_SIGINFO is given. The
// control words stay, and the frame stays well formed. Safe in a signal
// handler. Only for a handler that never returns: the interrupted code would
// go on with its registers cleared. Returns how many bytes it cleared: none
// where the frame's layout is not known.
std::size_t clear_saved_vector_registers(void *context) noexcept;

} // namespace mk_vpn_key
