// See walcheckpoint.hpp.
#include "storage/database/walcheckpoint.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "kit/log.hpp"
#include "runtime/loop.hpp"
#include "storage/database/database.hpp"

namespace zn {

namespace {

log::Logger& database_walcheckpoint_log() {
  static log::Logger& instance = log::get_logger("zelto_norvak.storage.walcheckpoint");
  return instance;
}

}  // namespace

// The log is rewound to its start by the writer's next transaction once a
// checkpoint has caught up with it, so frequent passive checkpoints keep it
// small; one with nothing new to copy does no I/O.
WalCheckpointer::WalCheckpointer(Database& writer, std::chrono::milliseconds every) : writer_(writer), every_(every) {
  if (!writer.has_plain_file()) return;
  const auto& path = writer.db_path();
  std::unique_ptr<Database> checkpointer;
  try {
    auto current = writer.fetchone("PRAGMA wal_autocheckpoint");
    auto mode = writer.fetchone("PRAGMA journal_mode");
    auto page = writer.fetchone("PRAGMA page_size");
    if (!current || !mode || !page || as_text((*mode)[0]) != "wal") return;
    const int64_t page_bytes = std::max<int64_t>(512, as_int((*page)[0]));
    checkpointer = std::make_unique<Database>(path);
    checkpointer->connect();
    writer.execute(fmt::format("PRAGMA wal_autocheckpoint={}", kWriterBackstopBytes / page_bytes));
    writer_setting_ = as_int((*current)[0]);
  } catch (const std::exception& e) {
    database_walcheckpoint_log().debug(fmt::format("Checkpoints stay on the writer: {}", e.what()));
    return;
  }
  thread_ = std::thread([this, connection = std::move(checkpointer)]() mutable {
    rt::name_this_thread("db_checkpoint");
    _loop(*connection);
    try {
      connection->close();
    } catch (const std::exception&) {
    }
  });
}

void WalCheckpointer::retire() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (auto setting = std::exchange(writer_setting_, std::nullopt)) {
    try {
      writer_.execute(fmt::format("PRAGMA wal_autocheckpoint={}", *setting));
    } catch (const std::exception& e) {
      database_walcheckpoint_log().warning(fmt::format("Automatic checkpoints not restored: {}", e.what()));
    }
  }
}

WalCheckpointer::~WalCheckpointer() {
  retire();
  if (thread_.joinable()) thread_.join();
}

void WalCheckpointer::_loop(Database& checkpointer) {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, every_, [this] { return stop_; });
    lock.unlock();
    try {
      // While the writer cannot write, this connection lets go of the file:
      // SQLite shares a read-only -shm among the connections of a process
      // until the last of them closes, so the writer can only come back to a
      // writable one once this one is gone too.
      if (writer_.write_refused()) {
        if (checkpointer.is_connected()) checkpointer.close();
      } else {
        if (!checkpointer.is_connected()) checkpointer.connect();
        checkpointer.execute("PRAGMA wal_checkpoint(PASSIVE)");
      }
    } catch (const std::exception& e) {
      // Busy or a failing disk: the writer's commits are unaffected and the
      // next round (or the writer's own checkpoint afterwards) catches up.
      database_walcheckpoint_log().debug(fmt::format("Background checkpoint skipped: {}", e.what()));
    }
    lock.lock();
  }
}

}  // namespace zn
