/*
 * Both caches pair a list, ordered from least to most recently used, with a hash index of
 * iterators into that list. A look-up finds the node through the index, checks its age and splices
 * it to the back; a store adds or refreshes a node at the back and then evicts from the front.
 * List and index must change together under the mutex, or an iterator would dangle. The pack cache
 * adds a second level: a miss in memory tries the key's file, and a store writes one.
 */
#include "storage/cache.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "kit/digest.hpp"
#include "kit/files.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"

namespace zn {

namespace {

zn::log::Logger& storage_cache_log() {
  static zn::log::Logger& l = zn::log::get_logger("zelto_norvak.storage.cache");
  return l;
}

// Wall time, not a steady clock, because pack files carry this timestamp and a later process
// compares it with its own clock. The double keeps fractions of a second.
double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double ttl_from_environment() {
  const char* raw = std::getenv("NORVAK_CACHE_TTL");
  // The default takes the same parsing path as a configured value. A variable that is set but
  // empty is not null, so its empty text is parsed instead of the default.
  std::string text = raw ? raw : "60.0";
  auto value = kit::parse_float(text);
  if (!value) throw std::invalid_argument("could not convert string to float: " + kit::repr_str(text));
  return *value;
}

// A cache size is zero or more: eviction keeps at most that many entries,
// and below zero it would evict from an empty list.
int64_t checked_size(int64_t size, const char* name) {
  // Runs in the constructors' initialiser lists, so a bad size is rejected before ContextPackCache
  // creates its directory.
  if (size < 0) throw std::invalid_argument(fmt::format("{} must be zero or more, got {}", name, size));
  return size;
}

}  // namespace

// ---- QueryCache ----------------------------------------------------------------

QueryCache::QueryCache(int64_t maxsize, std::optional<double> ttl_seconds)
    : maxsize_(checked_size(maxsize, "maxsize")), ttl_seconds_(ttl_seconds ? *ttl_seconds : ttl_from_environment()) {
  stats_.max_size = maxsize_;
}

std::string QueryCache::key_from_text(const std::string& text) { return kit::sha256_hex(text).substr(0, 32); }

std::string QueryCache::key_part(double value) { return kit::float_repr(value); }

// Call with mutex_ held, as clock_ is guarded by it. A test clock must not call back into the
// cache: the mutex is not recursive.
double QueryCache::now() const { return clock_ ? clock_() : wall_clock(); }

void QueryCache::set_clock_for_testing(std::function<double()> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

std::optional<std::any> QueryCache::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) {
    ++stats_.misses;
    return std::nullopt;
  }
  auto entry = it->second;
  // An age equal to the time-to-live counts as expired.
  if (now() - entry->created_at >= ttl_seconds_) {
    // Expired entries go only when looked up or evicted; no sweep runs. With a limit of 60 and a
    // store at 100, a look-up at 159 hits and one at 160 lands here.
    order_.erase(entry);
    index_.erase(it);
    ++stats_.misses;
    stats_.size = static_cast<int64_t>(order_.size());
    return std::nullopt;
  }
  // splice moves the node without invalidating iterators, so index_ needs no update. created_at
  // stays, so hits do not prolong an entry's life.
  order_.splice(order_.end(), order_, entry);
  ++entry->hit_count;
  ++stats_.hits;
  return entry->data;
}

void QueryCache::set(const std::string& key, std::any data) {
  std::lock_guard lock(mutex_);
  double created = now();
  // Overwriting restarts the entry's age and hit count but counts as neither a hit nor an
  // eviction.
  if (auto it = index_.find(key); it != index_.end()) {
    auto entry = it->second;
    entry->data = std::move(data);
    entry->created_at = created;
    entry->hit_count = 0;
    order_.splice(order_.end(), order_, entry);
  } else {
    order_.push_back(QueryCacheEntry{key, std::move(data), created, 0});
    index_.emplace(key, std::prev(order_.end()));
  }
  // Runs after the insert, so with a maxsize of 0 the new entry itself is evicted at once.
  _evict_if_needed();
  stats_.size = static_cast<int64_t>(order_.size());
}

void QueryCache::_evict_if_needed() {
  while (static_cast<int64_t>(order_.size()) > maxsize_) {
    // The index goes first because the key being read lives in the list node that pop_front
    // destroys.
    index_.erase(order_.front().key);
    order_.pop_front();
    ++stats_.evictions;
  }
}

