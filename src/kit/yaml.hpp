// YAML 1.1 text in and out, over libyaml: safe loading into a dynamic value
// and block-style emission. Used by the configuration files and the wiki
// steering file.
//
// Values are zn::kit::Json (nlohmann::ordered_json), which keeps null,
// boolean, integer, float, text, list and mapping apart and keeps mapping keys
// in the order the document gives them. How YAML maps onto it:
//   1. Plain scalars resolve by the YAML 1.1 rules: null (~, null, Null, NULL,
//      empty), booleans (true/false, yes/no, on/off in lower case, with a
//      capital initial or in upper case; not y/n), integers (decimal, 0b
//      binary, 0-prefixed octal, 0x hex, base 60 like 1:30, underscores
//      between digits), floats (a point is required: 1.5, 1., .5, 1.0e-05,
//      base 60, .inf/-.inf/.nan), timestamps, and everything else text.
//      Quoted scalars are always text.
//   2. A timestamp (2024-01-01, 2001-12-14t21:59:43.10-05:00) is held as its
//      text exactly as written: no consumer needs a date object, and a text
//      travels everywhere JSON does.
//   3. Integers are signed 64-bit; a larger integer is held as a float, so a
//      number never turns into text.
//   4. Mapping keys are text. A scalar key of another kind is held by its
//      canonical text (1 -> "1", 0x10 -> "16", yes -> "true", ~ -> "null",
//      1.50 -> "1.5"), so `1: a` and `'1': b` name the same key (the last
//      wins). A list or mapping used as a key is an error.
//   5. A key repeated in one mapping keeps its first position and its last
//      value. `<<` merge keys follow the merge-key type: merged pairs first,
//      the mapping's own keys win, and of several merged mappings the earlier
//      one wins.
//   6. Anchors and aliases are expanded by copying; the copies of one document
//      may add at most kMaxAliasNodes nodes (a bound against alias bombs), and
//      an alias to an anchor still being built (a recursive structure) is an
//      error. Nesting deeper than kMaxDepth is an error.
//   7. Only the standard tags are accepted: !!null !!bool !!int !!float !!str
//      !!timestamp (held as text) !!binary (decoded; must be UTF-8 text) !!seq
//      !!map !!set (a mapping of keys to null) !!omap and !!pairs (a list of
//      [key, value] lists), and the non-specific "!". Any other tag is an
//      error.
//   8. More than one document in a stream is an error; no document (an empty
//      text, comments only) loads as null.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kit/json.hpp"

namespace zn::kit {

// Any failure the YAML reader or writer reports: syntax, several documents,
// an unknown tag, a character YAML does not allow, an alias bomb. The message
// names the problem and, for reading, the line and column (1-based).
class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when text to be read as YAML is not valid UTF-8. Deliberately not a
// YamlError: a caller that falls back on YAML errors must not swallow a file
// that is not text at all.
class TextDecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr size_t kMaxAliasNodes = 100000;
inline constexpr size_t kMaxDepth = 512;

// Parses one YAML document with the safe rules above. Raises TextDecodeError
// for invalid UTF-8 (checked before parsing) and YamlError for everything the
// YAML reader rejects.
Json yaml_load(std::string_view text);

// Writes a value as one YAML document without start or end markers, block
// style throughout, keys in the value's order:
//   - nested mappings indented by two spaces; a list under a mapping key is
//     indentless (its "- " items stand at the key's own indentation);
//   - empty lists and mappings as [] and {};
//   - null, true, false, decimal integers; floats in their shortest form with
//     a point (5.0, 0.2, 1.0e-05), .inf, -.inf, .nan;
//   - a text plain when it reads back as the same text, else single-quoted
//     ('', 'true', '10', '2024-01-01'), and double-quoted with escapes when it
//     holds a character outside printable ASCII other than the line feed, so
//     the output is pure ASCII;
//   - LF line ends, one after the last line too; no line folding.
// Raises YamlError when libyaml refuses the event stream.
std::string yaml_dump(const Json& value);

// The kind a plain scalar resolves to by the rules above; used by the writer
// to decide whether a text may stand plain, and by tests.
enum class YamlScalarKind { Null, Bool, Int, Float, Timestamp, Merge, Value, Text };
YamlScalarKind yaml_resolve_plain(std::string_view scalar);

// The text a YAML 1.1 writer gives a float (5.0, 1.0e-05, .inf, -.inf, .nan).
std::string yaml_float_text(double value);

}  // namespace zn::kit
