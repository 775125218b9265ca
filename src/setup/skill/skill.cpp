// Skill rendering, directory selection, installation and status (see
// skill.hpp).
//
// Directory selection ranks every selection of candidate directories by
// (duplicates, native rank, size, the selection itself) and takes the least:
// an agent that would see a skill twice costs most, then an agent served by
// a compatibility root instead of its own, then each extra directory. The
// selection itself as the last term leaves no ties, so the result does not
// depend on the order of the search. Up to 12 candidates every selection is
// scored (at most 4095); above that a greedy pass gives each agent its own
// root unless one of its roots is already chosen.
#include "setup/skill/skill.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "exceptions/exceptions.hpp"
#include "kit/beneath.hpp"
#include "kit/paths.hpp"
#include "kit/regex.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "kit/version.hpp"
#include "setup/agent_table.hpp"

namespace fs = std::filesystem;

namespace zn::setup {

namespace {

constexpr std::string_view kPlaceholder = "{version}";
// The version reader looks only at the start of a file: the front matter.
constexpr size_t kVersionScanChars = 2000;

std::mutex& version_override_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::string>& version_override() {
  static std::optional<std::string> value;
  return value;
}

const kit::Regex& version_re() {
  static const kit::Regex re = kit::Regex::compile(R"(^version:\s*([0-9][\w.\-]*)\s*$)", kit::kMultiline);
  return re;
}

// Where a skill file lies, split into the directory trusted as it is and the
// part below it that is walked without following links.
struct SkillFile {
  fs::path base;
  fs::path rel;
};

SkillFile skill_file(std::string_view scope, const std::optional<fs::path>& project_root, std::string_view skill_name,
                     std::string_view skills_dir) {
  const fs::path base = _scope_base(scope, project_root);
  const fs::path name_rel = fs::path(std::string(skill_name)) / "SKILL.md";
  if (scope == "user") return {base / std::string(skills_dir), name_rel};
  return {base, fs::path(std::string(skills_dir)) / name_rel};
}

std::vector<std::string> unique_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& key : keys)
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  return out;
}

const std::vector<std::string>* roots_of(const AgentRoots& agent_roots, std::string_view key) {
  for (const auto& [k, roots] : agent_roots)
    if (k == key) return &roots;
  return nullptr;
}

std::vector<std::string> all_candidates(const AgentRoots& agent_roots) {
  std::set<std::string> unique;
  for (const auto& [key, roots] : agent_roots) unique.insert(roots.begin(), roots.end());
  return {unique.begin(), unique.end()};
}

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

bool skill_file_present(std::string_view scope, const std::optional<fs::path>& project_root,
                        std::string_view skill_name, std::string_view skills_dir) {
  try {
    const SkillFile file = skill_file(scope, project_root, skill_name, skills_dir);
    return kit::entry_kind_beneath(file.base, file.rel) == kit::EntryKind::kRegular;
  } catch (const std::system_error&) {
    return false;  // existence that cannot be established counts as absent
  }
}

// Every agent of the table with its roots for `scope`: who reads a
// directory, whatever this call was asked for.
AgentRoots table_roots(std::string_view scope) {
  std::vector<std::string> everyone;
  for (const AgentConfig& record : AGENT_CONFIG()) everyone.push_back(record.key);
  return _agent_roots(everyone, scope);
}

}  // namespace

// ---- templates -----------------------------------------------------------------

const std::string_view* skill_template(std::string_view skill_name) {
  for (const auto& [name, text] : SKILL_TEMPLATES())
    if (name == skill_name) return &text;
  return nullptr;
}

std::string render_skill_md(std::string_view version, std::string_view skill_name) {
  const std::string_view* text = skill_template(skill_name);
  if (text == nullptr) throw std::out_of_range("unknown skill: '" + std::string(skill_name) + "'");
  std::string out(*text);
  const size_t at = out.find(kPlaceholder);
  out.replace(at, kPlaceholder.size(), version);
  return out;
}

