/*
 * Checks a tool call against a tool's schema and then reads its values with a type. Two routes
 * share failures() and value_failure(): the refusal functions run it over every parameter with
 * bounds and gather all reasons, while ToolArgs::check stops at the first wrong JSON type and
 * leaves action alone. A ToolArgs built afterwards looks a value up through _param, _value and
 * _value_or_default, so the accessors agree on null, defaults and type mismatches. Their
 * std::logic_error throws rely on check having run first on the same arguments.
 */
#include "toolbench/args.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "kit/repr.hpp"
#include "kit/text.hpp"

namespace zn {

using kit::Json;

// Read by ToolArgs::action. A const at namespace scope would have internal linkage by default; the
// extern declaration in the header is what lets other units link to it.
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

// Has static storage because ToolArgs keeps only a reference to its arguments: a temporary empty
// object bound there would dangle once the constructor returned.
const Json kEmptyObject = Json::object();

// Both integer kinds of the JSON library read as "integer", while a float reads as "number" even
// when whole. So 3.5 sent for an integer parameter gives "expected integer, got number".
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
  // The upper bound is strict because 2^63 is a double but no int64, and INT64_MAX itself would
  // round up to it; -2^63 is exactly representable, so it is allowed. 3.0 passes, 3.5 and 1e19 do
  // not. The cast in to_int would be undefined behaviour outside this range.
  return std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

bool fits_int64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return true;
  // is_number_integer is also true for unsigned values, so these are told apart and must not
  // exceed INT64_MAX; a larger one would not survive the conversion in to_int.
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
    // items_type is optional, and an absent one compares unequal to "string", so the elements then
    // go unchecked. An empty list passes either way.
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
      if (!item.is_string()) return "array of " + type_name(item);
    }
  }
  return type_name(value);
}

std::string expected_name(const Param& param) {
  // Pairs with got_name: for a list of strings, ["a", 3] is reported as "expected array of string,
  // got array of integer".
  if (param.type == "array" && param.items_type) return "array of " + *param.items_type;
  return param.type;
}

// Needs a value that fits_int64 has accepted. A whole float such as 20.0 becomes 20.
int64_t to_int(const Json& value) {
  return value.is_number_float() ? static_cast<int64_t>(value.get<double>()) : value.get<int64_t>();
}

}  // namespace

// ---- the check against the catalogue -----------------------------------------------

