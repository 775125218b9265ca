// YAML 1.1 safe loading and block emission over libyaml. The tree is built
// from libyaml's event stream (not its document API) so that anchors, merges,
// tags and the expansion bound are under our control.
#include "kit/yaml.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kit/text.hpp"

namespace zn::kit {

namespace {

// The long form of the tags written as "!!" in YAML text, which is the form libyaml hands over in
// events. The Loader strips it to compare the short name, and the Emitter puts it in front of
// names such as "str" and "int".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// ---------------------------------------------------------------------------
// Plain scalar resolution (YAML 1.1 type repository).

bool is_yaml_digit(char c) { return c >= '0' && c <= '9'; }
// Both letter cases count as digits, while int_form() takes only a lower-case "0x" before them.
bool is_yaml_hex(char c) { return is_yaml_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

// The empty text counts as null, so a key with nothing after its colon loads as null, and the
// Emitter must quote an empty string to keep it a string.
bool is_null_form(std::string_view s) { return one_of(s, {"", "~", "null", "Null", "NULL"}); }

// Nothing means "not a boolean", which differs from a contained false, so callers test the
// optional before the value. Only the listed spellings count: "y" and "yEs" remain text.
std::optional<bool> bool_form(std::string_view s) {
  if (one_of(s, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return true;
  if (one_of(s, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return false;
  return std::nullopt;
}

// Removes one sign at most. In "+-5" the "-" stays behind and makes the form checks that follow
// reject the text.
std::string_view drop_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

// Digits of the given class and underscores, at least one digit.
template <typename Pred>
bool digits_underscores(std::string_view s, Pred digit) {
  // Tracks whether a real digit was seen, so that underscores alone ("0x_", "0b_") do not pass as
  // a number.
  bool any = false;
  for (char c : s) {
    if (digit(c)) {
      any = true;
    } else if (c != '_') {
      return false;
    }
  }
  return any;
}

// ":" followed by one or two base-60 digits ([0-5]?[0-9]), repeated at least
// once; `s` starts at the first colon.
bool sexagesimal_tail(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != ':') return false;
    ++i;
    size_t start = i;
    while (i < s.size() && is_yaml_digit(s[i]) && i - start < 2) ++i;
    // The scan above stops after two digits, so a third one is met by the colon test on the next
    // round and rejected. A two-digit group must stay below 60: ":59" and ":5" pass, ":60" does
    // not.
    size_t n = i - start;
    if (n == 0) return false;
    if (n == 2 && s[start] > '5') return false;
  }
  return true;
}

// Base-60 integers: [1-9][0-9_]*(:[0-5]?[0-9])+
bool sexagesimal_int(std::string_view body) {
  // The head must start with 1 to 9, so "0:30" is no integer and, having no point, no float
  // either; it stays text. The head itself has no upper limit: "190:20" is accepted.
  if (body.empty() || body[0] < '1' || body[0] > '9') return false;
  size_t colon = body.find(':');
  if (colon == std::string_view::npos) return false;
  for (size_t i = 1; i < colon; ++i) {
    if (!is_yaml_digit(body[i]) && body[i] != '_') return false;
  }
  return sexagesimal_tail(body.substr(colon));
}

// Checks the shape only, and construct_int() relies on it: that function turns characters into
// digits without testing them, so any form added here must be handled there as well.
bool int_form(std::string_view s) {
  std::string_view b = drop_sign(s);
  if (b.empty()) return false;
  // The size test asks for something after the prefix. Prefixes are lower case only: "0X1F" falls
  // through to the octal branch, fails there on the "X" and ends as text.
  if (b.size() > 2 && b[0] == '0' && b[1] == 'b') {
    return digits_underscores(b.substr(2), [](char c) { return c == '0' || c == '1'; });
  }
  if (b.size() > 2 && b[0] == '0' && b[1] == 'x') return digits_underscores(b.substr(2), is_yaml_hex);
  if (b == "0") return true;
  // A leading zero means octal, so "010" is 8, while "08" fails the digit test and stays text.
  if (b[0] == '0') {
    // Octal 0[0-7_]+; "0_" is a zero.
    return digits_underscores(b.substr(1), [](char c) { return c >= '0' && c <= '7'; }) ||
           (b.size() > 1 && b.substr(1).find_first_not_of('_') == std::string_view::npos);
  }
  if (b[0] >= '1' && b[0] <= '9') {
    // Plain decimals with optional underscores come first, as in "1_000"; what fails because of a
    // colon gets its chance as base 60.
    if (digits_underscores(b, is_yaml_digit)) return true;
    return sexagesimal_int(b);
  }
  return false;
}

// Checks the shape of a float; a point is required in each numeric form. Plain texts accepted here
// go to construct_float(), whose result the Loader dereferences without a test, so the two must
// accept the same forms.
bool float_form(std::string_view s) {
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return true;
  std::string_view b = drop_sign(s);
  if (one_of(b, {".inf", ".Inf", ".INF"})) return true;
  // Base 60: [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
  size_t colon = b.find(':');
  // A colon commits the text to base 60. In "1:30.5" the colon is at 1 and the point at 4, so
  // ":30" goes to sexagesimal_tail() and "5" is checked as the fraction. Without a point, as in
  // "1:30", it is not a float.
  if (colon != std::string_view::npos) {
    if (colon == 0 || !is_yaml_digit(b[0])) return false;
    for (size_t i = 1; i < colon; ++i) {
      if (!is_yaml_digit(b[i]) && b[i] != '_') return false;
    }
    size_t dot = b.find('.', colon);
    if (dot == std::string_view::npos) return false;
    for (size_t i = dot + 1; i < b.size(); ++i) {
      if (!is_yaml_digit(b[i]) && b[i] != '_') return false;
    }
    return sexagesimal_tail(b.substr(colon, dot - colon));
  }
  // Base 10: ([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)? with at least one digit.
  size_t dot = b.find('.');
  // "1e5" has no point and therefore stays text; yaml_float_text() adds ".0" for this reason.
  if (dot == std::string_view::npos) return false;
  if (dot > 0 && !is_yaml_digit(b[0])) return false;
  bool any_digit = false;
  for (size_t i = 0; i < dot; ++i) {
    if (is_yaml_digit(b[i])) {
      any_digit = true;
    } else if (b[i] != '_') {
      return false;
    }
  }
  size_t i = dot + 1;
  for (; i < b.size() && (is_yaml_digit(b[i]) || b[i] == '_'); ++i) {
    if (is_yaml_digit(b[i])) any_digit = true;
  }
  // Rejects ".", "._" and the like, where the point has no digit on either side.
  if (!any_digit) return false;
  if (i == b.size()) return true;
  if (b[i] != 'e' && b[i] != 'E') return false;
  ++i;
  // The exponent needs an explicit sign: "1.5e+3" is a float, "1.5e3" is text.
  if (i >= b.size() || (b[i] != '+' && b[i] != '-')) return false;
  ++i;
  if (i >= b.size()) return false;
  for (; i < b.size(); ++i) {
    if (!is_yaml_digit(b[i])) return false;
  }
  return true;
}

// Reads n digits at s[i..]; false when fewer.
bool take_digits(std::string_view s, size_t& i, size_t min, size_t max) {
  // The position moves forward even when too few digits are found, so a caller must give up on
  // false. At most max digits are taken; a surplus digit is left for the caller's separator test
  // to reject.
  size_t start = i;
  while (i < s.size() && is_yaml_digit(s[i]) && i - start < max) ++i;
  return i - start >= min;
}

// Checks the shape, not the calendar: "2024-99-99" matches too. The Loader keeps a timestamp as
// text; the kind matters to the Emitter, which quotes such a string so that other YAML readers do
// not take it for a date.
bool timestamp_form(std::string_view s) {
  size_t i = 0;
  // The bounds test stands before s[i++] in each of these conditions, so the separator is read,
  // and the position moved past it, only when a character is there.
  if (!take_digits(s, i, 4, 4) || i >= s.size() || s[i++] != '-') return false;
  size_t month_start = i;
  if (!take_digits(s, i, 1, 2) || i >= s.size() || s[i++] != '-') return false;
  size_t day_start = i;
  if (!take_digits(s, i, 1, 2)) return false;
  // The distance from month to day includes the "-", hence 3 for a two-digit month. "2024-01-02"
  // gives 8 - 5 = 3 and passes; "2024-1-2" gives 2 and is text, though the same date followed by a
  // time would match.
  if (i == s.size()) {
    // The date-only form needs two-digit month and day.
    return day_start - month_start == 3 && i - day_start == 2;
  }
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return false;
  }
  if (!take_digits(s, i, 1, 2) || i >= s.size() || s[i++] != ':') return false;
  if (!take_digits(s, i, 2, 2) || i >= s.size() || s[i++] != ':') return false;
  if (!take_digits(s, i, 2, 2)) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_yaml_digit(s[i])) ++i;
  }
  // A time without a zone is complete here. Otherwise a zone must follow, after optional blanks: a
  // final "Z", or a signed offset such as "-5" or "+05:30".
  if (i == s.size()) return true;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  if (!take_digits(s, i, 1, 2)) return false;
  if (i == s.size()) return true;
  if (s[i++] != ':') return false;
  return take_digits(s, i, 2, 2) && i == s.size();
}

// ---------------------------------------------------------------------------
// Scalar construction.

std::string without_underscores(std::string_view s) {
  // Underscores only group digits. They go before conversion, since std::from_chars would stop at
  // one.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// Reads a whole decimal text, independent of the locale, and gives nothing when any character is
// left over.
std::optional<double> parse_decimal(std::string_view s) {
  bool negative = false;
  // std::from_chars accepts no leading "+", so the sign is taken off here and put back at the end.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // This test can come before the range check because std::from_chars also moves ptr past the
  // number when the value is out of range. It leaves value unchanged in that case, which is why
  // the branch below sets it.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as strtod would.
    bool big = false;
    size_t e = s.find_first_of("eE");
    if (e == std::string_view::npos) {
      big = true;
    } else {
      big = s.size() > e + 1 && s[e + 1] != '-';
    }
    value = big ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Integer value of a text of int_form(); beyond 64 bits the value is a float.
Json construct_int(std::string_view text) {
  // Without underscores, "0_" becomes "0" and is read as a decimal zero below.
  std::string s = without_underscores(text);
  bool negative = false;
  std::string_view b = s;
  if (!b.empty() && (b[0] == '+' || b[0] == '-')) {
    negative = b[0] == '-';
    b.remove_prefix(1);
  }
  // The value is built twice in step: exactly in acc, and roughly in approx for when acc no longer
  // suffices. Once overflow is set, acc is stale and must not be read.
  unsigned __int128 acc = 0;
  bool overflow = false;
  double approx = 0.0;
  auto push = [&](unsigned digit, unsigned base) {
    approx = approx * base + digit;
    if (!overflow) {
      acc = acc * base + digit;
      // The check comes after the multiplication, which is fine in 128 bits: acc is at most 2^64
      // beforehand, so even a step of base 60 stays far below the limit.
      if (acc > (static_cast<unsigned __int128>(1) << 64)) overflow = true;
    }
  };
  if (b.find(':') != std::string_view::npos) {
    // Base 60: each colon-separated part is a digit of base 60.
    size_t start = 0;
    // "1:30:00" pushes 1, then 30 for 1 * 60 + 30 = 90, then 0 for 5400. For the last part end is
    // b.size(), so start becomes b.size() + 1 and the loop ends.
    while (start <= b.size()) {
      size_t end = b.find(':', start);
      if (end == std::string_view::npos) end = b.size();
      unsigned part = 0;
      for (char c : b.substr(start, end - start)) {
        // The head may be long; fold it in base 10 first.
        if (start == 0) {
          push(static_cast<unsigned>(c - '0'), 10);
        } else {
          part = part * 10 + static_cast<unsigned>(c - '0');
        }
      }
      if (start != 0) push(part, 60);
      start = end + 1;
    }
  } else {
    unsigned base = 10;
    std::string_view digits = b;
    if (b.size() > 1 && b[0] == '0' && b[1] == 'b') {
      base = 2;
      digits = b.substr(2);
    } else if (b.size() > 1 && b[0] == '0' && b[1] == 'x') {
      base = 16;
      digits = b.substr(2);
    } else if (b.size() > 1 && b[0] == '0') {
      base = 8;
      digits = b.substr(1);
    }
    for (char c : digits) {
      // Setting bit 0x20 turns an upper-case letter into lower case, so "F" and "f" both give 15.
      unsigned d = is_yaml_digit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
      push(d, base);
    }
    // A decimal beyond 64 bits is read once more, correctly rounded.
    if (base == 10) {
      // approx is rounded at each digit and may drift from the nearest double; parsing the whole
      // digit string rounds once.
      if (auto d = parse_decimal(digits)) approx = *d;
    }
  }
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  // The negative range reaches one further: -9223372036854775808 fits int64_t although its
  // magnitude is kMax + 1. The negation is done in 128 bits because that magnitude has no positive
  // int64_t.
  if (!overflow && (acc <= kMax || (negative && acc == kMax + 1))) {
    if (negative) {
      return Json(static_cast<int64_t>(-static_cast<__int128>(acc)));
    }
    return Json(static_cast<int64_t>(acc));
  }
  // Reached by values outside int64_t. Up to 2^64 acc is still exact and is converted directly, so
  // 9223372036854775808 becomes a float and not an unsigned integer.
  double magnitude = overflow ? approx : static_cast<double>(acc);
  return Json(negative ? -magnitude : magnitude);
}

// Float value of a text of float_form() (or, for an explicit !!float tag, of
// int_form() or a decimal with an unsigned exponent).
std::optional<double> construct_float(std::string_view text) {
  // Lower case lets one comparison serve ".inf", ".Inf" and ".INF", and likewise the spellings of
  // ".nan".
  std::string s = ascii_lower(without_underscores(text));
  double sign = 1.0;
  std::string_view b = s;
  if (!b.empty() && (b[0] == '+' || b[0] == '-')) {
    if (b[0] == '-') sign = -1.0;
    b.remove_prefix(1);
  }
  if (b == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (b == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (b.find(':') != std::string_view::npos) {
    // Folds the parts from left to right in base 60: "1:30.5" gives 1 * 60 + 30.5 = 90.5. The sign
    // was taken off first and applies to the sum, not to the first part alone.
    double acc = 0.0;
    size_t start = 0;
    while (start <= b.size()) {
      size_t end = b.find(':', start);
      bool last = end == std::string_view::npos;
      if (last) end = b.size();
      auto part = parse_decimal(b.substr(start, end - start));
      if (!part) return std::nullopt;
      acc = acc * 60.0 + *part;
      start = end + 1;
    }
    return sign * acc;
  }
  auto v = parse_decimal(b);
  if (!v) return std::nullopt;
  return sign * *v;
}

std::string mark_text(const yaml_mark_t& mark) {
  // libyaml counts lines and columns from 0; messages count from 1.
  return fmt::format("line {}, column {}", mark.line + 1, mark.column + 1);
}

// ---------------------------------------------------------------------------
// Loader.

struct Event {
  // Owns one libyaml event. The event's strings are freed with it, so pointers into e.data hold
  // only until the next refill or the destructor. It cannot be copied, as two owners would free
  // the same memory.
  yaml_event_t e{};
  // Set by Loader::next() only after a successful parse, so an event that was never filled is not
  // deleted.
  bool live = false;
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
};

// Turns one YAML text into one Json tree. load() pulls events through next(), and node()
// dispatches each to scalar(), sequence() or mapping(), which call node() again for their
// children. The parser only moves forward, so each function must consume exactly the events of its
// own node, and a Loader serves a single load. Errors leave as YamlError with a position, and the
// destructors release the parser and the open events.
class Loader {
 public:
  explicit Loader(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw YamlError("cannot initialise the YAML parser");
    // libyaml keeps the pointer and does not copy the input, so the text must outlive the Loader.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Loader() { yaml_parser_delete(&parser_); }
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  Json load() {
    Event ev;
    next(ev);  // stream start
    next(ev);
    // A stream without a document, such as an empty text or one with only comments, loads as null.
    if (ev.e.type == YAML_STREAM_END_EVENT) return Json(nullptr);
    if (ev.e.type != YAML_DOCUMENT_START_EVENT) fail_at("expected a document", ev.e.start_mark);
    Event root_event;
    next(root_event);
    Json root = node(root_event, 0);
    next(ev);  // document end
    next(ev);
    // Parsing continues past the first document so that a second one is reported and not silently
    // dropped.
    if (ev.e.type != YAML_STREAM_END_EVENT) {
      fail_at("expected a single document in the stream, but found another document", ev.e.start_mark);
    }
    return root;
  }

 private:
  struct Anchor {
    // A finished copy of the anchored node and its size, counted once so that an alias can be
    // charged without walking the tree again.
    Json value;
    size_t nodes = 0;
  };

  [[noreturn]] void fail_at(const std::string& problem, const yaml_mark_t& mark) {
    throw YamlError(fmt::format("{} ({})", problem, mark_text(mark)));
  }

  void next(Event& ev) {
    // Refilling an event frees the previous one first. live is cleared before parsing, so a
    // failure below leaves nothing to delete twice.
    if (ev.live) {
      yaml_event_delete(&ev.e);
      ev.live = false;
    }
    if (!yaml_parser_parse(&parser_, &ev.e)) {
      std::string msg;
      if (parser_.context != nullptr) {
        msg = fmt::format("{} ({}): ", parser_.context, mark_text(parser_.context_mark));
      }
      msg += parser_.problem != nullptr ? parser_.problem : "invalid YAML";
      if (parser_.error == YAML_READER_ERROR) {
        // The reader reports a byte offset, not a line.
        msg += fmt::format(" (#x{:02x} at byte {})", parser_.problem_value, parser_.problem_offset);
      } else {
        msg += fmt::format(" ({})", mark_text(parser_.problem_mark));
      }
      throw YamlError(msg);
    }
    ev.live = true;
  }

  static size_t count_nodes(const Json& v) {
    // Counts the value itself and everything below it, but not mapping keys: [1, 2] is 3 nodes.
    size_t n = 1;
    if (v.is_array()) {
      for (const auto& item : v) n += count_nodes(item);
    } else if (v.is_object()) {
      for (const auto& [k, item] : v.items()) n += count_nodes(item);
    }
    return n;
  }

  static std::string tag_of(const yaml_char_t* tag) {
    return tag != nullptr ? std::string(reinterpret_cast<const char*>(tag)) : std::string();
  }

  Json scalar(const yaml_event_t& e) {
    std::string_view text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    std::string tag = tag_of(e.data.scalar.tag);
    if (tag.empty()) {
      // A quoted or block scalar without a tag is always a string: "12" in quotes stays text while
      // plain 12 becomes an integer.
      if (e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return Json(std::string(text));
      switch (yaml_resolve_plain(text)) {
        case YamlScalarKind::Null:
          return Json(nullptr);
        case YamlScalarKind::Bool:
          // The dereference here and the one for floats rely on yaml_resolve_plain() having used
          // bool_form() and float_form() to choose the kind.
          return Json(*bool_form(text));
        case YamlScalarKind::Int:
          return construct_int(text);
        case YamlScalarKind::Float:
          return Json(*construct_float(text));
        // Timestamps, "<<" and "=" used as values have no type of their own in Json and stay
        // strings.
        default:
          return Json(std::string(text));
      }
    }
    // A lone "!" asks for no resolution, so even a plain 12 tagged this way is a string.
    if (tag == "!") return Json(std::string(text));
    if (tag.rfind(kTagPrefix, 0) == 0) {
      std::string_view name = std::string_view(tag).substr(kTagPrefix.size());
      if (name == "str" || name == "timestamp") return Json(std::string(text));
      if (name == "null") return Json(nullptr);
      if (name == "bool") {
        if (auto b = bool_form(text)) return Json(*b);
        fail_at(fmt::format("cannot read {} as a boolean", repr_text(text)), e.start_mark);
      }
      if (name == "int") {
        if (int_form(text)) return construct_int(text);
        fail_at(fmt::format("cannot read {} as an integer", repr_text(text)), e.start_mark);
      }
      if (name == "float") {
        // Integer forms go through construct_int() because the float reader does not know 0x, 0b
        // or octal: "!!float 0x10" is 16.0. An integer too large for int64_t is already a float
        // there.
        if (int_form(text)) {
          Json as_int = construct_int(text);
          return Json(as_int.is_number_float() ? as_int.get<double>() : static_cast<double>(as_int.get<int64_t>()));
        }
        if (auto v = construct_float(text)) return Json(*v);
        fail_at(fmt::format("cannot read {} as a float", repr_text(text)), e.start_mark);
      }
      if (name == "binary") {
        auto bytes = base64_decode(text);
        if (!bytes) fail_at("invalid base64 data in a !!binary scalar", e.start_mark);
        // The decoded bytes are stored as a Json string, which must hold UTF-8, so other binary
        // data is refused.
        if (!is_valid_utf8(*bytes)) {
          fail_at("a !!binary scalar must decode to UTF-8 text", e.start_mark);
        }
        return Json(*bytes);
      }
    }
    fail_at(fmt::format("could not determine a constructor for the tag '{}'", tag), e.start_mark);
  }

  // Short quoted form of a scalar for messages (no dependency on repr).
  static std::string repr_text(std::string_view text) {
    std::string s(text.substr(0, 40));
    return "'" + s + (text.size() > 40 ? "...'" : "'");
  }

  // Json objects have string keys, so scalar keys are turned into text. Different YAML keys can
  // meet this way: 1 and "1" both become "1", and the later entry wins. mapping() refuses arrays
  // and objects before calling this.
  static std::string key_text(const Json& key) {
    switch (key.type()) {
      case Json::value_t::string:
        return key.get<std::string>();
      case Json::value_t::null:
        return "null";
      case Json::value_t::boolean:
        return key.get<bool>() ? "true" : "false";
      case Json::value_t::number_integer:
        return std::to_string(key.get<int64_t>());
      case Json::value_t::number_unsigned:
        return std::to_string(key.get<uint64_t>());
      case Json::value_t::number_float:
        return yaml_float_text(key.get<double>());
      default:
        return {};
    }
  }

  // Looks at the raw event, since after scalar() a merge key would be an ordinary string. A quoted
  // "<<" is a normal key.
  static bool is_merge_key(const yaml_event_t& e) {
    if (e.type != YAML_SCALAR_EVENT) return false;
    std::string tag = tag_of(e.data.scalar.tag);
    std::string_view text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    if (tag.empty()) return e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && text == "<<";
    return tag == std::string(kTagPrefix) + "merge";
  }

  Json sequence(const yaml_event_t& start, size_t depth) {
    std::string tag = tag_of(start.data.sequence_start.tag);
    std::string_view name;
    // name points into tag, so tag must stay alive and unchanged for the rest of the function. For
    // a tag outside the standard prefix it stays empty and matches none of the accepted names.
    if (tag.rfind(kTagPrefix, 0) == 0) name = std::string_view(tag).substr(kTagPrefix.size());
    bool pairs = name == "omap" || name == "pairs";
    if (!tag.empty() && tag != "!" && name != "seq" && !pairs) {
      fail_at(fmt::format("could not determine a constructor for the tag '{}'", tag), start.start_mark);
    }
    Json out = Json::array();
    while (true) {
      Event ev;
      next(ev);
      if (ev.e.type == YAML_SEQUENCE_END_EVENT) break;
      yaml_mark_t mark = ev.e.start_mark;
      Json item = node(ev, depth + 1);
      if (pairs) {
        // In an omap or pairs list each item is a mapping with one entry, stored as a two-element
        // array: "- a: 1" becomes ["a", 1]. This keeps order and repeated keys, which an object
        // could not.
        if (!item.is_object() || item.size() != 1) {
          fail_at(fmt::format("expected a single mapping item in a !!{}", name), mark);
        }
        auto it = item.begin();
        out.push_back(Json::array({it.key(), it.value()}));
      } else {
        out.push_back(std::move(item));
      }
    }
    return out;
  }

  Json mapping(const yaml_event_t& start, size_t depth) {
    std::string tag = tag_of(start.data.mapping_start.tag);
    if (!tag.empty() && tag != "!" && tag != std::string(kTagPrefix) + "map" &&
        tag != std::string(kTagPrefix) + "set") {
      fail_at(fmt::format("could not determine a constructor for the tag '{}'", tag), start.start_mark);
    }
    // Merged and own entries are gathered apart so that own keys win wherever "<<" stands. With
    // base {a: 1, b: 2}, the mapping {b: 3, <<: *base} gives {a: 1, b: 3}.
    std::vector<std::pair<std::string, Json>> merged;
    std::vector<std::pair<std::string, Json>> own;
    while (true) {
      Event key_event;
      next(key_event);
      if (key_event.e.type == YAML_MAPPING_END_EVENT) break;
      yaml_mark_t key_mark = key_event.e.start_mark;
      bool merge = is_merge_key(key_event.e);
      std::string key;
      // A merge key does not go through node(): scalar() has no case for the "merge" tag and would
      // reject an explicit one.
      if (!merge) {
        Json key_value = node(key_event, depth + 1);
        if (key_value.is_array() || key_value.is_object()) {
          fail_at("while constructing a mapping: found unhashable key", key_mark);
        }
        key = key_text(key_value);
      }
      Event value_event;
      next(value_event);
      yaml_mark_t value_mark = value_event.e.start_mark;
      Json value = node(value_event, depth + 1);
      if (!merge) {
        own.emplace_back(std::move(key), std::move(value));
        continue;
      }
      // Of several merged mappings the earlier one wins, so they are laid
      // down last to first and later assignments overwrite.
      auto take = [&](const Json& m) {
        for (const auto& [k, v] : m.items()) merged.emplace_back(k, v);
      };
      if (value.is_object()) {
        take(value);
      } else if (value.is_array()) {
        for (auto it = value.rbegin(); it != value.rend(); ++it) {
          if (!it->is_object()) {
            fail_at("while constructing a mapping: expected a mapping for merging", value_mark);
          }
          take(*it);
        }
      } else {
        fail_at("while constructing a mapping: expected a mapping or list of mappings for merging", value_mark);
      }
    }
    Json out = Json::object();
    // The order of these two loops carries the precedence: own entries are written second and
    // replace merged ones. A key repeated within the mapping keeps its last value without an
    // error.
    for (auto& [k, v] : merged) out[k] = std::move(v);
    for (auto& [k, v] : own) out[k] = std::move(v);
    return out;
  }

  // Builds the value for the event already in ev, reading further events only for collections. The
  // depth bound limits the recursion of node(), sequence() and mapping(), and so the use of the
  // stack.
  Json node(Event& ev, size_t depth) {
    const yaml_event_t& e = ev.e;
    if (depth > kMaxDepth) fail_at("the document is nested too deeply", e.start_mark);
    if (e.type == YAML_ALIAS_EVENT) {
      std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
      // An anchor whose node is still being built has no value yet, so an alias to it from inside
      // would describe an endless tree.
      if (building_.count(name) != 0) {
        fail_at(fmt::format("recursive alias '{}' is not supported", name), e.start_mark);
      }
      auto it = anchors_.find(name);
      if (it == anchors_.end()) fail_at(fmt::format("found undefined alias '{}'", name), e.start_mark);
      // Charged before the copy is made, and summed over the whole document. Sizes include earlier
      // expansions: if a has 11 nodes, b: [*a, *a] has 23, and each *b adds 23. Nested aliases
      // that multiply thus reach the limit before the memory is spent.
      alias_nodes_ += it->second.nodes;
      if (alias_nodes_ > kMaxAliasNodes) {
        fail_at(fmt::format("aliases expand beyond {} nodes", kMaxAliasNodes), e.start_mark);
      }
      // Returns a copy, so each alias has its own subtree and the result shares nothing.
      return it->second.value;
    }
    const yaml_char_t* anchor = nullptr;
    switch (e.type) {
      case YAML_SCALAR_EVENT:
        anchor = e.data.scalar.anchor;
        break;
      case YAML_SEQUENCE_START_EVENT:
        anchor = e.data.sequence_start.anchor;
        break;
      case YAML_MAPPING_START_EVENT:
        anchor = e.data.mapping_start.anchor;
        break;
      default:
        fail_at("expected a node", e.start_mark);
    }
    std::string name = anchor != nullptr ? std::string(reinterpret_cast<const char*>(anchor)) : "";
    if (!name.empty()) building_.insert(name);
    Json value;
    switch (e.type) {
      case YAML_SCALAR_EVENT:
        value = scalar(e);
        break;
      case YAML_SEQUENCE_START_EVENT:
        value = sequence(e, depth);
        break;
      default:
        value = mapping(e, depth);
        break;
    }
    if (!name.empty()) {
      // The name becomes usable only once its node is complete. An anchor defined again replaces
      // the earlier one for the aliases that follow.
      building_.erase(name);
      anchors_[name] = Anchor{value, count_nodes(value)};
    }
    return value;
  }

  yaml_parser_t parser_{};
  std::unordered_map<std::string, Anchor> anchors_;
  std::unordered_set<std::string> building_;
  size_t alias_nodes_ = 0;
};

// ---------------------------------------------------------------------------
// Emitter.

class Emitter {
 public:
  // Sets up libyaml to write a Json tree as block YAML. dump() sends events through emit(), node()
  // walks the tree, and libyaml passes the finished bytes to write(), which appends them to out_.
  // libyaml holds the address of out_, so an Emitter must not be copied or moved.
  Emitter() {
    if (!yaml_emitter_initialize(&emitter_)) throw YamlError("cannot initialise the YAML emitter");
    yaml_emitter_set_output(&emitter_, &Emitter::write, &out_);
    yaml_emitter_set_encoding(&emitter_, YAML_UTF8_ENCODING);
    // Non-ASCII goes out escaped in double quotes: the files stay ASCII.
    yaml_emitter_set_unicode(&emitter_, 0);
    // No folding of long scalars: one key per line, always.
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
    yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
  }
  ~Emitter() { yaml_emitter_delete(&emitter_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Works once per Emitter: it ends the stream and moves the output away. The 1 passed to the
  // document start and end marks them as implicit, which asks libyaml for no "---" or "..."
  // markers.
  std::string dump(const Json& value) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    emit(ev);
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    emit(ev);
    node(value, 0);
    yaml_document_end_event_initialize(&ev, 1);
    emit(ev);
    yaml_stream_end_event_initialize(&ev);
    emit(ev);
    return std::move(out_);
  }

 private:
  static int write(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    // 1 tells libyaml the write succeeded; an exception thrown by append would have to pass
    // through C code.
    return 1;
  }

  void emit(yaml_event_t& ev) {
    // yaml_emitter_emit takes ownership of the event, also on failure.
    if (!yaml_emitter_emit(&emitter_, &ev)) {
      throw YamlError(emitter_.problem != nullptr ? emitter_.problem : "YAML emitter error");
    }
  }

  void scalar(const std::string& text, const char* tag, bool plain_implicit, yaml_scalar_style_t style) {
    yaml_event_t ev;
    std::string full = std::string(kTagPrefix) + tag;
    // The two flags after the length say whether the tag may be left out for a plain and for a
    // quoted scalar. The second is always 1, so tags are not written; when the first is 0, libyaml
    // has to quote the text instead.
    if (!yaml_scalar_event_initialize(&ev, nullptr, reinterpret_cast<yaml_char_t*>(full.data()),
                                      reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                      static_cast<int>(text.size()), plain_implicit ? 1 : 0, 1, style)) {
      throw YamlError("cannot build a YAML scalar event");
    }
    emit(ev);
  }

  void text(const std::string& s) {
    // Plain only when a reader would give the same text back; libyaml then
    // decides between plain, single and double quotes on syntax alone.
    bool plain_ok = yaml_resolve_plain(s) == YamlScalarKind::Text;
    scalar(s, "str", plain_ok, YAML_ANY_SCALAR_STYLE);
  }

  void node(const Json& v, size_t depth) {
    // The same bound as in the Loader, so that nesting accepted here is not refused for its depth
    // when read back.
    if (depth > kMaxDepth) throw YamlError("the value is nested too deeply to write");
    yaml_event_t ev;
    switch (v.type()) {
      case Json::value_t::null:
        scalar("null", "null", true, YAML_PLAIN_SCALAR_STYLE);
        return;
      case Json::value_t::boolean:
        scalar(v.get<bool>() ? "true" : "false", "bool", true, YAML_PLAIN_SCALAR_STYLE);
        return;
      case Json::value_t::number_integer:
        scalar(std::to_string(v.get<int64_t>()), "int", true, YAML_PLAIN_SCALAR_STYLE);
        return;
      case Json::value_t::number_unsigned:
        scalar(std::to_string(v.get<uint64_t>()), "int", true, YAML_PLAIN_SCALAR_STYLE);
        return;
      case Json::value_t::number_float:
        scalar(yaml_float_text(v.get<double>()), "float", true, YAML_PLAIN_SCALAR_STYLE);
        return;
      case Json::value_t::string:
        text(v.get_ref<const std::string&>());
        return;
      case Json::value_t::array:
        yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
        emit(ev);
        // Children are emitted between the start and end events; libyaml derives the indentation
        // from this nesting, so each start needs its end.
        for (const auto& item : v) node(item, depth + 1);
        yaml_sequence_end_event_initialize(&ev);
        emit(ev);
        return;
      case Json::value_t::object:
        yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        emit(ev);
        for (const auto& [k, item] : v.items()) {
          // Keys follow the same quoting rule as string values: a key "1" or "no" is quoted and
          // comes back as that string.
          text(k);
          node(item, depth + 1);
        }
        yaml_mapping_end_event_initialize(&ev);
        emit(ev);
        return;
      default:
        throw YamlError("a binary or discarded JSON value cannot be written as YAML");
    }
  }

  yaml_emitter_t emitter_{};
  std::string out_;
};

}  // namespace

// The single rule for what an untagged plain scalar means, shared by both directions: the Loader
// picks the type with it, and the Emitter uses it to decide which strings need quotes. A form
// added here changes both at once.
YamlScalarKind yaml_resolve_plain(std::string_view s) {
  if (is_null_form(s)) return YamlScalarKind::Null;
  // Tests whether the optional holds a value, not which one, so "no" is a boolean as well.
  if (bool_form(s)) return YamlScalarKind::Bool;
  if (int_form(s)) return YamlScalarKind::Int;
  if (float_form(s)) return YamlScalarKind::Float;
  if (timestamp_form(s)) return YamlScalarKind::Timestamp;
  if (s == "<<") return YamlScalarKind::Merge;
  if (s == "=") return YamlScalarKind::Value;
  return YamlScalarKind::Text;
}

std::string yaml_float_text(double value) {
  // NaN and the infinities come first because YAML has its own spellings for them, the ones
  // float_form() accepts.
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  std::string s = float_repr(value);
  // YAML 1.1 reads a float only with a point: 1e-05 is written 1.0e-05.
  if (s.find('.') == std::string::npos) {
    size_t e = s.find('e');
    if (e != std::string::npos) {
      s.insert(e, ".0");
    } else {
      s += ".0";
    }
  }
  return s;
}

Json yaml_load(std::string_view text) {
  // Checked before libyaml sees the text, so bad bytes give a TextDecodeError, apart from the
  // YamlError for bad syntax, and the strings copied into the tree come from valid UTF-8.
  if (!is_valid_utf8(text)) throw TextDecodeError("the text is not valid UTF-8");
  Loader loader(text);
  return loader.load();
}

std::string yaml_dump(const Json& value) {
  // A fresh Emitter for each call, since dump() uses it up; its destructor frees libyaml's buffers
  // also when dump() throws.
  Emitter emitter;
  return emitter.dump(value);
}

}  // namespace zn::kit
