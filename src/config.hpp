// The configuration of zelto-norvak: one record (`Config`) of eight sections,
// its YAML files (one global file per user, one per repository), their
// defaults and seeding template, the environment overrides, and the per-key
// rules and operations (get, set, reset, list) behind the `config` tool.
//
// Contract:
//   - Precedence: built-in defaults, then exactly one YAML file, then the
//     environment, which always wins. The one exception: the keys in
//     GLOBAL_ONLY_KEYS (model endpoints, providers, consent to upload source)
//     are taken from the global file and the environment only, never from a
//     per-repository file, which may arrive with a cloned repository.
//   - Secrets never enter the record: API keys are read from the environment
//     by the clients that need them and are never written by a save.
//   - A save writes the values a file holds of its own; an environment value
//     in force never becomes permanent through a save.
//   - Every load reads its file afresh; there is no shared instance. Records
//     carry no lock: they are changed only by the code that loaded them and
//     may then be read from any number of threads. All functions may be
//     called from any thread; nothing here serialises writers of one file
//     beyond the atomic rename of a save.
//   - Expected failures raise typed exceptions (below); nothing here logs
//     except load_config's fallback warning, the environment warnings and the
//     warning for a per-repository value of a global-only key.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/json.hpp"

namespace zn::config {

using Json = zn::kit::Json;
using StrList = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Errors.

// The error of the key rules and key operations: an unknown section or key, a
// secret-looking key, a value that cannot be converted or is not allowed, or a
// change that this system refuses. what() is the message the `config` tool
// returns to the agent.
class ConfigKeyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A value that the boolean, list or numeric conversion of coerce_value cannot
// take; its text is the inner text that coerce_value wraps in a
// ConfigKeyError ("cannot interpret 'maybe' as a boolean").
class ConfigCoerceError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A configuration file that parses as YAML but cannot be a configuration:
// the top level or a section is not a mapping (structure error), or one of the
// converted keys holds a value its conversion rejects (conversion error). Not
// caught by the loaders: they reach the caller.
class ConfigFileError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
class ConfigStructureError : public ConfigFileError {
 public:
  using ConfigFileError::ConfigFileError;
};
class ConfigConversionError : public ConfigFileError {
 public:
  using ConfigFileError::ConfigFileError;
};

// ---------------------------------------------------------------------------
// Settings.

// The declared kind of a key; named in messages "bool", "int", "float", "str"
// and "list".
enum class ConfigKind { Bool, Int, Float, Text, List };
std::string_view kind_name(ConfigKind kind);

namespace detail {
bool setting_bool(const Json& raw);
int64_t setting_int(const Json& raw, int64_t fallback);
double setting_float(const Json& raw, double fallback);
std::string setting_text(const Json& raw, const std::string& fallback);
StrList setting_list(const Json& raw, const StrList& fallback);
}  // namespace detail

// One key of a section. The value is held "as YAML parsed": a file may put any
// kind of value under any key (null, a text in an integer key, an integer in
// a real key, a list), the reader keeps it, and a save writes it back in its
// own kind. raw() is that value; value() is the typed view consumers use:
//   bool:   the value's truth (false for null, false, 0, 0.0, "", [], {}; so a
//           quoted 'false' counts as true, as in the converted keys);
//   int:    an integer, or a float with an integral value; else the default;
//   float:  an integer or a float; else the default;
//   text:   a text; else the default;
//   list:   a list, each element as text (non-text elements in their literal
//           form); else the default.
// Assigning stores any value unchecked; allowed values are enforced only by
// the environment overrides and coerce_value. Equality compares raw values.
template <typename T>
class Setting {
 public:
  explicit Setting(T fallback) : raw_(Json(fallback)), default_(std::move(fallback)) {}

  Setting& operator=(Json value) {
    raw_ = std::move(value);
    return *this;
  }

  const Json& raw() const { return raw_; }
  Json& raw() { return raw_; }
  const T& default_value() const { return default_; }

