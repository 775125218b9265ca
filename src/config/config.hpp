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
//   - Configuration files are planted files (a per-repository file arrives
//     with a clone): each is read as a regular file of at most
//     MAX_CONFIG_FILE_BYTES, and a per-repository file is never read through a
//     symbolic link. Anything else falls back to the defaults with the load
//     warning, so a link to /dev/zero or a FIFO cannot exhaust or stall a
//     load. The global file is the user's own and may be a link (dotfile
//     managers link it); its target is held to the same rules.
//   - A per-repository file is read, seeded and saved only inside a real
//     data folder of the repository (verify_data_dir): a `memory` or
//     `memory/codebase-index` that is a link raises DataDirError.
//   - What a loader gives is in force: every key is held to its declared kind
//     and every numeric key to its range (hold_to_kinds_and_ranges), with the
//     `config set` message for a value outside it.
//   - Expected failures raise typed exceptions (below); nothing here logs
//     except load_config's fallback warning, the environment warnings, the
//     warning for a per-repository value of a global-only key, the warning
//     for a global file that cannot give the global-only keys and the
//     warnings of hold_to_kinds_and_ranges.
//
// Sources: record.cpp (the record, its conversions and fixed tables),
// template.cpp (the seeding template), files.cpp (reading,
// writing, locations, seeding, the effective configuration),
// env.cpp (environment overrides), keys.cpp (key rules and key
// operations); detail.hpp is what they share.
#pragma once

#include <array>
#include <cstddef>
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
//           quoted 'false' counts as true, as in the converted keys), though
//           in a loaded record anything but true or false is held to the
//           default (below);
//   int:    an integer, or a float with an integral value; else the default;
//   float:  an integer or a float; else the default;
//   text:   a text; else the default;
//   list:   a list, each element as text (non-text elements in their literal
//           form); else the default.
// Assigning stores any value unchecked; allowed values are enforced only by
// the environment overrides and coerce_value. Equality compares raw values.
// A loaded record also holds every key to its kind and every numeric key to
// its range (hold_to_kinds_and_ranges): a value of another kind (anything
// but true or false in a boolean key, a number in a text key, a text, a
// mapping or a list with an element other than a text in a list key, null
// anywhere), or outside the range, or that the typed view cannot take (1e23
// in an integer key), or that `config set` refuses (a language list naming
// no known language), stays in raw(), which a
// save writes back as it stands, while value() and in_force() give the
// default and note() says why. A converted key is judged on what its file
// wrote before the conversion (written()): 'false' in a boolean key, 2.5 or
// true in an integer key are refused as written, not taken as true, 2 and 1.
// What the file reader does with a key's value: keep it as YAML parsed it, or
// convert it to the declared kind (a value that cannot be converted fails the
// load).
enum class FileReading { as_parsed, converted };

template <typename T>
class Setting {
 public:
  explicit Setting(T fallback, FileReading reading = FileReading::as_parsed)
      : raw_(Json(fallback)), default_(std::move(fallback)), reading_(reading) {}

  Setting& operator=(Json value) {
    raw_ = std::move(value);
    held_.reset();
    written_.reset();
    return *this;
  }

  const Json& raw() const { return raw_; }
  Json& raw() { return raw_; }
  const T& default_value() const { return default_; }

  // The value in force: raw(), unless a loader held the key to its range
  // (hold_to_kinds_and_ranges), and then the default, with the reason in note().
  const Json& in_force() const { return held_ ? held_->value : raw_; }
  const std::string* note() const { return held_ ? &held_->note : nullptr; }
  void hold_at_default(std::string note) { held_ = Held{Json(default_), std::move(note)}; }
  // A value in force other than the one written, with the reason (a
  // repository's value above the user's cap gives the user's).
  void hold_at(Json value, std::string note) { held_ = Held{std::move(value), std::move(note)}; }
  void release() { held_.reset(); }

  // What a file wrote for a converted key before the reader converted it
  // ('false' before it became true, 2.5 before it became 2), so that the
  // value in force is judged on what the user wrote. Absent for the other
  // keys, and cleared by any assignment; a loader that puts another value
  // into raw() in place says what was written for it (Config::set_written).
  const Json* written() const { return written_ ? &*written_ : nullptr; }
  void set_written(std::optional<Json> value) { written_ = std::move(value); }

