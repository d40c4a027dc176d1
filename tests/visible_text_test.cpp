// SPDX-License-Identifier: MIT
// How the tool shows text at a terminal: bytes in notation as cat -v shows
// them, UTF-8 as it stands where it is printable, held to other programs'
// Unicode databases; and the terminal's character set.

#include "fixed_text.hpp"
#include "program_output.hpp"
#include "table_rows.hpp"
#include "unicode_table.hpp"
#include "visible_text.hpp"

#include <algorithm>
#include <array>
#include <clocale>
#include <cwchar>
#include <cwctype>
#include <gtest/gtest.h>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mk_vpn_key::testing {
namespace {

using shown_text = fixed_text<1024>;

// Every byte but the newline, which cat leaves as it is, is shown the way
// coreutils' cat -vT shows it.
TEST(show_byte, matches_cat_minus_v_for_every_byte) {
    std::string all_bytes;
    std::string shown;
    for (int value = 0; value < 256; ++value) {
        if (value != '\n') {
            all_bytes.push_back(static_cast<char>(value));
            shown.append(show_byte(static_cast<unsigned char>(value)).view());
        }
    }
    EXPECT_EQ(shown, shown_by_cat(all_bytes));
    EXPECT_EQ(show_byte('\n').view(), "^J");
}

struct text_case {
    char const *name;
    std::string text;
    std::string shown;
    character_set characters = character_set::utf8;
};

class visible_text : public ::testing::TestWithParam<text_case> {};

TEST_P(visible_text, shows_printable_utf8_as_it_stands_and_the_rest_in_notation) {
    auto const &row = GetParam();
    shown_text shown;
    append_visible_text(shown, row.text, row.characters);
    EXPECT_EQ(shown.view(), row.shown);
}

INSTANTIATE_TEST_SUITE_P(
    table, visible_text,
    ::testing::Values(
        text_case{"printable_ascii", "my key 1~", "my key 1~"},
        text_case{"control_characters", "\t\x1B[2J\x7F", "^I^[[2J^?"},
        text_case{"nul_and_newline", std::string("a\0\n", 3), "a^@^J"},
        text_case{"two_byte_character", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        text_case{"three_byte_character", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        text_case{"four_byte_character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        text_case{"highest_shown_character", "\xF0\xB1\x8D\x8A", "\xF0\xB1\x8D\x8A"},
        text_case{"c1_control_sequence_introducer", "\xC2\x9B", "M-BM-^["},
        text_case{"first_c1_control", "\xC2\x80", "M-BM-^@"},
        text_case{"lone_continuation_byte", "\x80", "M-^@"},
        text_case{"cut_short", "\xE2\x82", "M-bM-^B"},
        text_case{"cut_short_at_the_end_of_a_key", "a\xF0\x9F\x98", "aM-pM-^_M-^X"},
        text_case{"overlong_two_bytes", "\xC0\xAF", "M-@M-/"},
        text_case{"overlong_three_bytes", "\xE0\x80\xAF", "M-`M-^@M-/"},
        text_case{"surrogate", "\xED\xA0\x80", "M-mM- M-^@"},
        text_case{"past_the_last_code_point", "\xF4\x90\x80\x80", "M-tM-^PM-^@M-^@"},
        text_case{"invalid_byte_then_valid_text", "\xFF\xC3\xA9", "M-^?\xC3\xA9"},
        // Characters that do not show as themselves, byte by byte.
        text_case{"right_to_left_override", "pay\xE2\x80\xAElanif", "payM-bM-^@M-.lanif"},
        text_case{"zero_width_space", "a\xE2\x80\x8B", "aM-bM-^@M-^K"},
        text_case{"byte_order_mark", "\xEF\xBB\xBF", "M-oM-;M-?"},
        text_case{"soft_hyphen", "\xC2\xAD", "M-BM--"},
        text_case{"first_isolate", "\xE2\x81\xA8", "M-bM-^AM-("},
        text_case{"line_separator", "\xE2\x80\xA8", "M-bM-^@M-("},
        text_case{"tag_latin_a", "\xF3\xA0\x81\x81", "M-sM- M-^AM-^A"},
        text_case{"noncharacter", "\xEF\xB7\x90", "M-oM-7M-^P"},
        text_case{"last_code_point_is_a_noncharacter", "\xF4\x8F\xBF\xBF", "M-tM-^OM-?M-?"},
        text_case{"unassigned", "\xCD\xB8", "M-MM-8"},
        text_case{"assigned_after_the_tables_version", "\xF0\x9F\xAB\xA8", "M-pM-^_M-+M-("},
        text_case{"halfwidth_hangul_filler", "a\xEF\xBE\xA0", "aM-oM->M- "},
        text_case{"grapheme_joiner_is_hidden_after_a_letter", "a\xCD\x8F", "aM-MM-^O"},
        // Every space but U+0020, and what takes a cell yet draws nothing.
        text_case{"no_break_space",
                  "a\xC2\xA0"
                  "b",
                  "aM-BM- b"},
        text_case{"figure_space",
                  "a\xE2\x80\x87"
                  "b",
                  "aM-bM-^@M-^Gb"},
        text_case{"narrow_no_break_space",
                  "a\xE2\x80\xAF"
                  "b",
                  "aM-bM-^@M-/b"},
        text_case{"ideographic_space",
                  "a\xE3\x80\x80"
                  "b",
                  "aM-cM-^@M-^@b"},
        text_case{"braille_blank",
                  "a\xE2\xA0\x80"
                  "b",
                  "aM-bM- M-^@b"},
        text_case{"braille_pattern_dots_1",
                  "a\xE2\xA0\x81"
                  "b",
                  "a\xE2\xA0\x81"
                  "b"},
        text_case{"null_notehead", "a\xF0\x9D\x85\x99", "aM-pM-^]M-^EM-^Y"},
        text_case{"hangul_filler", "a\xE3\x85\xA4", "aM-cM-^EM-$"},
        text_case{"private_use", "a\xEE\x80\x80", "aM-nM-^@M-^@"},
        text_case{"supplementary_private_use", "a\xF4\x8F\xBF\xBD", "aM-tM-^OM-?M-="},
        // Letters, numbers, punctuation and symbols of every kind.
        text_case{"letters_numbers_punctuation_symbols",
                  "\xD0\xB0\xE0\xA5\xA9\xC2\xBF\xE2\x82\xAC\xE4\xB8\x80",
                  "\xD0\xB0\xE0\xA5\xA9\xC2\xBF\xE2\x82\xAC\xE4\xB8\x80"},
        // A combining mark merges with what stands before it: shown as
        // typed after a character shown as itself, in notation otherwise,
        // and no more than two on one base.
        text_case{"combining_mark_after_a_letter", "x\xCC\x81", "x\xCC\x81"},
        text_case{"two_combining_marks_after_a_letter", "x\xCC\xA3\xCC\x81", "x\xCC\xA3\xCC\x81"},
        text_case{"third_and_fourth_marks_in_notation", "x\xCC\x81\xCC\x82\xCC\x83\xCC\x84",
                  "x\xCC\x81\xCC\x82M-LM-^CM-LM-^D"},
        text_case{"next_base_takes_two_marks_again", "x\xCC\x81\xCC\x82q\xCC\x83\xCC\x84",
                  "x\xCC\x81\xCC\x82q\xCC\x83\xCC\x84"},
        text_case{"combining_mark_on_a_space", " \xCC\x81", " \xCC\x81"},
        text_case{"spacing_mark_after_a_letter", "\xE0\xA4\x95\xE0\xA4\x83",
                  "\xE0\xA4\x95\xE0\xA4\x83"},
        text_case{"spacing_mark_first", "\xE0\xA4\x83", "M-`M-$M-^C"},
        text_case{"enclosing_mark_after_a_digit", "1\xE2\x83\x9D", "1\xE2\x83\x9D"},
        text_case{"combining_mark_first", "\xCC\xB8x", "M-LM-8x"},
        text_case{"combining_mark_after_a_control", "\t\xCC\x81", "^IM-LM-^A"},
        text_case{"combining_mark_after_a_hidden_character", "a\xE2\x80\x8B\xCC\x81",
                  "aM-bM-^@M-^KM-LM-^A"},
        text_case{"combining_mark_after_an_invalid_byte", "\xFF\xE2\x83\xA5", "M-^?M-bM-^CM-%"},
        // Hangul jamo join in Hangul's own order, two on a base at most.
        // Old jamo, which no syllable holds, are shown as typed.
        text_case{"leading_consonant_and_vowel", "\xE1\x84\x80\xE1\x85\xB6",
                  "\xE1\x84\x80\xE1\x85\xB6"},
        text_case{"leading_consonant_vowel_and_final", "\xE1\x84\x93\xE1\x85\xA1\xE1\x86\xA8",
                  "\xE1\x84\x93\xE1\x85\xA1\xE1\x86\xA8"},
        text_case{"two_vowels_after_a_leading_consonant", "\xE1\x84\x80\xE1\x85\xB6\xE1\x85\xA1",
                  "\xE1\x84\x80\xE1\x85\xB6\xE1\x85\xA1"},
        text_case{"mark_after_a_vowel_and_final_is_a_third",
                  "\xE1\x84\x93\xE1\x85\xA1\xE1\x86\xA8\xCC\x81",
                  "\xE1\x84\x93\xE1\x85\xA1\xE1\x86\xA8M-LM-^A"},
        text_case{"vowel_first", "\xE1\x85\xA1", "M-aM-^EM-!"},
        text_case{"final_after_a_letter", "a\xE1\x86\xA8", "aM-aM-^FM-("},
        text_case{"vowel_after_a_letter", "a\xED\x9E\xB0", "aM-mM-^^M-0"},
        text_case{"final_after_a_leading_consonant", "\xE1\x84\x80\xE1\x86\xA8",
                  "\xE1\x84\x80M-aM-^FM-("},
        text_case{"vowel_after_a_mark", "\xE1\x84\x80\xCC\x81\xE1\x85\xA1",
                  "\xE1\x84\x80\xCC\x81M-aM-^EM-!"},
        text_case{"finals_after_an_open_syllable", "\xEA\xB0\x80\xE1\x87\x83\xED\x9F\x8B",
                  "\xEA\xB0\x80\xE1\x87\x83\xED\x9F\x8B"},
        text_case{"third_final_in_notation", "\xEA\xB0\x80\xE1\x87\x83\xE1\x87\x83\xE1\x87\x83",
                  "\xEA\xB0\x80\xE1\x87\x83\xE1\x87\x83M-aM-^GM-^C"},
        text_case{"vowel_after_an_open_syllable", "\xEA\xB0\x80\xE1\x85\xA1",
                  "\xEA\xB0\x80\xE1\x85\xA1"},
        text_case{"final_after_a_closed_syllable", "\xEA\xB0\x81\xE1\x86\xA8",
                  "\xEA\xB0\x81\xE1\x86\xA8"},
        text_case{"vowel_after_a_closed_syllable", "\xEA\xB0\x81\xE1\x85\xA1",
                  "\xEA\xB0\x81M-aM-^EM-!"},
        text_case{"choseong_filler_and_jungseong_filler", "\xE1\x85\x9F\xE1\x85\xA0",
                  "M-aM-^EM-^_M-aM-^EM- "},
        // Shown as itself is only what stands in the canonical composed form
        // (NFC): a character that NFC replaces is in notation, and so are the
        // marks of a base that is not NFC with them, though the base is shown.
        text_case{"precomposed_letter", "caf\xC3\xA9", "caf\xC3\xA9"},
        text_case{"mark_that_composes_with_its_base", "cafe\xCC\x81", "cafeM-LM-^A"},
        text_case{"kelvin_sign", "K\xE2\x84\xAA", "KM-bM-^DM-*"},
        text_case{"angstrom_sign", "\xC3\x85\xE2\x84\xAB", "\xC3\x85M-bM-^DM-+"},
        text_case{"ohm_sign", "\xCE\xA9\xE2\x84\xA6", "\xCE\xA9M-bM-^DM-&"},
        text_case{"compatibility_ideograph_and_its_twin", "\xEF\xA4\x80\xE8\xB1\x88",
                  "M-oM-$M-^@\xE8\xB1\x88"},
        text_case{"unified_ideograph_among_the_compatibility_ones", "\xEF\xA8\x8E", "\xEF\xA8\x8E"},
        text_case{"mark_that_nfc_replaces", "x\xCD\x81", "xM-MM-^A"},
        text_case{"second_mark_composes_past_the_first", "a\xCC\xA3\xCC\x82", "aM-LM-#M-LM-^B"},
        text_case{"marks_out_of_canonical_order", "a\xCC\x82\xCC\xA3", "aM-LM-^BM-LM-#"},
        text_case{"marks_out_of_order_on_a_base_that_takes_neither", "x\xCC\x81\xCC\x96",
                  "xM-LM-^AM-LM-^V"},
        text_case{"mark_composes_past_one_of_a_lower_class", "a\xCC\x96\xCC\x81",
                  "aM-LM-^VM-LM-^A"},
        text_case{"mark_blocked_by_one_of_the_same_class", "a\xCD\x86\xCC\x81",
                  "a\xCD\x86\xCC\x81"},
        text_case{"mark_of_a_lower_class_after_a_precomposed_letter", "\xC3\xA1\xCC\xA3",
                  "\xC3\xA1M-LM-#"},
        text_case{"mark_after_a_precomposed_letter_that_takes_no_more", "\xC3\xA1\xCC\x82",
                  "\xC3\xA1\xCC\x82"},
        text_case{"precomposed_letter_that_composes_further", "\xC3\xA2\xCC\x81",
                  "\xC3\xA2M-LM-^A"},
        text_case{"third_mark_leaves_the_two_before_it_be", "x\xCC\x81\xCC\x82\xCC\x96",
                  "x\xCC\x81\xCC\x82M-LM-^V"},
        text_case{"stray_mark_puts_only_itself_in_notation", "cafe\xCC\x81 caf\xC3\xA9",
                  "cafeM-LM-^A caf\xC3\xA9"},
        text_case{"voiced_sound_mark_composes_with_kana", "\xE3\x81\x8B\xE3\x82\x99",
                  "\xE3\x81\x8BM-cM-^BM-^Y"},
        text_case{"vowel_sign_composes_with_the_vowel_sign_before_it",
                  "\xE0\xAE\x95\xE0\xAF\x86\xE0\xAE\xBE", "\xE0\xAE\x95M-`M-/M-^FM-`M-.M->"},
        text_case{"precomposed_vowel_sign", "\xE0\xAE\x95\xE0\xAF\x8A", "\xE0\xAE\x95\xE0\xAF\x8A"},
        // Hangul jamo that compose into a syllable, judged alike.
        text_case{"precomposed_syllable", "\xEA\xB0\x80", "\xEA\xB0\x80"},
        text_case{"modern_leading_consonant_and_vowel", "\xE1\x84\x80\xE1\x85\xA1",
                  "\xE1\x84\x80M-aM-^EM-!"},
        text_case{"modern_leading_consonant_vowel_and_final",
                  "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", "\xE1\x84\x80M-aM-^EM-!M-aM-^FM-("},
        text_case{"last_modern_final_after_an_open_syllable", "\xEA\xB0\x80\xE1\x87\x82",
                  "\xEA\xB0\x80M-aM-^GM-^B"},
        text_case{"first_old_final_after_an_open_syllable", "\xEA\xB0\x80\xE1\x87\x83",
                  "\xEA\xB0\x80\xE1\x87\x83"},
        text_case{"vowel_before_the_first_final_after_an_open_syllable", "\xEA\xB0\x80\xE1\x86\xA7",
                  "\xEA\xB0\x80\xE1\x86\xA7"},
        text_case{"old_leading_consonant_and_modern_vowel", "\xE1\x84\x93\xE1\x85\xA1",
                  "\xE1\x84\x93\xE1\x85\xA1"},
        text_case{"last_modern_leading_consonant_and_last_modern_vowel", "\xE1\x84\x92\xE1\x85\xB5",
                  "\xE1\x84\x92M-aM-^EM-5"},
        text_case{"final_after_a_closed_syllable_twice", "\xEA\xB0\x81\xE1\x86\xA8",
                  "\xEA\xB0\x81\xE1\x86\xA8"},
        text_case{"final_after_the_last_syllable", "\xED\x9E\xA3\xE1\x86\xA8",
                  "\xED\x9E\xA3\xE1\x86\xA8"},
        // Right-to-left text is shown as typed where a terminal that reorders
        // it draws no other text alike: a word, words, a number after them;
        // elsewhere each right-to-left character is in notation, with its
        // marks, and the rest draws in the order typed.
        text_case{"right_to_left_word_and_number", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 123",
                  "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 123"},
        text_case{"right_to_left_word_and_number_joined",
                  "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"
                  "123",
                  "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"
                  "123"},
        text_case{"arabic_word_and_arabic_indic_number",
                  "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\xD9\xA1\xD9\xA2\xD9\xA3",
                  "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\xD9\xA1\xD9\xA2\xD9\xA3"},
        text_case{"vowel_points_on_hebrew_letters",
                  "\xD7\xA9\xD6\xB8\xD7\x81\xD7\x9C\xD7\x95\xD6\xB9\xD7\x9D",
                  "\xD7\xA9\xD6\xB8\xD7\x81\xD7\x9C\xD7\x95\xD6\xB9\xD7\x9D"},
        text_case{"hyphen_comma_and_full_stop_between_words",
                  "\xD7\x90\xD7\x91-\xD7\x92\xD7\x93, \xD7\x94\xD7\x95.",
                  "\xD7\x90\xD7\x91-\xD7\x92\xD7\x93, \xD7\x94\xD7\x95."},
        text_case{"letter_then_digit",
                  "\xD7\x90"
                  "1",
                  "\xD7\x90"
                  "1"},
        text_case{"digit_then_letter", "1\xD7\x90", "1M-WM-^P"},
        text_case{"number_first", "123 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
                  "123 M-WM-)M-WM-^\\M-WM-^UM-WM-^]"},
        text_case{"latin_letters_mixed_in", "hello \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
                  "hello M-WM-)M-WM-^\\M-WM-^UM-WM-^]"},
        text_case{"separator_next_to_a_digit", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D#1",
                  "M-WM-)M-WM-^\\M-WM-^UM-WM-^]#1"},
        text_case{"decimal_point", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 1.5",
                  "M-WM-)M-WM-^\\M-WM-^UM-WM-^] 1.5"},
        text_case{"bracket_first", "(\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D)",
                  "(M-WM-)M-WM-^\\M-WM-^UM-WM-^])"},
        text_case{"arabic_indic_digits_alone", "\xD9\xA1\xD9\xA2\xD9\xA3", "M-YM-!M-YM-\"M-YM-#"},
        // A mark is judged by its own class: this spacing mark is left to
        // right, whatever the letter it is on.
        text_case{"left_to_right_spacing_mark_on_a_hebrew_letter", "\xD7\x90\xE0\xA4\x83",
                  "M-WM-^PM-`M-$M-^C"},
        // A non-spacing mark counts as the digit it is on.
        text_case{"mark_on_a_digit_next_to_a_terminator", "\xD7\x90 1\xCC\x81%",
                  "M-WM-^P 1\xCC\x81%"},
        text_case{"something_else_in_notation", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\t",
                  "M-WM-)M-WM-^\\M-WM-^UM-WM-^]^I"},
        // A terminal that is not in UTF-8 mode takes 0x9B for a
        // control sequence introducer, even inside U+00DB.
        text_case{"valid_utf8_on_an_ascii_terminal",
                  "ab\xC3\x9B"
                  "2J\xC3\xA9",
                  "abM-CM-^[2JM-CM-)", character_set::ascii},
        text_case{"control_on_an_ascii_terminal", "\t\x1B", "^I^[", character_set::ascii}),
    row_name<text_case>);

TEST(visible_bytes, show_everything_outside_printable_ascii) {
    shown_text shown;
    append_visible_bytes(shown, "a\tb\xC3\xA9\x1B"
                                "c");
    EXPECT_EQ(shown.view(), "a^IbM-CM-)^[c");
}

constexpr char32_t last_code_point = 0x10FFFF;

// What the oracle says of a code point.
struct code_point_by_oracle {
    code_point_kind kind = code_point_kind::in_notation;
    // Of one shown as itself.
    bidi_class direction = bidi_class::left_to_right;
};

// The value named in names; a failure, and the first, for another.
template <typename value_type, std::size_t count>
value_type named_value(std::array<std::pair<std::string_view, value_type>, count> const &names,
                       std::string const &name) {
    auto const *const named = std::find_if(
        names.begin(), names.end(), [&name](auto const &entry) { return entry.first == name; });
    EXPECT_NE(named, names.end()) << name;
    return named != names.end() ? named->second : names.front().second;
}

// The kind and the bidirectional class of every code point by the oracle,
// which takes them from Python's and Perl's copies of the Unicode Character
// Database; versions is set to theirs.
std::vector<code_point_by_oracle> kinds_by_oracle(std::string &versions) {
    std::istringstream listed(output_of(
        {"/usr/bin/python3", MK_VPN_KEY_CODE_POINT_ORACLE, std::string(unicode_version)}, ""));
    std::getline(listed, versions);
    constexpr std::array<std::pair<std::string_view, code_point_kind>, 7> kinds{{
        {"base", code_point_kind::base},
        {"combining_mark", code_point_kind::combining_mark},
        {"hangul_leading", code_point_kind::hangul_leading},
        {"hangul_vowel", code_point_kind::hangul_vowel},
        {"hangul_final", code_point_kind::hangul_final},
        {"hangul_open_syllable", code_point_kind::hangul_open_syllable},
        {"hangul_closed_syllable", code_point_kind::hangul_closed_syllable},
    }};
    constexpr std::array<std::pair<std::string_view, bidi_class>, 7> classes{{
        {"left_to_right", bidi_class::left_to_right},
        {"right_to_left", bidi_class::right_to_left},
        {"arabic_number", bidi_class::arabic_number},
        {"european_number", bidi_class::european_number},
        {"number_separator", bidi_class::number_separator},
        {"non_spacing_mark", bidi_class::non_spacing_mark},
        {"neutral", bidi_class::neutral},
    }};
    std::vector<code_point_by_oracle> code_points(last_code_point + 1);
    std::size_t first = 0;
    std::size_t last = 0;
    std::string kind;
    std::string direction;
    while (listed >> std::hex >> first >> last >> kind >> direction && last <= last_code_point) {
        std::fill(code_points.begin() + static_cast<std::ptrdiff_t>(first),
                  code_points.begin() + static_cast<std::ptrdiff_t>(last) + 1,
                  code_point_by_oracle{named_value(kinds, kind), named_value(classes, direction)});
    }
    return code_points;
}

std::string utf8_of(char32_t code_point) {
    std::string bytes;
    auto add = [&bytes](unsigned value) { bytes.push_back(static_cast<char>(value)); };
    if (code_point < 0x80) {
        add(code_point);
    } else if (code_point < 0x800) {
        add(0xC0 | (code_point >> 6));
        add(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        add(0xE0 | (code_point >> 12));
        add(0x80 | ((code_point >> 6) & 0x3F));
        add(0x80 | (code_point & 0x3F));
    } else {
        add(0xF0 | (code_point >> 18));
        add(0x80 | ((code_point >> 12) & 0x3F));
        add(0x80 | ((code_point >> 6) & 0x3F));
        add(0x80 | (code_point & 0x3F));
    }
    return bytes;
}

constexpr bool is_surrogate(char32_t code_point) {
    return code_point >= 0xD800 && code_point <= 0xDFFF;
}

// How many bytes of the code point's UTF-8 form are shown as they stand: on
// their own, or after a letter shown as itself.
std::size_t shown_length(char32_t code_point, bool after_a_letter) {
    auto const bytes = utf8_of(code_point);
    preceding_characters before;
    if (after_a_letter) {
        EXPECT_EQ(shown_sequence_length("a", before), 1U);
    }
    return shown_sequence_length(bytes, before);
}

// Every code point, U+0000 to U+10FFFF, is of the kind that the oracle says;
// its UTF-8 form is shown as it stands on its own exactly when it is a base,
// and after a letter when it is a base or a combining mark. Each one shown as
// itself is of the bidirectional class that the oracle says.
TEST(code_point_kinds, match_pythons_and_perls_unicode_databases_for_every_code_point) {
    std::string versions;
    auto const expected = kinds_by_oracle(versions);
    SCOPED_TRACE(versions);
    auto const count_of = [&expected](code_point_kind kind) {
        return std::count_if(expected.begin(), expected.end(),
                             [kind](code_point_by_oracle const &one) { return one.kind == kind; });
    };
    ASSERT_GT(count_of(code_point_kind::combining_mark), 2000);
    ASSERT_GT(count_of(code_point_kind::base), 120000);
    ASSERT_GT(std::count_if(expected.begin(), expected.end(),
                            [](code_point_by_oracle const &one) {
                                return one.direction == bidi_class::right_to_left;
                            }),
              1000);
    std::size_t wrong = 0;
    for (char32_t code_point = 0; code_point <= last_code_point; ++code_point) {
        if (is_surrogate(code_point)) {
            continue;
        }
        auto const kind = expected[code_point].kind;
        bool const right_class =
            kind == code_point_kind::in_notation ||
            bidi_class_of_code_point(code_point) == expected[code_point].direction;
        bool const base = kind == code_point_kind::base ||
                          kind == code_point_kind::hangul_leading ||
                          kind == code_point_kind::hangul_open_syllable ||
                          kind == code_point_kind::hangul_closed_syllable;
        auto const size = utf8_of(code_point).size();
        auto const alone = base ? size : 0;
        auto const after = base || kind == code_point_kind::combining_mark ? size : 0;
        if (kind_of_code_point(code_point) != kind || !right_class ||
            shown_length(code_point, false) != alone || shown_length(code_point, true) != after) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(code_point);
            if (++wrong == 20) {
                return;
            }
        }
    }
}

// Code points in hexadecimal, as the oracles and the failures name them.
std::string hexadecimal(std::vector<char32_t> const &text) {
    std::ostringstream named;
    for (auto const code_point : text) {
        named << " U+" << std::hex << std::uppercase << static_cast<unsigned>(code_point);
    }
    return named.str();
}

// A text of a base and its marks, each of which is shown as itself on its own
// terms, is shown entirely as typed exactly when it is NFC, and its base is
// shown as typed either way, by the rule for each character (the rule for
// right-to-left text comes on top of it).
bool shown_as_nfc_says(std::vector<char32_t> const &text, bool nfc) {
    std::string bytes = utf8_of(text.front());
    auto const base_length = bytes.size();
    for (auto const code_point : std::span(text).subspan(1)) {
        bytes += utf8_of(code_point);
    }
    preceding_characters before;
    std::string_view rest(bytes);
    bool const base_shown = shown_sequence_length(rest, before) == base_length;
    rest.remove_prefix(base_length);
    bool whole = base_shown;
    while (whole && !rest.empty()) {
        auto const length = shown_sequence_length(rest, before);
        whole = length != 0;
        rest.remove_prefix(length);
    }
    return base_shown && whole == nfc;
}

// Every decomposable base with every mark, and a fixed sample of a base with
// two marks and of Hangul jamo, by what Python's unicodedata and Perl's
// Unicode::Normalize, which the oracle finds to agree, say of their NFC.
TEST(canonical_form, matches_pythons_and_perls_nfc_for_a_base_with_its_marks) {
    std::istringstream listed(output_of(
        {"/usr/bin/python3", MK_VPN_KEY_NORMALIZATION_ORACLE, std::string(unicode_version)}, ""));
    std::string versions;
    std::getline(listed, versions);
    SCOPED_TRACE(versions);
    std::string word;
    listed >> word;
    ASSERT_EQ(word, "marks");
    std::string line;
    std::getline(listed, line);
    std::istringstream mark_list(line);
    std::vector<char32_t> marks;
    for (unsigned mark = 0; mark_list >> std::hex >> mark;) {
        marks.push_back(mark);
    }
    std::size_t checked = 0;
    std::size_t not_nfc = 0;
    std::size_t wrong = 0;
    auto check = [&](std::vector<char32_t> const &text, char verdict) {
        ++checked;
        not_nfc += verdict == '0' ? 1 : 0;
        if (!shown_as_nfc_says(text, verdict == '1') && ++wrong <= 20) {
            ADD_FAILURE() << hexadecimal(text) << (verdict == '1' ? " is" : " is not") << " NFC";
        }
    };
    std::string verdicts;
    while (listed >> word && word != "texts") {
        auto const base = static_cast<char32_t>(std::stoul(word, nullptr, 16));
        listed >> verdicts;
        ASSERT_EQ(verdicts.size(), marks.size()) << word;
        std::vector<char32_t> pair{base, 0};
        for (std::size_t mark = 0; mark < marks.size(); ++mark) {
            pair.back() = marks[mark];
            check(pair, verdicts[mark]);
        }
    }
    auto const pairs = checked;
    while (std::getline(listed, line)) {
        std::istringstream fields(line);
        std::vector<char32_t> text;
        for (std::string field; fields >> field;) {
            if (field == "0" || field == "1") {
                check(text, field.front());
            } else {
                text.push_back(static_cast<char32_t>(std::stoul(field, nullptr, 16)));
            }
        }
    }
    EXPECT_GT(pairs, 1'000'000U);
    EXPECT_GT(checked - pairs, 100'000U);
    EXPECT_GT(not_nfc, 10'000U);
}

// Every key of the reordering oracle's sample, shown as the tool shows it,
// drawn by FriBidi as a terminal that reorders right-to-left text draws the
// tool's line: no two keys draw alike unless each draws in the order typed,
// and each is shown as the rule, computed there from Python's unicodedata,
// says.
TEST(right_to_left_text, draws_no_two_keys_alike_and_is_shown_as_the_rule_says) {
    auto const keys = output_of({"/usr/bin/python3", MK_VPN_KEY_REORDERING_ORACLE, "keys"}, "");
    std::string shown_lines;
    shown_lines.reserve(2 * keys.size());
    for (std::string_view rest(keys); !rest.empty();) {
        auto const end = rest.find('\n');
        ASSERT_NE(end, std::string_view::npos);
        // Room for a key of 23 bytes, each in its longest form.
        fixed_text<128> shown;
        append_visible_text(shown, rest.substr(0, end), character_set::utf8);
        shown_lines.append(shown.view()).push_back('\n');
        rest.remove_prefix(end + 1);
    }
    std::istringstream report(
        output_of({"/usr/bin/python3", MK_VPN_KEY_REORDERING_ORACLE, "judge"}, shown_lines));
    std::string versions;
    std::getline(report, versions);
    SCOPED_TRACE(versions);
    std::string name;
    std::size_t keys_judged = 0;
    std::size_t right_to_left_as_typed = 0;
    report >> name >> keys_judged >> name >> right_to_left_as_typed;
    EXPECT_GT(keys_judged, 200'000U);
    EXPECT_GT(right_to_left_as_typed, 50'000U);
    std::string fault;
    std::getline(report, fault);
    while (std::getline(report, fault)) {
        ADD_FAILURE() << fault;
    }
}

// The C library's locale, for as long as it lives.
class c_library_locale {
  public:
    explicit c_library_locale(char const *name)
        : previous_(std::setlocale(LC_CTYPE, nullptr)),
          taken_(std::setlocale(LC_CTYPE, name) != nullptr) {}
    c_library_locale(c_library_locale const &) = delete;
    c_library_locale(c_library_locale &&) = delete;
    c_library_locale &operator=(c_library_locale const &) = delete;
    c_library_locale &operator=(c_library_locale &&) = delete;
    ~c_library_locale() { static_cast<void>(std::setlocale(LC_CTYPE, previous_.c_str())); }

    [[nodiscard]] bool taken() const { return taken_; }

  private:
    // Read before the locale is set.
    std::string previous_;
    bool taken_;
};

// The C library's wcwidth, from a database that nobody here made, at whatever
// Unicode version the C library has: whatever is shown as itself on its own
// takes a cell, whatever takes no cell is shown only after a base, and no
// control is shown at all. A code point that the C library does not have
// (wcwidth -1 for what is not a control) is left out, so that a C library of
// another Unicode version still compares the code points that both have.
TEST(code_point_kinds, agree_with_the_c_librarys_wcwidth) {
    c_library_locale const utf8("C.UTF-8");
    ASSERT_TRUE(utf8.taken()) << "the C library has no C.UTF-8 locale";
    ASSERT_EQ(wcwidth(L'a'), 1);
    ASSERT_EQ(wcwidth(0x4E00), 2);
    std::size_t compared = 0;
    std::size_t wrong = 0;
    for (char32_t code_point = 0; code_point <= last_code_point && wrong < 20; ++code_point) {
        auto const character = static_cast<wchar_t>(code_point);
        int const width = wcwidth(character);
        bool const control = iswcntrl(static_cast<wint_t>(character)) != 0;
        if (is_surrogate(code_point) || (width < 0 && !control)) {
            continue;
        }
        ++compared;
        bool const alone = shown_length(code_point, false) != 0;
        bool const after = shown_length(code_point, true) != 0;
        if ((alone && width < 1) || (after && width < 0)) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(code_point) << std::dec
                          << " has a width of " << width << ", yet is shown as itself"
                          << (alone ? "" : " after a letter");
            ++wrong;
        }
    }
    EXPECT_GT(compared, 200000U);
}

struct locale_case {
    char const *name;
    std::string all, ctype, lang;
    character_set expected;
};

class locale : public ::testing::TestWithParam<locale_case> {};

TEST_P(locale, names_the_terminals_character_set) {
    auto const &row = GetParam();
    EXPECT_EQ(locale_character_set(row.all, row.ctype, row.lang), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    table, locale,
    ::testing::Values(
        locale_case{"none_set_is_the_c_locale", "", "", "", character_set::ascii},
        locale_case{"lang_utf8", "", "", "en_US.UTF-8", character_set::utf8},
        locale_case{"lower_case_without_dash", "", "", "de_DE.utf8", character_set::utf8},
        locale_case{"any_case", "", "", "C.uTf-8", character_set::utf8},
        locale_case{"modifier_after_the_codeset", "", "", "sr_RS.UTF-8@latin", character_set::utf8},
        locale_case{"other_codeset", "", "", "en_US.ISO-8859-1", character_set::ascii},
        locale_case{"codeset_like_name_without_dot", "", "", "UTF-8", character_set::ascii},
        locale_case{"utf8_in_the_modifier_only", "", "", "en_US@utf8", character_set::ascii},
        locale_case{"lc_all_c_over_a_utf8_lang", "C", "", "en_US.UTF-8", character_set::ascii},
        locale_case{"lc_all_posix_over_a_utf8_ctype", "POSIX", "C.UTF-8", "", character_set::ascii},
        locale_case{"lc_ctype_over_lang", "", "C.UTF-8", "C", character_set::utf8},
        locale_case{"lc_ctype_c_over_a_utf8_lang", "", "C", "C.UTF-8", character_set::ascii},
        locale_case{"lc_all_utf8_over_c", "C.UTF-8", "C", "C", character_set::utf8}),
    row_name<locale_case>);

// A line's characters are counted a block at a time; a sequence may be cut
// between blocks, and only well-formed UTF-8 beyond ASCII gives a count.
struct tally_case {
    char const *name;
    std::vector<std::string> pieces;
    std::size_t characters_unless_ascii;
};

class tally : public ::testing::TestWithParam<tally_case> {};

TEST_P(tally, counts_characters_of_well_formed_utf8_only) {
    auto const &row = GetParam();
    utf8_tally counted;
    for (auto const &piece : row.pieces) {
        counted.take(piece);
    }
    EXPECT_EQ(counted.characters_unless_ascii(), row.characters_unless_ascii);
}

INSTANTIATE_TEST_SUITE_P(
    table, tally,
    ::testing::Values(tally_case{"ascii_alone", {"abc", "def"}, 0},
                      tally_case{"two_bytes_and_ascii",
                                 {"a\xD0\xB6"
                                  "b"},
                                 3},
                      tally_case{"cut_between_pieces", {"\xD0", "\xB6\xF0\x9F", "\x98\x80"}, 2},
                      tally_case{"four_bytes", {"\xF0\x9F\x98\x80"}, 1},
                      tally_case{"cut_at_the_end", {"\xD0\xB6\xD0"}, 0},
                      tally_case{"lone_continuation", {"\xD0\xB6\xB6"}, 0},
                      tally_case{"overlong", {"\xD0\xB6\xC0\xAF"}, 0},
                      tally_case{"surrogate", {"\xED\xA0\x80"}, 0},
                      tally_case{"past_u_10ffff", {"\xF4\x90\x80\x80"}, 0},
                      tally_case{"ascii_where_a_continuation_is_due", {"\xE2\x82", "a"}, 0}),
    row_name<tally_case>);

} // namespace
} // namespace mk_vpn_key::testing
