// Reading one tool call's arguments against the tool's published parameters
// (the catalogue of toolshape.hpp): the one check of a call against the
// catalogue, which both servers apply before a tool runs, and typed access
// with the catalogue's defaults, so a handler reads `args.integer("limit")`
// and gets the caller's value or the published default.
//
// Rules, in the words an agent sees:
//  1. The arguments are a JSON object; null counts as an empty object.
//  2. Members that are no parameter of the tool are ignored.
//  3. A member that is null counts as absent, so the default applies; a
//     required parameter must be present and not null.
//  4. A present member must have the parameter's JSON type: a text for
//     "string", an integer for "integer" (a float with an integral value is
//     taken as that integer), any number for "number", true or false for
//     "boolean", a list of texts for "array"; and it must keep the
//     parameter's bounds: one of its allowed values, its minimum and
//     maximum, its longest text (characters, code points) and most lines,
//     its most elements and longest element.
//  5. A call outside these rules is refused as a whole, before anything
//     runs: `tool_call_refusal` and `tool_arguments_refusal` give the text of
//     JSON-RPC's invalid-params error, the same text in both servers,
//     naming the tool and every failing parameter with its reason.
//  6. The dispatcher's own check (`ToolArgs::check`) keeps rule 1 and the
//     JSON types of rule 4 for every parameter but `action`; a missing
//     required value, an unknown or missing action and a value outside its
//     bounds reach the dispatcher and its handlers, which answer for them as
//     results (so the dispatcher's own callers, which the servers' check
//     does not guard, still meet no failure). An absent action takes the
//     tool's default action (_DEFAULT_ACTIONS) there.
//  7. A refusal quotes no more of what the agent sent than a short prefix.
//
// A ToolArgs refers to the arguments object it was built from, which must
// outlive it. Plain value otherwise; no state, no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"
#include "toolshape/toolshape.hpp"

namespace zn {

// The action a call without one runs, per tool (remember's empty text
// matches no action, so it is answered as an unknown action).
extern const std::map<std::string, std::string> _DEFAULT_ACTIONS;

// The refusal of a `tools/call` request's params ({"name": a tool of the
// catalogue, "arguments": its arguments}), or absent when the call keeps the
// catalogue. Null params and null arguments count as empty objects.
std::optional<std::string> tool_call_refusal(const kit::Json& params);
// The refusal of one call of `tool_name` with `arguments` (a direct tool
// method's params), or absent; a name that is no tool is refused too.
std::optional<std::string> tool_arguments_refusal(std::string_view tool_name, const kit::Json& arguments);

class ToolArgs {
 public:
  // {"error": the first failure of rule 1 or of rule 4's types ("Invalid
  // value for '<name>': expected <type>, got <type>")}, or absent; see rule 6.
  static std::optional<kit::Json> check(const ToolSchema& schema, const kit::Json& arguments);

  // Expects arguments that passed `check`; an accessor that meets a value of
  // another type, or a name that is no parameter of the tool, or asks for a
  // default the parameter does not have, throws std::logic_error (a bug of
  // the handler, not of the call).
  ToolArgs(const ToolSchema& schema, const kit::Json& arguments);

  const std::string& tool() const { return schema_.name; }
  const ToolSchema& schema() const { return schema_; }

  // The action as the call carries it (any JSON value), or the tool's
  // default action when the member is absent; null for a tool without one.
  kit::Json action() const;

  // Present and not null.
  bool has(std::string_view name) const;
  // The value, else the default, else "" (the required texts of a call that
  // lacks them become "", which the handlers refuse).
  std::string text(std::string_view name) const;
  // The value, else the default, else absent.
  std::optional<std::string> opt_text(std::string_view name) const;
  int64_t integer(std::string_view name) const;
  std::optional<int64_t> opt_integer(std::string_view name) const;
  double number(std::string_view name) const;
  bool flag(std::string_view name) const;
  std::optional<bool> opt_flag(std::string_view name) const;
  // The list, else absent (no array parameter has a default).
  std::optional<std::vector<std::string>> list(std::string_view name) const;

 private:
  const Param& _param(std::string_view name, std::string_view type) const;
  // The member when present and not null, else nullptr.
  const kit::Json* _value(std::string_view name) const;
  // The value, else the default, else nullptr.
  const kit::Json* _value_or_default(const Param& param) const;

  // Fixed after construction.
  const ToolSchema& schema_;
  const kit::Json& arguments_;
};

}  // namespace zn
