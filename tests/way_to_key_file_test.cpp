// SPDX-License-Identifier: MIT
// The way from the root directory to the key file: every directory and link
// on it, in HOME and where the settings directory's link leads, the user's or
// root's; what is used is what was checked, whatever is swapped meanwhile.

#include "derived_keys.hpp"
#include "pipes_and_processes.hpp"
#include "prerequisites.hpp"
#include "strace_and_setpriv.hpp"
#include "table_rows.hpp"
#include "tool_test.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mk_vpn_key::testing {
namespace {

// Another user than nobody, who has no name here.
constexpr uid_t second_user = 4242;

// A directory, or a symbolic link to target, below the scratch directory.
struct way_entry {
    std::string path;
    std::optional<uid_t> owner; // the user who runs the tool when empty
    mode_t mode = 0755;
    std::string target; // a directory when empty; {scratch} stands for the scratch directory
};

struct way_case {
    char const *name;
    std::optional<uid_t> run_as; // root when empty
    std::vector<way_entry> entries;
    std::string home; // {scratch} stands for the scratch directory
    // Where the run starts, below the scratch directory; the test's own when empty.
    std::string working_directory;
    bool works;
    std::string standard_error; // {scratch} stands for the scratch directory
    // Where the key file is stored when the run works, below the scratch directory.
    std::string settings_used;
};

way_entry dir(std::string path, std::optional<uid_t> owner = std::nullopt, mode_t mode = 0755) {
    return {std::move(path), owner, mode, ""};
}

way_entry link(std::string path, std::string target, std::optional<uid_t> owner = std::nullopt) {
    return {std::move(path), owner, 0, std::move(target)};
}

class way_to_key_file : public tool_test, public ::testing::WithParamInterface<way_case> {};

void make_entries(std::string const &scratch, std::vector<way_entry> const &entries, uid_t user) {
    for (auto const &entry : entries) {
        auto const path = scratch + "/" + entry.path;
        auto const owner = entry.owner.value_or(user);
        if (entry.target.empty()) {
            make_directory(path, entry.mode);
            check(chown(path.c_str(), owner, owner) == 0, "chown " + path);
            check(chmod(path.c_str(), entry.mode) == 0, "chmod " + path);
        } else {
            auto const target = replace_all(entry.target, "{scratch}", scratch);
            check(symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
            check(lchown(path.c_str(), owner, owner) == 0, "lchown " + path);
        }
    }
}

TEST_P(way_to_key_file, is_the_users_or_roots_alone) {
    auto const &row = GetParam();
    SKIP_UNLESS(root_with_setpriv);
    auto const key = storable_key("secret");
    auto options = with_home_as(key + "\n", row.run_as);
    auto const user = row.run_as.value_or(0);
    make_entries(scratch.path(), row.entries, user);
    options.home = replace_all(row.home, "{scratch}", scratch.path());
    if (!row.working_directory.empty()) {
        options.working_directory = scratch.path() + "/" + row.working_directory;
    }
    auto const before = snapshot(scratch.path());
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_error, replace_all(row.standard_error, "{scratch}", scratch.path()));
    if (row.works) {
        EXPECT_EQ(result.standard_output, round_trip_output(key));
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(read_file(scratch.path() + "/" + row.settings_used + "/zelnokey.0"),
                  expected_content(key));
        return;
    }
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(snapshot(scratch.path()), before);
}

std::string refused_way(std::string const &path, std::string const &reason) {
    return "mk-vpn-key: checking the way to the key file: {scratch}/" + path + ": " + reason + "\n";
}

std::string const in_home = "set HOME to a directory whose way is yours or root's";
std::string const in_settings = "use a settings directory whose way is yours or root's";
std::string const owned = "another user owns it; ";
std::string const linked = "it is a symbolic link that another user owns; ";

// HOME is {scratch}/d1/d2/home unless a row says otherwise.
std::vector<way_entry> plain_way(std::vector<way_entry> const &changed) {
    std::vector<way_entry> entries;
    for (std::string const path : {"d1", "d1/d2", "d1/d2/home"}) {
        auto const change =
            std::find_if(changed.begin(), changed.end(),
                         [&path](way_entry const &entry) { return entry.path == path; });
        entries.push_back(change != changed.end() ? *change : dir(path));
    }
    return entries;
}

std::string const deep_home = "{scratch}/d1/d2/home";

// A link chain of the given length from l1 to the directory real.
std::vector<way_entry> link_chain(int links) {
    std::vector<way_entry> entries{dir("real"), dir("real/home")};
    for (int number = 1; number <= links; ++number) {
        entries.push_back(link("l" + std::to_string(number),
                               number == links ? "real" : "l" + std::to_string(number + 1)));
    }
    return entries;
}

INSTANTIATE_TEST_SUITE_P(
    table, way_to_key_file,
    ::testing::Values(
        way_case{"plain_way_of_the_user", nobody, plain_way({}), deep_home, "", true, "",
                 "d1/d2/home/.zelno"},
        way_case{"another_users_directory_at_depth_1", nobody, plain_way({dir("d1", second_user)}),
                 deep_home, "", false, refused_way("d1", owned + in_home), ""},
        way_case{"another_users_directory_at_depth_2", nobody,
                 plain_way({dir("d1/d2", second_user)}), deep_home, "", false,
                 refused_way("d1/d2", owned + in_home), ""},
        way_case{
            "another_users_link_at_depth_1",
            nobody,
            {dir("real"), dir("real/d2"), dir("real/d2/home"), link("d1", "real", second_user)},
            deep_home,
            "",
            false,
            refused_way("d1", linked + in_home),
            ""},
        way_case{"another_users_link_at_depth_2",
                 nobody,
                 {dir("d1"), dir("real"), dir("real/home"),
                  link("d1/d2", "{scratch}/real", second_user)},
                 deep_home,
                 "",
                 false,
                 refused_way("d1/d2", linked + in_home),
                 ""},
        way_case{"another_users_link_as_home",
                 nobody,
                 {dir("d1"), dir("d1/d2"), dir("real"),
                  link("d1/d2/home", "{scratch}/real", second_user)},
                 deep_home,
                 "",
                 false,
                 refused_way("d1/d2/home", linked + in_home),
                 ""},
        // The user's own link, and root's, are followed, HOME itself among them.
        way_case{"own_and_roots_links_followed",
                 nobody,
                 {dir("real"), dir("real/d2"), dir("real/d2/home"), link("d1", "real"),
                  link("l", "d1", 0)},
                 "{scratch}/l/d2/home",
                 "",
                 true,
                 "",
                 "real/d2/home/.zelno"},
        way_case{"home_an_own_link_to_an_own_directory",
                 nobody,
                 {dir("real"), link("link", "{scratch}/real")},
                 "{scratch}/link",
                 "",
                 true,
                 "",
                 "real/.zelno"},
        way_case{"forty_links_followed", nobody, link_chain(40), "{scratch}/l1/home", "", true, "",
                 "real/home/.zelno"},
        way_case{"forty_one_links_refused", nobody, link_chain(41), "{scratch}/l1/home", "", false,
                 "mk-vpn-key: opening home directory: {scratch}/l1/home: " + error_text(ELOOP) +
                     "\n",
                 ""},
        // ".." is the parent of where the link led, as the system takes it.
        way_case{"dot_dot_after_a_link",
                 nobody,
                 {dir("d1"), dir("x"), dir("x/y"), dir("x/home"), link("d1/l", "{scratch}/x/y")},
                 "{scratch}/d1/l/../home",
                 "",
                 true,
                 "",
                 "x/home/.zelno"},
        way_case{"dot_dot_into_another_users_directory",
                 nobody,
                 {dir("x", second_user), dir("d1"), link("d1/l", "{scratch}/x")},
                 "{scratch}/d1/l/..",
                 "",
                 false,
                 refused_way("x", owned + in_home),
                 ""},
        way_case{"sticky_directory_of_root_on_the_way",
                 nobody,
                 {dir("shared", 0, 01777), dir("shared/home")},
                 "{scratch}/shared/home",
                 "",
                 true,
                 "",
                 "shared/home/.zelno"},
        way_case{
            "another_users_directory_in_a_sticky_directory_of_root",
            nobody,
            {dir("shared", 0, 01777), dir("shared/theirs", second_user), dir("shared/theirs/home")},
            "{scratch}/shared/theirs/home",
            "",
            false,
            refused_way("shared/theirs", owned + in_home),
            ""},
        way_case{"own_directory_that_others_may_write_to", nobody,
                 plain_way({dir("d1", std::nullopt, 0777)}), deep_home, "", true,
                 "mk-vpn-key: warning: the way to the key file: {scratch}/d1: other users can "
                 "write to it and replace what follows it; use chmod go-w on it\n",
                 "d1/d2/home/.zelno"},
        way_case{"roots_directory_that_others_may_write_to", nobody,
                 plain_way({dir("d1", 0, 0777)}), deep_home, "", true,
                 "mk-vpn-key: warning: the way to the key file: {scratch}/d1: other users can "
                 "write to it and replace what follows it; set HOME to a directory whose way "
                 "they cannot change\n",
                 "d1/d2/home/.zelno"},
        way_case{"roots_way_through_a_users_directory",
                 {},
                 {dir("users", nobody), dir("users/rdir", 0)},
                 "{scratch}/users/rdir",
                 "",
                 false,
                 refused_way("users", owned + in_home),
                 ""},
        way_case{"roots_way_through_a_users_link",
                 {},
                 {dir("roots"), link("l", "roots", nobody)},
                 "{scratch}/l",
                 "",
                 false,
                 refused_way("l", linked + in_home),
                 ""},
        // A relative HOME is taken from the working directory, whose way is checked too.
        way_case{"relative_home",
                 nobody,
                 {dir("w"), dir("w/home")},
                 "home",
                 "w",
                 true,
                 "",
                 "w/home/.zelno"},
        way_case{"relative_home_in_a_way_of_another_user",
                 nobody,
                 {dir("w", second_user), dir("w/cwd"), dir("w/cwd/home")},
                 "home",
                 "w/cwd",
                 false,
                 refused_way("w", owned + in_home),
                 ""},
        // Where the settings directory's link leads is walked as HOME is.
        way_case{"settings_link_through_another_users_directory",
                 nobody,
                 {dir("h"), dir("t1", second_user), dir("t1/set"), link("h/.zelno", "../t1/set")},
                 "{scratch}/h",
                 "",
                 false,
                 refused_way("h/../t1", owned + in_settings),
                 ""},
        way_case{"settings_link_through_another_users_link",
                 nobody,
                 {dir("h"), dir("r1"), dir("r1/set"), link("t1", "r1", second_user),
                  link("h/.zelno", "{scratch}/t1/set")},
                 "{scratch}/h",
                 "",
                 false,
                 refused_way("t1", linked + in_settings),
                 ""},
        // Resolved from the home directory, whatever the working directory.
        way_case{"relative_settings_link",
                 nobody,
                 {dir("h"), dir("h/conf"), dir("h/conf/zelno"), link("h/.zelno", "conf/zelno"),
                  dir("w"), dir("w/conf"), dir("w/conf/zelno")},
                 "{scratch}/h",
                 "w",
                 true,
                 "",
                 "h/conf/zelno"},
        // Root's settings directory that all may write to in nobody's home:
        // not nobody's to mend.
        way_case{"roots_settings_directory_that_all_may_write_to",
                 nobody,
                 {dir("h"), dir("h/.zelno", 0, 0777)},
                 "{scratch}/h",
                 "",
                 true,
                 "mk-vpn-key: warning: settings directory: {scratch}/h/.zelno: other users "
                 "can write to it and replace the key file; use a settings directory of your "
                 "own\n",
                 "h/.zelno"}),
    row_name<way_case>);

// In a user namespace that maps the user alone, as root, every owner outside
// it shows as the same overflow owner, the root directory's among them:
// whoever it is, no one in the namespace can act as them, so the advice is
// the one that can be followed there.
TEST_F(tool_test, way_in_a_user_namespace_that_does_not_map_root_is_refused) {
    SKIP_UNLESS(unshare, an_ordinary_user);
    auto options = with_home(storable_key("secret") + "\n");
    if (running_as_root()) {
        check(chown(home.c_str(), nobody, nobody) == 0, "chown " + home);
        run_as_user(options, nobody, scratch.path());
    }
    options.wrapper.insert(options.wrapper.end(), {"/usr/bin/unshare", "--map-root-user", "--"});
    auto const before = snapshot(scratch.path());
    auto const result = run_tool(options);
    if (result.standard_error.starts_with("unshare: ")) {
        GTEST_SKIP() << "no user namespace can be made here: " << result.standard_error;
    }
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error,
              "mk-vpn-key: checking the way to the key file: /: its owner is not mapped in this "
              "user namespace; run mk-vpn-key outside the namespace\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(snapshot(scratch.path()), before);
}

// {locked} stands for a directory that the user cannot search, {process}
// for another user's process.
struct reach_case {
    char const *name;
    std::string home;
    std::string message;
    int error; // whose text ends the message, or 0
};

class home_reach : public tool_test, public ::testing::WithParamInterface<reach_case> {};

// A home that the user cannot reach is said to be one that cannot be opened,
// nothing being made yet. HOME through another user's process, as
// /proc/PID/cwd, is refused before: the process's directory is that user's.
TEST_P(home_reach, home_that_cannot_be_reached_is_named) {
    SKIP_UNLESS(root_with_setpriv);
    auto const &row = GetParam();
    auto holder_options = with_home(storable_key("held") + "\n");
    auto const holder_home = scratch.path() + "/holder";
    make_directory(holder_home, 0755);
    check(chown(holder_home.c_str(), second_user, second_user) == 0, "chown " + holder_home);
    holder_options.home = holder_home;
    holder_options.working_directory = holder_home;
    run_as_user(holder_options, second_user, scratch.path());
    auto holder = start_tool(holder_options);
    wait_for_output(holder, prompt);
    auto const process = "/proc/" + std::to_string(holder.process);
    auto const locked = scratch.path() + "/locked";
    make_directory(locked, 0700);
    make_directory(locked + "/home", 0755);
    check(chown((locked + "/home").c_str(), nobody, nobody) == 0, "chown " + locked);
    auto const placed = [&](std::string const &text) {
        return replace_all(replace_all(text, "{locked}", locked), "{process}", process);
    };
    auto message = "mk-vpn-key: " + placed(row.message);
    if (row.error != 0) {
        message += ": " + error_text(row.error);
    }
    auto options = with_home(storable_key("secret") + "\n");
    options.home = placed(row.home);
    // A copy of its own: the other one is running.
    auto const own_copy = scratch.path() + "/" + row.name;
    make_directory(own_copy, 0755);
    run_as_user(options, nobody, own_copy);
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, message + "\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(list_directory(locked + "/home"), std::vector<std::string>{});
    EXPECT_EQ(list_directory(holder_home), std::vector<std::string>{".zelno"});
}

INSTANTIATE_TEST_SUITE_P(
    table, home_reach,
    ::testing::Values(reach_case{"behind_a_directory_it_cannot_search", "{locked}/home",
                                 "opening home directory: {locked}/home", EACCES},
                      reach_case{"through_another_users_process", "{process}/cwd",
                                 "checking the way to the key file: {process}: another user owns "
                                 "it; set HOME to a directory whose way is yours or root's",
                                 0}),
    row_name<reach_case>);

// A directory whose path is exactly size bytes long.
std::string make_directory_of_length(std::string path, std::size_t size) {
    while (size - path.size() > 201) {
        path += "/" + std::string(200, 'a');
        make_directory(path, 0755);
    }
    path += "/" + std::string(size - path.size() - 1, 'b');
    make_directory(path, 0755);
    return path;
}

struct target_case {
    char const *name;
    std::size_t size;
    bool followed;
};

class link_target : public tool_test, public ::testing::WithParamInterface<target_case> {};

// The settings directory's link is followed when its target fits the tool's
// path buffer, with its end: one a byte longer is refused, even where the
// bytes that fit name a directory.
TEST_P(link_target, settings_link_target_fits_the_path_buffer_or_is_refused) {
    auto const &row = GetParam();
    scratch_directory const place;
    auto const real = make_directory_of_length(place.path(), std::min<std::size_t>(row.size, 255));
    auto const target = real + std::string(row.size - real.size(), 'c');
    ASSERT_EQ(target.size(), row.size);
    ASSERT_EQ(symlink(target.c_str(), settings.c_str()), 0);
    auto const key = storable_key("secret");
    auto const result = run_tool(with_home(key + "\n"));
    if (row.followed) {
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(read_file(target + "/zelnokey.0"), expected_content(key));
    } else {
        EXPECT_EQ(result.standard_error, "mk-vpn-key: opening settings directory: " + settings +
                                             ": " + error_text(ENAMETOOLONG) + "\n");
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_FALSE(mode_of(real + "/zelnokey.0"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, link_target,
    ::testing::Values(target_case{"254_bytes", 254, true}, target_case{"255_bytes", 255, false},
                      target_case{"264_bytes_255_of_them_a_directory", 264, false}),
    row_name<target_case>);

// What was checked is what is used: the run is held just after it opened a
// place on the way, which is then renamed and replaced by a link to a copy of
// the way elsewhere; the key file goes where the place now is, never through
// the link. Holding each place in turn stands for a swap at each step.
struct held_swap_case {
    char const *name;
    std::vector<way_entry> entries;
    std::string home;      // {scratch} stands for the scratch directory
    std::string swapped;   // below the scratch directory: renamed, with ".checked" added
    std::string elsewhere; // below the scratch directory: where the swapped-in link leads
    std::string settings_used;
};

class held_swap : public tool_test, public ::testing::WithParamInterface<held_swap_case> {};

TEST_P(held_swap, is_not_followed) {
    auto const &row = GetParam();
    SKIP_UNLESS(tracer_reading_the_tool);
    make_entries(scratch.path(), row.entries, geteuid());
    auto const swapped = scratch.path() + "/" + row.swapped;
    auto const trace = scratch.path() + "/trace";
    auto const key = storable_key("secret");
    auto options = with_home(key + "\n");
    options.home = replace_all(row.home, "{scratch}", scratch.path());
    options = traced(
        options,
        {"-P", swapped, "-e", "trace=%fstat", "-e", "inject=%fstat:delay_enter=1000000:when=1"},
        trace);
    auto tool = start_tool(options);
    bool held = false;
    for (int attempt = 0; attempt < 2000 && !held; ++attempt) {
        held = read_file(trace).value_or("").find("stat") != std::string::npos;
        usleep(1'000);
    }
    ASSERT_TRUE(held);
    auto const checked = swapped + ".checked";
    ASSERT_EQ(rename(swapped.c_str(), checked.c_str()), 0);
    ASSERT_EQ(symlink((scratch.path() + "/" + row.elsewhere).c_str(), swapped.c_str()), 0);
    auto const result = finish_tool(tool, options);
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(scratch.path() + "/" + row.settings_used + "/zelnokey.0"),
              expected_content(key));
    for (auto const &entry : row.entries) {
        if (entry.path.starts_with(row.elsewhere)) {
            EXPECT_FALSE(mode_of(scratch.path() + "/" + entry.path + "/.zelno")) << entry.path;
            EXPECT_FALSE(mode_of(scratch.path() + "/" + entry.path + "/zelnokey.0")) << entry.path;
        }
    }
}

// HOME {scratch}/d1/d2/h, and a copy of its way in {scratch}/copy.
std::vector<way_entry> way_and_copy(std::vector<way_entry> const &more) {
    std::vector<way_entry> entries{dir("d1"),   dir("d1/d2"),   dir("d1/d2/h"),
                                   dir("copy"), dir("copy/d2"), dir("copy/d2/h")};
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

INSTANTIATE_TEST_SUITE_P(
    table, held_swap,
    ::testing::Values(
        held_swap_case{"directory_at_depth_1", way_and_copy({}), "{scratch}/d1/d2/h", "d1", "copy",
                       "d1.checked/d2/h/.zelno"},
        held_swap_case{"directory_at_depth_2", way_and_copy({}), "{scratch}/d1/d2/h", "d1/d2",
                       "copy/d2", "d1/d2.checked/h/.zelno"},
        held_swap_case{"home_directory", way_and_copy({}), "{scratch}/d1/d2/h", "d1/d2/h",
                       "copy/d2/h", "d1/d2/h.checked/.zelno"},
        // A sticky directory that all may write to, as /tmp.
        held_swap_case{"settings_directory",
                       way_and_copy({dir("d1/d2/h/.zelno"), dir("shared", std::nullopt, 01777)}),
                       "{scratch}/d1/d2/h", "d1/d2/h/.zelno", "shared", "d1/d2/h/.zelno.checked"},
        held_swap_case{"directory_where_the_settings_link_leads",
                       way_and_copy({dir("t1"), dir("t1/set"), dir("copy/set"),
                                     link("d1/d2/h/.zelno", "{scratch}/t1/set")}),
                       "{scratch}/d1/d2/h", "t1", "copy", "t1.checked/set"}),
    row_name<held_swap_case>);

} // namespace
} // namespace mk_vpn_key::testing
