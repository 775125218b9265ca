// Callers, type hierarchies, file imports and the file listing.
//
// The transitive callers and the type hierarchy are the expensive questions
// (recursive SQL, two statements per expanded node); their whole results are
// kept in the repository's query cache under readable keys, "callers:..." and
// "hierarchy:...", as shared immutable values.
#include <algorithm>
#include <functional>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kit/text.hpp"
#include "storage/repository/detail.hpp"
#include "storage/repository/navigation.hpp"
#include "utils/langsieve.hpp"
#include "utils/pathsieve.hpp"

namespace zn {

using namespace repository_detail;

namespace {

constexpr int64_t MAX_CALLER_DEPTH = 5;
constexpr int64_t MAX_CALLER_LIMIT = 200;

// From this many incoming call edges (or reached callers) on, the callers
// are ordered from the symbol placement instead of by joining every one of
// them with its symbol and file rows: the join costs two row look-ups per
// edge, the busiest targets have ten thousand edges and more.
constexpr size_t PLACED_CALLERS_MIN = 1000;

constexpr const char* CALLER_DETAIL_SELECT =
    "SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, f.path FROM symbols s "
    "JOIN files f ON s.file_id = f.id WHERE s.id IN (";

std::string source_language_filter() { return " AND f.language IN (" + placeholders(SOURCE_LANGUAGES.size()) + ")"; }

// The call chain towards the target as rows (caller, distance): the callers
// at distance k are the sources of the call edges into those at distance
// k - 1. Written out level by level, each level a distinct set, so a caller
// reached along many paths is looked up once per level instead of once per
// path (the recursive form walks one row per call path, and SQLite runs its
// step once per row); the distinct callers with their smallest distance,
// which is all that is read from the chain, come out the same.
std::string caller_chain(int64_t depth) {
  std::string sql =
      "WITH l1(id) AS MATERIALIZED (SELECT e.source_id FROM edges e WHERE e.target_id = ? AND "
      "e.kind = 'call')";
  for (int64_t level = 2; level <= depth; ++level) {
    sql += fmt::format(
        ", l{}(id) AS MATERIALIZED (SELECT DISTINCT e.source_id FROM edges e WHERE e.kind = 'call' AND "
        "e.target_id IN (SELECT id FROM l{}))",
        level, level - 1);
  }
  sql += ", caller_chain(symbol_id, depth) AS (SELECT id, 1 FROM l1";
  for (int64_t level = 2; level <= depth; ++level)
    sql += fmt::format(" UNION ALL SELECT id, {} FROM l{}", level, level);
  return sql + ") ";
}

// The same chain for a depth beyond what get_callers allows (reached only
// by calling _get_callers_uncached directly): the recursive form, with UNION
// so that a (caller, distance) row is expanded once.
constexpr const char* RECURSIVE_CALLER_CHAIN =
    "WITH RECURSIVE caller_chain(symbol_id, depth) AS ("
    "SELECT e.source_id, 1 FROM edges e WHERE e.target_id = ? AND e.kind = 'call' "
    "UNION "
    "SELECT e.source_id, cc.depth + 1 FROM edges e JOIN caller_chain cc ON e.target_id = cc.symbol_id "
    "WHERE e.kind = 'call' AND cc.depth < ?) ";

constexpr const char* DIRECT_CALLER_SOURCES =
    "SELECT source_id FROM edges WHERE target_id = ? AND kind = 'call' ORDER BY source_id";

// A caller row: id, file_id, name, kind, fqn, line, file, then the depth.
kit::Json caller_entry(const ResultRow& row, int64_t depth) {
  kit::Json entry = kit::Json::object();
  entry["id"] = as_int(row[0]);
  entry["file_id"] = as_int(row[1]);
  entry["name"] = as_text(row[2]);
  entry["kind"] = as_text(row[3]);
  entry["fqn"] = as_text(row[4]);
  entry["line"] = as_int(row[5]);
  entry["file"] = as_text(row[6]);
  entry["depth"] = depth;
  return entry;
}

kit::Json caller_entry(const ResultRow& row) { return caller_entry(row, as_int(row[7])); }

kit::Json empty_level() {
  kit::Json level = kit::Json::object();
  level["items"] = kit::Json::array();
  level["total_count"] = 0;
  level["has_more"] = false;
  return level;
}

// Text after replacing every occurrence of `from` (non-empty) by `to`.
std::string replace_every(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

// ---- callers -------------------------------------------------------------------------------

CallerPage Navigation::get_callers(const CallerRequest& request) {
  CallerRequest clamped = request;
  clamped.depth = std::max<int64_t>(1, std::min(request.depth, MAX_CALLER_DEPTH));
  clamped.limit = std::max<int64_t>(1, std::min(request.limit, MAX_CALLER_LIMIT));
  if (clamped.depth == 1) return _get_callers_uncached(clamped);

  const std::string key = fmt::format("callers:{}:{}:{}:{}:{}", clamped.symbol_id, clamped.depth, clamped.limit,
                                      clamped.offset, clamped.source_only ? "True" : "False");
  using Cached = std::shared_ptr<const CallerPage>;
  if (auto hit = cache_.get_as<Cached>(key); hit && *hit) return **hit;
  auto result = std::make_shared<const CallerPage>(_get_callers_uncached(clamped));
  cache_.set(key, Cached(result));
  return *result;
}

// ---- the call graph ------------------------------------------------------------------------

struct Navigation::CallGraph {
  Database::ChangeMark mark;
  // The targets of call edges, ascending; the sources of the calls into
  // targets[k] are sources[start[k] .. start[k + 1]), ascending.
  std::vector<int64_t> targets;
  std::vector<uint32_t> start;
  std::vector<int64_t> sources;

  template <typename F>
  void for_each_caller(int64_t target, F&& visit) const {
    auto it = std::lower_bound(targets.begin(), targets.end(), target);
    if (it == targets.end() || *it != target) return;
    const auto k = static_cast<size_t>(it - targets.begin());
    for (uint32_t i = start[k]; i < start[k + 1]; ++i) visit(sources[i]);
  }

  // The callers within `depth` call edges of a target whose direct callers
  // are `first_level`, each with its smallest distance, by id: the same rows
  // as the chain statements, found breadth first, each caller's edges read
  // once however many paths reach it.
  std::vector<std::pair<int64_t, int64_t>> callers_within(const std::vector<int64_t>& first_level,
                                                          int64_t depth) const {
    std::unordered_map<int64_t, int64_t> distance;
    distance.reserve(first_level.size() * 2);
    std::vector<int64_t> frontier;
    for (int64_t id : first_level) {
      if (distance.emplace(id, 1).second) frontier.push_back(id);
    }
    std::vector<int64_t> next;
    for (int64_t level = 2; level <= depth && !frontier.empty(); ++level) {
      next.clear();
      for (int64_t id : frontier) {
        for_each_caller(id, [&](int64_t caller) {
          if (distance.emplace(caller, level).second) next.push_back(caller);
        });
      }
      frontier.swap(next);
    }
    std::vector<std::pair<int64_t, int64_t>> chain(distance.begin(), distance.end());
    std::sort(chain.begin(), chain.end());
    return chain;
  }
};

std::shared_ptr<const Navigation::CallGraph> Navigation::call_graph(Transaction& tx) {
  const Database::ChangeMark mark = tx.database().change_mark();
  {
    std::lock_guard lock(catalogue_mutex_);
    if (call_graph_ && call_graph_->mark == mark) return call_graph_;
  }
  auto fresh = std::make_shared<CallGraph>();
  fresh->mark = mark;
  // A full pass over the covering index (target, kind, source), which
  // yields the calls by target, each target's sources ascending.
  std::vector<std::pair<int64_t, int64_t>> calls;  // target, source
  tx.scan("SELECT target_id, source_id FROM edges WHERE kind = 'call'", {},
          [&](const Row& row) { calls.emplace_back(as_int(row[0]), as_int(row[1])); });
  if (!std::is_sorted(calls.begin(), calls.end())) std::sort(calls.begin(), calls.end());
  fresh->sources.reserve(calls.size());
  for (const auto& [target, source] : calls) {
    if (fresh->targets.empty() || fresh->targets.back() != target) {
      fresh->targets.push_back(target);
      fresh->start.push_back(static_cast<uint32_t>(fresh->sources.size()));
    }
    fresh->sources.push_back(source);
  }
  fresh->start.push_back(static_cast<uint32_t>(fresh->sources.size()));
  std::lock_guard lock(catalogue_mutex_);
  call_graph_ = fresh;
  return fresh;
}

// ---- the symbol placement -------------------------------------------------------------------

std::shared_ptr<const Navigation::SymbolPlacement> Navigation::symbol_placement(Transaction& tx) {
  std::string state = current_state(tx);
  {
    std::lock_guard lock(catalogue_mutex_);
    if (placement_ && placement_->state == state) return placement_;
  }
  auto fresh = std::make_shared<SymbolPlacement>();
  fresh->state = std::move(state);
  // Files in path order: a file's rank stands for its path in every
  // ordering by path (BINARY collation, byte order; paths are unique).
  struct FileSpot {
    uint32_t rank;
    bool source;
  };
  std::unordered_map<int64_t, FileSpot> files;
  uint32_t rank = 0;
  tx.scan("SELECT id, language FROM files ORDER BY path", {}, [&](const Row& row) {
    const auto* language = std::get_if<std::string>(&row[1]);
    files.emplace(as_int(row[0]), FileSpot{rank++, language != nullptr && is_source_language(*language)});
  });
  fresh->spots.reserve(static_cast<size_t>(first_count(tx.fetchone("SELECT COUNT(*) FROM symbols"))));
  tx.scan("SELECT id, file_id, start_line FROM symbols", {}, [&](const Row& row) {
    auto file = files.find(as_int(row[1]));
    if (file == files.end()) return;
    fresh->spots.emplace(as_int(row[0]), SymbolPlacement::Spot{file->second.rank, file->second.source, as_int(row[2])});
  });
  std::lock_guard lock(catalogue_mutex_);
  placement_ = fresh;
  return fresh;
}

void Navigation::prewarm() {
  // On a large index the scans take a good part of a second; read beside,
  // they leave the connection to the tool calls meanwhile (the first status
  // after a pass among them). The placement and the catalogue are kept by
  // the state of the rows they were read from, which every connection to the
  // file reads alike; the call graph is kept by this connection's mark.
  Database::ChangeMark before;
  std::shared_ptr<const CallGraph> graph;
  const std::optional<bool> current = read_beside(db_, before, [&](Transaction& tx) {
    symbol_placement(tx);
    symbol_catalogue(tx);
    {
      std::lock_guard lock(catalogue_mutex_);
      if (call_graph_ && call_graph_->mark == before) return;
    }
    graph = call_graph(tx);
  });
  if (!current) {
    auto tx = db_.read_transaction();
    symbol_placement(tx);
    symbol_catalogue(tx);
    call_graph(tx);
    tx.commit();
    return;
  }
  if (!*current || !graph) return;
  auto stamped = std::make_shared<CallGraph>(*graph);
  stamped->mark = before;
  std::lock_guard lock(catalogue_mutex_);
  call_graph_ = std::move(stamped);
}

// The direct callers of a busy target: the sources of its call edges
// (`sources`, ascending, as the covering index yields them) ordered by the
// placement, then the full rows of the page only. The same rows, count and
// order as the statements: by path and start line, ties in the order the
// statement reads the edges (by source id).
CallerPage Navigation::placed_direct_callers(Transaction& tx, const CallerRequest& request,
                                             const std::vector<int64_t>& sources) {
  const auto& [symbol_id, depth, limit, offset, source_only] = request;
  auto placement = symbol_placement(tx);
  struct Hit {
    uint32_t rank;
    int64_t line;
    int64_t id;
  };
  auto before = [](const Hit& a, const Hit& b) {
    return std::tie(a.rank, a.line, a.id) < std::tie(b.rank, b.line, b.id);
  };
  // LIMIT limit + 1 OFFSET offset, as SQLite reads them: a negative offset
  // counts as none, a negative limit as no limit.
  const int64_t skip = std::clamp<int64_t>(offset, 0, INT32_MAX);
  const int64_t window = limit + 1 >= 0 ? std::min<int64_t>(limit + 1, INT32_MAX) : INT32_MAX;
  SmallestN<Hit, decltype(before)> first(static_cast<size_t>(skip + window), before);
  int64_t distinct = 0;
  int64_t previous = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    const SymbolPlacement::Spot* spot = placement->find(sources[i]);
    if (spot == nullptr || (source_only && !spot->source)) continue;
    if (distinct == 0 || previous != sources[i]) ++distinct;
    previous = sources[i];
    first.offer(Hit{spot->file_rank, spot->line, sources[i]});
  }
  const std::vector<Hit> hits = std::move(first).sorted();
  CallerPage page;
  page.total_count = distinct;
  const auto begin = std::min(static_cast<size_t>(skip), hits.size());
  const size_t wanted = hits.size() - begin;
  page.truncated = static_cast<int64_t>(wanted) > limit;
  const size_t keep = std::min(wanted, static_cast<size_t>(std::max<int64_t>(limit, 0)));
  std::vector<int64_t> ids;
  ids.reserve(keep);
  for (size_t i = begin; i < begin + keep; ++i) ids.push_back(hits[i].id);
  std::unordered_map<int64_t, ResultRow> details;
  for_each_chunk(ids, [&](size_t first, size_t last) {
    Params chunk(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.begin() + static_cast<std::ptrdiff_t>(last));
    for (auto& row : tx.fetchall(std::string(CALLER_DETAIL_SELECT) + placeholders(chunk.size()) + ")", chunk)) {
      const int64_t id = as_int(row[0]);
      details.emplace(id, std::move(row));
    }
  });
  page.callers.reserve(keep);
  for (int64_t id : ids) page.callers.push_back(caller_entry(details.at(id), 1));
  return page;
}

CallerPage Navigation::_get_callers_uncached(const CallerRequest& request) {
  if (request.depth != 1) return transitive_callers(request);
  const auto& [symbol_id, depth, limit, offset, source_only] = request;
  {
    // The sources alone come from the covering index at little cost; only a
    // busy target is worth the placement.
    auto tx = db_.read_transaction();
    std::vector<int64_t> sources;
    tx.scan(DIRECT_CALLER_SOURCES, {symbol_id}, [&](const Row& row) { sources.push_back(as_int(row[0])); });
    if (sources.size() >= PLACED_CALLERS_MIN) {
      CallerPage page = placed_direct_callers(tx, request, sources);
      tx.commit();
      return page;
    }
    tx.commit();
  }
  std::string filter;
  Params languages;
  if (source_only) {
    filter = source_language_filter();
    append_languages(languages);
  }

  const std::string body =
      " FROM edges e JOIN symbols s ON e.source_id = s.id JOIN files f ON s.file_id = f.id "
      "WHERE e.target_id = ? AND e.kind = 'call'" +
      filter;
  Params params{symbol_id};
  params.insert(params.end(), languages.begin(), languages.end());
  CallerPage page;
  page.total_count = first_count(db_.fetchone("SELECT COUNT(DISTINCT e.source_id)" + body, params));
  params.emplace_back(limit + 1);
  params.emplace_back(offset);
  auto rows = db_.fetchall(
      "SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, f.path as file_path, "
      "1 as depth" +
          body + " ORDER BY f.path, s.start_line LIMIT ? OFFSET ?",
      params);
  page.truncated = static_cast<int64_t>(rows.size()) > limit;
  size_t keep = std::min(rows.size(), static_cast<size_t>(std::max<int64_t>(limit, 0)));
  page.callers.reserve(keep);
  for (size_t i = 0; i < keep; ++i) page.callers.push_back(caller_entry(rows[i]));
  return page;
}

// Transitive callers in two reads of one snapshot: every reached caller that
// passes the language filter, narrow (id, distance, path, line), which gives
// the count and the order; then the full rows of the page only.
CallerPage Navigation::transitive_callers(const CallerRequest& request) {
  const auto& [symbol_id, depth, limit, offset, source_only] = request;
  Params params{symbol_id};
  std::string sql;
  if (depth <= MAX_CALLER_DEPTH) {
    sql = caller_chain(std::max<int64_t>(depth, 1));
  } else {
    sql = RECURSIVE_CALLER_CHAIN;
    params.emplace_back(depth);
  }
  sql += "SELECT symbol_id, MIN(depth) FROM caller_chain GROUP BY symbol_id ORDER BY symbol_id";

  auto tx = db_.read_transaction();
  std::vector<int64_t> first_level;
  tx.scan(DIRECT_CALLER_SOURCES, {symbol_id}, [&](const Row& row) { first_level.push_back(as_int(row[0])); });
  std::vector<std::pair<int64_t, int64_t>> chain;  // id, smallest distance; by id
  if (first_level.size() >= PLACED_CALLERS_MIN) {
    chain = call_graph(tx)->callers_within(first_level, depth);
  } else {
    tx.scan(sql, params, [&](const Row& row) { chain.emplace_back(as_int(row[0]), as_int(row[1])); });
  }

  // Every reached caller that has its symbol and file rows and passes the
  // language filter counts; ordered by distance, path (byte order, as
  // SQLite's default collation) and line, the id settling the ties the
  // statement left open. Only the callers up to the end of the page are
  // kept in order.
  CallerPage page;
  const int64_t skip = std::clamp<int64_t>(offset, 0, INT32_MAX);  // a negative offset counts as none
  const auto window = static_cast<size_t>(skip + std::clamp<int64_t>(limit, 0, INT32_MAX));
  std::vector<std::pair<int64_t, int64_t>> ordered;  // id, distance
  if (chain.size() >= PLACED_CALLERS_MIN) {
    // Placed in memory: the join with symbols and files costs two row
    // look-ups per caller.
    struct Placed {
      int64_t depth;
      uint32_t rank;
      int64_t line;
      int64_t id;
    };
    auto before = [](const Placed& a, const Placed& b) {
      return std::tie(a.depth, a.rank, a.line, a.id) < std::tie(b.depth, b.rank, b.line, b.id);
    };
    SmallestN<Placed, decltype(before)> first(window, before);
    auto placement = symbol_placement(tx);
    for (const auto& [id, distance] : chain) {
      const SymbolPlacement::Spot* spot = placement->find(id);
      if (spot == nullptr || (source_only && !spot->source)) continue;
      ++page.total_count;
      first.offer(Placed{distance, spot->file_rank, spot->line, id});
    }
    for (const Placed& placed : std::move(first).sorted()) ordered.emplace_back(placed.id, placed.depth);
  } else {
    struct Joined {
      int64_t depth;
      std::string path;
      int64_t line;
      int64_t id;
    };
    std::vector<Joined> reached;
    std::unordered_map<int64_t, int64_t> distance_of(chain.begin(), chain.end());
    std::vector<int64_t> ids;
    ids.reserve(chain.size());
    for (const auto& entry : chain) ids.push_back(entry.first);
    for_each_chunk(ids, [&](size_t first, size_t last) {
      Params chunk(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.begin() + static_cast<std::ptrdiff_t>(last));
      std::string query =
          "SELECT s.id, f.path, s.start_line FROM symbols s JOIN files f ON s.file_id = f.id WHERE s.id IN (" +
          placeholders(chunk.size()) + ")";
      // The request's member, not its binding: clang 14 (the fuzzers'
      // compiler) cannot capture a structured binding.
      if (request.source_only) {
        query += source_language_filter();
        append_languages(chunk);
      }
      for (const auto& row : tx.fetchall(query, chunk)) {
        const int64_t id = as_int(row[0]);
        reached.push_back(Joined{distance_of.at(id), as_text(row[1]), as_int(row[2]), id});
      }
    });
    std::sort(reached.begin(), reached.end(), [](const Joined& a, const Joined& b) {
      return std::tie(a.depth, a.path, a.line, a.id) < std::tie(b.depth, b.path, b.line, b.id);
    });
    page.total_count = static_cast<int64_t>(reached.size());
    for (size_t i = 0; i < reached.size() && i < window; ++i) ordered.emplace_back(reached[i].id, reached[i].depth);
  }

  const auto begin = static_cast<size_t>(std::min(skip, page.total_count));
  const size_t available = static_cast<size_t>(page.total_count) - begin;
  page.truncated = static_cast<int64_t>(available) > limit;
  const size_t keep = std::min(available, static_cast<size_t>(std::max<int64_t>(limit, 0)));
  if (keep == 0) {
    tx.commit();
    return page;
  }
  Params ids;
  for (size_t i = begin; i < begin + keep; ++i) ids.emplace_back(ordered[i].first);
  std::unordered_map<int64_t, ResultRow> details;
  for_each_chunk(ids, [&](size_t first, size_t last) {
    Params chunk(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.begin() + static_cast<std::ptrdiff_t>(last));
    for (auto& row : tx.fetchall(std::string(CALLER_DETAIL_SELECT) + placeholders(chunk.size()) + ")", chunk)) {
      const int64_t id = as_int(row[0]);
      details.emplace(id, std::move(row));
    }
  });
  tx.commit();
  page.callers.reserve(keep);
  for (size_t i = begin; i < begin + keep; ++i) {
    page.callers.push_back(caller_entry(details.at(ordered[i].first), ordered[i].second));
  }
  return page;
}

// ---- type hierarchy ------------------------------------------------------------------------

kit::Json Navigation::get_type_hierarchy(const TypeHierarchyRequest& request) {
  const auto& [fqn, direction, depth, limit, offset] = request;
  const std::string key = fmt::format("hierarchy:{}:{}:{}:{}:{}", fqn, direction, depth, limit, offset);
  using Cached = std::shared_ptr<const kit::Json>;
  if (auto hit = cache_.get_as<Cached>(key); hit && *hit) return **hit;
  auto result = std::make_shared<const kit::Json>(_get_type_hierarchy_uncached(request));
  cache_.set(key, Cached(result));
  return *result;
}

kit::Json Navigation::_get_type_hierarchy_uncached(const TypeHierarchyRequest& request) {
  const auto& [fqn, direction, depth, limit, offset] = request;
  auto symbol = store_.get_symbol_by_fqn(fqn);
  if (!symbol || !symbol->id()) {
    kit::Json missing = kit::Json::object();
    missing["error"] = "Symbol not found: " + fqn;
    missing["ancestors"] = kit::Json::array();
    missing["descendants"] = kit::Json::array();
    return missing;
  }
  kit::Json result = kit::Json::object();
  result["fqn"] = fqn;
  result["name"] = symbol->name();
  result["kind"] = symbol->kind();
  result["ancestors"] = kit::Json::array();
  result["descendants"] = kit::Json::array();
  result["offset"] = offset;
  if (direction == "ancestors" || direction == "both") {
    kit::Json level = _get_type_ancestors(*symbol->id(), depth, limit, offset, 0);
    result["ancestors"] = std::move(level["items"]);
    result["ancestors_total_count"] = level["total_count"];
    result["ancestors_has_more"] = level["has_more"];
    result["ancestors_offset"] = offset;
    // The bases its declaration names that the index holds no type of (the
    // language's own, a library's, a file not indexed): named as written,
    // not left out without a word.
    kit::Json unresolved = kit::Json::array();
    for (const auto& row : db_.fetchall(
             "SELECT DISTINCT target_name, kind FROM pending_references WHERE source_symbol_id = ? AND "
             "(kind = 'extends' OR kind = 'implements' OR kind LIKE 'extends %' OR kind LIKE 'implements %') "
             "ORDER BY line, target_name",
             {*symbol->id()})) {
      const std::string stored = as_text(row[1]);
      const size_t space = stored.find(' ');
      const std::string scope = space == std::string::npos ? std::string() : stored.substr(space + 1);
      std::string written = as_text(row[0]);
      // A qualifier as written (not the file's own scopes, "." or "^").
      if (!scope.empty() && scope[0] != '.' && scope[0] != '^') written = scope + "." + written;
      unresolved.push_back(kit::Json{{"name", std::move(written)}, {"kind", stored.substr(0, space)}});
    }
    if (!unresolved.empty()) {
      result["unresolved_ancestors"] = std::move(unresolved);
      result["unresolved_note"] =
          "Bases the declaration names that no indexed type matches: defined outside the repository (the language's "
          "own, a library's) or in files the index does not hold.";
    }
  }
  if (direction == "descendants" || direction == "both") {
    kit::Json level = _get_type_descendants(*symbol->id(), depth, limit, offset, 0);
    result["descendants"] = std::move(level["items"]);
    result["descendants_total_count"] = level["total_count"];
    result["descendants_has_more"] = level["has_more"];
    result["descendants_offset"] = offset;
  }
  return result;
}

namespace {

struct HierarchyWalk {
  const char* count_sql;
  const char* page_sql;
  const char* list_key;   // "ancestors" / "descendants"
  const char* count_key;  // "..._total_count"
  const char* more_key;   // "..._has_more"
};

// The hierarchy is made of inheritance alone: the "extends" and "implements"
// edges that the bases written in type declarations become. Any other edge
// to a type (a field of its type, a call of its constructor, a type
// argument) makes no parent or child. A type that extends and implements
// one other type (an edge of each kind) is listed once. The symbols that
// declare bases are types: classes, interfaces, enums and the named types of
// the languages that call them so.
constexpr HierarchyWalk ANCESTOR_WALK{
    "SELECT COUNT(DISTINCT t.id) FROM edges e JOIN symbols t ON e.target_id = t.id "
    "WHERE e.source_id = ? AND e.kind IN ('extends', 'implements')",
    "SELECT DISTINCT t.id, t.name, t.kind, t.fqn, f.path FROM edges e JOIN symbols t ON e.target_id = t.id "
    "JOIN files f ON t.file_id = f.id WHERE e.source_id = ? AND e.kind IN ('extends', 'implements') "
    "ORDER BY t.name LIMIT ? OFFSET ?",
    "ancestors", "ancestors_total_count", "ancestors_has_more"};

constexpr HierarchyWalk DESCENDANT_WALK{
    "SELECT COUNT(DISTINCT s.id) FROM edges e JOIN symbols s ON e.source_id = s.id "
    "WHERE e.target_id = ? AND e.kind IN ('extends', 'implements') "
    "AND s.kind IN ('class', 'interface', 'enum', 'type')",
    "SELECT DISTINCT s.id, s.name, s.kind, s.fqn, f.path FROM edges e JOIN symbols s ON e.source_id = s.id "
    "JOIN files f ON s.file_id = f.id WHERE e.target_id = ? AND e.kind IN ('extends', 'implements') "
    "AND s.kind IN ('class', 'interface', 'enum', 'type') ORDER BY s.name LIMIT ? OFFSET ?",
    "descendants", "descendants_total_count", "descendants_has_more"};

// A node reached by the walk, before it becomes JSON. Nodes live in one
// vector in the order they were listed, which is breadth first; links are
// indices into it.
struct WalkNode {
  int64_t id = 0;
  std::string name, kind, fqn, file;
  int64_t depth = 0;             // its listing depth; the start node's is current_depth
  std::vector<size_t> children;  // its own next level, when expanded
  int64_t total = 0;             // that level's count over all pages
  bool has_more = false;         // that level was cut (by `limit` or by the node budget)
};

// The walk in one direction from `symbol_id`. There is no visited set: a
// type reached along several branches is listed in each, and a cycle
// repeats until the depth bound. What bounds the work on such a graph is the
// node budget: levels are filled breadth first, every level a node at most
// `limit` (the first one after `offset`), until TYPE_HIERARCHY_MAX_NODES
// nodes are listed; a level cut short by the budget shows it the way a level
// cut by `limit` does, with its has-more flag. Every expanded node costs a
// count and a page statement, so one walk runs at most two statements per
// listed node, and two for the start.
kit::Json walk_levels(Database& db, const HierarchyWalk& walk, int64_t symbol_id, int64_t depth, int64_t limit,
                      int64_t offset, int64_t current_depth) {
  if (current_depth >= depth) return empty_level();
  std::vector<WalkNode> nodes(1);
  nodes[0].id = symbol_id;
  nodes[0].depth = current_depth;
  int64_t budget = TYPE_HIERARCHY_MAX_NODES;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].depth >= depth) continue;
    const int64_t level_offset = i == 0 ? offset : 0;
    const int64_t total = first_count(db.fetchone(walk.count_sql, {nodes[i].id}));
    // A negative limit is none in SQL; the budget still holds.
    const int64_t room = limit < 0 ? budget : std::min(limit, budget);
    std::vector<ResultRow> rows;
    if (room > 0 && total > level_offset) rows = db.fetchall(walk.page_sql, {nodes[i].id, room, level_offset});
    nodes[i].total = total;
    nodes[i].has_more = level_offset + static_cast<int64_t>(rows.size()) < total;
    for (const auto& row : rows) {
      WalkNode child;
      child.id = as_int(row[0]);
      child.name = as_text(row[1]);
      child.kind = as_text(row[2]);
      child.fqn = as_text(row[3]);
      child.file = as_text(row[4]);
      child.depth = nodes[i].depth + 1;
      nodes[i].children.push_back(nodes.size());
      nodes.push_back(std::move(child));
    }
    budget -= static_cast<int64_t>(rows.size());
  }

