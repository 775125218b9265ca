/*
 * Composes the full text of an OsError once, during construction, so what() merely returns a
 * stored string.
 */
#include "exceptions/exceptions.hpp"

#include <cstring>

#include "kit/repr.hpp"

namespace zn {

namespace {

std::string os_error_text(int err, const std::string& filename) {
  std::string text = "[Errno " + std::to_string(err) + "] " + std::generic_category().message(err);
  if (!filename.empty()) text += ": " + kit::repr_str(filename);
  return text;
}

}  // namespace

// std::system_error words its own what() text, so the exact form is kept separately in message_.
OsError::OsError(int err, const std::string& filename)
    : std::system_error(std::error_code(err, std::generic_category())),
      message_(os_error_text(err, filename)),
      filename_(filename) {}

}  // namespace zn
