// Configuration record, files, environment overrides and key operations.
#include "config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "kit/files.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "kit/yaml.hpp"

namespace zn::config {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The template that seeds new configuration files. Written verbatim: nothing
// is substituted into it. Every key appears with its default; twelve real
// keys are written as integers (300, 30, ...), which the reader keeps as
// integers, exactly as a user's own file would be read.

namespace {
// Three adjacent literals that the compiler joins into one array. The middle one is an ordinary
// string because a raw string would keep the \xe2\x80\x94 escape as typed characters. A key left
// out of a file takes its default from the Config records, not from this text, so a default
// changed here has to be changed there too.
constexpr char kDefaultConfigYaml[] =
    R"yaml(# Zelto Norvak Configuration
# See docs/design/vemset-v1.md for detailed descriptions

index:
  max_file_size_mb: 10
  debounce_ms: 5000  # 5 second debounce for file saves
  syntax_retry_delay_s: 5.0  # Retry delay for syntax errors
  delta_check_interval_s: 300  # 5 minute fallback delta check
  git_timeout_s: 30  # Timeout for git ls-files command
  languages:
    - typescript
    - javascript
    - python
    - java
    - go
    - csharp
    - rust
    - ruby
    - php
    - sql
    - markdown
  # Languages without tree-sitter parsers (suppress parse warnings for these)
  no_parser_languages:
    - env
    - config
    - dockerfile
    - makefile
    - gradle
    - gomod
    - gosum
    - gitignore
    - gitattributes
    - shell

branches:
  max_count: 10
  max_age_days: 30
  disk_quota_gb: 2

context:
  default_token_budget: 800
  max_token_budget: 4000
  chars_per_token: 4.0  # Approximation ratio for token estimation

service:
  parent_check_interval_s: 1
  log_level: INFO
  log_max_size_mb: 10
  log_backup_count: 5
  log_retention_days: 7  # Delete log files older than this
  log_queue_size: 10000  # Max async log queue size (prevents memory growth)

daemon:
  max_workers: 10
  idle_worker_timeout_s: 3600
  idle_daemon_timeout_s: 86400
  health_check_interval_s: 30
  cleanup_interval_s: 300
  startup_mode: on-demand
  background_optimization_idle_s: 300  # 5 min idle before SQLite optimization
  embedding_backend: auto  # auto, local, api, tfidf, openai

# LLM generation for zevo-dezu synthesis and Q&A. Defaults to GitHub Copilot (no API key )yaml"
    "\xe2\x80\x94"  // em dash, kept out of the source text
    R"yaml(
# uses your editor's Copilot sign-in). For an OpenAI-compatible API instead, set provider +
# base_url and the ZELTO_LLM_API_KEY environment variable ONLY (never put secrets in this file).
generation:
  provider: copilot                       # GitHub Copilot adapter (or "openai"/"minimax" for an API)
  base_url: https://api.openai.com/v1     # OpenAI-compatible endpoint (ignored when provider=copilot)
  model: claude-opus-4.8                  # PREMIUM (needs Copilot premium quota); claude-haiku-4.5 = always-available + fast
  embedding_model: ""                     # optional; enables the openai embedding backend
  timeout_s: 1200                         # wall-clock per streamed call; high for verbose models on big pages
  max_retries: 2
  temperature: 0.2
  max_output_tokens: 16000                # ~2x observed peak (reasoning + answer); a ceiling
  stream: true                # stream responses (SSE); needed for >16k output on GitHub Copilot

# zevo-dezu (repository wiki) generation
#
# `enabled` gates the API-LLM path ONLY (manual generate + file-change/schedule
# triggers): set it true AND configure `generation` above. The agent-written path
# (the /norvak-wiki skill -> wiki plan/page_context/save_page) needs neither and
# ignores this flag entirely.
wiki:
  enabled: false            # API-LLM/auto path only; /norvak-wiki works regardless
  branches: []                # empty => default branch (main/master) only
  default_branch_only: true   # restrict ALL wiki gen to the default branch; ignores `branches` when on
  view: comprehensive         # comprehensive (8-12 pages) or concise (4-6 pages)
  max_pages: 30
  max_pages_per_build: 40
  file_change_threshold: 25   # regenerate after N changed source files
  min_interval_s: 3600        # debounce: >=1h between automatic builds
  schedule_interval_s: 0      # 0 => disabled; else periodic build cadence (seconds)
  idle_only: true             # only auto-build when the worker is idle
  incremental_edits: true     # delta: reuse unchanged prose; minimal LLM edits when changed (force=full)
  retrieval_top_k: 30         # default RAG chunks per ask (the ask top_k param overrides)
  chunk_words: 350
  chunk_overlap: 100
  min_citations_per_page: 5
  answer_token_budget: 16000          # wiki-excerpt (and requested-file) context fed to ask
  code_context_token_budget: 16000    # code symbols+snippets attached to ask
  ask_followup: true                  # if an answer lacks a named file, attach it and retry once
  deep_research_max_steps: 8          # cost bound for ask(mode="deep")
  diagrams: true
  sequence_diagrams: true      # LLM-proposed + validated sequence diagrams (key pages)
  planning: structural        # structural (default): deterministic, stable page set; auto|llm: LLM semantic grouping (richer, but churns across rebuilds)
  concurrency: 4              # parallel page builds (LLM calls overlap); 1 = sequential
  business_context: true      # one grounded pre-pass (product purpose) feeding overview/guide pages
  enrich: false               # claim-verification + correction pass for low-scoring pages
  enrich_threshold: 0.5       # correct pages whose verification score is below this
  enrich_max_fixes: 8         # cap pages re-prompted by the correction pass
  steering: true              # honor memory/zevo-dezu/steering.yaml (owner notes/pages/emphasis/excludes)
  lint_llm: false             # wiki lint: also run the LLM contradiction/duplication pass (costs a call)
  max_files_per_page: 40      # split a module page into child pages above this many files
  include_tests: false        # document test code as module pages (default: tests ground pages, they are not subsystems)

# Decision model (OpenRouter decisions API, e.g. anthropic/claude-haiku-4.5): typed answers with probabilities,
# no text generation. OPT-IN CLOUD CALLS. `enabled` + the ZELTO_DECISION_API_KEY env var
# make the client usable; each feature has its own switch; `send_source` is a separate
# consent for features that upload source-code bodies. Defaults make no calls at all.
decision:
  enabled: false
  base_url: https://openrouter.ai/api/v1/decisions      # or a vendor's own decisions endpoint, called directly
  model: anthropic/claude-haiku-4.5                     # on a vendor's direct endpoint use its bare model id
  timeout_s: 30
  max_retries: 2
  max_concurrency: 8          # parallel calls in a batch pass
  max_calls_per_run: 500      # completed calls per batch pass (cache hits are free)
  max_tokens_per_run: 2000000 # input tokens per batch pass
  send_source: false          # consent to upload source bodies (required by resolve_edges)
  ask_filter: false           # wiki ask: relevance/injection/answerable gate on retrieved chunks
  resolve_edges: false        # daemon post-index pass: resolve ambiguous edges (needs send_source)
  lint_pairs: false           # wiki lint: pre-select page pairs for the LLM contradiction pass
  search_rerank: false        # search(action='semantic'): rerank the embedding shortlist, flag no-match
)yaml";
}  // namespace

