// SPDX-License-Identifier: MIT
// Keys in, and the key file and the lines shown out: the keys that come back
// whole, the keys refused before anything is written, and the key files of
// keys written out by hand.

#include "derived_keys.hpp"
#include "fixed_keys.hpp"
#include "key_input.hpp"
#include "program_output.hpp"
#include "table_rows.hpp"
#include "tool_test.hpp"

#include <cstddef>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace mk_vpn_key::testing {
namespace {

// Keys the file can carry come back; only the first line is the key.
struct accepted_case {
    char const *name;
    std::string key;
    std::string after_key; // what follows the key on standard input
    input_source input_from = input_source::pipe;
};

class accepted_key : public tool_test, public ::testing::WithParamInterface<accepted_case> {};

TEST_P(accepted_key, round_trip_shows_and_stores_the_key) {
    auto const &row = GetParam();
    auto options = with_home(row.key + row.after_key);
    options.input_from = row.input_from;
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, round_trip_output(row.key));
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(row.key);
    EXPECT_EQ(mode_of(settings), 0755);
}

INSTANTIATE_TEST_SUITE_P(
    table, accepted_key,
    ::testing::Values(
        accepted_case{"ordinary_key", storable_key("vpn-key"), "\n"},
        accepted_case{"spaces_tabs_and_punctuation", storable_key(" a\tb <c> "), "\n"},
        accepted_case{"empty_line", "", "\n"},
        accepted_case{"last_line_without_newline", storable_key("abc"), ""},
        accepted_case{"only_the_first_line", storable_key("first"), "\nsecond\n"},
        accepted_case{"longest_key_23_characters", storable_key("abcdefghijklmnopqrstuvw"), "\n"},
        accepted_case{"bytes_above_ascii", storable_key("\xC3\xA9t\xC3\xA9"), "\n"},
        // Through a pipe, bytes a terminal would act on stay raw.
        accepted_case{"scrambles_to_terminal_reset", key_scrambling_to("\033c"), "\n"},
        accepted_case{"scrambles_to_device_query", key_scrambling_to("\x1B[c"), "\n"},
        accepted_case{"scrambles_to_c1_control", key_scrambling_to("\x9B"), "\n"},
        accepted_case{"escape_in_key", storable_key("\x1B[2J"), "\n"},
        // Of a packet, the first line is the key: one byte a read would
        // lose the rest of each packet.
        accepted_case{"sequenced_packet_socket", storable_key("correct-horse"),
                      "\nrest of the packet\n", input_source::packet_socket},
        accepted_case{"datagram_socket", storable_key("correct-horse"), "\nrest of the packet\n",
                      input_source::datagram_socket},
        accepted_case{"packet_without_newline", storable_key("correct-horse"), "",
                      input_source::packet_socket},
        // A datagram socket reads no empty packet at its peer's close.
        accepted_case{"empty_datagram", "", "", input_source::datagram_socket},
        accepted_case{"stream_socket", storable_key("correct-horse"), "\nnext\n",
                      input_source::stream_socket},
        accepted_case{"regular_file", storable_key("correct-horse"), "\nnext\n",
                      input_source::file}),
    row_name<accepted_case>);

// Keys the file cannot carry are refused before anything is written.
struct refused_case {
    char const *name;
    std::string input;
    std::string message;
    input_source input_from = input_source::pipe;
    char const *locale = nullptr; // an environment entry; the C locale when none
};

std::string repeated(std::string_view text, std::size_t times) {
    std::string all;
    for (std::size_t time = 0; time < times; ++time) {
        all.append(text);
    }
    return all;
}

std::string key_with(std::size_t position, char character) {
    auto key = storable_key("abcdefgh");
    key[position - 1] = character;
    return key;
}

char newline_partner(std::size_t position) {
    return static_cast<char>(scrambler_character(position) ^ '\n');
}

// A refused character as the message names it.
std::string quoted_as_shown(char character) {
    // Appended, not "'" + text: GCC 12 warns of an overlap that cannot happen.
    std::string quoted(1, '\'');
    return quoted.append(shown_by_cat(std::string(1, character))).append(1, '\'');
}

