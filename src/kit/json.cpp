// JSON writer and reader in the system's exact text forms (see json.hpp).
//
// The writer appends into one output string, copying runs of plain bytes in
// one go, so its cost is linear in the output. The reader is a small
// recursive-descent parser of our own because the stock parser rejects the
// bare words NaN/Infinity and words its errors differently; its messages
// ("Expecting value: line 1 column 1 (char 0)", the position counted in code
// points) are what tools hand back to agents for a bad JSON argument.
#include "kit/json.hpp"

#include <locale.h>
#include <clocale>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kit/detail.hpp"

namespace zn::kit {

namespace {

// Nesting deeper than this is refused by both directions instead of risking
// the stack of a worker thread; no document the system or an agent writes
// comes near it.
constexpr int kMaxDepth = 1000;

constexpr char kJsonHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kJsonHex[(v >> 12) & 15], kJsonHex[(v >> 8) & 15], kJsonHex[(v >> 4) & 15], kJsonHex[v & 15]};
  out.append(buf, 6);
}

// Writes a JSON string literal. Bytes that need no escape are copied in runs.
// Ill-formed UTF-8 (which a text value of the system should never hold) is
// written as U+FFFD per maximal invalid subpart, so the output is always
// valid JSON for a peer.
void write_string(std::string& out, std::string_view s, bool ascii) {
  // At least the bytes themselves go out; reserve grows geometrically.
  if (s.size() > 4096) out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const size_t n = s.size();
  // Throughout the loop the bytes in [run, i) are accepted but not yet in out. A branch that
  // writes something of its own first flushes that run, then moves run past the bytes it replaced.
  size_t run = 0;  // start of the pending run of bytes copied verbatim
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = 0;
      // The step by len below applies to invalid bytes too, so the loop relies on the decoder
      // giving a length of at least one for them.
      char32_t cp = detail::decode_utf8(s, i, len);
      if (!ascii && cp != detail::kInvalid) {
        i += len;  // stays in the verbatim run
        continue;
      }
      out.append(s.data() + run, i - run);
      if (cp == detail::kInvalid) cp = detail::kReplacement;
      if (ascii) {
        if (cp >= 0x10000) {
          const char32_t v = cp - 0x10000;
          append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
          append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
          append_u_escape(out, static_cast<unsigned>(cp));
        }
      } else {
        detail::append_utf8(out, cp);
      }
      i += len;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      // DEL stops the fast test above, which ends below 0x7f. JSON allows it raw in a string, so
      // it is escaped only when the output must be ASCII.
      case 0x7f:
        if (ascii)
          append_u_escape(out, c);
        else
          out.push_back(static_cast<char>(c));
        break;
      default:
        append_u_escape(out, c);
        break;
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

// Walks a Json value recursively and appends its text to a string owned by the caller. It keeps
// references to that string and to the style, so both must outlive it. When it throws, the text
// written so far stays in the string.
class Writer {
 public:
  Writer(std::string& out, const JsonStyle& style) : out_(out), style_(style) {
    // With an indent, newline() follows the separator, so the default has no blank after the comma
    // that would trail at the line's end.
    item_sep_ = style.item_separator != nullptr ? style.item_separator : (style.indent >= 0 ? "," : ", ");
    key_sep_ = style.key_separator != nullptr ? style.key_separator : ": ";
  }

  // Dispatches on the stored type. The depth is the number of containers around v; array() and
  // member() pass it on plus one, which sets both the indentation and the nesting limit.
  void value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
        out_.append("null");
        break;
      case Json::value_t::boolean:
        out_.append(v.get<bool>() ? "true" : "false");
        break;
      case Json::value_t::number_integer:
        append_integer(v.get<int64_t>());
        break;
      // Kept apart from the signed case because values above INT64_MAX, which the reader stores as
      // unsigned, would not fit an int64_t.
      case Json::value_t::number_unsigned:
        append_integer(v.get<uint64_t>());
        break;
      case Json::value_t::number_float:
        append_float(v.get<double>());
        break;
      case Json::value_t::string:
        write_string(out_, v.get_ref<const std::string&>(), style_.ensure_ascii);
        break;
      case Json::value_t::array:
        array(v, depth);
        break;
      case Json::value_t::object:
        object(v, depth);
        break;
      case Json::value_t::binary:
        throw JsonError("Object of type bytes is not JSON serializable");
      case Json::value_t::discarded:
        throw JsonError("Object of type discarded is not JSON serializable");
    }
  }

 private:
  template <typename Int>
  void append_integer(Int i) {
    // The longest 64-bit texts, -9223372036854775808 and 18446744073709551615, take 20 characters,
    // so to_chars cannot run out of room and its error code needs no look.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
  }

  // Finite values share their layout with float_repr. The others are spelled here, since
  // append_float_repr writes "nan" and "inf", words the reader below does not accept.
  void append_float(double d) {
    if (std::isfinite(d)) {
      detail::append_float_repr(out_, d);
      return;
    }
    if (!style_.allow_nan) throw JsonError("Out of range float values are not JSON compliant");
    out_.append(std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity"));
  }

  // Does nothing for a negative indent, which also keeps the cast below from seeing a negative
  // number. An indent of 0 still breaks lines, with no leading spaces.
  void newline(int level) {
    if (style_.indent < 0) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(style_.indent) * static_cast<size_t>(level), ' ');
  }

  // Called before a non-empty container is opened. The outermost has depth 0, so 1000 of them may
  // nest and the next one throws.
  void enter(int depth) {
    if (depth >= kMaxDepth) throw JsonError("maximum nesting depth exceeded while encoding JSON");
  }

  // With an indent of 2, [1,2] at depth 0 becomes "[", a line "  1,", a line "  2" and a line "]":
  // items are indented one level deeper than the closing bracket.
  void array(const Json& v, int depth) {
    // An empty array stays "[]" even with an indent, and returns before the depth check because it
    // recurses no further.
    if (v.empty()) {
      out_.append("[]");
      return;
    }
    enter(depth);
    out_.push_back('[');
    newline(depth + 1);
    bool first = true;
    for (const auto& item : v) {
      if (!first) {
        out_.append(item_sep_);
        newline(depth + 1);
      }
      first = false;
      value(item, depth + 1);
    }
    newline(depth);
    out_.push_back(']');
  }

  // Writes one key and its value, with the separator before every member but the first. Both the
  // sorted and the unsorted walk of object() go through it, so they differ in order only.
  void member(const std::string& key, const Json& item, int depth, bool first) {
    if (!first) {
      out_.append(item_sep_);
      newline(depth + 1);
    }
    write_string(out_, key, style_.ensure_ascii);
    out_.append(key_sep_);
    value(item, depth + 1);
  }

  void object(const Json& v, int depth) {
    if (v.empty()) {
      out_.append("{}");
      return;
    }
    enter(depth);
    out_.push_back('{');
    newline(depth + 1);
    const auto& obj = v.get_ref<const Json::object_t&>();
    if (style_.sort_keys) {
      // Byte order of UTF-8 keys is code point order.
      std::vector<const Json::object_t::value_type*> items;
      // Pointers are sorted rather than members, so the caller's object keeps its order and no
      // value is copied.
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      bool first = true;
      for (auto* kv : items) {
        member(kv->first, kv->second, depth, first);
        first = false;
      }
    } else {
      bool first = true;
      for (const auto& kv : obj) {
        member(kv.first, kv.second, depth, first);
        first = false;
      }
    }
    newline(depth);
    out_.push_back('}');
  }

  std::string& out_;
  const JsonStyle& style_;
  // Views of the style's C strings or of literals; the style's strings must stay alive while the
  // writer is used.
  std::string_view item_sep_;
  std::string_view key_sep_;
};