  // The nested form: each node's next level under the walk's keys, with its
  // count and more-flag when it was expanded; nodes on the last level carry
  // an empty list and no count keys.
  std::function<kit::Json(size_t)> level_of = [&](size_t parent) {
    kit::Json items = kit::Json::array();
    for (size_t c : nodes[parent].children) {
      const WalkNode& n = nodes[c];
      kit::Json node = kit::Json::object();
      node["id"] = n.id;
      node["name"] = n.name;
      node["kind"] = n.kind;
      node["fqn"] = n.fqn;
      node["file"] = n.file;
      node["depth"] = n.depth;
      node[walk.list_key] = level_of(c);
      if (n.depth < depth) {
        node[walk.count_key] = n.total;
        node[walk.more_key] = n.has_more;
      }
      items.push_back(std::move(node));
    }
    return items;
  };
  kit::Json level = kit::Json::object();
  level["items"] = level_of(0);
  level["total_count"] = nodes[0].total;
  level["has_more"] = nodes[0].has_more;
  return level;
}

}  // namespace

kit::Json Navigation::_get_type_ancestors(int64_t symbol_id, int64_t depth, int64_t limit, int64_t offset,
                                          int64_t current_depth) {
  return walk_levels(db_, ANCESTOR_WALK, symbol_id, depth, limit, offset, current_depth);
}

