// Shell-style matching and lexical normalisation of path texts (see paths.hpp).
//
// The glob rules, which the skip rules, the log clean-up and agents' file
// patterns rely on: '*' any run (a '/' and a leading '.' included), '?' one
// code point, bracket expressions with '!' for negation, a leading ']' taken
// literally, a range whose ends are out of order contributing nothing, and an
// unclosed '[' taken literally. A glob is compiled once by these rules, but
// matched directly over code points instead of through a regex: a glob has
// only single-character items and '*', so a greedy scan with one backtrack
// point is exact and runs in O(name * pattern) at worst.
#include "kit/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kit/detail.hpp"

namespace zn::kit {

namespace {

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    char32_t cp = detail::decode_utf8(s, i, len);
    out.push_back(cp == detail::kInvalid ? detail::kReplacement : cp);
    i += len;
  }
  return out;
}

struct CharSet {
  bool negate = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool contains(char32_t c) const {
    bool in = false;
    for (const auto& [lo, hi] : ranges)
      if (c >= lo && c <= hi) {
        in = true;
        break;
      }
    return in != negate;
  }
};

struct Item {
  enum Kind { kLiteral, kAny, kStar, kSet, kNever };
  explicit Item(Kind k, char32_t c = 0) : kind(k), cp(c) {}
  Kind kind;
  char32_t cp;
  size_t set = 0;        // index into Glob::sets for kSet
  std::u32string regex;  // the item's text in the translated regex (not for kStar)
};

struct Glob {
  std::vector<Item> items;
  std::vector<CharSet> sets;
};

void append_regex_escaped(std::u32string& out, char32_t c) {
  static constexpr std::u32string_view kSpecial = U"()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  if (kSpecial.find(c) != std::u32string_view::npos) out.push_back(U'\\');
  out.push_back(c);
}

// Reads the body of a character class as fnmatch_translate writes it (after
// any leading '^'): "\x" is the literal x, "a-b" a range, a trailing '-' a
// literal. Only texts built by compile_bracket reach here.
CharSet parse_class_body(std::u32string_view body, bool negate) {
  CharSet set;
  set.negate = negate;
  size_t i = 0;
  auto next = [&]() -> char32_t {
    char32_t c = body[i++];
    if (c == U'\\' && i < body.size()) c = body[i++];
    return c;
  };
  while (i < body.size()) {
    const char32_t lo = next();
    if (i + 1 < body.size() && body[i] == U'-') {
      ++i;
      const char32_t hi = next();
      if (lo <= hi) set.ranges.emplace_back(lo, hi);
    } else {
      set.ranges.emplace_back(lo, lo);
    }
  }
  return set;
}

// The bracket expression pat[i, j) (between '[' and ']'), as fnmatch_translate
// turns it into a regex class, so matching here and through the translated
// regex agree.
Item compile_bracket(const std::u32string& pat, size_t i, size_t j, Glob& glob) {
  std::u32string stuff;
  const std::u32string_view whole(pat.data() + i, j - i);
  auto escape_backslashes = [](std::u32string_view s, bool hyphens) {
    std::u32string out;
    for (char32_t c : s) {
      if (c == U'\\')
        out += U"\\\\";
      else if (hyphens && c == U'-')
        out += U"\\-";
      else
        out.push_back(c);
    }
    return out;
  };
  if (whole.find(U'-') == std::u32string_view::npos) {
    stuff = escape_backslashes(whole, false);
  } else {
    std::vector<std::u32string> chunks;
    size_t k = pat[i] == U'!' ? i + 2 : i + 1;
    while (true) {
      size_t found = std::u32string::npos;
      for (size_t q = k; q < j; ++q)
        if (pat[q] == U'-') {
          found = q;
          break;
        }
      if (found == std::u32string::npos) break;
      chunks.emplace_back(pat, i, found - i);
      i = found + 1;
      k = found + 3;
    }
    std::u32string chunk(pat, i, j - i);
    if (!chunk.empty())
      chunks.push_back(std::move(chunk));
    else if (!chunks.empty())
      chunks.back() += U'-';
    // Ranges with their ends out of order match nothing: fold them away.
    for (size_t m = chunks.size() - 1; m > 0; --m) {
      if (chunks[m - 1].empty() || chunks[m].empty()) continue;
      if (chunks[m - 1].back() > chunks[m].front()) {
        chunks[m - 1] = chunks[m - 1].substr(0, chunks[m - 1].size() - 1) + chunks[m].substr(1);
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(m));
      }
    }
    for (size_t m = 0; m < chunks.size(); ++m) {
      if (m) stuff.push_back(U'-');
      stuff += escape_backslashes(chunks[m], true);
    }
  }
  // Set operations of the regex dialect are escaped.
  std::u32string escaped;
  for (char32_t c : stuff) {
    if (c == U'&' || c == U'~' || c == U'|') escaped.push_back(U'\\');
    escaped.push_back(c);
  }
  stuff = std::move(escaped);

  Item item{Item::kSet};
  if (stuff.empty()) {
    item.kind = Item::kNever;
    item.regex = U"(?!)";
    return item;
  }
  if (stuff == U"!") {
    item.kind = Item::kAny;
    item.regex = U".";
    return item;
  }
  bool negate = false;
  if (stuff[0] == U'!') {
    negate = true;
    stuff = U"^" + stuff.substr(1);
  } else if (stuff[0] == U'^' || stuff[0] == U'[') {
    stuff = U"\\" + stuff;
  }
  item.set = glob.sets.size();
  glob.sets.push_back(parse_class_body(std::u32string_view(stuff).substr(negate ? 1 : 0), negate));
  item.regex = U"[" + stuff + U"]";
  return item;
}

