/*
 * Turns a tool's result into follow-up suggestions by looking up a fixed table and filling in a
 * sample value taken from that same result. The lookup runs first and returns early when it finds
 * nothing, so results without hints are never searched for samples. The search reads only the
 * result's own members, not the list added here, so a repeated pass finds the same samples.
 */
#include "toolbench/hints.hpp"

#include <string>

#include "kit/repr.hpp"
#include "toolbench/tables.hpp"

namespace zn {

using kit::Json;

namespace {

constexpr size_t kExamples = 3;

// The hinted tools that take a symbol or a file, and so get an example.
bool takes_example(const std::string& tool) { return tool == "symbol" || tool == "file" || tool == "tests"; }

// The first array among `keys`, or nullptr.
const Json* first_array(const Json& response, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = response.find(key);
    if (it != response.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::vector<Json> _extract_fqns_from_result(const Json& response) {
  std::vector<Json> found;
  if (!response.is_object()) return found;
  auto fqn = response.find("fqn");
  if (fqn != response.end() && fqn->is_string()) found.push_back(*fqn);
  if (const Json* items = first_array(response, {"symbols", "results"})) {
    // The limit counts elements looked at, not values found: if the first three hold no fqn, a
    // fourth that does is not reached.
    for (size_t i = 0; i < items->size() && i < kExamples; ++i) {
      const Json& item = (*items)[i];
      if (!item.is_object()) continue;
      auto member = item.find("fqn");
      if (member != item.end()) found.push_back(*member);
    }
  }
  if (found.empty()) {
    if (const Json* items = first_array(response, {"files", "changed_files"})) {
      for (size_t i = 0; i < items->size() && i < kExamples; ++i) {
        const Json& item = (*items)[i];
        if (item.is_string()) {
          found.push_back(item);
        } else if (item.is_object()) {
          auto path = item.find("path");
          if (path != item.end()) found.push_back(*path);
        }
      }
    }
  }
  // A top-level fqn plus three from the array makes four, so the last one is dropped.
  if (found.size() > kExamples) found.resize(kExamples);
  return found;
}

Json& _add_next_steps(Json& response, std::string_view tool_name, const Json& action) {
  if (!response.is_object()) return response;
  const std::string tool(tool_name);
  // The end iterator means "nothing found yet", so a falsy action and an unknown "tool:action" key
  // both fall through to the plain tool name.
  auto hints = NEXT_STEPS.end();
  if (kit::truthy(action)) hints = NEXT_STEPS.find(tool + ":" + kit::text_form(action));
  if (hints == NEXT_STEPS.end()) hints = NEXT_STEPS.find(tool);
  // An action key that exists with an empty list stops here; it does not fall back to the tool's
  // general hints.
  if (hints == NEXT_STEPS.end() || hints->second.empty()) return response;

  const std::vector<Json> examples = _extract_fqns_from_result(response);
  Json steps = Json::array();
  for (const NextStep& hint : hints->second) {
    Json step = Json::object();
    step["tool"] = hint.tool;
    step["reason"] = hint.reason;
    if (!examples.empty() && takes_example(hint.tool)) step["example_fqn"] = examples.front();
    steps.push_back(std::move(step));
  }
  response["next_steps"] = std::move(steps);
  return response;
}

}  // namespace zn
