// SPDX-License-Identifier: MIT
#pragma once

// Keys for the tests, made from the build's own scrambler key so that the
// tests hold whatever value the build was configured with.

#include "key_file.hpp"
#include "scrambler_key.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace mk_vpn_key::testing {

// The tool's own widths, held to what the key file's manual page gives, so
// that a wrong constant fails here rather than move the tests along with it.
static_assert(field_width == 26 && longest_key == 23);

inline char scrambler_character(std::size_t position) {
    return static_cast<char>(setting::scrambler_key.at(position));
}

inline bool can_store(char character, std::size_t position) {
    auto const in_file = static_cast<char>(character ^ scrambler_character(position));
    return character != '\0' && in_file != '\0' && in_file != '\n';
}

// The wanted text, with every character that the key file cannot carry at
// its position replaced by the next printable one that it can.
inline std::string storable_key(std::string_view wanted) {
    std::string key(wanted);
    for (std::size_t position = 0; position < key.size(); ++position) {
        while (!can_store(key[position], position)) {
            key[position] = key[position] == '~' ? '!' : static_cast<char>(key[position] + 1);
        }
    }
    return key;
}

// A key whose key file holds the wanted bytes, after filler that the file can
// carry, at the first place where every character of it can be carried too.
// Empty when there is no such place.
inline std::string key_scrambling_to(std::string_view wanted) {
    for (std::size_t at = 0; at + wanted.size() <= longest_key; ++at) {
        auto key = storable_key(std::string(at, 'k'));
        bool carried = true;
        for (std::size_t index = 0; index < wanted.size(); ++index) {
            auto const character =
                static_cast<char>(wanted[index] ^ scrambler_character(at + index));
            carried = carried && can_store(character, at + index);
            key.push_back(character);
        }
        if (carried) {
            return key;
        }
    }
    return {};
}

// Each byte combined with the scrambler key's character at its position,
// worked out by hand.
inline std::string scrambled(std::string_view plain) {
    std::string bytes(plain);
    for (std::size_t position = 0; position < bytes.size(); ++position) {
        bytes[position] = static_cast<char>(bytes[position] ^ scrambler_character(position));
    }
    return bytes;
}

// The key file's content: the key and zero bytes after it, over the field's
// width, scrambled, up to the first zero byte.
inline std::string expected_content(std::string_view key) {
    std::string key_field(key);
    key_field.resize(field_width, '\0');
    auto const content = scrambled(key_field);
    return content.substr(0, content.find('\0'));
}

} // namespace mk_vpn_key::testing
