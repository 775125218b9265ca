// The branch wiki's two index files, rewritten from every stored page row:
// "README.md" (title, quality line, navigation, one table per section) and
// "manifest.json" (build metadata, sections, statistics with the quality
// record and the lint summary, one entry per page; pure ASCII JSON).

#include <cstdio>

#include "engines/embedding/embedding.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "storage/repository/repository.hpp"
#include "workers/wikiwright/detail.hpp"
#include "workers/wikiwright/synth.hpp"

namespace fs = std::filesystem;

namespace zn {

using wiki_detail::text_of;

namespace {

// The precision comes in through "%.*f", so fixed(87.3, 0) gives "87" and fixed(2.5, 1) gives
// "2.5". snprintf never writes past the 64 bytes; a longer number would be cut to 63 characters.
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// A table cell: pipes (and, in titles, brackets) escaped, line feeds made spaces.
std::string cell(std::string text, bool title) {
  // An unescaped pipe would end the cell early and push the rest of the row into the wrong column.
  text = kit::replace_all(text, "|", "\\|");
  if (title) {
    // Titles become link text between square brackets, so a bracket inside one could close the
    // link too soon.
    text = kit::replace_all(text, "[", "\\[");
    text = kit::replace_all(text, "]", "\\]");
  }
  // A Markdown table row must stay on one line; a line feed in a description would break the table
  // there.
  return kit::replace_all(text, "\n", " ");
}

// Returns a copy of the value, or JSON null when the row lacks the key, so callers can copy fields
// without testing for them first.
kit::Json member(const kit::Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? kit::Json() : *it;
}

// Works on the path text alone. A trailing slash survives normalisation and leaves the filename
// empty, hence the step to the parent: "/srv/app/" becomes "/srv/app" and yields "app". The
// filesystem root has no name and yields an empty title.
std::string repository_title(const fs::path& root) {
  fs::path normal = root.lexically_normal();
  if (normal.filename().empty()) normal = normal.parent_path();
  return normal.filename().string();
}

}  // namespace

// Blends file coverage, citation density, the share of pages with a citation and the presence of
// business context into a score of 0 to 100. With no pages, the averages count as zero instead of
// dividing by zero.
kit::Json WikiGenerator::_quality_score(const std::vector<kit::Json>& pages, const WikiBuildResult& result,
                                        const std::map<std::string, double>& verify_scores) {
  const size_t n = pages.size();
  size_t total = 0, cited = 0;
  for (const kit::Json& page : pages) {
    auto citations = page.find("citations");
    // A row whose citations are missing or not an array counts as a page with none.
    const size_t count = citations != page.end() && citations->is_array() ? citations->size() : 0;
    total += count;
    cited += count > 0 ? 1 : 0;
  }
  const double avg = n > 0 ? static_cast<double>(total) / static_cast<double>(n) : 0.0;
  // The floor of 1 keeps the division valid when there are no production paths; the cap below
  // stops coverage from exceeding 1.
  const double indexed = static_cast<double>(std::max<size_t>(1, _production_paths().size()));
  const double coverage = std::min(1.0, static_cast<double>(result.files_covered) / indexed);
  const bool business = business_context_ && !business_context_->empty();
  // A configured minimum of 0 is treated as 1, so the ratio never divides by zero.
  const double minimum = static_cast<double>(std::max<long long>(1, wiki_config_.min_citations_per_page.value()));
  const double ratio = std::min(1.0, avg / minimum);
  // The weights add up to 1 with the business bonus. Four pages, three of them cited, with 10
  // citations, a minimum of 5 and coverage 0.8 give 0.36 + 0.175 + 0.075 = 0.61, a score of 61, or
  // 71 with business context.
  double raw =
      0.45 * coverage + 0.35 * ratio + 0.1 * (n > 0 ? static_cast<double>(cited) / static_cast<double>(n) : 0.0);
  if (business) raw += 0.1;

  kit::Json quality = kit::Json::object();
  quality["score"] = static_cast<long long>(kit::round_half_even(raw * 100));
  quality["coverage"] = kit::round_half_even(coverage, 3);
  quality["avg_citations_per_page"] = kit::round_half_even(avg, 2);
  quality["pages_with_citations"] = cited;
  quality["business_context"] = business;
  // The verification average is only recorded; it does not change the score, and the key is absent
  // when no page was verified.
  if (!verify_scores.empty()) {
    double sum = 0.0;
    for (const auto& [id, score] : verify_scores) sum += score;
    quality["avg_verification"] = kit::round_half_even(sum / static_cast<double>(verify_scores.size()), 3);
  }
  return quality;
}

// Works from the rounded figures in the quality record, so a coverage of 0.873 is shown as 87%. A
// missing figure is shown as zero.
std::string WikiGenerator::_build_readme(const std::string& title,
                                         const std::vector<std::pair<std::string, std::vector<kit::Json>>>& by_section,
                                         const kit::Json& quality) const {
  std::vector<std::string> lines{"# " + title + " \u2014 Zevo-Dezu", ""};
  lines.push_back("> Auto-generated for branch `" + branch_ + "`. Quality score: **" +
                  std::to_string(quality.value("score", 0LL)) + "/100** (" +
                  fixed(quality.value("coverage", 0.0) * 100, 0) + "% file coverage, " +
                  fixed(quality.value("avg_citations_per_page", 0.0), 1) + " citations/page).");
  lines.emplace_back("");
  lines.emplace_back("## Quick Navigation");
  lines.emplace_back("");
  // The link target is the section's slug, which must match the anchor that the Markdown viewer
  // derives from the heading below.
  for (const auto& [section, rows] : by_section) lines.push_back("- [" + section + "](#" + _slug(section) + ")");
  lines.emplace_back("");
  for (const auto& [section, rows] : by_section) {
    lines.push_back("## " + section);
    lines.emplace_back("");
    lines.emplace_back("| Page | What it covers |");
    lines.emplace_back("|---|---|");
    for (const kit::Json& row : rows) {
      std::string page_title = text_of(row, "title");
      if (page_title.empty()) page_title = text_of(row, "page_id");
      lines.push_back("| [" + cell(page_title, true) + "](" + text_of(row, "rel_path") + ") | " +
                      cell(text_of(row, "description"), false) + " |");
    }
    lines.emplace_back("");
  }
  // Stripping removes the blank line left after the last table, so the file ends in exactly one
  // line feed.
  return kit::strip(kit::join(lines, "\n")) + "\n";
}

// The rows are read once, so the README, the score and the manifest describe the same set of
// pages. That set can include stored pages that are not in the plans, which supply only section
// names here.
void WikiGenerator::_write_index_and_manifest(const std::vector<PagePlan>& plans, const WikiBuildResult& result) {
  const std::vector<kit::Json> rows = repository_.get_wiki_pages(branch_);

  std::map<std::string, std::string> plan_sections;
  for (const PagePlan& plan : plans) {
    plan_sections[plan.page_id] =
        plan.parent_section && !plan.parent_section->empty() ? *plan.parent_section : std::string("Pages");
  }
  std::vector<std::pair<std::string, std::vector<kit::Json>>> by_section;
  for (const kit::Json& row : rows) {
    const std::string page_id = text_of(row, "page_id");
    std::string section;
    // The current plan's section wins over the stored one; pages outside the plan keep their
    // stored section, or fall under "Pages" when it is empty.
    if (auto planned = plan_sections.find(page_id); planned != plan_sections.end()) {
      section = planned->second;
    } else {
      section = text_of(row, "parent_section");
      if (section.empty()) section = "Pages";
    }
    // A linear search over a vector keeps sections in the order in which the rows first mention
    // them, where a map would sort them by name.
    auto group =
        std::find_if(by_section.begin(), by_section.end(), [&](const auto& entry) { return entry.first == section; });
    if (group == by_section.end()) {
      by_section.emplace_back(section, std::vector<kit::Json>{});
      // Appending may reallocate the vector and invalidate the iterator, so it is taken afresh.
      group = by_section.end() - 1;
    }
    group->second.push_back(row);
  }

  const std::string title = repository_title(repo_root_);
  std::map<std::string, double> verify_scores;
  // Without verification the map stays empty, and both the average and the per-page scores are
  // left out.
  if (result.used_llm && wiki_config_.enrich.value()) verify_scores = _verify_all_pages(rows);
  const kit::Json quality = _quality_score(rows, result, verify_scores);

  _write_wiki_file(wiki_dir_ / "README.md", _build_readme(title, by_section, quality));
  try {
    _remove_wiki_file(wiki_dir_ / "index.md");
  } catch (const std::exception&) {
    // A legacy landing page that cannot be removed stays; nothing depends on it.
  }

  kit::Json pages = kit::Json::array();
  for (const kit::Json& row : rows) {
    const std::string page_id = text_of(row, "page_id");
    kit::Json entry = kit::Json::object();
    entry["id"] = member(row, "page_id");
    for (const char* key : {"title", "description", "importance", "level"}) entry[key] = member(row, key);
    entry["path"] = member(row, "rel_path");
    // Absent fields are written as null, so the entries share the same keys apart from the
    // optional verification score.
    for (const char* key : {"parent_section", "source_files", "related_pages", "symbols", "citations", "content_hash",
                            "generated_at", "model", "status"})
      entry[key] = member(row, key);
    if (auto score = verify_scores.find(page_id); score != verify_scores.end())
      entry["verification_score"] = score->second;
    pages.push_back(std::move(entry));
  }
  kit::Json sections = kit::Json::array();
  for (const auto& [section, section_rows] : by_section) {
    kit::Json ids = kit::Json::array();
    for (const kit::Json& row : section_rows) ids.push_back(member(row, "page_id"));
    // The id is the same slug that the README navigation links to, and the page ids follow the
    // order of the README table.
    sections.push_back(kit::Json::object({{"id", _slug(section)}, {"title", section}, {"pages", std::move(ids)}}));
  }
  kit::Json stats = kit::Json::object();
  stats["pages"] = rows.size();
  stats["files_covered"] = result.files_covered;
  stats["tokens_in"] = result.tokens_in;
  stats["tokens_out"] = result.tokens_out;
  stats["quality"] = quality;
  // A null lint summary becomes an empty object, so readers of the manifest need not handle null.
  stats["lint"] = result.lint.is_null() ? kit::Json::object() : result.lint;

  // The build mode agrees with the branch's wiki state: an agent-session
  // save records "agent-session" there and here.
  const std::string model = agent_mode_       ? std::string("agent-session")
                            : result.used_llm ? generation_config_.model.value()
                                              : std::string("structural");
  kit::Json manifest = kit::Json::object();
  manifest["schema_version"] = MANIFEST_SCHEMA_VERSION;
  manifest["branch"] = branch_;
  manifest["title"] = title;
  manifest["description"] = "Auto-generated zevo-dezu wiki for " + title;
  // A non-empty view from the kept plan takes precedence over the configured one.
  manifest["view"] = kept_plan_view_ && !kept_plan_view_->empty() ? *kept_plan_view_ : wiki_config_.view.value();
  manifest["generated_at"] = _now_iso();
  manifest["model"] = model;
  manifest["embedding_backend"] = embedding_engine_.backend_name();
  manifest["git_commit"] = result.git_commit;
  manifest["sections"] = std::move(sections);
  manifest["stats"] = std::move(stats);
  manifest["pages"] = std::move(pages);
  // The manifest is written last, so an exception from an earlier step leaves the previous
  // manifest in place.
  _write_wiki_file(manifest_path_, kit::json_dumps(manifest, {.ensure_ascii = true, .indent = 2}));
}

}  // namespace zn
