// The per-branch index store on real directories: names, listing, retention
// by age, count and quota, and bootstrap copies.
#include "monitors/headwatch/branchstore.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "kit/files.hpp"
#include "kit/log.hpp"
#include "monitors/monitors_fixture.hpp"
#include "utils/temp_dir.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

constexpr int64_t kGiB = 1024LL * 1024 * 1024;

// `t` moved by `delta` seconds on the wall clock (naive arithmetic, as the
// store's own: a change of daylight saving time in between does not count).
DateTime shifted(const DateTime& t, int64_t delta) {
  using namespace std::chrono;
  const sys_seconds at =
      sys_days(year{t.year} / month{static_cast<unsigned>(t.month)} / day{static_cast<unsigned>(t.day)}) +
      hours(t.hour) + minutes(t.minute) + seconds(t.second) + seconds(delta);
  const sys_days date = floor<days>(at);
  const year_month_day ymd(date);
  const hh_mm_ss hms(at - date);
  DateTime out;
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  out.hour = static_cast<int>(hms.hours().count());
  out.minute = static_cast<int>(hms.minutes().count());
  out.second = static_cast<int>(hms.seconds().count());
  out.microsecond = t.microsecond;
  return out;
}

DateTime days_ago(double days) { return shifted(DateTime::now_local(), -static_cast<int64_t>(days * 86400)); }

class StoreTest : public ::testing::Test {
 protected:
  BranchIndexStore store(int64_t max_branches = 10, int64_t max_age_days = 30, int64_t quota = 2 * kGiB) {
    return BranchIndexStore(tmp_.path() / "data", max_branches, max_age_days, quota, [this] { return current_; });
  }
  fs::path branches() const { return tmp_.path() / "data" / "branches"; }
  // A stored index for the sanitised `name`, of `size` bytes (sparse).
  fs::path add_index(const std::string& name, int64_t size = 10) {
    const fs::path db = branches() / name / "index.db";
    write_file(db, "");
    fs::resize_file(db, static_cast<uintmax_t>(size));
    write_file(branches() / name / "index.db-wal", "w");
    return db;
  }
  std::set<std::string> stored(const BranchIndexStore& s) const {
    std::set<std::string> out;
    for (const auto& b : s.list_branch_indexes()) out.insert(b.name);
    return out;
  }

  testing::TempDir tmp_;
  std::optional<std::string> current_;
};

