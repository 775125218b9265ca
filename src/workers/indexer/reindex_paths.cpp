/*
 * Requested entries are first resolved to absolute paths and checked one by one, then gathered
 * into one candidate list that discovery filters in a single call at the end. A malformed, outside
 * or symlinked entry ends the whole request with a refusal and no files, while an empty string or
 * a missing path just adds nothing.
 */
#include "workers/indexer/reindex_paths.hpp"

#include <algorithm>
#include <set>

#include "exceptions/exceptions.hpp"
#include "kit/beneath.hpp"
#include "utils/pathsieve.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn {

namespace fs = std::filesystem;

ReindexPaths resolve_reindex_paths(const fs::path& root, const kit::Json& paths, Indexer& discovery) {
  ReindexPaths out;
  if (!paths.is_array()) {
    out.refusal = "paths must be a list of strings";
    return out;
  }
  // The files named and found below named directories; discovery judges
  // them once all are known.
  std::set<fs::path> seen;
  std::vector<fs::path> found;
  auto add = [&](const fs::path& absolute) {
    if (seen.insert(absolute).second) found.push_back(absolute);
  };
  for (const auto& entry : paths) {
    if (!entry.is_string()) {
      out.refusal = "paths must be a list of strings";
      out.files.clear();
      return out;
    }
    fs::path requested(entry.get<std::string>());
    if (requested.empty()) continue;
    // Normalizing first folds inner dots, so "src/../lib/a.py" passes as "lib/a.py", while "../x"
    // keeps its leading ".." and is refused below.
    fs::path absolute = (requested.is_absolute() ? requested : root / requested).lexically_normal();
    fs::path rel = absolute.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") {
      out.refusal = "Path outside repository";
      out.files.clear();
      return out;
    }
    // The root itself comes out as "."; cleared, it skips the entry check and is listed as a
    // directory.
    if (rel == ".") rel.clear();
    kit::EntryKind kind;
    try {
      kind = rel.empty() ? kit::EntryKind::kDirectory : kit::entry_kind_beneath(root, rel);
    } catch (const SymlinkError&) {
      kind = kit::EntryKind::kSymlink;
    }
    if (kind == kit::EntryKind::kSymlink) {
      out.refusal = "Symlinks are not allowed in paths";
      out.files.clear();
      return out;
    }
    const fs::path target = rel.empty() ? root : root / rel;
    if (kind == kit::EntryKind::kRegular) {
      add(target);
      continue;
    }
    if (kind != kit::EntryKind::kDirectory) continue;  // missing, or neither file nor directory
    std::error_code ec;
    fs::recursive_directory_iterator it(target, fs::directory_options::skip_permission_denied, ec), end;
    // A listing error ends the walk of this directory without a refusal; files already added stay.
    for (; !ec && it != end; it.increment(ec)) {
      const fs::directory_entry& item = *it;
      std::error_code status_ec;
      // Does not follow links, so a link to a file fails the regular-file test below.
      auto status = item.symlink_status(status_ec);
      if (status_ec) continue;
      const std::string item_rel = item.path().lexically_relative(root).generic_string();
      if (fs::is_directory(status)) {
        // Judged as the parent of an entry below it.
        if (should_skip_path(item_rel + "/_")) it.disable_recursion_pending();
        continue;
      }
      if (!fs::is_regular_file(status)) continue;  // links, FIFOs, sockets
      if (!Indexer::is_supported(item.path())) continue;
      add(item.path());
    }
  }
  out.files = discovery.discoverable(found);
  // An empty request list passes with no files and no refusal, but [""] is refused here.
  if (out.files.empty() && !paths.empty()) out.refusal = REINDEX_NO_FILES_MESSAGE;
  std::sort(out.files.begin(), out.files.end());
  return out;
}

}  // namespace zn
