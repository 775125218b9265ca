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

// ---- page planning ------------------------------------------------------------------------

std::string WikiGenerator::_norm(std::string_view path) { return kit::replace_all(path, "\\", "/"); }

// stand-in until planning lands: the steering file read whole, no schema check.
std::pair<kit::Json, std::string> WikiGenerator::_load_steering() {
  // Every way of having no steering ends in the same pair, an empty object and an empty hash:
  // switched off in the config, no text read, a top level that is not a mapping, or an exception.
  // Callers therefore need no error path.
  if (!wiki_config_.steering.value()) return {kit::Json::object(), ""};
  try {
    std::optional<std::string> text = _read_wiki_text(repo_root_ / "memory" / "zevo-dezu" / "steering.yaml");
    if (!text) return {kit::Json::object(), ""};
    kit::Json parsed = kit::yaml_load(*text);
    if (!parsed.is_object()) return {kit::Json::object(), ""};
    // The hash covers the raw text, not the parsed values, so even an edit to a comment or to
    // spacing in the YAML changes it.
    return {parsed, _text_hash(*text)};
  } catch (const std::exception& e) {
    logger().warning(std::string("steering file ignored: ") + e.what());
    return {kit::Json::object(), ""};
  }
}

// An entry matches the path itself or anything below it as a directory. The added slash keeps
// "docs" from matching "docs2/a.md" while still matching "docs/a.md". The comparison is plain
// text, with no wildcards.
bool WikiGenerator::_is_excluded(const std::string& path) const {
  for (const std::string& entry : texts_of(steering_, "exclude_paths")) {
    if (path == entry || kit::starts_with(path, entry + "/")) return true;
  }
  return false;
}

// stand-in until planning lands: notes, then global and page emphasis.
std::string WikiGenerator::_steering_text(const std::string& page_id) const {
  // The result is part of the grounding hash that _build_page stores, so the order of the lines
  // matters: reordering them changes the hash of each page that has more than one.
  if (steering_.empty()) return "";
  std::vector<std::string> lines;
  for (const std::string& note : texts_of(steering_, "notes")) lines.push_back("- " + note);
  if (auto emphasis = steering_.find("emphasis"); emphasis != steering_.end() && emphasis->is_object()) {
    // The "*" entry applies to all pages and comes before the entry for this page. Values that are
    // not strings are skipped.
    for (const char* key : {"*", page_id.c_str()}) {
      if (auto it = emphasis->find(key); it != emphasis->end() && it->is_string()) lines.push_back(*it);
    }
  }
  return kit::join(lines, "\n");
}

// The list is built on the first call and kept, with exclusions already applied. steering_ must
// hold its final value before that call, because later changes to exclude_paths have no effect on
// the cached list.
std::vector<std::string> WikiGenerator::_source_files() {
  if (!source_files_cache_) {
    FileListingRequest request;
    request.source_only = true;
    request.limit = 1000000;
    std::vector<std::string> paths;
    for (const kit::Json& record : repository_.list_indexed_files(request).files) {
      // Separators are normalised before the exclusion test, so "src\a.cpp" is seen as "src/a.cpp"
      // and an entry "src" catches it.
      const std::string path = _norm(text_of(record, "path"));
      if (!_is_excluded(path)) paths.push_back(path);
    }
    source_files_cache_ = std::move(paths);
  }
  return *source_files_cache_;
}

// Also computed once, so include_tests counts only as it stands on the first call.
std::vector<std::string> WikiGenerator::_production_paths() {
  if (!prod_paths_cache_) prod_paths_cache_ = production_paths(_source_files(), wiki_config_.include_tests.value());
  return *prod_paths_cache_;
}

// Files held in steering_page_files_ are left out, so they do not also land on a module page. This
// filter is not cached and follows the set's current content.
std::vector<std::string> WikiGenerator::_planner_paths() {
  std::vector<std::string> out;
  for (const std::string& path : _production_paths()) {
    if (!steering_page_files_.count(path)) out.push_back(path);
  }
  return out;
}

// stand-in until planning lands.
std::vector<PagePlan> WikiGenerator::_plan_pages() {
  std::vector<PagePlan> plans;
  PagePlan overview =
      wiki_detail::make_plan("overview", "Overview", "project", "high",
                             "What the repository is and how it is organised.", "overview architecture entry points");
  overview.parent_section = "Introduction";
  plans.push_back(std::move(overview));
  // An ordered map makes the module pages come out sorted by directory name, whatever order the
  // listing had.
  std::map<std::string, std::vector<std::string>> groups;
  for (const std::string& path : _planner_paths()) {
    // "src/a/b.cpp" goes to group "src". A path without a slash, such as "main.cpp", goes to the
    // empty key, which is named "root" below.
    const size_t slash = path.find('/');
    groups[slash == std::string::npos ? std::string() : path.substr(0, slash)].push_back(path);
  }
  for (auto& [dir, files] : groups) {
    const std::string name = dir.empty() ? "root" : dir;
    std::sort(files.begin(), files.end());
    PagePlan plan =
        wiki_detail::make_plan("module-" + _slug(name), "Module: " + name, "module", "medium",
                               "The code under " + (dir.empty() ? std::string("the root") : dir + "/") + ".", name);
    plan.source_files = files;
    plan.parent_section = "Components";
    plans.push_back(std::move(plan));
  }
  return plans;
}

