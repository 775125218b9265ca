#include "utils/gitignore.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace zn {

namespace {

using Glob = GitIgnore::Glob;
using Kind = Glob::Token::Kind;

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

// Parses the bracket expression starting at glob[start] == '[' into the set
// of bytes it admits. Sets `end` to the index after its closing ']'; absent
// when the expression is not closed or names an unknown class.
std::optional<std::bitset<256>> parse_bracket(std::string_view glob, size_t start, size_t& end) {
  const size_t n = glob.size();
  size_t j = start + 1;
  bool negate = false;
  if (j < n && (glob[j] == '!' || glob[j] == '^')) {
    negate = true;
    ++j;
  }
  std::bitset<256> members;
  bool first = true;  // a ']' right after the opening is an ordinary member
  while (j < n && (first || glob[j] != ']')) {
    first = false;
    if (glob[j] == '[' && j + 1 < n && glob[j + 1] == ':') {
      size_t close = glob.find(":]", j + 2);
      if (close != std::string_view::npos) {
        std::string_view name = glob.substr(j + 2, close - (j + 2));
        if (!in_posix_class(name, 'a')) return std::nullopt;  // git refuses an unknown class
        for (int ch = 0; ch < 256; ++ch) {
          if (*in_posix_class(name, static_cast<unsigned char>(ch))) members.set(static_cast<size_t>(ch));
        }
        j = close + 2;
        continue;
      }
    }
    auto take = [&] {
      unsigned char c;
      if (glob[j] == '\\' && j + 1 < n) {
        c = static_cast<unsigned char>(glob[j + 1]);
        j += 2;
      } else {
        c = static_cast<unsigned char>(glob[j]);
        j += 1;
      }
      return c;
    };
    const unsigned char lo = take();
    if (j + 1 < n && glob[j] == '-' && glob[j + 1] != ']') {
      ++j;
      const unsigned char hi = take();
      for (unsigned ch = lo; ch <= hi; ++ch) members.set(ch);
    } else {
      members.set(lo);
    }
  }
  if (j >= n) return std::nullopt;
  end = j + 1;
  if (negate) members.flip();
  members.reset('/');  // a bracket never matches the separator
  return members;
}

}  // namespace

Glob Glob::compile(std::string_view glob) {
  Glob out;
  const size_t n = glob.size();
  size_t i = 0;
  while (i < n) {
    const char c = glob[i];
    if (c == '*') {
      const size_t first = i;
      while (i < n && glob[i] == '*') ++i;
      const bool whole_component =
          i - first >= 2 && (first == 0 || glob[first - 1] == '/') && (i == n || glob[i] == '/');
      if (!whole_component) {
        out.tokens.push_back({Kind::star});
      } else if (i == n) {
        out.tokens.push_back({Kind::rest});  // trailing "**": everything below
      } else {
        out.tokens.push_back({Kind::dirs});  // "**/": zero or more directories
        ++i;
      }
      continue;
    }
    if (c == '?') {
      out.tokens.push_back({Kind::any});
      ++i;
      continue;
    }
    if (c == '[') {
      size_t end = 0;
      auto members = parse_bracket(glob, i, end);
      if (!members) {
        // As in git, such a pattern matches nothing.
        out.tokens.clear();
        out.sets.clear();
        out.valid = false;
        return out;
      }
      out.tokens.push_back({Kind::set, 0, static_cast<uint32_t>(out.sets.size())});
      out.sets.push_back(*members);
      i = end;
      continue;
    }
    if (c == '\\' && i + 1 < n) ++i;
    out.tokens.push_back({Kind::literal, static_cast<unsigned char>(glob[i])});
    ++i;
  }
  return out;
}

// Dynamic programming from the end of both texts: `next[t]` tells whether the
// tokens after the current one match text[t:], `cur[t]` the same from the
// current token on. Time is |tokens| x |text| and memory 2 x |text|, whatever
// the pattern, so no pattern can make a query run away.
bool Glob::matches(std::string_view text, std::vector<char>& scratch) const {
  if (!valid) return false;
  const size_t n = text.size();
  scratch.assign(2 * (n + 1), 0);
  char* next = scratch.data();
  char* cur = next + (n + 1);
  next[n] = 1;
  for (size_t k = tokens.size(); k-- > 0;) {
    const Token& tok = tokens[k];
    switch (tok.kind) {
      case Kind::rest:
        std::fill(cur, cur + n + 1, 1);
        break;
      case Kind::star:
        cur[n] = next[n];
        for (size_t t = n; t-- > 0;) cur[t] = next[t] || (text[t] != '/' && cur[t + 1]);
        break;
      case Kind::dirs: {
        // Empty, or any text up to and including a "/" whose rest matches.
        bool later = false;
        cur[n] = next[n];
        for (size_t t = n; t-- > 0;) {
          later = later || (text[t] == '/' && next[t + 1]);
          cur[t] = next[t] || later;
        }
        break;
      }
      case Kind::literal:
        cur[n] = 0;
        for (size_t t = 0; t < n; ++t) cur[t] = static_cast<unsigned char>(text[t]) == tok.ch && next[t + 1];
        break;
      case Kind::any:
        cur[n] = 0;
        for (size_t t = 0; t < n; ++t) cur[t] = text[t] != '/' && next[t + 1];
        break;
      case Kind::set: {
        const std::bitset<256>& members = sets[tok.set];
        cur[n] = 0;
        for (size_t t = 0; t < n; ++t) cur[t] = members.test(static_cast<unsigned char>(text[t])) && next[t + 1];
        break;
      }
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

bool gitignore_wildmatch(std::string_view glob, std::string_view text) {
  std::vector<char> scratch;
  return Glob::compile(glob).matches(text, scratch);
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
    pattern.glob = Glob::compile(line);
    patterns_.push_back(std::move(pattern));
  }
}

bool GitIgnore::decide(std::string_view path, std::string_view basename, bool is_dir,
                       std::vector<char>& scratch) const {
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(it->anchored ? path : basename, scratch)) return !it->negate;
  }
  return false;
}

std::optional<bool> GitIgnore::verdict(std::string_view path) const {
  if (patterns_.empty()) return std::nullopt;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  bool is_dir = false;
  while (!path.empty() && path.back() == '/') {
    is_dir = true;
    path.remove_suffix(1);
  }
  if (path.empty()) return std::nullopt;
  const size_t slash = path.rfind('/');
  const std::string_view basename = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::vector<char> scratch;
  scratch.reserve(2 * (path.size() + 1));
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(it->anchored ? path : basename, scratch)) return !it->negate;
  }
  return std::nullopt;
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
  std::vector<char> scratch;
  scratch.reserve(2 * (path.size() + 1));
  // Every directory above the path first: nothing below an ignored
  // directory comes back.
  size_t component_start = 0;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (slash > component_start &&
        decide(path.substr(0, slash), path.substr(component_start, slash - component_start), true, scratch)) {
      return true;
    }
    component_start = slash + 1;
  }
  return decide(path, path.substr(component_start), is_dir, scratch);
}

}  // namespace zn
