// Error kinds shared across the system.
#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zn {

// A value that breaks a record's rule, a row with a bad cell, or a text that
// cannot be read as what it must be. The message is the whole text the caller
// sees ("start_line (5) must be <= end_line (3)").
class InvalidValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Raised when a file about to be read is a symbolic link. It is an operating-
// system error (ELOOP), so a handler of std::system_error catches it too; its
// text is exactly the message it was built with.
class SymlinkError : public std::system_error {
 public:
  explicit SymlinkError(const std::string& message)
      : std::system_error(std::error_code(ELOOP, std::generic_category())), message_(message) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// An operating-system error (errno) in the system's one text form, which logs,
// tool results and errors.jsonl show and agents read:
// "[Errno 2] No such file or directory: '/some/path'" (the file name in its
// literal form), or "[Errno 2] No such file or directory" without one.
// code() carries the errno in the generic category.
class OsError : public std::system_error {
 public:
  explicit OsError(int err, const std::string& filename = {});
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& filename() const { return filename_; }

 private:
  std::string message_;
  std::string filename_;
};

}  // namespace zn
