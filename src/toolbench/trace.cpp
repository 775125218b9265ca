// Stack-trace mapping: the source locations of a pasted trace or log excerpt
// resolved against the index to the symbols that enclose them, within the
// caller's token budget, which counts the whole answer as it is sent.
//
// A frame's file is the indexed file its path names: the path as given
// (relative to the repository root, or as written), else the one indexed
// file that the frame's path ends in or that ends in the frame's path, the
// longest such match winning (a JVM frame's path being its class's package
// folders). A path that shares only its last parts with indexed files, or
// that several of them end in alike, names none of them: a guess is no
// match, and the answer says which file came nearest.
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kit/files.hpp"
#include "kit/log.hpp"
#include "kit/regex.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "replyshape/replyshape.hpp"
#include "runtime/cancel.hpp"
#include "security/names.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"
#include "toolbench/hints.hpp"

namespace zn {

using kit::Json;

namespace {

log::Logger& toolbench_trace_log() { return log::get_logger("zelto_norvak.toolbench"); }

// Which capture group holds what, per pattern (0: none).
struct TracePattern {
  const char* pattern;
  size_t file_group;
  size_t line_group;
  size_t function_group;
  // A JVM frame's class path, with its package ("java.util.HashMap$Node.").
  size_t class_group = 0;
};

// Tried in this order on every line; the first that matches decides.
//
// A Node frame: "at" ["async"] ["new"] [function "("] file ":" line [":"
// column] [")"]; a constructor's frame ("at new Square (...)") names its
// class.
//
// A PHP frame as its runtime prints a trace: "#" number, the file, the line
// in parentheses, ":", then [class "->" or "::"] function "(" ...; the
// function is the hint.
//
// A JVM frame (Java, Kotlin, Scala, Groovy) as the runtime prints it:
// "at" [class loader "/"] [module ["@" version] "/"] package.Class$Inner.method
// "(" File.java ":" line ")". The method may be a constructor (<init>), a
// static initialiser (<clinit>), a lambda (lambda$main$0) or another
// synthetic name; frames without a line ("(Native Method)", "(Unknown
// Source)") name no location.
constexpr std::array<TracePattern, 8> TRACE_PATTERNS = {{
    {R"(File ["']?([^"']+\.py)["']?, line (\d+)(?:, in (<\w+>|\w+))?)", 1, 2, 3},
    {R"(at\s+(?:async\s+)?(?:new\s+)?(?:([\w$.<>]+)\s+\()?((?:[A-Za-z]:)?[^\s(:]+\.(js|mjs|cjs|ts|jsx|tsx)):(\d+)(?::\d+)?\)?)",
     2, 4, 1},
    {R"(at\s+(?:[\w.$@-]*/)*((?:[\w$]+\.)+)([\w$<>]+)\(((?:[A-Za-z]:)?[^():]+\.(?:java|kt|kts|scala|groovy)):(\d+)\))",
     3, 4, 2, 1},
    {R"(((?:[A-Za-z]:)?[^\s:]+\.go):(\d+))", 1, 2, 0},
    {R"(at\s+[\w.]+\.(\w+)\([^)]*\)\s+in\s+((?:[A-Za-z]:)?[^:]+\.cs):line\s+(\d+))", 2, 3, 1},
    {R"(((?:[A-Za-z]:)?[^\s:]+\.rs):(\d+))", 1, 2, 0},
    {R"(#\d+\s+((?:[A-Za-z]:)?[^\s():]+\.(?:php|phtml|inc))\((\d+)\):\s*(?:[\w\\]+(?:->|::))?(\w+)?)", 1, 2, 3},
    {R"(((?:[A-Za-z]:)?[^\s:]+\.\w+)(?::|\s+line\s+)(\d+))", 1, 2, 0},
}};

const std::vector<kit::Regex>& trace_regexes() {
  static const std::vector<kit::Regex> compiled = [] {
    std::vector<kit::Regex> out;
    for (const TracePattern& p : TRACE_PATTERNS) out.push_back(kit::Regex::compile(p.pattern, kit::kIgnoreCase));
    return out;
  }();
  return compiled;
}

struct TraceLocation {
  std::string file;
  int64_t line = 0;
  std::string function_hint;
  size_t trace_line = 0;  // where the frame stands in the trace as given, from 1
  // For a JVM frame: the file under its package's folders, then under
  // fewer of them ("java/util/HashMap.java", "util/HashMap.java"), looked
  // up in this order before the bare file name.
  std::vector<std::string> package_paths{};
};

// A longer line is no stack frame (a minified bundle, a data dump): it is not
// matched, so a pattern's backtracking never grows with it.
constexpr size_t MAX_FRAME_CHARS = 1000;
// An unmatched line is shown by its start: the few shown are a bounded part
// of the answer beside the frames, which the token budget bounds.
constexpr size_t UNMATCHED_LINE_SHOWN = 200;
// Each file a trace names costs index lookups (a path, then globs of its
// suffixes); a real trace names a few dozen. Past this many, frames of
// further files are reported without a lookup, so one call's cost stays
// bounded whatever is pasted.
constexpr size_t MAX_TRACE_FILES = 200;
// Indexed files a frame could be, named in the answer when several fit alike.
constexpr size_t AMBIGUOUS_SHOWN = 5;
constexpr size_t UNMATCHED_SHOWN = 10;
constexpr size_t UNMATCHED_SHOWN_WITHOUT_LOCATIONS = 20;
constexpr size_t DOCSTRING_SHOWN = 200;
constexpr int64_t TRACE_CALLERS = 5;
constexpr const char* FILE_NAME_ALONE = "Matched on the file name alone: the frame's folders are not this file's";

// The largest budget the tool takes.
int64_t budget_ceiling() {
  const Param* param = TOOLSHAPE.at("context").find_param("token_budget");
  return param && param->maximum ? param->maximum->get<int64_t>() : INT64_MAX;
}

std::string shown_line(const std::string& line) {
  return redact_then_shorten(line, UNMATCHED_LINE_SHOWN, UNMATCHED_LINE_SHOWN);
}

// The line with its file URLs as paths: Node prints an ES module's frame as
// `file:///home/u/app/x.js:3:7` (`file:///C:/app/x.js` on Windows), and the
// scheme is no part of the path (read as it stands, its `e:` would pass for a
// drive).
std::string without_file_urls(const std::string& line) {
  constexpr std::string_view scheme = "file://";
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    if (line.compare(i, scheme.size(), scheme) == 0) {
      i += scheme.size();
      const bool drive = i + 2 < line.size() && line[i] == '/' &&
                         std::isalpha(static_cast<unsigned char>(line[i + 1])) != 0 && line[i + 2] == ':';
      if (drive) ++i;
      continue;
    }
    out.push_back(line[i++]);
  }
  return out;
}

