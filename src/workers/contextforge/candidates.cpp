// The first two stages of a context pack: the task's keywords, and the
// candidate symbols they find in the index (optionally kept to one component,
// topped up with exported symbols when the keywords find little).
#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <unordered_set>

#include "kit/text.hpp"
#include "storage/repository/packreads.hpp"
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

// Names the task spells as code are looked up first: the first few, a few
// definitions each (a name defined more often than that is not specific).
constexpr size_t NAMES_SEARCHED = 10;
constexpr int64_t DEFINITIONS_PER_NAME = 5;
// A qualified name's last part is looked up among more definitions: its
// scopes then choose among them.
constexpr int64_t QUALIFIED_CANDIDATES = 200;
// A file word that matches more files than this names none of them.
constexpr size_t FILES_PER_WORD = 3;
constexpr size_t SYMBOLS_PER_NAMED_FILE = 6;
// A file a plain word may mean is a weaker sign: fewer of them, fewer of
// their symbols, and those only candidates, ranked as the keywords' hits are.
constexpr size_t FILES_FROM_WORDS = 3;
constexpr size_t SYMBOLS_PER_WORD_FILE = 3;
// A named file leads with its definitions: kinds of at least this priority
// (modules, types, functions and methods up), not its fields or variables.
constexpr int64_t DEFINITION_PRIORITY = 70;
constexpr size_t FILE_WORD_MIN_LENGTH = 4;
// A plain word and a file stem of one word family share this much at least
// ("expansion" and "expand", "matching" and "match").
constexpr size_t WORD_FAMILY_PREFIX = 5;

// The extensions after which a token is a file name (cookie_jar.rb): only
// its stem counts, not the folders before it.
bool _is_source_extension(std::string_view extension) {
  static const std::unordered_set<std::string_view> extensions = {
      "rb",  "rs", "py",  "pyi", "ts",  "tsx", "js",  "jsx",  "mjs", "cjs",    "go",  "java",  "kt",
      "kts", "cs", "c",   "h",   "cc",  "cpp", "cxx", "hpp",  "hh",  "hxx",    "php", "scala", "swift",
      "m",   "mm", "lua", "ex",  "exs", "erl", "hs",  "dart", "vue", "svelte", "sh",  "pl",    "pm"};
  return extensions.contains(extension);
}

bool _is_identifier_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return std::isalnum(b) != 0 || b == '_' || b >= 0x80;
}

bool _ascii_lower_at(const std::string& s, size_t i) {
  return i < s.size() && std::islower(static_cast<unsigned char>(s[i])) != 0;
}
bool _ascii_upper_at(const std::string& s, size_t i) {
  return i < s.size() && std::isupper(static_cast<unsigned char>(s[i])) != 0;
}

// getById, CookieJar, HTTPServer; not Fix, URL or plain words.
bool _is_camel_shaped(const std::string& word) {
  for (size_t i = 1; i < word.size(); ++i) {
    if (!_ascii_upper_at(word, i)) continue;
    if (_ascii_lower_at(word, i - 1)) return true;
    if (_ascii_upper_at(word, i - 1) && _ascii_lower_at(word, i + 1)) return true;
  }
  return false;
}

// CookieJar -> cookie_jar, HTTPServer -> http_server, getById -> get_by_id.
std::string _snake_form(const std::string& word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    const bool upper = _ascii_upper_at(word, i);
    if (upper && i > 0 && !out.empty() && out.back() != '_') {
      const bool after_lower = _ascii_lower_at(word, i - 1) || std::isdigit(static_cast<unsigned char>(word[i - 1]));
      if (after_lower || (_ascii_upper_at(word, i - 1) && _ascii_lower_at(word, i + 1))) out.push_back('_');
    }
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(word[i]))));
  }
  return out;
}

// The file's name up to its first dot, lower-cased: cookie_jar for
// lib/rack/cookie_jar.rb.
std::string _file_stem(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find('.', 1);
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return kit::ascii_lower(name);
}

