// SPDX-License-Identifier: MIT
#pragma once

// What may reach a terminal: bytes that a terminal would act on, shown in the
// notation of cat -v (^I, ^[, ^?, M-a, M-^[) instead of sent as they are.

#include "fixed_text.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace mk_vpn_key {

// The longest form one byte takes: "M-^[".
inline constexpr std::size_t longest_visible_byte = 4;

struct visible_byte {
    std::array<char, longest_visible_byte> characters{};
    std::size_t size = 0;

    [[nodiscard]] std::string_view view() const noexcept { return {characters.data(), size}; }
};

// One byte as cat -v shows it; printable ASCII stands for itself.
[[nodiscard]] visible_byte show_byte(unsigned char byte) noexcept;

// The length of the UTF-8 sequence at the start of text when it is valid and
// printable: printable ASCII, or a well-formed sequence of 2 to 4 bytes for a
// character other than a C1 control (U+0080 to U+009F). 0 when the first byte
// must be shown in notation.
[[nodiscard]] std::size_t printable_sequence_length(std::string_view text) noexcept;

// Bytes of no particular encoding, such as scrambled ones: everything outside
// printable ASCII is shown in notation.
template <std::size_t capacity>
void append_visible_bytes(fixed_text<capacity> &out, std::string_view bytes) noexcept {
    for (auto const byte : bytes) {
        out.append(show_byte(static_cast<unsigned char>(byte)).view());
    }
}

// Text: printable UTF-8 as it stands; control bytes, DEL, C1 controls and
// bytes that are not valid UTF-8 in notation.
template <std::size_t capacity>
void append_visible_text(fixed_text<capacity> &out, std::string_view text) noexcept {
    while (!text.empty()) {
        auto const length = printable_sequence_length(text);
        if (length == 0) {
            out.append(show_byte(static_cast<unsigned char>(text.front())).view());
            text.remove_prefix(1);
        } else {
            out.append(std::string_view(text.data(), length));
            text.remove_prefix(length);
        }
    }
}

} // namespace mk_vpn_key
