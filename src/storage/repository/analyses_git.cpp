// The change analyses: git history and branch diffs (through the one git
// runner of utils/gitkit) joined with the index's files, symbols and
// components: recent changes, churn hotspots, branch diffs.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "engines/languages.hpp"
#include "engines/treesitter/treesitter.hpp"
#include "kit/digest.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "replyshape/replyshape.hpp"
#include "storage/repository/detail.hpp"
#include "storage/repository/repository.hpp"
#include "utils/gitkit.hpp"
#include "utils/pathsieve.hpp"

namespace zn {

namespace {

// The branch asked for; a blank name asks for none, as leaving it out does.
std::optional<std::string> asked_branch(const std::optional<std::string>& branch) {
  if (branch && kit::strip(*branch).empty()) return std::nullopt;
  return branch;
}

// The branch a result names: the one asked for, else the checked-out one
// (null when git cannot tell).
kit::Json shown_branch(const std::filesystem::path& repo_root, const std::optional<std::string>& branch) {
  if (branch) return *branch;
  if (auto current = resolve_display_branch(repo_root)) return *current;
  return nullptr;
}

// The history git reads: the branch asked for, else the current checkout.
std::optional<std::string_view> history_of(const std::optional<std::string>& branch) {
  if (branch) return std::string_view(*branch);
  return std::nullopt;
}

// Why a period cannot be read, or absent. Only a count with its unit or an
// ISO date is a period: anything else (an option such as "--all" among them)
// would otherwise be read as the last 7 days, an answer to a question not asked.
std::optional<std::string> since_refusal(const std::string& since) {
  const std::string shown = kit::repr_str(since);
  try {
    if ((since.empty() || since.front() != '-') && read_time_spec(since)) return std::nullopt;
  } catch (const std::overflow_error&) {
    return fmt::format("Invalid since {}: the period reaches outside the years 1 to 9999; give a shorter one", shown);
  }
  return fmt::format(
      "Invalid since {}: give a period back from now such as 7d, 24h, 30m or 2w, or an ISO date such as 2024-01-31",
      shown);
}

// Why the arguments of a history query cannot be read, or absent: refused
// here, before git, so that an agent's mistake is not logged as git's.
std::optional<std::string> history_refusal(const std::string& since, const std::optional<std::string>& branch) {
  if (branch && branch->front() == '-') {
    return fmt::format("Invalid branch {}: a branch name cannot begin with '-'", kit::repr_str(*branch));
  }
  return since_refusal(since);
}

// The answer of a history query that has none: `error` first, then the
// members of its empty answer, `members` between the branch and the paging.
kit::Json history_error(std::string error, const std::string& since, const std::optional<std::string>& branch,
                        std::initializer_list<std::pair<const char*, kit::Json>> members, int64_t offset) {
  kit::Json result = kit::Json::object();
  result["error"] = std::move(error);
  result["since"] = since;
  result["branch"] = branch ? kit::Json(*branch) : kit::Json(nullptr);
  for (const auto& [key, value] : members) result[key] = value;
  result["total_count"] = 0;
  result["truncated"] = false;
  result["has_more"] = false;
  result["offset"] = offset;
  return result;
}

// The error of a history query that git could not answer: git's reason, or
// the branch named that does not exist in a history git can read; logged,
// since it is no answer.
std::string history_failure(const std::filesystem::path& repo_root, const char* what,
                            const std::optional<std::string>& branch, std::string reason) {
  if (branch && !branch_exists(repo_root, *branch) && branch_exists(repo_root, "HEAD")) {
    reason =
        fmt::format("Branch {} not found. Leave branch empty to use the checked-out branch.", kit::repr_str(*branch));
  }
  repository_detail::logger().warning(fmt::format("{} in {}: {}", what, repo_root.string(), reason));
  return reason;
}

// {"name","kind","fqn"} of a symbol.
kit::Json symbol_summary(const Symbol& s) {
  return kit::Json{{"name", s.name()}, {"kind", s.kind()}, {"fqn", s.fqn()}};
}

// The page [offset, offset + limit) of `count` items, clamped to them.
std::pair<size_t, size_t> page_bounds(size_t count, int64_t offset, int64_t limit) {
  const size_t first = std::min(count, static_cast<size_t>(std::max<int64_t>(0, offset)));
  const size_t last = std::min(count, first + static_cast<size_t>(std::max<int64_t>(0, limit)));
  return {first, last};
}

// The kinds of symbol that recent changes list for a file.
constexpr std::array<std::string_view, 4> kRecentChangeKinds = {"class", "function", "method", "interface"};
// The kinds a branch diff's changed lines are told by: the declarations an
// agent reviews, types and enumerations too (a Go struct is a "type"); a
// constant, an import or a field is a line of the declaration around it.
constexpr std::array<std::string_view, 6> kChangedSymbolKinds = {"class",     "function", "method",
                                                                 "interface", "type",     "enum"};

bool recent_change_kind(const Symbol& s) {
  return std::find(kRecentChangeKinds.begin(), kRecentChangeKinds.end(), s.kind()) != kRecentChangeKinds.end();
}
bool changed_symbol_kind(const Symbol& s) {
  return std::find(kChangedSymbolKinds.begin(), kChangedSymbolKinds.end(), s.kind()) != kChangedSymbolKinds.end();
}

// The indexed code units of `file`, by start line.
std::vector<Symbol> indexed_code_units(IndexStore& store, const File& file) {
  std::vector<Symbol> out;
  if (!file.id()) return out;
  for (Symbol& s : store.get_symbols_by_file(*file.id())) {
    if (recent_change_kind(s)) out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Symbol& a, const Symbol& b) { return a.start_line() < b.start_line(); });
  return out;
}

// The code units of a copy of the file at `path` (`content`), by start
// line, as extraction finds them; empty for a file of no known language or
// one that cannot be parsed.
std::vector<Symbol> code_units_of(TreeSitterEngine& engine, const std::string& path, const std::string& content) {
  std::vector<Symbol> out;
  const std::optional<std::string> language = detect_language(path);
  if (!language || !is_valid_language(*language)) return out;
  try {
    for (Symbol& s : engine.parse_content(kit::decode_utf8_replace(content), *language, path).symbols) {
      if (recent_change_kind(s)) out.push_back(std::move(s));
    }
  } catch (const Utf8DecodeError&) {
    return {};
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Symbol& a, const Symbol& b) { return a.start_line() < b.start_line(); });
  return out;
}

