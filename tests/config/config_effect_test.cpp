// Settings take effect where the config tool writes them: each daemon key is
// set through the key operations (into the global file, or into the
// repository's file for a per-repository key), then the daemon or the worker
// is built as the program builds it and the setting's effect is observed.
// The daemon runs in process with stand-in workers on real sockets; its idle
// clock is injected.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "daemon/manager/fixture.hpp"
#include "daemon/worker/worker.hpp"
#include "utils/temp_dir.hpp"

namespace zn::daemon {
namespace {

DateTime at(const char* text) { return DateTime::parse_iso(text); }

class SettingEffect : public DaemonTest {
 protected:
  // The daemon as `daemon start` makes it: the global file's daemon section.
  DaemonManager& daemon_from_global_file(bool start = true) {
    return make_manager(config::load_global_config().daemon, start);
  }
  void forget_daemon() {
    if (manager_) run(manager_->stop());
    manager_.reset();
  }
  void forget_settings() {
    fs::remove_all(dir_ / "config");
    fs::remove_all(dir_ / "repos");
  }
};

TEST_F(SettingEffect, EachDaemonSettingActsWhereItIsStored) {
  testing::ScopedEnv no_env_idle("NORVAK_IDLE_TIMEOUT", std::nullopt);
  struct Row {
    const char* key;
    Json value;
    const char* scope;
    // Sets up, sets the key (through `set`) and says whether the effect came.
    std::function<bool(const std::function<void(const fs::path&)>& set)> effect;
  };
  const std::vector<Row> rows = {
      {"cleanup_interval_s", 1, "global",
       [this](const auto& set) {
         // A worker idle far beyond its timeout goes at the first idle pass,
         // which now comes after a second instead of minutes.
         set(make_repo("any"));
         DaemonManager& manager = daemon_from_global_file();
         const fs::path repo = make_repo("a");
         result("worker.start", {{"repo_path", repo.string()}});
         script_->activity[repo.string()] = "2000-01-01T00:00:00";
         return eventually([&] { return manager.worker_count() == 0; }, std::chrono::seconds(10));
       }},
      {"idle_daemon_timeout_s", 60, "global",
       [this](const auto& set) {
         // With no worker at all, the daemon stops itself once its idle passes
         // have found the pool empty for the timeout; each reading of the
         // clock here moves it on by a minute.
         set(make_repo("any"));
         DaemonManager& manager = daemon_from_global_file(false);
         auto minutes = std::make_shared<int>(0);
         manager.set_clock_for_testing(
             [minutes] { return DateTime::from_timestamp(1767225600.0 + 61.0 * (*minutes)++, false); });
         manager.set_cleanup_period_for_testing(0.01);
         EXPECT_TRUE(run(manager.start()));
         return eventually([&] { return manager.shutdown_requested(); }, std::chrono::seconds(10));
       }},
      {"idle_worker_timeout_s", 60, "per-repo",
       [this](const auto& set) {
         // Stored for one repository: its worker goes after a minute, the
         // other keeps the daemon's hour.
         const fs::path quick = make_repo("quick");
         const fs::path other = make_repo("other");
         set(quick);
         DaemonManager& manager = daemon_from_global_file();
         result("worker.start", {{"repo_path", quick.string()}});
         result("worker.start", {{"repo_path", other.string()}});
         script_->activity[quick.string()] = "2026-01-01T00:00:00";
         script_->activity[other.string()] = "2026-01-01T00:00:00";
         manager.set_clock_for_testing([] { return at("2026-01-01T00:02:00"); });
         run(manager._cleanup_idle_workers());
         const auto handles = manager.worker_handles();
         return handles.size() == 1 && handles[0]->repo_path == other.string();
       }},
      {"background_optimization_idle_s", 42, "per-repo",
       [this](const auto& set) {
         // The worker made for that repository waits the stored time before it
         // optimises its index.
         const fs::path repo = make_repo("w");
         set(repo);
         return RepoWorker(repo).idle_timeout_s == 42.0;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    forget_daemon();
    forget_settings();
    auto set = [&](const fs::path& repo) {
      const Json change = config::set_config_value(repo, "daemon", row.key, row.value);
      EXPECT_EQ(change["scope"], row.scope);
    };
    EXPECT_TRUE(row.effect(set)) << "daemon." << row.key << " had no effect";
  }
}

}  // namespace
}  // namespace zn::daemon
