// What the benchmarks over a real corpus share: an index of the corpus built
// by the service's own indexer in a work directory (so nothing is written into
// the corpus), and percentiles of timed samples.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kit/log.hpp"
#include "runtime/async.hpp"
#include "storage/repository/repository.hpp"
#include "workers/indexer/indexer.hpp"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Log records on standard error with the milliseconds since the bench
// began, to see where a timed part spends its time (--log LEVEL).
class ElapsedLogHandler : public zn::log::Handler {
 public:
  void emit(const zn::log::LogRecord& record) override {
    std::lock_guard lock(mutex_);
    std::cerr << fmt::format("{:10.1f} {} {} {}\n", ms_since(start_), zn::log::level_name(record.level),
                             record.name, record.message);
  }

 private:
  const Clock::time_point start_ = Clock::now();
  std::mutex mutex_;
};

// Writes the service's log at `level_name` ("debug", "info", ...) to
// standard error through an ElapsedLogHandler (a bench's --log LEVEL).
inline void log_to_stderr(const std::string& level_name) {
  const int level = zn::log::level_from_name(level_name);
  if (level < 0) throw std::invalid_argument("unknown log level: " + level_name);
  auto handler = std::make_shared<ElapsedLogHandler>();
  handler->set_level(level);
  zn::log::root_logger().set_level(level);
  zn::log::root_logger().add_handler(handler);
}

template <typename F>
double timed(F&& f) {
  auto start = Clock::now();
  f();
  return ms_since(start);
}

// Copies a corpus to `to` (symbolic links left out) without the index data
// directory an earlier run of the service may have left in it: its
// graph.json alone is a megabyte of JSON that ctags and ripgrep would then
// read as part of the corpus, and the copy is meant to start with no index.
inline void copy_corpus(const fs::path& from, const fs::path& to) {
  fs::copy(from, to,
           fs::copy_options::recursive | fs::copy_options::skip_symlinks | fs::copy_options::overwrite_existing);
  std::error_code ec;
  fs::remove_all(to / "memory" / "codebase-index", ec);
}

struct Samples {
  std::vector<double> ms;
  void add(double v) { ms.push_back(v); }
  double pct(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(s.size())));
    return s[std::clamp<size_t>(rank, 1, s.size()) - 1];
  }
};

// Indexes the repository with the service's indexer as a user's first index
// is built: discovery, component detection, then the streaming pass.
inline void build_index(zn::Repository& repo, const fs::path& root) {
  auto start = Clock::now();
  zn::Indexer indexer(repo, root);
  zn::rt::Loop loop;
  zn::IndexStats& stats = loop.run_until_complete(indexer.full_index());
  repo.run_optimization();
  std::cerr << fmt::format("indexed {} of {} files in {:.0f} ms\n", stats.files_added, stats.total_files,
                           ms_since(start));
}

// The index a benchmark works on. With `db_arg` that file as it is; else
// REPO_DIR copied into a work directory (`workdir_arg`, or a fresh temporary
// one removed when this object goes) and indexed there, unless an index is
// already built in it.
class CorpusIndex {
 public:
  CorpusIndex(const std::string& repo_dir, const std::string& db_arg, const std::string& workdir_arg,
              const char* temp_name) {
    if (!db_arg.empty()) {
      db_path_ = fs::absolute(db_arg);
      return;
    }
    fs::path work;
    if (workdir_arg.empty()) {
      std::string templ = (fs::temp_directory_path() / (std::string(temp_name) + "-XXXXXX")).string();
      if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot create a work directory");
      work = temp_dir_ = templ;
    } else {
      work = fs::absolute(workdir_arg);
    }
    fs::path copy = work / "repo";
    db_path_ = copy / "memory" / "codebase-index" / "index.db";
    if (fs::exists(db_path_)) return;
    auto start = Clock::now();
    fs::create_directories(copy);
    copy_corpus(repo_dir, copy);
    std::cerr << fmt::format("copied {} in {:.0f} ms\n", repo_dir, ms_since(start));
    auto repo = zn::create_repository(db_path_);
    build_index(*repo, copy);
    repo->close();
  }
  ~CorpusIndex() {
    std::error_code ec;
    if (!temp_dir_.empty()) fs::remove_all(temp_dir_, ec);
  }
  CorpusIndex(const CorpusIndex&) = delete;
  CorpusIndex& operator=(const CorpusIndex&) = delete;

  const fs::path& db_path() const { return db_path_; }
  // The repository root the index describes (three levels above the file).
  fs::path root() const { return db_path_.parent_path().parent_path().parent_path(); }

 private:
  fs::path db_path_;
  fs::path temp_dir_;
};

}  // namespace bench
