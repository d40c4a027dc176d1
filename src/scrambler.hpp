// SPDX-License-Identifier: MIT
// The scrambling of the key file's bytes with the scrambler key, which the
// build chooses.
#pragma once

namespace mk_vpn_key {

// Combines text[0] to text[length - 1] in place with the scrambler key by
// exclusive-or, byte by byte. Applying it twice with the same length gives the
// bytes back, so the same call scrambles and unscrambles. Zero bytes are bytes
// like any other. A length of 0 or less changes nothing; the key is 30
// characters and a zero byte long and is never repeated, so a longer run is
// changed only as far as the key reaches.
void encrypt(char *text, int length) noexcept;

} // namespace mk_vpn_key
