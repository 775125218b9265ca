// The first two stages of a context pack: the task's keywords, and the
// candidate symbols they find in the index (optionally kept to one component,
// topped up with exported symbols when the keywords find little).
#include <unicode/uchar.h>

#include <stdexcept>
#include <unordered_set>

#include "kit/text.hpp"
#include "storage/repository/repository.hpp"
#include "workers/contextforge/contextforge.hpp"

namespace zn {

namespace {

// Words that never become keywords; compared with the whole lower-cased token,
// so "fix," (with its comma) is not one of them.
const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words = {
      "a",    "above",     "add",     "after", "again",   "all",   "an",     "and",     "are",    "as",
      "at",   "be",        "because", "been",  "before",  "being", "below",  "between", "build",  "but",
      "by",   "can",       "change",  "could", "create",  "did",   "do",     "does",    "during", "each",
      "few",  "fix",       "for",     "from",  "further", "had",   "has",    "have",    "here",   "how",
      "if",   "implement", "in",      "into",  "is",      "just",  "make",   "may",     "might",  "modify",
      "more", "most",      "must",    "need",  "no",      "nor",   "not",    "of",      "on",     "once",
      "only", "or",        "other",   "own",   "same",    "shall", "should", "so",      "some",   "such",
      "than", "the",       "then",    "there", "through", "to",    "too",    "under",   "until",  "update",
      "very", "was",       "were",    "when",  "where",   "while", "why",    "will",    "with",   "would"};
  return words;
}

// Only the first keywords are searched; all of them count in ranking.
constexpr size_t KEYWORDS_SEARCHED = 10;
constexpr int64_t KEYWORD_SEARCH_LIMIT = 50;
constexpr size_t WIDE_MATCH_MIN_LENGTH = 3;
constexpr size_t TOP_UP_THRESHOLD = 20;
constexpr int64_t TOP_UP_LIMIT = 50;

bool _is_keyword(const std::string& token) { return kit::cp_len(token) > 2 && !stop_words().contains(token); }

bool _is_upper(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  return u_isUUppercase(c) && !u_istitle(c);
}

}  // namespace

std::vector<std::string> ContextBuilder::_extract_keywords(std::string_view task) const {
  std::vector<std::string> keywords;
  std::unordered_set<std::string> seen;
  auto keep = [&](std::string token) {
    if (_is_keyword(token) && seen.insert(token).second) keywords.push_back(std::move(token));
  };
  // Whole tokens first (punctuation stays on them), then the CamelCase parts
  // of the original spelling.
  for (std::string& token : kit::split_ws(kit::to_lower(task))) keep(std::move(token));
  for (const std::string& token : kit::split_ws(task)) {
    for (const std::string& part : _split_camel_case(token)) keep(kit::to_lower(part));
  }
  return keywords;
}

std::vector<std::string> ContextBuilder::_split_camel_case(std::string_view word) {
  std::vector<std::string> parts;
  std::u32string current;
  for (char32_t cp : kit::to_u32(word)) {
    if (_is_upper(cp) && !current.empty()) {
      parts.push_back(kit::from_u32(current));
      current.clear();
    }
    current.push_back(cp);
  }
  if (!current.empty()) parts.push_back(kit::from_u32(current));
  return parts;
}

std::vector<Symbol> ContextBuilder::_get_candidate_symbols(const std::vector<std::string>& keywords,
                                                           const std::optional<std::string>& component_filter,
                                                           bool source_only, bool wide_match) {
  std::vector<Symbol> candidates;
  std::unordered_set<int64_t> seen;
  auto add = [&](const Symbol& symbol) {
    if (!symbol.id() || *symbol.id() == 0 || !seen.insert(*symbol.id()).second) return;
    candidates.push_back(symbol);
  };

  const size_t searched = std::min(keywords.size(), KEYWORDS_SEARCHED);
  for (size_t i = 0; i < searched; ++i) {
    const std::string& keyword = keywords[i];
    // The keyword is a LIKE pattern as it stands: a bare word matches names
    // equal to it (ASCII case ignored), and its "_" matches any character.
    std::string pattern = keyword;
    if (wide_match && kit::cp_len(keyword) >= WIDE_MATCH_MIN_LENGTH) {
      pattern = "%" + kit::replace_all(keyword, "%", "") + "%";
    }
    const SymbolPage page =
        repository_.search_symbols({.query = {pattern}, .limit = KEYWORD_SEARCH_LIMIT, .source_only = source_only});
    for (const Symbol& symbol : page.symbols) add(symbol);
  }

  const bool filtered = component_filter && !component_filter->empty();
  if (filtered) {
    const std::optional<Component> component = repository_.get_component_by_name(*component_filter);
    if (!component || !component->id() || *component->id() == 0) {
      throw std::invalid_argument("Unknown component: " + *component_filter);
    }
    std::unordered_set<int64_t> file_ids;
    for (const File& file : repository_.get_files_by_component(*component->id())) {
      if (file.id() && *file.id() != 0) file_ids.insert(*file.id());
    }
    std::erase_if(candidates, [&](const Symbol& symbol) { return !file_ids.contains(symbol.file_id()); });
  }

  if (!filtered && candidates.size() < TOP_UP_THRESHOLD) {
    for (const Symbol& symbol :
         repository_.get_exported_symbols(std::nullopt, TOP_UP_LIMIT, 0, std::nullopt, /*with_total=*/false).symbols) {
      add(symbol);
    }
  }
  return candidates;
}

}  // namespace zn
