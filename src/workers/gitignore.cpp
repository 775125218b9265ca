#include "workers/gitignore.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

namespace zn {

namespace {

// Whether `ch` belongs to the POSIX class `name` ("alpha", "digit", ...);
// absent for an unknown class name.
std::optional<bool> in_posix_class(std::string_view name, unsigned char ch) {
  if (name == "alnum") return std::isalnum(ch) != 0;
  if (name == "alpha") return std::isalpha(ch) != 0;
  if (name == "blank") return ch == ' ' || ch == '\t';
  if (name == "cntrl") return std::iscntrl(ch) != 0;
  if (name == "digit") return std::isdigit(ch) != 0;
  if (name == "graph") return std::isgraph(ch) != 0;
  if (name == "lower") return std::islower(ch) != 0;
  if (name == "print") return std::isprint(ch) != 0;
  if (name == "punct") return std::ispunct(ch) != 0;
  if (name == "space") return std::isspace(ch) != 0;
  if (name == "upper") return std::isupper(ch) != 0;
  if (name == "xdigit") return std::isxdigit(ch) != 0;
  return std::nullopt;
}

// A bracket expression starting at glob[start] == '['. Sets `end` to the
// index after its closing ']' and returns whether `ch` is in the set; absent
// when the expression is not closed or names an unknown class.
std::optional<bool> match_bracket(std::string_view glob, size_t start, unsigned char ch, size_t& end) {
  size_t n = glob.size();
  size_t j = start + 1;
  bool negate = false;
  if (j < n && (glob[j] == '!' || glob[j] == '^')) {
    negate = true;
    ++j;
  }
  bool matched = false;
  bool first = true;  // a ']' right after the opening is an ordinary member
  while (j < n && (first || glob[j] != ']')) {
    first = false;
    if (glob[j] == '[' && j + 1 < n && glob[j + 1] == ':') {
      size_t close = glob.find(":]", j + 2);
      if (close != std::string_view::npos) {
        auto member = in_posix_class(glob.substr(j + 2, close - (j + 2)), ch);
        if (!member) return std::nullopt;  // git refuses an unknown class
        matched = matched || *member;
        j = close + 2;
        continue;
      }
    }
    unsigned char lo;
    if (glob[j] == '\\' && j + 1 < n) {
      lo = static_cast<unsigned char>(glob[j + 1]);
      j += 2;
    } else {
      lo = static_cast<unsigned char>(glob[j]);
      j += 1;
    }
    if (j + 1 < n && glob[j] == '-' && glob[j + 1] != ']') {
      ++j;
      unsigned char hi;
      if (glob[j] == '\\' && j + 1 < n) {
        hi = static_cast<unsigned char>(glob[j + 1]);
        j += 2;
      } else {
        hi = static_cast<unsigned char>(glob[j]);
        j += 1;
      }
      if (lo <= ch && ch <= hi) matched = true;
    } else if (ch == lo) {
      matched = true;
    }
  }
  if (j >= n) return std::nullopt;
  end = j + 1;
  return matched != negate;
}

// One element of a compiled pattern.
struct Token {
  enum Kind { kLiteral, kAny, kClass, kStar, kDirs, kRest } kind;
  unsigned char ch = 0;  // kLiteral
  size_t begin = 0;      // kClass: the bracket expression's position in the glob
};

// Splits a glob into tokens; absent when a bracket expression is never closed
// or names an unknown class (as in git, such a pattern matches nothing).
std::optional<std::vector<Token>> tokenize(std::string_view glob) {
  std::vector<Token> tokens;
  const size_t n = glob.size();
  size_t i = 0;
  while (i < n) {
    char c = glob[i];
    if (c == '*') {
      size_t first = i;
      while (i < n && glob[i] == '*') ++i;
      bool whole_component = i - first >= 2 && (first == 0 || glob[first - 1] == '/') && (i == n || glob[i] == '/');
      if (!whole_component) {
        tokens.push_back({Token::kStar});
      } else if (i == n) {
        tokens.push_back({Token::kRest});  // trailing "**": everything below
      } else {
        tokens.push_back({Token::kDirs});  // "**/": zero or more directories
        ++i;
      }
      continue;
    }
    if (c == '?') {
      tokens.push_back({Token::kAny});
      ++i;
      continue;
    }
    if (c == '[') {
      size_t end = 0;
      if (!match_bracket(glob, i, 'a', end)) return std::nullopt;
      tokens.push_back({Token::kClass, 0, i});
      i = end;
      continue;
    }
    if (c == '\\' && i + 1 < n) ++i;
    tokens.push_back({Token::kLiteral, static_cast<unsigned char>(glob[i])});
    ++i;
  }
  return tokens;
}

}  // namespace

// Dynamic programming from the end of both texts: `next[t]` tells whether the
// tokens after the current one match text[t:], `cur[t]` the same from the
// current token on. Time and memory are |tokens| x |text|, whatever the
// pattern, so no pattern can make a query run away.
bool gitignore_wildmatch(std::string_view glob, std::string_view text) {
  auto tokens = tokenize(glob);
  if (!tokens) return false;
  const size_t n = text.size();
  std::vector<char> next(n + 1, 0);
  std::vector<char> cur(n + 1, 0);
  next[n] = 1;
  for (size_t k = tokens->size(); k-- > 0;) {
    const Token& tok = (*tokens)[k];
    switch (tok.kind) {
      case Token::kRest:
        std::fill(cur.begin(), cur.end(), 1);
        break;
      case Token::kStar:
        cur[n] = next[n];
        for (size_t t = n; t-- > 0;) cur[t] = next[t] || (text[t] != '/' && cur[t + 1]);
        break;
      case Token::kDirs: {
        // Empty, or any text up to and including a "/" whose rest matches.
        bool later = false;
        cur[n] = next[n];
        for (size_t t = n; t-- > 0;) {
          later = later || (text[t] == '/' && next[t + 1]);
          cur[t] = next[t] || later;
        }
        break;
      }
      default:
        cur[n] = 0;
        for (size_t t = 0; t < n; ++t) {
          unsigned char ch = static_cast<unsigned char>(text[t]);
          bool one;
          if (tok.kind == Token::kLiteral) {
            one = ch == tok.ch;
          } else if (tok.kind == Token::kAny) {
            one = ch != '/';
          } else {
            size_t end = 0;
            one = ch != '/' && match_bracket(glob, tok.begin, ch, end).value_or(false);
          }
          cur[t] = one && next[t + 1];
        }
        break;
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

GitIgnore::GitIgnore(const std::vector<std::string>& lines) {
  for (const std::string& raw : lines) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Trailing blanks go unless a backslash escapes them.
    size_t end = line.size();
    while (end > 0 && line[end - 1] == ' ' && !(end >= 2 && line[end - 2] == '\\')) --end;
    line = line.substr(0, end);
    Pattern pattern;
    if (!line.empty() && line.front() == '!') {
      pattern.negate = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      pattern.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    if (line.find('/') != std::string_view::npos) {
      pattern.anchored = true;
      if (line.front() == '/') line.remove_prefix(1);
      if (line.empty()) continue;
    }
    pattern.glob = std::string(line);
    patterns_.push_back(std::move(pattern));
  }
}

bool GitIgnore::decide(std::string_view path, std::string_view basename, bool is_dir) const {
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (gitignore_wildmatch(it->glob, it->anchored ? path : basename)) return !it->negate;
  }
  return false;
}

bool GitIgnore::is_ignored(std::string_view path) const {
  if (patterns_.empty()) return false;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  bool is_dir = false;
  while (!path.empty() && path.back() == '/') {
    is_dir = true;
    path.remove_suffix(1);
  }
  if (path.empty()) return false;
  // Every directory above the path first: nothing below an ignored
  // directory comes back.
  size_t component_start = 0;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (slash > component_start &&
        decide(path.substr(0, slash), path.substr(component_start, slash - component_start), true)) {
      return true;
    }
    component_start = slash + 1;
  }
  return decide(path, path.substr(component_start), is_dir);
}

}  // namespace zn
