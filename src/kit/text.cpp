// Unicode text helpers over UTF-8 (see text.hpp).
//
// Where an input is not well-formed UTF-8, the functions that measure or cut
// read each maximal invalid subpart as one U+FFFD (what a decoder with
// replacement would have produced); the strip/split family keeps such bytes
// as they are and never treats them as white space.
#include "kit/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <cstdint>
#include <stdexcept>

#include "kit/detail.hpp"

namespace zn::kit {

namespace {

// The code point at s[i] (U+FFFD for an invalid subpart) and its byte length.
inline char32_t next_cp(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  const char32_t cp = detail::decode_utf8(s, i, len);
  return cp == detail::kInvalid ? detail::kReplacement : cp;
}

// Start of the code point that ends just before s[end] (end > 0), which is
// stored in cp; an ill-formed tail counts as one byte, with cp = kInvalid.
size_t prev_start(std::string_view s, size_t end, char32_t& cp) {
  // A UTF-8 sequence has at most four bytes, so the walk back stops there: with end 10 it tries 9,
  // 8, 7 and 6.
  const size_t limit = end >= 4 ? end - 4 : 0;
  for (size_t start = end - 1;; --start) {
    const auto b = static_cast<unsigned char>(s[start]);
    // Continuation bytes are stepped over; the first byte of another kind is the only one that can
    // begin the sequence.
    if ((b & 0xC0) != 0x80) {
      size_t len = 0;
      const char32_t c = detail::decode_utf8(s, start, len);
      // The sequence must end exactly at `end`. For the bytes 61 80, the 'a' decodes to length 1
      // and stops short, so the stray 80 is reported as a single invalid byte.
      if (c != detail::kInvalid && start + len == end) {
        cp = c;
        return start;
      }
      break;
    }
    if (start == limit) break;
  }
  cp = detail::kInvalid;
  return end - 1;
}

bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Narrower than is_space: tab, 0x1F and the plain space are white space but do not end a line.
bool is_line_break(char32_t cp) {
  switch (cp) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// Byte offset of the first character that is not white space, or s.size() when there is none. An
// ill-formed byte stops the scan.
size_t lstrip_end(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = b < 0x80 ? (len = 1, b) : detail::decode_utf8(s, i, len);
    if (cp == detail::kInvalid || !is_space(cp)) break;
    i += len;
  }
  return i;
}

// End offset of the text once trailing white space is cut. It never goes below `floor`, so strip,
// which passes the start of the kept text, cannot get an end before its start.
size_t rstrip_start(std::string_view s, size_t floor) {
  size_t end = s.size();
  while (end > floor) {
    char32_t cp;
    const size_t start = prev_start(s, end, cp);
    if (cp == detail::kInvalid || !is_space(cp) || start < floor) break;
    end = start;
  }
  return end;
}

template <typename Fn>
std::string case_map(std::string_view s, Fn&& map) {
  std::string valid;
  // ICU is handed well-formed text only. `valid` is declared outside the block because `s` views
  // it until the mapping is done.
  if (!is_valid_utf8(s)) {
    valid = decode_utf8_replace(s);
    s = valid;
  }
  std::string out;
  out.reserve(s.size());
  // The sink appends straight to `out`, which may grow past the reserved size when the mapping
  // lengthens the text.
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  map(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, err);
  if (U_FAILURE(err)) throw std::runtime_error(std::string("case mapping failed: ") + u_errorName(err));
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    // Steps over a whole ASCII stretch at once, so the decoder runs only where a non-ASCII byte
    // stands.
    i = detail::ascii_run_end(bytes, i);
    if (i == n) break;
    size_t len = 0;
    if (detail::decode_utf8(bytes, i, len) == detail::kInvalid) return false;
    i += len;
  }
  return true;
}

namespace {

constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

// Takes upper-case digits only, matching what reversible_text writes; lower-case ones give -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Keeps ill-formed bytes recoverable in valid UTF-8: each becomes U+FFFD followed by its two hex
// digits, so a lone byte 0xE9 turns into U+FFFD and "E9". bytes_of_reversible_text turns such
// marks back into bytes.
std::string reversible_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() + 16);
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const size_t ascii_end = detail::ascii_run_end(bytes, i);
    out.append(bytes.data() + i, ascii_end - i);
    i = ascii_end;
    if (i == n) break;
    size_t len = 0;
    if (detail::decode_utf8(bytes, i, len) != detail::kInvalid) {
      out.append(bytes.data() + i, len);
    } else {
      // Every byte of the ill-formed part, each with its own mark.
      for (size_t k = i; k < i + len; ++k) {
        const auto b = static_cast<unsigned char>(bytes[k]);
        out.append(kReplacementBytes);
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    }
    i += len;
  }
  return out;
}