namespace {

// What a refusal quotes of a text the agent sent: enough to recognise it,
// never the whole of a large value.
constexpr size_t QUOTED_CHARS = 64;

std::string quoted(const std::string& text) {
  // Exactly 64 characters are still quoted whole. With 65, the first 64 are quoted and the dots
  // follow outside the quotes, which marks the cut as not part of the text.
  if (kit::cp_len(text) <= QUOTED_CHARS) return kit::repr_str(text);
  return kit::repr_str(kit::cp_prefix(text, QUOTED_CHARS)) + "...";
}

std::string number_text(const Json& value) {
  if (value.is_number_float()) return kit::float_repr(value.get<double>());
  return kit::json_dumps(value);
}

// Lines of a text: its line breaks, plus the last line when it has no break.
size_t line_count(const std::string& text) {
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  // "a\nb" has one break and an unfinished last line, so 2; "a\nb\n" has two breaks, also 2; an
  // empty text has 0 lines.
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

// Whether `value` lies below (sign < 0) or above (sign > 0) the bound.
bool beyond(const Json& value, const Json& bound, int sign) {
  // Signed integers are compared as int64 when the bound is an integer too, which keeps every
  // digit. Unsigned values, floats and fractional bounds go through double below. Equality is
  // never beyond, so both bounds are inclusive.
  if (value.is_number_integer() && bound.is_number_integer() && !value.is_number_unsigned()) {
    const int64_t v = value.get<int64_t>();
    const int64_t b = bound.get<int64_t>();
    return sign < 0 ? v < b : v > b;
  }
  const double v = value.get<double>();
  const double b = bound.get<double>();
  return sign < 0 ? v < b : v > b;
}

// How much of the rules a check covers.
enum class Scope {
  whole_call,  // rules 1 to 4 for every parameter, action included
  types,       // the dispatcher's: the JSON types of all but the action
};

// Why a present, non-null value breaks rule 4, or absent.
std::optional<std::string> value_failure(const Json& value, const Param& param, Scope scope) {
  // The type test has to come first: the get_ref and get calls below throw on a value of another
  // JSON type. Only the first reason found is returned, so a parameter adds at most one entry to a
  // refusal.
  if (!has_type(value, param)) return "expected " + expected_name(param) + ", got " + got_name(value, param);
  if (scope == Scope::types) return std::nullopt;
  if (param.type == "string") {
    const std::string& text = value.get_ref<const std::string&>();
    // An empty list of allowed values restricts nothing, the same as none at all.
    if (param.enum_ && !param.enum_->empty() &&
        std::find(param.enum_->begin(), param.enum_->end(), text) == param.enum_->end()) {
      return "expected one of " + kit::join(*param.enum_, ", ") + ", got " + quoted(text);
    }
    if (param.max_length) {
      const auto length = static_cast<int64_t>(kit::cp_len(text));
      if (length > *param.max_length) {
        return "expected at most " + std::to_string(*param.max_length) + " characters, got " + std::to_string(length);
      }
    }
    if (param.max_lines) {
      const auto lines = static_cast<int64_t>(line_count(text));
      if (lines > *param.max_lines) {
        return "expected at most " + std::to_string(*param.max_lines) + " lines, got " + std::to_string(lines);
      }
    }
  } else if (param.type == "integer" || param.type == "number") {
    if (param.minimum && beyond(value, *param.minimum, -1)) {
      return "expected at least " + number_text(*param.minimum) + ", got " + number_text(value);
    }
    if (param.maximum && beyond(value, *param.maximum, 1)) {
      return "expected at most " + number_text(*param.maximum) + ", got " + number_text(value);
    }
  } else if (param.type == "array") {
    if (param.max_items && static_cast<int64_t>(value.size()) > *param.max_items) {
      return "expected at most " + std::to_string(*param.max_items) + " items, got " + std::to_string(value.size());
    }
    if (param.max_length) {
      for (size_t i = 0; i < value.size(); ++i) {
        // Reads each element as a string without testing it again, which rests on has_type having
        // checked the elements above. The item number in the message counts from 0.
        const auto length = static_cast<int64_t>(kit::cp_len(value[i].get_ref<const std::string&>()));
        if (length > *param.max_length) {
          return "expected items of at most " + std::to_string(*param.max_length) + " characters, item " +
                 std::to_string(i) + " has " + std::to_string(length);
        }
      }
    }
  }
  return std::nullopt;
}

// The failures of `arguments` (an object) in parameter order; at most one
// when `first_only`.
std::vector<std::string> failures(const ToolSchema& schema, const Json& arguments, Scope scope, bool first_only) {
  std::vector<std::string> out;
  // Walks the schema rather than the call, so members the schema does not know are never looked
  // at, and the order of reasons does not depend on the order the caller used.
  for (const Param& param : schema.params) {
    if (scope == Scope::types && param.name == "action") continue;
    auto it = arguments.find(param.name);
    if (it == arguments.end() || it->is_null()) {
      // Under Scope::types a missing required value is passed over silently; text() later turns it
      // into "".
      if (param.required && scope == Scope::whole_call) out.push_back("Missing required argument '" + param.name + "'");
    } else if (auto reason = value_failure(*it, param, scope)) {
      out.push_back("Invalid value for '" + param.name + "': " + *reason);
    }
    if (first_only && !out.empty()) break;
  }
  return out;
}

std::string unknown_tool(const std::string& name) {
  return "Unknown tool: " + (kit::cp_len(name) <= QUOTED_CHARS ? name : kit::cp_prefix(name, QUOTED_CHARS) + "...");
}

}  // namespace

std::optional<std::string> tool_call_refusal(const Json& params) {
  // Null params become an empty object, which has no name, so the call ends in the refusal about
  // the tool's name.
  if (params.is_null()) return tool_call_refusal(Json::object());
  if (!params.is_object()) return "Invalid params: params must be an object";
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    return "Invalid params: tools/call needs the tool's name as a string";
  }
  const std::string& tool = name->get_ref<const std::string&>();
  if (!find_tool_schema(tool)) return unknown_tool(tool);
  auto arguments = params.find("arguments");
  // Absent arguments still go through the full check, so a tool with required parameters refuses
  // the call and names them.
  if (arguments == params.end() || arguments->is_null()) return tool_arguments_refusal(tool, kEmptyObject);
  if (!arguments->is_object()) return "Invalid params: tools/call arguments must be an object";
  return tool_arguments_refusal(tool, *arguments);
}

std::optional<std::string> tool_arguments_refusal(std::string_view tool_name, const Json& arguments) {
  const ToolSchema* schema = find_tool_schema(tool_name);
  if (!schema) return unknown_tool(std::string(tool_name));
  const std::string prefix = "Invalid arguments for tool '" + schema->name + "': ";
  if (arguments.is_null()) return tool_arguments_refusal(tool_name, kEmptyObject);
  if (!arguments.is_object()) return prefix + "expected an object, got " + type_name(arguments);
  const std::vector<std::string> found = failures(*schema, arguments, Scope::whole_call, false);
  if (found.empty()) return std::nullopt;
  // Two failures read as one text, such as "Invalid arguments for tool 'x': Missing required
  // argument 'a'; Invalid value for 'b': expected integer, got string".
  return prefix + kit::join(found, "; ");
}

