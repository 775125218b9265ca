// What the shim's own files share and nobody outside them uses: the shim's
// logger and the seconds-to-duration conversion of its time limits. Included
// by daemon/shim/*.cpp only.
//
// Threads: both may be used from any thread.
#pragma once

#include "kit/log.hpp"
#include "runtime/timers.hpp"
#include "transport/stream.hpp"

namespace zn::shim::detail {

inline log::Logger& logger() {
  static log::Logger& l = log::get_logger("zelto_norvak.daemon.shim");
  return l;
}

inline rt::Duration seconds(double s) { return transport::detail::seconds_to_duration(s); }

}  // namespace zn::shim::detail
