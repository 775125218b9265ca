// Regular expressions over PCRE2 in the system's pattern dialect (see
// regex.hpp).
//
// Dialect. Patterns come from agents (the search tools) and from the system's
// own tables, all written in one dialect: $ before a final newline, \w \d \b
// over Unicode, simple case folding, \Z for the very end, \uXXXX escapes,
// {,n}, and the white-space set of kit::is_space. PCRE2 with UTF and UCP
// agrees on nearly all of it; the few spellings that differ are rewritten
// before compiling (outside comments of verbose patterns):
//   \Z          -> \z           (end of subject only)
//   \uXXXX      -> \x{XXXX}     and \UXXXXXXXX likewise
//   {,n}        -> {0,n}
//   \s / \S     -> also cover U+001C..U+001F, which the dialect counts as
//                  white space (as kit::is_space does)
//   (?u...)     -> the redundant 'u' flag is dropped
// Ill-formed UTF-8 in a subject never matches any character but is no error
// (PCRE2_MATCH_INVALID_UTF), which also spares a validity scan per call.
//
// Limits. Every match runs with a match limit, a depth limit and a heap
// limit; JIT code runs on a per-thread JIT stack of bounded size. Reaching
// any of them raises RegexLimitError, so catastrophic backtracking costs at
// most a bounded amount of work instead of hanging a thread.
//
// Anchoring. match() and fullmatch() use variants of the pattern compiled
// with PCRE2_ANCHORED (and PCRE2_ENDANCHORED), made on first use, because
// anchoring requested at match time would switch JIT off.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "kit/regex.hpp"

#include <pcre2.h>

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "kit/repr.hpp"
#include "kit/text.hpp"