// ---- page synthesis and publishing --------------------------------------------------------

// stand-in until synthesis lands: a structural page (files and symbols).
WikiGenerator::PageOutcome WikiGenerator::_build_page(PagePlan& plan, bool use_llm) {
  Grounding grounding = _gather_context(plan);
  // This runs before the body is put together, because the source file list, the stored hashes and
  // the module digest all read plan.source_files afterwards.
  _backfill_source_files(plan, grounding.files);
  plan.symbols = grounding.symbols;

  std::string body = "# " + plan.title + "\n\n" + plan.description + "\n";
  if (!plan.source_files.empty()) {
    body += "\n## Source files\n\n";
    for (const std::string& path : plan.source_files) body += "- `" + path + "`\n";
  }
  if (!plan.symbols.empty()) {
    body += "\n## Key symbols\n\n";
    // The page text shows at most 40 symbols, while the stored row below gets the whole list.
    for (size_t i = 0; i < plan.symbols.size() && i < 40; ++i) body += "- `" + plan.symbols[i] + "`\n";
  }
  std::vector<kit::Json> citations;
  {
    // The lock covers the repository lookups made while checking citations. It is released before
    // chunking, so embedding does not hold up other threads that need the database.
    std::lock_guard<std::recursive_mutex> guard(db_lock_);
    citations = _validate_citations(body, grounding.seeds);
  }
  const std::string markdown = _append_sources(body, citations, plan);
  // The hash is taken over the final text, with the sources and related links in it, so a changed
  // title of a related page also gives a new hash.
  const std::string content_hash = _text_hash(markdown);
  const std::vector<kit::Json> chunks = _chunk_and_embed(markdown, citations);

  // Held to the end of the method: the lookup in existing_, the file, the row, its chunks, the
  // citation counter and the digest are handled as one step with respect to other holders of this
  // lock.
  std::lock_guard<std::recursive_mutex> guard(db_lock_);
  // This status only goes back to the caller. A page with the same hash is still written to disk
  // and to the database, and its row says "built" either way.
  std::string status = "built";
  if (auto row = existing_.find(plan.page_id); row != existing_.end() && text_of(*row, "content_hash") == content_hash)
    status = "unchanged";
  _write_wiki_file(pages_dir_ / (plan.page_id + ".md"), markdown);
  kit::Json cache = kit::Json::object();
  // The cache keeps the body without the sources and related sections, which are derived from
  // citations and page links.
  cache["prose"] = body;
  cache["diagrams"] = kit::Json::array();
  // The two NUL bytes separate the parts, so text moving from the grounding to the steering cannot
  // give the same input. They are built with a count because a "\0" literal would append nothing.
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
  // The upsert comes first because the chunks are stored under the row id it returns.
  const int64_t row_id = repository_.upsert_wiki_page(branch_, plan.page_id, plan.title, fields);
  repository_.replace_wiki_chunks(row_id, branch_, chunks, embedding_engine_.backend_name());
  citations_kept_ += static_cast<long long>(citations.size());
  // Only module pages that are not synthesis pages leave a digest. The overview, planned with
  // level "project", leaves none.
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
  // The section from the current plan wins over the stored one. A planned page without a section
  // counts as "Reference", and its stored section is not consulted.
  for (const PagePlan& plan : plans) sections[plan.page_id] = plan.parent_section.value_or("Reference");
  // The listing follows the stored rows, not the plans, so a stored page missing from this plan
  // still appears. The pages must be stored before this method runs.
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
  // Sections appear in alphabetical order, so "Components" precedes "Introduction". Within a
  // section the pages keep the order of the rows.
  for (const auto& [section, lines] : readme) text += "\n## " + section + "\n\n" + kit::join(lines, "\n") + "\n";
  _write_wiki_file(wiki_dir_ / "README.md", text);

  kit::Json stats = kit::Json::object();
  stats["pages"] = rows.size();
  stats["files_covered"] = result.files_covered;
  stats["tokens_in"] = result.tokens_in;
  stats["tokens_out"] = result.tokens_out;
  stats["quality"] = 0.0;
  // Lint and the totals are copied from the result, so they must be filled in before this call to
  // reach the manifest.
  stats["lint"] = result.lint;
  kit::Json manifest = kit::Json::object();
  manifest["branch"] = branch_;
  manifest["generated_at"] = _now_iso();
  manifest["commit"] = result.git_commit;
  manifest["embedding_backend"] = embedding_engine_.backend_name();
  manifest["pages"] = std::move(pages);
  manifest["stats"] = std::move(stats);
  _write_wiki_file(manifest_path_, kit::json_dumps(manifest, {.ensure_ascii = false, .indent = 2}));
  // Removing index.md is best effort. The README and manifest are already written, and a failure
  // here must not fail the build.
  try {
    _remove_wiki_file(wiki_dir_ / "index.md");
  } catch (const std::exception&) {
  }
}

