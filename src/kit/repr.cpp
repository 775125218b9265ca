// Literal forms, half-even rounding and lenient number parsing (see repr.hpp).
#include "kit/repr.hpp"

#include "kit/text.hpp"

#include <unicode/uchar.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "kit/detail.hpp"

namespace zn::kit {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// A printable character of the literal form, kept as it is in quoted texts:
// everything except the categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs, the
// plain space excepted; the others are escaped.
bool is_printable(char32_t cp) {
  // ASCII is settled without an ICU lookup. The plain space passes here, so the U_SPACE_SEPARATOR
  // case below only meets other spaces, such as U+00A0.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7f;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Writes exactly `width` hex digits, highest first; bits of cp above them would be lost, so
// callers pick the width from the size of cp. For kind 'u', cp 0x200B and width 4, the shifts 12,
// 8, 4 and 0 give the digits 200b.
void append_hex_escape(std::string& out, char kind, char32_t cp, int width) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
}

// Walks the text by code point and appends its quoted form to `out`. Ill-formed UTF-8 comes out as
// U+FFFD, so the original bytes cannot be recovered from the result.
void append_repr_str(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // A text with both kinds of quote falls back to single quotes, and the loop then escapes the
  // single ones inside; double quotes stay bare.
  const char quote = has_single && !has_double ? '"' : '\'';
  out.push_back(quote);
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t len = 1;
    char32_t cp = static_cast<unsigned char>(text[i]);
    if (cp >= 0x80) {
      cp = detail::decode_utf8(text, i, len);
      // `len` still covers the ill-formed bytes, so the step at the end of the loop moves past
      // them.
      if (cp == detail::kInvalid) cp = detail::kReplacement;
    }
    // Must come before the plain ASCII branch, which would copy a quote or backslash unescaped and
    // so end the literal early or change its meaning.
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out.append("\\t");
    } else if (cp == '\n') {
      out.append("\\n");
    } else if (cp == '\r') {
      out.append("\\r");
    } else if (cp < 0x20 || cp == 0x7f) {
      append_hex_escape(out, 'x', cp, 2);
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (is_printable(cp)) {
      detail::append_utf8(out, cp);
    } else if (cp <= 0xff) {
      // Non-printable code points take the shortest escape that holds them: U+00A0 gets two digits
      // (a0), U+2028 four (2028) and U+E0001 eight (000e0001).
      append_hex_escape(out, 'x', cp, 2);
    } else if (cp <= 0xffff) {
      append_hex_escape(out, 'u', cp, 4);
    } else {
      append_hex_escape(out, 'U', cp, 8);
    }
    i += len;
  }
  out.push_back(quote);
}

// Appends to one shared buffer and calls itself for the items of lists and maps, so stack use
// grows with the nesting depth of the value.
void append_repr(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out.append("None");
      break;
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "True" : "False");
      break;
    case Json::value_t::number_integer:
      out.append(std::to_string(value.get<int64_t>()));
      break;
    case Json::value_t::number_unsigned:
      // Read as unsigned, because a value above INT64_MAX would turn negative through the signed
      // branch.
      out.append(std::to_string(value.get<uint64_t>()));
      break;
    case Json::value_t::number_float:
      detail::append_float_repr(out, value.get<double>());
      break;
    case Json::value_t::string:
      append_repr_str(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.append(", ");
        first = false;
        append_repr(out, item);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : value.items()) {
        if (!first) out.append(", ");
        first = false;
        append_repr_str(out, kv.key());
        out.append(": ");
        append_repr(out, kv.value());
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
      out.append("b''");
      break;
    case Json::value_t::discarded:
      out.append("<discarded>");
      break;
  }
}

