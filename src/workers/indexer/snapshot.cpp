// The edge phase's snapshot of the index and the binding of one file's
// references against it (see snapshot.hpp).
#include "workers/indexer/snapshot.hpp"

#include <algorithm>
#include <system_error>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "runtime/loop.hpp"
#include "runtime/pool.hpp"
#include "engines/treesitter/treesitter.hpp"
#include "storage/database/database.hpp"
#include "utils/pathsieve.hpp"
#include "workers/indexer/detail.hpp"

namespace zn::indexer_snapshot {

using indexer_detail::logger;

namespace {

// Matches the four letters anywhere in the text, inside a word too: `latest` and `Contest` count
// as test names. Text of fewer than four characters never enters the loop.
bool holds_test_ascii(std::string_view text) {
  // "test" in any ASCII case, as SQL's LIKE compares.
  for (size_t i = 0; i + 4 <= text.size(); ++i) {
    auto lower = [&](size_t k) {
      char c = text[i + k];
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(0) == 't' && lower(1) == 'e' && lower(2) == 's' && lower(3) == 't') return true;
  }
  return false;
}

// The family's index is its distance from the start of LANGUAGE_FAMILIES, so language_family has
// to point into that array. The index addresses the snapshot's per-family tables; -1 stands for a
// language of no family, and has to be tested before it is used as an index.
int family_of(std::string_view language) {
  const LanguageFamily* family = language_family(language);
  return family == nullptr ? -1 : static_cast<int>(family - LANGUAGE_FAMILIES.data());
}

// Above this many line slots summed over a file's symbols the containing
// symbol is searched per line instead of tabled (a file of absurd spans).
constexpr int64_t kMaxTabledSlots = int64_t{4} << 20;

}  // namespace

// An exported symbol earns 20 and a qualified name without "test" earns 10, so the first part is
// 30, 20, 10 or 0. The depth is the count of slashes: an exported `a.b` in `src/a/b.py` gives {30,
// 2, path, id}. Path and id come last, so that two symbols never share a key and the order does
// not depend on the hash maps.
RankKey rank_key(bool is_export, std::string_view fqn, std::string_view path, int64_t id) {
  return {(is_export ? 20 : 0) + (holds_test_ascii(fqn) ? 0 : 10),
          static_cast<int64_t>(std::count(path.begin(), path.end(), '/')), path, id};
}

// Three scans whose order matters: files first, since each symbol is judged by its file's language
// and path; then symbols; then the stored inheritance edges. Ranking and the marking of namespaces
// wait until the symbol scan has ended, as both need every row.
std::shared_ptr<EdgeSnapshot> EdgeSnapshot::read(Database& db, std::shared_ptr<const ModuleIndex> modules) {
  auto snapshot = std::make_shared<EdgeSnapshot>();
  snapshot->modules_ = std::move(modules);

  // Rows are visited in place (no result set is built): the whole symbol
  // table passes through here on every full pass.
  auto text_of = [](const SqlValue& value) -> std::string_view {
    // The view points into the row's own value, so it is good only inside the callback; whatever
    // has to outlast it is copied or interned. A value that is not text, such as NULL, reads as
    // empty.
    const std::string* text = std::get_if<std::string>(&value);
    return text ? std::string_view(*text) : std::string_view();
  };
  std::array<size_t, LANGUAGE_FAMILIES.size()> family_files{};
  db.scan("SELECT id, path, language FROM files", {}, [&](const Row& row) {
    const int64_t id = as_int(row[0]);
    FileFacts facts;
    facts.path = as_text(row[1]);
    facts.depth = static_cast<int64_t>(std::count(facts.path.begin(), facts.path.end(), '/'));
    facts.is_test = is_test_path(facts.path);
    facts.family = family_of(text_of(row[2]));
    facts.reach = scoped_binding::bare_reach(text_of(row[2]));
    facts.tells_members = scoped_binding::bare_calls_reach_no_member(text_of(row[2]));
    facts.object_calls_reach_members = scoped_binding::object_calls_reach_members_only(text_of(row[2]));
    facts.language.assign(text_of(row[2]));
    // Counted only to size the name tables below. A file of no family still keeps its facts, but
    // its symbols become no candidates.
    if (facts.family >= 0) ++family_files[static_cast<size_t>(facts.family)];
    snapshot->files_.emplace(id, std::move(facts));
  });

  // Every symbol once, in id order: grouped by file (the order a look-up by
  // file returns them), and by family and name for the candidates.
  struct Ranked {
    RankKey key;
    Candidate candidate;
  };
  std::array<std::unordered_map<std::string, std::vector<Ranked>>, LANGUAGE_FAMILIES.size()> by_name;
  for (size_t family = 0; family < by_name.size(); ++family) by_name[family].reserve(family_files[family] * 8);
  // The types, with what declares each: the file's top (known from the
  // file's FQN prefix) or a symbol, whose kind is known once every symbol
  // is read (a module or namespace lets a name alone reach the type).
  struct RankedType {
    RankKey key;
    scoped_binding::TypeCandidate candidate;
    std::string parent;  // the declaring symbol's FQN, when not the file's top
  };
  std::array<std::unordered_map<std::string, std::vector<RankedType>>, LANGUAGE_FAMILIES.size()> types_by_name;
  std::unordered_set<std::string> namespaces;  // file id, then the FQN of a module symbol
  // Every type, by a hash of its file and FQN: the owner of the symbols it
  // declares.
  std::unordered_map<uint64_t, int64_t> type_ids;
  // The file id is mixed in so that one FQN declared in two files gives two keys: a member finds
  // its owner only in its own file.
  auto member_key = [](int64_t file_id, std::string_view fqn) {
    return std::hash<std::string_view>{}(fqn) * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(file_id);
  };
  std::unordered_map<int64_t, std::string> prefixes;
  snapshot->symbols_.reserve(snapshot->files_.size());
  std::string name;
  // The facts of the last file looked up are kept, so that neighbouring rows of one file share a
  // look-up. The pointer holds because no file is added once the first scan is done.
  const FileFacts* facts = nullptr;
  int64_t facts_of = -1;
  db.scan("SELECT id, file_id, name, fqn, is_export, start_line, end_line, kind, signature FROM symbols ORDER BY id",
          {}, [&](const Row& row) {
            const int64_t id = as_int(row[0]);
            const int64_t file_id = as_int(row[1]);
            const bool is_type = SymbolKind::is_type(text_of(row[7]));
            // Comes before the return for files of no family: their lines still need a containing
            // symbol, even though their names are not offered as targets.
            snapshot->symbols_[file_id].push_back(
                {id, as_int(row[5]), as_int(row[6]), text_of(row[7]) == "file", is_type});
            if (file_id != facts_of) {
              facts_of = file_id;
              facts = snapshot->file(file_id);
            }
            if (facts == nullptr || facts->family < 0) return;
            const std::string_view kind = text_of(row[7]);
            const std::string_view fqn = text_of(row[3]);
            name.assign(text_of(row[2]));
            const RankKey key = rank_key(truthy(row[4]), fqn, facts->path, id);
            // A type's members follow it (ids come in the order of the
            // parse, and a rewrite keeps rows only from a file's start).
            if (is_type) type_ids.emplace(member_key(file_id, fqn), id);
            // 0 means that no type declares the symbol. The test against the symbol's own id keeps
            // a type, entered just above, from becoming its own owner.
            int64_t owner = 0;
            if (auto parent = type_ids.find(member_key(file_id, scoped_binding::parent_fqn(fqn, text_of(row[2]))));
                parent != type_ids.end() && parent->second != id) {
              owner = parent->second;
            }
            // Told only for languages whose calls of a name alone reach no member. Elsewhere it
            // stays false even for a method, so a bare call may still bind to one.
            const bool member = facts->tells_members && (kind == SymbolKind::METHOD || owner != 0);
            const bool local = scoped_binding::file_local(facts->language, name, text_of(row[8]));
            // The clamp makes the count fit 16 bits: -1 (not known) stays, a variadic signature
            // with two parameters before the last is 1002, and nothing exceeds 2000.
            by_name[static_cast<size_t>(facts->family)][name].push_back(
                {key,
                 {id, file_id, member, local, SymbolKind::is_callable(kind),
                  static_cast<int16_t>(std::clamp(scoped_binding::parameter_count(name, text_of(row[8])), -1, 2 * scoped_binding::kVariadic)),
                  owner}});
            // The key is the file id, a colon and the FQN, as in `7:app.models`. The look-up after
            // the scan builds the same text, so the two have to change together.
            if (kind == "module") namespaces.insert(std::to_string(file_id).append(":").append(fqn));
            if (!SymbolKind::is_type(kind)) return;
            // The prefix depends on the path alone and is worked out once per file, when its first
            // type is met.
            auto prefix = prefixes.find(file_id);
            if (prefix == prefixes.end()) {
              prefix = prefixes.emplace(file_id, TreeSitterEngine::_path_to_fqn(facts->path)).first;
            }
            const std::string_view parent = scoped_binding::parent_fqn(fqn, name);
            // The kind of the declaring symbol is passed as unknown, because that symbol may not
            // have been read yet. A type not at the top of its file is therefore provisional until
            // the namespaces are complete.
            RankedType ranked{key, scoped_binding::type_candidate(id, file_id, fqn, name, facts->path, prefix->second,
                                                                  std::nullopt, facts->is_test),
                              {}};
            TextPool& scopes = *snapshot->type_scopes_;
            // The name views text that ends with this row, so it is moved into the snapshot's
            // pool. Without this the kept candidates would view freed memory. The path needs no
            // such step: it views the facts the snapshot holds.
            ranked.candidate.scope_name = scopes.text(scopes.intern(ranked.candidate.scope_name));
            if (ranked.candidate.enclosure != scoped_binding::Enclosure::file) ranked.parent.assign(parent);
            types_by_name[static_cast<size_t>(facts->family)][name].push_back(std::move(ranked));
          });
  for (size_t family = 0; family < types_by_name.size(); ++family) {
    auto& kept_by_name = snapshot->types_[family];
    kept_by_name.reserve(types_by_name[family].size());
    for (auto& [type_name, ranked] : types_by_name[family]) {
      if (ranked.size() > 1) {
        std::sort(ranked.begin(), ranked.end(),
                  [](const RankedType& a, const RankedType& b) { return ranks_before(a.key, b.key); });
      }
      // The cut has to follow the sort, so that the best ranked types are the ones that stay;
      // choose_base also relies on their order.
      if (ranked.size() > kTypeCandidatesPerName) ranked.resize(kTypeCandidatesPerName);
      std::vector<scoped_binding::TypeCandidate> kept;
      kept.reserve(ranked.size());
      for (RankedType& r : ranked) {
        // A type inside a module symbol becomes reachable by its name alone. One inside another
        // type or a function keeps its narrower enclosure, and one at the top of its file has no
        // parent text and is passed over.
        if (!r.parent.empty() &&
            namespaces.count(std::to_string(r.candidate.file_id).append(":").append(r.parent)) != 0) {
          r.candidate.enclosure = scoped_binding::Enclosure::namespace_;
        }
        kept.push_back(r.candidate);
      }
      kept_by_name.emplace(type_name, std::move(kept));
    }
  }
  // The hierarchy as stored: what a call through the instance walks beyond
  // the types of the pass's own files.
  db.scan(
      "SELECT e.source_id, e.target_id, s.file_id FROM edges AS e JOIN symbols AS s ON s.id = e.source_id "
      "WHERE e.kind IN (?, ?) ORDER BY e.id",
      {std::string(EdgeKind::EXTENDS), std::string(EdgeKind::IMPLEMENTS)}, [&](const Row& row) {
        // One entry per deriving type. The rows of one source all carry the same file id, so
        // writing it again changes nothing.
        StoredBases& stored = snapshot->stored_bases_[as_int(row[0])];
        stored.file_id = as_int(row[2]);
        const int64_t base = as_int(row[1]);
        // A type that names the same base in two edges, say once as extends and once as
        // implements, keeps it once, at the place of the first edge.
        if (std::find(stored.bases.begin(), stored.bases.end(), base) == stored.bases.end()) {
          stored.bases.push_back(base);
        }
      });
  // The search's ranking, per family: every candidate, as the cut falls
  // after the rules of each reference (weighed_targets).
  for (size_t family = 0; family < by_name.size(); ++family) {
    auto& kept_by_name = snapshot->candidates_[family];
    kept_by_name.reserve(by_name[family].size());
    for (auto& [name, ranked] : by_name[family]) {
      if (ranked.size() > 1) {
        std::sort(ranked.begin(), ranked.end(),
                  [](const Ranked& a, const Ranked& b) { return ranks_before(a.key, b.key); });
      }
      std::vector<Candidate> kept;
      kept.reserve(ranked.size());
      for (const Ranked& r : ranked) kept.push_back(r.candidate);
      kept_by_name.emplace(name, std::move(kept));
    }
  }
  return snapshot;
}

// Once take_aside has taken the result the future is no longer valid, and nothing is waited for
// here.
AsideRead::~AsideRead() {
  // The read ends before its binding, which it may be making.
  if (snapshot.valid()) snapshot.wait();
}

// Returns null when there is no second connection, its setup fails or no thread can start; the
// caller then has to read through the writer. When `entries` is given, the thread goes on to bind
// them with the fresh snapshot. They are held by pointer, so they have to stay alive and unchanged
// meanwhile.
std::shared_ptr<AsideRead> read_aside(Database& writer, std::shared_ptr<const ModuleIndex> modules,
                                      const PackedEdgeWork* entries, size_t ahead) {
  std::unique_ptr<Database> reader = connect_beside(writer);
  if (!reader) return nullptr;
  try {
    // One scan in row order: the OS's cache serves it, SQLite's own would
    // only add the table's size to the process for a moment.
    reader->execute("PRAGMA cache_size=-2048");
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Edge snapshot read on the writer instead: {}", e.what()));
    return nullptr;
  }
  auto read = std::make_shared<AsideRead>();
  // Taken before the thread starts. Were it taken later, a write the reader had missed could
  // already be part of the mark, and take_aside would accept a stale snapshot.
  read->before = writer.change_mark();
  try {
    // The thread holds the read by address: the read's destructor waits
    // for it.
    read->snapshot = std::async(std::launch::async, [reader = std::move(reader), modules = std::move(modules), entries,
                                                     ahead, binding = &read->binding]() mutable {
      rt::name_this_thread("db_snapshot");
      // An exception thrown here is stored in the future and comes out in take_aside. The
      // connection is closed before binding begins, as binding reads the snapshot alone.
      std::shared_ptr<EdgeSnapshot> snapshot = EdgeSnapshot::read(*reader, std::move(modules));
      reader->close();
      if (entries != nullptr && !entries->empty()) {
        try {
          *binding = std::make_unique<BindAhead>(snapshot, *entries, 0, entries->size(), ahead);
        } catch (const std::system_error& e) {
          // No thread to spare: the edge phase binds them itself.
          logger().debug(fmt::format("Edge binding not started with the snapshot: {}", e.what()));
        }
      }
      // The binding is set before the future becomes ready, so whoever has the snapshot can read
      // `binding` without further locking.
      return snapshot;
    });
  } catch (const std::system_error& e) {
    // No thread to spare: the writer reads it, as it would have.
    logger().debug(fmt::format("Edge snapshot read on the writer instead: {}", e.what()));
    return nullptr;
  }
  return read;
}

// Waits for the read to end and hands over its snapshot, or null when the read failed or the
// writer's mark has moved since. Taking empties the future, so it can be done once per read.
// `read.binding` is left as it is in every case.
std::shared_ptr<EdgeSnapshot> take_aside(AsideRead& read, Database& writer) {
  std::shared_ptr<EdgeSnapshot> snapshot;
  try {
    snapshot = read.snapshot.get();
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Edge snapshot read aside failed: {}", e.what()));
    return nullptr;
  }
  Database::ChangeMark now = writer.change_mark();
  Database::ChangeMark expected = read.before;
  // The schema version is levelled before the comparison, so a change of it alone does not turn
  // the snapshot down, while a difference in any other part of the mark does.
  expected.schema_version = now.schema_version;
  if (now != expected) return nullptr;
  snapshot->mark = now;
  return snapshot;
}

// Null for a family out of range as well as for an unknown name. The pointer leads into the
// snapshot and is good only as long as that lives.
const std::vector<Candidate>* EdgeSnapshot::candidates(size_t family, std::string_view name) const {
  if (family >= candidates_.size()) return nullptr;
  auto found = candidates_[family].find(name);
  return found == candidates_[family].end() ? nullptr : &found->second;
}

const std::vector<scoped_binding::TypeCandidate>* EdgeSnapshot::types(size_t family, std::string_view name) const {
  if (family >= types_.size()) return nullptr;
  auto found = types_[family].find(name);
  return found == types_[family].end() ? nullptr : &found->second;
}

const FileFacts* EdgeSnapshot::file(int64_t file_id) const {
  auto found = files_.find(file_id);
  return found == files_.end() ? nullptr : &found->second;
}

const std::vector<SpanSymbol>* EdgeSnapshot::symbols_of(int64_t file_id) const {
  auto found = symbols_.find(file_id);
  return found == symbols_.end() ? nullptr : &found->second;
}

// Binds one file outside a pass: the bases of types in other files come from the stored hierarchy
// alone.
FileEdges EdgeSnapshot::bind(const EdgeCreationInfo& info, bool track_pending) const {
  UnpackedEdgeWork work;
  unpack_plain(info, work);
  return bind(work, track_pending);
}

FileEdges EdgeSnapshot::bind(const UnpackedEdgeWork& info, bool track_pending, const PassBases* pass) const {
  return bind_file(info, track_pending, pass, nullptr);
}

// Learns the bases of every type in the pass before any call is bound, since a call in one file
// may walk up through a type that another file of the pass declares. Each entry writes to its own
// slot, so the parallel part needs no lock; the slots are merged afterwards on one thread, in
// entry order.
PassBases EdgeSnapshot::pass_bases(const PackedEdgeWork& entries) const {
  PassBases out;
  std::vector<std::unordered_map<int64_t, std::vector<int64_t>>> of_entry(entries.size());
  rt::parallel_for(
      entries.size(),
      [&](size_t k) {
        UnpackedEdgeWork entry;
        entries.unpack(k, entry);
        bind_file(entry, false, nullptr, &of_entry[k]);
      },
      2);
  for (size_t k = 0; k < entries.size(); ++k) {
    // A file is entered even when it names no base. If a type of file 3 used to extend type 9 and
    // no longer does, the file being listed is what keeps bases_of from reading the old stored
    // edge.
    out.files.insert(entries.file_id(k));
    for (auto& [type, bases] : of_entry[k]) out.bases[type] = std::move(bases);
  }
  return out;
}

// Runs in two modes. With `bases_out` set it stops once the bases are bound and returns no edges;
// otherwise it goes on to bind every reference. Both modes share the same preparation, so the
// bases learnt for a pass are chosen by the rules that give the base edges.
FileEdges EdgeSnapshot::bind_file(const UnpackedEdgeWork& info, bool track_pending, const PassBases* pass,
                                  std::unordered_map<int64_t, std::vector<int64_t>>* bases_out) const {
  FileEdges out;
  static const std::vector<SpanSymbol> kNoSymbols;
  static const std::vector<Candidate> kNoCandidates;
  const std::vector<SpanSymbol>* found_symbols = symbols_of(info.file_id);
  const std::vector<SpanSymbol>& file_symbols = found_symbols ? *found_symbols : kNoSymbols;
  const std::vector<int64_t>& source_symbols = info.source_ids;
  // The entry lists the symbols it was made with. If one of them is gone from the file, the entry
  // describes an older state and is dropped whole, before any edge could start at a missing
  // symbol. An empty list skips the check.
  if (!source_symbols.empty()) {
    std::unordered_set<int64_t> current;
    current.reserve(file_symbols.size());
    for (const SpanSymbol& s : file_symbols) current.insert(s.id);
    for (const int64_t id : source_symbols) {
      if (current.count(id) == 0) {
        out.dropped = true;
        return out;
      }
    }
  }
  ContainingSymbols containing(file_symbols);

  const FileFacts* source_file = file(info.file_id);
  const bool source_is_test = source_file && source_file->is_test;
  const std::string source_path = source_file ? source_file->path : std::string();
  // Candidates come from the referencing file's family alone.
  const int family = source_file ? source_file->family : -1;
  // An unknown file, a language of no family and an unknown name all give the same empty list, so
  // callers need no null test.
  auto targets_of = [&](std::string_view name) -> const std::vector<Candidate>& {
    const std::vector<Candidate>* c = family < 0 ? nullptr : candidates(static_cast<size_t>(family), name);
    return c ? *c : kNoCandidates;
  };

  std::set<int64_t> imported;
  std::unordered_set<std::string_view> imported_names;
  // Imports are gathered in a loop of their own, so that a reference can be bound by an import
  // that stands below it.
  for (const ReferenceView& ref : info.references) {
    if (ref.kind == IMPORT_MODULE_KIND) {
      if (auto file_id = Indexer::_module_file_id(*modules_, ref.name, source_path)) imported.insert(*file_id);
    } else if (ref.kind == "import" || ref.kind == "imports") {
      // Recorded before the candidates are looked at: a name imported from outside the index has
      // none, yet base binding still has to know that it was imported.
      imported_names.insert(ref.name);
      // A name counts only when exactly one file defines it, among the ten
      // the search ranks first.
      const std::vector<Candidate>& all = targets_of(ref.name);
      if (all.empty()) continue;
      // With twelve candidates only the first ten are compared: if those all lie in file 4, file 4
      // counts as imported, whatever the last two say. One differing file among the ten and the
      // name is no evidence.
      const size_t seen = std::min(all.size(), kCandidatesPerName);
      bool one_file = std::all_of(all.begin(), all.begin() + static_cast<ptrdiff_t>(seen),
                                  [&](const Candidate& c) { return c.file_id == all.front().file_id; });
      if (one_file) imported.insert(all.front().file_id);
    }
  }
  const import_scope::Bindings imports = import_scope::Bindings::read(
      info.references,
      [&](std::string_view module) -> std::optional<import_scope::Place> {
        return Indexer::_module_place(*modules_, module, source_path, [&](int64_t id) -> std::optional<std::string> {
          const FileFacts* f = file(id);
          if (f == nullptr) return std::nullopt;
          return f->path;
        });
      },
      source_file ? std::string_view(source_file->language) : std::string_view());

  auto file_of = [](const Candidate& c) { return c.file_id; };
  auto is_test = [&](const Candidate& c) {
    const FileFacts* f = file(c.file_id);
    return f != nullptr && f->is_test;
  };
  static const std::string kNoPath;
  // The key holds the path by reference to spare a copy per comparison, so the empty path has to
  // be static: a local one would be gone when the keys are compared.
  auto pick_key = [&](const Candidate& c) {
    const FileFacts* f = file(c.file_id);
    return std::make_tuple(f ? f->depth : 0, std::cref(f ? f->path : kNoPath), c.id);
  };
  static const std::vector<scoped_binding::TypeCandidate> kNoTypes;
  // Both lists are working space for weighed_targets, declared outside the loop so that their
  // storage serves one reference after another.
  std::vector<Candidate> reachable;
  std::vector<Candidate> weighed;
  const Weighing weighing{info.file_id, source_file != nullptr && source_file->object_calls_reach_members,
                          source_file ? scoped_binding::builtin_package(source_file->language, source_path)
                                      : std::nullopt};
  auto receiver_target = [](const std::vector<Candidate>& all, const std::vector<int64_t>& through, int64_t source_file,
                            int arity) -> std::optional<std::pair<int64_t, const char*>> {
    auto chosen = choose_receiver_target(
        all, through, source_file, arity, [](const Candidate& c) { return c.owner; },
        [](const Candidate& c) { return c.file_id; }, [](const Candidate& c) { return c.id; },
        [](const Candidate& c) { return static_cast<int>(c.parameters); });
    if (!chosen) return std::nullopt;
    return std::make_pair(chosen->first->id, chosen->second);
  };
  // `declared` picks the rule: a variable's declared type may also be one the file declares at any
  // depth, a base may not by its name alone. The chosen index counts into the same list that was
  // passed in, so it is turned into an id here.
  auto bind_base = [&](const ReferenceView& ref, bool declared = false) -> std::optional<std::pair<int64_t, const char*>> {
    const std::vector<scoped_binding::TypeCandidate>* found =
        family < 0 ? nullptr : types(static_cast<size_t>(family), ref.name);
    scoped_binding::BaseQuery query{ref.scope,
                                    info.file_id,
                                    source_path,
                                    source_is_test,
                                    &imported,
                                    source_file ? source_file->reach : scoped_binding::BareReach::anywhere,
                                    imported_names.count(ref.name) != 0,
                                    ref.name,
                                    &imports};
    const std::vector<scoped_binding::TypeCandidate>& typed = found ? *found : kNoTypes;
    auto choice = declared ? scoped_binding::choose_declared_type(typed, query) : scoped_binding::choose_base(typed, query);
    if (!choice) return std::nullopt;
    return std::make_pair(typed[choice->index].id, choice->resolution);
  };
  // The bases first: a call through the instance reaches their members.
  std::vector<std::optional<std::pair<int64_t, const char*>>> base_targets(info.references.size());
  std::unordered_map<int64_t, std::vector<int64_t>> bases;
  for (size_t i = 0; i < info.references.size(); ++i) {
    const ReferenceView& ref = info.references[i];
    if (!scoped_binding::is_base_kind(ref.kind)) continue;
    std::optional<int64_t> source_id = containing.at(ref.line);
    if (!source_id) continue;
    // Kept by the reference's index, so that the second loop stores this very choice instead of
    // binding the base again.
    base_targets[i] = bind_base(ref);
    // A type whose base binds to itself is left out of the hierarchy walk, and a base named twice
    // is entered once.
    if (base_targets[i] && base_targets[i]->first != *source_id) {
      std::vector<int64_t>& named = bases[*source_id];
      if (std::find(named.begin(), named.end(), base_targets[i]->first) == named.end()) {
        named.push_back(base_targets[i]->first);
      }
    }
  }
  if (bases_out != nullptr) {
    *bases_out = std::move(bases);
    return out;
  }
  // The bases of a type: the file's own types' as its references bound them
  // (none beyond), a type of another file of the pass as the pass learnt
  // them, any other as stored.
  std::unordered_set<int64_t> own_types;
  for (const SpanSymbol& s : file_symbols) {
    if (s.type) own_types.insert(s.id);
  }
  // `named` is left untouched where no base is known, so it has to come in empty.
  auto bases_of = [&](int64_t type, std::vector<int64_t>& named) {
    if (auto found = bases.find(type); found != bases.end()) {
      named = found->second;
      return;
    }
    // The file's own references are the newest word on its own types. One that named no bound base
    // has none, even if the stored hierarchy still shows one.
    if (own_types.count(type) != 0) return;
    if (pass != nullptr) {
      if (auto found = pass->bases.find(type); found != pass->bases.end()) {
        named = found->second;
        return;
      }
    }
    // Stored bases serve only types whose file is outside the pass, as those rows are not being
    // replaced. Without a pass every type of another file is read from here.
    if (auto found = stored_bases_.find(type);
        found != stored_bases_.end() && (pass == nullptr || pass->files.count(found->second.file_id) == 0)) {
      named = found->second.bases;
    }
  };
  for (size_t i = 0; i < info.references.size(); ++i) {
    const ReferenceView& ref = info.references[i];
    // A module import has done its work as evidence above; it makes neither an edge nor a pending
    // row.
    if (ref.kind == IMPORT_MODULE_KIND) continue;
    std::optional<int64_t> source_id = containing.at(ref.line);
    if (!source_id) continue;  // the file has no symbol to hold it
    std::optional<std::pair<int64_t, const char*>> target;
    if (scoped_binding::is_base_kind(ref.kind)) {
      target = base_targets[i];
    } else if (const std::optional<scoped_binding::TypedCall> typed = scoped_binding::typed_call(ref.scope)) {
      // Through a variable of a declared type: that type's member, or none.
      if (auto type = bind_base(ReferenceView{typed->name, ref.line, EdgeKind::EXTENDS, typed->qualifier}, true)) {
        // For `Map.Entry e` and a call `e.getKey()`, the type `Entry` qualified by `Map` is bound
        // first, then `getKey` is looked for in it and its bases. A miss at either step leaves the
        // target empty: the search by name is not tried, since the declared type rules out
        // unrelated members.
        target = receiver_target(targets_of(ref.name), receiver_types_with(type->first, bases_of), info.file_id,
                                 typed->arity);
      }
    } else if (auto own =
                   scoped_binding::through_receiver(ref.scope) ? enclosing_type(file_symbols, ref.line) : std::nullopt;
               own && (target = receiver_target(targets_of(ref.name), receiver_types_with(*own, bases_of),
                                                info.file_id, scoped_binding::receiver_arity(ref.scope)))) {
      // Bound through the instance.
    } else {
      // Also reached by a call through the instance when no type surrounds its line or none of the
      // types walked has a fitting member: the name search is then its second chance.
      const Weighed weighed_as = weighed_targets(
          targets_of(ref.name), ref.name, ref.kind, ref.scope, imports, weighing,
          [](const Candidate& c) { return c.member; }, [](const Candidate& c) { return c.file_local; },
          [](const Candidate& c) { return c.callable; }, file_of,
          [&](const Candidate& c) -> std::string_view {
            const FileFacts* f = file(c.file_id);
            return f ? std::string_view(f->path) : std::string_view();
          },
          weighed, reachable);
      const bool there = weighed_as == Weighed::there;
      const std::set<int64_t>* evidence = &imported;
      std::set<int64_t> with_module;
      if (there) {
        // The files of the weighed candidates join the imports as evidence for this one reference.
        // The set is a copy because `imported` has to stay as it was for the references that
        // follow.
        with_module = imported;
        for (const Candidate& c : weighed) with_module.insert(c.file_id);
        evidence = &with_module;
      }
      if (auto chosen = choose_target(weighed, info.file_id, source_is_test, *evidence, file_of, is_test, pick_key,
                                      weighed_as == Weighed::guess)) {
        target.emplace(chosen->first->id, chosen->second);
      }
    }
    // The row keeps the scope along with the kind, so that a later attempt can apply the same
    // rules. Without tracking the reference is simply passed over.
    if (!target) {
      if (track_pending) {
        out.pending.push_back({info.file_id, *source_id, std::string(ref.name), ref.line,
                               scoped_binding::pending_kind(ref.kind, ref.scope)});
      }
      continue;
    }
    // A recursive call, for one, gives no edge. It did find its target, so it is not pending
    // either.
    if (target->first == *source_id) continue;  // a symbol referring to itself
    out.edges.emplace_back(std::nullopt, *source_id, target->first, std::string(ref.kind), target->second);
  }
  return out;
}

// `ahead` is raised to at least 1: with 0 even the first entry would wait to be preceded by a
// take, while the taker waits for that entry. The thread starts in the body, after every member is
// built; if it cannot start, std::system_error reaches the caller.
BindAhead::BindAhead(std::shared_ptr<const EdgeSnapshot> snapshot, const PackedEdgeWork& infos, size_t begin,
                     size_t count, size_t ahead)
    : snapshot_(std::move(snapshot)),
      infos_(infos),
      begin_(begin),
      ahead_(std::max<size_t>(ahead, 1)),
      bound_(count),
      failures_(count),
      ready_(std::make_unique<std::atomic<int>[]>(count)) {
  for (size_t k = 0; k < count; ++k) ready_[k].store(0, std::memory_order_relaxed);
  thread_ = std::thread([this] { bind_all(); });
}

// Stops early without binding what is left, then joins. The learning of the pass's bases does not
// look at `stop_`, so a destructor called during it waits for it to end.
BindAhead::~BindAhead() {
  // Set before `taken_` moves, so that a binder woken by the move sees the stop and skips its
  // entry.
  stop_.store(true, std::memory_order_relaxed);
  // Binders waiting for the taker to catch up.
  taken_.store(bound_.size(), std::memory_order_release);
  taken_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BindAhead::bind_all() {
  try {
    // Covers all entries, not only the range bound here, because a base may be declared in any
    // file of the pass.
    pass_ = snapshot_->pass_bases(infos_);
  } catch (const std::exception& e) {
    // Without them a call binds through the bases its own file and the
    // stored index name.
    logger().debug(fmt::format("Bases of the pass not learnt: {}", e.what()));
    pass_ = PassBases{};
  }
  // Indices are handed out in increasing order, so the entries the writer
  // takes next are the ones bound first.
  rt::parallel_for(
      bound_.size(),
      [this](size_t k) {
        // Limits how many results lie finished and untaken. With `ahead_` 4 and nothing taken,
        // entries 0 to 3 are bound and entry 4 waits; the first take makes 4 less than 1 + 4 and
        // lets it go. The loop tests again after each wake, as one take may not be enough for this
        // entry.
        for (size_t taken = taken_.load(std::memory_order_acquire); k >= taken + ahead_;
             taken = taken_.load(std::memory_order_acquire)) {
          taken_.wait(taken, std::memory_order_acquire);
        }
        if (!stop_.load(std::memory_order_relaxed)) {
          try {
            UnpackedEdgeWork entry;
            infos_.unpack(begin_ + k, entry);
            bound_[k] = snapshot_->bind(entry, true, &pass_);
          } catch (...) {
            // The failure is kept for the taker of this entry, so one bad file does not end the
            // binding of the others.
            failures_[k] = std::current_exception();
          }
        }
        // Done for bound, failed and skipped entries alike, or a taker would wait for ever. The
        // release store makes the result and the failure written above visible to the taker's
        // acquiring wait.
        ready_[k].store(1, std::memory_order_release);
        ready_[k].notify_one();
      },
      2);
}

// Hands out the results in entry order, blocking until the next one is ready. It may be called at
// most as many times as there are entries, and each result is moved out, so it can be had once.
FileEdges BindAhead::take_next() {
  const size_t k = next_++;
  ready_[k].wait(0, std::memory_order_acquire);
  // The window moves on before a failure is rethrown, so that binders waiting behind a failed
  // entry are released too.
  taken_.store(k + 1, std::memory_order_release);
  taken_.notify_all();
  if (failures_[k]) std::rethrow_exception(failures_[k]);
  return std::move(bound_[k]);
}

std::optional<int64_t> enclosing_type(const std::vector<SpanSymbol>& symbols, int64_t line) {
  const SpanSymbol* best = nullptr;
  for (const SpanSymbol& s : symbols) {
    if (!s.type || s.start_line > line || line > s.end_line) continue;
    if (best == nullptr || s.end_line - s.start_line < best->end_line - best->start_line ||
        (s.end_line - s.start_line == best->end_line - best->start_line && s.start_line > best->start_line)) {
      best = &s;
    }
  }
  return best == nullptr ? std::nullopt : std::optional<int64_t>(best->id);
}

// Runs the same walk as binding does, over a plain map; a type missing from the map has no bases.
std::vector<int64_t> receiver_types(int64_t type, const std::unordered_map<int64_t, std::vector<int64_t>>& bases) {
  return receiver_types_with(type, [&](int64_t of, std::vector<int64_t>& named) {
    if (auto found = bases.find(of); found != bases.end()) named = found->second;
  });
}

// Prepares the look-up of the innermost symbol per line as a table with one slot for each line.
// The symbol of the file itself is set aside, as it is the answer only where no other symbol holds
// the line.
ContainingSymbols::ContainingSymbols(const std::vector<SpanSymbol>& symbols) {
  ordered_.reserve(symbols.size());
  for (const SpanSymbol& s : symbols) {
    if (s.file) {
      file_symbol_ = s.id;
    } else {
      ordered_.push_back(s);
    }
  }
  // Innermost first: start line descending, then span ascending.
  std::stable_sort(ordered_.begin(), ordered_.end(), [](const SpanSymbol& a, const SpanSymbol& b) {
    if (a.start_line != b.start_line) return a.start_line > b.start_line;
    return a.end_line - a.start_line < b.end_line - b.start_line;
  });
  if (ordered_.empty()) return;
  int64_t first = ordered_.front().start_line, last = ordered_.front().end_line, slots = 0;
  for (const SpanSymbol& s : ordered_) {
    if (s.end_line < s.start_line) continue;
    first = std::min(first, s.start_line);
    last = std::max(last, s.end_line);
    slots += s.end_line - s.start_line + 1;
  }
  // Either figure above the limit leaves the table empty, which is how at() knows to search the
  // symbols instead.
  if (slots > kMaxTabledSlots || last - first + 1 > kMaxTabledSlots) return;
  first_line_ = first;
  by_line_.assign(static_cast<size_t>(last - first + 1), -1);
  for (size_t i = 0; i < ordered_.size(); ++i) {
    const SpanSymbol& s = ordered_[i];
    for (int64_t line = s.start_line; line <= s.end_line; ++line) {
      int32_t& best = by_line_[static_cast<size_t>(line - first)];
      if (best < 0) {
        best = static_cast<int32_t>(i);
        continue;
      }
      const SpanSymbol& held = ordered_[static_cast<size_t>(best)];
      if (s.end_line - s.start_line < held.end_line - held.start_line) best = static_cast<int32_t>(i);
    }
  }
}

// Gives the file's own symbol for a line that no other symbol covers, and nothing when the file
// has none.
std::optional<int64_t> ContainingSymbols::at(int64_t line) const {
  if (!by_line_.empty()) {
    if (line < first_line_ || line - first_line_ >= static_cast<int64_t>(by_line_.size())) return file_symbol_;
    int32_t best = by_line_[static_cast<size_t>(line - first_line_)];
    if (best < 0) return file_symbol_;
    return ordered_[static_cast<size_t>(best)].id;
  }
  // The search runs in the same order and with the same strict comparison as the filling of the
  // table, so both ways give the same symbol; keep them in step.
  const SpanSymbol* best = nullptr;
  for (const SpanSymbol& s : ordered_) {
    if (s.start_line > line || line > s.end_line) continue;
    if (best == nullptr || s.end_line - s.start_line < best->end_line - best->start_line) best = &s;
  }
  if (best == nullptr) return file_symbol_;
  return best->id;
}

}  // namespace zn::indexer_snapshot
