// Page grounding, the evidence blocks: the size-scaled token budget and the
// repository overview (README, component summary), a page's own symbols with
// their deep treatment, snippets and callees, and the blocks of change
// activity, tests, component cycles and file-level dependency edges.
//
// Every repository file is read without following a link below the root,
// as a regular file and under a size cap; a file that cannot be read that
// way is evidence that is absent, never an error of the page.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

#include "exceptions/exceptions.hpp"
#include "kit/beneath.hpp"
#include "kit/files.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "models/edge.hpp"
#include "models/symbol.hpp"
#include "security/names.hpp"
#include "security/scanner.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"
#include "workers/contextforge/contextforge.hpp"
#include "workers/reportwright/reportwright.hpp"
#include "workers/wikiwright/ground_detail.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace fs = std::filesystem;

namespace zn {

using kit::Json;

namespace wiki_ground {

// Absent, null and non-object input all give an empty string, so callers test only for emptiness.
// A value of another type is rendered as text: a stored 12 comes back as its text form and not as
// an error.
std::string str_of(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return kit::text_form(*it);
}

// Null or absent counts as 0, but a present value that json_to_int cannot convert throws
// std::invalid_argument. A caller that must survive a malformed record has to catch it, as
// _attach_callees does by calling this inside its try.
long long int_of(const Json& record, const char* key) {
  if (!record.is_object()) return 0;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return 0;
  if (std::optional<int64_t> value = kit::json_to_int(*it)) return *value;
  throw std::invalid_argument(std::string("not an integer: ") + key);
}

// The result refers into the record itself, or to one shared static empty array when the key is
// absent or not an array. It must not outlive the record, so callers keep the parsed result in a
// local variable while they loop.
const Json& list_of(const Json& record, const char* key) {
  static const Json empty = Json::array();
  if (!record.is_object()) return empty;
  auto it = record.find(key);
  return it != record.end() && it->is_array() ? *it : empty;
}

// Strict about type where str_of is lenient: a numeric string such as "7" yields "0", because only
// real JSON numbers are printed. Floats go through float_repr, the others through text_form.
std::string number_text(const Json& record, const char* key) {
  if (!record.is_object()) return "0";
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return "0";
  if (it->is_number_float()) return kit::float_repr(it->get<double>());
  return kit::text_form(*it);
}

// Three failures become nullopt: a system error, a file above the cap and a path the reader
// rejects as invalid. Any other exception still reaches the caller.
std::optional<std::string> read_repo_bytes(const fs::path& root, const fs::path& rel, size_t cap) {
  try {
    return kit::read_file_beneath(root, rel, cap);
  } catch (const std::system_error&) {
  } catch (const kit::FileTooLargeError&) {
  } catch (const std::invalid_argument&) {
    // An absolute path or one that climbs out of the root names no file here.
  }
  return std::nullopt;
}

}  // namespace wiki_ground

using wiki_ground::int_of;
using wiki_ground::list_of;
using wiki_ground::str_of;

// ---- budget and repository overview -------------------------------------------------------

double WikiGenerator::_size_scale() {
  // The bounds are half-open: 24 production files give 0.5, 25 to 149 give 0.75, and 150 or more
  // give the full budget.
  const size_t n = _production_paths().size();
  return n < 25 ? 0.5 : n < 150 ? 0.75 : 1.0;
}

// The floor applies after scaling, so a configured 1500 at scale 0.5 becomes 750 and is raised to
// 1000, while 8000 becomes 4000. A configured value under 1000 is raised as well.
long long WikiGenerator::_answer_budget() const {
  const double scaled = static_cast<double>(wiki_config_.answer_token_budget.value()) * budget_scale_;
  return std::max<long long>(1000, static_cast<long long>(scaled));
}

// Converts the token budget to a length at four characters per token, so 100 tokens keep 400
// characters. A negative budget is clamped to 0 first, since the cast to size_t would turn it into
// a huge length.
std::string WikiGenerator::_truncate_to_tokens(std::string_view text, long long budget) {
  if (estimate_tokens(text) <= budget) return std::string(text);
  const long long keep = std::max<long long>(0, static_cast<long long>(static_cast<double>(budget) * 4.0));
  return redact_then_shorten(text, static_cast<size_t>(keep), static_cast<size_t>(keep), "");
}

// Returns the head of a repository file, at most max_chars long, with invalid UTF-8 replaced and
// line ends unified. Every handled failure gives an empty string, so a caller cannot tell a
// missing file from an empty one.
std::string WikiGenerator::_read_text(const fs::path& path, size_t max_chars) {
  fs::path rel;
  try {
    // A relative path is taken from the repository root. Either way the path is reduced to its
    // part below the root, because open_beneath resolves it from there.
    rel = _below_root(path.is_absolute() ? path : repo_root_ / path);
  } catch (const std::invalid_argument&) {
    return "";
  }
  // Enough bytes for max_chars code points of four bytes, or of CR LF pairs,
  // so a large file is never read whole for its head.
  const size_t want = max_chars > (SIZE_MAX - 16) / 4 ? SIZE_MAX - 1 : max_chars * 4 + 8;
  try {
    kit::Fd fd = kit::open_beneath(repo_root_, rel, O_RDONLY);
    // The check runs on the open descriptor and not on the path, so it describes the very file
    // that is read next. Directories and devices fail it and read as empty.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
    std::string bytes;
    if (kit::read_all(fd.get(), bytes, want) != 0) return "";
    if (bytes.size() > want) bytes.resize(want);
    // The byte limit is only an upper estimate: for 1000 characters it is 4008 bytes, which in
    // plain ASCII decode to far more than 1000. The exact cut is therefore made here, after
    // decoding and newline conversion.
    return redact_then_shorten(kit::universal_newlines(kit::decode_utf8_replace(bytes)), max_chars, max_chars, "");
  } catch (const std::system_error&) {
    return "";
  } catch (const std::invalid_argument&) {
    return "";
  }
}

// The order of names is the order of preference, and the first regular file wins. A lookup that
// throws a system error only rules out that one name, and the search goes on.
std::optional<fs::path> WikiGenerator::_find_readme() {
  for (const char* name : {"README.md", "README.rst", "README.txt", "README", "readme.md"}) {
    try {
      // A link is not followed below the root: only a regular file counts.
      if (kit::entry_kind_beneath(repo_root_, name) == kit::EntryKind::kRegular) return repo_root_ / name;
    } catch (const std::system_error&) {
    }
  }
  return std::nullopt;
}

std::string WikiGenerator::_components_summary() {
  std::vector<ComponentInfo> components = _prod_components();
  if (components.empty()) return "";
  // The stable sort keeps components with equal symbol counts in their incoming order, so the cut
  // to 20 gives the same list for the same input. The dependencies are not sorted here: the first
  // 30 are kept as they arrive.
  std::stable_sort(components.begin(), components.end(),
                   [](const ComponentInfo& a, const ComponentInfo& b) { return a.symbol_count > b.symbol_count; });
  if (components.size() > 20) components.resize(20);
  std::vector<ComponentDependency> deps = _prod_component_deps();
  if (deps.size() > 30) deps.resize(30);
  std::vector<std::string> lines{"## Components", ""};
  for (const ComponentInfo& c : components) {
    lines.push_back("- **" + c.name + "** (layer: " + c.layer + ", " + std::to_string(c.symbol_count) + " symbols)");
  }
  if (!deps.empty()) {
    lines.insert(lines.end(), {"", "## Dependencies", ""});
    for (const ComponentDependency& d : deps) {
      lines.push_back("- " + d.source + " \u2192 " + d.target + " (" + std::to_string(d.count) + ")");
    }
  }
  return kit::join(lines, "\n");
}

// ---- own symbols and deep treatment -------------------------------------------------------

namespace {

// Builds the JSON shape that the selection, snippet and callee steps below read by key. A symbol
// without an id gets a null sid, which those steps test for, while a missing signature, docstring
// or digest becomes an empty string.
Json symbol_record(const Symbol& symbol, const std::string& file) {
  Json record = Json::object();
  record["fqn"] = symbol.fqn();
  record["file"] = file;
  record["kind"] = symbol.kind();
  record["line"] = symbol.start_line();
  record["end_line"] = symbol.end_line();
  record["sid"] = symbol.id() ? Json(*symbol.id()) : Json(nullptr);
  record["signature"] = symbol.signature().value_or("");
  record["docstring"] = symbol.docstring().value_or("");
  record["body_digest"] = symbol.body_digest().value_or("");
  return record;
}

}  // namespace

namespace wiki_ground {
Json record_of(const Symbol& symbol, const std::string& file) { return symbol_record(symbol, file); }
}  // namespace wiki_ground

// The limit counts symbols over all paths together, not per file, so files early in the list can
// use it up and later ones are then never queried.
std::vector<Json> WikiGenerator::_symbols_for_files(const std::vector<std::string>& paths, long long limit) {
  std::vector<Json> out;
  for (const std::string& path : paths) {
    const std::string key = _norm(path);
    for (const Symbol& symbol : repository_.get_symbols_by_path(key, false)) {
      out.push_back(symbol_record(symbol, key));
      if (static_cast<long long>(out.size()) >= limit) return out;
    }
  }
  return out;
}

// Picks the functions and methods that deserve a full body and a callee list, and returns their
// qualified names. _attach_snippets and _attach_callees take such a set and match records by that
// name alone.
std::set<std::string> WikiGenerator::_select_deep_treatment(const std::vector<Json>& symbols) {
  const Json& hs = _hotspots();
  const std::map<std::string, double> pr = _file_pagerank();
  using Score = std::tuple<long long, double, double, long long, std::string>;
  std::vector<Score> scored;
  for (const Json& s : symbols) {
    const std::string kind =
        s.is_object() && s.contains("kind") && s["kind"].is_string() ? s["kind"].get<std::string>() : std::string();
    if (kind != "function" && kind != "method") continue;
    const bool has_sid = s.contains("sid") && !s["sid"].is_null();
    const long long size = int_of(s, "end_line") - int_of(s, "line");
    if (!has_sid || size <= 0) continue;
    long long fan_in = 0;
    // Failure to count callers is not fatal: the symbol stays in the running with a fan-in of 0
    // and is ranked on its other scores.
    try {
      if (std::optional<int64_t> sid = kit::json_to_int(s["sid"])) fan_in = repository_.get_incoming_edge_count(*sid);
    } catch (const std::exception&) {
      fan_in = 0;
    }
    const std::string file = _norm(str_of(s, "file"));
    double risk = 0.0;
    if (auto it = hs.find(file); it != hs.end() && it->is_object()) {
      if (auto r = it->find("risk_score"); r != it->end()) risk = kit::json_to_float(*r).value_or(0.0);
    }
    auto rank_it = pr.find(file);
    const double rank = rank_it == pr.end() ? 0.0 : rank_it->second;
    // The field order of the tuple is the ranking rule, since tuples compare from left to right:
    // callers first, then file rank, risk, size and name. A function with 5 callers beats one with
    // 4 however risky or long the latter is; risk matters only when fan-in and rank are equal.
    scored.emplace_back(fan_in, rank, risk, size, str_of(s, "fqn"));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Score& a, const Score& b) { return a > b; });
  std::set<std::string> out;
  for (size_t i = 0; i < scored.size() && i < _DEEP_TREATMENT_MAX; ++i) {
    if (!std::get<4>(scored[i]).empty()) out.insert(std::get<4>(scored[i]));
  }
  return out;
}

