// What a file's imports bind its names to (see import_scope.hpp).
#include "workers/indexer/import_scope.hpp"

#include <algorithm>

#include "kit/text.hpp"

namespace zn::import_scope {

namespace {

// Turns the modules and names a file imports into places in the index, then answers questions
// about a name or a dotted qualifier from them. Bindings::add resolves each module and fills the
// maps by name, by module text and by file id; the const lookups only read these maps, so the adds
// come first. A name or module that resolved nowhere keeps an empty entry, which tells "imported
// but not found" from "not imported". outside_module judges by the module text alone.
constexpr std::string_view kFolderFiles[] = {"__init__.py", "index.ts", "index.tsx", "index.d.ts", "index.js",
                                             "index.jsx",   "index.mjs", "index.cjs"};

std::string_view name_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Keeps one place per file id, in order of arrival, so importing one module twice does not list
// its file twice.
void add_place(std::vector<Place>& places, const Place& place) {
  for (const Place& held : places) {
    if (held.file_id == place.file_id) return;
  }
  places.push_back(place);
}

}  // namespace

bool stands_for_folder(std::string_view path) {
  const std::string_view name = name_of(path);
  return std::find(std::begin(kFolderFiles), std::end(kFolderFiles), name) != std::end(kFolderFiles);
}

// "pkg/sub/__init__.py" gives "pkg/sub/", while "__init__.py" alone gives "". The kept slash
// matters to within(): "pkg/sub/" is no prefix of "pkg/subway.py".
std::string folder_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

bool within(const std::vector<Place>& places, int64_t file_id, std::string_view path) {
  for (const Place& place : places) {
    if (place.file_id == file_id) return true;
    // A folder at the repository root stands for every file ("" is no folder).
    if (!place.folder.empty() && path.starts_with(place.folder)) return true;
  }
  return false;
}

void Bindings::add(std::string_view module, std::string_view names, const Resolver& resolve) {
  const std::optional<Place> place = resolve(module);
  // Makes the entry even when the module did not resolve: outside() needs to find it, and
  // places_of_qualifier passes over an empty one.
  std::vector<Place>& module_places = modules_[std::string(module)];
  if (place) add_place(module_places, *place);
  // A module that brings in no names still gets its empty set here, which other_modules_file reads
  // as "may hold any name". The pointer stays valid because std::map does not move its elements.
  std::set<std::string, std::less<>>* imported = place ? &module_files_[place->file_id] : nullptr;
  const bool outside = !place && outside_module(module, scripts_);
  if (outside) outside_modules_.emplace(module);
  for (const std::string& name : kit::split(names, ",")) {
    if (name.empty()) continue;
    if (outside) outside_names_.insert(name);
    // Binds the name even without a place, so binds() is true for it. A name imported from two
    // modules holds the places of both.
    std::vector<Place>& bound = names_[name];
    if (place) add_place(bound, *place);
    if (imported != nullptr) imported->insert(name);
  }
}

// Null means either that no import binds the name or that its modules were not found. The vector
// belongs to the bindings, so the pointer must not outlive them.
const std::vector<Place>* Bindings::places_of(std::string_view name) const {
  auto found = names_.find(name);
  if (found == names_.end() || found->second.empty()) return nullptr;
  return &found->second;
}

const std::vector<Place>* Bindings::places_of_qualifier(std::string_view qualifier) const {
  if (const std::vector<Place>* bound = places_of(qualifier)) return bound;
  auto found = modules_.find(qualifier);
  if (found == modules_.end() || found->second.empty()) return nullptr;
  return &found->second;
}

bool outside_module(std::string_view module, bool scripts) {
  if (module.empty() || module.front() == '.') return false;
  if (scripts && module.starts_with("node:")) return true;
  if (scripts && module.front() == '@') {
    // A scoped package, not an alias of a folder.
    const size_t slash = module.find('/');
    // "@scope/pkg" has its one slash at 6 and passes; "@/api" has it at 1, and "@scope/pkg/sub"
    // has a second one, so both fail.
    return slash != std::string_view::npos && slash > 1 && module.find('/', slash + 1) == std::string_view::npos;
  }
  if (module.find('/') != std::string_view::npos || module.front() == '~' || module.front() == '#') return false;
  // Without a dot, find gives npos and min turns it into the full length: "os.path" gives "os",
  // "json" stays whole.
  const std::string_view root = module.substr(0, std::min(module.find('.'), module.size()));
  static constexpr std::string_view kPythonLibrary[] = {
      "abc",        "argparse",    "array",     "ast",       "asyncio", "base64",      "binascii",    "bisect",
      "builtins",   "bz2",         "calendar",  "cmath",     "codecs",  "collections", "concurrent",  "configparser",
      "contextlib", "contextvars", "copy",      "csv",       "ctypes",  "dataclasses", "datetime",    "decimal",
      "difflib",    "dis",         "email",     "enum",      "errno",   "fnmatch",     "fractions",   "functools",
      "gc",         "getpass",     "gettext",   "glob",      "gzip",    "hashlib",     "heapq",       "hmac",
      "html",       "http",        "importlib", "inspect",   "io",      "ipaddress",   "itertools",   "json",
      "keyword",    "linecache",   "locale",    "logging",   "lzma",    "math",        "mimetypes",   "multiprocessing",
      "numbers",    "operator",    "os",        "pathlib",   "pickle",  "pkgutil",     "platform",    "posixpath",
      "pprint",     "queue",       "random",    "re",        "reprlib", "secrets",     "select",      "shlex",
      "shutil",     "signal",      "socket",    "sqlite3",   "ssl",     "stat",        "statistics",  "string",
      "struct",     "subprocess",  "sys",       "sysconfig", "tarfile", "tempfile",    "textwrap",    "threading",
      "time",       "timeit",      "tokenize",  "traceback", "types",   "typing",      "unicodedata", "unittest",
      "urllib",     "uuid",        "warnings",  "weakref",   "xml",     "zipfile",     "zlib",        "zoneinfo"};
  if (!scripts)
    return std::find(std::begin(kPythonLibrary), std::end(kPythonLibrary), root) != std::end(kPythonLibrary);
  static constexpr std::string_view kNodeBuiltins[] = {
      "assert", "buffer", "child_process", "cluster",    "crypto",  "dns",           "events",   "fs",
      "https",  "net",    "path",          "perf_hooks", "process", "querystring",   "readline", "stream",
      "timers", "tls",    "url",           "util",       "vm",      "worker_threads"};
  // A script's module is compared whole, not by the part before its first dot as for Python.
  return std::find(std::begin(kNodeBuiltins), std::end(kNodeBuiltins), module) != std::end(kNodeBuiltins);
}

bool Bindings::outside(std::string_view qualifier) const {
  const std::string_view root = qualifier.substr(0, std::min(qualifier.find('.'), qualifier.size()));
  // A name bound by an import decides alone: if it has a place, the answer is false and the module
  // texts are not tried.
  if (auto name = names_.find(root); name != names_.end()) {
    return name->second.empty() && outside_names_.count(root) != 0;
  }
  // Tries growing prefixes, for "a.b.c" first "a", then "a.b", then the whole. The shortest one
  // imported as written decides; npos ends the loop after the whole text was tried.
  for (size_t end = 0; end != std::string_view::npos;) {
    end = qualifier.find('.', end + 1);
    const std::string_view module = qualifier.substr(0, std::min(end, qualifier.size()));
    if (auto found = modules_.find(module); found != modules_.end()) {
      return found->second.empty() && outside_modules_.count(module) != 0;
    }
  }
  return false;
}

// For "ax.Base" with only "ax" bound, the full text finds nothing and the part before the first
// dot gives the places of "ax".
const std::vector<Place>* Bindings::places_of_object(std::string_view qualifier) const {
  if (const std::vector<Place>* places = places_of_qualifier(qualifier)) return places;
  const size_t dot = qualifier.find('.');
  return dot == std::string_view::npos ? nullptr : places_of_qualifier(qualifier.substr(0, dot));
}

bool Bindings::other_modules_file(std::string_view name, int64_t file_id) const {
  auto found = module_files_.find(file_id);
  if (found == module_files_.end()) return false;
  // A module imported for its effects or by a star gives no names: what it
  // holds may be any of them.
  return !found->second.empty() && found->second.find(name) == found->second.end();
}

}  // namespace zn::import_scope
