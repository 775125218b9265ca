/*
 * Keeps recent call durations and error counts per name in memory and turns them into JSON
 * summaries on request. Timed operations report through record or record_error, which create a
 * name's entry on first use; get_stats computes its figures from the stored durations at each
 * call, so nothing derived is cached. A timed operation holds only the collector and a name, so
 * clearing entries between calls leaves it usable.
 */
#include "utils/timing.hpp"

#include <algorithm>
#include <numeric>
#include <system_error>

#include "kit/repr.hpp"
#include "runtime/cancel.hpp"

namespace zn {

double ToolStats::avg_ms() const {
  if (times.empty()) return 0.0;
  return std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
}

double ToolStats::p95_ms() const {
  if (times.empty()) return 0.0;
  // Sorts a copy because record trims from the front and relies on the oldest-first order.
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  // The cast drops the fraction: 30 durations give 28.5, so index 28, the 29th smallest.
  auto i = static_cast<size_t>(static_cast<double>(n) * 0.95);
  if (i > n - 1) i = n - 1;
  return sorted[i];
}

double ToolStats::min_ms() const { return times.empty() ? 0.0 : *std::min_element(times.begin(), times.end()); }
double ToolStats::max_ms() const { return times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()); }

void TimingCollector::record(std::string_view name, double duration_ms) {
  std::lock_guard lock(lock_);
  auto it = stats_.find(name);
  if (it == stats_.end()) it = stats_.emplace(std::string(name), ToolStats{}).first;
  auto& times = it->second.times;
  it->second.add_time(duration_ms);
  const int64_t bound = std::max<int64_t>(max_samples.load(), 0);
  // Drops the oldest surplus: with a bound of 3 and 4 durations, one goes. After the bound is
  // lowered, several can go at once.
  if (static_cast<int64_t>(times.size()) > bound) times.erase(times.begin(), times.end() - bound);
}

void TimingCollector::record_error(std::string_view name) {
  std::lock_guard lock(lock_);
  auto it = stats_.find(name);
  if (it == stats_.end()) it = stats_.emplace(std::string(name), ToolStats{}).first;
  it->second.add_error();
}

kit::Json TimingCollector::get_stats(std::string_view name) const {
  std::lock_guard lock(lock_);
  kit::Json out = kit::Json::object();
  out["name"] = std::string(name);
  auto it = stats_.find(name);
  if (it == stats_.end()) {
    out["count"] = 0;
    out["avg_ms"] = 0.0;
    out["p95_ms"] = 0.0;
    out["min_ms"] = 0.0;
    out["max_ms"] = 0.0;
    out["errors"] = 0;
    return out;
  }
  // An entry made by record_error alone has no durations, so its count and figures are zero while
  // errors is not.
  const ToolStats& s = it->second;
  out["count"] = s.count();
  out["avg_ms"] = kit::round_half_even(s.avg_ms(), 2);
  out["p95_ms"] = kit::round_half_even(s.p95_ms(), 2);
  out["min_ms"] = kit::round_half_even(s.min_ms(), 2);
  out["max_ms"] = kit::round_half_even(s.max_ms(), 2);
  out["errors"] = s.errors;
  return out;
}

kit::Json TimingCollector::get_all_stats() const {
  // One hold across every get_stats (which locks again, hence the re-entrant
  // mutex), so no record falls between the elements.
  std::lock_guard lock(lock_);
  kit::Json out = kit::Json::array();
  for (const auto& [name, stats] : stats_) out.push_back(get_stats(name));
  return out;
}

void TimingCollector::reset() {
  std::lock_guard lock(lock_);
  stats_.clear();
}

void TimingCollector::reset_tool(std::string_view name) {
  std::lock_guard lock(lock_);
  auto it = stats_.find(name);
  // The error count goes with the durations; the next record for this name starts a new entry.
  if (it != stats_.end()) stats_.erase(it);
}

namespace {
// Set once and never freed: timed calls may still run while the process exits.
std::atomic<TimingCollector*> g_collector{nullptr};
std::once_flag g_collector_once;
}  // namespace

TimingCollector& get_timing_collector() {
  std::call_once(g_collector_once, [] { g_collector.store(new TimingCollector()); });
  return *g_collector.load();
}

void reset_timing_collector() {
  // Reads the pointer without the once flag, so a null here means the collector was not yet
  // created.
  if (TimingCollector* c = g_collector.load()) c->reset();
}

TimingTracker track_timing(std::string name) { return get_timing_collector().track(std::move(name)); }

// A null error, or an exception thrown by the check itself, counts as no cancellation, so the
// timed call records an error and rethrows the original failure.
bool _is_cancellation(std::exception_ptr error) noexcept {
  try {
    return error && rt::is_cancellation(error);
  } catch (...) {
    return false;
  }
}

}  // namespace zn
