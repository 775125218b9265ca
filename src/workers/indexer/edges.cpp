// References to edges: each reference of a stored file is bound to at most
// one target symbol, chosen by the best evidence (defined in the file itself,
// in a file it imports, the only definition, or a deterministic pick among
// equals) and stored with that resolution; a reference without a target
// becomes a pending reference, retried whenever symbols of its name arrive.
// The import evidence comes from a module-path index of the indexed files.
#include <algorithm>
#include <functional>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "kit/text.hpp"
#include "runtime/pool.hpp"
#include "storage/repository/repository.hpp"
#include "utils/pathsieve.hpp"
#include "workers/indexer/detail.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/indexer/snapshot.hpp"

namespace zn {

namespace {

// Pending references are fetched and deleted 900 names or ids per call,
// below SQLite's limit on host parameters.
constexpr size_t kChunk = 900;

std::vector<std::string> split_nonempty(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string join_parts(const std::vector<std::string>& parts, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out += "/";
    out += parts[i];
  }
  return out;
}

// The exact-name search within one language family. INDEXED BY pins the plan
// to the name index: one reference never costs a scan of the symbol table,
// whatever the statistics of the moment make the planner think. Only the
// columns edge creation reads are fetched (no signature, docstring or
// digest), and the path the ranking's tie-break needs.
std::string exact_search_sql(const LanguageFamily& family, bool ranked) {
  std::string marks;
  for (size_t i = 0; i < family.languages.size(); ++i) marks += i == 0 ? "?" : ", ?";
  std::string sql =
      "SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, s.end_line, s.is_export, f.path, s.signature "
      "FROM symbols AS s INDEXED BY idx_symbols_name JOIN files AS f ON f.id = s.file_id "
      "WHERE s.name = ? AND f.language IN (" +
      marks + ") ";
  if (ranked) {
    sql +=
        "ORDER BY (CASE WHEN s.is_export THEN 20 ELSE 0 END) + "
        "(CASE WHEN s.fqn NOT LIKE '%test%' AND s.fqn NOT LIKE '%Test%' THEN 10 ELSE 0 END) DESC, "
        "LENGTH(f.path) - LENGTH(REPLACE(f.path, '/', '')), f.path, s.id ";
  }
  return sql + "LIMIT ?";
}

// Script files' module keys stand apart from Python's: a key of a file a
// JavaScript specifier names begins so (no module path holds a colon).
constexpr std::string_view kScriptKey = "js:";
// The extensions a JavaScript or TypeScript import finds a file by, in the
// order TypeScript tries them; a folder's index file comes after them all.
constexpr std::string_view kScriptExtensions[] = {".ts",  ".tsx", ".d.ts", ".js", ".jsx",
                                                  ".mjs", ".cjs", ".mts",  ".cts"};
constexpr int kIndexRank = 100;

// The path of a script file without its extension, with the extension's
// rank, or none for a file of another kind.
std::optional<std::pair<std::string, int>> script_stem(std::string_view path) {
  std::optional<std::pair<std::string, int>> best;
  for (size_t i = 0; i < std::size(kScriptExtensions); ++i) {
    const std::string_view ext = kScriptExtensions[i];
    if (path.size() > ext.size() && path.ends_with(ext) && path[path.size() - ext.size() - 1] != '/') {
      // ".d.ts" before ".ts": the longer ending is the extension.
      if (!best || ext.size() > kScriptExtensions[static_cast<size_t>(best->second)].size()) {
        best = std::make_pair(std::string(path.substr(0, path.size() - ext.size())), static_cast<int>(i));
      }
    }
  }
  return best;
}

// The path a relative specifier names from `source_path`: the importing
// file's folder joined with it, "." and ".." taken; none above the root.
std::optional<std::string> script_specifier_path(std::string_view module, std::string_view source_path) {
  std::string source = kit::replace_all(source_path, "\\", "/");
  const size_t slash = source.rfind('/');
  std::vector<std::string> parts =
      split_nonempty(slash == std::string::npos ? std::string() : source.substr(0, slash), '/');
  for (const std::string& part : split_nonempty(module, '/')) {
    if (part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return join_parts(parts, 0, parts.size());
}

// The module key of such a path: a script extension left out
// ("./schemas.js" names schemas.ts as well).
std::string script_module_key(std::string path) {
  if (auto stem = script_stem(path)) path = std::move(stem->first);
  return path;
}

// Keys of script files by their whole path, extension and all: what a
// JavaScript file's specifier names at run time.
constexpr std::string_view kScriptFileKey = "jsfile:";

// Whether a file is JavaScript, which its runtime resolves by the exact
// name the specifier gives (TypeScript tries its own extensions first).
bool resolves_exact_names(std::string_view path) {
  for (std::string_view ext : {".js", ".jsx", ".mjs", ".cjs"}) {
    if (path.ends_with(ext)) return true;
  }
  return false;
}

// A stored file's path, from `files_by_id` or else read (and kept there).
std::optional<std::string> path_of_stored(Repository& repository, std::map<int64_t, File>& files_by_id, int64_t id) {
  auto known = files_by_id.find(id);
  if (known != files_by_id.end()) return known->second.path();
  auto file = repository.get_file_by_id(id);
  if (!file) return std::nullopt;
  std::string path = file->path();
  files_by_id.emplace(id, std::move(*file));
  return path;
}

size_t family_position(const LanguageFamily& family) { return static_cast<size_t>(&family - LANGUAGE_FAMILIES.data()); }

// A name with fewer definitions than this is ranked here; sorting in SQLite
// costs a sorter set-up per statement, many times the look-up itself.
constexpr int64_t kRankInCodeBelow = 256;

}  // namespace

const std::string& Indexer::_search_symbols_exact_sql(const LanguageFamily& family) {
  static const auto statements = [] {
    std::array<std::string, LANGUAGE_FAMILIES.size()> all;
    for (size_t i = 0; i < all.size(); ++i) all[i] = exact_search_sql(LANGUAGE_FAMILIES[i], true);
    return all;
  }();
  return statements[family_position(family)];
}

std::vector<Symbol> Indexer::_search_symbols_exact(const std::string& name, const LanguageFamily& family,
                                                   int64_t limit) {
  static const auto unranked = [] {
    std::array<std::string, LANGUAGE_FAMILIES.size()> all;
    for (size_t i = 0; i < all.size(); ++i) all[i] = exact_search_sql(LANGUAGE_FAMILIES[i], false);
    return all;
  }();
  Params params;
  params.reserve(family.languages.size() + 2);
  params.emplace_back(name);
  for (std::string_view language : family.languages) params.emplace_back(std::string(language));
  params.emplace_back(kRankInCodeBelow);
  auto rows = repository.db().fetchall(unranked[family_position(family)], params);
  if (static_cast<int64_t>(rows.size()) >= kRankInCodeBelow) {
    // A name defined very often: let the database rank and cut.
    params.back() = limit;
    rows = repository.db().fetchall(_search_symbols_exact_sql(family), params);
  }
  struct Ranked {
    indexer_snapshot::RankKey key;
    Symbol symbol;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(rows.size());
  for (const auto& row : rows) {
    Symbol symbol(opt_int(row[0]), as_int(row[1]), as_text(row[2]), as_text(row[3]), as_text(row[4]), as_int(row[5]),
                  as_int(row[6]), opt_text(row[9]), truthy(row[7]));
    const std::string* path = std::get_if<std::string>(&row[8]);
    ranked.push_back({indexer_snapshot::rank_key(symbol.is_export(), symbol.fqn(), path ? *path : std::string_view(),
                                                 symbol.id().value_or(0)),
                      std::move(symbol)});
  }
  std::sort(ranked.begin(), ranked.end(),
            [](const Ranked& a, const Ranked& b) { return indexer_snapshot::ranks_before(a.key, b.key); });
  if (static_cast<int64_t>(ranked.size()) > limit) {
    ranked.erase(ranked.begin() + static_cast<ptrdiff_t>(std::max<int64_t>(limit, 0)), ranked.end());
  }
  std::vector<Symbol> symbols;
  symbols.reserve(ranked.size());
  for (Ranked& r : ranked) symbols.push_back(std::move(r.symbol));
  return symbols;
}

scoped_binding::HeldTypes Indexer::_search_type_candidates(const std::string& name, const LanguageFamily& family) {
  static const auto statements = [] {
    std::array<std::string, LANGUAGE_FAMILIES.size()> all;
    for (size_t i = 0; i < all.size(); ++i) {
      std::string marks;
      for (size_t k = 0; k < LANGUAGE_FAMILIES[i].languages.size(); ++k) marks += k == 0 ? "?" : ", ?";
      // The declaring symbol's kind, when it is a symbol of the same file:
      // the FQN without the name.
      all[i] =
          "SELECT s.id, s.file_id, s.fqn, s.is_export, f.path, p.kind "
          "FROM symbols AS s INDEXED BY idx_symbols_name JOIN files AS f ON f.id = s.file_id "
          "LEFT JOIN symbols AS p ON p.fqn = " +
          symbol_fqn::parent_sql("s") +
          " AND p.file_id = s.file_id "
          "WHERE s.name = ? AND s.kind IN ('class', 'interface', 'enum', 'type') AND f.language IN (" +
          marks + ")";
    }
    return all;
  }();
  Params params;
  params.reserve(family.languages.size() + 1);
  params.emplace_back(name);
  for (std::string_view language : family.languages) params.emplace_back(std::string(language));
  // The texts first, where they stay: the ranking keys view them.
  scoped_binding::HeldTypes held;
  struct Row {
    indexer_snapshot::RankKey key;
    int64_t id, file_id;
    std::string_view fqn, path;
    std::optional<std::string> parent_kind;
  };
  std::vector<Row> rows;
  for (const auto& row : repository.db().fetchall(statements[family_position(family)], params)) {
    const std::string& fqn = held.texts.emplace_back(as_text(row[2]));
    const std::string& path = held.texts.emplace_back(as_text(row[4]));
    const int64_t id = as_int(row[0]);
    rows.push_back(
        {indexer_snapshot::rank_key(truthy(row[3]), fqn, path, id), id, as_int(row[1]), fqn, path, opt_text(row[5])});
  }
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return indexer_snapshot::ranks_before(a.key, b.key); });
  if (rows.size() > indexer_snapshot::kTypeCandidatesPerName) rows.resize(indexer_snapshot::kTypeCandidatesPerName);
  held.candidates.reserve(rows.size());
  for (const Row& r : rows) {
    const std::string& prefix = held.texts.emplace_back(TreeSitterEngine::_path_to_fqn(r.path));
    std::optional<std::string_view> parent_kind;
    if (r.parent_kind) parent_kind = *r.parent_kind;
    held.candidates.push_back(scoped_binding::type_candidate(r.id, r.file_id, r.fqn, name, r.path, prefix, parent_kind,
                                                             is_test_path(std::string(r.path))));
  }
  return held;
}

std::unordered_set<int64_t> Indexer::_members_of_types(const std::vector<Symbol>& symbols) {
  std::unordered_set<int64_t> members;
  std::vector<int64_t> ids;
  for (const Symbol& s : symbols) {
    if (!s.id()) continue;
    if (s.kind() == SymbolKind::METHOD) {
      members.insert(*s.id());
      continue;
    }
    ids.push_back(*s.id());
  }
  // In chunks: a name may have thousands of definitions.
  for (size_t begin = 0; begin < ids.size(); begin += kChunk) {
    const size_t end = std::min(ids.size(), begin + kChunk);
    Params params(ids.begin() + static_cast<ptrdiff_t>(begin), ids.begin() + static_cast<ptrdiff_t>(end));
    std::string marks;
    for (size_t i = begin; i < end; ++i) marks += i == begin ? "?" : ", ?";
    for (const auto& row : repository.db().fetchall(
             "SELECT s.id FROM symbols AS s JOIN symbols AS p ON p.fqn = " + symbol_fqn::parent_sql("s") +
                 " AND p.file_id = s.file_id WHERE s.id IN (" + marks +
                 ") AND p.kind IN ('class', 'interface', 'enum', 'type')",
             params)) {
      members.insert(as_int(row[0]));
    }
  }
  return members;
}

std::optional<std::pair<int64_t, std::string>> Indexer::_receiver_target(const std::string& name,
                                                                         const std::vector<int64_t>& types,
                                                                         int64_t source_file_id, int arity) {
  if (types.empty()) return std::nullopt;
  std::string marks;
  Params params;
  params.reserve(types.size() + 1);
  params.emplace_back(name);
  for (size_t i = 0; i < types.size(); ++i) {
    marks += i == 0 ? "?" : ", ?";
    params.emplace_back(types[i]);
  }
  std::vector<indexer_snapshot::Candidate> owned;
  for (const auto& row : repository.db().fetchall(
           "SELECT s.id, s.file_id, p.id, s.signature FROM symbols AS s INDEXED BY idx_symbols_name JOIN symbols AS p "
           "ON p.fqn = " +
               symbol_fqn::parent_sql("s") + " AND p.file_id = s.file_id WHERE s.name = ? AND p.id IN (" + marks +
               ") AND p.id != s.id",
           params)) {
    const std::optional<std::string> signature = opt_text(row[3]);
    const int parameters = scoped_binding::parameter_count(name, signature ? *signature : std::string_view());
    owned.push_back({as_int(row[0]), as_int(row[1]), false, false, true,
                     static_cast<int16_t>(std::clamp(parameters, -1, 2 * scoped_binding::kVariadic)), as_int(row[2])});
  }
  auto chosen = indexer_snapshot::choose_receiver_target(
      owned, types, source_file_id, arity, [](const indexer_snapshot::Candidate& c) { return c.owner; },
      [](const indexer_snapshot::Candidate& c) { return c.file_id; },
      [](const indexer_snapshot::Candidate& c) { return c.id; },
      [](const indexer_snapshot::Candidate& c) { return static_cast<int>(c.parameters); });
  if (!chosen) return std::nullopt;
  return std::make_pair(chosen->first->id, std::string(chosen->second));
}

std::vector<int64_t> Indexer::_stored_bases_of(int64_t type, const std::unordered_set<int64_t>* skip) {
  std::vector<int64_t> named;
  for (const auto& edge : repository.db().fetchall(
           "SELECT e.target_id, s.file_id FROM edges AS e JOIN symbols AS s ON s.id = e.source_id "
           "WHERE e.source_id = ? AND e.kind IN (?, ?) ORDER BY e.id",
           {type, std::string(EdgeKind::EXTENDS), std::string(EdgeKind::IMPLEMENTS)})) {
    if (skip != nullptr && skip->count(as_int(edge[1])) != 0) return {};
    const int64_t base = as_int(edge[0]);
    if (std::find(named.begin(), named.end(), base) == named.end()) named.push_back(base);
  }
  return named;
}

std::unordered_map<int64_t, std::vector<int64_t>> Indexer::_bases_bound_in(const std::vector<ReferenceInfo>& references,
                                                                         int64_t file_id) {
  std::unordered_map<int64_t, std::vector<int64_t>> bases;
  if (std::none_of(references.begin(), references.end(),
                   [](const ReferenceInfo& ref) { return scoped_binding::is_base_kind(ref.kind); })) {
    return bases;
  }
  // What the file's binding reads to bind a base: its symbols' spans, its
  // imports, and the types of each base's name.
  std::vector<indexer_snapshot::SpanSymbol> spans;
  for (const Symbol& s : repository.get_symbols_by_file(file_id)) {
    if (s.id()) {
      spans.push_back(
          {*s.id(), s.start_line(), s.end_line(), s.kind() == SymbolKind::FILE, SymbolKind::is_type(s.kind())});
    }
  }
  const indexer_snapshot::ContainingSymbols containing(spans);
  std::optional<File> source_file = repository.get_file_by_id(file_id);
  const LanguageFamily* family = source_file ? language_family(source_file->language()) : nullptr;
  if (family == nullptr) return bases;
  std::map<int64_t, File> files_by_id;
  const std::unordered_map<std::string, std::vector<Symbol>> import_targets =
      _reference_targets(references, family, files_by_id, true);
  const std::string source_path = source_file->path();
  const bool source_is_test = is_test_path(source_path);
  const std::set<int64_t> imported_file_ids = _imported_file_ids(references, import_targets, source_path);
  std::unordered_set<std::string_view> imported_names;
  for (const ReferenceInfo& ref : references) {
    if (ref.kind == "import" || ref.kind == "imports") imported_names.insert(ref.name);
  }
  const std::shared_ptr<const ModuleIndex> modules = _module_index();
  auto path_of_file = [&](int64_t id) { return path_of_stored(repository, files_by_id, id); };
  const import_scope::Bindings imports = import_scope::Bindings::read(
      references,
      [&](std::string_view module) -> std::optional<import_scope::Place> {
        return _module_place(*modules, module, source_path, path_of_file);
      },
      source_file->language());
  const scoped_binding::BareReach reach = scoped_binding::bare_reach(source_file->language());
  std::unordered_map<std::string, scoped_binding::HeldTypes> types_cache;
  for (const ReferenceInfo& ref : references) {
    if (!scoped_binding::is_base_kind(ref.kind)) continue;
    const std::optional<int64_t> source_id = containing.at(ref.line);
    if (!source_id) continue;
    auto cached = types_cache.find(ref.name);
    if (cached == types_cache.end()) cached = types_cache.emplace(ref.name, _search_type_candidates(ref.name, *family)).first;
    const scoped_binding::BaseQuery query{
        ref.scope, file_id, source_path, source_is_test, &imported_file_ids, reach, imported_names.count(ref.name) != 0,
        ref.name,  &imports};
    auto choice = scoped_binding::choose_base(cached->second.candidates, query);
    if (!choice) continue;
    const int64_t base = cached->second.candidates[choice->index].id;
    if (base == *source_id) continue;
    std::vector<int64_t>& named = bases[*source_id];
    if (std::find(named.begin(), named.end(), base) == named.end()) named.push_back(base);
  }
  return bases;
}

void Indexer::_learn_pass_bases(const PackedEdgeWork& entries) {
  if (pass_bases_of_ == &entries && pass_bases_) return;
  auto pass = std::make_shared<indexer_snapshot::PassBases>();
  std::vector<ReferenceInfo> references;
  std::vector<int64_t> source_ids;
  for (size_t i = 0; i < entries.size(); ++i) {
    pass->files.insert(entries.file_id(i));
    entries.unpack_plain(i, references, source_ids);
    for (auto& [type, named] : _bases_bound_in(references, entries.file_id(i))) pass->bases[type] = std::move(named);
  }
  pass_bases_ = std::move(pass);
  pass_bases_of_ = &entries;
}

// ---- edge creation -----------------------------------------------------------------------

uint64_t Indexer::_kept_writes_of(int64_t file_id) const {
  std::lock_guard lock(kept_writes_mutex_);
  auto found = kept_writes_.find(file_id);
  return found == kept_writes_.end() ? 0 : found->second;
}

bool Indexer::_edge_work_is_current(int64_t file_id, uint64_t kept_writes_seen) const {
  // A rewrite that kept none of the rows gave them new ids (ids are never
  // reused), which the source ids the work names tell (see
  // _create_edges_from_references); one that kept some counted here.
  return _kept_writes_of(file_id) == kept_writes_seen;
}

std::vector<Edge> Indexer::_keep_stored_edges(int64_t file_id, std::vector<Edge> edges) {
  // Kept rows keep their outgoing edges until now, so a file stored
  // meanwhile may have saved some of them as pending references of this
  // file; its own are the ones its edge work makes.
  repository.delete_pending_references_for_file(file_id);
  return repository.keep_stored_outgoing_edges(file_id, std::move(edges));
}

int64_t Indexer::_create_edges_from_references(const std::vector<ReferenceInfo>& references,
                                               const SymbolIdMap& source_symbols, int64_t file_id, bool track_pending,
                                               bool rows_kept) {
  std::vector<int64_t> source_ids;
  source_ids.reserve(source_symbols.size());
  for (const auto& entry : source_symbols) source_ids.push_back(entry.second);
  return _create_edges_from_references(references, source_ids, file_id, track_pending, rows_kept);
}

int64_t Indexer::_create_edges_from_references(const std::vector<ReferenceInfo>& references,
                                               const std::vector<int64_t>& source_symbols, int64_t file_id,
                                               bool track_pending, bool rows_kept) {
  std::vector<Symbol> file_symbols = repository.get_symbols_by_file(file_id);
  // Deferred work is recorded when a file is stored and carried out later;
  // a file event in between may have replaced the file's rows (ids are never
  // reused) or removed them. Its source symbols are then gone, and the rows
  // that replaced them got their edges when they were stored.
  if (!source_symbols.empty()) {
    std::unordered_set<int64_t> current;
    current.reserve(file_symbols.size());
    for (const Symbol& s : file_symbols) {
      if (s.id()) current.insert(*s.id());
    }
    for (const int64_t id : source_symbols) {
      if (current.count(id) == 0) return 0;
    }
  }
  // Innermost first: start line descending, then span ascending.
  std::stable_sort(file_symbols.begin(), file_symbols.end(), [](const Symbol& a, const Symbol& b) {
    if (a.start_line() != b.start_line()) return a.start_line() > b.start_line();
    return a.end_line() - a.start_line() < b.end_line() - b.start_line();
  });
  // The file's own symbol holds no lines: it holds what no other symbol
  // holds (imports, module-level calls).
  std::vector<indexer_snapshot::SpanSymbol> spans;
  for (const Symbol& s : file_symbols) {
    if (s.id()) {
      spans.push_back(
          {*s.id(), s.start_line(), s.end_line(), s.kind() == SymbolKind::FILE, SymbolKind::is_type(s.kind())});
    }
  }
  // Tabled by line: a scan of every symbol per reference is quadratic in a
  // large file (minutes for a bundle).
  const indexer_snapshot::ContainingSymbols containing(spans);
  auto find_containing_symbol = [&](int64_t line) -> std::optional<int64_t> { return containing.at(line); };

  // The referencing file's language family confines every search: a
  // reference never binds to a symbol written in another family's language.
  std::optional<File> source_file = repository.get_file_by_id(file_id);
  const LanguageFamily* family = source_file ? language_family(source_file->language()) : nullptr;

  // First pass: the valid targets of every distinct name, searched once.
  std::map<int64_t, File> files_by_id;
  std::unordered_map<std::string, std::vector<Symbol>> target_cache =
      _reference_targets(references, family, files_by_id, false);

  bool source_is_test = source_file && is_test_path(source_file->path());
  const std::string source_path = source_file ? source_file->path() : std::string();
  std::set<int64_t> imported_file_ids = _imported_file_ids(references, target_cache, source_path);
  std::unordered_set<std::string_view> imported_names;
  for (const ReferenceInfo& ref : references) {
    if (ref.kind == "import" || ref.kind == "imports") imported_names.insert(ref.name);
  }
  const scoped_binding::BareReach reach =
      source_file ? scoped_binding::bare_reach(source_file->language()) : scoped_binding::BareReach::anywhere;
  std::unordered_map<std::string, scoped_binding::HeldTypes> types_cache;
  std::unordered_map<std::string, std::unordered_set<int64_t>> members_cache;
  const std::shared_ptr<const ModuleIndex> modules = _module_index();
  auto path_of_file = [&](int64_t id) { return path_of_stored(repository, files_by_id, id); };
  const import_scope::Bindings imports = import_scope::Bindings::read(
      references,
      [&](std::string_view module) -> std::optional<import_scope::Place> {
        return _module_place(*modules, module, source_path, path_of_file);
      },
      source_file ? std::string_view(source_file->language()) : std::string_view());
  // Every candidate of a name, where the search's cut could leave out the
  // one a reference binds to (see indexer_snapshot::weighed_targets).
  std::unordered_map<std::string, std::vector<Symbol>> full_cache;
  auto all_of = [&](const std::string& name) -> const std::vector<Symbol>& {
    auto cached = full_cache.find(name);
    if (cached != full_cache.end()) return cached->second;
    std::vector<Symbol> kept;
    if (family != nullptr) {
      for (Symbol& candidate : _search_symbols_exact(name, *family, INT64_MAX)) {
        if (candidate.id() && path_of_file(candidate.file_id())) kept.push_back(std::move(candidate));
      }
    }
    return full_cache.emplace(name, std::move(kept)).first->second;
  };
  auto file_of = [](const Symbol& c) { return c.file_id(); };
  auto path_of = [&](const Symbol& c) -> std::string_view {
    auto known = files_by_id.find(c.file_id());
    return known == files_by_id.end() ? std::string_view() : std::string_view(known->second.path());
  };
  std::vector<Symbol> weighed;
  const indexer_snapshot::Weighing weighing{
      file_id, source_file && scoped_binding::object_calls_reach_members_only(source_file->language()),
      source_file ? scoped_binding::builtin_package(source_file->language(), source_file->path()) : std::nullopt};

  // Second pass: bind.
  std::vector<Edge> edges_to_insert;
  std::vector<PendingReferenceInput> pending;
  static const std::vector<Symbol> kNoTargets;
  std::vector<Symbol> reachable;
  auto bind_base = [&](const ReferenceInfo& ref, bool declared = false) -> std::optional<std::pair<int64_t, std::string>> {
    auto cached = types_cache.find(ref.name);
    if (cached == types_cache.end()) {
      cached = types_cache
                   .emplace(ref.name, family ? _search_type_candidates(ref.name, *family) : scoped_binding::HeldTypes{})
                   .first;
    }
    const scoped_binding::BaseQuery query{
        ref.scope, file_id, source_path, source_is_test, &imported_file_ids, reach, imported_names.count(ref.name) != 0,
        ref.name,  &imports};
    auto choice = declared ? scoped_binding::choose_declared_type(cached->second.candidates, query)
                           : scoped_binding::choose_base(cached->second.candidates, query);
    if (!choice) return std::nullopt;
    return std::make_pair(cached->second.candidates[choice->index].id, std::string(choice->resolution));
  };
  // The bases first: a call through the instance reaches their members.
  std::vector<std::optional<std::pair<int64_t, std::string>>> base_targets(references.size());
  std::unordered_map<int64_t, std::vector<int64_t>> bases;
  constexpr size_t kStopCheckEvery = 4096;
  for (size_t i = 0; i < references.size(); ++i) {
    if (i % kStopCheckEvery == kStopCheckEvery - 1) _edge_stop_point();
    const ReferenceInfo& ref = references[i];
    if (!scoped_binding::is_base_kind(ref.kind)) continue;
    std::optional<int64_t> source_id = find_containing_symbol(ref.line);
    if (!source_id) continue;
    base_targets[i] = bind_base(ref);
    if (base_targets[i] && base_targets[i]->first != *source_id) {
      std::vector<int64_t>& named = bases[*source_id];
      if (std::find(named.begin(), named.end(), base_targets[i]->first) == named.end()) {
        named.push_back(base_targets[i]->first);
      }
    }
  }
  std::unordered_set<int64_t> own_types;
  for (const indexer_snapshot::SpanSymbol& span : spans) {
    if (span.type) own_types.insert(span.id);
  }
  // The bases of a type: the file's own types' as its references bound them
  // (none beyond), a type of another file of the edge phase's entries as the
  // phase learnt them, any other as stored.
  const indexer_snapshot::PassBases* pass = pass_bases_.get();
  std::unordered_map<int64_t, std::vector<int64_t>> stored_bases;
  auto bases_of = [&](int64_t type, std::vector<int64_t>& named) {
    if (auto found = bases.find(type); found != bases.end()) {
      named = found->second;
      return;
    }
    if (own_types.count(type) != 0) return;
    if (pass != nullptr) {
      if (auto found = pass->bases.find(type); found != pass->bases.end()) {
        named = found->second;
        return;
      }
    }
    auto stored = stored_bases.find(type);
    if (stored == stored_bases.end()) {
      stored = stored_bases.emplace(type, _stored_bases_of(type, pass != nullptr ? &pass->files : nullptr)).first;
    }
    named = stored->second;
  };
  for (size_t i = 0; i < references.size(); ++i) {
    if (i % kStopCheckEvery == kStopCheckEvery - 1) _edge_stop_point();
    const ReferenceInfo& ref = references[i];
    if (ref.kind == IMPORT_MODULE_KIND) continue;
    std::optional<int64_t> source_id = find_containing_symbol(ref.line);
    if (!source_id) continue;  // the file has no symbol to hold it
    std::optional<std::pair<int64_t, std::string>> target;
    if (scoped_binding::is_base_kind(ref.kind)) {
      target = std::move(base_targets[i]);
    } else if (const std::optional<scoped_binding::TypedCall> typed = scoped_binding::typed_call(ref.scope)) {
      // Through a variable of a declared type: that type's member, or none.
      const ReferenceInfo as_type{std::string(typed->name), ref.line, std::string(EdgeKind::EXTENDS),
                                  std::string(typed->qualifier)};
      if (auto type = bind_base(as_type, true)) {
        target = _receiver_target(ref.name, indexer_snapshot::receiver_types_with(type->first, bases_of), file_id,
                                  typed->arity);
      }
    } else if (auto own = scoped_binding::through_receiver(ref.scope)
                              ? indexer_snapshot::enclosing_type(spans, ref.line)
                              : std::nullopt;
               own && (target = _receiver_target(ref.name, indexer_snapshot::receiver_types_with(*own, bases_of),
                                                 file_id, scoped_binding::receiver_arity(ref.scope)))) {
      // Bound through the instance.
    } else {
      auto cached = target_cache.find(ref.name);
      const std::vector<Symbol>* valid_targets = cached == target_cache.end() ? &kNoTargets : &cached->second;
      const bool bare = ref.scope == BARE_CALL_SCOPE;
      const bool through_object = scoped_binding::through_object(ref.scope);
      const bool imported_kind = bare || ref.kind == "import" || ref.kind == "type";
      // Past a full cut the rules may rule out the first ten.
      if (valid_targets->size() >= indexer_snapshot::kCandidatesPerName || (imported_kind && imports.binds(ref.name))) {
        valid_targets = &all_of(ref.name);
      }
      const std::unordered_set<int64_t>* member_ids = nullptr;
      if (bare || (through_object && weighing.object_calls_reach_members)) {
        auto members = members_cache.find(ref.name);
        if (members == members_cache.end())
          members = members_cache.emplace(ref.name, _members_of_types(*valid_targets)).first;
        member_ids = &members->second;
      }
      const indexer_snapshot::Weighed weighed_as = indexer_snapshot::weighed_targets(
          *valid_targets, ref.name, ref.kind, ref.scope, imports, weighing,
          [&](const Symbol& c) { return member_ids != nullptr && c.id() && member_ids->count(*c.id()) != 0; },
          [&](const Symbol& c) { return _file_local(c, files_by_id); },
          [](const Symbol& c) { return SymbolKind::is_callable(c.kind()); }, file_of, path_of, weighed, reachable);
      const bool there = weighed_as == indexer_snapshot::Weighed::there;
      std::set<int64_t> with_module;
      if (there) {
        with_module = imported_file_ids;
        for (const Symbol& c : weighed) with_module.insert(c.file_id());
      }
      if (auto resolved =
              _resolve_reference_target(weighed, file_id, source_is_test, there ? with_module : imported_file_ids,
                                        files_by_id, weighed_as == indexer_snapshot::Weighed::guess)) {
        target.emplace(*resolved->target.id(), std::move(resolved->resolution));
      }
    }
    if (!target) {
      if (track_pending) {
        pending.push_back({file_id, *source_id, ref.name, ref.line, scoped_binding::pending_kind(ref.kind, ref.scope)});
      }
      continue;
    }
    if (target->first == *source_id) continue;  // a symbol referring to itself
    edges_to_insert.emplace_back(std::nullopt, *source_id, target->first, ref.kind, std::move(target->second));
  }
  const auto bound = static_cast<int64_t>(edges_to_insert.size());
  if (rows_kept) edges_to_insert = _keep_stored_edges(file_id, std::move(edges_to_insert));
  if (!edges_to_insert.empty()) repository.insert_edges_batch(edges_to_insert);
  if (!pending.empty()) repository.insert_pending_references_batch(pending);
  return bound;
}

std::unordered_map<std::string, std::vector<Symbol>> Indexer::_reference_targets(
    const std::vector<ReferenceInfo>& references, const LanguageFamily* family, std::map<int64_t, File>& files_by_id,
    bool imports_only) {
  std::unordered_map<std::string, std::vector<Symbol>> target_cache;
  for (const ReferenceInfo& ref : references) {
    if (ref.kind == IMPORT_MODULE_KIND || target_cache.count(ref.name) != 0) continue;
    if (imports_only && ref.kind != "import" && ref.kind != "imports") continue;
    std::vector<Symbol> kept;
    if (family != nullptr) {
      for (Symbol& candidate : _search_symbols_exact(ref.name, *family, 10)) {
        if (!candidate.id()) continue;
        if (files_by_id.count(candidate.file_id()) == 0) {
          auto file = repository.get_file_by_id(candidate.file_id());
          if (!file) continue;
          files_by_id.emplace(candidate.file_id(), std::move(*file));
        }
        kept.push_back(std::move(candidate));
      }
    }
    target_cache.emplace(ref.name, std::move(kept));
  }
  return target_cache;
}

std::map<int64_t, std::set<int64_t>> Indexer::_imported_file_ids_of_stored(const std::vector<File>& files,
                                                                           std::map<int64_t, File>& files_by_id,
                                                                           std::map<int64_t, ReadBack>* read_back) {
  // The parses in parallel (the caller may hold the writer's transaction:
  // they touch no database); the searches after them, on this thread.
  std::vector<std::optional<std::vector<ReferenceInfo>>> imports(files.size());
  std::vector<std::vector<ReferenceInfo>> scoped(files.size());
  rt::parallel_for(
      files.size(),
      [&](size_t i) {
        const File& file = files[i];
        try {
          ParsedFileResult parsed = _parse_file_only(repo_root / file.path(), nullptr, false);
          if (!parsed.parse_result || parsed.content_hash != file.content_hash()) return;
          std::vector<ReferenceInfo> kept;
          for (ReferenceInfo& ref : parsed.parse_result->references) {
            if (ref.kind == IMPORT_MODULE_KIND || ref.kind == "import" || ref.kind == "imports") {
              kept.push_back(std::move(ref));
            } else if (read_back != nullptr &&
                       (scoped_binding::is_call_like(ref.kind) || scoped_binding::is_base_kind(ref.kind))) {
              scoped[i].push_back(std::move(ref));
            }
          }
          imports[i] = std::move(kept);
        } catch (const std::exception& e) {
          indexer_detail::logger().debug(fmt::format("Imports of {} not read again: {}", file.path(), e.what()));
        }
      },
      4);
  std::map<int64_t, std::set<int64_t>> out;
  const std::shared_ptr<const ModuleIndex> modules = read_back != nullptr ? _module_index() : nullptr;
  for (size_t i = 0; i < files.size(); ++i) {
    const File& file = files[i];
    std::set<int64_t>& ids = out[*file.id()];
    if (!imports[i]) continue;
    if (read_back != nullptr) {
      ReadBack& back = (*read_back)[*file.id()];
      for (const ReferenceInfo& ref : *imports[i]) {
        if (ref.kind != IMPORT_MODULE_KIND) back.imported_names.insert(ref.name);
      }
      back.scoped = std::move(scoped[i]);
      back.imports = import_scope::Bindings::read(
          *imports[i],
          [&](std::string_view module) -> std::optional<import_scope::Place> {
            return _module_place(*modules, module, file.path(),
                                 [&](int64_t id) { return path_of_stored(repository, files_by_id, id); });
          },
          file.language());
    }
    const std::unordered_map<std::string, std::vector<Symbol>> targets =
        _reference_targets(*imports[i], language_family(file.language()), files_by_id, true);
    ids = _imported_file_ids(*imports[i], targets, file.path());
  }
  return out;
}

// ---- pending references ------------------------------------------------------------------

void Indexer::_note_moved_names(const std::vector<IndexStore::SymbolKey>& before,
                                const std::vector<const Symbol*>& after) {
  // A name's rows in the file, as a candidate's ranking sees them.
  std::map<std::string_view, std::vector<std::pair<bool, std::string_view>>> rows;
  for (const IndexStore::SymbolKey& key : before) rows[key.name].emplace_back(key.is_export, key.fqn);
  std::map<std::string_view, std::vector<std::pair<bool, std::string_view>>> now;
  for (const Symbol* symbol : after) now[symbol->name()].emplace_back(symbol->is_export(), symbol->fqn());
  std::vector<std::string> moved;
  auto differ = [](std::vector<std::pair<bool, std::string_view>>& a,
                   std::vector<std::pair<bool, std::string_view>>& b) {
    if (a.size() != b.size()) return true;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a != b;
  };
  for (auto& [name, list] : rows) {
    auto found = now.find(name);
    if (found == now.end() ? !list.empty() : differ(list, found->second)) moved.emplace_back(name);
  }
  for (auto& [name, list] : now) {
    if (rows.count(name) == 0 && !list.empty()) moved.emplace_back(name);
  }
  if (moved.empty()) return;
  std::lock_guard lock(kept_writes_mutex_);
  moved_names_.insert(std::make_move_iterator(moved.begin()), std::make_move_iterator(moved.end()));
}

int64_t Indexer::_process_pending_references(const std::set<std::string>& new_symbol_names,
                                             const std::vector<int64_t>* settled) {
  if (new_symbol_names.empty()) return 0;
  std::vector<std::string> names(new_symbol_names.begin(), new_symbol_names.end());
  std::vector<PendingReference> rows;
  for (size_t begin = 0; begin < names.size(); begin += kChunk) {
    std::vector<std::string> chunk(names.begin() + static_cast<ptrdiff_t>(begin),
                                   names.begin() + static_cast<ptrdiff_t>(std::min(names.size(), begin + kChunk)));
    auto part = repository.get_pending_references_by_names(chunk);
    for (PendingReference& row : part) {
      if (settled == nullptr || !std::binary_search(settled->begin(), settled->end(), row.file_id)) {
        rows.push_back(std::move(row));
      }
    }
  }
  if (rows.empty()) return 0;

  // The referencing files first, in one look-up: a row's candidates are
  // searched in its file's language family.
  std::set<int64_t> referencing_ids;
  for (const auto& row : rows) referencing_ids.insert(row.file_id);
  std::map<int64_t, File> referencing_files =
      repository.get_files_by_ids(std::vector<int64_t>(referencing_ids.begin(), referencing_ids.end()));
  std::vector<const LanguageFamily*> row_families(rows.size(), nullptr);
  // (family, name) -> the search's symbols, one search per pair; the same
  // for the types of the names that bases name.
  std::map<std::pair<const LanguageFamily*, std::string>, std::vector<Symbol>> target_cache;
  std::map<std::pair<const LanguageFamily*, std::string>, scoped_binding::HeldTypes> types_cache;
  std::map<std::pair<const LanguageFamily*, std::string>, std::unordered_set<int64_t>> members_cache;
  for (size_t i = 0; i < rows.size(); ++i) {
    const PendingReference& row = rows[i];
    auto file = referencing_files.find(row.file_id);
    const LanguageFamily* family = file == referencing_files.end() ? nullptr : language_family(file->second.language());
    row_families[i] = family;
    if (family == nullptr) continue;
    auto key = std::make_pair(family, row.target_name);
    if (scoped_binding::is_base_kind(scoped_binding::split_pending_kind(row.kind).kind)) {
      if (types_cache.count(key) == 0) types_cache.emplace(key, _search_type_candidates(row.target_name, *family));
    }
    if (target_cache.count(key) == 0) {
      target_cache.emplace(key, _search_symbols_exact(row.target_name, *family, 10));
    }
  }
  // Every candidate file in one bulk look-up, before the rows are walked.
  std::set<int64_t> candidate_file_ids;
  for (const auto& [key, symbols] : target_cache) {
    for (const Symbol& s : symbols) candidate_file_ids.insert(s.file_id());
  }
  std::map<int64_t, File> files_by_id =
      repository.get_files_by_ids(std::vector<int64_t>(candidate_file_ids.begin(), candidate_file_ids.end()));
  files_by_id.merge(referencing_files);

  // Every candidate of a name where the search's cut could leave out the
  // one a row binds to (see indexer_snapshot::weighed_targets): for a call
  // of a name alone whose first ten are all there are to cut, and for a
  // name the row's file imports. Their files join files_by_id.
  std::map<std::pair<const LanguageFamily*, std::string>, std::vector<Symbol>> full_cache;
  auto all_for = [&](const std::pair<const LanguageFamily*, std::string>& key,
                     bool bare) -> const std::vector<Symbol>& {
    static const std::vector<Symbol> kNone;
    auto cached = target_cache.find(key);
    if (cached == target_cache.end()) return kNone;
    if (bare && cached->second.size() < indexer_snapshot::kCandidatesPerName) return cached->second;
    auto full = full_cache.find(key);
    if (full != full_cache.end()) return full->second;
    std::vector<Symbol> all =
        key.first == nullptr ? std::vector<Symbol>() : _search_symbols_exact(key.second, *key.first, INT64_MAX);
    std::vector<int64_t> missing;
    for (const Symbol& c : all) {
      if (files_by_id.count(c.file_id()) == 0) missing.push_back(c.file_id());
    }
    if (!missing.empty()) files_by_id.merge(repository.get_files_by_ids(missing));
    return full_cache.emplace(key, std::move(all)).first->second;
  };

  // A reference bound now is bound with its file's imports, as a pass that
  // binds the whole file binds it: without them a reference into a file it
  // imports, made pending when that file was indexed again, came back as
  // "unique" or an ambiguous pick where a clean index has "import". Read
  // only for files with a row that has candidates.
  std::vector<File> importing;
  std::set<int64_t> seen;
  for (size_t i = 0; i < rows.size(); ++i) {
    const PendingReference& row = rows[i];
    const auto key = std::make_pair(row_families[i], row.target_name);
    const scoped_binding::PendingKind stored = scoped_binding::split_pending_kind(row.kind);
    bool has_candidates = false;
    auto referencing = files_by_id.find(row.file_id);
    if (scoped_binding::is_base_kind(stored.kind)) {
      // Go's imports give no references here: its file has nothing to tell
      // a base whose row says how it was written.
      const bool nothing_to_read =
          stored.told && referencing != files_by_id.end() &&
          scoped_binding::bare_reach(referencing->second.language()) == scoped_binding::BareReach::package;
      auto typed = types_cache.find(key);
      has_candidates = !nothing_to_read && typed != types_cache.end() && !typed->second.candidates.empty();
    } else if (auto cached = target_cache.find(key); cached != target_cache.end() && !cached->second.empty()) {
      has_candidates = true;
      if (stored.scope == BARE_CALL_SCOPE) {
        // A call of a name alone whose candidates are all members binds
        // to none of them, whatever the file imports.
        const std::vector<Symbol>& all = all_for(key, true);
        auto members = members_cache.find(key);
        if (members == members_cache.end()) members = members_cache.emplace(key, _members_of_types(all)).first;
        has_candidates = std::any_of(all.begin(), all.end(),
                                     [&](const Symbol& s) { return s.id() && members->second.count(*s.id()) == 0; });
      }
    }
    if (!has_candidates || !seen.insert(row.file_id).second) continue;
    // (The referencing files were merged into files_by_id above.)
    if (referencing != files_by_id.end() && referencing->second.id()) importing.push_back(referencing->second);
  }
  std::map<int64_t, ReadBack> read_back;
  const std::map<int64_t, std::set<int64_t>> imports_of =
      _imported_file_ids_of_stored(importing, files_by_id, &read_back);

  std::vector<Edge> edges_to_insert;
  std::vector<int64_t> resolved_ids;
  std::vector<PendingReferenceInput> rewritten;
  const std::set<int64_t> no_imports;
  const ReadBack nothing_read;
  // The symbols of a file whose rows need its text, read when needed.
  struct FileSpans {
    std::vector<indexer_snapshot::SpanSymbol> symbols;
    indexer_snapshot::ContainingSymbols containing;
  };
  std::map<int64_t, FileSpans> spans_of;
  auto spans_for = [&](int64_t file_id) -> const FileSpans& {
    auto spans = spans_of.find(file_id);
    if (spans == spans_of.end()) {
      std::vector<indexer_snapshot::SpanSymbol> listed;
      for (const Symbol& s : repository.get_symbols_by_file(file_id)) {
        if (s.id()) {
          listed.push_back(
              {*s.id(), s.start_line(), s.end_line(), s.kind() == SymbolKind::FILE, SymbolKind::is_type(s.kind())});
        }
      }
      spans = spans_of.emplace(file_id, FileSpans{listed, indexer_snapshot::ContainingSymbols(listed)}).first;
    }
    return spans->second;
  };
  // The bases of a type, as its file's binding bound them: its stored edges
  // and those bound here, in that order.
  std::unordered_map<int64_t, std::vector<int64_t>> bound_bases;
  // Every type of a walk names its bases as stored, the file's own and
  // those of the files they derive from, with those bound here.
  // (Read once per type: the stored bases change only by this run's writes,
  // which bound_bases holds.)
  std::unordered_map<int64_t, std::vector<int64_t>> stored_bases;
  auto receiver_types_from = [&](int64_t own) {
    return indexer_snapshot::receiver_types_with(own, [&](int64_t type, std::vector<int64_t>& named) {
      auto stored = stored_bases.find(type);
      if (stored == stored_bases.end()) stored = stored_bases.emplace(type, _stored_bases_of(type, nullptr)).first;
      named = stored->second;
      if (auto more = bound_bases.find(type); more != bound_bases.end()) {
        for (const int64_t base : more->second) {
          if (std::find(named.begin(), named.end(), base) == named.end()) named.push_back(base);
        }
      }
    });
  };
  auto receiver_types_at = [&](int64_t file_id, int64_t line) -> std::vector<int64_t> {
    const FileSpans& spans = spans_for(file_id);
    const std::optional<int64_t> own = indexer_snapshot::enclosing_type(spans.symbols, line);
    if (!own) return {};
    return receiver_types_from(*own);
  };
  // Bases first: a call through the instance reaches their members.
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) order[i] = i;
  std::stable_partition(order.begin(), order.end(), [&](size_t i) {
    return scoped_binding::is_base_kind(scoped_binding::split_pending_kind(rows[i].kind).kind);
  });
  for (const size_t i : order) {
    const PendingReference& row = rows[i];
    // Plain names rather than a structured binding: the lambdas below capture
    // the kind, which not every compiler we build with allows of a binding.
    const scoped_binding::PendingKind split_kind = scoped_binding::split_pending_kind(row.kind);
    const std::string_view kind = split_kind.kind;
    const std::string_view stored_scope = split_kind.scope;
    const bool stored_told = split_kind.told;
    auto referencing = files_by_id.find(row.file_id);
    const bool source_is_test = referencing != files_by_id.end() && is_test_path(referencing->second.path());
    const std::string source_path = referencing == files_by_id.end() ? std::string() : referencing->second.path();
    const std::string_view language =
        referencing == files_by_id.end() ? std::string_view() : std::string_view(referencing->second.language());
    auto imports = imports_of.find(row.file_id);
    const std::set<int64_t>& imported = imports == imports_of.end() ? no_imports : imports->second;
    auto back = read_back.find(row.file_id);
    const ReadBack& text = back == read_back.end() ? nothing_read : back->second;
    const bool is_base = scoped_binding::is_base_kind(kind);

    auto bind = [&](std::string_view scope) -> std::optional<std::pair<int64_t, std::string>> {
      if (is_base) {
        auto typed = types_cache.find(std::make_pair(row_families[i], row.target_name));
        if (typed == types_cache.end()) return std::nullopt;
        const scoped_binding::BaseQuery query{scope,
                                              row.file_id,
                                              source_path,
                                              source_is_test,
                                              &imported,
                                              scoped_binding::bare_reach(language),
                                              text.imported_names.count(row.target_name) != 0,
                                              row.target_name,
                                              &text.imports};
        auto choice = scoped_binding::choose_base(typed->second.candidates, query);
        if (!choice) return std::nullopt;
        return std::make_pair(typed->second.candidates[choice->index].id, std::string(choice->resolution));
      }
      if (const std::optional<scoped_binding::TypedCall> typed = scoped_binding::typed_call(scope)) {
        // Through a variable of a declared type: that type's member, or none.
        if (row_families[i] == nullptr) return std::nullopt;
        const auto type_key = std::make_pair(row_families[i], std::string(typed->name));
        auto typed_types = types_cache.find(type_key);
        if (typed_types == types_cache.end()) {
          typed_types = types_cache.emplace(type_key, _search_type_candidates(type_key.second, *row_families[i])).first;
        }
        const scoped_binding::BaseQuery query{typed->qualifier,
                                              row.file_id,
                                              source_path,
                                              source_is_test,
                                              &imported,
                                              scoped_binding::bare_reach(language),
                                              text.imported_names.count(type_key.second) != 0,
                                              typed->name,
                                              &text.imports};
        auto choice = scoped_binding::choose_declared_type(typed_types->second.candidates, query);
        if (!choice) return std::nullopt;
        return _receiver_target(row.target_name, receiver_types_from(typed_types->second.candidates[choice->index].id),
                                row.file_id, typed->arity);
      }
      if (scoped_binding::through_receiver(scope)) {
        if (auto through = _receiver_target(row.target_name, receiver_types_at(row.file_id, row.line), row.file_id,
                                            scoped_binding::receiver_arity(scope))) {
          return through;
        }
      }
      std::vector<Symbol> candidates;
      bool there = false;
      const auto key = std::make_pair(row_families[i], row.target_name);
      indexer_snapshot::Weighed weighed_as = indexer_snapshot::Weighed::by_name;
      if (auto cached = target_cache.find(key); cached != target_cache.end()) {
        const bool bare = scope == BARE_CALL_SCOPE;
        const bool through_object = scoped_binding::through_object(scope);
        const bool imported_kind = bare || kind == "import" || kind == "type";
        const indexer_snapshot::Weighing weighing{row.file_id,
                                                  scoped_binding::object_calls_reach_members_only(language),
                                                  scoped_binding::builtin_package(language, source_path)};
        // Every candidate past a full cut (all_for), where the rules may rule
        // out the first ten.
        const std::vector<Symbol>* all = &all_for(key, !(imported_kind && text.imports.binds(row.target_name)));
        const std::unordered_set<int64_t>* member_ids = nullptr;
        if (bare || (through_object && weighing.object_calls_reach_members)) {
          auto members = members_cache.find(key);
          if (members == members_cache.end()) members = members_cache.emplace(key, _members_of_types(*all)).first;
          member_ids = &members->second;
        }
        // (The search's symbols all carry their ids.)
        std::vector<Symbol> scratch;
        weighed_as = indexer_snapshot::weighed_targets(
            *all, row.target_name, kind, scope, text.imports, weighing,
            [&](const Symbol& c) { return member_ids != nullptr && c.id() && member_ids->count(*c.id()) != 0; },
            [&](const Symbol& c) { return _file_local(c, files_by_id); },
            [](const Symbol& c) { return SymbolKind::is_callable(c.kind()); },
            [](const Symbol& c) { return c.file_id(); },
            [&](const Symbol& c) -> std::string_view {
              auto known = files_by_id.find(c.file_id());
              return known == files_by_id.end() ? std::string_view() : std::string_view(known->second.path());
            },
            candidates, scratch);
        there = weighed_as == indexer_snapshot::Weighed::there;
      }
      std::set<int64_t> with_module;
      if (there) {
        with_module = imported;
        for (const Symbol& c : candidates) with_module.insert(c.file_id());
      }
      auto resolved = _resolve_reference_target(candidates, row.file_id, source_is_test, there ? with_module : imported,
                                                files_by_id, weighed_as == indexer_snapshot::Weighed::guess);
      if (!resolved) return std::nullopt;
      return std::make_pair(*resolved->target.id(), std::move(resolved->resolution));
    };

    // A row saved from an edge does not say how its reference was written:
    // the file's text does (its bases on the declaring symbol's first line,
    // its calls in the symbol), and the row stands for each way it is
    // written there.
    std::vector<std::string> scopes{std::string(stored_scope)};
    // A call's way of being written matters only where a member of a type
    // is among its candidates.
    auto member_among_candidates = [&] {
      auto cached = target_cache.find(std::make_pair(row_families[i], row.target_name));
      if (cached == target_cache.end() || cached->second.empty()) return false;
      auto key = std::make_pair(row_families[i], row.target_name);
      auto members = members_cache.find(key);
      if (members == members_cache.end()) members = members_cache.emplace(key, _members_of_types(cached->second)).first;
      return !members->second.empty();
    };
    // (A call through the instance may reach a member beyond the search's
    // cut: its way is read whatever the first candidates are.)
    const bool told =
        stored_told ||
        !(is_base || (scoped_binding::is_call_like(kind) &&
                      ((scoped_binding::bare_calls_reach_no_member(language) && member_among_candidates()) ||
                       scoped_binding::calls_through_receiver(language))));
    if (!told && !text.scoped.empty()) {
      const FileSpans& spans = spans_for(row.file_id);
      const indexer_snapshot::ContainingSymbols& containing = spans.containing;
      std::optional<int64_t> first_line;
      for (const indexer_snapshot::SpanSymbol& span : spans.symbols) {
        if (span.id == row.source_symbol_id) first_line = span.start_line;
      }
      std::set<std::string> found;
      for (const ReferenceInfo& ref : text.scoped) {
        if (ref.name != row.target_name || ref.kind != kind) continue;
        const bool belongs = is_base ? first_line == ref.line : containing.at(ref.line) == row.source_symbol_id;
        if (belongs) found.insert(ref.scope);
      }
      if (!found.empty()) scopes.assign(found.begin(), found.end());
    }

    bool bound_any = false;
    std::vector<std::string> unbound;
    for (const std::string& scope : scopes) {
      auto target = bind(scope);
      if (!target || target->first == row.source_symbol_id) {  // stays pending
        unbound.push_back(scope);
        continue;
      }
      bound_any = true;
      if (is_base) bound_bases[row.source_symbol_id].push_back(target->first);
      edges_to_insert.emplace_back(std::nullopt, row.source_symbol_id, target->first, std::string(kind),
                                   std::move(target->second));
    }
    const bool as_stored = scopes.size() == 1 && scopes.front() == stored_scope;
    if (!bound_any && as_stored) continue;
    resolved_ids.push_back(row.id);
    for (const std::string& scope : unbound) {
      rewritten.push_back(
          {row.file_id, row.source_symbol_id, row.target_name, row.line, scoped_binding::pending_kind(kind, scope)});
    }
  }
  if (!edges_to_insert.empty()) repository.insert_edges_batch(edges_to_insert);
  // In chunks: one bound row per statement parameter would otherwise exceed
  // SQLite's limit in a large pass.
  for (size_t begin = 0; begin < resolved_ids.size(); begin += kChunk) {
    std::vector<int64_t> chunk(
        resolved_ids.begin() + static_cast<ptrdiff_t>(begin),
        resolved_ids.begin() + static_cast<ptrdiff_t>(std::min(resolved_ids.size(), begin + kChunk)));
    repository.delete_pending_references(chunk);
  }
  if (!rewritten.empty()) repository.insert_pending_references_batch(rewritten);
  return static_cast<int64_t>(edges_to_insert.size());
}

// ---- target resolution -------------------------------------------------------------------

bool Indexer::_file_local(const Symbol& symbol, const std::map<int64_t, File>& files_by_id) {
  auto file = files_by_id.find(symbol.file_id());
  if (file == files_by_id.end()) return false;
  return scoped_binding::file_local(file->second.language(), symbol.name(),
                                    symbol.signature() ? std::string_view(*symbol.signature()) : std::string_view());
}

std::optional<ResolvedTarget> Indexer::_resolve_reference_target(const std::vector<Symbol>& candidates,
                                                                 int64_t source_file_id, bool source_is_test,
                                                                 const std::set<int64_t>& imported_file_ids,
                                                                 const std::map<int64_t, File>& files_by_id,
                                                                 bool guess) const {
  auto file_of = [](const Symbol& s) { return s.file_id(); };
  auto is_test = [&](const Symbol& candidate) {
    auto file = files_by_id.find(candidate.file_id());
    return file != files_by_id.end() && is_test_path(file->second.path());
  };
  static const std::string kNoPath;
  auto pick_key = [&](const Symbol& s) {
    auto file = files_by_id.find(s.file_id());
    const std::string& path = file == files_by_id.end() ? kNoPath : file->second.path();
    return std::make_tuple(static_cast<int64_t>(std::count(path.begin(), path.end(), '/')), std::cref(path),
                           s.id().value_or(0));
  };
  auto chosen = indexer_snapshot::choose_target(candidates, source_file_id, source_is_test, imported_file_ids, file_of,
                                                is_test, pick_key, guess);
  if (!chosen) return std::nullopt;
  return ResolvedTarget{*chosen->first, chosen->second};
}

const Symbol& Indexer::_deterministic_pick(const std::vector<const Symbol*>& candidates,
                                           const std::map<int64_t, File>& files_by_id) {
  // Key (depth, path, id), smallest wins, the first on a tie: the same
  // repository always gives the same graph.
  auto key = [&](const Symbol* s) {
    auto file = files_by_id.find(s->file_id());
    std::string path = file == files_by_id.end() ? std::string() : file->second.path();
    auto depth = static_cast<int64_t>(std::count(path.begin(), path.end(), '/'));
    return std::make_tuple(depth, std::move(path), s->id().value_or(0));
  };
  const Symbol* best = candidates.front();
  auto best_key = key(best);
  for (size_t i = 1; i < candidates.size(); ++i) {
    auto k = key(candidates[i]);
    if (k < best_key) {
      best = candidates[i];
      best_key = std::move(k);
    }
  }
  return *best;
}

// ---- import evidence and the module-path index ------------------------------------------------

std::set<int64_t> Indexer::_imported_file_ids(const std::vector<ReferenceInfo>& references,
                                              const std::unordered_map<std::string, std::vector<Symbol>>& target_lookup,
                                              const std::string& source_path) {
  std::set<int64_t> ids;
  for (const ReferenceInfo& ref : references) {
    if (ref.kind == IMPORT_MODULE_KIND) {
      if (auto file_id = _file_id_for_module(ref.name, source_path)) ids.insert(*file_id);
    } else if (ref.kind == "import" || ref.kind == "imports") {
      // A name counts only when exactly one file defines it.
      auto found = target_lookup.find(ref.name);
      if (found == target_lookup.end() || found->second.empty()) continue;
      std::set<int64_t> files;
      for (const Symbol& s : found->second) files.insert(s.file_id());
      if (files.size() == 1) ids.insert(*files.begin());
    }
  }
  return ids;
}

std::optional<int64_t> Indexer::_file_id_for_module(std::string_view module, const std::string& source_path) {
  // The index first, on every look-up, so a changed file set is seen at once.
  std::shared_ptr<const ModuleIndex> index = _module_index();
  return _module_file_id(*index, module, source_path);
}

std::optional<int64_t> Indexer::_module_file_id(const ModuleIndex& index, std::string_view module,
                                                const std::string& source_path) {
  std::string key;
  if (module.starts_with("./") || module.starts_with("../")) {
    // A JavaScript specifier, relative to the importing file's folder.
    auto path = script_specifier_path(module, source_path);
    if (!path) return std::nullopt;
    // `import {format} from "./format.js"` in JavaScript is that very file,
    // though a declaration file `format.d.ts` stands beside it.
    if (resolves_exact_names(source_path) && script_stem(*path)) {
      auto exact = index.find(std::string(kScriptFileKey) + *path);
      if (exact != index.end()) return exact->second;
    }
    auto found = index.find(std::string(kScriptKey) + script_module_key(std::move(*path)));
    if (found == index.end()) return std::nullopt;
    return found->second;
  }
  if (module.starts_with('.')) {
    auto relative = _relative_module_key(module, source_path);
    if (!relative) return std::nullopt;
    key = std::move(*relative);
  } else {
    std::vector<std::string> parts = split_nonempty(kit::replace_all(module, "/", "."), '.');
    if (parts.empty()) return std::nullopt;
    key = join_parts(parts, 0, parts.size());
  }
  // One exact key: a module that merely shares its last word with an
  // indexed file names nothing.
  auto found = index.find(key);
  if (found == index.end()) return std::nullopt;
  return found->second;
}

std::optional<import_scope::Place> Indexer::_module_place(
    const ModuleIndex& index, std::string_view module, const std::string& source_path,
    const std::function<std::optional<std::string>(int64_t)>& path_of) {
  const std::optional<int64_t> file_id = _module_file_id(index, module, source_path);
  if (!file_id) return std::nullopt;
  import_scope::Place place{*file_id, {}};
  if (const std::optional<std::string> path = path_of(*file_id); path && import_scope::stands_for_folder(*path)) {
    place.folder = import_scope::folder_of(*path);
  }
  return place;
}

std::optional<std::string> Indexer::_relative_module_key(std::string_view module, std::string_view source_path) {
  size_t level = 0;
  while (level < module.size() && module[level] == '.') ++level;
  std::vector<std::string> tail = split_nonempty(module.substr(level), '.');
  std::string source = kit::replace_all(source_path, "\\", "/");
  size_t slash = source.rfind('/');
  std::string directory = slash == std::string::npos ? std::string() : source.substr(0, slash);
  std::vector<std::string> parts = split_nonempty(directory, '/');
  size_t climb = level - 1;                       // level >= 1: the text begins with "."
  if (climb > parts.size()) return std::nullopt;  // above the repository root
  std::vector<std::string> key_parts(parts.begin(), parts.end() - static_cast<ptrdiff_t>(climb));
  key_parts.insert(key_parts.end(), tail.begin(), tail.end());
  std::string key = join_parts(key_parts, 0, key_parts.size());
  if (key.empty()) return std::nullopt;
  return key;
}

std::string Indexer::_package_qualified(std::string_view stem, const std::unordered_set<std::string>& packages) {
  std::vector<std::string> parts = kit::split(stem, "/");
  size_t cut = 0;
  // A package's own stem (its __init__'s) is a package itself: `shop` names
  // `proj/shop/__init__.py` as `shop.cart` names `proj/shop/cart.py`.
  const size_t top = packages.count(std::string(stem)) != 0 ? parts.size() + 1 : parts.size();
  for (size_t i = top; i-- > 1;) {
    if (packages.count(join_parts(parts, 0, i)) == 0) break;
    cut = i - 1;
  }
  if (cut == 0 && !parts.empty()) {
    const auto& roots = _SOURCE_ROOT_DIRS;
    if (std::find(roots.begin(), roots.end(), parts.front()) != roots.end()) cut = 1;
  }
  if (cut == 0) return "";
  return join_parts(parts, cut, parts.size());
}

FilesFingerprint Indexer::_files_fingerprint() {
  auto row = repository.db().fetchone("SELECT COUNT(*), COALESCE(MAX(id), 0) FROM files");
  int64_t count = row ? as_int((*row)[0]) : 0;
  int64_t largest = row ? as_int((*row)[1]) : 0;
  return {count, largest, repository.db().index_generation()};
}

std::shared_ptr<const ModuleIndex> Indexer::_module_index() {
  // File ids are never reused, so a changed (count, largest id) means the
  // id -> path mapping may have changed; a swap from a staging database
  // renumbers ids under the same count and raises the generation instead.
  FilesFingerprint fingerprint = _files_fingerprint();
  {
    std::lock_guard lock(module_index_mutex_);
    if (module_index_cache_ && module_index_fingerprint_ == fingerprint) return module_index_cache_;
  }
  std::vector<File> files = repository.get_all_files();
  std::unordered_set<std::string> packages;
  for (const File& file : files) {
    if (!file.id()) continue;
    std::string path = kit::replace_all(file.path(), "\\", "/");
    if (path.ends_with("/__init__.py")) packages.insert(path.substr(0, path.rfind('/')));
  }
  std::unordered_map<std::string, int64_t> claimed;
  std::unordered_set<std::string> ambiguous;
  auto claim = [&](const std::string& key, int64_t file_id) {
    if (key.empty()) return;
    auto [it, fresh] = claimed.emplace(key, file_id);
    if (!fresh) {
      if (it->second != file_id) ambiguous.insert(key);
      it->second = file_id;
    }
  };
  // The keys of script files, as JavaScript and TypeScript find a module
  // (see script_module_key): the path without its script extension, and
  // for an index file its folder; of several files under one key, the one
  // those languages try first.
  std::unordered_map<std::string, std::pair<int, int64_t>> scripts;
  std::vector<std::pair<std::string, int64_t>> exact_scripts;
  for (const File& file : files) {
    if (!file.id()) continue;
    const std::string path = kit::replace_all(file.path(), "\\", "/");
    const std::optional<std::pair<std::string, int>> stem = script_stem(path);
    if (!stem) continue;
    auto claim_script = [&](const std::string& key, int rank) {
      auto [it, fresh] = scripts.emplace(key, std::make_pair(rank, *file.id()));
      if (!fresh && rank < it->second.first) it->second = {rank, *file.id()};
    };
    claim_script(stem->first, stem->second);
    exact_scripts.emplace_back(path, *file.id());
    const size_t slash = stem->first.rfind('/');
    const std::string_view last =
        slash == std::string::npos ? std::string_view(stem->first) : std::string_view(stem->first).substr(slash + 1);
    if (last == "index" && slash != std::string::npos) {
      claim_script(stem->first.substr(0, slash), kIndexRank + stem->second);
    }
  }
  for (const File& file : files) {
    if (!file.id()) continue;
    std::string path = kit::replace_all(file.path(), "\\", "/");
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string stem = has_extension ? path.substr(0, dot) : path;
    if (stem.ends_with("/__init__")) stem.resize(stem.size() - 9);  // the package claims its directory
    claim(stem, *file.id());
    claim(_package_qualified(stem, packages), *file.id());
  }
  auto index = std::make_shared<ModuleIndex>();
  index->reserve(claimed.size() + scripts.size() + exact_scripts.size());
  for (auto& [key, file_id] : claimed) {
    if (ambiguous.count(key) == 0) index->emplace(key, file_id);
  }
  for (auto& [key, claim] : scripts) index->emplace(std::string(kScriptKey) + key, claim.second);
  for (auto& [path, file_id] : exact_scripts) index->emplace(std::string(kScriptFileKey) + path, file_id);
  std::shared_ptr<const ModuleIndex> frozen = std::move(index);
  {
    std::lock_guard lock(module_index_mutex_);
    module_index_cache_ = frozen;
    module_index_fingerprint_ = fingerprint;
  }
  return frozen;
}

}  // namespace zn
