/*
 * Maps file paths to language names and language names to tree-sitter grammars. Detection works on
 * the path text alone and needs no file to exist, while grammar look-up goes through a
 * process-wide cache that is filled on first use. The two halves meet only in the language name,
 * and detection also yields names such as "dockerfile", "env" and "gradle" that have no entry in
 * the loader table, so a detected file may still have no grammar. Loaders set by tests share the
 * cache's mutex and take precedence over the built-in table, but not over a grammar already
 * cached.
 */
#include "engines/languages.hpp"

#include <tree_sitter/api.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"

extern "C" {
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_sql(void);
const TSLanguage* tree_sitter_json(void);
const TSLanguage* tree_sitter_yaml(void);
const TSLanguage* tree_sitter_toml(void);
const TSLanguage* tree_sitter_xml(void);
const TSLanguage* tree_sitter_markdown(void);
}

namespace zn {

namespace {

// ---------------------------------------------------------------- detection

// The last component of a path the way a path object sees it: empty and "."
// components do not count, so "a/b/" names "b"; a backslash is an ordinary
// character.
std::string_view file_name_of(std::string_view path) {
  // Strips one trailing component per round: "a/b/." drops "." and then yields "b", while "/"
  // shrinks to an empty path and yields an empty name. ".." counts as a name. The result is a view
  // into the caller's path.
  while (!path.empty()) {
    size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!last.empty() && last != ".") return last;
    if (slash == std::string_view::npos) return {};
    path = path.substr(0, slash);
  }
  return {};
}

// From the last dot to the end, unless that dot is the first or the last
// character of the name.
std::string_view suffix_of(std::string_view name) {
  size_t dot = name.rfind('.');
  // "a.tar.gz" gives ".gz"; ".env" and "name." give an empty suffix.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// ---------------------------------------------------------------- grammars

const TSLanguage* checked(const TSLanguage* language) {
  // Both failures are thrown so that get_language() can log them and answer null in one place.
  if (language == nullptr) throw std::runtime_error("grammar entry point returned no language");
  uint32_t abi = ts_language_abi_version(language);
  // The runtime accepts only grammars within this ABI range, so a mismatch is caught here, before
  // the handle can reach a parser or the cache.
  if (abi < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION || abi > TREE_SITTER_LANGUAGE_VERSION) {
    throw std::runtime_error(fmt::format("incompatible grammar ABI version {} (runtime accepts {} to {})", abi,
                                         TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION, TREE_SITTER_LANGUAGE_VERSION));
  }
  return language;
}

using EntryPoint = const TSLanguage* (*)();

struct Loader {
  std::string_view name;
  EntryPoint entry;
};

// Language name -> grammar entry point. The TypeScript package provides two
// grammars ("typescript" and "tsx"); the C# grammar is named "csharp" here.
constexpr std::array<Loader, 16> LANGUAGE_LOADERS{{
    {"python", tree_sitter_python},
    {"javascript", tree_sitter_javascript},
    {"typescript", tree_sitter_typescript},
    {"tsx", tree_sitter_tsx},
    {"java", tree_sitter_java},
    {"go", tree_sitter_go},
    {"csharp", tree_sitter_c_sharp},
    {"rust", tree_sitter_rust},
    {"ruby", tree_sitter_ruby},
    {"php", tree_sitter_php},
    {"sql", tree_sitter_sql},
    {"json", tree_sitter_json},
    {"yaml", tree_sitter_yaml},
    {"toml", tree_sitter_toml},
    {"xml", tree_sitter_xml},
    {"markdown", tree_sitter_markdown},
}};

struct GrammarCache {
  std::mutex mutex;
  // Guarded by mutex. Entries are only added, never removed.
  std::map<std::string, const TSLanguage*, std::less<>> languages;
  // Guarded by mutex; set only by tests.
  std::map<std::string, std::function<const TSLanguage*()>, std::less<>> test_loaders;
};

GrammarCache& grammar_cache() {
  static GrammarCache* cache = new GrammarCache();  // never destroyed: handles outlive static teardown
  return *cache;
}

log::Logger& engines_languages_log() {
  static log::Logger& l = log::get_logger("zelto_norvak.engines.languages");
  return l;
}

}  // namespace

// Rules run from most to least specific and the first match wins: exact file names, then name
// prefixes, then the suffix. "Dockerfile.py" is therefore "dockerfile", and "build.gradle.kts" is
// "gradle" whatever its suffix. Names compare case-sensitively, but the suffix is lowered first,
// so "App.TSX" is "tsx".
std::optional<std::string> detect_language(std::string_view file_path) {
  const std::string_view name = file_name_of(file_path);
  const std::string suffix = kit::to_lower(suffix_of(name));

  for (const auto& [file_name, language] : CONFIG_FILENAMES) {
    if (file_name == name) return std::string(language);
  }
  if (name.starts_with("Dockerfile")) return "dockerfile";
  if (name.starts_with(".env")) return "env";
  if (name.starts_with("docker-compose") && (suffix == ".yml" || suffix == ".yaml")) return "yaml";
  if (name.starts_with("appsettings") && suffix == ".json") return "json";
  if (name.starts_with("tsconfig") && suffix == ".json") return "json";
  if (name.starts_with("build.gradle")) return "gradle";
  if (suffix.empty()) return std::nullopt;
  // Decided ahead of the extension table, so no entry there can change the answer for this suffix.
  if (suffix == ".tsx") return "tsx";
  for (const auto& entry : LANGUAGE_EXTENSIONS) {
    for (std::string_view ext : entry.extensions) {
      if (ext == suffix) return std::string(entry.language);
    }
  }
  return std::nullopt;
}

// True means only that a language name was found, not that get_language() has a grammar for it.
bool is_supported(std::string_view file_path) { return detect_language(file_path).has_value(); }

const LanguageFamily* language_family(std::string_view language) {
  // Iterates by reference because the address of the matching table element is returned; a copy
  // would leave the caller a dangling pointer. A language listed in two families gets the first.
  for (const LanguageFamily& family : LANGUAGE_FAMILIES) {
    for (std::string_view member : family.languages) {
      if (member == language) return &family;
    }
  }
  return nullptr;
}

// Returns null both for an unknown name and for a grammar that fails to load. Failures are not
// cached, so each later call tries again and logs again.
const TSLanguage* get_language(std::string_view name) {
  GrammarCache& cache = grammar_cache();
  std::function<const TSLanguage*()> loader;
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.languages.find(name); it != cache.languages.end()) return it->second;
    // Copied out under the lock, so the call below stays valid even if a test replaces or removes
    // the loader meanwhile.
    if (auto it = cache.test_loaders.find(name); it != cache.test_loaders.end()) loader = it->second;
  }
  if (!loader) {
    for (const Loader& entry : LANGUAGE_LOADERS) {
      if (entry.name == name) {
        EntryPoint fn = entry.entry;
        loader = [fn] { return fn(); };
        break;
      }
    }
  }
  if (!loader) return nullptr;

  // The loader runs outside the lock; two threads that miss together may both
  // load, and the first insert wins (the handles are equivalent).
  const TSLanguage* language = nullptr;
  try {
    language = checked(loader());
  } catch (const std::exception&) {
    engines_languages_log().log(log::DEBUG, fmt::format("Failed to load tree-sitter language {}", kit::repr_str(name)),
                 log::current_exception_text());
    return nullptr;
  }
  std::lock_guard lock(cache.mutex);
  auto [it, inserted] = cache.languages.emplace(std::string(name), language);
  (void)inserted;
  return language;
}

// Lists the built-in table in its order without loading anything; a name given here can still
// yield null from get_language(), and names known only to test loaders are absent.
std::vector<std::string> get_supported_languages() {
  std::vector<std::string> names;
  names.reserve(LANGUAGE_LOADERS.size());
  for (const Loader& entry : LANGUAGE_LOADERS) names.emplace_back(entry.name);
  return names;
}

// Takes effect only while the name is not cached: after one successful get_language() the cached
// handle is returned and the loader is not consulted. An empty function removes the override, and
// does nothing if there was none.
void set_language_loader_for_testing(std::string_view name, std::function<const TSLanguage*()> loader) {
  GrammarCache& cache = grammar_cache();
  std::lock_guard lock(cache.mutex);
  if (loader) {
    cache.test_loaders.insert_or_assign(std::string(name), std::move(loader));
  } else if (auto it = cache.test_loaders.find(name); it != cache.test_loaders.end()) {
    cache.test_loaders.erase(it);
  }
}

bool language_cached_for_testing(std::string_view name) {
  GrammarCache& cache = grammar_cache();
  std::lock_guard lock(cache.mutex);
  return cache.languages.contains(name);
}

}  // namespace zn