// A plain word of the task and a file stem of its word family.
bool _same_word_family(const std::string& word, const std::string& stem) {
  if (word == stem) return true;
  size_t common = 0;
  while (common < word.size() && common < stem.size() && word[common] == stem[common]) ++common;
  return common >= WORD_FAMILY_PREFIX && common + 1 >= stem.size() && common + 4 >= word.size();
}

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

TaskNames ContextBuilder::_extract_task_names(std::string_view task) {
  TaskNames out;
  std::unordered_set<std::string> seen_identifiers;
  std::unordered_set<std::string> seen_chains;
  std::unordered_set<std::string> seen_paths;
  std::unordered_set<std::string> seen_stems;
  std::unordered_set<std::string> seen_words;
  auto add_stem = [&](std::string stem) {
    if (kit::cp_len(stem) >= 3 && seen_stems.insert(stem).second) out.file_stems.push_back(std::move(stem));
  };
  struct Piece {
    std::string text;
    char before;
    char after;
    size_t at;  // where it starts in the token
  };
  for (const std::string& token : kit::split_ws(task)) {
    std::vector<Piece> pieces;
    for (size_t i = 0; i < token.size();) {
      if (!_is_identifier_byte(token[i])) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < token.size() && _is_identifier_byte(token[end])) ++end;
      pieces.push_back(
          {token.substr(i, end - i), i > 0 ? token[i - 1] : ' ', end < token.size() ? token[end] : ' ', i});
      i = end;
    }
    if (pieces.size() >= 2 && pieces.back().before == '.' &&
        _is_source_extension(kit::ascii_lower(pieces.back().text))) {
      add_stem(kit::ascii_lower(pieces[pieces.size() - 2].text));
      // Written with its folders (lib/thor/shell/basic.rb), the path names
      // one file where its name alone may name several.
      const size_t from = pieces.front().at;
      const size_t to = pieces.back().at + pieces.back().text.size();
      std::string path = token.substr(from, to - from);
      if (path.find('/') != std::string::npos && seen_paths.insert(path).second) out.file_paths.push_back(path);
      continue;
    }
    const bool backticked = token.find('`') != std::string::npos;
    const auto qualifier = [](char c) { return c == '.' || c == ':' || c == '#' || c == '>'; };
    // Runs of pieces joined by qualifiers, each of them a name (not a
    // placeholder, not a number): one definition under its scopes.
    std::string chain;
    size_t chain_parts = 0;
    auto end_chain = [&] {
      if (chain_parts >= 2 && seen_chains.insert(chain).second) out.qualified.push_back(chain);
      chain.clear();
      chain_parts = 0;
    };
    for (size_t p = 0; p < pieces.size(); ++p) {
      const Piece& piece = pieces[p];
      const bool joined = p > 0 && qualifier(piece.before);
      const bool a_name = piece.before != '$' && piece.before != '%' && piece.before != '@' &&
                          std::isdigit(static_cast<unsigned char>(piece.text[0])) == 0;
      if (!joined || !a_name) end_chain();
      if (a_name) {
        chain += (chain.empty() ? "" : ".") + piece.text;
        ++chain_parts;
      }
    }
    end_chain();
    for (size_t p = 0; p < pieces.size(); ++p) {
      const Piece& piece = pieces[p];
      const std::string& text = piece.text;
      // `$name`, %s, @options and the like are placeholders of the task's
      // prose or variables, not names of definitions.
      if (piece.before == '$' || piece.before == '%' || piece.before == '@') continue;
      if (kit::cp_len(text) < 3 || std::isdigit(static_cast<unsigned char>(text[0])) != 0) continue;
      const bool qualified = (p > 0 && qualifier(piece.before)) || (p + 1 < pieces.size() && qualifier(piece.after));
      const bool code_shaped = backticked || qualified || piece.after == '(' || text.find('_') != std::string::npos ||
                               _is_camel_shaped(text);
      const std::string lowered = kit::ascii_lower(text);
      if (code_shaped) {
        if (seen_identifiers.insert(text).second) out.identifiers.push_back(text);
        add_stem(lowered);
        add_stem(_snake_form(text));
      } else if (kit::cp_len(lowered) >= FILE_WORD_MIN_LENGTH && !stop_words().contains(lowered) &&
                 seen_words.insert(lowered).second) {
        out.file_words.push_back(lowered);
      }
    }
  }
  return out;
}

