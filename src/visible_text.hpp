// SPDX-License-Identifier: MIT
// What may reach a terminal: a character goes as it is only when it is known
// to show as itself; every other byte, among them those a terminal would act
// on, goes in the notation of cat -v (^I, ^[, ^?, M-a, M-^[).
#pragma once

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
struct preceding_characters {
    // Of the last character; in notation when it was not shown as itself.
    code_point_kind last = code_point_kind::in_notation;
    // Marks joined to the last base character.
    std::size_t marks = 0;
    // Whether the last base character with the marks that may join it stands
    // in Unicode's canonical composed form (NFC). When it does not, the same
    // text has another spelling that draws the same, so its marks are shown
    // in notation.
    bool marks_in_canonical_form = true;
    // The bidirectional class of the last character, where a non-spacing
    // mark takes the class of the character before it.
    bidi_class direction = bidi_class::left_to_right;
};

// The length of the UTF-8 sequence at the start of text when it is well formed
// and shows as itself after what before says, which it then updates to take
// this sequence, or the byte in notation, into account. 0 when the first byte
// must be shown in notation. A base character is judged with the marks that
// follow it in text, so text runs on to the end of what is shown.
[[nodiscard]] std::size_t shown_sequence_length(std::string_view text,
                                                preceding_characters &before) noexcept;

// Whether a terminal that orders text by the Unicode bidirectional algorithm
// draws a character of this class right to left, or in a number within such.
[[nodiscard]] constexpr bool is_right_to_left(bidi_class direction) noexcept {
    return direction == bidi_class::right_to_left || direction == bidi_class::arabic_number;
}

// Whether the right-to-left characters of text, as UTF-8, may be shown as
// typed. A terminal that reorders right-to-left text would draw different
// keys alike (U+05D0 then 1, and 1 then U+05D0) unless each character's place
// on the screen follows from its own class alone. It does in a text that
// begins with a right-to-left letter (R or AL), holds no left-to-right
// character (L) and nothing in notation, and has no number separator or
// terminator (ES, ET or CS) next to a digit (EN or AN), where a non-spacing
// mark counts as the character it is on: there letters and the neutrals
// between them go right to left, digits left to right within that, and
// neutrals after the last letter or digit left to right again, so the
// drawing reads back into the text. Elsewhere each right-to-left character is
// shown in notation with its marks, and what is left draws in the order typed.
[[nodiscard]] bool right_to_left_shown_as_typed(std::string_view text) noexcept;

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
    [[nodiscard]] std::size_t characters_unless_ascii() const noexcept;
};

// Bytes of no particular encoding, such as scrambled ones: everything outside
// printable ASCII is shown in notation.
template <std::size_t capacity>
void append_visible_bytes(fixed_text<capacity> &out, std::string_view bytes) noexcept {
    for (auto const byte : bytes) {
        out.append(show_byte(static_cast<unsigned char>(byte)).view());
    }
}

// Text: under UTF-8, what shows as itself (see unicode_table.hpp), with
// right-to-left characters only where right_to_left_shown_as_typed says so,
// as it stands and everything else byte by byte in notation; otherwise
// printable ASCII alone as it stands.
template <std::size_t capacity>
void append_visible_text(fixed_text<capacity> &out, std::string_view text,
                         character_set characters) noexcept {
    if (characters == character_set::ascii) {
        append_visible_bytes(out, text);
        return;
    }
    bool const right_to_left_as_typed = right_to_left_shown_as_typed(text);
    preceding_characters before;
    while (!text.empty()) {
        auto length = shown_sequence_length(text, before);
        if (length != 0 && !right_to_left_as_typed && is_right_to_left(before.direction)) {
            // Its marks follow it into notation.
            before = preceding_characters{};
            length = 0;
        }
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
