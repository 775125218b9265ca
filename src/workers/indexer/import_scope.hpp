// What a file's imports bind its names to. An import names one module, and
// what it imports comes from there: `from b.y import Base` binds `Base` in
// b/y.py, `import {Base} from './b'` in b.ts, `import a.x as ax` binds `ax`
// to a/x.py. A reference to such a name (a base, a type, a call of the name
// alone, the import itself) binds among the module's candidates: those in
// its file or, when that file stands for its folder (a Python package's
// __init__.py, a JavaScript folder's index file), in that folder. Only when
// the module holds none (it re-exports the name, or lies outside the
// repository) does the reference weigh candidates elsewhere, and then never
// those in the files of the other modules the file imports, which named
// other names: a namesake there is not what was imported.
//
// Every binding road (a file's own edges, the pass's snapshot, pending
// references) reads the bindings here, from the file's "import_module"
// references (ReferenceInfo::scope names what each brings in), and narrows
// candidates with the same rule. Pure; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engines/treesitter/treesitter.hpp"

namespace zn::import_scope {

// Where a module is: its file and, when that file stands for its folder,
// the folder ("pkg/sub/", with its final "/"; empty otherwise).
struct Place {
  int64_t file_id = 0;
  std::string folder;
};

// Whether a file of `path` stands for its folder as a module (a package's
// __init__.py, an index file of JavaScript or TypeScript).
bool stands_for_folder(std::string_view path);
// The folder such a file stands for, with its final "/" (see Place).
std::string folder_of(std::string_view path);

// The place of a module text seen from the importing file, or none.
using Resolver = std::function<std::optional<Place>(std::string_view module)>;

class Bindings {
 public:
  Bindings() = default;
  // From the file's references: each "import_module" reference's module
  // and the names its scope lists.
  // `language` is the importing file's: which modules are plainly
  // another project's depends on it (outside_module).
  template <class Reference>
  static Bindings read(const std::vector<Reference>& references, const Resolver& resolve,
                       std::string_view language = {}) {
    Bindings out;
    out.scripts_ = language == "javascript" || language == "typescript" || language == "tsx";
    for (const Reference& ref : references) {
      if (ref.kind != IMPORT_MODULE_KIND) continue;
      out.add(ref.name, ref.scope, resolve);
    }
    return out;
  }

  bool empty() const { return names_.empty() && modules_.empty(); }
  // Whether an import binds `name`.
  bool binds(std::string_view name) const { return names_.find(name) != names_.end(); }
  // The places of the modules that bind `name` (those found in the index),
  // or none when no import binds it.
  const std::vector<Place>* places_of(std::string_view name) const;
  // The places a qualifier names: a name an import binds, or a module text
  // imported as written (`a.x` of `import a.x`).
  const std::vector<Place>* places_of_qualifier(std::string_view qualifier) const;
  // Whether the object names of a call (`os.path` of `os.path.join()`)
  // begin with a name an import binds, or with a module imported as
  // written, that no file of the index holds and that is plainly another
  // project's (outside_module): none of its members is a symbol here.
  bool outside(std::string_view qualifier) const;
  // The places the object names of a call name: those of the names
  // themselves, else those of their first name.
  const std::vector<Place>* places_of_object(std::string_view qualifier) const;
  // Whether `file_id` is the file of a module imported for names other than
  // `name` only: a namesake there is no candidate of `name`.
  bool other_modules_file(std::string_view name, int64_t file_id) const;

 private:
  void add(std::string_view module, std::string_view names, const Resolver& resolve);

  std::map<std::string, std::vector<Place>, std::less<>> names_;
  std::map<std::string, std::vector<Place>, std::less<>> modules_;
  // Each module file, with the names imported from it.
  std::map<int64_t, std::set<std::string, std::less<>>> module_files_;
  // The names and modules imported from outside the repository.
  std::set<std::string, std::less<>> outside_names_;
  std::set<std::string, std::less<>> outside_modules_;
  bool scripts_ = false;  // the importing file is JavaScript or TypeScript
};

// Whether a module text that the index holds no file of is plainly
// another project's: of a Python file, one of Python's standard library;
// of a script (`scripts`), a Node.js builtin or a scoped package
// (`@scope/pkg`, not a path alias such as `@/api`). Another module may be the repository's own, imported by
// a name the index does not know it by (a package importing itself by its
// absolute name).
bool outside_module(std::string_view module, bool scripts);

// Whether a candidate in the file `file_id` of `path` lies in one of `places`.
bool within(const std::vector<Place>& places, int64_t file_id, std::string_view path);

// How an imported name narrowed its candidates.
enum class Narrowed : uint8_t {
  as_is,  // no import binds the name: the candidates stand
  there,  // the module holds these: the reference binds among them alone
  fewer,  // the module holds none: the others less those in other modules' files
};

// Narrows `candidates` (any record) of the name `name` by the bindings:
// `file_of(c)` is a candidate's file id, `path_of(c)` its file's path.
template <class C, class FileOf, class PathOf>
Narrowed narrow(const std::vector<C>& candidates, std::string_view name, const Bindings& bindings, FileOf file_of,
                PathOf path_of, std::vector<C>& out) {
  out.clear();
  if (!bindings.binds(name)) return Narrowed::as_is;
  if (const std::vector<Place>* places = bindings.places_of(name)) {
    for (const C& c : candidates) {
      if (within(*places, file_of(c), path_of(c))) out.push_back(c);
    }
    if (!out.empty()) return Narrowed::there;
  }
  for (const C& c : candidates) {
    if (!bindings.other_modules_file(name, file_of(c))) out.push_back(c);
  }
  return Narrowed::fewer;
}

}  // namespace zn::import_scope