namespace {

// The ids of the files of the named component, or absent without a filter;
// an unknown name raises the error the tool reports.
std::optional<std::unordered_set<int64_t>> _component_file_ids(Repository& repository,
                                                               const std::optional<std::string>& component_filter) {
  if (!component_filter || component_filter->empty()) return std::nullopt;
  const std::optional<Component> component = repository.get_component_by_name(*component_filter);
  if (!component || !component->id() || *component->id() == 0) {
    throw std::invalid_argument("Unknown component: " + *component_filter);
  }
  std::unordered_set<int64_t> file_ids;
  for (const File& file : repository.get_files_by_component(*component->id())) {
    if (file.id() && *file.id() != 0) file_ids.insert(*file.id());
  }
  return file_ids;
}

}  // namespace

std::vector<Symbol> ContextBuilder::_get_named_symbols(const TaskNames& names, const std::vector<std::string>& keywords,
                                                       const std::optional<std::string>& component_filter,
                                                       bool source_only, bool by_words) {
  std::vector<Symbol> named;
  std::unordered_set<int64_t> seen;
  auto add = [&](const Symbol& symbol) {
    if (symbol.id() && *symbol.id() != 0 && seen.insert(*symbol.id()).second) named.push_back(symbol);
  };
  // A qualified name is looked up whole first: the definitions of its last
  // part whose scopes are the ones written. Its qualifiers then name nothing
  // of their own (`Thor::Shell::Basic#say` is about `say`, not about every
  // `Thor` module the files reopen).
  // A leading part the index's names do not carry (the crate or package
  // itself: `itertools::free::cloned`, `mysite.shortcuts.redirect`) is
  // dropped, one at a time, while two parts remain.
  std::unordered_set<std::string> qualifiers;
  for (size_t q = 0; !by_words && q < names.qualified.size() && q < NAMES_SEARCHED; ++q) {
    const std::string& chain = names.qualified[q];
    const size_t dot = chain.rfind('.');
    const SymbolPage page = repository_.search_symbols({.query = {chain.substr(dot + 1)},
                                                        .limit = QUALIFIED_CANDIDATES,
                                                        .source_only = source_only,
                                                        .exact_match = true});
    size_t found = 0;
    for (std::string_view scoped = chain; found == 0;) {
      for (const Symbol& symbol : page.symbols) {
        const std::string& fqn = symbol.fqn();
        if (fqn == scoped || kit::ends_with(fqn, "." + std::string(scoped))) {
          add(symbol);
          ++found;
        }
      }
      const size_t first = scoped.find('.');
      if (first == std::string_view::npos || scoped.find('.', first + 1) == std::string_view::npos) break;
      scoped.remove_prefix(first + 1);
    }
    if (found == 0) continue;
    for (const std::string& part : kit::split(chain.substr(0, dot), ".")) qualifiers.insert(part);
  }
  const size_t searched = by_words ? 0 : std::min(names.identifiers.size(), NAMES_SEARCHED);
  for (size_t i = 0; i < searched; ++i) {
    if (qualifiers.contains(names.identifiers[i])) continue;
    const SymbolPage page = repository_.search_symbols({.query = {names.identifiers[i]},
                                                        .limit = DEFINITIONS_PER_NAME,
                                                        .source_only = source_only,
                                                        .exact_match = true});
    for (const Symbol& symbol : page.symbols) add(symbol);
  }

  const std::vector<std::string>& words = by_words ? names.file_words : names.file_stems;
  const bool with_paths = !by_words && !names.file_paths.empty();
  if (!words.empty() || with_paths) {
    const std::vector<std::pair<int64_t, std::string>> files = file_ids_and_paths(repository_.db(), source_only);
    std::vector<std::string> stems;
    stems.reserve(files.size());
    for (const auto& [id, path] : files) stems.push_back(_file_stem(path));
    std::vector<int64_t> file_ids;
    // A path the task writes with its folders leads: the indexed file that
    // is that path or ends in it. Its name then names no other file.
    std::unordered_set<std::string> stems_placed;
    for (size_t p = 0; with_paths && p < names.file_paths.size(); ++p) {
      std::string written = names.file_paths[p];
      while (kit::starts_with(written, "./")) written.erase(0, 2);
      std::vector<int64_t> matched;
      for (const auto& [id, path] : files) {
        if (path == written || kit::ends_with(path, "/" + written)) matched.push_back(id);
      }
      if (matched.empty() || matched.size() > FILES_PER_WORD) continue;
      for (int64_t id : matched) {
        if (std::find(file_ids.begin(), file_ids.end(), id) == file_ids.end()) file_ids.push_back(id);
      }
      stems_placed.insert(_file_stem(written));
    }
    for (const std::string& word : words) {
      if (stems_placed.contains(word)) continue;
      std::vector<int64_t> matched;
      for (size_t f = 0; f < files.size(); ++f) {
        if (by_words ? _same_word_family(word, stems[f]) : stems[f] == word) matched.push_back(files[f].first);
      }
      if (matched.size() > FILES_PER_WORD) continue;
      for (int64_t id : matched) {
        if (std::find(file_ids.begin(), file_ids.end(), id) == file_ids.end()) file_ids.push_back(id);
      }
    }
    if (by_words) file_ids.resize(std::min(file_ids.size(), FILES_FROM_WORDS));
    const size_t room = by_words ? SYMBOLS_PER_WORD_FILE : SYMBOLS_PER_NAMED_FILE;
    for (int64_t file_id : file_ids) {
      std::vector<Symbol> symbols = repository_.get_symbols_by_file(file_id);
      // Definitions before fields and variables, the best keyword match
      // first, the file's order among equals. A file the task names that
      // holds no definition (a module of constants) leads with what it has,
      // its own entry last.
      std::vector<Symbol> all = by_words ? std::vector<Symbol>() : symbols;
      std::erase_if(symbols, [](const Symbol& symbol) {
        const auto& priorities = KIND_PRIORITY();
        return std::none_of(priorities.begin(), priorities.end(), [&](const auto& entry) {
          return entry.first == symbol.kind() && entry.second >= DEFINITION_PRIORITY;
        });
      });
      if (symbols.empty()) {
        symbols = std::move(all);
        std::stable_partition(symbols.begin(), symbols.end(),
                              [](const Symbol& symbol) { return symbol.kind() != "file"; });
      }
      std::stable_sort(symbols.begin(), symbols.end(), [&](const Symbol& a, const Symbol& b) {
        return _calculate_name_match(a, keywords) > _calculate_name_match(b, keywords);
      });
      size_t taken = 0;
      for (const Symbol& symbol : symbols) {
        if (taken == room) break;
        if (symbol.id() && !seen.contains(*symbol.id())) ++taken;
        add(symbol);
      }
    }
  }

  if (const auto file_ids = _component_file_ids(repository_, component_filter)) {
    std::erase_if(named, [&](const Symbol& symbol) { return !file_ids->contains(symbol.file_id()); });
  }
  return named;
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
  if (const auto file_ids = _component_file_ids(repository_, component_filter)) {
    std::erase_if(candidates, [&](const Symbol& symbol) { return !file_ids->contains(symbol.file_id()); });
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
