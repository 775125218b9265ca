// In-memory call timings of the system's tools: per tool name, the durations
// of its most recent successful calls (milliseconds) and the count of its
// failed calls, summarised on demand as count, average, 95th percentile,
// minimum and maximum. One collector serves the whole process
// (get_timing_collector); in the daemon every worker records into it, so the
// figures are pooled by tool name across repositories. Nothing is written to
// disk.
//
// Thread-safety: every TimingCollector operation holds the collector's own
// re-entrant mutex for its whole run (get_all_stats across all its reads, so
// its list is one snapshot); no callback runs under it. ToolStats has no lock
// and is only touched under the collector's. Timed operations hold no lock
// while the operation runs.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <cxxabi.h>

#include "kit/json.hpp"

namespace zn {

// The figures of one tool.
struct ToolStats {
  std::vector<double> times;  // durations of successful calls in ms, oldest first
  int64_t errors = 0;         // failed calls; never reduced

  void add_time(double duration_ms) { times.push_back(duration_ms); }
  void add_error() { ++errors; }
  int64_t count() const { return static_cast<int64_t>(times.size()); }
  double avg_ms() const;
  // The element at position min(floor(n * 0.95), n - 1) of the sorted
  // durations: for up to 20 durations the largest, for 100 the 96th smallest.
  double p95_ms() const;
  double min_ms() const;
  double max_ms() const;
};

class TimingCollector;

// A timed form of `op`: every call is timed with the monotonic clock and
// recorded under the collector's `name` as a duration (success) or an error
// (failure; the failure then continues unchanged). A cancellation (the
// runtime's, or asio's operation_aborted) and a thread's forced unwinding pass
// through without any record. An operation that returns asio::awaitable<T> is
// timed until its result is available, suspensions included; anything else is
// timed until it returns.
template <class F>
class TimedOperation {
 public:
  TimedOperation(TimingCollector* collector, std::string name, F op)
      : collector_(collector), name_(std::move(name)), op_(std::move(op)) {}

  template <class... Args>
  decltype(auto) operator()(Args&&... args) const;

  // The wrapped operation.
  const F& wrapped() const { return op_; }
  const std::string& name() const { return name_; }

 private:
  TimingCollector* collector_;
  std::string name_;
  F op_;
};

// What TimingCollector::track returns: applied to an operation, it gives the
// operation's timed form.
class TimingTracker {
 public:
  TimingTracker(TimingCollector* collector, std::string name) : collector_(collector), name_(std::move(name)) {}
  template <class F>
  TimedOperation<std::decay_t<F>> operator()(F&& op) const {
    return TimedOperation<std::decay_t<F>>(collector_, name_, std::forward<F>(op));
  }

 private:
  TimingCollector* collector_;
  std::string name_;
};

class TimingCollector {
 public:
  explicit TimingCollector(int64_t max_samples = 1000) : max_samples(max_samples) {}
  TimingCollector(const TimingCollector&) = delete;
  TimingCollector& operator=(const TimingCollector&) = delete;

  // Adds one successful call; keeps only the newest max_samples durations.
  void record(std::string_view name, double duration_ms);
  // Adds one failed call; no duration is stored.
  void record_error(std::string_view name);
  // {"name", "count", "avg_ms", "p95_ms", "min_ms", "max_ms", "errors"}, the
  // durations rounded to 2 places (half to even); zeros for an unknown name,
  // for which no entry is created.
  kit::Json get_stats(std::string_view name) const;
  // get_stats of every tool with an entry, ascending by name (code point order).
  kit::Json get_all_stats() const;
  void reset();
  void reset_tool(std::string_view name);
  TimingTracker track(std::string name) { return TimingTracker(this, std::move(name)); }

  // Most durations kept per tool; read afresh by every record. A bound below 1
  // keeps none.
  std::atomic<int64_t> max_samples;

 private:
  // Guarded by lock_.
  std::map<std::string, ToolStats, std::less<>> stats_;
  mutable std::recursive_mutex lock_;
};

// The process-wide collector, created on first use (default bound).
TimingCollector& get_timing_collector();
// Empties the process-wide collector if it exists; creates none.
void reset_timing_collector();
// get_timing_collector().track(name).
TimingTracker track_timing(std::string name);

// ---- implementation details of TimedOperation ------------------------------

// Milliseconds on the monotonic high-resolution clock.
inline double _perf_counter_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// True for a cancellation: the runtime's Cancelled, or asio's operation_aborted.
bool _is_cancellation(std::exception_ptr error) noexcept;

template <class>
struct _is_awaitable : std::false_type {};
template <class T, class E>
struct _is_awaitable<asio::awaitable<T, E>> : std::true_type {
  using value_type = T;
};

template <class T, class F, class... Args>
asio::awaitable<T> _async_wrapper(TimingCollector* collector, std::string name, F op, Args... args) {
  // Parameters are taken by value so they live in the coroutine frame for as
  // long as the operation may read them.
  const double start = _perf_counter_ms();
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::invoke(op, std::move(args)...);
      collector->record(name, _perf_counter_ms() - start);
      co_return;
    } else {
      T result = co_await std::invoke(op, std::move(args)...);
      collector->record(name, _perf_counter_ms() - start);
      co_return result;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    if (!_is_cancellation(std::current_exception())) collector->record_error(name);
    throw;
  }
}

template <class F>
template <class... Args>
decltype(auto) TimedOperation<F>::operator()(Args&&... args) const {
  using R = std::invoke_result_t<const F&, Args...>;
  if constexpr (_is_awaitable<R>::value) {
    using T = typename _is_awaitable<R>::value_type;
    return _async_wrapper<T, F, std::decay_t<Args>...>(collector_, name_, op_, std::forward<Args>(args)...);
  } else {
    const double start = _perf_counter_ms();
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(op_, std::forward<Args>(args)...);
        collector_->record(name_, _perf_counter_ms() - start);
        return;
      } else {
        R result = std::invoke(op_, std::forward<Args>(args)...);
        collector_->record(name_, _perf_counter_ms() - start);
        if constexpr (std::is_reference_v<R>) {
          return static_cast<R>(result);
        } else {
          return result;
        }
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      if (!_is_cancellation(std::current_exception())) collector_->record_error(name_);
      throw;
    }
  }
}

}  // namespace zn
