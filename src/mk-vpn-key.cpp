// SPDX-License-Identifier: MIT
// mk-vpn-key: asks for a key, stores it scrambled in $HOME/.zelno/zelnokey.0,
// reads the file back, unscrambles it and shows every stage of the round trip.

#include "buffer_wiper.hpp"
#include "ending_signals.hpp"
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
#include <sys/auxv.h>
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
    "Usage: mk-vpn-key [-h | --help | --version]\n"
    "Asks for a key on standard input, stores it scrambled in the key file\n"
    "$HOME/.zelno/zelnokey.0, reads the file back and shows every stage.\n"
    "\n"
    "  -h, --help  show this help and exit\n"
    "  --version   show the version and exit\n"
    "Other options are refused; -- ends them, and other arguments are ignored.\n"
    "\n"
    "More in man mk-vpn-key, and on the key file in man 5 mk-vpn-key.\n";
constexpr std::string_view version_text = "mk-vpn-key " MK_VPN_KEY_VERSION "\n"
                                          "Released under the MIT licence, with no warranty.\n";

// A result line with every byte of a full field in its longest visible form,
// after a fresh line.
using result_line = fixed_text<1 + read_label.size() + (field_width * longest_visible_byte) + 3>;
// Room in a message for the action, the ": " after it and after the path, and
// the newline; the longest action takes 39 bytes of it.
constexpr std::size_t action_room = 64;
// A message whose path and reason are all shown in their longest visible form.
using message_line =
    fixed_text<1 + program_name.size() + action_room + replaced_note.size() +
               ((decltype(failure::path)::capacity() + decltype(failure::reason)::capacity()) *
                longest_visible_byte)>;