// The entries that are source code, by the index's language or, for paths it
// does not hold, by extension; one batched look-up.
std::vector<kit::Json> keep_source_files(IndexStore& store, const std::vector<kit::Json>& entries) {
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const kit::Json& e : entries) paths.push_back(e.value("path", std::string()));
  return filter_source_files(entries, store.get_files_by_paths(paths), "path");
}

// The most changed symbols listed per file of a branch diff.
constexpr size_t kChangedSymbolsPerFile = 5;
// The largest copy of a file whose changed symbols are looked for.
constexpr size_t kChangedTextMaxFileBytes = SEARCH_CODE_MAX_FILE_BYTES;

// The symbols of the target's copy of a file that its hunks change, by start
// line: those with a changed line of their own, one that no symbol nested in
// them holds, so that a change inside a method names the method and not the
// class around it. Lines are doubled so that a removal, which sits between
// line c and line c + 1, is the odd point 2c + 1: it is inside a symbol only
// when both of those lines are.
std::vector<Symbol> changed_symbols(std::vector<Symbol> symbols,
                                    const std::vector<std::pair<int64_t, int64_t>>& hunks) {
  std::vector<std::pair<int64_t, int64_t>> changed;  // doubled, closed
  for (const auto& [start, count] : hunks) {
    if (count > 0) {
      changed.emplace_back(2 * start, 2 * (start + count - 1));
    } else if (start > 0) {
      changed.emplace_back(2 * start + 1, 2 * start + 1);
    }
  }
  std::erase_if(symbols, [](const Symbol& s) { return !changed_symbol_kind(s); });
  std::stable_sort(symbols.begin(), symbols.end(), [](const Symbol& a, const Symbol& b) {
    return a.start_line() != b.start_line() ? a.start_line() < b.start_line() : a.end_line() > b.end_line();
  });
  std::vector<Symbol> out;
  for (size_t i = 0; i < symbols.size(); ++i) {
    const int64_t from = 2 * symbols[i].start_line();
    const int64_t to = 2 * symbols[i].end_line();
    // What the symbols nested in this one hold, merged, in order.
    std::vector<std::pair<int64_t, int64_t>> nested;
    for (size_t j = i + 1; j < symbols.size() && symbols[j].start_line() <= symbols[i].end_line(); ++j) {
      const Symbol& inner = symbols[j];
      if (inner.end_line() > symbols[i].end_line()) continue;
      if (inner.start_line() == symbols[i].start_line() && inner.end_line() == symbols[i].end_line()) continue;
      const int64_t a = 2 * inner.start_line();
      const int64_t b = 2 * inner.end_line();
      if (!nested.empty() && a <= nested.back().second + 1) {
        nested.back().second = std::max(nested.back().second, b);
      } else {
        nested.emplace_back(a, b);
      }
    }
    const auto own_change = [&](int64_t a, int64_t b) {
      // Whether [a, b] has a point outside every nested range.
      int64_t at = a;
      for (const auto& [na, nb] : nested) {
        if (nb < at) continue;
        if (na > at) return true;
        at = nb + 1;
        if (at > b) return false;
      }
      return at <= b;
    };
    const bool touched = std::any_of(changed.begin(), changed.end(), [&](const auto& range) {
      const int64_t a = std::max(range.first, from);
      const int64_t b = std::min(range.second, to);
      return a <= b && own_change(a, b);
    });
    if (touched) out.push_back(symbols[i]);
  }
  return out;
}