// sizeof counts the terminating NUL, so one is subtracted to keep a zero byte out of the seeded
// files. The view owns nothing; it stays valid because the array has static storage.
const std::string_view DEFAULT_CONFIG_YAML(kDefaultConfigYaml, sizeof(kDefaultConfigYaml) - 1);

namespace {

// The logger is looked up on the first call and the reference is kept. The initialisation of a
// function-local static is thread-safe.
zn::log::Logger& logger() {
  static zn::log::Logger& l = zn::log::get_logger("zelto_norvak.config");
  return l;
}

using zn::kit::text_form;
using zn::kit::truthy;

// Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2. NaN, the infinities and values
// outside int64_t give no result. The range has to be tested before the cast, because casting an
// out-of-range double to an integer is undefined behaviour. -2^63 is accepted, 2^63 is not.
std::optional<int64_t> float_to_int(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  double t = std::trunc(d);
  // 2^63 is exactly representable; everything below it fits.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

// Linear and exact, case included. Callers that want to ignore case fold the text first, as
// convert_env_value does.
bool contains(const auto& range, std::string_view s) { return std::find(range.begin(), range.end(), s) != range.end(); }

// Takes the list by value, so sorting does not reorder the caller's copy. Used for the lists of
// valid names in error messages.
std::string sorted_join(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());  // byte order of UTF-8 = code-point order
  return zn::kit::join(names, ", ");
}

// Calls f(section_record) for the named section; false when there is none.
template <typename C, typename F>
bool with_section(C& config, std::string_view name, F&& f) {
  // for_each_section has no early stop, so this flag both limits the call to the first match and
  // becomes the result. The callback takes auto& because the sections are records of different
  // types.
  bool found = false;
  Config::for_each_section(config, [&](std::string_view section, auto& record) {
    if (!found && section == name) {
      found = true;
      f(record);
    }
  });
  return found;
}

// Record is deduced as const when the record comes from a const Config, as in to_dict. The const
// is stripped to name the record type, while the record itself is passed on still const.
template <typename Record, typename F>
void for_each_key_of(Record& record, F&& f) {
  std::remove_const_t<Record>::for_each_key(record, std::forward<F>(f));
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings and records.

std::string_view kind_name(ConfigKind kind) {
  // These words end up in error messages such as "is not a valid int". The switch has no default,
  // so a compiler can warn when a new kind is not handled; the final "?" covers a value outside
  // the enumerators.
  switch (kind) {
    case ConfigKind::Bool:
      return "bool";
    case ConfigKind::Int:
      return "int";
    case ConfigKind::Float:
      return "float";
    case ConfigKind::Text:
      return "str";
    case ConfigKind::List:
      return "list";
  }
  return "?";
}

namespace detail {

// The setting_ functions read a raw value as a given type and do not throw on a wrong type: the
// others return their fallback. This one needs no fallback, because it goes by the truth value of
// whatever is there.
bool setting_bool(const Json& raw) { return truthy(raw); }

// Accepts integers and floats that hold a whole number; a text or a boolean gives the fallback.
// This is stricter than convert_file_value, which truncates 5.5 to 5 and also parses text.
int64_t setting_int(const Json& raw, int64_t fallback) {
  // is_number_integer() is also true for unsigned values. They are excluded here so that one above
  // the int64_t maximum reaches the range check below instead of wrapping to a negative number.
  if (raw.is_number_integer() && !raw.is_number_unsigned()) return raw.get<int64_t>();
  if (raw.is_number_unsigned()) {
    auto u = raw.get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : fallback;
  }
  if (raw.is_number_float()) {
    double d = raw.get<double>();
    auto i = float_to_int(d);
    // Converting back and comparing detects a fraction: 5.0 becomes 5 and compares equal, while
    // 5.5 becomes 5, which is not 5.5, and falls through to the fallback.
    if (i && static_cast<double>(*i) == d) return *i;
  }
  return fallback;
}

// Integers are widened to double. A JSON boolean is not a number, so it gives the fallback.
double setting_float(const Json& raw, double fallback) { return raw.is_number() ? raw.get<double>() : fallback; }

// No conversion is made here: a number held under a text setting gives the fallback, not its
// digits.
std::string setting_text(const Json& raw, const std::string& fallback) {
  return raw.is_string() ? raw.get<std::string>() : fallback;
}

// A value that is not a list gives the whole fallback. An empty list is a valid value and stays
// empty; it does not bring the defaults back. Items that are not text are turned into text one by
// one.
StrList setting_list(const Json& raw, const StrList& fallback) {
  if (!raw.is_array()) return fallback;
  StrList out;
  out.reserve(raw.size());
  for (const auto& item : raw) out.push_back(text_form(item));
  return out;
}

}  // namespace detail

// Has the same entries in the same order as index.languages in the template. A language added to
// one has to be added to the other, or a seeded file and a file without the key will differ.
StrList default_languages() {
  return {"typescript", "javascript", "python", "java", "go", "csharp", "rust", "ruby", "php", "sql", "markdown"};
}

// Mirrors index.no_parser_languages in the template, and has to be kept in step with it in the
// same way.
StrList default_no_parser_languages() {
  return {"env", "config", "dockerfile", "makefile", "gradle", "gomod", "gosum", "gitignore", "gitattributes", "shell"};
}

namespace {

// The keys whose file value is converted to the declared kind on reading;
// every other key keeps its value as parsed.
bool is_converted_key(std::string_view section, std::string_view key) {
  // The whole decision section is converted, so a value there that cannot become its declared kind
  // stops the load. In wiki this holds for the five keys below; another key such as max_pages
  // keeps a text value as text.
  if (section == "decision") return true;
  return section == "wiki" && (key == "concurrency" || key == "enrich_threshold" || key == "enrich_max_fixes" ||
                               key == "max_files_per_page" || key == "include_tests");
}

// The article is part of the result, because the text is placed straight into messages such as
// "must be a mapping, not a list".
std::string kind_of_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a float";
    case Json::value_t::string:
      return "a text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "a mapping";
    default:
      return "a value";
  }
}

// The reader's conversion of a parsed value to a declared kind; absent when
// the value cannot be converted.
std::optional<Json> convert_file_value(const Json& v, ConfigKind kind) {
  switch (kind) {
    case ConfigKind::Bool:
      // The boolean and text conversions have no failing case. An absent result can come only from
      // the number kinds below, and from_dict turns it into a ConfigConversionError.
      return Json(truthy(v));
    case ConfigKind::Text:
      return Json(text_form(v));
    case ConfigKind::Int:
      if (v.is_boolean()) return Json(int64_t{v.get<bool>() ? 1 : 0});
      // Tested before is_number_integer(), which is true for unsigned values as well. In the other
      // order a value above the int64_t maximum would skip the range check.
      if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return std::nullopt;
        }
        return Json(static_cast<int64_t>(v.get<uint64_t>()));
      }
      if (v.is_number_integer()) return Json(v.get<int64_t>());
      if (v.is_number_float()) {
        // The fraction is dropped, so a concurrency of 4.7 in a file becomes 4. NaN, the
        // infinities and out-of-range floats have no result.
        if (auto i = float_to_int(v.get<double>())) return Json(*i);
        return std::nullopt;
      }
      if (v.is_string()) {
        if (auto i = zn::kit::parse_int(v.get_ref<const std::string&>())) return Json(*i);
      }
      return std::nullopt;
    case ConfigKind::Float:
      if (v.is_boolean()) return Json(v.get<bool>() ? 1.0 : 0.0);
      if (v.is_number()) return Json(v.get<double>());
      if (v.is_string()) {
        if (auto d = zn::kit::parse_float(v.get_ref<const std::string&>())) return Json(*d);
      }
      return std::nullopt;
    case ConfigKind::List:
      break;  // no converted key is a list
  }
  return std::nullopt;
}

}  // namespace

