// Hashed TF-IDF vectors: the back end that always works, offline.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "engines/embedding/embedding.hpp"
#include "kit/digest.hpp"
#include "kit/text.hpp"

namespace zn {

namespace {

// Tried in this order; the first that fits and leaves 3 code points is cut.
constexpr std::string_view kSuffixes[] = {"ation", "ment", "ness", "ting", "ing", "ies", "ion",
                                          "ers",   "ed",   "ly",   "er",   "es",  "s"};

// Replaced by a blank, in this order ("::" before nothing that would break
// it: a single colon is not a separator).
constexpr std::string_view kSeparators[] = {"_", "-", ".", "/", "::", "\\", "(", ")", "[", "]", "{", "}", ",", ";"};

uint64_t le64(const std::array<unsigned char, 16>& digest) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | digest[static_cast<size_t>(i)];
  return v;
}

// A blank before every uppercase letter (general category Lu) that follows a
// lowercase letter (Ll) in the original text.
std::string split_camel_case(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  bool previous_lower = false;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    bool upper = c >= 0 && u_charType(c) == U_UPPERCASE_LETTER;
    if (upper && previous_lower) out.push_back(' ');
    out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    previous_lower = c >= 0 && u_charType(c) == U_LOWERCASE_LETTER;
  }
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

bool ascii_separator(char c) { return std::strchr("_-./\\()[]{},;", c) != nullptr && c != '\0'; }

// The same steps as the general path, in one pass, for text that is all
// ASCII (most source text): camelCase blanks, lower case, separators, split
// at white space. A "::" pair is one separator, scanned left to right as a
// replacement would; a single colon stays.
std::vector<std::string> ascii_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    current.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0 && text[i - 1] >= 'a' && text[i - 1] <= 'z') flush();
      current.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (ascii_space(c) || ascii_separator(c)) {
      flush();
    } else if (c == ':' && i + 1 < text.size() && text[i + 1] == ':') {
      flush();
      ++i;
    } else {
      current.push_back(c);
    }
  }
  flush();
  return tokens;
}

}  // namespace

TFIDFEmbeddingBackend::TFIDFEmbeddingBackend(int64_t dimension) : dimension_(dimension) {
  if (dimension < 1) throw std::invalid_argument(fmt::format("TF-IDF dimension must be at least 1, got {}", dimension));
}

std::string TFIDFEmbeddingBackend::_stem(std::string_view word) {
  const size_t length = kit::cp_len(word);
  if (length <= 4) return std::string(word);
  for (std::string_view suffix : kSuffixes) {
    // Suffixes are ASCII: one byte per code point.
    if (kit::ends_with(word, suffix) && length - suffix.size() >= 3) {
      return std::string(word.substr(0, word.size() - suffix.size()));
    }
  }
  return std::string(word);
}

std::vector<std::string> TFIDFEmbeddingBackend::_tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  if (is_ascii(text)) {
    tokens = ascii_tokens(text);
  } else {
    std::string t = kit::to_lower(split_camel_case(text));
    for (std::string_view sep : kSeparators) {
      if (t.find(sep) != std::string::npos) t = kit::replace_all(t, sep, " ");
    }
    tokens = kit::split_ws(t);
  }
  std::vector<std::string> terms;
  terms.reserve(tokens.size());
  for (std::string& token : tokens) {
    if (kit::cp_len(token) < 2) continue;
    terms.push_back(_stem(token));
  }
  return terms;
}

std::vector<EmbeddingVector> TFIDFEmbeddingBackend::embed(const std::vector<std::string>& texts) {
  const double n = static_cast<double>(texts.size());
  std::vector<std::vector<std::string>> term_lists;
  term_lists.reserve(texts.size());
  // Keys view the terms inside term_lists, which never reallocates (reserved).
  std::unordered_map<std::string_view, int64_t> document_frequency;
  for (const std::string& text : texts) {
    term_lists.push_back(_tokenize(text));
    std::unordered_map<std::string_view, bool> seen;
    for (const std::string& term : term_lists.back()) {
      if (seen.emplace(term, true).second) ++document_frequency[std::string_view(term)];
    }
  }

  const auto dim = static_cast<uint64_t>(dimension_);
  std::vector<EmbeddingVector> vectors;
  vectors.reserve(texts.size());
  for (const auto& terms : term_lists) {
    EmbeddingVector v(static_cast<size_t>(dimension_), 0.0);
    if (!terms.empty()) {
      // Distinct terms in order of first occurrence, with their counts.
      std::vector<std::pair<std::string_view, int64_t>> counts;
      std::unordered_map<std::string_view, size_t> position;
      for (const std::string& term : terms) {
        auto [it, fresh] = position.emplace(term, counts.size());
        if (fresh) {
          counts.emplace_back(term, 1);
        } else {
          ++counts[it->second].second;
        }
      }
      for (const auto& [term, count] : counts) {
        double tf = 1.0 + std::log(static_cast<double>(count));
        double df = static_cast<double>(document_frequency.at(term));
        double idf = std::log((n + 1.0) / (df + 1.0)) + 1.0;
        size_t bucket = static_cast<size_t>(le64(kit::md5_digest(term)) % dim);
        std::string signed_term = std::string(term) + "_sign";
        double sign = (kit::md5_digest(signed_term)[0] & 1u) == 0 ? 1.0 : -1.0;
        v[bucket] += sign * tf * idf;
      }
      double sum = 0.0;
      for (double x : v) sum += x * x;
      double norm = std::sqrt(sum);
      if (norm > 0) {
        for (double& x : v) x /= norm;
      }
    }
    vectors.push_back(std::move(v));
  }
  return vectors;
}

}  // namespace zn
