// A text as an identifier: every character but a letter or digit becomes an
// underscore (test names of a table's rows, function names in fixtures).
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace zn::testing {

inline std::string identifier_of(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

}  // namespace zn::testing