// {"name", "kind", "fqn", "line", "signature", "change_type"} of a changed
// symbol, its signature being the line it starts on (in `text`, the copy it
// was read from) when extraction recorded none.
kit::Json changed_symbol_summary(const Symbol& s, std::string_view text, std::string_view change_type) {
  std::optional<std::string> signature = s.signature();
  if (!signature || signature->empty()) {
    signature = TreeSitterEngine::_signature_of_line(text, static_cast<uint32_t>(s.start_line() - 1));
  }
  return kit::Json{{"name", s.name()},
                   {"kind", s.kind()},
                   {"fqn", s.fqn()},
                   {"line", s.start_line()},
                   {"signature", signature && !signature->empty() ? *signature : s.name()},
                   {"change_type", change_type}};
}

// A symbol's kind and its name within its file: its fqn without the module
// part that the file's path gives (`prefix`), so that the symbols of a
// renamed file meet their selves of before.
std::string symbol_key(const Symbol& s, std::string_view prefix) {
  std::string_view fqn = s.fqn();
  if (!prefix.empty() && fqn.size() > prefix.size() && fqn.starts_with(prefix) && fqn[prefix.size()] == '.') {
    fqn.remove_prefix(prefix.size() + 1);
  }
  std::string key = s.kind();
  key += '\x1f';
  key += fqn;
  return key;
}

// One side's copy of a file, parsed: its text (decoded as the index decodes
// it) and the symbols of the kinds a diff is told by.
struct ParsedSide {
  std::string text;
  std::vector<Symbol> symbols;
  std::string prefix;  // the module part of its fqns
};

// The symbols of `content` read as the file at `path`; absent for a file of
// no known language. Raises Utf8DecodeError as the engine does.
std::optional<ParsedSide> parse_side(TreeSitterEngine& engine, const std::string& path, const std::string& content) {
  const std::optional<std::string> language = detect_language(path);
  if (!language || !is_valid_language(*language)) return std::nullopt;
  ParsedSide side{kit::decode_utf8_replace(content), {}, TreeSitterEngine::_path_to_fqn(path)};
  side.symbols = engine.parse_content(side.text, *language, path).symbols;
  std::erase_if(side.symbols, [](const Symbol& sym) { return !changed_symbol_kind(sym); });
  std::stable_sort(side.symbols.begin(), side.symbols.end(), [](const Symbol& a, const Symbol& b) {
    return a.start_line() != b.start_line() ? a.start_line() < b.start_line() : a.end_line() > b.end_line();
  });
  return side;
}

