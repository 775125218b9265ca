// Key rules (which keys exist, their kinds, allowed values, restart classes
// and scopes, the conversion of a value an agent gives) and the key
// operations behind the `config` tool: get, list, set and reset (see
// config.hpp).
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/detail.hpp"
#include "engines/languages.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "kit/yaml.hpp"
#include "security/scanner.hpp"

namespace zn::config {

namespace fs = std::filesystem;

using detail::contains;
using detail::float_to_int;
using detail::for_each_key_of;
using detail::logger;
using detail::sorted_join;
using detail::text_form;
using detail::truthy;

// ---------------------------------------------------------------------------
// Key rules.

namespace {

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
    bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!ok) {
      throw ConfigCoerceError(
          fmt::format("cannot interpret {} as an integer", zn::kit::repr_str(value.get_ref<const std::string&>())));
    }
    std::string signed_digits = (negative ? "-" : "") + std::string(digits);
    int64_t out = 0;
    auto [ptr, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), out);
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

bool is_language_list_key(std::string_view section, std::string_view key) {
  return section == "index" && (key == "languages" || key == "no_parser_languages");
}

std::vector<std::string> known_language_names() {
  std::vector<std::string> names;
  auto add = [&names](std::string_view name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  };
  for (const LanguageExtensions& entry : LANGUAGE_EXTENSIONS) add(entry.language);
  for (const auto& [file_name, language] : CONFIG_FILENAMES) add(language);
  return names;
}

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
        fields.push_back(KeyDecl{std::string(key), setting.kind(), setting.raw()});
      });
      out.emplace_back(std::string(name), std::move(fields));
    });
    return out;
  }();
  for (const auto& [name, fields] : maps) {
    if (name == section) return fields;
  }
  std::vector<std::string> names(SECTION_NAMES.begin(), SECTION_NAMES.end());
  throw ConfigKeyError(fmt::format("Unknown config section: {}. Must be one of: {}", zn::kit::repr_str(section),
                                   sorted_join(std::move(names))));
}

std::string restart_target(std::string_view section, std::string_view key) {
  key_decl(section, key);
  for (const auto& row : RESTART_OVERRIDES) {
    if (row.section == section && row.key == key) return std::string(row.restart);
  }
  for (const auto& [name, restart] : RESTART_SECTION_DEFAULTS) {
    if (name == section) return std::string(restart);
  }
  return "worker";
}

std::string config_scope(std::string_view section, std::string_view key) {
  return restart_target(section, key) == "daemon" ? "global" : "per-repo";
}

std::optional<std::vector<std::string_view>> _enum_values(std::string_view section, std::string_view key) {
  for (const auto& field : ENUM_FIELDS()) {
    if (field.section == section && field.key == key) return field.allowed;
  }
  return std::nullopt;
}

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

std::optional<std::string> _language_refusal(std::string_view section, std::string_view key, const Json& items) {
  if (!is_language_list_key(section, key) || !items.is_array()) return std::nullopt;
  // Names the language registry knows, as detection gives them: '5' and
  // 'Python' are no language.
  const std::vector<std::string> known = known_language_names();
  for (const Json& item : items) {
    if (item.is_string() && std::find(known.begin(), known.end(), item.get_ref<const std::string&>()) != known.end()) {
      continue;
    }
    return fmt::format("Invalid value for {}.{}: {} is no language. Must be names from: {}", section, key,
                       redact_secrets(zn::kit::repr(item)), sorted_join(known));
  }
  return std::nullopt;
}

Json coerce_value(std::string_view section, std::string_view key, const Json& value) {
  // The secret test comes first, before the section is even looked up.
  if (is_secret_field(key)) {
    // The decision model's key has a variable of its own.
    const char* variables =
        section == "decision" ? "ZELTO_DECISION_API_KEY" : "ZELTO_LLM_API_KEY, ZELTO_LLM_EMBEDDING_API_KEY";
    throw ConfigKeyError(fmt::format(
        "Refusing to set secret field {}.{}. API keys are environment-only ({}) and are never written to config.",
        section, key, variables));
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
    throw ConfigKeyError(fmt::format("Cannot set {}.{}={}: expected {} ({})", section, key, zn::kit::repr(value),
                                     kind_name(decl.kind), failure.what()));
  }
  if (std::optional<std::string> refusal = _language_refusal(section, key, converted)) throw ConfigKeyError(*refusal);
  if (auto allowed = _enum_values(section, key)) {
    bool ok = converted.is_string() && contains(*allowed, converted.get<std::string>());
    if (!ok) {
      std::vector<std::string> names(allowed->begin(), allowed->end());
      throw ConfigKeyError(fmt::format("Invalid value for {}.{}: {}. Must be one of: {}", section, key,
                                       zn::kit::repr(converted), sorted_join(std::move(names))));
    }
  }
  return converted;
}

