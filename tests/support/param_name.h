// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Names of parameterised cases, so CTest lists them readably and the same in
// every build (gtest would name them by index and print the parameter's bytes).
#include <cctype>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kv::test {

// Free text as a test name: its letters and digits, words joined in
// CamelCase ("toggle sound key" is "ToggleSoundKey"); "Empty" for none.
inline std::string param_name(std::string_view text) {
    std::string name;
    bool word_start = true;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            word_start = true;
            continue;
        }
        name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        word_start = false;
    }
    return name.empty() ? "Empty" : name;
}

// The name generator of cases that say what they are in a `what` member.
struct by_what {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return param_name(info.param.what);
    }
};

} // namespace kv::test
