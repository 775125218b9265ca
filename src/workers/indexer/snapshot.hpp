// The edge phase's view of the index: every file (path, language, test flag),
// every name's ranked candidates and every file's symbols with their lines,
// read in one scan when a pass starts its edge work. Against it the
// references of many files are bound in parallel, without a query per name
// or per file, to exactly the targets the per-file searches would choose.
//
// A snapshot is only as good as the rows it read: it remembers the
// connection's change counter and the file's data version, and is thrown
// away as soon as anything but its own edge rows wrote to the database.
// Not part of the indexer's interface.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/repository/repository.hpp"
#include "workers/indexer/edge_work.hpp"
#include "workers/indexer/import_scope.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/indexer/scoped_binding.hpp"

namespace zn::indexer_snapshot {

struct FileFacts {
  std::string path;
  int64_t depth = 0;  // "/" in the path, the first key of the deterministic pick
  bool is_test = false;
  int family = -1;  // position in LANGUAGE_FAMILIES; -1: the language has none
  scoped_binding::BareReach reach = scoped_binding::BareReach::anywhere;  // of its language
  bool tells_members = false;  // its language's calls of a name alone reach no member
  bool object_calls_reach_members = false;  // scoped_binding::object_calls_reach_members_only
  std::string language;
};

// Where the exact-name search ranks a candidate: by score (20 for an
// exported symbol, 10 for one whose qualified name does not hold "test" in
// any ASCII case, as SQL's LIKE compares), higher first, then by the
// deterministic pick's key (depth, path, id), smaller first. Nothing in it
// depends on the order in which files were stored.
struct RankKey {
  int score = 0;
  int64_t depth = 0;
  std::string_view path;
  int64_t id = 0;
};
RankKey rank_key(bool is_export, std::string_view fqn, std::string_view path, int64_t id);
inline bool ranks_before(const RankKey& a, const RankKey& b) {
  if (a.score != b.score) return a.score > b.score;
  return std::tie(a.depth, a.path, a.id) < std::tie(b.depth, b.path, b.id);
}
// The search's cut: the candidates one reference weighs.
inline constexpr size_t kCandidatesPerName = 10;
// The cut of a base's candidates, which are types alone: a name such as
// `Node` or `Entry` is declared by many types, and the one a qualifier or a
// scope names must be among them.
inline constexpr size_t kTypeCandidatesPerName = 256;

// A target candidate: what ranking, filtering and binding read of a symbol.
struct Candidate {
  int64_t id = 0;
  int64_t file_id = 0;
  // A member of a type (a method, or a function a class declares), as far
  // as calls of a name alone need to know: told in the languages whose such
  // calls reach none (scoped_binding::call_reaches).
  bool member = false;
  bool file_local = false;  // its file alone reaches it (scoped_binding::file_local)
  bool callable = false;    // a function, method or class (SymbolKind::is_callable)
  int16_t parameters = -1;  // scoped_binding::parameter_count of its signature
  // The type of its file that declares it directly (its FQN is the type's
  // and its name), if any: what a call through the instance reaches.
  int64_t owner = 0;
};

// A symbol of a file as the containing-symbol search needs it.
struct SpanSymbol {
  int64_t id = 0;
  int64_t start_line = 0;
  int64_t end_line = 0;
  bool file = false;  // the file's own symbol: it holds no lines, only what no other symbol holds
  bool type = false;  // a class, interface, enum or type
};

// The innermost type among `symbols` whose span holds `line` (the class a
// method's body is in), if any.
std::optional<int64_t> enclosing_type(const std::vector<SpanSymbol>& symbols, int64_t line);

// The types a call through the instance of `type` reaches, nearest first:
// the type itself, then its bases as `bases` (type -> the bases the file's
// own references bound, in their order) has them, breadth-first, each once.
std::vector<int64_t> receiver_types(int64_t type, const std::unordered_map<int64_t, std::vector<int64_t>>& bases);
// The same, where `bases_of(type, out)` appends the bases of any type of the
// walk to `out`, wherever it is declared: the bases of bases in other files.
// Bounded (a hierarchy is shallow; a strange one stays cheap) and each type
// once, so a cycle of bases ends.
inline constexpr size_t kMostReceiverTypes = 64;
template <class BasesOf>
std::vector<int64_t> receiver_types_with(int64_t type, BasesOf bases_of) {
  std::vector<int64_t> out{type};
  std::vector<int64_t> named;
  for (size_t at = 0; at < out.size() && out.size() < kMostReceiverTypes; ++at) {
    named.clear();
    bases_of(out[at], named);
    for (const int64_t base : named) {
      if (std::find(out.begin(), out.end(), base) == out.end()) out.push_back(base);
    }
  }
  return out;
}

// The bases every type of a pass's files binds (type -> its bases, in the
// order its file names them), learnt from the pass's own references before
// any call is bound: a call through the instance then walks the bases of a
// base in another file of the pass whatever order the files are bound in.
struct PassBases {
  std::unordered_set<int64_t> files;  // the pass's: their stored bases are of no account
  std::unordered_map<int64_t, std::vector<int64_t>> bases;
};

// The target of a call through the instance among `candidates`: a member
// of the nearest of `types` (receiver_types) that declares one, of those
// the overloads whose parameter count (`params_of`) takes the call's
// `arity` when the call says it and one does (a fixed count before a
// variable one, scoped_binding::arity_fit), the first declared on a tie (the
// smallest id), "local" when in the referencing file and else "import" (its
// class is a base the file names). None when no such type declares the
// name: the call then binds by name alone.
template <class C, class OwnerOf, class FileOf, class IdOf, class ParamsOf>
std::optional<std::pair<const C*, const char*>> choose_receiver_target(const std::vector<C>& candidates,
                                                                       const std::vector<int64_t>& types,
                                                                       int64_t source_file_id, int arity,
                                                                       OwnerOf owner_of, FileOf file_of, IdOf id_of,
                                                                       ParamsOf params_of) {
  for (const int64_t type : types) {
    const C* best = nullptr;
    int best_fit = 0;
    for (const C& c : candidates) {
      if (owner_of(c) != type) continue;
      const int fit = scoped_binding::arity_fit(params_of(c), arity);
      if (best == nullptr || fit > best_fit || (fit == best_fit && id_of(c) < id_of(*best))) {
        best = &c;
        best_fit = fit;
      }
    }
    if (best != nullptr) {
      return std::make_pair(best, file_of(*best) == source_file_id ? EdgeResolution::LOCAL : EdgeResolution::IMPORT);
    }
  }
  return std::nullopt;
}

// Names are looked up by view: binding reads them out of the pass's
// packed work, without a string of their own.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// What binding one file's references produced, in the order the per-file
// path writes them (so row ids come out the same).
struct FileEdges {
  bool dropped = false;  // the file's rows were replaced since the work was recorded
  std::vector<Edge> edges;
  std::vector<PendingReferenceInput> pending;
};

class EdgeSnapshot {
 public:
  // Reads the snapshot through `db`; on the writer's connection call it
  // inside the writer's transaction.
  static std::shared_ptr<EdgeSnapshot> read(Database& db, std::shared_ptr<const ModuleIndex> modules);

