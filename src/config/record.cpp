// The configuration record: the typed views of a setting, the building of a
// record from a parsed document and back, the converted keys' conversions,
// and the fixed tables (see config.hpp).
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/detail.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"

namespace zn::config {

namespace detail {

// The function-local static makes the lookup happen on the first call, so no other static object
// has to be initialised before it; later calls reuse the same reference.
zn::log::Logger& logger() {
  static zn::log::Logger& l = zn::log::get_logger("zelto_norvak.config");
  return l;
}

// Drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN, the infinities and values
// outside the int64 range give nullopt. A caller that must refuse fractions has to compare the
// result with its input, as int_view does.
std::optional<int64_t> float_to_int(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  double t = std::trunc(d);
  // 2^63 is exactly representable; everything below it fits.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  // The cast is defined only because the range was tested first; converting an out-of-range double
  // to an integer is undefined behaviour in C++.
  return static_cast<int64_t>(t);
}

// Takes the names by value, so sorting leaves the caller's order alone. Duplicates are kept.
std::string sorted_join(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());  // byte order of UTF-8 = code-point order
  return zn::kit::join(names, ", ");
}

}  // namespace detail

using detail::float_to_int;
using detail::for_each_key_of;
using detail::text_form;
using detail::truthy;

namespace {

// Calls f(section_record) for the named section; false when there is none.
template <typename C, typename F>
bool with_section(C& config, std::string_view name, F&& f) {
  bool found = false;
  Config::for_each_section(config, [&](std::string_view section, auto& record) {
    // The walk over the sections cannot be stopped early, so the flag makes f run for the first
    // match only.
    if (!found && section == name) {
      found = true;
      f(record);
    }
  });
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings and records.

std::string_view kind_name(ConfigKind kind) {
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
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "?";
}

namespace detail {

bool setting_bool(const Json& raw) { return truthy(raw); }

// The strict integer reading of a stored value: a number counts only if it is whole and fits
// int64. 3.0 gives 3, while 3.5, a boolean and the text "3" give nullopt. convert_file_value is
// looser and accepts all of these.
std::optional<int64_t> int_view(const Json& raw) {
  // is_number_integer() is also true for unsigned values, so they are excluded here and go through
  // the range check below; otherwise 2^63 would wrap to a negative number.
  if (raw.is_number_integer() && !raw.is_number_unsigned()) return raw.get<int64_t>();
  if (raw.is_number_unsigned()) {
    auto u = raw.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (raw.is_number_float()) {
    double d = raw.get<double>();
    auto i = float_to_int(d);
    // Comparing back rejects fractions: 2.5 truncates to 2, and 2.0 is not 2.5.
    if (i && static_cast<double>(*i) == d) return *i;
  }
  return std::nullopt;
}

int64_t setting_int(const Json& raw, int64_t fallback) { return int_view(raw).value_or(fallback); }

// Accepts integers as well as floats, but not booleans or texts. An integer beyond 2^53 may be
// rounded, as a double cannot hold each of them exactly.
std::optional<double> float_view(const Json& raw) {
  if (raw.is_number()) return raw.get<double>();
  return std::nullopt;
}

double setting_float(const Json& raw, double fallback) { return float_view(raw).value_or(fallback); }

// No conversion takes place: a stored number 5 yields the fallback, not "5".
std::string setting_text(const Json& raw, const std::string& fallback) {
  return raw.is_string() ? raw.get<std::string>() : fallback;
}

// Only the outer type decides on the fallback. An empty list stays empty, and items that are not
// texts are turned into text, so [1, "a"] gives two entries.
StrList setting_list(const Json& raw, const StrList& fallback) {
  if (!raw.is_array()) return fallback;
  StrList out;
  out.reserve(raw.size());
  for (const auto& item : raw) out.push_back(text_form(item));
  return out;
}

}  // namespace detail

// The seeded YAML in template.cpp repeats these names in the same order under index.languages;
// change both together.
StrList default_languages() {
  return {"typescript", "javascript", "python", "java", "go", "csharp", "rust", "ruby", "php", "sql", "markdown"};
}

// Repeated in the same way under index.no_parser_languages in the seeded YAML.
StrList default_no_parser_languages() {
  return {"env", "config", "dockerfile", "makefile", "gradle", "gomod", "gosum", "gitignore", "gitattributes", "shell"};
}

namespace {

// Each phrase carries its own article because the callers put it straight after "not" in an error
// message.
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
  // Bool and Text take whatever the document holds, so only Int and Float can fail. A null fails
  // for both of those.
  switch (kind) {
    case ConfigKind::Bool:
      return Json(truthy(v));
    case ConfigKind::Text:
      return Json(text_form(v));
    case ConfigKind::Int:
      if (v.is_boolean()) return Json(int64_t{v.get<bool>() ? 1 : 0});
      // Must come before the is_number_integer() test, which is true for unsigned values too and
      // would skip this range check.
      if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return std::nullopt;
        }
        return Json(static_cast<int64_t>(v.get<uint64_t>()));
      }
      if (v.is_number_integer()) return Json(v.get<int64_t>());
      if (v.is_number_float()) {
        // Fractions are cut off rather than refused: 7.9 is stored as 7, where int_view would give
        // nullopt.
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

// Starts from a default Config and overlays the keys the record knows; unknown sections and keys
// in the document are ignored without an error. A structure or conversion error throws before
// anything is returned, so the caller never receives a half-filled record. NUMERIC_RANGES and
// ENUM_FIELDS are not consulted here.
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
      // A missing key keeps its default, but a key present with null does not count as missing: it
      // goes on to the steps below, and for a converted Int or Float key it raises
      // ConfigConversionError.
      if (item == values.end()) return;
      // These keys take the parsed value whatever its type, so they cannot raise a conversion
      // error.
      if (setting.reading() == FileReading::as_parsed) {
        setting = *item;
        return;
      }
      auto converted = convert_file_value(*item, setting.kind());
      if (!converted) {
        throw ConfigConversionError(fmt::format("config key {}.{} holds {}, which is not a valid {}", section, key,
                                                zn::kit::repr(*item), kind_name(setting.kind())));
      }
      setting = std::move(*converted);
      // Keeps the value as the document had it beside the converted one: for an Int key given as
      // 7.9, the setting gets 7 and the written form stays 7.9.
      setting.set_written(*item);
    });
  });
  return config;
}

