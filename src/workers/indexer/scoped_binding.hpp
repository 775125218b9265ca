// The binding rules that read where a reference's name is to be looked up
// (ReferenceInfo::scope): which types a base of a declared type can name,
// and which symbols a call of a name alone can reach. Every binding path
// (a file's own edges, the pass's snapshot, pending references) asks these
// same rules, so that every way of indexing stores the same edges.
//
// A base binds only to a type (class, interface, enum, type). A qualified
// base (`Map.Entry`, `io.Reader`, `models.Field`) binds to a type its
// qualifier names: one declared in a symbol of that name, at the top of a
// module of that name, or in a package (directory) of that name. A base
// that the file declares around its declaring type binds to that
// declaration. A Ruby base written alone inside modules or classes (its
// scope a caret and their names) binds first to a type declared in one of
// them, innermost first. A name, or a qualifier, that the file imports binds
// in the module it was imported from (import_scope.hpp). Any other name alone reaches the types at the top of a file
// (or of a namespace) that the referencing file imports, then those of its
// own package (directory), then the only such type anywhere, where the
// language lets a name alone come from elsewhere; where nothing fits there
// is no edge rather than a guess.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zn::import_scope {
class Bindings;
}

namespace zn::scoped_binding {

// Whether references of this kind are bases of a declared type.
bool is_base_kind(std::string_view kind);
// Whether references of this kind name a member as a call does: a call, or
// a member read and not called (whose scope says how it is reached).
bool is_call_like(std::string_view kind);

// The kind column of a pending row: the edge kind, followed by a space and
// the reference's scope when it has one, and for a base or a call always,
// its scope empty for a base named alone or a call through an object (kinds
// hold no space). A row saved from an edge has the kind alone, and so does
// not say how its reference was written.
std::string pending_kind(std::string_view kind, std::string_view scope);
struct PendingKind {
  std::string_view kind;   // the edge's
  std::string_view scope;  // the reference's
  bool told = false;       // the row says the scope (it holds a space)
};
PendingKind split_pending_kind(std::string_view stored);

// Whether a call with `scope` can reach a symbol; `member` tells whether the
// symbol is a member of a type (a method, or a function a class declares):
// a call of a name alone never reaches one.
bool call_reaches(std::string_view scope, bool member);
// Whether the language's calls of a name alone reach no member of a type
// (those extraction marks with BARE_CALL_SCOPE).
bool bare_calls_reach_no_member(std::string_view language);
// Go: the package (directory) of `path` when its calls of a builtin's name
// alone reach a function of that name in their own package alone, else none.
std::optional<std::string_view> builtin_package(std::string_view language, std::string_view path);
// Whether `name` is one of Go's builtin functions (`len`, `close`, ...).
bool names_a_builtin(std::string_view name);
// The directory of a repository-relative path ("" at the top).
std::string_view directory_of(std::string_view path);
// Whether a call's scope says it is written through an object: another
// one (OBJECT_CALL_PREFIX) or the instance (RECEIVER_CALL_SCOPE).
bool through_object(std::string_view scope);
// Whether a call's scope says it is written through the instance of the
// class around it (RECEIVER_CALL_SCOPE, with a Java call's argument count
// after it), and that count (-1 when not said).
bool through_receiver(std::string_view scope);
int receiver_arity(std::string_view scope);
// What the scope of a Java call through a variable of a declared type
// (TYPED_CALL_PREFIX) says: its argument count and the type as written, its
// last name and the qualifier before it (`Map` of `Map.Entry`; empty for a
// name alone). None for any other scope.
struct TypedCall {
  int arity = -1;
  std::string_view name;
  std::string_view qualifier;
};
std::optional<TypedCall> typed_call(std::string_view scope);
// The parameters a signature declares for `name` (`void acquire(int a, int
// b)`: 2), -1 when the signature does not show them whole; a last parameter
// of variable arity (`Object... args`) is told as kVariadic plus the count of
// those before it.
inline constexpr int kVariadic = 1000;
int parameter_count(std::string_view name, std::string_view signature);
// How well a declaration with `parameters` (parameter_count) takes a call of
// `arity` arguments (-1: not said): 2 exactly, 1 through its variable arity,
// 0 not (as Java tries fixed arity before variable arity).
int arity_fit(int parameters, int arity);
// Whether a symbol is reachable from its own file alone, as its language
// and declaration say: a Python name-mangled method (`__m`), a JavaScript
// or TypeScript `#m`, a Java, PHP or TypeScript member declared `private`.
// (A C# private member may be reached from
// another part of a partial class, a Ruby one from a subclass: neither is.)
bool file_local(std::string_view language, std::string_view name, std::string_view signature);
// Whether the language's calls through another object reach members of
// types alone (Python: a module's function is called through an import).
bool object_calls_reach_members_only(std::string_view language);
// Whether the language's calls through the instance of the class around
// them are marked with RECEIVER_CALL_SCOPE.
bool calls_through_receiver(std::string_view language);

// What declares a candidate type.
enum class Enclosure : uint8_t {
  file,       // the top of its file
  namespace_, // a module or namespace symbol
  symbol,     // a type or a function: only its own scope reaches it by a name alone
};

// What base binding reads of one candidate type.
struct TypeCandidate {
  int64_t id = 0;
  int64_t file_id = 0;
  std::string_view path;        // its file's, repository-relative
  std::string_view scope_name;  // what declares it: that symbol's name, or the file's module name
  Enclosure enclosure = Enclosure::file;
  bool in_test = false;  // its file looks like test code
};

// The facts of a candidate from its qualified name and file: `fqn` and its
// `name`, the file's path and FQN prefix, and the kind of the symbol whose
// FQN is the candidate's without its name, if the file has one.
TypeCandidate type_candidate(int64_t id, int64_t file_id, std::string_view fqn, std::string_view name,
                             std::string_view path, std::string_view file_prefix,
                             std::optional<std::string_view> parent_kind, bool in_test);
// Candidate types with the texts they view.
struct HeldTypes {
  std::vector<TypeCandidate> candidates;
  std::deque<std::string> texts;
};

// The FQN of what declares a symbol: its FQN without the last name.
std::string_view parent_fqn(std::string_view fqn, std::string_view name);

// How far a name alone reaches beyond its file in the referencing file's
// language.
enum class BareReach : uint8_t {
  anywhere,        // the language's imports name no names here: any file
  imported_names,  // Python: only a name the file imports
  package,         // Go: the file's own package alone
};
BareReach bare_reach(std::string_view language);

struct BaseQuery {
  std::string_view scope;  // the reference's
  int64_t source_file_id = 0;
  std::string_view source_path;
  bool source_is_test = false;
  const std::set<int64_t>* imported = nullptr;  // files the referencing file imports
  BareReach reach = BareReach::anywhere;
  bool name_imported = false;  // the referencing file imports a name like the base's
  std::string_view name{};     // the base's
  // What the referencing file's imports bind (none: nothing).
  const import_scope::Bindings* imports = nullptr;
};

struct BaseChoice {
  size_t index = 0;  // into the candidates
  const char* resolution = nullptr;
};

// The type a base binds to among `candidates` (the types of its name, best
// ranked first), with the resolution of the edge, or none.
std::optional<BaseChoice> choose_base(const std::vector<TypeCandidate>& candidates, const BaseQuery& query);
// The type a variable's declared type names (TypedCall): written alone, one
// the referencing file declares at any depth (a nested class the file's own
// code names so), the first declared on a tie; else as a base of that name
// binds.
std::optional<BaseChoice> choose_declared_type(const std::vector<TypeCandidate>& candidates, const BaseQuery& query);

}  // namespace zn::scoped_binding