std::string render_skill_md_current(std::string_view skill_name) {
  return render_skill_md(_running_version(), skill_name);
}

std::string _running_version() {
  std::lock_guard<std::mutex> lock(version_override_mutex());
  return version_override() ? *version_override() : std::string(kVersion);
}

void set_package_version_for_testing(std::optional<std::string> version) {
  std::lock_guard<std::mutex> lock(version_override_mutex());
  version_override() = std::move(version);
}

// ---- directory selection -------------------------------------------------------

std::vector<std::string> skill_capable_agents() {
  std::vector<std::string> out;
  for (const AgentConfig& record : AGENT_CONFIG())
    if (!record.skills_project_roots.empty()) out.push_back(record.key);
  return out;
}

AgentRoots _agent_roots(const std::vector<std::string>& agent_keys, std::string_view scope) {
  AgentRoots out;
  for (const std::string& key : unique_keys(agent_keys)) {
    const AgentConfig* record = get_agent_config(key);
    if (record == nullptr) continue;
    const std::vector<std::string>& roots = scope == "user" ? record->skills_user_roots : record->skills_project_roots;
    if (!roots.empty()) out.emplace_back(key, roots);
  }
  return out;
}

std::optional<_Score> _score(const std::vector<std::string>& selection, const AgentRoots& agent_roots) {
  _Score score;
  for (const auto& [key, roots] : agent_roots) {
    size_t hits = 0;
    std::optional<size_t> first;
    for (size_t i = 0; i < roots.size(); ++i) {
      if (!contains(selection, roots[i])) continue;
      ++hits;
      if (!first) first = i;
    }
    if (hits == 0) return std::nullopt;
    score.duplicates += hits - 1;
    score.native_rank += *first;
  }
  score.size = selection.size();
  score.selection = selection;
  return score;
}

std::vector<std::string> _resolve_from_roots(const AgentRoots& agent_roots, const std::vector<std::string>& kept) {
  if (agent_roots.empty()) return {};
  const std::vector<std::string> candidates = all_candidates(agent_roots);
  std::vector<std::string> forced;
  for (const std::string& dir : kept)
    if (contains(candidates, dir) && !contains(forced, dir)) forced.push_back(dir);
  if (candidates.size() > _EXHAUSTIVE_SEARCH_LIMIT) {
    std::vector<std::string> chosen = forced;
    for (const auto& [key, roots] : agent_roots) {
      const bool served = std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return contains(chosen, r); });
      if (!served) chosen.push_back(roots.front());
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
  }
  std::optional<_Score> best;
  const size_t n = candidates.size();
  for (size_t mask = 1; mask < (size_t{1} << n); ++mask) {
    std::vector<std::string> selection;
    for (size_t i = 0; i < n; ++i)
      if (mask & (size_t{1} << i)) selection.push_back(candidates[i]);
    if (!std::all_of(forced.begin(), forced.end(), [&](const std::string& dir) { return contains(selection, dir); }))
      continue;
    std::optional<_Score> score = _score(selection, agent_roots);
    if (score && (!best || *score < *best)) best = std::move(score);
  }
  // The full set always scores, so a best selection exists.
  return best->selection;
}

std::vector<std::string> resolve_skill_dirs(const std::vector<std::string>& agent_keys, std::string_view scope) {
  return _resolve_from_roots(_agent_roots(agent_keys, scope));
}

SkillDirPlan skill_dir_plan(const std::vector<std::string>& agent_keys, std::string_view scope) {
  return _plan_keeping(_agent_roots(agent_keys, scope), {});
}

SkillDirPlan _plan_keeping(const AgentRoots& agent_roots, const std::vector<std::string>& kept) {
  SkillDirPlan plan;
  for (const std::string& dir : _resolve_from_roots(agent_roots, kept))
    plan.emplace_back(dir, _reading_agents(dir, agent_roots));
  return plan;
}

