// SQLite's LIKE in memory (see sqllike.hpp for the rules).
#include "storage/repository/sqllike.hpp"

#include <sqlite3.h>

#include <string>

#include "kit/text.hpp"

namespace zn {

namespace {

std::string_view until_nul(std::string_view s) {
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// `text` LIKE `pattern`, the pattern already cut at its first NUL byte.
// sqlite3_strlike reads C strings: the text, too, ends at its first NUL byte,
// as SQLite reads a bound text. The copy goes to a thread-local buffer, so a
// scan over thousands of names allocates only while the buffer grows.
bool strlike(const char* pattern, std::string_view text) {
  thread_local std::string buffer;
  buffer.assign(until_nul(text));
  // No escape character (0), as a LIKE without an ESCAPE clause.
  return sqlite3_strlike(pattern, buffer.c_str(), 0) == 0;
}

}  // namespace

bool sql_like(std::string_view text, std::string_view pattern) {
  return strlike(std::string(until_nul(pattern)).c_str(), text);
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
  if (!fast_ || !well_formed) return strlike(pattern_.c_str(), text);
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
