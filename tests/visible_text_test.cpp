// SPDX-License-Identifier: MIT
#include "fixed_text.hpp"
#include "shown_by_cat.hpp"
#include "table_rows.hpp"
#include "unicode_table.hpp"
#include "visible_text.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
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
    character_set terminal = character_set::utf8;
};

class visible_text : public ::testing::TestWithParam<text_case> {};

TEST_P(visible_text, shows_printable_utf8_as_it_stands_and_the_rest_in_notation) {
    auto const &row = GetParam();
    shown_text shown;
    append_visible_text(shown, row.text, row.terminal);
    EXPECT_EQ(shown.view(), row.shown);
}

INSTANTIATE_TEST_SUITE_P(
    table, visible_text,
    ::testing::Values(
        text_case{"printable_ascii", "my key 1~", "my key 1~"},
        text_case{"control_characters", "\t\x1B[2J\x7F", "^I^[[2J^?"},
        text_case{"nul_and_newline", std::string("a\0\n", 3), "a^@^J"},
        text_case{"two_byte_character", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        text_case{"no_break_space_is_printable", "\xC2\xA0", "\xC2\xA0"},
        text_case{"three_byte_character", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        text_case{"four_byte_character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        text_case{"highest_character", "\xF4\x8F\xBF\xBD", "\xF4\x8F\xBF\xBD"},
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
        // A combining mark merges with what stands before it: shown as
        // typed after a character shown as itself, in notation otherwise.
        text_case{"combining_mark_after_a_letter", "e\xCC\x81", "e\xCC\x81"},
        text_case{"two_combining_marks_after_a_letter", "e\xCC\x81\xCC\xA3", "e\xCC\x81\xCC\xA3"},
        text_case{"combining_mark_first", "\xCC\xB8x", "M-LM-8x"},
        text_case{"combining_mark_after_a_control", "\t\xCC\x81", "^IM-LM-^A"},
        text_case{"combining_mark_after_a_hidden_character", "a\xE2\x80\x8B\xCC\x81",
                  "aM-bM-^@M-^KM-LM-^A"},
        text_case{"combining_mark_after_an_invalid_byte", "\xFF\xE2\x83\xA5", "M-^?M-bM-^CM-%"},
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

// The kind of every code point by the oracle, which takes it from Python's and
// Perl's copies of the Unicode Character Database; versions is set to theirs.
std::vector<code_point_kind> kinds_by_oracle(std::string &versions) {
    std::istringstream listed(output_of(
        {"/usr/bin/python3", MK_VPN_KEY_CODE_POINT_ORACLE, std::string(unicode_version)}, ""));
    std::getline(listed, versions);
    std::vector<code_point_kind> kinds(last_code_point + 1, code_point_kind::shown);
    std::size_t first = 0;
    std::size_t last = 0;
    std::string kind;
    while (listed >> std::hex >> first >> last >> kind && last <= last_code_point) {
        std::fill(kinds.begin() + static_cast<std::ptrdiff_t>(first),
                  kinds.begin() + static_cast<std::ptrdiff_t>(last) + 1,
                  kind == "hidden" ? code_point_kind::hidden : code_point_kind::combining_mark);
    }
    return kinds;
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

// Every code point, U+0000 to U+10FFFF, is of the kind that the oracle says,
// and its UTF-8 form is shown as it stands exactly when it is not a control
// character and shows as itself, or is a combining mark after a character
// shown as itself.
TEST(code_point_kinds, match_pythons_and_perls_unicode_databases_for_every_code_point) {
    std::string versions;
    auto const expected = kinds_by_oracle(versions);
    SCOPED_TRACE(versions);
    ASSERT_GT(std::count(expected.begin(), expected.end(), code_point_kind::combining_mark), 2000);
    std::size_t wrong = 0;
    for (char32_t code_point = 0; code_point <= last_code_point; ++code_point) {
        if (code_point >= 0xD800 && code_point <= 0xDFFF) {
            continue;
        }
        auto const kind = expected[code_point];
        bool const control = code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
        auto const bytes = utf8_of(code_point);
        auto const alone = !control && kind == code_point_kind::shown ? bytes.size() : 0;
        auto const after = !control && kind != code_point_kind::hidden ? bytes.size() : 0;
        if (kind_of_code_point(code_point) != kind ||
            printable_sequence_length(bytes, false) != alone ||
            printable_sequence_length(bytes, true) != after) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(code_point);
            if (++wrong == 20) {
                return;
            }
        }
    }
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

} // namespace
} // namespace mk_vpn_key::testing
