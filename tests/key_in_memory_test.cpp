// SPDX-License-Identifier: MIT
// The key in the tool's memory while it runs: no core dump holds it, no
// other process of the same user can read it, and none of it is left where
// root reads the run's memory at its end or while its signal handler speaks.

#include "derived_keys.hpp"
#include "file_system.hpp"
#include "pipes_and_processes.hpp"
#include "prerequisites.hpp"
#include "strace_and_setpriv.hpp"
#include "table_rows.hpp"
#include "terminal_runner.hpp"
#include "tool_test.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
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
    auto const key = storable_key("key-in-two-halves");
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
    auto const key = storable_key("key-in-two-halves");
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

// A form in which the key may lie in memory.
struct key_form {
    std::string name;
    std::string bytes;
    std::size_t unit = 1; // a copy starts at a multiple of it
};

// The code points of valid UTF-8 text, each as the host's 32-bit integer.
std::string utf32_of(std::string_view text) {
    std::string bytes;
    for (std::size_t at = 0; at < text.size();) {
        auto const lead = static_cast<unsigned char>(text[at]);
        std::size_t const length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t code_point = length == 1 ? lead : lead & (0x7FU >> length);
        for (std::size_t next = 1; next < length; ++next) {
            code_point = (code_point << 6U) | (static_cast<unsigned char>(text[at + next]) & 0x3FU);
        }
        std::array<char, sizeof code_point> unit{};
        std::memcpy(unit.data(), &code_point, unit.size());
        bytes.append(unit.data(), unit.size());
        at += length;
    }
    return bytes;
}

// The key as typed, as in the key file, and as the display decodes it.
std::vector<key_form> forms_of(std::string const &key) {
    return {{"the key", key},
            {"the scrambled key", scrambled(key)},
            {"the key in UTF-32", utf32_of(key), 4}};
}

// Any run of this many bytes of a form counts as a copy of it: enough that
// nothing else matches, few enough to find the part of a key that one vector
// register holds.
constexpr std::size_t copy_length = 8;
// The tool's writable mappings take some 200 KiB in all, its stack the
// largest: ones of this size or more, other than the stack, are a
// sanitizer's own, whose shadow of the address space alone would take long
// to read.
constexpr std::uint64_t sanitizers_mapping = std::uint64_t{1} << 20U;

// Every writable mapping of the process, as root reads it through
// /proc/PID/mem: its stack with any signal frame, its data and its heap.
// Returns where a copy of a form lies, one line each.
std::vector<std::string> find_copies(pid_t process, std::vector<key_form> const &forms) {
    auto const directory = "/proc/" + std::to_string(process);
    auto const maps = read_file(directory + "/maps");
    int const memory = open((directory + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (!maps || maps->empty() || memory < 0) {
        return {"the run's memory could not be read"};
    }
    std::vector<std::string> copies;
    std::istringstream lines(*maps);
    for (std::string line; std::getline(lines, line);) {
        // start-end permissions offset device inode name
        auto const dash = line.find('-');
        auto const space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || space + 2 >= line.size()) {
            continue;
        }
        auto const start = std::stoull(line.substr(0, dash), nullptr, 16);
        auto const end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
        if (line[space + 2] != 'w' ||
            (end - start >= sanitizers_mapping && !line.ends_with(" [stack]"))) {
            continue;
        }
        std::string bytes(static_cast<std::size_t>(end - start), '\0');
        std::size_t got = 0;
        while (got < bytes.size()) {
            auto const read =
                pread64(memory, &bytes[got], bytes.size() - got, static_cast<off64_t>(start + got));
            if (read <= 0) {
                break;
            }
            got += static_cast<std::size_t>(read);
        }
        auto const name = line.substr(std::min(line.size(), line.find_last_of(' ') + 1));
        if (got < bytes.size()) {
            copies.push_back("not all of " + line + " could be read");
        }
        bytes.resize(got);
        for (auto const &form : forms) {
            for (std::size_t at = 0; at + copy_length <= form.bytes.size(); at += form.unit) {
                // The C library's search: memory is mostly zeros, which a
                // plain search stops at, and a sanitizer's is large.
                auto const *const found = static_cast<char const *>(
                    memmem(bytes.data(), bytes.size(), &form.bytes[at], copy_length));
                if (found != nullptr) {
                    std::ostringstream copy;
                    copy << form.name << ", from its byte " << at << ", at " << std::hex
                         << start + static_cast<std::uint64_t>(found - bytes.data()) << " in "
                         << (name.empty() ? "an anonymous mapping" : name);
                    copies.push_back(copy.str());
                    break;
                }
            }
        }
    }
    close(memory);
    return copies;
}

// The process that strace traces and names its trace after, prefix.PID.
std::optional<pid_t> traced_process(std::string const &directory, std::string const &prefix) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        auto const names = list_directory(directory);
        auto const trace = std::find_if(names.begin(), names.end(), [&prefix](auto const &name) {
            return name.starts_with(prefix + ".");
        });
        if (trace != names.end()) {
            return static_cast<pid_t>(std::stol(trace->substr(prefix.size() + 1)));
        }
        usleep(5'000);
    }
    return std::nullopt;
}