// The changed symbols of one file of a branch diff, from the two sides' own
// copies of it (not the index, which holds the working tree and may be behind
// or on another branch). A symbol the target's changed lines touch is
// "added" when the base has no symbol of its kind and name, else "modified";
// one the base has and the target lacks is "removed" (only the outermost of
// those: a removed class's methods go with it), read from the base's copy
// (a deleted file's, a renamed file's source), its line being the base's.
// Writes "symbols" into `entry`, and "symbols_note" when they could not be
// told, "symbols_omitted" when more changed than are listed.
void add_changed_symbols(kit::Json& entry, TreeSitterEngine& engine,
                         const std::unordered_map<std::string, ChangedText>& texts) {
  const std::string path = entry.value("path", std::string());
  kit::Json symbols = kit::Json::array();
  const auto found = texts.find(path);
  // A link or a submodule on both sides: there is no text of it.
  if (found == texts.end()) {
    entry["symbols"] = std::move(symbols);
    return;
  }
  const ChangedText& text = found->second;
  if (text.unread || (!text.content && !text.base_content)) {
    entry["symbols"] = std::move(symbols);
    entry["symbols_note"] = "Changed symbols not mapped: " + text.unread.value_or("the file could not be read");
    return;
  }
  const auto old_path = entry.find("old_path");
  const std::string base_path = old_path != entry.end() && old_path->is_string() ? old_path->get<std::string>() : path;
  std::optional<ParsedSide> target;
  std::optional<ParsedSide> base;
  try {
    if (text.content) target = parse_side(engine, path, *text.content);
    if (text.base_content) base = parse_side(engine, base_path, *text.base_content);
  } catch (const Utf8DecodeError& e) {
    entry["symbols"] = std::move(symbols);
    entry["symbols_note"] = std::string("Changed symbols not mapped: the file could not be parsed: ") + e.what();
    return;
  }
  std::unordered_set<std::string> base_keys;
  if (base) {
    for (const Symbol& sym : base->symbols) base_keys.insert(symbol_key(sym, base->prefix));
  }
  std::vector<kit::Json> listed;
  std::unordered_set<std::string> target_keys;
  if (target) {
    for (const Symbol& sym : target->symbols) target_keys.insert(symbol_key(sym, target->prefix));
    for (const Symbol& sym : changed_symbols(target->symbols, text.hunks)) {
      const bool existed = base_keys.count(symbol_key(sym, target->prefix)) != 0;
      listed.push_back(changed_symbol_summary(sym, target->text, existed ? "modified" : "added"));
    }
  }
  if (base) {
    // In line order, outermost first: a symbol inside one already removed
    // is not listed again.
    int64_t removed_until = 0;
    for (const Symbol& sym : base->symbols) {
      if (sym.start_line() <= removed_until) continue;
      if (target_keys.count(symbol_key(sym, base->prefix)) != 0) continue;
      listed.push_back(changed_symbol_summary(sym, base->text, "removed"));
      removed_until = sym.end_line();
    }
  }
  for (size_t i = 0; i < listed.size() && i < kChangedSymbolsPerFile; ++i) symbols.push_back(std::move(listed[i]));
  entry["symbols"] = std::move(symbols);
  if (listed.size() > kChangedSymbolsPerFile) entry["symbols_omitted"] = listed.size() - kChangedSymbolsPerFile;
}

}  // namespace