// Emits every section and key of the record, those still at their defaults included. Only raw()
// goes out; notes and written forms are lost in the round trip.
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

// Returns a pointer into this Config, valid only as long as the record lives, or null for an
// unknown section or key. A write through it bypasses the conversion in from_dict and does not
// update the written form; set_written is a separate call.
Json* Config::find(std::string_view section, std::string_view key) {
  Json* result = nullptr;
  with_section(*this, section, [&](auto& record) {
    for_each_key_of(record, [&](std::string_view name, auto& setting) {
      if (result == nullptr && name == key) result = &setting.raw();
    });
  });
  return result;
}

// Casting const away is sound because the other overload only takes an address and changes
// nothing, and the result is const again.
const Json* Config::find(std::string_view section, std::string_view key) const {
  return const_cast<Config*>(this)->find(section, key);
}

namespace {

// Calls f(setting) for the named key; false when there is none.
template <typename F>
bool with_setting(const Config& config, std::string_view section, std::string_view key, F&& f) {
  // Set only when both names match, so false covers an unknown section and an unknown key alike.
  bool found = false;
  with_section(config, section, [&](const auto& record) {
    for_each_key_of(record, [&](std::string_view name, const auto& setting) {
      if (!found && name == key) {
        found = true;
        f(setting);
      }
    });
  });
  return found;
}

}  // namespace

// Null means that there is no such key; an existing setting always yields an address.
const Json* Config::find_in_force(std::string_view section, std::string_view key) const {
  const Json* out = nullptr;
  with_setting(*this, section, key, [&](const auto& setting) { out = &setting.in_force(); });
  return out;
}

// Null is ambiguous here: either the key is unknown or the setting's own note() is null.
const std::string* Config::find_note(std::string_view section, std::string_view key) const {
  const std::string* out = nullptr;
  with_setting(*this, section, key, [&](const auto& setting) { out = setting.note(); });
  return out;
}

// Ambiguous on null in the same way as find_note.
const Json* Config::find_written(std::string_view section, std::string_view key) const {
  const Json* out = nullptr;
  with_setting(*this, section, key, [&](const auto& setting) { out = setting.written(); });
  return out;
}

void Config::set_written(std::string_view section, std::string_view key, std::optional<Json> value) {
  with_section(*this, section, [&](auto& record) {
    for_each_key_of(record, [&](std::string_view name, auto& setting) {
      // The value is copied, not moved, because this walk does not stop at a match and a
      // moved-from value could reach a later one. Unknown names change nothing and are not
      // reported.
      if (name == key) setting.set_written(value);
    });
  });
}

// ---------------------------------------------------------------------------
// Tables.