// Identity is the pair of file and qualified name, so the same name in two files is kept twice.
// The first record wins, and whatever a later duplicate carries is lost.
std::vector<Json> _dedupe_symbols(const std::vector<Json>& symbols) {
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<Json> out;
  for (const Json& s : symbols) {
    if (seen.insert({str_of(s, "file"), str_of(s, "fqn")}).second) out.push_back(s);
  }
  return out;
}

// ---- snippets and callees -----------------------------------------------------------------

std::optional<std::string> WikiGenerator::_read_body(const std::string& rel_path, long long start, long long end,
                                                     long long max_lines) {
  // Lines are 1-based and inclusive at both ends. A range that starts below 1 or ends before it
  // starts has no body.
  if (start < 1 || end < start) return std::nullopt;
  std::optional<std::string> bytes = wiki_ground::read_repo_bytes(repo_root_, rel_path, _WIKI_READ_CAP);
  if (!bytes) return std::nullopt;
  redact_key_blocks_in(*bytes);  // the body may start inside a key's block
  const std::string text = kit::universal_newlines(kit::decode_utf8_replace(*bytes));
  std::vector<std::string> lines = kit::splitlines(text, true);
  const long long s = start - 1;
  long long e = std::min<long long>(end, static_cast<long long>(lines.size()));
  if (e - s > max_lines) e = s + max_lines;
  std::string body;
  for (long long i = s; i < e; ++i) body += lines[static_cast<size_t>(i)];
  body = kit::rstrip(body);
  if (body.empty()) return std::nullopt;
  return body;
}