  T value() const {
    const Json& v = held_ ? held_->value : raw_;
    if constexpr (std::is_same_v<T, bool>) {
      return detail::setting_bool(v);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return detail::setting_int(v, default_);
    } else if constexpr (std::is_same_v<T, double>) {
      return detail::setting_float(v, default_);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return detail::setting_text(v, default_);
    } else {
      return detail::setting_list(v, default_);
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

  FileReading reading() const { return reading_; }

  // Raw values only: what a file would hold.
  bool operator==(const Setting& other) const { return raw_ == other.raw_; }

 private:
  struct Held {
    Json value;
    std::string note;
  };
  Json raw_;
  T default_;
  FileReading reading_;
  std::optional<Held> held_;
  std::optional<Json> written_;
};

// ---------------------------------------------------------------------------
// Section records.
//
// Each section's keys are written once, in the tables below:
// X(type, name, default, reading), in declaration order, which is the order
// of a saved file, of the key rules and of the listing. `reading` says what
// the file reader does with a value: `as_parsed` keeps it as YAML parsed it;
// `converted` (the 18 converted keys) turns it into the declared kind or fails
// the load with a ConfigConversionError. Every field has its default; a record
// built with no arguments holds all defaults, and list defaults are fresh per
// record. for_each_key visits the keys in that order: it is the one list of
// key names that loading, saving, the key rules and the listing use.

StrList default_languages();
StrList default_no_parser_languages();

inline constexpr std::string_view DEFAULT_GENERATION_BASE_URL = "https://api.openai.com/v1";
inline constexpr std::string_view DEFAULT_DECISION_BASE_URL = "https://openrouter.ai/api/v1/decisions";
inline constexpr std::string_view DEFAULT_DECISION_MODEL = "anthropic/claude-haiku-4.5";

// "Index configuration settings."
#define ZN_CONFIG_INDEX_KEYS(X)                         \
  X(int64_t, max_file_size_mb, 10, as_parsed)           \
  X(int64_t, debounce_ms, 5000, as_parsed)              \
  X(double, syntax_retry_delay_s, 5.0, as_parsed)       \
  X(double, delta_check_interval_s, 300.0, as_parsed)   \
  X(double, git_timeout_s, 30.0, as_parsed)             \
  X(StrList, languages, default_languages(), as_parsed) \
  X(StrList, no_parser_languages, default_no_parser_languages(), as_parsed)

// "Branch management configuration."
#define ZN_CONFIG_BRANCHES_KEYS(X)        \
  X(int64_t, max_count, 10, as_parsed)    \
  X(int64_t, max_age_days, 30, as_parsed) \
  X(double, disk_quota_gb, 2.0, as_parsed)

// "Context pack configuration." `max_answer_tokens` bounds every tool
// answer (at about four characters a token); a larger one is cut.
#define ZN_CONFIG_CONTEXT_KEYS(X)                  \
  X(int64_t, default_token_budget, 800, as_parsed) \
  X(int64_t, max_token_budget, 4000, as_parsed)    \
  X(double, chars_per_token, 4.0, as_parsed)       \
  X(int64_t, max_answer_tokens, 25000, as_parsed)

// "Service configuration."
#define ZN_CONFIG_SERVICE_KEYS(X)                    \
  X(double, parent_check_interval_s, 1.0, as_parsed) \
  X(std::string, log_level, "INFO", as_parsed)       \
  X(double, log_max_size_mb, 10.0, as_parsed)        \
  X(int64_t, log_backup_count, 5, as_parsed)         \
  X(int64_t, log_retention_days, 7, as_parsed)       \
  X(int64_t, log_queue_size, 10000, as_parsed)

// "Daemon configuration settings." `embedding_api_url` is the endpoint of a
// generic embedding service (texts in, vectors out) for embedding_backend
// "api", and for "auto" when no local model is there; its key is read from
// ZELTO_LLM_EMBEDDING_API_KEY.
#define ZN_CONFIG_DAEMON_KEYS(X)                              \
  X(int64_t, max_workers, 10, as_parsed)                      \
  X(int64_t, idle_worker_timeout_s, 3600, as_parsed)          \
  X(int64_t, idle_daemon_timeout_s, 86400, as_parsed)         \
  X(double, health_check_interval_s, 30.0, as_parsed)         \
  X(double, cleanup_interval_s, 300.0, as_parsed)             \
  X(std::string, startup_mode, "on-demand", as_parsed)        \
  X(double, background_optimization_idle_s, 300.0, as_parsed) \
  X(std::string, embedding_backend, "auto", as_parsed)        \
  X(std::string, embedding_api_url, "", as_parsed)

// The chat model that writes the zevo-dezu wiki and answers wiki questions.
// "copilot" selects the Copilot adapter; another provider names an
// OpenAI-compatible API at base_url, whose key comes from ZELTO_LLM_API_KEY.
#define ZN_CONFIG_GENERATION_KEYS(X)                                            \
  X(std::string, provider, "copilot", as_parsed)                                \
  X(std::string, base_url, std::string(DEFAULT_GENERATION_BASE_URL), as_parsed) \
  X(std::string, model, "claude-opus-4.8", as_parsed)                           \
  X(std::string, embedding_model, "", as_parsed)                                \
  X(double, timeout_s, 1200.0, as_parsed)                                       \
  X(int64_t, max_retries, 2, as_parsed)                                         \
  X(double, temperature, 0.2, as_parsed)                                        \
  X(int64_t, max_output_tokens, 16000, as_parsed)                               \
  X(bool, stream, true, as_parsed)

// zevo-dezu generation. `enabled` gates only the path on which the system
// itself calls the chat model; the agent-written path ignores it.
#define ZN_CONFIG_WIKI_KEYS(X)                            \
  X(bool, enabled, false, as_parsed)                      \
  X(StrList, branches, StrList{}, as_parsed)              \
  X(bool, default_branch_only, true, as_parsed)           \
  X(std::string, view, "comprehensive", as_parsed)        \
  X(int64_t, max_pages, 30, as_parsed)                    \
  X(int64_t, max_pages_per_build, 40, as_parsed)          \
  X(int64_t, file_change_threshold, 25, as_parsed)        \
  X(double, min_interval_s, 3600.0, as_parsed)            \
  X(double, schedule_interval_s, 0.0, as_parsed)          \
  X(bool, idle_only, true, as_parsed)                     \
  X(bool, incremental_edits, true, as_parsed)             \
  X(int64_t, retrieval_top_k, 30, as_parsed)              \
  X(int64_t, chunk_words, 350, as_parsed)                 \
  X(int64_t, chunk_overlap, 100, as_parsed)               \
  X(int64_t, min_citations_per_page, 5, as_parsed)        \
  X(int64_t, answer_token_budget, 16000, as_parsed)       \
  X(int64_t, code_context_token_budget, 16000, as_parsed) \
  X(bool, ask_followup, true, as_parsed)                  \
  X(int64_t, deep_research_max_steps, 8, as_parsed)       \
  X(bool, diagrams, true, as_parsed)                      \
  X(bool, sequence_diagrams, true, as_parsed)             \
  X(std::string, planning, "structural", as_parsed)       \
  X(int64_t, concurrency, 4, converted)                   \
  X(bool, business_context, true, as_parsed)              \
  X(bool, enrich, false, as_parsed)                       \
  X(double, enrich_threshold, 0.5, converted)             \
  X(int64_t, enrich_max_fixes, 8, converted)              \
  X(bool, steering, true, as_parsed)                      \
  X(bool, lint_llm, false, as_parsed)                     \
  X(int64_t, max_files_per_page, 40, converted)           \
  X(bool, include_tests, false, converted)

// Decision-model settings. Everything is opt-in: `enabled` together with
// ZELTO_DECISION_API_KEY makes the client usable, each feature has its own
// switch, and `send_source` is the separate consent to upload source bodies.
#define ZN_CONFIG_DECISION_KEYS(X)                                            \
  X(bool, enabled, false, converted)                                          \
  X(std::string, base_url, std::string(DEFAULT_DECISION_BASE_URL), converted) \
  X(std::string, model, std::string(DEFAULT_DECISION_MODEL), converted)       \
  X(double, timeout_s, 30.0, converted)                                       \
  X(int64_t, max_retries, 2, converted)                                       \
  X(int64_t, max_concurrency, 8, converted)                                   \
  X(int64_t, max_calls_per_run, 500, converted)                               \
  X(int64_t, max_tokens_per_run, 2000000, converted)                          \
  X(bool, send_source, false, converted)                                      \
  X(bool, ask_filter, false, converted)                                       \
  X(bool, resolve_edges, false, converted)                                    \
  X(bool, lint_pairs, false, converted)                                       \
  X(bool, search_rerank, false, converted)

#define ZN_CONFIG_DECLARE_KEY(type, name, fallback, reading) Setting<type> name{fallback, FileReading::reading};
#define ZN_CONFIG_VISIT_KEY(type, name, fallback, reading) f(#name, s.name);
#define ZN_CONFIG_SECTION_RECORD(Record, KEYS)      \
  struct Record {                                   \
    KEYS(ZN_CONFIG_DECLARE_KEY)                     \
    template <typename Self, typename F>            \
    static void for_each_key(Self& s, F&& f) {      \
      KEYS(ZN_CONFIG_VISIT_KEY)                     \
    }                                               \
    bool operator==(const Record&) const = default; \
  };

// The sections, in file order: X(record type, section name, restart class of
// its keys unless RESTART_OVERRIDES says otherwise).
#define ZN_CONFIG_SECTIONS(X)                                          \
  X(IndexConfig, index, ZN_CONFIG_INDEX_KEYS, "none")                  \
  X(BranchesConfig, branches, ZN_CONFIG_BRANCHES_KEYS, "none")         \
  X(ContextConfig, context, ZN_CONFIG_CONTEXT_KEYS, "none")            \
  X(ServiceConfig, service, ZN_CONFIG_SERVICE_KEYS, "daemon")          \
  X(DaemonConfig, daemon, ZN_CONFIG_DAEMON_KEYS, "daemon")             \
  X(GenerationConfig, generation, ZN_CONFIG_GENERATION_KEYS, "worker") \
  X(WikiConfig, wiki, ZN_CONFIG_WIKI_KEYS, "worker")                   \
  X(DecisionConfig, decision, ZN_CONFIG_DECISION_KEYS, "worker")

#define ZN_CONFIG_DEFINE_SECTION(Record, name, KEYS, restart) ZN_CONFIG_SECTION_RECORD(Record, KEYS)
ZN_CONFIG_SECTIONS(ZN_CONFIG_DEFINE_SECTION)
#undef ZN_CONFIG_DEFINE_SECTION

// "Complete configuration for zelto-norvak." A plain mutable value: fields
// are assigned in place (overrides, set, reset) and nothing is checked.
struct Config {
#define ZN_CONFIG_SECTION_MEMBER(Record, name, KEYS, restart) Record name;
  ZN_CONFIG_SECTIONS(ZN_CONFIG_SECTION_MEMBER)
#undef ZN_CONFIG_SECTION_MEMBER

  // Builds a record from a parsed document (a mapping of section name to
  // mapping of key to value). Absent sections and keys take their defaults;
  // a section written with nothing under it (null) reads as empty. The 18
  // converted keys are converted to their declared kind; every other value is
  // kept as parsed. Undeclared sections and keys are passed over.
  // Raises ConfigStructureError / ConfigConversionError.
  static Config from_dict(const Json& data);
  // The eight sections in order, each with all its keys in declaration order,
  // values as held.
  Json to_dict() const;

  // The value of a declared key, or nullptr for an unknown section or key.
  Json* find(std::string_view section, std::string_view key);
  const Json* find(std::string_view section, std::string_view key) const;
  // The value in force of a declared key (Setting::in_force) and the note of
  // a key held to its default; nullptr for an unknown section or key, or no
  // note.
  const Json* find_in_force(std::string_view section, std::string_view key) const;
  const std::string* find_note(std::string_view section, std::string_view key) const;
  // What a file wrote for a converted key before its conversion
  // (Setting::written); nullptr when nothing is kept. set_written replaces it,
  // for a loader that puts another file's value (or the environment's) in place.
  const Json* find_written(std::string_view section, std::string_view key) const;
  void set_written(std::string_view section, std::string_view key, std::optional<Json> value);

  // Why the file this record was loaded from gave the defaults instead: it
  // could not be read (a FIFO, a folder, too large, no permission), was no
  // YAML or no configuration. Absent when it was used, or there was none.
  // Not a setting: records compare by their settings alone.
  struct FileNote {
    std::optional<std::string> text;
    bool operator==(const FileNote&) const { return true; }
  };
  FileNote file_note;

  template <typename Self, typename F>
  static void for_each_section(Self& c, F&& f) {
#define ZN_CONFIG_VISIT_SECTION(Record, name, KEYS, restart) f(#name, c.name);
    ZN_CONFIG_SECTIONS(ZN_CONFIG_VISIT_SECTION)
#undef ZN_CONFIG_VISIT_SECTION
  }
  bool operator==(const Config&) const = default;
};

// ---------------------------------------------------------------------------
// Fixed tables.

// The section names in the order of Config (the names of the section-record
// table; a section name is valid exactly when it is one of these).
inline constexpr std::array<std::string_view, 8> SECTION_NAMES = {
#define ZN_CONFIG_SECTION_NAME(Record, name, KEYS, restart) #name,
    ZN_CONFIG_SECTIONS(ZN_CONFIG_SECTION_NAME)
#undef ZN_CONFIG_SECTION_NAME
};

inline constexpr std::array<std::string_view, 5> VALID_LOG_LEVELS = {"CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"};

struct EnumField {
  std::string_view section;
  std::string_view key;
  std::vector<std::string_view> allowed;
};
const std::vector<EnumField>& ENUM_FIELDS();

// The values a numeric key may hold (both ends included): a value outside
// them (a negative debounce, a zero period, a non-finite number) is refused
// by set_config_value before anything is written, and a loader holds a file
// or environment value outside them to the default with the same message
// (hold_to_kinds_and_ranges). Every integer and real key has its row; the
// defaults lie inside.
struct NumericRange {
  std::string_view section;
  std::string_view key;
  double min;
  double max;
};
const std::vector<NumericRange>& NUMERIC_RANGES();
// The range of a numeric key, or nothing; no existence test.
std::optional<NumericRange> _numeric_range(std::string_view section, std::string_view key);
// Holds every key of a loaded record to its declared kind and every numeric
// key to its range: a value of another kind (see Setting), outside the
// range, or that the key's typed view cannot take, is refused with the
// message `config set` gives for a value outside the range ("Invalid value
// for <section>.<key>: <value>. Must be ..."), prefixed with where it came
// from (`file`, or the environment variable that set it), and the default is
// in force instead (Setting::in_force). Other keys are released. A converted
// key is judged on what its file wrote (Setting::written), so the reader's
// conversion hides nothing: a boolean in a numeric key, a fraction in an
// integer key, anything but true or false in a boolean key and anything but
// a text in a text key are refused as they are written (a number written as
// a text stays accepted in a numeric key). The global-only keys are named
// with `global_only_file` when given (the effective configuration takes them
// from the user's file). Each refusal is logged as a warning; the notes are
// returned.
std::vector<std::string> hold_to_kinds_and_ranges(
    Config& config, const std::optional<std::filesystem::path>& file,
    const std::optional<std::filesystem::path>& global_only_file = std::nullopt);
// The notes of the keys a load held to their defaults, in key order, after
// the note of a file that could not be used at all (Config::file_note);
// with `scope` ("global" or "per-repo"), only those of keys of that scope
// (the ones a file of that scope decides).
std::vector<std::string> held_notes(const Config& config, std::optional<std::string_view> scope = std::nullopt);

inline constexpr std::array<std::string_view, 11> SECRET_FRAGMENTS = {
    "api_key",    "apikey",       "api-key",    "secret", "password",   "passwd",
    "credential", "access_token", "auth_token", "bearer", "private_key"};

struct RestartOverride {
  std::string_view section;
  std::string_view key;
  std::string_view restart;
};
inline constexpr std::array<RestartOverride, 17> RESTART_OVERRIDES = {{
    {"context", "max_answer_tokens", "worker"},
    // The indexer a worker builds at its start keeps the time-out of its
    // git listing: a change takes a new worker.
    {"index", "git_timeout_s", "worker"},
    // What enters the index and what is warned about is fixed in the
    // indexer a worker builds at its start: a change takes a new worker,
    // whose first pass judges the whole tree by it.
    {"index", "languages", "worker"},
    {"index", "no_parser_languages", "worker"},
    {"index", "max_file_size_mb", "worker"},
    {"index", "debounce_ms", "worker"},
    {"index", "syntax_retry_delay_s", "worker"},
    {"index", "delta_check_interval_s", "worker"},
    {"daemon", "idle_worker_timeout_s", "none"},
    {"daemon", "startup_mode", "none"},
    {"daemon", "background_optimization_idle_s", "worker"},
    {"daemon", "embedding_backend", "worker"},
    {"daemon", "embedding_api_url", "worker"},
    {"daemon", "max_workers", "daemon"},
    {"daemon", "idle_daemon_timeout_s", "daemon"},
    {"daemon", "health_check_interval_s", "daemon"},
    {"daemon", "cleanup_interval_s", "daemon"},
}};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> RESTART_SECTION_DEFAULTS = {{
#define ZN_CONFIG_SECTION_RESTART(Record, name, KEYS, restart) {#name, restart},
    ZN_CONFIG_SECTIONS(ZN_CONFIG_SECTION_RESTART)
#undef ZN_CONFIG_SECTION_RESTART
}};

// Keys that decide where credentials are sent or whether source code may be
// uploaded: the chat provider and endpoint, the embedding back end, model and
// endpoint (which turn on sending symbols to an embedding service), the decision
// endpoint and the consent to upload source. They are read only from the
// global file and the environment; a per-repository file (which can come with
// a cloned repository) cannot set them, and the key operations refuse to
// change them (an agent must not redirect a user's credentials).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> GLOBAL_ONLY_KEYS = {{
    {"generation", "provider"},
    {"generation", "base_url"},
    {"generation", "embedding_model"},
    {"daemon", "embedding_backend"},
    {"daemon", "embedding_api_url"},
    {"decision", "base_url"},
    {"decision", "send_source"},
}};
bool is_global_only_key(std::string_view section, std::string_view key);