// ---- reader ---------------------------------------------------------------

class Parser {
 public:
  // Only a view of the text is kept, so the text must outlive the parser. pos_ is a byte offset
  // that the parsing methods move forward and never past the end.
  explicit Parser(std::string_view text) : s_(text) {}

  Json document() {
    // Looked at first: the mark is neither a blank nor the start of a value, so it would otherwise
    // be reported as a plain "Expecting value".
    if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    skip_ws();
    Json v = value(0);
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what, size_t byte_pos) const {
    // Line, column and char of the message: counted in code points, the
    // column 1-based from the last line feed.
    const std::string_view before = s_.substr(0, byte_pos);
    const size_t chars = detail::count_code_points(before);
    const size_t lineno = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const size_t nl = before.rfind('\n');
    const size_t colno =
        nl == std::string_view::npos ? chars + 1 : detail::count_code_points(before.substr(nl + 1)) + 1;
    throw JsonError(fmt::format("{}: line {} column {} (char {})", what, lineno, colno, chars));
  }

  // Accepts just the four blanks of JSON; a no-break space or a form feed between tokens is an
  // error.
  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Near the end of the text substr returns a shorter piece, which simply compares unequal. It
  // throws when pos_ is past the end; value() has checked that before.
  bool starts(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }

  // Expects pos_ at the first byte of a value, blanks already skipped, and leaves it just behind
  // the value. What follows is the caller's to judge: "nullx" yields null here and the x is then
  // refused as extra data.
  Json value(int depth) {
    if (pos_ >= s_.size()) fail("Expecting value", pos_);
    const char c = s_[pos_];
    switch (c) {
      case '"':
        return Json(string());
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case 'n':
        if (starts("null")) {
          pos_ += 4;
          return Json(nullptr);
        }
        break;
      case 't':
        if (starts("true")) {
          pos_ += 4;
          return Json(true);
        }
        break;
      case 'f':
        if (starts("false")) {
          pos_ += 5;
          return Json(false);
        }
        break;
      case 'N':
        if (starts("NaN")) {
          pos_ += 3;
          return Json(std::nan(""));
        }
        break;
      case 'I':
        if (starts("Infinity")) {
          pos_ += 8;
          return Json(HUGE_VAL);
        }
        break;
      case '-':
        // Tried before number(), which would refuse the minus because no digit follows it.
        if (starts("-Infinity")) {
          pos_ += 9;
          return Json(-HUGE_VAL);
        }
        return number();
      default:
        if (c >= '0' && c <= '9') return number();
        break;
    }
    // The words that did not match end up here with pos_ unmoved, so the message points at their
    // first letter.
    fail("Expecting value", pos_);
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
  Json number() {
    // p scans ahead while pos_ stays, so a minus without a digit is reported at the minus itself.
    const size_t start = pos_;
    size_t p = pos_;
    const size_t n = s_.size();
    auto digit = [&](size_t i) { return i < n && s_[i] >= '0' && s_[i] <= '9'; };
    if (s_[p] == '-') ++p;
    if (!digit(p)) fail("Expecting value", start);
    // A leading zero ends the integer part: "01" reads as 0 and the 1 is left for the caller to
    // refuse.
    if (s_[p] == '0') {
      ++p;
    } else {
      while (digit(p)) ++p;
    }
    bool is_float = false;
    // The point belongs to the number only when a digit follows; for "1." the number is 1 and the
    // point is left over.
    if (p < n && s_[p] == '.' && digit(p + 1)) {
      is_float = true;
      p += 2;
      while (digit(p)) ++p;
    }
    if (p < n && (s_[p] == 'e' || s_[p] == 'E')) {
      // q looks ahead over the exponent, and p moves only once a digit is found. Thus "1e+" yields
      // the integer 1 and leaves "e+" unread.
      size_t q = p + 1;
      if (q < n && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (digit(q)) {
        is_float = true;
        p = q;
        while (digit(p)) ++p;
      }
    }
    pos_ = p;
    const std::string_view lit = s_.substr(start, p - start);
    if (!is_float) {
      // Negative literals get the signed range, others the unsigned one. "-0" therefore becomes
      // the integer 0, while "-0.0" goes to the double conversion and keeps its sign.
      if (lit[0] == '-') {
        int64_t v = 0;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (r.ec == std::errc()) return Json(v);
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (r.ec == std::errc()) {
          // Stored as signed when it fits, so the same small number has the same stored type
          // whatever its sign. 9223372036854775808 is the first that stays unsigned, and
          // 18446744073709551616 the first to become a double.
          if (v <= static_cast<uint64_t>(INT64_MAX)) return Json(static_cast<int64_t>(v));
          return Json(v);
        }
      }
      // Beyond 64 bits: kept as the nearest double (no big integers here).
    }
    return Json(detail::decimal_to_double(lit));
  }

  // Reads four hex digits in either case. The caller makes sure that four bytes are there; a
  // result above 0xFFFF, which four digits cannot give, reports a bad one.
  unsigned hex4(size_t at) const {
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = s_[at + k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        return 0x10000;  // not a hex digit
    }
    return v;
  }

  // pos_ is at the opening quote.
  std::string string() {
    // Kept for the unterminated error, which points at the opening quote rather than at the end of
    // the text.
    const size_t begin = pos_;
    size_t p = pos_ + 1;
    const size_t n = s_.size();
    std::string out;
    // As in write_string, [run, p) is text not yet copied; it is flushed at each escape and once
    // more at the closing quote.
    size_t run = p;
    while (true) {
      if (p >= n) fail("Unterminated string starting at", begin);
      const auto c = static_cast<unsigned char>(s_[p]);
      if (c == '"') break;
      // A raw line feed or tab inside a string is refused and must come as an escape; DEL (0x7f)
      // is let through.
      if (c < 0x20) fail("Invalid control character at", p);
      if (c >= 0x80) {
        size_t len = 0;
        if (detail::decode_utf8(s_, p, len) == detail::kInvalid) fail("Invalid UTF-8 in string", p);
        p += len;
        continue;
      }
      if (c != '\\') {
        ++p;
        continue;
      }
      out.append(s_.data() + run, p - run);
      const size_t esc = p;
      if (p + 1 >= n) fail("Unterminated string starting at", begin);
      const char e = s_[p + 1];
      if (e != 'u') {
        char r;
        switch (e) {
          case '"':
            r = '"';
            break;
          case '\\':
            r = '\\';
            break;
          case '/':
            r = '/';
            break;
          case 'b':
            r = '\b';
            break;
          case 'f':
            r = '\f';
            break;
          case 'n':
            r = '\n';
            break;
          case 'r':
            r = '\r';
            break;
          case 't':
            r = '\t';
            break;
          default:
            fail("Invalid \\escape", esc);
        }
        out.push_back(r);
        p += 2;
      } else {
        // Four hex digits and still room for the closing quote.
        if (p + 6 >= n) fail("Invalid \\uXXXX escape", p + 1);
        unsigned v = hex4(p + 2);
        if (v > 0xFFFF) fail("Invalid \\uXXXX escape", p + 1);
        p += 6;
        char32_t cp = v;
        if (v >= 0xD800 && v <= 0xDBFF && p + 6 < n && s_[p] == '\\' && s_[p + 1] == 'u') {
          const unsigned lo = hex4(p + 2);
          if (lo > 0xFFFF) fail("Invalid \\uXXXX escape", p + 1);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            p += 6;
          }
        }
        // A lone surrogate cannot live in UTF-8 text: it becomes U+FFFD.
        detail::append_utf8(out, cp);
      }
      run = p;
    }
    out.append(s_.data() + run, p - run);
    pos_ = p + 1;
    return out;
  }

  // Unlike the writer's check, this runs before the container is known to be empty, so an empty
  // one counts as a level too.
  void enter(int depth) const {
    if (depth >= kMaxDepth) fail("maximum nesting depth exceeded", pos_);
  }

  Json array(int depth) {
    enter(depth);
    ++pos_;
    Json arr = Json::array();
    skip_ws();
    // The empty array is settled before the loop, because the loop demands a value after every
    // comma: "[1,]" fails with "Expecting value" at the bracket.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return arr;
    }
    while (true) {
      skip_ws();
      arr.push_back(value(depth + 1));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return arr;
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
    }
  }

