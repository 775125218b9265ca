// Regular expressions in the dialect the system's patterns are written in,
// through PCRE2 (UTF + UCP, JIT when available). Every match runs under match
// and depth limits: a pattern that exceeds them raises RegexLimitError, never
// hangs. Regex objects are immutable after compile and safe to share between
// threads (match data is per call). Subjects are UTF-8; ill-formed bytes in a
// subject match nothing but are not an error.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zn::kit {

class RegexError : public std::runtime_error {  // bad pattern
 public:
  using std::runtime_error::runtime_error;
};
class RegexLimitError : public std::runtime_error {  // match/depth limit hit
 public:
  using std::runtime_error::runtime_error;
};

enum RegexFlags : unsigned {
  kNoFlags = 0,
  kIgnoreCase = 1u << 0,
  kMultiline = 1u << 1,  // ^ and $ at line boundaries
  kDotAll = 1u << 2,
  kVerbose = 1u << 3,
};

struct RegexMatch {
  // Byte offsets into the subject; groups[0] is the whole match. An unset
  // group has start == npos. `subject` views the caller's text, which must
  // outlive the match.
  struct Group {
    size_t start = std::string::npos;
    size_t end = std::string::npos;
  };
  std::vector<Group> groups;
  std::string_view subject;

  bool matched(size_t i) const { return i < groups.size() && groups[i].start != std::string::npos; }
  std::string group(size_t i = 0) const;
  size_t start(size_t i = 0) const { return groups.at(i).start; }
  size_t end(size_t i = 0) const { return groups.at(i).end; }
};

class Regex {
 public:
  // Raises RegexError with PCRE2's message on a bad pattern. `$` matches at
  // the end and before a final newline, as the system's pattern dialect says
  // (agents write their search patterns in it).
  static Regex compile(std::string_view pattern, unsigned flags = kNoFlags);

  // A match that starts at pos, or nothing.
  std::optional<RegexMatch> match(std::string_view subject, size_t pos = 0) const;
  // The leftmost match at or after pos, or nothing.
  std::optional<RegexMatch> search(std::string_view subject, size_t pos = 0) const;
  // Where the leftmost match of search() starts, or nothing; without the
  // groups, and reusing the calling thread's match data (for scans that ask
  // a pattern of many lines).
  // `valid_utf8`: the caller has already checked that the subject is valid
  // UTF-8 (or ASCII), so the engine does not check it again. Passing an
  // unchecked subject with it is undefined behaviour.
  std::optional<size_t> search_start(std::string_view subject, bool valid_utf8 = false) const;
  // A match of the whole subject, or nothing.
  std::optional<RegexMatch> fullmatch(std::string_view subject) const;
  // All non-overlapping matches from the left (empty ones by the rule in
  // regex.cpp).
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Each of the first `count` matches (0: all) replaced by what the callback
  // returns for it.
  std::string sub(std::string_view subject, const std::function<std::string(const RegexMatch&)>& repl,
                  size_t count = 0) const;
  // Each of the first `count` matches (0: all) replaced by the template, in
  // which \1, \g<1> and \g<name> stand for a group's text (empty when it
  // did not take part), \\ for a backslash, and \n, \t and the like for
  // their characters.
  std::string sub(std::string_view subject, std::string_view repl_template, size_t count = 0) const;
  // The pieces between the matches (no limit). The texts of capturing
  // groups, if the pattern has any, are put between the pieces, in group
  // order ("" for a group that did not take part).
  std::vector<std::string> split(std::string_view subject) const;

  const std::string& pattern() const;
  // Number of capturing groups; the number of a named group.
  size_t group_count() const;
  std::optional<size_t> group_index(std::string_view name) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// re.escape
std::string regex_escape(std::string_view text);

// Texts of which every match of a pattern contains at least one, so that a
// subject holding none of them need not be matched at all: the longest run
// of plain characters that every match must pass through, one per branch
// of an alternation at the top of the pattern. With `ignore_case` the texts
// are ASCII and compare with ASCII letters folded; a subject that is not
// ASCII then needs the match itself (Unicode folds "k" and "s" to non-ASCII
// letters too). Conservative: nothing where the pattern gives no such
// proof (inline flags, verbose patterns, escapes of letters other than the
// classes, a branch without a run of plain characters).
struct RequiredLiterals {
  std::vector<std::string> any_of;
  bool ignore_case = false;
};
std::optional<RequiredLiterals> required_literals(std::string_view pattern, unsigned flags = kNoFlags);

}  // namespace zn::kit
