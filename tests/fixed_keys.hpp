// SPDX-License-Identifier: MIT
#pragma once

// Keys and the exact bytes of their key files, written out once by hand for
// the default scrambler key and for the second one, so that a fault in the
// scrambling or in the content rule cannot hide behind the same fault in the
// expectations. A build with any other scrambler key has no table.

#include "key_file.hpp"
#include "scrambler_key.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace mk_vpn_key::testing {

struct key_vector {
    char const *name;
    std::string_view key;
    // What the content rule makes of the key, in hex; for a refused key, the
    // bytes that the tool never writes.
    std::string_view file_hex;
    key_problem problem;
    std::size_t position; // that the refusal names, counted from 1
};

inline constexpr std::string_view default_vectors_scrambler_key = "($)!#.#(/!.%!#))#%#.)!/#%/!//)";

inline constexpr std::array default_key_vectors{
    key_vector{"empty", "", "28242921232e23282f212e25212329292325232e29212f23252f",
               key_problem::none, 0},
    key_vector{"my_vpn_key", "my vpn key", "455d0957534003434a582e25212329292325232e29212f23252f",
               key_problem::none, 0},
    key_vector{"longest", "abcdefghijklmnopqrstuvw",
               "49464a4546484440464b45494c4d46595257505a5c575823252f", key_problem::none, 0},
    key_vector{"too_long", "abcdefghijklmnopqrstuvwx",
               "49464a4546484440464b45494c4d46595257505a5c57585b252f", key_problem::too_long, 0},
    key_vector{"utf8", "clé € ключ", "4b48ea8803cca1840ff194f59af2a7f8a425232e29212f23252f",
               key_problem::none, 0},
    key_vector{"scrambles_to_zero", "a$c", "49", key_problem::scrambles_to_zero, 2},
    key_vector{"below_the_zero", "a#c", "49074a21232e23282f212e25212329292325232e29212f23252f",
               key_problem::none, 0},
    key_vector{"above_the_zero", "a%c", "49014a21232e23282f212e25212329292325232e29212f23252f",
               key_problem::none, 0},
    key_vector{"scrambles_to_newline", "\"bc",
               "0a464a21232e23282f212e25212329292325232e29212f23252f",
               key_problem::scrambles_to_newline, 1},
    key_vector{"below_the_newline", "!bc", "09464a21232e23282f212e25212329292325232e29212f23252f",
               key_problem::none, 0},
    key_vector{"above_the_newline", "#bc", "0b464a21232e23282f212e25212329292325232e29212f23252f",
               key_problem::none, 0},
    key_vector{"nul", std::string_view("a\0c", 3),
               "49244a21232e23282f212e25212329292325232e29212f23252f", key_problem::nul_byte, 2},
};

inline constexpr std::string_view second_vectors_scrambler_key = "Qm7vXk2PzR9tLw4NsJ8dHy3FcB6gTa";

inline constexpr std::array second_key_vectors{
    key_vector{"empty", "", "516d3776586b32507a5239744c77344e734a3864487933466342",
               key_problem::none, 0},
    key_vector{"my_vpn_key", "my vpn key", "3c1417", key_problem::scrambles_to_zero, 4},
    key_vector{"longest", "abcdefghijklmnopqrstuvw",
               "300f54123d0d55381338521821195b3e02384b103d0f44466342", key_problem::none, 0},
    key_vector{"too_long", "abcdefghijklmnopqrstuvwx",
               "300f54123d0d55381338521821195b3e02384b103d0f443e6342", key_problem::too_long, 0},
    key_vector{"utf8", "clé € ключ", "3201f4df7889b0fc5a8283a4f7a6ba9ff44a3864487933466342",
               key_problem::none, 0},
    key_vector{"scrambles_to_zero", "Qbc", "", key_problem::scrambles_to_zero, 1},
    key_vector{"below_the_zero", "Pbc", "010f5476586b32507a5239744c77344e734a3864487933466342",
               key_problem::none, 0},
    key_vector{"above_the_zero", "Rbc", "030f5476586b32507a5239744c77344e734a3864487933466342",
               key_problem::none, 0},
    key_vector{"scrambles_to_newline", "agc",
               "300a5476586b32507a5239744c77344e734a3864487933466342",
               key_problem::scrambles_to_newline, 2},
    key_vector{"below_the_newline", "afc", "300b5476586b32507a5239744c77344e734a3864487933466342",
               key_problem::none, 0},
    key_vector{"above_the_newline", "ahc", "30055476586b32507a5239744c77344e734a3864487933466342",
               key_problem::none, 0},
    key_vector{"nul", std::string_view("a\0c", 3),
               "306d5476586b32507a5239744c77344e734a3864487933466342", key_problem::nul_byte, 2},
};

inline bool is_compiled_in(std::string_view scrambler_key) {
    auto const &compiled_in = setting::scrambler_key;
    return scrambler_key.size() + 1 == compiled_in.size() &&
           std::equal(scrambler_key.begin(), scrambler_key.end(), compiled_in.begin(),
                      [](char ours, unsigned char built) {
                          return static_cast<unsigned char>(ours) == built;
                      });
}

// The table for the scrambler key that this build compiled in, if it has one.
inline std::span<key_vector const> key_vectors_of_this_build() {
    if (is_compiled_in(default_vectors_scrambler_key)) {
        return default_key_vectors;
    }
    if (is_compiled_in(second_vectors_scrambler_key)) {
        return second_key_vectors;
    }
    return {};
}

inline std::string bytes_of_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
    }
    return bytes;
}

inline std::string file_bytes(key_vector const &row) {
    return bytes_of_hex(row.file_hex);
}

} // namespace mk_vpn_key::testing
