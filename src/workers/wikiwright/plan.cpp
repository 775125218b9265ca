// Steering file, exclusions, owner guidance, steering pages, the planning
// surface, and the page-id and module-name rules every planner shares.
#include "workers/wikiwright/plan.hpp"

#include <algorithm>
#include <stdexcept>

#include "engines/llm/llm.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/digest.hpp"
#include "kit/files.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "kit/yaml.hpp"
#include "security/names.hpp"
#include "security/scanner.hpp"
#include "storage/repository/repository.hpp"
#include "utils/pathsieve.hpp"
#include "workers/wikiwright/graph.hpp"

namespace zn {

using kit::Json;

namespace {

// Turns the owner's steering file into a Steering value and applies it to the set of files and
// pages being planned. A pass starts with begin_pass or begin_agent_pass, which drop cached
// listings and reload steering; the listings are then rebuilt on first use. Paths narrow in steps:
// _source_files removes exclusions, _production_paths applies the test setting, and _planner_paths
// removes files claimed by owner-defined pages. _plan_steering_pages records those claims, so it
// has to run before _planner_paths is read. The remaining helpers derive names and ids, and pull a
// JSON object out of a model's reply.
log::Logger& wikiwright_plan_log() { return log::get_logger("zelto_norvak.workers.wikiwright"); }

// Replaces the first "%s" only and inserts the value literally, so percent signs in an error
// message or a YAML entry are not read as format directives.
std::string fmt_s(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  const size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// ---- steering helpers (the file's own rules) ----

bool blank(const Json& value) { return kit::strip(kit::text_form(value)).empty(); }

// The limit applies after surrounding whitespace is stripped, so padding does not use up
// characters.
std::string clip(const Json& value) {
  return redact_then_shorten(kit::strip(kit::text_form(value)), _STEERING_MAX_CHARS, _STEERING_MAX_CHARS, "");
}

// Path form of a steering prefix: "/" separators, no trailing "/".
std::string steer_norm(const Json& value) {
  // Trailing slashes must go because the prefix tests look for a "/" directly after the prefix.
  // "src\gen\" becomes "src/gen"; kept as "src/gen/", it would match only paths with a double
  // slash.
  std::string out = kit::replace_all(kit::text_form(value), "\\", "/");
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Lets an owner write a single string where a list is expected: "notes: keep it short" acts as a
// list of one. An absent or null key is quietly empty, while a number or a mapping is reported and
// ignored.
Json as_list(const Json* value, std::string_view key) {
  if (value == nullptr || value->is_null()) return Json::array();
  if (value->is_string()) return Json::array({*value});
  if (value->is_array()) return *value;
  wikiwright_plan_log().warning("Ignoring steering key '" + std::string(key) + "': expected a list, got " + kit::type_name(*value));
  return Json::array();
}

// The pointer refers into the mapping and is valid only as long as that object lives unchanged.
const Json* member(const Json& mapping, const char* key) {
  auto it = mapping.find(key);
  return it == mapping.end() ? nullptr : &*it;
}

}  // namespace

// ---- steering file ---------------------------------------------------------------

Json Steering::to_json() const {
  // Empty steering becomes {} and not an object with four empty fields.
  if (empty()) return Json::object();
  Json out = Json::object();
  out["notes"] = notes;
  out["exclude_paths"] = exclude_paths;
  // Emphasis is held as a list of pairs in memory and becomes an object keyed by page id or "*".
  Json emph = Json::object();
  for (const auto& [key, value] : emphasis) emph[key] = value;
  out["emphasis"] = std::move(emph);
  Json list = Json::array();
  for (const SteeringPage& page : pages) {
    list.push_back(Json{{"id", page.id},
                        {"title", page.title},
                        {"description", page.description},
                        {"paths", page.paths},
                        {"importance", page.importance}});
  }
  out["pages"] = std::move(list);
  return out;
}

std::filesystem::path steering_path(const std::filesystem::path& repo_root) {
  return repo_root / "memory" / "zevo-dezu" / "steering.yaml";
}

// Reading problems disable steering instead of stopping the planner: the result is then a default
// pair, with no rules and an empty hash. Bad entries inside a readable file are dropped one by
// one, and the rest still counts.
SteeringPair parse_steering(const std::filesystem::path& repo_root) {
  const std::filesystem::path path = steering_path(repo_root);
  std::string text;
  Json data;
  try {
    std::optional<std::string> bytes;
    try {
      bytes = kit::read_untrusted_text(path, _STEERING_MAX_BYTES);
    } catch (const kit::NotRegularFileError&) {
      return {};  // a directory or a device where the file would be: no steering
    }
    // When the read gives no text, the function returns without a warning, unlike the decoding and
    // parsing errors below.
    if (!bytes) return {};
    // Thrown so that the handler below reports bad encoding in the same way as a YAML error.
    if (!kit::is_valid_utf8(*bytes)) throw std::runtime_error("'utf-8' codec can't decode the file");
    // Line endings are unified before both parsing and hashing, so a checkout with CRLF yields the
    // same hash as one with LF.
    text = kit::universal_newlines(*bytes);
    data = kit::yaml_load(text);
  } catch (const std::exception& error) {
    wikiwright_plan_log().warning(fmt_s("Ignoring unreadable steering.yaml: %s", error.what()));
    return {};
  }
  if (!data.is_object()) {
    // A document that loads as null is treated as having no steering, and only other non-mapping
    // content earns a warning.
    if (!data.is_null()) wikiwright_plan_log().warning("Ignoring steering.yaml: expected a mapping at the top level");
    return {};
  }

  Steering steering;
  for (const Json& note : as_list(member(data, "notes"), "notes")) {
    // Blank notes are skipped before the limit is checked, so they do not take a place from a real
    // note.
    if (blank(note)) continue;
    if (steering.notes.size() >= _STEERING_MAX_NOTES) break;
    steering.notes.push_back(clip(note));
  }
  for (const Json& entry : as_list(member(data, "exclude_paths"), "exclude_paths")) {
    if (!blank(entry)) steering.exclude_paths.push_back(steer_norm(entry));
  }
  if (const Json* emphasis = member(data, "emphasis"); emphasis && emphasis->is_object()) {
    for (const auto& [key, value] : emphasis->items()) {
      if (!blank(value)) steering.emphasis.emplace_back(key, clip(value));
    }
  }
  // The list is returned by value, and the range-for keeps that temporary alive, so the references
  // to its entries hold for the whole loop.
  for (const Json& entry : as_list(member(data, "pages"), "pages")) {
    if (!entry.is_object()) {
      wikiwright_plan_log().warning(fmt_s("Skipping steering page entry (expected a mapping): %s", kit::repr(entry)));
      continue;
    }
    std::vector<std::string> paths;
    for (const Json& item : as_list(member(entry, "paths"), "pages[].paths")) {
      if (!blank(item)) paths.push_back(steer_norm(item));
    }
    // Title and id stand in for each other. An entry with only id "api" and paths ["src/api"] gets
    // the title "api", the id "api", the description "api (owner-defined page)." and medium
    // importance.
    const Json* title_value = member(entry, "title");
    const Json* id_value = member(entry, "id");
    std::string title;
    if (title_value && kit::truthy(*title_value)) {
      title = kit::text_form(*title_value);
    } else if (id_value && kit::truthy(*id_value)) {
      title = kit::text_form(*id_value);
    }
    title = kit::strip(title);
    // Checked after stripping, so a title of spaces counts as missing. A page without paths is
    // refused here because it could not match a file later.
    if (title.empty() || paths.empty()) {
      wikiwright_plan_log().warning(fmt_s("Skipping steering page without title/paths: %s", kit::repr(entry)));
      continue;
    }
    SteeringPage page;
    page.title = title;
    page.id = (id_value && kit::truthy(*id_value)) ? kit::text_form(*id_value) : title;
    const Json* description = member(entry, "description");
    page.description =
        (description && kit::truthy(*description)) ? kit::text_form(*description) : title + " (owner-defined page).";
    page.paths = std::move(paths);
    const Json* importance = member(entry, "importance");
    // Case does not matter, and unknown words fall back: "HIGH" becomes "high", "urgent" becomes
    // "medium".
    const std::string level = kit::to_lower(importance ? kit::text_form(*importance) : std::string("medium"));
    page.importance = (level == "high" || level == "medium" || level == "low") ? level : "medium";
    steering.pages.push_back(std::move(page));
  }
  // A file that parses but yields no usable rule gives the same result as an absent one, including
  // the empty hash.
  if (steering.empty()) return {};
  // The hash covers the file's text, not the parsed rules, so editing a YAML comment changes it
  // too.
  return {std::move(steering), kit::sha256_hex(text)};
}

// ---- the planner: pass state ---------------------------------------------------------

WikiPlanner::WikiPlanner(Repository& repository, std::filesystem::path repo_root, WikiGraph& graph,
                         WikiPlanSettings settings, WikiPlanSources sources, const LLMClient* llm_client)
    : repository_(repository),
      repo_root_(std::move(repo_root)),
      graph_(graph),
      settings_(std::move(settings)),
      sources_(std::move(sources)),
      llm_client_(llm_client) {}

// Clears what an earlier pass cached. The file listings have to go together with the steering,
// because the cached source list was filtered by the old exclusions.
void WikiPlanner::begin_pass() {
  graph_.reset_caches();
  source_files_cache_.reset();
  prod_paths_cache_.reset();
  has_endpoints_cache_.reset();
  manifest_files_cache_.reset();
  set_steering(_load_steering());
  steering_page_files_.clear();
}

// A lighter reset than begin_pass: the endpoint and manifest caches are kept, and the graph drops
// only its module edges. The file listings are still cleared, as the exclusions may have changed.
void WikiPlanner::begin_agent_pass() {
  agent_mode_ = true;
  set_steering(_load_steering());
  graph_.reset_module_edges();
  source_files_cache_.reset();
  prod_paths_cache_.reset();
  steering_page_files_.clear();
}

// Rules and hash are replaced together, so the stored hash belongs to the steering in force.
void WikiPlanner::set_steering(SteeringPair pair) {
  steering_ = std::move(pair.first);
  steering_hash_ = std::move(pair.second);
}

// With steering switched off the file is not read, and the result equals that of a missing file.
SteeringPair WikiPlanner::_load_steering() const {
  if (!settings_.steering) return {};
  return parse_steering(repo_root_);
}

// ---- exclusions, guidance, steering pages ---------------------------------------------

bool WikiPlanner::_is_excluded(std::string_view path) const {
  // A prefix matches whole path components: "src/gen" covers "src/gen" and "src/gen/a.py" but not
  // "src/generic.py". The path must already use "/" separators, and case counts.
  for (const std::string& prefix : steering_.exclude_paths) {
    if (path == prefix) return true;
    // The length test comes first, so reading the character after the prefix stays within the
    // path.
    if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix && path[prefix.size()] == '/') {
      return true;
    }
  }
  return false;
}

// Builds the guidance from general to specific: the notes, the "*" emphasis, then the emphasis for
// the given page. Without a page id only the first two apply.
std::string WikiPlanner::_steering_text(std::optional<std::string_view> page_id) const {
  if (steering_.empty()) return {};
  std::vector<std::string> lines;
  for (const std::string& note : steering_.notes) lines.push_back("- " + note);
  auto lookup = [&](std::string_view key) -> const std::string* {
    for (const auto& [name, value] : steering_.emphasis) {
      if (name == key) return &value;
    }
    return nullptr;
  };
  std::vector<std::string_view> keys{"*"};
  if (page_id && !page_id->empty()) keys.push_back(*page_id);
  for (std::string_view key : keys) {
    const std::string* value = lookup(key);
    if (value && !value->empty()) lines.push_back("- " + *value);
  }
  return kit::join(lines, "\n");
}

// Makes one plan per owner-defined page that matches indexed files. The candidates come from
// _source_files, so excluded files stay out even if a page names them, while test files can still
// be chosen.
std::vector<PagePlan> WikiPlanner::_plan_steering_pages() {
  std::vector<PagePlan> plans;
  // Ids are kept unique among the pages of this call only; the set is local and does not know ids
  // given out elsewhere.
  std::set<std::string> used;
  if (steering_.pages.empty()) return plans;
  std::vector<std::string> candidates;
  for (const Json& record : _source_files()) candidates.push_back(_norm(record.at("path").get<std::string>()));
  for (const SteeringPage& page : steering_.pages) {
    std::vector<std::string> matched;
    for (const std::string& path : candidates) {
      for (const std::string& prefix : page.paths) {
        if (path == prefix || (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                               path[prefix.size()] == '/')) {
          matched.push_back(path);
          // Leaves the prefix loop at the first hit, so a file covered by both "src" and "src/api"
          // is listed once.
          break;
        }
      }
    }
    if (matched.empty()) {
      wikiwright_plan_log().warning(fmt_s("Steering page '%s' matches no indexed files; skipped", page.id));
      continue;
    }
    std::sort(matched.begin(), matched.end());
    // Claims the files so that _planner_paths leaves them out. This must come before matched is
    // moved into the plan. Two steering pages may still claim the same file, and both then list
    // it.
    steering_page_files_.insert(matched.begin(), matched.end());
    PagePlan plan;
    // Distinct ids can share a slug: "API docs" and "api-docs" become "custom-api-docs" and
    // "custom-api-docs-2".
    plan.page_id = _unique_id("custom-" + _slug(page.id), used);
    plan.title = page.title;
    plan.level = "module";
    plan.importance = page.importance;
    plan.description = page.description;
    plan.topic = page.title + " " + page.description;
    plan.source_files = std::move(matched);
    plan.parent_section = "Components";
    plans.push_back(std::move(plan));
  }
  return plans;
}

// ---- planning surface ------------------------------------------------------------------

std::string WikiPlanner::_norm(std::string_view path) { return kit::replace_all(path, "\\", "/"); }

// Groups appear in the order their directories are first seen, and files keep their input order.
// "b/x", "a/y", "b/z" gives b with x and z, then a with y. Files without a directory go under ".".
DirGroups WikiPlanner::_group_by_dir(const std::vector<std::string>& paths) {
  DirGroups groups;
  // Stores positions, not references, because groups may reallocate as it grows.
  std::map<std::string, size_t, std::less<>> index;
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    auto it = index.find(dir);
    if (it == index.end()) {
      // The index takes its copy of dir and the current size before the next line moves dir into
      // the new group.
      it = index.emplace(dir, groups.size()).first;
      groups.emplace_back(std::move(dir), std::vector<std::string>{});
    }
    groups[it->second].second.push_back(path);
  }
  return groups;
}

// The returned reference is valid until a new pass resets the cache, so callers should not hold it
// across begin_pass or begin_agent_pass.
const std::vector<Json>& WikiPlanner::_source_files() {
  if (source_files_cache_) return *source_files_cache_;
  FileListingRequest request;
  request.limit = 1000000;
  request.source_only = true;
  std::vector<Json> files = repository_.list_indexed_files(request).files;
  if (!steering_.exclude_paths.empty()) {
    // Records are normalised before the test, since exclusion prefixes are stored with "/"
    // separators.
    std::erase_if(files, [&](const Json& record) { return _is_excluded(_norm(record.at("path").get<std::string>())); });
  }
  source_files_cache_ = std::move(files);
  return *source_files_cache_;
}

const std::vector<std::string>& WikiPlanner::_production_paths() {
  if (prod_paths_cache_) return *prod_paths_cache_;
  std::vector<std::string> paths;
  for (const Json& record : _source_files()) paths.push_back(_norm(record.at("path").get<std::string>()));
  const bool include = settings_.include_tests;
  // The emptiness test is needed because all_of is true for an empty range, which would warn about
  // a repository without files. The branch only logs; production_paths decides what is kept.
  if (!include && !paths.empty() &&
      std::all_of(paths.begin(), paths.end(), [](const std::string& p) { return is_test_path(p); })) {
    wikiwright_plan_log().warning(
        "wiki: every indexed source file is test code \xe2\x80\x94 documenting tests as modules. Set "
        "wiki.include_tests=true to make that explicit.");
  }
  prod_paths_cache_ = production_paths(paths, include);
  return *prod_paths_cache_;
}

// Computed anew on each call, because _plan_steering_pages can add claims after the production
// paths were cached.
std::vector<std::string> WikiPlanner::_planner_paths() {
  std::vector<std::string> out;
  for (const std::string& path : _production_paths()) {
    if (!steering_page_files_.contains(path)) out.push_back(path);
  }
  return out;
}

// ---- page ids and module names ----------------------------------------------------------

std::string WikiPlanner::_module_name(std::string_view parent) {
  std::vector<std::string> parts;
  for (const std::string& part : kit::split(parent, "/")) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  // Drops one leading "src" only: "./src/kit/io" becomes "kit/io", while "lib/src" stays as it is.
  // "src" or "." alone leaves nothing and is named "core".
  if (!parts.empty() && parts.front() == "src") parts.erase(parts.begin());
  std::string name = kit::join(parts, "/");
  return name.empty() ? "core" : name;
}

// Picks the directory that directly holds the most files; subdirectories are counted apart from
// their parents. An empty list gives "module".
std::string WikiPlanner::_dominant_dir(const std::vector<std::string>& paths) {
  if (paths.empty()) return "module";
  std::vector<std::pair<std::string, int64_t>> counts;  // first-seen order
  std::map<std::string, size_t> index;
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    auto [it, fresh] = index.emplace(dir, counts.size());
    if (fresh) counts.emplace_back(dir, 0);
    ++counts[it->second].second;
  }
  const auto* best = &counts.front();
  for (const auto& entry : counts) {
    // On equal counts the directory with fewer code points wins, and if those are equal too, the
    // one seen first. With two files each in "app/io" and "lib", the result is "lib".
    if (entry.second > best->second ||
        (entry.second == best->second && kit::cp_len(entry.first) < kit::cp_len(best->first))) {
      best = &entry;
    }
  }
  return _module_name(best->first);
}