std::optional<Json> ToolArgs::check(const ToolSchema& schema, const Json& arguments) {
  // Null passes here because the constructor replaces it with the empty object.
  if (arguments.is_null()) return std::nullopt;
  if (!arguments.is_object()) {
    return Json{{"error", "Invalid arguments: expected an object, got " + type_name(arguments)}};
  }
  const std::vector<std::string> found = failures(schema, arguments, Scope::types, true);
  if (found.empty()) return std::nullopt;
  return Json{{"error", found.front()}};
}

// Both branches of the conditional are const lvalues of the same type, so the reference binds to
// the caller's object or to kEmptyObject and nothing is copied.
ToolArgs::ToolArgs(const ToolSchema& schema, const Json& arguments)
    : schema_(schema), arguments_(arguments.is_object() ? arguments : kEmptyObject) {}

Json ToolArgs::action() const {
  if (!schema_.find_param("action")) return nullptr;
  auto it = arguments_.find("action");
  // An explicit null is returned as it is; unlike in _value, only an absent member takes the
  // default action.
  if (it != arguments_.end()) return *it;
  auto fallback = _DEFAULT_ACTIONS.find(schema_.name);
  // A tool with an action parameter but no entry in the table gets an empty text, not null.
  return fallback == _DEFAULT_ACTIONS.end() ? Json("") : Json(fallback->second);
}

const Param& ToolArgs::_param(std::string_view name, std::string_view type) const {
  const Param* param = schema_.find_param(name);
  if (!param) throw std::logic_error("Tool " + schema_.name + " has no parameter " + std::string(name));
  // The match is exact: opt_integer on a "number" parameter throws, even if the value sent is
  // whole.
  if (param->type != type) {
    throw std::logic_error("Parameter " + std::string(name) + " of tool " + schema_.name + " is " + param->type +
                           ", read as " + std::string(type));
  }
  return *param;
}

// The pointer leads into the arguments object and is valid only as long as that object lives and
// is not changed.
const Json* ToolArgs::_value(std::string_view name) const {
  auto it = arguments_.find(std::string(name));
  return it == arguments_.end() || it->is_null() ? nullptr : &*it;
}

const Json* ToolArgs::_value_or_default(const Param& param) const {
  // A default comes back as a pointer into the schema, so the accessors treat it like a sent value
  // and run the same type test on it.
  if (const Json* value = _value(param.name)) return value;
  return param.default_ ? &*param.default_ : nullptr;
}

bool ToolArgs::has(std::string_view name) const { return _value(name) != nullptr; }

std::string ToolArgs::text(std::string_view name) const { return opt_text(name).value_or(""); }

std::optional<std::string> ToolArgs::opt_text(std::string_view name) const {
  const Json* value = _value_or_default(_param(name, "string"));
  if (!value) return std::nullopt;
  if (!value->is_string()) throw std::logic_error("Unchecked arguments: " + std::string(name) + " is no text");
  return value->get<std::string>();
}

// For parameters that have a default or were surely sent; use opt_integer where absence is a valid
// case, since this throws.
int64_t ToolArgs::integer(std::string_view name) const {
  auto value = opt_integer(name);
  if (!value) throw std::logic_error("Parameter " + std::string(name) + " of tool " + schema_.name + " has no default");
  return *value;
}

std::optional<int64_t> ToolArgs::opt_integer(std::string_view name) const {
  const Json* value = _value_or_default(_param(name, "integer"));
  if (!value) return std::nullopt;
  // Also guards the cast in to_int, for defaults as well as for sent values.
  if (!fits_int64(*value)) throw std::logic_error("Unchecked arguments: " + std::string(name) + " is no integer");
  return to_int(*value);
}

double ToolArgs::number(std::string_view name) const {
  const Json* value = _value_or_default(_param(name, "number"));
  if (!value) throw std::logic_error("Parameter " + std::string(name) + " of tool " + schema_.name + " has no default");
  // Integers are accepted too and widened to double, so 5 reads as 5.0.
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
  // find_param cannot return null here, as _param has already thrown for an unknown name.
  // Repeating the whole has_type test covers the elements, not just the list itself.
  if (!has_type(*value, *schema_.find_param(name))) {
    throw std::logic_error("Unchecked arguments: " + std::string(name) + " is no list of texts");
  }
  return value->get<std::vector<std::string>>();
}

}  // namespace zn
