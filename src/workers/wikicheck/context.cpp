// The lint context, the coverage surface and the staleness predicate.
#include <filesystem>
#include <system_error>

#include "exceptions/exceptions.hpp"
#include "kit/beneath.hpp"
#include "kit/text.hpp"
#include "storage/repository/repository.hpp"
#include "utils/pathsieve.hpp"
#include "workers/wikicheck/detail.hpp"
#include "workers/wikicheck/wikicheck.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace zn {

namespace {

// Passed as the limit of the one listing call behind production_source_paths, so the context and
// the coverage surface work from at most this many source files.
constexpr int64_t kAllFiles = 1000000;

// Normalised paths of the indexed source files, production filter applied.
std::vector<std::string> production_source_paths(Repository& repository, bool include_tests) {
  const FileListing listing = repository.list_indexed_files({.limit = kAllFiles, .source_only = true});
  std::vector<std::string> paths;
  paths.reserve(listing.files.size());
  // In their reversible text form, as the pages list them (a name that is
  // not UTF-8 with each ill-formed byte marked and kept).
  for (const auto& file : listing.files) {
    paths.push_back(kit::reversible_text(_norm(wikicheck::text_of(file, "path"))));
  }
  return production_paths(paths, include_tests);
}

// A prefix matches whole path components only: "src/gen" covers "src/gen" and "src/gen/a.cpp" but
// not "src/generated.cpp", because the character after the prefix must be "/". The size test comes
// first and keeps path[prefix.size()] in range.
bool under_prefix(std::string_view path, const std::vector<std::string>& prefixes) {
  for (const auto& prefix : prefixes) {
    if (path == prefix) return true;
    if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix && path[prefix.size()] == '/') {
      return true;
    }
  }
  return false;
}

std::string join_parts(const std::vector<std::string>& parts) { return kit::join(parts, "/"); }

}  // namespace

_LintContext::_LintContext(Repository& repository, std::filesystem::path repo_root, const LintSteering& steering,
                           const LintContextArgs& args)
    : repository_(repository), repo_root_(std::move(repo_root)) {
  // With steering off the hash stays empty and no prefix is kept, so is_excluded answers false for
  // every path.
  if (args.steering_enabled) {
    steering_hash_ = steering.hash;
    exclude_paths_ = steering.exclude_paths;
  }
  for (auto& path : production_source_paths(repository, args.include_tests)) {
    indexed_source_paths_.insert(std::move(path));
  }
  // Keys take the same form as the source paths above, so one path text works for both lookups.
  // The production filter is not applied here: a test file can have a hash while it is absent from
  // indexed_source_paths_.
  for (const auto& [path, hash] : repository.get_file_content_hashes()) {
    indexed_hashes_[kit::reversible_text(_norm(path))] = hash;
  }
}

bool _LintContext::repo_file_exists(const std::string& repo_rel) {
  if (auto hit = exists_cache_.find(repo_rel); hit != exists_cache_.end()) return hit->second;
  std::vector<std::string> parts;
  bool unsafe = kit::starts_with(repo_rel, "/") || repo_rel.find(':') != std::string::npos;
  for (auto& part : kit::split(repo_rel, "/")) {
    // Empty and "." components are dropped, so "src//./a.cpp" is looked up as src, then a.cpp. A
    // text with no component left, such as "./", stands for the root itself and counts as
    // existing.
    if (part.empty() || part == ".") continue;
    // Refused even where the path would stay inside, as in "docs/../src", since nothing here
    // resolves "..".
    if (part == "..") unsafe = true;
    parts.push_back(std::move(part));
  }
  // Link targets are written by a model: nothing outside the repository is
  // ever probed.
  const bool answer = !unsafe && _exists_exact(parts);
  exists_cache_[repo_rel] = answer;
  return answer;
}

// Walks down from the root: for src/a.cpp it looks for "src" in the root's listing, then for
// "a.cpp" in the listing of src. Comparing with listed names keeps the answer case-exact even on a
// file system that ignores case. A file in the middle of the path has an empty listing, so
// whatever is asked below it does not exist.
bool _LintContext::_exists_exact(const std::vector<std::string>& parts) {
  std::vector<std::string> current;
  for (const auto& part : parts) {
    if (!_dir_entries(current).count(part)) return false;
    current.push_back(part);
  }
  return true;
}

