#include "runtime/pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace zn::rt {

namespace {

std::optional<uint64_t> parse_count(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

// The first line of a kernel file (cgroup and proc files, which no
// repository or user can plant), or nothing.
std::optional<std::string> first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// The lowest quota on the way from this process's cgroup up to the root of
// the v2 hierarchy, or that of the v1 "cpu" controller's cgroup.
std::optional<unsigned> cgroup_quota_cores() {
  std::ifstream in("/proc/self/cgroup");
  std::optional<unsigned> lowest;
  auto lower = [&lowest](std::optional<unsigned> cores) {
    if (cores && (!lowest || *cores < *lowest)) lowest = cores;
  };
  for (std::string line; std::getline(in, line);) {
    // "0::/path" (v2) or "4:cpu,cpuacct:/path" (v1).
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path.find("..") != std::string::npos) continue;
    if (controllers.empty()) {
      for (;;) {
        if (auto text = first_line("/sys/fs/cgroup" + path + "/cpu.max")) lower(cpu_quota_cores(*text));
        if (path.empty() || path == "/") break;
        const size_t slash = path.rfind('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
      }
      continue;
    }
    std::stringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name != "cpu") continue;
      for (const std::string base : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        auto quota = first_line(base + path + "/cpu.cfs_quota_us");
        auto period = first_line(base + path + "/cpu.cfs_period_us");
        if (quota && period) {
          lower(cpu_quota_cores(*quota + " " + *period));
          break;
        }
      }
    }
  }
  return lowest;
}

}  // namespace

std::optional<unsigned> cpu_quota_cores(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
  const size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = cpu_max.substr(0, space);
  if (quota_text == "max" || quota_text == "-1") return std::nullopt;
  const auto quota = parse_count(quota_text);
  const auto period = parse_count(cpu_max.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  const uint64_t cores = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::clamp<uint64_t>(cores, 1, 1u << 16));
}

unsigned read_usable_cpus() {
  unsigned cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  if (auto quota = cgroup_quota_cores()) cpus = cpus == 0 ? *quota : std::min(cpus, *quota);
  return std::max(1u, cpus);
}

unsigned usable_cpus() {
  static const unsigned cpus = read_usable_cpus();
  return cpus;
}

unsigned cpu_pool_helpers() {
  const unsigned cores = usable_cpus();
  return std::clamp(cores - 1, 1u, 7u);
}

ThreadPool& cpu_pool() {
  static ThreadPool pool(cpu_pool_helpers());
  return pool;
}

void parallel_for(size_t n, const std::function<void(size_t)>& body, size_t serial_below) {
  if (n < serial_below || n < 2) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  // Shared with the helpers, which may start after the loop has returned
  // (a busy pool): they then find `closed` and leave without touching `body`.
  struct Shared {
    std::atomic<size_t> next{0};
    size_t n = 0;
    const std::function<void(size_t)>* body = nullptr;
    std::mutex mutex;
    std::condition_variable idle;
    int active = 0;       // guarded by mutex
    bool closed = false;  // guarded by mutex
  };
  auto shared = std::make_shared<Shared>();
  shared->n = n;
  shared->body = &body;
  auto work = [](Shared& s) {
    for (size_t i = s.next.fetch_add(1); i < s.n; i = s.next.fetch_add(1)) (*s.body)(i);
  };
  // About eight items per helper at least: more helpers than that only wait.
  const size_t helpers = std::min<size_t>(cpu_pool_helpers(), n / 8 + 1);
  for (size_t h = 0; h < helpers; ++h) {
    asio::post(cpu_pool(), [shared, work] {
      {
        std::lock_guard lock(shared->mutex);
        if (shared->closed) return;
        ++shared->active;
      }
      work(*shared);
      std::lock_guard lock(shared->mutex);
      if (--shared->active == 0) shared->idle.notify_all();
    });
  }
  work(*shared);
  std::unique_lock lock(shared->mutex);
  shared->closed = true;
  shared->idle.wait(lock, [&] { return shared->active == 0; });
}

}  // namespace zn::rt
