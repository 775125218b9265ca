// What the daemon's own files share and nobody outside them uses: the
// manager's logger. Included by daemon/manager/*.cpp only.
//
// Threads: the logger may be used from any thread.
#pragma once

#include "kit/log.hpp"

namespace zn::daemon::detail {

inline log::Logger& logger() {
  static log::Logger& l = log::get_logger("zelto_norvak.daemon.manager");
  return l;
}

}  // namespace zn::daemon::detail
