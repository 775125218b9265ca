// What the crash-safety tests share: the child process that indexes as a
// starting worker does (tests/lifecycle/crash_child), run to its end or
// killed, and SQLite's own integrity check of the file it leaves.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "utils/process.hpp"
#include "support/flavour.hpp"

// Spawns the indexing child and checks or deletes the database it leaves in its data directory.
// start_child returns while the child still runs, so a caller can kill it at a chosen moment,
// while run_child builds on it and blocks until the exit. remove_index empties the directory
// between trials that must start from nothing.
extern char** environ;

namespace zn::testing {

namespace fs = std::filesystem;

inline std::string integrity_check(const fs::path& db_path) {
  sqlite3* raw = nullptr;
  // Without the create flag a missing file comes back as an error message instead of being made as
  // an empty database that passes.
  if (sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : "open failed";
    sqlite3_close(raw);
    return message;
  }
  std::string result;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (!result.empty()) result += "; ";
      result += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
  } else {
    result = sqlite3_errmsg(raw);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  return result;
}

inline ChildProcess start_child(const fs::path& root, const fs::path& data, bool rebuild = false) {
  std::vector<std::string> args{ZN_CRASH_CHILD_PATH, root.string(), data.string()};
  if (rebuild) args.emplace_back("rebuild");
  std::vector<char*> argv;
  // The pointers reach into the strings of args, so they are taken after its last emplace_back,
  // which could move them.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  return ChildProcess(pid);
}

// Runs the child to its end; returns its exit status and duration.
inline std::pair<int, std::chrono::milliseconds> run_child(const fs::path& root, const fs::path& data,
                                                           bool rebuild = false) {
  const auto start = std::chrono::steady_clock::now();
  ChildProcess child = start_child(root, data, rebuild);
  int status = 0;
  ::waitpid(child.pid(), &status, 0);
  child.try_reap();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A child ended by a signal has no exit status and gives -1, so it never looks like a success.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, took};
}

// The -wal and -shm files go too, since they belong to the deleted database. A name that does not
// exist is no error.
inline void remove_index(const fs::path& data) {
  for (const char* name : {"index.db", "index.db-wal", "index.db-shm"}) fs::remove(data / name);
}

}  // namespace zn::testing
