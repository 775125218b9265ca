// A pipe standing in for a process's standard input or output in tests of
// the stdio servers: write lines into it, or read what is in it now. Both
// ends close with the object. For tests only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace zn::testing {

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Writes `text` and a line end into the pipe.
  void line(const std::string& text) const {
    const std::string bytes = text + "\n";
    if (::write(write, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("write");
  }
  void close_write() {
    ::close(write);
    write = -1;
  }
  // What is in the pipe now (nothing more is waited for).
  std::string drain() const {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{read, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      const ssize_t n = ::read(read, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  int read = -1;
  int write = -1;
};

}  // namespace zn::testing