// A path as a log line frames it ("(app/x.py:5)", "[x.py:3]", "'x.py'"),
// without the brackets or quotes the generic form takes in.
std::string unbracketed(std::string path) {
  const size_t from = path.find_first_not_of("([{<'\"");
  if (from == std::string::npos) return path;
  path.erase(0, from);
  while (!path.empty() && std::string_view(")]}>'\"").find(path.back()) != std::string_view::npos) path.pop_back();
  return path;
}

// Lines too large for the integer type can match no symbol.
int64_t parse_line(const std::string& digits) { return kit::parse_int(digits).value_or(-1); }

// The innermost class of a JVM class path ("java.util.HashMap$Node." gives
// "Node"); empty for an anonymous class ("Outer$1").
std::string jvm_inner_class(std::string_view class_path) {
  if (kit::ends_with(class_path, ".")) class_path.remove_suffix(1);
  const size_t cut = class_path.find_last_of(".$");
  const std::string_view inner = cut == std::string_view::npos ? class_path : class_path.substr(cut + 1);
  if (inner.empty() || inner.find_first_not_of("0123456789") == std::string_view::npos) return {};
  return std::string(inner);
}

// The symbol a JVM frame's method stands in, by the name the source gives
// it: a constructor (<init>, lambda$new$0) is its class; a lambda
// (lambda$main$0) is the method that holds it; a static initialiser
// (<clinit>, lambda$static$0) and a synthetic accessor (access$000) have no
// name of their own, so the innermost enclosing symbol is taken.
std::string jvm_function_hint(std::string_view class_path, std::string_view method) {
  if (method == "<init>") return jvm_inner_class(class_path);
  if (method == "<clinit>" || kit::starts_with(method, "access$")) return {};
  if (kit::starts_with(method, "lambda$")) {
    method.remove_prefix(7);
    method = method.substr(0, method.find('$'));
    if (method == "new") return jvm_inner_class(class_path);
    if (method == "static") return {};
    return std::string(method);
  }
  // Kotlin's and Scala's generated names (foo$default, foo$1) keep the
  // source's name first.
  return std::string(method.substr(0, method.find('$')));
}

