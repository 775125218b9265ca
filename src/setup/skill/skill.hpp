// Agent skills: the three embedded SKILL.md templates and their rendering,
// the choice of skills directories in which every requested agent finds each
// skill once, installation, and the status and shadowing reports.
//
// Where skills are written:
//  - at "project" scope below the project root, every component below the
//    root (the skills root included: a cloned repository can plant links
//    there) is reached without following links;
//  - at "user" scope the home directory and the skills root within it are
//    the user's own and may be links (dotfile managers link ~/.claude); the
//    skill's directory and its SKILL.md below the root are not followed.
// A SKILL.md that is a link is neither read nor replaced. Every write is
// atomic, so a half-written file can never read back as up to date.
//
// Synchronous; meant for the single thread of the command-line process.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zn::setup {

// ---- templates -----------------------------------------------------------------

inline constexpr std::string_view SKILL_DIR_NAME = "norvak";
inline constexpr std::string_view MAP_SKILL_DIR_NAME = "norvak-map";
inline constexpr std::string_view WIKI_SKILL_DIR_NAME = "norvak-wiki";

// The skills in installation order: name and template text (one "{version}"
// placeholder, no other brace).
const std::vector<std::pair<std::string_view, std::string_view>>& SKILL_TEMPLATES();
// The template of `skill_name`, or null.
const std::string_view* skill_template(std::string_view skill_name);

// The template with its placeholder replaced by `version` verbatim. Raises
// std::out_of_range for a name that is not a skill.
std::string render_skill_md(std::string_view version, std::string_view skill_name = SKILL_DIR_NAME);
// The same with the running package version.
std::string render_skill_md_current(std::string_view skill_name = SKILL_DIR_NAME);

// The running package version that skills are stamped with and compared to.
std::string _running_version();
// Test-only: makes _running_version return `version` (absent restores the
// package version).
void set_package_version_for_testing(std::optional<std::string> version);

// ---- directory selection -------------------------------------------------------

// Agent key -> its roots for one scope, in first-requested order; only known
// agents with at least one root.
using AgentRoots = std::vector<std::pair<std::string, std::vector<std::string>>>;

// (duplicates, native rank, number of directories, the selection): lower wins.
struct _Score {
  size_t duplicates = 0;
  size_t native_rank = 0;
  size_t size = 0;
  std::vector<std::string> selection;
  auto operator<=>(const _Score&) const = default;
};

inline constexpr size_t _EXHAUSTIVE_SEARCH_LIMIT = 12;

// Agents whose project skills roots are non-empty, in table order.
std::vector<std::string> skill_capable_agents();
// `scope` "user" selects the home roots; any other value the project roots.
AgentRoots _agent_roots(const std::vector<std::string>& agent_keys, std::string_view scope);
// Absent when the selection leaves some agent without a root.
std::optional<_Score> _score(const std::vector<std::string>& selection, const AgentRoots& agent_roots);
// The best selection for these roots that holds every directory of `kept`
// among them, ascending.
std::vector<std::string> _resolve_from_roots(const AgentRoots& agent_roots, const std::vector<std::string>& kept = {});
std::vector<std::string> resolve_skill_dirs(const std::vector<std::string>& agent_keys,
                                            std::string_view scope = "project");
// Chosen directory -> the requested agents that read it, in choice order.
using SkillDirPlan = std::vector<std::pair<std::string, std::vector<std::string>>>;
SkillDirPlan skill_dir_plan(const std::vector<std::string>& agent_keys, std::string_view scope = "project");
SkillDirPlan _plan_keeping(const AgentRoots& agent_roots, const std::vector<std::string>& kept);
// The plan of an installation, after what is on disk: the directories of the
// requested agents that already hold one of the skills (an earlier install
// for another agent that reads them) stay chosen, and only what still lacks
// a directory gets one. So `init --ai cursor-agent` after `--ai claude`
// uses .claude/skills, which Cursor reads, instead of adding .cursor/skills.
SkillDirPlan skill_install_plan(const std::vector<std::string>& agent_keys, std::string_view scope,
                                const std::optional<std::filesystem::path>& project_root);

// ---- installation ----------------------------------------------------------------

struct SkillResult {
  bool success = false;
  std::string scope;
  std::string path;
  std::string message;
  bool installed = false;
  std::vector<std::string> agents;
  bool operator==(const SkillResult&) const = default;
};

const std::vector<std::string>& DEFAULT_AGENTS();
inline constexpr std::string_view kDefaultSkillsDir = ".claude/skills";
// Skill files are a few kilobytes; a larger one is treated as unreadable.
inline constexpr size_t kMaxSkillFileBytes = 1024 * 1024;

// The base directory of a scope: the home directory for "user"; the project
// root (the working directory when none) for "project". Raises
// std::invalid_argument "unknown skill scope: 'X' (use 'user' or 'project')".
std::filesystem::path _scope_base(std::string_view scope, const std::optional<std::filesystem::path>& project_root);

std::filesystem::path skill_target_path(std::string_view scope,
                                        const std::optional<std::filesystem::path>& project_root = std::nullopt,
                                        std::string_view skill_name = SKILL_DIR_NAME,
                                        std::string_view skills_dir = kDefaultSkillsDir);

// The stamped version of an installed skill file, or absent (missing,
// unreadable, a link, not UTF-8, no version line in its first 2000
// characters).
std::optional<std::string> _installed_version(std::string_view scope,
                                              const std::optional<std::filesystem::path>& project_root,
                                              std::string_view skill_name, std::string_view skills_dir);
// The same for text already read.
std::optional<std::string> _version_in_text(std::string_view text);

// Dot-separated pieces, each the number of its leading digits (0 without).
std::vector<unsigned long long> _version_tuple(std::string_view v);

struct InstallOptions {
  bool force = false;
  bool dry_run = false;
  std::string_view skill_name = SKILL_DIR_NAME;
  std::string_view skills_dir = kDefaultSkillsDir;
  std::vector<std::string> agents;
};

SkillResult install_skill(std::string_view scope = "user",
                          const std::optional<std::filesystem::path>& project_root = std::nullopt,
                          const InstallOptions& options = {});
struct InstallSkillsOptions {
  std::vector<std::string> agents = DEFAULT_AGENTS();
  bool force = false;
  bool dry_run = false;
};

std::vector<SkillResult> install_skills(std::string_view scope = "user",
                                        const std::optional<std::filesystem::path>& project_root = std::nullopt,
                                        const InstallSkillsOptions& options = {});

// ---- status and shadowing -------------------------------------------------------

// Requested agents, in roots order, whose roots contain `skills_dir`.
std::vector<std::string> _reading_agents(std::string_view skills_dir, const AgentRoots& agent_roots);

std::vector<SkillResult> skill_status(const std::optional<std::filesystem::path>& project_root = std::nullopt,
                                      const std::vector<std::string>& agents = DEFAULT_AGENTS());

std::vector<std::string> shadowed_skills(const std::optional<std::filesystem::path>& project_root = std::nullopt,
                                         const std::vector<std::string>& agents = DEFAULT_AGENTS());

}  // namespace zn::setup