std::string_view environment_value(char const *name) {
    char const *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// What reaches a terminal is shown in visible form; what goes to a file or a
// pipe is left byte for byte as it is.
struct display_state {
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

std::optional<failure> print_line(display_state &display, std::string_view label,
                                  std::string_view content, content_kind kind,
                                  std::string_view ending) {
    result_line line(display.fresh_line(STDOUT_FILENO));
    buffer_wiper const line_wiper(line);
    line.append(label);
    if (!display.output_is_terminal) {
        line.append(content);
    } else if (kind == content_kind::text) {
        append_visible_text(line, content, display.characters);
    } else {
        append_visible_bytes(line, content);
    }
    return print(line.append(ending).view());
}

// Always in visible form, and always one line: a path may hold any byte.
void report(display_state &display, failure const &failed) {
    // A refusal shows the character at fault.
    message_line message(display.fresh_line(STDERR_FILENO));
    buffer_wiper const message_wiper(message);
    message.append(program_name);
    append_visible_text(message, failed.action, display.characters);
    if (!failed.path.empty()) {
        message.append(": ");
        append_visible_text(message, failed.path.view(), display.characters);
    }
    message.append(": ");
    append_visible_text(message, failed.reason.view(), display.characters);
    if (failed.key_file_replaced) {
        message.append(replaced_note);
    }
    static_cast<void>(write_all(STDERR_FILENO, message.append("\n").view()));
}

// The arguments are read in order and the first option decides, as GNU tools
// do; -- ends the options, and every argument that is not one, - alone
// among them, is ignored. An option the tool does not know is refused: a
// mistyped one would lead to the prompt, where Enter replaces the stored
// key.
// What the arguments ask for: the help or the version, or the run when it is
// empty, unless one is refused.
struct argument_reading {
    std::string_view help_or_version;
    std::optional<failure> refused;
};

argument_reading read_arguments(std::span<char const *const> arguments) {
    for (std::string_view const argument : arguments) {
        if (argument == "--") {
            break;
        }
        if (argument == "--help" || argument == "-h") {
            return {help_text, std::nullopt};
        }
        if (argument == "--version") {
            return {version_text, std::nullopt};
        }
        if (!argument.empty() && argument.front() == '-' && argument != "-") {
            return {{},
                    make_failure("reading arguments", argument,
                                 "not an option; see mk-vpn-key --help")};
        }
    }
    return {};
}

// A run that the kernel marks secure, as set-user-ID, set-group-ID or with
// file capabilities, has rights that its caller lacks, and HOME and the
// standard streams are the caller's to choose: such a run could put a key
// file wherever its rights reach.
std::optional<failure> refuse_secure_execution() {
    if (getauxval(AT_SECURE) != 0) {
        return make_failure("checking how it was started", "",
                            "it runs set-user-ID, set-group-ID or with file capabilities, where "
                            "HOME cannot be trusted");
    }
    return std::nullopt;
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
        reason_text reason("home directory is longer than ");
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

// What is known of the whole input line, of which the key keeps the start.
struct line_size {
    std::size_t bytes = 0;
    // Where a count of characters says more than one of bytes, that count.
    std::size_t characters = 0;
    // Whether a place in the line may be told in characters: where they are
    // counted, and in a line of ASCII, whose bytes are its characters in
    // every locale.
    bool characters_counted = true;
    // Of a packet that one read could not take whole, its length: its line is
    // at least the bytes read.
    std::size_t cut_packet_size = 0;
};

// The whole first line of standard input, read as its kind allows, and
// nothing after it. A last line without its newline still counts, but from a
// pipe or a file only. Of a line too long to be a key, key keeps the start and
// size tells what is known of the rest.
std::optional<failure> read_key(display_state &display, key_text &key, line_size &size) {
    auto const input = describe_input(STDIN_FILENO);
    input_line line;
    buffer_wiper const line_wiper(line);
    int const error = read_input_line(STDIN_FILENO, input, line);
    // An echoed carriage return moves the cursor back, not down.
    bool const echoed_newline = input.terminal && line.ended_by_newline &&
                                !line.ended_without_line_break && echoed_line_break(STDIN_FILENO);
    display.line_left_open = input.terminal ? !echoed_newline : display.output_is_terminal;
    if (error != 0) {
        return make_system_failure("reading key", "standard input", error);
    }
    if (line.hung_up) {
        return make_failure("reading key", "standard input", "the terminal was hung up");
    }
    if (line.over_limit) {
        reason_text reason("no end of line in the first ");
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
    size.bytes = line.size;
    // Characters are what a user counts, where the terminal shows them as such.
    if (display.characters == character_set::utf8) {
        size.characters = line.utf8.characters_unless_ascii();
    }
    size.characters_counted = size.characters != 0 || !line.utf8.beyond_ascii;
    size.cut_packet_size = line.cut_packet_size;
    return std::nullopt;
}

// The character as the user typed it, as it looks, and, where its count
// differs from the byte's, the byte. Where characters cannot be counted, as
// in another locale or a line that is not well-formed UTF-8, the byte alone.
template <std::size_t capacity>
fixed_text<capacity> &append_position(fixed_text<capacity> &reason, std::string_view key,
                                      std::size_t byte_position, bool characters_counted) {
    auto const shown = show_byte(static_cast<unsigned char>(key[byte_position - 1]));
    if (!characters_counted) {
        reason.append("byte ").append_number(byte_position).append(" ('");
        return reason.append(shown.view()).append("')");
    }
    auto const character = count_characters(std::string_view(key.data(), byte_position - 1)) + 1;
    reason.append("character ").append_number(character).append(" ('");
    reason.append(shown.view()).append("'");
    if (character != byte_position) {
        reason.append(", byte ").append_number(byte_position);
    }
    return reason.append(")");
}

// Only what is known: of a packet cut short, that the key is at least what
// was read.
template <std::size_t capacity>
void append_too_long(fixed_text<capacity> &reason, line_size const &size) {
    reason.append("the key is ");
    if (size.cut_packet_size != 0) {
        reason.append("at least ")
            .append_number(size.bytes)
            .append(" bytes (the packet is ")
            .append_number(size.cut_packet_size)
            .append("), longer than ")
            .append_number(longest_key);
    } else if (size.characters != 0) {
        reason.append_number(size.characters)
            .append(" characters, ")
            .append_number(size.bytes)
            .append(" bytes; at most ")
            .append_number(longest_key)
            .append(" bytes fit");
    } else {
        reason.append_number(size.bytes).append(" bytes, longer than ").append_number(longest_key);
    }
    reason.append("; use a shorter key");
}

std::optional<failure> refuse_key(std::string_view key, line_size const &size) {
    auto const verdict = check_key(key);
    reason_text reason;
    buffer_wiper const reason_wiper(reason);
    switch (verdict.problem) {
    case key_problem::none:
        return std::nullopt;
    case key_problem::too_long:
        append_too_long(reason, size);
        return make_failure("refusing key", "", reason.view());
    case key_problem::nul_byte:
        append_position(reason, key, verdict.position, size.characters_counted)
            .append(" is a NUL byte");
        break;
    case key_problem::scrambles_to_zero:
        append_position(reason, key, verdict.position, size.characters_counted)
            .append(" scrambles to a zero byte, which would cut the key file short");
        break;
    case key_problem::scrambles_to_newline:
        append_position(reason, key, verdict.position, size.characters_counted)
            .append(" scrambles to a newline, which would cut the reading short");
        break;
    }
    // Every position carries all but three byte values.
    reason.append("; use another character there");
    return make_failure("refusing key", "", reason.view());
}

std::optional<failure> show_read_back(display_state &display, int directory,
                                      key_file_paths const &paths, written_file const &written,
                                      std::string_view key) {
    std::array<char, read_back_limit> file_bytes{};
    buffer_wiper const file_bytes_wiper(file_bytes);
    std::size_t size = 0;
    if (auto failed = read_key_file(directory, paths, written, file_bytes, size)) {
        return failed;
    }
    auto back = read_key_file_content(std::span(file_bytes).first(size));
    buffer_wiper const back_wiper(back);
    if (auto failed = print_line(display, read_label, back.scrambled_text(),
                                 content_kind::scrambled_bytes, "<\n")) {
        return failed;
    }
    if (auto failed = print_line(display, restored_label, back.restored_text(), content_kind::text,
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

// The key asked for, stored scrambled, read back and shown.
std::optional<failure> run_round_trip(display_state &display) {
    std::optional<key_file_paths> paths;
    if (auto failed = find_key_file(paths)) {
        return failed;
    }
    // Made before the prompt, so that a home directory the user cannot
    // write fails before a key is typed.
    file_descriptor directory;
    directory_warnings warnings;
    if (auto failed = open_settings_directory(*paths, directory, warnings)) {
        return failed;
    }
    for (auto const &warning : warnings.named()) {
        report(display, warning);
    }
    if (auto failed = print(prompt)) {
        return failed;
    }
    key_text key;
    buffer_wiper const key_wiper(key);
    line_size size;
    if (auto failed = read_key(display, key, size)) {
        return failed;
    }
    if (auto failed = refuse_key(key.view(), size)) {
        return failed;
    }
    if (auto failed = print_line(display, typed_label, key.view(), content_kind::text, "<\n")) {
        return failed;
    }
    auto content = make_key_file_content(key.view());
    buffer_wiper const content_wiper(content);
    written_file written;
    if (auto failed = replace_key_file(directory.get(), *paths, content.text(), written)) {
        return failed;
    }
    auto failed = show_read_back(display, directory.get(), *paths, written, key.view());
    if (failed) {
        failed->key_file_replaced = true;
    }
    return failed;
}

int run(std::span<char const *const> arguments) {
    display_state display;
    // A closed pipe on standard output, and a write past the file-size limit,
    // are reported like any other write error instead of killing the tool.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    handle_ending_signals(interrupted_after_replacing);
    // Answered before anything is opened, read or made: asking for help
    // must never cost a key.
    auto const reading = read_arguments(arguments);
    if (reading.refused) {
        report(display, *reading.refused);
        return EXIT_FAILURE;
    }
    if (!reading.help_or_version.empty()) {
        if (auto failed = print(reading.help_or_version)) {
            report(display, *failed);
            return EXIT_FAILURE;
        }
        return EXIT_SUCCESS;
    }
    if (auto failed = refuse_secure_execution()) {
        report(display, *failed);
        return EXIT_FAILURE;
    }
    if (auto failed = protect_memory()) {
        report(display, *failed);
        return EXIT_FAILURE;
    }
    if (auto failed = check_standard_streams()) {
        report(display, *failed);
        return EXIT_FAILURE;
    }
    if (auto failed = run_round_trip(display)) {
        buffer_wiper const failure_wiper(*failed);
        report(display, *failed);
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
