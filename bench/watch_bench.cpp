// The file watcher's costs on a synthetic tree: the time to watch a tree of D
// directories, the latency from a write to the loop callback (debounce window
// 0, so the figure is the watcher's own share), how fast a burst of new
// files drains, and the CPU the process spends while nothing changes (the
// file watcher and the parent-process watcher running, idle).
// Prints one JSON line.
//
// Usage: watch_bench [directories (default 2000)] [samples (300)] [burst files (10000)]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kit/json.hpp"
#include "monitors/dirwatch/dirwatch.hpp"
#include "monitors/parentwatch.hpp"
#include "runtime/async.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long arg(int argc, char** argv, int index, long fallback) {
  return argc > index ? std::strtol(argv[index], nullptr, 10) : fallback;
}

double load_1m() {
  std::ifstream in("/proc/loadavg");
  double value = 0;
  in >> value;
  return value;
}

double cpu_seconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// Counts deliveries; a waiter blocks until a count is reached.
struct Counter {
  void add(const fs::path& path) {
    std::lock_guard lock(mutex);
    if (seen.insert(path.string()).second) ++count;
    last = path;
    at = Clock::now();
    cv.notify_all();
  }
  bool wait_for(const fs::path& path, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return last == path; });
  }
  bool wait_count(long n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return count >= n; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  long count = 0;  // distinct paths delivered
  std::set<std::string> seen;
  fs::path last;
  Clock::time_point at;
};

}  // namespace

int main(int argc, char** argv) {
  const long directories = arg(argc, argv, 1, 2000);
  const long samples = arg(argc, argv, 2, 300);
  const long burst = arg(argc, argv, 3, 10000);

  char templ[] = "/tmp/zn-watch-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  const fs::path root = templ;
  for (long d = 0; d < directories; ++d) {
    const fs::path dir = root / ("pkg" + std::to_string(d % 50)) / ("mod" + std::to_string(d));
    fs::create_directories(dir);
    std::ofstream(dir / "a.py") << "x = 1\n";
  }
  fs::create_directories(root / "burst");

  zn::kit::Json out;
  out["directories"] = directories;
  {
    zn::rt::Loop loop;
    loop.start();
    {
      // What an idle process with a running loop spends anyway, for comparison.
      const double cpu0 = cpu_seconds();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      out["baseline_idle_cpu_ms_per_s"] = round3((cpu_seconds() - cpu0) * 1000.0);
    }
    Counter counter;
    zn::FileWatcher watcher(
        root, [&](std::vector<zn::FileEvent> events) { counter.add(events.at(0).path); }, 0);

    auto start = Clock::now();
    watcher.start(&loop);
    out["watch_start_s"] = round3(std::chrono::duration<double>(Clock::now() - start).count());
    out["watched_directories"] = watcher.watched_directories();

    // Write -> callback on the loop, one file at a time.
    std::vector<double> latencies_ms;
    for (long i = 0; i < samples; ++i) {
      const fs::path file = root / ("pkg" + std::to_string(i % 50)) / ("sample" + std::to_string(i) + ".py");
      const auto t0 = Clock::now();
      std::ofstream(file) << "y = " << i << "\n";
      if (!counter.wait_for(file, std::chrono::seconds(10))) {
        std::cerr << "no event for " << file << "\n";
        return 1;
      }
      Clock::time_point at;
      {
        std::lock_guard lock(counter.mutex);
        at = counter.at;
      }
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
    }
    out["event_latency_ms_p50"] = round3(percentile(latencies_ms, 0.5));
    out["event_latency_ms_p99"] = round3(percentile(latencies_ms, 0.99));

    // A burst of new files, as a checkout writes them.
    const long before = counter.count;
    start = Clock::now();
    for (long i = 0; i < burst; ++i) std::ofstream(root / "burst" / ("f" + std::to_string(i) + ".py")) << "z\n";
    const double written_s = std::chrono::duration<double>(Clock::now() - start).count();
    const bool drained = counter.wait_count(before + burst, std::chrono::seconds(60));
    out["burst_files"] = burst;
    out["burst_write_s"] = round3(written_s);
    out["burst_drained_s"] = round3(std::chrono::duration<double>(Clock::now() - start).count());
    out["burst_complete"] = drained;
    // Whatever the burst still queued (a file's later events) is delivered
    // before a marker written after it.
    const fs::path marker = root / "marker.txt";
    std::ofstream(marker) << "m\n";
    counter.wait_for(marker, std::chrono::seconds(60));

    // Idle: nothing changes for two seconds; the parent watch runs too.
    auto parent = loop.call([]() -> zn::rt::Awaitable<std::unique_ptr<zn::ParentProcessWatcher>> {
      std::function<void()> on_exit = [] {};  // named before the co_await (GCC 12)
      co_return co_await zn::watch_parent_process(::getppid(), std::move(on_exit));
    }());
    // The first moment after the burst is still the burst (memory given
    // back, the last deliveries); the idle window starts after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu0 = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    out["idle_cpu_ms_per_s"] = round3((cpu_seconds() - cpu0) * 1000.0 / 3.0);
    out["parent_watch_descriptor"] = parent->uses_process_descriptor();
    loop.call([](zn::ParentProcessWatcher& p) -> zn::rt::Awaitable<void> { co_await p.stop(); }(*parent));
    loop.call([](std::unique_ptr<zn::ParentProcessWatcher> p) -> zn::rt::Awaitable<void> {
      p.reset();
      co_return;
    }(std::move(parent)));
    watcher.stop();
  }
  out["cores"] = std::thread::hardware_concurrency();
  out["load_1m"] = load_1m();
  std::error_code ec;
  fs::remove_all(root, ec);
  std::cout << zn::kit::json_dumps_compact(out) << std::endl;
  return 0;
}