  T value() const {
    if constexpr (std::is_same_v<T, bool>) {
      return detail::setting_bool(raw_);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return detail::setting_int(raw_, default_);
    } else if constexpr (std::is_same_v<T, double>) {
      return detail::setting_float(raw_, default_);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return detail::setting_text(raw_, default_);
    } else {
      return detail::setting_list(raw_, default_);
    }
  }

  static constexpr ConfigKind kind() {
    if constexpr (std::is_same_v<T, bool>) {
      return ConfigKind::Bool;
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return ConfigKind::Int;
    } else if constexpr (std::is_same_v<T, double>) {
      return ConfigKind::Float;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return ConfigKind::Text;
    } else {
      static_assert(std::is_same_v<T, StrList>);
      return ConfigKind::List;
    }
  }

  bool operator==(const Setting& other) const { return raw_ == other.raw_; }

 private:
  Json raw_;
  T default_;
};

// ---------------------------------------------------------------------------
// Section records. Every field has its default; a record built with no
// arguments holds all defaults, and list defaults are fresh per record.
// for_each_key visits the keys in declaration order: it is the one list of
// key names that loading, saving, the key rules and the listing use.

StrList default_languages();
StrList default_no_parser_languages();

// "Index configuration settings."
struct IndexConfig {
  Setting<int64_t> max_file_size_mb{10};
  Setting<int64_t> debounce_ms{5000};
  Setting<double> syntax_retry_delay_s{5.0};
  Setting<double> delta_check_interval_s{300.0};
  Setting<double> git_timeout_s{30.0};
  Setting<StrList> languages{default_languages()};
  Setting<StrList> no_parser_languages{default_no_parser_languages()};

  template <typename Self, typename F>
  static void for_each_key(Self& s, F&& f) {
    f("max_file_size_mb", s.max_file_size_mb);
    f("debounce_ms", s.debounce_ms);
    f("syntax_retry_delay_s", s.syntax_retry_delay_s);
    f("delta_check_interval_s", s.delta_check_interval_s);
    f("git_timeout_s", s.git_timeout_s);
    f("languages", s.languages);
    f("no_parser_languages", s.no_parser_languages);
  }
  bool operator==(const IndexConfig&) const = default;
};

// "Branch management configuration."
struct BranchesConfig {
  Setting<int64_t> max_count{10};
  Setting<int64_t> max_age_days{30};
  Setting<double> disk_quota_gb{2.0};

  template <typename Self, typename F>
  static void for_each_key(Self& s, F&& f) {
    f("max_count", s.max_count);
    f("max_age_days", s.max_age_days);
    f("disk_quota_gb", s.disk_quota_gb);
  }
  bool operator==(const BranchesConfig&) const = default;
};

// "Context pack configuration."
struct ContextConfig {
  Setting<int64_t> default_token_budget{800};
  Setting<int64_t> max_token_budget{4000};
  Setting<double> chars_per_token{4.0};

  template <typename Self, typename F>
  static void for_each_key(Self& s, F&& f) {
    f("default_token_budget", s.default_token_budget);
    f("max_token_budget", s.max_token_budget);
    f("chars_per_token", s.chars_per_token);
  }
  bool operator==(const ContextConfig&) const = default;
};

// "Service configuration."
struct ServiceConfig {
  Setting<double> parent_check_interval_s{1.0};
  Setting<std::string> log_level{"INFO"};
  Setting<double> log_max_size_mb{10.0};
  Setting<int64_t> log_backup_count{5};
  Setting<int64_t> log_retention_days{7};
  Setting<int64_t> log_queue_size{10000};

  template <typename Self, typename F>
  static void for_each_key(Self& s, F&& f) {
    f("parent_check_interval_s", s.parent_check_interval_s);
    f("log_level", s.log_level);
    f("log_max_size_mb", s.log_max_size_mb);
    f("log_backup_count", s.log_backup_count);
    f("log_retention_days", s.log_retention_days);
    f("log_queue_size", s.log_queue_size);
  }
  bool operator==(const ServiceConfig&) const = default;
};

// "Daemon configuration settings."
struct DaemonConfig {
  Setting<int64_t> max_workers{10};
  Setting<int64_t> idle_worker_timeout_s{3600};
  Setting<int64_t> idle_daemon_timeout_s{86400};
  Setting<double> health_check_interval_s{30.0};
  Setting<double> cleanup_interval_s{300.0};
  Setting<std::string> startup_mode{"on-demand"};
  Setting<double> background_optimization_idle_s{300.0};
  Setting<std::string> embedding_backend{"auto"};

