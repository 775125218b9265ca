// Shared set-up of the wiki planning tests: a capture of the generator
// logger's messages, a hand-made index for exact file and call layouts, and a
// planner wired to a graph the way the generator wires them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/log.hpp"
#include "storage/repository/repository.hpp"
#include "utils/temp_dir.hpp"
#include "workers/wikiwright/graph.hpp"
#include "workers/wikiwright/graph_fixture.hpp"
#include "workers/wikiwright/plan.hpp"

namespace zn::testing {

// Collects what the generator's logger says while it lives.
class PlanLog {
 public:
  PlanLog() : handler_(std::make_shared<Sink>()) { logger().add_handler(handler_); }
  ~PlanLog() { logger().remove_handler(handler_); }
  PlanLog(const PlanLog&) = delete;
  PlanLog& operator=(const PlanLog&) = delete;

  std::vector<std::string> warnings() const {
    std::lock_guard lock(handler_->mutex);
    std::vector<std::string> out;
    for (const auto& [level, message] : handler_->records) {
      if (level == log::WARNING) out.push_back(message);
    }
    return out;
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(handler_->mutex);
    std::vector<std::string> out;
    for (const auto& record : handler_->records) out.push_back(record.second);
    return out;
  }
  void clear() {
    std::lock_guard lock(handler_->mutex);
    handler_->records.clear();
  }

 private:
  struct Sink : log::Handler {
    void emit(const log::LogRecord& record) override {
      std::lock_guard lock(mutex);
      records.emplace_back(record.level, record.message);
    }
    mutable std::mutex mutex;
    std::vector<std::pair<int, std::string>> records;
  };
  static log::Logger& logger() {
    log::Logger& l = log::get_logger("zelto_norvak.workers.wikiwright");
    l.set_level(log::DEBUG);
    return l;
  }
  std::shared_ptr<Sink> handler_;
};

// An index made by hand: files with named symbols and call edges between them.
class PlanIndex {
 public:
  PlanIndex() { repo_ = create_repository(dir_.path() / "memory" / "codebase-index" / "index.db"); }
  ~PlanIndex() { repo_->close(); }
  PlanIndex(const PlanIndex&) = delete;
  PlanIndex& operator=(const PlanIndex&) = delete;

  int64_t component(const std::string& name, const std::string& layer = "domain") {
    return repo_->insert_component(Component(std::nullopt, name, layer, name + "/**"));
  }
  int64_t file(const std::string& path, std::optional<int64_t> component_id = std::nullopt) {
    auto it = files_.find(path);
    if (it != files_.end()) return it->second;
    const int64_t id = repo_->insert_file(File(std::nullopt, path, "python", std::string(64, 'a'), 1.0, component_id));
    files_[path] = id;
    return id;
  }
  void files(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) file(path);
  }
  int64_t symbol(const std::string& path, const std::string& name, const std::string& kind = "function") {
    const int64_t file_id = file(path);
    return repo_->insert_symbol(Symbol(std::nullopt, file_id, name, kind, path + ":" + name, 1, 3, std::nullopt, true));
  }
  void call(int64_t from, int64_t to, const std::string& kind = "call") {
    repo_->insert_edge(Edge(std::nullopt, from, to, kind, "unique"));
  }

  Repository& repo() { return *repo_; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::unique_ptr<Repository> repo_;
  std::map<std::string, int64_t> files_;
};

// A planner and its graph over one repository, the graph reading the
// planner's production surface as the generator makes it do.
struct PlanRig {
  PlanRig(Repository& repository, const std::filesystem::path& root, WikiPlanSettings settings = {},
          WikiPlanSources sources = {}, const LLMClient* client = nullptr)
      : graph(repository, root, WikiGraphSettings{.include_tests = settings.include_tests},
              WikiGraphSources{.production_paths = [this] { return planner->_production_paths(); }}),
        planner(std::make_unique<WikiPlanner>(repository, root, graph, settings, std::move(sources), client)) {
    planner->begin_pass();
  }
  WikiGraph graph;
  std::unique_ptr<WikiPlanner> planner;
};

inline std::vector<std::string> ids_of(const std::vector<PagePlan>& plans) {
  std::vector<std::string> out;
  for (const PagePlan& plan : plans) out.push_back(plan.page_id);
  return out;
}

}  // namespace zn::testing