std::vector<kit::Json> WikiGenerator::_validate_citations(const std::string& markdown,
                                                          const std::vector<kit::Json>& seeds) {
  // Citations found in the text come first, then the seeds. A seed with the same path and line
  // range as an earlier citation is dropped.
  std::vector<kit::Json> out;
  std::set<std::tuple<std::string, long long, long long>> seen;
  auto add = [&](const std::string& path, long long start, long long end) {
    // The triple is inserted before the repository is asked, so a repeated citation costs no
    // second lookup. The same file with another range counts as a new citation.
    if (path.empty() || !seen.insert({path, start, end}).second) return;
    if (!repository_.get_file_by_path(path)) {
      // Only accepted citations stay in the set, so it always matches the output.
      seen.erase({path, start, end});
      return;
    }
    kit::Json c = kit::Json::object();
    c["path"] = path;
    c["line_start"] = start;
    c["line_end"] = end;
    out.push_back(std::move(c));
  };
  // A citation without an end line covers one line: start 12 with no third group gives 12 to 12.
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
  // Closes the section collected so far. One with only whitespace is dropped, which also covers
  // the empty start of a page that opens with a heading.
  auto flush = [&] {
    if (!kit::strip(content).empty()) sections.emplace_back(heading, kit::strip(content));
    content.clear();
  };
  for (const std::string& line : kit::splitlines(markdown)) {
    // A heading of any level starts a new section. The heading line is also kept in the content,
    // so it is embedded with its text. Text before the first heading gets an empty heading.
    if (kit::starts_with(line, "#")) {
      flush();
      heading = kit::strip(kit::lstrip(kit::strip_chars(line, "#")));
    }
    content += line + "\n";
  }
  flush();
  // An empty page returns here, without calling the embedding engine.
  if (sections.empty()) return {};
  std::vector<std::string> texts;
  for (const auto& section : sections) texts.push_back(section.second);
  const std::vector<EmbeddingVector> vectors = embedding_engine_.embed(texts);
  std::vector<kit::Json> chunks;
  // Vectors pair with sections by index. The second bound protects against a shorter reply from
  // the engine, in which case the sections left over produce no chunk.
  for (size_t i = 0; i < sections.size() && i < vectors.size(); ++i) {
    kit::Json cited = kit::Json::array();
    for (const kit::Json& c : citations) {
      // A citation belongs to each section whose text contains its path, so it can appear in
      // several chunks. The "Sources" section names every cited path and so carries all of them.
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
  // The set sorts the paths and reduces several line ranges in one file to a single link.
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
    // existing_ is shared, so each lookup takes the lock. The mutex is recursive, so a caller may
    // already hold it.
    std::lock_guard<std::recursive_mutex> guard(db_lock_);
    // An id without an entry in existing_ gets no link. The target is a bare file name because the
    // pages lie side by side in one directory.
    if (auto row = existing_.find(id); row != existing_.end())
      related.push_back("- [" + text_of(*row, "title") + "](" + id + ".md)");
  }
  if (!related.empty()) out += "\n\n## Related\n\n" + kit::join(related, "\n");
  return out + "\n";
}

// ---- diagrams ------------------------------------------------------------------------------

// stand-in until the diagram module lands: no ranking.
std::map<std::string, double> WikiGenerator::_file_pagerank() {
  // Both caches are filled together, so file_deps_cache_ also holds a value, though an empty one,
  // once this has run.
  if (!pagerank_cache_) {
    pagerank_cache_.emplace();
    file_deps_cache_.emplace();
  }
  return *pagerank_cache_;
}

// stand-in until the diagram module lands: no diagrams.
std::vector<WikiDiagram> WikiGenerator::_build_diagrams(const PagePlan&) { return {}; }

// ---- plan of record and lint --------------------------------------------------------------

// stand-in until the plan of record lands: the fresh plan as it stands.
PinnedPlan pin_plan(const std::vector<PagePlan>& fresh_plans, const WikiPageMap&, const std::set<std::string>&, bool) {
  // The fresh plans pass through in their order, and the other two members stay empty.
  return PinnedPlan{fresh_plans, {}, {}};
}

// stand-in until the plan of record lands.
void append_plan_log(const fs::path&, const std::vector<kit::Json>&, bool) {}

const std::vector<std::string>& _PINNED_LEVELS() {
  // A function-local static is built once, on first use, and lives until the program ends, so the
  // returned reference stays valid.
  static const std::vector<std::string> levels{"module"};
  return levels;
}

// stand-in until the lint lands: no findings.
kit::Json lint_wiki(Repository& repository, const std::string& branch, const fs::path&, const fs::path&,
                    const LintOptions&) {
  kit::Json summary = kit::Json::object();
  // The page count is real, read from the stored rows of the branch. The zero below agrees with
  // the empty findings array.
  summary["pages"] = repository.get_wiki_pages(branch).size();
  summary["findings"] = 0;
  kit::Json out = kit::Json::object();
  out["branch"] = branch;
  out["findings"] = kit::Json::array();
  out["summary"] = std::move(summary);
  return out;
}

}  // namespace zn