  template <typename Self, typename F>
  static void for_each_key(Self& s, F&& f) {
    f("max_workers", s.max_workers);
    f("idle_worker_timeout_s", s.idle_worker_timeout_s);
    f("idle_daemon_timeout_s", s.idle_daemon_timeout_s);
    f("health_check_interval_s", s.health_check_interval_s);
    f("cleanup_interval_s", s.cleanup_interval_s);
    f("startup_mode", s.startup_mode);
    f("background_optimization_idle_s", s.background_optimization_idle_s);
    f("embedding_backend", s.embedding_backend);
  }
  bool operator==(const DaemonConfig&) const = default;
};

inline constexpr std::string_view DEFAULT_GENERATION_BASE_URL = "https://api.openai.com/v1";
inline constexpr std::string_view DEFAULT_DECISION_BASE_URL = "https://openrouter.ai/api/v1/decisions";
inline constexpr std::string_view DEFAULT_DECISION_MODEL = "anthropic/claude-haiku-4.5";

// The chat model that writes the zevo-dezu wiki and answers wiki questions.
// "copilot" selects the Copilot adapter; another provider names an
// OpenAI-compatible API at base_url, whose key comes from ZELTO_LLM_API_KEY.
struct GenerationConfig {
  Setting<std::string> provider{"copilot"};
  Setting<std::string> base_url{std::string(DEFAULT_GENERATION_BASE_URL)};
  Setting<std::string> model{"claude-opus-4.8"};
  Setting<std::string> embedding_model{""};
  Setting<double> timeout_s{1200.0};
  Setting<int64_t> max_retries{2};
  Setting<double> temperature{0.2};
  Setting<int64_t> max_output_tokens{16000};
  Setting<bool> stream{true};

  template <typename Self, typename F>
  static void for_each_key(Self& s, F&& f) {
    f("provider", s.provider);
    f("base_url", s.base_url);
    f("model", s.model);
    f("embedding_model", s.embedding_model);
    f("timeout_s", s.timeout_s);
    f("max_retries", s.max_retries);
    f("temperature", s.temperature);
    f("max_output_tokens", s.max_output_tokens);
    f("stream", s.stream);
  }
  bool operator==(const GenerationConfig&) const = default;
};

// zevo-dezu generation. `enabled` gates only the path on which the system
// itself calls the chat model; the agent-written path ignores it.
struct WikiConfig {
  Setting<bool> enabled{false};
  Setting<StrList> branches{StrList{}};
  Setting<bool> default_branch_only{true};
  Setting<std::string> view{"comprehensive"};
  Setting<int64_t> max_pages{30};
  Setting<int64_t> max_pages_per_build{40};
  Setting<int64_t> file_change_threshold{25};
  Setting<double> min_interval_s{3600.0};
  Setting<double> schedule_interval_s{0.0};
  Setting<bool> idle_only{true};
  Setting<bool> incremental_edits{true};
  Setting<int64_t> retrieval_top_k{30};
  Setting<int64_t> chunk_words{350};
  Setting<int64_t> chunk_overlap{100};
  Setting<int64_t> min_citations_per_page{5};
  Setting<int64_t> answer_token_budget{16000};
  Setting<int64_t> code_context_token_budget{16000};
  Setting<bool> ask_followup{true};
  Setting<int64_t> deep_research_max_steps{8};
  Setting<bool> diagrams{true};
  Setting<bool> sequence_diagrams{true};
  Setting<std::string> planning{"structural"};
  Setting<int64_t> concurrency{4};
  Setting<bool> business_context{true};
  Setting<bool> enrich{false};
  Setting<double> enrich_threshold{0.5};
  Setting<int64_t> enrich_max_fixes{8};
  Setting<bool> steering{true};
  Setting<bool> lint_llm{false};
  Setting<int64_t> max_files_per_page{40};
  Setting<bool> include_tests{false};

