// The gate in front of a model service that failed as a whole.
#include "engines/service_gate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace zn {

namespace {

// How often a caller held behind a silent call looks at the clock and at
// its own cancellation.
constexpr auto kSilentPoll = std::chrono::milliseconds(20);

}  // namespace

ServiceGate::ServiceGate(ServiceGateOptions options) : options_(std::move(options)) {}

double ServiceGate::_now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool ServiceGate::_suspect_locked(double now) const {
  return std::any_of(silent_calls_.begin(), silent_calls_.end(), [&](const auto& call) {
    return call.first != std::this_thread::get_id() && now - call.second >= options_.silent_after_s;
  });
}

ServiceGate::Admission ServiceGate::admit(std::string& refusal, const std::function<bool()>& cancelled) {
  std::unique_lock lock(mutex_);
  // Held behind a call that hears nothing: its outcome tells this one.
  while (!down_ && _suspect_locked(_now())) {
    if (cancelled && cancelled()) {
      refusal = "the call was cancelled while it waited for another call to hear from the service";
      return Admission::refuse;
    }
    changed_.wait_for(lock, kSilentPoll);
  }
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
  // The outcome ends the caller's silence in the same step: a call held
  // behind it never sees the one without the other.
  silent_calls_.erase(std::this_thread::get_id());
  failure_ = failure;
  call_failure_.reset();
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
  changed_.notify_all();
}

void ServiceGate::answered() {
  std::lock_guard lock(mutex_);
  silent_calls_.erase(std::this_thread::get_id());
  down_ = false;
  checking_ = false;
  recheck_delay_s_ = 0.0;
  failure_.clear();
  call_failure_.reset();
  changed_.notify_all();
}

void ServiceGate::call_failed(const std::string& failure) {
  // It answered: it is up, whatever it made of the call.
  answered();
  std::lock_guard lock(mutex_);
  call_failure_ = failure;
}

void ServiceGate::check_abandoned() {
  std::lock_guard lock(mutex_);
  checking_ = false;
  changed_.notify_all();
}

void ServiceGate::call_began() {
  std::lock_guard lock(mutex_);
  silent_calls_[std::this_thread::get_id()] = _now();
}

void ServiceGate::call_heard() {
  std::lock_guard lock(mutex_);
  if (silent_calls_.erase(std::this_thread::get_id()) > 0) changed_.notify_all();
}

void ServiceGate::call_over() {
  std::lock_guard lock(mutex_);
  silent_calls_.erase(std::this_thread::get_id());
  changed_.notify_all();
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

std::optional<std::string> ServiceGate::last_failure() const {
  std::lock_guard lock(mutex_);
  if (down_) return failure_;
  return call_failure_;
}

std::optional<int64_t> ServiceGate::next_check_in_s() const {
  std::lock_guard lock(mutex_);
  if (!down_) return std::nullopt;
  if (checking_) return int64_t{0};
  return static_cast<int64_t>(std::max(0.0, std::ceil(recheck_at_ - _now())));
}

std::optional<int64_t> ServiceGate::silent_for_s() const {
  std::lock_guard lock(mutex_);
  if (silent_calls_.empty()) return std::nullopt;
  const double now = _now();
  double longest = 0.0;
  for (const auto& call : silent_calls_) longest = std::max(longest, now - call.second);
  if (longest < options_.silent_after_s) return std::nullopt;
  return static_cast<int64_t>(longest);
}

void ServiceGate::add_state_to(kit::Json& health, bool any) const {
  const std::optional<std::string> failure = last_failure();
  const std::optional<int64_t> silent = down() ? std::nullopt : silent_for_s();
  if (!failure && !silent) {
    health["state"] = any ? "ok" : "unknown";
    return;
  }
  health["state"] = "degraded";
  health["error"] = silent ? fmt::format("no reply to a call for {} s", *silent) : *failure;
  if (silent) health["silent_s"] = *silent;
  if (const std::optional<int64_t> next = next_check_in_s()) health["next_check_in_s"] = *next;
}

std::string shown_url_host(const std::string& shown) {
  const size_t begin = shown.find("//");
  const size_t from = begin == std::string::npos ? 0 : begin + 2;
  return shown.substr(from, shown.find('/', from) - from);
}

}  // namespace zn