// Maps the text to ASCII before the number grammars read it: any Unicode
// decimal digit to its ASCII digit (configuration values and environment
// overrides may be typed with them), white space to ' ', any other non-ASCII
// character to '?' (which no grammar accepts); then trims spaces.
std::string to_ascii_number_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // Tabs and line breaks become plain spaces too, so the trim at the end needs to look for one
      // character only.
      out.push_back(is_space(b) ? ' ' : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len = 0;
    const char32_t cp = detail::decode_utf8(text, i, len);
    i += len;
    if (cp == detail::kInvalid) {
      // A placeholder instead of dropping the bytes: dropping them would join the digits on either
      // side into a different number.
      out.push_back('?');
    } else if (is_space(cp)) {
      out.push_back(' ');
    } else if (u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) {
      // For example U+0663, the Arabic-Indic digit three, has the digit value 3 and becomes '3'.
      out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp))));
    } else {
      out.push_back('?');
    }
  }
  const size_t first = out.find_first_not_of(' ');
  // Nothing but white space gives an empty text, which both number parsers reject.
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of(' ');
  // Only the ends are trimmed. An inner space stays, so "1 2" fails in the parsers and is not read
  // as 12.
  return out.substr(first, last - first + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Removes underscores that stand between two digits; false when an
// underscore stands anywhere else.
bool drop_underscores(std::string& s) {
  if (s.find('_') == std::string::npos) return true;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // Looking at both neighbours also rules out doubled underscores: in "1__0" the first one is
      // followed by '_', not a digit. `s` is left unchanged on failure.
      if (i == 0 || i + 1 >= s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return false;
      continue;
    }
    out.push_back(s[i]);
  }
  s = std::move(out);
  return true;
}

// Folds only `a`, so `b` must already be lower case; the callers pass lower-case literals.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string repr_str(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_repr_str(out, text);
  return out;
}

std::string type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::array:
      return "list";
    case Json::value_t::string:
      return "str";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::null:
      return "NoneType";
    // Takes objects, and also the binary and discarded kinds, which have no name of their own
    // here.
    default:
      return "dict";
  }
}

std::string repr(const Json& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

double round_half_even(double value, int ndigits) {
  // Zero has to leave early because log10 below has no finite result for it; returning the value
  // itself also keeps the sign of -0.0.
  if (!std::isfinite(value) || value == 0) return value;
  // Beyond these bounds the answer is the value itself or a signed zero.
  constexpr int kMaxDigits = static_cast<int>((DBL_MANT_DIG - DBL_MIN_EXP) * 0.30103);
  // 0.30103 is log10(2), which turns counts of binary digits into decimal ones. With IEEE doubles
  // the upper bound is (53 + 1021) * 0.30103, cut to 323, and the lower one is -308.
  constexpr int kMinDigits = -static_cast<int>((DBL_MAX_EXP + 1) * 0.30103);
  if (ndigits > kMaxDigits) return value;
  // Multiplying by the value keeps its sign, so a negative number rounds to -0.0.
  if (ndigits < kMinDigits) return 0.0 * value;
  // printf prints the exact binary value rounded to the requested digits,
  // ties to even, which is exactly the rounding wanted; the text is then read
  // back. Scaling by a power of ten first would round twice.
  char buf[1100];
  if (ndigits >= 0) {
    // The longest text here is a sign, 309 integer digits, a point and 323 decimals, which fits in
    // buf.
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, value);
    return detail::decimal_to_double(buf);
  }
  // Negative ndigits: keep (digits before the point + ndigits) significant
  // digits.
  const double a = std::fabs(value);
  // Counts the digits before the point: for 1234, log10 is about 3.09, so the result is 4. For
  // values below 1 it is zero or negative.
  int int_digits = static_cast<int>(std::floor(std::log10(a))) + 1;
  // log10 may be off by one right at powers of ten.
  if (a >= std::pow(10.0, int_digits)) ++int_digits;
  if (a < std::pow(10.0, int_digits - 1)) --int_digits;
  // For 1234 and ndigits -2 this is 4 - 2 = 2, so two digits are kept and the result is 1200.
  const int significant = int_digits + ndigits;
  if (significant <= 0) {
    // Rounds to 0 or to one unit of 10^-ndigits; a tie goes to 0 (even).
    if (significant < 0) return 0.0 * value;
    // Here the value has as many integer digits as the unit has zeros. With ndigits -2 the unit is
    // 100: 60 is above 50 and gives 100, while 50 is a tie and gives 0.
    const double unit = std::pow(10.0, -ndigits);
    if (a > unit / 2) return std::copysign(unit, value);
    return 0.0 * value;
  }
  // %e prints one digit before the point, hence the minus 1. For 2500 and ndigits -3 one digit is
  // kept, and the tie goes to the even 2e+03.
  std::snprintf(buf, sizeof buf, "%.*e", significant - 1, value);
  return detail::decimal_to_double(buf);
}