// Keys a configuration file may hold but that nothing in the program reads
// (no component keeps per-branch indexes, starts the daemon by a mode, or
// logs through a queue). A file holding them still loads, is listed and is
// saved as it stands; the key operations refuse to change them, since the
// answer would say a change took effect that has none.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> UNREAD_KEYS = {{
    {"branches", "max_count"},
    {"branches", "max_age_days"},
    {"branches", "disk_quota_gb"},
    {"service", "log_queue_size"},
    {"daemon", "startup_mode"},
}};
bool is_unread_key(std::string_view section, std::string_view key);

// ---------------------------------------------------------------------------
// Default template: the commented YAML text that seeds new files.

extern const std::string_view DEFAULT_CONFIG_YAML;

// ---------------------------------------------------------------------------
// Files.

// A configuration file is a few kilobytes; one above this is refused.
inline constexpr size_t MAX_CONFIG_FILE_BYTES = 1 << 20;

// Reads one file: the file's settings (or the defaults when there is no path
// or nothing at it), then the environment overrides, then
// hold_to_kinds_and_ranges. A
// file that cannot be opened, read or parsed as YAML, and a symbolic link, a
// directory, FIFO or device, or a file above MAX_CONFIG_FILE_BYTES at the
// path, log the warning "Failed to load config file <path>; falling back to
// defaults" and give the defaults with the overrides. Raises ConfigFileError
// for a file that parses but is no configuration, and zn::kit::TextDecodeError
// for a file that is not UTF-8, each with the message "The config file <path>
// cannot be used: <what is wrong, naming the section or key>. Fix it, or
// remove it to use the defaults.".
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

