// SPDX-License-Identifier: MIT
// The key file reader that mk-vpn-key(5) prints, built from the page with this
// build's scrambler key: it gives back exactly the key of every file that the
// built tool wrote, and what the page says of files that the tool never
// writes. The page's example is held to the default scrambler key.

#include "derived_keys.hpp"
#include "file_system.hpp"
#include "fixed_keys.hpp"
#include "table_rows.hpp"
#include "tool_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

namespace mk_vpn_key::testing {
namespace {

constexpr std::size_t longest_key_bytes = 23;

run_result run_reader(std::string const &key_file) {
    run_options options;
    options.program = MK_VPN_KEY_READER;
    options.arguments = {key_file};
    return run_tool(options);
}

// The reader is built unless no C compiler was found, which its build step
// reports.
template <typename Base> class needs_reader : public Base {
  protected:
    void SetUp() override {
        if (!program_exists(MK_VPN_KEY_READER)) {
            GTEST_SKIP() << "skipped: no C compiler built the reader";
        }
    }
};

void expect_reader_restores(std::string const &key_file, std::string_view key) {
    auto const result = run_reader(key_file);
    EXPECT_EQ(result.standard_output, std::string(key) + "\n");
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 0);
}

// At every position, the character one step from a refused one: from the
// scrambler key's own character, which scrambles to a zero byte, or from its
// newline partner, which scrambles to a newline.
std::string next_to_refused(char partner, int step) {
    std::string key;
    for (std::size_t position = 0; position < longest_key_bytes; ++position) {
        auto const refused = static_cast<unsigned char>(scrambler_character(position) ^ partner);
        key.push_back(static_cast<char>(refused + step));
    }
    return key;
}

struct written_case {
    char const *name;
    std::string key;
};

class key_file_written_by_the_tool : public needs_reader<::testing::TestWithParam<written_case>> {};

TEST_P(key_file_written_by_the_tool, gives_back_the_typed_key) {
    auto const &row = GetParam();
    scratch_directory const scratch;
    auto const home = scratch.path() + "/home";
    make_directory(home, 0755);
    run_options options;
    options.home = home;
    options.input = row.key + "\n";
    auto const written = run_tool(options);
    ASSERT_EQ(written.exit_status, 0) << written.standard_error;
    expect_reader_restores(home + "/.zelno/zelnokey.0", row.key);
}

INSTANTIATE_TEST_SUITE_P(
    table, key_file_written_by_the_tool,
    ::testing::Values(written_case{"empty", ""}, written_case{"one_character", storable_key("k")},
                      written_case{"longest", storable_key("abcdefghijklmnopqrstuvw")},
                      written_case{"utf8", storable_key("clé € ключ")},
                      written_case{"after_the_zero_partner", next_to_refused('\0', 1)},
                      written_case{"before_the_zero_partner", next_to_refused('\0', -1)},
                      written_case{"after_the_newline_partner", next_to_refused('\n', 1)},
                      written_case{"before_the_newline_partner", next_to_refused('\n', -1)}),
    row_name<written_case>);

// The key field of a key: the key and zero bytes over the field's width.
std::string key_field(std::string_view key) {
    std::string field(key);
    field.resize(field_width, '\0');
    return field;
}

std::string const short_key = storable_key("abc");
std::string const longest_key = storable_key(std::string(longest_key_bytes, 'x'));
std::string const short_content = expected_content(short_key);

// A key with a character that scrambles to a zero byte, which the tool
// refuses but which a file can hold.
std::string key_with_zero_byte() {
    auto key = short_key;
    key[1] = scrambler_character(1);
    return key;
}

// A newline where the second character of the short key would be.
std::string newline_before_terminator() {
    auto content = short_content;
    content[1] = '\n';
    return content;
}

struct made_case {
    char const *name;
    std::string content;
    std::optional<std::string> key; // none when the file holds no key
};

class key_file_made_by_hand : public needs_reader<::testing::TestWithParam<made_case>> {};

TEST_P(key_file_made_by_hand, is_read_as_the_page_says) {
    auto const &row = GetParam();
    scratch_directory const scratch;
    auto const key_file = scratch.path() + "/zelnokey.0";
    write_file(key_file, row.content, 0600);
    if (row.key) {
        expect_reader_restores(key_file, *row.key);
        return;
    }
    auto const result = run_reader(key_file);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error,
              key_file + ": no key: its terminator is not among the bytes read\n");
    EXPECT_EQ(result.exit_status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    table, key_file_made_by_hand,
    ::testing::Values(
        made_case{"empty", "", std::nullopt},
        made_case{"cut_before_the_terminator", short_content.substr(0, short_key.size()),
                  std::nullopt},
        made_case{"cut_after_the_terminator", short_content.substr(0, short_key.size() + 1),
                  short_key},
        made_case{"more_after_the_26_bytes", short_content + "more\n", short_key},
        made_case{"other_bytes_from_24_on",
                  expected_content(longest_key).substr(0, 24) + std::string(1, '\0') + "\n",
                  longest_key},
        made_case{"terminator_at_24", expected_content(storable_key(std::string(24, 'x'))),
                  std::nullopt},
        made_case{"newline_before_the_terminator", newline_before_terminator(), std::nullopt},
        made_case{"newline_after_the_terminator",
                  short_content.substr(0, short_key.size() + 1) + "\n" + short_content, short_key},
        made_case{"zero_byte_before_the_terminator", scrambled(key_field(key_with_zero_byte())),
                  key_with_zero_byte()}),
    row_name<made_case>);

// Key files written out by hand for this build's scrambler key: the reader
// gives back exactly the keys that the tool accepts.
class key_vector_table : public needs_reader<::testing::TestWithParam<key_vector>> {};

TEST_P(key_vector_table, reader_gives_back_exactly_the_accepted_keys) {
    auto const &row = GetParam();
    scratch_directory const scratch;
    auto const key_file = scratch.path() + "/zelnokey.0";
    write_file(key_file, file_bytes(row), 0600);
    if (row.problem == key_problem::none) {
        expect_reader_restores(key_file, row.key);
    } else {
        EXPECT_NE(run_reader(key_file).standard_output, std::string(row.key) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(table, key_vector_table, ::testing::ValuesIn(key_vectors_of_this_build()),
                         row_name<key_vector>);
// A build with a scrambler key that has no table has only the derived cases.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(key_vector_table);

class key_file_reader : public needs_reader<::testing::Test> {};

TEST_F(key_file_reader, reports_a_file_it_cannot_open) {
    scratch_directory const scratch;
    auto const missing = scratch.path() + "/zelnokey.0";
    auto const result = run_reader(missing);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, missing + ": " + error_text(ENOENT) + "\n");
    EXPECT_EQ(result.exit_status, 1);
}

std::string default_scrambler_key() {
    std::string_view const hex = MK_VPN_KEY_DEFAULT_SCRAMBLER_KEY_HEX;
    std::string key;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        key.push_back(static_cast<char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
    }
    return key;
}

// The lines of the page's source that follow the first one equal to after.
std::string lines_after(std::string const &page, std::string_view after, std::size_t count) {
    auto at = page.find(std::string(after) + "\n");
    if (at == std::string::npos) {
        return {};
    }
    at += after.size() + 1;
    auto end = at;
    for (std::size_t line = 0; line < count && end < page.size(); ++line) {
        end = std::min(page.find('\n', end), page.size() - 1) + 1;
    }
    return page.substr(at, end - at);
}

// What od -An -tx1 prints of bytes: 16 to a line, each after a space.
std::string od_lines(std::string_view bytes) {
    constexpr std::string_view hex_digits = "0123456789abcdef";
    std::string lines;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        auto const byte = static_cast<unsigned char>(bytes[at]);
        lines += {' ', hex_digits[byte >> 4U], hex_digits[byte & 0xFU]};
        if (at % 16 == 15 || at + 1 == bytes.size()) {
            lines += "\n";
        }
    }
    return lines;
}

TEST(key_file_manual_page, shows_the_default_scrambler_key_and_its_key_file) {
    auto const page = read_file(MK_VPN_KEY_FORMAT_MANUAL_PAGE).value_or("");
    auto const scrambler_key = default_scrambler_key();
    EXPECT_NE(page.find("#define MK_VPN_KEY_SCRAMBLER_KEY \"" + scrambler_key + "\"\n"),
              std::string::npos);
    EXPECT_EQ(scrambler_key, default_vectors_scrambler_key);
    std::string example_file;
    for (auto const &row : default_key_vectors) {
        if (row.key == "my vpn key") {
            example_file = file_bytes(row);
        }
    }
    EXPECT_EQ(lines_after(page, "$ od \\-An \\-tx1 ~/.zelno/zelnokey.0", 2),
              od_lines(example_file));
}

} // namespace
} // namespace mk_vpn_key::testing
