#pragma once

// Keys for the tests, made from the build's own scrambler key so that the
// tests hold whatever value the build was configured with.

#include "scrambler_key.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace mk_vpn_key::testing {

inline constexpr std::size_t field_bytes = 26;

inline char scrambler_character(std::size_t position) {
    return static_cast<char>(setting::scrambler_key.at(position));
}

inline bool can_carry(char character, std::size_t position) {
    auto const scrambled = static_cast<char>(character ^ scrambler_character(position));
    return character != '\0' && scrambled != '\0' && scrambled != '\n';
}

// The wanted text, with every character that the key file cannot carry at
// its position replaced by the next printable one that it can.
inline std::string carried_key(std::string_view wanted) {
    std::string key(wanted);
    for (std::size_t position = 0; position < key.size(); ++position) {
        while (!can_carry(key[position], position)) {
            key[position] = key[position] == '~' ? '!' : static_cast<char>(key[position] + 1);
        }
    }
    return key;
}

// The key file's content worked out by hand: the key and zero bytes after it,
// over the field's width, combined with the scrambler key, up to the first
// zero byte.
inline std::string expected_content(std::string_view key) {
    std::string content;
    for (std::size_t position = 0; position < field_bytes; ++position) {
        auto const plain = position < key.size() ? key[position] : '\0';
        auto const scrambled = static_cast<char>(plain ^ scrambler_character(position));
        if (scrambled == '\0') {
            break;
        }
        content += scrambled;
    }
    return content;
}

} // namespace mk_vpn_key::testing
