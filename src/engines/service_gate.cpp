// The gate in front of a model service that failed as a whole.
#include "engines/service_gate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace zn {

ServiceGate::ServiceGate(ServiceGateOptions options) : options_(std::move(options)) {}

double ServiceGate::_now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ServiceGate::Admission ServiceGate::admit(std::string& refusal) {
  std::lock_guard lock(mutex_);
  if (!down_) return Admission::call;
  const double now = _now();
  if (!checking_ && now >= recheck_at_) {
    checking_ = true;
    return Admission::check;
  }
  refusal = fmt::format(
      "{}; it is not asked again before it answers a check ({})", failure_.empty() ? "the service failed" : failure_,
      checking_ ? std::string("one is under way")
                : fmt::format("the next in {} s", static_cast<int64_t>(std::ceil(recheck_at_ - now))));
  return Admission::refuse;
}

void ServiceGate::failed(const std::string& failure, bool was_check) {
  std::lock_guard lock(mutex_);
  failure_ = failure;
  if (was_check) {
    checking_ = false;
    recheck_delay_s_ = std::min(std::max(recheck_delay_s_ * 2.0, options_.recheck_first_s), options_.recheck_max_s);
  } else if (!down_) {
    recheck_delay_s_ = options_.recheck_first_s;
  }
  // A call let through while the service was down (none is, but for a
  // caller racing the state) leaves the pause as it is.
  if (!down_ || was_check) recheck_at_ = _now() + recheck_delay_s_;
  down_ = true;
}

void ServiceGate::answered() {
  std::lock_guard lock(mutex_);
  down_ = false;
  checking_ = false;
  recheck_delay_s_ = 0.0;
  failure_.clear();
}

void ServiceGate::check_abandoned() {
  std::lock_guard lock(mutex_);
  checking_ = false;
}

bool ServiceGate::down() const {
  std::lock_guard lock(mutex_);
  return down_;
}

std::optional<std::string> ServiceGate::failure() const {
  std::lock_guard lock(mutex_);
  if (!down_) return std::nullopt;
  return failure_;
}

std::optional<int64_t> ServiceGate::next_check_in_s() const {
  std::lock_guard lock(mutex_);
  if (!down_) return std::nullopt;
  if (checking_) return int64_t{0};
  return static_cast<int64_t>(std::max(0.0, std::ceil(recheck_at_ - _now())));
}

}  // namespace zn