  template <typename Self, typename F>
  static void for_each_key(Self& s, F&& f) {
    f("enabled", s.enabled);
    f("branches", s.branches);
    f("default_branch_only", s.default_branch_only);
    f("view", s.view);
    f("max_pages", s.max_pages);
    f("max_pages_per_build", s.max_pages_per_build);
    f("file_change_threshold", s.file_change_threshold);
    f("min_interval_s", s.min_interval_s);
    f("schedule_interval_s", s.schedule_interval_s);
    f("idle_only", s.idle_only);
    f("incremental_edits", s.incremental_edits);
    f("retrieval_top_k", s.retrieval_top_k);
    f("chunk_words", s.chunk_words);
    f("chunk_overlap", s.chunk_overlap);
    f("min_citations_per_page", s.min_citations_per_page);
    f("answer_token_budget", s.answer_token_budget);
    f("code_context_token_budget", s.code_context_token_budget);
    f("ask_followup", s.ask_followup);
    f("deep_research_max_steps", s.deep_research_max_steps);
    f("diagrams", s.diagrams);
    f("sequence_diagrams", s.sequence_diagrams);
    f("planning", s.planning);
    f("concurrency", s.concurrency);
    f("business_context", s.business_context);
    f("enrich", s.enrich);
    f("enrich_threshold", s.enrich_threshold);
    f("enrich_max_fixes", s.enrich_max_fixes);
    f("steering", s.steering);
    f("lint_llm", s.lint_llm);
    f("max_files_per_page", s.max_files_per_page);
    f("include_tests", s.include_tests);
  }
  bool operator==(const WikiConfig&) const = default;
};

// Decision-model settings. Everything is opt-in: `enabled` together with
// ZELTO_DECISION_API_KEY makes the client usable, each feature has its own
// switch, and `send_source` is the separate consent to upload source bodies.
struct DecisionConfig {
  Setting<bool> enabled{false};
  Setting<std::string> base_url{std::string(DEFAULT_DECISION_BASE_URL)};
  Setting<std::string> model{std::string(DEFAULT_DECISION_MODEL)};
  Setting<double> timeout_s{30.0};
  Setting<int64_t> max_retries{2};
  Setting<int64_t> max_concurrency{8};
  Setting<int64_t> max_calls_per_run{500};
  Setting<int64_t> max_tokens_per_run{2000000};
  Setting<bool> send_source{false};
  Setting<bool> ask_filter{false};
  Setting<bool> resolve_edges{false};
  Setting<bool> lint_pairs{false};
  Setting<bool> search_rerank{false};

  template <typename Self, typename F>
  static void for_each_key(Self& s, F&& f) {
    f("enabled", s.enabled);
    f("base_url", s.base_url);
    f("model", s.model);
    f("timeout_s", s.timeout_s);
    f("max_retries", s.max_retries);
    f("max_concurrency", s.max_concurrency);
    f("max_calls_per_run", s.max_calls_per_run);
    f("max_tokens_per_run", s.max_tokens_per_run);
    f("send_source", s.send_source);
    f("ask_filter", s.ask_filter);
    f("resolve_edges", s.resolve_edges);
    f("lint_pairs", s.lint_pairs);
    f("search_rerank", s.search_rerank);
  }
  bool operator==(const DecisionConfig&) const = default;
};

// "Complete configuration for zelto-norvak." A plain mutable value: fields
// are assigned in place (overrides, set, reset) and nothing is checked.
struct Config {
  IndexConfig index;
  BranchesConfig branches;
  ContextConfig context;
  ServiceConfig service;
  DaemonConfig daemon;
  GenerationConfig generation;
  WikiConfig wiki;
  DecisionConfig decision;

