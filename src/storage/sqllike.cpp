// SQLite's LIKE in memory (see sqllike.hpp for the rules).
#include "storage/sqllike.hpp"

#include <cstdint>
#include <cstring>

#include "kit/text.hpp"

namespace zn {

namespace {

enum class Verdict { kMatch, kNoMatch, kNoMatchAnywhere };

// The payload bits of a lead byte 0xC0..0xFF, as SQLite's UTF-8 reader
// takes them.
uint32_t lead_bits(uint32_t lead) {
  if (lead < 0xE0) return lead & 0x1F;
  if (lead < 0xF0) return lead & 0x0F;
  if (lead < 0xF8) return lead & 0x07;
  if (lead < 0xFC) return lead & 0x03;
  if (lead < 0xFE) return lead & 0x01;
  return 0;
}

// One character at `pos` (advanced past it); 0 at the end.
uint32_t read_char(std::string_view s, size_t& pos) {
  if (pos >= s.size()) return 0;
  uint32_t c = static_cast<unsigned char>(s[pos++]);
  if (c < 0xC0) return c;
  c = lead_bits(c);
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) {
    c = (c << 6) + (static_cast<unsigned char>(s[pos++]) & 0x3F);
  }
  if (c < 0x80 || (c & 0xFFFFF800u) == 0xD800 || (c & 0xFFFFFFFEu) == 0xFFFE) c = 0xFFFD;
  return c;
}

uint32_t ascii_lower(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
uint32_t ascii_upper(uint32_t c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

std::string_view until_nul(std::string_view s) {
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// The match of pattern[p..] against text[t..]. A "%" that finds no place for
// what follows it answers kNoMatchAnywhere: no other split of the earlier
// wildcards can succeed either, so the callers stop trying.
Verdict compare(std::string_view pattern, size_t p, std::string_view text, size_t t) {
  uint32_t c;
  while ((c = read_char(pattern, p)) != 0) {
    if (c == '%') {
      // Runs of "%" and "_" after a "%": each "_" still takes one character.
      while ((c = read_char(pattern, p)) == '%' || c == '_') {
        if (c == '_' && read_char(text, t) == 0) return Verdict::kNoMatchAnywhere;
      }
      if (c == 0) return Verdict::kMatch;
      if (c < 0x80) {
        // An ASCII character is never part of a longer one, so its bytes
        // can be searched for directly.
        const char stop[2] = {static_cast<char>(ascii_upper(c)), static_cast<char>(ascii_lower(c))};
        while (true) {
          while (t < text.size() && text[t] != stop[0] && text[t] != stop[1]) ++t;
          if (t >= text.size()) break;
          ++t;
          Verdict v = compare(pattern, p, text, t);
          if (v != Verdict::kNoMatch) return v;
        }
      } else {
        uint32_t c2;
        while ((c2 = read_char(text, t)) != 0) {
          if (c2 != c) continue;
          Verdict v = compare(pattern, p, text, t);
          if (v != Verdict::kNoMatch) return v;
        }
      }
      return Verdict::kNoMatchAnywhere;
    }
    uint32_t c2 = read_char(text, t);
    if (c == c2) continue;
    if (c < 0x80 && c2 < 0x80 && ascii_lower(c) == ascii_lower(c2)) continue;
    if (c == '_' && c2 != 0) continue;
    return Verdict::kNoMatch;
  }
  return t >= text.size() ? Verdict::kMatch : Verdict::kNoMatch;
}

}  // namespace

bool sql_like(std::string_view text, std::string_view pattern) {
  return compare(until_nul(pattern), 0, until_nul(text), 0) == Verdict::kMatch;
}

std::string fold_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

LikePattern::LikePattern(std::string_view pattern) : pattern_(until_nul(pattern)) {
  // Over well-formed UTF-8, comparing ASCII-folded bytes is comparing
  // characters with ASCII case ignored, and a pattern of "%" and plain text
  // is a chain of substring searches.
  fast_ = pattern_.size() == pattern.size() && pattern_.find('_') == std::string::npos && kit::is_valid_utf8(pattern_);
  if (!fast_) return;
  std::string folded = fold_ascii(pattern_);
  anchored_start_ = folded.empty() || folded.front() != '%';
  anchored_end_ = folded.empty() || folded.back() != '%';
  size_t start = 0;
  while (true) {
    size_t cut = folded.find('%', start);
    std::string piece = folded.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    if (!piece.empty() || pieces_.empty() || cut == std::string::npos) pieces_.push_back(std::move(piece));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
}

bool LikePattern::matches(std::string_view text, std::string_view folded, bool well_formed) const {
  if (!fast_ || !well_formed) return sql_like(text, pattern_);
  const size_t n = pieces_.size();
  if (n == 1 && anchored_start_ && anchored_end_) return folded == pieces_[0];
  size_t first = 0;
  size_t last = n;  // pieces [first, last) float
  size_t pos = 0;
  size_t end = folded.size();
  if (anchored_start_) {
    if (folded.substr(0, pieces_[0].size()) != pieces_[0]) return false;
    pos = pieces_[0].size();
    first = 1;
  }
  if (anchored_end_) {
    const std::string& tail = pieces_[n - 1];
    if (tail.size() > end - pos || folded.substr(end - tail.size()) != tail) return false;
    end -= tail.size();
    last = n - 1;
  }
  for (size_t i = first; i < last; ++i) {
    const std::string& piece = pieces_[i];
    if (piece.empty()) continue;
    size_t hit = folded.substr(0, end).find(piece, pos);
    if (hit == std::string_view::npos) return false;
    pos = hit + piece.size();
  }
  return pos <= end;
}

}  // namespace zn
