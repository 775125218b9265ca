// The closing hints of a context pack: broaden the search when little
// matched, think of tests, look at API handlers.
#include "kit/text.hpp"
#include "workers/contextforge/contextforge.hpp"

namespace zn {

std::vector<std::string> ContextBuilder::_generate_recommendations(std::string_view task,
                                                                   const std::vector<kit::Json>& symbols) {
  std::vector<std::string> messages;
  if (symbols.empty()) {
    messages.emplace_back("No matching symbols found. Try broader search terms.");
  } else if (symbols.size() < 5) {
    messages.emplace_back("Few symbols matched. Consider exploring related components.");
  }
  // Plain substring tests: "latest" mentions tests and "capital" an API.
  const std::string lowered = kit::to_lower(task);
  const bool has_function = std::any_of(symbols.begin(), symbols.end(), [](const kit::Json& entry) {
    return entry.is_object() && entry.value("kind", std::string("unknown")) == "function";
  });
  if (lowered.find("test") != std::string::npos && has_function) {
    messages.emplace_back("Found functions - consider their test requirements.");
  }
  if (lowered.find("api") != std::string::npos || lowered.find("endpoint") != std::string::npos) {
    messages.emplace_back("Check for related API handlers and middleware.");
  }
  if (messages.size() > 3) messages.resize(3);
  return messages;
}

}  // namespace zn
