// SQLite's default LIKE operator, evaluated in memory: the same verdict as
// "text LIKE pattern" on a connection that changes none of SQLite's defaults
// (no ESCAPE clause, case_sensitive_like off). The repository filters its
// in-memory list of symbol names with it, so that a name pattern costs a
// scan of a few thousand distinct names instead of a scan of every symbol
// row; the two must never disagree.
//
// The general case is SQLite's own matcher (sqlite3_strlike, documented as
// equal to "X LIKE P"); only the common patterns of plain text and "%" over
// well-formed UTF-8 take a substring-search path of their own. The rules
// that path has to keep, as SQLite applies them:
//  1. Both texts end at their first NUL byte (SQLite reads C strings).
//  2. "%" matches any run of characters, "_" exactly one character; there is
//     no escape character.
//  3. Two characters are equal when their values are, or when both are ASCII
//     and equal after folding A-Z to a-z.
//
// Thread-safe: pure functions and immutable compiled patterns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zn {

// True when `text` LIKE `pattern` holds.
bool sql_like(std::string_view text, std::string_view pattern);

// A pattern prepared for matching many texts. Patterns without "_" over
// well-formed UTF-8 take a fast path on ASCII-folded bytes (the caller
// passes texts folded with `fold_ascii` and says whether they are
// well-formed); everything else goes to SQLite's matcher.
class LikePattern {
 public:
  explicit LikePattern(std::string_view pattern);

  // `text` as stored, `folded` = fold_ascii(text); `well_formed` tells that
  // the text is valid UTF-8 without NUL bytes.
  bool matches(std::string_view text, std::string_view folded, bool well_formed) const;

 private:
  std::string pattern_;              // up to the first NUL
  bool fast_ = false;                // no "_", valid UTF-8, no NUL
  bool anchored_start_ = false;      // no leading "%"
  bool anchored_end_ = false;        // no trailing "%"
  std::vector<std::string> pieces_;  // the folded runs between "%" signs
};

// A-Z to a-z; every other byte unchanged.
std::string fold_ascii(std::string_view text);

}  // namespace zn
