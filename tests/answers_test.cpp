// SPDX-License-Identifier: MIT
// The answers to --help and --version, and the arguments that ask for nothing.

#include "key_samples.hpp"
#include "table_rows.hpp"
#include "tool_case.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace mk_vpn_key::testing {
namespace {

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

} // namespace
} // namespace mk_vpn_key::testing
