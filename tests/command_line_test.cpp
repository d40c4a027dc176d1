// SPDX-License-Identifier: MIT
// The answers to --help and --version, and the arguments that ask for nothing.

#include "derived_keys.hpp"
#include "table_rows.hpp"
#include "tool_test.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace mk_vpn_key::testing {
namespace {

// Plain arguments ask for nothing, and neither does anything after --: the
// empty key that Enter gives is a key like any other.
TEST_F(tool_test, plain_arguments_are_ignored) {
    auto const key = storable_key("");
    auto options = with_home(key + "\n");
    options.arguments = {"some-file", "-", "", "--", "--help", "-x", "--hlep"};
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(key);
}

constexpr std::string_view help_text =
    "Usage: mk-vpn-key [-h | --help | --version]\n"
    "Asks for a key on standard input, stores it scrambled in the key file\n"
    "$HOME/.zelno/zelnokey.0, reads the file back and shows every stage.\n"
    "\n"
    "  -h, --help  show this help and exit\n"
    "  --version   show the version and exit\n"
    "Other options are refused; -- ends them, and other arguments are ignored.\n"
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

// --help and --version are answered, and an option that the tool does not
// know is refused, before anything else happens: nothing is made in the home
// directory, an old key file stays as it is, and not a byte of standard input
// is taken. The first option decides.
struct answer_case {
    char const *name;
    std::vector<std::string> arguments;
    std::string_view standard_output;
    std::string standard_error; // none when empty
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
        auto options = with_home(storable_key("key") + "\n");
        options.input_from = input_source::file;
        options.arguments = row.arguments;
        auto const result = run_tool(options);
        EXPECT_EQ(result.standard_output, row.standard_output);
        EXPECT_EQ(result.standard_error, row.standard_error);
        EXPECT_EQ(result.exit_status, row.standard_error.empty() ? 0 : 1);
        EXPECT_EQ(result.left_unread, options.input);
        EXPECT_EQ(snapshot(scratch.path()), before);
    }
}

std::string not_an_option(std::string const &argument) {
    return "mk-vpn-key: reading arguments: " + argument +
           ": not an option; see mk-vpn-key --help\n";
}

INSTANTIATE_TEST_SUITE_P(
    table, answer,
    ::testing::Values(
        answer_case{"help", {"--help"}, help_text, ""},
        answer_case{"short_help", {"-h"}, help_text, ""},
        answer_case{"version", {"--version"}, version_text, ""},
        answer_case{"help_after_another_argument", {"some-file", "--help"}, help_text, ""},
        answer_case{"version_after_a_dash", {"-", "--version"}, version_text, ""},
        answer_case{"help_before_version", {"--help", "--version"}, help_text, ""},
        answer_case{"version_before_help", {"--version", "--help"}, version_text, ""},
        answer_case{"help_before_an_unknown_option", {"--help", "--hlep"}, help_text, ""},
        answer_case{"mistyped_help", {"--hlep"}, "", not_an_option("--hlep")},
        answer_case{"cut_help", {"--hel"}, "", not_an_option("--hel")},
        answer_case{"help_with_a_value", {"--help=all"}, "", not_an_option("--help=all")},
        answer_case{"short_version", {"-v"}, "", not_an_option("-v")},
        answer_case{"unknown_option_before_help", {"--foo", "--help"}, "", not_an_option("--foo")},
        answer_case{
            "unknown_option_after_a_plain_argument", {"some-file", "-x"}, "", not_an_option("-x")},
        // Shown as every message shows what would not show as itself.
        answer_case{"unknown_option_with_an_escape", {"-\x1B[2J"}, "", not_an_option("-^[[2J")}),
    row_name<answer_case>);

} // namespace
} // namespace mk_vpn_key::testing
