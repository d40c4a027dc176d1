// SPDX-License-Identifier: MIT
// The tool on a pseudo-terminal: what the screen shows, under any locale and
// in any mode, and what is left of the typing for the next reader.

#include "derived_keys.hpp"
#include "prerequisites.hpp"
#include "program_output.hpp"
#include "table_rows.hpp"
#include "terminal_runner.hpp"
#include "tool_test.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace mk_vpn_key::testing {
namespace {

// What a terminal shows of output: its line discipline turns "\n" into "\r\n".
std::string on_terminal(std::string_view output) {
    return replace_all(std::string(output), "\n", "\r\n");
}

// The lines that a run which stores key shows after the typing, at a terminal.
std::string stored_lines(std::string const &key) {
    return echo_line(key) + read_back_lines(shown_by_cat(expected_content(key).substr(0, 24)), key);
}

// What to type at a terminal so that the tool reads the key's bytes: each
// control character is quoted with Ctrl-V, so that none interrupts the tool
// or edits the line.
std::string typed_literally(std::string_view key) {
    std::string typed;
    for (auto const character : key) {
        auto const byte = static_cast<unsigned char>(character);
        if (byte < 0x20 || byte == 0x7F) {
            typed.push_back('\x16');
        }
        typed.push_back(character);
    }
    return typed;
}

// On a terminal the prompt must be on the screen before the user types.
TEST_F(tool_test, prompt_stands_on_the_terminal_before_typing) {
    auto const key = storable_key("typed");
    auto const screen = run_tool_on_terminal(home, prompt, key + "\n");
    EXPECT_EQ(screen.shown_before_typing, prompt);
    EXPECT_EQ(screen.shown_after_typing, on_terminal(key + "\n" + stored_lines(key)));
    EXPECT_EQ(screen.exit_status, 0);
    expect_key_file_holds(key);
}

// At a terminal every byte that it would act on is shown in visible form:
// in the key file's content everything outside printable ASCII; in the key as
// typed and restored, under a UTF-8 locale, everything but the characters
// known to show as themselves, and under any other locale every byte outside
// printable ASCII.
struct shown_case {
    char const *name;
    std::string key;
    std::string shown_key; // empty: as cat -vT shows it
    std::vector<std::string> environment = {"LANG=C.UTF-8"};
};

class terminal_display : public tool_test, public ::testing::WithParamInterface<shown_case> {};

TEST_P(terminal_display, shows_what_the_terminal_would_act_on_in_visible_form) {
    auto const &row = GetParam();
    ASSERT_FALSE(row.key.empty()) << "no key scrambles to these bytes";
    auto const shown_key = row.shown_key.empty() ? shown_by_cat(row.key) : row.shown_key;
    auto const content = expected_content(row.key).substr(0, 24);
    terminal_options terminal;
    terminal.environment = row.environment;
    auto const screen =
        run_tool_on_terminal(home, prompt, typed_literally(row.key) + "\n", terminal);
    auto const expected =
        on_terminal(echo_line(shown_key) + read_back_lines(shown_by_cat(content), shown_key));
    // Before the tool's lines stands the terminal's own echo of the typing.
    auto const shown = screen.shown_after_typing;
    ASSERT_GE(shown.size(), expected.size());
    EXPECT_EQ(shown.substr(shown.size() - expected.size()), expected);
    EXPECT_EQ(screen.exit_status, 0);
    EXPECT_EQ(screen.left_for_next_reader, 0);
    expect_key_file_holds(row.key);
}

// A terminal not in UTF-8 mode takes 0x9B, in U+00DB, for a control sequence
// introducer: this key would clear its screen and turn the text red.
std::string const csi_in_utf8 = storable_key("ab\xC3\x9B"
                                             "2J\xC3\x9B"
                                             "31mRED");
std::string const c1_key = storable_key("\xC2\x9B"
                                        "x");
std::string const invalid_key = storable_key("\xFF"
                                             "x");
std::string const text_key = storable_key("\xC3\xA9t\xC3\xA9");
std::string const umlaut_and_sharp_s = storable_key("\xC3\xBC\xC3\x9F");
// On a base that composes with none of them.
std::string const two_marks = storable_key("x\xCC\x81\xCC\x82");
std::string const three_marks = storable_key("x\xCC\x81\xCC\x82\xCC\x83");

// A row of text that the key file carries as it is, after as many 'k' as that
// takes, and shown as shown after them.
shown_case carried_as_it_is(char const *name, std::string_view text, std::string_view shown) {
    for (std::string filler; filler.size() < 8; filler.push_back('k')) {
        auto const key = filler + std::string(text);
        if (storable_key(key) == key) {
            return {name, key, filler + std::string(shown)};
        }
    }
    return {name, "", ""};
}

// A row of right-to-left text, shown as typed or with its right-to-left
// characters, all that it holds outside ASCII, in notation. Where the build's
// scrambler key cannot carry the text, its digits, Latin letters, brackets and
// terminators are turned to others of their kind, which the display's rule
// judges alike, until it can.
shown_case right_to_left(char const *name, std::string_view text, bool as_typed) {
    constexpr std::array<std::string_view, 5> kinds{"0123456789", "abcdefghijklmnopqrstuvwxyz",
                                                    "([{", ")]}", "#$%"};
    for (std::size_t turn = 0; turn < 10; ++turn) {
        std::string key(text);
        for (auto &character : key) {
            auto const *const kind = std::find_if(kinds.begin(), kinds.end(), [&](auto one) {
                return one.find(character) != std::string_view::npos;
            });
            if (kind != kinds.end()) {
                character = (*kind)[(kind->find(character) + turn) % kind->size()];
            }
        }
        if (storable_key(key) == key) {
            return {name, key, as_typed ? key : ""};
        }
    }
    return {name, "", ""};
}

INSTANTIATE_TEST_SUITE_P(
    table, terminal_display,
    ::testing::Values(
        shown_case{"scrambles_to_terminal_reset", key_scrambling_to("\033c"), ""},
        shown_case{"scrambles_to_device_query", key_scrambling_to("\x1B[c"), ""},
        shown_case{"scrambles_to_backspace_tab_and_return", key_scrambling_to("\b\t\r"), ""},
        shown_case{"scrambles_to_c1_control", key_scrambling_to("\x9B"), ""},
        shown_case{"escape_in_key", storable_key("\x1B[2J"), ""},
        shown_case{"c1_control_in_key", c1_key, "M-BM-^[" + c1_key.substr(2)},
        shown_case{"invalid_utf8_in_key", invalid_key, "M-^?" + invalid_key.substr(1)},
        shown_case{"utf8_text_as_typed", text_key, text_key},
        shown_case{"umlaut_and_sharp_s_as_typed", umlaut_and_sharp_s, umlaut_and_sharp_s},
        // Under any locale but a UTF-8 one, no byte at or above 0x80 goes raw.
        shown_case{"lang_c", csi_in_utf8, "", {"LANG=C"}},
        shown_case{"lc_all_posix", csi_in_utf8, "", {"LC_ALL=POSIX"}},
        shown_case{"lc_all_c_over_a_utf8_lang", csi_in_utf8, "", {"LANG=C.UTF-8", "LC_ALL=C"}},
        shown_case{"no_locale_set", text_key, "", {}},
        // Characters that do not show as themselves go byte by byte in notation.
        shown_case{"bidirectional_embeddings_and_overrides",
                   storable_key("\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE"
                                "x"),
                   ""},
        shown_case{"bidirectional_isolates",
                   storable_key("\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9"
                                "x"),
                   ""},
        shown_case{"bidirectional_marks",
                   storable_key("\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C"
                                "x"),
                   ""},
        shown_case{"pay_right_to_left_override_final",
                   storable_key("pay\xE2\x80\xAE"
                                "lanif"),
                   ""},
        shown_case{"zero_width_space_byte_order_mark_soft_hyphen",
                   storable_key("a\xE2\x80\x8B\xEF\xBB\xBF\xC2\xAD"), ""},
        shown_case{"line_and_paragraph_separators",
                   storable_key("\xE2\x80\xA8\xE2\x80\xA9"
                                "x"),
                   ""},
        shown_case{"tag_characters",
                   storable_key("\xF3\xA0\x80\x81\xF3\xA0\x81\x81"
                                "x"),
                   ""},
        shown_case{"noncharacters", "\xEF\xB7\x90\xEF\xBF\xBE\xF4\x8F\xBF\xBF", ""},
        // Each of these, raw, looks like abc.
        shown_case{"variation_selector_16", storable_key("abc\xEF\xB8\x8F"), ""},
        shown_case{"supplementary_variation_selector", storable_key("abc\xF3\xA0\x84\x80"), ""},
        shown_case{"unassigned_default_ignorable", storable_key("abc\xE2\x81\xA5"), ""},
        shown_case{"hangul_filler", storable_key("abc\xE3\x85\xA4"), ""},
        shown_case{"hangul_choseong_filler", storable_key("abc\xE1\x85\x9F"), ""},
        shown_case{"combining_grapheme_joiner", storable_key("abc\xCD\x8F"), ""},
        // A first combining mark would merge with the tool's own '>'.
        shown_case{"first_combining_mark",
                   storable_key("\xE2\x83\xA5"
                                "abc"),
                   ""},
        shown_case{"first_combining_long_solidus_overlay",
                   storable_key("\xCC\xB8"
                                "abc"),
                   ""},
        // Only the canonical composed form (NFC) of a text is shown as typed:
        // each pair side by side is one text twice, in two spellings.
        carried_as_it_is("precomposed_e_acute_and_e_with_a_combining_acute",
                         "caf\xC3\xA9 cafe\xCC\x81", "caf\xC3\xA9 cafeM-LM-^A"),
        carried_as_it_is("kelvin_and_angstrom_signs", "K\xE2\x84\xAA \xC3\x85\xE2\x84\xAB",
                         "KM-bM-^DM-* \xC3\x85M-bM-^DM-+"),
        carried_as_it_is("marks_composing_past_each_other_in_either_order",
                         "a\xCC\xA3\xCC\x82 a\xCC\x82\xCC\xA3", "aM-LM-#M-LM-^B aM-LM-^BM-LM-#"),
        carried_as_it_is("mark_past_a_lower_class_and_after_a_precomposed_letter",
                         "a\xCC\x96\xCC\x81 \xC3\xA1\xCC\xA3", "aM-LM-^VM-LM-^A \xC3\xA1M-LM-#"),
        carried_as_it_is("compatibility_ideograph_its_twin_and_a_unified_one",
                         "\xEF\xA4\x80 \xE8\xB1\x88 \xEF\xA8\x8E",
                         "M-oM-$M-^@ \xE8\xB1\x88 \xEF\xA8\x8E"),
        // A terminal draws two marks on a character, and no more.
        shown_case{"two_combining_marks_as_typed", two_marks, two_marks},
        shown_case{"third_combining_mark_in_notation", three_marks,
                   three_marks.substr(0, 5) + "M-LM-^C"},
        // Each of these, raw, looks like ab, a b or a  b.
        shown_case{"spaces_and_the_braille_blank",
                   storable_key("a\xC2\xA0\xE2\x80\x87\xE2\x80\xAF\xE3\x80\x80\xE2\xA0\x80"
                                "b"),
                   ""},
        shown_case{"private_use_character",
                   storable_key("a\xEE\x80\x80"
                                "b"),
                   ""},
        // Hangul jamo join only in Hangul's own order.
        carried_as_it_is("syllable_its_jamo_and_an_old_vowel",
                         "\xEA\xB0\x80 \xE1\x84\x80\xE1\x85\xA1 \xE1\x84\x80\xE1\x85\xB6",
                         "\xEA\xB0\x80 \xE1\x84\x80M-aM-^EM-! \xE1\x84\x80\xE1\x85\xB6"),
        carried_as_it_is(
            "last_modern_final_and_old_finals_after_a_syllable",
            "\xEA\xB0\x80\xE1\x87\x82 \xEA\xB0\x80\xE1\x87\x83 \xEA\xB0\x80\xE1\x86\xA7",
            "\xEA\xB0\x80M-aM-^GM-^B \xEA\xB0\x80\xE1\x87\x83 \xEA\xB0\x80\xE1\x86\xA7"),
        carried_as_it_is("old_leading_consonant_and_a_final_after_a_closed_syllable",
                         "\xE1\x84\x93\xE1\x85\xA1 \xEA\xB0\x81\xE1\x86\xA8",
                         "\xE1\x84\x93\xE1\x85\xA1 \xEA\xB0\x81\xE1\x86\xA8"),
        shown_case{"vowel_first",
                   storable_key("\xE1\x85\xA1"
                                "abc"),
                   ""},
        shown_case{"final_after_a_letter", storable_key("a\xE1\x86\xA8"), ""},
        // Right-to-left text is shown as typed only where a terminal that
        // reorders it draws no other text alike. Each group side by side is
        // of keys that such a terminal draws alike when all are shown as
        // typed: one is, the others are in notation.
        right_to_left("right_to_left_word_and_number", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 123",
                      true),
        right_to_left("number_before_the_word", "123 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", false),
        right_to_left("digit_before_the_word_and_the_rest_after",
                      "1\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 23", false),
        right_to_left("two_digits_before_the_word_and_one_after",
                      "12\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 3", false),
        right_to_left("letter_then_digit",
                      "\xD7\x90"
                      "1",
                      true),
        right_to_left("digit_then_letter", "1\xD7\x90", false),
        right_to_left("letter_bracket_digit", "\xD7\x90(1", true),
        right_to_left("digit_bracket_letter", "1)\xD7\x90", false),
        right_to_left("letters_then_a_letter_in_brackets", "\xD7\x90\xD7\x91(\xD7\x92)", true),
        right_to_left("letter_in_brackets_then_letters", "(\xD7\x92)\xD7\x90\xD7\x91", false),
        right_to_left("latin_word_before_the_word", "hello \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
                      false),
        right_to_left("terminator_next_to_a_digit", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D#1", false),
        right_to_left("word_in_brackets", "(\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D)", false),
        right_to_left("arabic_indic_digits", "\xD9\xA1\xD9\xA2\xD9\xA3", false)),
    row_name<shown_case>);

struct over_long_case {
    char const *name;
    tcflag_t local_modes_off;
    std::string echo_after_line; // of the line, after it
};

class over_long_line : public tool_test, public ::testing::WithParamInterface<over_long_case> {};

// A line longer than any key is taken whole, in either mode: none of it is
// left for the shell to read and run.
TEST_P(over_long_line, over_long_typed_line_leaves_nothing_for_the_next_reader) {
    auto const &row = GetParam();
    std::string const line = "123456789012345678901234touch PWNED";
    // After the echoed line break, or on a fresh line.
    auto const message = on_terminal(
        "\nmk-vpn-key: refusing key: the key is 35 bytes, longer than 23; use a shorter key\n");
    terminal_options terminal;
    terminal.local_modes_off = row.local_modes_off;
    auto const screen = run_tool_on_terminal(home, prompt, line + "\n", terminal);
    EXPECT_EQ(screen.shown_after_typing, line + row.echo_after_line + message);
    EXPECT_EQ(screen.exit_status, 1);
    EXPECT_EQ(screen.left_for_next_reader, 0);
}

INSTANTIATE_TEST_SUITE_P(table, over_long_line,
                         ::testing::Values(over_long_case{"canonical", 0, ""},
                                           over_long_case{"non_canonical", ICANON, "^J"}),
                         row_name<over_long_case>);

// In typed and shown, {key} stands for the key and {stored} for the lines
// that storing it shows.
struct end_case {
    char const *name;
    std::string typed;
    std::string shown;
    int exit_status;
    tcflag_t input_modes_off = 0;
};

class input_end : public tool_test, public ::testing::WithParamInterface<end_case> {};

// Ctrl-D in canonical mode ends the input on an empty line; after a key the
// first one only hands over what is typed, and the second ends it. Neither is
// left for the next reader. Only Enter stores a key: a line that only the end
// of input ends is refused, and the old key file kept. Where the terminal
// passes carriage returns through, the line that Enter ended reaches the tool
// with Ctrl-D, the carriage return at its end.
// Input that ends without a newline leaves the cursor on the prompt's line:
// what follows starts on a fresh one.
TEST_P(input_end, end_of_input_at_a_terminal_starts_a_fresh_line) {
    auto const &row = GetParam();
    auto const key = storable_key("abc");
    auto const stored = stored_lines(key);
    auto const placed = [&](std::string const &text) {
        return replace_all(replace_all(text, "{key}", key), "{stored}", stored);
    };
    plant_old_key_file(paths());
    terminal_options terminal;
    terminal.input_modes_off = row.input_modes_off;
    auto const screen = run_tool_on_terminal(home, prompt, placed(row.typed), terminal);
    EXPECT_EQ(screen.shown_after_typing, on_terminal(placed(row.shown)));
    EXPECT_EQ(screen.exit_status, row.exit_status);
    EXPECT_EQ(screen.left_for_next_reader, 0);
    if (row.exit_status == 0) {
        expect_key_file_holds(key);
    } else {
        EXPECT_EQ(read_file(key_file), old_key_content);
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, input_end,
    ::testing::Values(
        end_case{"at_the_prompt", "\x04",
                 "\nmk-vpn-key: reading key: standard input: end of input\n", 1},
        end_case{"after_a_key", "{key}\x04\x04",
                 "{key}\nmk-vpn-key: reading key: standard input: the line was not ended "
                 "with Enter; the key file was not changed\n",
                 1},
        end_case{"after_enter_without_icrnl", "{key}\r\x04", "{key}^M\n{stored}", 0, ICRNL}),
    row_name<end_case>);

// The terminal's modes for a case, as stty sets them.
terminal_options non_canonical(cc_t minimum, cc_t time) {
    terminal_options terminal;
    terminal.local_modes_off = ICANON;
    terminal.minimum = minimum;
    terminal.time = time;
    return terminal;
}

terminal_options without(tcflag_t local_modes) {
    terminal_options terminal;
    terminal.local_modes_off = local_modes;
    return terminal;
}

terminal_options set_in_the_pause(terminal_options terminal) {
    terminal.modes_set_in_the_pause = true;
    return terminal;
}

terminal_options non_blocking(terminal_options terminal) {
    terminal.non_blocking = true;
    return terminal;
}

// How the terminal shows the typed newline: as ^J, after which the tool's
// lines start on a fresh line, as a line break, or not at all.
enum class newline_echo { caret_j, line_break, none };

// In every mode, and in a mode changed while the tool waits, the key is all
// that is typed before the newline, with a pause in the typing, and nothing
// of it is left for the shell; no mode holds the tool, and none makes it spin.
// stty -icanon min 0 time 5 gives a read of 0 bytes in the pause; min 5 time
// 0 makes poll wait for five bytes. Where the terminal does not echo the
// newline as a line break, the tool's lines start on a fresh line.
struct mode_case {
    char const *name;
    terminal_options terminal;
    newline_echo echo;
};

class terminal_mode : public tool_test, public ::testing::WithParamInterface<mode_case> {};

TEST_P(terminal_mode, neither_cuts_the_key_nor_glues_the_lines) {
    auto const &row = GetParam();
    auto const key = storable_key("secretkey");
    auto const lines = stored_lines(key);
    auto const typing = row.echo == newline_echo::caret_j      ? key + "^J\n"
                        : row.echo == newline_echo::line_break ? key + "\n"
                                                               : "\n";
    auto terminal = row.terminal;
    terminal.typed_after_pause = key.substr(3) + "\n";
    auto const screen = run_tool_on_terminal(home, prompt, key.substr(0, 3), terminal);
    EXPECT_EQ(screen.shown_after_typing, on_terminal(typing + lines));
    EXPECT_EQ(screen.exit_status, 0);
    EXPECT_EQ(screen.left_for_next_reader, 0);
    expect_key_file_holds(key);
}

INSTANTIATE_TEST_SUITE_P(
    table, terminal_mode,
    ::testing::Values(
        mode_case{"non_canonical_min_1_time_0", non_canonical(1, 0), newline_echo::caret_j},
        mode_case{"non_canonical_min_5_time_0", non_canonical(5, 0), newline_echo::caret_j},
        mode_case{"non_canonical_min_0_time_5", non_canonical(0, 5), newline_echo::caret_j},
        mode_case{"non_canonical_min_5_time_1", non_canonical(5, 1), newline_echo::caret_j},
        mode_case{"switched_to_min_0_while_waiting", set_in_the_pause(non_canonical(0, 0)),
                  newline_echo::caret_j},
        mode_case{"no_echo", without(ECHO), newline_echo::none},
        mode_case{"non_blocking", non_blocking({}), newline_echo::line_break},
        mode_case{"non_blocking_non_canonical_min_0_time_0", non_blocking(non_canonical(0, 0)),
                  newline_echo::caret_j}),
    row_name<mode_case>);

terminal_options with_minimum_raised_in_the_pause(terminal_options terminal, cc_t minimum) {
    terminal.minimum_set_in_the_pause = minimum;
    return terminal;
}

struct short_line_case {
    char const *name = "";
    terminal_options terminal;
};

class short_line : public tool_test, public ::testing::WithParamInterface<short_line_case> {};

// A line shorter than MIN, with a pause while typing it, where poll would
// wait for MIN bytes: at a non-blocking terminal, and after MIN is raised
// while the tool waits. The tool sleeps while it waits, and takes the line.
TEST_P(short_line, line_shorter_than_min_is_read) {
    auto const &row = GetParam();
    auto const key = storable_key("ab");
    auto const lines = stored_lines(key);
    auto terminal = row.terminal;
    terminal.typed_after_pause = "\n";
    auto const screen = run_tool_on_terminal(home, prompt, key, terminal);
    auto shown = key + "^J\n";
    shown.append(lines);
    EXPECT_EQ(screen.shown_after_typing, on_terminal(shown));
    EXPECT_EQ(screen.exit_status, 0);
    EXPECT_EQ(screen.left_for_next_reader, 0);
    expect_key_file_holds(key);
}

INSTANTIATE_TEST_SUITE_P(
    table, short_line,
    ::testing::Values(short_line_case{"non_blocking_min_5_time_0",
                                      non_blocking(non_canonical(5, 0))},
                      short_line_case{"min_raised_from_0_to_5_while_waiting",
                                      with_minimum_raised_in_the_pause(non_canonical(0, 0), 5)}),
    row_name<short_line_case>);

struct interrupted_case {
    char const *name;
    terminal_options terminal;
    std::vector<std::string> injection;
};

class interrupted_wait : public tool_test,
                         public ::testing::WithParamInterface<interrupted_case> {};

// A wait at a non-canonical terminal, or the one-byte read itself, cut short
// by a signal only reads again.
TEST_P(interrupted_wait, interrupted_wait_at_a_terminal_reads_again) {
    SKIP_UNLESS(strace);
    auto const &row = GetParam();
    auto const key = storable_key("secretkey");
    auto terminal = row.terminal;
    terminal.wrapper = {"/usr/bin/strace", "-o", "/dev/null"};
    terminal.wrapper.insert(terminal.wrapper.end(), row.injection.begin(), row.injection.end());
    terminal.wrapper.emplace_back("--");
    terminal.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    terminal.typed_after_pause = key.substr(3) + "\n";
    auto const screen = run_tool_on_terminal(home, prompt, key.substr(0, 3), terminal);
    EXPECT_EQ(screen.exit_status, 0);
    expect_key_file_holds(key);
}

INSTANTIATE_TEST_SUITE_P(
    table, interrupted_wait,
    ::testing::Values(
        // The first poll asks whether the terminal is hung up; the second waits.
        interrupted_case{"wait",
                         non_canonical(0, 0),
                         {"-e", "trace=poll,ppoll", "-e", "inject=poll,ppoll:error=EINTR:when=2"}},
        interrupted_case{
            "read",
            {},
            {"-P", "{terminal}", "-e", "trace=read", "-e", "inject=read:error=EINTR:when=1"}}),
    row_name<interrupted_case>);

struct raw_case {
    char const *name;
    tcflag_t local_modes_off;
    std::string echoed_return;
};

class raw_terminal : public tool_test, public ::testing::WithParamInterface<raw_case> {};

// At a raw terminal Enter sends a carriage return, which ends the line: the
// key is what comes before it, and what is typed after it is left for the
// next reader. The echoed return, as ^M or as itself, leaves the cursor on
// the prompt's line, so the tool's lines start on a fresh one.
TEST_P(raw_terminal, carriage_return_ends_the_line_at_a_raw_terminal) {
    auto const &row = GetParam();
    auto const key = storable_key("abc");
    auto const lines = stored_lines(key);
    terminal_options terminal;
    terminal.raw = true;
    terminal.local_modes_off = row.local_modes_off;
    auto const screen = run_tool_on_terminal(home, prompt, key + "\rdef", terminal);
    // No output processing: the tool's newlines reach the screen as they are.
    auto shown = key + row.echoed_return;
    shown.append("def\n").append(lines);
    EXPECT_EQ(screen.shown_after_typing, shown);
    EXPECT_EQ(screen.exit_status, 0);
    EXPECT_EQ(screen.left_for_next_reader, 3);
    expect_key_file_holds(key);
}

INSTANTIATE_TEST_SUITE_P(table, raw_terminal,
                         ::testing::Values(raw_case{"return_echoed_as_caret_m", 0, "^M"},
                                           raw_case{"return_echoed_as_it_is", ECHOCTL, "\r"}),
                         row_name<raw_case>);

// Where the key file can carry a carriage return.
std::string storable_prefix() {
    std::string prefix = "ab";
    while (!can_store('\r', prefix.size())) {
        prefix.push_back('b');
    }
    return storable_key(prefix);
}

// In typed and key, {prefix} stands for storable_prefix(), {with_return} for
// a key that holds a carriage return after it, and {rest_of_with_return} for
// what follows that return in it.
struct line_case {
    char const *name;
    std::string typed;
    std::string key;
    int left_for_next_reader;
    terminal_options terminal = {};
};

class canonical_line : public tool_test, public ::testing::WithParamInterface<line_case> {};

// In canonical mode the terminal hands over one typed line, ended by one
// Enter, whole: the key is what comes before its first line end, a newline,
// a carriage return where the terminal passes it through, or the
// terminal's own end-of-line character; the rest of that line is taken too,
// so that none is left for the shell, and a later line stays for the next
// reader. A carriage return quoted with Ctrl-V, where the terminal turns
// Enter's into a newline, is part of the key.
TEST_P(canonical_line, one_typed_line_at_a_canonical_terminal_is_taken_whole) {
    auto const &row = GetParam();
    auto const prefix = storable_prefix();
    auto const with_return = storable_key(prefix + "\rcd");
    auto const placed = [&](std::string const &text) {
        return replace_all(replace_all(replace_all(text, "{with_return}", with_return),
                                       "{rest_of_with_return}",
                                       with_return.substr(prefix.size() + 1)),
                           "{prefix}", prefix);
    };
    auto const screen = run_tool_on_terminal(home, prompt, placed(row.typed), row.terminal);
    EXPECT_EQ(screen.exit_status, 0);
    EXPECT_EQ(screen.left_for_next_reader, row.left_for_next_reader);
    expect_key_file_holds(placed(row.key));
}

terminal_options without_icrnl() {
    terminal_options terminal;
    terminal.input_modes_off = ICRNL;
    return terminal;
}

terminal_options with_end_of_line(char character) {
    terminal_options terminal;
    terminal.end_of_line = character;
    return terminal;
}

INSTANTIATE_TEST_SUITE_P(
    table, canonical_line,
    ::testing::Values(
        line_case{"quoted_carriage_return", "{prefix}\x16\r{rest_of_with_return}\n",
                  "{with_return}", 0},
        line_case{"quoted_newline", "{prefix}\x16\necho LEFT-FOR-THE-SHELL\n", "{prefix}", 0},
        line_case{"quoted_newline_then_a_later_line", "{prefix}\x16\nrest\nnext\n", "{prefix}", 5},
        line_case{"carriage_return_without_icrnl_inside_the_line", "{prefix}\rcd\n", "{prefix}", 0,
                  without_icrnl()},
        line_case{"end_of_line_character", "{prefix}\x18next\n", "{prefix}", 5,
                  with_end_of_line('\x18')}),
    row_name<line_case>);

// A terminal hung up before the newline, in either mode, fails the run at
// once, and the old key file stays as it was. A tool that took the hang-up in
// non-canonical mode for "nothing yet" would spin and never end.
struct hang_up_case {
    char const *name;
    terminal_options terminal;
};

class terminal_hang_up : public tool_test, public ::testing::WithParamInterface<hang_up_case> {};

TEST_P(terminal_hang_up, before_the_newline_fails_and_keeps_the_old_key_file) {
    auto const &row = GetParam();
    plant_old_key_file(paths());
    auto const before = snapshot(scratch.path());
    auto terminal = row.terminal;
    terminal.hung_up_in_the_pause = true;
    auto const screen = run_tool_on_terminal(home, prompt, "sec", terminal);
    EXPECT_EQ(screen.standard_error,
              "mk-vpn-key: reading key: standard input: the terminal was hung up\n");
    EXPECT_EQ(screen.exit_status, 1);
    EXPECT_EQ(snapshot(scratch.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    table, terminal_hang_up,
    ::testing::Values(hang_up_case{"canonical", {}},
                      hang_up_case{"non_canonical_min_1_time_0", non_canonical(1, 0)},
                      hang_up_case{"non_canonical_min_0_time_0", non_canonical(0, 0)}),
    row_name<hang_up_case>);

// In shown, {stored} stands for the lines that storing the key shows.
struct piped_case {
    char const *name;
    bool key_piped; // else nothing is
    std::string shown;
    int exit_status;
};

class piped_to_terminal : public tool_test, public ::testing::WithParamInterface<piped_case> {};

// Piped input with a terminal as output: nothing echoes a newline after the
// prompt, so what follows it starts on a fresh line.
TEST_P(piped_to_terminal, piped_input_at_a_terminal_starts_a_fresh_line) {
    auto const &row = GetParam();
    auto const key = storable_key("piped");
    auto const stored = stored_lines(key);
    terminal_options terminal;
    terminal.piped_input = row.key_piped ? key + "\n" : "";
    auto const screen = run_tool_on_terminal(home, prompt, "", terminal);
    EXPECT_EQ(screen.shown_before_typing + screen.shown_after_typing,
              on_terminal(std::string(prompt) + replace_all(row.shown, "{stored}", stored)));
    EXPECT_EQ(screen.exit_status, row.exit_status);
}

INSTANTIATE_TEST_SUITE_P(
    table, piped_to_terminal,
    ::testing::Values(piped_case{"key", true, "\n{stored}", 0},
                      piped_case{"message", false,
                                 "\nmk-vpn-key: reading key: standard input: end of input\n", 1}),
    row_name<piped_case>);

} // namespace
} // namespace mk_vpn_key::testing