  Json object(int depth) {
    enter(depth);
    ++pos_;
    Json obj = Json::object();
    // The ordered map is a vector of pairs underneath; work on that directly.
    auto& members = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
    // ordered_json looks keys up linearly; an index keeps large objects
    // linear while the insertion order and last-value-wins stay as they are.
    std::unordered_map<std::string, size_t> index;
    // Up to this many members a plain scan finds a repeated key, and the map is never filled.
    constexpr size_t kIndexFrom = 16;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return obj;
    }
    while (true) {
      // Reached for the first member and after each comma, so a trailing comma as in {"a":1,} is
      // reported at the closing brace.
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("Expecting property name enclosed in double quotes", pos_);
      std::string key = string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      Json v = value(depth + 1);
      // A repeated key keeps its first position and takes the last value.
      size_t found = members.size();
      // found stays at members.size() for a new key. {"a":1,"b":2,"a":3} finds "a" at 0 and ends
      // as {"a":3,"b":2}.
      if (members.size() < kIndexFrom) {
        for (size_t k = 0; k < members.size(); ++k)
          if (members[k].first == key) {
            found = k;
            break;
          }
      } else {
        // Filled once, from the members gathered so far, when a key meets 16 of them. From then on
        // each new key is entered with the position it is about to take, so the map and the vector
        // stay in step.
        if (index.empty())
          for (size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
        auto it = index.find(key);
        if (it != index.end())
          found = it->second;
        else
          index.emplace(key, members.size());
      }
      if (found < members.size())
        members[found].second = std::move(v);
      else
        members.emplace_back(std::move(key), std::move(v));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return obj;
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

namespace detail {

// Skips ASCII runs at one count per byte and decodes the rest one by one. Ill-formed bytes count
// once per length the decoder reports, which must be at least one for the loop to move on.
size_t count_code_points(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const size_t ascii_end = ascii_run_end(s, i);
    count += ascii_end - i;
    i = ascii_end;
    // The run may reach the end of the text, and then nothing is left to decode.
    if (i == n) break;
    size_t len = 0;
    decode_utf8(s, i, len);
    i += len;
    ++count;
  }
  return count;
}

// The whole literal must already have the form of a number, as Parser::number() ensures: strtod
// stops at the first byte it cannot use, and with no end pointer that would go unnoticed. "1e400"
// gives infinity.
double decimal_to_double(std::string_view literal) {
  // strtod is correctly rounded and gives +-HUGE_VAL / 0 out of range, but it
  // reads the decimal point of the current locale: use the C locale always.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char small[64];
  std::string big;
  const char* text;
  // strtod needs a closing zero byte, which a view into the text does not have. Literals of up to
  // 63 bytes are copied to the stack, longer ones to a string.
  if (literal.size() < sizeof small) {
    literal.copy(small, literal.size());
    small[literal.size()] = '\0';
    text = small;
  } else {
    big.assign(literal);
    text = big.c_str();
  }
  return strtod_l(text, nullptr, c_locale);
}

void append_float_repr(std::string& out, double value) {
  // The special values leave early, since the layout below relies on digits and an exponent being
  // there.
  if (std::isnan(value)) {
    out.append("nan");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "inf" : "-inf");
    return;
  }
  // Compares equal for -0.0 as well, so the sign has to be asked for separately.
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits, then laid out by the float form's rules:
  // positional when the decimal exponent is in [-4, 16), otherwise
  // d[.ddd]e+XX with at least two exponent digits.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = false;
  if (sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  // The shortest form of a double has at most 17 digits, well within this buffer. Without the
  // point, 1234.5 (1.2345e+03) gives "12345" and nd = 5.
  char digits[32];
  size_t nd = 0;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits[nd++] = c;
  int exp10 = 0;
  std::string_view exp_text = sci.substr(epos + 1);
  // from_chars takes a minus but no plus sign, so "+03" would not be read.
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // The place of the decimal point counted from the first digit: 4 for 1234.5, -3 for 0.00012.
  const int decpt = exp10 + 1;  // value = 0.DIGITS * 10^decpt

  if (negative) out.push_back('-');
  if (decpt > -4 && decpt <= 16) {
    // 0.00012 has the digits "12" and decpt -3, so three zeros follow "0.". For 0.00001 decpt is
    // -4 and the exponent form is used: 1e-05.
    if (decpt <= 0) {
      out.append("0.");
      out.append(static_cast<size_t>(-decpt), '0');
      out.append(digits, nd);
    } else if (static_cast<size_t>(decpt) >= nd) {
      out.append(digits, nd);
      out.append(static_cast<size_t>(decpt) - nd, '0');
      out.append(".0");
    } else {
      // The point falls among the digits: "12345" with decpt 4 gives "1234", the point and "5".
      out.append(digits, static_cast<size_t>(decpt));
      out.push_back('.');
      out.append(digits + decpt, nd - static_cast<size_t>(decpt));
    }
    return;
  }
  out.push_back(digits[0]);
  // A single digit gets no point: 1e+16, but 1.5e+300.
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, nd - 1);
  }
  out.push_back('e');
  out.push_back(exp10 < 0 ? '-' : '+');
  const int mag = exp10 < 0 ? -exp10 : exp10;
  if (mag < 10) out.push_back('0');
  char eb[8];
  auto er = std::to_chars(eb, eb + sizeof eb, mag);
  out.append(eb, er.ptr);
}

}  // namespace detail

