// SPDX-License-Identifier: MIT
#include "visible_text.hpp"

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

struct code_point_range {
    // cppcheck-suppress unusedStructMember
    char32_t first;
    char32_t last;
};

// Unicode 14.0, from the Unicode Character Database: general categories Cf, Zl
// and Zp, and the property Noncharacter_Code_Point, in order, with ranges that
// touch joined (U+2028 to U+202E is Zl, Zp and five Cf).
constexpr std::array<code_point_range, 39> hidden_code_points{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},     {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},     {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},     {0x2066, 0x206F},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},     {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x13438},   {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},   {0x3FFFE, 0x3FFFF},
    {0x4FFFE, 0x4FFFF}, {0x5FFFE, 0x5FFFF}, {0x6FFFE, 0x6FFFF},   {0x7FFFE, 0x7FFFF},
    {0x8FFFE, 0x8FFFF}, {0x9FFFE, 0x9FFFF}, {0xAFFFE, 0xAFFFF},   {0xBFFFE, 0xBFFFF},
    {0xCFFFE, 0xCFFFF}, {0xDFFFE, 0xDFFFF}, {0xE0001, 0xE0001},   {0xE0020, 0xE007F},
    {0xEFFFE, 0xEFFFF}, {0xFFFFE, 0xFFFFF}, {0x10FFFE, 0x10FFFF},
}};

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
    if (!well_formed) {
        return 0;
    }
    auto const length = rule->count + 1;
    return is_hidden_code_point(decode(std::string_view(text.data(), length))) ? 0 : length;
}

bool is_hidden_code_point(char32_t code_point) noexcept {
    auto const *const range = std::lower_bound(
        hidden_code_points.begin(), hidden_code_points.end(), code_point,
        [](code_point_range const &candidate, char32_t wanted) { return candidate.last < wanted; });
    return range != hidden_code_points.end() && range->first <= code_point;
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
