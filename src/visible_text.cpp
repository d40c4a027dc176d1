// SPDX-License-Identifier: MIT
#include "visible_text.hpp"

#include <algorithm>
#include <optional>
#include <span>

namespace mk_vpn_key {
namespace {

constexpr unsigned char first_printable = 0x20;
constexpr unsigned char last_printable = 0x7E;
constexpr unsigned char delete_character = 0x7F;
constexpr unsigned char meta_bit = 0x80;
constexpr unsigned char control_offset = 0x40;

// After a UTF-8 lead byte: the range its first continuation byte may take,
// narrower than 0x80 to 0xBF where that rules out the C1 controls, overlong
// forms, surrogates and code points past U+10FFFF, and how many continuation
// bytes follow it.
// cppcheck does not follow members read through std::optional.
struct continuation_rule {
    // cppcheck-suppress unusedStructMember
    unsigned char lowest_first;
    // cppcheck-suppress unusedStructMember
    unsigned char highest_first;
    // cppcheck-suppress unusedStructMember
    std::size_t count;
};

std::optional<continuation_rule> continuation_rule_for(unsigned char lead) {
    if (lead == 0xC2) {
        return continuation_rule{0xA0, 0xBF, 1};
    }
    if (lead >= 0xC3 && lead <= 0xDF) {
        return continuation_rule{0x80, 0xBF, 1};
    }
    if (lead == 0xE0) {
        return continuation_rule{0xA0, 0xBF, 2};
    }
    if (lead == 0xED) {
        return continuation_rule{0x80, 0x9F, 2};
    }
    if (lead >= 0xE1 && lead <= 0xEF) {
        return continuation_rule{0x80, 0xBF, 2};
    }
    if (lead == 0xF0) {
        return continuation_rule{0x90, 0xBF, 3};
    }
    if (lead >= 0xF1 && lead <= 0xF3) {
        return continuation_rule{0x80, 0xBF, 3};
    }
    if (lead == 0xF4) {
        return continuation_rule{0x80, 0x8F, 3};
    }
    return std::nullopt;
}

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
    auto const rule = continuation_rule_for(lead);
    if (!rule || text.size() <= rule->count) {
        return 0;
    }
    auto const first = static_cast<unsigned char>(text[1]);
    auto const rest = std::span(text.data(), rule->count + 1).subspan(2);
    bool const well_formed = first >= rule->lowest_first && first <= rule->highest_first &&
                             std::all_of(rest.begin(), rest.end(), [](char byte) {
                                 return is_continuation(static_cast<unsigned char>(byte));
                             });
    return well_formed ? rule->count + 1 : 0;
}

} // namespace mk_vpn_key
