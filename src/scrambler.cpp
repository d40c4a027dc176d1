// SPDX-License-Identifier: MIT
// The scrambler: each byte combined with the scrambler key's byte at its
// place.

#include "scrambler.hpp"

#include "scrambler_key.hpp"

#include <algorithm>
#include <cstddef>
#include <span>

namespace mk_vpn_key {
namespace {

using setting::scrambler_key;

constexpr bool is_printable_without_space(unsigned char character) {
    return character > ' ' && character <= '~';
}

constexpr bool is_valid_scrambler_key() {
    auto const characters = std::span(scrambler_key).first(scrambler_key.size() - 1);
    return std::all_of(characters.begin(), characters.end(), is_printable_without_space) &&
           scrambler_key.back() == '\0';
}

static_assert(is_valid_scrambler_key(),
              "the scrambler key must be 30 printable ASCII characters other than the space, "
              "then a zero byte");

} // namespace

void encrypt(char *text, int length) noexcept {
    // This has to come before the cast below: -1 as a std::size_t is a huge number, so the minimum
    // would be the full key size and bytes the caller never offered would change.
    if (length <= 0) {
        return;
    }
    // The bound keeps position inside the key. A length of 40 gives a count of 31, and bytes 31 to
    // 39 stay as they are; byte 30 meets the key's zero byte and also comes out unchanged.
    auto const count = std::min(static_cast<std::size_t>(length), scrambler_key.size());
    auto const run = std::span(text, count);
    for (std::size_t position = 0; position < count; ++position) {
        run[position] =
            static_cast<char>(static_cast<unsigned char>(run[position]) ^ scrambler_key[position]);
    }
}

} // namespace mk_vpn_key
