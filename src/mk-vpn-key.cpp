// SPDX-License-Identifier: MIT
// mk-vpn-key: asks for a key, stores it scrambled in $HOME/.zelno/zelnokey.0,
// reads the file back, unscrambles it and shows every stage of the round trip.

#include "buffer_wiper.hpp"
#include "failure.hpp"
#include "file_descriptor.hpp"
#include "fixed_text.hpp"
#include "key_file.hpp"
#include "key_input.hpp"
#include "key_store.hpp"
#include "visible_text.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <span>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace mk_vpn_key {
namespace {

constexpr std::string_view prompt = "\t            Input key:  ";
constexpr std::string_view typed_label = "\t    Before saving key: >";
constexpr std::string_view read_label = "\tAfter reading keyfile: >";
constexpr std::string_view restored_label = "\t     After decryption: >";
constexpr std::string_view program_name = "mk-vpn-key: ";
constexpr std::string_view replaced_note = " (the key file was replaced)";
constexpr std::string_view interrupted_after_replacing =
    "mk-vpn-key: interrupted (the key file was replaced)\n";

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
constexpr std::string_view version_text = "mk-vpn-key " MK_VPN_KEY_VERSION "\n"
                                          "Released under the MIT licence, with no warranty.\n";

// A result line with every byte of a full field in its longest visible form,
// after a fresh line.
using result_line = fixed_text<1 + read_label.size() + (field_width * longest_visible_byte) + 3>;
// A message whose path and reason are all shown in their longest visible form.
using message_line =
    fixed_text<1 + program_name.size() + 64 + replaced_note.size() +
               ((decltype(failure::path)::capacity() + decltype(failure::reason)::capacity()) *
                longest_visible_byte)>;

// All that a signal handler looks at, besides the buffers it wipes.
struct interrupt_state {
    volatile std::sig_atomic_t key_file_replaced = 0;
    // Filled before the first handler is set, and only read after.
    sigset_t handled{};
};
// A signal handler can only find it here.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
interrupt_state interrupted_run;

// The run still ends by the signal, so that its caller sees it, but an
// interrupt never leaves the user believing that the old key stands. The key
// goes first, and every handled signal then acts at once by its default
// action, so that the one line, whose write may block on a full pipe, holds
// back neither a second signal nor the end.
extern "C" void end_by_signal(int signal) {
    wipe_live_buffers();
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int other = 1; other <= highest_signal_number; ++other) {
        if (sigismember(&interrupted_run.handled, other) == 1) {
            static_cast<void>(sigaction(other, &default_action, nullptr));
        }
    }
    // What the caller blocked is not among them, and stays blocked.
    static_cast<void>(sigprocmask(SIG_UNBLOCK, &interrupted_run.handled, nullptr));
    if (interrupted_run.key_file_replaced != 0) {
        // Nothing more can be said should it fail.
        [[maybe_unused]] auto const written = write(
            STDERR_FILENO, interrupted_after_replacing.data(), interrupted_after_replacing.size());
    }
    // The signal is let through with its default action: it acts now.
    static_cast<void>(raise(signal));
}

// Every catchable signal that would end the run. One the caller ignores, as
// after trap '' HUP, stays ignored; one the caller blocks never reaches the
// run, and is left alone.
void handle_ending_signals() {
    sigset_t caller_blocks{};
    sigemptyset(&interrupted_run.handled);
    if (sigprocmask(SIG_BLOCK, nullptr, &caller_blocks) != 0) {
        return;
    }
    for (int signal = 1; signal <= highest_signal_number; ++signal) {
        struct sigaction current = {};
        if (is_catchable_ending_signal(signal) && sigismember(&caller_blocks, signal) != 1 &&
            sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&interrupted_run.handled, signal);
        }
    }
    struct sigaction action = {};
    action.sa_handler = end_by_signal;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    action.sa_mask = interrupted_run.handled;
    for (int signal = 1; signal <= highest_signal_number; ++signal) {
        if (sigismember(&interrupted_run.handled, signal) == 1) {
            static_cast<void>(sigaction(signal, &action, nullptr));
        }
    }
}