namespace zn::kit {

namespace {

constexpr uint32_t kMatchLimit = 1000000;
constexpr uint32_t kDepthLimit = 100000;
constexpr uint32_t kHeapLimitKiB = 256 * 1024;
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 8 * 1024 * 1024;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// One JIT stack per thread, freed with the thread.
struct ThreadJitStack {
  pcre2_jit_stack* stack = nullptr;
  ~ThreadJitStack() {
    if (stack) pcre2_jit_stack_free(stack);
  }
};

pcre2_jit_stack* jit_stack_for_thread(void*) {
  thread_local ThreadJitStack holder;
  if (!holder.stack) holder.stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
  return holder.stack;  // null falls back to the small default stack
}

// Read-only after creation, so shared by all threads.
pcre2_match_context* match_context() {
  static pcre2_match_context* ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_depth_limit(c, kDepthLimit);
    pcre2_set_heap_limit(c, kHeapLimitKiB);
    pcre2_jit_stack_assign(c, jit_stack_for_thread, nullptr);
    return c;
  }();
  return ctx;
}

pcre2_compile_context* compile_context() {
  static pcre2_compile_context* ctx = [] {
    pcre2_compile_context* c = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(c, PCRE2_NEWLINE_LF);
    pcre2_set_bsr(c, PCRE2_BSR_UNICODE);
    return c;
  }();
  return ctx;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool leading_flags_have(std::string_view pattern, char flag) {
  // "(?aiLmsux)" at the very start.
  if (pattern.substr(0, 2) != "(?") return false;
  for (size_t i = 2; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == ')') return false;
    if (c == flag) return true;
    if (std::string_view("aiLmsux").find(c) == std::string_view::npos) return false;
  }
  return false;
}

// Rewrites the dialect's spellings that PCRE2 reads differently (see top).
std::string translate_pattern(std::string_view p, bool verbose) {
  verbose = verbose || leading_flags_have(p, 'x');
  std::string out;
  out.reserve(p.size() + 8);
  bool in_class = false;
  size_t class_start = 0;  // index just after '[' (and '^')
  const size_t n = p.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < n) {
      const char e = p[i + 1];
      if (e == 'Z' && !in_class) {
        out += "\\z";
        ++i;
        continue;
      }
      if ((e == 'u' || e == 'U')) {
        const size_t digits = e == 'u' ? 4 : 8;
        bool ok = i + 2 + digits <= n;
        for (size_t k = 0; ok && k < digits; ++k) ok = is_hex(p[i + 2 + k]);
        if (ok) {
          out += "\\x{";
          out.append(p.substr(i + 2, digits));
          out += '}';
          i += 1 + digits;
          continue;
        }
      }
      if (e == 's' || e == 'S') {
        if (!in_class)
          out += e == 's' ? "[\\s\\x1c-\\x1f]" : "[^\\s\\x1c-\\x1f]";
        else if (e == 's')
          out += "\\s\\x1c-\\x1f";
        else
          out += "\\S";
        ++i;
        continue;
      }
      out += c;
      out += e;
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']' && i != class_start) in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      class_start = i + 1;
      if (class_start < n && p[class_start] == '^') {
        out += '^';
        ++i;
        ++class_start;
      }
      continue;
    }
    if (verbose && c == '#') {
      const size_t eol = p.find('\n', i);
      const size_t stop = eol == std::string_view::npos ? n : eol;
      out.append(p.substr(i, stop - i));
      i = stop - 1;
      continue;
    }
    if (c == '{' && i + 1 < n && p[i + 1] == ',') {
      size_t k = i + 2;
      while (k < n && p[k] >= '0' && p[k] <= '9') ++k;
      if (k > i + 2 && k < n && p[k] == '}') {
        out += "{0";
        continue;  // the ",n}" follows as it is
      }
    }
    if (c == '(' && i + 2 < n && p[i + 1] == '?') {
      // Drop 'u' from an inline flag group such as (?u) or (?iu:...).
      size_t k = i + 2;
      while (k < n && std::string_view("aiLmsux").find(p[k]) != std::string_view::npos) ++k;
      if (k > i + 2 && k < n && (p[k] == ')' || p[k] == ':' || p[k] == '-')) {
        std::string flags;
        for (size_t q = i + 2; q < k; ++q)
          if (p[q] != 'u') flags += p[q];
        if (flags.empty() && p[k] == ')') {
          i = k;  // "(?u)" alone: nothing left
          continue;
        }
        out += "(?";
        out += flags;
        i = k - 1;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string shown_pattern(const std::string& pattern) {
  constexpr size_t kShow = 200;
  if (cp_len(pattern) <= kShow) return repr_str(pattern);
  return repr_str(cp_prefix(pattern, kShow) + "...");
}

}  // namespace

struct Regex::Impl {
  enum Variant { kSearch = 0, kAnchored = 1, kFull = 2 };

  std::string pattern;
  std::string translated;
  uint32_t options = 0;
  uint32_t capture_count = 0;
  pcre2_code* codes[3] = {nullptr, nullptr, nullptr};
  mutable std::once_flag once[2];  // guards codes[1], codes[2]

  ~Impl() {
    for (auto* c : codes)
      if (c) pcre2_code_free(c);
  }

  static pcre2_code* build(const std::string& text, uint32_t options, const std::string& original) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options, &err, &offset,
                                     compile_context());
    if (!code)
      throw RegexError(
          fmt::format("{} at position {} in pattern {}", pcre2_message(err), offset, shown_pattern(original)));
    // JIT is an optimisation: when it is unavailable the interpreter runs.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return code;
  }

  const pcre2_code* code(Variant v) const {
    if (v == kSearch) return codes[0];
    auto* self = const_cast<Impl*>(this);
    std::call_once(once[v - 1], [&] {
      const uint32_t extra = v == kAnchored ? PCRE2_ANCHORED : (PCRE2_ANCHORED | PCRE2_ENDANCHORED);
      self->codes[v] = build(translated, options | extra, pattern);
    });
    return codes[v];
  }

  // Runs one match; returns false on no match, raises on limits and errors.
  // `out` may be null where only the match data is read.
  bool run(Variant v, std::string_view subject, size_t pos, uint32_t match_options, pcre2_match_data* md,
           RegexMatch* out) const {
    const int rc = pcre2_match(code(v), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                               match_options, md, match_context());
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) {
      const std::string what = fmt::format("regex {} on a subject of {} bytes with pattern {}", pcre2_message(rc),
                                           subject.size(), shown_pattern(pattern));
      switch (rc) {
        case PCRE2_ERROR_MATCHLIMIT:
        case PCRE2_ERROR_DEPTHLIMIT:
        case PCRE2_ERROR_HEAPLIMIT:
        case PCRE2_ERROR_JIT_STACKLIMIT:
        case PCRE2_ERROR_NOMEMORY:
          throw RegexLimitError(what);
        default:
          throw RegexError(what);
      }
    }
    if (!out) return true;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out->subject = subject;
    out->groups.assign(capture_count + 1, RegexMatch::Group{});
    for (uint32_t g = 0; g <= capture_count && g < static_cast<uint32_t>(rc); ++g) {
      if (ov[2 * g] == PCRE2_UNSET) continue;
      out->groups[g].start = ov[2 * g];
      out->groups[g].end = ov[2 * g + 1];
    }
    return true;
  }

  struct MatchData {
    explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
      if (!md) throw RegexLimitError("out of memory for regex match data");
    }
    ~MatchData() { pcre2_match_data_free(md); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    pcre2_match_data* md;
  };

  // Calls f for each match from the left, non-overlapping, with the
  // dialect's rule for empty matches: an empty match may follow a non-empty
  // one directly, but the next match after an empty one must not be empty
  // at the same position. f returns false to stop.
  template <typename F>
  void for_each(std::string_view subject, F&& f) const {
    MatchData data(codes[0]);
    size_t pos = 0;
    bool after_empty = false;
    RegexMatch m;
    while (pos <= subject.size()) {
      if (!run(kSearch, subject, pos, after_empty ? PCRE2_NOTEMPTY_ATSTART : 0, data.md, &m)) break;
      if (!f(m)) break;
      const size_t end = m.groups[0].end;
      after_empty = m.groups[0].start == end;
      pos = end;
    }
  }
};

