// After the pages of a build are written: the claim check (the share of a
// page's backticked identifiers that name a symbol of the index) and the
// correction pass, which rebuilds the weakest pages once more with grounding
// aimed at their gaps, hedges and unresolved names.

#include <algorithm>
#include <tuple>

#include <asio/post.hpp>

#include "kit/beneath.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "runtime/loop.hpp"
#include "security/names.hpp"
#include "storage/repository/repository.hpp"
#include "workers/wikiwright/detail.hpp"
#include "workers/wikiwright/synth.hpp"

namespace fs = std::filesystem;

namespace zn {

using wiki_detail::logger;
using wiki_detail::text_of;

namespace {

// Extensions that make a backticked token (or a gap target) a file name, not
// a code identifier.
bool names_file(std::string_view token) {
  // The token is lowered before the suffix test, so the case of an extension in the page does not
  // matter as long as the listed ones are lower-case.
  const std::string lower = kit::ascii_lower(token);
  const std::vector<std::string>& exts = _SKIP_IDENT_EXTS();
  return std::any_of(exts.begin(), exts.end(), [&](const std::string& ext) { return kit::ends_with(lower, ext); });
}

}  // namespace

// ---- claim verification ---------------------------------------------------------------

std::set<std::string> WikiGenerator::_candidate_identifiers(std::string_view markdown) {
  // A set, so a name the page repeats ten times weighs as much in the score as one it uses once.
  std::set<std::string> out;
  for (const kit::RegexMatch& m : _IDENT_RE().find_all(markdown)) {
    const std::string ident = m.group(1);
    // Tested on the whole token, before the cut at the last dot: `synth.py` would otherwise become
    // the identifier "py".
    if (names_file(ident)) continue;
    const size_t dot = ident.rfind('.');
    // Only the last component is looked up: `WikiGenerator.generate` and `self.generate` both
    // become "generate" and count as one candidate.
    out.insert(dot == std::string::npos ? ident : ident.substr(dot + 1));
  }
  return out;
}

bool WikiGenerator::_symbol_resolves(const std::string& name) {
  // Both verdicts are cached, so a name shared by many pages costs one search.
  if (auto cached = symbol_resolve_cache_.find(name); cached != symbol_resolve_cache_.end()) return cached->second;
  bool verdict = false;
  try {
    SymbolSearchRequest request;
    request.query = {name};
    // Only existence matters: one row is enough, because the verdict reads total_count and not the
    // rows.
    request.limit = 1;
    request.exact_match = true;
    verdict = repository_.search_symbols(request).total_count > 0;
  } catch (const std::exception&) {
    // A search that throws counts as "not found", and that verdict is cached like the others.
    verdict = false;
  }
  symbol_resolve_cache_[name] = verdict;
  return verdict;
}

std::set<std::string> WikiGenerator::_unresolved_identifiers(std::string_view markdown) {
  std::set<std::string> out;
  for (const std::string& name : _candidate_identifiers(markdown)) {
    if (!_symbol_resolves(name)) out.insert(name);
  }
  return out;
}

double WikiGenerator::_verify_page_claims(std::string_view markdown) {
  const std::set<std::string> candidates = _candidate_identifiers(markdown);
  // A page without candidates makes no claim that could be wrong, so it gets the full score; this
  // also keeps the division below from being 0/0.
  if (candidates.empty()) return 1.0;
  size_t resolved = 0;
  for (const std::string& name : candidates) resolved += _symbol_resolves(name) ? 1 : 0;
  // With 7 distinct names of which 5 resolve, the score is 0.714. Callers compare this rounded
  // value with their threshold.
  return kit::round_half_even(static_cast<double>(resolved) / static_cast<double>(candidates.size()), 3);
}

std::string WikiGenerator::_read_page_text(const fs::path& path, size_t max_chars) {
  try {
    // Stored paths come from the index; they are read only below the wiki
    // directory and without following links.
    const fs::path normal = path.lexically_normal();
    // The path has to be normalised first: "pages/../../x" would otherwise start with "pages" and
    // pass the ".." test, though it leaves the wiki directory.
    const fs::path below_wiki = normal.lexically_relative(wiki_dir_);
    if (below_wiki.empty() || below_wiki == "." || *below_wiki.begin() == "..") return "";
    const fs::path rel = _below_root(normal);
    if (kit::entry_kind_beneath(repo_root_, rel) != kit::EntryKind::kRegular) return "";
    return redact_then_shorten(kit::decode_utf8_replace(kit::read_file_beneath(repo_root_, rel, _WIKI_READ_CAP)),
                               max_chars, max_chars, "");
  } catch (const std::exception&) {
    return "";
  }
}

std::map<std::string, double> WikiGenerator::_verify_all_pages(const std::vector<kit::Json>& pages) {
  std::map<std::string, double> scores;
  for (const kit::Json& page : pages) {
    // An absolute rel_path would replace wiki_dir_ in this join, and a missing one leaves the
    // directory itself; _read_page_text answers "" to both. Pages without readable text get no
    // entry in the map, rather than a score of zero.
    const std::string text = _read_page_text(wiki_dir_ / text_of(page, "rel_path"));
    if (!text.empty()) scores[text_of(page, "page_id")] = _verify_page_claims(text);
  }
  return scores;
}

// ---- correction pass ------------------------------------------------------------------

void WikiGenerator::_enrich_correct_pages(std::vector<PagePlan>& plans, WikiBuildResult& result) {
  const double threshold = wiki_config_.enrich_threshold.value();
  const long long max_fixes = wiki_config_.enrich_max_fixes.value();
  // The map points into `plans`, so that vector must not grow or shrink until this pass ends.
  std::map<std::string, PagePlan*> plan_map;
  for (PagePlan& plan : plans) plan_map[plan.page_id] = &plan;

  // Gaps and hedges first, then the lowest scores; ties by page id.
  std::vector<std::tuple<int, double, std::string>> flags;
  for (const kit::Json& row : repository_.get_wiki_pages(branch_)) {
    const std::string page_id = text_of(row, "page_id");
    // A stored row without a plan in this build has nothing to be rebuilt from.
    if (!plan_map.count(page_id)) continue;
    auto needs = page_needs_.find(page_id);
    const bool has_needs = needs != page_needs_.end() && !needs->second.empty();
    const std::string text = _read_page_text(wiki_dir_ / text_of(row, "rel_path"));
    // An unreadable page gets the full score, so normally only its recorded needs can select it.
    const double score = text.empty() ? 1.0 : _verify_page_claims(text);
    const bool hedged = !text.empty() && _HEDGE_RE().search(text).has_value();
    // The leading 0 or 1 decides the sort before the score does: a hedged page at 0.95 comes
    // before an unhedged one at 0.2. The threshold matters only to pages with neither needs nor
    // hedges.
    if (has_needs || hedged || score < threshold) flags.emplace_back(has_needs || hedged ? 0 : 1, score, page_id);
  }
  std::sort(flags.begin(), flags.end());
  std::vector<std::string> selected;
  for (const auto& flag : flags) {
    // Compared as signed numbers, so a limit of zero or below selects no page instead of wrapping
    // round to a huge count.
    if (static_cast<long long>(selected.size()) >= max_fixes) break;
    selected.push_back(std::get<2>(flag));
  }
  if (selected.empty()) return;

  // The correction maps are filled for all selected pages before the first worker starts and
  // emptied after the last has ended, so this pass does not change them while pages are being
  // built.
  for (const std::string& page_id : selected) {
    const PagePlan& plan = *plan_map[page_id];
    const std::string text = _read_page_text(pages_dir_ / (page_id + ".md"));
    auto needs = page_needs_.find(page_id);
    // What the page lacked (its NEED targets) and its own files' symbols,
    // handed to the next grounding of the page as whole records: file,
    // line, signature and an excerpt of the body, not bare names.
    std::vector<kit::Json> extra =
        _fetch_need_context(needs == page_needs_.end() ? std::vector<std::string>{} : needs->second, plan.source_files);
    const std::vector<kit::Json> own = _symbols_for_files(plan.source_files);
    extra.insert(extra.end(), own.begin(), own.end());
    // The page's own symbols can repeat what its needs already brought in; duplicates go before
    // excerpts are attached.
    std::vector<kit::Json> records = _dedupe_symbols(extra);
    _attach_snippets(records, {});
    correction_symbols_[page_id] = std::move(records);
    const std::set<std::string> unresolved = _unresolved_identifiers(text);
    std::vector<std::string> avoid(unresolved.begin(), unresolved.end());
    // The names come from a sorted set, so the 30 kept are the first in byte order, the same ones
    // for the same text.
    if (avoid.size() > 30) avoid.resize(30);
    correction_avoid_[page_id] = std::move(avoid);
  }

  struct Fix {
    long long tokens_in = 0;
    long long tokens_out = 0;
    std::optional<std::string> error;
  };
  // A failure is returned as a value, so one page that throws does not stop the others.
  auto fix = [&](const std::string& page_id) {
    Fix out;
    try {
      // Inside the try, so a failed renewal of the lock is recorded as this page's error and the
      // page is not built.
      _refresh_write_lock();
      const PageOutcome outcome = _build_page(*plan_map[page_id], true);
      out.tokens_in = outcome.tokens_in;
      out.tokens_out = outcome.tokens_out;
    } catch (const std::exception& e) {
      out.error = e.what();
    } catch (...) {
      out.error = "unknown error";
    }
    return out;
  };
  const long long concurrency = std::max<long long>(1, wiki_config_.concurrency.value());
  // At least one worker and no more than there are pages: a concurrency of 8 with 3 pages gives 3,
  // and a concurrency of 0 gives 1, which runs inline without a pool.
  const size_t workers = static_cast<size_t>(std::min<long long>(concurrency, static_cast<long long>(selected.size())));
  // Sized before the tasks start, so each task writes its own slot without a lock and the vector
  // does not move.
  std::vector<Fix> outcomes(selected.size());
  if (workers > 1) {
    rt::ThreadPool pool(workers);
    // The index is captured by value; by reference, a task would see the loop's later values.
    for (size_t i = 0; i < selected.size(); ++i) asio::post(pool, [&, i] { outcomes[i] = fix(selected[i]); });
    // The tasks hold references to locals of this method, and the loop below reads their slots, so
    // all must have ended here.
    pool.join();
  } else {
    for (size_t i = 0; i < selected.size(); ++i) outcomes[i] = fix(selected[i]);
  }

  bool module_corrected = false;
  // Results are added up on this thread in selection order, so totals and warnings do not depend
  // on which page finished first. The correction data of failed pages is erased too.
  for (size_t i = 0; i < selected.size(); ++i) {
    const std::string& page_id = selected[i];
    correction_symbols_.erase(page_id);
    correction_avoid_.erase(page_id);
    if (outcomes[i].error) {
      logger().warning("Wiki correction for '" + page_id + "' failed: " + *outcomes[i].error);
      continue;
    }
    result.tokens_in += outcomes[i].tokens_in;
    result.tokens_out += outcomes[i].tokens_out;
    ++result.pages_corrected;
    if (plan_map[page_id]->level == "module") module_corrected = true;
  }
  // Done once after the loop, however many module pages were corrected.
  if (module_corrected) _persist_digests();
  if (result.pages_corrected != 0)
    logger().info("Wiki enrichment corrected " + std::to_string(result.pages_corrected) + " page(s) on branch '" +
                  branch_ + "'");
}

}  // namespace zn
