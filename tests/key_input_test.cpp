// SPDX-License-Identifier: MIT
// The key line as the core takes it from what was read: the bytes before the
// first newline, the echoed line break, and a first line from a pipe.

#include "key_input.hpp"
#include "printed_values.hpp"
#include "table_rows.hpp"

#include <array>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace mk_vpn_key::testing {
namespace {

// Table-driven checks of how the first line of input becomes a key, in three suites. The first
// feeds blocks of bytes straight to take_line_bytes and looks at the state gathered in one
// input_line. The second asks echoes_line_break about combinations of terminal mode flags. The
// third goes through a real pipe, from describe_input to read_input_line, then reads the same
// descriptor again to see what was left there.
struct take_case {
    char const *name;
    std::vector<std::string> blocks;
    std::string kept;
    std::size_t taken_of_the_last; // bytes of the last block that belong to the line
    bool seen;
    bool ended_by_newline;
};

class take_line : public ::testing::TestWithParam<take_case> {};

TEST_P(take_line, keeps_the_bytes_before_the_first_newline) {
    auto const &row = GetParam();
    input_line line;
    // The earlier blocks only build up state in the line, and their counts are not checked. A row
    // needs at least one block, since back() on an empty vector is undefined.
    for (std::size_t block = 0; block + 1 < row.blocks.size(); ++block) {
        take_line_bytes(line, row.blocks[block]);
    }
    EXPECT_EQ(take_line_bytes(line, row.blocks.back()), row.taken_of_the_last);
    EXPECT_EQ(line.text.view(), row.kept);
    EXPECT_EQ(line.seen, row.seen);
    EXPECT_EQ(line.ended_by_newline, row.ended_by_newline);
}

// In line_across_blocks, "ab" is taken first, then "c\nd" gives 2, for the c and the newline, and
// the d is left over. The 30-byte line keeps 24 bytes but still counts 31 as taken, so the line is
// used up beyond what is stored. A lone newline sets seen, while an empty block does not.
INSTANTIATE_TEST_SUITE_P(
    table, take_line,
    ::testing::Values(take_case{"newline_inside", {"abc\ndef\n"}, "abc", 4, true, true},
                      take_case{"no_newline_yet", {"abc"}, "abc", 3, true, false},
                      take_case{"line_across_blocks", {"ab", "c\nd"}, "abc", 2, true, true},
                      take_case{"empty_line", {"\n"}, "", 1, true, true},
                      take_case{"nothing", {""}, "", 0, false, false},
                      take_case{"longer_than_a_key",
                                {std::string(30, 'k') + "\n"},
                                std::string(24, 'k'),
                                31,
                                true,
                                true}),
    row_name<take_case>);

struct echo_case {
    char const *name;
    tcflag_t local_modes;
    bool expected;
};

class line_break_echo : public ::testing::TestWithParam<echo_case> {};

TEST_P(line_break_echo, follows_the_terminals_local_modes) {
    auto const &row = GetParam();
    EXPECT_EQ(echoes_line_break(row.local_modes), row.expected);
}

// ECHONL echoes the newline without ECHO in canonical mode. ECHOCTL changes the answer only
// outside canonical mode, where the newline shows as ^J and breaks no line.
INSTANTIATE_TEST_SUITE_P(
    table, line_break_echo,
    ::testing::Values(echo_case{"canonical_echo", ICANON | ECHO | ECHOCTL, true},
                      echo_case{"canonical_no_echo", ICANON, false},
                      echo_case{"canonical_echo_newline_only", ICANON | ECHONL, true},
                      echo_case{"non_canonical_echo_as_caret_j", ECHO | ECHOCTL, false},
                      echo_case{"non_canonical_echo_raw", ECHO, true},
                      echo_case{"non_canonical_no_echo", ECHOCTL, false}),
    row_name<echo_case>);

struct pipe_case {
    char const *name;
    int flags;
    std::vector<std::string> writes;
    std::string key;
    std::string left;
};

class first_line_from_pipe : public ::testing::TestWithParam<pipe_case> {};

// A pipe is read up to the newline and no further. In packet mode, which its
// reading end cannot tell, each one-byte read takes a whole packet.
TEST_P(first_line_from_pipe, from_a_pipe_takes_the_line_and_nothing_after) {
    auto const &row = GetParam();
    std::array<int, 2> ends{};
    ASSERT_EQ(pipe2(ends.data(), O_CLOEXEC | row.flags), 0);
    for (auto const &text : row.writes) {
        // Nothing reads yet, so a row's writes must fit in the pipe's buffer or this would block.
        // In packet mode each write makes a packet of its own.
        ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // With the last write end closed, a read of the emptied pipe returns 0 instead of waiting
    // forever.
    close(ends[1]);
    auto const input = describe_input(ends[0]);
    EXPECT_EQ(input.kind, input_kind::byte_stream);
    EXPECT_FALSE(input.terminal);
    input_line line;
    EXPECT_EQ(read_input_line(ends[0], input, line), 0);
    EXPECT_EQ(line.text.view(), row.key);
    std::array<char, 64> rest{};
    auto const got = read(ends[0], rest.data(), rest.size());
    // A failed read gives -1, which as a size would be huge, so it counts as no bytes.
    EXPECT_EQ(std::string(rest.data(), got > 0 ? static_cast<std::size_t>(got) : 0), row.left);
    close(ends[0]);
}

// With O_DIRECT, one-byte reads take c from "correct", h from "horse" and the newline from
// "\nrest", and the remainder of each packet is dropped. The key is then "ch", and "next\n" is
// still whole.
INSTANTIATE_TEST_SUITE_P(
    table, first_line_from_pipe,
    ::testing::Values(
        pipe_case{"line_then_more", 0, {"key\nnext\n"}, "key", "next\n"},
        pipe_case{"line_in_two_writes", 0, {"correct", "horse\nnext"}, "correcthorse", "next"},
        pipe_case{"packet_mode_gives_a_byte_of_each_packet",
                  O_DIRECT,
                  {"correct", "horse", "\nrest", "next\n"},
                  "ch",
                  "next\n"}),
    row_name<pipe_case>);

} // namespace
} // namespace mk_vpn_key::testing
