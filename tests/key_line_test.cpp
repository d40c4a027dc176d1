// SPDX-License-Identifier: MIT
// The key line, read from each kind of standard input: all of the first line
// and nothing after it, so that the next reader starts where it should.

#include "derived_keys.hpp"
#include "key_input.hpp"
#include "prerequisites.hpp"
#include "strace_and_setpriv.hpp"
#include "table_rows.hpp"
#include "tool_test.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace mk_vpn_key::testing {
namespace {

// The tool takes the whole first line, however long, and nothing after it:
// the next reader of the same open file, pipe or stream starts just after the
// newline. Of a packet the rest is dropped, as it cannot be given back.
struct position_case {
    char const *name;
    input_source input_from;
    std::string line;
    int exit_status;
    std::string left_unread = "the next line\n";
};

class next_reader : public tool_test, public ::testing::WithParamInterface<position_case> {};

TEST_P(next_reader, of_standard_input_starts_after_the_first_line) {
    auto const &row = GetParam();
    auto options = with_home(row.line + "\nthe next line\n");
    options.input_from = row.input_from;
    auto const result = run_tool(options);
    EXPECT_EQ(result.exit_status, row.exit_status);
    EXPECT_EQ(result.left_unread, row.left_unread);
}

constexpr auto from_file = input_source::file;
constexpr auto from_socket = input_source::stream_socket;

INSTANTIATE_TEST_SUITE_P(
    table, next_reader,
    ::testing::Values(
        position_case{"short_key", from_file, storable_key("key"), 0},
        position_case{"key_of_24", from_file, std::string(24, 'k'), 1},
        position_case{"key_of_40", from_file, std::string(40, 'k'), 1},
        position_case{"line_of_a_million", from_file, std::string(1'000'000, 'k'), 1},
        position_case{"socket_short_key", from_socket, storable_key("key"), 0},
        position_case{"socket_line_just_within_the_limit", from_socket,
                      std::string(stream_line_limit - 1, 'k'), 1},
        position_case{"sequenced_packet", input_source::packet_socket, storable_key("key"), 0, ""},
        position_case{"datagram", input_source::datagram_socket, storable_key("key"), 0, ""},
        // A packet is read whole, never cut to a key's length and taken.
        position_case{"sequenced_packet_key_of_24", input_source::packet_socket,
                      std::string(24, 'k'), 1, ""},
        position_case{"datagram_key_of_24", input_source::datagram_socket, std::string(24, 'k'), 1,
                      ""},
        position_case{"pipe_short_key", input_source::pipe, storable_key("key"), 0},
        position_case{"pipe_key_of_40", input_source::pipe, std::string(40, 'k'), 1},
        position_case{"fifo_short_key", input_source::fifo, storable_key("key"), 0},
        // A look at the socket from its peek offset would miss its first bytes.
        position_case{"socket_with_a_peek_offset", input_source::stream_socket_with_peek_offset,
                      storable_key("key"), 0},
        position_case{"pseudo_terminal_master", input_source::terminal_master, storable_key("key"),
                      0}),
    row_name<position_case>);

// A stream is read at most 64 KiB for the end of the first line, so that
// an endless one ends the run, as the line's first bytes already refuse it.
// A line that ends within the limit is read to its end, as any other.
struct unended_case {
    char const *name;
    input_source input_from;
    std::string input;
    std::vector<std::string> wrapper; // gives the tool another standard input
    std::string message;
    std::optional<std::string> left_unread; // not looked at when nothing
};

class unended_line : public tool_test, public ::testing::WithParamInterface<unended_case> {};

TEST_P(unended_line, is_refused_and_the_old_key_file_kept) {
    auto const &row = GetParam();
    auto options = with_home(row.input);
    options.input_from = row.input_from;
    options.wrapper = row.wrapper;
    auto const result = expect_refused_and_old_key_kept(options, row.message);
    if (row.left_unread) {
        EXPECT_EQ(result.left_unread, *row.left_unread);
    }
}

constexpr std::size_t line_limit = stream_line_limit;
std::string const over_the_limit = "reading key: standard input: no end of line in the first " +
                                   std::to_string(line_limit) + " bytes";

INSTANTIATE_TEST_SUITE_P(
    table, unended_line,
    ::testing::Values(unended_case{"zero_device",
                                   input_source::pipe,
                                   "",
                                   {"/bin/sh", "-c", "exec \"$0\" </dev/zero"},
                                   over_the_limit,
                                   std::nullopt},
                      unended_case{"endless_pipe",
                                   input_source::pipe,
                                   "",
                                   {"/bin/sh", "-c", "yes | tr -d '\\n' | \"$0\""},
                                   over_the_limit,
                                   std::nullopt},
                      unended_case{"newline_just_past_the_limit",
                                   input_source::pipe,
                                   std::string(line_limit, 'k') + "\nthe next line\n",
                                   {},
                                   over_the_limit,
                                   "\nthe next line\n"},
                      unended_case{"newline_just_within_the_limit",
                                   input_source::pipe,
                                   std::string(line_limit - 1, 'k') + "\nthe next line\n",
                                   {},
                                   "refusing key: the key is " + std::to_string(line_limit - 1) +
                                       " bytes, longer than 23; use a shorter key",
                                   "the next line\n"},
                      // A regular file's size bounds its line already: the bound on a
                      // stream does not cut it short.
                      unended_case{"file_line_past_the_stream_bound",
                                   input_source::file,
                                   std::string(stream_line_limit + 1, 'k') + "\nthe next line\n",
                                   {},
                                   "refusing key: the key is " +
                                       std::to_string(stream_line_limit + 1) +
                                       " bytes, longer than 23; use a shorter key",
                                   "the next line\n"},
                      unended_case{"terminal_master_in_packet_mode",
                                   input_source::terminal_master_in_packet_mode,
                                   storable_key("key") + "\n",
                                   {},
                                   over_the_limit,
                                   std::nullopt}),
    row_name<unended_case>);

// A long line in a regular file is read in blocks, not a byte a system call.
TEST_F(tool_test, long_first_line_of_a_file_takes_few_reads) {
    SKIP_UNLESS(strace);
    auto const trace = scratch.path() + "/trace";
    auto options = with_home(std::string(1'000'000, 'k') + "\nthe next line\n");
    options.input_from = input_source::file;
    auto const result = run_tool(traced(options, {"-e", "trace=read", "-e", "signal=none"}, trace));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.left_unread, "the next line\n");
    auto const calls = read_file(trace).value_or("");
    auto const reads = std::count(calls.begin(), calls.end(), '\n');
    EXPECT_LT(reads, 1000) << "reads of standard input";
}

// Standard input and output that the caller left non-blocking are waited on.
TEST_F(tool_test, non_blocking_standard_streams_are_waited_on) {
    auto const key = storable_key("key");
    auto options = with_home(key + "\n");
    options.non_blocking = true;
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 0);
}

} // namespace
} // namespace mk_vpn_key::testing
