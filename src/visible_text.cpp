// SPDX-License-Identifier: MIT
// The display's rules: UTF-8 read and checked, a character's kind and
// bidirectional class looked up, and every byte that would not show as
// itself put in notation.

#include "visible_text.hpp"

#include "buffer_wiper.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <span>
#include <utility>

namespace mk_vpn_key {
namespace {

constexpr unsigned char first_printable = 0x20;
constexpr unsigned char delete_character = 0x7F;
constexpr unsigned char meta_bit = 0x80;
// Turns a control byte into the letter or sign of its caret form: 0x09 + 0x40 is 'I', so a tab
// shows as ^I, and a zero byte shows as ^@.
constexpr unsigned char control_offset = 0x40;

// After a UTF-8 lead byte: the range its first continuation byte may take,
// narrower than 0x80 to 0xBF where that rules out overlong forms, surrogates
// and code points past U+10FFFF, and how many continuation bytes follow it.
// cppcheck does not follow members read through std::optional.
struct continuation_rule {
    // cppcheck-suppress unusedStructMember
    unsigned char lowest_first;
    // cppcheck-suppress unusedStructMember
    unsigned char highest_first;
    // cppcheck-suppress unusedStructMember
    std::size_t count;
};

// Gives no rule for a byte that cannot start a multi-byte sequence: ASCII, a continuation byte,
// 0xC0 and 0xC1, whose sequences would be overlong, and 0xF5 upwards, which lies past U+10FFFF.
std::optional<continuation_rule> continuation_rule_for(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continuation_rule{0x80, 0xBF, 1};
    }
    if (lead == 0xE0) {
        return continuation_rule{0xA0, 0xBF, 2};
    }
    // Tested before the range 0xE1 to 0xEF, which also contains 0xED. In the other order ED A0 80,
    // the surrogate U+D800, would pass as well-formed.
    if (lead == 0xED) {
        return continuation_rule{0x80, 0x9F, 2};
    }
    if (lead >= 0xE1 && lead <= 0xEF) {
        return continuation_rule{0x80, 0xBF, 2};
    }
    if (lead == 0xF0) {
        return continuation_rule{0x90, 0xBF, 3};
    }
    if (lead >= 0xF1 && lead <= 0xF3) {
        return continuation_rule{0x80, 0xBF, 3};
    }
    if (lead == 0xF4) {
        return continuation_rule{0x80, 0x8F, 3};
    }
    return std::nullopt;
}

constexpr bool is_continuation(unsigned char byte) {
    return (byte & 0xC0U) == meta_bit;
}

// The code point of a well-formed sequence.
char32_t decode(std::string_view sequence) {
    // Indexed by the length of the sequence, 1 to 4, so the caller must pass exactly one sequence
    // already found well-formed. For C3 A9 the lead gives 0xC3 & 0x1F = 3, and the fold below
    // makes (3 << 6) | 0x29 = 0xE9.
    constexpr std::array<unsigned, 5> lead_mask{0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t const lead = static_cast<unsigned char>(sequence.front()) & lead_mask[sequence.size()];
    sequence.remove_prefix(1);
    return std::accumulate(sequence.begin(), sequence.end(), lead, [](char32_t sum, char byte) {
        return (sum << 6U) | (static_cast<unsigned char>(byte) & 0x3FU);
    });
}

// What xterm, among other terminals, draws on one cell by default.
constexpr std::size_t most_marks_on_a_cell = 2;

// Whether a character of this kind, after what is shown before it, shows as
// itself.
bool shows_after(code_point_kind kind, preceding_characters const &before) {
    using enum code_point_kind;
    auto const last = before.last;
    bool const room = before.marks < most_marks_on_a_cell;
    switch (kind) {
    case in_notation:
        return false;
    case base:
    case hangul_leading:
    case hangul_open_syllable:
    case hangul_closed_syllable:
        return true;
    case combining_mark:
        return room && last != in_notation;
    case hangul_vowel:
        return room &&
               (last == hangul_leading || last == hangul_vowel || last == hangul_open_syllable);
    case hangul_final:
        return room && (last == hangul_vowel || last == hangul_final ||
                        last == hangul_open_syllable || last == hangul_closed_syllable);
    }
    return false;
}

bool is_mark(code_point_kind kind) {
    return kind == code_point_kind::combining_mark || kind == code_point_kind::hangul_vowel ||
           kind == code_point_kind::hangul_final;
}

// A base character and the marks shown with it, or the same fully decomposed.
constexpr std::size_t longest_group = 1 + most_marks_on_a_cell;

struct code_points {
    std::array<char32_t, longest_group * longest_canonical_decomposition> values{};
    std::size_t size = 0;

    // Drops what does not fit instead of writing past the array. The capacity covers a full group
    // with each member in its longest decomposition, so a group from group_at loses nothing when
    // it is decomposed.
    void add(char32_t code_point) {
        if (size < values.size()) {
            values[size++] = code_point;
        }
    }
    [[nodiscard]] std::span<char32_t const> view() const { return {values.data(), size}; }
};

// Hangul syllables are composed and decomposed by arithmetic: a leading
// consonant, a vowel and an optional final, of the modern ones alone.
namespace hangul {
constexpr char32_t first_syllable = 0xAC00;
constexpr char32_t first_leading = 0x1100;
constexpr char32_t first_vowel = 0x1161;
// One below the first final, U+11A8, so that a final's index of 1 to 27 can be added directly and
// 0 means that there is none.
constexpr char32_t no_final = 0x11A7;
constexpr char32_t leadings = 19;
constexpr char32_t vowels = 21;
constexpr char32_t finals_and_none = 28;
constexpr char32_t syllables_per_leading = vowels * finals_and_none;
// 19 * 21 * 28 = 11172 syllables, of which each leading consonant has 588.
constexpr char32_t syllables = leadings * syllables_per_leading;
} // namespace hangul

unsigned combining_class_of(char32_t code_point) {
    // Finds the first range that ends at or after code_point, which needs the table sorted and its
    // ranges apart. The code point may still lie in the gap before that range, hence the check of
    // range->first; outside the ranges the class is 0.
    auto const *const range =
        std::lower_bound(combining_class_ranges.begin(), combining_class_ranges.end(), code_point,
                         [](combining_class_range const &candidate, char32_t wanted) {
                             return candidate.last < wanted;
                         });
    return range != combining_class_ranges.end() && range->first <= code_point
               ? range->combining_class
               : 0;
}

void add_decomposed(code_points &out, char32_t code_point) {
    if (code_point >= hangul::first_syllable &&
        code_point - hangul::first_syllable < hangul::syllables) {
        // For U+D55C the index is 10588: 10588 / 588 = 18 is the leading consonant, the remainder
        // 4 gives vowel 0 and final 4, and the result is U+1112, U+1161, U+11AB.
        auto const index = code_point - hangul::first_syllable;
        auto const leading = index / hangul::syllables_per_leading;
        auto const vowel = (index % hangul::syllables_per_leading) / hangul::finals_and_none;
        auto const final_jamo = index % hangul::finals_and_none;
        out.add(hangul::first_leading + leading);
        out.add(hangul::first_vowel + vowel);
        if (final_jamo != 0) {
            out.add(hangul::no_final + final_jamo);
        }
        return;
    }
    auto const *const found =
        std::lower_bound(canonical_decompositions.begin(), canonical_decompositions.end(),
                         code_point, [](canonical_decomposition const &candidate, char32_t wanted) {
                             return candidate.composite < wanted;
                         });
    if (found == canonical_decompositions.end() || found->composite != code_point) {
        out.add(code_point);
        return;
    }
    // The parts are added as they stand and not decomposed again, so each table entry has to hold
    // the full decomposition. A zero is an unused place, not a character.
    for (auto const part : found->parts) {
        if (part != 0) {
            out.add(part);
        }
    }
}

// A mark moves before every mark of a higher class that stands before it,
// up to a character of class 0.
void put_in_canonical_order(code_points &text) {
    for (std::size_t next = 1; next < text.size; ++next) {
        for (auto at = next; at > 0; --at) {
            auto const mark_class = combining_class_of(text.values[at]);
            // Stopping at an equal class keeps marks of one class in their typed order, which is
            // part of the text's meaning. U+0301 (230) followed by U+0323 (220) is swapped; two
            // marks of class 230 are not.
            if (mark_class == 0 || combining_class_of(text.values[at - 1]) <= mark_class) {
                break;
            }
            std::swap(text.values[at], text.values[at - 1]);
        }
    }
}

// The primary composite of two characters; 0 when they have none.
char32_t composite_of(char32_t first, char32_t second) {
    using namespace hangul;
    // A leading consonant and a vowel make a syllable without a final: U+1112 and U+1161 give
    // 0xAC00 + 18 * 588 = U+D558.
    if (first >= first_leading && first - first_leading < leadings && second >= first_vowel &&
        second - first_vowel < vowels) {
        auto const leading = (first - first_leading) * syllables_per_leading;
        auto const vowel = (second - first_vowel) * finals_and_none;
        return first_syllable + leading + vowel;
    }
    // Only a syllable that has no final yet, one whose index is a multiple of 28, can take one:
    // U+D558 and U+11AB give U+D55C. The strict comparison keeps out no_final itself, which is not
    // a character to join.
    if (first >= first_syllable && first - first_syllable < syllables &&
        (first - first_syllable) % finals_and_none == 0 && second > no_final &&
        second - no_final < finals_and_none) {
        return first + (second - no_final);
    }
    // The search compares first and then second, so the table has to be sorted by that pair.
    auto const *const found = std::lower_bound(
        canonical_compositions.begin(), canonical_compositions.end(), std::pair(first, second),
        [](canonical_composition const &candidate, std::pair<char32_t, char32_t> wanted) {
            return std::pair(candidate.first, candidate.second) < wanted;
        });
    return found != canonical_compositions.end() && found->first == first && found->second == second
               ? found->composite
               : 0;
}

// Each character joins the last one of class 0 before it when they have a
// composite and nothing between them is of class 0 or of a class as high as
// its own.
void compose(code_points &text) {
    if (text.size == 0) {
        return;
    }
    // Above every canonical combining class, so it cannot be mistaken for one. It keeps the
    // character right after a first character of nonzero class from composing with it.
    constexpr unsigned blocked = 256;
    std::size_t starter = 0;
    unsigned last_class = combining_class_of(text.values[0]) == 0 ? 0 : blocked;
    std::size_t kept = 1;
    for (std::size_t next = 1; next < text.size; ++next) {
        auto const character = text.values[next];
        auto const character_class = combining_class_of(character);
        auto const composite =
            last_class == blocked ? 0 : composite_of(text.values[starter], character);
        // With last_class at 0 nothing kept stands between the two, so even a character of class
        // 0, such as a Hangul vowel, may join. A character that joins leaves last_class alone,
        // because it no longer stands in the way: a, U+0323, U+0302 becomes U+1EA1 and then
        // U+1EAD.
        if (composite != 0 && (last_class == 0 || last_class < character_class)) {
            text.values[starter] = composite;
            continue;
        }
        if (character_class == 0) {
            // The index this character is about to get in the shortened text, not its old one. The
            // text is rewritten in place, which works because kept never runs ahead of next.
            starter = kept;
        }
        last_class = character_class;
        text.values[kept++] = character;
    }
    text.size = kept;
}

// Whether text is what NFC makes of it.
bool is_canonical_composed(code_points const &text) {
    code_points normal;
    buffer_wiper const normal_wiper(normal);
    for (auto const code_point : text.view()) {
        add_decomposed(normal, code_point);
    }
    put_in_canonical_order(normal);
    compose(normal);
    return std::equal(normal.view().begin(), normal.view().end(), text.view().begin(),
                      text.view().end());
}

// The length of the well-formed UTF-8 sequence at the start of text; 0 when
// there is none.
std::size_t well_formed_length(std::string_view text) {
    // Reads the first byte unchecked, so text must not be empty.
    auto const lead = static_cast<unsigned char>(text.front());
    if (lead < meta_bit) {
        return 1;
    }
    auto const rule = continuation_rule_for(lead);
    // A sequence takes count + 1 bytes, so one cut off by the end of text is refused here, before
    // text[1] and the bytes after it are read.
    if (!rule || text.size() <= rule->count) {
        return 0;
    }
    auto const first = static_cast<unsigned char>(text[1]);
    // The bytes from the third on, which have the plain range of a continuation byte. For a
    // two-byte sequence this is empty and the check passes on the first continuation alone.
    auto const rest = std::span(text.data(), rule->count + 1).subspan(2);
    bool const well_formed = first >= rule->lowest_first && first <= rule->highest_first &&
                             std::all_of(rest.begin(), rest.end(), [](char byte) {
                                 return is_continuation(static_cast<unsigned char>(byte));
                             });
    return well_formed ? rule->count + 1 : 0;
}

// The base character at the start of text, of this kind and length, with the
// marks after it that would be shown with it, into an empty group.
void take_group(code_points &group, std::string_view text, std::size_t base_length,
                code_point_kind kind) {
    group.add(decode(std::string_view(text.data(), base_length)));
    preceding_characters before;
    before.last = kind;
    text.remove_prefix(base_length);
    while (!text.empty() && group.size < longest_group) {
        auto const length = well_formed_length(text);
        auto const mark = length == 0
                              ? code_point_kind::in_notation
                              : kind_of_code_point(decode(std::string_view(text.data(), length)));
        if (!is_mark(mark) || !shows_after(mark, before)) {
            break;
        }
        group.add(decode(std::string_view(text.data(), length)));
        ++before.marks;
        before.last = mark;
        text.remove_prefix(length);
    }
}

// How many bytes at the start of text are ASCII.
std::size_t ascii_prefix_length(std::string_view text) {
    auto const is_outside = [](char character) {
        return static_cast<unsigned char>(character) >= meta_bit;
    };
    return static_cast<std::size_t>(std::find_if(text.begin(), text.end(), is_outside) -
                                    text.begin());
}

// Changes ASCII letters only and does not consult the C locale, so the comparison of codeset names
// is the same whatever the user's language.
constexpr char ascii_lower(char character) {
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a')
                                                : character;
}

bool equal_ignoring_case(std::string_view one, std::string_view other) {
    return std::equal(one.begin(), one.end(), other.begin(), other.end(),
                      [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

// A locale name is language[_territory][.codeset][@modifier].
std::string_view codeset_of(std::string_view locale) {
    auto const dot = locale.find('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    locale.remove_prefix(dot + 1);
    // Without an '@', find returns npos and the minimum takes the rest of the name. From
    // de_DE.UTF-8@euro this leaves UTF-8.
    return {locale.data(), std::min(locale.find('@'), locale.size())};
}

} // namespace

visible_byte show_byte(unsigned char byte) noexcept {
    visible_byte shown;
    auto add = [&shown](char character) { shown.characters[shown.size++] = character; };
    if (byte >= meta_bit) {
        add('M');
        add('-');
        byte = static_cast<unsigned char>(byte - meta_bit);
    }
    if (byte < first_printable) {
        add('^');
        add(static_cast<char>(byte + control_offset));
    } else if (byte == delete_character) {
        add('^');
        add('?');
    } else {
        add(static_cast<char>(byte));
    }
    return shown;
}

std::size_t shown_sequence_length(std::string_view text, preceding_characters &before) noexcept {
    auto const length = text.empty() ? 0 : well_formed_length(text);
    auto const *const range =
        length == 0 ? nullptr : range_of_code_point(decode(std::string_view(text.data(), length)));
    auto const kind = range != nullptr ? range->kind : code_point_kind::in_notation;
    if (!shows_after(kind, before) || (is_mark(kind) && !before.marks_in_canonical_form)) {
        before = preceding_characters{};
        return 0;
    }
    if (is_mark(kind)) {
        ++before.marks;
    } else {
        before.marks = 0;
        code_points group;
        buffer_wiper const group_wiper(group);
        take_group(group, text, length, kind);
        before.marks_in_canonical_form = is_canonical_composed(group);
    }
    before.last = kind;
    // A mark of any other class, such as the many spacing marks that are
    // left to right, is judged by its own.
    if (range->direction != bidi_class::non_spacing_mark) {
        before.direction = range->direction;
    }
    return length;
}

bool right_to_left_shown_as_typed(std::string_view text) noexcept {
    auto const is_digit = [](bidi_class direction) {
        return direction == bidi_class::european_number || direction == bidi_class::arabic_number;
    };
    preceding_characters before;
    auto previous = bidi_class::neutral;
    for (bool first = true; !text.empty(); first = false) {
        auto const length = shown_sequence_length(text, before);
        auto const direction = before.direction;
        bool const next_to_a_separator =
            (previous == bidi_class::number_separator && is_digit(direction)) ||
            (is_digit(previous) && direction == bidi_class::number_separator);
        if (length == 0 || direction == bidi_class::left_to_right ||
            (first && direction != bidi_class::right_to_left) || next_to_a_separator) {
            return false;
        }
        previous = direction;
        text.remove_prefix(length);
    }
    return true;
}

// Counts the bytes that are not continuations, so no decoding is needed and ill-formed text is
// accepted: 61 C3 A9 62 counts as 3, and a stray continuation byte adds nothing.
std::size_t count_characters(std::string_view text) noexcept {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
        return !is_continuation(static_cast<unsigned char>(byte));
    }));
}

// The state lasts between calls, so a character may be split over two of them: E2 82 in one and AC
// in the next count as one character. Once a byte is out of place, well_formed stays false and
// later bytes are ignored.
void utf8_tally::take(std::string_view bytes) noexcept {
    while (well_formed && !bytes.empty()) {
        // A long line is mostly ASCII, taken here a run at a time.
        if (continuations_due == 0) {
            auto const run = ascii_prefix_length(bytes);
            characters += run;
            bytes.remove_prefix(run);
            if (bytes.empty()) {
                return;
            }
        }
        auto const byte = static_cast<unsigned char>(bytes.front());
        bytes.remove_prefix(1);
        if (continuations_due > 0) {
            well_formed = byte >= lowest_next && byte <= highest_next;
            // The narrower range holds for the first continuation byte only. Left in place, it
            // would refuse good text such as E0 A4 85, whose last byte is below the 0xA0 required
            // of the second.
            lowest_next = meta_bit;
            highest_next = 0xBF;
            --continuations_due;
            continue;
        }
        // What the run above stopped at: a byte outside ASCII.
        ++characters;
        beyond_ascii = true;
        auto const rule = continuation_rule_for(byte);
        well_formed = rule.has_value();
        if (rule) {
            lowest_next = rule->lowest_first;
            highest_next = rule->highest_first;
            continuations_due = rule->count;
        }
    }
}

std::size_t utf8_tally::characters_unless_ascii() const noexcept {
    return well_formed && beyond_ascii && continuations_due == 0 ? characters : 0;
}

character_set locale_character_set(std::string_view all, std::string_view ctype,
                                   std::string_view lang) noexcept {
    // The first variable that is not empty decides alone, even when it names no codeset: with
    // LC_ALL=C and LANG=en_US.UTF-8 the result is ascii.
    auto const locale = !all.empty() ? all : !ctype.empty() ? ctype : lang;
    auto const codeset = codeset_of(locale);
    return equal_ignoring_case(codeset, "UTF-8") || equal_ignoring_case(codeset, "utf8")
               ? character_set::utf8
               : character_set::ascii;
}

} // namespace mk_vpn_key