SkillDirPlan skill_install_plan(const std::vector<std::string>& agent_keys, std::string_view scope,
                                const std::optional<fs::path>& project_root) {
  const AgentRoots agent_roots = _agent_roots(agent_keys, scope);
  // A directory that holds one of the skills already is read by its agents
  // whatever is installed elsewhere: the plan keeps it (and brings it up to
  // date) rather than add another directory that shows them the skill twice.
  std::vector<std::string> present;
  for (const std::string& dir : all_candidates(agent_roots)) {
    // Only a file of ours (it carries a version line) counts: one of the
    // user's own of the same name is no reason to write there.
    for (const auto& [name, text] : SKILL_TEMPLATES()) {
      if (!_installed_version(scope, project_root, name, dir)) continue;
      present.push_back(dir);
      break;
    }
  }
  // A directory whose every reader (any agent of the table) also reads
  // another kept one only adds a second copy: it is not kept (and the
  // install retires the copy). One at a time, so that of two directories
  // each the other's spare, one stays.
  const AgentRoots all_roots = table_roots(scope);
  for (bool dropped = true; dropped;) {
    dropped = false;
    for (auto dir = present.begin(); dir != present.end() && !dropped; ++dir) {
      const std::vector<std::string> readers = _reading_agents(*dir, all_roots);
      dropped = !readers.empty() && std::all_of(readers.begin(), readers.end(), [&](const std::string& agent) {
        const std::vector<std::string>* roots = roots_of(all_roots, agent);
        return std::any_of(roots->begin(), roots->end(),
                           [&](const std::string& r) { return r != *dir && contains(present, r); });
      });
      if (dropped) present.erase(dir);
    }
  }
  // Kept directories that would show an agent a skill twice (copies in both
  // of Cursor's directories, say) are not all kept: the largest set of them
  // that shows every agent each skill once is, and the install then retires
  // the copies left outside the plan.
  if (present.size() <= _EXHAUSTIVE_SEARCH_LIMIT) {
    std::optional<std::vector<std::string>> best;
    for (size_t mask = (size_t{1} << present.size()); mask-- > 0;) {
      std::vector<std::string> kept;
      for (size_t i = 0; i < present.size(); ++i)
        if (mask & (size_t{1} << i)) kept.push_back(present[i]);
      if (best && kept.size() <= best->size()) continue;
      const std::optional<_Score> score = _score(_resolve_from_roots(agent_roots, kept), agent_roots);
      if (score && score->duplicates == 0) best = std::move(kept);
    }
    if (best) present = std::move(*best);
  }
  return _plan_keeping(agent_roots, present);
}

// ---- installation ----------------------------------------------------------------

const std::vector<std::string>& DEFAULT_AGENTS() {
  static const std::vector<std::string> agents = {"claude"};
  return agents;
}

fs::path _scope_base(std::string_view scope, const std::optional<fs::path>& project_root) {
  if (scope == "user") return kit::home_directory();
  if (scope == "project") return project_root ? *project_root : fs::current_path();
  throw std::invalid_argument("unknown skill scope: '" + std::string(scope) + "' (use 'user' or 'project')");
}

fs::path skill_target_path(std::string_view scope, const std::optional<fs::path>& project_root,
                           std::string_view skill_name, std::string_view skills_dir) {
  return _scope_base(scope, project_root) / std::string(skills_dir) / std::string(skill_name) / "SKILL.md";
}

std::optional<std::string> _version_in_text(std::string_view text) {
  const std::string head = kit::cp_prefix(text, kVersionScanChars);
  const std::optional<kit::RegexMatch> match = version_re().search(head);
  if (!match) return std::nullopt;
  return match->group(1);
}