// Adds source text to the leading records in place, under a line budget shared by all of them. The
// position limit counts records that are skipped too, so the order of the list decides which
// symbols can get a snippet.
void WikiGenerator::_attach_snippets(std::vector<Json>& symbols, const std::set<std::string>& deep_fqns) {
  long long total = 0;
  for (size_t i = 0; i < symbols.size() && i < _OWN_SNIPPET_SYMBOLS; ++i) {
    Json& record = symbols[i];
    // A record that already has a snippet is left alone and its lines are not charged to the
    // total.
    if (!str_of(record, "snippet").empty() || total >= _OWN_SNIPPET_TOTAL) continue;
    const long long end = int_of(record, "end_line");
    const long long start = int_of(record, "line");
    if (end < start) continue;
    const bool full = deep_fqns.count(str_of(record, "fqn")) > 0;
    // The cap is the smaller of the symbol's own allowance and what remains of the total. With 10
    // lines left, even a deep symbol gets 10. It is at least 1 here, because an exhausted total
    // was skipped above, provided the allowances are positive.
    const long long cap = std::min(full ? _DEEP_BODY_LINES : _OWN_BOUNDED_LINES, _OWN_SNIPPET_TOTAL - total);
    std::optional<std::string> body = _read_body(str_of(record, "file"), start, end, cap);
    if (!body || body->empty()) continue;
    record["snippet"] = *body;
    // _read_body strips trailing whitespace, so the last line has no newline and the line count is
    // newlines plus one: "a\nb" counts as 2.
    total += static_cast<long long>(std::count(body->begin(), body->end(), '\n')) + 1;
  }
}