// Starts from a record full of defaults and overwrites the keys that the data holds. The loop runs
// over the declared sections and keys, so unknown names in the data raise no error and do not
// appear in to_dict. A null top level is refused here; read_config_file replaces it with an empty
// mapping first.
Config Config::from_dict(const Json& data) {
  if (!data.is_object()) {
    throw ConfigStructureError(
        fmt::format("a configuration must be a mapping of sections, not {}", kind_of_value(data)));
  }
  Config config;
  for_each_section(config, [&](std::string_view section, auto& record) {
    auto found = data.find(std::string(section));
    // A section with nothing under it (every key commented out) is empty.
    if (found == data.end() || found->is_null()) return;
    const Json& values = *found;
    if (!values.is_object()) {
      throw ConfigStructureError(
          fmt::format("config section '{}' must be a mapping, not {}", section, kind_of_value(values)));
    }
    for_each_key_of(record, [&](std::string_view key, auto& setting) {
      auto item = values.find(std::string(key));
      if (item == values.end()) return;
      if (!is_converted_key(section, key)) {
        // The value is stored with whatever type it was parsed as. A key written with nothing
        // after its colon therefore becomes null rather than its default, unlike an empty section,
        // which leaves its defaults in place.
        setting = *item;
        return;
      }
      auto converted = convert_file_value(*item, setting.kind());
      if (!converted) {
        // Throwing here abandons the whole configuration, not just this key. The message names the
        // key, the value found and the kind expected.
        throw ConfigConversionError(fmt::format("config key {}.{} holds {}, which is not a valid {}", section, key,
                                                zn::kit::repr(*item), kind_name(setting.kind())));
      }
      setting = std::move(*converted);
    });
  });
  return config;
}

// Writes every declared key, including those still at their default. It uses raw() rather than a
// typed reading, so a value of an unexpected type goes back to the file as it was read.
Json Config::to_dict() const {
  Json out = Json::object();
  for_each_section(*this, [&](std::string_view section, const auto& record) {
    Json values = Json::object();
    for_each_key_of(record,
                    [&](std::string_view key, const auto& setting) { values[std::string(key)] = setting.raw(); });
    out[std::string(section)] = std::move(values);
  });
  return out;
}

// Returns a pointer into this Config, or null when the section or key is unknown. It is usable
// only while the Config lives. Callers in this code dereference it without a test, because their
// names come from the fixed tables or have passed key_decl.
Json* Config::find(std::string_view section, std::string_view key) {
  Json* result = nullptr;
  with_section(*this, section, [&](auto& record) {
    for_each_key_of(record, [&](std::string_view name, auto& setting) {
      if (result == nullptr && name == key) result = &setting.raw();
    });
  });
  return result;
}

const Json* Config::find(std::string_view section, std::string_view key) const {
  // The cast lets both overloads share one lookup. The non-const find changes nothing itself, and
  // the result is handed out as a pointer to const.
  return const_cast<Config*>(this)->find(section, key);
}

// ---------------------------------------------------------------------------
// Tables.

const std::vector<EnumField>& ENUM_FIELDS() {
  // coerce_value checks against this table after conversion and compares exactly, so setting
  // service.log_level to "info" is refused while "INFO" passes. from_dict does not consult it, so
  // a file may hold other values.
  static const std::vector<EnumField> fields = {
      {"service", "log_level", {"CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"}},
      {"daemon", "startup_mode", {"manual", "on-demand", "ide", "system"}},
      {"daemon", "embedding_backend", {"auto", "api", "local", "openai", "tfidf"}},
      {"wiki", "view", {"concise", "comprehensive"}},
      {"wiki", "planning", {"auto", "structural", "llm"}},
  };
  return fields;
}