namespace {

// The refusal of a converted value outside the key's range; absent inside
// it. NaN compares false both ways, so it is refused with the rest.
std::optional<std::string> range_refusal(std::string_view section, std::string_view key, const NumericRange& range,
                                         const Json& converted) {
  const double value = converted.get<double>();
  if (value >= range.min && value <= range.max) return std::nullopt;
  return fmt::format("Invalid value for {}.{}: {}. Must be from {} to {}", section, key, zn::kit::repr(converted),
                     range.min, range.max);
}

// The value a numeric key's typed view takes from `raw`, in the key's kind;
// absent when it takes the default instead (see Setting::value).
std::optional<Json> typed_number(const Json& raw, ConfigKind kind) {
  if (kind == ConfigKind::Float) {
    if (const std::optional<double> taken = detail::float_view(raw)) return Json(*taken);
  } else if (const std::optional<int64_t> taken = detail::int_view(raw)) {
    return Json(*taken);
  }
  return std::nullopt;
}

}  // namespace

void _check_range(std::string_view section, std::string_view key, const Json& converted) {
  const std::optional<NumericRange> range = _numeric_range(section, key);
  if (!range || !converted.is_number()) return;
  if (auto refusal = range_refusal(section, key, *range, converted)) throw ConfigKeyError(*refusal);
}

namespace {

// Why a key's value is not of its declared kind (the words after "Must be"
// in the refusal); absent when it is. Numbers are the range check's.
template <typename T>
std::optional<std::string> kind_refusal(const Json& raw) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!raw.is_boolean()) return "true or false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!raw.is_string()) return "a text";
  } else if constexpr (std::is_same_v<T, StrList>) {
    // Texts only: YAML reads `2024`, `1.10`, `0x10` or `on` as a number or
    // a boolean, whose text form is not what was written (a branch named
    // 1.10 would be looked for as "1.1"). Quoted, each is the text it spells.
    bool texts = raw.is_array();
    if (texts) {
      for (const Json& item : raw) texts = texts && item.is_string();
    }
    if (!texts) return "a list of texts";
  }
  return std::nullopt;
}

// Whether what a file wrote for a converted numeric key is a number of the
// key's kind before the reader's conversion: an integer (or a float of
// integral value) for an integer key, any number for a real key, or such a
// number written as a text. A boolean, or a fraction in an integer key, is
// not: the conversion would take true as 1 and 2.5 as 2 without a word.
bool written_as_number(const Json& written, ConfigKind kind) {
  if (written.is_boolean()) return false;
  if (written.is_string()) {
    const std::string& text = written.get_ref<const std::string&>();
    return kind == ConfigKind::Int ? zn::kit::parse_int(text).has_value() : zn::kit::parse_float(text).has_value();
  }
  return typed_number(written, kind).has_value();
}

}  // namespace

