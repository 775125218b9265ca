// Structural stand-ins for the wiki subsystems that the build spine calls
// and that have not landed yet: page planning, grounding, synthesis and
// publishing, diagrams, the plan of record and the lint. Each keeps the
// contract its caller relies on (files, rows, hashes, digests, manifest
// "stats"), with the simplest behaviour that honours it: one overview page
// plus one module page per top-level directory, page bodies that list the
// page's files and symbols, no diagrams, no amendments, an empty lint.

#include <algorithm>
#include <map>

#include "engines/contextpack.hpp"
#include "engines/embedding.hpp"
#include "kit/text.hpp"
#include "kit/yaml.hpp"
#include "storage/repository.hpp"
#include "utils/pathsieve.hpp"
#include "workers/wikiwright.hpp"
#include "workers/wikiwright_detail.hpp"

namespace fs = std::filesystem;

namespace zn {

using wiki_detail::logger;
using wiki_detail::text_of;
using wiki_detail::texts_of;

// ---- page grounding -----------------------------------------------------------------------

double WikiGenerator::_size_scale() {
  const size_t n = _production_paths().size();
  return n < 25 ? 0.5 : n < 150 ? 0.75 : 1.0;
}

std::optional<kit::Json> WikiGenerator::_read_json(const fs::path& path) {
  try {
    std::optional<std::string> text = _read_wiki_text(path);
    if (!text) return std::nullopt;
    kit::Json value = kit::json_loads(*text);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const std::exception& e) {
    logger().debug("Could not read " + path.string() + ": " + e.what());
    return std::nullopt;
  }
}

// stand-in until grounding lands: the stored copy only, no chat call.
std::tuple<std::optional<kit::Json>, long long, long long> WikiGenerator::_load_or_build_business_context(bool,
                                                                                                          bool force) {
  if (force) return {std::nullopt, 0, 0};
  return {_read_json(wiki_dir_ / "business-context.json"), 0, 0};
}

kit::Json WikiGenerator::_load_digests() {
  kit::Json out = kit::Json::object();
  std::optional<kit::Json> stored = _read_json(wiki_dir_ / "digests.json");
  if (!stored) return out;
  for (auto it = stored->begin(); it != stored->end(); ++it) {
    if (it.value().is_object()) out[it.key()] = it.value();
  }
  return out;
}

// stand-in until grounding lands.
void WikiGenerator::_reconcile_digests(const std::vector<PagePlan>& plans, const WikiPageMap& existing, bool persist) {
  {
    std::lock_guard<std::recursive_mutex> guard(db_lock_);
    kit::Json kept = kit::Json::object();
    for (const PagePlan& plan : plans) {
      if (plan.level != "module" || !plan.children.empty()) continue;
      if (page_digests_.contains(plan.page_id)) {
        kept[plan.page_id] = page_digests_[plan.page_id];
      } else if (auto row = existing.find(plan.page_id); row != existing.end()) {
        kit::Json digest = kit::Json::object();
        digest["page_id"] = plan.page_id;
        digest["title"] = text_of(*row, "title");
        digest["purpose"] = text_of(*row, "description");
        digest["summary"] = text_of(*row, "summary");
        digest["key_symbols"] = texts_of(*row, "symbols");
        digest["citations"] = kit::Json::array();
        digest["source_files"] = texts_of(*row, "source_files");
        kept[plan.page_id] = std::move(digest);
      }
    }
    page_digests_ = std::move(kept);
  }
  if (persist) _persist_digests();
}

void WikiGenerator::_persist_digests() {
  try {
    std::lock_guard<std::recursive_mutex> guard(db_lock_);
    _write_wiki_file(wiki_dir_ / "digests.json", kit::json_dumps(page_digests_, {.ensure_ascii = false, .indent = 2}));
  } catch (const std::exception& e) {
    logger().debug(std::string("Could not persist digests: ") + e.what());
  }
}

// stand-in until grounding lands: the page's files (or, for an aspect page,
// the first production files) and their symbols, whole files as seeds.
WikiGenerator::Grounding WikiGenerator::_gather_context(const PagePlan& plan) {
  Grounding out;
  std::vector<std::string> files = plan.source_files;
  if (files.empty()) {
    const std::vector<std::string> production = _production_paths();
    files.assign(production.begin(), production.begin() + std::min<size_t>(production.size(), 10));
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  std::vector<std::string> lines{"Files:"};
  std::lock_guard<std::recursive_mutex> guard(db_lock_);
  for (const std::string& path : files) {
    lines.push_back("- " + path);
    for (const Symbol& symbol : repository_.get_symbols_by_path(path, false)) {
      out.symbols.push_back(symbol.fqn());
      lines.push_back("  - " + symbol.fqn() + " (L" + std::to_string(symbol.start_line()) + ")");
    }
    kit::Json seed = kit::Json::object();
    seed["path"] = path;
    seed["line_start"] = 0;
    seed["line_end"] = 0;
    out.seeds.push_back(std::move(seed));
  }
  out.text = kit::join(lines, "\n");
  out.files = std::move(files);
  return out;
}

kit::Json WikiGenerator::_page_digest(const PagePlan& plan, const std::string& body,
                                      const std::vector<kit::Json>& citations) {
  kit::Json digest = kit::Json::object();
  digest["page_id"] = plan.page_id;
  digest["title"] = plan.title;
  digest["purpose"] = plan.description;
  digest["summary"] = _first_paragraph(body);
  digest["key_symbols"] =
      std::vector<std::string>(plan.symbols.begin(), plan.symbols.begin() + std::min<size_t>(plan.symbols.size(), 12));
  kit::Json cited = kit::Json::array();
  for (size_t i = 0; i < citations.size() && i < 8; ++i) {
    kit::Json c = kit::Json::object();
    c["path"] = citations[i].value("path", "");
    c["line_start"] = citations[i].value("line_start", 0);
    c["line_end"] = citations[i].value("line_end", 0);
    cited.push_back(std::move(c));
  }
  digest["citations"] = std::move(cited);
  digest["source_files"] = std::vector<std::string>(
      plan.source_files.begin(), plan.source_files.begin() + std::min<size_t>(plan.source_files.size(), 8));
  return digest;
}

// ---- page synthesis and publishing --------------------------------------------------------


}  // namespace zn
