// Runs a bulk writer's WAL checkpoints on a thread of their own. A checkpoint
// copies the log into the database file and syncs both; run by the committing
// thread (SQLite's automatic checkpoint) it stalls the writer for the length
// of those syncs, which on a full index pass added up to a fifth of the pass.
// While a `WalCheckpointer` lives, the writer's connection does not checkpoint
// and a second connection to the same file does, in passive mode (it never
// blocks the writer or readers), every few dozen milliseconds. Durability is
// unchanged: commits reach the log the same way and each checkpoint syncs as
// before; only the thread that waits for the disk differs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace zn {

class Database;

class WalCheckpointer {
 public:
  // Does nothing for a database that is not a file (":memory:") or whose
  // settings cannot be read; the writer then checkpoints as it always did.
  // Passive checkpoints run every `every` (a few dozen milliseconds keeps
  // the log at a few megabytes on a bulk write).
  explicit WalCheckpointer(Database& writer, std::chrono::milliseconds every = std::chrono::milliseconds(40));
  // Stops the thread (after the checkpoint in hand) and gives the writer its
  // own automatic checkpoint back.
  ~WalCheckpointer();

  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  bool active() const { return thread_.joinable(); }

 private:
  void _loop(Database& checkpointer);

  Database& writer_;
  const std::chrono::milliseconds every_;
  std::optional<int64_t> writer_setting_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zn
