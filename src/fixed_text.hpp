// SPDX-License-Identifier: MIT
// Text of a bounded size on the stack: every message, name and path of the
// tool, which takes no memory from the heap.
#pragma once

// std::next comes with <algorithm>: <iterator> would bring in the locale
// declarations, which the tool built on musl cannot take.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace mk_vpn_key {

// Text in a fixed-size buffer, always zero-terminated. What does not fit is
// cut off, so nothing is ever written past the buffer.
template <std::size_t maximum> class fixed_text {
  public:
    fixed_text() = default;
    explicit fixed_text(std::string_view text) noexcept { append(text); }

    fixed_text &append(std::string_view piece) noexcept {
        auto const room = maximum - size_;
        auto const taken = std::min(room, piece.size());
        std::copy_n(piece.begin(), taken,
                    std::next(bytes_.begin(), static_cast<std::ptrdiff_t>(size_)));
        size_ += taken;
        bytes_[size_] = '\0';
        return *this;
    }

    fixed_text &append_number(std::size_t number) noexcept {
        std::array<char, 20> digits{};
        auto first = digits.size();
        do {
            --first;
            digits[first] = static_cast<char>('0' + (number % 10));
            number /= 10;
        } while (number != 0);
        std::string_view text(digits.data(), digits.size());
        text.remove_prefix(first);
        return append(text);
    }

    [[nodiscard]] std::string_view view() const noexcept { return {bytes_.data(), size_}; }
    [[nodiscard]] char const *c_str() const noexcept { return bytes_.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] static constexpr std::size_t capacity() noexcept { return maximum; }

  private:
    std::array<char, maximum + 1> bytes_{};
    std::size_t size_ = 0;
};

} // namespace mk_vpn_key