namespace {

// The installed copy's text: absent when there is none, or it is a link, or
// cannot be read as a regular file of a sane size.
std::optional<std::string> installed_skill_text(std::string_view scope, const std::optional<fs::path>& project_root,
                                                std::string_view skill_name, std::string_view skills_dir) {
  return kit::with_unusable_file(
      [&]() -> std::optional<std::string> {
        const SkillFile file = skill_file(scope, project_root, skill_name, skills_dir);
        return kit::read_text_beneath(file.base, file.rel, kMaxSkillFileBytes, true);
      },
      [](const std::exception&) -> std::optional<std::string> { return std::nullopt; });
}

// Where `text` first differs from `ours`, in words: the line, what it holds
// and what this program writes there (each cut to a readable length).
std::string first_difference(std::string_view text, std::string_view ours) {
  auto lines_of = [](std::string_view t) {
    std::vector<std::string> lines = kit::split(t, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the final line end
    return lines;
  };
  const std::vector<std::string> theirs_lines = lines_of(text);
  const std::vector<std::string> our_lines = lines_of(ours);
  auto shown = [](const std::string& line) { return kit::repr_str(kit::cp_prefix(line, 80)); };
  const size_t n = std::max(theirs_lines.size(), our_lines.size());
  for (size_t i = 0; i < n; ++i) {
    const bool have_theirs = i < theirs_lines.size(), have_ours = i < our_lines.size();
    if (have_theirs && have_ours && theirs_lines[i] == our_lines[i]) continue;
    if (!have_ours)
      return fmt::format("line {} holds {}, past the end of the file this program writes", i + 1,
                         shown(theirs_lines[i]));
    if (!have_theirs) return fmt::format("it ends at line {}, where this program writes {}", i, shown(our_lines[i]));
    return fmt::format("line {} holds {} where this program writes {}", i + 1, shown(theirs_lines[i]),
                       shown(our_lines[i]));
  }
  return "its text differs";
}

}  // namespace

std::optional<std::string> _installed_version(std::string_view scope, const std::optional<fs::path>& project_root,
                                              std::string_view skill_name, std::string_view skills_dir) {
  const std::optional<std::string> text = installed_skill_text(scope, project_root, skill_name, skills_dir);
  if (!text) return std::nullopt;
  return _version_in_text(*text);
}

std::vector<unsigned long long> _version_tuple(std::string_view v) {
  std::vector<unsigned long long> key;
  for (const std::string& piece : kit::split(v, ".")) {
    unsigned long long n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      // Saturates instead of wrapping: an absurd piece still orders high.
      n = n > (~0ULL - 9) / 10 ? ~0ULL : n * 10 + static_cast<unsigned>(c - '0');
    }
    key.push_back(n);
  }
  return key;
}

SkillResult install_skill(std::string_view scope, const std::optional<fs::path>& project_root,
                          const InstallOptions& options) {
  const std::string path = skill_target_path(scope, project_root, options.skill_name, options.skills_dir).string();
  const std::string running = _running_version();
  auto result = [&](bool success, std::string message, bool installed = false) {
    return SkillResult{success, std::string(scope), path, std::move(message), installed, options.agents};
  };

  const std::optional<std::string> existing =
      installed_skill_text(scope, project_root, options.skill_name, options.skills_dir);
  const std::optional<std::string> installed = existing ? _version_in_text(*existing) : std::nullopt;
  if (installed && !options.force && _version_tuple(*installed) >= _version_tuple(running)) {
    // Up to date only when it is the very file this program writes for that
    // version: a file of the repository's own that claims a version (and
    // says what it likes) is no copy of ours, and is never vouched for.
    const std::string ours = render_skill_md(*installed, options.skill_name);
    if (*existing == ours) return result(true, "already up to date (v" + *installed + ")");
    return result(false, "foreign: not the file this program writes (it claims v" + *installed + "; " +
                             first_difference(*existing, ours) +
                             "); left as it is: remove it, or replace it with zelto-norvak skill install --force");
  }
  const std::string action = installed ? "update v" + *installed + " -> v" + running : "install v" + running;
  if (options.dry_run) return result(true, "would " + action + " (dry run)");

  // Rendered before anything is created, so a bad name leaves no directory.
  const std::string text = render_skill_md(running, options.skill_name);
  try {
    const SkillFile file = skill_file(scope, project_root, options.skill_name, options.skills_dir);
    kit::BeneathWriteOptions write;
    write.atomic.mode = 0644;
    write.atomic.temp_prefix = ".SKILL.md.";
    kit::atomic_write_beneath(file.base, file.rel, text, write);
  } catch (const std::system_error& e) {
    return result(false, std::string("failed: ") + e.what());
  }
  return result(true, installed ? "updated to v" + running : "installed v" + running, true);
}