kit::Json RepositoryAnalyses::get_hotspots(const std::filesystem::path& repo_root, const HotspotQuery& query) {
  const std::optional<std::string> asked = asked_branch(query.branch);
  const auto failure = [&](std::string error) {
    return history_error(std::move(error), query.since, asked,
                         {{"group_by", query.group_by}, {"hotspots", kit::Json::array()}}, query.offset);
  };
  if (auto refusal = history_refusal(query.since, asked)) return failure(std::move(*refusal));
  GitQuery counted = query_file_change_counts(repo_root, query.since, history_of(asked));
  if (counted.error) return failure(history_failure(repo_root, "Hotspots failed", asked, std::move(*counted.error)));
  const kit::Json branch = shown_branch(repo_root, asked);
  kit::Json& churn = counted.records;

  // (path, churn) in git's order: newest change first.
  std::vector<std::pair<std::string, kit::Json>> files;
  files.reserve(churn.size());
  for (auto& [path, stats] : churn.get_ref<kit::Json::object_t&>()) files.emplace_back(path, std::move(stats));
  if (query.source_only && !files.empty()) {
    // The filter sees only the paths; what it keeps is a subsequence of
    // them (in order, each path once), matched back to its churn in one pass.
    std::vector<kit::Json> entries;
    entries.reserve(files.size());
    for (const auto& [path, stats] : files) entries.push_back(kit::Json{{"path", path}});
    std::vector<std::pair<std::string, kit::Json>> kept_files;
    size_t at = 0;
    for (const kit::Json& kept : keep_source_files(store_, entries)) {
      const auto& path = kept["path"].get_ref<const std::string&>();
      while (at < files.size() && files[at].first != path) ++at;
      if (at == files.size()) break;
      kept_files.push_back(std::move(files[at++]));
    }
    files = std::move(kept_files);
  }
  const auto commits_of = [](const kit::Json& stats) { return stats.value("commits", int64_t{0}); };
  std::stable_sort(files.begin(), files.end(),
                   [&](const auto& a, const auto& b) { return commits_of(a.second) > commits_of(b.second); });

  const auto component_name = [this](const std::string& path) -> std::optional<std::string> {
    auto file = store_.get_file_by_path(path);
    if (!file) return std::nullopt;
    auto component = store_.get_component_for_file(*file);
    if (!component) return std::nullopt;
    return component->name();
  };

  kit::Json hotspots = kit::Json::array();
  int64_t total_count = 0;
  if (query.group_by == "component") {
    // Every churned file counts towards its component, so each is looked up.
    std::vector<std::pair<std::string, kit::Json>> tallies;
    for (const auto& [path, stats] : files) {
      const std::string name = component_name(path).value_or("unknown");
      auto it = std::find_if(tallies.begin(), tallies.end(), [&](const auto& t) { return t.first == name; });
      if (it == tallies.end()) {
        tallies.emplace_back(name, kit::Json{{"commits", 0}, {"additions", 0}, {"deletions", 0}, {"files", 0}});
        it = std::prev(tallies.end());
      }
      kit::Json& tally = it->second;
      for (const char* key : {"commits", "additions", "deletions"}) {
        tally[key] = tally[key].get<int64_t>() + stats.value(key, int64_t{0});
      }
      tally["files"] = tally["files"].get<int64_t>() + 1;
    }
    std::stable_sort(tallies.begin(), tallies.end(),
                     [&](const auto& a, const auto& b) { return commits_of(a.second) > commits_of(b.second); });
    total_count = static_cast<int64_t>(tallies.size());
    const auto [first, last] = page_bounds(tallies.size(), query.offset, query.limit);
    for (size_t i = first; i < last; ++i) {
      const auto& [name, tally] = tallies[i];
      const int64_t commits = tally["commits"].get<int64_t>();
      hotspots.push_back(kit::Json{{"name", name},
                                   {"type", "component"},
                                   {"commits", commits},
                                   {"additions", tally["additions"]},
                                   {"deletions", tally["deletions"]},
                                   {"files", tally["files"]},
                                   {"risk_score", std::min(1.0, static_cast<double>(commits) / 50.0)}});
    }
  } else {
    total_count = static_cast<int64_t>(files.size());
    const auto [first, last] = page_bounds(files.size(), query.offset, query.limit);
    for (size_t i = first; i < last; ++i) {
      const auto& [path, stats] = files[i];
      const int64_t commits = commits_of(stats);
      const std::optional<std::string> component = component_name(path);
      hotspots.push_back(kit::Json{{"name", path},
                                   {"type", "file"},
                                   {"commits", commits},
                                   {"additions", stats.value("additions", int64_t{0})},
                                   {"deletions", stats.value("deletions", int64_t{0})},
                                   {"component", component ? kit::Json(*component) : kit::Json(nullptr)},
                                   {"risk_score", std::min(1.0, static_cast<double>(commits) / 20.0)}});
    }
  }

  const auto shown = static_cast<int64_t>(hotspots.size());
  kit::Json result = kit::Json::object();
  result["since"] = query.since;
  result["branch"] = branch;
  result["group_by"] = query.group_by;
  result["hotspots"] = std::move(hotspots);
  result["total_count"] = total_count;
  result["truncated"] = query.offset + query.limit < total_count;
  result["has_more"] = query.offset + shown < total_count;
  result["offset"] = query.offset;
  add_pagination_hint(result, shown);
  return result;
}

