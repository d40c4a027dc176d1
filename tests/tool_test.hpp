// SPDX-License-Identifier: MIT
#pragma once

// What every case of the tool tests has: a fresh home directory of its own,
// the paths of the settings directory and key file in it, and the lines that
// the tool prints.

#include "file_system.hpp"
#include "tool_runner.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace mk_vpn_key::testing {

constexpr std::string_view prompt = "\t            Input key:  ";
constexpr std::string_view old_key_content = "an older key file\n";

std::string echo_line(std::string_view key);
std::string read_back_lines(std::string_view content, std::string_view restored);
// All that a run which stores key prints.
std::string round_trip_output(std::string_view key);
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// Where one case's files lie.
struct case_paths {
    std::string scratch, home, settings, key_file;
};

void plant_old_key_file(case_paths const &paths);

class tool_test : public ::testing::Test {
  protected:
    void SetUp() override { make_directory(home, 0755); }

    [[nodiscard]] case_paths paths() const { return {scratch.path(), home, settings, key_file}; }

    [[nodiscard]] run_options with_home(std::string input) const;
    // The same, run as user where one is given (through a copy of the tool in
    // the scratch directory), or as whoever runs the test.
    [[nodiscard]] run_options with_home_as(std::string input, std::optional<uid_t> user) const;

    // The key file holds key, the way the tool stores it, and nothing is beside it.
    void expect_key_file_holds(std::string_view key) const;

    // Runs the tool over an old key file, which it must refuse to replace:
    // the prompt alone on standard output, the message on standard error,
    // exit status 1 and the scratch directory as it was.
    run_result expect_refused_and_old_key_kept(run_options const &options,
                                               std::string_view message) const;

    // The temporary file that a run killed while writing leaves in the
    // settings directory, if there is one.
    [[nodiscard]] std::vector<std::string> leftovers() const;

    scratch_directory scratch;
    std::string home = scratch.path() + "/home";
    std::string settings = home + "/.zelno";
    std::string key_file = settings + "/zelnokey.0";
};

} // namespace mk_vpn_key::testing