// At most this many of a package's folders are tried.
constexpr size_t MAX_PACKAGE_FOLDERS = 8;

// A JVM frame's file under the folders of its class's package, all of them
// first, then each shorter tail: "java.util.HashMap$Node." and
// "HashMap.java" give "java/util/HashMap.java", then "util/HashMap.java";
// none for a class of no package.
std::vector<std::string> jvm_package_paths(std::string_view class_path, const std::string& file) {
  if (kit::ends_with(class_path, ".")) class_path.remove_suffix(1);
  const size_t dot = class_path.rfind('.');
  if (dot == std::string_view::npos || file.find_first_of("/\\") != std::string::npos) return {};
  std::vector<std::string> folders = kit::split(class_path.substr(0, dot), ".");
  if (folders.size() > MAX_PACKAGE_FOLDERS) folders.erase(folders.begin(), folders.end() - MAX_PACKAGE_FOLDERS);
  std::vector<std::string> paths;
  for (size_t from = 0; from < folders.size(); ++from) {
    std::string path;
    for (size_t i = from; i < folders.size(); ++i) path += folders[i] + "/";
    paths.push_back(path + file);
  }
  return paths;
}

// The paths a location is looked up under as they stand, in this order: its
// path relative to the repository root, its class's file under its package's
// folders (a JVM frame), the path as written and with "/" for "\\".
std::vector<std::string> path_variants(const TraceLocation& location,
                                       const std::optional<std::filesystem::path>& repo_root) {
  const std::string normalised = kit::replace_all(location.file, "\\", "/");
  std::vector<std::string> variants;
  if (repo_root) {
    std::string root = kit::replace_all(repo_root->string(), "\\", "/");
    if (!kit::ends_with(root, "/")) root += "/";
    const std::string bare_root = root.substr(std::min(root.find_first_not_of('/'), root.size()));
    if (kit::starts_with(normalised, root)) {
      variants.push_back(normalised.substr(root.size()));
    } else if (kit::starts_with(normalised, "/" + bare_root)) {
      variants.push_back(normalised.substr(bare_root.size() + 1));
    }
  }
  if (!location.package_paths.empty()) variants.push_back(location.package_paths.front());
  variants.push_back(location.file);
  if (normalised != location.file) variants.push_back(normalised);
  return variants;
}

