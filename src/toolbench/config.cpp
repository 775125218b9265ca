// The config tool: list, read, change and reset settings through the
// configuration operations, which validate, coerce and save atomically. A
// change never restarts anything here: its result names the key's restart
// target and the caller acts on it.
#include "config/config.hpp"
#include "kit/repr.hpp"
#include "kit/yaml.hpp"
#include "toolbench/handlers.hpp"
#include "toolshape/toolshape.hpp"

namespace zn {

using kit::Json;

namespace {

// Runs one operation; a key the configuration refuses, or a config file it
// cannot use (named, with what to do), becomes an error result.
template <typename Operation>
Json guarded(Operation&& operation) {
  try {
    return operation();
  } catch (const config::ConfigKeyError& e) {
    return Json{{"error", e.what()}};
  } catch (const config::ConfigFileError& e) {
    return Json{{"error", e.what()}};
  } catch (const kit::TextDecodeError& e) {
    return Json{{"error", e.what()}};
  }
}

std::optional<Json> missing_key(const ToolArgs& args, const std::string& action) {
  if (args.text("section").empty() || args.text("key").empty()) {
    return Json{{"error", "section and key are required for action='" + action + "'"}};
  }
  return std::nullopt;
}

using Root = std::optional<std::filesystem::path>;

std::optional<Json> missing_root(const Root& root) {
  if (!root) return Json{{"error", "repo_root not available for config"}};
  return std::nullopt;
}

Json config_list(const Root& root, const ToolArgs&) {
  if (auto refusal = missing_root(root)) return *refusal;
  return guarded([&] { return config::list_config(*root); });
}

Json config_get(const Root& root, const ToolArgs& args) {
  if (auto refusal = missing_key(args, "get")) return *refusal;
  if (auto refusal = missing_root(root)) return *refusal;
  const std::string section = args.text("section");
  const std::string key = args.text("key");
  return guarded([&] {
    const std::string scope = config::config_scope(section, key);
    const config::Config loaded =
        scope == "global" ? config::load_global_config() : config::load_effective_config(*root);
    Json out{{"section", section},
             {"key", key},
             {"value", config::get_config_value(section, key, loaded)},
             {"restart_target", config::restart_target(section, key)},
             {"scope", scope}};
    // The value in force is the default: the file's own was refused, or the
    // whole file could not be used, and why.
    if (const std::string* note = loaded.find_note(section, key)) {
      out["note"] = *note;
    } else if (loaded.file_note.text) {
      out["note"] = *loaded.file_note.text;
    }
    return out;
  });
}

// A change saved for a key that an environment variable overrides: the
// result says which variable and the value in use, which the change does
// not alter.
Json with_override(const Root& root, Json result) {
  if (!result.is_object() || result.contains("error")) return result;
  const std::string section = result.value("section", std::string());
  const std::string key = result.value("key", std::string());
  const std::optional<std::string> variable = config::environment_override(section, key);
  if (!variable) return result;
  result["overridden_by"] = *variable;
  const config::Config loaded = config::config_scope(section, key) == "global" ? config::load_global_config()
                                                                               : config::load_effective_config(*root);
  result["value_in_use"] = config::get_config_value(section, key, loaded);
  return result;
}

Json config_set(const Root& root, const ToolArgs& args) {
  if (auto refusal = missing_key(args, "set")) return *refusal;
  if (!args.has("value")) return Json{{"error", "value is required for action='set'"}};
  if (auto refusal = missing_root(root)) return *refusal;
  return guarded([&] {
    return with_override(
        root, config::set_config_value(*root, args.text("section"), args.text("key"), Json(args.text("value"))));
  });
}

Json config_reset(const Root& root, const ToolArgs& args) {
  if (auto refusal = missing_key(args, "reset")) return *refusal;
  if (auto refusal = missing_root(root)) return *refusal;
  return guarded(
      [&] { return with_override(root, config::reset_config_value(*root, args.text("section"), args.text("key"))); });
}

}  // namespace

Json config_list_action(ToolContext& context, const ToolArgs& args) { return config_list(context.repo_root, args); }
Json config_get_action(ToolContext& context, const ToolArgs& args) { return config_get(context.repo_root, args); }
Json config_set_action(ToolContext& context, const ToolArgs& args) { return config_set(context.repo_root, args); }
Json config_reset_action(ToolContext& context, const ToolArgs& args) { return config_reset(context.repo_root, args); }

std::optional<std::string> config_override_note(const Json& result) {
  if (!result.is_object() || !result.contains("overridden_by")) return std::nullopt;
  const std::string variable = kit::text_form(result["overridden_by"]);
  return "Saved, but " + variable + " in the daemon's environment overrides this key: the value in use stays " +
         kit::json_dumps(result.value("value_in_use", Json())) + " (no restart changes that); unset " + variable +
         " and restart the daemon for the saved value to apply.";
}

Json dispatch_config(const std::filesystem::path& repo_root, const Json& arguments) {
  const ToolSchema* schema = find_tool_schema("config");
  if (auto refusal = ToolArgs::check(*schema, arguments)) return std::move(*refusal);
  const ToolArgs args(*schema, arguments);
  const Json action = args.action();
  const Root root = repo_root;
  if (action == "list") return config_list(root, args);
  if (action == "get") return config_get(root, args);
  if (action == "set") return config_set(root, args);
  if (action == "reset") return config_reset(root, args);
  return _unknown_action("config", action);
}

}  // namespace zn
