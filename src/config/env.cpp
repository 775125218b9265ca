// Environment overrides: the twenty variables that set one key each, read at
// every load and applied last (see config.hpp).
#include <cstdlib>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/detail.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"

namespace zn::config {

using detail::contains;
using detail::logger;
using detail::text_form;

namespace {

// Decides how a variable's text is converted, and whether an empty value counts: the callers of
// convert_env_value skip one for every kind except Boolean.
enum class EnvKind { Level, Integer, Float, Backend, Text, Boolean };

// section and key must name a key that Config::find knows, since its result is dereferenced
// without a null test.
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

// Kept in lower case, because the value is lowercased before it is looked up here.
constexpr std::array<std::string_view, 5> EMBEDDING_BACKENDS = {"auto", "api", "local", "openai", "tfidf"};

// Absent means the text was refused. Level and Backend give the case-folded spelling, so "OpenAI"
// is stored as "openai"; Text and Boolean refuse nothing.
std::optional<Json> convert_env_value(const std::string& raw, EnvKind kind) {
  switch (kind) {
    case EnvKind::Level: {
      // Not trimmed: " info" is refused.
      std::string upper = zn::kit::to_upper(raw);
      if (contains(VALID_LOG_LEVELS, upper)) return Json(upper);
      return std::nullopt;
    }
    case EnvKind::Integer:
      // Only the parse is tested here; the loads check ranges afterwards, through
      // hold_to_kinds_and_ranges.
      if (auto i = zn::kit::parse_int(raw)) return Json(*i);
      return std::nullopt;
    case EnvKind::Float:
      if (auto d = zn::kit::parse_float(raw)) return Json(*d);
      return std::nullopt;
    case EnvKind::Backend: {
      std::string lower = zn::kit::to_lower(raw);
      if (contains(EMBEDDING_BACKENDS, lower)) return Json(lower);
      return std::nullopt;
    }
    case EnvKind::Text:
      return Json(raw);
    case EnvKind::Boolean: {
      // " Yes " gives true. Any other word, such as "enabled" or "2", gives false without a
      // warning.
      std::string word = zn::kit::to_lower(zn::kit::strip(raw));
      return Json(word == "yes" || word == "true" || word == "1" || word == "on");
    }
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

// Changes the record in place and returns the same reference. The loads call it after the file
// values are settled, so that a variable wins over both files.
Config& _apply_env_overrides(Config& config) {
  for (const auto& row : ENV_OVERRIDES) {
    const char* value = std::getenv(row.variable);
    if (value == nullptr) continue;
    std::string raw(value);
    // An empty value counts as unset, except for booleans, where it is false.
    if (raw.empty() && row.kind != EnvKind::Boolean) continue;
    // Still holds the value from the files or the defaults, and keeps it if the conversion is
    // refused.
    Json* field = config.find(row.section, row.key);
    if (auto converted = convert_env_value(raw, row.kind)) {
      *field = std::move(*converted);
      // The written form recorded from a file belongs to the value just replaced, so it is
      // cleared.
      config.set_written(row.section, row.key, std::nullopt);
    } else {
      logger().warning(fmt::format("Ignoring invalid {}={}; keeping default {}", row.variable, zn::kit::repr_str(raw),
                                   text_form(*field)));
    }
  }
  return config;
}

// Repeats the tests of _apply_env_overrides and must stay in step with them: the functions that
// attach notes after a load use it to leave keys set by the environment alone. It reads the
// environment afresh at each call.
std::optional<std::string> env_variable_in_force(std::string_view section, std::string_view key) {
  for (const auto& row : ENV_OVERRIDES) {
    if (row.section != section || row.key != key) continue;
    const char* value = std::getenv(row.variable);
    // An empty ZELTO_WIKI_ENABLED is in force, as false; an empty ZELTO_LLM_MODEL is not.
    if (value == nullptr || (*value == '\0' && row.kind != EnvKind::Boolean)) return std::nullopt;
    // A refused value, such as "abc" for an Integer, never reached the record.
    if (!convert_env_value(value, row.kind)) return std::nullopt;
    return std::string(row.variable);
  }
  return std::nullopt;
}

}  // namespace detail

// Does not hold values to their ranges; the reference returned is the argument itself.
Config& apply_config_overrides(Config& repo_config) { return detail::_apply_env_overrides(repo_config); }

std::optional<std::string> environment_override(std::string_view section, std::string_view key) {
  return detail::env_variable_in_force(section, key);
}

}  // namespace zn::config