// Builds the text in a local string, so a JsonError on the way leaves the caller with no partial
// output.
std::string json_dumps(const Json& value, const JsonStyle& style) {
  std::string out;
  Writer(out, style).value(value, 0);
  return out;
}

// Sets both separators itself, as the writer's defaults put a blank after the colon and, without
// an indent, after the comma.
std::string json_dumps_compact(const Json& value, bool ensure_ascii) {
  JsonStyle style;
  style.ensure_ascii = ensure_ascii;
  style.item_separator = ",";
  style.key_separator = ":";
  return json_dumps(value, style);
}

// An indent of 0 puts each item on its own line without leading spaces; a negative one adds no
// line breaks.
std::string json_dumps_indented(const Json& value, int indent, bool ensure_ascii) {
  JsonStyle style;
  style.ensure_ascii = ensure_ascii;
  style.indent = indent;
  return json_dumps(value, style);
}

// Raises JsonError unless the whole text is one value. The parser lives only for this call, and
// the result holds its own copies of the strings.
Json json_loads(std::string_view text) { return Parser(text).document(); }

// The same digits as json_dumps writes for finite values; the others come out as "nan", "inf" and
// "-inf" and raise nothing.
std::string float_repr(double value) {
  std::string out;
  detail::append_float_repr(out, value);
  return out;
}

}  // namespace zn::kit