class refused_key : public tool_test, public ::testing::WithParamInterface<refused_case> {};

TEST_P(refused_key, is_refused_and_the_old_key_file_kept) {
    auto const &row = GetParam();
    auto options = with_home(row.input);
    options.input_from = row.input_from;
    if (row.locale != nullptr) {
        options.environment = {row.locale};
    }
    expect_refused_and_old_key_kept(options, row.message);
}

INSTANTIATE_TEST_SUITE_P(
    table, refused_key,
    ::testing::Values(
        refused_case{"key_of_24_characters", storable_key(std::string(24, 'k')) + "\n",
                     "refusing key: the key is 24 bytes, longer than 23; use a shorter key"},
        // From a stream a line is read only so far for its end; a file's is
        // read whole.
        refused_case{"very_long_line", std::string(100'000, 'k') + "\n",
                     "reading key: standard input: no end of line in the first " +
                         std::to_string(stream_line_limit) + " bytes"},
        refused_case{"very_long_line_in_a_file", std::string(100'000, 'k') + "\n",
                     "refusing key: the key is 100000 bytes, longer than 23; use a shorter key",
                     input_source::file},
        // Thirteen characters of two bytes each.
        refused_case{"non_ascii_key_of_26_bytes", repeated("\xC3\xA9", 13) + "\n",
                     "refusing key: the key is 26 bytes, longer than 23; use a shorter key"},
        // Under UTF-8, characters are what the user counts, when the whole
        // line is well formed; elsewhere bytes are all there is.
        refused_case{"cyrillic_key_of_12_characters", repeated("\xD0\xB6", 12) + "\n",
                     "refusing key: the key is 12 characters, 24 bytes; at most 23 bytes fit; "
                     "use a shorter key",
                     input_source::pipe, "LANG=C.UTF-8"},
        refused_case{"cyrillic_line_longer_than_what_is_kept", repeated("\xD0\xB6", 40) + "\n",
                     "refusing key: the key is 40 characters, 80 bytes; at most 23 bytes fit; "
                     "use a shorter key",
                     input_source::pipe, "LC_ALL=en_US.utf8"},
        refused_case{"cyrillic_key_in_the_c_locale", repeated("\xD0\xB6", 12) + "\n",
                     "refusing key: the key is 24 bytes, longer than 23; use a shorter key"},
        refused_case{"ascii_key_under_utf8", std::string(24, 'k') + "\n",
                     "refusing key: the key is 24 bytes, longer than 23; use a shorter key",
                     input_source::pipe, "LANG=C.UTF-8"},
        refused_case{"malformed_utf8_past_what_is_kept", repeated("\xD0\xB6", 12) + "\xD0\n",
                     "refusing key: the key is 25 bytes, longer than 23; use a shorter key",
                     input_source::pipe, "LANG=C.UTF-8"},
        // A packet longer than a read takes may end its line in what was not
        // read; the socket tells only its length.
        refused_case{"datagram_of_100000_bytes", std::string(100'000, 'k'),
                     "refusing key: the key is at least 16384 bytes (the packet is 100000), "
                     "longer than 23; use a shorter key",
                     input_source::datagram_socket},
        refused_case{"sequenced_packet_of_100000_bytes", std::string(100'000, 'k'),
                     "refusing key: the key is at least 16384 bytes (the packet is 100000), "
                     "longer than 23; use a shorter key",
                     input_source::packet_socket},
        refused_case{"datagram_with_its_line_ended",
                     std::string(30, 'k') + "\n" + std::string(100'000, 'k'),
                     "refusing key: the key is 30 bytes, longer than 23; use a shorter key",
                     input_source::datagram_socket},
        // A place is told in characters where they are counted, and in a
        // line of ASCII; elsewhere in bytes.
        refused_case{"nul_byte_after_a_non_ascii_character", std::string("\xC3\xA9\0x\n", 5),
                     "refusing key: character 2 ('^@', byte 3) is a NUL byte; use another "
                     "character there",
                     input_source::pipe, "LANG=C.UTF-8"},
        refused_case{"nul_byte_after_a_non_ascii_character_in_the_c_locale",
                     std::string("\xC3\xA9\0x\n", 5),
                     "refusing key: byte 3 ('^@') is a NUL byte; use another character there"},
        refused_case{"non_ascii_key_with_a_character_that_scrambles_to_zero",
                     "\xC3\xA9\xC3\xA9" + std::string(1, scrambler_character(4)) + "\n",
                     "refusing key: character 3 (" + quoted_as_shown(scrambler_character(4)) +
                         ", byte 5) scrambles to a zero byte, which would cut the key file short; "
                         "use another character there",
                     input_source::pipe, "LC_ALL=en_US.utf8"},
        refused_case{"non_ascii_key_in_the_c_locale",
                     "\xC3\xA9\xC3\xA9" + std::string(1, scrambler_character(4)) + "\n",
                     "refusing key: byte 5 (" + quoted_as_shown(scrambler_character(4)) +
                         ") scrambles to a zero byte, which would cut the key file short; use "
                         "another character there"},
        refused_case{"ill_formed_utf8_before_the_character",
                     "\x80\x80\x80\x80" + std::string(1, scrambler_character(4)) + "\n",
                     "refusing key: byte 5 (" + quoted_as_shown(scrambler_character(4)) +
                         ") scrambles to a zero byte, which would cut the key file short; use "
                         "another character there",
                     input_source::pipe, "LANG=C.UTF-8"},
        refused_case{"ill_formed_utf8_after_the_character",
                     "\xC3\xA9" + std::string(1, scrambler_character(2)) + "\xC3\n",
                     "refusing key: byte 3 (" + quoted_as_shown(scrambler_character(2)) +
                         ") scrambles to a zero byte, which would cut the key file short; use "
                         "another character there",
                     input_source::pipe, "LANG=C.UTF-8"},
        refused_case{"nul_byte", key_with(3, '\0') + "\n",
                     "refusing key: character 3 ('^@') is a NUL byte; use another character "
                     "there"},
        refused_case{"character_that_scrambles_to_zero", key_with(5, scrambler_character(4)) + "\n",
                     "refusing key: character 5 (" + quoted_as_shown(scrambler_character(4)) +
                         ") scrambles to a zero byte, which would cut the key file short; use "
                         "another character there"},
        refused_case{"character_that_scrambles_to_newline", key_with(1, newline_partner(0)) + "\n",
                     "refusing key: character 1 (" + quoted_as_shown(newline_partner(0)) +
                         ") scrambles to a newline, which would cut the reading short; use "
                         "another character there"},
        refused_case{"end_of_input", "", "reading key: standard input: end of input"},
        // One that is empty cannot be told from the peer's close.
        refused_case{"empty_sequenced_packet", "", "reading key: standard input: end of input",
                     input_source::packet_socket}),
    row_name<refused_case>);

// Keys written out by hand with their key files: the tool writes those bytes
// and shows them, or refuses the key.
class key_vector_table : public tool_test, public ::testing::WithParamInterface<key_vector> {};

TEST_P(key_vector_table, key_file_is_the_written_out_bytes_or_the_key_is_refused) {
    auto const &row = GetParam();
    auto const result = run_tool(with_home(std::string(row.key) + "\n"));
    if (row.problem != key_problem::none) {
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(mode_of(key_file), std::nullopt);
        return;
    }
    auto const file = file_bytes(row);
    EXPECT_EQ(result.standard_output, std::string(prompt) + echo_line(row.key) +
                                          read_back_lines(file.substr(0, 24), row.key));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(key_file), file);
    EXPECT_EQ(mode_of(key_file), 0600);
}

INSTANTIATE_TEST_SUITE_P(table, key_vector_table, ::testing::ValuesIn(key_vectors_of_this_build()),
                         row_name<key_vector>);
// A build with a scrambler key that has no table has only the derived cases.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(key_vector_table);

} // namespace
} // namespace mk_vpn_key::testing