kit::Json RepositoryAnalyses::get_recent_changes(const std::filesystem::path& repo_root,
                                                 const RecentChangesQuery& query) {
  constexpr int MAX_COMMITS = 500;
  constexpr int64_t MAX_SYMBOLS_TOTAL = 200;
  constexpr size_t MAX_FILES_FOR_SYMBOLS = 100;

  const std::optional<std::string> asked = asked_branch(query.branch);
  const auto failure = [&](std::string error) {
    return history_error(std::move(error), query.since, asked,
                         {{"commit_count", 0}, {"files_changed", 0}, {"files", kit::Json::array()}}, query.offset);
  };
  if (auto refusal = history_refusal(query.since, asked)) return failure(std::move(*refusal));
  GitQuery listed = query_recent_commits(repo_root, query.since, history_of(asked), MAX_COMMITS);
  if (listed.error)
    return failure(history_failure(repo_root, "Recent changes failed", asked, std::move(*listed.error)));
  const kit::Json display_branch = shown_branch(repo_root, asked);
  const kit::Json& commits = listed.records;

  // Fold the commits (newest first) into one entry per file, first-seen
  // order. A file renamed in the window keeps one entry under the name it has
  // now: the commits before the rename touched it under its old name.
  struct Seen {
    std::string path;
    std::optional<std::string> old_path;
    int64_t commits = 0;
    std::vector<std::string> change_types;
    kit::Json symbols;
    std::string latest_commit;  // the newest commit of the window that changed it
    std::string latest_type;    // and how
  };
  std::vector<Seen> seen;
  std::unordered_map<std::string, size_t> where;
  std::unordered_map<std::string, std::string> now_named;  // an older name -> the name the file has now
  for (const kit::Json& commit : commits) {
    if (!commit.contains("files")) continue;
    std::vector<std::pair<std::string, std::string>> renamed;  // apply to the older commits only
    for (const kit::Json& f : commit["files"]) {
      std::string path = f.value("path", std::string());
      if (auto alias = now_named.find(path); alias != now_named.end()) path = alias->second;
      auto [it, added] = where.try_emplace(path, seen.size());
      const std::string type = f.value("change_type", std::string());
      if (added) {
        seen.push_back({path, std::nullopt, 0, {},
                        query.include_symbols ? kit::Json(kit::Json::array()) : kit::Json(nullptr),
                        commit.value("hash", std::string()), type});
      }
      Seen& entry = seen[it->second];
      entry.commits += 1;
      if (std::find(entry.change_types.begin(), entry.change_types.end(), type) == entry.change_types.end()) {
        entry.change_types.push_back(type);
      }
      if (auto old = f.find("old_path"); old != f.end() && old->is_string()) {
        if (!entry.old_path) entry.old_path = old->get<std::string>();  // the latest rename or copy
        if (type.starts_with("R")) renamed.emplace_back(old->get<std::string>(), path);
      }
    }
    for (auto& [old, now] : renamed) now_named[old] = now;
  }
  std::vector<size_t> order(seen.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return seen[a].commits > seen[b].commits; });

  if (query.include_symbols && !order.empty()) {
    // One budget shared evenly by the most-changed files. Their symbols are
    // those of the history's own copies: the copy at the tip of the
    // history, which the index's symbols describe when the index holds that
    // very copy (by its content hash), else read from the copy itself (the
    // index holds the working tree, and right after a checkout the tree
    // before it); for a file whose latest change in the window deleted it,
    // its last copy, from before that commit, whose symbols are listed as
    // removed.
    const size_t considered = std::min(order.size(), MAX_FILES_FOR_SYMBOLS);
    const std::string tip = asked ? *asked : std::string("HEAD");
    std::vector<FileAtRevision> copies;
    for (size_t k = 0; k < considered; ++k) {
      const Seen& entry = seen[order[k]];
      const bool deleted = entry.latest_type.starts_with("D") && !entry.latest_commit.empty();
      copies.push_back({deleted ? entry.latest_commit + "^" : tip, entry.path});
    }
    const std::vector<std::optional<std::string>> texts = read_files_at(repo_root, copies, kChangedTextMaxFileBytes);
    TreeSitterEngine engine;
    const int64_t base_per_file = MAX_SYMBOLS_TOTAL / static_cast<int64_t>(std::max<size_t>(1, considered));
    int64_t symbols_remaining = MAX_SYMBOLS_TOTAL;
    for (size_t k = 0; k < considered && symbols_remaining > 0; ++k) {
      Seen& entry = seen[order[k]];
      const bool removed = copies[k].revision != tip;
      std::vector<Symbol> kept;
      if (removed) {
        if (texts[k]) kept = code_units_of(engine, entry.path, *texts[k]);
      } else {
        const std::optional<File> file = store_.get_file_by_path(entry.path);
        const bool indexed_copy = file && file->id() && (!texts[k] || file->content_hash() == kit::sha256_hex(*texts[k]));
        // A copy git could not give (too large, a failed read) is taken to be
        // the indexed one.
        if (indexed_copy) {
          kept = indexed_code_units(store_, *file);
        } else if (texts[k]) {
          kept = code_units_of(engine, entry.path, *texts[k]);
        }
      }
      const size_t per_file_limit = static_cast<size_t>(std::min(base_per_file, symbols_remaining));
      if (kept.size() > per_file_limit) kept.erase(kept.begin() + static_cast<ptrdiff_t>(per_file_limit), kept.end());
      for (const Symbol& s : kept) {
        kit::Json summary = symbol_summary(s);
        if (removed) summary["change_type"] = "removed";
        entry.symbols.push_back(std::move(summary));
      }
      symbols_remaining -= static_cast<int64_t>(kept.size());
    }
  }

  std::vector<kit::Json> all_files;
  all_files.reserve(order.size());
  for (size_t i : order) {
    Seen& e = seen[i];
    kit::Json file = kit::Json::object();
    file["path"] = e.path;
    if (e.old_path) file["old_path"] = *e.old_path;
    file["commits"] = e.commits;
    file["change_types"] = e.change_types;
    file["symbols"] = std::move(e.symbols);
    all_files.push_back(std::move(file));
  }
  if (query.source_only && !all_files.empty()) all_files = keep_source_files(store_, all_files);

  const auto total_count = static_cast<int64_t>(all_files.size());
  const auto [first, last] = page_bounds(all_files.size(), query.offset, query.limit);
  kit::Json page = kit::Json::array();
  for (size_t i = first; i < last; ++i) page.push_back(std::move(all_files[i]));
  const auto shown = static_cast<int64_t>(page.size());

  kit::Json result = kit::Json::object();
  result["since"] = query.since;
  result["branch"] = display_branch;
  result["commit_count"] = commits.size();
  result["files_changed"] = shown;
  result["files"] = std::move(page);
  result["total_count"] = total_count;
  result["truncated"] = query.offset + query.limit < total_count;
  result["has_more"] = query.offset + shown < total_count;
  result["offset"] = query.offset;
  add_pagination_hint(result, shown);
  return result;
}