TEST_F(StoreTest, SanitisedNames) {
  const std::string long_name(150, 'x');
  const struct {
    std::string branch;
    std::string safe;
  } cases[] = {
      {"feature/login", "feature__login"},
      {"fix #12", "fix__12"},
      {"release/1.2", "release__1.2"},
      {"a\\b", "a__b"},
      {"a/b", "a__b"},  // shares a directory with a__b
      {".", "_"},
      {"..", "__"},
      {"...", "..."},
      {"../../etc", "..__..__etc"},
      {"tab\there", "tab_here"},
      {"ünïcødé/名前", "ünïcødé__名前"},
      {long_name, std::string(100, 'x')},
      {"x" + std::string(99, 'y') + "/z", "x" + std::string(99, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(BranchIndexStore::_sanitize_branch_name(c.branch), c.safe) << c.branch;
}

TEST_F(StoreTest, DatabasePaths) {
  const BranchIndexStore s = store();
  const fs::path base = tmp_.path() / "data" / "branches";
  EXPECT_EQ(s.get_branch_db_path("feature/login"), base / "feature__login" / "index.db");
  EXPECT_EQ(s.get_branch_db_path(), base / "main" / "index.db");  // no branch at all
  current_ = "develop";
  EXPECT_EQ(s.get_branch_db_path(), base / "develop" / "index.db");
  EXPECT_EQ(s.get_branch_db_path(""), base / "develop" / "index.db");
  current_ = "";
  EXPECT_EQ(s.get_branch_db_path(""), base / "main" / "index.db");
  EXPECT_FALSE(fs::exists(base));  // nothing is created
}

TEST_F(StoreTest, ListingKeepsOnlyDirectoriesWithAnIndex) {
  BranchIndexStore s = store(0, 0, 0);
  EXPECT_TRUE(s.list_branch_indexes().empty());
  EXPECT_EQ(s.cleanup_old_branches(), 0);
  EXPECT_EQ(s.cleanup_disk_quota(), 0);
  EXPECT_EQ(s.get_merge_base_branch(), std::nullopt);

  write_file(branches() / "stray.txt", "x");
  fs::create_directories(branches() / "empty");
  EXPECT_TRUE(s.list_branch_indexes().empty());
  const fs::path db = add_index("feature__x");
  const DateTime recorded = days_ago(3);
  s.record_access("dev/one", recorded);
  add_index("dev__one");
  std::vector<BranchInfo> listed = s.list_branch_indexes();
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "dev__one");
  EXPECT_EQ(listed[0].last_accessed, recorded);
  EXPECT_EQ(listed[0].commit_hash, std::nullopt);
  EXPECT_EQ(listed[1].name, "feature__x");
  EXPECT_EQ(listed[1].index_path, db);
  struct stat st;
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(listed[1].last_accessed, DateTime::from_timestamp(static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9, false));

  // Retention with no room at all removes indexes, never the stray entries.
  EXPECT_EQ(s.cleanup_old_branches(), 2);
  EXPECT_TRUE(fs::exists(branches() / "stray.txt"));
  EXPECT_TRUE(fs::exists(branches() / "empty"));
  EXPECT_FALSE(fs::exists(branches() / "feature__x"));  // its companion files went with it
}

TEST_F(StoreTest, RetentionByAgeAndCountSparesTheCurrentBranch) {
  log::ScopedCapture capture;
  BranchIndexStore s = store(10, 30);
  // b00 is the least recently used, b11 the most; all within 30 days.
  for (int i = 0; i < 12; ++i) {
    const std::string name = fmt::format("b{:02d}", i);
    add_index(name);
    s.record_access(name, days_ago(20 - i));
  }
  current_ = "b00";  // the oldest, yet protected
  EXPECT_EQ(s.cleanup_old_branches(), 2);
  std::set<std::string> left = stored(s);
  EXPECT_TRUE(left.contains("b00"));
  EXPECT_FALSE(left.contains("b01"));
  EXPECT_FALSE(left.contains("b02"));
  EXPECT_EQ(left.size(), 10u);
  EXPECT_EQ(s.cleanup_old_branches(), 0);  // exactly ten lose nothing

  // Age: 30 days and 23 hours survives, 31 days does not; the current branch
  // survives any age.
  s.record_access("b03", shifted(DateTime::now_local(), -(30 * 86400 + 23 * 3600)));
  s.record_access("b04", days_ago(31));
  s.record_access("b00", days_ago(400));
  capture.handler().clear();
  EXPECT_EQ(s.cleanup_old_branches(), 1);
  left = stored(s);
  EXPECT_TRUE(left.contains("b03"));
  EXPECT_FALSE(left.contains("b04"));
  EXPECT_TRUE(left.contains("b00"));
  EXPECT_EQ(capture.messages(log::INFO),
            (std::vector<std::string>{"Branch b04 exceeds max age (31 days)", "Deleted branch index: b04"}));
}

TEST_F(StoreTest, AFailedDeletionIsLoggedAndTheNextGoesInstead) {
  log::ScopedCapture capture;
  BranchIndexStore s = store(2, 30);
  // A branch directory that is a link: listed, but never removed or followed.
  add_index("elsewhere");
  fs::rename(branches() / "elsewhere", tmp_.path() / "elsewhere");
  fs::create_directories(branches());
  fs::create_directory_symlink(tmp_.path() / "elsewhere", branches() / "linked");
  s.record_access("linked", days_ago(5));
  add_index("older");
  s.record_access("older", days_ago(4));
  add_index("newer");
  s.record_access("newer", days_ago(1));
  add_index("newest");
  s.record_access("newest", days_ago(0.5));
  EXPECT_EQ(stored(s), (std::set<std::string>{"linked", "older", "newer", "newest"}));
  EXPECT_EQ(s.cleanup_old_branches(), 2);
  EXPECT_EQ(stored(s), (std::set<std::string>{"linked", "newest"}));
  EXPECT_TRUE(fs::exists(tmp_.path() / "elsewhere" / "index.db"));
  EXPECT_EQ(capture.messages(log::ERROR),
            std::vector<std::string>{"Failed to delete branch linked: Cannot call rmtree on a symbolic link"});
}

TEST_F(StoreTest, RetentionByDiskQuota) {
  log::ScopedCapture capture;
  BranchIndexStore s = store(10, 30, 2 * kGiB);
  add_index("a", kGiB);
  s.record_access("a", days_ago(3));
  add_index("b", kGiB);
  s.record_access("b", days_ago(2));
  EXPECT_EQ(s.cleanup_disk_quota(), 0);  // exactly at the quota
  add_index("c", kGiB);
  s.record_access("c", days_ago(1));
  current_ = "a";  // the oldest is current: the next one goes
  EXPECT_EQ(s.cleanup_disk_quota(), kGiB);
  EXPECT_EQ(stored(s), (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(capture.messages(log::INFO), std::vector<std::string>{"Freed 1073741824 bytes by deleting branch: b"});
  // The current branch alone above the quota: nothing can be freed.
  BranchIndexStore tight = store(10, 30, kGiB / 2);
  current_ = "c";
  EXPECT_EQ(tight.cleanup_disk_quota(), kGiB);  // a goes; c stays although the total is still above
  EXPECT_EQ(stored(tight), std::set<std::string>{"c"});
}

TEST_F(StoreTest, MergeBaseAndBootstrapCopies) {
  log::ScopedCapture capture;
  BranchIndexStore s = store();
  add_index("develop");
  add_index("master");
  EXPECT_EQ(s.get_merge_base_branch("anything"), "master");
  fs::remove_all(branches());
  add_index("feature__x");
  EXPECT_EQ(s.get_merge_base_branch(), "feature__x");

  // No source: false, nothing created, nothing logged.
  EXPECT_FALSE(s.copy_branch_index("nope", "fresh"));
  EXPECT_FALSE(fs::exists(branches() / "fresh"));
  EXPECT_TRUE(capture.messages().empty());

  kit::atomic_write(branches() / "feature__x" / "index.db", "source data");
  EXPECT_TRUE(s.copy_branch_index("feature__x", "topic/new"));
  EXPECT_EQ(kit::read_file_nofollow(branches() / "topic__new" / "index.db"), "source data");
  EXPECT_FALSE(fs::exists(branches() / "topic__new" / "index.db-wal"));  // the database file alone
  // Onto an existing index: replaced.
  kit::atomic_write(branches() / "feature__x" / "index.db", "newer data");
  EXPECT_TRUE(s.copy_branch_index("feature__x", "topic/new"));
  EXPECT_EQ(kit::read_file_nofollow(branches() / "topic__new" / "index.db"), "newer data");
  // Two names of one directory: the copy onto itself fails.
  EXPECT_FALSE(s.copy_branch_index("topic/new", "topic__new"));
  // An empty name is the current branch.
  current_ = "feature/x";
  EXPECT_TRUE(s.copy_branch_index("", "from/current"));
  EXPECT_EQ(kit::read_file_nofollow(branches() / "from__current" / "index.db"), "newer data");
  const std::vector<std::string> info = capture.messages(log::INFO);
  EXPECT_EQ(info, (std::vector<std::string>{"Bootstrapped branch topic/new from feature__x",
                                            "Bootstrapped branch topic/new from feature__x",
                                            "Bootstrapped branch from/current from "}));
  const std::vector<std::string> errors = capture.messages(log::ERROR);
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors[0].starts_with("Failed to bootstrap branch topic__new: ")) << errors[0];
}

TEST_F(StoreTest, PlantedLinksAreNotFollowed) {
  BranchIndexStore s = store(0, 0, 0);
  // "branches" itself a link to a directory that holds something index-like.
  const fs::path victim = tmp_.path() / "victim";
  write_file(victim / "precious" / "index.db", "keep");
  fs::create_directories(tmp_.path() / "data");
  fs::create_directory_symlink(victim, branches());
  EXPECT_TRUE(s.list_branch_indexes().empty());
  EXPECT_EQ(s.cleanup_old_branches(), 0);
  EXPECT_EQ(s.cleanup_disk_quota(), 0);
  EXPECT_TRUE(fs::exists(victim / "precious" / "index.db"));
  write_file(tmp_.path() / "src.db", "x");
  fs::remove(branches());
  // A source database that is a link is not copied.
  fs::create_directories(branches() / "linked");
  fs::create_symlink(tmp_.path() / "src.db", branches() / "linked" / "index.db");
  EXPECT_FALSE(s.copy_branch_index("linked", "target"));
  EXPECT_FALSE(fs::exists(branches() / "target" / "index.db"));
  // A target branch directory that is a link is not written into.
  write_file(branches() / "real" / "index.db", "r");
  fs::create_directory_symlink(victim, branches() / "hijack");
  EXPECT_FALSE(s.copy_branch_index("real", "hijack"));
  EXPECT_FALSE(fs::exists(victim / "index.db"));
}

}  // namespace
}  // namespace zn
