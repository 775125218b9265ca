// Error kinds shared across the system.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace zn {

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

}  // namespace zn