// Whether the process is in the call, with the first argument when one is
// given: held there by strace, or waiting in it.
bool is_in_call(pid_t process, long call, std::optional<long> first_argument) {
    std::istringstream fields(
        read_file("/proc/" + std::to_string(process) + "/syscall").value_or(""));
    std::string number;
    std::string argument;
    // "running", or the call's number and its arguments in hexadecimal.
    if (!(fields >> number >> argument) ||
        number.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    return std::stol(number) == call &&
           (!first_argument ||
            static_cast<long>(std::stoull(argument, nullptr, 16)) == *first_argument);
}

// Whether it comes to the call within ten seconds, and once there also holds.
bool comes_to_call(pid_t process, long call, std::optional<long> first_argument,
                   std::function<bool()> const &also = {}) {
    for (int attempt = 0; attempt < 10'000; ++attempt) {
        if (is_in_call(process, call, first_argument) && (!also || also())) {
            return true;
        }
        usleep(1'000);
    }
    return false;
}

// Where root reads the run's memory: held by strace as it is about to exit,
// every buffer gone; or while its handler writes its line to a full standard
// error, after an interrupt once the new file is in place, which it writes
// only once the key has left memory: the interrupt comes as the directory is
// flushed, or while the read-back's line waits on a full standard output,
// once the key file's bytes have been through the registers. The run is then
// ended by a second signal.
enum class moment { at_exit, in_the_handler_after_the_flush, in_the_handler_after_the_read_back };

struct memory_case {
    std::string name;
    moment held;
    input_source input_from = input_source::pipe;
    char const *after_the_line = ""; // more input after the key's line
    bool on_terminal = false;        // under a UTF-8 locale, where the display decodes the key
    std::string key = storable_key("Vq3#Zx8!Mw5$Kj2&Pr7");
};

class key_in_memory : public tool_test, public ::testing::WithParamInterface<memory_case> {
  protected:
    // Held by strace where the row says, the memory read by another thread.
    void run_traced(memory_case const &row, run_options options) {
        std::vector<std::string> strace_arguments{"-ff"};
        if (row.held == moment::at_exit) {
            strace_arguments.insert(
                strace_arguments.end(),
                {"-e", "trace=exit_group", "-e", "inject=exit_group:delay_enter=1000000"});
        } else {
            strace_arguments.insert(strace_arguments.end(), {"-e", "trace=fsync", "-e",
                                                             "inject=fsync:signal=SIGINT:when=2"});
        }
        options = traced(options, strace_arguments, scratch.path() + "/trace");
        std::thread reader([&] {
            auto const process = traced_process(scratch.path(), "trace");
            if (!process) {
                return;
            }
            held = row.held == moment::at_exit
                       ? comes_to_call(*process, SYS_exit_group, std::nullopt)
                       : comes_to_call(*process, SYS_write, STDERR_FILENO);
            if (held) {
                copies = find_copies(*process, forms_of(row.key));
                // Not ended meanwhile, so that all of its memory was read.
                held = row.held != moment::at_exit ||
                       is_in_call(*process, SYS_exit_group, std::nullopt);
            }
            if (row.held != moment::at_exit) {
                kill(*process, SIGTERM);
            }
        });
        if (row.on_terminal) {
            terminal_options terminal;
            terminal.environment = {"LANG=C.UTF-8"};
            terminal.environment.insert(terminal.environment.end(), options.environment.begin(),
                                        options.environment.end());
            terminal.wrapper = options.wrapper;
            exit_status = run_tool_on_terminal(home, prompt, row.key + "\n", terminal).exit_status;
        } else {
            auto const result = run_tool(options);
            exit_status = result.exit_status;
            if (row.held == moment::at_exit) {
                EXPECT_EQ(result.standard_output, round_trip_output(row.key));
            }
            EXPECT_EQ(result.standard_error, "");
        }
        reader.join();
    }

    // Without a tracer: the read-back's line waits on a full standard output
    // when the interrupt comes.
    void run_held_on_the_read_back(memory_case const &row, run_options options) {
        options.input_from = input_source::file;
        options.output_room = prompt.size() + echo_line(row.key).size();
        auto tool = start_tool(options);
        auto const replaced = [this, &row] {
            return read_file(key_file) == expected_content(row.key);
        };
        if (comes_to_call(tool.process, SYS_write, STDOUT_FILENO, replaced)) {
            kill(tool.process, SIGINT);
            held = comes_to_call(tool.process, SYS_write, STDERR_FILENO);
        }
        if (held) {
            copies = find_copies(tool.process, forms_of(row.key));
        }
        kill(tool.process, SIGTERM);
        auto const result = finish_tool(tool, options);
        exit_status = result.exit_status;
        EXPECT_EQ(result.standard_error, "");
    }

    bool held = false;
    std::vector<std::string> copies;
    int exit_status = -1;
};

TEST_P(key_in_memory, is_nowhere_in_the_runs_memory) {
    auto const &row = GetParam();
    SKIP_UNLESS(root_reading_memory, strace);
    // The new file's flush is then the first, and the directory's the second.
    plant_old_key_file(paths());
    auto options = with_home(row.key + "\n" + row.after_the_line);
    options.input_from = row.input_from;
    options.error_full = row.held != moment::at_exit;
    if (row.held == moment::in_the_handler_after_the_read_back) {
        run_held_on_the_read_back(row, options);
    } else {
        run_traced(row, options);
    }
    EXPECT_EQ(exit_status, row.held == moment::at_exit ? 0 : 128 + SIGTERM);
    ASSERT_TRUE(held) << "the run was not held where its memory is read";
    EXPECT_EQ(copies, std::vector<std::string>{});
    expect_key_file_holds(row.key);
}

INSTANTIATE_TEST_SUITE_P(
    table, key_in_memory,
    ::testing::Values(memory_case{"at_exit_after_a_piped_line", moment::at_exit},
                      memory_case{"at_exit_after_the_first_of_two_lines_of_a_file", moment::at_exit,
                                  input_source::file, "a second line\n"},
                      memory_case{"at_exit_after_the_first_of_two_lines_of_a_pipe", moment::at_exit,
                                  input_source::pipe, "a second line\n"},
                      // A base character and two marks, which the display decodes together.
                      memory_case{"at_exit_on_a_terminal_after_a_character_with_marks",
                                  moment::at_exit, input_source::pipe, "", true,
                                  storable_key("Vq3#Zx8!Mw5") + "x\xCC\x81\xCC\x82"},
                      memory_case{"in_the_handler_after_an_interrupt_at_the_directory_flush",
                                  moment::in_the_handler_after_the_flush},
                      memory_case{"in_the_handler_after_an_interrupt_at_the_read_back",
                                  moment::in_the_handler_after_the_read_back}),
    row_name<memory_case>);

// The scan itself finds a key that is still in memory: the half typed of a
// piped line that the run waits for the rest of.
TEST_F(tool_test, memory_scan_finds_a_key_being_read) {
    SKIP_UNLESS(root_reading_memory);
    auto const key = storable_key("Vq3#Zx8!Mw5$Kj2&Pr7");
    auto const half = key.size() / 2;
    auto options = with_home(key.substr(half) + "\n");
    auto tool = start_tool(options);
    wait_for_output(tool, prompt);
    type_part_of_input(tool, key.substr(0, half));
    auto const copies = find_copies(tool.process, {{"the typed half", key.substr(0, half)}});
    EXPECT_FALSE(copies.empty());
    auto const result = finish_tool(tool, options);
    EXPECT_EQ(result.exit_status, 0);
}

} // namespace
} // namespace mk_vpn_key::testing