void WikiGenerator::_attach_callees(std::vector<Json>& symbols, const std::set<std::string>& deep_fqns) {
  for (Json& record : symbols) {
    if (!deep_fqns.count(str_of(record, "fqn")) || !record.contains("sid") || record["sid"].is_null()) continue;
    std::vector<std::pair<Symbol, Edge>> edges;
    try {
      // Both a failed query and a sid that is not an integer end up in the handler, which leaves
      // this record without callees and moves on to the next.
      edges = repository_.get_outgoing_edges(int_of(record, "sid"));
    } catch (const std::exception&) {
      continue;
    }
    std::vector<Symbol> targets;
    for (const auto& [target, edge] : edges) {
      // Only call edges to targets with a real id pass. The later lookup dereferences target.id()
      // without a check and relies on this filter.
      if (edge.kind() == "call" && target.id() && *target.id() != 0) targets.push_back(target);
      if (targets.size() == _MAX_CALLEES) break;
    }
    if (targets.empty()) continue;
    // One batch lookup resolves the paths of all targets instead of one query per callee. A target
    // with no known path is listed by its bare name, the others as, for example, "parse
    // [src/a.cpp:L12]".
    const std::map<int64_t, std::string> paths = repository_.get_file_paths_batch(targets);
    Json callees = Json::array();
    for (const Symbol& target : targets) {
      auto it = paths.find(*target.id());
      const std::string p = it == paths.end() ? std::string() : _norm(it->second);
      std::string entry = target.name();
      if (!p.empty()) entry += " [" + p + ":L" + std::to_string(target.start_line()) + "]";
      callees.push_back(std::move(entry));
    }
    record["callees"] = std::move(callees);
  }
}

// ---- change activity ----------------------------------------------------------------------

Json WikiGenerator::_read_hotspots() {
  Json out = Json::object();
  try {
    HotspotQuery query;
    query.since = "90d";
    query.branch = branch_;
    query.group_by = "file";
    query.limit = 50;
    const Json result = repository_.get_hotspots(repo_root_, query);
    if (result.is_object()) {
      for (const Json& entry : list_of(result, "hotspots")) {
        const std::string key = _norm(str_of(entry, "name"));
        if (!key.empty()) out[key] = entry;
      }
    }
  } catch (const std::exception&) {
    out = Json::object();
  }
  return out;
}

