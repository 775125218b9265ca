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

// stand-in until synthesis lands: a structural page (files and symbols).
WikiGenerator::PageOutcome WikiGenerator::_build_page(PagePlan& plan, bool use_llm) {
  Grounding grounding = _gather_context(plan);
  _backfill_source_files(plan, grounding.files);
  plan.symbols = grounding.symbols;

  std::string body = "# " + plan.title + "\n\n" + plan.description + "\n";
  if (!plan.source_files.empty()) {
    body += "\n## Source files\n\n";
    for (const std::string& path : plan.source_files) body += "- `" + path + "`\n";
  }
  if (!plan.symbols.empty()) {
    body += "\n## Key symbols\n\n";
    for (size_t i = 0; i < plan.symbols.size() && i < 40; ++i) body += "- `" + plan.symbols[i] + "`\n";
  }
  std::vector<kit::Json> citations;
  {
    std::lock_guard<std::recursive_mutex> guard(db_lock_);
    citations = _validate_citations(body, grounding.seeds);
  }
  const std::string markdown = _append_sources(body, citations, plan);
  const std::string content_hash = _text_hash(markdown);
  const std::vector<kit::Json> chunks = _chunk_and_embed(markdown, citations);

  std::lock_guard<std::recursive_mutex> guard(db_lock_);
  std::string status = "built";
  if (auto row = existing_.find(plan.page_id); row != existing_.end() && text_of(*row, "content_hash") == content_hash)
    status = "unchanged";
  _write_wiki_file(pages_dir_ / (plan.page_id + ".md"), markdown);
  kit::Json cache = kit::Json::object();
  cache["prose"] = body;
  cache["diagrams"] = kit::Json::array();
  cache["grounding_hash"] =
      _text_hash(grounding.text + std::string(1, '\0') + std::string(1, '\0') + _steering_text(plan.page_id));
  WikiPageFields fields;
  fields.description = plan.description;
  fields.importance = plan.importance;
  fields.level = plan.level;
  fields.parent_section = plan.parent_section;
  fields.rel_path = "pages/" + plan.page_id + ".md";
  fields.source_files = plan.stored_source_files();
  fields.source_hashes = _hashes_with_steering(plan.source_files);
  fields.symbols = plan.symbols;
  fields.related_pages = plan.related_pages;
  fields.citations = kit::Json(citations);
  fields.content_hash = content_hash;
  fields.model = use_llm ? generation_config_.model.value() : std::string("structural");
  fields.status = "built";
  fields.summary = plan.description;
  fields.build_cache = kit::json_dumps(cache, {.ensure_ascii = false});
  const int64_t row_id = repository_.upsert_wiki_page(branch_, plan.page_id, plan.title, fields);
  repository_.replace_wiki_chunks(row_id, branch_, chunks, embedding_engine_.backend_name());
  citations_kept_ += static_cast<long long>(citations.size());
  if (!_is_synthesis_page(plan) && plan.level == "module")
    page_digests_[plan.page_id] = _page_digest(plan, body, citations);
  return {0, 0, status};
}

// stand-in until synthesis lands: no correction without a chat model's prose.
void WikiGenerator::_enrich_correct_pages(std::vector<PagePlan>&, WikiBuildResult&) {}

// stand-in until publishing lands: the README lists the stored pages by
// section, the manifest carries the pages and the build's "stats".
void WikiGenerator::_write_index_and_manifest(const std::vector<PagePlan>& plans, const WikiBuildResult& result) {
  std::map<std::string, std::string> sections;
  for (const PagePlan& plan : plans) sections[plan.page_id] = plan.parent_section.value_or("Reference");
  const std::vector<kit::Json> rows = repository_.get_wiki_pages(branch_);
  std::map<std::string, std::vector<std::string>> readme;
  kit::Json pages = kit::Json::array();
  for (const kit::Json& row : rows) {
    const std::string id = text_of(row, "page_id");
    std::string section = sections.count(id) ? sections[id] : text_of(row, "parent_section");
    if (section.empty()) section = "Reference";
    readme[section].push_back("- [" + text_of(row, "title") + "](" + text_of(row, "rel_path") + ")");
    kit::Json entry = kit::Json::object();
    entry["page_id"] = id;
    entry["title"] = text_of(row, "title");
    entry["rel_path"] = text_of(row, "rel_path");
    entry["level"] = wiki_detail::level_of(row);
    entry["section"] = section;
    pages.push_back(std::move(entry));
  }
  std::string text = "# Wiki\n";
  for (const auto& [section, lines] : readme) text += "\n## " + section + "\n\n" + kit::join(lines, "\n") + "\n";
  _write_wiki_file(wiki_dir_ / "README.md", text);

  kit::Json stats = kit::Json::object();
  stats["pages"] = rows.size();
  stats["files_covered"] = result.files_covered;
  stats["tokens_in"] = result.tokens_in;
  stats["tokens_out"] = result.tokens_out;
  stats["quality"] = 0.0;
  stats["lint"] = result.lint;
  kit::Json manifest = kit::Json::object();
  manifest["branch"] = branch_;
  manifest["generated_at"] = _now_iso();
  manifest["commit"] = result.git_commit;
  manifest["embedding_backend"] = embedding_engine_.backend_name();
  manifest["pages"] = std::move(pages);
  manifest["stats"] = std::move(stats);
  _write_wiki_file(manifest_path_, kit::json_dumps(manifest, {.ensure_ascii = false, .indent = 2}));
  try {
    _remove_wiki_file(wiki_dir_ / "index.md");
  } catch (const std::exception&) {
  }
}