// Hits, misses and evictions carry on; entries dropped here are not counted as evictions.
void QueryCache::clear() {
  std::lock_guard lock(mutex_);
  order_.clear();
  index_.clear();
  stats_.size = 0;
}

kit::Json QueryCache::get_stats() const {
  std::lock_guard lock(mutex_);
  int64_t total = stats_.hits + stats_.misses;
  // Before the first look-up the rate is 0.0 rather than a division by zero; 2 hits and 1 miss
  // give 0.667.
  double rate = total > 0 ? static_cast<double>(stats_.hits) / static_cast<double>(total) : 0.0;
  kit::Json out = kit::Json::object();
  out["hits"] = stats_.hits;
  out["misses"] = stats_.misses;
  out["size"] = stats_.size;
  out["max_size"] = stats_.max_size;
  out["evictions"] = stats_.evictions;
  out["hit_rate"] = kit::round_half_even(rate, 3);
  return out;
}

void QueryCache::reset_stats() {
  std::lock_guard lock(mutex_);
  stats_ = QueryCacheStats{};
  stats_.max_size = maxsize_;
  // The entries survive a reset, so the size is taken from the list again instead of staying 0.
  stats_.size = static_cast<int64_t>(order_.size());
}

// ---- ContextPackCache ----------------------------------------------------------

ContextPackCache::ContextPackCache(std::optional<std::filesystem::path> cache_dir, int64_t max_entries,
                                   double ttl_seconds)
    : cache_dir_(std::move(cache_dir)),
      max_entries_(checked_size(max_entries, "max_entries")),
      ttl_seconds_(ttl_seconds) {
  if (cache_dir_) std::filesystem::create_directories(*cache_dir_);
}

double ContextPackCache::now() const { return clock_ ? clock_() : wall_clock(); }

void ContextPackCache::set_clock_for_testing(std::function<double()> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

int64_t ContextPackCache::invalidation_counter() const {
  std::lock_guard lock(mutex_);
  return invalidation_counter_;
}

std::string ContextPackCache::make_key_locked(const std::string& task, int64_t token_budget,
                                              const std::optional<std::string>& component_filter) const {
  // The counter is part of the key, so raising it from 0 to 1 makes every earlier key unreachable.
  // A missing component filter and an empty one give the same key.
  std::string text =
      fmt::format("{}:{}:{}:{}", task, token_budget, component_filter.value_or(""), invalidation_counter_);
  return kit::sha256_hex(text).substr(0, 16);
}

std::string ContextPackCache::_make_key(const std::string& task, int64_t token_budget,
                                        const std::optional<std::string>& component_filter) const {
  // For outside callers only: get and set already hold mutex_ and use make_key_locked, since
  // locking twice would deadlock.
  std::lock_guard lock(mutex_);
  return make_key_locked(task, token_budget, component_filter);
}

// Needs cache_dir_ to be set; callers check that first.
std::filesystem::path ContextPackCache::file_for(const std::string& key) const { return *cache_dir_ / (key + ".json"); }

void ContextPackCache::touch(std::list<CacheEntry>::iterator it) { order_.splice(order_.end(), order_, it); }

std::optional<kit::Json> ContextPackCache::get(const std::string& task, int64_t token_budget,
                                               const std::optional<std::string>& component_filter) {
  std::lock_guard lock(mutex_);
  std::string key = make_key_locked(task, token_budget, component_filter);
  double current = now();

  if (auto it = index_.find(key); it != index_.end()) {
    auto entry = it->second;
    if (current - entry->created_at < ttl_seconds_) {
      touch(entry);
      ++entry->hit_count;
      return entry->data;
    }
    // An entry expired in memory still falls through to the disk, where another instance may have
    // written a newer file.
    order_.erase(entry);
    index_.erase(it);
  }

  if (!cache_dir_) return std::nullopt;
  std::filesystem::path path = file_for(key);
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and goes on to
  // the read.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;

  // A file that cannot be read, is not a JSON object or carries a timestamp
  // that is not a number is corrupt: it is removed and the look-up misses, so
  // one bad file never fails every later request for that pack.
  try {
    kit::Json parsed = kit::json_loads(kit::read_file_nofollow(path));
    if (!parsed.is_object()) throw kit::JsonError("cache file does not hold a JSON object");
    // A file without a timestamp counts as stored at 0, so by the wall clock it is long stale
    // under the default limit.
    double stored_at = 0;
    if (auto ts = parsed.find("_cache_created_at"); ts != parsed.end()) {
      if (!ts->is_number()) throw kit::JsonError("_cache_created_at is not a number");
      stored_at = ts->get<double>();
    }
    if (current - stored_at < ttl_seconds_) {
      kit::Json pack = kit::Json::object();
      for (auto& [name, value] : parsed.items()) {
        if (name.rfind("_cache_", 0) != 0) pack[name] = value;
      }
      // Keeps the stored time, so reloading does not extend the life: stored at 1000 with a limit
      // of 3600 and reloaded at 4000, the pack has 600 seconds left.
      order_.push_back(CacheEntry{key, pack, stored_at, 0});
      index_.emplace(key, std::prev(order_.end()));
      _evict_if_needed();
      return pack;
    }
    std::filesystem::remove(path);  // stale
    return std::nullopt;
  } catch (const kit::JsonError&) {
    storage_cache_log().exception(fmt::format("Removing corrupted context pack cache file: {}", path.string()), zn::log::WARNING);
  } catch (const std::system_error&) {
    storage_cache_log().exception(fmt::format("Removing corrupted context pack cache file: {}", path.string()), zn::log::WARNING);
  }
  // Reached only from the two handlers above; the fresh and stale paths have already returned.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) std::filesystem::remove(path);
  return std::nullopt;
}

void ContextPackCache::set(const std::string& task, int64_t token_budget,
                           const std::optional<std::string>& component_filter, const kit::Json& data) {
  std::lock_guard lock(mutex_);
  std::string key = make_key_locked(task, token_budget, component_filter);
  double created = now();
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->data = data;
    it->second->created_at = created;
    it->second->hit_count = 0;
    touch(it->second);
  } else {
    order_.push_back(CacheEntry{key, data, created, 0});
    index_.emplace(key, std::prev(order_.end()));
  }
  // Memory is settled before the disk write, so a write that fails with a system error leaves the
  // pack available here.
  _evict_if_needed();

  if (!cache_dir_) return;
  std::filesystem::path path = file_for(key);
  try {
    kit::Json on_disk = data.is_object() ? data : kit::Json::object();
    on_disk["_cache_created_at"] = created;  // keeps its place when the pack has the member
    // Written through a temporary file and a rename, so a reader never meets
    // a half-written pack.
    kit::atomic_write(path, kit::json_dumps(on_disk));
  } catch (const std::system_error&) {
    storage_cache_log().exception(fmt::format("Disk write failed for context pack cache file: {}", path.string()),
                       zn::log::WARNING);
  }
}

