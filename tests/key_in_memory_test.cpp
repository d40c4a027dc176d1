// SPDX-License-Identifier: MIT
// The key in the tool's memory while it runs: no core dump holds it, and no
// other process of the same user can read it.

#include "file_system.hpp"
#include "key_samples.hpp"
#include "prerequisites.hpp"
#include "strace_and_setpriv.hpp"
#include "tool_case.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace mk_vpn_key::testing {
namespace {

// Cores land in directory where the kernel would put them elsewhere, as into
// a crash store or an absolute path, for as long as this lives, if this
// process may set the pattern; the old one is put back at the end. With a
// relative pattern, such as the default "core", cores land in the dumping
// process's working directory already. Either way the kernel marks a process
// that dumped core in its wait status.
class cores_land_in {
  public:
    explicit cores_land_in(std::string const &directory) {
        auto const pattern = read_file(core_pattern_file).value_or("");
        if (!pattern.empty() && pattern[0] != '|' && pattern[0] != '/') {
            return;
        }
        if (set_pattern(directory + "/core")) {
            previous_ = pattern;
        }
    }
    ~cores_land_in() {
        if (previous_) {
            set_pattern(*previous_);
        }
    }
    cores_land_in(cores_land_in const &) = delete;
    cores_land_in &operator=(cores_land_in const &) = delete;
    cores_land_in(cores_land_in &&) = delete;
    cores_land_in &operator=(cores_land_in &&) = delete;

  private:
    static constexpr char const *core_pattern_file = "/proc/sys/kernel/core_pattern";

    // Only root may, and not where /proc/sys is read-only, as in a container.
    static bool set_pattern(std::string const &pattern) {
        int const file = open(core_pattern_file, O_WRONLY | O_CLOEXEC);
        if (file < 0) {
            return false;
        }
        bool const written =
            write(file, pattern.data(), pattern.size()) == static_cast<ssize_t>(pattern.size());
        return close(file) == 0 && written;
    }

    std::optional<std::string> previous_;
};

// A run killed by SIGQUIT while it waits for the rest of a piped line, the
// first half of the key in its memory, leaves no core, though its core size
// limit was unlimited when it started. A program that does not guard itself,
// killed the same way, shows that a core would be seen.
TEST_F(tool_test, run_killed_while_reading_the_key_leaves_no_core) {
    auto const control_directory = scratch.path() + "/control";
    auto const run_directory = scratch.path() + "/run";
    make_directory(control_directory, 0777);
    make_directory(run_directory, 0777);
    cores_land_in const control_cores(control_directory);
    // The limits it runs with, as the kernel shows them when it is killed.
    std::string limits;
    auto const killed_waiting = [&limits](run_options const &options, std::string_view shown,
                                          std::string_view typed) {
        auto tool = start_tool(options);
        wait_for_output(tool, shown);
        type_part_of_input(tool, typed);
        limits = read_file("/proc/" + std::to_string(tool.process) + "/limits").value_or("");
        EXPECT_EQ(kill(tool.process, SIGQUIT), 0);
        return finish_tool(tool, options);
    };
    run_options control;
    control.program = "/bin/sh";
    control.arguments = {"-c", "echo waiting; read -r line"};
    control.core_size_limit = RLIM_INFINITY;
    control.working_directory = control_directory;
    auto const waited = killed_waiting(control, "waiting", "");
    if (!waited.dumped_core && list_directory(control_directory).empty()) {
        GTEST_SKIP() << "no core of a killed program can be seen here: "
                     << read_file("/proc/sys/kernel/core_pattern").value_or("?");
    }

    cores_land_in const run_cores(run_directory);
    auto const key = carried_key("key-in-two-halves");
    auto const half = key.size() / 2;
    auto options = with_home(key.substr(half) + "\n");
    options.core_size_limit = RLIM_INFINITY;
    options.working_directory = run_directory;
    auto const result = killed_waiting(options, prompt, key.substr(0, half));
    EXPECT_EQ(result.exit_status, 128 + SIGQUIT);
    EXPECT_FALSE(result.dumped_core);
    // Not dumpable is enough for the kernel, but an emulator writes its own
    // cores and heeds only the limit.
    EXPECT_NE(limits.find("\nMax core file size        0                    0 "), std::string::npos)
        << limits;
    EXPECT_EQ(list_directory(run_directory), std::vector<std::string>{});
}

// Another process of the same user, even the one that started the run,
// cannot open a waiting run's memory, where the first half of the key lies.
TEST_F(tool_test, memory_of_a_waiting_run_is_closed_to_its_own_user) {
    SKIP_UNLESS(an_ordinary_user);
    auto const key = carried_key("key-in-two-halves");
    auto const half = key.size() / 2;
    auto options = with_home(key.substr(half) + "\n");
    run_options reader;
    if (running_as_root()) {
        ASSERT_EQ(chown(home.c_str(), nobody, nobody), 0);
        run_as_user(options, nobody, scratch.path());
        run_as_user(reader, nobody, scratch.path());
    }
    auto tool = start_tool(options);
    wait_for_output(tool, prompt);
    type_part_of_input(tool, key.substr(0, half));

    auto const memory = "/proc/" + std::to_string(tool.process) + "/mem";
    reader.program = "/bin/dd";
    reader.arguments = {"if=" + memory, "of=/dev/null", "count=0", "status=none"};
    auto const read = run_tool(reader);
    // After dd's name, which newer releases give without its directory.
    EXPECT_TRUE(read.standard_error.ends_with(": failed to open '" + memory +
                                              "': " + error_text(EACCES) + "\n"))
        << read.standard_error;
    EXPECT_EQ(read.exit_status, 1);

    auto const result = finish_tool(tool, options);
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.exit_status, 0);
}

} // namespace
} // namespace mk_vpn_key::testing
