// The query result cache and the context pack cache.
#include "storage/cache.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "kit/digest.hpp"
#include "kit/log.hpp"
#include "storage/storage_fixture.hpp"

namespace zn {
namespace {

using testing_support::TempDir;

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because setenv may invalidate the
  // pointer getenv returned. A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was absent is unset again rather than left empty; the cache treats the two
  // differently.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a pointer, not a copy, so the name must outlive this object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(QueryCache, TimeToLiveComesFromTheEnvironment) {
  struct Case {
    const char* env;
    std::optional<double> ttl;  // absent: construction fails
  };
  // Unset gives the default of 60 seconds, while an empty value is an error like "abc". Spaces
  // around a number are accepted.
  for (const Case& c : {Case{nullptr, 60.0}, Case{"120", 120.0}, Case{" 2.5 ", 2.5}, Case{"abc", std::nullopt},
                        Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.env ? c.env : "<unset>");
    // Declared inside the loop so that each case is undone before the next begins. It must precede
    // the construction, which is when the variable is read.
    ScopedEnv env("NORVAK_CACHE_TTL", c.env);
    if (c.ttl) {
      EXPECT_EQ(QueryCache().ttl_seconds(), *c.ttl);
    } else {
      EXPECT_THROW(QueryCache(), std::invalid_argument);
    }
  }
  ScopedEnv env("NORVAK_CACHE_TTL", "abc");
  EXPECT_EQ(QueryCache(10, 5.0).ttl_seconds(), 5.0);  // an explicit value wins; the variable is not read
}

TEST(QueryCache, EntriesExpireAtExactlyTheirTimeToLive) {
  // The cache reads this variable by reference through its clock, so moving it moves the cache's
  // time without sleeping.
  double clock = 1000.0;
  QueryCache cache(10, 30.0);
  cache.set_clock_for_testing([&] { return clock; });
  cache.set("k", std::string("v"));
  clock += 29.999;
  EXPECT_EQ(cache.get_as<std::string>("k"), "v");
  // Assigned outright rather than added to, so that the age is exactly 30 with no rounding from
  // the step before.
  clock = 1030.0;  // age == ttl: expired
  EXPECT_FALSE(cache.get("k"));
  // The failed lookup removed the expired entry as well as counting a miss.
  EXPECT_EQ(cache.get_stats()["size"], 0);
  EXPECT_EQ(cache.get_stats()["misses"], 1);

  // With a lifetime of 0 any age is already enough to expire, so nothing stored is ever found.
  QueryCache zero(10, 0.0);
  zero.set("k", 1);
  EXPECT_FALSE(zero.get("k"));
  EXPECT_EQ(zero.get_stats()["size"], 0);
}

TEST(QueryCache, LeastRecentlyUsedEvictionAndCounters) {
  QueryCache cache(2, 60.0);
  cache.set("a", 1);
  cache.set("b", 2);
  // This read makes "b" the least recently used, so storing "c" evicts "b" and not the older "a".
  EXPECT_EQ(cache.get_as<int>("a"), 1);
  cache.set("c", 3);
  EXPECT_FALSE(cache.get("b"));
  EXPECT_TRUE(cache.get("a"));
  EXPECT_TRUE(cache.get("c"));
  kit::Json stats = cache.get_stats();
  // Hits are a, a and c, the one miss is b: 3 of 4 is 0.75. Comparing text also fixes the order of
  // the members.
  EXPECT_EQ(kit::json_dumps(stats),
            R"({"hits": 3, "misses": 1, "size": 2, "max_size": 2, "evictions": 1, "hit_rate": 0.75})");

  // Setting a stored key again restarts it and evicts nothing.
  cache.set("a", 10);
  EXPECT_EQ(cache.get_stats()["evictions"], 1);
  EXPECT_EQ(cache.get_as<int>("a"), 10);

  cache.clear();
  stats = cache.get_stats();
  EXPECT_EQ(stats["size"], 0);
  // Clearing drops the entries but keeps the counters; the fourth hit is the read of "a" just
  // before.
  EXPECT_EQ(stats["hits"], 4);
  EXPECT_EQ(stats["evictions"], 1);

  // At size 0 an entry is evicted as soon as it is stored, which is why one eviction is counted.
  QueryCache none(0, 60.0);
  none.set("x", 1);
  EXPECT_FALSE(none.get("x"));
  EXPECT_EQ(kit::json_dumps(none.get_stats()),
            R"({"hits": 0, "misses": 1, "size": 0, "max_size": 0, "evictions": 1, "hit_rate": 0.0})");
}

TEST(CacheSize, NegativeSizesAreRefused) {
  // Eviction keeps at most `size` entries; below zero it would take entries
  // from an empty list. Zero and more are sizes; below zero is refused.
  for (int64_t size : {int64_t{-1}, int64_t{-1000}}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(QueryCache(size, 60.0), std::invalid_argument);
    EXPECT_THROW(ContextPackCache(std::nullopt, size), std::invalid_argument);
  }
  ContextPackCache none(std::nullopt, 0);
  none.set("a", 1, std::nullopt, kit::Json::object());
  EXPECT_FALSE(none.get("a", 1, std::nullopt));
}

TEST(QueryCache, HitRateAndReset) {
  QueryCache cache(10, 60.0);
  // Without any lookup the rate is 0, not a division by zero.
  EXPECT_EQ(cache.get_stats()["hit_rate"], 0.0);
  cache.set("a", 1);
  cache.get("a");
  cache.get("a");
  cache.get("missing");
  // 2 hits in 3 lookups, rounded to three decimals.
  EXPECT_EQ(cache.get_stats()["hit_rate"], 0.667);
  cache.reset_stats();
  EXPECT_EQ(kit::json_dumps(cache.get_stats()),
            R"({"hits": 0, "misses": 0, "size": 1, "max_size": 10, "evictions": 0, "hit_rate": 0.0})");
  EXPECT_TRUE(cache.get("a"));  // entries stay
}

TEST(QueryCache, MakeKeyHashesTheJoinedText) {
  // The parts are joined by colons and the key is the first 32 hex digits of the hash, so changing
  // the separator or the order changes every key.
  EXPECT_EQ(QueryCache::make_key("get_callers", 42, 3), kit::sha256_hex("get_callers:42:3").substr(0, 32));
  EXPECT_EQ(QueryCache::make_key("p", std::string("a.b"), int64_t{-1}), kit::sha256_hex("p:a.b:-1").substr(0, 32));
  EXPECT_EQ(QueryCache::make_key("p").size(), 32u);
}

// ---- ContextPackCache ----

kit::Json pack(const std::string& title) {
  kit::Json p = kit::Json::object();
  p["title"] = title;
  p["symbols"] = kit::Json::array({"a", "b"});
  return p;
}

std::vector<std::string> json_files(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".json") names.push_back(e.path().filename().string());
  }
  // A directory is iterated in no specified order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ContextPackCache, KeysDependOnRequestAndGeneration) {
  ContextPackCache cache;
  // The hashed text ends in the invalidation counter, here 0. An absent third argument leaves its
  // place empty, hence the two colons in a row, and so equals an empty string.
  EXPECT_EQ(cache._make_key("fix login", 4000, std::nullopt), kit::sha256_hex("fix login:4000::0").substr(0, 16));
  EXPECT_EQ(cache._make_key("fix login", 4000, std::string("")), cache._make_key("fix login", 4000, std::nullopt));
  EXPECT_NE(cache._make_key("fix login", 4000, std::string("api")), cache._make_key("fix login", 4000, std::nullopt));
  cache.set("t", 100, std::nullopt, pack("one"));
  EXPECT_EQ(cache.get("t", 100, std::nullopt), pack("one"));
  EXPECT_FALSE(cache.get("t", 200, std::nullopt));
  EXPECT_FALSE(cache.get("t", 100, std::string("api")));
  // Raising the counter changes every key, so packs stored under the old one can no longer be
  // found.
  cache.invalidate_all();
  EXPECT_EQ(cache.invalidation_counter(), 1);
  EXPECT_FALSE(cache.get("t", 100, std::nullopt));
  EXPECT_EQ(cache._make_key("fix login", 4000, std::nullopt), kit::sha256_hex("fix login:4000::1").substr(0, 16));
  // Here clearing also resets the counter and the hits, unlike QueryCache, which keeps its
  // counters.
  cache.clear();
  EXPECT_EQ(cache.invalidation_counter(), 0);
  EXPECT_EQ(kit::json_dumps(cache.get_stats()),
            R"({"entries": 0, "max_entries": 100, "total_hits": 0, "disk_enabled": false})");
}