// Numbering starts at 2, so repeated calls with "x" return "x", "x-2", "x-3". The chosen id is
// added to the set, which callers must share between calls for this to work.
std::string WikiPlanner::_unique_id(const std::string& base, std::set<std::string>& used) {
  std::string candidate = base;
  for (int64_t suffix = 2; used.contains(candidate); ++suffix) candidate = base + "-" + std::to_string(suffix);
  used.insert(candidate);
  return candidate;
}

std::string WikiPlanner::_slug(std::string_view text) {
  // Lower-casing first (Unicode), then only ASCII letters and digits survive.
  // A secret in the name is redacted before: lower-cased, it would no longer
  // read as one, and the slug names the page's file.
  const std::string lower = kit::to_lower(redact_secrets(text));
  std::string out;
  bool gap = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The hyphen is written only when another kept character follows, so runs collapse and none
      // stands at either end: " Data & API! " becomes "data-api".
      if (gap && !out.empty()) out.push_back('-');
      gap = false;
      out.push_back(c);
    } else {
      // Bytes of non-ASCII characters land here as well, so they act as separators.
      gap = true;
    }
  }
  // A text without an ASCII letter or digit would give an empty slug, so it gets a fixed name,
  // which _unique_id can then number.
  return out.empty() ? "page" : out;
}

