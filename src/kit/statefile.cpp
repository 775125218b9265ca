/*
 * Loads a JSON object from a file under a shared lock, with limits on the wait and on the size.
 * The file's kind is checked before the lock is requested, and the text is judged only after the
 * lock is released, so writers are not held up by parsing.
 */
#include "kit/statefile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "exceptions/exceptions.hpp"
#include "kit/files.hpp"
#include "kit/text.hpp"

namespace zn::kit {

void flock_within(int fd, bool exclusive, std::chrono::milliseconds limit) {
  const int kind = exclusive ? LOCK_EX : LOCK_SH;
  // Tried before any deadline is set, so a free lock is taken even with a limit of zero.
  if (::flock(fd, kind | LOCK_NB) == 0) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int err = errno;
  // Polls because flock takes no timeout; any other error ends the wait at once.
  while (err == EWOULDBLOCK || err == EINTR) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::flock(fd, kind | LOCK_NB) == 0) return;
    err = errno;
  }
  throw OsError(err);
}

std::optional<Json> read_state_object(const std::filesystem::path& path, size_t max_bytes,
                                      std::chrono::milliseconds lock_wait, bool blank_is_absent) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the S_ISREG test then
  // rejects.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) throw OsError(errno, path.string());
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw OsError(errno, path.string());
  if (!S_ISREG(st.st_mode)) throw OsError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path.string());
  std::string text;
  flock_within(fd, false, lock_wait);
  const int err = read_all(fd, text, max_bytes);
  ::flock(fd, LOCK_UN);
  if (err != 0) throw OsError(err, path.string());
  if (text.size() > max_bytes) {
    throw std::runtime_error(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
  }
  if (blank_is_absent && strip(text).empty()) return std::nullopt;
  if (!is_valid_utf8(text)) throw std::runtime_error(fmt::format("{} is not UTF-8 text", path.string()));
  Json data = json_loads(text);
  if (!data.is_object()) throw std::runtime_error(fmt::format("{} holds no JSON object", path.string()));
  return data;
}

}  // namespace zn::kit
