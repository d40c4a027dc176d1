// SPDX-License-Identifier: MIT
#include "visible_text.hpp"
#include "unicode_table.hpp"

#include <algorithm>
#include <array>
#include <numeric>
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

// The code point of a well-formed sequence.
char32_t decode(std::string_view sequence) {
    constexpr std::array<unsigned, 5> lead_mask{0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t const lead = static_cast<unsigned char>(sequence.front()) & lead_mask[sequence.size()];
    sequence.remove_prefix(1);
    return std::accumulate(sequence.begin(), sequence.end(), lead, [](char32_t sum, char byte) {
        return (sum << 6U) | (static_cast<unsigned char>(byte) & 0x3FU);
    });
}

constexpr char ascii_lower(char character) {
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a')
                                                : character;
}

bool equal_ignoring_case(std::string_view one, std::string_view other) {
    return std::equal(one.begin(), one.end(), other.begin(), other.end(),
                      [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

// A locale name is language[_territory][.codeset][@modifier].
std::string_view codeset_of(std::string_view locale) {
    auto const dot = locale.find('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    locale.remove_prefix(dot + 1);
    return {locale.data(), std::min(locale.find('@'), locale.size())};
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

std::size_t printable_sequence_length(std::string_view text, bool after_shown_character) noexcept {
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
    if (!well_formed) {
        return 0;
    }
    auto const length = rule->count + 1;
    auto const kind = kind_of_code_point(decode(std::string_view(text.data(), length)));
    bool const shown = kind == code_point_kind::shown ||
                       (kind == code_point_kind::combining_mark && after_shown_character);
    return shown ? length : 0;
}

code_point_kind kind_of_code_point(char32_t code_point) noexcept {
    auto const *const range = std::lower_bound(
        code_point_ranges.begin(), code_point_ranges.end(), code_point,
        [](code_point_range const &candidate, char32_t wanted) { return candidate.last < wanted; });
    return range != code_point_ranges.end() && range->first <= code_point ? range->kind
                                                                          : code_point_kind::shown;
}

std::size_t count_characters(std::string_view text) noexcept {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
        return !is_continuation(static_cast<unsigned char>(byte));
    }));
}

character_set locale_character_set(std::string_view all, std::string_view ctype,
                                   std::string_view lang) noexcept {
    auto const locale = !all.empty() ? all : !ctype.empty() ? ctype : lang;
    auto const codeset = codeset_of(locale);
    return equal_ignoring_case(codeset, "UTF-8") || equal_ignoring_case(codeset, "utf8")
               ? character_set::utf8
               : character_set::ascii;
}

} // namespace mk_vpn_key