  // The name's candidates in files of `family` (a position in
  // LANGUAGE_FAMILIES), all of them, best ranked first: the exact-name
  // search's ranking (weighed_targets makes its cut).
  const std::vector<Candidate>* candidates(size_t family, std::string_view name) const;
  // The name's types in files of `family`, best ranked first, at most
  // kTypeCandidatesPerName: the candidates of a base.
  const std::vector<scoped_binding::TypeCandidate>* types(size_t family, std::string_view name) const;
  const FileFacts* file(int64_t file_id) const;
  // The file's symbols in the order a look-up by file returns them.
  const std::vector<SpanSymbol>* symbols_of(int64_t file_id) const;
  const ModuleIndex& modules() const { return *modules_; }

  // Binds one file's references (pure; any thread); with `pass`, the bases
  // of the types of the pass's files are those it holds.
  FileEdges bind(const UnpackedEdgeWork& work, bool track_pending, const PassBases* pass = nullptr) const;
  FileEdges bind(const EdgeCreationInfo& info, bool track_pending) const;
  // The bases the types of the entries' files bind (pure; any thread).
  PassBases pass_bases(const PackedEdgeWork& entries) const;

  // The mark after the snapshot's own writes; a later mark that differs
  // means somebody else wrote.
  // Where the database stood when the snapshot was read.
  Database::ChangeMark mark;

 private:
  std::unordered_map<int64_t, FileFacts> files_;
  std::array<std::unordered_map<std::string, std::vector<Candidate>, NameHash, std::equal_to<>>,
             LANGUAGE_FAMILIES.size()>
      candidates_;
  std::array<std::unordered_map<std::string, std::vector<scoped_binding::TypeCandidate>, NameHash, std::equal_to<>>,
             LANGUAGE_FAMILIES.size()>
      types_;
  // The scope names the types view; shared by copies, which view it too.
  std::shared_ptr<TextPool> type_scopes_ = std::make_shared<TextPool>();
  std::unordered_map<int64_t, std::vector<SpanSymbol>> symbols_;
  std::shared_ptr<const ModuleIndex> modules_;
  // The stored bases of each type (its extends and implements edges, in
  // their order), with the type's file.
  struct StoredBases {
    int64_t file_id = 0;
    std::vector<int64_t> bases;
  };
  std::unordered_map<int64_t, StoredBases> stored_bases_;