  // Builds a record from a parsed document (a mapping of section name to
  // mapping of key to value). Absent sections and keys take their defaults;
  // a section written with nothing under it (null) reads as empty. The 18
  // converted keys (wiki.concurrency, wiki.enrich_threshold,
  // wiki.enrich_max_fixes, wiki.max_files_per_page, wiki.include_tests and
  // every decision key) are converted to their declared kind; every other
  // value is kept as parsed. Undeclared sections and keys are passed over.
  // Raises ConfigStructureError / ConfigConversionError.
  static Config from_dict(const Json& data);
  // The eight sections in order, each with all its keys in declaration order,
  // values as held.
  Json to_dict() const;

  // The value of a declared key, or nullptr for an unknown section or key.
  Json* find(std::string_view section, std::string_view key);
  const Json* find(std::string_view section, std::string_view key) const;

  template <typename Self, typename F>
  static void for_each_section(Self& c, F&& f) {
    f("index", c.index);
    f("branches", c.branches);
    f("context", c.context);
    f("service", c.service);
    f("daemon", c.daemon);
    f("generation", c.generation);
    f("wiki", c.wiki);
    f("decision", c.decision);
  }
  bool operator==(const Config&) const = default;
};

// ---------------------------------------------------------------------------
// Fixed tables.

// The section names in the order of Config (the names of the section-record
// table; a section name is valid exactly when it is one of these).
inline constexpr std::array<std::string_view, 8> SECTION_NAMES = {"index",  "branches",   "context", "service",
                                                                  "daemon", "generation", "wiki",    "decision"};

inline constexpr std::array<std::string_view, 5> VALID_LOG_LEVELS = {"CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"};

struct EnumField {
  std::string_view section;
  std::string_view key;
  std::vector<std::string_view> allowed;
};
const std::vector<EnumField>& ENUM_FIELDS();

inline constexpr std::array<std::string_view, 11> SECRET_FRAGMENTS = {
    "api_key",    "apikey",       "api-key",    "secret", "password",   "passwd",
    "credential", "access_token", "auth_token", "bearer", "private_key"};

struct RestartOverride {
  std::string_view section;
  std::string_view key;
  std::string_view restart;
};
inline constexpr std::array<RestartOverride, 15> RESTART_OVERRIDES = {{
    {"index", "git_timeout_s", "none"},
    {"index", "languages", "none"},
    {"index", "no_parser_languages", "none"},
    {"index", "max_file_size_mb", "worker"},
    {"index", "debounce_ms", "worker"},
    {"index", "syntax_retry_delay_s", "worker"},
    {"index", "delta_check_interval_s", "worker"},
    {"daemon", "idle_worker_timeout_s", "none"},
    {"daemon", "startup_mode", "none"},
    {"daemon", "background_optimization_idle_s", "worker"},
    {"daemon", "embedding_backend", "worker"},
    {"daemon", "max_workers", "daemon"},
    {"daemon", "idle_daemon_timeout_s", "daemon"},
    {"daemon", "health_check_interval_s", "daemon"},
    {"daemon", "cleanup_interval_s", "daemon"},
}};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> RESTART_SECTION_DEFAULTS = {{
    {"index", "none"},
    {"branches", "none"},
    {"context", "none"},
    {"service", "daemon"},
    {"daemon", "daemon"},
    {"generation", "worker"},
    {"wiki", "worker"},
    {"decision", "worker"},
}};

// Keys that decide where credentials are sent or whether source code may be
// uploaded: the chat provider and endpoint, the embedding back end and model
// (which turn on sending symbols to an embedding service), the decision
// endpoint and the consent to upload source. They are read only from the
// global file and the environment; a per-repository file (which can come with
// a cloned repository) cannot set them, and the key operations refuse to
// change them (an agent must not redirect a user's credentials).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> GLOBAL_ONLY_KEYS = {{
    {"generation", "provider"},
    {"generation", "base_url"},
    {"generation", "embedding_model"},
    {"daemon", "embedding_backend"},
    {"decision", "base_url"},
    {"decision", "send_source"},
}};
bool is_global_only_key(std::string_view section, std::string_view key);

// ---------------------------------------------------------------------------
// Default template: the commented YAML text that seeds new files.

extern const std::string_view DEFAULT_CONFIG_YAML;

// ---------------------------------------------------------------------------
// Files.