std::string bytes_of_reversible_text(std::string_view text) {
  if (text.find(kReplacementBytes) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // The length test makes sure both hex digits lie within the text before they are read.
    if (text.compare(i, kReplacementBytes.size(), kReplacementBytes) == 0 &&
        i + kReplacementBytes.size() + 2 <= text.size()) {
      const int high = hex_digit(text[i + kReplacementBytes.size()]);
      const int low = hex_digit(text[i + kReplacementBytes.size() + 1]);
      // Only bytes from 0x80 up can be ill-formed, so the high digit of a mark is at least 8.
      // U+FFFD followed by "41" is therefore left as ordinary text.
      if (high >= 8 && low >= 0) {
        out += static_cast<char>((high << 4) | low);
        i += kReplacementBytes.size() + 2;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Start of the stretch not yet copied. Well-formed text is only stepped over and then copied in
  // one piece at the next bad part or at the end.
  size_t run = 0;
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    i = detail::ascii_run_end(bytes, i);
    if (i == n) break;
    size_t len = 0;
    if (detail::decode_utf8(bytes, i, len) != detail::kInvalid) {
      i += len;
      continue;
    }
    out.append(bytes.data() + run, i - run);
    out.append("\xEF\xBF\xBD");
    i += len;
    // For the bytes 'a' 'b' FF 'c', "ab" and U+FFFD have been written by now and `run` is 3, so
    // the last append adds "c".
    run = i;
  }
  out.append(bytes.data() + run, n - run);
  return out;
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  // Every code point takes at least one byte, so the byte count is enough room.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    size_t len = 0;
    out.push_back(next_cp(utf8, i, len));
    i += len;
  }
  return out;
}

std::string from_u32(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) detail::append_utf8(out, cp);
  return out;
}

size_t cp_len(std::string_view utf8) { return detail::count_code_points(utf8); }

// Positions count code points, with each ill-formed part as one. An end past the text gives what
// is there, and a start past it gives an empty text.
std::string cp_slice(std::string_view utf8, size_t start, size_t end) {
  if (end <= start) return {};
  std::string out;
  size_t index = 0;
  size_t i = 0;
  const size_t n = utf8.size();
  // Skip to start.
  while (i < n && index < start) {
    size_t len = 0;
    next_cp(utf8, i, len);
    i += len;
    ++index;
  }
  // Bytes from `run` to `i` are selected but not yet copied. For "aéb" from 1 to 2, `run` is 1 and
  // `i` stops at 3, which is the two bytes of é.
  size_t run = i;
  while (i < n && index < end) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    size_t len = 1;
    if (b >= 0x80 && detail::decode_utf8(utf8, i, len) == detail::kInvalid) {
      out.append(utf8.data() + run, i - run);
      out.append("\xEF\xBF\xBD");
      run = i + len;
    }
    i += len;
    ++index;
  }
  out.append(utf8.data() + run, i - run);
  return out;
}

std::string cp_prefix(std::string_view utf8, size_t n) { return cp_slice(utf8, 0, n); }

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so the zero width space U+200B is not white space.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string strip(std::string_view s) {
  const size_t start = lstrip_end(s);
  const size_t end = rstrip_start(s, start);
  return std::string(s.substr(start, end - start));
}

std::string lstrip(std::string_view s) { return std::string(s.substr(lstrip_end(s))); }

std::string rstrip(std::string_view s) { return std::string(s.substr(0, rstrip_start(s, 0))); }