  // Binds the file's references, or with `bases_out` only its bases, into it.
  FileEdges bind_file(const UnpackedEdgeWork& work, bool track_pending, const PassBases* pass,
                      std::unordered_map<int64_t, std::vector<int64_t>>* bases_out) const;
};

class BindAhead;

// A snapshot read on a thread and connection of its own while the writer
// goes on with work that leaves every row as it is (a full pass builds the
// symbols' indexes meanwhile): the read costs the pass's critical path
// nothing. Good only if the writer's connection changed no row between the
// start of the read and its use, and nobody else committed.
struct AsideRead {
  ~AsideRead();
  std::future<std::shared_ptr<EdgeSnapshot>> snapshot;
  Database::ChangeMark before;  // the writer's mark as the read started
  // The binding of the entries named to read_aside, started against the
  // snapshot as soon as it was read (set before `snapshot` is ready); of use
  // only if take_aside gives that snapshot.
  std::unique_ptr<BindAhead> binding;
};

// Starts reading the snapshot of the file behind `writer` (writer thread,
// all of the pass's rows committed); absent for a database without a file
// of its own, or when no connection could be opened. With `entries` (held
// as BindAhead holds them), they are bound against the snapshot from the
// first on as soon as it is read, at most `ahead` ahead (see BindAhead).
std::shared_ptr<AsideRead> read_aside(Database& writer, std::shared_ptr<const ModuleIndex> modules,
                                      const PackedEdgeWork* entries = nullptr, size_t ahead = 0);
// Waits for the read and gives its snapshot, marked as of now, when the
// writer's mark differs from the one it started at in the schema version
// alone (the index builds); else, or when the read failed, none (writer
// thread).
std::shared_ptr<EdgeSnapshot> take_aside(AsideRead& read, Database& writer);

// Binds a pass's entries against a snapshot ahead of the thread that writes
// them: a thread of its own, with the shared CPU pool's helpers, binds the
// entries in increasing order while the writer takes each one, in order, as
// soon as it is bound. Binding then costs the writer only the wait for the
// first entry instead of the whole binding. It stays at most `ahead` entries
// beyond the next one to take, so that few bound entries wait in memory
// however far the writer falls behind; and it may be kept from one of the
// writer's calls to the next, so that the binding goes on across them.
//
// Each entry is unpacked on the thread that binds it. The entries must
// outlive the object, and what binding reads of them (file, references,
// stored symbols) must stay as it is; the destructor stops the binding of
// what was not taken and joins.
class BindAhead {
 public:
  BindAhead(std::shared_ptr<const EdgeSnapshot> snapshot, const PackedEdgeWork& infos, size_t begin, size_t count,
            size_t ahead);
  ~BindAhead();
  BindAhead(const BindAhead&) = delete;
  BindAhead& operator=(const BindAhead&) = delete;

  // Whether the next entry to take is `infos[index]`, bound against
  // `snapshot`.
  bool continues(const EdgeSnapshot& snapshot, const PackedEdgeWork& infos, size_t index) const {
    return snapshot_.get() == &snapshot && &infos_ == &infos && begin_ + next_ == index && next_ < bound_.size();
  }
  // The next entry's binding (entries are taken in order, each once); waits
  // until it is bound and rethrows what its binding threw.
  FileEdges take_next();

 private:
  void bind_all();

