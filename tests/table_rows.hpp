// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>
#include <string>

namespace mk_vpn_key::testing {

// Names each row of a table after its name field.
template <typename Row> std::string row_name(::testing::TestParamInfo<Row> const &row) {
    return row.param.name;
}

} // namespace mk_vpn_key::testing