kit::Json Navigation::_get_type_descendants(int64_t symbol_id, int64_t depth, int64_t limit, int64_t offset,
                                            int64_t current_depth) {
  return walk_levels(db_, DESCENDANT_WALK, symbol_id, depth, limit, offset, current_depth);
}

// ---- file imports --------------------------------------------------------------------------

kit::Json Navigation::get_file_imports(const std::string& path, bool resolve_internal) {
  kit::Json result = kit::Json::object();
  result["imports"] = kit::Json::array();
  result["external_dependencies"] = kit::Json::array();
  auto file = store_.get_file_by_path(path);
  if (!file || !file->id()) return result;

  Params params{*file->id()};
  append_languages(params);
  auto rows = db_.fetchall(
      "SELECT DISTINCT e.target_id, t.name as target_name, t.fqn as target_fqn, s.start_line as import_line, "
      "tf.path as target_path FROM edges e "
      "JOIN symbols s ON e.source_id = s.id "
      "JOIN symbols t ON e.target_id = t.id "
      "LEFT JOIN files tf ON t.file_id = tf.id "
      "WHERE s.file_id = ? AND e.kind = 'import' "
      "AND (tf.language IS NULL OR tf.language IN (" +
          placeholders(SOURCE_LANGUAGES.size()) + ")) ORDER BY s.start_line",
      params);
  std::unordered_set<std::string> seen;
  kit::Json& imports = result["imports"];
  for (const auto& row : rows) {
    std::string fqn = as_text(row[2]);
    if (!seen.insert(fqn).second) continue;
    kit::Json item = kit::Json::object();
    item["name"] = as_text(row[1]);
    item["fqn"] = std::move(fqn);
    item["line"] = as_int(row[3]);
    std::string target_path = as_text(row[4]);
    if (resolve_internal && !target_path.empty()) item["resolved_path"] = std::move(target_path);
    imports.push_back(std::move(item));
  }
  return result;
}

