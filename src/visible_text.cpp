// SPDX-License-Identifier: MIT
#include "visible_text.hpp"

#include <span>

namespace mk_vpn_key {
namespace {

constexpr unsigned char first_printable = 0x20;
constexpr unsigned char last_printable = 0x7E;
constexpr unsigned char delete_character = 0x7F;
constexpr unsigned char meta_bit = 0x80;
constexpr unsigned char control_offset = 0x40;

// A UTF-8 lead byte, the range its first continuation byte may take (narrower
// than 0x80 to 0xBF where that rules out overlong forms, surrogates and code
// points past U+10FFFF), and the number of continuation bytes.
struct sequence_rule {
    unsigned char lowest_lead;
    unsigned char highest_lead;
    unsigned char lowest_second;
    unsigned char highest_second;
    std::size_t continuations;
};

// C2 80 to C2 9F are the C1 controls, so a C2 lead starts at A0.
constexpr std::array<sequence_rule, 9> sequence_rules{{
    {0xC2, 0xC2, 0xA0, 0xBF, 1},
    {0xC3, 0xDF, 0x80, 0xBF, 1},
    {0xE0, 0xE0, 0xA0, 0xBF, 2},
    {0xE1, 0xEC, 0x80, 0xBF, 2},
    {0xED, 0xED, 0x80, 0x9F, 2},
    {0xEE, 0xEF, 0x80, 0xBF, 2},
    {0xF0, 0xF0, 0x90, 0xBF, 3},
    {0xF1, 0xF3, 0x80, 0xBF, 3},
    {0xF4, 0xF4, 0x80, 0x8F, 3},
}};

constexpr bool is_continuation(unsigned char byte) {
    return (byte & 0xC0U) == meta_bit;
}

} // namespace

visible_byte show_byte(unsigned char byte) noexcept {
    visible_byte shown;
    auto add = [&shown](char character) { shown.characters[shown.size++] = character; };
    if (byte >= meta_bit) {
        add('M');
        add('-');
        byte = static_cast<unsigned char>(byte - meta_bit);
    }
    if (byte < first_printable) {
        add('^');
        add(static_cast<char>(byte + control_offset));
    } else if (byte == delete_character) {
        add('^');
        add('?');
    } else {
        add(static_cast<char>(byte));
    }
    return shown;
}

std::size_t printable_sequence_length(std::string_view text) noexcept {
    if (text.empty()) {
        return 0;
    }
    auto const lead = static_cast<unsigned char>(text.front());
    if (lead < meta_bit) {
        return lead >= first_printable && lead <= last_printable ? 1 : 0;
    }
    for (auto const &rule : sequence_rules) {
        if (lead < rule.lowest_lead || lead > rule.highest_lead) {
            continue;
        }
        if (text.size() <= rule.continuations) {
            return 0;
        }
        auto const second = static_cast<unsigned char>(text[1]);
        if (second < rule.lowest_second || second > rule.highest_second) {
            return 0;
        }
        auto const rest = std::span(text.data(), rule.continuations + 1).subspan(2);
        for (auto const byte : rest) {
            if (!is_continuation(static_cast<unsigned char>(byte))) {
                return 0;
            }
        }
        return rule.continuations + 1;
    }
    return 0;
}

} // namespace mk_vpn_key