kit::Json RepositoryAnalyses::get_branch_diff(const std::filesystem::path& repo_root, const BranchDiffQuery& query) {
  std::optional<std::string_view> base;
  std::optional<std::string_view> head;
  if (query.base_branch) base = *query.base_branch;
  if (query.head_branch) head = *query.head_branch;
  BranchComparison comparison = compare_branches(repo_root, base, head, query.head_param);
  kit::Json& diff = comparison.result;
  if (diff.contains("error")) return diff;

  std::vector<kit::Json> all_files;
  if (diff.contains("files")) {
    for (const kit::Json& f : diff["files"]) all_files.push_back(f);
  }
  if (query.source_only && !all_files.empty()) all_files = keep_source_files(store_, all_files);

  const auto total_count = static_cast<int64_t>(all_files.size());
  const auto [first, last] = page_bounds(all_files.size(), query.offset, query.limit);
  kit::Json page = kit::Json::array();
  for (size_t i = first; i < last; ++i) page.push_back(std::move(all_files[i]));
  if (query.include_symbols && !page.empty()) {
    // The hunks of the page's files mapped onto the symbols of the target's
    // own copies: a few git runs for the page, then one parse per file.
    std::vector<std::string> paths;
    for (const kit::Json& entry : page) paths.push_back(entry.value("path", std::string()));
    const std::unordered_map<std::string, ChangedText> texts =
        read_changed_text(repo_root, comparison, paths, kChangedTextMaxFileBytes);
    TreeSitterEngine engine;
    for (kit::Json& entry : page) add_changed_symbols(entry, engine, texts);
  }
  const auto shown = static_cast<int64_t>(page.size());
  const bool truncated = query.offset + query.limit < total_count;
  diff["files"] = std::move(page);
  diff["total_count"] = total_count;
  diff["truncated"] = truncated;
  diff["has_more"] = truncated;
  diff["offset"] = query.offset;
  add_pagination_hint(diff, shown);
  return diff;
}

}  // namespace zn