Json WikiPlanner::_extract_json_object(std::string_view text) {
  // The reply as a whole first, then every "{" in turn with its balanced
  // span (strings and escapes respected), so fences and prose around the
  // object do not matter.
  try {
    Json whole = kit::json_loads(text);
    // A reply that is valid JSON but not an object, such as an array holding one, goes on to the
    // scan below.
    if (whole.is_object()) return whole;
  } catch (const std::exception&) {
  }
  // After a failed attempt the search moves to the next brace, even one inside the span just
  // tried. In {note {"a": 1}} the outer span does not parse, and the inner object is returned.
  for (size_t start = text.find('{'); start != std::string_view::npos; start = text.find('{', start + 1)) {
    int64_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (size_t i = start; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        // Skips the character after a backslash, so an escaped quote does not end the string.
        // Braces inside strings are ignored, which lets {"a": "}"} be read to its true end.
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        try {
          Json candidate = kit::json_loads(text.substr(start, i - start + 1));
          if (candidate.is_object()) return candidate;
        } catch (const std::exception&) {
        }
        // Once the braces balance, this start is finished whether or not it parsed; a longer span
        // from the same brace would only add text after the object.
        break;
      }
    }
  }
  // Reached when no brace opens a balanced, parsable object, which includes a reply cut off before
  // its closing brace with no complete object inside.
  throw std::runtime_error("expected a JSON object");
}

}  // namespace zn
