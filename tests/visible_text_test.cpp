// SPDX-License-Identifier: MIT
#include "fixed_text.hpp"
#include "shown_by_cat.hpp"
#include "table_rows.hpp"
#include "visible_text.hpp"

#include <gtest/gtest.h>
#include <string>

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
};

class visible_text : public ::testing::TestWithParam<text_case> {};

TEST_P(visible_text, shows_printable_utf8_as_it_stands_and_the_rest_in_notation) {
    auto const &row = GetParam();
    shown_text shown;
    append_visible_text(shown, row.text);
    EXPECT_EQ(shown.view(), row.shown);
}

INSTANTIATE_TEST_SUITE_P(
    table, visible_text,
    ::testing::Values(text_case{"printable_ascii", "my key 1~", "my key 1~"},
                      text_case{"control_characters", "\t\x1B[2J\x7F", "^I^[[2J^?"},
                      text_case{"nul_and_newline", std::string("a\0\n", 3), "a^@^J"},
                      text_case{"two_byte_character", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
                      text_case{"no_break_space_is_printable", "\xC2\xA0", "\xC2\xA0"},
                      text_case{"three_byte_character", "\xE2\x82\xAC", "\xE2\x82\xAC"},
                      text_case{"four_byte_character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                      text_case{"highest_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
                      text_case{"c1_control_sequence_introducer", "\xC2\x9B", "M-BM-^["},
                      text_case{"first_c1_control", "\xC2\x80", "M-BM-^@"},
                      text_case{"lone_continuation_byte", "\x80", "M-^@"},
                      text_case{"cut_short", "\xE2\x82", "M-bM-^B"},
                      text_case{"cut_short_at_the_end_of_a_key", "a\xF0\x9F\x98", "aM-pM-^_M-^X"},
                      text_case{"overlong_two_bytes", "\xC0\xAF", "M-@M-/"},
                      text_case{"overlong_three_bytes", "\xE0\x80\xAF", "M-`M-^@M-/"},
                      text_case{"surrogate", "\xED\xA0\x80", "M-mM- M-^@"},
                      text_case{"past_the_last_code_point", "\xF4\x90\x80\x80", "M-tM-^PM-^@M-^@"},
                      text_case{"invalid_byte_then_valid_text", "\xFF\xC3\xA9", "M-^?\xC3\xA9"}),
    row_name<text_case>);

TEST(visible_bytes, show_everything_outside_printable_ascii) {
    shown_text shown;
    append_visible_bytes(shown, "a\tb\xC3\xA9\x1B"
                                "c");
    EXPECT_EQ(shown.view(), "a^IbM-CM-)^[c");
}

} // namespace
} // namespace mk_vpn_key::testing
