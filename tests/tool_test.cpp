// SPDX-License-Identifier: MIT
// The fixture of the tool tests, and the lines that a run prints.

#include "tool_test.hpp"

#include "derived_keys.hpp"
#include "strace_and_setpriv.hpp"

#include <algorithm>
#include <utility>

namespace mk_vpn_key::testing {

// Builds the text a run should print and the file states it should leave, for the test cases to
// compare with. A case makes its run options from the fixture's home directory, runs the tool,
// then checks output, exit status and the files on disk. The expectations do not stop a case at
// the first mismatch, so one run can report several.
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
    // The search resumes past the inserted text, so a replacement that contains from is not
    // replaced again: "a" to "aa" in "ba" gives "baa" and ends. from must not be empty, since an
    // empty match is found at every position.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

void plant_old_key_file(case_paths const &paths) {
    make_directory(paths.settings, 0755);
    // Mode 0640 differs from the 0600 that expect_key_file_holds wants, so a new key under the old
    // mode fails there.
    write_file(paths.key_file, old_key_content, 0640);
}

run_options tool_test::with_home(std::string input) const {
    run_options options;
    options.home = home;
    options.input = std::move(input);
    return options;
}

run_options tool_test::with_home_as(std::string input, std::optional<uid_t> user) const {
    auto options = with_home(std::move(input));
    if (user) {
        run_as_user(options, *user, scratch.path());
    }
    return options;
}

void tool_test::expect_key_file_holds(std::string_view key) const {
    EXPECT_EQ(read_file(key_file), expected_content(key));
    EXPECT_EQ(mode_of(key_file), 0600);
    EXPECT_FALSE(is_symbolic_link(key_file));
    EXPECT_EQ(list_directory(settings), std::vector<std::string>{"zelnokey.0"});
}

run_result tool_test::expect_refused_and_old_key_kept(run_options const &options,
                                                      std::string_view message) const {
    plant_old_key_file(paths());
    // Taken after planting, so that only what the run itself changes can make the two snapshots
    // differ.
    auto const before = snapshot(scratch.path());
    auto result = run_tool(options);
    EXPECT_EQ(result.standard_output, prompt);
    EXPECT_EQ(result.standard_error, "mk-vpn-key: " + std::string(message) + "\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(snapshot(scratch.path()), before);
    return result;
}

std::vector<std::string> tool_test::leftovers() const {
    auto names = list_directory(settings);
    names.erase(std::remove(names.begin(), names.end(), "zelnokey.0"), names.end());
    return names;
}

} // namespace mk_vpn_key::testing