// The pairs hold the section first and the key second, and both have to match exactly.
bool is_global_only_key(std::string_view section, std::string_view key) {
  for (const auto& [s, k] : GLOBAL_ONLY_KEYS) {
    if (s == section && k == key) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Environment overrides.

namespace {

// Separate from ConfigKind because two variables for text keys have a fixed set of words: Level
// and Backend fold case and refuse unknown words, while Text takes the value as it is.
enum class EnvKind { Level, Integer, Float, Backend, Text, Boolean };

// The variable is a const char* because getenv needs a NUL-terminated name. The section and key
// have to name a declared setting: _apply_env_overrides dereferences the result of find without
// testing it, so a misspelt row would crash once its variable was set.
struct EnvOverride {
  const char* variable;
  std::string_view section;
  std::string_view key;
  EnvKind kind;
};

// Applied in this order; each variable sets exactly one key.
constexpr EnvOverride ENV_OVERRIDES[] = {
    {"ZELTO_LOG_LEVEL", "service", "log_level", EnvKind::Level},
    {"ZELTO_MAX_FILE_SIZE_MB", "index", "max_file_size_mb", EnvKind::Integer},
    {"ZELTO_DEBOUNCE_MS", "index", "debounce_ms", EnvKind::Integer},
    {"ZELTO_SYNTAX_RETRY_DELAY_S", "index", "syntax_retry_delay_s", EnvKind::Float},
    {"ZELTO_DELTA_CHECK_INTERVAL_S", "index", "delta_check_interval_s", EnvKind::Float},
    {"ZELTO_DEFAULT_TOKEN_BUDGET", "context", "default_token_budget", EnvKind::Integer},
    {"ZELTO_EMBEDDING_BACKEND", "daemon", "embedding_backend", EnvKind::Backend},
    {"ZELTO_LLM_BASE_URL", "generation", "base_url", EnvKind::Text},
    {"ZELTO_LLM_MODEL", "generation", "model", EnvKind::Text},
    {"ZELTO_LLM_PROVIDER", "generation", "provider", EnvKind::Text},
    {"ZELTO_LLM_EMBEDDING_MODEL", "generation", "embedding_model", EnvKind::Text},
    {"ZELTO_WIKI_ENABLED", "wiki", "enabled", EnvKind::Boolean},
    {"ZELTO_WIKI_FILE_CHANGE_THRESHOLD", "wiki", "file_change_threshold", EnvKind::Integer},
    {"ZELTO_WIKI_STEERING", "wiki", "steering", EnvKind::Boolean},
    {"ZELTO_WIKICHECK_LLM", "wiki", "lint_llm", EnvKind::Boolean},
    {"ZELTO_WIKI_MAX_FILES_PER_PAGE", "wiki", "max_files_per_page", EnvKind::Integer},
    {"ZELTO_DECISION_ENABLED", "decision", "enabled", EnvKind::Boolean},
    {"ZELTO_DECISION_BASE_URL", "decision", "base_url", EnvKind::Text},
    {"ZELTO_DECISION_MODEL", "decision", "model", EnvKind::Text},
    {"ZELTO_DECISION_SEND_SOURCE", "decision", "send_source", EnvKind::Boolean},
};

// Holds the same words as the daemon.embedding_backend row of ENUM_FIELDS. A new backend has to be
// added to both, or it will be accepted from the environment and refused by coerce_value, or the
// reverse.
constexpr std::array<std::string_view, 5> EMBEDDING_BACKENDS = {"auto", "api", "local", "openai", "tfidf"};

// An absent result makes the caller log a warning and keep the value already in the record. Text
// and Boolean have no failing case.
std::optional<Json> convert_env_value(const std::string& raw, EnvKind kind) {
  switch (kind) {
    case EnvKind::Level: {
      // Not trimmed: " info" is refused.
      std::string upper = zn::kit::to_upper(raw);
      // The upper-case form is what gets stored, so "info" in the environment becomes "INFO" in
      // the record.
      if (contains(VALID_LOG_LEVELS, upper)) return Json(upper);
      return std::nullopt;
    }
    case EnvKind::Integer:
      if (auto i = zn::kit::parse_int(raw)) return Json(*i);
      return std::nullopt;
    case EnvKind::Float:
      if (auto d = zn::kit::parse_float(raw)) return Json(*d);
      return std::nullopt;
    case EnvKind::Backend: {
      std::string lower = zn::kit::to_lower(raw);
      // Folded to lower case for the test and stored that way: "OpenAI" becomes "openai". Like the
      // log level, it is not trimmed.
      if (contains(EMBEDDING_BACKENDS, lower)) return Json(lower);
      return std::nullopt;
    }
    case EnvKind::Text:
      return Json(raw);
    case EnvKind::Boolean: {
      // Trimmed and case-folded, so " Yes " is true. Anything outside the four words is false
      // without a warning, including a misspelling or an empty value. ZELTO_WIKI_ENABLED set to
      // nothing therefore switches the wiki off even when the file enables it.
      std::string word = zn::kit::to_lower(zn::kit::strip(raw));
      return Json(word == "yes" || word == "true" || word == "1" || word == "on");
    }
  }
  return std::nullopt;
}

// Changes the record in place and returns the same reference. It has to run after the file values
// and the global-only keys have been filled in, because whatever is written later wins. A record
// changed here must not be saved, or environment values would end up in the file.
Config& _apply_env_overrides(Config& config) {
  for (const auto& row : ENV_OVERRIDES) {
    const char* value = std::getenv(row.variable);
    if (value == nullptr) continue;
    std::string raw(value);
    // An empty value counts as unset, except for booleans, where it is false.
    if (raw.empty() && row.kind != EnvKind::Boolean) continue;
    Json* field = config.find(row.section, row.key);
    if (auto converted = convert_env_value(raw, row.kind)) {
      *field = std::move(*converted);
    } else {
      // The field has not been touched at this point, so the message shows the value that stays in
      // force, which may come from a file.
      logger().warning(fmt::format("Ignoring invalid {}={}; keeping default {}", row.variable, zn::kit::repr_str(raw),
                                   text_form(*field)));
    }
  }
  return config;
}

}  // namespace

// Gives code outside this file access to the overrides, since _apply_env_overrides has internal
// linkage.
Config& apply_config_overrides(Config& repo_config) { return _apply_env_overrides(repo_config); }

// ---------------------------------------------------------------------------
// Files.

namespace {

// Anything at the path, followed through links (a directory counts).
bool path_present(const fs::path& path) {
  // The error_code overload does not throw. If the lookup itself fails, for example because a
  // directory may not be searched, the path counts as absent, and so does a link whose target does
  // not exist.
  std::error_code ec;
  return fs::exists(path, ec);
}

// A bare file name has an empty parent path and means the current directory, so there is nothing
// to create.
void make_parent_dirs(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) zn::kit::make_dirs(parent);
}

// Has to be called directly after the failing system call. errno is copied first because building
// the message allocates memory and may overwrite it.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  int err = errno;
  throw std::system_error(err, std::generic_category(), fmt::format("{} {}", what, path.string()));
}

enum class WriteMode { Replace, CreateOnly };

// A plain in-place write (no temporary file, no fsync), as seeding and
// save_config do. CreateOnly never replaces an entry that appeared since the
// caller looked, and never writes through a link; it reports false then.
bool write_text_in_place(const fs::path& path, std::string_view text, WriteMode mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  // With O_EXCL, open fails with EEXIST if there is any entry at the path, even a dangling link.
  // The test and the creation are one step in the kernel, so two processes cannot both create the
  // file. O_TRUNC empties an existing file instead.
  flags |= mode == WriteMode::CreateOnly ? O_EXCL : O_TRUNC;
  // The mode applies only when the file is created, and the umask reduces it. A file that already
  // exists keeps its permissions.
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    if (mode == WriteMode::CreateOnly && errno == EEXIST) return false;
    throw_errno("cannot open", path);
  }
  size_t done = 0;
  // write may accept fewer bytes than it was given, so the loop goes on from the count reached so
  // far. An empty text skips the loop and leaves an empty file.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal arrived before anything was written, so the same piece is tried again.
      if (errno == EINTR) continue;
      // close may change errno, so the cause of the failed write is saved across it and put back
      // for throw_errno to report.
      int err = errno;
      ::close(fd);
      errno = err;
      throw_errno("cannot write", path);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) throw_errno("cannot write", path);
  return true;
}

