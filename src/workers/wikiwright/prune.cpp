// Retirement of stored pages that left the plan (spared while the index is
// merely behind the working tree), the stored coverage count, the prior lint
// summary and the removal of the legacy diagrams directory.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "kit/beneath.hpp"
#include "storage/repository/repository.hpp"
#include "workers/wikicheck/wikicheck.hpp"
#include "workers/wikiwright/detail.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace fs = std::filesystem;

namespace zn {

using wiki_detail::logger;
using wiki_detail::texts_of;

kit::Json WikiGenerator::_prior_lint_summary() {
  std::optional<kit::Json> manifest = _read_json(manifest_path_);
  if (!manifest) return kit::Json::object();
  auto stats = manifest->find("stats");
  if (stats == manifest->end() || !stats->is_object()) return kit::Json::object();
  auto lint = stats->find("lint");
  if (lint == stats->end() || !lint->is_object()) return kit::Json::object();
  return *lint;
}

void WikiGenerator::_remove_legacy_diagrams_dir() {
  try {
    const fs::path rel = _below_root(wiki_dir_ / "diagrams");
    if (kit::entry_kind_beneath(repo_root_, rel) != kit::EntryKind::kDirectory) return;
    // Entries are unlinked relative to the directory's own descriptor, so a
    // link planted in it is removed itself and never followed.
    kit::Fd dir = kit::open_dir_beneath(repo_root_, rel, false);
    std::vector<std::string> names;
    if (DIR* stream = ::fdopendir(::dup(dir.get()))) {
      while (dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(stream);
    }
    for (const std::string& name : names) ::unlinkat(dir.get(), name.c_str(), 0);
    dir.reset();
    kit::remove_empty_dir_beneath(repo_root_, rel);
  } catch (const std::exception&) {
  }
}

// Every file the index holds, documents and configuration included: a page
// written from the README alone is judged by the README, and a README that
// the index knows proves the page retired, not the index behind.
std::set<std::string> WikiGenerator::_indexed_paths() {
  FileListingRequest request;
  request.source_only = false;
  request.limit = 1000000;
  std::set<std::string> out;
  for (const kit::Json& record : repository_.list_indexed_files(request).files) {
    out.insert(_norm(wiki_detail::text_of(record, "path")));
  }
  return out;
}

std::vector<std::string> WikiGenerator::_judged_sources(const kit::Json& page, const WikiPageMap& existing) {
  std::vector<std::string> out;
  for (const std::string& path : texts_of(page, "source_files")) out.push_back(_norm(path));
  if (!out.empty()) return out;
  for (const std::string& related : texts_of(page, "related_pages")) {
    auto it = existing.find(related);
    if (it == existing.end()) continue;
    for (const std::string& path : texts_of(*it, "source_files")) out.push_back(_norm(path));
  }
  return out;
}

bool WikiGenerator::_retired_only_because_the_index_is_behind(const std::string& page_id, const kit::Json& page,
                                                              const std::set<std::string>& indexed,
                                                              const WikiPageMap& existing) {
  const std::vector<std::string> judged = _judged_sources(page, existing);
  if (judged.empty()) return false;
  for (const std::string& path : judged) {
    if (indexed.count(path)) return false;
  }
  size_t on_disk = 0;
  for (const std::string& path : judged) {
    try {
      if (kit::entry_kind_beneath(repo_root_, path) != kit::EntryKind::kMissing) ++on_disk;
    } catch (const std::exception&) {
      // A path that cannot be looked at beneath the root (a link on the way,
      // a ".." in a stored path) proves nothing about the working tree.
    }
  }
  if (on_disk == 0) return false;
  logger().warning("wiki prune skipped for '" + page_id + "': " + std::to_string(on_disk) +
                   " of its source files are missing from the index but still on disk — the index is "
                   "incomplete, not the page retired");
  return true;
}

int WikiGenerator::_prune_retired_pages(const WikiPageMap& existing, const std::set<std::string>& plan_ids) {
  const std::set<std::string> indexed = _indexed_paths();
  if (indexed.empty()) {
    logger().warning("wiki prune skipped: the index is empty, so the plan is not authoritative (index the repo first)");
    return 0;
  }
  int count = 0;
  for (auto it = existing.begin(); it != existing.end(); ++it) {
    const std::string& page_id = it.key();
    if (wiki_detail::level_of(it.value()) == "note") continue;
    if (plan_ids.count(page_id)) continue;
    if (_retired_only_because_the_index_is_behind(page_id, it.value(), indexed, existing)) continue;
    if (!repository_.delete_wiki_page(branch_, page_id)) continue;
    try {
      _remove_wiki_file(pages_dir_ / (page_id + ".md"));
    } catch (const std::exception&) {
    }
    ++count;
  }
  _remove_legacy_diagrams_dir();
  return count;
}

long long WikiGenerator::_stored_files_covered() {
  const std::set<std::string> documented = documented_source_paths(repository_.get_wiki_pages(branch_));
  std::set<std::string> production;
  for (const std::string& path : _production_paths()) production.insert(_norm(path));
  long long count = 0;
  for (const std::string& path : documented) count += production.count(path);
  return count;
}

}  // namespace zn
