// What the worker indexing sources share: the worker's logger and failure
// text.
#pragma once

#include <exception>
#include <string>

#include "kit/log.hpp"

namespace zn::worker_indexing_detail {

// The worker module's logger.
log::Logger& logger();
// The message of a failure ("unknown error" for a non-standard one).
std::string exception_message(const std::exception_ptr& error);

}  // namespace zn::worker_indexing_detail
