// Page grounding, the pack of one page: the evidence blocks and the symbol
// blocks assembled under the page's token budget, plus the two symbol
// retrievals the pack and the correction pass lean on (gap targets named by
// NEED markers, and symbols near a page topic by embedding).
//
// Budget rule: a cut never appends a marker, and the separators between the
// evidence text and the symbol blocks count against the budget, so the
// grounding text stays within it; only a first symbol block that alone is
// larger than the whole budget is kept whole (one whole body is worth more
// than none).

#include <algorithm>
#include <unordered_set>

#include "engines/embedding/embedding.hpp"
#include "kit/text.hpp"
#include "models/symbol.hpp"
#include "security/names.hpp"
#include "security/scanner.hpp"
#include "storage/repository/repository.hpp"
#include "workers/contextforge/contextforge.hpp"
#include "workers/wikiwright/detail.hpp"
#include "workers/wikiwright/graph.hpp"
#include "workers/wikiwright/ground_detail.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace fs = std::filesystem;

namespace zn {

using kit::Json;
using wiki_ground::list_of;
using wiki_ground::str_of;

// Builds the grounding of one page: evidence text, symbol names, file paths and the seeds that tie
// them to lines. _gather_context drives it, collecting text parts and symbol records side by side,
// ranking the records, rendering them with symbol_block and fitting both halves into one token
// budget. Order is priority throughout, since trimming works from the tail. The recorded files,
// symbols and seeds cover what was found, even where the text itself was later cut.
// _fetch_need_context and _hybrid_symbol_candidates return records of the same Json shape, so
// their results can be merged and deduplicated with the others.
std::vector<std::string> _prefer_kinds_for(const std::string& level) {
  if (level == "data") return {"class", "interface", "struct", "enum"};
  if (level == "api") return {"function", "method", "class"};
  // Any level other than "data" and "api" ends up here, including levels that are not known at
  // all.
  return {"class", "function", "method"};
}

// These suffixes let is_file_target tell "config.yaml" from a dotted symbol name such as
// "Parser.parse". They must stay lower case, because the target is lower-cased before the
// comparison.
const std::vector<std::string>& _SKIP_IDENT_EXTS() {
  static const std::vector<std::string> exts{".py",  ".md",   ".json", ".txt", ".yaml", ".yml", ".toml",
                                             ".ini", ".cfg",  ".js",   ".ts",  ".tsx",  ".jsx", ".go",
                                             ".rs",  ".java", ".rb",   ".php", ".html", ".css"};
  return exts;
}

// Keeps a prefix of the blocks, so callers must pass them in order of importance. The first block
// is taken whatever it costs.
std::vector<std::string> WikiGenerator::_assemble_blocks(const std::vector<std::string>& blocks, long long budget) {
  std::vector<std::string> kept;
  long long total = 0;
  for (const std::string& block : blocks) {
    const long long cost = estimate_tokens(block);
    // Stops at the first block that does not fit instead of looking for a smaller one further on.
    // With a budget of 100 and costs 50, 60 and 10, only the first is kept: 50 + 60 is over, and
    // the 10 is not tried.
    if (!kept.empty() && total + cost > budget) break;
    kept.push_back(block);
    total += cost;
  }
  return kept;
}

namespace {

Json seed(const std::string& path, long long start, long long end) {
  Json s = Json::object();
  s["path"] = path;
  s["line_start"] = start;
  s["line_end"] = end;
  return s;
}

// Parameters without a name are skipped, and one without a type is given by its name alone, so {a,
// int} and {b} become "a: int, b".
std::string params_text(const Json& record) {
  std::vector<std::string> parts;
  for (const Json& p : list_of(record, "parameters")) {
    const std::string name = str_of(p, "name");
    if (name.empty()) continue;
    const std::string type = str_of(p, "type");
    parts.push_back(type.empty() ? name : name + ": " + type);
  }
  return kit::join(parts, ", ");
}

// Renders one record as the text the model reads. Optional fields add a line only when they have a
// value, so a sparse record spends no budget on empty labels.
std::string symbol_block(const Json& record, const std::string& fqn, const std::string& file, long long start) {
  std::vector<std::string> lines{"### " + fqn + " (" + str_of(record, "kind") + ") \u2014 " + file + ":L" +
                                 std::to_string(start)};
  if (const std::string v = str_of(record, "signature"); !v.empty()) lines.push_back("signature: " + v);
  if (const std::string v = params_text(record); !v.empty()) lines.push_back("params: " + v);
  if (const std::string v = str_of(record, "docstring"); !v.empty()) lines.push_back("doc: " + v);
  // The real code wins over the digest, and a block carries at most one of them. The digest is the
  // fallback for records to which no snippet was attached.
  if (const std::string v = str_of(record, "snippet"); !v.empty()) {
    lines.insert(lines.end(), {"```", v, "```"});
  } else if (const std::string d = str_of(record, "body_digest"); !d.empty()) {
    lines.insert(lines.end(), {"logic skeleton:", "```", d, "```"});
  }
  std::vector<std::string> callees;
  for (const Json& c : list_of(record, "callees")) callees.push_back(c.is_string() ? c.get<std::string>() : "");
  if (!callees.empty()) lines.push_back("calls (static): " + kit::join(callees, ", "));
  if (const std::string v = str_of(record, "usage_example"); !v.empty()) lines.push_back("usage: " + v);
  std::vector<std::string> related;
  for (const Json& r : list_of(record, "related")) {
    if (std::string f = str_of(r, "fqn"); !f.empty()) related.push_back(std::move(f));
  }
  if (!related.empty()) lines.push_back("related: " + kit::join(related, ", "));
  // The type is tested before the value is read as a bool, so a string or number under this key
  // leaves the line out instead of throwing.
  if (record.is_object() && record.contains("has_tests") && record["has_tests"].is_boolean() &&
      record["has_tests"].get<bool>())
    lines.push_back("has_tests: yes");
  return kit::join(lines, "\n");
}

}  // namespace

// Runs in three stages: retrieve symbols and evidence, order the symbols by relevance to the page,
// then cut both parts to the budget. Evidence sections are appended in the order they should
// survive, because an overlong text loses its end.
WikiGenerator::Grounding WikiGenerator::_gather_context(const PagePlan& plan) {
  ContextBuilder builder(repository_);
  // An anchored page is tied to concrete source files. Its own symbols are fetched directly and
  // put ahead of whatever topic retrieval finds; other pages rely on retrieval and leave
  // scope_files, own_syms and deep_fqns empty.
  const bool anchor = _ANCHOR_LEVELS().count(plan.level) > 0 && !plan.source_files.empty();
  std::set<std::string> scope_files;
  if (anchor) {
    for (const std::string& path : plan.source_files) scope_files.insert(_norm(path));
  }

  std::vector<Json> own_syms;
  std::set<std::string> deep_fqns;
  if (anchor) {
    own_syms = _symbols_for_files(plan.source_files, 60);
    // The deep set is chosen before the pack is requested, because the snippets, the callees and
    // request.deep_fqns must all work from the same selection.
    deep_fqns = _select_deep_treatment(own_syms);
    _attach_snippets(own_syms, deep_fqns);
    _attach_callees(own_syms, deep_fqns);
  }

  ContextPackRequest request;
  request.task = plan.topic;
  // The pack is requested with the full budget although evidence text will share it. The real
  // division happens at the end, once the size of both parts is known.
  request.token_budget = _answer_budget();
  request.component_filter = plan.component;
  request.include_snippets = true;
  request.repo_root = repo_root_;
  request.prefer_kinds = _prefer_kinds_for(plan.level);
  request.source_only = true;
  request.wide_match = true;
  request.deep_fqns = std::unordered_set<std::string>(deep_fqns.begin(), deep_fqns.end());
  const ContextPack pack = builder.build_context_pack(request);

  std::vector<std::string> lines;
  std::set<std::string> files;
  std::vector<Json> seeds;

  if (business_context_ && business_context_->is_object() && !business_context_->empty()) {
    // Project and guide pages get the full business context, while other levels get the anchor
    // form of it.
    const std::string block = plan.level == "project" || plan.level == "guide"
                                  ? _format_business_context(*business_context_)
                                  : _format_business_anchor(*business_context_);
    if (!block.empty()) lines.push_back(block);
  }
  if (plan.level == "project" || plan.level == "guide") {
    if (std::optional<fs::path> readme = _find_readme()) {
      const std::string text = _read_text(*readme, 4000);
      if (!text.empty()) {
        // lexically_relative works on the path text alone and does not touch the disk. The
        // normalised result serves both as the heading and as the entry in files.
        const std::string rel = _norm(readme->lexically_relative(repo_root_).generic_string());
        files.insert(rel);
        lines.push_back("## README (" + rel + ")\n" + text + "\n");
      }
    }
  }
  if (plan.level == "project") lines.push_back(_components_summary());
  if (_is_synthesis_page(plan)) {
    // Other pages' publication writes the digests under the same lock.
    std::lock_guard<std::recursive_mutex> guard(db_lock_);
    DigestBlock digests = page_digests_.empty() ? DigestBlock{} : _format_digests(plan);
    if (!digests.text.empty()) {
      lines.push_back(digests.text);
      files.insert(digests.files.begin(), digests.files.end());
      seeds.insert(seeds.end(), digests.seeds.begin(), digests.seeds.end());
    }
  }
  if (plan.level == "dependencies") {
    const std::vector<std::string> manifests = _manifest_files();
    // The limit counts manifests looked at, not manifests shown: if two of the first six read as
    // empty, at most four appear.
    for (size_t i = 0; i < manifests.size() && i < 6; ++i) {
      const std::string text = _read_text(repo_root_ / manifests[i], 2000);
      if (text.empty()) continue;
      const std::string name = _norm(manifests[i]);
      lines.push_back("## Manifest (" + name + ")\n" + text + "\n");
      // A manifest's text is shown in either case, but it is listed as a file and seeded only when
      // the repository has a record for it.
      if (repository_.get_file_by_path(name)) {
        files.insert(name);
        seeds.push_back(_whole_file(name));
      }
    }
    if (std::string summary = _components_summary(); !summary.empty()) lines.push_back(std::move(summary));
  }
  const std::string analysis[] = {_activity_block(plan), _dependency_edges_block(plan), _cycles_block(plan),
                                  _tests_block(plan)};
  for (const std::string& block : analysis) {
    if (!block.empty()) lines.push_back(block);
  }

  std::vector<Json> pack_syms;
  // Symbols fetched for a correction of this page go in front of the pack's, so that the budget
  // cut reaches them later.
  if (auto it = correction_symbols_.find(plan.page_id); it != correction_symbols_.end()) pack_syms = it->second;
  pack_syms.insert(pack_syms.end(), pack.symbols.begin(), pack.symbols.end());
  std::vector<Json> hybrid = _hybrid_symbol_candidates(plan.topic);
  if (!hybrid.empty()) {
    pack_syms.insert(pack_syms.end(), hybrid.begin(), hybrid.end());
    pack_syms = _dedupe_symbols(pack_syms);
  }
  // Code the steering file excludes stays out of every page, whatever
  // retrieval found.
  std::erase_if(pack_syms, [&](const Json& record) {
    const std::string file = _norm(str_of(record, "file"));
    // A record without a file cannot be matched against the exclusions and therefore stays.
    return !file.empty() && _is_excluded(file);
  });
  if (anchor) {
    std::vector<std::string> listing;
    // The cap shortens the printed list only. The files and seeds added below still cover the
    // whole scope.
    for (size_t i = 0; i < plan.source_files.size() && i < _MAX_MODULE_FILE_LISTING; ++i)
      listing.push_back("- " + plan.source_files[i]);
    lines.push_back("## Files in scope\n" + kit::join(listing, "\n") + "\n");
    files.insert(scope_files.begin(), scope_files.end());
    for (const std::string& path : plan.source_files) seeds.push_back(_whole_file(path));
    // The page's own records go first, ahead of the retrieved ones, before duplicates are removed.
    std::vector<Json> joined = own_syms;
    joined.insert(joined.end(), pack_syms.begin(), pack_syms.end());
    pack_syms = _dedupe_symbols(joined);
    // Moves symbols of the page's files to the front and keeps the relative order inside both
    // groups. With A and B in scope, the order A, X, B becomes A, B, X, so the budget cut drops X
    // first.
    std::stable_partition(pack_syms.begin(), pack_syms.end(),
                          [&](const Json& s) { return scope_files.count(_norm(str_of(s, "file"))) > 0; });
  }

  // Names are collected for all records here, before trimming, so this list can be longer than the
  // set of blocks that reach the text.
  std::vector<std::string> symbols;
  std::vector<std::string> symbol_blocks;
  for (const Json& record : pack_syms) {
    const std::string fqn = str_of(record, "fqn");
    const std::string file = _norm(str_of(record, "file"));
    long long start = 0;
    // A line value that does not convert counts as 0, which turns the seed below into a whole-file
    // one instead of failing the page.
    try {
      start = wiki_ground::int_of(record, "line");
    } catch (const std::invalid_argument&) {
      start = 0;
    }
    if (!fqn.empty()) symbols.push_back(fqn);
    if (!file.empty()) {
      files.insert(file);
      // A symbol whose line the pack does not give cites its file whole.
      seeds.push_back(start >= 1 ? seed(file, start, start) : _whole_file(file));
    }
    symbol_blocks.push_back(symbol_block(record, fqn, file, start));
  }

  const long long budget = _answer_budget();
  std::string non_symbol = kit::join(lines, "\n\n");
  // Symbols get what the evidence leaves free, but not less than a fixed share of the budget. If
  // the floor were 0.25, a budget of 1000 with 900 tokens of evidence would give max(250, 100) =
  // 250 to symbols, and the evidence would be shortened below to make up for it.
  const long long sym_budget = std::max(static_cast<long long>(static_cast<double>(budget) * _SYM_BUDGET_FLOOR),
                                        budget - estimate_tokens(non_symbol));
  std::vector<std::string> kept = _assemble_blocks(symbol_blocks, sym_budget);
  // Separators between blocks are not in the blocks' estimates: a later
  // block that the joints push over the whole budget goes.
  while (kept.size() > 1 && estimate_tokens(kit::join(kept, "\n\n")) > budget) kept.pop_back();
  // The sum below counts four code points to a token. With a budget of 1000, 2500 code points of
  // symbols and both parts present, the evidence may keep 4000 - 2500 - 2 = 1498.
  const std::string kept_text = kit::join(kept, "\n\n");
  // What the evidence text may keep, in code points: the budget's characters
  // less the symbol blocks and the joint between the two parts.
  const long long room =
      budget * 4 - static_cast<long long>(kit::cp_len(kept_text)) - (kept.empty() || non_symbol.empty() ? 0 : 2);
  if (static_cast<long long>(kit::cp_len(non_symbol)) > room) {
    // Never through a citation: the model would cite the broken remainder.
    // Redacted before the cut, so that a secret across it goes whole.
    const size_t keep = static_cast<size_t>(std::max<long long>(0, room));
    non_symbol = _drop_cut_citation(redact_then_shorten(non_symbol, keep, keep, ""));
  }
  std::vector<std::string> parts;
  // An empty evidence part is left out, so the text does not start with a separator that the room
  // calculation did not count.
  if (!non_symbol.empty()) parts.push_back(non_symbol);
  parts.insert(parts.end(), kept.begin(), kept.end());

  Grounding out;
  // Prompts, structural pages and the agent's page context are made from it.
  out.text = redact_secrets(kit::join(parts, "\n\n"));
  out.symbols = std::move(symbols);
  // Files come from a set and are therefore sorted and unique. Seeds keep the order in which they
  // were found and may repeat.
  out.files.assign(files.begin(), files.end());
  out.seeds = std::move(seeds);
  return out;
}

// ---- gap targets --------------------------------------------------------------------------

namespace {

// A slash anywhere is enough; otherwise the suffix decides, ignoring case. "README.MD" is a file
// target, "Parser.parse" is a symbol.
bool is_file_target(const std::string& target) {
  if (target.find('/') != std::string::npos) return true;
  const std::string lower = kit::to_lower(target);
  for (const std::string& ext : _SKIP_IDENT_EXTS()) {
    if (kit::ends_with(lower, ext)) return true;
  }
  return false;
}

}  // namespace

// Tries the path as given first, then scans the source files without regard to case and takes the
// first match. A bare "Text.py" can thus resolve to "src/kit/text.py", and the result is the
// normalised indexed path, not the target's spelling.
std::optional<std::string> WikiGenerator::_resolve_indexed_path(const std::string& target) {
  const std::string key = _norm(target);
  if (repository_.get_file_by_path(key)) return key;
  const size_t slash = key.rfind('/');
  const std::string base = kit::to_lower(slash == std::string::npos ? key : key.substr(slash + 1));
  // The leading slash makes the suffix match begin at a directory boundary, so "ext.py" does not
  // match "src/text.py".
  const std::string suffix = "/" + kit::to_lower(key);
  for (const std::string& path : _source_files()) {
    const std::string candidate = _norm(path);
    const std::string lower = kit::to_lower(candidate);
    const size_t cut = lower.rfind('/');
    const std::string last = cut == std::string::npos ? lower : lower.substr(cut + 1);
    if (last == base || kit::ends_with(lower, suffix)) return candidate;
  }
  return std::nullopt;
}

// File targets are answered with symbols of that file, and the remaining names share a single pack
// request. File targets that resolve to no indexed path are dropped without an error.
std::vector<Json> WikiGenerator::_fetch_need_context(const std::vector<std::string>& targets,
                                                     const std::optional<std::vector<std::string>>& scope_files) {
  std::vector<Json> result;
  std::vector<std::string> names;
  for (const std::string& target : targets) {
    if (is_file_target(target)) {
      if (std::optional<std::string> path = _resolve_indexed_path(target)) {
        std::vector<Json> records = _symbols_for_files({*path}, 20);
        result.insert(result.end(), records.begin(), records.end());
      }
      continue;
    }
    // Reduces a qualified name to its last part, so "Planner.begin" is searched and compared as
    // "begin".
    const size_t dot = target.rfind('.');
    names.push_back(dot == std::string::npos ? target : target.substr(dot + 1));
  }
  if (!names.empty()) {
    try {
      ContextBuilder builder(repository_);
      ContextPackRequest request;
      // At most 20 names form the query, but the filter below accepts all of them, so a later name
      // can still match if the pack happens to return it.
      request.task =
          kit::join(std::vector<std::string>(names.begin(), names.begin() + std::min<size_t>(names.size(), 20)), " ");
      request.token_budget = _answer_budget();
      request.include_snippets = true;
      request.repo_root = repo_root_;
      request.source_only = true;
      const ContextPack pack = builder.build_context_pack(request);
      // Retrieval also returns symbols that merely relate to the query. Only exact hits on the
      // name or on the short form of the fqn are kept.
      const std::set<std::string> wanted(names.begin(), names.end());
      std::vector<Json> matches;
      for (const Json& entry : pack.symbols) {
        if (wanted.count(str_of(entry, "name")) || wanted.count(_short(str_of(entry, "fqn")))) matches.push_back(entry);
      }
      std::set<std::string> scope;
      if (scope_files) {
        for (const std::string& path : *scope_files) scope.insert(_norm(path));
      }
      // The scope is a preference, not a hard filter: if no match lies in the scoped files, the
      // matches from elsewhere are kept.
      if (!scope.empty()) {
        std::vector<Json> in_scope;
        for (const Json& m : matches) {
          if (scope.count(_norm(str_of(m, "file")))) in_scope.push_back(m);
        }
        if (!in_scope.empty()) matches = std::move(in_scope);
      }
      result.insert(result.end(), matches.begin(), matches.end());
    } catch (const std::exception& e) {
      // A failed retrieval costs only the name matches; records already gathered for file targets
      // are still returned.
      wiki_detail::logger().debug(std::string("need-context fetch failed: ") + e.what());
    }
  }
  return _dedupe_symbols(result);
}

// ---- topic candidates ---------------------------------------------------------------------

std::vector<Json> WikiGenerator::_hybrid_symbol_candidates(const std::string& topic, long long top_k) {
  // A blank topic returns before the embedding engine is called.
  if (kit::strip(topic).empty()) return {};
  std::vector<Symbol> found;
  try {
    const EmbeddingVector query = embedding_engine_.embed_single(topic);
    found = repository_.search_symbols_by_embedding(query, embedding_engine_.backend_name(), top_k);
  } catch (const std::exception&) {
    // These candidates are a supplement, so a failing engine or search yields an empty list and
    // the page is built from its other sources.
    return {};
  }
  if (found.empty()) return {};
  // Paths are fetched for all hits in one call instead of one query per symbol.
  const std::map<int64_t, std::string> paths = repository_.get_file_paths_batch(found);
  std::vector<Json> out;
  for (const Symbol& symbol : found) {
    // Stays empty when the symbol has no id, has id 0 or has no known path. _gather_context then
    // still shows the symbol but adds no file or seed for it.
    std::string file;
    if (symbol.id() && *symbol.id() != 0) {
      if (auto it = paths.find(*symbol.id()); it != paths.end()) file = _norm(it->second);
    }
    out.push_back(wiki_ground::record_of(symbol, file));
  }
  return out;
}

}  // namespace zn
