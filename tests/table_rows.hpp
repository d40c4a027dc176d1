// SPDX-License-Identifier: MIT
#pragma once

// Tables of cases: each row named by its name field, in failures and in the
// test's name.

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace mk_vpn_key::testing {

// A row, or any case named by its name field, prints as that name where a
// failure shows it ("where GetParam() = ..."), rather than as its bytes.
template <typename Row>
concept named_row = std::is_convertible_v<decltype(Row::name), std::string_view>;

template <named_row Row> void PrintTo(Row const &row, std::ostream *out) {
    *out << row.name;
}

// Most rows are declared in the unnamed namespace of their test file, which
// this one is, for GoogleTest to find the printer there too.
// NOLINTNEXTLINE(cert-dcl59-cpp,google-build-namespaces)
namespace {
using testing::PrintTo;
} // namespace

// Names each row of a table after its name field.
template <typename Row> std::string row_name(::testing::TestParamInfo<Row> const &row) {
    return row.param.name;
}

} // namespace mk_vpn_key::testing