std::vector<std::string> hold_to_kinds_and_ranges(Config& config, const std::optional<fs::path>& file,
                                                  const std::optional<fs::path>& global_only_file) {
  std::vector<std::string> notes;
  Config::for_each_section(config, [&](std::string_view section, auto& record) {
    for_each_key_of(record, [&](std::string_view key, auto& setting) {
      using Held = std::remove_cvref_t<decltype(setting)>;
      constexpr ConfigKind kind = Held::kind();
      setting.release();
      // What the file wrote: the value as parsed, before a converted key's
      // conversion. Quoted in the note, so the user finds it in the file.
      const Json& written = setting.written() != nullptr ? *setting.written() : setting.raw();
      std::optional<std::string> refusal;
      if constexpr (kind == ConfigKind::Int || kind == ConfigKind::Float) {
        const std::optional<NumericRange> range = _numeric_range(section, key);
        if (!range) return;
        const std::optional<Json> value = typed_number(setting.raw(), kind);
        if (value && (setting.written() == nullptr || written_as_number(written, kind))) {
          refusal = range_refusal(section, key, *range, *value);
          // A number written as a text is quoted as the file holds it.
          if (refusal && written.is_string()) {
            refusal = fmt::format("Invalid value for {}.{}: {}. Must be from {} to {}", section, key,
                                  redact_secrets(zn::kit::repr(written)), range->min, range->max);
          }
        } else {
          // The value is quoted as the file holds it, redacted: the note
          // goes to the log, the status and `config get`.
          refusal = fmt::format("Invalid value for {}.{}: {}. Must be {} from {} to {}", section, key,
                                redact_secrets(zn::kit::repr(written)),
                                kind == ConfigKind::Int ? "an integer" : "a number", range->min, range->max);
        }
      } else {
        using T = std::remove_cvref_t<decltype(setting.default_value())>;
        if (std::optional<std::string> wanted = kind_refusal<T>(written)) {
          refusal = fmt::format("Invalid value for {}.{}: {}. Must be {}", section, key,
                                redact_secrets(zn::kit::repr(written)), *wanted);
        } else {
          // What `config set` refuses in a list of texts is refused here too.
          refusal = _language_refusal(section, key, setting.raw());
        }
      }
      if (!refusal) return;
      std::string origin = file ? file->string() : std::string("the settings");
      if (global_only_file && is_global_only_key(section, key)) origin = global_only_file->string();
      if (std::optional<std::string> variable = detail::env_variable_in_force(section, key)) origin = *variable;
      std::string note =
          fmt::format("{}: {}; the default {} is in force", origin, *refusal, text_form(Json(setting.default_value())));
      logger().warning(note);
      setting.hold_at_default(note);
      notes.push_back(std::move(note));
    });
  });
  return notes;
}

std::vector<std::string> held_notes(const Config& config, std::optional<std::string_view> scope) {
  std::vector<std::string> notes;
  if (config.file_note.text) notes.push_back(*config.file_note.text);
  Config::for_each_section(config, [&](std::string_view section, const auto& record) {
    for_each_key_of(record, [&](std::string_view key, const auto& setting) {
      const std::string* note = setting.note();
      if (note != nullptr && (!scope || config_scope(section, key) == *scope)) notes.push_back(*note);
    });
  });
  return notes;
}

// ---------------------------------------------------------------------------
// Key operations.

namespace {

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
  if (!is_global_only_key(section, key)) return;
  throw ConfigKeyError(
      fmt::format("Refusing to {} {}.{}: model endpoints, providers and consent to upload source are read "
                  "only from the global config file {} or the environment; edit that file to change it.",
                  verb, section, key, get_global_config_path().string()));
}

void refuse_unread(std::string_view verb, std::string_view section, std::string_view key) {
  if (!is_unread_key(section, key)) return;
  throw ConfigKeyError(
      fmt::format("Refusing to {} {}.{}: zelto-norvak does not read this setting, so a change would have no "
                  "effect. A config file that holds it still loads; the value is kept but not used.",
                  verb, section, key));
}

void refuse_unreadable(std::string_view verb, std::string_view section, std::string_view key,
                       const ScopedConfig& scoped) {
  if (scoped.unreadable_global) {
    throw ConfigKeyError(
        fmt::format("Refusing to {} {}.{}: the repository's config file {} is made from the global config file, and "
                    "{}. Fix or remove the global file first.",
                    verb, section, key, scoped.path.string(), *scoped.unreadable_global));
  }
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
  static std::mutex m;
  return m;
}

// Replaces one key in the file's own values and saves them: a value that is
// in force only through the environment is not written.
Json store_change(ScopedConfig& scoped, std::string_view section, std::string_view key, Json new_value,
                  const std::string& restart) {
  Json old_value = *scoped.config.find(section, key);
  *scoped.stored.find(section, key) = new_value;
  save_config_atomic(scoped.stored, scoped.path);
  return change_result(section, key, std::move(old_value), std::move(new_value), restart, scoped.scope);
}

}  // namespace

const Json& get_config_value(std::string_view section, std::string_view key, const Config& config) {
  if (is_secret_field(key)) {
    throw ConfigKeyError(fmt::format("Refusing to read secret field {}.{} (env-only).", section, key));
  }
  key_decl(section, key);
  // What is in force: a value a loader held to its range gives the default.
  return *config.find_in_force(section, key);
}