std::string_view environment_value(char const *name) {
    char const *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// What reaches a terminal is shown in visible form; what goes to a file or a
// pipe is left byte for byte as it is.
struct screen {
    bool output_is_terminal = is_a_terminal(STDOUT_FILENO);
    // setlocale would take memory from the heap; the variables it reads are
    // enough to tell UTF-8.
    character_set characters = locale_character_set(
        environment_value("LC_ALL"), environment_value("LC_CTYPE"), environment_value("LANG"));
    // No echo of a typed newline has moved the cursor off the prompt's line:
    // typing at a terminal ended without one, or the line came from elsewhere.
    bool line_left_open = false;

    // What starts the next output to descriptor, when that is a terminal, so
    // that it begins on a line of its own.
    std::string_view fresh_line(int descriptor) noexcept {
        if (line_left_open && is_a_terminal(descriptor)) {
            line_left_open = false;
            return "\n";
        }
        return "";
    }
};

enum class content_kind { text, scrambled_bytes };

std::optional<failure> print(std::string_view text) {
    if (int const error = write_all(STDOUT_FILENO, text); error != 0) {
        return make_system_failure("writing standard output", "", error);
    }
    return std::nullopt;
}

std::optional<failure> print_line(screen &terminal, std::string_view label,
                                  std::string_view content, content_kind kind,
                                  std::string_view ending) {
    result_line line(terminal.fresh_line(STDOUT_FILENO));
    buffer_wiper const line_wiper(line);
    line.append(label);
    if (!terminal.output_is_terminal) {
        line.append(content);
    } else if (kind == content_kind::text) {
        append_visible_text(line, content, terminal.characters);
    } else {
        append_visible_bytes(line, content);
    }
    return print(line.append(ending).view());
}

// Always in visible form, and always one line: a path may hold any byte.
void report(screen &terminal, failure const &failed) {
    // A refusal shows the character at fault.
    message_line message(terminal.fresh_line(STDERR_FILENO));
    buffer_wiper const message_wiper(message);
    message.append(program_name);
    append_visible_text(message, failed.action, terminal.characters);
    if (!failed.path.empty()) {
        message.append(": ");
        append_visible_text(message, failed.path.view(), terminal.characters);
    }
    message.append(": ");
    append_visible_text(message, failed.reason.view(), terminal.characters);
    if (failed.key_file_replaced) {
        message.append(replaced_note);
    }
    static_cast<void>(write_all(STDERR_FILENO, message.append("\n").view()));
}

// As GNU tools do, the first argument that asks for help or the version is
// answered, and every other argument is ignored.
std::string_view find_answer(std::span<char const *const> arguments) {
    for (std::string_view const argument : arguments) {
        if (argument == "--help") {
            return help_text;
        }
        if (argument == "--version") {
            return version_text;
        }
    }
    return {};
}

// No core dump and no other process, not even one of the same user, gets to
// read the key from memory: a process that is not dumpable leaves no core and
// its memory is root's alone to read. The core size limit of 0 also stops the
// cores that do not ask the kernel, such as an emulator's own.
std::optional<failure> protect_memory() {
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return make_system_failure("protecting memory", "", errno);
    }
    rlimit const no_core{0, 0};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0) {
        return make_system_failure("protecting memory", "", errno);
    }
    return std::nullopt;
}

// A closed descriptor 0, 1 or 2 would be taken by the first file the tool
// opens, and a message or the key would end up in it.
std::optional<failure> check_standard_streams() {
    constexpr std::array<std::pair<int, std::string_view>, 3> streams{{
        {STDIN_FILENO, "standard input is closed"},
        {STDOUT_FILENO, "standard output is closed"},
        {STDERR_FILENO, "standard error output is closed"},
    }};
    for (auto const &[descriptor, closed] : streams) {
        if (fcntl(descriptor, F_GETFD) < 0 && errno == EBADF) {
            return make_failure("checking standard streams", "", closed);
        }
    }
    return std::nullopt;
}

std::optional<failure> find_key_file(std::optional<key_file_paths> &paths) {
    char const *home = std::getenv("HOME");
    if (home == nullptr) {
        // The user whose files the tool makes, the one that owns them.
        passwd const *entry = getpwuid(geteuid());
        if (entry == nullptr || entry->pw_dir == nullptr) {
            return make_failure("finding home directory", "",
                                "HOME is not set and the user has no password entry");
        }
        home = entry->pw_dir;
    }
    paths = make_key_file_paths(home);
    if (!paths) {
        fixed_text<127> reason("home directory is longer than ");
        reason.append_number(longest_home).append(" bytes");
        return make_failure("finding key file", "", reason.view());
    }
    return std::nullopt;
}

// Whether the terminal, in the mode it is in once the line is read, echoed
// the newline as a line break.
bool echoed_line_break(int descriptor) {
    termios settings{};
    return tcgetattr(descriptor, &settings) == 0 && echoes_line_break(settings.c_lflag);
}

// What is known of the whole line, of which the key line keeps the start.
struct line_length {
    std::size_t bytes = 0;
    // Where a count of characters says more than one of bytes, that count.
    std::size_t characters = 0;
    // Of a packet that one read could not take whole, its length: its line is
    // at least the bytes read.
    std::size_t cut_packet_size = 0;
};

