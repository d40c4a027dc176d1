// SPDX-License-Identifier: MIT
// The built tool, run in a fresh home directory per case: exact standard
// input in; exact standard output, standard error, exit status and files out.

#include "key_samples.hpp"
#include "key_vectors.hpp"
#include "shown_by_cat.hpp"
#include "table_rows.hpp"
#include "tool_runner.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mk_vpn_key::testing {
namespace {

constexpr std::string_view prompt = "\t            Input key:  ";
constexpr std::string_view old_key_content = "an older key file\n";

std::string echo_line(std::string_view key) {
    return "\t    Before saving key: >" + std::string(key) + "<\n";
}

std::string read_back_lines(std::string_view content, std::string_view restored) {
    return "\tAfter reading keyfile: >" + std::string(content) + "<\n" +
           "\t     After decryption: >" + std::string(restored) + "<\n\n";
}

std::string round_trip_output(std::string_view key) {
    return std::string(prompt) + echo_line(key) +
           read_back_lines(expected_content(key).substr(0, 24), key);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// What a terminal shows of output: its line discipline turns "\n" into "\r\n".
std::string on_terminal(std::string_view output) {
    return replace_all(std::string(output), "\n", "\r\n");
}

// What to type at a terminal so that the tool reads the key's bytes: each
// control character is quoted with Ctrl-V, so that none interrupts the tool
// or edits the line.
std::string typed_literally(std::string_view key) {
    std::string typed;
    for (auto const character : key) {
        auto const byte = static_cast<unsigned char>(character);
        if (byte < 0x20 || byte == 0x7F) {
            typed.push_back('\x16');
        }
        typed.push_back(character);
    }
    return typed;
}

constexpr uid_t nobody = 65534;

// The user runs a copy of the tool in the case's scratch directory, which
// every user can reach, wherever the tool itself lies, after any wrapper that
// the run already has.
void run_as_user(run_options &options, uid_t user, std::string const &scratch) {
    auto const id = std::to_string(user);
    for (std::string const &argument :
         {std::string("/usr/bin/setpriv"), "--reuid=" + id, "--regid=" + id,
          std::string("--clear-groups"), std::string("--")}) {
        options.wrapper.push_back(argument);
    }
    options.program = copy_tool_into(scratch);
}

// Where one case's files lie.
struct case_paths {
    std::string scratch, home, settings, key_file;
};

// A key file from an earlier run, with bits that the tool would not give it.
void plant_old_key_file(case_paths const &paths) {
    make_directory(paths.settings, 0755);
    write_file(paths.key_file, old_key_content, 0640);
}

class tool_test : public ::testing::Test {
  protected:
    void SetUp() override { make_directory(home, 0755); }

    [[nodiscard]] case_paths paths() const { return {scratch.path(), home, settings, key_file}; }

    [[nodiscard]] run_options with_home(std::string input) const {
        run_options options;
        options.home = home;
        options.input = std::move(input);
        return options;
    }

    // The key file holds key, the way the tool stores it, and nothing is beside it.
    void expect_key_file_holds(std::string_view key) const {
        EXPECT_EQ(read_file(key_file), expected_content(key));
        EXPECT_EQ(mode_of(key_file), 0600);
        EXPECT_FALSE(is_symbolic_link(key_file));
        EXPECT_EQ(list_directory(settings), std::vector<std::string>{"zelnokey.0"});
    }

    // The temporary file that a run killed while writing leaves in the
    // settings directory, if there is one.
    [[nodiscard]] std::vector<std::string> leftovers() const {
        auto names = list_directory(settings);
        names.erase(std::remove(names.begin(), names.end(), "zelnokey.0"), names.end());
        return names;
    }

    scratch_directory scratch;
    std::string home = scratch.path() + "/home";
    std::string settings = home + "/.zelno";
    std::string key_file = settings + "/zelnokey.0";
};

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
        accepted_case{"ordinary_key", carried_key("vpn-key"), "\n"},
        accepted_case{"spaces_tabs_and_punctuation", carried_key(" a\tb <c> "), "\n"},
        accepted_case{"empty_line", "", "\n"},
        accepted_case{"last_line_without_newline", carried_key("abc"), ""},
        accepted_case{"only_the_first_line", carried_key("first"), "\nsecond\n"},
        accepted_case{"longest_key_23_characters", carried_key("abcdefghijklmnopqrstuvw"), "\n"},
        accepted_case{"bytes_above_ascii", carried_key("\xC3\xA9t\xC3\xA9"), "\n"},
        // Through a pipe, bytes a terminal would act on stay raw.
        accepted_case{"scrambles_to_terminal_reset", key_scrambling_to("\033c"), "\n"},
        accepted_case{"scrambles_to_device_query", key_scrambling_to("\x1B[c"), "\n"},
        accepted_case{"scrambles_to_c1_control", key_scrambling_to("\x9B"), "\n"},
        accepted_case{"escape_in_key", carried_key("\x1B[2J"), "\n"},
        // Of a packet, the first line is the key: one byte a read would
        // lose the rest of each packet.
        accepted_case{"sequenced_packet_socket", carried_key("correct-horse"),
                      "\nrest of the packet\n", input_source::packet_socket},
        accepted_case{"datagram_socket", carried_key("correct-horse"), "\nrest of the packet\n",
                      input_source::datagram_socket},
        accepted_case{"packet_without_newline", carried_key("correct-horse"), "",
                      input_source::packet_socket},
        accepted_case{"stream_socket", carried_key("correct-horse"), "\nnext\n",
                      input_source::stream_socket},
        accepted_case{"regular_file", carried_key("correct-horse"), "\nnext\n",
                      input_source::file}),
    row_name<accepted_case>);

// Keys the file cannot carry are refused before anything is written.
struct refused_case {
    char const *name;
    std::string input;
    std::string message;
};

std::string repeated(std::string_view text, std::size_t times) {
    std::string all;
    for (std::size_t time = 0; time < times; ++time) {
        all.append(text);
    }
    return all;
}

std::string key_with(std::size_t position, char character) {
    auto key = carried_key("abcdefgh");
    key[position - 1] = character;
    return key;
}

char newline_partner(std::size_t position) {
    return static_cast<char>(scrambler_character(position) ^ '\n');
}

// A refused character as the message names it.
std::string quoted_as_shown(char character) {
    return "'" + shown_by_cat(std::string(1, character)) + "'";
}

class refused_key : public tool_test, public ::testing::WithParamInterface<refused_case> {};

TEST_P(refused_key, is_refused_and_the_old_key_file_kept) {
    auto const &row = GetParam();
    plant_old_key_file(paths());
    auto const before = snapshot(scratch.path());
    auto const result = run_tool(with_home(row.input));
    EXPECT_EQ(result.standard_output, prompt);
    EXPECT_EQ(result.standard_error, "mk-vpn-key: " + row.message + "\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(snapshot(scratch.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    table, refused_key,
    ::testing::Values(
        refused_case{"key_of_24_characters", carried_key(std::string(24, 'k')) + "\n",
                     "refusing key: longer than 23 bytes; use a shorter key"},
        refused_case{"very_long_line", std::string(100'000, 'k') + "\n",
                     "refusing key: longer than 23 bytes; use a shorter key"},
        // Thirteen characters of two bytes each.
        refused_case{"non_ascii_key_of_26_bytes", repeated("\xC3\xA9", 13) + "\n",
                     "refusing key: longer than 23 bytes; use a shorter key"},
        refused_case{"nul_byte_after_a_non_ascii_character", std::string("\xC3\xA9\0x\n", 5),
                     "refusing key: character 2 ('^@', byte 3) is a NUL byte; use another "
                     "character there"},
        refused_case{"non_ascii_key_with_a_character_that_scrambles_to_zero",
                     "\xC3\xA9\xC3\xA9" + std::string(1, scrambler_character(4)) + "\n",
                     "refusing key: character 3 (" + quoted_as_shown(scrambler_character(4)) +
                         ", byte 5) scrambles to a zero byte, which would cut the key file short; "
                         "use another character there"},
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
        refused_case{"end_of_input", "", "reading key: standard input: end of input"}),
    row_name<refused_case>);

// Keys written out by hand with their key files: the tool writes those bytes
// and shows them, or refuses the key.
class fixed_vector : public tool_test, public ::testing::WithParamInterface<key_vector> {};

TEST_P(fixed_vector, key_file_is_the_written_out_bytes_or_the_key_is_refused) {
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

INSTANTIATE_TEST_SUITE_P(table, fixed_vector, ::testing::ValuesIn(key_vectors_of_this_build()),
                         row_name<key_vector>);
// A build with a scrambler key that has no table has only the derived cases.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(fixed_vector);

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
        position_case{"short_key", from_file, carried_key("key"), 0},
        position_case{"key_of_24", from_file, std::string(24, 'k'), 1},
        position_case{"key_of_40", from_file, std::string(40, 'k'), 1},
        position_case{"line_of_a_million", from_file, std::string(1'000'000, 'k'), 1},
        position_case{"socket_short_key", from_socket, carried_key("key"), 0},
        position_case{"socket_line_of_a_million", from_socket, std::string(1'000'000, 'k'), 1},
        position_case{"sequenced_packet", input_source::packet_socket, carried_key("key"), 0, ""},
        position_case{"datagram", input_source::datagram_socket, carried_key("key"), 0, ""},
        // A packet is read whole, never cut to a key's length and taken.
        position_case{"sequenced_packet_key_of_24", input_source::packet_socket,
                      std::string(24, 'k'), 1, ""},
        position_case{"datagram_key_of_24", input_source::datagram_socket, std::string(24, 'k'), 1,
                      ""},
        position_case{"pipe_short_key", input_source::pipe, carried_key("key"), 0},
        position_case{"pipe_key_of_40", input_source::pipe, std::string(40, 'k'), 1},
        position_case{"fifo_short_key", input_source::fifo, carried_key("key"), 0},
        // A look at the socket from its peek offset would miss its first bytes.
        position_case{"socket_with_a_peek_offset", input_source::stream_socket_with_peek_offset,
                      carried_key("key"), 0},
        position_case{"pseudo_terminal_master", input_source::terminal_master, carried_key("key"),
                      0}),
    row_name<position_case>);

// A stream is read at most 1 MiB for the end of the first line, so that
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
    plant_old_key_file(paths());
    auto const before = snapshot(scratch.path());
    auto options = with_home(row.input);
    options.input_from = row.input_from;
    options.wrapper = row.wrapper;
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, prompt);
    EXPECT_EQ(result.standard_error, "mk-vpn-key: " + row.message + "\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(snapshot(scratch.path()), before);
    if (row.left_unread) {
        EXPECT_EQ(result.left_unread, *row.left_unread);
    }
}

