// libFuzzer target: arbitrary JSON text as the arguments of a tool call,
// through the tool argument reader that every handler reads its call with.
//
// The first byte picks the tool; the rest is parsed as JSON (text that is no
// JSON ends the run, as the transport would refuse it). The reader's check
// either refuses the call with an {"error": text} result, or passes it, and
// then every typed accessor of every parameter of the tool (the one for its
// type, and the optional form; the action as the call carries it) must give
// a value: the check promises the handlers exactly that. An escaped exception, a crash or a sanitizer report
// is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kit/json.hpp"
#include "toolbench/args.hpp"
#include "toolshape/toolshape.hpp"

namespace {

using zn::kit::Json;

void read_every_parameter(const zn::ToolSchema& schema, const Json& arguments) {
  const zn::ToolArgs args(schema, arguments);
  (void)args.action();
  for (const zn::Param& param : schema.params) {
    // The action is read only as the call carries it (it is not
    // type-checked: the dispatcher refuses an action that is no text).
    if (param.name == "action") continue;
    const std::string_view name = param.name;
    (void)args.has(name);
    if (param.type == "string") {
      (void)args.opt_text(name);
      (void)args.text(name);
    } else if (param.type == "integer") {
      const std::optional<int64_t> value = args.opt_integer(name);
      if (value || param.default_) (void)args.integer(name);
    } else if (param.type == "number") {
      if (args.has(name) || param.default_) (void)args.number(name);
    } else if (param.type == "boolean") {
      const std::optional<bool> value = args.opt_flag(name);
      if (value || param.default_) (void)args.flag(name);
    } else if (param.type == "array") {
      (void)args.list(name);
    } else {
      std::abort();  // a catalogue type the reader does not know
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string& tool = zn::ALL_TOOLS[data[0] % zn::ALL_TOOLS.size()];
  const zn::ToolSchema* schema = zn::find_tool_schema(tool);
  if (schema == nullptr) std::abort();
  Json arguments;
  try {
    arguments = zn::kit::json_loads(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } catch (const std::exception&) {
    return 0;
  }
  const std::optional<Json> refusal = zn::ToolArgs::check(*schema, arguments);
  if (refusal) {
    if (!refusal->is_object() || !refusal->contains("error") || !(*refusal)["error"].is_string()) std::abort();
    return 0;
  }
  // A null call counts as empty; any other call that passed is an object.
  const Json call = arguments.is_null() ? Json::object() : arguments;
  if (!call.is_object()) std::abort();
  read_every_parameter(*schema, call);
  return 0;
}
