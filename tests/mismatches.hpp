// SPDX-License-Identifier: MIT
#pragma once

// For a case that checks many values at once, such as every key of a table
// or every byte at every position: a wrong rule would make thousands of
// failures of one kind, so the case fails once, with the first few values
// that were wrong and how many were in all.
//
//     mismatches wrong;
//     for (...) {
//         wrong.check(is_accepted == comes_back(key), [&] { return describe(key); });
//     }
//     EXPECT_TRUE(wrong.none()) << wrong;

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace mk_vpn_key::testing {

class mismatches {
  public:
    static constexpr std::size_t shown = 5;

    // Notes one value checked; describe, called only for the first few that
    // are wrong, says what it was and what was expected.
    template <typename Describe> void check(bool right, Describe describe) {
        ++checked_;
        if (!right && ++wrong_ <= shown) {
            first_.push_back(describe());
        }
    }

    [[nodiscard]] bool none() const { return wrong_ == 0; }

    friend std::ostream &operator<<(std::ostream &out, mismatches const &list) {
        out << list.wrong_ << " of " << list.checked_ << " values checked are wrong";
        if (list.wrong_ > list.first_.size()) {
            out << "; the first " << list.first_.size();
        }
        out << ":";
        for (auto const &one : list.first_) {
            out << "\n  " << one;
        }
        return out;
    }

  private:
    std::size_t checked_ = 0;
    std::size_t wrong_ = 0;
    std::vector<std::string> first_;
};

} // namespace mk_vpn_key::testing
