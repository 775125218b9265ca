// Reading one tool call's arguments against the tool's published parameters
// (the catalogue of toolshape.hpp): type checks that turn a malformed call
// into a refusal result instead of a failure, and typed access with the
// catalogue's defaults, so a handler reads `args.integer("limit")` and gets
// the caller's value or the published default.
//
// Rules, in the words an agent sees:
//  1. The arguments are a JSON object; null counts as an empty object.
//  2. Members that are no parameter of the tool are ignored.
//  3. A member that is null counts as absent, so the default applies.
//  4. A present member must have the parameter's JSON type: a text for
//     "string", an integer for "integer" (a float with an integral value is
//     taken as that integer), any number for "number", true or false for
//     "boolean", a list of texts for "array". The first member that has not
//     gives the refusal {"error": "Invalid value for '<name>': expected
//     <type>, got <type>"}. Bounds and allowed values are not checked here:
//     the handlers answer for them.
//  5. `action` is not type-checked: an action that is no text is an unknown
//     action, which the dispatcher answers with its own refusal. An absent
//     action takes the tool's default action (_DEFAULT_ACTIONS).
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
#include "toolshape.hpp"

namespace zn {

// The action a call without one runs, per tool (remember's empty text
// matches no action, so it is answered as an unknown action).
extern const std::map<std::string, std::string> _DEFAULT_ACTIONS;

class ToolArgs {
 public:
  // The refusal for arguments that break rule 1 or 4, or absent.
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
