// Agent page saving, and research notes filed from wiki answers.

#include <algorithm>
#include <map>

#include "engines/embedding/embedding.hpp"
#include "kit/datetime.hpp"
#include "kit/digest.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"
#include "workers/wikiwright/detail.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace fs = std::filesystem;

namespace zn {

using wiki_detail::error_map;
using wiki_detail::logger;
using wiki_detail::text_of;

namespace {

// Local wall-clock time to the second, without fraction or offset.
std::string local_iso_seconds() {
  return kit::isoformat(std::floor(kit::unix_now()), /*utc=*/false, /*with_offset=*/false);
}

}  // namespace

// Blank content is refused before the lock is asked for. The callback fills `out` by reference
// while the lock is held; if `_under_write_lock` returns a value of its own, that goes to the
// caller in place of `out`.
kit::Json WikiGenerator::save_agent_page(const std::string& page_id, const std::string& content) {
  if (kit::strip(content).empty()) return error_map("content is required");
  kit::Json out;
  if (auto busy = _under_write_lock([&] { out = _save_agent_page_locked(page_id, content); })) return *busy;
  return out;
}

// Runs under the write lock taken by `save_agent_page`. Both refusals return before the page's
// file, row and chunks are written. After that the order is file, row, chunks, digest, stale
// marks, then index and state, and only the last step swallows its exceptions.
kit::Json WikiGenerator::_save_agent_page_locked(const std::string& page_id, const std::string& content) {
  AgentPlan prepared = _agent_prepare();
  auto found = std::find_if(prepared.plans.begin(), prepared.plans.end(),
                            [&](const PagePlan& plan) { return plan.page_id == page_id; });
  if (found == prepared.plans.end()) return error_map("page '" + page_id + "' is not in the current plan");
  // A reference into `prepared.plans`, not a copy: the source files and symbols filled in below
  // are seen again when the index and manifest are written from the same vector.
  PagePlan& plan = *found;

  Grounding grounding = _gather_context(plan);
  _backfill_source_files(plan, grounding.files);
  plan.symbols = grounding.symbols;

  // Only what the text itself cites counts; the grounding's seeds never do.
  const std::vector<kit::Json> citations = _validate_citations(content, {});
  // Validation drops repeated spans, so the minimum counts distinct path and line ranges, not
  // distinct files. With a minimum of 3, citing a.py:L1-L5 twice and a.py:L7 once gives 2 and the
  // page is refused.
  const long long minimum = wiki_config_.min_citations_per_page.value();
  if (static_cast<long long>(citations.size()) < minimum) {
    kit::Json out = error_map("page has " + std::to_string(citations.size()) + " valid citation(s); at least " +
                              std::to_string(minimum) +
                              " required. Cite sources as [path/to/file.py:L10-L20] using paths that exist in the "
                              "index.");
    out["valid_citations"] = citations.size();
    return out;
  }

  const std::string rel_path = "pages/" + plan.page_id + ".md";
  _write_wiki_file(wiki_dir_ / rel_path, content);

  const std::vector<WikiDiagram> diagrams =
      wiki_config_.diagrams.value() ? _build_diagrams(plan) : std::vector<WikiDiagram>{};
  // The NUL bytes keep the three parts apart, so text that moves from the end of one part to the
  // start of the next still changes the hash.
  const std::string grounding_hash = _text_hash(grounding.text + std::string(1, '\0') + _serialize_diagrams(diagrams) +
                                                std::string(1, '\0') + _steering_text(plan.page_id));
  const WikiPageFields fields =
      _page_fields(plan, content, diagrams, grounding_hash, citations, content, "agent-session", "ok");
  const int64_t row_id = repository_.upsert_wiki_page(branch_, plan.page_id, plan.title, fields);

  // The chunks hang on the row id, so the upsert has to come first. They are computed before the
  // call is made, so an embedding failure leaves the previously stored chunks in place.
  repository_.replace_wiki_chunks(row_id, branch_, _chunk_and_embed(content, citations),
                                  embedding_engine_.backend_name());

  if (plan.level == "module" && plan.children.empty()) {
    page_digests_[plan.page_id] = _page_digest(plan, content, citations);
    _persist_digests();
  }

  // Synthesis pages draw on the rest of the wiki, so saving another page outdates them. Their
  // stored hashes are replaced by a map that cannot equal a recomputed one, and `_select_stale`
  // then picks them at the next pass. Saving a synthesis page marks nothing.
  if (!_is_synthesis_page(plan)) {
    std::vector<std::string> synthesis;
    for (const PagePlan& other : prepared.plans) {
      if (_is_synthesis_page(other)) synthesis.push_back(other.page_id);
    }
    if (!synthesis.empty()) {
      // One placeholder per id: two synthesis pages give "IN (?,?)". The branch is bound first,
      // then the ids, in the order of the placeholders.
      std::vector<std::string> marks(synthesis.size(), "?");
      Params params{SqlValue(branch_)};
      for (const std::string& id : synthesis) params.emplace_back(id);
      repository_.db().execute(
          "UPDATE wiki_pages SET source_hashes = '{\"__stale__\": \"pending\"}' WHERE branch = ? AND page_id IN (" +
              kit::join(marks, ",") + ")",
          params);
    }
  }

  // The page is already stored here, so a failure in this block is only logged and the save still
  // reports success.
  try {
    WikiBuildResult result;
    result.git_commit = _git_commit();
    result.files_covered = _stored_files_covered();
    // Has to be read before the manifest is rewritten below: no lint runs on this path, and the
    // earlier summary is carried over from the old manifest.
    result.lint = _prior_lint_summary();
    _write_index_and_manifest(prepared.plans, result);
    WikiStateFields state;
    state.page_count = static_cast<int64_t>(repository_.get_wiki_pages(branch_).size());
    state.last_built_at = local_iso_seconds();
    state.last_commit = _git_commit();
    state.changed_since_build = 0;
    state.model = "agent-session";
    state.manifest_hash = "";
    repository_.upsert_wiki_state(branch_, state);
  } catch (const std::exception&) {
    logger().exception("post-save index/state refresh failed", log::WARNING);
  }

  kit::Json out = kit::Json::object();
  out["saved"] = true;
  out["page_id"] = plan.page_id;
  out["rel_path"] = rel_path;
  out["citations"] = citations.size();
  return out;
}

// ---- research notes ----------------------------------------------------------------------

kit::Json WikiGenerator::file_research_note(const std::string& query, const std::string& answer,
                                            const std::vector<kit::Json>& citations,
                                            const std::optional<std::string>& model) {
  // Runs of white space collapse to one blank, so spacing alone never gives a question another
  // title or id. Unlike `save_agent_page`, empty input throws here.
  const std::string question = kit::join(kit::split_ws(query), " ");
  if (question.empty() || kit::strip(answer).empty())
    throw std::invalid_argument("a research note needs a non-empty query and answer");
  std::string title = question;
  // A title of 100 code points stays whole; one of 101 is cut to 97 plus three dots, so the limit
  // of 100 holds.
  if (kit::cp_len(question) > 100) title = kit::rstrip(kit::cp_prefix(question, 97)) + "...";

  // Questions in scripts without ASCII letters all slug to "page": the digest
  // of the question keeps them apart, as it does for long slugs.
  const std::string slug = _slug(title);
  std::string page_id = "note-" + kit::strip_chars(slug.substr(0, 60), "-");
  // The digest is taken from the whole question, so long questions that share their first 97 code
  // points still get different ids. Short slugs get no digest: questions with the same slug share
  // one id, and the later note replaces the earlier. The longest id has 5 + 60 + 1 + 8 = 74
  // characters.
  if (slug.size() > 60 || slug == "page") page_id += "-" + kit::sha256_hex(kit::to_lower(question)).substr(0, 8);

  size_t notes = 0;
  bool exists = false;
  for (const kit::Json& row : repository_.get_wiki_pages(branch_)) {
    if (text_of(row, "level") != "note") continue;
    ++notes;
    exists = exists || text_of(row, "page_id") == page_id;
  }
  // At the cap a note whose id is already stored may still be filed again, since replacing it adds
  // no row.
  if (notes >= static_cast<size_t>(_MAX_NOTES) && !exists) {
    throw std::invalid_argument("research-note cap reached (" + std::to_string(_MAX_NOTES) +
                                "); delete stale notes (see wiki lint 'dead-note'/'stale-note' findings) before "
                                "saving new ones");
  }

  _load_pass_steering();

  std::map<std::string, long long> counts;
  std::map<std::string, kit::Json> remembered;
  for (const kit::Json& record : citations) {
    std::string raw;
    if (record.is_object()) {
      if (auto it = record.find("path"); it != record.end() && !it->is_null())
        raw = it->is_string() ? it->get<std::string>() : it->dump();
    }
    const std::string path = _norm(raw);
    if (path.empty() || _is_excluded(path)) continue;
    // A span its file does not have is no source of the note.
    // A record that names no lines cites its file whole.
    const auto span = _citation_record_span(record);
    if (span && !_span_in_file(path, span->first, span->second)) continue;
    // Each accepted record raises the file's count, but only the first is remembered: three spans
    // of one file rank it with 3 and keep the first span.
    ++counts[path];
    if (!remembered.count(path)) {
      kit::Json copy = span ? record : _whole_file(path);
      copy["path"] = path;
      remembered[path] = std::move(copy);
    }
  }
  std::set<std::string> inline_paths;
  for (const kit::RegexMatch& m : _CITATION_RE().find_all(answer)) inline_paths.insert(_norm(m.group(1)));
  std::vector<std::string> ranked;
  for (const auto& [path, count] : counts) ranked.push_back(path);
  // Files cited in the answer's text come first, then those with more records, then by path, which
  // makes the order fixed. If a.py has one record and is cited inline, while b.py and c.py have
  // five each and are not, the order is a, b, c.
  std::stable_sort(ranked.begin(), ranked.end(), [&](const std::string& a, const std::string& b) {
    const bool ia = inline_paths.count(a) != 0, ib = inline_paths.count(b) != 0;
    if (ia != ib) return ia;
    if (counts[a] != counts[b]) return counts[a] > counts[b];
    return a < b;
  });

  std::vector<kit::Json> kept;
  std::vector<std::string> source_files;
  for (const std::string& path : ranked) {
    if (kept.size() >= static_cast<size_t>(_NOTE_MAX_SOURCES)) break;
    kept.push_back(remembered[path]);
    // `kept` may hold a path the index does not know, but only indexed files become source files,
    // whose hashes are stored with the row.
    if (repository_.get_file_by_path(path)) source_files.push_back(path);
  }

  PagePlan plan = wiki_detail::make_plan(page_id, title, "note", "low", "Research note: " + title, query);
  plan.source_files = source_files;
  plan.parent_section = "Research Notes";
  std::string provenance = "> Research note from `wiki ask deep` — " + _now_iso();
  if (model && !model->empty()) provenance += ", model `" + *model + "`";
  provenance += ".";
  const std::string body = "# " + title + "\n\n" + provenance + "\n\n" + kit::strip(answer) + "\n";
  const std::string text = _append_sources(body, kept, plan);
  // Embedding comes before the lock and before any write, so a slow back end does not hold
  // `db_lock_` and a failing one leaves no half-filed note.
  const std::vector<kit::Json> chunks = _chunk_and_embed(text, kept);

  {
    std::lock_guard<std::recursive_mutex> guard(db_lock_);
    WikiPageFields fields;
    fields.description = plan.description;
    fields.importance = "low";
    // This level is what the cap above counts and what `_prune_retired_pages` spares; under
    // another level the note, being in no plan, could be pruned.
    fields.level = "note";
    fields.parent_section = "Research Notes";
    fields.rel_path = "notes/" + page_id + ".md";
    fields.source_files = source_files;
    fields.source_hashes = _source_hashes(source_files);
    fields.citations = kit::Json(kept);
    fields.content_hash = _text_hash(text);
    fields.model = model;
    fields.status = "built";
    // Taken from the bare answer, so the title and the provenance line cannot end up as the
    // summary.
    fields.summary = _first_paragraph(answer);
    const int64_t row_id = repository_.upsert_wiki_page(branch_, page_id, title, fields);
    repository_.replace_wiki_chunks(row_id, branch_, chunks, embedding_engine_.backend_name());
  }
  // The path must agree with the `rel_path` stored in the row.
  _write_wiki_file(wiki_dir_ / "notes" / (page_id + ".md"), text);

  logger().info("Filed research note '" + page_id + "' (" + std::to_string(source_files.size()) + " source files)");
  _append_log("note", "filed " + page_id + " (" + std::to_string(source_files.size()) + " source files)");

  kit::Json out = kit::Json::object();
  out["page_id"] = page_id;
  out["rel_path"] = "notes/" + page_id + ".md";
  out["source_files"] = source_files;
  return out;
}

}  // namespace zn