// Text as read with universal newlines: CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair, because the CR has already produced the line end.
      // "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One configuration file read without environment overrides.
struct FileRead {
  Config config;                       // the file's values over the defaults
  Json data = Json::object();          // the parsed top level (empty when none)
  std::optional<std::string> failure;  // set when the file exists but could not be read or parsed
};

// There are three outcomes. No path or no file gives the defaults with no failure set. A file that
// cannot be read or parsed gives the defaults with failure set, after a logged warning. Otherwise
// the result holds the file's values. The failure text is what later lets set and reset refuse to
// save over a broken file.
FileRead read_config_file(const std::optional<fs::path>& config_path) {
  FileRead read;
  if (!config_path || !path_present(*config_path)) return read;
  const fs::path& path = *config_path;
  Json parsed;
  try {
    auto text = zn::kit::read_file_if_exists(path);
    if (!text) {
      // The file was present a moment ago but is gone now. It is reported as a read failure
      // through the handler below, not treated as a file that was absent from the start.
      throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), path.string());
    }
    parsed = zn::kit::yaml_load(*text);
  } catch (const zn::kit::YamlError& e) {
    logger().exception(fmt::format("Failed to load config file {}; falling back to defaults", path.string()),
                       zn::log::WARNING);
    read.failure = e.what();
    return read;
  } catch (const std::system_error& e) {
    logger().exception(fmt::format("Failed to load config file {}; falling back to defaults", path.string()),
                       zn::log::WARNING);
    read.failure = e.what();
    return read;
  }
  // No document, comments only, null, false, 0, '' , [] and {} all mean "no settings".
  if (!truthy(parsed)) parsed = Json::object();
  // This runs outside the try block on purpose of the error type: a file that parses but has the
  // wrong structure, or a value that cannot be converted, throws to the caller instead of falling
  // back to the defaults.
  read.config = Config::from_dict(parsed);
  // Moved only after from_dict has read it. The parsed data is kept because the Config alone
  // cannot show whether a value was written in the file or is a default.
  read.data = std::move(parsed);
  return read;
}

// Tells a key written in the file from one filled in by default. The section may be null in a file
// that loaded correctly, hence the test for an object.
bool file_sets_key(const Json& data, std::string_view section, std::string_view key) {
  auto s = data.find(std::string(section));
  return s != data.end() && s->is_object() && s->contains(std::string(key));
}

// Takes the global-only keys from the global file (or its defaults), so that
// a per-repository file cannot choose where credentials go or consent to
// uploading source. A differing per-repository value is reported, once per
// load; a seeded copy of the same value is silent.
void apply_global_only_keys(Config& effective, const FileRead& repo_file, const fs::path& repo_path) {
  fs::path global_path = get_global_config_path();
  // Read without environment overrides. These come later in load_effective, so the comparison
  // below is between the values of the two files.
  FileRead global = read_config_file(global_path);
  for (const auto& [section, key] : GLOBAL_ONLY_KEYS) {
    Json* mine = effective.find(section, key);
    const Json* theirs = global.config.find(section, key);
    // effective still holds the repository file's value here, since the assignment comes after the
    // warning. Both conditions are needed: a key that the file leaves out may differ from the
    // global value simply because it is a default, and that is not worth a warning.
    if (file_sets_key(repo_file.data, section, key) && *mine != *theirs) {
      logger().warning(
          fmt::format("Ignoring {}.{}={} in {}: model endpoints, providers and consent to upload source are "
                      "read only from the global config file {} and the environment",
                      section, key, zn::kit::repr(*mine), repo_path.string(), global_path.string()));
    }
    *mine = *theirs;
  }
}

// repo_file is absent only when the repository has no file and the caller asked not to create one.
// _load_scoped_config relies on this: it asks for creation and then dereferences repo_file without
// a test.
struct EffectiveLoad {
  Config config;                      // in force: overrides applied
  std::optional<FileRead> repo_file;  // the per-repository file, when it was read
};

// Seeds a missing per-repository file with the global file's text, or the
// template when there is no global file. A copy of text: environment values
// never reach it.
void seed_repo_file(const fs::path& repo_path, const fs::path& global_path) {
  // The directories have to exist first, because open creates the file but not the path leading to
  // it.
  make_parent_dirs(repo_path);
  std::string text;
  if (path_present(global_path)) {
    auto raw = zn::kit::read_file_if_exists(global_path);
    if (!raw) {
      throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), global_path.string());
    }
    // Checked before anything is created, so a global file in another encoding does not leave a
    // repository file behind.
    if (!zn::kit::is_valid_utf8(*raw)) {
      throw zn::kit::TextDecodeError(fmt::format("{} is not valid UTF-8 text", global_path.string()));
    }
    text = normalize_newlines(*raw);
  } else {
    text = std::string(DEFAULT_CONFIG_YAML);
  }
  // Created exclusively: if another process created the file meanwhile, its
  // content stands and is what the caller reads.
  write_text_in_place(repo_path, text, WriteMode::CreateOnly);
}

// Builds the values in layers: the repository file over the defaults, then the global-only keys
// from the global file, then the environment. A repository without its own file uses the global
// file when nothing may be created, and plain defaults when there is no global file either.
EffectiveLoad load_effective(const fs::path& repo_root, bool create_if_missing) {
  fs::path repo_path = get_default_config_path(repo_root);
  if (!path_present(repo_path)) {
    fs::path global_path = get_global_config_path();
    if (!create_if_missing) {
      if (path_present(global_path)) return {load_config(global_path), std::nullopt};
      // repo_path is known to be absent, so load_config returns the defaults with the environment
      // applied.
      return {load_config(repo_path), std::nullopt};
    }
    seed_repo_file(repo_path, global_path);
  }
  FileRead repo_file = read_config_file(repo_path);
  // A copy, because repo_file.config has to keep exactly what the file says. store_change later
  // saves that record, and neither global nor environment values may be mixed into it.
  Config effective = repo_file.config;
  apply_global_only_keys(effective, repo_file, repo_path);
  // Last, so that the environment can still set a global-only key such as an endpoint. If it ran
  // before apply_global_only_keys, the global file's value would replace it.
  _apply_env_overrides(effective);
  return {std::move(effective), std::move(repo_file)};
}

