// The binding rules of scoped references (see scoped_binding.hpp).
#include "workers/indexer/scoped_binding.hpp"

#include <algorithm>
#include <tuple>

#include "engines/treesitter/treesitter.hpp"
#include "models/edge.hpp"
#include "models/symbol.hpp"
#include "workers/indexer/import_scope.hpp"

namespace zn::scoped_binding {

namespace {

std::string_view last_part(std::string_view text, char separator) {
  const size_t at = text.rfind(separator);
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

// How closely `q`, the last name of a qualifier, names the candidate: 0 for
// the symbol or module that declares it, 1 for the package (directory) that
// holds its file, 2 for a package above that (one that takes its modules'
// names in); none when it names nothing around the candidate.
std::optional<int> qualifier_fit(const TypeCandidate& c, std::string_view q) {
  if (c.scope_name == q) return 0;
  std::string_view dir = directory_of(c.path);
  if (last_part(dir, '/') == q) return 1;
  while (!dir.empty()) {
    dir = directory_of(dir);
    if (!dir.empty() && last_part(dir, '/') == q) return 2;
  }
  return std::nullopt;
}

class Chooser {
 public:
  Chooser(const std::vector<TypeCandidate>& candidates, const BaseQuery& query)
      : candidates_(candidates), query_(query) {}

  std::optional<BaseChoice> run() {
    // Production code reaches test-looking code only through an import.
    std::vector<size_t> pool;
    for (size_t i = 0; i < candidates_.size(); ++i) {
      const TypeCandidate& c = candidates_[i];
      if (query_.source_is_test || imported(c) || !c.in_test) pool.push_back(i);
    }
    if (pool.empty()) return std::nullopt;
    const std::string_view scope = query_.scope;
    if (scope.starts_with('.')) return declared_here(pool, scope.substr(1));
    if (scope.starts_with('^')) return enclosing(pool, scope.substr(1));
    if (!scope.empty()) {
      if (auto choice = qualified_by_import(pool, scope)) return choice;
      return qualified(pool, last_part(scope, '.'));
    }
    return bare(pool);
  }

 private:
  bool imported(const TypeCandidate& c) const {
    return query_.imported != nullptr && query_.imported->count(c.file_id) != 0;
  }
  bool same_package(const TypeCandidate& c) const {
    return directory_of(c.path) == directory_of(query_.source_path);
  }

  // Key (depth, path, id), smallest wins, the first on a tie: the same
  // repository always gives the same graph.
  size_t pick(const std::vector<size_t>& among) const {
    auto key = [&](size_t i) {
      const TypeCandidate& c = candidates_[i];
      return std::make_tuple(static_cast<int64_t>(std::count(c.path.begin(), c.path.end(), '/')), c.path, c.id);
    };
    size_t best = among.front();
    for (size_t k = 1; k < among.size(); ++k) {
      if (key(among[k]) < key(best)) best = among[k];
    }
    return best;
  }

  std::optional<BaseChoice> one_or_pick(const std::vector<size_t>& among, const char* one) const {
    if (among.empty()) return std::nullopt;
    if (among.size() == 1) return BaseChoice{among.front(), one};
    return BaseChoice{pick(among), EdgeResolution::AMBIGUOUS};
  }

  // Evidence among types that fit equally: the referencing file, the files
  // it imports, its package, then the only one.
  std::optional<BaseChoice> by_evidence(const std::vector<size_t>& fits) const {
    for (size_t i : fits) {
      if (candidates_[i].file_id == query_.source_file_id) return BaseChoice{i, EdgeResolution::LOCAL};
    }
    std::vector<size_t> narrowed;
    for (size_t i : fits) {
      if (imported(candidates_[i])) narrowed.push_back(i);
    }
    if (!narrowed.empty()) return one_or_pick(narrowed, EdgeResolution::IMPORT);
    for (size_t i : fits) {
      if (same_package(candidates_[i])) narrowed.push_back(i);
    }
    if (!narrowed.empty()) return one_or_pick(narrowed, EdgeResolution::UNIQUE);
    return one_or_pick(fits, EdgeResolution::UNIQUE);
  }

  // The file declares the name in the scope `path` (below the file; empty
  // for its top level) around the declaring type.
  std::optional<BaseChoice> declared_here(const std::vector<size_t>& pool, std::string_view path) const {
    const std::string_view holder = last_part(path, '.');
    for (size_t i : pool) {
      const TypeCandidate& c = candidates_[i];
      if (c.file_id != query_.source_file_id) continue;
      const bool at_top = c.enclosure == Enclosure::file;
      if (path.empty() ? at_top : (!at_top && c.scope_name == holder)) return BaseChoice{i, EdgeResolution::LOCAL};
    }
    return std::nullopt;
  }

  std::optional<BaseChoice> qualified(const std::vector<size_t>& pool, std::string_view q) const {
    std::vector<size_t> fits;
    int best = 3;
    for (size_t i : pool) {
      std::optional<int> fit = qualifier_fit(candidates_[i], q);
      if (!fit || *fit > best) continue;
      if (*fit < best) {
        best = *fit;
        fits.clear();
      }
      fits.push_back(i);
    }
    if (fits.empty()) return std::nullopt;
    return by_evidence(fits);
  }

  std::vector<size_t> within(const std::vector<size_t>& pool, const std::vector<import_scope::Place>& places) const {
    std::vector<size_t> out;
    for (size_t i : pool) {
      if (import_scope::within(places, candidates_[i].file_id, candidates_[i].path)) out.push_back(i);
    }
    return out;
  }

  // A qualifier that the file imports (an alias of a module, a module
  // imported as written, a name imported from a package) names a type in
  // that module: one its last name fits there, else, for the module itself,
  // one at the module's top.
  std::optional<BaseChoice> qualified_by_import(const std::vector<size_t>& pool, std::string_view scope) const {
    if (query_.imports == nullptr) return std::nullopt;
    const size_t dot = scope.find('.');
    const std::string_view first = scope.substr(0, dot);
    const std::vector<import_scope::Place>* places = query_.imports->places_of_qualifier(scope);
    const bool whole = places != nullptr;
    if (!whole) places = query_.imports->places_of(first);
    if (places == nullptr) return std::nullopt;
    const std::vector<size_t> there = within(pool, *places);
    if (there.empty()) return std::nullopt;
    if (auto choice = qualified(there, last_part(scope, '.'))) return choice;
    if (!whole && dot != std::string_view::npos) return std::nullopt;
    std::vector<size_t> top;
    for (size_t i : there) {
      if (candidates_[i].enclosure != Enclosure::symbol) top.push_back(i);
    }
    return one_or_pick(top, EdgeResolution::IMPORT);
  }

  // Written alone inside the modules or classes `names` (outermost first):
  // a type declared in one of them, innermost first, then as a name alone.
  std::optional<BaseChoice> enclosing(const std::vector<size_t>& pool, std::string_view names) const {
    while (!names.empty()) {
      const size_t dot = names.rfind('.');
      const std::string_view inner = dot == std::string_view::npos ? names : names.substr(dot + 1);
      std::vector<size_t> fits;
      for (size_t i : pool) {
        if (candidates_[i].enclosure != Enclosure::file && candidates_[i].scope_name == inner) fits.push_back(i);
      }
      if (!fits.empty()) return by_evidence(fits);
      names = dot == std::string_view::npos ? std::string_view() : names.substr(0, dot);
    }
    return bare(pool);
  }

  std::optional<BaseChoice> bare(const std::vector<size_t>& all) const {
    // Where names alone come only from the file and its imports, a name the
    // file does not import is the language's own (`Exception`, `Object`).
    if (query_.reach == BareReach::imported_names && !query_.name_imported) return std::nullopt;
    // A name the file imports binds in its module; when that holds none,
    // never in another module the file imports other names from.
    std::vector<size_t> pool = all;
    if (query_.imports != nullptr && query_.imports->binds(query_.name)) {
      if (const std::vector<import_scope::Place>* places = query_.imports->places_of(query_.name)) {
        std::vector<size_t> there;
        for (size_t i : within(all, *places)) {
          if (candidates_[i].enclosure != Enclosure::symbol) there.push_back(i);
        }
        if (!there.empty()) return one_or_pick(there, EdgeResolution::IMPORT);
      }
      pool.clear();
      for (size_t i : all) {
        if (!query_.imports->other_modules_file(query_.name, candidates_[i].file_id)) pool.push_back(i);
      }
    }
    // A type declared inside another type or a function is reached by its
    // own scope alone, which the file's declarations already told.
    std::vector<size_t> reachable;
    for (size_t i : pool) {
      if (candidates_[i].enclosure != Enclosure::symbol) reachable.push_back(i);
    }
    std::vector<size_t> narrowed;
    for (size_t i : reachable) {
      if (imported(candidates_[i])) narrowed.push_back(i);
    }
    if (!narrowed.empty()) return one_or_pick(narrowed, EdgeResolution::IMPORT);
    for (size_t i : reachable) {
      if (same_package(candidates_[i])) narrowed.push_back(i);
    }
    if (!narrowed.empty()) return one_or_pick(narrowed, EdgeResolution::UNIQUE);
    if (query_.reach == BareReach::package) return std::nullopt;
    // Several types of the name elsewhere and nothing to tell them apart:
    // no edge rather than a guess.
    if (reachable.size() != 1) return std::nullopt;
    return BaseChoice{reachable.front(), EdgeResolution::UNIQUE};
  }

  const std::vector<TypeCandidate>& candidates_;
  const BaseQuery& query_;
};

}  // namespace

bool is_base_kind(std::string_view kind) { return kind == EdgeKind::EXTENDS || kind == EdgeKind::IMPLEMENTS; }

bool is_call_like(std::string_view kind) { return kind == EdgeKind::CALL || kind == EdgeKind::REFERENCE; }

std::string pending_kind(std::string_view kind, std::string_view scope) {
  std::string out(kind);
  // A call's row says its scope even when it is empty (a call through an
  // object): the kind alone is what a row saved from an edge holds, and
  // the pending phase reads that as written every way the file writes the
  // name in its symbol, which would turn one reference into one row per way.
  if (!scope.empty() || is_base_kind(kind) || is_call_like(kind)) out.append(" ").append(scope);
  return out;
}

PendingKind split_pending_kind(std::string_view stored) {
  const size_t space = stored.find(' ');
  if (space == std::string_view::npos) return {stored, {}, false};
  return {stored.substr(0, space), stored.substr(space + 1), true};
}

bool call_reaches(std::string_view scope, bool member) { return scope != BARE_CALL_SCOPE || !member; }

bool bare_calls_reach_no_member(std::string_view language) {
  return language == "python" || language == "javascript" || language == "typescript" || language == "tsx" ||
         language == "go" || language == "rust";
}

std::string_view directory_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::optional<std::string_view> builtin_package(std::string_view language, std::string_view path) {
  if (language != "go") return std::nullopt;
  return directory_of(path);
}

bool names_a_builtin(std::string_view name) {
  static constexpr std::string_view kBuiltins[] = {"append", "cap",     "clear", "close", "complex", "copy",
                                                   "delete", "imag",    "len",   "make",  "max",     "min",
                                                   "new",    "panic",   "print", "println", "real",  "recover"};
  return std::find(std::begin(kBuiltins), std::end(kBuiltins), name) != std::end(kBuiltins);
}

bool file_local(std::string_view language, std::string_view name, std::string_view signature) {
  if (language == "python") return name.size() > 2 && name.starts_with("__") && !name.ends_with("__");
  const bool script = language == "javascript" || language == "typescript" || language == "tsx";
  if (script && name.starts_with('#')) return true;
  if (!(language == "java" || language == "php" || language == "typescript" || language == "tsx")) return false;
  // A modifier among the words before the name.
  const size_t at = signature.find(name);
  std::string_view before = signature.substr(0, at == std::string_view::npos ? 0 : at);
  for (size_t start = 0; start < before.size();) {
    const size_t end = std::min(before.find(' ', start), before.size());
    if (before.substr(start, end - start) == "private") return true;
    start = end + 1;
  }
  return false;
}

bool through_object(std::string_view scope) { return scope.starts_with(OBJECT_CALL_PREFIX) || through_receiver(scope); }

bool through_receiver(std::string_view scope) { return scope.starts_with(RECEIVER_CALL_SCOPE); }

int receiver_arity(std::string_view scope) {
  if (!through_receiver(scope) || scope.size() == RECEIVER_CALL_SCOPE.size() || scope.size() > 4) return -1;
  int count = 0;
  for (const char c : scope.substr(RECEIVER_CALL_SCOPE.size())) {
    if (c < '0' || c > '9') return -1;
    count = count * 10 + (c - '0');
  }
  return count;
}

std::optional<TypedCall> typed_call(std::string_view scope) {
  if (!scope.starts_with(TYPED_CALL_PREFIX)) return std::nullopt;
  scope.remove_prefix(TYPED_CALL_PREFIX.size());
  const size_t colon = scope.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > 2 || colon + 1 == scope.size()) return std::nullopt;
  TypedCall out;
  out.arity = 0;
  for (const char c : scope.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    out.arity = out.arity * 10 + (c - '0');
  }
  const std::string_view type = scope.substr(colon + 1);
  const size_t dot = type.rfind('.');
  out.name = dot == std::string_view::npos ? type : type.substr(dot + 1);
  out.qualifier = dot == std::string_view::npos ? std::string_view() : type.substr(0, dot);
  if (out.name.empty()) return std::nullopt;
  return out;
}

int parameter_count(std::string_view name, std::string_view signature) {
  const size_t at = name.empty() ? std::string_view::npos : signature.find(name);
  if (at == std::string_view::npos) return -1;
  const size_t open = signature.find('(', at + name.size());
  if (open == std::string_view::npos) return -1;
  int depth = 0;
  int count = 0;
  bool any = false;
  bool variadic = false;  // the parameter being read so far
  for (size_t i = open + 1; i < signature.size(); ++i) {
    const char c = signature[i];
    if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
    if (c == ')' && depth == 0) {
      if (!any) return 0;
      return variadic ? kVariadic + count : count + 1;
    }
    if (c == ',' && depth == 0) variadic = false;
    if (c == '.' && depth == 0 && signature.substr(i, 3) == "...") variadic = true;
    if (c == ')' || c == '>' || c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) ++count;
    if (c != ' ' && c != '\t') any = true;
  }
  return -1;  // cut before its end
}

int arity_fit(int parameters, int arity) {
  if (arity < 0 || parameters < 0) return 0;
  if (parameters < kVariadic) return parameters == arity ? 2 : 0;
  return arity >= parameters - kVariadic ? 1 : 0;
}

bool object_calls_reach_members_only(std::string_view language) { return language == "python"; }

bool calls_through_receiver(std::string_view language) {
  // (Go and Rust have no implicit receiver: their calls of a name alone
  // reach no member, and none is written through the instance.)
  return (bare_calls_reach_no_member(language) && language != "go" && language != "rust") || language == "java" ||
         language == "csharp" || language == "ruby";
}

std::string_view parent_fqn(std::string_view fqn, std::string_view name) { return symbol_fqn::parent(fqn, name); }

TypeCandidate type_candidate(int64_t id, int64_t file_id, std::string_view fqn, std::string_view name,
                             std::string_view path, std::string_view file_prefix,
                             std::optional<std::string_view> parent_kind, bool in_test) {
  TypeCandidate c;
  c.id = id;
  c.file_id = file_id;
  c.path = path;
  c.in_test = in_test;
  const std::string_view parent = parent_fqn(fqn, name);
  c.scope_name = last_part(parent, '.');
  if (parent == file_prefix) {
    c.enclosure = Enclosure::file;
  } else if (parent_kind && *parent_kind == "module") {
    c.enclosure = Enclosure::namespace_;
  } else {
    c.enclosure = Enclosure::symbol;
  }
  return c;
}

BareReach bare_reach(std::string_view language) {
  if (language == "go") return BareReach::package;
  if (language == "python") return BareReach::imported_names;
  return BareReach::anywhere;
}

std::optional<BaseChoice> choose_base(const std::vector<TypeCandidate>& candidates, const BaseQuery& query) {
  if (candidates.empty()) return std::nullopt;
  return Chooser(candidates, query).run();
}

std::optional<BaseChoice> choose_declared_type(const std::vector<TypeCandidate>& candidates, const BaseQuery& query) {
  if (query.scope.empty()) {
    std::optional<size_t> first;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].file_id != query.source_file_id) continue;
      if (!first || candidates[i].id < candidates[*first].id) first = i;
    }
    if (first) return BaseChoice{*first, EdgeResolution::LOCAL};
  }
  return choose_base(candidates, query);
}

}  // namespace zn::scoped_binding