// Treats `chars` as a set of code points, not as a prefix or suffix: stripping "yx" from "xyaxy"
// leaves "a".
std::string strip_chars(std::string_view s, std::string_view chars) {
  const std::u32string set = to_u32(chars);
  // Ill-formed bytes are never in the set, even when `chars` holds U+FFFD, so they stop the
  // stripping on either side.
  auto in_set = [&](char32_t cp) { return cp != detail::kInvalid && set.find(cp) != std::u32string::npos; };
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 0;
    const char32_t cp = detail::decode_utf8(s, start, len);
    if (!in_set(cp)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    char32_t cp;
    const size_t prev = prev_start(s, end, cp);
    if (!in_set(cp) || prev < start) break;
    end = prev;
  }
  return std::string(s.substr(start, end - start));
}

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    i += lstrip_end(s.substr(i));
    // Trailing white space ends here without adding an empty piece, so a blank text gives an empty
    // list.
    if (i >= n) break;
    const size_t word = i;
    while (i < n) {
      size_t len = 0;
      const char32_t cp = detail::decode_utf8(s, i, len);
      // Ill-formed bytes do not end a word; they are kept inside it.
      if (cp != detail::kInvalid && is_space(cp)) break;
      i += len;
    }
    out.emplace_back(s.substr(word, i - word));
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  // An empty separator would be found at the same place forever, since `start` would not advance.
  if (sep.empty()) throw std::invalid_argument("empty separator");
  std::vector<std::string> out;
  size_t start = 0;
  int splits = 0;
  // A negative maxsplit means no limit. With 1, "a,b,c" gives "a" and "b,c"; with 0 the text comes
  // back whole.
  while (maxsplit < 0 || splits < maxsplit) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
    ++splits;
  }
  // The rest is added even when empty, so "a," gives "a" and "", and an empty text gives one empty
  // piece.
  out.emplace_back(s.substr(start));
  return out;
}

std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    // Skips the second half of a CR LF pair, which would otherwise become two line breaks.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  size_t line = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t len = 0;
    const auto b = static_cast<unsigned char>(s[i]);
    const char32_t cp = b < 0x80 ? (len = 1, b) : detail::decode_utf8(s, i, len);
    if (cp == detail::kInvalid || !is_line_break(cp)) {
      i += len;
      continue;
    }
    size_t brk = len;
    // CR LF counts as one break; taken separately it would add an empty line.
    if (cp == '\r' && i + 1 < n && s[i + 1] == '\n') brk = 2;
    out.emplace_back(s.substr(line, (keepends ? i + brk : i) - line));
    i += brk;
    line = i;
  }
  // A break at the very end starts no further line: "a\n" gives one line, while "a\n\nb" gives
  // "a", "" and "b".
  if (line < n) out.emplace_back(s.substr(line));
  return out;
}

std::string to_lower(std::string_view s) {
  // Pure ASCII gives the same result without ICU.
  if (all_ascii(s)) return ascii_lower(s);
  // Root locale: the language-independent full mapping (final sigma included).
  return case_map(s, [](icu::StringPiece src, icu::ByteSink& sink, UErrorCode& err) {
    icu::CaseMap::utf8ToLower("", 0, src, sink, nullptr, err);
  });
}

std::string to_upper(std::string_view s) {
  if (all_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  // The full mapping can change the length: "ß" becomes "SS".
  return case_map(s, [](icu::StringPiece src, icu::ByteSink& sink, UErrorCode& err) {
    icu::CaseMap::utf8ToUpper("", 0, src, sink, nullptr, err);
  });
}

// Bytes outside A to Z, those of non-ASCII characters included, stay as they are, so offsets into
// the text remain valid.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test has to come first, because the subtraction would wrap around for a suffix longer
  // than the text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  size_t total = 0;
  // Counts one separator more than is written, which only makes the reservation slightly larger.
  for (const auto& item : items) total += item.size() + sep.size();
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // An empty `from` matches before every code point and at the end, so
    // `to` goes into each of those places.
    size_t i = 0;
    while (i < s.size()) {
      out.append(to);
      size_t len = 0;
      next_cp(s, i, len);
      // Copies the original bytes, so ill-formed parts stay unchanged here. For "ab" and "-" the
      // result is "-a-b-".
      out.append(s.substr(i, len));
      i += len;
    }
    out.append(to);
    return out;
  }
  out.reserve(s.size());
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // Continues after the match, so inserted text is not searched again: replacing "aa" by "b" in
    // "aaa" gives "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// Collects six bits per character and writes a byte whenever eight are there. For "TWE=" the
// values 19, 22 and 4 give 'M' after the second character and 'a' after the third.
std::optional<std::string> base64_decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  size_t padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    // Padding may only be followed by white space or more padding; a further data character makes
    // the text invalid.
    if (padding > 0) return std::nullopt;
    int v = value_of(c);
    if (v < 0) return std::nullopt;
    // Bits already written are left in the buffer and shift out at the top; the mask below keeps
    // them out of the next byte.
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Padding is optional, so "TWE" decodes like "TWE=", but more than two signs are refused.
  if (padding > 2) return std::nullopt;
  return out;
}

}  // namespace zn::kit