// HOME wins when it is set and not empty; otherwise the password database is asked for the real
// user. Throws when neither names a directory.
fs::path home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, and a fixed size is used then. The strings
  // in pw point into this buffer, so the directory is copied into a path before the buffer is
  // released.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so a zero return alone
  // does not mean that pw was filled in.
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return fs::path(result->pw_dir);
  }
  throw std::runtime_error("Could not determine home directory.");
}

}  // namespace

// Reads one file and adds the environment. It does not apply the global-only rule, so it suits the
// global file, while a repository's file goes through load_effective. Without a path it gives the
// defaults with the environment applied.
Config load_config(const std::optional<fs::path>& config_path) {
  Config config = read_config_file(config_path).config;
  _apply_env_overrides(config);
  return config;
}

// The YAML is made from values alone, so the comments of a file that was loaded are not part of
// it.
std::string dump_config(const Config& config) { return zn::kit::yaml_dump(config.to_dict()); }

void save_config(const Config& config, const fs::path& config_path) {
  // The text is made before the file is opened, so a failure to emit it
  // leaves the file untouched.
  std::string text = dump_config(config);
  // write_text_in_place does not create directories, so they are made before the file is opened.
  make_parent_dirs(config_path);
  write_text_in_place(config_path, text, WriteMode::Replace);
}

// Used by set and reset through store_change. save_config empties the target before writing to it,
// so a reader could meet a half-written file; here the text goes through a temporary file instead.
void save_config_atomic(const Config& config, const fs::path& config_path) {
  std::string text = dump_config(config);
  make_parent_dirs(config_path);
  zn::kit::AtomicWriteOptions options;
  // Read and write for the owner, nothing for others.
  options.mode = 0600;
  options.temp_prefix = ".config_";
  options.temp_suffix = ".tmp";
  zn::kit::atomic_write(config_path, text, options);
}

// The one place that fixes where a repository keeps its configuration. Seeding, loading and saving
// all ask here, so they agree on the path.
fs::path get_default_config_path(const fs::path& repo_root) {
  return repo_root / "memory" / "codebase-index" / "config.yaml";
}

fs::path get_global_config_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset. The home directory is looked up only in that case,
  // so a process without one still works when the variable is set.
  fs::path base = (xdg != nullptr && *xdg != '\0') ? fs::path(xdg) : home_directory() / ".config";
  return base / "zelto-norvak" / "config.yaml";
}

Config load_global_config() { return load_config(get_global_config_path()); }

void save_global_config(const Config& config) { save_config(config, get_global_config_path()); }

// Returns the path whether or not the file was already there. If another process creates it
// between the test and the write, CreateOnly reports false and that process's content stands. The
// template is written as it is, so the new file has its explanatory comments.
fs::path create_global_config_if_missing() {
  fs::path path = get_global_config_path();
  if (!path_present(path)) {
    make_parent_dirs(path);
    write_text_in_place(path, DEFAULT_CONFIG_YAML, WriteMode::CreateOnly);
  }
  return path;
}

Config load_effective_config(const fs::path& repo_root, bool create_if_missing) {
  return load_effective(repo_root, create_if_missing).config;
}

// Replaces a file that is already there. The result is the plain dump of the default record,
// without the comments that a file seeded from the template has.
Config create_default_config(const fs::path& config_path) {
  Config config;
  save_config(config, config_path);
  return config;
}

// ---------------------------------------------------------------------------
// Key rules.

namespace {

// Returns a reference into the static tables of _field_map, so it stays valid for the rest of the
// run. Throws ConfigKeyError for an unknown section as well as an unknown key. Some callers ignore
// the result and use it just as a check.
const KeyDecl& key_decl(std::string_view section, std::string_view key) {
  const FieldMap& fields = _field_map(section);
  for (const auto& decl : fields) {
    if (decl.name == key) return decl;
  }
  std::vector<std::string> names;
  for (const auto& decl : fields) names.push_back(decl.name);
  throw ConfigKeyError(fmt::format("Unknown config key: {}.{}. Valid keys for {}: {}", section, key, section,
                                   sorted_join(std::move(names))));
}

// Used for values given to set, and stricter than convert_file_value: a boolean is refused instead
// of becoming 1 or 0. A float loses its fraction, so 2.5 becomes 2, yet the text "2.5" is refused.
Json coerce_int(const Json& value) {
  if (value.is_boolean()) throw ConfigCoerceError("expected an integer, got a boolean");
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw ConfigCoerceError("integer out of range");
    }
    return Json(static_cast<int64_t>(value.get<uint64_t>()));
  }
  if (value.is_number_integer()) return Json(value.get<int64_t>());
  if (value.is_number_float()) {
    double d = value.get<double>();
    // float_to_int would refuse these too, but testing first lets the message tell NaN and the
    // infinities from a number that is merely too large.
    if (!std::isfinite(d)) {
      throw ConfigCoerceError(fmt::format("cannot convert float {} to integer", zn::kit::float_repr(d)));
    }
    auto i = float_to_int(d);
    if (!i) throw ConfigCoerceError("integer out of range");
    return Json(*i);
  }
  if (value.is_string()) {
    // An optional sign and decimal digits only ('2.5', '0x10' and '1_000'
    // are refused).
    std::string s = zn::kit::strip(value.get_ref<const std::string&>());
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    // At least one digit is required, so an empty text and a lone sign are refused. Spaces around
    // the number were stripped above; a space inside it fails the digit test.
    bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!ok) {
      throw ConfigCoerceError(
          fmt::format("cannot interpret {} as an integer", zn::kit::repr_str(value.get_ref<const std::string&>())));
    }
    // from_chars understands a minus sign but not a plus, so the sign is rebuilt: "+12" is parsed
    // as "12" and "-12" stays as it is. Parsing the sign together with the digits also lets the
    // smallest int64_t through, whose digits alone would overflow.
    std::string signed_digits = (negative ? "-" : "") + std::string(digits);
    int64_t out = 0;
    auto [ptr, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), out);
    // The characters are already known to be digits, so a failure at this point means that the
    // number does not fit in int64_t.
    if (ec != std::errc() || ptr != signed_digits.data() + signed_digits.size()) {
      throw ConfigCoerceError("integer out of range");
    }
    return Json(out);
  }
  throw ConfigCoerceError(fmt::format("cannot interpret {} as an integer", zn::kit::repr(value)));
}

Json coerce_float(const Json& value) {
  // Booleans count as 1.0 and 0.0 here; only the integer conversion refuses them.
  if (value.is_boolean()) return Json(value.get<bool>() ? 1.0 : 0.0);
  if (value.is_number()) return Json(value.get<double>());
  if (value.is_string()) {
    if (auto d = zn::kit::parse_float(value.get_ref<const std::string&>())) return Json(*d);
    throw ConfigCoerceError(
        fmt::format("could not convert string to float: {}", zn::kit::repr_str(value.get_ref<const std::string&>())));
  }
  throw ConfigCoerceError(fmt::format("cannot interpret {} as a number", zn::kit::repr(value)));
}

}  // namespace