void WikiGenerator::_prefetch_hotspots() {
  // The walk reads nothing the pass writes, so it may run beside it.
  std::lock_guard<std::recursive_mutex> guard(db_lock_);
  // Does nothing when the value is cached or a walk is already pending, so repeated calls start
  // one walk at most until _drop_hotspots clears the state.
  if (hotspots_cache_ || hotspots_prefetch_.valid()) return;
  hotspots_prefetch_ = std::async(std::launch::async, [this] { return _read_hotspots(); });
}

void WikiGenerator::_drop_hotspots() {
  std::lock_guard<std::recursive_mutex> guard(db_lock_);
  // The background walk uses this object and its repository, so it has to finish before its state
  // is discarded. Clearing both the future and the cache lets the next pass read fresh data; it
  // also invalidates references handed out by _hotspots.
  if (hotspots_prefetch_.valid()) hotspots_prefetch_.wait();
  hotspots_prefetch_ = {};
  hotspots_cache_.reset();
}

const Json& WikiGenerator::_hotspots() {
  // One filler however many page threads ask; the filled value stays put
  // until the next pass starts, so the reference outlives the lock.
  std::lock_guard<std::recursive_mutex> guard(db_lock_);
  if (hotspots_cache_) return *hotspots_cache_;
  // Taking the result with get() leaves the future invalid, which is why it must go straight into
  // the cache. Without a prefetch the walk runs here, under the lock. An empty result after a
  // failure is cached too, so it is not retried within the pass.
  hotspots_cache_ = hotspots_prefetch_.valid() ? hotspots_prefetch_.get() : _read_hotspots();
  return *hotspots_cache_;
}

std::string WikiGenerator::_activity_block(const PagePlan& plan) {
  if (plan.level != "module" && plan.level != "project" && plan.level != "guide") return "";
  const Json& hs = _hotspots();
  if (hs.empty()) return "";
  std::vector<std::pair<std::string, Json>> rows;
  // A page with source files lists only those, in the plan's order, and the first 8 with recorded
  // activity are shown. A page without any gets the 8 riskiest files of the repository, where an
  // entry with no usable risk score counts as 0.
  if (!plan.source_files.empty()) {
    for (const std::string& path : plan.source_files) {
      const std::string key = _norm(path);
      if (auto it = hs.find(key); it != hs.end()) rows.emplace_back(key, *it);
    }
  } else {
    for (auto it = hs.begin(); it != hs.end(); ++it) rows.emplace_back(it.key(), it.value());
    auto risk = [](const Json& entry) {
      auto r = entry.is_object() ? entry.find("risk_score") : entry.end();
      return r == entry.end() ? 0.0 : kit::json_to_float(*r).value_or(0.0);
    };
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const auto& a, const auto& b) { return risk(a.second) > risk(b.second); });
    if (rows.size() > 8) rows.resize(8);
  }
  if (rows.empty()) return "";
  std::vector<std::string> lines{"## Recent activity (git, last 90d)"};
  for (size_t i = 0; i < rows.size() && i < 8; ++i) {
    const Json& e = rows[i].second;
    // A finished row reads like "- src/a.cpp: 12 commits, +340/-25 (risk 0.8)"; a figure the
    // record lacks prints as 0.
    lines.push_back("- " + rows[i].first + ": " + wiki_ground::number_text(e, "commits") + " commits, +" +
                    wiki_ground::number_text(e, "additions") + "/-" + wiki_ground::number_text(e, "deletions") +
                    " (risk " + wiki_ground::number_text(e, "risk_score") + ")");
  }
  return kit::join(lines, "\n") + "\n";
}

// ---- tests and cycles ---------------------------------------------------------------------