// The parts of a location's path that an indexed path must end in: its
// class's package folders and file for a JVM frame, else the path as
// written, "." and empty parts left out and nothing before a "..".
std::vector<std::string> path_parts(const TraceLocation& location) {
  const std::string& path = location.package_paths.empty() ? location.file : location.package_paths.front();
  std::vector<std::string> parts;
  for (std::string& part : kit::split(kit::replace_all(path, "\\", "/"), "/")) {
    if (part == "..") {
      parts.clear();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
  }
  return parts;
}

// How many trailing parts two paths share.
size_t shared_tail(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t k = 0;
  while (k < a.size() && k < b.size() && a[a.size() - 1 - k] == b[b.size() - 1 - k]) ++k;
  return k;
}

// What looking a location's file up gave: the file and the path it was
// matched under, or why there is none (the entry's members after `matched`).
struct FileLookup {
  std::optional<File> file;
  std::string matched_path;
  Json why = Json::object();
  bool by_file_name = false;  // the frame's path and the file share its name alone
};

// What the repository calls itself: its folder's name, and the names its
// manifests give (go.mod's module, Cargo.toml's and package.json's name).
struct RepositoryNames {
  std::string folder;
  std::string go_module;
  std::string crate;
  std::string package;   // package.json's
  std::string composer;  // composer.json's (`vendor/name`)
  std::string gem;       // the name of a .gemspec file at the root
};

// The first double-quoted text after `key` in `text`, if any.
std::string quoted_after(std::string_view text, std::string_view key) {
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return {};
  const size_t open = text.find('"', at + key.size());
  if (open == std::string_view::npos) return {};
  const size_t close = text.find('"', open + 1);
  if (close == std::string_view::npos || close - open > 256) return {};
  return std::string(text.substr(open + 1, close - open - 1));
}

RepositoryNames repository_names(const std::optional<std::filesystem::path>& repo_root) {
  RepositoryNames names;
  if (!repo_root) return names;
  names.folder = repo_root->filename().string();
  if (names.folder.empty()) names.folder = repo_root->parent_path().filename().string();
  auto read = [&](const char* file) -> std::string {
    try {
      return kit::read_untrusted_text(*repo_root / file, 64 * 1024).value_or(std::string());
    } catch (const std::exception&) {
      return {};  // a link or another odd file says nothing
    }
  };
  for (const std::string& line : kit::split(read("go.mod"), "\n")) {
    const std::string stripped = kit::strip(line);
    if (kit::starts_with(stripped, "module ")) {
      names.go_module = kit::strip(stripped.substr(7));
      if (names.go_module.size() >= 2 && names.go_module.front() == '"') {
        names.go_module = names.go_module.substr(1, names.go_module.size() - 2);
      }
      break;
    }
  }
  const std::string cargo = read("Cargo.toml");
  if (const size_t package = cargo.find("[package]"); package != std::string::npos) {
    names.crate = quoted_after(std::string_view(cargo).substr(package), "name");
  }
  names.package = quoted_after(read("package.json"), "\"name\"");
  names.composer = quoted_after(read("composer.json"), "\"name\"");
  std::error_code error;
  size_t seen = 0;
  for (std::filesystem::directory_iterator it(*repo_root, error), end; !error && it != end && seen < 4096;
       it.increment(error), ++seen) {
    const std::filesystem::path& entry = it->path();
    if (entry.extension() == ".gemspec") {
      names.gem = entry.stem().string();
      break;
    }
  }
  return names;
}

// `serde-1.0.188` as (`serde`, true); any other folder name as itself.
std::pair<std::string, bool> versioned_folder(const std::string& folder) {
  const size_t dash = folder.rfind('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 >= folder.size() || folder[dash + 1] < '0' ||
      folder[dash + 1] > '9') {
    return {folder, false};
  }
  return {folder.substr(0, dash), true};
}

// Why a frame whose folders `before` stand above the part of its path an
// indexed file matched belongs to another project, if it does: it lies in
// another package's folder (`node_modules/<name>/`, `site-packages/<name>/`,
// `dist-packages/<name>/`, `gems/<name>-<version>/`, `vendor/`, a Cargo
// crate's `<name>-<version>/`, a Go module path other than go.mod's),
// unless the repository is that package. (Without the repository's root
// what it is is unknown, and no frame is judged so.)
std::optional<std::string> foreign_frame(const std::vector<std::string>& before, const RepositoryNames& repo) {
  auto ours = [&](const std::string& name) {
    return !name.empty() &&
           (name == repo.folder || name == repo.crate || name == repo.package || name == repo.composer ||
            name == repo.gem || kit::replace_all(name, "_", "-") == kit::replace_all(repo.crate, "_", "-"));
  };
  for (size_t i = before.size(); i-- > 0;) {
    const std::string& part = before[i];
    const bool last = i + 1 == before.size();
    const std::string next = last ? std::string() : before[i + 1];
    if (part == "node_modules" && !last) {
      std::string name = next;
      if (!name.empty() && name.front() == '@' && i + 2 < before.size()) name += "/" + before[i + 2];
      if (!ours(name)) return "The frame is in the package " + name + " (node_modules), not in this repository";
      return std::nullopt;
    }
    if ((part == "site-packages" || part == "dist-packages") && !last) {
      if (!ours(next))
        return "The frame is in the installed package " + next + " (" + part + "), not in this repository";
      return std::nullopt;
    }
    if (part == "gems" && !last) {
      const auto [name, versioned] = versioned_folder(next);
      if (versioned && !ours(name)) return "The frame is in the gem " + name + ", not in this repository";
    }
    if (part == "vendor") {
      // Composer's `vendor/<vendor>/<name>/`, or vendored Go modules.
      const std::string pair = i + 2 < before.size() ? next + "/" + before[i + 2] : next;
      if (ours(pair) || ours(next)) return std::nullopt;
      return std::string("The frame is in vendored code (vendor/), not in this repository's own");
    }
    if (i > 0 && ((part == "mod" && before[i - 1] == "pkg") || (part == "src" && before[i - 1] == "go"))) {
      // A Go workspace or module cache: the module path follows.
      std::string path;
      for (size_t k = i + 1; k < before.size(); ++k) path += (path.empty() ? "" : "/") + before[k];
      const size_t at = path.find('@');
      const std::string module = path.substr(0, std::min(at, path.size()));
      if (!repo.go_module.empty() && !module.empty() && !kit::starts_with(module + "/", repo.go_module + "/") &&
          !kit::starts_with(repo.go_module + "/", module + "/")) {
        return "The frame is in the Go module " + module + ", not in this repository's " + repo.go_module;
      }
      if (repo.go_module.empty() && part == "mod" && at != std::string::npos && !module.empty()) {
        // The module cache holds modules by their path and version; a
        // repository that declares no module is one of them only as a
        // checkout of that path (its folder named as the path's last part,
        // or the part before a major-version suffix).
        std::vector<std::string> elements = kit::split(module, "/");
        std::string last = elements.back();
        if (elements.size() > 1 && last.size() > 1 && last[0] == 'v' &&
            std::all_of(last.begin() + 1, last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          last = elements[elements.size() - 2];
        }
        if (!ours(last)) {
          return "The frame is in the Go module " + module + " (module cache); this repository declares no module";
        }
      }
      return std::nullopt;
    }
  }
  // A Cargo crate's folder right above the match (`memchr-2.5.0/src/lib.rs`).
  if (!before.empty()) {
    const auto [name, versioned] = versioned_folder(before.back());
    if (versioned && !ours(name)) {
      return "The frame is in the package " + name + " (" + before.back() + "), not in this repository";
    }
  }
  return std::nullopt;
}

FileLookup not_found(Json extra = Json::object()) {
  FileLookup lookup;
  lookup.why["reason"] = "File not found in index";
  for (auto it = extra.begin(); it != extra.end(); ++it) lookup.why[it.key()] = std::move(it.value());
  return lookup;
}

// The indexed file a location names (see the file's opening comment).
// `named` holds the indexed paths by their file name, for every file name
// the trace's locations end in.
FileLookup resolve_file(Repository& repository, const TraceLocation& location, const std::vector<std::string>& variants,
                        const std::map<std::string, std::vector<std::string>>& named, const RepositoryNames& repo) {
  for (const std::string& variant : variants) {
    if (auto file = repository.get_file_by_path(variant)) return FileLookup{std::move(file), variant, Json::object()};
  }
  const std::vector<std::string> parts = path_parts(location);
  if (parts.empty()) return not_found();
  auto listed = named.find(parts.back());
  if (listed == named.end()) return not_found();
  // Of the indexed paths that the frame's path ends in, or that end in it,
  // the one sharing most parts; a path sharing fewer parts than either has
  // is only near.
  size_t best = 0;
  std::vector<const std::string*> fitting;
  size_t nearest_shared = 0;
  const std::string* nearest = nullptr;
  for (const std::string& path : listed->second) {
    const std::vector<std::string> indexed = kit::split(path, "/");
    const size_t k = shared_tail(parts, indexed);
    if (k == parts.size() || k == indexed.size()) {
      if (k > best) {
        best = k;
        fitting.clear();
      }
      if (k == best) fitting.push_back(&path);
    } else if (k > nearest_shared) {
      nearest_shared = k;
      nearest = &path;
    }
  }
  if (fitting.size() == 1) {
    // The frame's folders above the match (none for a JVM frame's package
    // path, whose folders the match holds).
    if (best < parts.size() && location.package_paths.empty() && !repo.folder.empty()) {
      const std::vector<std::string> before(parts.begin(), parts.end() - static_cast<ptrdiff_t>(best));
      if (std::optional<std::string> reason = foreign_frame(before, repo)) {
        FileLookup lookup;
        lookup.why["reason"] = std::move(*reason);
        lookup.why["foreign"] = true;
        lookup.why["nearest_file"] = *fitting.front();
        return lookup;
      }
    }
    try {
      if (auto file = repository.get_file_by_listed_path(*fitting.front())) {
        FileLookup lookup{std::move(file), *fitting.front(), Json::object()};
        lookup.by_file_name = best == 1 && parts.size() > 1;
        return lookup;
      }
    } catch (const std::exception& e) {
      toolbench_trace_log().warning(fmt::format("Index lookup failed for {}: {}", location.file, e.what()));
    }
    return not_found();
  }
  if (fitting.size() > 1) {
    Json candidates = Json::array();
    for (size_t i = 0; i < fitting.size() && i < AMBIGUOUS_SHOWN; ++i) candidates.push_back(*fitting[i]);
    FileLookup lookup;
    lookup.why["reason"] = fmt::format("{} indexed files end in this path; give more of it to choose one",
                                       fitting.size());
    lookup.why["candidates"] = std::move(candidates);
    return lookup;
  }
  if (nearest != nullptr) return not_found(Json{{"nearest_file", *nearest}});
  return not_found();
}

Json symbol_entry(const Symbol& symbol) {
  Json docstring = nullptr;
  if (symbol.docstring()) {
    const std::string& text = *symbol.docstring();
    docstring = redact_then_shorten(text, DOCSTRING_SHOWN, DOCSTRING_SHOWN);
  }
  return Json{{"fqn", symbol.fqn()},
              {"name", symbol.name()},
              {"kind", symbol.kind()},
              {"start_line", symbol.start_line()},
              {"end_line", symbol.end_line()},
              {"signature", symbol.signature() ? Json(*symbol.signature()) : Json(nullptr)},
              {"docstring", std::move(docstring)}};
}

}  // namespace

int64_t _estimate_tokens(const Json& value) { return static_cast<int64_t>(kit::cp_len(kit::repr(value)) / 4); }

Json handle_map_trace_to_symbols(Repository& repository, const std::string& trace, bool include_callers,
                                 int64_t token_budget, const std::optional<std::filesystem::path>& repo_root,
                                 const std::stop_token& stop) {
  if (kit::strip(trace).empty()) {
    return Json{{"error", "Trace is required"}, {"matches", Json::array()}, {"unmatched_lines", Json::array()}};
  }
  std::vector<TraceLocation> locations;
  std::vector<std::string> unmatched;
  // The lines of the trace as given, so that a frame can be named by its
  // place in it; blank lines carry nothing.
  size_t trace_line = 0;
  for (const std::string& raw : kit::split(trace, "\n")) {
    ++trace_line;
    const std::string line = kit::strip(raw);
    if (line.empty()) continue;
    if (line.size() > MAX_FRAME_CHARS) {
      unmatched.push_back(shown_line(line));
      continue;
    }
    bool found = false;
    const std::string framed = without_file_urls(line);
    for (size_t i = 0; i < TRACE_PATTERNS.size() && !found; ++i) {
      std::optional<kit::RegexMatch> match;
      try {
        match = trace_regexes()[i].search(framed);
      } catch (const kit::RegexLimitError&) {
        // A line the pattern cannot decide within its limits is no frame of it.
      }
      if (!match) continue;
      const TracePattern& p = TRACE_PATTERNS[i];
      TraceLocation location{
          unbracketed(match->group(p.file_group)), parse_line(match->group(p.line_group)),
          p.function_group && match->matched(p.function_group) ? match->group(p.function_group) : std::string(),
          trace_line};
      if (p.class_group) {
        const std::string class_path = match->group(p.class_group);
        location.function_hint = jvm_function_hint(class_path, location.function_hint);
        location.package_paths = jvm_package_paths(class_path, location.file);
      }
      locations.push_back(std::move(location));
      found = true;
    }
    if (!found) unmatched.push_back(shown_line(line));
  }
  auto first = [&unmatched](size_t n) {
    Json out = Json::array();
    for (size_t i = 0; i < unmatched.size() && i < n; ++i) out.push_back(unmatched[i]);
    return out;
  };
  if (locations.empty()) {
    return Json{{"matches", Json::array()}, {"unmatched_lines", first(UNMATCHED_SHOWN_WITHOUT_LOCATIONS)},
                {"total_parsed", 0},        {"total_matched", 0},
                {"tokens_used", 0},         {"message", "No recognizable stack trace patterns found"}};
  }

  // Every file name the locations end in, with the indexed paths of that
  // name: one scan of the files, read when a location first needs it.
  std::optional<std::map<std::string, std::vector<std::string>>> named;
  auto paths_named = [&]() -> const std::map<std::string, std::vector<std::string>>& {
    if (!named) {
      std::set<std::string> names;
      for (const TraceLocation& location : locations) {
        const std::vector<std::string> parts = path_parts(location);
        if (!parts.empty()) names.insert(parts.back());
      }
      named.emplace();
      for (std::string& path : repository.get_paths_named(names)) {
        const size_t slash = path.rfind('/');
        (*named)[slash == std::string::npos ? path : path.substr(slash + 1)].push_back(std::move(path));
      }
    }
    return *named;
  };
  // A trace names few files many times (a recursion, a framework's frames):
  // each file is resolved, and its symbols read, once per call.
  std::map<std::string, FileLookup> resolved_files;
  const RepositoryNames repo_names = repository_names(repo_root);
  std::map<int64_t, std::vector<Symbol>> file_symbols;
  // The entry of one location: its symbol, or why there is none.
  auto map_location = [&](const TraceLocation& location) -> Json {
    const std::string& key = location.package_paths.empty() ? location.file : location.package_paths.front();
    auto known = resolved_files.find(key);
    if (known == resolved_files.end() && resolved_files.size() >= MAX_TRACE_FILES) {
      return Json{{"file", location.file},
                  {"line", location.line},
                  {"matched", false},
                  {"reason", "Not looked up: the trace names more than " + std::to_string(MAX_TRACE_FILES) + " files"}};
    }
    if (known == resolved_files.end()) {
      const std::vector<std::string> variants = path_variants(location, repo_root);
      known =
          resolved_files.emplace(key, resolve_file(repository, location, variants, paths_named(), repo_names)).first;
    }
    const FileLookup& resolved = known->second;
    if (!resolved.file || !resolved.file->id()) {
      Json entry{{"file", location.file}, {"line", location.line}, {"matched", false}};
      for (auto it = resolved.why.begin(); it != resolved.why.end(); ++it) entry[it.key()] = it.value();
      return entry;
    }
    const File& file = *resolved.file;
    const std::string& matched_path = resolved.matched_path;
    auto symbols = file_symbols.find(*file.id());
    if (symbols == file_symbols.end()) {
      symbols = file_symbols.emplace(*file.id(), repository.get_symbols_by_file(*file.id())).first;
    }
    // The innermost enclosing symbol of the hint's name (a constructor
    // rather than its class of the same name), else the innermost one; of
    // equal spans, the first met.
    std::optional<Symbol> named_symbol;
    std::optional<Symbol> innermost;
    const auto inner = [](const std::optional<Symbol>& held, const Symbol& symbol) {
      return !held || symbol.end_line() - symbol.start_line() < held->end_line() - held->start_line();
    };
    for (const Symbol& symbol : symbols->second) {
      if (symbol.start_line() > location.line || location.line > symbol.end_line()) continue;
      if (!location.function_hint.empty() && symbol.name() == location.function_hint && inner(named_symbol, symbol)) {
        named_symbol = symbol;
      }
      if (inner(innermost, symbol)) innermost = symbol;
    }
    const std::optional<Symbol>& chosen = named_symbol ? named_symbol : innermost;
    if (!chosen) {
      Json entry{{"file", matched_path},
                 {"line", location.line},
                 {"matched", false},
                 {"reason", "No symbol found at this line"}};
      // The file is still only a guess from its name: said, as for a match.
      if (resolved.by_file_name) entry["match_note"] = FILE_NAME_ALONE;
      return entry;
    }
    Json entry{{"file", matched_path}, {"line", location.line}, {"matched", true}, {"symbol", symbol_entry(*chosen)}};
    if (resolved.by_file_name) {
      entry["match_note"] = FILE_NAME_ALONE;
    }
    if (include_callers && chosen->id()) {
      CallerRequest request;
      request.symbol_id = *chosen->id();
      request.depth = 1;
      request.limit = TRACE_CALLERS;
      Json callers = Json::array();
      for (const Json& caller : repository.get_callers(request).callers) {
        if (static_cast<int64_t>(callers.size()) < TRACE_CALLERS) callers.push_back(caller);
      }
      entry["callers"] = std::move(callers);
    }
    return entry;
  };

  // The budget holds the whole answer as it is sent: the entries, the
  // unmatched lines, the counts, the note of what was left out and the
  // next steps the dispatcher adds, written as the answer is written.
  const auto budget_chars = token_budget < 0 ? int64_t{0} : token_budget * static_cast<int64_t>(ANSWER_CHARS_PER_TOKEN);
  Json next_steps = Json::object();
  _add_next_steps(next_steps, "context", Json("trace"));
  const auto answer = [&](Json matches, Json shown_unmatched, int64_t total_matched, int64_t tokens_used,
                          std::optional<size_t> stopped_at) {
    Json result{{"matches", std::move(matches)},
                {"unmatched_lines", std::move(shown_unmatched)},
                {"total_parsed", static_cast<int64_t>(locations.size())},
                {"total_matched", total_matched},
                {"tokens_used", tokens_used}};
    if (stopped_at) {
      const size_t left_out = locations.size() - *stopped_at;
      const size_t resume_line = locations[*stopped_at].trace_line;
      result["truncated"] = true;
      result["frames_not_mapped"] = static_cast<int64_t>(left_out);
      result["resume_line"] = static_cast<int64_t>(resume_line);
      std::string ways = fmt::format("send the trace from line {} on", resume_line);
      if (const int64_t ceiling = budget_ceiling(); token_budget < ceiling) {
        ways += fmt::format(", or raise token_budget (at most {})", ceiling);
      }
      if (include_callers) ways += ", or leave include_callers off";
      result["hint"] = fmt::format(
          "Stopped at the token budget of {}: the last {} of the trace's {} frames, from line {} on, were not mapped "
          "(matches among them are not shown). To map them, {}.",
          token_budget, left_out, locations.size(), resume_line, ways);
    }
    return result;
  };
  // The characters a value takes where it stands in the answer, `depth`
  // levels in, with the separator before it.
  const auto sent_chars = [](const Json& value, int64_t depth) {
    const std::string text = kit::json_dumps_indented(value, 2, true);
    const auto lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    return static_cast<int64_t>(text.size()) + lines * 2 * depth + 2;
  };
  const auto whole_chars = [&](Json result) {
    if (next_steps.contains("next_steps")) result["next_steps"] = next_steps["next_steps"];
    return static_cast<int64_t>(kit::json_dumps_indented(result, 2, true).size());
  };
  // The answer without entries and unmatched lines, its counts at their
  // widest; and what the note of a stop adds to it at most.
  const auto widest = static_cast<int64_t>(locations.size());
  const int64_t widest_tokens = std::max<int64_t>(token_budget, 0) * 10 + 1000;
  const int64_t fixed = whole_chars(answer(Json::array(), Json::array(), widest, widest_tokens, std::nullopt)) + 8;
  const int64_t stop_note =
      whole_chars(answer(Json::array(), Json::array(), widest, widest_tokens, size_t{0})) + 8 - fixed;

  Json matches = Json::array();
  int64_t used_chars = fixed;
  int64_t total_matched = 0;
  // The first frame left out to stay within the budget; every frame after it
  // is left out too, so the rest of the trace is one tail from there.
  std::optional<size_t> stopped_at;
  for (size_t at = 0; at < locations.size(); ++at) {
    const TraceLocation& location = locations[at];
    if (stop.stop_requested()) throw rt::Cancelled();
    Json entry = map_location(location);
    // An entry that would take the answer past the budget is not shown,
    // nor is anything after it, so what the answer leaves out is one tail
    // of the trace, named in its note, whose room is kept while frames
    // remain.
    const int64_t cost = sent_chars(entry, 2);
    const int64_t room_kept = at + 1 < locations.size() ? stop_note : 0;
    if (used_chars + cost + room_kept > budget_chars) {
      stopped_at = at;
      break;
    }
    used_chars += cost;
    if (entry["matched"] == true) ++total_matched;
    matches.push_back(std::move(entry));
  }
  // The unmatched lines, as many of the first few as the budget leaves room for.
  Json shown_unmatched = Json::array();
  const int64_t room_kept = stopped_at ? stop_note : 0;
  for (size_t i = 0; i < unmatched.size() && i < UNMATCHED_SHOWN; ++i) {
    const int64_t cost = sent_chars(Json(unmatched[i]), 2);
    if (used_chars + cost + room_kept > budget_chars) break;
    used_chars += cost;
    shown_unmatched.push_back(unmatched[i]);
  }
  Json result = answer(std::move(matches), std::move(shown_unmatched), total_matched, 0, stopped_at);
  // The estimate of the answer as sent, its own figure included.
  int64_t tokens_used = 0;
  for (int round = 0; round < 3; ++round) {
    result["tokens_used"] = tokens_used;
    tokens_used = whole_chars(result) / static_cast<int64_t>(ANSWER_CHARS_PER_TOKEN);
  }
  result["tokens_used"] = tokens_used;
  return result;
}

std::optional<Json> context_trace_precondition(ToolContext&, const ToolArgs& args) {
  if (args.text("trace").empty()) return Json{{"error", "trace is required for trace mapping"}};
  return std::nullopt;
}

Json context_trace_action(ToolContext& context, const ToolArgs& args) {
  return handle_map_trace_to_symbols(context.repository, args.text("trace"), args.flag("include_callers"),
                                     context_pack_budget(context, args, false).tokens, context.repo_root, context.stop);
}

}  // namespace zn