// Looks for a fragment anywhere in the name, ignoring the case of the name. Only the name is
// folded, so an entry of SECRET_FRAGMENTS has to be in lower case to match. It does not check that
// the key exists.
bool is_secret_field(std::string_view key) {
  std::string lower = zn::kit::to_lower(key);
  for (auto fragment : SECRET_FRAGMENTS) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  return false;
}

const FieldMap& _field_map(std::string_view section) {
  // Built once from a default record: the declarations are the records' own.
  static const std::vector<std::pair<std::string, FieldMap>> maps = [] {
    std::vector<std::pair<std::string, FieldMap>> out;
    Config defaults;
    Config::for_each_section(defaults, [&](std::string_view name, auto& record) {
      FieldMap fields;
      for_each_key_of(record, [&](std::string_view key, auto& setting) {
        // The default is kept as the raw value, so reset can write it back without converting it.
        fields.push_back(KeyDecl{std::string(key), setting.kind(), setting.raw()});
      });
      out.emplace_back(std::string(name), std::move(fields));
    });
    return out;
  }();
  // The returned reference stays valid because the table is const and lives as long as the
  // program. Building it from the records means that a new key in a record appears here without a
  // second list to maintain.
  for (const auto& [name, fields] : maps) {
    if (name == section) return fields;
  }
  std::vector<std::string> names(SECTION_NAMES.begin(), SECTION_NAMES.end());
  throw ConfigKeyError(fmt::format("Unknown config section: {}. Must be one of: {}", zn::kit::repr_str(section),
                                   sorted_join(std::move(names))));
}

std::string restart_target(std::string_view section, std::string_view key) {
  // Called for its exception: an unknown section or key is refused instead of receiving the
  // fallback below.
  key_decl(section, key);
  // The more specific table is searched first, so a single key can differ from the rest of its
  // section. A section in neither table gives "worker".
  for (const auto& row : RESTART_OVERRIDES) {
    if (row.section == section && row.key == key) return std::string(row.restart);
  }
  for (const auto& [name, restart] : RESTART_SECTION_DEFAULTS) {
    if (name == section) return std::string(restart);
  }
  return "worker";
}

// Decides which file a key belongs to: one that needs a daemon restart lives in the global file,
// the others in the repository's file. _load_scoped_config and list_config both follow this, so a
// change to the restart tables can also move a key between files.
std::string config_scope(std::string_view section, std::string_view key) {
  return restart_target(section, key) == "daemon" ? "global" : "per-repo";
}

// No result means that the key takes any value of its kind. The views point to text owned
// elsewhere and are copied without the text.
std::optional<std::vector<std::string_view>> _enum_values(std::string_view section, std::string_view key) {
  for (const auto& field : ENUM_FIELDS()) {
    if (field.section == section && field.key == key) return field.allowed;
  }
  return std::nullopt;
}

// Stricter than the environment, where an unknown word counts as false: " ON " is true and "off"
// is false, but "maybe" throws, as do null and lists. A number is true unless it is zero.
bool _coerce_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return truthy(value);
  if (value.is_string()) {
    std::string word = zn::kit::to_lower(zn::kit::strip(value.get_ref<const std::string&>()));
    if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
    if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  }
  throw ConfigCoerceError(fmt::format("cannot interpret {} as a boolean", zn::kit::repr(value)));
}

// A text is split at commas, and empty pieces are dropped: "go, ,rust" gives go and rust, and an
// empty text gives an empty list. The items of a real list are all kept, empty ones included.
StrList _coerce_list(const Json& value) {
  StrList out;
  if (value.is_array()) {
    for (const auto& item : value) out.push_back(text_form(item));
    return out;
  }
  if (value.is_string()) {
    for (const auto& piece : zn::kit::split(value.get_ref<const std::string&>(), ",")) {
      std::string item = zn::kit::strip(piece);
      if (!item.empty()) out.push_back(std::move(item));
    }
    return out;
  }
  throw ConfigCoerceError(fmt::format("cannot interpret {} as a list", zn::kit::repr(value)));
}

// Returns the value in the form that is stored: converted to the declared kind, then checked
// against the allowed words if the key has any. It reads and writes no file, so set_config_value
// can call it before taking the lock.
Json coerce_value(std::string_view section, std::string_view key, const Json& value) {
  // The secret test comes first, before the section is even looked up.
  if (is_secret_field(key)) {
    throw ConfigKeyError(
        fmt::format("Refusing to set secret field {}.{}. API keys are environment-only (ZELTO_LLM_API_KEY, "
                    "ZELTO_LLM_EMBEDDING_API_KEY) and are never written to config.",
                    section, key));
  }
  const KeyDecl& decl = key_decl(section, key);
  Json converted;
  try {
    switch (decl.kind) {
      case ConfigKind::Bool:
        converted = Json(_coerce_bool(value));
        break;
      case ConfigKind::List:
        converted = Json(_coerce_list(value));
        break;
      case ConfigKind::Float:
        converted = coerce_float(value);
        break;
      case ConfigKind::Int:
        converted = coerce_int(value);
        break;
      case ConfigKind::Text:
        converted = Json(text_form(value));
        break;
    }
  } catch (const ConfigCoerceError& failure) {
    // The conversion helpers do not know which key they work for. Their error is caught here and
    // thrown again with the key, the value given and the kind expected, so callers meet
    // ConfigKeyError.
    throw ConfigKeyError(fmt::format("Cannot set {}.{}={}: expected {} ({})", section, key, zn::kit::repr(value),
                                     kind_name(decl.kind), failure.what()));
  }
  if (auto allowed = _enum_values(section, key)) {
    // The check runs on the converted value, since that is what would be saved.
    bool ok = converted.is_string() && contains(*allowed, converted.get<std::string>());
    if (!ok) {
      std::vector<std::string> names(allowed->begin(), allowed->end());
      throw ConfigKeyError(fmt::format("Invalid value for {}.{}: {}. Must be one of: {}", section, key,
                                       zn::kit::repr(converted), sorted_join(std::move(names))));
    }
  }
  return converted;
}

// ---------------------------------------------------------------------------
// Key operations.