const std::vector<EnumField>& ENUM_FIELDS() {
  // Built once, on the first call; each caller shares the same vector, so references to its rows
  // stay valid.
  static const std::vector<EnumField> fields = {
      {"service", "log_level", {"CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"}},
      {"daemon", "startup_mode", {"manual", "on-demand", "ide", "system"}},
      {"daemon", "embedding_backend", {"auto", "api", "local", "openai", "tfidf"}},
      {"wiki", "view", {"concise", "comprehensive"}},
      {"wiki", "planning", {"auto", "structural", "llm"}},
  };
  return fields;
}

// One row per numeric key, in the order of the record. A key added to a
// section gets its row here (a test fails for a numeric key without one).
const std::vector<NumericRange>& NUMERIC_RANGES() {
  // Each row bounds one key by itself. Relations between keys, such as default_token_budget
  // against max_token_budget, are not expressed in this table.
  static const std::vector<NumericRange> ranges = {
      {"index", "max_file_size_mb", 1, 1024},
      {"index", "debounce_ms", 0, 600000},
      {"index", "syntax_retry_delay_s", 0, 3600},
      {"index", "delta_check_interval_s", 1, 86400},
      {"index", "git_timeout_s", 1, 3600},
      {"branches", "max_count", 1, 1000},
      {"branches", "max_age_days", 1, 36500},
      {"branches", "disk_quota_gb", 0, 100000},
      {"context", "default_token_budget", 1, 1000000},
      {"context", "max_token_budget", 1, 1000000},
      {"context", "chars_per_token", 0.1, 100},
      {"context", "max_answer_tokens", 1000, 1000000},
      {"service", "parent_check_interval_s", 0.01, 3600},
      {"service", "log_max_size_mb", 0.01, 102400},
      {"service", "log_backup_count", 0, 1000},
      {"service", "log_retention_days", 1, 36500},
      {"service", "log_queue_size", 1, 10000000},
      {"daemon", "max_workers", 1, 1000},
      {"daemon", "idle_worker_timeout_s", 1, 31536000},
      {"daemon", "idle_daemon_timeout_s", 1, 31536000},
      {"daemon", "health_check_interval_s", 1, 86400},
      {"daemon", "cleanup_interval_s", 1, 86400},
      {"daemon", "background_optimization_idle_s", 0, 31536000},
      {"generation", "timeout_s", 1, 86400},
      {"generation", "max_retries", 0, 100},
      {"generation", "temperature", 0, 2},
      {"generation", "max_output_tokens", 1, 10000000},
      {"wiki", "max_pages", 1, 10000},
      {"wiki", "max_pages_per_build", 1, 10000},
      {"wiki", "file_change_threshold", 1, 1000000},
      {"wiki", "min_interval_s", 0, 31536000},
      {"wiki", "schedule_interval_s", 0, 31536000},
      {"wiki", "retrieval_top_k", 1, 1000},
      {"wiki", "chunk_words", 1, 100000},
      {"wiki", "chunk_overlap", 0, 100000},
      {"wiki", "min_citations_per_page", 0, 1000},
      {"wiki", "answer_token_budget", 1, 10000000},
      {"wiki", "code_context_token_budget", 0, 10000000},
      {"wiki", "deep_research_max_steps", 1, 100},
      {"wiki", "concurrency", 1, 64},
      {"wiki", "enrich_threshold", 0, 1},
      {"wiki", "enrich_max_fixes", 0, 10000},
      {"wiki", "max_files_per_page", 1, 100000},
      {"decision", "timeout_s", 1, 3600},
      {"decision", "max_retries", 0, 100},
      {"decision", "max_concurrency", 1, 256},
      {"decision", "max_calls_per_run", 0, 10000000},
      {"decision", "max_tokens_per_run", 0, 1e12},
  };
  return ranges;
}

// Returns a copy of the row. nullopt means the key has no numeric range, as with the text key
// wiki.view.
std::optional<NumericRange> _numeric_range(std::string_view section, std::string_view key) {
  for (const auto& range : NUMERIC_RANGES()) {
    if (range.section == section && range.key == key) return range;
  }
  return std::nullopt;
}

// Section and key must both match, since a key name alone is not unique: timeout_s and max_retries
// occur in both generation and decision.
bool is_global_only_key(std::string_view section, std::string_view key) {
  for (const auto& [s, k] : GLOBAL_ONLY_KEYS) {
    if (s == section && k == key) return true;
  }
  return false;
}

// Matches the exact pair, like is_global_only_key, but against UNREAD_KEYS.
bool is_unread_key(std::string_view section, std::string_view key) {
  for (const auto& [s, k] : UNREAD_KEYS) {
    if (s == section && k == key) return true;
  }
  return false;
}

}  // namespace zn::config
