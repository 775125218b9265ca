// Next-step hints: the `next_steps` member of a tool result, a short list of
// follow-up tools with a reason each and, for tools that take a symbol or a
// file, an example value copied from the result itself so the agent can use
// it directly. The hints come from the fixed table NEXT_STEPS.
//
// Both the dispatchers and the worker's tool-call path apply the hints, so a
// result may be treated twice; the second pass recomputes and replaces the
// list, which leaves the same list. Plain functions without state; any
// thread may call them on results it owns.
#pragma once

#include <string_view>
#include <vector>

#include "kit/json.hpp"

namespace zn {

// Adds the hints of "<tool>:<action>" when the action is truthy and that key
// exists, else those of "<tool>", as `next_steps` (replacing any earlier
// list), and returns the same object. Each hint is {"tool", "reason"} plus
// "example_fqn" (the first example value) when the hinted tool is symbol,
// file or tests and the result offers an example. With no hints for the key,
// or for a result that is not an object, the result is left untouched. The
// action is read as a call carries it: a text as it stands, any other value
// in its text form (kit::text_form).
kit::Json& _add_next_steps(kit::Json& response, std::string_view tool_name, const kit::Json& action = nullptr);

// At most three example values, as found: a top-level text `fqn`; then the
// `fqn` of the first three objects of the first array among "symbols" and
// "results" (the first array present ends the search, even an empty one);
// only when that found nothing, the `path` (or the text itself) of the first
// three elements of the first array among "files" and "changed_files".
// Duplicates stay. Does not change the result.
std::vector<kit::Json> _extract_fqns_from_result(const kit::Json& response);

}  // namespace zn
