// In-memory caches of query results.
//
// `QueryCache` keeps the results of the expensive recursive navigation
// queries (transitive callers, type hierarchies) for a short time-to-live,
// size-bounded with least-recently-used eviction. The repository owns one and
// empties it after every indexing pass and staging swap.
//
// `ContextPackCache` keeps finished context packs in memory and, when given a
// directory, as one JSON file per pack there, so a later instance over the
// same directory finds them again.
//
// Thread-safety: every single operation of either cache is atomic (one mutex
// per instance); a sequence of operations is not. Neither cache ever blocks
// on anything but its own mutex; ContextPackCache does its file work under it.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kit/json.hpp"

namespace zn {

// ---- QueryCache ----------------------------------------------------------------

struct QueryCacheEntry {
  std::string key;
  std::any data;
  double created_at = 0;  // wall-clock seconds since the epoch
  int64_t hit_count = 0;
};

struct QueryCacheStats {
  int64_t hits = 0;
  int64_t misses = 0;
  int64_t size = 0;
  int64_t max_size = 0;
  int64_t evictions = 0;
};

class QueryCache {
 public:
  // Without `ttl_seconds` the time-to-live is NORVAK_CACHE_TTL (default
  // "60.0"), read at every construction; a value that is not a number throws
  // std::invalid_argument, and so does a negative `maxsize`.
  explicit QueryCache(int64_t maxsize = 1000, std::optional<double> ttl_seconds = std::nullopt);

  int64_t maxsize() const { return maxsize_; }
  double ttl_seconds() const { return ttl_seconds_; }

  // 32 hex digits: SHA-256 of prefix and the arguments' text forms joined
  // with ":" (texts as they are, integers in decimal, floats in their
  // shortest round-trip form, booleans True/False).
  template <typename... Args>
  static std::string make_key(std::string_view prefix, const Args&... args) {
    std::string joined(prefix);
    ((joined += ':', joined += key_part(args)), ...);
    return key_from_text(joined);
  }

  // The stored value, or absent when the key is not stored or its entry has
  // reached its time-to-live (the entry is then dropped). Values are copied
  // out: store a shared_ptr for large results.
  std::optional<std::any> get(const std::string& key);
  // Typed look-up: absent also when the stored value has another type.
  template <typename T>
  std::optional<T> get_as(const std::string& key) {
    auto value = get(key);
    if (!value) return std::nullopt;
    if (const T* p = std::any_cast<T>(&*value)) return *p;
    return std::nullopt;
  }
  void set(const std::string& key, std::any data);
  void clear();
  // hits, misses, size, max_size, evictions, hit_rate (3 decimal places).
  kit::Json get_stats() const;
  void reset_stats();

  // Test hook: replaces the wall clock (seconds since the epoch).
  void set_clock_for_testing(std::function<double()> clock);

 private:
  static std::string key_from_text(const std::string& text);
  static std::string key_part(std::string_view text) { return std::string(text); }
  static std::string key_part(const char* text) { return std::string(text); }
  static std::string key_part(const std::string& text) { return text; }
  static std::string key_part(bool value) { return value ? "True" : "False"; }
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  static std::string key_part(T value) {
    return std::to_string(value);
  }
  static std::string key_part(double value);

  void _evict_if_needed();  // requires mutex_
  double now() const;

  // Fixed after construction.
  const int64_t maxsize_;
  const double ttl_seconds_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::list<QueryCacheEntry> order_;  // least recently used first
  std::unordered_map<std::string, std::list<QueryCacheEntry>::iterator> index_;
  QueryCacheStats stats_;
  std::function<double()> clock_;
};

// ---- ContextPackCache ----------------------------------------------------------

struct CacheEntry {
  std::string key;
  kit::Json data;  // the context pack: a JSON object
  double created_at = 0;
  int64_t hit_count = 0;
};

// Cache files: "<16 hex digits>.json" directly in the cache directory, one
// JSON object on one line (", " and ": " separators, non-ASCII as \u escapes,
// no trailing newline): the pack's members in order, then
// "_cache_created_at" with the store time. Members named "_cache_..." are the
// cache's own and are dropped when a file is read back.
class ContextPackCache {
 public:
  // Creates `cache_dir` (and its parents) when given; an OS error when it
  // cannot be created. A negative `max_entries` throws std::invalid_argument.
  explicit ContextPackCache(std::optional<std::filesystem::path> cache_dir = std::nullopt, int64_t max_entries = 100,
                            double ttl_seconds = 3600.0);

  std::string _make_key(const std::string& task, int64_t token_budget,
                        const std::optional<std::string>& component_filter) const;
  std::optional<kit::Json> get(const std::string& task, int64_t token_budget,
                               const std::optional<std::string>& component_filter);
  void set(const std::string& task, int64_t token_budget, const std::optional<std::string>& component_filter,
           const kit::Json& data);
  void invalidate_all();
  void clear();
  // entries, max_entries, total_hits, disk_enabled.
  kit::Json get_stats() const;

  const std::optional<std::filesystem::path>& cache_dir() const { return cache_dir_; }
  int64_t invalidation_counter() const;

  // Test hook: replaces the wall clock (seconds since the epoch).
  void set_clock_for_testing(std::function<double()> clock);

 private:
  std::string make_key_locked(const std::string& task, int64_t token_budget,
                              const std::optional<std::string>& component_filter) const;
  std::filesystem::path file_for(const std::string& key) const;
  void _evict_if_needed();   // requires mutex_
  void remove_json_files();  // requires mutex_
  void touch(std::list<CacheEntry>::iterator it);
  double now() const;

  // Fixed after construction.
  const std::optional<std::filesystem::path> cache_dir_;
  const int64_t max_entries_;
  const double ttl_seconds_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::list<CacheEntry> order_;  // least recently used first
  std::unordered_map<std::string, std::list<CacheEntry>::iterator> index_;
  int64_t invalidation_counter_ = 0;
  std::function<double()> clock_;
};

}  // namespace zn
