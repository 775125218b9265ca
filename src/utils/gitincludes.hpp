// The config files git reads before it does anything, and the files they
// include: a FIFO (or a device) among them holds every git command of the
// repository until its time limit, since git opens each to read it whole.
// They are looked at here without running git (which would wait there too):
// the repository's config and worktree config, the user's and the system's
// files as git finds them from the environment, and every `path` of an
// `[include]` or `[includeIf "..."]` section in any of them, followed to a
// depth of ten as git follows them (conditions are not weighed: a file that
// could be included is looked at). So are the mailmap files every log and
// shortlog reads: the working tree's .mailmap (not followed when a link, as
// git does not follow it) and each `mailmap.file` the config names.
//
// Threads: pure functions of the file system and the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zn {

struct IrregularConfigFile {
  std::filesystem::path file;                        // no regular file: a FIFO, a device, a socket
  std::optional<std::filesystem::path> included_by;  // the config file whose include (or mailmap.file) names it
  bool mailmap = false;                              // a mailmap file (the root's .mailmap or mailmap.file)
};

// The first config file of git's in `repo_root` (or one they include) that
// is there and is neither a regular file nor a directory, links followed;
// /dev/null passes. Absent when there is none.
std::optional<IrregularConfigFile> irregular_git_config_file(const std::filesystem::path& repo_root);

// The value git's config gives `section.key` (both compared without regard
// to case; no subsection) in `repo_root`, read from the same files in git's
// order without running git: the last one set wins, an include's file read
// at its place (includeIf alike: its condition is not weighed, so a value it
// could give is taken). Each file is read as a planted file is (links
// followed as git follows them, regular files only, size-capped). Absent
// when no file sets it. For when no git program can be asked.
std::optional<std::string> git_config_value_from_files(const std::filesystem::path& repo_root,
                                                       std::string_view section, std::string_view key);

}  // namespace zn
