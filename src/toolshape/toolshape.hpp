// The tool catalogue: the one definition of the parameters of the 14 tools,
// and the forms derived from it, so that agents (the MCP tools list and its
// input schemas) and shell users (the options of the `query` command) see the
// same tools, parameters, defaults and bounds, and cannot drift apart.
//
// Contract:
//  1. The schemas, `TOOLSHAPE`, `ALL_TOOLS`, `_MUTATION_ACTIONS`,
//     `PARAM_NAME_MAPPINGS` and `_PROFILE_TIERS` are built once, during static
//     initialisation of this file, in that order, and never change; any thread
//     reads them without a lock. They live in this file's translation unit
//     only, so no static initialiser of another file may read them.
//  2. The catalogue publishes defaults, bounds and allowed values, and every
//     value an agent sends has a bound here: a range for numbers, a length
//     for texts, a count and an element length for lists. It checks no call
//     itself: both servers refuse a call outside it through the one check of
//     toolbench/args.hpp, which also reads the defaults from here.
//  3. A tool name or profile outside the tables is never an error: the
//     derived forms answer with an empty schema, an empty option list, the
//     full tools list, or "not mutating".
//  4. Every derived form is built anew on each call; the caller owns it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"
#include "toolblurbs/toolblurbs.hpp"

namespace zn {

// One parameter of a tool. `default_` and `enum_` carry a trailing underscore
// only because `default` and `enum` are keywords.
struct Param {
  // snake_case: the key in a call's arguments and in the input schema.
  std::string name;
  // JSON Schema type: "string", "integer", "number", "boolean" or "array".
  std::string type;
  bool required = false;
  std::string description{};
  // Unset: no default, the handler decides. Set values keep their JSON type
  // (false and 0 are set values).
  std::optional<kit::Json> default_{};
  // Integer or floating-point, as declared.
  std::optional<kit::Json> minimum{};
  std::optional<kit::Json> maximum{};
  // Element type of an array parameter.
  std::optional<std::string> items_type{};
  // Allowed values of a string parameter, in their published order.
  std::optional<std::vector<std::string>> enum_{};
  // The longest text, in characters (code points), of a string parameter,
  // or of each element of an array parameter ("maxLength").
  std::optional<int64_t> max_length{};
  // The most lines of a string parameter; not a JSON Schema keyword, so the
  // description states it.
  std::optional<int64_t> max_lines{};
  // The most elements of an array parameter ("maxItems").
  std::optional<int64_t> max_items{};
};

// One tool: its name and its parameters in their published order.
struct ToolSchema {
  std::string name;
  std::vector<Param> params{};

  // The parameter of that name, or nullptr.
  const Param* find_param(std::string_view param_name) const;
};

// The schema records, one per tool, under their own names.
namespace toolshape {
extern const ToolSchema CONSOLIDATED_STATUS;
extern const ToolSchema CONSOLIDATED_SEARCH;
extern const ToolSchema CONSOLIDATED_SYMBOL;
extern const ToolSchema CONSOLIDATED_FILE;
extern const ToolSchema CONSOLIDATED_FILES;
extern const ToolSchema CONSOLIDATED_ARCHITECTURE;
extern const ToolSchema CONSOLIDATED_GIT;
extern const ToolSchema CONSOLIDATED_QUALITY;
extern const ToolSchema CONSOLIDATED_CONTEXT;
extern const ToolSchema CONSOLIDATED_TESTS;
extern const ToolSchema EXPLORE;
extern const ToolSchema REMEMBER;
extern const ToolSchema CONSOLIDATED_WIKI;
extern const ToolSchema CONSOLIDATED_CONFIG;
}  // namespace toolshape

// Tool name -> schema. The order (status first, config last) is the order of
// the tools list and of the `query` sub-commands.
using ToolShapeTable = nlohmann::ordered_map<std::string, ToolSchema>;
extern const ToolShapeTable TOOLSHAPE;
// The keys of TOOLSHAPE in its order, derived from it.
extern const std::vector<std::string> ALL_TOOLS;
// Tool -> the actions of it that change state. Tools without an entry never do.
extern const std::map<std::string, std::set<std::string>> _MUTATION_ACTIONS;
// Command-line name -> parameter name. Empty: every name stands for itself.
extern const std::map<std::string, std::string> PARAM_NAME_MAPPINGS;
// Profile -> the tiers it admits; unset means no tier filter.
extern const std::map<std::string, std::optional<std::set<std::string>>> _PROFILE_TIERS;

// The schema of a tool, or nullptr for a name that is no tool.
const ToolSchema* find_tool_schema(std::string_view tool_name);

// ---- the MCP tools list ----------------------------------------------------

// One entry per admitted tool, in catalogue order: {"name", "description",
// "inputSchema", "annotations"}. "core" and "minimal" admit the core tier;
// "full" and every profile outside _PROFILE_TIERS admit every tier.
kit::Json get_mcp_tools_list(std::string_view profile = "full");
// The tiers the descriptions declare (derived, so no tier can be forgotten).
std::set<std::string> _all_tiers();
// {"type": "object", "properties": {...}, "required": [...]}; the empty
// schema for a name that is no tool.
kit::Json get_mcp_schema(std::string_view tool_name);

// ---- the command line ------------------------------------------------------

enum class CliValueType { STRING, INTEGER, NUMBER, BOOLEAN };

// One option of a tool's command: "--" + kebab-case name; the value type
// (arrays travel as text and are split at commas); the required flag; the
// help text: the description plus " (default: <plain text>)" for a set
// default of a parameter that is not boolean.
struct CliParam {
  std::string option;
  CliValueType type = CliValueType::STRING;
  bool required = false;
  std::string help;
};

// The options of a tool in parameter order; empty for a name that is no tool.
std::vector<CliParam> get_cli_params(std::string_view tool_name);
// The names of all array parameters over all tools (one set, not per tool):
// an option of one of these names takes a comma-separated list.
std::set<std::string> get_array_params();
// Every "_" becomes "-"; nothing else changes.
std::string snake_to_kebab(std::string_view name);

// What the `query` command needs to build one sub-command per tool and one
// option per parameter. `default_` and `choices` are shown for information
// only: the command line enforces no choice or bound and fills in no default
// (the tool's own default applies in the worker).
struct QueryOption {
  std::string param;  // snake_case: the parsed value's name and the key sent
  std::string flag;   // "--source-only"
  CliValueType type = CliValueType::STRING;
  bool required = false;
  bool is_list = false;  // the text is split at commas into an array
  std::optional<kit::Json> default_{};
  std::vector<std::string> choices{};
  // The help text of get_cli_params; the command adds its own wording for
  // boolean flags.
  std::string help;
};

struct QueryCommand {
  std::string tool;     // snake_case, as in ALL_TOOLS
  std::string command;  // the sub-command name (kebab case)
  // The description's first line, or "Execute <tool> tool" without one.
  std::string help;
  // The whole description, shown with its line breaks; absent without one.
  std::optional<std::string> description;
  std::vector<QueryOption> options;
};

// One command per tool, in catalogue order.
std::vector<QueryCommand> get_query_commands();

// ---- duplicate suppression -------------------------------------------------

// True when the call changes state: the action is a text and one of the
// tool's mutating actions (exact, case-sensitive). An absent (null) action
// never mutates, nor does one that is no text.
bool _is_mutation(std::string_view tool_name, const kit::Json& action = nullptr);

}  // namespace zn
