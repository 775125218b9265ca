// Change-set tools: the paging loop over the branch diff that the composite
// tools share, and the tests tool's recommended tests (the test files to run
// for the working tree's changes, an explicit list, or a branch diff).
#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "kit/indexfolder.hpp"
#include "kit/log.hpp"
#include "kit/text.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"
#include "utils/gitkit.hpp"

namespace zn {

using kit::Json;

namespace {

log::Logger& toolbench_changes_log() { return log::get_logger("zelto_norvak.toolbench"); }

constexpr double GIT_LIST_TIMEOUT_S = 30.0;
constexpr size_t CALLER_PASS_FILES = 20;
constexpr size_t CALLER_PASS_SYMBOLS = 10;
constexpr int64_t CALLER_PASS_CALLERS = 20;

bool contains(const Json& list, const std::string& value) {
  return std::find(list.begin(), list.end(), Json(value)) != list.end();
}

std::string member_text(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// One git listing of the working tree, read as NUL-separated paths so that
// names git would quote (non-ASCII, quotes, line breaks) arrive exactly.
struct Listing {
  const char* label;  // how messages name the command
  std::vector<std::string> args;
};

// The project's own folders: the index (with its report) and the wiki. The
// system writes them itself, so they are never a change of the agent's: the
// wiki's untracked pages alone would otherwise make every working tree look
// changed, and the base branch would never be compared.
bool project_own_path(std::string_view path) {
  static const std::string index_folder = kit::index_folder_rel().generic_string() + "/";
  return kit::starts_with(path, index_folder) || kit::starts_with(path, "memory/zevo-dezu/");
}

// The three listings' union, sorted, without the project's own files; an
// error result, or absent when git is not there (the branch diff then stands
// in).
struct WorkingTreeChanges {
  std::vector<std::string> paths{};
  std::optional<Json> error{};
};

WorkingTreeChanges working_tree_changes(const std::filesystem::path& repo_root) {
  // Renames are detected explicitly (whatever the repository's diff.renames
  // says), so a renamed file is listed under its new path only.
  static const std::vector<Listing> listings{
      {"git diff --name-only HEAD", {"diff", "--name-only", "-z", "--find-renames", "HEAD"}},
      {"git diff --name-only --cached", {"diff", "--name-only", "-z", "--find-renames", "--cached"}},
      {"git ls-files --others", {"ls-files", "-z", "--others", "--exclude-standard"}},
  };
  WorkingTreeChanges out;
  std::vector<std::string> found;
  // One batch: the config's program keys, and the attributes files git
  // could wait on, are looked at once for the three listings.
  std::optional<GitBatch> git;
  try {
    git.emplace(repo_root, GIT_LIST_TIMEOUT_S);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) {
      toolbench_changes_log().warning(fmt::format("Git command failed in get_recommended_tests: {}", e.what()));
    }
    return out;
  }
  for (const Listing& listing : listings) {
    CapturedRun run;
    try {
      run = git->run(listing.args);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::no_such_file_or_directory) {
        toolbench_changes_log().warning(fmt::format("Git command failed in get_recommended_tests: {}", e.what()));
      }
      return out;
    }
    if (run.timed_out) {
      out.error = Json{{"error", "Git command timed out"}, {"tests", Json::array()}};
      return out;
    }
    if (run.returncode != 0) {
      // A listing that failed says nothing about the change set: reporting
      // "no changes" would tell the agent that no test needs to run.
      // git's first line says what went wrong; a usage text may follow it.
      const std::string stderr_text = kit::strip(kit::decode_utf8_replace(run.stderr_bytes));
      const std::string detail = stderr_text.substr(0, stderr_text.find('\n'));
      toolbench_changes_log().warning(fmt::format("{} returned {}: {}", listing.label, run.returncode, detail));
      out.error = Json{{"error", fmt::format("{} failed (exit status {}): {}", listing.label, run.returncode, detail)},
                       {"tests", Json::array()}};
      return out;
    }
    for (const std::string& piece : kit::split(run.stdout_bytes, std::string_view("\0", 1))) {
      if (!piece.empty() && !project_own_path(piece)) found.push_back(kit::decode_utf8_replace(piece));
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  out.paths = std::move(found);
  return out;
}

// The entry of `path`, created with `priority` when missing.
Json& entry_for(std::vector<Json>& entries, std::map<std::string, size_t>& index, const std::string& path,
                const char* priority) {
  auto [it, created] = index.emplace(path, entries.size());
  if (created) {
    entries.push_back(
        Json{{"path", path}, {"priority", priority}, {"reasons", Json::array()}, {"covers", Json::array()}});
  }
  return entries[it->second];
}

std::vector<std::string> tests_paths(const Json& answer) {
  std::vector<std::string> out;
  if (!answer.is_object() || !answer.contains("tests") || !answer.at("tests").is_array()) return out;
  for (const Json& test : answer.at("tests")) out.push_back(member_text(test, "path"));
  return out;
}

}  // namespace

ChangedFiles _collect_changed_files(Repository& repository, const std::filesystem::path& repo_root,
                                    const std::optional<std::string>& base_branch,
                                    const std::optional<std::string>& head_branch, bool include_symbols,
                                    bool enforce_cap, int64_t page_size, int64_t max_files) {
  ChangedFiles out;
  int64_t offset = 0;
  while (static_cast<int64_t>(out.files.size()) < max_files) {
    BranchDiffQuery query;
    query.base_branch = base_branch;
    query.head_branch = head_branch;
    query.include_symbols = include_symbols;
    query.limit = page_size;
    query.offset = offset;
    Json page = repository.get_branch_diff(repo_root, query);
    if (page.contains("error")) {
      out.error = page.at("error").is_string() ? page.at("error").get<std::string>() : kit::json_dumps(page["error"]);
      out.truncated = false;
      return out;
    }
    if (!out.base_branch && page.contains("base_branch") && page.at("base_branch").is_string()) {
      out.base_branch = page.at("base_branch").get<std::string>();
    }
    size_t received = 0;
    if (page.contains("files") && page.at("files").is_array()) {
      received = page.at("files").size();
      for (Json& file : page.at("files")) out.files.push_back(std::move(file));
    }
    const bool has_more =
        page.contains("has_more") && page.at("has_more").is_boolean() && page.at("has_more").get<bool>();
    if (enforce_cap && static_cast<int64_t>(out.files.size()) >= max_files) {
      out.truncated = static_cast<int64_t>(out.files.size()) > max_files || has_more;
      out.files.resize(static_cast<size_t>(max_files));
      return out;
    }
    if (!has_more || received == 0) break;
    offset += static_cast<int64_t>(received);
  }
  return out;
}

bool _is_test_file(std::string_view path) {
  const std::string normalized = kit::to_lower(kit::replace_all(path, "\\", "/"));
  const std::string rooted = "/" + normalized;
  for (const char* dir : {"/tests/", "/test/", "/__tests__/", "/spec/", "/specs/"}) {
    if (rooted.find(dir) != std::string::npos) return true;
  }
  const size_t slash = normalized.rfind('/');
  const std::string name = slash == std::string::npos ? normalized : normalized.substr(slash + 1);
  if (kit::starts_with(name, "test_")) return true;
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  for (const char* suffix : {"_test", ".test", "_spec", ".spec"}) {
    if (kit::ends_with(stem, suffix)) return true;
  }
  return false;
}

Json handle_get_recommended_tests(Repository& repository, const std::filesystem::path& repo_root,
                                  const std::optional<std::vector<std::string>>& changed_files,
                                  const std::optional<std::string>& base_branch, bool include_transitive,
                                  int64_t limit) {
  std::vector<std::string> changes;
  // Where a change set that git gave came from, said in the answer: the
  // working tree, or the branch diff against `compared` (which the working
  // tree's changes, when it has any, take precedence over).
  std::optional<std::string> changes_from;
  std::optional<std::string> compared;
  std::optional<std::string> note;
  const bool branch_given = base_branch && !kit::strip(*base_branch).empty();
  if (changed_files) {
    changes = *changed_files;
  } else {
    WorkingTreeChanges tree = working_tree_changes(repo_root);
    if (tree.error) return std::move(*tree.error);
    changes = std::move(tree.paths);
    changes_from = "working_tree";
    if (!changes.empty() && branch_given) {
      note = fmt::format(
          "The working tree's {} changed file{} were analysed, not the diff against base_branch '{}', which is "
          "compared only when the working tree has no changes: commit or stash them, or give changed_files.",
          changes.size(), changes.size() == 1 ? "" : "s", *base_branch);
    }
    if (changes.empty() && branch_given) {
      changes_from = "base_branch";
      // Only the records gathered before a diff error count.
      ChangedFiles diff = _collect_changed_files(repository, repo_root, base_branch, std::nullopt, false, false);
      compared = diff.base_branch ? diff.base_branch : base_branch;
      for (const Json& file : diff.files) {
        std::string path = member_text(file, "path");
        if (!path.empty() && !project_own_path(path)) changes.push_back(std::move(path));
      }
      // A diff that failed before it listed anything says nothing about the
      // change set: its reason is the answer, not "no changed files".
      if (changes.empty() && diff.error) {
        return Json{{"error", *diff.error}, {"tests", Json::array()}, {"total_count", 0}};
      }
    }
  }
  const auto say_where = [&](Json& result) {
    if (!changes_from) return;
    result["changes_from"] = *changes_from;
    if (compared) result["base_branch"] = *compared;
    if (note) result["note"] = *note;
  };
  if (changes.empty()) {
    Json none{{"tests", Json::array()},
              {"total_count", 0},
              {"message", "No changed files detected. Provide changed_files or base_branch."}};
    say_where(none);
    return none;
  }

  std::vector<Json> entries;  // in order of creation
  std::map<std::string, size_t> index;
  for (const std::string& changed : changes) {
    if (_is_test_file(changed)) {
      if (!index.count(changed)) {
        Json& entry = entry_for(entries, index, changed, "high");
        entry["reasons"].push_back("Test file was modified");
      }
      continue;
    }
    for (const std::string& test : tests_paths(repository.get_tests_for(changed, false))) {
      if (test.empty()) continue;
      const bool existed = index.count(test) != 0;
      Json& entry = entry_for(entries, index, test, "high");
      if (existed) entry["priority"] = "high";
      const std::string reason = "directly tests " + changed;
      if (!contains(entry["reasons"], reason)) {
        entry["reasons"].push_back(reason);
        entry["covers"].push_back(changed);
      }
    }
    if (!include_transitive) continue;
    for (const std::string& test : tests_paths(repository.get_tests_for(changed, true))) {
      if (test.empty()) continue;
      if (auto it = index.find(test); it != index.end() && contains(entries[it->second]["covers"], changed)) continue;
      Json& entry = entry_for(entries, index, test, "medium");
      const std::string reason = "indirectly covers " + changed;
      if (!contains(entry["reasons"], reason)) {
        entry["reasons"].push_back(reason);
        entry["covers"].push_back(changed);
      }
    }
  }

  if (include_transitive) {
    for (size_t i = 0; i < changes.size() && i < CALLER_PASS_FILES; ++i) {
      const std::string& changed = changes[i];
      const std::optional<File> file = repository.get_file_by_path(changed);
      if (!file || !file->id()) continue;
      const std::vector<Symbol> symbols = repository.get_symbols_by_file(*file->id());
      for (size_t s = 0; s < symbols.size() && s < CALLER_PASS_SYMBOLS; ++s) {
        const Symbol& symbol = symbols[s];
        if (!symbol.id()) continue;
        CallerRequest request;
        request.symbol_id = *symbol.id();
        request.depth = 1;
        request.limit = CALLER_PASS_CALLERS;
        for (const Json& caller : repository.get_callers(request).callers) {
          const std::string caller_file = member_text(caller, "file");
          if (caller_file.empty() || !_is_test_file(caller_file)) continue;
          Json& entry = entry_for(entries, index, caller_file, "medium");
          const std::string reason = "calls " + symbol.name() + " from " + changed;
          if (!contains(entry["reasons"], reason)) entry["reasons"].push_back(reason);
        }
      }
    }
  }

  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    const int rank_a = a["priority"] == "high" ? 0 : 1;
    const int rank_b = b["priority"] == "high" ? 0 : 1;
    if (rank_a != rank_b) return rank_a < rank_b;
    return a["covers"].size() > b["covers"].size();
  });
  Json tests = Json::array();
  for (size_t i = 0; i < entries.size() && static_cast<int64_t>(i) < limit; ++i) tests.push_back(std::move(entries[i]));
  const auto count = static_cast<int64_t>(tests.size());
  Json result{{"tests", std::move(tests)},
              {"total_count", count},
              {"changed_files_analyzed", static_cast<int64_t>(changes.size())}};
  say_where(result);
  // A given path the index does not hold is named, as tests for_file names
  // it: a mistyped path has no tests, and must not read as a file without.
  if (changed_files) {
    std::vector<std::string> missing;
    for (const std::string& changed : changes) {
      if (std::find(missing.begin(), missing.end(), changed) != missing.end()) continue;
      const std::optional<File> file = repository.get_file_by_path(changed);
      if (!file || !file->id()) missing.push_back(changed);
    }
    if (!missing.empty()) result["error"] = "File not found: " + kit::join(missing, ", ");
  }
  return result;
}

std::optional<Json> tests_recommended_precondition(ToolContext& context, const ToolArgs&) {
  if (!context.repo_root) return Json{{"error", "repo_root not available for recommended tests"}};
  return std::nullopt;
}

Json tests_recommended_action(ToolContext& context, const ToolArgs& args) {
  return handle_get_recommended_tests(context.repository, *context.repo_root, args.list("changed_files"),
                                      args.opt_text("base_branch"), args.flag("include_transitive"),
                                      args.integer("limit"));
}

}  // namespace zn