// The repository's data folder, <repo_root>/memory/codebase-index: its
// index database, report, error log and configuration file. A repository
// can arrive with `memory` or `memory/codebase-index` planted as a link to
// some other folder of the user's; the index, its write-ahead log, the
// report and the moved-aside copy of a damaged index would then land there,
// and that folder's config.yaml would be taken for the repository's. So the
// data folder is used only when both are real directories inside the
// repository (or missing, to be made).
std::filesystem::path get_data_dir(const std::filesystem::path& repo_root);
// Raised when the data folder cannot be used; the message names it, says
// why and what to do.
class DataDirError : public ConfigFileError {
 public:
  using ConfigFileError::ConfigFileError;
};
// Why the data folder cannot be used (a link, or something that is no
// directory, at `memory` or `memory/codebase-index`); absent when it can.
std::optional<std::string> data_dir_refusal(const std::filesystem::path& repo_root);
// Raises DataDirError with that reason; with `create`, makes what is missing
// of the folder (the root included), never through a link.
void verify_data_dir(const std::filesystem::path& repo_root, bool create = false);
// $XDG_CONFIG_HOME (when set and not empty, verbatim) or ~/.config, then
// zelto-norvak/config.yaml. Raises std::runtime_error when neither that
// variable nor a home directory is known.
std::filesystem::path get_global_config_path();
// load_config of the global path, whose last component may be a link.
Config load_global_config();
// Why load_global_config would fail (a file of the wrong shape, or not
// UTF-8), in its message; absent when it loads. For a process that must not
// start on such a file and should say so before it tries.
std::optional<std::string> global_config_refusal();
void save_global_config(const Config& config);
// Writes DEFAULT_CONFIG_YAML to the global path when nothing is there.
std::filesystem::path create_global_config_if_missing();
// The repository's effective configuration: its own file when anything is at
// its path (never merged with the global file, apart from GLOBAL_ONLY_KEYS);
// else, with create_if_missing, the per-repository file is first seeded with
// the global file's text (or the template when there is no global file); else
// the global file, or the defaults. Environment overrides apply in every case.
// A global file that cannot give the GLOBAL_ONLY_KEYS (unreadable, not YAML,
// no configuration, not UTF-8) gives their defaults with one warning; the
// repository's own values still load.
Config load_effective_config(const std::filesystem::path& repo_root, bool create_if_missing = true);
// Applies the environment overrides to the record in place.
Config& apply_config_overrides(Config& repo_config);
// The ZELTO_… variable of this process's environment that overrides the key
// (set, and holding a value of the key's kind), or absent.
std::optional<std::string> environment_override(std::string_view section, std::string_view key);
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
// The two list keys whose items are language names (index.languages and
// index.no_parser_languages), and the names the language registry detects.
bool is_language_list_key(std::string_view section, std::string_view key);
std::vector<std::string> known_language_names();
// For a language list key holding a list, the refusal "Invalid value for
// <section>.<key>: <item> is no language. Must be names from: <names>" of
// its first item that is no known name; absent otherwise.
std::optional<std::string> _language_refusal(std::string_view section, std::string_view key, const Json& items);
// Validates the pair and converts a JSON value to the key's declared kind;
// an item of a language list must be a known language name.
Json coerce_value(std::string_view section, std::string_view key, const Json& value);
// Raises ConfigKeyError "Invalid value for <section>.<key>: <value>. Must be
// from <min> to <max>" for a converted value outside the key's range.
void _check_range(std::string_view section, std::string_view key, const Json& converted);
bool _coerce_bool(const Json& value);
StrList _coerce_list(const Json& value);