IntText parse_int_text(std::string_view text, int64_t& out) {
  std::string s = to_ascii_number_text(text);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::string digits = s.substr(i);
  // Rejects an empty rest, a second sign and a space after the sign. Leading zeros are accepted,
  // so "007" is 7.
  if (digits.empty() || !is_digit(digits[0])) return IntText::invalid;
  if (!drop_underscores(digits)) return IntText::invalid;
  // Has to run before from_chars, which reports a long run of digits as out of range even when a
  // letter follows; such a text would then come back as too_wide instead of invalid.
  for (char c : digits)
    if (!is_digit(c)) return IntText::invalid;
  uint64_t magnitude = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (r.ec == std::errc::result_out_of_range) return IntText::too_wide;
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return IntText::invalid;
  if (negative) {
    // The negative range reaches one further than the positive one, so a magnitude of exactly 2^63
    // is still accepted.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return IntText::too_wide;
    // Negated while unsigned, because negating 2^63 as int64_t would overflow; the wrapped result
    // converts to INT64_MIN.
    out = static_cast<int64_t>(0 - magnitude);
    return IntText::valid;
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return IntText::too_wide;
  out = static_cast<int64_t>(magnitude);
  return IntText::valid;
}

std::optional<int64_t> parse_int(std::string_view text) {
  int64_t value = 0;
  // Invalid and too_wide both end up as absent; callers that must tell them apart use
  // parse_int_text.
  if (parse_int_text(text, value) != IntText::valid) return std::nullopt;
  return value;
}

// Takes the sign off first, checks the rest against the grammar by hand, and converts only a text
// that passed in full.
std::optional<double> parse_float(std::string_view text) {
  std::string s = to_ascii_number_text(text);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::string_view body = std::string_view(s).substr(i);
  if (iequals(body, "inf") || iequals(body, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
  if (iequals(body, "nan")) return negative ? -std::nan("") : std::nan("");
  std::string num(body);
  if (!drop_underscores(num)) return std::nullopt;
  // digits [. [digits]] | . digits, then optionally e [sign] digits.
  size_t p = 0;
  const size_t n = num.size();
  size_t int_digits = 0, frac_digits = 0;
  while (p < n && is_digit(num[p])) ++p, ++int_digits;
  if (p < n && num[p] == '.') {
    ++p;
    while (p < n && is_digit(num[p])) ++p, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "e5" do
  // not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (p < n && (num[p] == 'e' || num[p] == 'E')) {
    ++p;
    if (p < n && (num[p] == '+' || num[p] == '-')) ++p;
    size_t exp_digits = 0;
    while (p < n && is_digit(num[p])) ++p, ++exp_digits;
    // An exponent mark without digits, as in "1e" or "1e+", makes the whole text invalid.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over, such as a second point, an inner space or a '?' put in by
  // to_ascii_number_text, rejects the text.
  if (p != n) return std::nullopt;
  const double v = detail::decimal_to_double(num);
  // The sign is applied after the conversion, so "-0" gives -0.0.
  return negative ? -v : v;
}

std::string text_form(const Json& value) { return value.is_string() ? value.get<std::string>() : repr(value); }

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN is true
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    // Binary and discarded values count as true, whatever they hold.
    default:
      return true;
  }
}

}  // namespace zn::kit