constexpr std::size_t line_limit = 1024 * 1024;
std::string const over_the_limit =
    "reading key: standard input: no end of line in the first 1048576 bytes";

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
                                   "refusing key: longer than 23 bytes; use a shorter key",
                                   "the next line\n"},
                      unended_case{"terminal_master_in_packet_mode",
                                   input_source::terminal_master_in_packet_mode,
                                   carried_key("key") + "\n",
                                   {},
                                   over_the_limit,
                                   std::nullopt}),
    row_name<unended_case>);

// A long line in a regular file is read in blocks, not a byte a system call.
TEST_F(tool_test, long_first_line_of_a_file_takes_few_reads) {
    if (!program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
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

// The directory's bits follow the umask; the key file is 0600 whatever the
// umask and whatever the file it replaces. A settings directory that other
// users can write to is named in a warning, and used as it is.
struct modes_case {
    char const *name;
    mode_t umask;
    std::optional<mode_t> existing_directory;
    std::optional<mode_t> old_key_file;
    mode_t expected_directory;
    std::optional<uid_t> directory_owner;
    bool warned;
};

class file_modes : public tool_test, public ::testing::WithParamInterface<modes_case> {};

TEST_P(file_modes, key_file_is_owner_only) {
    auto const &row = GetParam();
    if (row.directory_owner && !running_as_root()) {
        GTEST_SKIP() << "needs root to give the settings directory to another user";
    }
    if (row.existing_directory) {
        make_directory(settings, *row.existing_directory);
    }
    if (row.old_key_file) {
        write_file(key_file, old_key_content, *row.old_key_file);
    }
    if (row.directory_owner) {
        ASSERT_EQ(chown(settings.c_str(), *row.directory_owner, *row.directory_owner), 0);
    }
    auto const key = carried_key("secret");
    auto options = with_home(key + "\n");
    options.umask = row.umask;
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.standard_error,
              row.warned ? "mk-vpn-key: warning: settings directory: " + settings +
                               ": other users can write to it and replace the key file\n"
                         : "");
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(key);
    EXPECT_EQ(mode_of(settings), row.expected_directory);
}

INSTANTIATE_TEST_SUITE_P(
    table, file_modes,
    ::testing::Values(
        modes_case{"new_directory_umask_022", 022, {}, {}, 0755, {}, false},
        modes_case{"new_directory_umask_077", 077, {}, {}, 0700, {}, false},
        modes_case{"new_directory_umask_000", 000, {}, {}, 0755, {}, false},
        // umasks that would take what the owner needs of a new directory
        modes_case{"new_directory_umask_0222", 0222, {}, {}, 0755, {}, false},
        modes_case{"new_directory_umask_0277", 0277, {}, {}, 0700, {}, false},
        modes_case{"new_directory_umask_0777", 0777, {}, {}, 0700, {}, false},
        modes_case{"existing_directory_kept_as_it_is", 022, 0711, {}, 0711, {}, false},
        modes_case{"old_world_readable_key_file", 022, 0755, 0644, 0755, {}, false},
        modes_case{"old_key_file_under_umask_000", 000, 0700, 0666, 0700, {}, false},
        // a umask that takes the owner's own write bit
        modes_case{"umask_0277", 0277, 0700, {}, 0700, {}, false},
        modes_case{"group_writable_directory", 022, 0770, {}, 0770, {}, true},
        modes_case{"world_writable_directory", 022, 01777, {}, 01777, {}, true},
        modes_case{"directory_of_another_user", 022, 0755, {}, 0755, nobody, true},
        modes_case{"directory_of_another_user_0777", 022, 0777, {}, 0777, nobody, true}),
    row_name<modes_case>);

TEST_F(tool_test, home_is_used_as_it_stands) {
    struct home_case {
        char const *name;
        std::string home;
        std::string settings;
    };
    // The longest HOME that fits: with "/.zelno/zelnokey.0" it fills 255 bytes.
    auto const longest = scratch.path() + "/" + std::string(236 - scratch.path().size(), 'h');
    make_directory(longest, 0755);
    for (auto const &row : {home_case{"trailing_slash", home + "/", home + "//.zelno"},
                            home_case{"237_characters", longest, longest + "/.zelno"}}) {
        SCOPED_TRACE(row.name);
        auto const key = carried_key("key");
        auto options = with_home(key + "\n");
        options.home = row.home;
        auto const result = run_tool(options);
        EXPECT_EQ(result.standard_output, round_trip_output(key));
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(read_file(row.settings + "/zelnokey.0"), expected_content(key));
    }
}

// Only an argument that is exactly --help or --version asks for anything.
TEST_F(tool_test, arguments_are_ignored) {
    auto const key = carried_key("key");
    auto options = with_home(key + "\n");
    options.arguments = {"-h", "-v", "--hel", "--help=all", "--versions", "some-file"};
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(key);
}

constexpr std::string_view help_text =
    "Usage: mk-vpn-key [--help | --version]\n"
    "Asks for a key on standard input, stores it scrambled in the key file\n"
    "$HOME/.zelno/zelnokey.0, reads the file back and shows every stage.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "Other arguments are ignored.\n"
    "\n"
    "More in man mk-vpn-key, and on the key file in man 5 mk-vpn-key.\n";

// The version of the newest entry in the changelog, read here as a person
// reads it: "mk-vpn-key (1.2.3) unstable; urgency=medium".
std::string changelog_version() {
    auto const changelog = read_file(MK_VPN_KEY_CHANGELOG).value_or("");
    auto const version_start = changelog.find(" (") + 2;
    auto const version_end = changelog.find(") ");
    if (changelog.rfind("mk-vpn-key (", 0) != 0 || version_end == std::string::npos ||
        changelog.find('\n') < version_end) {
        return "no version in " MK_VPN_KEY_CHANGELOG;
    }
    return changelog.substr(version_start, version_end - version_start);
}

std::string const version_text =
    "mk-vpn-key " + changelog_version() + "\nReleased under the MIT licence, with no warranty.\n";

// --help and --version are answered before anything else happens: nothing
// is made in the home directory, an old key file stays as it is, and not a
// byte of standard input is taken.
struct answer_case {
    char const *name;
    std::vector<std::string> arguments;
    std::string_view standard_output;
};

class answer : public tool_test, public ::testing::WithParamInterface<answer_case> {};

TEST_P(answer, is_printed_and_touches_nothing) {
    auto const &row = GetParam();
    for (bool const with_key_file : {false, true}) {
        SCOPED_TRACE(with_key_file ? "old key file" : "empty home directory");
        if (with_key_file) {
            plant_old_key_file(paths());
        }
        auto const before = snapshot(scratch.path());
        auto options = with_home(carried_key("key") + "\n");
        options.input_from = input_source::file;
        options.arguments = row.arguments;
        auto const result = run_tool(options);
        EXPECT_EQ(result.standard_output, row.standard_output);
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.left_unread, options.input);
        EXPECT_EQ(snapshot(scratch.path()), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, answer,
    ::testing::Values(
        answer_case{"help", {"--help"}, help_text},
        answer_case{"version", {"--version"}, version_text},
        answer_case{"help_after_another_argument", {"some-file", "--help"}, help_text},
        answer_case{"version_after_another_argument", {"-v", "--version"}, version_text},
        // As GNU tools answer the first of them, and -- ends nothing here.
        answer_case{"help_before_version", {"--help", "--version"}, help_text},
        answer_case{"version_before_help", {"--version", "--help"}, version_text},
        answer_case{"help_after_double_dash", {"--", "--help"}, help_text}),
    row_name<answer_case>);

TEST_F(tool_test, symbolic_link_at_key_file_is_replaced_not_followed) {
    make_directory(settings, 0755);
    auto const target = scratch.path() + "/target";
    write_file(target, "not a key file\n", 0644);
    ASSERT_EQ(symlink(target.c_str(), key_file.c_str()), 0);
    auto const key = carried_key("secret");
    auto const result = run_tool(with_home(key + "\n"));
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(key);
    EXPECT_EQ(read_file(target), "not a key file\n");
    EXPECT_EQ(mode_of(target), 0644);
}

// Failures: one line on standard error, exit status 1, and everything on disk
// exactly as it was.

// What stands on standard output when the fault strikes.
enum class shown { nothing, prompt_and_echo };

struct fault_case {
    char const *name;
    // Sets the case up; returns why it cannot be, where it cannot.
    std::function<std::optional<std::string>(case_paths const &, run_options &)> arrange;
    shown standard_output;
    std::string message; // {home} stands for the home directory
};

class fault : public tool_test, public ::testing::WithParamInterface<fault_case> {};

TEST_P(fault, is_reported_and_changes_nothing) {
    auto const &row = GetParam();
    auto const key = carried_key("secret");
    auto options = with_home(key + "\n");
    if (auto const why_not = row.arrange(paths(), options)) {
        GTEST_SKIP() << *why_not;
    }
    auto const before = snapshot(scratch.path());
    auto const result = run_tool(options);
    if (options.standard_output == output_target::pipe) {
        EXPECT_EQ(result.standard_output, row.standard_output == shown::prompt_and_echo
                                              ? std::string(prompt) + echo_line(key)
                                              : "");
    }
    EXPECT_EQ(result.standard_error, replace_all(row.message, "{home}", home));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(snapshot(scratch.path()), before);
}

std::optional<std::string> with_old_key_file(case_paths const &paths) {
    plant_old_key_file(paths);
    return std::nullopt;
}

std::optional<std::string> injected(run_options &options,
                                    std::vector<std::string> const &strace_arguments) {
    if (!program_exists("/usr/bin/strace")) {
        return "strace is not installed";
    }
    options = traced(options, strace_arguments);
    return std::nullopt;
}

// With an old key file in place, the fault that strace injects.
auto injecting(std::vector<std::string> const &strace_arguments) {
    return [strace_arguments](case_paths const &paths, run_options &options) {
        plant_old_key_file(paths);
        return injected(options, strace_arguments);
    };
}

// A home directory that does not exist, whose path ends in below_home, under
// the given locale (none when empty).
auto nonexistent_home(std::string const &below_home, std::string const &locale = "") {
    return [below_home, locale](case_paths const &,
                                run_options &options) -> std::optional<std::string> {
        options.home = *options.home + below_home;
        if (!locale.empty()) {
            options.environment.push_back(locale);
        }
        return std::nullopt;
    };
}

auto closing(int stream) {
    return [stream](case_paths const &paths, run_options &options) {
        options.closed_stream = stream;
        return with_old_key_file(paths);
    };
}

// The argument, and standard output that cannot take the answer to it.
auto asking(std::string const &argument, output_target standard_output,
            std::optional<int> closed_stream = {}) {
    return
        [argument, standard_output, closed_stream](case_paths const &paths, run_options &options) {
            options.arguments = {argument};
            options.standard_output = standard_output;
            options.closed_stream = closed_stream;
            return with_old_key_file(paths);
        };
}

// A settings directory with the given mode, which the tool leaves as it is.
// As root only another user meets the missing bits.
auto with_settings_mode(mode_t mode) {
    return [mode](case_paths const &paths, run_options &options) -> std::optional<std::string> {
        plant_old_key_file(paths);
        if (chmod(paths.settings.c_str(), mode) != 0) {
            return "cannot set the settings directory's mode";
        }
        if (running_as_root()) {
            if (!program_exists("/usr/bin/setpriv")) {
                return "running as root without setpriv to become another user";
            }
            run_as_user(options, nobody, paths.scratch);
        }
        return std::nullopt;
    };
}

INSTANTIATE_TEST_SUITE_P(
    table, fault,
    ::testing::
        Values(fault_case{"settings_directory_is_a_file",
                          [](case_paths const &paths, run_options &) -> std::optional<std::string> {
                              write_file(paths.settings, "a file, not a directory\n", 0644);
                              return std::nullopt;
                          },
                          shown::nothing,
                          "mk-vpn-key: opening settings directory: {home}/.zelno: " +
                              error_text(ENOTDIR) + "\n"},
               fault_case{"key_file_place_is_a_directory",
                          [](case_paths const &paths, run_options &) -> std::optional<std::string> {
                              make_directory(paths.settings, 0755);
                              make_directory(paths.key_file, 0755);
                              write_file(paths.key_file + "/inside", "kept\n", 0600);
                              return std::nullopt;
                          },
                          shown::prompt_and_echo,
                          "mk-vpn-key: replacing key file: {home}/.zelno/zelnokey.0: " +
                              error_text(EISDIR) + "\n"},
               fault_case{"standard_output_is_full",
                          [](case_paths const &paths, run_options &options) {
                              options.standard_output = output_target::full_device;
                              return with_old_key_file(paths);
                          },
                          shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(ENOSPC) + "\n"},
               fault_case{"standard_output_is_a_closed_pipe",
                          [](case_paths const &paths, run_options &options) {
                              options.standard_output = output_target::closed_pipe;
                              return with_old_key_file(paths);
                          },
                          shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(EPIPE) + "\n"},
               fault_case{
                   "home_too_long",
                   // A directory that a tool without the length check would write into.
                   [](case_paths const &paths, run_options &options) -> std::optional<std::string> {
                       options.home =
                           paths.scratch + "/" + std::string(237 - paths.scratch.size(), 'h');
                       make_directory(*options.home, 0755);
                       return std::nullopt;
                   },
                   shown::nothing,
                   "mk-vpn-key: finding key file: home directory is longer than 237 bytes\n"},
               fault_case{"settings_directory_not_writable", with_settings_mode(0555),
                          shown::prompt_and_echo,
                          "mk-vpn-key: creating key file in settings directory: {home}/.zelno: " +
                              error_text(EACCES) + " (mode 0555)\n"},
               fault_case{"settings_directory_not_readable", with_settings_mode(0300),
                          shown::nothing,
                          "mk-vpn-key: opening settings directory: {home}/.zelno: " +
                              error_text(EACCES) + " (mode 0300)\n"},
               fault_case{"standard_input_closed", closing(STDIN_FILENO), shown::nothing,
                          "mk-vpn-key: checking standard streams: standard input is closed\n"},
               fault_case{"standard_output_closed", closing(STDOUT_FILENO), shown::nothing,
                          "mk-vpn-key: checking standard streams: standard output is closed\n"},
               fault_case{"standard_error_closed", closing(STDERR_FILENO), shown::nothing, ""},
               fault_case{"help_to_full_output", asking("--help", output_target::full_device),
                          shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(ENOSPC) + "\n"},
               fault_case{"help_to_a_closed_pipe", asking("--help", output_target::closed_pipe),
                          shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(EPIPE) + "\n"},
               fault_case{"help_with_standard_output_closed",
                          asking("--help", output_target::pipe, STDOUT_FILENO), shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(EBADF) + "\n"},
               fault_case{"version_to_full_output", asking("--version", output_target::full_device),
                          shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(ENOSPC) + "\n"},
               fault_case{"version_to_a_closed_pipe",
                          asking("--version", output_target::closed_pipe), shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(EPIPE) + "\n"},
               fault_case{"version_with_standard_output_closed",
                          asking("--version", output_target::pipe, STDOUT_FILENO), shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(EBADF) + "\n"},
               fault_case{"home_with_a_newline", nonexistent_home("/x\nmk-vpn-key: fake"),
                          shown::nothing,
                          "mk-vpn-key: creating settings directory: {home}/x^Jmk-vpn-key: fake"
                          "/.zelno: " +
                              error_text(ENOENT) + "\n"},
               // 0x9B, inside U+00DB, starts a control sequence at a terminal
               // that is not in UTF-8 mode; only a UTF-8 locale says it is.
               fault_case{"home_with_valid_utf8_under_the_c_locale",
                          nonexistent_home("/\xC3\x9B[2J"), shown::nothing,
                          "mk-vpn-key: creating settings directory: {home}/M-CM-^[[2J/.zelno: " +
                              error_text(ENOENT) + "\n"},
               fault_case{"home_with_valid_utf8_under_a_utf8_locale",
                          nonexistent_home("/\xC3\x9B[2J", "LANG=C.UTF-8"), shown::nothing,
                          "mk-vpn-key: creating settings directory: {home}/\xC3\x9B[2J/.zelno: " +
                              error_text(ENOENT) + "\n"},
               fault_case{"home_with_a_variation_selector_under_a_utf8_locale",
                          nonexistent_home("/ann\xEF\xB8\x8F", "LANG=C.UTF-8"), shown::nothing,
                          "mk-vpn-key: creating settings directory: {home}/annM-oM-8M-^O/.zelno: " +
                              error_text(ENOENT) + "\n"},
               fault_case{"standard_output_takes_nothing",
                          injecting({"-e", "trace=write", "-e", "inject=write:retval=0:when=1"}),
                          shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(EIO) + "\n"},
               fault_case{"random_bytes_fail",
                          injecting({"-e", "trace=getrandom", "-e",
                                     "inject=getrandom:error=ENOSYS"}),
                          shown::prompt_and_echo,
                          "mk-vpn-key: choosing temporary file name: {home}/.zelno/zelnokey.0: " +
                              error_text(ENOSYS) + "\n"},
               // No random bytes make the temporary name predictable; a link planted
               // there must not be written through.
               fault_case{"temporary_name_taken",
                          [](case_paths const &paths, run_options &options) {
                              plant_old_key_file(paths);
                              auto const victim = paths.scratch + "/victim";
                              write_file(victim, "not to be overwritten\n", 0644);
                              auto const predicted =
                                  paths.settings + "/.zelnokey.0.0000000000000000";
                              if (link(victim.c_str(), predicted.c_str()) != 0) {
                                  return std::optional<std::string>("cannot plant a hard link");
                              }
                              return injected(options, {"-e", "trace=getrandom", "-e",
                                                        "inject=getrandom:retval=0"});
                          },
                          shown::prompt_and_echo,
                          "mk-vpn-key: creating key file: {home}/.zelno/zelnokey.0: " +
                              error_text(EEXIST) + "\n"},
               fault_case{"rename_fails",
                          injecting({"-e", "trace=rename,renameat,renameat2", "-e",
                                     "inject=rename,renameat,renameat2:error=EIO"}),
                          shown::prompt_and_echo,
                          "mk-vpn-key: replacing key file: {home}/.zelno/zelnokey.0: " +
                              error_text(EIO) + "\n"},
               // No random bytes give the temporary file a name known beforehand.
               fault_case{"temporary_file_vanished_before_the_rename",
                          injecting({"-e", "trace=getrandom,rename,renameat,renameat2", "-e",
                                     "inject=getrandom:retval=0", "-e",
                                     "inject=rename,renameat,renameat2:error=ENOENT"}),
                          shown::prompt_and_echo,
                          "mk-vpn-key: replacing key file: "
                          "{home}/.zelno/.zelnokey.0.0000000000000000: " +
                              error_text(ENOENT) + "\n"},
               fault_case{"temporary_file_cannot_be_locked",
                          injecting({"-e", "trace=flock", "-e", "inject=flock:error=ENOLCK"}),
                          shown::prompt_and_echo,
                          "mk-vpn-key: creating key file: {home}/.zelno/zelnokey.0: " +
                              error_text(ENOLCK) + "\n"},
               fault_case{"key_file_flush_fails",
                          injecting({"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=1"}),
                          shown::prompt_and_echo,
                          "mk-vpn-key: writing key file: {home}/.zelno/zelnokey.0: " +
                              error_text(EIO) + "\n"}),
    row_name<fault_case>);

// Faults after the new key file is in place: it stays, whole, and the run
// says what failed and that the key file was replaced, or shows that the file
// does not give the key back.
TEST_F(tool_test, faults_after_the_replacement_are_reported) {
    if (!program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    struct late_fault_case {
        char const *name;
        std::vector<std::string> strace_arguments; // none: the tool runs untraced
        std::string read_back;                     // the lines shown after the echo
        std::string message; // without the note that the key file was replaced
        std::function<void(run_options &)> arrange;
        bool output_closed_after_echo;
    };
    auto const key = carried_key("secret");
    auto const restored_lines = read_back_lines(expected_content(key).substr(0, 24), key);
    auto const reading_key_file =
        std::vector<std::string>{"-P", key_file, "-e", "trace=read,close"};
    auto with = [](std::vector<std::string> arguments, std::string const &injection) {
        arguments.insert(arguments.end(), {"-e", injection});
        return arguments;
    };
    auto const as_it_is = [](run_options &) {};
    // The standard output file holds the prompt and the echo, and no more.
    auto const output_limited_to_the_echo = [&](run_options &options) {
        options.standard_output = output_target::file;
        options.file_size_limit = prompt.size() + echo_line(key).size();
    };
    for (auto const &row : {
             late_fault_case{"directory_flush_fails",
                             {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2"},
                             "",
                             "syncing settings directory: " + settings + ": " + error_text(EIO),
                             as_it_is,
                             false},
             late_fault_case{"read_back_fails", with(reading_key_file, "inject=read:error=EIO"), "",
                             "reading key file: " + key_file + ": " + error_text(EIO), as_it_is,
                             false},
             late_fault_case{"read_back_empty", with(reading_key_file, "inject=read:retval=0"),
                             read_back_lines("", ""),
                             "checking key file: " + key_file +
                                 ": it does not restore the key that was typed",
                             as_it_is, false},
             // Nothing was written through it, so nothing is lost.
             late_fault_case{"close_after_reading_interrupted",
                             with(reading_key_file, "inject=close:error=EINTR"), restored_lines, "",
                             as_it_is, false},
             late_fault_case{"standard_output_over_file_size_limit",
                             {},
                             "",
                             "writing standard output: " + error_text(EFBIG),
                             output_limited_to_the_echo,
                             false},
             // The directory's flush is held back for half a second, in which the
             // pipe is closed.
             late_fault_case{"standard_output_closed_after_the_echo",
                             {"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=500000:when=2"},
                             "",
                             "writing standard output: " + error_text(EPIPE),
                             as_it_is,
                             true},
         }) {
        SCOPED_TRACE(row.name);
        plant_old_key_file(paths());
        auto options = with_home(key + "\n");
        if (!row.strace_arguments.empty()) {
            options = traced(options, row.strace_arguments);
        }
        row.arrange(options);
        auto tool = start_tool(options);
        if (row.output_closed_after_echo) {
            type_input(tool, options.input);
            wait_for_output(tool, echo_line(key));
            close(tool.output);
            tool.output = -1;
        }
        auto const result = finish_tool(tool, options);
        EXPECT_EQ(result.standard_output, std::string(prompt) + echo_line(key) + row.read_back);
        EXPECT_EQ(result.standard_error,
                  row.message.empty()
                      ? ""
                      : "mk-vpn-key: " + row.message + " (the key file was replaced)\n");
        EXPECT_EQ(result.exit_status, row.message.empty() ? 0 : 1);
        expect_key_file_holds(key);
        ASSERT_EQ(remove(key_file.c_str()), 0);
        ASSERT_EQ(rmdir(settings.c_str()), 0);
    }
}

// Only a regular file is read back: a FIFO at the key file's place would
// block the read, and a link could lead to any file. The rename is only
// pretended, so that the read-back finds what was planted there, as when it is
// swapped in just after the rename.
struct swapped_in_case {
    char const *name;
    std::function<int(std::string const &key_file, std::string const &elsewhere)> plant;
    std::string reason;
};

class swapped_in : public tool_test, public ::testing::WithParamInterface<swapped_in_case> {};

TEST_P(swapped_in, key_file_is_refused_without_waiting) {
    auto const &row = GetParam();
    if (!program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    auto const key = carried_key("secret");
    // A file that would give the key back, had the read-back followed a link.
    auto const elsewhere = scratch.path() + "/elsewhere";
    write_file(elsewhere, expected_content(key), 0600);
    make_directory(settings, 0755);
    ASSERT_EQ(row.plant(key_file, elsewhere), 0);
    auto const result =
        run_tool(traced(with_home(key + "\n"), {"-e", "trace=rename,renameat,renameat2", "-e",
                                                "inject=rename,renameat,renameat2:retval=0"}));
    EXPECT_EQ(result.standard_output, std::string(prompt) + echo_line(key));
    EXPECT_EQ(result.standard_error, "mk-vpn-key: reading key file: " + key_file + ": " +
                                         row.reason + " (the key file was replaced)\n");
    EXPECT_EQ(result.exit_status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    table, swapped_in,
    ::testing::Values(swapped_in_case{"fifo",
                                      [](std::string const &key_file, std::string const &) {
                                          return mkfifo(key_file.c_str(), 0600);
                                      },
                                      "it is not a regular file"},
                      swapped_in_case{
                          "symbolic_link",
                          [](std::string const &key_file, std::string const &elsewhere) {
                              return symlink(elsewhere.c_str(), key_file.c_str());
                          },
                          error_text(ELOOP)}),
    row_name<swapped_in_case>);

// A file-size limit fails the write like any other error. A signal that
// comes while the new file is written and flushed stops the run before the
// rename: the old key file stays, and the run ends by the signal. One that
// comes once the new file is in place, while the directory is flushed, ends
// the run too, after a line that says so. Either way the key file is the old
// one or the new one, whole, and nothing else is left; only a run killed
// outright leaves its temporary file. SIGPIPE, which the tool ignores so that
// a closed output is reported, changes nothing.
struct interruption_case {
    char const *name;
    std::optional<rlim_t> file_size_limit;
    int signal; // sent as a flush starts, held back; 0 for none
    int exit_status;
    std::string message; // {key_file} stands for the key file's path
    bool new_key_in_place;
    int flush = 1; // the new file's, or 2: the settings directory's
    bool ran_to_the_end = false;
};

// Runs the tool with the signal sent to it as it starts a flush, and with no
// core file should the signal make one.
run_result run_signalled(run_options const &options, int signal, int flush) {
    auto const injection =
        "inject=fsync:signal=" + std::to_string(signal) + ":when=" + std::to_string(flush);
    auto signalled = traced(options, {"-e", "trace=fsync", "-e", injection});
    signalled.wrapper.insert(signalled.wrapper.begin(), {"/usr/bin/prlimit", "--core=0", "--"});
    return run_tool(signalled);
}

class interruption : public tool_test, public ::testing::WithParamInterface<interruption_case> {
  protected:
    std::string key = carried_key("secret");
};

TEST_P(interruption, leaves_one_whole_key_file) {
    auto const &row = GetParam();
    if (row.signal != 0 && !program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    plant_old_key_file(paths());
    auto options = with_home(key + "\n");
    options.file_size_limit = row.file_size_limit;
    auto const result =
        row.signal != 0 ? run_signalled(options, row.signal, row.flush) : run_tool(options);
    EXPECT_EQ(result.standard_output,
              row.ran_to_the_end ? round_trip_output(key) : std::string(prompt) + echo_line(key));
    EXPECT_EQ(result.standard_error, replace_all(row.message, "{key_file}", key_file));
    EXPECT_EQ(result.exit_status, row.exit_status);
    if (row.new_key_in_place) {
        expect_key_file_holds(key);
        return;
    }
    EXPECT_EQ(read_file(key_file), old_key_content);
    EXPECT_EQ(mode_of(key_file), 0640);
    auto const left = leftovers();
    if (row.signal == SIGKILL) {
        ASSERT_EQ(left.size(), 1U);
        EXPECT_EQ(read_file(settings + "/" + left[0]), expected_content(key));
        EXPECT_EQ(mode_of(settings + "/" + left[0]), 0600);
    } else {
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

std::string const interrupted_after_the_rename =
    "mk-vpn-key: interrupted (the key file was replaced)\n";

INSTANTIATE_TEST_SUITE_P(
    table, interruption,
    ::testing::Values(
        interruption_case{"file_size_limit_0", 0, 0, 1,
                          "mk-vpn-key: writing key file: {key_file}: " + error_text(EFBIG) + "\n",
                          false},
        interruption_case{"file_size_limit_20", 20, 0, 1,
                          "mk-vpn-key: writing key file: {key_file}: " + error_text(EFBIG) + "\n",
                          false},
        interruption_case{"interrupt_while_writing", {}, SIGINT, 128 + SIGINT, "", false},
        interruption_case{"terminate_while_writing", {}, SIGTERM, 128 + SIGTERM, "", false},
        interruption_case{"hangup_while_writing", {}, SIGHUP, 128 + SIGHUP, "", false},
        interruption_case{"quit_while_writing", {}, SIGQUIT, 128 + SIGQUIT, "", false},
        interruption_case{"broken_pipe_signal_while_writing", {}, SIGPIPE, 0, "", true, 1, true},
        interruption_case{"killed_while_writing", {}, SIGKILL, 128 + SIGKILL, "", false},
        interruption_case{"interrupt_while_flushing_the_directory",
                          {},
                          SIGINT,
                          128 + SIGINT,
                          interrupted_after_the_rename,
                          true,
                          2},
        interruption_case{"terminate_while_flushing_the_directory",
                          {},
                          SIGTERM,
                          128 + SIGTERM,
                          interrupted_after_the_rename,
                          true,
                          2}),
    row_name<interruption_case>);

// A run killed outright lets go of its temporary file's lock with its life:
// the next run removes what it left, however young, and whatever the umask
// the killed run had: an ordinary user cannot open a file of mode 0000.
TEST_F(interruption, leftover_of_a_killed_run_is_removed_by_the_next_run) {
    if (!program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    if (running_as_root() && !program_exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "running as root without setpriv to become another user";
    }
    struct killed_case {
        char const *name;
        std::string call; // the run is killed as it enters it
        mode_t umask;
    };
    for (auto const &row :
         {killed_case{"while_flushed", "fsync", 022},
          killed_case{"before_its_mode_is_set_under_umask_0777", "fchmod", 0777}}) {
        SCOPED_TRACE(row.name);
        plant_old_key_file(paths());
        auto options =
            traced(with_home(key + "\n"), {"-e", "trace=" + row.call, "-e",
                                           "inject=" + row.call + ":signal=SIGKILL:when=1"});
        auto const next_key = carried_key("next");
        auto next = with_home(next_key + "\n");
        if (running_as_root()) {
            ASSERT_EQ(chown(settings.c_str(), nobody, nobody), 0);
            run_as_user(options, nobody, scratch.path());
            run_as_user(next, nobody, scratch.path());
        }
        options.umask = row.umask;
        auto const killed = run_tool(options);
        ASSERT_EQ(killed.exit_status, 128 + SIGKILL);
        ASSERT_EQ(leftovers().size(), 1U);

        auto const result = run_tool(next);
        EXPECT_EQ(result.standard_output, round_trip_output(next_key));
        EXPECT_EQ(result.exit_status, 0);
        expect_key_file_holds(next_key);
        ASSERT_EQ(remove(key_file.c_str()), 0);
        ASSERT_EQ(rmdir(settings.c_str()), 0);
    }
}

// A run going on keeps its temporary file, however old it looks, as when
// another run's clock is far ahead: a second run meanwhile leaves it alone,
// and one that comes in the instant before it is locked costs it only a new name.
TEST_F(interruption, temporary_file_of_a_live_run_is_left_alone) {
    if (!program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    struct held_back_case {
        char const *name;
        std::string call; // held back for a second the first time
    };
    for (auto const &row :
         {held_back_case{"while_flushed", "fsync"}, held_back_case{"before_locked", "flock"}}) {
        SCOPED_TRACE(row.name);
        plant_old_key_file(paths());
        auto options =
            traced(with_home(key + "\n"), {"-e", "trace=" + row.call, "-e",
                                           "inject=" + row.call + ":delay_enter=1000000:when=1"});
        auto tool = start_tool(options);
        type_input(tool, options.input);
        wait_for_output(tool, echo_line(key));
        auto left = leftovers();
        for (int attempt = 0; attempt < 200 && left.empty(); ++attempt) {
            usleep(5'000);
            left = leftovers();
        }
        ASSERT_EQ(left.size(), 1U);
        age_file(settings + "/" + left[0], 60 * 60);

        auto const other_key = carried_key("other");
        auto const other = run_tool(with_home(other_key + "\n"));
        EXPECT_EQ(other.standard_output, round_trip_output(other_key));
        EXPECT_EQ(other.exit_status, 0);
        auto const result = finish_tool(tool, options);
        EXPECT_EQ(result.standard_output, round_trip_output(key));
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.exit_status, 0);
        expect_key_file_holds(key);
        ASSERT_EQ(remove(key_file.c_str()), 0);
        ASSERT_EQ(rmdir(settings.c_str()), 0);
    }
}

// Housekeeping removes the temporary file of a killed run and nothing else,
// however old: the settings directory is shared with other programs, and
// anyone who can write to it may plant a name there.
struct planted_case {
    char const *name;
    char const *planted; // its name in the settings directory
    // Plants it; returns why it cannot be, where it cannot.
    std::function<std::optional<std::string>(std::string const &path, std::string const &scratch)>
        plant;
};

class housekeeping : public tool_test, public ::testing::WithParamInterface<planted_case> {};

TEST_P(housekeeping, removes_only_a_dead_runs_temporary_file) {
    auto const &row = GetParam();
    plant_old_key_file(paths());
    auto const planted = settings + "/" + row.planted;
    if (auto const why_not = row.plant(planted, scratch.path())) {
        GTEST_SKIP() << *why_not;
    }
    auto const dead = settings + "/.zelnokey.0.00000000000000d0";
    write_file(dead, expected_content(carried_key("dead")), 0600);
    for (auto const &path : {planted, dead}) {
        age_file(path, 60 * 60);
    }
    auto const before = snapshot(scratch.path());
    auto const key = carried_key("secret");
    auto const result = run_tool(with_home(key + "\n"));
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(key_file), expected_content(key));
    EXPECT_FALSE(mode_of(dead)) << "a dead run's temporary file is left";
    // All else is as it was.
    auto after = snapshot(scratch.path());
    auto expected = before;
    for (auto const *entry :
         {"/home/.zelno/zelnokey.0", "/home/.zelno/.zelnokey.0.00000000000000d0"}) {
        expected.erase(entry);
        after.erase(entry);
    }
    EXPECT_EQ(after, expected);
}

// Reads a trace that strace writes until it holds text, for up to ten seconds.
bool wait_for_trace(std::string const &trace, std::string_view text) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (read_file(trace).value_or("").find(text) != std::string::npos) {
            return true;
        }
        usleep(5'000);
    }
    return false;
}

// A killed run's temporary file whose name passes to another file, or which
// is given a second name, between housekeeping opening it and locking it:
// what then bears the name is not that run's file, and is kept.
TEST_F(housekeeping, keeps_what_takes_a_leftovers_place_before_it_is_locked) {
    if (!program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    struct taken_place_case {
        char const *name;
        int (*take_place)(char const *leftover, char const *other);
        std::vector<std::string> left; // in the settings directory afterwards
    };
    auto const dead_content = expected_content(carried_key("dead"));
    for (auto const &row :
         {taken_place_case{"replaced_by_another_file",
                           [](char const *leftover, char const *other) {
                               write_file(other, "another program's\n", 0600);
                               return rename(other, leftover);
                           },
                           {".zelnokey.0.00000000000000d0", "zelnokey.0"}},
          taken_place_case{"given_a_second_link",
                           link,
                           {".zelnokey.0.00000000000000d0", "elsewhere", "zelnokey.0"}}}) {
        SCOPED_TRACE(row.name);
        plant_old_key_file(paths());
        auto const leftover = settings + "/.zelnokey.0.00000000000000d0";
        auto const other = settings + "/elsewhere";
        write_file(leftover, dead_content, 0600);
        auto const trace = scratch.path() + "/trace";
        auto const key = carried_key("secret");
        // Housekeeping's is the run's first flock.
        auto options =
            traced(with_home(key + "\n"),
                   {"-e", "trace=flock", "-e", "inject=flock:delay_enter=2000000:when=1"}, trace);
        auto tool = start_tool(options);
        type_input(tool, options.input);
        ASSERT_TRUE(wait_for_trace(trace, "flock("));
        ASSERT_EQ(row.take_place(leftover.c_str(), other.c_str()), 0);
        auto const kept = read_file(leftover);
        auto const result = finish_tool(tool, options);
        EXPECT_EQ(result.standard_output, round_trip_output(key));
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(read_file(key_file), expected_content(key));
        EXPECT_EQ(list_directory(settings), row.left);
        EXPECT_EQ(read_file(leftover), kept);
        for (auto const &name : list_directory(settings)) {
            ASSERT_EQ(remove((settings + "/" + name).c_str()), 0);
        }
        ASSERT_EQ(rmdir(settings.c_str()), 0);
        ASSERT_EQ(remove(trace.c_str()), 0);
    }
}

std::optional<std::string> plant_file(std::string const &path, std::string const & /*scratch*/) {
    write_file(path, "another program's\n", 0600);
    return std::nullopt;
}

// A file elsewhere, which make_link gives the planted name too.
auto planting_a_link(int (*make_link)(char const *, char const *)) {
    return [make_link](std::string const &path,
                       std::string const &scratch) -> std::optional<std::string> {
        auto const elsewhere = scratch + "/elsewhere";
        plant_file(elsewhere, scratch);
        if (make_link(elsewhere.c_str(), path.c_str()) != 0) {
            return "cannot make the link";
        }
        return std::nullopt;
    };
}

INSTANTIATE_TEST_SUITE_P(
    table, housekeeping,
    ::testing::Values(planted_case{"another_users_temporary_file", ".zelnokey.0.0123456789abcdef",
                                   [](std::string const &path,
                                      std::string const &scratch) -> std::optional<std::string> {
                                       if (!running_as_root()) {
                                           return "needs root to plant another user's file";
                                       }
                                       plant_file(path, scratch);
                                       if (chown(path.c_str(), nobody, nobody) != 0) {
                                           return "cannot give the file to another user";
                                       }
                                       return std::nullopt;
                                   }},
                      planted_case{"hard_link_with_a_temporary_name",
                                   ".zelnokey.0.0123456789abcdef", planting_a_link(link)},
                      planted_case{"another_programs_settings_file", "settings", plant_file},
                      planted_case{"another_key_file", "zelnokey.1", plant_file},
                      planted_case{"symbolic_link_with_a_temporary_name",
                                   ".zelnokey.0.0123456789abcdef", planting_a_link(symlink)}),
    row_name<planted_case>);

// A new settings directory's name is flushed to disk in the home directory
// before the run reports success.
TEST_F(tool_test, new_settings_directory_is_synced_into_the_home_directory) {
    if (!program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    auto const trace = scratch.path() + "/trace";
    auto const key = carried_key("key");
    auto const result =
        run_tool(traced(with_home(key + "\n"), {"-y", "-e", "trace=mkdir,mkdirat,fsync"}, trace));
    EXPECT_EQ(result.exit_status, 0);
    auto const calls = read_file(trace).value_or("");
    // mkdir("...", 0755), or mkdirat(AT_FDCWD, "...", 0755) where the system
    // has no mkdir call: the trace holds nothing else that takes a mode.
    auto const made = calls.find("\"" + settings + "\", 0755) = 0");
    ASSERT_NE(made, std::string::npos) << calls;
    EXPECT_NE(calls.find("<" + home + ">) = 0", made), std::string::npos) << calls;
}

// The flush after the rename is of the settings directory, which holds the
// key file's new name: a flush of the key file would leave the name to
// chance on a power cut.
TEST_F(tool_test, settings_directory_is_flushed_after_the_rename) {
    if (!program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    plant_old_key_file(paths());
    auto const trace = scratch.path() + "/trace";
    auto const key = carried_key("key");
    auto const result = run_tool(traced(
        with_home(key + "\n"), {"-y", "-e", "trace=fsync,rename,renameat,renameat2"}, trace));
    EXPECT_EQ(result.exit_status, 0);
    auto const calls = read_file(trace).value_or("");
    auto const renamed = calls.find("\"zelnokey.0\") = 0\n");
    ASSERT_NE(renamed, std::string::npos) << calls;
    auto const flush = calls.find("fsync(", renamed);
    ASSERT_NE(flush, std::string::npos) << calls;
    auto const flush_line = calls.substr(flush, calls.find('\n', flush) - flush);
    EXPECT_TRUE(flush_line.ends_with("<" + settings + ">) = 0")) << flush_line;
}

// A home directory that can be written but not read cannot be opened to flush
// the new settings directory's name into it: the run flushes its whole file
// system instead, and the first run succeeds like any other, or says that the
// flush failed.
TEST_F(tool_test, write_only_home_works_from_the_first_run) {
    if (!program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    if (running_as_root() && !program_exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "running as root without setpriv to become another user";
    }
    struct flush_case {
        char const *name;
        std::vector<std::string> injection;
        std::string traced_flush;
        std::string message;
    };
    auto const key = carried_key("key");
    for (auto const &row : {flush_case{"flushed", {}, ") = 0", ""},
                            flush_case{"flush_fails",
                                       {"-e", "inject=syncfs:error=EIO"},
                                       ") = -1 EIO",
                                       "mk-vpn-key: syncing home directory: " + home + ": " +
                                           error_text(EIO) + "\n"}}) {
        SCOPED_TRACE(row.name);
        auto const trace = scratch.path() + "/trace";
        auto strace_arguments = std::vector<std::string>{"-y", "-e", "trace=syncfs"};
        strace_arguments.insert(strace_arguments.end(), row.injection.begin(), row.injection.end());
        auto options = traced(with_home(key + "\n"), strace_arguments, trace);
        // Root could open any home directory.
        if (running_as_root()) {
            ASSERT_EQ(chown(home.c_str(), nobody, nobody), 0);
            run_as_user(options, nobody, scratch.path());
        }
        ASSERT_EQ(chmod(home.c_str(), 0300), 0);
        auto const result = run_tool(options);
        EXPECT_EQ(result.standard_error, row.message);
        EXPECT_EQ(mode_of(home), 0300);
        // The trace holds syncfs calls alone, on whatever descriptor.
        auto const calls = read_file(trace).value_or("");
        EXPECT_NE(calls.find("<" + settings + ">" + row.traced_flush), std::string::npos) << calls;
        ASSERT_EQ(chmod(home.c_str(), 0755), 0);
        if (row.message.empty()) {
            EXPECT_EQ(result.standard_output, round_trip_output(key));
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(read_file(key_file), expected_content(key));
            ASSERT_EQ(remove(key_file.c_str()), 0);
        } else {
            EXPECT_EQ(result.standard_output, "");
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(list_directory(settings), std::vector<std::string>{});
        }
        ASSERT_EQ(rmdir(settings.c_str()), 0);
        ASSERT_EQ(remove(trace.c_str()), 0);
    }
}

// Standard input and output that the caller left non-blocking are waited on.
TEST_F(tool_test, non_blocking_standard_streams_are_waited_on) {
    auto const key = carried_key("key");
    auto options = with_home(key + "\n");
    options.non_blocking = true;
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 0);
}

// Many runs at once on one home directory: the key file ends up as one whole
// content of one run that succeeded, and every run either restored its own key
// or says that the file no longer does.
TEST_F(tool_test, simultaneous_runs_leave_one_whole_key_file) {
    constexpr std::size_t runs = 50;
    std::vector<std::string> keys;
    std::vector<run_options> options;
    std::vector<started_tool> started;
    keys.reserve(runs);
    options.reserve(runs);
    started.reserve(runs);
    for (std::size_t run = 0; run < runs; ++run) {
        keys.push_back(carried_key("key-" + std::to_string(run)));
        options.push_back(with_home(keys.back() + "\n"));
        started.push_back(start_tool(options.back()));
    }
    // All of them are waiting for their line: type them all before waiting.
    for (std::size_t run = 0; run < runs; ++run) {
        type_input(started[run], options[run].input);
    }
    std::vector<run_result> results;
    results.reserve(runs);
    for (std::size_t run = 0; run < runs; ++run) {
        results.push_back(finish_tool(started[run], options[run]));
    }

    std::vector<std::string> succeeded;
    for (std::size_t run = 0; run < runs; ++run) {
        SCOPED_TRACE(keys[run]);
        auto const &result = results[run];
        if (result.exit_status == 0) {
            EXPECT_EQ(result.standard_output, round_trip_output(keys[run]));
            EXPECT_EQ(result.standard_error, "");
            succeeded.push_back(keys[run]);
        } else {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.standard_error,
                      "mk-vpn-key: checking key file: " + key_file +
                          ": it does not restore the key that was typed (the key file was "
                          "replaced)\n");
        }
    }
    auto const content = read_file(key_file);
    ASSERT_TRUE(content);
    auto const holder = std::find_if(succeeded.begin(), succeeded.end(), [&](auto const &key) {
        return expected_content(key) == *content;
    });
    EXPECT_NE(holder, succeeded.end()) << "the key file is not the content of a run that succeeded";
    RecordProperty("runs_that_succeeded", static_cast<int>(succeeded.size()));
    EXPECT_EQ(mode_of(key_file), 0600);
    EXPECT_EQ(list_directory(settings), std::vector<std::string>{"zelnokey.0"});
}

// Without HOME the password database names the home directory.
TEST_F(tool_test, home_unset_falls_back_to_the_password_entry) {
    if (!running_as_root() || !program_exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs root and setpriv to run as a user whose home is known";
    }
    passwd const *entry = getpwuid(nobody);
    if (entry == nullptr || mode_of(entry->pw_dir)) {
        GTEST_SKIP() << "needs a user " << nobody << " whose home directory does not exist";
    }
    auto const missing_home = std::string(entry->pw_dir);
    run_options options;
    options.input = carried_key("key") + "\n";
    run_as_user(options, nobody, scratch.path());
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "mk-vpn-key: creating settings directory: " + missing_home +
                                         "/.zelno: " + error_text(ENOENT) + "\n");
    EXPECT_EQ(result.exit_status, 1);
}

TEST_F(tool_test, home_unset_and_no_password_entry_fails) {
    if (!running_as_root() || !program_exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs root and setpriv to run as a user without a password entry";
    }
    uid_t user = 54'321;
    while (getpwuid(user) != nullptr) {
        ++user;
    }
    run_options options;
    options.input = carried_key("key") + "\n";
    run_as_user(options, user, scratch.path());
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error,
              "mk-vpn-key: finding home directory: HOME is not set and the user has no password "
              "entry\n");
    EXPECT_EQ(result.exit_status, 1);
}

// On a terminal the prompt must be on the screen before the user types.
TEST_F(tool_test, prompt_stands_on_the_terminal_before_typing) {
    auto const key = carried_key("typed");
    auto const screen = run_tool_on_terminal(home, prompt, key + "\n");
    EXPECT_EQ(screen.shown_before_typing, prompt);
    EXPECT_EQ(screen.shown_after_typing,
              on_terminal(key + "\n" + echo_line(key) +
                          read_back_lines(shown_by_cat(expected_content(key).substr(0, 24)), key)));
    EXPECT_EQ(screen.exit_status, 0);
    expect_key_file_holds(key);
}

// At a terminal every byte that it would act on is shown in visible form:
// in the key file's content everything outside printable ASCII; in the key as
// typed and restored, under a UTF-8 locale, control characters, characters
// that do not show as themselves and what is not valid UTF-8, and under any
// other locale every byte outside printable ASCII.
struct shown_case {
    char const *name;
    std::string key;
    std::string shown_key; // empty: as cat -vT shows it
    std::vector<std::string> environment = {"LANG=C.UTF-8"};
};

class terminal_display : public tool_test, public ::testing::WithParamInterface<shown_case> {};

TEST_P(terminal_display, shows_what_the_terminal_would_act_on_in_visible_form) {
    auto const &row = GetParam();
    ASSERT_FALSE(row.key.empty()) << "no key scrambles to these bytes";
    auto const shown_key = row.shown_key.empty() ? shown_by_cat(row.key) : row.shown_key;
    auto const content = expected_content(row.key).substr(0, 24);
    terminal_options terminal;
    terminal.environment = row.environment;
    auto const screen =
        run_tool_on_terminal(home, prompt, typed_literally(row.key) + "\n", terminal);
    auto const expected =
        on_terminal(echo_line(shown_key) + read_back_lines(shown_by_cat(content), shown_key));
    // Before the tool's lines stands the terminal's own echo of the typing.
    auto const shown = screen.shown_after_typing;
    ASSERT_GE(shown.size(), expected.size());
    EXPECT_EQ(shown.substr(shown.size() - expected.size()), expected);
    EXPECT_EQ(screen.exit_status, 0);
    EXPECT_EQ(screen.left_for_next_reader, 0);
    expect_key_file_holds(row.key);
}

// A terminal not in UTF-8 mode takes 0x9B, in U+00DB, for a control sequence
// introducer: this key would clear its screen and turn the text red.
std::string const csi_in_utf8 = carried_key("ab\xC3\x9B"
                                            "2J\xC3\x9B"
                                            "31mRED");
std::string const c1_key = carried_key("\xC2\x9B"
                                       "x");
std::string const invalid_key = carried_key("\xFF"
                                            "x");
std::string const text_key = carried_key("\xC3\xA9t\xC3\xA9");
std::string const umlaut_and_sharp_s = carried_key("\xC3\xBC\xC3\x9F");

INSTANTIATE_TEST_SUITE_P(
    table, terminal_display,
    ::testing::Values(
        shown_case{"scrambles_to_terminal_reset", key_scrambling_to("\033c"), ""},
        shown_case{"scrambles_to_device_query", key_scrambling_to("\x1B[c"), ""},
        shown_case{"scrambles_to_backspace_tab_and_return", key_scrambling_to("\b\t\r"), ""},
        shown_case{"scrambles_to_c1_control", key_scrambling_to("\x9B"), ""},
        shown_case{"escape_in_key", carried_key("\x1B[2J"), ""},
        shown_case{"c1_control_in_key", c1_key, "M-BM-^[" + c1_key.substr(2)},
        shown_case{"invalid_utf8_in_key", invalid_key, "M-^?" + invalid_key.substr(1)},
        shown_case{"utf8_text_as_typed", text_key, text_key},
        shown_case{"umlaut_and_sharp_s_as_typed", umlaut_and_sharp_s, umlaut_and_sharp_s},
        // Under any locale but a UTF-8 one, no byte at or above 0x80 goes raw.
        shown_case{"lang_c", csi_in_utf8, "", {"LANG=C"}},
        shown_case{"lc_all_posix", csi_in_utf8, "", {"LC_ALL=POSIX"}},
        shown_case{"lc_all_c_over_a_utf8_lang", csi_in_utf8, "", {"LANG=C.UTF-8", "LC_ALL=C"}},
        shown_case{"no_locale_set", text_key, "", {}},
        // Characters that do not show as themselves go byte by byte in notation.
        shown_case{"bidirectional_embeddings_and_overrides",
                   carried_key("\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE"
                               "x"),
                   ""},
        shown_case{"bidirectional_isolates",
                   carried_key("\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9"
                               "x"),
                   ""},
        shown_case{"bidirectional_marks",
                   carried_key("\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C"
                               "x"),
                   ""},
        shown_case{"pay_right_to_left_override_final",
                   carried_key("pay\xE2\x80\xAE"
                               "lanif"),
                   ""},
        shown_case{"zero_width_space_byte_order_mark_soft_hyphen",
                   carried_key("a\xE2\x80\x8B\xEF\xBB\xBF\xC2\xAD"), ""},
        shown_case{"line_and_paragraph_separators",
                   carried_key("\xE2\x80\xA8\xE2\x80\xA9"
                               "x"),
                   ""},
        shown_case{"tag_characters",
                   carried_key("\xF3\xA0\x80\x81\xF3\xA0\x81\x81"
                               "x"),
                   ""},
        shown_case{"noncharacters", "\xEF\xB7\x90\xEF\xBF\xBE\xF4\x8F\xBF\xBF", ""},
        // Each of these, raw, looks like abc.
        shown_case{"variation_selector_16", carried_key("abc\xEF\xB8\x8F"), ""},
        shown_case{"supplementary_variation_selector", carried_key("abc\xF3\xA0\x84\x80"), ""},
        shown_case{"unassigned_default_ignorable", carried_key("abc\xE2\x81\xA5"), ""},
        shown_case{"hangul_filler", carried_key("abc\xE3\x85\xA4"), ""},
        shown_case{"hangul_choseong_filler", carried_key("abc\xE1\x85\x9F"), ""},
        shown_case{"combining_grapheme_joiner", carried_key("abc\xCD\x8F"), ""},
        // A first combining mark would merge with the tool's own '>'.
        shown_case{"first_combining_mark",
                   carried_key("\xE2\x83\xA5"
                               "abc"),
                   ""},
        shown_case{"first_combining_long_solidus_overlay",
                   carried_key("\xCC\xB8"
                               "abc"),
                   ""},
        shown_case{"combining_acute_after_e_as_typed", carried_key("e\xCC\x81"),
                   carried_key("e\xCC\x81")}),
    row_name<shown_case>);

// A line longer than any key is taken whole, in either mode: none of it is
// left for the shell to read and run.
TEST_F(tool_test, over_long_typed_line_leaves_nothing_for_the_next_reader) {
    std::string const line = "123456789012345678901234touch PWNED";
    // After the echoed line break, or on a fresh line.
    auto const message =
        on_terminal("\nmk-vpn-key: refusing key: longer than 23 bytes; use a shorter key\n");
    struct over_long_case {
        char const *name;
        tcflag_t local_modes_off;
        std::string echo; // of the line
    };
    for (auto const &row : {
             over_long_case{"canonical", 0, line},
             over_long_case{"non_canonical", ICANON, line + "^J"},
         }) {
        SCOPED_TRACE(row.name);
        terminal_options terminal;
        terminal.local_modes_off = row.local_modes_off;
        auto const screen = run_tool_on_terminal(home, prompt, line + "\n", terminal);
        EXPECT_EQ(screen.shown_after_typing, row.echo + message);
        EXPECT_EQ(screen.exit_status, 1);
        EXPECT_EQ(screen.left_for_next_reader, 0);
    }
}

// Ctrl-D in canonical mode ends the input on an empty line; after a key the
// first one only hands over what is typed, and the second ends it. Neither is
// left for the next reader.
// Input that ends without a newline leaves the cursor on the prompt's line:
// what follows starts on a fresh one.
TEST_F(tool_test, end_of_input_at_a_terminal_starts_a_fresh_line) {
    auto const key = carried_key("abc");
    struct end_case {
        char const *name;
        std::string typed;
        std::string shown;
        int exit_status;
    };
    for (auto const &row : {
             end_case{"at_the_prompt", "\x04",
                      "\nmk-vpn-key: reading key: standard input: end of input\n", 1},
             end_case{"after_a_key", key + "\x04\x04",
                      key + "\n" + echo_line(key) +
                          read_back_lines(shown_by_cat(expected_content(key).substr(0, 24)), key),
                      0},
         }) {
        SCOPED_TRACE(row.name);
        auto const screen = run_tool_on_terminal(home, prompt, row.typed);
        EXPECT_EQ(screen.shown_after_typing, on_terminal(row.shown));
        EXPECT_EQ(screen.exit_status, row.exit_status);
        EXPECT_EQ(screen.left_for_next_reader, 0);
    }
}

// The terminal's modes for a case, as stty sets them.
terminal_options non_canonical(cc_t minimum, cc_t time) {
    terminal_options terminal;
    terminal.local_modes_off = ICANON;
    terminal.minimum = minimum;
    terminal.time = time;
    return terminal;
}

terminal_options without(tcflag_t local_modes) {
    terminal_options terminal;
    terminal.local_modes_off = local_modes;
    return terminal;
}

terminal_options set_in_the_pause(terminal_options terminal) {
    terminal.modes_set_in_the_pause = true;
    return terminal;
}

terminal_options non_blocking(terminal_options terminal) {
    terminal.non_blocking = true;
    return terminal;
}

// How the terminal shows the typed newline: as ^J, after which the tool's
// lines start on a fresh line, as a line break, or not at all.
enum class newline_echo { caret_j, line_break, none };

// In every mode, and in a mode changed while the tool waits, the key is all
// that is typed before the newline, with a pause in the typing, and nothing
// of it is left for the shell; no mode holds the tool, and none makes it spin.
// stty -icanon min 0 time 5 gives a read of 0 bytes in the pause; min 5 time
// 0 makes poll wait for five bytes. Where the terminal does not echo the
// newline as a line break, the tool's lines start on a fresh line.
struct mode_case {
    char const *name;
    terminal_options terminal;
    newline_echo echo;
};

class terminal_mode : public tool_test, public ::testing::WithParamInterface<mode_case> {};

TEST_P(terminal_mode, neither_cuts_the_key_nor_glues_the_lines) {
    auto const &row = GetParam();
    auto const key = carried_key("secretkey");
    auto const lines =
        echo_line(key) + read_back_lines(shown_by_cat(expected_content(key).substr(0, 24)), key);
    auto const typing = row.echo == newline_echo::caret_j      ? key + "^J\n"
                        : row.echo == newline_echo::line_break ? key + "\n"
                                                               : "\n";
    auto terminal = row.terminal;
    terminal.typed_after_pause = key.substr(3) + "\n";
    auto const screen = run_tool_on_terminal(home, prompt, key.substr(0, 3), terminal);
    EXPECT_EQ(screen.shown_after_typing, on_terminal(typing + lines));
    EXPECT_EQ(screen.exit_status, 0);
    EXPECT_EQ(screen.left_for_next_reader, 0);
    expect_key_file_holds(key);
}

INSTANTIATE_TEST_SUITE_P(
    table, terminal_mode,
    ::testing::Values(
        mode_case{"non_canonical_min_1_time_0", non_canonical(1, 0), newline_echo::caret_j},
        mode_case{"non_canonical_min_5_time_0", non_canonical(5, 0), newline_echo::caret_j},
        mode_case{"non_canonical_min_0_time_5", non_canonical(0, 5), newline_echo::caret_j},
        mode_case{"non_canonical_min_5_time_1", non_canonical(5, 1), newline_echo::caret_j},
        mode_case{"switched_to_min_0_while_waiting", set_in_the_pause(non_canonical(0, 0)),
                  newline_echo::caret_j},
        mode_case{"no_echo", without(ECHO), newline_echo::none},
        mode_case{"non_blocking", non_blocking({}), newline_echo::line_break},
        mode_case{"non_blocking_non_canonical_min_0_time_0", non_blocking(non_canonical(0, 0)),
                  newline_echo::caret_j}),
    row_name<mode_case>);

terminal_options with_minimum_raised_in_the_pause(terminal_options terminal, cc_t minimum) {
    terminal.minimum_set_in_the_pause = minimum;
    return terminal;
}

// A line shorter than MIN, with a pause while typing it, where poll would
// wait for MIN bytes: at a non-blocking terminal, and after MIN is raised
// while the tool waits. The tool sleeps while it waits, and takes the line.
TEST_F(tool_test, line_shorter_than_min_is_read) {
    struct short_line_case {
        char const *name;
        terminal_options terminal;
    };
    auto const key = carried_key("ab");
    auto const lines =
        echo_line(key) + read_back_lines(shown_by_cat(expected_content(key).substr(0, 24)), key);
    for (auto const &row : {
             short_line_case{"non_blocking_min_5_time_0", non_blocking(non_canonical(5, 0))},
             short_line_case{"min_raised_from_0_to_5_while_waiting",
                             with_minimum_raised_in_the_pause(non_canonical(0, 0), 5)},
         }) {
        SCOPED_TRACE(row.name);
        auto terminal = row.terminal;
        terminal.typed_after_pause = "\n";
        auto const screen = run_tool_on_terminal(home, prompt, key, terminal);
        EXPECT_EQ(screen.shown_after_typing, on_terminal(key + "^J\n" + lines));
        EXPECT_EQ(screen.exit_status, 0);
        EXPECT_EQ(screen.left_for_next_reader, 0);
        expect_key_file_holds(key);
    }
}

// A wait at a non-canonical terminal cut short by a signal only reads again.
TEST_F(tool_test, interrupted_wait_at_a_terminal_reads_again) {
    if (!program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    auto const key = carried_key("secretkey");
    auto terminal = non_canonical(0, 0);
    // The first poll asks whether the terminal is hung up; the second waits.
    terminal.wrapper = {"/usr/bin/strace",
                        "-o",
                        "/dev/null",
                        "-e",
                        "trace=poll,ppoll",
                        "-e",
                        "inject=poll,ppoll:error=EINTR:when=2",
                        "--"};
    terminal.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    terminal.typed_after_pause = key.substr(3) + "\n";
    auto const screen = run_tool_on_terminal(home, prompt, key.substr(0, 3), terminal);
    EXPECT_EQ(screen.exit_status, 0);
    expect_key_file_holds(key);
}

// At a raw terminal Enter sends a carriage return, which ends the line: the
// key is what comes before it, and what is typed after it is left for the
// next reader. The echoed return, as ^M or as itself, leaves the cursor on
// the prompt's line, so the tool's lines start on a fresh one.
TEST_F(tool_test, carriage_return_ends_the_line_at_a_raw_terminal) {
    struct raw_case {
        char const *name;
        tcflag_t local_modes_off;
        std::string echoed_return;
    };
    auto const key = carried_key("abc");
    auto const lines =
        echo_line(key) + read_back_lines(shown_by_cat(expected_content(key).substr(0, 24)), key);
    for (auto const &row : {raw_case{"return_echoed_as_caret_m", 0, "^M"},
                            raw_case{"return_echoed_as_it_is", ECHOCTL, "\r"}}) {
        SCOPED_TRACE(row.name);
        terminal_options terminal;
        terminal.raw = true;
        terminal.local_modes_off = row.local_modes_off;
        auto const screen = run_tool_on_terminal(home, prompt, key + "\rdef", terminal);
        // No output processing: the tool's newlines reach the screen as they are.
        EXPECT_EQ(screen.shown_after_typing, key + row.echoed_return + "def\n" + lines);
        EXPECT_EQ(screen.exit_status, 0);
        EXPECT_EQ(screen.left_for_next_reader, 3);
        expect_key_file_holds(key);
    }
}

// A terminal hung up before the newline, in either mode, fails the run at
// once, and the old key file stays as it was. A tool that took the hang-up in
// non-canonical mode for "nothing yet" would spin and never end.
struct hang_up_case {
    char const *name;
    terminal_options terminal;
};

class terminal_hang_up : public tool_test, public ::testing::WithParamInterface<hang_up_case> {};

TEST_P(terminal_hang_up, before_the_newline_fails_and_keeps_the_old_key_file) {
    auto const &row = GetParam();
    plant_old_key_file(paths());
    auto const before = snapshot(scratch.path());
    auto terminal = row.terminal;
    terminal.hung_up_in_the_pause = true;
    auto const screen = run_tool_on_terminal(home, prompt, "sec", terminal);
    EXPECT_EQ(screen.standard_error,
              "mk-vpn-key: reading key: standard input: the terminal was hung up\n");
    EXPECT_EQ(screen.exit_status, 1);
    EXPECT_EQ(snapshot(scratch.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    table, terminal_hang_up,
    ::testing::Values(hang_up_case{"canonical", {}},
                      hang_up_case{"non_canonical_min_1_time_0", non_canonical(1, 0)},
                      hang_up_case{"non_canonical_min_0_time_0", non_canonical(0, 0)}),
    row_name<hang_up_case>);

// Piped input with a terminal as output: nothing echoes a newline after the
// prompt, so what follows it starts on a fresh line.
TEST_F(tool_test, piped_input_at_a_terminal_starts_a_fresh_line) {
    auto const key = carried_key("piped");
    struct piped_case {
        char const *name;
        std::string input;
        std::string shown;
        int exit_status;
    };
    for (auto const &row : {
             piped_case{"key", key + "\n",
                        "\n" + echo_line(key) +
                            read_back_lines(shown_by_cat(expected_content(key).substr(0, 24)), key),
                        0},
             piped_case{"message", "", "\nmk-vpn-key: reading key: standard input: end of input\n",
                        1},
         }) {
        SCOPED_TRACE(row.name);
        terminal_options terminal;
        terminal.piped_input = row.input;
        auto const screen = run_tool_on_terminal(home, prompt, "", terminal);
        EXPECT_EQ(screen.shown_before_typing + screen.shown_after_typing,
                  on_terminal(std::string(prompt) + row.shown));
        EXPECT_EQ(screen.exit_status, row.exit_status);
    }
}

} // namespace
} // namespace mk_vpn_key::testing