// The whole first line of standard input, read as its kind allows, and
// nothing after it. A last line without its newline still counts, but from a
// pipe or a file only. Of a line too long to be a key, key keeps the start and
// length tells what is known of the rest.
std::optional<failure> read_key_line(screen &terminal, key_line &key, line_length &length) {
    auto const input = describe_input(STDIN_FILENO);
    first_line line;
    buffer_wiper const line_wiper(line);
    int const error = read_first_line(STDIN_FILENO, input, line);
    // An echoed carriage return moves the cursor back, not down.
    bool const echoed_newline = input.terminal && line.ended_by_newline &&
                                !line.ended_by_carriage_return && echoed_line_break(STDIN_FILENO);
    terminal.line_left_open = input.terminal ? !echoed_newline : terminal.output_is_terminal;
    if (error != 0) {
        return make_system_failure("reading key", "standard input", error);
    }
    if (line.hung_up) {
        return make_failure("reading key", "standard input", "the terminal was hung up");
    }
    if (line.over_limit) {
        fixed_text<127> reason("no end of line in the first ");
        reason.append_number(stream_line_limit).append(" bytes");
        return make_failure("reading key", "standard input", reason.view());
    }
    if (!line.seen) {
        return make_failure("reading key", "standard input", "end of input");
    }
    // Only Enter stores a key typed at a terminal: Ctrl-D alone is how many
    // users give up.
    if (input.terminal && !line.ended_by_newline) {
        return make_failure("reading key", "standard input",
                            "the line was not ended with Enter; the key file was not changed");
    }
    key = line.text;
    length.bytes = line.size;
    // Characters are what a user counts, where the terminal shows them as such.
    if (terminal.characters == character_set::utf8) {
        length.characters = line.characters.characters_beyond_ascii();
    }
    length.cut_packet_size = line.cut_packet_size;
    return std::nullopt;
}

// The character as the user typed it, as it looks, and, where its count
// differs from the byte's, the byte.
template <std::size_t capacity>
fixed_text<capacity> &append_position(fixed_text<capacity> &reason, std::string_view key,
                                      std::size_t byte_position) {
    auto const character = count_characters(std::string_view(key.data(), byte_position - 1)) + 1;
    reason.append("character ").append_number(character).append(" ('");
    reason.append(show_byte(static_cast<unsigned char>(key[byte_position - 1])).view());
    reason.append("'");
    if (character != byte_position) {
        reason.append(", byte ").append_number(byte_position);
    }
    return reason.append(")");
}

// Only what is known: of a packet cut short, that the key is at least what
// was read.
template <std::size_t capacity>
void append_too_long(fixed_text<capacity> &reason, line_length const &length) {
    reason.append("the key is ");
    if (length.cut_packet_size != 0) {
        reason.append("at least ")
            .append_number(length.bytes)
            .append(" bytes (the packet is ")
            .append_number(length.cut_packet_size)
            .append("), longer than ")
            .append_number(longest_key);
    } else if (length.characters != 0) {
        reason.append_number(length.characters)
            .append(" characters, ")
            .append_number(length.bytes)
            .append(" bytes; at most ")
            .append_number(longest_key)
            .append(" bytes fit");
    } else {
        reason.append_number(length.bytes)
            .append(" bytes, longer than ")
            .append_number(longest_key);
    }
    reason.append("; use a shorter key");
}

std::optional<failure> refuse_key(std::string_view key, line_length const &length) {
    auto const verdict = check_key(key);
    fixed_text<127> reason;
    buffer_wiper const reason_wiper(reason);
    switch (verdict.problem) {
    case key_problem::none:
        return std::nullopt;
    case key_problem::too_long:
        append_too_long(reason, length);
        return make_failure("refusing key", "", reason.view());
    case key_problem::nul_byte:
        append_position(reason, key, verdict.position).append(" is a NUL byte");
        break;
    case key_problem::scrambles_to_zero:
        append_position(reason, key, verdict.position)
            .append(" scrambles to a zero byte, which would cut the key file short");
        break;
    case key_problem::scrambles_to_newline:
        append_position(reason, key, verdict.position)
            .append(" scrambles to a newline, which would cut the reading short");
        break;
    }
    // Every position carries all but three byte values.
    reason.append("; use another character there");
    return make_failure("refusing key", "", reason.view());
}