std::vector<kit::Json> WikiGenerator::_validate_citations(const std::string& markdown,
                                                          const std::vector<kit::Json>& seeds) {
  std::vector<kit::Json> out;
  std::set<std::tuple<std::string, long long, long long>> seen;
  auto add = [&](const std::string& path, long long start, long long end) {
    if (path.empty() || !seen.insert({path, start, end}).second) return;
    if (!repository_.get_file_by_path(path)) {
      seen.erase({path, start, end});
      return;
    }
    kit::Json c = kit::Json::object();
    c["path"] = path;
    c["line_start"] = start;
    c["line_end"] = end;
    out.push_back(std::move(c));
  };
  for (const kit::RegexMatch& m : _CITATION_RE().find_all(markdown)) {
    try {
      const long long start = std::stoll(m.group(2));
      const long long end = m.matched(3) ? std::stoll(m.group(3)) : start;
      add(_norm(m.group(1)), start, end);
    } catch (const std::out_of_range&) {
    }
  }
  for (const kit::Json& seed : seeds) {
    add(_norm(seed.value("path", "")), seed.value("line_start", 0LL), seed.value("line_end", 0LL));
  }
  return out;
}

// stand-in until synthesis lands: one chunk per section, no word windows.
std::vector<kit::Json> WikiGenerator::_chunk_and_embed(const std::string& markdown,
                                                       const std::vector<kit::Json>& citations) {
  std::vector<std::pair<std::string, std::string>> sections;
  std::string heading, content;
  auto flush = [&] {
    if (!kit::strip(content).empty()) sections.emplace_back(heading, kit::strip(content));
    content.clear();
  };
  for (const std::string& line : kit::splitlines(markdown)) {
    if (kit::starts_with(line, "#")) {
      flush();
      heading = kit::strip(kit::lstrip(kit::strip_chars(line, "#")));
    }
    content += line + "\n";
  }
  flush();
  if (sections.empty()) return {};
  std::vector<std::string> texts;
  for (const auto& section : sections) texts.push_back(section.second);
  const std::vector<EmbeddingVector> vectors = embedding_engine_.embed(texts);
  std::vector<kit::Json> chunks;
  for (size_t i = 0; i < sections.size() && i < vectors.size(); ++i) {
    kit::Json cited = kit::Json::array();
    for (const kit::Json& c : citations) {
      if (sections[i].second.find(c.value("path", "")) != std::string::npos) cited.push_back(c);
    }
    kit::Json chunk = kit::Json::object();
    chunk["heading"] = sections[i].first;
    chunk["content"] = sections[i].second;
    chunk["citations"] = std::move(cited);
    chunk["token_count"] = estimate_tokens(sections[i].second);
    chunk["embedding"] = vectors[i];
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::string WikiGenerator::_append_sources(const std::string& markdown, const std::vector<kit::Json>& citations,
                                           const PagePlan& plan) {
  // Pages and notes lie four levels below the repository root
  // (memory/zevo-dezu/<branch>/pages/).
  std::string out = kit::rstrip(markdown);
  std::set<std::string> paths;
  for (const kit::Json& c : citations) paths.insert(c.value("path", ""));
  paths.erase("");
  if (!paths.empty()) {
    out += "\n\n## Sources\n\n";
    std::vector<std::string> lines;
    for (const std::string& path : paths) lines.push_back("- [" + path + "](../../../../" + path + ")");
    out += kit::join(lines, "\n");
  }
  std::vector<std::string> related;
  for (const std::string& id : plan.related_pages) {
    std::lock_guard<std::recursive_mutex> guard(db_lock_);
    if (auto row = existing_.find(id); row != existing_.end())
      related.push_back("- [" + text_of(*row, "title") + "](" + id + ".md)");
  }
  if (!related.empty()) out += "\n\n## Related\n\n" + kit::join(related, "\n");
  return out + "\n";
}

}  // namespace zn
