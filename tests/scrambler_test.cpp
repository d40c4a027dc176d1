// SPDX-License-Identifier: MIT
// The scrambler: what it changes of a text, and that scrambling twice
// restores it.

#include "derived_keys.hpp"
#include "scrambler.hpp"
#include "table_rows.hpp"

#include <array>
#include <climits>
#include <gtest/gtest.h>

namespace mk_vpn_key::testing {
namespace {

// Checks that encrypt XORs scrambler_character into the leading bytes of a buffer in place, stops
// where the key ends, and undoes itself when run again. The table runs one sample buffer through
// lengths from INT_MIN to INT_MAX; the later tests use zeros, the key's own characters and a null
// pointer. The buffer is longer than the 30 bytes that the key changes, so a write past them shows
// up.
constexpr std::size_t buffer_size = 48;
using buffer = std::array<char, buffer_size>;

// A run with zero bytes inside it, which must be scrambled like any other.
buffer sample_bytes() {
    buffer bytes{};
    for (std::size_t position = 0; position < bytes.size(); ++position) {
        // Positions 0, 5, 10 and so on are zero; position 7 gives 270, which the cast wraps to 14.
        bytes[position] = position % 5 == 0 ? '\0' : static_cast<char>((position * 37) + 11);
    }
    return bytes;
}

struct length_case {
    char const *name;
    int length;
    std::size_t changed; // how many leading bytes the key changes
};

class encrypt_length : public ::testing::TestWithParam<length_case> {};

TEST_P(encrypt_length, changes_only_what_the_key_reaches_and_twice_restores) {
    auto const &row = GetParam();
    auto const original = sample_bytes();
    auto bytes = original;
    encrypt(bytes.data(), row.length);
    for (std::size_t position = 0; position < bytes.size(); ++position) {
        // The key character is looked up only below row.changed, which is at most 30 in the table.
        auto const expected =
            position < row.changed
                ? static_cast<char>(original[position] ^ scrambler_character(position))
                : original[position];
        EXPECT_EQ(bytes[position], expected) << "at position " << position;
    }
    encrypt(bytes.data(), row.length);
    EXPECT_EQ(bytes, original);
}

// The INT_MAX row needs encrypt to stop by itself, since the buffer holds just 48 bytes.
INSTANTIATE_TEST_SUITE_P(
    table, encrypt_length,
    ::testing::Values(length_case{"zero", 0, 0}, length_case{"negative", -5, 0},
                      length_case{"lowest_negative", INT_MIN, 0}, length_case{"one", 1, 1},
                      length_case{"key_field", 26, 26},
                      // byte 30 meets the key's zero byte
                      length_case{"whole_key", 31, 30}, length_case{"past_the_key", 40, 30},
                      length_case{"highest", INT_MAX, 30}),
    row_name<length_case>);

// Zero XOR a key character is that character, and a character XOR itself is zero, so the two
// buffers swap contents.
TEST(encrypt, zero_bytes_and_key_characters_trade_places) {
    std::array<char, 31> zeros{};
    encrypt(zeros.data(), 31);
    std::array<char, 31> key_characters{};
    for (std::size_t position = 0; position < 30; ++position) {
        EXPECT_EQ(zeros[position], scrambler_character(position));
        // With the next check, this keeps each key character in '!' to '~', so none is a space or
        // a control character.
        EXPECT_GT(zeros[position], ' ') << "at position " << position;
        EXPECT_LE(zeros[position], '~') << "at position " << position;
        key_characters[position] = scrambler_character(position);
    }
    EXPECT_EQ(zeros[30], '\0');
    encrypt(key_characters.data(), 31);
    EXPECT_EQ(key_characters, (std::array<char, 31>{}));
}

TEST(encrypt, null_text_with_nothing_to_change_is_harmless) {
    encrypt(nullptr, 0);
    encrypt(nullptr, -1);
}

} // namespace
} // namespace mk_vpn_key::testing
