// A matcher for git's ignore-file patterns, built from the lines of one
// .gitignore that sits at the repository root and asked about paths relative
// to that root. File discovery uses it when git itself cannot answer and the
// directory tree is walked instead.
//
// Rules (git's documented ones): blank lines and lines beginning with "#"
// match nothing; unescaped trailing blanks are dropped; "!" negates, and the
// last pattern that matches a path decides; a trailing "/" matches
// directories only; a pattern holding a "/" anywhere but at its end is
// anchored at the root (a leading "/" only anchors), one without matches the
// last path component at any depth; "*" and "?" do not cross "/"; bracket
// expressions ("[a-z]", "[!0-9]", "[[:alpha:]]"; one never closed, or naming
// an unknown class, makes its pattern match nothing); a backslash escapes the
// next character; "**/" at the start, "/**/" inside and "/**" at the end
// cross directory levels. As in git, a path below an ignored directory is
// ignored, whatever a later negation says about the path itself.
//
// Every pattern is compiled once, at construction: its tokens are stored and
// each bracket expression becomes a 256-entry byte set, so a query only walks
// tokens. Paths and patterns are compared as bytes, case-sensitively; no
// encoding is assumed. One match costs at most tokens x path length steps,
// so no pattern can make a query run away.
//
// Immutable after construction: any thread may query one matcher at once.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zn {

class GitIgnore {
 public:
  explicit GitIgnore(const std::vector<std::string>& lines);

  // `path` is relative to the root, with "/" separators; a directory is
  // given with a trailing "/". True when the path is ignored.
  bool is_ignored(std::string_view path) const;

  // The verdict of this file's patterns for the path itself, its directories
  // not looked at (the caller walks down and prunes): true = ignored, false =
  // brought back by a negation, absent = no pattern matches. For rules read
  // in layers, as git reads a folder's .gitignore over its parents' and
  // those over info/exclude and the user's excludes file.
  std::optional<bool> verdict(std::string_view path) const;

  // Number of patterns kept (blank and comment lines are not patterns).
  size_t pattern_count() const { return patterns_.size(); }

  // One compiled glob: its tokens and byte sets. Exposed for the wildcard
  // test entry below.
  struct Glob {
    struct Token {
      enum class Kind : uint8_t {
        literal,  // one byte, `ch`
        any,      // "?": one byte but "/"
        set,      // a bracket expression: a byte of sets[set] but "/"
        star,     // "*": any run of bytes without "/"
        dirs,     // "**/": zero or more whole directories
        rest,     // a trailing "**": everything
      };
      Kind kind = Kind::literal;
      unsigned char ch = 0;
      uint32_t set = 0;
    };
    std::vector<Token> tokens;
    std::vector<std::bitset<256>> sets;
    bool valid = true;  // false: it matches nothing

    static Glob compile(std::string_view glob);
    // `scratch` is reused between calls to spare an allocation per match.
    bool matches(std::string_view text, std::vector<char>& scratch) const;
  };

 private:
  struct Pattern {
    Glob glob;              // without "!", the trailing "/" and a leading "/"
    bool negate = false;    // "!" pattern: a match un-ignores
    bool dir_only = false;  // trailing "/": directories only
    bool anchored = false;  // matched against the whole path, else the last component
  };

  // The verdict of the patterns for one path (not its ancestors): true =
  // ignored, false = not ignored or no pattern matched.
  bool decide(std::string_view path, std::string_view basename, bool is_dir, std::vector<char>& scratch) const;

  // Fixed after construction.
  std::vector<Pattern> patterns_;
};

// Whether `text` matches the git wildcard pattern `glob` as a whole, with "/"
// special (WM_PATHNAME). Compiles the glob for this one call; for tests.
bool gitignore_wildmatch(std::string_view glob, std::string_view text);

}  // namespace zn