std::string WikiGenerator::_tests_block(const PagePlan& plan) {
  if (plan.source_files.empty() || (plan.level != "module" && plan.level != "examples" && plan.level != "flow"))
    return "";
  std::set<std::string> listed;
  std::vector<std::string> rows;
  // At most 6 source files are queried, and none after the tenth row. A failed query skips just
  // that file.
  for (size_t f = 0; f < plan.source_files.size() && f < 6 && rows.size() < 10; ++f) {
    Json result;
    try {
      result = repository_.get_tests_for(_norm(plan.source_files[f]));
    } catch (const std::exception&) {
      continue;
    }
    if (!result.is_object()) continue;
    for (const Json& test : list_of(result, "tests")) {
      // A malformed record is treated differently from a failed query: it throws out of this
      // method, since the call is outside the try above.
      if (!test.is_object()) throw std::invalid_argument("a test record is not a mapping");
      const std::string key = _norm(str_of(test, "path"));
      // One test file can cover several of the page's sources. It is listed once, with the names
      // recorded for the first source that brought it up.
      if (key.empty() || !listed.insert(key).second) continue;
      std::vector<std::string> names;
      const Json& imported = list_of(test, "imported_symbols");
      // Each name once: a test file's import of a name and its test's call
      // of it are two records.
      for (size_t i = 0; i < imported.size() && names.size() < 5; ++i) {
        const std::string name = str_of(imported[i], "name");
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      }
      std::string row = "- " + key;
      if (!names.empty()) row += " (exercises " + kit::join(names, ", ") + ")";
      rows.push_back(std::move(row));
      // Leaves only the inner loop; the row count in the outer loop's condition then ends the
      // search.
      if (rows.size() == 10) break;
    }
  }
  if (rows.empty()) return "";
  return "## Tests covering this code\n" + kit::join(rows, "\n") + "\n";
}

// Only two pages carry this block, and it shows at most 8 cycles. If the lookup fails the block is
// left out, but a cycle record that is not an object throws.
std::string WikiGenerator::_cycles_block(const PagePlan& plan) {
  if (plan.page_id != "architecture" && plan.page_id != "dependencies") return "";
  Json result;
  try {
    result = handle_find_circular_dependencies(repository_, "component");
  } catch (const std::exception&) {
    return "";
  }
  if (!result.is_object()) return "";
  const Json& cycles = list_of(result, "cycles");
  std::vector<std::string> rows;
  for (size_t i = 0; i < cycles.size() && i < 8; ++i) {
    if (!cycles[i].is_object()) throw std::invalid_argument("a cycle record is not a mapping");
    std::vector<std::string> nodes;
    for (const Json& node : list_of(cycles[i], "nodes"))
      nodes.push_back(node.is_string() ? node.get<std::string>() : kit::text_form(node));
    if (!nodes.empty()) rows.push_back("- " + kit::join(nodes, " -> "));
  }
  if (rows.empty()) return "";
  return "## Dependency cycles (component level)\n" + kit::join(rows, "\n") + "\n";
}

// ---- file dependency edges ----------------------------------------------------------------

const std::set<std::string>& _ANCHOR_LEVELS() {
  static const std::set<std::string> levels{"config", "errors", "flow", "module", "dependencies", "examples"};
  return levels;
}

// The returned vector is shared and constant. Both users copy it before they append their rows.
const std::vector<std::string>& WikiGenerator::_EDGE_BLOCK_HEADER() {
  static const std::vector<std::string> header{
      "## File-level dependencies (from the reference graph)", "",
      "Each edge carries how the indexer resolved it: `local`/`import`/`unique` are evidence-backed; `ambiguous` is "
      "a best guess among same-named symbols, so do not state it as fact. (`legacy` = indexed before provenance "
      "tracking.)",
      ""};
  return header;
}

