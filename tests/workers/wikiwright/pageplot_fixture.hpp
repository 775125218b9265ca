// Builders shared by the plan-of-record, prompt and lint tests: planned pages,
// stored page rows, and short texts of results.
#pragma once

#include <string>
#include <vector>

#include "kit/json.hpp"
#include "workers/wikiwright/types.hpp"

namespace zn::testing {

inline PagePlan plan(const std::string& id, const std::vector<std::string>& files = {},
                     const std::string& level = "module", const std::vector<std::string>& children = {},
                     bool catch_all = false) {
  PagePlan p;
  p.page_id = id;
  p.title = id;
  p.level = level;
  p.importance = "medium";
  p.description = "fresh " + id;
  p.topic = id;
  p.source_files = files;
  p.children = children;
  p.related_pages = children;
  p.catch_all = catch_all;
  return p;
}

// A stored page row with the members the plan of record reads.
inline kit::Json row(const std::string& id, const std::vector<std::string>& files = {},
                     const std::string& level = "module", const std::vector<std::string>& related = {},
                     const std::string& title = "") {
  kit::Json r = kit::Json::object();
  r["page_id"] = id;
  r["title"] = title;
  r["level"] = level;
  r["source_files"] = files;
  r["related_pages"] = related;
  return r;
}

inline kit::Json by_id(const std::vector<kit::Json>& rows) {
  kit::Json out = kit::Json::object();
  for (const auto& r : rows) out[r["page_id"].get<std::string>()] = r;
  return out;
}

inline std::vector<std::string> ids_of(const std::vector<PagePlan>& plans) {
  std::vector<std::string> out;
  for (const auto& p : plans) out.push_back(p.page_id);
  return out;
}

// "action page_id: reason" per amendment.
inline std::vector<std::string> texts_of(const std::vector<kit::Json>& amendments) {
  std::vector<std::string> out;
  for (const auto& a : amendments) {
    out.push_back(a["action"].get<std::string>() + " " + a["page_id"].get<std::string>() + ": " +
                  a["reason"].get<std::string>());
  }
  return out;
}

}  // namespace zn::testing