// Reads one file: the file's settings (or the defaults when there is no path
// or nothing at it), then the environment overrides. A file that cannot be
// opened, read or parsed as YAML logs the warning "Failed to load config file
// <path>; falling back to defaults" and gives the defaults with the overrides.
// Raises ConfigFileError for a file that parses but is no configuration, and
// zn::kit::TextDecodeError for a file that is not UTF-8.
Config load_config(const std::optional<std::filesystem::path>& config_path = std::nullopt);
// Writes the plain dump of the record in place (directories created).
void save_config(const Config& config, const std::filesystem::path& config_path);
// Writes the plain dump through ".config_*.tmp" in the same directory (mode
// 0600, fsync, rename); on failure the temporary file is removed and the
// target is unchanged.
void save_config_atomic(const Config& config, const std::filesystem::path& config_path);
// The exact text both writers produce.
std::string dump_config(const Config& config);

// <repo_root>/memory/codebase-index/config.yaml
std::filesystem::path get_default_config_path(const std::filesystem::path& repo_root);
// $XDG_CONFIG_HOME (when set and not empty, verbatim) or ~/.config, then
// zelto-norvak/config.yaml. Raises std::runtime_error when neither that
// variable nor a home directory is known.
std::filesystem::path get_global_config_path();
Config load_global_config();
void save_global_config(const Config& config);
// Writes DEFAULT_CONFIG_YAML to the global path when nothing is there.
std::filesystem::path create_global_config_if_missing();
// The repository's effective configuration: its own file when one exists
// (never merged with the global file, apart from GLOBAL_ONLY_KEYS); else,
// with create_if_missing, the per-repository file is first seeded with the
// global file's text (or the template when there is no global file); else the
// global file, or the defaults. Environment overrides apply in every case.
Config load_effective_config(const std::filesystem::path& repo_root, bool create_if_missing = true);
// Applies the environment overrides to the record in place.
Config& apply_config_overrides(Config& repo_config);
// Saves an all-defaults record to the path (replacing any file) and returns it.
Config create_default_config(const std::filesystem::path& config_path);

// ---------------------------------------------------------------------------
// Key rules.

struct KeyDecl {
  std::string name;
  ConfigKind kind;
  Json default_value;  // a fresh copy of the declared default
};
using FieldMap = std::vector<KeyDecl>;  // in declaration order

bool is_secret_field(std::string_view key);
// The section's keys; raises ConfigKeyError for an unknown section.
const FieldMap& _field_map(std::string_view section);
// "none", "worker" or "daemon"; raises ConfigKeyError for an unknown pair.
std::string restart_target(std::string_view section, std::string_view key);
// "global" for restart class "daemon", else "per-repo".
std::string config_scope(std::string_view section, std::string_view key);
// The allowed texts of an enumerated key, or nothing; no existence test.
std::optional<std::vector<std::string_view>> _enum_values(std::string_view section, std::string_view key);
// Validates the pair and converts a JSON value to the key's declared kind.
Json coerce_value(std::string_view section, std::string_view key, const Json& value);
bool _coerce_bool(const Json& value);
StrList _coerce_list(const Json& value);

// ---------------------------------------------------------------------------
// Key operations.

// The record and file that belong to a key's scope.
struct ScopedConfig {
  Config config;                          // as loaded: the values in force (overrides included)
  std::filesystem::path path;             // the file a change is saved to
  std::string scope;                      // "global" or "per-repo"
  Config stored;                          // the file's own values (defaults where it has none)
  std::optional<std::string> unreadable;  // why the file could not be read or parsed
};

const Json& get_config_value(std::string_view section, std::string_view key, const Config& config);
Json list_config(const std::filesystem::path& repo_root);
ScopedConfig _load_scoped_config(const std::filesystem::path& repo_root, std::string_view section,
                                 std::string_view key);
// Both give {"section", "key", "old", "new", "restart_target", "scope"}.
Json set_config_value(const std::filesystem::path& repo_root, std::string_view section, std::string_view key,
                      const Json& value);
Json reset_config_value(const std::filesystem::path& repo_root, std::string_view section, std::string_view key);

}  // namespace zn::config