std::string RegexMatch::group(size_t i) const {
  if (!matched(i)) return {};
  return std::string(subject.substr(groups[i].start, groups[i].end - groups[i].start));
}

Regex Regex::compile(std::string_view pattern, unsigned flags) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->translated = translate_pattern(pattern, (flags & kVerbose) != 0);
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kVerbose) options |= PCRE2_EXTENDED;
  impl->options = options;
  impl->codes[0] = Impl::build(impl->translated, options, impl->pattern);
  pcre2_pattern_info(impl->codes[0], PCRE2_INFO_CAPTURECOUNT, &impl->capture_count);
  Regex re;
  re.impl_ = std::move(impl);
  return re;
}

std::optional<RegexMatch> Regex::match(std::string_view subject, size_t pos) const {
  if (pos > subject.size()) return std::nullopt;
  Impl::MatchData data(impl_->code(Impl::kAnchored));
  RegexMatch m;
  if (!impl_->run(Impl::kAnchored, subject, pos, 0, data.md, &m)) return std::nullopt;
  return m;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t pos) const {
  if (pos > subject.size()) return std::nullopt;
  Impl::MatchData data(impl_->codes[0]);
  RegexMatch m;
  if (!impl_->run(Impl::kSearch, subject, pos, 0, data.md, &m)) return std::nullopt;
  return m;
}

std::optional<size_t> Regex::search_start(std::string_view subject, bool valid_utf8) const {
  // One match data per thread, grown to the largest pattern it has served.
  struct Cached {
    pcre2_match_data* md = nullptr;
    uint32_t pairs = 0;
    ~Cached() {
      if (md) pcre2_match_data_free(md);
    }
  };
  thread_local Cached cached;
  const uint32_t pairs = impl_->capture_count + 1;
  if (cached.pairs < pairs) {
    pcre2_match_data* md = pcre2_match_data_create(pairs, nullptr);
    if (!md) throw RegexLimitError("out of memory for regex match data");
    if (cached.md) pcre2_match_data_free(cached.md);
    cached.md = md;
    cached.pairs = pairs;
  }
  if (!impl_->run(Impl::kSearch, subject, 0, valid_utf8 ? PCRE2_NO_UTF_CHECK : 0, cached.md, nullptr)) {
    return std::nullopt;
  }
  return pcre2_get_ovector_pointer(cached.md)[0];
}

