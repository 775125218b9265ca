// Runs a bulk writer's WAL checkpoints on a thread of their own. A checkpoint
// copies the log into the database file and syncs both; run by the committing
// thread (SQLite's automatic checkpoint) it stalls the writer for the length
// of those syncs, which on a full index pass added up to a fifth of the pass.
// While a `WalCheckpointer` lives, a second connection to the same file
// checkpoints in passive mode (it never blocks the writer or readers) every
// few dozen milliseconds, and the writer's own automatic checkpoint waits for
// a far longer log (kWriterBackstopBytes). Durability is unchanged: commits
// reach the log the same way and each checkpoint syncs as before; only the
// thread that waits for the disk differs.
//
// Why the writer keeps a backstop: the log is rewound to its start only by a
// transaction that begins after a checkpoint has copied all of it, and a
// writer that commits back to back almost never leaves such a moment, so
// the other thread's checkpoints alone let the log grow for the whole pass
// (to about twice the database on the Go standard library's full index, with
// every page look-up searching a longer log index). Past the backstop the
// writer's commit checkpoints (and syncs) the little the other thread has not
// copied yet, a few times a pass, and its next transaction rewinds the log.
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
  // The writer's automatic checkpoint threshold while a checkpointer lives,
  // as a length of log: SQLite counts it in frames (pages), as many as this
  // many bytes hold at the file's page size. Well above what one write group
  // commits: a delta's group changes pages all over the edges table's
  // indexes, tens of MB in one commit, and at half this threshold nearly
  // every such commit passed it, so the writer copied its own commit into
  // the file before it went on.
  static constexpr int64_t kWriterBackstopBytes = int64_t{64} << 20;

  // Does nothing for a database that is not a file (":memory:") or whose
  // settings cannot be read; the writer then checkpoints as it always did.
  // Passive checkpoints run every `every`.
  explicit WalCheckpointer(Database& writer, std::chrono::milliseconds every = std::chrono::milliseconds(40));
  // Stops the thread (after the checkpoint in hand) and gives the writer its
  // own automatic checkpoint back.
  ~WalCheckpointer();
  // On the writer's thread: asks the thread to stop after the checkpoint in
  // hand without waiting for it, and gives the writer its own automatic
  // checkpoint back at once (while the thread still copies, the writer's
  // own attempts find it busy and skip). The destructor waits for the
  // thread, and no longer touches the writer.
  void retire();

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