namespace {

// (source, target) -> resolution -> weight, pairs and resolutions in order
// of first appearance; `at` finds a pair's position, since a widely used
// file brings thousands of pairs.
struct PairTable {
  using Entry = std::pair<std::pair<std::string, std::string>, std::vector<std::pair<std::string, long long>>>;
  std::vector<Entry> pairs;
  // Holds positions and not pointers, because growth of `pairs` may move its entries.
  std::map<std::pair<std::string, std::string>, size_t> at;
};

void add_edge(PairTable& table, const FileEdge& edge) {
  // The current size is the index the new pair will get, so the push_back must follow at once when
  // the key is fresh. For a known pair try_emplace changes nothing and slot points to the old
  // index. Edges a->b import 5 and a->b ambiguous 2 thus share one entry with two resolutions.
  auto [slot, fresh] = table.at.try_emplace({edge.source, edge.target}, table.pairs.size());
  if (fresh) table.pairs.push_back({slot->first, {}});
  auto& mix = table.pairs[slot->second].second;
  auto res = std::find_if(mix.begin(), mix.end(), [&](const auto& r) { return r.first == edge.resolution; });
  if (res == mix.end()) {
    mix.emplace_back(edge.resolution, edge.weight);
  } else {
    // A repeated source, target and resolution replaces the stored weight and does not add to it.
    // Callers are expected to pass one row per such triple.
    res->second = edge.weight;
  }
}

long long total_of(const PairTable::Entry& pair) {
  long long total = 0;
  for (const auto& r : pair.second) total += r.second;
  return total;
}

// The pairs heaviest first; equal totals keep their table order.
std::vector<const PairTable::Entry*> ranked(const PairTable& table) {
  std::vector<std::pair<long long, const PairTable::Entry*>> totals;
  totals.reserve(table.pairs.size());
  // Each total is computed once before sorting instead of in every comparison. The pointers handed
  // back lead into table.pairs, so the table must stay alive and unchanged while they are used.
  for (const auto& pair : table.pairs) totals.emplace_back(total_of(pair), &pair);
  std::stable_sort(totals.begin(), totals.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<const PairTable::Entry*> out;
  out.reserve(totals.size());
  for (const auto& [total, pair] : totals) out.push_back(pair);
  return out;
}

// Sorts a copy of the mix, leaving the table as it is. Weights of import 5 and ambiguous 2 give "7
// refs (5 import, 2 ambiguous)", the strongest resolution first.
std::string row_line(const PairTable::Entry& pair) {
  std::vector<std::pair<std::string, long long>> mix = pair.second;
  std::stable_sort(mix.begin(), mix.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> parts;
  for (const auto& [resolution, weight] : mix) parts.push_back(std::to_string(weight) + " " + resolution);
  return "- `" + pair.first.first + "` -> `" + pair.first.second + "` \u2014 " + std::to_string(total_of(pair)) +
         " refs (" + kit::join(parts, ", ") + ")";
}

std::vector<std::string> table_rows(const PairTable& table) {
  std::vector<std::string> lines;
  const auto order = ranked(table);
  for (size_t i = 0; i < order.size() && i < WikiGenerator::_MAX_EDGE_ROWS; ++i) lines.push_back(row_line(*order[i]));
  // The note counts the pairs that were cut, not their references: three pairs beyond the limit
  // give "...and 3 more".
  if (order.size() > WikiGenerator::_MAX_EDGE_ROWS)
    lines.push_back("- _...and " + std::to_string(order.size() - WikiGenerator::_MAX_EDGE_ROWS) + " more_");
  return lines;
}

}  // namespace

// The whole file graph for one build pass, loaded once and then only read by the pages. The
// position lists are valid only for this exact order of `rows`, so the rows must not be re-sorted
// or removed once indexed.
struct PassFileEdges {
  // Every production file pair and resolution, heaviest first, in the
  // query's total order (weight, source, target, resolution).
  std::vector<FileEdge> rows;
  // Per stored path, the ascending positions in `rows` of the rows that
  // start or end at that file.
  std::unordered_map<std::string, std::vector<uint32_t>> rows_of_file;
};

void WikiGenerator::_load_pass_file_edges() {
  auto edges = std::make_shared<PassFileEdges>();
  try {
    edges->rows = file_dependency_edges(repository_);
  } catch (const std::exception&) {
    // Each page then asks the store for its own rows, as without a load.
    file_edges_cache_.reset();
    return;
  }
  for (uint32_t i = 0; i < edges->rows.size(); ++i) {
    const FileEdge& edge = edges->rows[i];
    // Edges within one file never reach the list, so a row is listed once
    // under each of its two files.
    edges->rows_of_file[edge.source].push_back(i);
    edges->rows_of_file[edge.target].push_back(i);
  }
  // Published only when the index is complete, so a page finds either a full graph or none at all.
  file_edges_cache_ = std::move(edges);
}

void WikiGenerator::_drop_pass_file_edges() { file_edges_cache_.reset(); }

namespace {

// The rows of the pass's graph that the per-page query would return: those
// touching a scope file, or the 60 heaviest for an empty scope, in the
// graph's order (which is the query's order).
std::vector<FileEdge> rows_for_scope(const PassFileEdges& graph, const std::vector<std::string>& scope) {
  if (scope.empty()) {
    const size_t n = std::min<size_t>(graph.rows.size(), 60);
    return {graph.rows.begin(), graph.rows.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  std::vector<uint32_t> positions;
  // The set removes repeated scope paths, so each file's list of positions is taken once.
  for (const std::string& path : std::set<std::string>(scope.begin(), scope.end())) {
    if (auto it = graph.rows_of_file.find(path); it != graph.rows_of_file.end())
      positions.insert(positions.end(), it->second.begin(), it->second.end());
  }
  // An edge between two scope files is found under both, so positions 0, 3 and 3, 5 merge to 0, 3,
  // 5. Sorting is needed for unique to see the duplicates, and since positions follow weight, it
  // also restores the heaviest-first order.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<FileEdge> out;
  out.reserve(positions.size());
  for (uint32_t i : positions) out.push_back(graph.rows[i]);
  return out;
}

}  // namespace

// Groups the edges that touch the page's files into what they depend on and what depends on them.
// Only the architecture page may have an empty scope, and it then gets the heaviest edges of the
// whole repository.
std::string WikiGenerator::_dependency_edges_block(const PagePlan& plan) {
  std::vector<std::string> scope;
  for (const std::string& path : plan.source_files) scope.push_back(_norm(path));
  const bool architecture = plan.page_id == "architecture";
  if (!architecture && (scope.empty() || !_ANCHOR_LEVELS().count(plan.level))) return "";
  std::vector<FileEdge> edges;
  if (file_edges_cache_) {
    // A build pass grouped the whole graph once; a page with a wide scope
    // (a file every package refers to) would otherwise group most of it.
    edges = rows_for_scope(*file_edges_cache_, scope);
  } else {
    try {
      FileEdgeQuery query;
      // The query mirrors rows_for_scope: 60 rows for an empty scope, otherwise the rows of the
      // scope's files. The two must stay in step, or a page would change with the presence of the
      // cache.
      if (scope.empty()) {
        query.limit = 60;
      } else {
        query.paths = scope;
      }
      edges = file_dependency_edges(repository_, query);
    } catch (const std::exception&) {
      return "";
    }
  }
  if (edges.empty()) return "";
  if (scope.empty()) return _global_edges_block(edges);
  const std::set<std::string> in_scope(scope.begin(), scope.end());
  PairTable outgoing, incoming;
  for (const FileEdge& edge : edges) {
    const bool from_page = in_scope.count(edge.source) > 0;
    // Edges inside the page say nothing about its surroundings. With a scope of a and b, a->b is
    // dropped, a->c is outgoing and d->a is incoming. Every row touches the scope, so one that
    // does not start on the page must end there.
    if (from_page && in_scope.count(edge.target)) continue;
    add_edge(from_page ? outgoing : incoming, edge);
  }
  const std::vector<std::string> out_lines = table_rows(outgoing);
  const std::vector<std::string> in_lines = table_rows(incoming);
  if (out_lines.empty() && in_lines.empty()) return "";
  std::vector<std::string> lines = _EDGE_BLOCK_HEADER();
  if (!out_lines.empty()) {
    lines.push_back("### This page's files depend on");
    lines.insert(lines.end(), out_lines.begin(), out_lines.end());
    lines.push_back("");
  }
  if (!in_lines.empty()) {
    lines.push_back("### Depended on by");
    lines.insert(lines.end(), in_lines.begin(), in_lines.end());
    lines.push_back("");
  }
  return kit::join(lines, "\n") + "\n";
}

// Rows arrive one per resolution, so several can fold into one pair, and the ranking is redone on
// the combined totals. There is no closing count of what was cut, as in table_rows, because the
// edges passed in are already a limited selection.
std::string WikiGenerator::_global_edges_block(const std::vector<FileEdge>& edges) {
  PairTable table;
  for (const FileEdge& edge : edges) add_edge(table, edge);
  const auto order = ranked(table);
  if (order.empty()) return "";
  std::vector<std::string> lines = _EDGE_BLOCK_HEADER();
  lines.push_back("### Heaviest edges in the repo");
  for (size_t i = 0; i < order.size() && i < _MAX_EDGE_ROWS; ++i) lines.push_back(row_line(*order[i]));
  lines.push_back("");
  return kit::join(lines, "\n") + "\n";
}

}  // namespace zn