Json list_config(const fs::path& repo_root) {
  Config effective = load_effective_config(repo_root);
  // The global scope's values come from the global file. One that is no
  // configuration (or not UTF-8) must not take the listing down with it: its
  // keys show their defaults, and the warning names the file.
  const fs::path global_path = get_global_config_path();
  detail::FileRead global_file =
      detail::read_config_file(global_path, detail::FileOrigin::user, detail::BadContent::record);
  if (global_file.failure && !global_file.warned) {
    logger().warning(fmt::format("Ignoring the global config file {} ({}); its keys are listed with their defaults",
                                 global_path.string(), *global_file.failure));
  }
  Config global = std::move(global_file.config);
  detail::_apply_env_overrides(global);
  hold_to_kinds_and_ranges(global, global_path);
  Json sections = Json::object();
  for (auto section : SECTION_NAMES) {
    Json keys = Json::object();
    for (const auto& decl : _field_map(section)) {
      if (is_secret_field(decl.name)) continue;
      std::string scope = config_scope(section, decl.name);
      const Config& source = scope == "global" ? global : effective;
      Json entry = Json::object();
      entry["value"] = *source.find_in_force(section, decl.name);
      entry["restart_target"] = restart_target(section, decl.name);
      entry["scope"] = scope;
      // What the scope alone does not tell: a key only the user's file (or
      // the environment) may set, and one that nothing reads.
      if (is_global_only_key(section, decl.name)) entry["user_file_only"] = true;
      if (is_unread_key(section, decl.name)) entry["unread"] = true;
      // Why the value in force is not the one written: the key's own, or
      // its file's, that could not be used at all.
      if (const std::string* note = source.find_note(section, decl.name)) {
        entry["note"] = *note;
      } else if (source.file_note.text) {
        entry["note"] = *source.file_note.text;
      }
      keys[decl.name] = std::move(entry);
    }
    sections[std::string(section)] = std::move(keys);
  }
  Json out = Json::object();
  out["sections"] = std::move(sections);
  return out;
}

ScopedConfig _load_scoped_config(const fs::path& repo_root, std::string_view section, std::string_view key) {
  ScopedConfig scoped;
  scoped.scope = config_scope(section, key);
  // A file that is no configuration or not UTF-8 is recorded, not raised: the
  // change is then refused with the file's name (refuse_unreadable).
  if (scoped.scope == "global") {
    scoped.path = get_global_config_path();
    detail::FileRead file = detail::read_config_file(scoped.path, detail::FileOrigin::user, detail::BadContent::record);
    scoped.stored = file.config;
    scoped.unreadable = file.failure;
    scoped.config = std::move(file.config);
    detail::_apply_env_overrides(scoped.config);
  } else {
    detail::EffectiveLoad effective = detail::load_effective(repo_root, true, detail::BadContent::record);
    scoped.path = get_default_config_path(repo_root);
    if (effective.repo_file) {
      scoped.stored = effective.repo_file->config;
      scoped.unreadable = effective.repo_file->failure;
    } else {
      // The repository's file is made from the global one, which could not
      // be read: a change now would make it from the defaults instead.
      scoped.unreadable_global = effective.config.file_note.text.value_or("it could not be read");
    }
    scoped.config = std::move(effective.config);
  }
  return scoped;
}

Json set_config_value(const fs::path& repo_root, std::string_view section, std::string_view key, const Json& value) {
  // Every refusal comes before any file is read, seeded or written.
  Json converted = coerce_value(section, key, value);
  _check_range(section, key, converted);
  refuse_global_only("set", section, key);
  refuse_unread("set", section, key);
  std::string restart = restart_target(section, key);
  std::lock_guard<std::mutex> lock(change_mutex());
  ScopedConfig scoped = _load_scoped_config(repo_root, section, key);
  refuse_unreadable("set", section, key, scoped);
  return store_change(scoped, section, key, std::move(converted), restart);
}

Json reset_config_value(const fs::path& repo_root, std::string_view section, std::string_view key) {
  if (is_secret_field(key)) {
    throw ConfigKeyError(fmt::format("Refusing to reset secret field {}.{} (env-only).", section, key));
  }
  const KeyDecl& decl = key_decl(section, key);
  refuse_global_only("reset", section, key);
  refuse_unread("reset", section, key);
  Json default_value = decl.default_value;  // a fresh copy, lists included
  std::string restart = restart_target(section, key);
  std::lock_guard<std::mutex> lock(change_mutex());
  ScopedConfig scoped = _load_scoped_config(repo_root, section, key);
  refuse_unreadable("reset", section, key, scoped);
  return store_change(scoped, section, key, std::move(default_value), restart);
}

}  // namespace zn::config