  const std::shared_ptr<const EdgeSnapshot> snapshot_;
  const PackedEdgeWork& infos_;
  const size_t begin_;
  const size_t ahead_;
  size_t next_ = 0;  // taker's thread only
  std::vector<FileEdges> bound_;
  std::vector<std::exception_ptr> failures_;
  std::unique_ptr<std::atomic<int>[]> ready_;
  PassBases pass_;  // learnt before the first entry is bound
  std::atomic<size_t> taken_{0};  // entries taken; the binders wait on it
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What weighing a reference's candidates reads besides them.
struct Weighing {
  int64_t source_file_id = 0;
  // The referencing file's language lets a call through another object
  // reach members of types alone (scoped_binding::object_calls_reach_members_only).
  bool object_calls_reach_members = false;
  // Go: the referencing file's package (directory), where alone a call of
  // a builtin's name alone (`len(x)`) may find a function of that name;
  // elsewhere it calls the builtin (scoped_binding::builtin_package).
  std::optional<std::string_view> builtin_package{};
};

// How weighed candidates stand.
enum class Weighed : uint8_t {
  by_name,    // the name's candidates
  there,      // the module an import names holds them, each of them imported
  guess,      // a call through an object the index cannot type: by name alone
  elsewhere,  // a member of a module from outside the repository: none
};

// The candidates one reference weighs, from all of its name's (`all`, best
// ranked first), into `out`: a symbol its file alone reaches (`is_local`)
// is reached from that file alone; a call of the name alone never reaches
// a member of a type (`is_member`); a call reaches a callable
// (`is_callable`) before anything else of its name; a name an import binds, used as the
// import itself, a type or a call of the name alone, binds in its module
// (import_scope::narrow), and so does a call through an object an import
// names (`shortcuts.render()`), while one through a module from outside
// the repository (`os.path.join()`) binds to nothing; a call through any
// other object reaches, in Python, members of types alone; then the
// search's cut of ten. The one rule of every binding road, so the cut falls
// after what rules candidates out.
template <class C, class IsMember, class IsLocal, class IsCallable, class FileOf, class PathOf>
Weighed weighed_targets(const std::vector<C>& all, std::string_view name, std::string_view kind, std::string_view scope,
                        const import_scope::Bindings& imports, const Weighing& weighing, IsMember is_member,
                        IsLocal is_local, IsCallable is_callable, FileOf file_of, PathOf path_of, std::vector<C>& out,
                        std::vector<C>& scratch) {
  const bool bare_call = scope == BARE_CALL_SCOPE;
  // (A call through the instance that its class and bases do not answer
  // is one through an object the index cannot type.)
  const bool through_object = scoped_binding::through_object(scope);
  const bool imported_kind = kind == "import" || kind == "type" || bare_call;
  out.clear();
  scratch.clear();
  const bool builtin = bare_call && weighing.builtin_package && scoped_binding::names_a_builtin(name);
  auto may_reach = [&](const C& c) {
    return !(bare_call && is_member(c)) && !(is_local(c) && file_of(c) != weighing.source_file_id) &&
           !(builtin && scoped_binding::directory_of(path_of(c)) != *weighing.builtin_package);
  };
  // A call reaches a function, method or class before a field, variable or
  // property of its name (`Vars(r)`, not a struct's field `Vars`).
  const bool callables_only = kind == EdgeKind::CALL && std::any_of(all.begin(), all.end(), [&](const C& c) {
                                return is_callable(c) && may_reach(c);
                              });
  auto reaches = [&](const C& c) { return may_reach(c) && (!callables_only || is_callable(c)); };
  if (through_object) {
    std::string_view object =
        scoped_binding::through_receiver(scope) ? std::string_view() : scope.substr(OBJECT_CALL_PREFIX.size());
    if (object.ends_with("()")) object.remove_suffix(2);  // what a call of that name made
    if (!object.empty() && imports.outside(object)) return Weighed::elsewhere;
    if (const std::vector<import_scope::Place>* places = object.empty() ? nullptr : imports.places_of_object(object)) {
      for (const C& c : all) {
        if (reaches(c) && import_scope::within(*places, file_of(c), path_of(c))) out.push_back(c);
      }
      // A name a package's folder binds (`from py import shortcuts`) is its
      // module there, when one is: `shortcuts.py` or `shortcuts/`.
      if (out.size() > 1) {
        const std::string_view first = object.substr(0, std::min(object.find('.'), object.size()));
        scratch.clear();
        for (const C& c : out) {
          const std::string_view path = path_of(c);
          for (const import_scope::Place& place : *places) {
            if (place.folder.empty() || !path.starts_with(place.folder)) continue;
            const std::string_view rest = path.substr(place.folder.size());
            if (rest.starts_with(first) && rest.size() > first.size() &&
                (rest[first.size()] == '.' || rest[first.size()] == '/')) {
              scratch.push_back(c);
              break;
            }
          }
        }
        if (!scratch.empty()) out.swap(scratch);
      }
      if (!out.empty()) {
        if (out.size() > kCandidatesPerName)
          out.erase(out.begin() + static_cast<ptrdiff_t>(kCandidatesPerName), out.end());
        return Weighed::there;
      }
    }
    for (const C& c : all) {
      if (!reaches(c) || (weighing.object_calls_reach_members && !is_member(c))) continue;
      out.push_back(c);
      if (out.size() == kCandidatesPerName) break;
    }
    return Weighed::guess;
  }
  if (!imported_kind || !imports.binds(name)) {
    // The first ten that the reference can reach: a name defined thousands
    // of times costs no more than its first few.
    for (const C& c : all) {
      if (!reaches(c)) continue;
      out.push_back(c);
      if (out.size() == kCandidatesPerName) break;
    }
    return Weighed::by_name;
  }
  // A name imported from outside the repository alone is none of its symbols.
  if (imports.outside(name)) return Weighed::elsewhere;
  for (const C& c : all) {
    if (reaches(c)) scratch.push_back(c);
  }
  const bool there =
      import_scope::narrow(scratch, name, imports, file_of, path_of, out) == import_scope::Narrowed::there;
  if (out.size() > kCandidatesPerName) out.erase(out.begin() + static_cast<ptrdiff_t>(kCandidatesPerName), out.end());
  return there ? Weighed::there : Weighed::by_name;
}

// Chooses one target among candidates, or none, with its resolution; the
// one rule of both binding paths. `file_of(c)` is the candidate's file id,
// `is_test(c)` whether that file looks like a test, `pick_key(c)` the
// (depth, path, id) the deterministic pick minimises.
template <class C, class FileOf, class IsTest, class PickKey>
std::optional<std::pair<const C*, const char*>> choose_by_evidence(const std::vector<C>& candidates,
                                                                   int64_t source_file_id, bool source_is_test,
                                                                   const std::set<int64_t>& imported, FileOf file_of,
                                                                   IsTest is_test, PickKey pick_key) {
  if (candidates.empty()) return std::nullopt;
  // Production code reaches test-looking code only through an import.
  std::vector<const C*> pool;
  pool.reserve(candidates.size());
  for (const C& candidate : candidates) {
    if (source_is_test || imported.count(file_of(candidate)) != 0 || !is_test(candidate)) pool.push_back(&candidate);
  }
  if (pool.empty()) return std::nullopt;
  for (const C* candidate : pool) {
    if (file_of(*candidate) == source_file_id) return std::make_pair(candidate, EdgeResolution::LOCAL);
  }
  // Key (depth, path, id), smallest wins, the first on a tie: the same
  // repository always gives the same graph.
  auto pick = [&](const std::vector<const C*>& among) {
    const C* best = among.front();
    for (size_t i = 1; i < among.size(); ++i) {
      if (pick_key(*among[i]) < pick_key(*best)) best = among[i];
    }
    return best;
  };
  std::vector<const C*> imported_pool;
  for (const C* candidate : pool) {
    if (imported.count(file_of(*candidate)) != 0) imported_pool.push_back(candidate);
  }
  if (imported_pool.size() == 1) return std::make_pair(imported_pool.front(), EdgeResolution::IMPORT);
  if (imported_pool.size() >= 2) return std::make_pair(pick(imported_pool), EdgeResolution::AMBIGUOUS);
  if (pool.size() == 1) return std::make_pair(pool.front(), EdgeResolution::UNIQUE);
  return std::make_pair(pick(pool), EdgeResolution::AMBIGUOUS);
}

// With `guess` (Weighed::guess) the same target is chosen, but it is
// "unique" or "ambiguous": what the index knows of it is its name alone.
template <class C, class FileOf, class IsTest, class PickKey>
std::optional<std::pair<const C*, const char*>> choose_target(const std::vector<C>& candidates, int64_t source_file_id,
                                                              bool source_is_test, const std::set<int64_t>& imported,
                                                              FileOf file_of, IsTest is_test, PickKey pick_key,
                                                              bool guess = false) {
  auto chosen = choose_by_evidence(candidates, source_file_id, source_is_test, imported, file_of, is_test, pick_key);
  if (!guess || !chosen) return chosen;
  size_t reachable = 0;
  for (const C& candidate : candidates) {
    if (source_is_test || imported.count(file_of(candidate)) != 0 || !is_test(candidate)) ++reachable;
  }
  chosen->second = reachable == 1 ? EdgeResolution::UNIQUE : EdgeResolution::AMBIGUOUS;
  return chosen;
}

// The innermost symbol holding each line of a file: of those whose span
// holds it, the smallest span; on a tie the greater start line, then the
// earlier symbol; where none does, the file's own symbol, if it has one.
class ContainingSymbols {
 public:
  explicit ContainingSymbols(const std::vector<SpanSymbol>& symbols);
  std::optional<int64_t> at(int64_t line) const;

 private:
  std::vector<SpanSymbol> ordered_;  // innermost first
  std::optional<int64_t> file_symbol_;
  int64_t first_line_ = 0;
  std::vector<int32_t> by_line_;  // index into ordered_, -1 for none; empty: search ordered_
};

}  // namespace zn::indexer_snapshot
