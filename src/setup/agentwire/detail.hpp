// Helpers shared by the agentwire sources only.
#pragma once

#include <exception>
#include <system_error>

#include "kit/log.hpp"

namespace zn::setup::detail {

inline log::Logger& agentwire_logger() { return log::get_logger("zelto_norvak.setup.agentwire"); }

// The operating system refused access (EACCES or EPERM).
inline bool is_permission_error(const std::exception& error) {
  const auto* os = dynamic_cast<const std::system_error*>(&error);
  return os != nullptr &&
         (os->code() == std::errc::permission_denied || os->code() == std::errc::operation_not_permitted);
}

}  // namespace zn::setup::detail