std::optional<failure> show_read_back(screen &terminal, int directory, key_file_paths const &paths,
                                      written_file const &written, std::string_view key) {
    std::array<char, read_back_limit> file_bytes{};
    buffer_wiper const file_bytes_wiper(file_bytes);
    std::size_t size = 0;
    if (auto failed = read_key_file(directory, paths, written, file_bytes, size)) {
        return failed;
    }
    auto back = read_key_file_content(std::span(file_bytes).first(size));
    buffer_wiper const back_wiper(back);
    if (auto failed = print_line(terminal, read_label, back.scrambled_text(),
                                 content_kind::scrambled_bytes, "<\n")) {
        return failed;
    }
    if (auto failed = print_line(terminal, restored_label, back.restored_text(), content_kind::text,
                                 "<\n\n")) {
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

// Told, not refused: a directory may be shared on purpose. Each warning says
// what puts it right, and a directory that is root's is not the user's to
// mend. Another user's directory was refused already; where the sticky bit
// keeps others from renaming or removing what is not theirs, they can only
// add files, and one that stands in the key file's way fails the rename.
void warn_of_other_writers(screen &terminal, key_file_paths const &paths,
                           struct stat const &home_status, struct stat const &settings_status) {
    auto const warn = [&terminal](std::string_view directory, std::string_view path,
                                  std::string_view reason) {
        report(terminal, make_failure(directory, path, reason));
    };
    if (auto const writers = find_writers(home_status);
        writers.group_or_others && !writers.only_owners_remove) {
        warn("warning: home directory", find_home_directory(paths).view(),
             is_own(home_status)
                 ? "other users can write to it and replace the settings directory; "
                   "use chmod go-w on it"
                 : "other users can write to it and replace the settings directory; "
                   "set HOME to a directory of your own");
    }
    if (auto const writers = find_writers(settings_status);
        writers.group_or_others && !writers.only_owners_remove) {
        warn("warning: settings directory", paths.settings_directory.view(),
             is_own(settings_status)
                 ? "other users can write to it and replace the key file; use chmod go-w on it"
                 : "other users can write to it and replace the key file; "
                   "use a settings directory of your own");
    }
}

std::optional<failure> make_key_file(screen &terminal) {
    std::optional<key_file_paths> paths;
    if (auto failed = find_key_file(paths)) {
        return failed;
    }
    // Made before the prompt, so that a home directory the user cannot
    // write fails before a key is typed.
    file_descriptor directory;
    struct stat home_status = {};
    struct stat settings_status = {};
    if (auto failed = open_settings_directory(*paths, directory, home_status, settings_status)) {
        return failed;
    }
    warn_of_other_writers(terminal, *paths, home_status, settings_status);
    if (auto failed = print(prompt)) {
        return failed;
    }
    key_line line;
    buffer_wiper const line_wiper(line);
    line_length length;
    if (auto failed = read_key_line(terminal, line, length)) {
        return failed;
    }
    if (auto failed = refuse_key(line.view(), length)) {
        return failed;
    }
    if (auto failed = print_line(terminal, typed_label, line.view(), content_kind::text, "<\n")) {
        return failed;
    }
    auto content = make_key_file_content(line.view());
    buffer_wiper const content_wiper(content);
    written_file written;
    if (auto failed = replace_key_file(directory.get(), *paths, content.text(),
                                       interrupted_run.key_file_replaced, written)) {
        return failed;
    }
    auto failed = show_read_back(terminal, directory.get(), *paths, written, line.view());
    if (failed) {
        failed->key_file_replaced = true;
    }
    return failed;
}

int run(std::span<char const *const> arguments) {
    screen terminal;
    // A closed pipe on standard output, and a write past the file-size limit,
    // are reported like any other write error instead of killing the tool.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    handle_ending_signals();
    // Answered before anything is opened, read or made: asking for help
    // must never cost a key.
    if (auto const answer = find_answer(arguments); !answer.empty()) {
        if (auto failed = print(answer)) {
            report(terminal, *failed);
            return EXIT_FAILURE;
        }
        return EXIT_SUCCESS;
    }
    if (auto failed = protect_memory()) {
        report(terminal, *failed);
        return EXIT_FAILURE;
    }
    if (auto failed = check_standard_streams()) {
        report(terminal, *failed);
        return EXIT_FAILURE;
    }
    if (auto failed = make_key_file(terminal)) {
        buffer_wiper const failure_wiper(*failed);
        report(terminal, *failed);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

} // namespace
} // namespace mk_vpn_key

int main(int argc, char **argv) {
    // A program can be started without even its own name as an argument.
    std::span<char const *const> const arguments(argv,
                                                 argc > 0 ? static_cast<std::size_t>(argc) : 0);
    return mk_vpn_key::run(arguments.empty() ? arguments : arguments.subspan(1));
}
