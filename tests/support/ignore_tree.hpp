// A git repository with files that each of git's ignore sources leaves out
// (the root .gitignore, a folder's .gitignore, the repository's
// info/exclude, the excludes file core.excludesFile names, a negated rule,
// an ignored folder, a tracked file a rule now matches) and one the skip
// rules leave out, each with a neighbour that is kept; and the index a
// clean full pass makes of the tree as it stands, which every other road
// into the index must equal. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "runtime/async.hpp"
#include "storage/repository/repository.hpp"
#include "support/identifier.hpp"
#include "utils/process.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn::testing {

// One source of exclusion: the paths it must keep out of the index, and
// paths beside them that must be in it.
struct IgnoreSource {
  const char* name;
  std::vector<std::string> left_out;
  std::vector<std::string> kept;
};

inline const std::vector<IgnoreSource>& ignore_sources() {
  static const std::vector<IgnoreSource> sources = {
      {"root .gitignore", {".env", "secret.py"}, {"app/main.py"}},
      {"folder .gitignore", {"gen/y.py"}, {"gen/x.py"}},
      {"info/exclude", {"info_only.py"}, {}},
      {"core.excludesFile", {"user_only.py"}, {}},
      {"negated rule", {"keep/private.py"}, {"keep/public.py"}},
      {"ignored folder", {"private_data/dump.py"}, {}},
      {"tracked file under a rule", {"local_settings.py"}, {}},
      {"skip rules", {"node_modules/pkg/index.js"}, {}},
  };
  return sources;
}

// Every left-out path of every source, in table order.
inline std::vector<std::string> all_left_out() {
  std::vector<std::string> out;
  for (const IgnoreSource& source : ignore_sources())
    out.insert(out.end(), source.left_out.begin(), source.left_out.end());
  return out;
}

// What a left-out file holds: a secret and a function, so that what leaks
// shows in the files, the symbols and a code search alike.
inline std::string left_out_content(const std::string& path) {
  if (path.ends_with(".env")) return "DB_PASSWORD=hunter2\n";
  if (path.ends_with(".js")) return "function leakedScript() {\n  return 'hunter2';\n}\n";
  return "def leaked_function():\n    return 'hunter2'\n";
}

class IgnoreTree {
 public:
  // `root` is made a git repository; `excludes_file` (outside it) is the
  // file its core.excludesFile names.
  IgnoreTree(std::filesystem::path root, std::filesystem::path excludes_file)
      : root_(std::move(root)), excludes_(std::move(excludes_file)) {}

  const std::filesystem::path& root() const { return root_; }

  void write(const std::string& rel, const std::string& content) const {
    const auto path = root_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  void git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"git", "-c", "user.name=Ann", "-c", "user.email=ann@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    const CapturedRun run = run_captured(argv, root_, 60.0);
    ASSERT_EQ(run.returncode, 0) << "git " << args.front() << ": " << run.stderr_bytes;
  }

  // The rules and the kept files, committed on "main"; the tracked file a
  // rule matches is committed past the rule, as one committed before it was.
  void make_base(const std::string& folder_rules = "y.py\n") const {
    std::filesystem::create_directories(root_);
    git({"init", "-q", "-b", "main"});
    write(".gitignore", ".env\nsecret.py\nprivate_data/\nlocal_settings.py\nkeep/*\n!keep/public.py\n");
    write("gen/.gitignore", folder_rules);
    write("app/main.py", "def main():\n    return helper()\n\n\ndef helper():\n    return 1\n");
    write("gen/x.py", "def generated_x():\n    return 2\n");
    write("keep/public.py", "def public_api():\n    return 3\n");
    write("local_settings.py", "DEBUG = True\n\n\ndef settings_loader():\n    return 'hunter2'\n");
    write(".git/info/exclude", "info_only.py\n");
    std::filesystem::create_directories(excludes_.parent_path());
    std::ofstream(excludes_, std::ios::binary | std::ios::trunc) << "user_only.py\n";
    git({"config", "core.excludesFile", excludes_.string()});
    git({"add", "-A"});
    git({"add", "-f", "local_settings.py"});
    git({"commit", "-q", "-m", "base"});
  }

  // Writes (or saves again) every left-out file.
  void write_left_out() const {
    for (const std::string& path : all_left_out()) write(path, left_out_content(path));
  }

  // A branch `name` off "main" that tracks every left-out file (each added
  // past its rule) and the `extra` files, checked out and left again, so
  // that none of them is in the working tree afterwards.
  void make_branch_with_left_out(const std::string& name, const std::vector<std::string>& extra) const {
    git({"checkout", "-q", "-b", name});
    write_left_out();
    for (const std::string& path : extra) write(path, "def " + stem(path) + "():\n    return 4\n");
    git({"add", "-A"});
    for (const std::string& path : all_left_out()) git({"add", "-f", path});
    git({"commit", "-q", "-m", name});
    git({"checkout", "-q", "main"});
  }

  // The function a file of `make_branch_with_left_out`'s extras defines.
  static std::string stem(const std::string& path) {
    return "f_" + identifier_of(std::filesystem::path(path).stem().string());
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path excludes_;
};

// The relative paths of the files an index holds.
inline std::set<std::string> indexed_paths(Repository& repository) {
  std::set<std::string> out;
  for (const File& file : repository.get_all_files()) out.insert(file.path());
  return out;
}

// What a clean full pass indexes of the tree at `root` as it stands now,
// into a new index in `scratch`.
inline std::set<std::string> clean_index_paths(rt::Loop& loop, const std::filesystem::path& root,
                                               const std::filesystem::path& scratch) {
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch);
  std::unique_ptr<Repository> repository = create_repository(scratch / "index.db");
  Indexer indexer(*repository, root,
                  IndexerOptions{.error_log_path = scratch / "errors.jsonl", .refresh_report = false});
  loop.run_until_complete(indexer.full_index());
  std::set<std::string> paths = indexed_paths(*repository);
  repository->close();
  return paths;
}

// The sources whose paths an index holds otherwise than the clean one does:
// a left-out path that is in it, or a kept path that is missing; empty when
// every source holds.
inline std::vector<std::string> failing_sources(const std::set<std::string>& indexed,
                                                const std::set<std::string>& clean) {
  std::vector<std::string> failing;
  for (const IgnoreSource& source : ignore_sources()) {
    bool holds = true;
    for (const std::string& path : source.left_out) holds = holds && indexed.count(path) == 0 && clean.count(path) == 0;
    for (const std::string& path : source.kept) holds = holds && indexed.count(path) == clean.count(path);
    if (!holds) failing.emplace_back(source.name);
  }
  return failing;
}

// The difference of two path sets, as a readable line.
inline std::string path_difference(const std::set<std::string>& indexed, const std::set<std::string>& clean) {
  std::string out;
  for (const std::string& path : indexed) {
    if (clean.count(path) == 0) out += " +" + path;
  }
  for (const std::string& path : clean) {
    if (indexed.count(path) == 0) out += " -" + path;
  }
  return out.empty() ? " (none)" : out;
}

}  // namespace zn::testing
