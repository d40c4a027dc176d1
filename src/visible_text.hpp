// SPDX-License-Identifier: MIT
#pragma once

// What may reach a terminal: a character goes as it is only when it is known
// to show as itself; every other byte, among them those a terminal would act
// on, goes in the notation of cat -v (^I, ^[, ^?, M-a, M-^[).

#include "fixed_text.hpp"
#include "unicode_table.hpp"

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

// What the characters shown as themselves just before let the next one join:
// a combining mark joins a character shown as itself, Hangul jamo join in
// Hangul's own order, and a terminal draws at most two marks on one cell.
struct shown_before {
    // Of the last character; in notation when it was not shown as itself.
    code_point_kind last = code_point_kind::in_notation;
    // Marks joined to the last base character.
    std::size_t marks = 0;
    // Whether the last base character with the marks that may join it stands
    // in Unicode's canonical composed form (NFC). When it does not, the same
    // text has another spelling that draws the same, so its marks are shown
    // in notation.
    bool marks_in_canonical_form = true;
};

// The length of the UTF-8 sequence at the start of text when it is well formed
// and shows as itself after what before says, which it then updates to take
// this sequence, or the byte in notation, into account. 0 when the first byte
// must be shown in notation. A base character is judged with the marks that
// follow it in text, so text runs on to the end of what is shown.
[[nodiscard]] std::size_t shown_sequence_length(std::string_view text,
                                                shown_before &before) noexcept;

// How many characters text holds as UTF-8: every byte but a continuation byte
// starts one.
[[nodiscard]] std::size_t count_characters(std::string_view text) noexcept;

// Counts the characters of text that comes in pieces, such as a line read a
// block at a time, and tells whether all of it is well-formed UTF-8.
struct utf8_tally {
    std::size_t characters = 0;
    bool beyond_ascii = false;
    bool well_formed = true;
    // Of the character begun last: the continuation bytes still to come and
    // the range the next one may take.
    std::size_t continuations_due = 0;
    unsigned char lowest_next = 0;
    unsigned char highest_next = 0;

    void take(std::string_view bytes) noexcept;
    // The characters of well-formed, complete UTF-8 text with at least one
    // outside ASCII, where a count of characters says more than one of bytes;
    // 0 otherwise.
    [[nodiscard]] std::size_t characters_beyond_ascii() const noexcept;
};

// Bytes of no particular encoding, such as scrambled ones: everything outside
// printable ASCII is shown in notation.
template <std::size_t capacity>
void append_visible_bytes(fixed_text<capacity> &out, std::string_view bytes) noexcept {
    for (auto const byte : bytes) {
        out.append(show_byte(static_cast<unsigned char>(byte)).view());
    }
}

// Text: under UTF-8, what shows as itself (see unicode_table.hpp) as it
// stands and everything else byte by byte in notation; otherwise printable
// ASCII alone as it stands.
template <std::size_t capacity>
void append_visible_text(fixed_text<capacity> &out, std::string_view text,
                         character_set terminal) noexcept {
    if (terminal == character_set::ascii) {
        append_visible_bytes(out, text);
        return;
    }
    shown_before before;
    while (!text.empty()) {
        auto const length = shown_sequence_length(text, before);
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