TEST(ContextPackCache, PacksSurviveInFilesForTheirLifetime) {
  TempDir dir;
  double clock = 5000.0;
  auto cache_dir = dir / "packs" / "nested";
  {
    // The inner scope ends this instance, so the later one can only find the pack in its file.
    ContextPackCache cache(cache_dir, 100, 3600.0);
    cache.set_clock_for_testing([&] { return clock; });
    kit::Json p = pack("caf\xc3\xa9");
    p["_cache_private"] = 1;
    cache.set("task", 4000, std::nullopt, p);
    EXPECT_EQ(cache.get("task", 4000, std::nullopt), p);  // memory hit: unchanged
    EXPECT_EQ(cache.get_stats()["total_hits"], 1);
    std::string key = cache._make_key("task", 4000, std::nullopt);
    std::ifstream in(cache_dir / (key + ".json"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file holds the pack plus the time of its creation, with é written as an escape. The
    // object in memory did not get the extra member.
    EXPECT_EQ(text,
              R"({"title": "caf\u00e9", "symbols": ["a", "b"], "_cache_private": 1, "_cache_created_at": 5000.0})");
  }
  // A new instance over the same directory finds the pack, without the cache's members.
  ContextPackCache later(cache_dir, 100, 3600.0);
  later.set_clock_for_testing([&] { return clock + 3599.0; });
  // Age 3599 is just within the lifetime. Reading from disk drops the members that start with
  // "_cache_", including the one the pack itself brought.
  EXPECT_EQ(later.get("task", 4000, std::nullopt), pack("caf\xc3\xa9"));
  EXPECT_EQ(later.get_stats()["entries"], 1);
  // A pack loaded from disk becomes an entry in memory, but the load is not counted as a hit.
  EXPECT_EQ(later.get_stats()["total_hits"], 0);
  // Its lifetime is the one it started with: at age 3600 it is stale in
  // memory and on disk, and the file goes.
  later.set_clock_for_testing([&] { return clock + 3600.0; });
  // The age runs from the 5000 stored in the file, not from the load at 8599; otherwise the pack
  // would still be fresh here.
  EXPECT_FALSE(later.get("task", 4000, std::nullopt));
  EXPECT_TRUE(json_files(cache_dir).empty());
  EXPECT_EQ(later.get_stats()["disk_enabled"], true);
}

TEST(ContextPackCache, CorruptFilesAreRemovedWithAWarning) {
  TempDir dir;
  ContextPackCache cache(dir.path(), 100, 3600.0);
  std::string key = cache._make_key("t", 1, std::nullopt);
  struct Case {
    std::string content;
    bool warns;
  };
  // Text that does not parse, a value that is not an object, a timestamp of the wrong type and
  // invalid UTF-8 all count as corrupt. A missing timestamp only makes the file go, without a
  // warning.
  for (const Case& c : {Case{"{not json", true}, Case{"[1, 2]", true}, Case{R"({"_cache_created_at": "x"})", true},
                        Case{"{\"a\": \"\xff\"}", true}, Case{R"({"title": "no timestamp"})", false}}) {
    SCOPED_TRACE(c.content);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the lookup. Each lookup deletes the file, so every case starts afresh.
    std::ofstream(dir / (key + ".json")) << c.content;
    log::ScopedCapture capture;
    EXPECT_FALSE(cache.get("t", 1, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(dir / (key + ".json")));
    auto warnings = capture.messages(log::WARNING);
    if (c.warns) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "Removing corrupted context pack cache file: " + (dir / (key + ".json")).string());
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(ContextPackCache, EvictionAndInvalidationRemoveFiles) {
  TempDir dir;
  ContextPackCache cache(dir.path(), 1, 3600.0);
  cache.set("a", 1, std::nullopt, pack("a"));
  std::string key_a = cache._make_key("a", 1, std::nullopt);
  cache.set("b", 1, std::nullopt, pack("b"));
  // With room for one pack, storing "b" evicts "a" together with its file; a file left behind
  // would bring "a" back at the next lookup.
  EXPECT_EQ(json_files(dir.path()), std::vector<std::string>{cache._make_key("b", 1, std::nullopt) + ".json"});
  EXPECT_FALSE(cache.get("a", 1, std::nullopt));

  std::ofstream(dir / "unrelated.txt") << "keep";
  cache.invalidate_all();
  EXPECT_TRUE(json_files(dir.path()).empty());
  EXPECT_TRUE(std::filesystem::exists(dir / "unrelated.txt"));
  // A pack stored after an invalidation is not found by a new instance.
  cache.set("c", 1, std::nullopt, pack("c"));
  // A new instance counts from 0, while "c" was stored under counter 1. The keys differ, so its
  // file is neither found nor removed.
  ContextPackCache fresh(dir.path(), 1, 3600.0);
  EXPECT_FALSE(fresh.get("c", 1, std::nullopt));
  EXPECT_EQ(json_files(dir.path()).size(), 1u);
}

TEST(ContextPackCache, DirectoryThatCannotBeCreatedFailsConstruction) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  // The path exists as a regular file, so no directory can be made there, and the error reaches
  // the caller instead of leaving a cache without its disk.
  EXPECT_THROW(ContextPackCache(dir / "file"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace zn