namespace {

// The copies of the skills that an earlier install (for other agents) left
// in a directory outside `plan`, where every agent that reads that
// directory now finds the same skill in one of the plan's directories too:
// each such agent would read the skill twice. A copy is removed only when
// it is exactly what this program writes for the version it is stamped
// with; a copy changed since (or written by a program with other texts) is
// left, and said. `holding` is, per skill, the plan's directories where the
// skill now stands (or, in a dry run, would).
std::vector<SkillResult> retire_duplicates(std::string_view scope, const std::optional<fs::path>& project_root,
                                           const SkillDirPlan& plan,
                                           const std::map<std::string, std::vector<std::string>>& holding,
                                           bool dry_run) {
  const AgentRoots all_roots = table_roots(scope);
  std::vector<std::string> chosen;
  for (const auto& [dir, served] : plan) chosen.push_back(dir);
  std::vector<SkillResult> out;
  for (const std::string& dir : all_candidates(all_roots)) {
    if (contains(chosen, dir)) continue;
    const std::vector<std::string> readers = _reading_agents(dir, all_roots);
    for (const auto& [name, text] : SKILL_TEMPLATES()) {
      const auto held = holding.find(std::string(name));
      if (held == holding.end()) continue;
      // The directory where each reader finds the skill besides this one.
      std::vector<std::string> also;
      for (const std::string& agent : readers) {
        const std::vector<std::string>* roots = roots_of(all_roots, agent);
        auto found = std::find_if(roots->begin(), roots->end(), [&](const auto& r) { return contains(held->second, r); });
        if (found == roots->end()) {
          also.clear();
          break;
        }
        if (!contains(also, *found)) also.push_back(*found);
      }
      if (also.empty()) continue;
      const SkillFile file = skill_file(scope, project_root, name, dir);
      const std::optional<std::string> copy = kit::with_unusable_file(
          [&]() -> std::optional<std::string> {
            return kit::read_text_beneath(file.base, file.rel, kMaxSkillFileBytes, true);
          },
          [](const std::exception&) -> std::optional<std::string> { return std::nullopt; });
      // No file, a link, or one without our version line: nothing of ours.
      const std::optional<std::string> version = copy ? _version_in_text(*copy) : std::nullopt;
      if (!version) continue;
      const std::string path = skill_target_path(scope, project_root, name, dir).string();
      const std::string why = kit::join(readers, ", ") + " also read" + (readers.size() == 1 ? "s" : "") +
                              " the skill in " + kit::join(also, ", ");
      auto result = [&](bool success, std::string message) {
        return SkillResult{success, std::string(scope), path, std::move(message), false, readers};
      };
      if (*copy != render_skill_md(*version, name)) {
        out.push_back(result(true, "left as it is (changed since it was installed): " + why +
                                       "; remove it so that the skill is read once"));
      } else if (dry_run) {
        out.push_back(result(true, "would remove this earlier copy (dry run): " + why));
      } else {
        try {
          kit::remove_file_beneath(file.base, file.rel);
          kit::remove_empty_dir_beneath(file.base, file.rel.parent_path());
          out.push_back(result(true, "removed this earlier copy: " + why));
        } catch (const std::system_error& e) {
          out.push_back(result(false, std::string("failed to remove this earlier copy: ") + e.what()));
        }
      }
    }
  }
  return out;
}

}  // namespace

