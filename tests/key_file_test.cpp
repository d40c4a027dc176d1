// SPDX-License-Identifier: MIT
// The key file's rules in the core: its paths, the content written for a key,
// the reading rule, the temporary file's name and which keys are refused.

#include "derived_keys.hpp"
#include "fixed_keys.hpp"
#include "key_file.hpp"
#include "mismatches.hpp"
#include "printed_values.hpp"
#include "table_rows.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>

namespace mk_vpn_key::testing {
namespace {

// The view spans the whole array and not just the text up to a zero byte, so a comparison made
// through it also covers zero bytes and whatever lies behind them.
std::string_view view_of(field const &bytes) {
    return {bytes.data(), bytes.size()};
}

struct path_case {
    char const *name;
    std::string home;
    std::string settings;
    std::string key_file;
};

class key_file_path : public ::testing::TestWithParam<path_case> {};

TEST_P(key_file_path, are_home_and_the_fixed_names_joined_as_they_stand) {
    auto const &row = GetParam();
    auto const paths = make_key_file_paths(row.home);
    ASSERT_TRUE(paths) << row.home;
    EXPECT_EQ(paths->settings_directory.view(), row.settings);
    EXPECT_EQ(paths->key_file.view(), row.key_file);
    EXPECT_EQ(std::string_view(paths->key_file.c_str()), row.key_file);
}

std::string const longest_home(237, 'h');

INSTANTIATE_TEST_SUITE_P(
    table, key_file_path,
    ::testing::Values(path_case{"plain", "/home/user", "/home/user/.zelno",
                                "/home/user/.zelno/zelnokey.0"},
                      path_case{"empty", "", "/.zelno", "/.zelno/zelnokey.0"},
                      path_case{"trailing_slash", "/home/user/", "/home/user//.zelno",
                                "/home/user//.zelno/zelnokey.0"},
                      path_case{"237_characters", longest_home, longest_home + "/.zelno",
                                longest_home + "/.zelno/zelnokey.0"}),
    row_name<path_case>);

TEST(key_file_paths, are_refused_for_a_home_of_238_characters) {
    EXPECT_FALSE(make_key_file_paths(std::string(238, 'h')));
}

struct content_case {
    char const *name;
    std::string key;
    std::size_t size;
};

class key_content : public ::testing::TestWithParam<content_case> {};

TEST_P(key_content, is_the_scrambled_field_up_to_its_first_zero_byte) {
    auto const &row = GetParam();
    auto const content = make_key_file_content(row.key);
    EXPECT_EQ(content.text(), expected_content(row.key));
    EXPECT_EQ(content.size, row.size);
}

// A storable key whose character at position, counted from 1, is replaced.
std::string key_with(std::size_t position, char character) {
    auto key = storable_key("abcdefghij");
    key[position - 1] = character;
    return key;
}

INSTANTIATE_TEST_SUITE_P(
    table, key_content,
    ::testing::Values(content_case{"empty_key", "", 26},
                      content_case{"short_key", storable_key("abc"), 26},
                      content_case{"longest_key", storable_key(std::string(23, 'x')), 26},
                      content_case{"key_character_cuts_it",
                                   storable_key("abcdef").replace(3, 1, 1, scrambler_character(3)),
                                   3}),
    row_name<content_case>);

// The size counts the bytes taken from the file, a newline included. The scrambled text ends at
// the first zero byte as read, the restored text at the first zero byte after unscrambling, so the
// two can differ in length. Terminated tells whether such a restored zero byte was found among the
// bytes taken.
struct reading_case {
    char const *name;
    std::string file;
    std::size_t size;
    std::string scrambled_text;
    std::string restored_text;
    bool terminated;
};

class reading_rule : public ::testing::TestWithParam<reading_case> {};

TEST_P(reading_rule, takes_at_most_24_bytes_up_to_a_newline) {
    auto const &row = GetParam();
    auto const back = read_key_file_content(row.file);
    EXPECT_EQ(back.size, row.size);
    EXPECT_EQ(back.scrambled_text(), row.scrambled_text);
    EXPECT_EQ(back.restored_text(), row.restored_text);
    EXPECT_EQ(back.terminated, row.terminated);
    // Scrambling is an exclusive or with the scrambler key, so applying it twice gives the input
    // back. This is held over the full arrays, not only over the bytes that the file supplied.
    EXPECT_EQ(view_of(back.restored), scrambled(view_of(back.scrambled)));
}

std::string const abc_content = expected_content(storable_key("abc"));
std::string const longest_content = expected_content(storable_key(std::string(23, 'x')));
std::string const too_long_content = expected_content(storable_key(std::string(24, 'x')));
// "ab" as the file holds it, then a zero byte and a byte of no meaning
std::string const ab_content = scrambled(storable_key("ab"));
// "a", then a newline where the next character would be
std::string const newline_content = scrambled(storable_key("a")) + "\n" + scrambled("\0\0");

INSTANTIATE_TEST_SUITE_P(
    table, reading_rule,
    ::testing::Values(
        reading_case{"short_key", abc_content, 24, abc_content.substr(0, 24), storable_key("abc"),
                     true},
        reading_case{"longest_key", longest_content, 24, longest_content.substr(0, 24),
                     storable_key(std::string(23, 'x')), true},
        reading_case{"key_of_24_has_no_terminator", too_long_content, 24,
                     too_long_content.substr(0, 24), storable_key(std::string(24, 'x')), false},
        reading_case{"empty_file", "", 0, "", "", false},
        reading_case{"newline_ends_the_read", newline_content, 2, newline_content.substr(0, 2),
                     storable_key("a") + static_cast<char>('\n' ^ scrambler_character(1)), false},
        reading_case{"zero_byte_ends_the_shown_bytes", ab_content + std::string(1, '\0') + "z", 4,
                     scrambled(storable_key("ab")),
                     storable_key("ab") + scrambler_character(2) +
                         static_cast<char>('z' ^ scrambler_character(3)),
                     false}),
    row_name<reading_case>);

// The rules against keys and key files written out by hand, which share no
// code with them.
class key_vector_table : public ::testing::TestWithParam<key_vector> {};

// Rows with a refused key are included: the content is built for them too, and refusing is left to
// check_key.
TEST_P(key_vector_table, content_rule_makes_the_files_bytes) {
    auto const &row = GetParam();
    EXPECT_EQ(make_key_file_content(row.key).text(), file_bytes(row));
}

TEST_P(key_vector_table, reading_rule_gives_back_exactly_the_accepted_keys) {
    auto const &row = GetParam();
    auto const file = file_bytes(row);
    auto const back = read_key_file_content(file);
    // A refused key must fail to come back, so this also catches a rule that refuses more than it
    // has to.
    EXPECT_EQ(back.restores(row.key), row.problem == key_problem::none);
    if (row.problem == key_problem::none) {
        EXPECT_EQ(back.scrambled_text(), file.substr(0, 24));
        EXPECT_EQ(back.restored_text(), row.key);
    }
}

TEST_P(key_vector_table, check_key_names_the_rule_and_the_position) {
    auto const &row = GetParam();
    auto const verdict = check_key(row.key);
    EXPECT_EQ(verdict.problem, row.problem);
    EXPECT_EQ(verdict.position, row.position);
}

INSTANTIATE_TEST_SUITE_P(table, key_vector_table, ::testing::ValuesIn(key_vectors_of_this_build()),
                         row_name<key_vector>);
// A build with a scrambler key that has no table has only the derived cases.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(key_vector_table);

// A killed run's temporary file is told from every other file by its name.
TEST(temporary_name, is_recognised_and_nothing_else_is) {
    // Eight bytes become 16 lowercase hex digits, high digit first, so 0x01 gives "01".
    std::array<unsigned char, temporary_name_random_bytes> const random{0x01, 0x23, 0x45, 0x67,
                                                                        0x89, 0xAB, 0xCD, 0xEF};
    auto const made = make_temporary_name(random);
    EXPECT_EQ(made.view(), ".zelnokey.0.0123456789abcdef");
    EXPECT_TRUE(is_temporary_name(made.view()));
    // Each name breaks the pattern in one respect, such as a digit too few or too many, uppercase
    // digits, a "g" as first or last digit, or a changed character in the fixed part.
    for (std::string_view const other :
         {"", "zelnokey.0", ".zelnokey.0.0123456789abcde", ".zelnokey.0.0123456789abcdef0",
          ".zelnokey.0.0123456789ABCDEF", ".zelnokey.0.g123456789abcdef",
          ".zelnokey.0.0123456789abcdeg", ".zelnokey.1.0123456789abcdef",
          ".zelnokey.0-0123456789abcdef", "xzelnokey.0.0123456789abcdef"}) {
        EXPECT_FALSE(is_temporary_name(other)) << other;
    }
}

struct verdict_case {
    char const *name;
    std::string key;
    key_problem problem;
    std::size_t position;
};

class key_verdict : public ::testing::TestWithParam<verdict_case> {};

TEST_P(key_verdict, names_the_rule_and_the_position) {
    auto const &row = GetParam();
    auto const verdict = check_key(row.key);
    EXPECT_EQ(verdict.problem, row.problem);
    EXPECT_EQ(verdict.position, row.position);
}

INSTANTIATE_TEST_SUITE_P(
    table, key_verdict,
    ::testing::Values(
        verdict_case{"empty", "", key_problem::none, 0},
        verdict_case{"longest", storable_key(std::string(23, 'q')), key_problem::none, 0},
        verdict_case{"too_long", std::string(24, 'q'), key_problem::too_long, 0},
        verdict_case{"nul", key_with(2, '\0'), key_problem::nul_byte, 2},
        verdict_case{"zero_first", key_with(1, scrambler_character(0)),
                     key_problem::scrambles_to_zero, 1},
        verdict_case{"zero_last", key_with(10, scrambler_character(9)),
                     key_problem::scrambles_to_zero, 10},
        verdict_case{"newline", key_with(7, static_cast<char>(scrambler_character(6) ^ '\n')),
                     key_problem::scrambles_to_newline, 7}),
    row_name<verdict_case>);

// This is the yardstick for check_key: it goes through the content and back without consulting the
// verdict.
bool comes_back(std::string const &key) {
    if (key.size() >= field_width) {
        return false; // does not fit the key field with its terminator
    }
    return read_key_file_content(make_key_file_content(key).text()).restores(key);
}

void check_accepted_exactly_when_restored(std::string const &key, mismatches &wrong, int &accepted,
                                          int &refused) {
    auto const verdict = check_key(key);
    bool const is_accepted = verdict.problem == key_problem::none;
    wrong.check(is_accepted == comes_back(key), [&] {
        return (is_accepted ? "accepted, but not restored: "
                            : "restored, but refused as " +
                                  ::testing::PrintToString(verdict.problem) + ": ") +
               std::string("key of ") + std::to_string(key.size()) +
               " bytes: " + ::testing::PrintToString(key);
    });
    ++(is_accepted ? accepted : refused);
}

// Exactly the keys that survive the round trip are accepted.
TEST(check_key, accepts_a_key_exactly_when_the_key_file_restores_it) {
    int accepted = 0;
    int refused = 0;
    mismatches wrong;
    // Every byte value at every position of keys of every length that fits.
    auto const base = storable_key(std::string(field_width, 'm'));
    for (std::size_t length = 0; length < field_width; ++length) {
        for (std::size_t position = 0; position < length; ++position) {
            for (int value = 0; value < 256; ++value) {
                auto key = base.substr(0, length);
                key[position] = static_cast<char>(value);
                check_accepted_exactly_when_restored(key, wrong, accepted, refused);
            }
        }
    }
    // Random keys from the characters that matter most, several at a time.
    std::mt19937 random(20261221); // NOLINT(cert-msc32-c,cert-msc51-cpp): the same keys every run
    std::string alphabet = "\n az~";
    alphabet.push_back('\0');
    for (std::size_t position = 0; position < 30; ++position) {
        alphabet.push_back(scrambler_character(position));
        alphabet.push_back(static_cast<char>(scrambler_character(position) ^ '\n'));
    }
    for (int round = 0; round < 50'000; ++round) {
        std::string key(random() % 31, ' ');
        std::generate(key.begin(), key.end(), [&] { return alphabet[random() % alphabet.size()]; });
        check_accepted_exactly_when_restored(key, wrong, accepted, refused);
    }
    EXPECT_TRUE(wrong.none()) << wrong;
    EXPECT_GT(accepted, 10'000);
    EXPECT_GT(refused, 10'000);
}

} // namespace
} // namespace mk_vpn_key::testing