// The returned reference points into entries_cache_; a std::map keeps its elements in place, so it
// stays valid while later directories are added.
const std::set<std::string>& _LintContext::_dir_entries(const std::vector<std::string>& dir_parts) {
  const std::string key = join_parts(dir_parts);
  if (auto hit = entries_cache_.find(key); hit != entries_cache_.end()) return hit->second;
  std::set<std::string> names;
  bool listable = true;
  if (!dir_parts.empty()) {
    // Below the root, only a real directory reached without a symbolic link
    // is listed, so the test never answers for files outside the repository.
    try {
      listable = kit::entry_kind_beneath(repo_root_, key) == kit::EntryKind::kDirectory;
    } catch (const std::system_error&) {
      listable = false;
    }
  }
  if (listable) {
    // The error_code forms of the constructor and of increment report a failure through ec instead
    // of throwing, so an unreadable directory does not end the pass.
    std::error_code ec;
    std::filesystem::directory_iterator it(repo_root_ / key, ec);
    // By their text form: the pages name a file that is not UTF-8 so.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      names.insert(kit::reversible_text(it->path().filename().string()));
    }
    // A listing that broke off halfway is dropped whole, and the empty set is cached like a full
    // one, so the directory is not tried again in this pass.
    if (ec) names.clear();
  }
  return entries_cache_.emplace(key, std::move(names)).first->second;
}

bool _LintContext::is_excluded(std::string_view path) const { return under_prefix(path, exclude_paths_); }

std::optional<long long> _LintContext::line_count(const std::string& repo_rel) {
  // The cached value may itself be absent, so a file that could not be read is not read a second
  // time.
  if (auto it = line_counts_.find(repo_rel); it != line_counts_.end()) return it->second;
  // The page's text names the file; the file system knows its bytes.
  return line_counts_[repo_rel] = _file_line_count(repo_root_, kit::bytes_of_reversible_text(repo_rel));
}

std::set<std::string> documented_source_paths(const std::vector<kit::Json>& pages) {
  std::set<std::string> out;
  for (const auto& page : pages) {
    // A page without a level is taken as a module page, so its sources count as documented.
    const std::string level = wikicheck::text_of(page, "level");
    if ((level.empty() ? "module" : level) == "note") continue;
    if (wikicheck::text_of(page, "content_hash").empty()) continue;
    for (auto& path : wikicheck::norm_list(page, "source_files")) out.insert(std::move(path));
  }
  return out;
}

std::pair<std::set<std::string>, std::set<std::string>> coverage_surface(Repository& repository,
                                                                         const LintSteering& steering,
                                                                         const LintContextArgs& args) {
  std::vector<std::string> prefixes;
  if (args.steering_enabled) {
    // Brought to "/" separators like the source paths, as under_prefix compares character by
    // character.
    for (const auto& prefix : steering.exclude_paths) prefixes.push_back(_norm(prefix));
  }
  std::set<std::string> documentable;
  std::set<std::string> excluded;
  // Each production path goes into exactly one of the two sets, so together they hold the whole
  // production listing.
  for (auto& path : production_source_paths(repository, args.include_tests)) {
    if (under_prefix(path, prefixes)) {
      excluded.insert(std::move(path));
    } else {
      documentable.insert(std::move(path));
    }
  }
  return {std::move(documentable), std::move(excluded)};
}

// A page holding {"__steering__": "s1", "src/a.cpp": "h1"} is stale when the expected steering
// hash is not "s1", or when src/a.cpp now has a hash other than "h1" or none at all. The id is
// read only once a page is found stale, so a row without one throws std::invalid_argument only
// then.
std::vector<std::string> stale_page_ids(const std::map<std::string, std::string>& file_hashes,
                                        const std::vector<kit::Json>& pages, const std::string& expected_steering_hash,
                                        std::string_view steering_sentinel) {
  std::vector<std::string> stale;
  for (const auto& page : pages) {
    const kit::Json* stored = nullptr;
    if (page.is_object()) {
      auto it = page.find("source_hashes");
      if (it != page.end() && it->is_object()) stored = &*it;
    }
    const bool note = wikicheck::text_of(page, "level") == "note";
    // Notes skip the steering test and can go stale through their sources alone.
    if (!note) {
      std::string steering;
      if (stored != nullptr) {
        auto it = stored->find(std::string(steering_sentinel));
        if (it != stored->end()) steering = it->is_string() ? it->get<std::string>() : kit::json_dumps(*it);
      }
      // A page with no stored hashes compares as an empty text here, so it is stale exactly when a
      // steering hash is expected.
      if (steering != expected_steering_hash) {
        stale.push_back(wikicheck::page_id_of(page));
        continue;
      }
    }
    if (stored == nullptr) continue;
    for (auto it = stored->begin(); it != stored->end(); ++it) {
      // The sentinel is not a file; looked up in file_hashes it would be missing and mark the page
      // stale.
      if (it.key() == steering_sentinel) continue;
      auto now = file_hashes.find(_norm(it.key()));
      if (now == file_hashes.end() || !it->is_string() || now->second != it->get_ref<const std::string&>()) {
        stale.push_back(wikicheck::page_id_of(page));
        // One changed source is enough; going on would list the same id again.
        break;
      }
    }
  }
  return stale;
}

}  // namespace zn
