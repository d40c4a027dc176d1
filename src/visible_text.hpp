// SPDX-License-Identifier: MIT
#pragma once

// What may reach a terminal: bytes that a terminal would act on, and
// characters that would not show as themselves, in the notation of cat -v
// (^I, ^[, ^?, M-a, M-^[) instead of sent as they are.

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

// What a terminal takes bytes at or above 0x80 for. A terminal that is not in
// UTF-8 mode may act on one inside a valid sequence (0x9B in U+00DB is a
// control sequence introducer to it), so there they are all shown in notation.
enum class character_set { ascii, utf8 };

// The terminal's character set as the locale names it: the first of LC_ALL,
// LC_CTYPE and LANG that is not empty (pass an empty view for one that is not
// set), UTF-8 when its codeset, after the dot, is "UTF-8" or "utf8" in any
// case. None at all is the C locale.
[[nodiscard]] character_set locale_character_set(std::string_view all, std::string_view ctype,
                                                 std::string_view lang) noexcept;

// How a code point shows on a UTF-8 terminal: as itself, not at all or as
// something it is not (hidden), or merged into the character before it.
enum class code_point_kind : unsigned char { shown, hidden, combining_mark };

struct code_point_range {
    char32_t first;
    char32_t last;
    code_point_kind kind;
};

// As the table of the Unicode Character Database in unicode_table.hpp has it.
[[nodiscard]] code_point_kind kind_of_code_point(char32_t code_point) noexcept;

// The length of the UTF-8 sequence at the start of text when it is valid and
// shows as itself: printable ASCII, or a well-formed sequence of 2 to 4 bytes
// for a character that is neither a C1 control (U+0080 to U+009F) nor hidden,
// nor a combining mark unless it follows a base character shown as itself.
// 0 when the first byte must be shown in notation.
[[nodiscard]] std::size_t printable_sequence_length(std::string_view text,
                                                    bool after_shown_character) noexcept;

// How many characters text holds as UTF-8: every byte but a continuation byte
// starts one.
[[nodiscard]] std::size_t count_characters(std::string_view text) noexcept;

// Bytes of no particular encoding, such as scrambled ones: everything outside
// printable ASCII is shown in notation.
template <std::size_t capacity>
void append_visible_bytes(fixed_text<capacity> &out, std::string_view bytes) noexcept {
    for (auto const byte : bytes) {
        out.append(show_byte(static_cast<unsigned char>(byte)).view());
    }
}

// Text: under UTF-8, printable characters as they stand and, byte by byte in
// notation, control bytes, DEL, C1 controls, hidden characters, combining
// marks with nothing shown before them to combine with, and bytes that are not
// valid UTF-8; otherwise printable ASCII alone as it stands.
template <std::size_t capacity>
void append_visible_text(fixed_text<capacity> &out, std::string_view text,
                         character_set terminal) noexcept {
    if (terminal == character_set::ascii) {
        append_visible_bytes(out, text);
        return;
    }
    bool after_shown_character = false;
    while (!text.empty()) {
        auto const length = printable_sequence_length(text, after_shown_character);
        after_shown_character = length != 0;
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