std::optional<RegexMatch> Regex::fullmatch(std::string_view subject) const {
  Impl::MatchData data(impl_->code(Impl::kFull));
  RegexMatch m;
  if (!impl_->run(Impl::kFull, subject, 0, 0, data.md, &m)) return std::nullopt;
  return m;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  impl_->for_each(subject, [&](const RegexMatch& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

std::string Regex::sub(std::string_view subject, const std::function<std::string(const RegexMatch&)>& repl,
                       size_t count) const {
  std::string out;
  size_t last = 0;
  size_t done = 0;
  impl_->for_each(subject, [&](const RegexMatch& m) {
    out.append(subject.substr(last, m.groups[0].start - last));
    out.append(repl(m));
    last = m.groups[0].end;
    return count == 0 || ++done < count;
  });
  out.append(subject.substr(last));
  return out;
}

namespace {

// A replacement template: literal pieces and group references.
struct TemplatePiece {
  std::string literal;
  long group = -1;  // >= 0: a group reference instead of the literal
};

[[noreturn]] void template_error(const std::string& what, size_t pos) {
  throw RegexError(fmt::format("{} at position {}", what, pos));
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::vector<TemplatePiece> parse_template(std::string_view t, const pcre2_code* code, uint32_t groups) {
  std::vector<TemplatePiece> pieces;
  std::string literal;
  auto add_group = [&](long index, size_t pos) {
    if (index > static_cast<long>(groups)) template_error(fmt::format("invalid group reference {}", index), pos);
    if (!literal.empty()) pieces.push_back({std::move(literal), -1});
    literal.clear();
    pieces.push_back({{}, index});
  };
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t n = t.size();
  size_t i = 0;
  while (i < n) {
    const char c = t[i];
    if (c != '\\') {
      literal += c;
      ++i;
      continue;
    }
    if (i + 1 >= n) template_error("bad escape (end of pattern)", i);
    const char e = t[i + 1];
    const size_t start = i;
    i += 2;
    if (e == 'g') {
      if (i >= n || t[i] != '<') template_error("missing <", i);
      const size_t close = t.find('>', i + 1);
      if (close == std::string_view::npos) template_error("missing >, unterminated name", i + 1);
      const std::string_view name = t.substr(i + 1, close - i - 1);
      if (name.empty()) template_error("missing group name", i + 1);
      long index;
      if (is_identifier(name)) {
        const int num = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(std::string(name).c_str()));
        if (num < 0) throw RegexError(fmt::format("unknown group name {}", repr_str(name)));
        index = num;
      } else {
        bool all_digits = true;
        for (char d : name) all_digits = all_digits && digit(d);
        if (!all_digits || name.size() > 9)
          template_error(fmt::format("bad character in group name {}", repr_str(name)), i + 1);
        index = std::stol(std::string(name));
      }
      add_group(index, i + 1);
      i = close + 1;
    } else if (e == '0') {
      int value = 0;
      size_t k = i;
      while (k < n && k < i + 2 && octal(t[k])) value = value * 8 + (t[k++] - '0');
      i = k;
      literal += static_cast<char>(value);  // \0, \07, \077: code points below 0x40
    } else if (digit(e)) {
      if (i < n && digit(t[i])) {
        if (octal(e) && octal(t[i]) && i + 1 < n && octal(t[i + 1])) {
          const int value = (e - '0') * 64 + (t[i] - '0') * 8 + (t[i + 1] - '0');
          if (value > 0377)
            template_error(fmt::format("octal escape value {} outside of range 0-0o377", t.substr(start, 4)), start);
          // A code point up to U+00FF, as UTF-8.
          if (value < 0x80) {
            literal += static_cast<char>(value);
          } else {
            literal += static_cast<char>(0xC0 | (value >> 6));
            literal += static_cast<char>(0x80 | (value & 0x3F));
          }
          i += 2;
          continue;
        }
        add_group((e - '0') * 10 + (t[i] - '0'), start + 1);
        ++i;
      } else {
        add_group(e - '0', start + 1);
      }
    } else {
      switch (e) {
        case 'a':
          literal += '\a';
          break;
        case 'b':
          literal += '\b';
          break;
        case 'f':
          literal += '\f';
          break;
        case 'n':
          literal += '\n';
          break;
        case 'r':
          literal += '\r';
          break;
        case 't':
          literal += '\t';
          break;
        case 'v':
          literal += '\v';
          break;
        case '\\':
          literal += '\\';
          break;
        default:
          if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z'))
            template_error(fmt::format("bad escape \\{}", e), start);
          // Any other escaped character stays as written, backslash and all.
          literal += '\\';
          literal += e;
      }
    }
  }
  if (!literal.empty()) pieces.push_back({std::move(literal), -1});
  return pieces;
}

}  // namespace

std::string Regex::sub(std::string_view subject, std::string_view repl_template, size_t count) const {
  const auto pieces = parse_template(repl_template, impl_->codes[0], impl_->capture_count);
  return sub(
      subject,
      [&](const RegexMatch& m) {
        std::string out;
        for (const auto& p : pieces) {
          if (p.group < 0)
            out += p.literal;
          else
            out += m.group(static_cast<size_t>(p.group));  // an unmatched group gives ""
        }
        return out;
      },
      count);
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  size_t last = 0;
  impl_->for_each(subject, [&](const RegexMatch& m) {
    out.emplace_back(subject.substr(last, m.groups[0].start - last));
    for (size_t g = 1; g < m.groups.size(); ++g) out.push_back(m.group(g));
    last = m.groups[0].end;
    return true;
  });
  out.emplace_back(subject.substr(last));
  return out;
}

const std::string& Regex::pattern() const { return impl_->pattern; }

size_t Regex::group_count() const { return impl_->capture_count; }

std::optional<size_t> Regex::group_index(std::string_view name) const {
  const int num =
      pcre2_substring_number_from_name(impl_->codes[0], reinterpret_cast<PCRE2_SPTR>(std::string(name).c_str()));
  if (num < 0) return std::nullopt;
  return static_cast<size_t>(num);
}

namespace {

// The runs of plain characters of one branch at the top of a pattern that
// every match of the branch passes through, in the pattern's order. False
// when the pattern is beyond what this reads with certainty.
class LiteralRuns {
 public:
  explicit LiteralRuns(std::string_view p) : p_(p) {}

  // Reads from `at` to the end of the branch (a top-level "|" or the end).
  bool read_branch(size_t& at, std::string& best) {
    best.clear();
    run_.clear();
    last_char_ = std::string::npos;
    while (at < p_.size()) {
      const char c = p_[at];
      if (c == '|') break;
      if (c == '\\') {
        if (at + 1 >= p_.size()) return false;
        const auto e = static_cast<unsigned char>(p_[at + 1]);
        if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || (e >= '0' && e <= '9')) {
          // Classes, assertions and single control characters only; every
          // other letter or digit escape (code points, back references, \Q,
          // \p{..}, \cX) ends the proof.
          if (std::string_view("dDwWsSbBAzZGhHvVRXKntrfea").find(static_cast<char>(e)) == std::string_view::npos) {
            return false;
          }
          end_run(best);
          at += 2;
          continue;
        }
        if (e < 0x20 || e >= 0x80) return false;
        add_char(at + 1, 1);
        at += 2;
        continue;
      }
      if (c == '[') {
        if (!skip_class(at)) return false;
        end_run(best);
        continue;
      }
      if (c == '(') {
        if (at + 1 < p_.size() && p_[at + 1] == '?' && inline_flags_at(at + 2)) return false;
        if (!skip_group(at)) return false;
        end_run(best);
        continue;
      }
      if (c == ')') return false;  // unbalanced: let the engine judge it
      if (c == '*' || c == '?') {
        drop_last_char();
        end_run(best);
        at = after_quantifier(at + 1);
        continue;
      }
      if (c == '+') {
        end_run(best);
        at = after_quantifier(at + 1);
        continue;
      }
      if (c == '{') {
        // A counted repeat, or a plain "{" to the engine: either way no
        // claim on the character before it or on the brace.
        drop_last_char();
        end_run(best);
        size_t k = at + 1;
        while (k < p_.size() && ((p_[k] >= '0' && p_[k] <= '9') || p_[k] == ',')) ++k;
        at = k < p_.size() && p_[k] == '}' ? after_quantifier(k + 1) : at + 1;
        continue;
      }
      if (c == '.' || c == '^' || c == '$' || c == '}') {
        // A "}" is plain to the engine here; ending the run there only
        // gives up a little.
        end_run(best);
        ++at;
        continue;
      }
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7F) {
        end_run(best);  // control characters, line breaks among them
        ++at;
        continue;
      }
      const size_t len = utf8_length(b);
      if (len == 0 || at + len > p_.size() || is_break_sequence(at, len)) return false;
      add_char(at, len);
      at += len;
    }
    end_run(best);
    return true;
  }

 private:
  static size_t utf8_length(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 0;
  }
  // U+0085, U+2028 and U+2029 end lines.
  bool is_break_sequence(size_t at, size_t len) const {
    const std::string_view ch = p_.substr(at, len);
    return ch == "\xC2\x85" || ch == "\xE2\x80\xA8" || ch == "\xE2\x80\xA9";
  }

  void add_char(size_t at, size_t len) {
    last_char_ = run_.size();
    run_.append(p_.substr(at, len));
  }
  void drop_last_char() {
    if (last_char_ != std::string::npos) run_.resize(last_char_);
    last_char_ = std::string::npos;
  }
  void end_run(std::string& best) {
    if (run_.size() > best.size()) best = run_;
    run_.clear();
    last_char_ = std::string::npos;
  }
  // A lazy or possessive mark after a quantifier belongs to it.
  size_t after_quantifier(size_t at) const { return at < p_.size() && (p_[at] == '?' || p_[at] == '+') ? at + 1 : at; }
  // "(?" followed by flags that end in ")" (for the rest of the pattern)
  // or in ":" (for a group, which is skipped whole anyway).
  bool inline_flags_at(size_t at) const {
    size_t k = at;
    while (k < p_.size() && (std::isalpha(static_cast<unsigned char>(p_[k])) || p_[k] == '-' || p_[k] == '^')) ++k;
    return k > at && k < p_.size() && p_[k] == ')' && p_[at] != 'P';
  }
  // From "[" to just past its "]".
  bool skip_class(size_t& at) const {
    size_t k = at + 1;
    if (k < p_.size() && p_[k] == '^') ++k;
    if (k < p_.size() && p_[k] == ']') ++k;  // a "]" first is a member
    while (k < p_.size()) {
      if (p_[k] == '\\') {
        k += 2;
        continue;
      }
      if (p_[k] == '[' && k + 1 < p_.size() && p_[k + 1] == ':') {
        const size_t close = p_.find(":]", k + 2);
        if (close == std::string_view::npos) return false;
        k = close + 2;
        continue;
      }
      if (p_[k] == ']') {
        at = k + 1;
        return true;
      }
      ++k;
    }
    return false;
  }
  // From "(" to just past its ")", nested groups, classes and escapes
  // taken into account.
  bool skip_group(size_t& at) const {
    int depth = 0;
    size_t k = at;
    while (k < p_.size()) {
      const char c = p_[k];
      if (c == '\\') {
        k += 2;
        continue;
      }
      if (c == '[') {
        if (!skip_class(k)) return false;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) {
        at = k + 1;
        return true;
      }
      ++k;
    }
    return false;
  }

  std::string_view p_;
  std::string run_;
  size_t last_char_ = std::string::npos;  // where the run's last character starts
};

}  // namespace

std::optional<RequiredLiterals> required_literals(std::string_view pattern, unsigned flags) {
  if (flags & kVerbose) return std::nullopt;
  constexpr size_t kMaxBranches = 16;
  RequiredLiterals out;
  out.ignore_case = (flags & kIgnoreCase) != 0;
  LiteralRuns runs(pattern);
  size_t at = 0;
  for (;;) {
    std::string best;
    if (!runs.read_branch(at, best) || best.empty()) return std::nullopt;
    if (out.ignore_case) {
      for (char& c : best) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    out.any_of.push_back(std::move(best));
    if (out.any_of.size() > kMaxBranches) return std::nullopt;
    if (at >= pattern.size()) break;
    ++at;  // past the "|"
  }
  return out;
}

std::string regex_escape(std::string_view text) {
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace zn::kit
