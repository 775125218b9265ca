// The wiki write lock of one branch wiki.
//
// Exclusion is an flock on the wiki directory's descriptor, not the mere
// existence of ".write.lock": the kernel grants it to one open description at
// a time (so two generators of one process exclude each other as two
// processes do), takes it from a holder that dies, and never lets two writers
// "recover" the same abandoned lock. ".write.lock" names the holder for the
// busy message ({"pid", "at", "nonce"}) and is re-stamped by the heartbeat
// through an atomic rename, which the flock on the directory survives.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "exceptions/exceptions.hpp"
#include "kit/beneath.hpp"
#include "kit/datetime.hpp"
#include "kit/digest.hpp"
#include "kit/text.hpp"
#include "workers/wikiwright/detail.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace fs = std::filesystem;

namespace zn {

using wiki_detail::logger;

namespace {

constexpr size_t kLockFileCap = 64 * 1024;

bool is_process_alive(long long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// "pid" and "at" of a lock file, leniently converted; absent when the file
// cannot be read, is not a JSON object, or a value does not convert.
struct LockStamp {
  long long pid = 0;
  double at = 0.0;
};

std::optional<long long> to_pid(const kit::Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (value.is_string()) {
    const std::string text = kit::strip(value.get<std::string>());
    try {
      size_t used = 0;
      const long long pid = std::stoll(text, &used);
      if (used == text.size()) return pid;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::optional<double> to_time(const kit::Json& value) {
  if (value.is_number()) {
    const double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (value.is_string()) {
    const std::string text = kit::strip(value.get<std::string>());
    try {
      size_t used = 0;
      const double d = std::stod(text, &used);
      if (used == text.size() && std::isfinite(d)) return d;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::optional<kit::Json> read_lock_json(const fs::path& path) {
  try {
    std::optional<std::string> bytes = kit::read_untrusted_text(path, kLockFileCap);
    if (!bytes || !kit::is_valid_utf8(*bytes)) return std::nullopt;
    kit::Json value = kit::json_loads(*bytes);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<LockStamp> read_stamp(const fs::path& path) {
  std::optional<kit::Json> value = read_lock_json(path);
  if (!value) return std::nullopt;
  LockStamp stamp;
  if (auto it = value->find("pid"); it != value->end()) {
    std::optional<long long> pid = to_pid(*it);
    if (!pid) return std::nullopt;
    stamp.pid = *pid;
  }
  if (auto it = value->find("at"); it != value->end()) {
    std::optional<double> at = to_time(*it);
    if (!at) return std::nullopt;
    stamp.at = *at;
  }
  return stamp;
}

bool same_inode(int fd_a, int fd_b) {
  struct stat a, b;
  if (::fstat(fd_a, &a) != 0 || ::fstat(fd_b, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<std::string> WikiGenerator::_read_lock_bytes(const fs::path& path) {
  try {
    return kit::read_untrusted_text(path, kLockFileCap);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> WikiGenerator::_lock_nonce(const fs::path& path) {
  std::optional<kit::Json> value = read_lock_json(path);
  if (!value) return std::nullopt;
  auto it = value->find("nonce");
  if (it == value->end() || it->is_null() || (it->is_boolean() && !it->get<bool>())) return std::nullopt;
  std::string nonce = it->is_string() ? it->get<std::string>() : it->dump();
  if (nonce.empty()) return std::nullopt;
  return nonce;
}

std::string WikiGenerator::_write_lock_holder(const fs::path& path) {
  std::optional<LockStamp> stamp = read_stamp(path);
  if (!stamp || stamp->pid <= 0) return "";
  const double age = std::trunc(kit::unix_now() - stamp->at);
  const long long held = age > 0 ? static_cast<long long>(age) : 0;
  return ", held by pid " + std::to_string(stamp->pid) + " for " + std::to_string(held) + "s";
}

bool WikiGenerator::_write_lock_is_stale(const fs::path& path) {
  std::optional<LockStamp> stamp = read_stamp(path);
  if (!stamp || stamp->pid <= 0) return true;
  if (!is_process_alive(stamp->pid)) return true;
  return kit::unix_now() - stamp->at > _WRITE_LOCK_STALE_S;
}

void WikiGenerator::_write_lock_content(double at) {
  kit::Json content = kit::Json::object();
  content["pid"] = static_cast<long long>(::getpid());
  content["at"] = at;
  content["nonce"] = *held_lock_nonce_;
  _write_wiki_file(_write_lock_path(), kit::json_dumps(content));
}

void WikiGenerator::_acquire_write_lock() {
  std::lock_guard<std::mutex> guard(lock_mutex_);
  const fs::path rel_dir = _below_root(wiki_dir_);
  for (int attempt = 0; attempt < 3; ++attempt) {
    kit::Fd dir = kit::open_dir_beneath(repo_root_, rel_dir, true);
    int rc;
    do {
      rc = ::flock(dir.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno != EWOULDBLOCK) throw OsError(errno, wiki_dir_.string());
      throw WikiBusy("another process is writing this wiki (build or agent save in progress" +
                     _write_lock_holder(_write_lock_path()) + "); retry when it completes");
    }
    // The locked directory must still be the one at the path: had it been
    // removed and made again since the open, another writer could lock the
    // new one. Try again on the current directory.
    try {
      kit::Fd current = kit::open_dir_beneath(repo_root_, rel_dir, false);
      if (!same_inode(dir.get(), current.get())) continue;
    } catch (const std::system_error&) {
      continue;
    }
    lock_dir_fd_ = std::move(dir);
    held_lock_nonce_ = kit::uuid4_hex();
    const double now = kit::unix_now();
    try {
      _write_lock_content(now);
    } catch (const kit::NotRegularFileError&) {
      // Something other than a file stands at the lock path (a directory):
      // no holder can be named there, so no writer may proceed.
      held_lock_nonce_.reset();
      lock_dir_fd_.reset();
      break;
    } catch (...) {
      held_lock_nonce_.reset();
      lock_dir_fd_.reset();
      throw;
    }
    lock_refreshed_at_ = now;
    return;
  }
  throw WikiBusy("could not acquire the wiki write lock");
}

void WikiGenerator::_refresh_write_lock() {
  // Page threads call this at once; the mutex keeps their rewrites of the
  // holder file (and the throttle's reading of the last stamp) in one line.
  std::lock_guard<std::mutex> guard(lock_mutex_);
  if (!held_lock_nonce_) return;
  const double now = kit::unix_now();
  if (now - lock_refreshed_at_ < _WRITE_LOCK_REFRESH_S) return;
  if (_lock_nonce(_write_lock_path()) != held_lock_nonce_) return;
  try {
    _write_lock_content(now);
    lock_refreshed_at_ = now;
  } catch (const std::exception& e) {
    logger().debug(std::string("wiki write-lock heartbeat failed: ") + e.what());
  }
}

void WikiGenerator::_release_write_lock() {
  std::lock_guard<std::mutex> guard(lock_mutex_);
  std::optional<std::string> taken = std::exchange(held_lock_nonce_, std::nullopt);
  if (!taken) return;
  // The holder file goes before the flock, so that a writer that takes the
  // lock next never has its own fresh holder file removed.
  try {
    if (_lock_nonce(_write_lock_path()) == taken) _remove_wiki_file(_write_lock_path());
  } catch (const std::exception&) {
  }
  lock_dir_fd_.reset();
}

std::optional<kit::Json> WikiGenerator::_under_write_lock(const std::function<void()>& body) {
  std::optional<WriteLockHold> hold;
  try {
    hold.emplace(*this);
  } catch (const WikiBusy& busy) {
    return wiki_detail::error_map(busy.what());
  }
  body();
  return std::nullopt;
}

}  // namespace zn
