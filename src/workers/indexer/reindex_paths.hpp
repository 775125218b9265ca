// The paths of a forced re-index: turns the paths an agent names (files or
// directories, relative to the root or absolute) into the list of files a
// pass indexes. Shared by the repository worker and the standalone server,
// so both refuse the same requests for the same reasons.
//
// Rules:
//  - A path must stay below the root ("Path outside repository") and may not
//    pass through a symbolic link, at any component below the root ("Symlinks
//    are not allowed in paths").
//  - A named file, and every file below a named directory, is indexed when
//    and only when discovery finds it (Indexer::discoverable): git's ignore
//    rules, the skip rules, the indexable names and languages hold for
//    named paths as for every pass.
//  - A missing path is skipped; the list is de-duplicated and sorted.
//  - A request whose paths yield no file at all is refused: an empty list
//    would index nothing, and a staging rebuild would swap an empty index
//    over the live one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/json.hpp"

namespace zn {

struct ReindexPaths {
  std::vector<std::filesystem::path> files;
  // The reason the request is refused, or absent.
  std::optional<std::string> refusal;
};

inline constexpr const char* REINDEX_NO_FILES_MESSAGE = "No indexable files found in the given paths";

class Indexer;

// `paths`: the request's list (elements must be texts). `root`: the
// repository root, absolute. `discovery` judges the files found (an indexer
// of this root, with the configuration the pass uses). Blocking: it lists
// the named directories and asks git.
ReindexPaths resolve_reindex_paths(const std::filesystem::path& root, const kit::Json& paths, Indexer& discovery);

}  // namespace zn
