// The repository façade: its construction, lifecycle operations and the path
// helpers.
#include "storage/repository/repository.hpp"

#include <chrono>

#include <fmt/format.h>

#include "kit/log.hpp"
#include "kit/paths.hpp"
#include "storage/repository/detail.hpp"
#include "utils/langsieve.hpp"

namespace zn {

namespace repository_detail {

// Holds what the repository does itself rather than forwarding to a part: opening and closing the
// index, whole-index counts, maintenance, swap and clearing. The path and pattern helpers are free
// functions without state, which turn paths and globs into the forms that lookups and LIKE
// statements compare. Repository methods work on the one shared Database, and those that change or
// reset the index must also consider the caches built from it.
zn::log::Logger& logger() {
  static zn::log::Logger& l = zn::log::get_logger("zelto_norvak.storage.repository");
  return l;
}

int64_t first_count(const std::optional<ResultRow>& row) { return row ? as_int((*row)[0]) : 0; }

// Appends one value per source language at the current end of `params`, so call it exactly where
// the language placeholders stand in the statement's order.
void append_languages(Params& params) {
  for (std::string_view lang : SOURCE_LANGUAGES) params.emplace_back(std::string(lang));
}

}  // namespace repository_detail

using namespace repository_detail;

// ---- path and pattern helpers ------------------------------------------------------

std::string _normalize_path(std::string_view path) {
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  // Separators are unified first, so that normpath also resolves "." and ".." parts written with
  // backslashes.
  return kit::normpath(slashed);
}

std::string _glob_to_like(std::string_view pattern) {
  std::string out(pattern);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  for (const char* from : {"**/*", "**/", "**", "*"}) {
    std::string_view f(from);
    std::string next;
    next.reserve(out.size());
    size_t pos = 0;
    while (true) {
      size_t hit = out.find(f, pos);
      if (hit == std::string::npos) break;
      next.append(out, pos, hit - pos);
      next += '%';
      pos = hit + f.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

// Makes a path match literally inside a LIKE text: "a_b" becomes "a\_b". SQLite has no default
// escape character, so the statement must name the backslash in an ESCAPE clause.
std::string _escape_like_pattern(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::vector<kit::Json> filter_source_files(const std::vector<kit::Json>& files,
                                           const std::map<std::string, File>& file_lookup,
                                           const std::string& path_key) {
  std::vector<kit::Json> out;
  for (const kit::Json& entry : files) {
    std::string path;
    if (entry.is_object()) {
      if (auto it = entry.find(path_key); it != entry.end()) {
        path = it->is_string() ? it->get<std::string>() : kit::json_dumps(*it);
      }
    }
    // Exact text: an entry written in another form than the stored path is
    // judged by its extension alone.
    if (auto hit = file_lookup.find(path); hit != file_lookup.end()) {
      // The stored language decides for a known file: one indexed under a non-source language is
      // dropped whatever its extension.
      if (is_source_language(hit->second.language())) out.push_back(entry);
    } else if (is_source_extension(path)) {
      out.push_back(entry);
    }
  }
  return out;
}

// ---- the repository ----------------------------------------------------------------------

Repository::Repository(std::shared_ptr<Database> db)
    : db_(std::move(db)),
      store_(*db_),
      navigation_(*db_, store_, query_cache_),
      code_search_(*db_),
      vectors_(*db_, store_),
      wiki_(*db_),
      analyses_(*db_, store_, navigation_, query_cache_) {}

std::unique_ptr<Repository> create_repository(const std::filesystem::path& db_path) {
  auto db = std::make_shared<Database>(db_path);
  // The schema statements need an open connection, so connecting comes first.
  db->connect();
  db->create_schema();
  return std::make_unique<Repository>(std::move(db));
}

void Repository::close() { db_->close(); }

void Repository::clear_query_cache() { query_cache_.clear(); }

kit::Json Repository::get_query_cache_stats() { return query_cache_.get_stats(); }

Counts Repository::get_stats() { return db_->get_stats(); }

Counts Repository::get_statistics() {
  // Asked by the status in every phase of a pass: never behind the pass's
  // transaction.
  return db_->read_now([](Database& db) -> Counts {
    auto files = db.fetchone("SELECT COUNT(*) FROM files");
    auto symbols = db.fetchone("SELECT COUNT(*) FROM symbols");
    return {{"file_count", files ? as_int((*files)[0]) : 0},
            {"symbol_count", symbols ? as_int((*symbols)[0]) : 0},
            {"error_count", db.get_error_count()}};
  });
}

OptimizationTimings Repository::run_optimization() {
  using clock = std::chrono::steady_clock;
  OptimizationTimings t;
  auto start = clock::now();
  db_->execute("ANALYZE");
  t.analyze_ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
  start = clock::now();
  db_->execute("PRAGMA optimize");
  t.optimize_ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
  // The sum of the two statements' times, not a separate wall-clock reading.
  t.total_ms = t.analyze_ms + t.optimize_ms;
  logger().debug(
      fmt::format("Database optimization completed: ANALYZE={:.2f}ms, optimize={:.2f}ms", t.analyze_ms, t.optimize_ms));
  return t;
}

Counts Repository::swap_index_from(const std::filesystem::path& staging_path) {
  // If the swap throws, the vector cache stays as it was. Emptying it before the swap would let a
  // concurrent search refill it with the old ids.
  Counts counts = db_->swap_index_from(staging_path);
  // The swap renumbers symbol ids: a cached vector index would hand out ids
  // of the replaced index.
  vectors_.clear_index_cache();
  return counts;
}

void Repository::clear_all() {
  // Edges go before the symbols they join, and symbols before their files, so a failure between
  // statements leaves no edge pointing at a symbol deleted here.
  db_->execute("DELETE FROM edges");
  db_->execute("DELETE FROM symbols");
  db_->execute("DELETE FROM files");
}

}  // namespace zn