// ---------------------------------------------------------------------------
// Key operations.

// The record and file that belong to a key's scope.
struct ScopedConfig {
  Config config;               // as loaded: the values in force (overrides included)
  std::filesystem::path path;  // the file a change is saved to
  std::string scope;           // "global" or "per-repo"
  Config stored;               // the file's own values (defaults where it has none)
  // Why the file could not be read, parsed or taken as a configuration (a
  // structure or conversion error, text that is not UTF-8); a change is then
  // refused, naming the file, so that a save never replaces it with defaults.
  std::optional<std::string> unreadable;
  // Set when the per-repository file is still to be made from the global
  // file and that one cannot be read: the note of its load. A change is
  // then refused too.
  std::optional<std::string> unreadable_global;
};

// The key's value in force in `config` (Setting::in_force).
const Json& get_config_value(std::string_view section, std::string_view key, const Config& config);
// Every key in force with its restart class and scope (and a "note" for a
// key held to its default); keys of the global scope come from the global
// file. A global file that is no configuration or
// not UTF-8 gives those keys their defaults with one warning.
Json list_config(const std::filesystem::path& repo_root);
// Never raises for the file's content: what makes it unusable is in
// `unreadable`.
ScopedConfig _load_scoped_config(const std::filesystem::path& repo_root, std::string_view section,
                                 std::string_view key);
// Both give {"section", "key", "old", "new", "restart_target", "scope"}.
Json set_config_value(const std::filesystem::path& repo_root, std::string_view section, std::string_view key,
                      const Json& value);
Json reset_config_value(const std::filesystem::path& repo_root, std::string_view section, std::string_view key);

}  // namespace zn::config
