// mk-vpn-key: asks for a key, stores it scrambled in $HOME/.zelno/zelnokey.0,
// reads the file back, unscrambles it and shows every stage of the round trip.

#include "failure.hpp"
#include "file_descriptor.hpp"
#include "fixed_text.hpp"
#include "key_file.hpp"
#include "key_store.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <string_view>
#include <unistd.h>

namespace {

using namespace mk_vpn_key;

constexpr std::string_view prompt = "\t            Input key:  ";
constexpr std::string_view typed_label = "\t    Before saving key: >";
constexpr std::string_view read_label = "\tAfter reading keyfile: >";
constexpr std::string_view restored_label = "\t     After decryption: >";

// A key line: the longest key and one character more, enough to tell that a
// line is too long without reading the rest of it.
using key_line = fixed_text<longest_key + 1>;

std::optional<failure> print(std::string_view text) {
    if (int const error = write_all(STDOUT_FILENO, text); error != 0) {
        return make_system_failure("writing standard output", "", error);
    }
    return std::nullopt;
}

std::optional<failure> print_line(std::string_view label, std::string_view text,
                                  std::string_view ending) {
    fixed_text<read_label.size() + field_width + 3> line(label);
    return print(line.append(text).append(ending).view());
}

void report(failure const &failed) {
    fixed_text<511> message("mk-vpn-key: ");
    message.append(failed.action);
    if (!failed.path.empty()) {
        message.append(": ").append(failed.path.view());
    }
    message.append(": ").append(failed.reason.view()).append("\n");
    static_cast<void>(write_all(STDERR_FILENO, message.view()));
}

std::optional<failure> find_key_file(std::optional<key_file_paths> &paths) {
    char const *home = std::getenv("HOME");
    if (home == nullptr) {
        passwd const *entry = getpwuid(getuid());
        if (entry == nullptr || entry->pw_dir == nullptr) {
            return make_failure("finding home directory", "",
                                "HOME is not set and the user has no password entry");
        }
        home = entry->pw_dir;
    }
    paths = make_key_file_paths(home);
    if (!paths) {
        fixed_text<127> reason("home directory is longer than ");
        reason.append_number(longest_home).append(" characters");
        return make_failure("finding key file", "", reason.view());
    }
    return std::nullopt;
}

// Reads one byte at a time so that nothing after the line is taken from
// standard input. A last line without its newline still counts.
std::optional<failure> read_key_line(key_line &line) {
    bool got_any = false;
    while (line.size() <= longest_key) {
        char character = '\0';
        auto const got = read(STDIN_FILENO, &character, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return make_system_failure("reading key", "standard input", errno);
        }
        if (got == 0 || character == '\n') {
            if (got == 0 && !got_any) {
                return make_failure("reading key", "standard input", "end of input");
            }
            return std::nullopt;
        }
        got_any = true;
        line.append(std::string_view(&character, 1));
    }
    return std::nullopt;
}

std::optional<failure> refuse_key(key_verdict const verdict) {
    fixed_text<127> reason;
    switch (verdict.problem) {
    case key_problem::none:
        return std::nullopt;
    case key_problem::too_long:
        reason.append("longer than ").append_number(longest_key).append(" characters");
        break;
    case key_problem::nul_byte:
        reason.append("character ").append_number(verdict.position).append(" is a NUL byte");
        break;
    case key_problem::scrambles_to_zero:
        reason.append("character ")
            .append_number(verdict.position)
            .append(" scrambles to a zero byte, which would cut the key file short");
        break;
    case key_problem::scrambles_to_newline:
        reason.append("character ")
            .append_number(verdict.position)
            .append(" scrambles to a newline, which would cut the reading short");
        break;
    }
    return make_failure("refusing key", "", reason.view());
}

std::optional<failure> show_read_back(int directory, key_file_paths const &paths,
                                      std::string_view key) {
    std::array<char, read_back_limit> file_bytes{};
    std::size_t size = 0;
    if (auto failed = read_key_file(directory, paths, file_bytes, size)) {
        return failed;
    }
    auto const back = read_key_file_content(std::span(file_bytes).first(size));
    if (auto failed = print_line(read_label, back.scrambled_text(), "<\n")) {
        return failed;
    }
    if (auto failed = print_line(restored_label, back.restored_text(), "<\n\n")) {
        return failed;
    }
    // Another run may have replaced the file meanwhile, or the disk may have
    // given back something else: the key file is only good if it restores.
    if (!back.restores(key)) {
        return make_failure("checking key file", paths.key_file.view(),
                            "it does not restore the key that was typed");
    }
    return std::nullopt;
}

std::optional<failure> make_key_file() {
    std::optional<key_file_paths> paths;
    if (auto failed = find_key_file(paths)) {
        return failed;
    }
    file_descriptor directory;
    if (auto failed = open_settings_directory(*paths, directory)) {
        return failed;
    }
    if (auto failed = print(prompt)) {
        return failed;
    }
    key_line line;
    if (auto failed = read_key_line(line)) {
        return failed;
    }
    if (auto failed = refuse_key(check_key(line.view()))) {
        return failed;
    }
    if (auto failed = print_line(typed_label, line.view(), "<\n")) {
        return failed;
    }
    auto const content = make_key_file_content(line.view());
    if (auto failed = replace_key_file(directory.get(), *paths, content.text())) {
        return failed;
    }
    return show_read_back(directory.get(), *paths, line.view());
}

} // namespace

int main() {
    // A closed pipe on standard output is reported like any other write error.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    if (auto failed = make_key_file()) {
        report(*failed);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