namespace {

// The common reply of set and reset. It tells the caller which part has to restart before the
// change takes effect and whether the global or the repository file was changed.
Json change_result(std::string_view section, std::string_view key, Json old_value, Json new_value,
                   const std::string& restart, const std::string& scope) {
  Json out = Json::object();
  out["section"] = std::string(section);
  out["key"] = std::string(key);
  out["old"] = std::move(old_value);
  out["new"] = std::move(new_value);
  out["restart_target"] = restart;
  out["scope"] = scope;
  return out;
}

void refuse_global_only(std::string_view verb, std::string_view section, std::string_view key) {
  // Does nothing for other keys, so callers need no test of their own. The verb is placed in the
  // message, "set" or "reset".
  if (!is_global_only_key(section, key)) return;
  throw ConfigKeyError(
      fmt::format("Refusing to {} {}.{}: model endpoints, providers and consent to upload source are read "
                  "only from the global config file {} or the environment; edit that file to change it.",
                  verb, section, key, get_global_config_path().string()));
}

void refuse_unreadable(std::string_view verb, std::string_view section, std::string_view key,
                       const ScopedConfig& scoped) {
  // After a failed read, scoped.stored holds plain defaults. This has to run before store_change,
  // which would otherwise save those defaults over a file that the user may still be able to
  // repair.
  if (!scoped.unreadable) return;
  throw ConfigKeyError(
      fmt::format("Refusing to {} {}.{}: the config file {} could not be read or parsed ({}); fix or remove "
                  "it first, so that saving does not replace it with defaults.",
                  verb, section, key, scoped.path.string(), *scoped.unreadable));
}

// Serialises the load-change-save of set and reset within the process (the
// daemon runs every worker's config tool in one process), so that two changes
// to one file never lose one another. A writer in another process is not
// serialised; each save still leaves a whole file.
std::mutex& change_mutex() {
  // A function-local static is created on first use, so it does not depend on the order in which
  // other static objects are initialised.
  static std::mutex m;
  return m;
}

// Replaces one key in the file's own values and saves them: a value that is
// in force only through the environment is not written.
Json store_change(ScopedConfig& scoped, std::string_view section, std::string_view key, Json new_value,
                  const std::string& restart) {
  // The old value is the one in force, environment included, while the change goes into the file's
  // own values. With 5000 in the file and ZELTO_DEBOUNCE_MS=100, setting 200 reports old 100 and
  // new 200 and saves 200, but later loads still give 100 while the variable is set.
  Json old_value = *scoped.config.find(section, key);
  *scoped.stored.find(section, key) = new_value;
  // Saves before the reply is built, so a failed write throws and no change is reported.
  save_config_atomic(scoped.stored, scoped.path);
  return change_result(section, key, std::move(old_value), std::move(new_value), restart, scoped.scope);
}

}  // namespace

// Returns a reference into the given config, which has to outlive its use. The secret test comes
// before the lookup, so a name that looks secret is refused even if no such key exists.
const Json& get_config_value(std::string_view section, std::string_view key, const Config& config) {
  if (is_secret_field(key)) {
    throw ConfigKeyError(fmt::format("Refusing to read secret field {}.{} (env-only).", section, key));
  }
  // Throws for an unknown name, which is what makes the dereference of find below valid.
  key_decl(section, key);
  return *config.find(section, key);
}

Json list_config(const fs::path& repo_root) {
  // Two records are needed because the keys of one section may have different scopes. Both have
  // the environment applied, so the listing shows values in force rather than the contents of the
  // files.
  Config effective = load_effective_config(repo_root);
  Config global = load_global_config();
  Json sections = Json::object();
  for (auto section : SECTION_NAMES) {
    Json keys = Json::object();
    for (const auto& decl : _field_map(section)) {
      if (is_secret_field(decl.name)) continue;
      std::string scope = config_scope(section, decl.name);
      // A key of global scope is shown from the global file. The same key written in a
      // repository's file has no effect on this listing, which matches where set would save it.
      const Config& source = scope == "global" ? global : effective;
      Json entry = Json::object();
      entry["value"] = *source.find(section, decl.name);
      entry["restart_target"] = restart_target(section, decl.name);
      entry["scope"] = scope;
      keys[decl.name] = std::move(entry);
    }
    sections[std::string(section)] = std::move(keys);
  }
  Json out = Json::object();
  out["sections"] = std::move(sections);
  return out;
}

// Loads two versions of the same file: config, with the environment applied, for reporting the old
// value, and stored, without it, for saving. A repository-scoped key also causes a missing
// repository file to be seeded.
ScopedConfig _load_scoped_config(const fs::path& repo_root, std::string_view section, std::string_view key) {
  ScopedConfig scoped;
  scoped.scope = config_scope(section, key);
  if (scoped.scope == "global") {
    scoped.path = get_global_config_path();
    FileRead file = read_config_file(scoped.path);
    // This copy has to be made before file.config is moved from below, and before the environment
    // is applied to the moved record.
    scoped.stored = file.config;
    scoped.unreadable = file.failure;
    scoped.config = std::move(file.config);
    _apply_env_overrides(scoped.config);
  } else {
    // Passing true is what guarantees that repo_file is present for the two dereferences below.
    EffectiveLoad effective = load_effective(repo_root, true);
    scoped.path = get_default_config_path(repo_root);
    scoped.config = std::move(effective.config);
    scoped.stored = effective.repo_file->config;
    scoped.unreadable = effective.repo_file->failure;
  }
  return scoped;
}

Json set_config_value(const fs::path& repo_root, std::string_view section, std::string_view key, const Json& value) {
  // Every refusal comes before any file is read, seeded or written.
  Json converted = coerce_value(section, key, value);
  // Placed after coerce_value, so an unknown key or a bad value is reported first.
  refuse_global_only("set", section, key);
  std::string restart = restart_target(section, key);
  // Held from the load to the end of the save. If it covered the save alone, two changes could
  // both start from the same old file, and the later save would undo the earlier one.
  std::lock_guard<std::mutex> lock(change_mutex());
  ScopedConfig scoped = _load_scoped_config(repo_root, section, key);
  refuse_unreadable("set", section, key, scoped);
  return store_change(scoped, section, key, std::move(converted), restart);
}

// Writes the declared default into the file rather than removing the key. An environment variable
// for the key stays in force afterwards, because only the file is changed.
Json reset_config_value(const fs::path& repo_root, std::string_view section, std::string_view key) {
  if (is_secret_field(key)) {
    throw ConfigKeyError(fmt::format("Refusing to reset secret field {}.{} (env-only).", section, key));
  }
  const KeyDecl& decl = key_decl(section, key);
  // As in set, the refusals that need no file come before the lock and the load, so a refused
  // reset does not seed a repository file.
  refuse_global_only("reset", section, key);
  Json default_value = decl.default_value;  // a fresh copy, lists included
  std::string restart = restart_target(section, key);
  std::lock_guard<std::mutex> lock(change_mutex());
  ScopedConfig scoped = _load_scoped_config(repo_root, section, key);
  // Has to wait for the load, since only reading the file shows whether it can be parsed.
  refuse_unreadable("reset", section, key, scoped);
  return store_change(scoped, section, key, std::move(default_value), restart);
}

}  // namespace zn::config
