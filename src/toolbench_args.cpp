/*
 * Decides whether a call's JSON arguments fit a tool's schema, then hands the values out as C++
 * types. `check` belongs before the construction of a `ToolArgs` and turns the first misfit into
 * an error object. The typed accessors then go through `_param`, which verifies the name and type
 * the handler asks for, and `_value_or_default`, which picks the caller's value or the schema's
 * default. The integer and list accessors reuse the predicates of `check`, so both stages agree on
 * what fits; a mismatch at the second stage throws instead of producing a refusal.
 */
#include "toolbench_args.hpp"

#include <cmath>
#include <stdexcept>

namespace zn {

using kit::Json;

// Looked up by the schema's name. A tool that has an `action` parameter but no entry here also
// falls back to the empty text, so a new tool with a usable default needs its own line.
const std::map<std::string, std::string> _DEFAULT_ACTIONS{
    {"status", "check"},
    {"search", "symbols"},
    {"symbol", "detail"},
    {"file", "symbols"},
    {"architecture", "components"},
    {"git", "changes"},
    {"quality", "dead_code"},
    {"context", "task"},
    {"tests", "recommended"},
    {"remember", ""},
    {"wiki", "status"},
    {"config", "list"},
};

namespace {

// Needs static storage: a `ToolArgs` keeps a reference to it when the call sent no object, and a
// local empty object would dangle.
const Json kEmptyObject = Json::object();

std::string type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// A float that stands for an integer: finite, whole, and within int64.
bool integral_float(const Json& value) {
  if (!value.is_number_float()) return false;
  const double d = value.get<double>();
  // The upper bound is exclusive because 2^63 is exact as a double but one more than int64 holds,
  // while -2^63 itself fits. So 20.0 passes and 20.5 fails the `trunc` comparison.
  return std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

bool fits_int64(const Json& value) {
  // `is_number_integer()` is true for unsigned values too, so they are kept out here and get the
  // range test below; 9223372036854775808 would otherwise pass.
  if (value.is_number_integer() && !value.is_number_unsigned()) return true;
  if (value.is_number_unsigned()) return value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  return integral_float(value);
}

bool has_type(const Json& value, const Param& param) {
  if (param.type == "string") return value.is_string();
  if (param.type == "integer") return fits_int64(value);
  if (param.type == "number") return value.is_number();
  if (param.type == "boolean") return value.is_boolean();
  if (param.type == "array") {
    if (!value.is_array()) return false;
    // With no element type, or another one, the elements are not looked at and every array passes.
    if (param.items_type == "string") {
      for (const Json& item : value) {
        if (!item.is_string()) return false;
      }
    }
    return true;
  }
  // A parameter type not named above accepts any value.
  return true;
}

// What a call sent, in the words of the refusal: the JSON type, and for a list
// the type of its first element that does not fit.
std::string got_name(const Json& value, const Param& param) {
  if (param.type == "array" && value.is_array()) {
    for (const Json& item : value) {
      // `check` asks for this name after `has_type` has failed, so for ["a", 3] the refusal reads
      // "expected array of string, got array of integer".
      if (!item.is_string()) return "array of " + type_name(item);
    }
  }
  return type_name(value);
}

std::string expected_name(const Param& param) {
  if (param.type == "array" && param.items_type) return "array of " + *param.items_type;
  return param.type;
}

// Requires a value that passed `fits_int64`: casting a double outside the int64 range is undefined
// behaviour.
int64_t to_int(const Json& value) {
  return value.is_number_float() ? static_cast<int64_t>(value.get<double>()) : value.get<int64_t>();
}

}  // namespace

std::optional<Json> ToolArgs::check(const ToolSchema& schema, const Json& arguments) {
  if (arguments.is_null()) return std::nullopt;
  if (!arguments.is_object()) {
    return Json{{"error", "Invalid arguments: expected an object, got " + type_name(arguments)}};
  }
  // Walks the schema rather than the call, so of several misfits the one whose parameter comes
  // first in the schema is reported.
  for (const Param& param : schema.params) {
    if (param.name == "action") continue;
    auto it = arguments.find(param.name);
    if (it == arguments.end() || it->is_null() || has_type(*it, param)) continue;
    return Json{{"error", "Invalid value for '" + param.name + "': expected " + expected_name(param) + ", got " +
                              got_name(*it, param)}};
  }
  return std::nullopt;
}

// Both branches of the conditional are const lvalues of one type, so `arguments_` binds without a
// copy. A temporary in either branch would leave the reference dangling.
ToolArgs::ToolArgs(const ToolSchema& schema, const Json& arguments)
    : schema_(schema), arguments_(arguments.is_object() ? arguments : kEmptyObject) {}

Json ToolArgs::action() const {
  if (!schema_.find_param("action")) return nullptr;
  auto it = arguments_.find("action");
  // Returns the member whatever its type; this uses `find` directly and not `_value`, so the
  // dispatcher sees exactly what was sent.
  if (it != arguments_.end()) return *it;
  auto fallback = _DEFAULT_ACTIONS.find(schema_.name);
  return fallback == _DEFAULT_ACTIONS.end() ? Json("") : Json(fallback->second);
}

// Types are compared by exact name: reading an "integer" parameter through `number` throws. The
// test comes before any value is looked at, so a handler's mistake shows on every call, not just
// on those that carry the member.
const Param& ToolArgs::_param(std::string_view name, std::string_view type) const {
  const Param* param = schema_.find_param(name);
  if (!param) throw std::logic_error("Tool " + schema_.name + " has no parameter " + std::string(name));
  if (param->type != type) {
    throw std::logic_error("Parameter " + std::string(name) + " of tool " + schema_.name + " is " + param->type +
                           ", read as " + std::string(type));
  }
  return *param;
}

const Json* ToolArgs::_value(std::string_view name) const {
  auto it = arguments_.find(std::string(name));
  return it == arguments_.end() || it->is_null() ? nullptr : &*it;
}

const Json* ToolArgs::_value_or_default(const Param& param) const {
  // The test is on the pointer, not the value, so a sent 0, false or "" wins over the default.
  if (const Json* value = _value(param.name)) return value;
  return param.default_ ? &*param.default_ : nullptr;
}

bool ToolArgs::has(std::string_view name) const { return _value(name) != nullptr; }

// Folds absent and empty into one result; a handler that must tell them apart uses `opt_text`.
std::string ToolArgs::text(std::string_view name) const { return opt_text(name).value_or(""); }

std::optional<std::string> ToolArgs::opt_text(std::string_view name) const {
  const Json* value = _value_or_default(_param(name, "string"));
  if (!value) return std::nullopt;
  if (!value->is_string()) throw std::logic_error("Unchecked arguments: " + std::string(name) + " is no text");
  return value->get<std::string>();
}

int64_t ToolArgs::integer(std::string_view name) const {
  auto value = opt_integer(name);
  if (!value) throw std::logic_error("Parameter " + std::string(name) + " of tool " + schema_.name + " has no default");
  return *value;
}

std::optional<int64_t> ToolArgs::opt_integer(std::string_view name) const {
  const Json* value = _value_or_default(_param(name, "integer"));
  if (!value) return std::nullopt;
  // Applies to the schema's default as well as to the caller's value.
  if (!fits_int64(*value)) throw std::logic_error("Unchecked arguments: " + std::string(name) + " is no integer");
  return to_int(*value);
}

double ToolArgs::number(std::string_view name) const {
  const Json* value = _value_or_default(_param(name, "number"));
  if (!value) throw std::logic_error("Parameter " + std::string(name) + " of tool " + schema_.name + " has no default");
  // Integers are accepted too and converted, so 3 reads as 3.0.
  if (!value->is_number()) throw std::logic_error("Unchecked arguments: " + std::string(name) + " is no number");
  return value->get<double>();
}

bool ToolArgs::flag(std::string_view name) const {
  auto value = opt_flag(name);
  if (!value) throw std::logic_error("Parameter " + std::string(name) + " of tool " + schema_.name + " has no default");
  return *value;
}

std::optional<bool> ToolArgs::opt_flag(std::string_view name) const {
  const Json* value = _value_or_default(_param(name, "boolean"));
  if (!value) return std::nullopt;
  if (!value->is_boolean()) throw std::logic_error("Unchecked arguments: " + std::string(name) + " is no boolean");
  return value->get<bool>();
}

std::optional<std::vector<std::string>> ToolArgs::list(std::string_view name) const {
  const Json* value = _value_or_default(_param(name, "array"));
  if (!value) return std::nullopt;
  // The second look-up cannot yield null, because `_param` has already thrown for an unknown name.
  if (!has_type(*value, *schema_.find_param(name))) {
    throw std::logic_error("Unchecked arguments: " + std::string(name) + " is no list of texts");
  }
  return value->get<std::vector<std::string>>();
}

}  // namespace zn