std::vector<SkillResult> install_skills(std::string_view scope, const std::optional<fs::path>& project_root,
                                        const InstallSkillsOptions& options) {
  std::vector<SkillResult> results;
  const SkillDirPlan plan = skill_install_plan(options.agents, scope, project_root);
  std::map<std::string, std::vector<std::string>> holding;
  for (const auto& [dir, served] : plan) {
    for (const auto& [name, text] : SKILL_TEMPLATES()) {
      InstallOptions one;
      one.force = options.force;
      one.dry_run = options.dry_run;
      one.skill_name = name;
      one.skills_dir = dir;
      one.agents = served;
      results.push_back(install_skill(scope, project_root, one));
      if (results.back().success) holding[std::string(name)].push_back(dir);
    }
  }
  for (SkillResult& r : retire_duplicates(scope, project_root, plan, holding, options.dry_run))
    results.push_back(std::move(r));
  return results;
}

// ---- status and shadowing -------------------------------------------------------

std::vector<std::string> _reading_agents(std::string_view skills_dir, const AgentRoots& agent_roots) {
  std::vector<std::string> out;
  for (const auto& [key, roots] : agent_roots)
    if (contains(roots, skills_dir)) out.push_back(key);
  return out;
}

std::vector<SkillResult> skill_status(const std::optional<fs::path>& project_root,
                                      const std::vector<std::string>& agents) {
  const std::string running = _running_version();
  std::vector<SkillResult> out;
  for (const std::string_view scope : {std::string_view("user"), std::string_view("project")}) {
    const AgentRoots agent_roots = _agent_roots(agents, scope);
    std::vector<std::string> targets;
    for (const auto& [dir, served] : skill_install_plan(agents, scope, project_root)) targets.push_back(dir);
    for (const std::string& dir : all_candidates(agent_roots)) {
      for (const auto& [name, text] : SKILL_TEMPLATES()) {
        const std::optional<std::string> existing = installed_skill_text(scope, project_root, name, dir);
        const std::optional<std::string> version = existing ? _version_in_text(*existing) : std::nullopt;
        if (!version && !contains(targets, dir)) continue;
        std::string message = "not installed";
        if (version) {
          message = "v" + *version;
          if (_version_tuple(*version) < _version_tuple(running)) {
            message += " (update available: v" + running + ")";
          } else if (const std::string ours = render_skill_md(*version, name); *existing != ours) {
            // A version claimed by a file that is no copy of ours is never vouched for.
            message += " (foreign: not the file this program writes; " + first_difference(*existing, ours) + ")";
          }
        }
        out.push_back(SkillResult{true, std::string(scope), skill_target_path(scope, project_root, name, dir).string(),
                                  message, false, _reading_agents(dir, agent_roots)});
      }
    }
  }
  return out;
}

std::vector<std::string> shadowed_skills(const std::optional<fs::path>& project_root,
                                         const std::vector<std::string>& agents) {
  const std::vector<std::string> keys = unique_keys(agents);
  const AgentRoots user_roots = _agent_roots(keys, "user");
  const AgentRoots project_roots = _agent_roots(keys, "project");
  auto installed = [&](std::string_view agent, std::string_view scope, std::string_view skill_name) {
    const std::vector<std::string>* roots = roots_of(scope == "user" ? user_roots : project_roots, agent);
    if (roots == nullptr) return false;
    for (const std::string& dir : *roots)
      if (skill_file_present(scope, project_root, skill_name, dir)) return true;
    return false;
  };
  std::vector<std::string> out;
  for (const auto& [name, text] : SKILL_TEMPLATES()) {
    for (const std::string& key : keys) {
      if (installed(key, "user", name) && installed(key, "project", name)) {
        out.emplace_back(name);
        break;
      }
    }
  }
  return out;
}

}  // namespace zn::setup
