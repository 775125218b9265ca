// The run budget of one batch pass of decisions.
//
// Invariants, each kept under mutex_:
//  1. After a successful reserve(), calls + in_flight <= max_calls: the test
//     and the taking of the slot are one step.
//  2. in_flight never goes below 0; every successful reserve() is settled
//     once, by charge() of the call's result or by release().
//  3. calls, input_tokens, cost and cache_hits only grow. The token limit
//     bounds only the start of calls (a call's tokens are known at its end),
//     so input_tokens may end above max_tokens.
#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "engines/decision/decision.hpp"
#include "kit/repr.hpp"

namespace zn {

RunBudget::RunBudget(int64_t max_calls, int64_t max_tokens, int64_t calls, int64_t input_tokens, double cost,
                     int64_t cache_hits, int64_t in_flight)
    : max_calls_(max_calls),
      max_tokens_(max_tokens),
      calls_(calls),
      input_tokens_(input_tokens),
      cost_(cost),
      cache_hits_(cache_hits),
      in_flight_(in_flight) {}

int64_t RunBudget::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
int64_t RunBudget::input_tokens() const {
  std::lock_guard lock(mutex_);
  return input_tokens_;
}
double RunBudget::cost() const {
  std::lock_guard lock(mutex_);
  return cost_;
}
int64_t RunBudget::cache_hits() const {
  std::lock_guard lock(mutex_);
  return cache_hits_;
}
int64_t RunBudget::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

bool RunBudget::_exhausted_locked() const { return calls_ + in_flight_ >= max_calls_ || input_tokens_ >= max_tokens_; }

bool RunBudget::exhausted() const {
  std::lock_guard lock(mutex_);
  return _exhausted_locked();
}

void RunBudget::reserve() {
  std::lock_guard lock(mutex_);
  if (_exhausted_locked()) throw DecisionBudgetExceeded("decision budget exhausted: " + kit::repr(_summary_locked()));
  ++in_flight_;
}

void RunBudget::release() {
  std::lock_guard lock(mutex_);
  in_flight_ = std::max<int64_t>(0, in_flight_ - 1);
}

void RunBudget::charge(const DecisionResult& result) {
  std::lock_guard lock(mutex_);
  if (result.cached) {
    ++cache_hits_;  // a cache hit holds no slot and costs nothing
    return;
  }
  in_flight_ = std::max<int64_t>(0, in_flight_ - 1);
  ++calls_;
  input_tokens_ += result.input_tokens;
  cost_ += result.cost;
}

kit::Json RunBudget::_summary_locked() const {
  kit::Json out = kit::Json::object();
  out["calls"] = calls_;
  out["cache_hits"] = cache_hits_;
  out["input_tokens"] = input_tokens_;
  out["cost_usd"] = kit::round_half_even(cost_, 6);
  out["max_calls"] = max_calls_;
  out["max_tokens"] = max_tokens_;
  return out;
}

kit::Json RunBudget::summary() const {
  std::lock_guard lock(mutex_);
  return _summary_locked();
}

std::string RunBudget::repr() const {
  std::lock_guard lock(mutex_);
  return fmt::format(
      "RunBudget(max_calls={}, max_tokens={}, calls={}, input_tokens={}, cost={}, cache_hits={}, "
      "in_flight={})",
      max_calls_, max_tokens_, calls_, input_tokens_, kit::float_repr(cost_), cache_hits_, in_flight_);
}

bool RunBudget::operator==(const RunBudget& other) const {
  if (this == &other) return true;
  // One lock at a time: no order between two budgets' locks is needed.
  auto fields = [](const RunBudget& b) {
    std::lock_guard lock(b.mutex_);
    return std::tuple(b.max_calls_, b.max_tokens_, b.calls_, b.input_tokens_, b.cost_, b.cache_hits_, b.in_flight_);
  };
  return fields(*this) == fields(other);
}

}  // namespace zn
