// Private helpers shared by the kit's own sources (not for use outside kit/):
// the end of an ASCII run, one-code-point UTF-8 decoding with the
// maximal-subpart rule, UTF-8 encoding, and locale-independent
// decimal-to-double conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zn::kit::detail {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// The first index at or after i whose byte is not ASCII, or s.size(). Most
// text is ASCII, so the scan reads eight bytes at a time.
inline size_t ascii_run_end(std::string_view s, size_t i) {
  const size_t n = s.size();
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Decodes the code point starting at s[i] (i < s.size()). On success returns
// it and sets len to its byte length. On an ill-formed sequence returns
// kInvalid and sets len to the length of its maximal subpart (at least 1):
// the lead byte plus the continuation bytes that were still acceptable, which
// is exactly the span one U+FFFD replaces under the Unicode practice.
inline char32_t decode_utf8(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  int need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // range allowed for the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;  // no overlongs
    else if (b0 == 0xED)
      hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;  // no overlongs
    else if (b0 == 0xF4)
      hi = 0x8F;  // nothing above U+10FFFF
  } else {
    len = 1;
    return kInvalid;
  }
  const size_t avail = s.size() - i;
  for (int k = 1; k <= need; ++k) {
    if (static_cast<size_t>(k) >= avail) {
      len = static_cast<size_t>(k);
      return kInvalid;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) {
      len = static_cast<size_t>(k);
      return kInvalid;
    }
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  len = static_cast<size_t>(need) + 1;
  return cp;
}

// Appends the UTF-8 form of cp; surrogates and values above U+10FFFF become
// U+FFFD.
inline void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Number of code points in s[0, end) as the decoder above counts them
// (one per valid character, one per maximal invalid subpart).
size_t count_code_points(std::string_view s);

// Correctly rounded conversion of an already validated decimal literal
// ("-12.5e3", "1e400" -> inf, "1e-400" -> 0), independent of the C locale.
double decimal_to_double(std::string_view literal);

// Appends float_repr(value) to out.
void append_float_repr(std::string& out, double value);

}  // namespace zn::kit::detail