void ContextPackCache::_evict_if_needed() {
  while (static_cast<int64_t>(order_.size()) > max_entries_) {
    // Copied, because the key is still needed for the file name after pop_front destroys the node.
    std::string key = order_.front().key;
    index_.erase(key);
    order_.pop_front();
    if (cache_dir_) {
      std::error_code ec;
      std::filesystem::remove(file_for(key), ec);
    }
  }
}

void ContextPackCache::remove_json_files() {
  if (!cache_dir_) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(*cache_dir_, ec), end;
  if (ec) return;
  // Paths are collected first, since deleting while iterating leaves it unspecified what the
  // iterator still sees.
  std::vector<std::filesystem::path> doomed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    std::string name = p.filename().string();
    // The length test keeps size() - 5 from wrapping round on short names. Any name ending in
    // .json matches, including files written by other instances.
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) doomed.push_back(p);
  }
  for (const auto& p : doomed) {
    std::error_code ignored;
    std::filesystem::remove(p, ignored);
  }
}

void ContextPackCache::invalidate_all() {
  std::lock_guard lock(mutex_);
  // Even if a file cannot be deleted, the new counter keeps its old key from being computed again.
  ++invalidation_counter_;
  order_.clear();
  index_.clear();
  remove_json_files();
}

void ContextPackCache::clear() {
  std::lock_guard lock(mutex_);
  order_.clear();
  index_.clear();
  // Unlike invalidate_all, this returns to the keys a new instance computes.
  invalidation_counter_ = 0;
  remove_json_files();
}

kit::Json ContextPackCache::get_stats() const {
  std::lock_guard lock(mutex_);
  int64_t total_hits = 0;
  // Sums the entries now in memory, so the total falls when one is evicted, overwritten or
  // expired.
  for (const auto& e : order_) total_hits += e.hit_count;
  kit::Json out = kit::Json::object();
  out["entries"] = static_cast<int64_t>(order_.size());
  out["max_entries"] = max_entries_;
  out["total_hits"] = total_hits;
  out["disk_enabled"] = cache_dir_.has_value();
  return out;
}

}  // namespace zn
