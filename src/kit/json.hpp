// JSON text in the exact forms the system's files and replies use.
//
// Values are nlohmann::ordered_json (insertion order kept). Writing follows
// the conventional forms of the index's peers: separators ", " and ": ",
// ASCII-only output with lower-case \uXXXX escapes (surrogate pairs above the
// BMP, U+007F escaped too), NaN/Infinity/-Infinity as bare words, integers
// apart from floats, floats in shortest round-trip form ("1.0", "1e-05",
// "1e+16", "60.0"). Reading accepts NaN/Infinity/-Infinity and keeps key order.
// Thread-safe: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace zn::kit {

using Json = nlohmann::ordered_json;

struct JsonStyle {
  bool ensure_ascii = true;
  // < 0: one line. >= 0: newline + that many spaces per level; empty
  // containers stay "[]" / "{}".
  int indent = -1;
  // Defaults: ", " / ": " on one line; "," / ": " when indenting.
  const char* item_separator = nullptr;
  const char* key_separator = ": ";
  bool sort_keys = false;
  // When false, NaN/Infinity raise JsonError instead of being written.
  bool allow_nan = true;
};

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The general writer.
std::string json_dumps(const Json& value, const JsonStyle& style = {});
// Common shortcuts: separators (",", ":"), ASCII escapes.
std::string json_dumps_compact(const Json& value, bool ensure_ascii = true);
// indent 2, ASCII escapes (as tool results are serialised).
std::string json_dumps_indented(const Json& value, int indent = 2, bool ensure_ascii = true);

// Parses one JSON document (surrounding white space allowed). Accepts the bare
// words NaN, Infinity and -Infinity. Raises JsonError with a message naming
// the position on malformed text.
Json json_loads(std::string_view text);

// The system's one text of a float, in JSON output, messages and the YAML
// writer alike: the shortest digits that read back as the same float, always
// with a point or an exponent, positional for decimal exponents in [-4, 16):
// "1.0", "0.1", "1e-05", "1e+16", "123456789012345.0", "nan", "inf", "-inf".
// Stored files and tool results that agents compare rely on it.
std::string float_repr(double value);

}  // namespace zn::kit