Glob compile_glob(std::string_view pattern) {
  const std::u32string pat = decode(pattern);
  Glob glob;
  const size_t n = pat.size();
  size_t i = 0;
  while (i < n) {
    const char32_t c = pat[i++];
    if (c == U'*') {
      if (glob.items.empty() || glob.items.back().kind != Item::kStar) glob.items.push_back(Item{Item::kStar});
    } else if (c == U'?') {
      Item it{Item::kAny};
      it.regex = U".";
      glob.items.push_back(std::move(it));
    } else if (c == U'[') {
      size_t j = i;
      if (j < n && pat[j] == U'!') ++j;
      if (j < n && pat[j] == U']') ++j;
      while (j < n && pat[j] != U']') ++j;
      if (j >= n) {
        Item it{Item::kLiteral, U'['};
        it.regex = U"\\[";
        glob.items.push_back(std::move(it));
      } else {
        glob.items.push_back(compile_bracket(pat, i, j, glob));
        i = j + 1;
      }
    } else {
      Item it{Item::kLiteral, c};
      append_regex_escaped(it.regex, c);
      glob.items.push_back(std::move(it));
    }
  }
  return glob;
}

bool item_matches(const Glob& glob, const Item& item, char32_t c) {
  switch (item.kind) {
    case Item::kLiteral:
      return item.cp == c;
    case Item::kAny:
      return true;
    case Item::kSet:
      return glob.sets[item.set].contains(c);
    default:
      return false;
  }
}

bool glob_match(const Glob& glob, std::u32string_view name) {
  const auto& items = glob.items;
  size_t p = 0, k = 0;
  size_t star_p = std::string::npos, star_k = 0;
  while (k < name.size()) {
    if (p < items.size() && items[p].kind == Item::kStar) {
      star_p = p++;
      star_k = k;
    } else if (p < items.size() && item_matches(glob, items[p], name[k])) {
      ++p;
      ++k;
    } else if (star_p != std::string::npos) {
      p = star_p + 1;
      k = ++star_k;
    } else {
      return false;
    }
  }
  while (p < items.size() && items[p].kind == Item::kStar) ++p;
  return p == items.size();
}

}  // namespace

bool fnmatchcase(std::string_view name, std::string_view pattern) {
  return glob_match(compile_glob(pattern), decode(name));
}

bool fnmatch(std::string_view name, std::string_view pattern) { return fnmatchcase(name, pattern); }

struct CompiledGlob::Compiled {
  Glob glob;
};

CompiledGlob::CompiledGlob(std::string_view pattern)
    : compiled_(std::make_shared<const Compiled>(Compiled{compile_glob(pattern)})) {}

bool CompiledGlob::matches(std::string_view name) const { return glob_match(compiled_->glob, decode(name)); }

std::string fnmatch_translate(std::string_view pattern) {
  const Glob glob = compile_glob(pattern);
  // Fixed pieces before the first star as they are; each later "*fixed"
  // becomes an atomic lazy group so a failed match cannot backtrack into
  // earlier stars; a final star is ".*".
  std::u32string res;
  const auto& items = glob.items;
  size_t i = 0;
  while (i < items.size() && items[i].kind != Item::kStar) res += items[i++].regex;
  while (i < items.size()) {
    ++i;  // the star
    if (i == items.size()) {
      res += U".*";
      break;
    }
    std::u32string fixed;
    while (i < items.size() && items[i].kind != Item::kStar) fixed += items[i++].regex;
    if (i == items.size())
      res += U".*" + fixed;
    else
      res += U"(?>.*?" + fixed + U")";
  }
  std::string out = "(?s:";
  for (char32_t c : res) detail::append_utf8(out, c);
  out += ")\\Z";
  return out;
}

std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  size_t initial_slashes = path[0] == '/' ? 1 : 0;
  // Exactly two leading slashes are kept: POSIX leaves their meaning open.
  if (initial_slashes && path.size() >= 2 && path[1] == '/' && (path.size() < 3 || path[2] != '/')) initial_slashes = 2;
  std::vector<std::string_view> comps;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view comp = path.substr(start, end - start);
    start = end + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp != ".." || (!initial_slashes && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
      comps.push_back(comp);
    } else if (!comps.empty()) {
      comps.pop_back();
    }
  }
  std::string out(initial_slashes, '/');
  for (size_t k = 0; k < comps.size(); ++k) {
    if (k) out.push_back('/');
    out.append(comps[k]);
  }
  return out.empty() ? "." : out;
}

std::filesystem::path home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  throw std::runtime_error("Could not determine home directory.");
}

}  // namespace zn::kit
