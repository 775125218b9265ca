// Private pieces shared by the wiki engine's own sources (not for use outside
// workers/wikiwright/*.cpp): the module logger and small readers of stored
// page records.
#pragma once

#include <string>
#include <vector>

#include "kit/json.hpp"
#include "kit/log.hpp"
#include "workers/wikiwright/types.hpp"

namespace zn::wiki_detail {

// "zelto_norvak.workers.wikiwright", the engine's one logger.
log::Logger& logger();

// A record's text member; "" when absent or not text.
std::string text_of(const kit::Json& record, const char* key);
// A record's list of texts; empty when absent or not a list (non-texts skipped).
std::vector<std::string> texts_of(const kit::Json& record, const char* key);
// A stored page's level, "module" when absent or empty.
std::string level_of(const kit::Json& record);
// {"error": message}: the answer of an agent action that was refused.
kit::Json error_map(const std::string& message);

// A plan with its six required fields; the rest keep their defaults.
inline PagePlan make_plan(std::string page_id, std::string title, std::string level, std::string importance,
                          std::string description, std::string topic) {
  PagePlan plan;
  plan.page_id = std::move(page_id);
  plan.title = std::move(title);
  plan.level = std::move(level);
  plan.importance = std::move(importance);
  plan.description = std::move(description);
  plan.topic = std::move(topic);
  return plan;
}

}  // namespace zn::wiki_detail