// ---- file listing --------------------------------------------------------------------------

std::optional<std::string> Navigation::_validate_fnmatch_pattern(const std::string& pattern) {
  int depth = 0;
  size_t position = 0;  // in characters, as the message reports it
  for (size_t i = 0; i < pattern.size(); ++i) {
    const auto byte = static_cast<unsigned char>(pattern[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: same character
    if (byte == '[') {
      ++depth;
    } else if (byte == ']') {
      if (depth == 0) return "INVALID_PATTERN: Unmatched ']' at position " + std::to_string(position);
      --depth;
    }
    ++position;
  }
  if (depth > 0) return std::string("INVALID_PATTERN: Unclosed '[' in pattern");
  if (pattern.find("[]") != std::string::npos) return std::string("INVALID_PATTERN: Empty character class '[]'");
  return std::nullopt;
}

std::string Navigation::_glob_to_sql_like(const std::string& pattern) {
  std::string like = _glob_to_like(pattern);
  std::replace(like.begin(), like.end(), '?', '_');
  // Each bracket expression stands for one character.
  std::string out;
  out.reserve(like.size());
  for (size_t i = 0; i < like.size(); ++i) {
    if (like[i] == '[') {
      size_t close = like.find(']', i + 1);
      if (close != std::string::npos) {
        out += '_';
        i = close;
        continue;
      }
    }
    out += like[i];
  }
  return out;
}

std::string Navigation::_normalize_fnmatch_pattern(const std::string& pattern) {
  std::string out = pattern;
  std::replace(out.begin(), out.end(), '\\', '/');
  out = replace_every(std::move(out), "**/", "*/");
  return replace_every(std::move(out), "**", "*");
}

FileListing Navigation::list_indexed_files(const FileListingRequest& request) {
  const auto& [path_prefix, pattern, component, include_stats, limit, offset, source_only] = request;
  FileListing listing;
  const bool has_pattern = pattern && !pattern->empty();
  if (has_pattern) {
    if (auto message = _validate_fnmatch_pattern(*pattern)) {
      listing.error = std::move(message);
      return listing;
    }
  }
  const bool needs_fnmatch = has_pattern && pattern->find_first_of("?[") != std::string::npos;

  std::string conditions = " WHERE 1=1";
  Params params;
  if (path_prefix && !path_prefix->empty()) {
    conditions += " AND f.path LIKE ?";
    params.emplace_back(_normalize_path(*path_prefix) + "%");
  }
  if (has_pattern) {
    conditions += " AND f.path LIKE ?";
    params.emplace_back(_glob_to_sql_like(*pattern));
  }
  if (component && !component->empty()) {
    conditions += " AND c.name = ?";
    params.emplace_back(*component);
  }
  if (source_only) {
    conditions += source_language_filter();
    append_languages(params);
  }

  std::string columns = "SELECT f.id, f.path, f.language, c.name as component";
  if (include_stats) columns += ", (SELECT COUNT(*) FROM symbols s WHERE s.file_id = f.id) as symbol_count";
  const std::string from = " FROM files f LEFT JOIN components c ON f.component_id = c.id";
  std::string page_sql = columns + from + conditions + " ORDER BY f.path";

  std::vector<ResultRow> rows;
  if (needs_fnmatch) {
    // The LIKE filter is coarse ("?" and brackets became "_", case is
    // ignored); the exact glob decides, and counts, inside the query, so
    // only the matching ids come back. The full rows (and symbol counts) are
    // read for the page alone, in the same snapshot.
    Params exact = params;
    exact.emplace_back(_normalize_fnmatch_pattern(*pattern));
    auto tx = db_.read_transaction();
    std::vector<int64_t> kept;
    for (const auto& row : tx.fetchall("SELECT f.id" + from + conditions + " AND " + std::string(SQL_PATH_GLOB_FN) +
                                           "(f.path, ?) ORDER BY f.path",
                                       exact)) {
      kept.push_back(as_int(row[0]));
    }
    listing.total_count = static_cast<int64_t>(kept.size());
    const auto begin = static_cast<size_t>(std::clamp<int64_t>(offset, 0, listing.total_count));
    const auto end =
        static_cast<size_t>(std::clamp<int64_t>(offset + limit + 1, static_cast<int64_t>(begin), listing.total_count));
    if (begin < end) {
      std::vector<int64_t> page_ids(kept.begin() + static_cast<std::ptrdiff_t>(begin),
                                    kept.begin() + static_cast<std::ptrdiff_t>(end));
      std::unordered_map<int64_t, ResultRow> by_id;
      for_each_chunk(page_ids, [&](size_t first, size_t last) {
        Params ids(page_ids.begin() + static_cast<std::ptrdiff_t>(first),
                   page_ids.begin() + static_cast<std::ptrdiff_t>(last));
        for (auto& row : tx.fetchall(columns + from + " WHERE f.id IN (" + placeholders(ids.size()) + ")", ids)) {
          int64_t id = as_int(row[0]);
          by_id.emplace(id, std::move(row));
        }
      });
      for (size_t i = begin; i < end; ++i) rows.push_back(std::move(by_id.at(kept[i])));
    }
    tx.commit();
  } else {
    Params page_params = params;
    page_params.emplace_back(limit + 1);
    page_params.emplace_back(offset);
    rows = db_.fetchall(page_sql + " LIMIT ? OFFSET ?", page_params);
    listing.total_count = first_count(db_.fetchone("SELECT COUNT(*)" + from + conditions, params));
  }
  listing.truncated = static_cast<int64_t>(rows.size()) > limit;
  size_t keep = std::min(rows.size(), static_cast<size_t>(std::max<int64_t>(limit, 0)));
  listing.files.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    const ResultRow& row = rows[i];
    kit::Json entry = kit::Json::object();
    entry["path"] = as_text(row[1]);
    entry["language"] = as_text(row[2]);
    entry["component"] = is_null(row[3]) ? kit::Json(nullptr) : kit::Json(as_text(row[3]));
    if (include_stats) entry["symbol_count"] = as_int(row[4]);
    listing.files.push_back(std::move(entry));
  }
  return listing;
}

}  // namespace zn
