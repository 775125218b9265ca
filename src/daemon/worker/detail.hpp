// Internals shared by the worker's source files; not for other modules.
#pragma once

#include "kit/log.hpp"

namespace zn::worker_detail {

// The worker module's logger, "zelto_norvak.workers.worker".
log::Logger& logger();

}  // namespace zn::worker_detail
