// Helpers shared by the agentwire sources only.
#pragma once

#include <exception>
#include <system_error>

#include "kit/log.hpp"

namespace zn::setup::detail {

inline log::Logger& agentwire_logger() { return log::get_logger("zelto_norvak.setup.agentwire"); }

// The operating system refused access (EACCES or EPERM).
inline bool is_permission_error(const std::system_error& error) {
  return error.code() == std::errc::permission_denied || error.code() == std::errc::operation_not_permitted;
}

}  // namespace zn::setup::detail
