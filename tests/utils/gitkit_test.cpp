// The git runner, repository and commit lookup, branch-name rules and the
// history queries, against real repositories made in temporary directories.
#include "utils/gitkit.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "kit/log.hpp"
#include "utils/git_fixture.hpp"
#include "utils/process.hpp"
#include "utils/temp_dir.hpp"

namespace zn {
namespace {

using zn::testing::GitRepo;
using zn::testing::ScopedCwd;
using zn::testing::ScopedEnv;
using zn::testing::TempDir;

[[maybe_unused]] auto* const kIsolation = ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

std::vector<std::string> messages_at(const log::ScopedCapture& capture, int level) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == level && r.name == "zelto_norvak.utils.gitkit") out.push_back(r.message);
  return out;
}

// A directory holding only a fake "git" script, put first on PATH.
class FakeGit {
 public:
  explicit FakeGit(const std::string& body) {
    auto script = dir_ / "git";
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
    path_.emplace("PATH", dir_.path().string() + ":/usr/bin:/bin");
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

// ---- runner ------------------------------------------------------------------

TEST(RunGitCommandTest, ReturnsGitsOutputUntrimmedAndLogsFailures) {
  GitRepo repo;
  std::string head = repo.commit("first");
  log::ScopedCapture capture;

  GitResult ok = run_git_command(repo.root(), {"rev-parse", "HEAD"});
  EXPECT_EQ(ok, (GitResult{head + "\n", "", 0}));

  GitResult bad = run_git_command(repo.root(), {"rev-parse", "--verify", "nosuch"});
  EXPECT_EQ(bad.stdout_text, "");
  EXPECT_EQ(bad.stderr_text, "fatal: Needed a single revision\n");
  EXPECT_EQ(bad.returncode, 128);
  EXPECT_EQ(messages_at(capture, log::DEBUG),
            std::vector<std::string>{"git command failed: args=['rev-parse', '--verify', 'nosuch'] rc=128 "
                                     "stderr=fatal: Needed a single revision"});

  // No arguments: the bare program, whatever it says.
  GitResult bare = run_git_command(repo.root(), {});
  EXPECT_EQ(bare.returncode, 1);
  EXPECT_NE(bare.stdout_text.find("usage: git"), std::string::npos);
}

TEST(RunGitCommandTest, MissingGitOrDirectoryIsTheNotFoundResult) {
  GitRepo repo;
  {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    log::ScopedCapture capture;
    EXPECT_EQ(run_git_command(repo.root(), {"status"}), (GitResult{"", "git not found", 1}));
    EXPECT_EQ(messages_at(capture, log::WARNING),
              std::vector<std::string>{"git executable not found while running args=['status']"});
  }
  log::ScopedCapture capture;
  EXPECT_EQ(run_git_command(repo.root() / "missing", {"status"}), (GitResult{"", "git not found", 1}));
  EXPECT_EQ(messages_at(capture, log::WARNING).size(), 1u);
  // A file where the directory should be is an error the caller sees.
  repo.write("plain", "x");
  EXPECT_THROW(run_git_command(repo.root() / "plain", {"status"}), std::system_error);
}

// A repository that ships its own `git` (tracked bin/git, node_modules/.bin/git)
// and a PATH that would reach it: from a relative entry, which a child would
// search after its change to the repository's folder, from an absolute entry
// inside the repository, or through a link outside it. The real git answers
// every time, and the shipped one never runs.
TEST(RunGitCommandTest, AProgramOfTheRepositoryNeverRuns) {
  GitRepo repo;
  const std::string head = repo.commit("first");
  TempDir outside;
  const std::filesystem::path marker = outside / "ran";
  const std::string script = "#!/bin/sh\ntouch '" + marker.string() + "'\necho fake\n";
  for (const char* where : {"bin/git", "node_modules/.bin/git", "git"}) {
    repo.write(where, script);
    ::chmod((repo.root() / where).c_str(), 0755);
  }
  std::filesystem::create_directories(outside / "linked");
  std::filesystem::create_symlink(repo.root() / "bin/git", outside / "linked/git");
  const std::string real = "/usr/bin:/bin";
  const std::string root = repo.root().string();
  const std::string cases[] = {
      "bin:" + real,
      "node_modules/.bin:" + real,
      "./bin:" + real,
      ".:" + real,
      ":" + real,
      real + ":",
      root + "/bin:" + real,
      root + "/node_modules/.bin/:" + real,
      (outside / "linked").string() + ":" + real,
  };
  for (const std::string& value : cases) {
    SCOPED_TRACE(value);
    ScopedEnv path("PATH", value);
    EXPECT_EQ(run_git_command(repo.root(), {"rev-parse", "HEAD"}), (GitResult{head + "\n", "", 0}));
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  // Only the repository's own: git is not found, and nothing runs.
  {
    ScopedEnv path("PATH", "bin:" + root + "/bin");
    EXPECT_EQ(run_git_command(repo.root(), {"status"}), (GitResult{"", "git not found", 1}));
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  // A folder this process serves is passed over from any working folder.
  {
    TempDir elsewhere;
    ScopedEnv path("PATH", root + "/bin:" + real);
    add_served_folder(repo.root());
    EXPECT_EQ(resolve_program("git", &elsewhere.path()), "/usr/bin/git");
    remove_served_folder(repo.root());
    EXPECT_EQ(resolve_program("git", &elsewhere.path()), root + "/bin/git");
    // The root folder as the working folder or a served one rules nothing out.
    ScopedEnv plain("PATH", real);
    add_served_folder("/");
    EXPECT_EQ(resolve_program("git", nullptr), "/usr/bin/git");
    remove_served_folder("/");
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunGitCommandTest, TimeOutKillsGitAndGivesTheTimeOutResult) {
  TempDir work;
  FakeGit fake("echo $$ > \"" + (work / "pid").string() + "\"; echo started; exec sleep 30");
  log::ScopedCapture capture;
  auto start = std::chrono::steady_clock::now();
  GitResult r = run_git_command(work.path(), {"log"}, 0.5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(r, (GitResult{"", "Command timed out", 1}));
  EXPECT_EQ(messages_at(capture, log::WARNING),
            std::vector<std::string>{"git command timed out after 0.5s: args=['log']"});
  std::ifstream in(work / "pid");
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
}

TEST(RunGitCommandTest, EachArgumentIsOneArgumentAndLineEndsBecomeLf) {
  TempDir work;
  FakeGit fake(R"(for a in "$@"; do printf '<%s>\r\n' "$a"; done; printf 'x\ry\r' >&2)");
  GitResult r = run_git_command(work.path(), {"log", "a b", "$(touch pwned)", "x;y", ""});
  EXPECT_EQ(r.stdout_text,
            "<--no-pager>\n<-c>\n<core.fsmonitor=false>\n<-c>\n<core.hooksPath=/dev/null>\n<-c>\n"
            "<protocol.allow=never>\n<-c>\n<submodule.recurse=false>\n<-c>\n<diff.ignoreSubmodules=dirty>\n<-c>\n"
            "<diff.submodule=short>\n<-c>\n<status.submoduleSummary=false>\n"
            "<log>\n<--submodule=short>\n<a b>\n<$(touch pwned)>\n<x;y>\n<>\n");
  EXPECT_EQ(r.stderr_text, "x\ny\n");
  EXPECT_FALSE(std::filesystem::exists(work / "pwned"));
}

TEST(RunGitCommandTest, OutputThatIsNotUtf8Raises) {
  TempDir work;
  FakeGit fake(R"(printf 'caf\351\n')");
  EXPECT_THROW(run_git_command(work.path(), {"log"}), GitOutputDecodeError);
}

// The raw form: the same safety options, git's bytes untouched (no line-end
// folding, no decoding), and standard input fed while the output is read.
TEST(RunGitRawTest, SameOptionsExactBytesAndFedInput) {
  TempDir work;
  FakeGit fake(R"(for a in "$@"; do printf '<%s>\0' "$a"; done; cat; printf 'caf\351\r')");
  std::string input(200000, 'i');  // more than a pipe holds
  CapturedRun r = run_git_raw(work.path(), {"ls-files", "-z", "--stdin"}, 30.0, input);
  EXPECT_EQ(r.returncode, 0);
  using namespace std::string_literals;
  const std::string args =
      "<--no-pager>\0<-c>\0<core.fsmonitor=false>\0<-c>\0<core.hooksPath=/dev/null>\0<-c>\0<protocol.allow=never>\0"
      "<-c>\0<submodule.recurse=false>\0<-c>\0<diff.ignoreSubmodules=dirty>\0<-c>\0<diff.submodule=short>\0"
      "<-c>\0<status.submoduleSummary=false>\0<ls-files>\0<-z>\0<--stdin>\0"s;
  EXPECT_EQ(r.stdout_bytes, args + input + "caf\351\r");

  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  try {
    run_git_raw(work.path(), {"status"});
    ADD_FAILURE() << "no git on PATH must raise";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

// ---- repository and commit ---------------------------------------------------

TEST(FindRepoRootTest, NearestDirectoryWithGitEntry) {
  GitRepo repo;
  repo.write("src/deep/file.txt", "x");
  repo.commit("first");
  {
    ScopedCwd cwd(repo.root() / "src" / "deep");
    EXPECT_EQ(find_repo_root(), repo.root());
  }
  // A linked worktree's ".git" is a file.
  TempDir other;
  auto wt = other.path() / "wt";
  repo.git({"worktree", "add", "-q", wt.string()});
  ASSERT_TRUE(std::filesystem::is_regular_file(wt / ".git"));
  {
    std::filesystem::create_directories(wt / "sub");
    ScopedCwd cwd(wt / "sub");
    EXPECT_EQ(find_repo_root(), wt);
  }
  {
    TempDir outside;
    ScopedCwd cwd(outside.path());
    EXPECT_EQ(find_repo_root(), outside.path());
  }
  {
    ScopedCwd cwd("/");
    EXPECT_EQ(find_repo_root(), std::filesystem::path("/"));
  }
}

TEST(GetHeadCommitTest, ShortFullAndAbsent) {
  GitRepo repo;
  EXPECT_EQ(get_head_commit(repo.root()), std::nullopt);  // no commit yet
  std::string head = repo.commit("first");
  auto full = get_head_commit(repo.root(), false);
  EXPECT_EQ(full, head);
  auto short_name = get_head_commit(repo.root());
  ASSERT_TRUE(short_name.has_value());
  EXPECT_LT(short_name->size(), head.size());
  EXPECT_TRUE(head.starts_with(*short_name));
  TempDir outside;
  EXPECT_EQ(get_head_commit(outside.path()), std::nullopt);
}

// ---- branch names ------------------------------------------------------------

TEST(BranchNameTest, Normalize) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<std::string> out;
  } cases[] = {
      {"main", "main"},
      {"  origin/main \t", "main"},
      {"refs/heads/main", "main"},
      {"refs/remotes/origin/main", "main"},
      {"remotes/origin/feature/x", "feature/x"},
      {"origin/origin/main", "main"},
      {"refs/heads/origin/fix", "fix"},
      {"Origin/main", "Origin/main"},
      {"origin/", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"origin/ x", " x"},  // white space exposed by a removal stays
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_branch_name(c.in), c.out) << (c.in ? *c.in : "<absent>");
}

TEST(BranchNameTest, Sanitize) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"feature/login", "feature__login"},
      {"a\\b", "a__b"},
      {"fix: crash #12", "fix__crash__12"},
      {"caf\u00e9", "caf\u00e9"},
      {"v\u00b2-\u00bd-\u2163", "v\u00b2-\u00bd-\u2163"},  // other digits, fractions, Roman numerals pass
      {"e\u0301", "e_"},                                   // a combining mark does not
      {"", "default"},
      {".", "default"},
      {"..", "default"},
      {"...", "..."},
      {"a b", "a_b"},
      {"a:b", "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_branch_name(c.in), c.out) << c.in;

  EXPECT_EQ(sanitize_branch_name(std::string(150, 'x')), std::string(100, 'x'));
  std::string slashy;
  for (int i = 0; i < 35; ++i) slashy += "a/";
  ASSERT_EQ(slashy.size(), 70u);  // 105 after step 1
  std::string cut = sanitize_branch_name(slashy);
  EXPECT_EQ(cut.size(), 100u);
  EXPECT_EQ(cut.find('/'), std::string::npos);
  // 100 code points, not bytes.
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\u00e9";
  EXPECT_EQ(sanitize_branch_name(wide).size(), 200u);
}

TEST(BranchQueryTest, DisplayBranchDefaultBranchAndExistence) {
  GitRepo repo;
  std::string first = repo.commit("first");
  EXPECT_EQ(resolve_display_branch(repo.root()), "main");
  EXPECT_EQ(get_default_branch(repo.root()), "main");

  repo.git({"update-ref", "refs/remotes/origin/develop", first});
  repo.git({"update-ref", "refs/remotes/origin/release/2.0", first});
  repo.git({"update-ref", "refs/remotes/origin/feature", first});
  repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/develop"});
  EXPECT_EQ(get_default_branch(repo.root()), "develop");
  repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/release/2.0"});
  EXPECT_EQ(get_default_branch(repo.root()), "release/2.0");

  {
    log::ScopedCapture capture;
    EXPECT_TRUE(branch_exists(repo.root(), "main"));
    EXPECT_TRUE(branch_exists(repo.root(), first));
    EXPECT_TRUE(branch_exists(repo.root(), "feature"));  // only as origin/feature: second command
    EXPECT_TRUE(branch_exists(repo.root(), "origin/feature"));
    EXPECT_EQ(messages_at(capture, log::DEBUG).size(), 1u);
  }
  {
    log::ScopedCapture capture;
    EXPECT_FALSE(branch_exists(repo.root(), "origin/missing"));  // no retry
    EXPECT_EQ(messages_at(capture, log::DEBUG).size(), 1u);
    EXPECT_FALSE(branch_exists(repo.root(), "missing"));
    EXPECT_EQ(messages_at(capture, log::DEBUG).size(), 3u);
    EXPECT_FALSE(branch_exists(repo.root(), "--all"));  // refused: git not run
    EXPECT_FALSE(branch_exists(repo.root(), "-h"));
    EXPECT_EQ(messages_at(capture, log::DEBUG).size(), 3u);
  }

  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(resolve_display_branch(repo.root()), std::nullopt);
  TempDir outside;
  EXPECT_EQ(resolve_display_branch(outside.path()), std::nullopt);
}

TEST(BranchQueryTest, DefaultBranchFallbacks) {
  GitRepo only_master;
  only_master.git({"checkout", "-q", "-b", "master"});
  only_master.commit("first");
  EXPECT_EQ(get_default_branch(only_master.root()), "master");

  GitRepo neither;
  neither.git({"checkout", "-q", "-b", "trunk"});
  neither.commit("first");
  EXPECT_EQ(get_default_branch(neither.root()), "main");

  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  log::ScopedCapture capture;
  EXPECT_EQ(get_default_branch(neither.root()), "main");
  EXPECT_EQ(messages_at(capture, log::WARNING).size(), 3u);
}

// The base a comparison takes when none is named: the default branch's names
// first, then whatever is checked out when another branch is compared, and
// nothing when there is nothing: a branch is no base of itself.
TEST(BranchQueryTest, DetectedBaseBranch) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;  // git commands after the first commit on main
    std::optional<std::string> target;            // absent: the checked-out branch
    std::optional<std::string> base;
  };
  const std::vector<Case> cases = {
      {"main", {}, std::nullopt, "main"},
      {"master only", {{"branch", "-m", "main", "master"}}, std::nullopt, "master"},
      {"origin's HEAD first",
       {{"update-ref", "refs/remotes/origin/develop", "HEAD"},
        {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/develop"}},
       std::nullopt,
       "develop"},
      {"the checked-out branch for another branch",
       {{"branch", "-m", "main", "trunk"}, {"branch", "feat"}},
       "feat",
       "trunk"},
      {"the checked-out branch is no base of itself", {{"branch", "-m", "main", "trunk"}}, std::nullopt, std::nullopt},
      {"nor when it is named", {{"branch", "-m", "main", "trunk"}}, "trunk", std::nullopt},
      {"nothing to take", {{"branch", "-m", "main", "trunk"}, {"checkout", "-q", "--detach"}}, "trunk", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    repo.commit("first");
    for (const auto& args : c.setup) repo.git(args);
    EXPECT_EQ(detect_base_branch(repo.root(), c.target), c.base);
  }
  TempDir outside;
  EXPECT_EQ(detect_base_branch(outside.path()), std::nullopt);
}

// ---- time and numstat readers ------------------------------------------------

TEST(TimeSpecTest, Forms) {
  const LocalDateTime now{2024, 3, 10, 12, 0, 0};
  struct Case {
    std::string_view since;
    LocalDateTime start;
  } cases[] = {
      {"7d", {2024, 3, 3, 12, 0, 0}},
      {"24h", {2024, 3, 9, 12, 0, 0}},
      {"30m", {2024, 3, 10, 11, 30, 0}},
      {"2w", {2024, 2, 25, 12, 0, 0}},
      {"10d", {2024, 2, 29, 12, 0, 0}},  // leap day
      {"+3d", {2024, 3, 7, 12, 0, 0}},
      {" 3d", {2024, 3, 7, 12, 0, 0}},
      {"-2d", {2024, 3, 12, 12, 0, 0}},
      {"7D", {2024, 3, 3, 12, 0, 0}},
      {"1.5d", {2024, 3, 3, 12, 0, 0}},
      {"d", {2024, 3, 3, 12, 0, 0}},
      {"abc", {2024, 3, 3, 12, 0, 0}},
      {"", {2024, 3, 3, 12, 0, 0}},
      {"2024-13-01", {2024, 3, 3, 12, 0, 0}},
      {"2024-03-01", {2024, 3, 1, 0, 0, 0}},
      {"2024-03-01T09:30:00", {2024, 3, 1, 9, 30, 0}},
      {"2024-03-01 09:30", {2024, 3, 1, 9, 30, 0}},
      {"2024-03-01T09:30:00.250", {2024, 3, 1, 9, 30, 0}},
      {"2024-03-01T09:30:00+05:00", {2024, 3, 1, 9, 30, 0}},
      {"2024-03-01T09:30:00Z", {2024, 3, 1, 9, 30, 0}},
      {"20240301T0930", {2024, 3, 1, 9, 30, 0}},
      {"20240301T093000.5-0200", {2024, 3, 1, 9, 30, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_time_spec(c.since, now), c.start) << c.since;
  EXPECT_EQ(parse_time_spec("2024-03-01", now).text(), "2024-03-01 00:00:00");
  EXPECT_THROW(parse_time_spec("99999999d", now), std::overflow_error);
  EXPECT_THROW(parse_time_spec("-99999999d", now), std::overflow_error);
  // A count wider than 64 bits is still a count: far out of range, not unreadable.
  EXPECT_THROW(parse_time_spec("99999999999999999999d", now), std::overflow_error);
  EXPECT_THROW(parse_time_spec("-99999999999999999999w", now), std::overflow_error);
  EXPECT_THROW(parse_time_spec(" 1_000_000_000_000_000_000_000m", now), std::overflow_error);
}

// What can be read as a period, without the 7-day fallback.
TEST(TimeSpecTest, ReadWithoutFallback) {
  const LocalDateTime now{2024, 3, 10, 12, 0, 0};
  struct Case {
    std::string_view since;
    std::optional<LocalDateTime> start;
  } cases[] = {
      {"7d", LocalDateTime{2024, 3, 3, 12, 0, 0}},
      {"2w", LocalDateTime{2024, 2, 25, 12, 0, 0}},
      {"2024-03-01", LocalDateTime{2024, 3, 1, 0, 0, 0}},
      {"--all", std::nullopt},
      {"abc", std::nullopt},
      {"7D", std::nullopt},
      {"1.5d", std::nullopt},
      {"", std::nullopt},
      {"2024-13-01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_time_spec(c.since, now), c.start) << c.since;
  EXPECT_THROW(read_time_spec("99999999d", now), std::overflow_error);
}

TEST(NumstatTest, Lines) {
  struct Case {
    std::string_view line;
    std::optional<NumstatTriple> triple;
  } cases[] = {
      {"3\t1\tsrc/a.py", NumstatTriple{3, 1, "src/a.py"}},
      {"-\t-\timg.png", NumstatTriple{0, 0, "img.png"}},
      {"3\t1", std::nullopt},
      {"", std::nullopt},
      // "-z" output: the path is everything after the second tab, its own tabs included.
      {"1\t2\ta\tb", NumstatTriple{1, 2, "a\tb"}},
      {"0\t0\t", NumstatTriple{0, 0, ""}},  // a rename's record: its two paths follow
      {"0\t0\told => new", NumstatTriple{0, 0, "old => new"}},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_numstat_line(c.line), c.triple) << c.line;
  EXPECT_THROW(_parse_numstat_line("x\t1\ta"), std::invalid_argument);
}

// ---- history queries ---------------------------------------------------------

TEST(RecentCommitsTest, CommitsWithFilesNewestFirst) {
  GitRepo repo;
  repo.write("old.py", "x\n");
  repo.commit("ancient", GitRepo::days_ago(40));
  repo.write("a.py", "a\n");
  repo.write("b.py", "b\nb\nb\n");
  int64_t t1 = GitRepo::days_ago(3);
  std::string c1 = repo.commit("add a and b", t1, "Bea Builder", "bea@example.com");
  repo.write("a.py", "a\nmore\n");
  int64_t t2 = GitRepo::days_ago(2);
  std::string c2 = repo.commit("fix: a | b pipes", t2);
  repo.git({"mv", "b.py", "c.py"});
  std::string c3 = repo.commit("rename b", GitRepo::days_ago(1));

  kit::Json commits = get_recent_commits(repo.root());
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(commits[0]["hash"], c3);
  // A rename is listed under the name the commit gave the file, the old one beside it.
  EXPECT_EQ(commits[0]["files"], kit::Json::parse(R"([{"path": "c.py", "old_path": "b.py", "change_type": "R100"}])"));
  EXPECT_EQ(commits[1]["hash"], c2);
  EXPECT_EQ(commits[1]["message"], "fix: a | b pipes");  // a "|" no longer loses the record
  EXPECT_EQ(commits[1]["files"], kit::Json::parse(R"([{"path": "a.py", "change_type": "M"}])"));
  const kit::Json& first = commits[2];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "author", "email", "timestamp", "message", "files"}));
  EXPECT_EQ(first["hash"], c1);
  EXPECT_EQ(first["author"], "Bea Builder");
  EXPECT_EQ(first["email"], "bea@example.com");
  EXPECT_EQ(first["timestamp"], t1);
  EXPECT_EQ(first["message"], "add a and b");
  EXPECT_EQ(first["files"], kit::Json::parse(R"([{"path": "a.py", "change_type": "A"},
                                                 {"path": "b.py", "change_type": "A"}])"));

  EXPECT_EQ(get_recent_commits(repo.root(), "7d", std::nullopt, 1).size(), 1u);
  EXPECT_EQ(get_recent_commits(repo.root(), "60d").size(), 4u);
  EXPECT_EQ(get_recent_commits(repo.root(), "7d", "main").size(), 3u);
  EXPECT_EQ(get_recent_commits(repo.root(), "7d", "").size(), 3u);  // empty branch: HEAD
  EXPECT_EQ(get_recent_commits(repo.root(), "-2d").size(), 0u);     // a start in the future

  log::ScopedCapture capture;
  EXPECT_EQ(get_recent_commits(repo.root(), "7d", "--all"), kit::Json::array());
  EXPECT_TRUE(messages_at(capture, log::DEBUG).empty());  // refused before git
  EXPECT_EQ(get_recent_commits(repo.root(), "7d", "nosuch"), kit::Json::array());
  auto debug = messages_at(capture, log::DEBUG);
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_TRUE(debug[1].starts_with("get_recent_commits: git log failed rc=128 stderr=fatal: ")) << debug[1];
}

// A history query that git cannot answer says why, in git's words; the
// plain forms still answer with nothing.
TEST(HistoryQueryTest, FailuresCarryGitsReason) {
  GitRepo repo;
  repo.write("a.py", "a\n");
  repo.commit("one", GitRepo::days_ago(2));
  GitRepo filtered;
  filtered.write("a.py", "a\n");
  filtered.commit("one", GitRepo::days_ago(2));
  // A filter whose name holds "=" cannot be overridden: git is not run.
  filtered.git({"config", "filter.a=b.clean", "cat"});
  TempDir plain;
  struct Case {
    const char* name;
    std::filesystem::path root;
    std::optional<std::string_view> branch;
    std::string error_start;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"missing branch", repo.root(), "nosuch", "git log failed (exit status 128): fatal: ", "nosuch"},
      {"refused branch", repo.root(), "--all", "Invalid branch '--all'", "cannot begin with '-'"},
      {"config git may not run", filtered.root(), std::nullopt,
       "git log failed (exit status 128): fatal: not running git", "'filter.a=b.clean' (rename or remove it"},
      {"no repository", plain.path(), std::nullopt,
       "git log failed (exit status 128): fatal: ", "not a git repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GitQuery commits = query_recent_commits(c.root, "7d", c.branch);
    EXPECT_EQ(commits.records, kit::Json::array());
    ASSERT_TRUE(commits.error);
    EXPECT_TRUE(commits.error->starts_with(c.error_start)) << *commits.error;
    EXPECT_NE(commits.error->find(c.error_part), std::string::npos) << *commits.error;
    EXPECT_EQ(get_recent_commits(c.root, "7d", c.branch), kit::Json::array());
    // One log, and the shared-out form whose first command is a walk.
    for (size_t workers : {1, 4}) {
      const GitQuery churn = query_file_change_counts(c.root, "30d", c.branch, workers);
      EXPECT_EQ(churn.records, kit::Json::object());
      ASSERT_TRUE(churn.error) << workers;
      EXPECT_NE(churn.error->find(c.error_part), std::string::npos) << *churn.error;
      EXPECT_EQ(get_file_change_counts(c.root, "30d", c.branch, workers), kit::Json::object());
    }
  }
  // An answer, even an empty one, carries no error.
  EXPECT_FALSE(query_recent_commits(repo.root(), "7d").error);
  EXPECT_EQ(query_recent_commits(repo.root(), "7d").records.size(), 1u);
  const GitQuery quiet = query_file_change_counts(repo.root(), "1h");
  EXPECT_FALSE(quiet.error);
  EXPECT_EQ(quiet.records, kit::Json::object());
}

TEST(RecentCommitsTest, EmptySubjectStillMakesARecord) {
  GitRepo repo;
  repo.write("a.py", "a\n");
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "--allow-empty-message", "-m", ""});
  kit::Json commits = get_recent_commits(repo.root());
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0]["message"], "");
  EXPECT_EQ(commits[0]["files"], kit::Json::parse(R"([{"path": "a.py", "change_type": "A"}])"));
}

TEST(FileChangeCountsTest, ChurnPerPathWithoutBinaries) {
  GitRepo repo;
  repo.write("a.py", "1\n");
  repo.write("img.bin", std::string("\0\1\2", 3));
  repo.commit("one", GitRepo::days_ago(5));
  repo.write("a.py", "1\n2\n");
  repo.write("b.py", "x\ny\n");
  repo.write("img.bin", std::string("\0\3\4", 3));
  repo.commit("two", GitRepo::days_ago(4));
  repo.write("a.py", "2\n3\n");
  repo.commit("three", GitRepo::days_ago(3));

  kit::Json churn = get_file_change_counts(repo.root());
  EXPECT_EQ(churn, kit::Json::parse(R"({"a.py": {"commits": 3, "additions": 3, "deletions": 1},
                                        "b.py": {"commits": 1, "additions": 2, "deletions": 0}})"));
  // Order of first appearance in git's output (newest commit first).
  EXPECT_EQ(churn.begin().key(), "a.py");
  EXPECT_EQ(get_file_change_counts(repo.root(), "30d", "-x"), kit::Json::object());
  EXPECT_EQ(get_file_change_counts(repo.root(), "30d", "nosuch"), kit::Json::object());
  GitRepo empty_period;
  empty_period.commit("old", GitRepo::days_ago(100));
  EXPECT_EQ(get_file_change_counts(empty_period.root()), kit::Json::object());
}

// The churn read by parallel logs of slices of the window must be the churn
// of one log, figures and order alike, whatever the history's shape.
TEST(FileChangeCountsTest, SharedOutLogsGiveTheChurnOfOneLog) {
  struct Case {
    const char* name;
    void (*build)(const GitRepo&);
  };
  // Many paths in nested directories, some with glob characters, spaces or
  // non-ASCII names (quoted by git), so that path slices are cut.
  const auto tree = [](const GitRepo& repo, const std::string& top, int files, const std::string& body) {
    for (int i = 0; i < files; ++i) {
      const std::string dir = top + "/d" + std::to_string(i % 7) + (i % 3 ? "/sub" : "");
      repo.write(dir + "/f" + std::to_string(i) + ".py", body + std::to_string(i) + "\n");
    }
    repo.write(top + "/we*ird [x].py", body + "1\n2\n");
    repo.write(top + "/caf\xc3\xa9 name.py", body + "\n");
    repo.write(top + "/blob.bin", std::string("\0\1\2", 3) + body);
  };
  const Case cases[] = {
      {"one large first commit", [](const GitRepo& repo) { (void)repo; }},
      {"renames beside additions",
       [](const GitRepo& repo) {
         // Big enough to be cut, were renames not kept together with their sources.
         repo.git({"mv", "src/d1/sub/f1.py", "a_moved.py"});
         for (int i = 0; i < 150; ++i) repo.write("added/n" + std::to_string(i) + ".py", "a\nb\n");
         repo.commit("rename", GitRepo::days_ago(2));
       }},
      {"large change of existing files only",
       [](const GitRepo& repo) {
         for (int i = 0; i < 120; i += 2) {
           const std::string dir = "src/d" + std::to_string(i % 7) + (i % 3 ? "/sub" : "");
           repo.write(dir + "/f" + std::to_string(i) + ".py", "changed\n" + std::to_string(i) + "\nmore\n");
         }
         repo.git({"rm", "-q", "src/d3/f3.py"});
         repo.commit("edit many", GitRepo::days_ago(2));
       }},
      {"a merge and many small commits",
       [](const GitRepo& repo) {
         repo.git({"checkout", "-q", "-b", "side"});
         repo.write("side.py", "s\n");
         repo.commit("side", GitRepo::days_ago(3));
         repo.git({"checkout", "-q", "main"});
         // More commits than are listed one by one: the window is cut by commits.
         for (int i = 0; i < 40; ++i) {
           repo.write("src/d0/f" + std::to_string(i % 3 * 21) + ".py", std::to_string(i) + "\n");
           repo.git({"commit", "-q", "-a", "-m", "small"}, GitRepo::days_ago(2.5 - i * 0.01));
         }
         repo.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"}, GitRepo::days_ago(1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    tree(repo, "src", 120, "v");
    tree(repo, "lib/deep/er", 40, "w");
    repo.commit("first", GitRepo::days_ago(4));
    c.build(repo);
    const kit::Json one = get_file_change_counts(repo.root(), "30d", std::nullopt, 1);
    ASSERT_GT(one.size(), 150u);
    for (size_t workers : {2, 3, 8}) {
      const kit::Json shared = get_file_change_counts(repo.root(), "30d", std::nullopt, workers);
      EXPECT_EQ(shared.dump(), one.dump()) << workers << " workers";
    }
    EXPECT_EQ(get_file_change_counts(repo.root(), "30d", "main", 4).dump(),
              get_file_change_counts(repo.root(), "30d", "main", 1).dump());
  }
}

TEST(AuthorsTest, ByCommitCount) {
  GitRepo repo;
  repo.commit("a1", GitRepo::days_ago(3), "Ann Author", "ann@example.com");
  repo.commit("b1", GitRepo::days_ago(2), "Bob Builder", "bob@example.com");
  repo.commit("b2", GitRepo::days_ago(1), "Bob Builder", "bob@example.com");
  EXPECT_EQ(get_authors_for_period(repo.root()),
            kit::Json::parse(R"([{"name": "Bob Builder", "email": "bob@example.com", "commits": 2},
                                 {"name": "Ann Author", "email": "ann@example.com", "commits": 1}])"));
  GitRepo empty;
  EXPECT_EQ(get_authors_for_period(empty.root()), kit::Json::array());  // no HEAD yet
}

class BranchDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.write("base.py", "1\n");
    base_ = repo_.commit("base", GitRepo::days_ago(5));
    repo_.git({"checkout", "-q", "-b", "feature"});
    repo_.write("new.py", "a\nb\n");
    repo_.commit("f1", GitRepo::days_ago(4));
    repo_.write("base.py", "2\n");
    repo_.commit("f2", GitRepo::days_ago(3));
  }
  GitRepo repo_;
  std::string base_;
};

TEST_F(BranchDiffTest, ComparisonOfTargetAgainstBase) {
  kit::Json expected = kit::Json::parse(R"({"base_branch": "main", "head_branch": "feature", "files_changed": 2,
      "commit_count": 2, "files": [{"path": "base.py", "additions": 1, "deletions": 1, "status": "modified"},
                                   {"path": "new.py", "additions": 2, "deletions": 0, "status": "added"}]})");
  EXPECT_EQ(get_branch_diff(repo_.root(), "main", "feature"), expected);
  // Absent names: the default branch against the checked-out branch.
  EXPECT_EQ(get_branch_diff(repo_.root()), expected);
}

// The counts are of one side, as the diff's files are: the target's changes
// since the merge base. A target behind its base (an ancestor of it) has
// neither files nor commits; diverged branches count the target's commits.
TEST_F(BranchDiffTest, CountsAreOfTheTargetSideAlone) {
  repo_.git({"checkout", "-q", "main"});
  repo_.write("main_only.py", "m\n");
  repo_.commit("m1", GitRepo::days_ago(2));
  repo_.git({"branch", "behind", base_});
  struct Case {
    const char* base;
    const char* target;
    int64_t files;
    int64_t commits;
  };
  const Case cases[] = {
      {"main", "behind", 0, 0},   // the target an ancestor of the base
      {"main", "feature", 2, 2},  // diverged: the feature's own two
      {"feature", "main", 1, 1},  // diverged the other way: main's one
      {"behind", "main", 1, 1},   // the base an ancestor: the target's one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + "..." + c.target);
    const kit::Json diff = get_branch_diff(repo_.root(), c.base, c.target);
    EXPECT_EQ(diff["files_changed"], c.files) << diff.dump();
    EXPECT_EQ(diff["commit_count"], c.commits) << diff.dump();
  }
}

TEST_F(BranchDiffTest, SameBranchAndErrors) {
  EXPECT_EQ(get_branch_diff(repo_.root(), "ghost", "ghost"),
            kit::Json::parse(R"({"base_branch": "ghost", "head_branch": "ghost", "files_changed": 0,
                                 "commit_count": 0, "files": [], "note": "Already on base branch"})"));
  kit::Json base_missing = {
      {"error", "Base branch 'nosuch' not found. Leave base_branch empty to auto-detect the default branch."}};
  EXPECT_EQ(get_branch_diff(repo_.root(), "nosuch", "feature"), base_missing);
  EXPECT_EQ(get_branch_diff(repo_.root(), "--output=x", "feature"),
            (kit::Json{{"error",
                        "Base branch '--output=x' not found. Leave base_branch empty to auto-detect the "
                        "default branch."}}));
  EXPECT_EQ(
      get_branch_diff(repo_.root(), "main", "-p"),
      (kit::Json{{"error", "Target branch '-p' not found. Leave target_branch empty to use the current branch."}}));
  EXPECT_FALSE(std::filesystem::exists(repo_.root() / "x"));

  // The parameter the caller knows the target by is the one named.
  EXPECT_EQ(
      get_branch_diff(repo_.root(), "main", "nosuch", "head_branch"),
      (kit::Json{{"error", "Target branch 'nosuch' not found. Leave head_branch empty to use the current branch."}}));

  repo_.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(
      get_branch_diff(repo_.root(), "main"),
      (kit::Json{
          {"error", "No current branch to compare: HEAD is detached. Name the branch to compare in target_branch."}}));
  // Nothing to take as the base either: no default branch, no branch checked out.
  repo_.git({"branch", "-m", "main", "trunk"});
  EXPECT_EQ(get_branch_diff(repo_.root(), std::nullopt, "feature"),
            (kit::Json{{"error",
                        "No base branch given and none detected: tried origin/HEAD, 'main' and 'master' and found "
                        "none of them, and no branch is checked out. Name the branch to compare against in "
                        "base_branch; the other branches here: 'trunk'."}}));

  // Outside a repository git's reason is given.
  TempDir outside;
  const std::string outside_error = get_branch_diff(outside.path(), "main")["error"];
  EXPECT_TRUE(
      outside_error.starts_with("Could not get current branch: git branch --show-current failed (exit status "
                                "128): fatal: not a git repository"))
      << outside_error;
}

// A blank name is no name: the default branch and the current branch are
// detected for it, whatever the default branch is called.
TEST_F(BranchDiffTest, BlankNamesAreDetected) {
  const kit::Json expected = get_branch_diff(repo_.root(), "main", "feature");
  for (const char* blank : {"", "  "}) {
    SCOPED_TRACE(std::string("'") + blank + "'");
    EXPECT_EQ(get_branch_diff(repo_.root(), std::string_view(blank), std::nullopt), expected);
    EXPECT_EQ(get_branch_diff(repo_.root(), std::nullopt, std::string_view(blank)), expected);
  }
  repo_.git({"branch", "-m", "main", "master"});
  kit::Json on_master = expected;
  on_master["base_branch"] = "master";
  EXPECT_EQ(get_branch_diff(repo_.root()), on_master);
  EXPECT_EQ(get_branch_diff(repo_.root(), ""), on_master);
  // Neither main nor master: the checked-out branch is no base of itself, so
  // the answer says what was tried and asks for the base; another branch is
  // compared with the checked-out one.
  repo_.git({"branch", "-m", "master", "trunk"});
  EXPECT_EQ(get_branch_diff(repo_.root()),
            (kit::Json{{"error",
                        "No base branch given and none detected: tried origin/HEAD, 'main' and 'master' and found "
                        "none of them, and the checked-out branch is the one compared. Name the branch to compare "
                        "against in base_branch; the other branches here: 'trunk'."}}));
  EXPECT_EQ(get_branch_diff(repo_.root(), "", "trunk")["base_branch"], "feature");
  kit::Json on_trunk = expected;
  on_trunk["base_branch"] = "trunk";
  EXPECT_EQ(get_branch_diff(repo_.root(), "trunk"), on_trunk);
}

TEST_F(BranchDiffTest, RemoteOnlyBaseRetriesWithOriginAndCountsTheSameRange) {
  repo_.git({"update-ref", "refs/remotes/origin/stable", base_});
  log::ScopedCapture capture;
  kit::Json diff = get_branch_diff(repo_.root(), "stable", "feature");
  EXPECT_EQ(diff["base_branch"], "stable");
  EXPECT_EQ(diff["files_changed"], 2);
  EXPECT_EQ(diff["commit_count"], 2);
  bool retried = false;
  for (const auto& m : messages_at(capture, log::DEBUG))
    retried |= m.starts_with("get_branch_diff: diff stable...feature failed rc=128 stderr=") &&
               m.ends_with("; retrying origin/ prefix");
  EXPECT_TRUE(retried);
}

TEST_F(BranchDiffTest, RemoteOnlyTargetFailsWithGitsMessage) {
  std::string tip = repo_.git({"rev-parse", "feature"});
  repo_.git({"update-ref", "refs/remotes/origin/topic", tip.substr(0, 40)});
  log::ScopedCapture capture;
  kit::Json diff = get_branch_diff(repo_.root(), "main", "topic");
  ASSERT_TRUE(diff.contains("error"));
  EXPECT_EQ(diff.size(), 1u);
  std::string text = diff["error"];
  EXPECT_TRUE(text.starts_with("fatal: ")) << text;
  EXPECT_TRUE(text.ends_with("\n"));  // untrimmed
  auto warnings = messages_at(capture, log::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("get_branch_diff: diff failed for base=main head=topic rc=128 stderr=fatal: "));
}

// A comparison git cannot make says why in git's words, and is logged; a
// name is "not found" only where git answers.
TEST_F(BranchDiffTest, FailuresNameTheirCause) {
  GitRepo filtered;
  filtered.write("a.py", "a\n");
  filtered.commit("one", GitRepo::days_ago(2));
  filtered.git({"checkout", "-q", "-b", "feature"});
  filtered.write("b.py", "b\n");
  filtered.commit("two", GitRepo::days_ago(1));
  // A filter whose name holds "=" cannot be overridden: git is not run.
  filtered.git({"config", "filter.a=b.clean", "cat"});
  TempDir plain;
  const std::string refused_key = "'filter.a=b.clean' (rename or remove it in the repository's git config)";
  struct Case {
    const char* name;
    std::filesystem::path root;
    std::optional<std::string_view> base;
    std::optional<std::string_view> head;
    std::string error_start;
    std::string error_part;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"config git may not run, both named", filtered.root(), "main", "feature",
       "Could not compare branches: git rev-parse failed (exit status 128): fatal: not running git: ", refused_key,
       true},
      {"config git may not run, base detected", filtered.root(), std::nullopt, "feature",
       "Could not compare branches: git rev-parse failed (exit status 128): fatal: not running git: ", refused_key,
       true},
      {"config git may not run, target current", filtered.root(), "main", std::nullopt,
       "Could not get current branch: git branch --show-current failed (exit status 128): fatal: not running git: ",
       refused_key, true},
      {"no repository, both named", plain.path(), "main", "feature",
       "Could not compare branches: git rev-parse failed (exit status 128): fatal: ", "not a git repository", true},
      {"no repository, base detected", plain.path(), std::nullopt, "feature",
       "Could not compare branches: git rev-parse failed (exit status 128): fatal: ", "not a git repository", true},
      {"missing base where git answers", repo_.root(), "nosuch", "feature",
       "Base branch 'nosuch' not found. Leave base_branch empty", "auto-detect", false},
      {"missing target where git answers", repo_.root(), "main", "nosuch",
       "Target branch 'nosuch' not found. Leave target_branch empty", "current branch", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    const kit::Json diff = get_branch_diff(c.root, c.base, c.head);
    ASSERT_EQ(diff.size(), 1u) << diff.dump();
    const std::string error = diff.value("error", "");
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_EQ(!messages_at(capture, log::WARNING).empty(), c.logged);
  }
}

// A count git cannot make is no count of 0: the comparison fails with git's
// reason (here a git that answers everything but the count).
TEST_F(BranchDiffTest, AFailedCountIsAnError) {
  const std::optional<std::string> real_git = find_on_search_path("git");
  ASSERT_TRUE(real_git);
  FakeGit fake(R"(for a; do [ "$a" = rev-list ] && { echo "fatal: cannot count" >&2; exit 128; }; done; exec ')" +
               *real_git + R"(' "$@")");
  log::ScopedCapture capture;
  EXPECT_EQ(get_branch_diff(repo_.root(), "main", "feature"),
            (kit::Json{{"error",
                        "Could not count the commits between 'main' and 'feature': git rev-list failed (exit status "
                        "128): fatal: cannot count"}}));
  const auto warnings = messages_at(capture, log::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "get_branch_diff: rev-list count failed for base=main head=feature rc=128 stderr=fatal: cannot count");
}

// ---- names git would quote -------------------------------------------------------

TEST(UnquoteGitPathTest, Forms) {
  struct Case {
    std::string_view text;
    std::string name;
  } cases[] = {
      {"plain.py", "plain.py"},
      {" lead.py", " lead.py"},
      {R"("ok_\342\202\254.py")", "ok_\xe2\x82\xac.py"},
      {R"("new\nline.py")", "new\nline.py"},
      {R"("tab\tname.py")", "tab\tname.py"},
      {R"("quo\"te.py")", "quo\"te.py"},
      {R"("back\\slash.py")", "back\\slash.py"},
      {R"("\a\b\f\r\v")", "\a\b\f\r\v"},
      {R"("b/\001x")", "b/\x01x"},
      {R"("")", ""},
      {R"(")", R"(")"},          // no closing quote: no quoted name
      {R"("a\9")", "a9"},        // not an escape git writes: the character itself
      {R"("tail\")", "tail\\"},  // a lone backslash at the end stays
  };
  for (const auto& c : cases) EXPECT_EQ(unquote_git_path(c.text), c.name) << c.text;
}

// Names that git's text output quotes (non-ASCII, a line break, a tab, a
// quote, a backslash) or that a reader might trim (a leading space) come out
// of every query exactly as the files are named.
class QuotedNamesTest : public ::testing::Test {
 protected:
  static std::vector<std::string> names() {
    return {"ok_\xe2\x82\xac.py", "new\nline.py", "tab\tname.py", "quo\"te.py", "back\\slash.py", " lead.py"};
  }
  void SetUp() override {
    repo_.write("base.py", "x\n");
    repo_.commit("base", GitRepo::days_ago(5));
    repo_.git({"checkout", "-q", "-b", "feature"});
    for (const std::string& name : names()) repo_.write("pkg/" + name, "def f():\n    return 1\n");
    repo_.commit("add", GitRepo::days_ago(4));
    for (const std::string& name : names()) repo_.write("pkg/" + name, "def f():\n    return 2\n");
    repo_.commit("change", GitRepo::days_ago(3));
  }
  static std::vector<std::string> expected() {
    std::vector<std::string> out;
    for (const std::string& name : names()) out.push_back("pkg/" + name);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  GitRepo repo_;
};

TEST_F(QuotedNamesTest, EveryQueryGivesTheNamesAsTheyAre) {
  std::vector<std::string> listed;
  const kit::Json commits = get_recent_commits(repo_.root());
  for (const kit::Json& file : commits[0]["files"]) listed.push_back(file["path"]);
  EXPECT_EQ(sorted(listed), expected());
  for (size_t workers : {1, 4}) {
    std::vector<std::string> churned;
    const kit::Json churn = get_file_change_counts(repo_.root(), "30d", std::nullopt, workers);
    for (const auto& [path, stats] : churn.items()) {
      churned.push_back(path);
      if (path != "base.py") {
        EXPECT_EQ(stats["commits"], 2) << path;
      }
    }
    churned.erase(std::remove(churned.begin(), churned.end(), "base.py"), churned.end());
    EXPECT_EQ(sorted(churned), expected()) << workers << " workers";
  }
  const BranchComparison compared = compare_branches(repo_.root(), "main", "feature");
  std::vector<std::string> diffed;
  for (const kit::Json& file : compared.result["files"]) diffed.push_back(file["path"]);
  EXPECT_EQ(sorted(diffed), expected()) << compared.result.dump();
  EXPECT_EQ(compared.result["files_changed"], names().size());
  for (const std::string& path : expected()) {
    ASSERT_TRUE(compared.paths.count(path)) << path;
    EXPECT_EQ(compared.paths.at(path).status, "added");
  }
  // Their changed lines and the target's copies are read under the same names.
  repo_.git({"checkout", "-q", "-b", "later"});
  for (const std::string& name : names()) repo_.write("pkg/" + name, "def f():\n    return 3\n");
  repo_.commit("again", GitRepo::days_ago(2));
  const BranchComparison later = compare_branches(repo_.root(), "feature", "later");
  const auto texts = read_changed_text(repo_.root(), later, expected(), 1 << 20);
  for (const std::string& path : expected()) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(texts.count(path));
    const ChangedText& text = texts.at(path);
    EXPECT_FALSE(text.unread) << *text.unread;
    EXPECT_EQ(text.content, "def f():\n    return 3\n");
    EXPECT_EQ(text.hunks, (std::vector<std::pair<int64_t, int64_t>>{{2, 1}}));
  }
}

// A renamed file is one entry under its new name, the old one beside it,
// also when either name is one git quotes.
TEST_F(QuotedNamesTest, RenamesGiveTheNewNameAndTheOldOne) {
  repo_.git({"mv", "pkg/ok_\xe2\x82\xac.py", "pkg/moved \"\xe2\x82\xac\".py"});
  repo_.commit("move", GitRepo::days_ago(1));
  const kit::Json commits = get_recent_commits(repo_.root());
  const kit::Json files = commits[0]["files"];
  ASSERT_EQ(files.size(), 1u) << files.dump();
  EXPECT_EQ(files[0]["path"], "pkg/moved \"\xe2\x82\xac\".py");
  EXPECT_EQ(files[0]["old_path"], "pkg/ok_\xe2\x82\xac.py");
  EXPECT_TRUE(files[0]["change_type"].get<std::string>().starts_with("R"));
  // A quoted name with a space ends its patch header with a tab after the quote.
  repo_.write("pkg/moved \"\xe2\x82\xac\".py", "def f():\n    return 2\n# edited\n");
  repo_.commit("edit the moved file", GitRepo::days_ago(1));
  const BranchComparison spaced = compare_branches(repo_.root(), "feature~1", "feature");
  const auto spaced_texts = read_changed_text(repo_.root(), spaced, {"pkg/moved \"\xe2\x82\xac\".py"}, 1 << 20);
  EXPECT_EQ(spaced_texts.at("pkg/moved \"\xe2\x82\xac\".py").hunks, (std::vector<std::pair<int64_t, int64_t>>{{3, 1}}));

  repo_.git({"checkout", "-q", "-b", "moved", "HEAD~1"});
  repo_.git({"mv", "pkg/tab\tname.py", "pkg/tab\tname2.py"});
  repo_.write("pkg/tab\tname2.py", "def f():\n    return 2\n# moved\n");
  repo_.commit("move and change", GitRepo::days_ago(1));
  const BranchComparison compared = compare_branches(repo_.root(), "feature", "moved");
  ASSERT_EQ(compared.result["files"].size(), 1u) << compared.result.dump();
  const kit::Json& file = compared.result["files"][0];
  EXPECT_EQ(file["path"], "pkg/tab\tname2.py");
  EXPECT_EQ(file["old_path"], "pkg/tab\tname.py");
  EXPECT_EQ(file["status"], "renamed");
  EXPECT_EQ(file["additions"], 1);
  const auto texts = read_changed_text(repo_.root(), compared, {"pkg/tab\tname2.py"}, 1 << 20);
  EXPECT_EQ(texts.at("pkg/tab\tname2.py").hunks, (std::vector<std::pair<int64_t, int64_t>>{{3, 1}}));
}

// A name that is no UTF-8 keeps its bytes (the index holds them so), and no
// query fails on it.
TEST(QuotedNamesBytesTest, ANameThatIsNotUtf8KeepsItsBytes) {
  GitRepo repo;
  repo.commit("base", GitRepo::days_ago(3));
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.write("bad\xff.py", "def f():\n    return 1\n");
  repo.commit("add", GitRepo::days_ago(2));
  const kit::Json commits = get_recent_commits(repo.root());
  EXPECT_EQ(commits[0]["files"][0]["path"].get<std::string>(), "bad\xff.py");
  EXPECT_TRUE(get_file_change_counts(repo.root(), "30d", std::nullopt, 1).contains("bad\xff.py"));
  const BranchComparison compared = compare_branches(repo.root(), "main", "feature");
  EXPECT_EQ(compared.result["files"][0]["path"].get<std::string>(), "bad\xff.py");
  const auto texts = read_changed_text(repo.root(), compared, {"bad\xff.py"}, 1 << 20);
  EXPECT_EQ(texts.at("bad\xff.py").hunks, (std::vector<std::pair<int64_t, int64_t>>{{1, 2}}));
}

// What read_changed_text reads of each kind of change: the target's side of
// every hunk (a removal as a count of 0 after its line) and both sides'
// copies, the whole of an added file, a deleted file's last copy alone,
// nothing of a file too large or a link.
TEST(ChangedTextTest, HunksAndCopiesOfTheTarget) {
  GitRepo repo;
  std::string body;
  for (int i = 1; i <= 20; ++i) body += "line " + std::to_string(i) + "\n";
  repo.write("edit.py", body);
  repo.write("gone.py", "x\n");
  repo.write("twin_a.py", "same\n");
  repo.write("big.py", "small\n");
  repo.commit("base", GitRepo::days_ago(3));
  repo.git({"checkout", "-q", "-b", "feature"});
  std::string edited;
  for (int i = 1; i <= 20; ++i) {
    if (i == 3) edited += "changed 3\n";                  // a change of line 3
    if (i == 8) continue;                                 // a removal after line 7 (of the target)
    if (i == 12) edited += "++ b/looks like a header\n";  // an added line that reads "+++ b/..." in a patch
    edited += i == 3 ? "" : "line " + std::to_string(i) + "\n";
  }
  repo.write("edit.py", edited);
  repo.write("added.py", "a\nb\nc");  // no final line break: three lines
  repo.write("twin_a.py", "same again\n");
  repo.write("twin_b.py", "same again\n");
  repo.write("big.py", std::string(2000, 'x') + "\n");
  std::filesystem::remove(repo.root() / "gone.py");
  std::filesystem::create_symlink("edit.py", repo.root() / "link.py");
  repo.commit("change", GitRepo::days_ago(2));

  const BranchComparison compared = compare_branches(repo.root(), "main", "feature");
  ASSERT_FALSE(compared.result.contains("error")) << compared.result.dump();
  const std::vector<std::string> paths = {"edit.py", "added.py", "twin_a.py", "twin_b.py",
                                          "big.py",  "gone.py",  "link.py",   "not-changed.py"};
  const auto texts = read_changed_text(repo.root(), compared, paths, 1000);
  using Hunks = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(texts.at("edit.py").hunks, (Hunks{{3, 1}, {7, 0}, {11, 1}}));
  EXPECT_EQ(texts.at("edit.py").content, edited);
  EXPECT_EQ(texts.at("edit.py").base_content, body);
  EXPECT_EQ(texts.at("added.py").hunks, (Hunks{{1, 3}}));
  EXPECT_EQ(texts.at("added.py").content, "a\nb\nc");
  EXPECT_FALSE(texts.at("added.py").base_content);
  EXPECT_EQ(texts.at("twin_a.py").base_content, "same\n");
  EXPECT_EQ(texts.at("twin_a.py").content, "same again\n");
  EXPECT_EQ(texts.at("twin_b.py").content, "same again\n");
  EXPECT_EQ(texts.at("big.py").unread, "the file is larger than 1000 bytes");
  EXPECT_FALSE(texts.at("big.py").content);
  EXPECT_FALSE(texts.at("big.py").base_content);
  // A deleted file: the base's copy, nothing of the target's.
  EXPECT_FALSE(texts.at("gone.py").content);
  EXPECT_EQ(texts.at("gone.py").base_content, "x\n");
  EXPECT_EQ(texts.at("gone.py").hunks, Hunks{});
  EXPECT_FALSE(texts.at("gone.py").unread);
  // No text on either side: a link (new), a path the range did not change.
  EXPECT_FALSE(texts.count("link.py"));
  EXPECT_FALSE(texts.count("not-changed.py"));
}

// Copies of files at revisions, in the order asked: any name (a line break,
// bytes that are not UTF-8), at a branch or before a commit; nothing for a
// path or a revision git does not know, a folder, or a copy too large.
TEST(ReadFilesAtTest, CopiesAtRevisionsInTheOrderAsked) {
  GitRepo repo;
  repo.write("a.py", "first\n");
  repo.write("line\nbreak.py", "broken\n");
  repo.write("bad\xff.py", "bytes\n");
  repo.write("dir/big.py", std::string(100, 'x'));
  const std::string first = repo.commit("first", GitRepo::days_ago(2));
  repo.write("a.py", "second\n");
  std::filesystem::remove(repo.root() / "line\nbreak.py");
  repo.commit("second", GitRepo::days_ago(1));
  const std::vector<FileAtRevision> wanted = {
      {"HEAD", "a.py"},          {first, "a.py"},        {"HEAD^", "line\nbreak.py"}, {"HEAD", "line\nbreak.py"},
      {"main", "bad\xff.py"},   {"HEAD", "dir"},        {"HEAD", "dir/big.py"},      {"no-such-branch", "a.py"},
      {"HEAD", "missing.py"},
  };
  const std::vector<std::optional<std::string>> expected = {
      "second\n", "first\n", "broken\n", std::nullopt, "bytes\n", std::nullopt, std::nullopt, std::nullopt,
      std::nullopt};
  EXPECT_EQ(read_files_at(repo.root(), wanted, 50), expected);
  EXPECT_EQ(read_files_at(repo.root(), {{"HEAD", "dir/big.py"}}, 100), (std::vector<std::optional<std::string>>{
                                                                            std::string(100, 'x')}));
  EXPECT_TRUE(read_files_at(repo.root(), {}, 100).empty());
}

// A status shows what is checked out: a branch (also one without commits),
// or git's words for a detached HEAD with its commit; nothing outside git.
TEST(DescribeCheckoutTest, BranchOrDetachedCommit) {
  GitRepo repo;
  EXPECT_EQ(describe_checkout(repo.root()), "main");  // before the first commit
  repo.commit("first");
  repo.git({"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(describe_checkout(repo.root()), "feature/x");
  repo.git({"checkout", "-q", "--detach"});
  const std::string short_head = get_head_commit(repo.root()).value();
  EXPECT_EQ(describe_checkout(repo.root()), "(HEAD detached at " + short_head + ")");
  TempDir outside;
  EXPECT_EQ(describe_checkout(outside.path()), std::nullopt);
  std::ofstream(outside.path() / "file") << "x";
  EXPECT_EQ(describe_checkout(outside.path() / "file"), std::nullopt);
}

}  // namespace
}  // namespace zn
