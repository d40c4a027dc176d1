// SPDX-License-Identifier: MIT
// Many runs at once on one home directory.

#include "derived_keys.hpp"
#include "table_rows.hpp"
#include "tool_test.hpp"

#include <algorithm>
#include <cstddef>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace mk_vpn_key::testing {
namespace {

// Many runs at once on one home directory: the key file ends up as one whole
// content of one run that succeeded, and every run either restored its own key
// or says that another run's file took its own's place.
TEST_F(tool_test, simultaneous_runs_leave_one_whole_key_file) {
    constexpr std::size_t runs = 50;
    std::vector<std::string> keys;
    std::vector<run_options> options;
    std::vector<started_tool> started;
    keys.reserve(runs);
    options.reserve(runs);
    started.reserve(runs);
    for (std::size_t run = 0; run < runs; ++run) {
        keys.push_back(storable_key("key-" + std::to_string(run)));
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
                      "mk-vpn-key: reading key file: " + key_file +
                          ": another file took its place (the key file was replaced)\n");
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

} // namespace
} // namespace mk_vpn_key::testing
