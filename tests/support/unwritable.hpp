// Makes a file or folder one the file system will not let be written, the
// way it can happen to a user, for as long as the object lives: immutable
// (chattr +i) when the test runs as root, since root writes whatever the
// mode bits say; without write permission otherwise. `ok()` is false where
// neither can be done (a file system without the flag): the caller skips.
// `restore()` (or the destructor) gives the entry back as it was. For tests
// only.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zn::testing {

class Unwritable {
 public:
  explicit Unwritable(std::filesystem::path path) : path_(std::move(path)) {
    struct stat st;
    if (::lstat(path_.c_str(), &st) != 0) return;
    folder_ = S_ISDIR(st.st_mode);
    if (::geteuid() == 0) {
      int flags = 0;
      if (!with_flags([&](int fd) { return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0; })) return;
      flags |= FS_IMMUTABLE_FL;
      immutable_ = with_flags([&](int fd) { return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0; });
      ok_ = immutable_;
    } else {
      mode_ = st.st_mode & 07777;
      ok_ = ::chmod(path_.c_str(), mode_ & ~0222) == 0;
    }
  }
  ~Unwritable() { restore(); }
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;

  bool ok() const { return ok_; }
  // Why ok() is false, for the skip message.
  static std::string skip_reason() { return "the file system here keeps no immutable flag"; }

  void restore() {
    if (!ok_) return;
    ok_ = false;
    if (immutable_) {
      int flags = 0;
      with_flags([&](int fd) {
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags &= ~FS_IMMUTABLE_FL;
        return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
      });
    } else {
      ::chmod(path_.c_str(), mode_);
    }
  }

 private:
  template <typename F>
  bool with_flags(F&& f) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | (folder_ ? O_DIRECTORY : 0));
    if (fd < 0) return false;
    const bool done = f(fd);
    ::close(fd);
    return done;
  }

  std::filesystem::path path_;
  bool folder_ = false;
  bool ok_ = false;
  bool immutable_ = false;
  mode_t mode_ = 0;
};

}  // namespace zn::testing
