// Page staleness: the source-hash map of a page (stored with its row and
// recomputed at the next pass by the same producer), the selection of the
// pages to rebuild, and the hashes of the manifest and of HEAD.

#include <algorithm>

#include "kit/beneath.hpp"
#include "kit/text.hpp"
#include "storage/repository/repository.hpp"
#include "utils/gitkit.hpp"
#include "workers/wikiwright/detail.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace fs = std::filesystem;

namespace zn {

std::string WikiGenerator::_file_hash(const fs::path& path) {
  try {
    std::optional<std::string> text = _read_wiki_text(path, true);
    return text ? _text_hash(*text) : "";
  } catch (const std::system_error&) {
    return "";
  } catch (const kit::FileTooLargeError&) {
    return "";
  }
}

std::string WikiGenerator::_git_commit() {
  try {
    GitResult r = run_git_command(repo_root_, {"rev-parse", "HEAD"});
    return r.returncode == 0 ? kit::strip(r.stdout_text) : "";
  } catch (const std::exception&) {
    return "";
  }
}

std::optional<std::string> indexed_path_of(Repository& repository, const std::string& path) {
  if (repository.get_file_by_path(path)) return path;
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (path.find(kReplacement) == std::string::npos) return std::nullopt;
  // The wiki's own form gives the bytes back.
  const std::string bytes = kit::bytes_of_reversible_text(path);
  if (bytes != path && repository.get_file_by_path(bytes)) return bytes;
  // A citation copied from another answer, which shows each bad byte as a
  // bare U+FFFD: the file it can only mean.
  std::optional<std::string> found;
  for (const auto& [indexed, hash] : repository.get_file_content_hashes()) {
    std::string norm = indexed;
    std::replace(norm.begin(), norm.end(), '\\', '/');
    if (kit::is_valid_utf8(norm) || kit::decode_utf8_replace(norm) != path) continue;
    if (found) return std::nullopt;
    found = indexed;
  }
  return found;
}

kit::Json WikiGenerator::_source_hashes(const std::vector<std::string>& source_files) {
  kit::Json hashes = kit::Json::object();
  for (const std::string& path : source_files) {
    const std::string key = _norm(path);
    // Keyed by the name's reversible text form: the map is stored as JSON
    // text, and two names apart only in bytes that are not UTF-8 stay apart.
    std::optional<File> file = repository_.get_file_by_path(key);
    if (!file) {
      if (std::optional<std::string> indexed = indexed_path_of(repository_, key)) {
        file = repository_.get_file_by_path(*indexed);
      }
    }
    if (file) hashes[kit::reversible_text(file->path())] = file->content_hash();
  }
  return hashes;
}

kit::Json WikiGenerator::_hashes_with_steering(const std::vector<std::string>& source_files) {
  kit::Json hashes = _source_hashes(source_files);
  if (!steering_hash_.empty()) hashes[std::string(STEERING_SENTINEL)] = steering_hash_;
  return hashes;
}

namespace {

// Two maps are equal when they hold the same keys with the same values,
// whatever their order.
bool same_map(const kit::Json& a, const kit::Json& b) {
  if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto other = b.find(it.key());
    if (other == b.end() || *other != it.value()) return false;
  }
  return true;
}

}  // namespace

std::set<std::string> WikiGenerator::_select_stale(const std::vector<PagePlan>& plans, const WikiPageMap& existing,
                                                   const std::set<std::string>& changed, bool force) {
  std::set<std::string> stale;
  if (force || existing.empty()) {
    for (const PagePlan& plan : plans) stale.insert(plan.page_id);
    return stale;
  }
  for (const PagePlan& plan : plans) {
    auto row = existing.find(plan.page_id);
    if (row == existing.end()) {
      stale.insert(plan.page_id);
      continue;
    }
    const std::vector<std::string> files =
        plan.source_files.empty() ? wiki_detail::texts_of(*row, "source_files") : plan.source_files;
    kit::Json stored = kit::Json::object();
    if (auto it = row->find("source_hashes"); it != row->end() && it->is_object()) stored = *it;
    if (!same_map(_hashes_with_steering(files), stored)) stale.insert(plan.page_id);
  }
  if (stale.empty() && changed.empty()) return stale;
  for (const PagePlan& plan : plans) {
    if (!plan.children.empty()) {
      for (const std::string& child : plan.children) {
        if (stale.count(child)) {
          stale.insert(plan.page_id);
          break;
        }
      }
      continue;
    }
    if (_is_synthesis_page(plan)) stale.insert(plan.page_id);
  }
  return stale;
}

}  // namespace zn
