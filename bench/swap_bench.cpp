// The rebuild's swap of a whole index into the live one: how long it takes,
// and the slowest symbol search (the search tool's read: a read scope on the
// repository's connection) that another thread started while it ran.
// Two forms in the same run, alternating: "before" is the swap as it was
// (each table copied row by row through a column list, SQLite's automatic
// checkpoint inside the commit, every other thread's read waiting for the
// connection), "after" is Database::swap_index_from as it stands.
//
// Each --index names a complete index (a clean pass's index.db, e.g. the
// one tests/lifecycle/crash_child leaves); the bench copies it twice, as
// the live index and as the staging index a rebuild would have built, so
// every trial swaps the same rows. Prints one JSON object per trial and a
// summary per index with the machine's core count and load.
//
//   swap_bench --index NAME=PATH [--index NAME=PATH ...] [--runs N] [--workdir DIR]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kit/json.hpp"
#include "loadavg.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The swap as it was: column lists, no transfer, the commit's automatic
// checkpoint, no second connection for the others.
void swap_before(zn::Database& db, const fs::path& staging) {
  db.execute("ATTACH DATABASE ? AS stg", {staging.string()});
  auto columns = [&](const char* table) {
    std::string cols;
    for (const auto& row : db.fetchall(std::string("PRAGMA table_info(") + table + ")")) {
      if (!cols.empty()) cols += ", ";
      cols += zn::as_text(row[1]);
    }
    return cols;
  };
  {
    zn::Transaction tx = db.transaction(zn::ForeignKeys::verified_by_caller);
    tx.execute("DROP TABLE IF EXISTS temp.carried_vectors");
    tx.execute(
        "CREATE TEMP TABLE carried_vectors AS SELECT s.name, s.signature, s.docstring, s.body_digest, e.embedding, "
        "e.model_name, e.created_at FROM symbol_embeddings e JOIN symbols s ON s.id = e.symbol_id");
    tx.execute("CREATE INDEX temp.carried_vectors_key ON carried_vectors(name, body_digest, signature)");
    tx.execute("DELETE FROM symbol_embeddings");
    for (const char* table : {"pending_references", "index_errors", "edges", "symbols", "files", "components"}) {
      tx.execute(std::string("DELETE FROM ") + table);
    }
    for (const char* table : {"components", "files", "symbols", "edges", "pending_references", "index_errors"}) {
      const std::string cols = columns(table);
      tx.execute(fmt::format("INSERT INTO {} ({}) SELECT {} FROM stg.{}", table, cols, cols, table));
    }
    tx.execute(
        "INSERT OR IGNORE INTO symbol_embeddings (symbol_id, embedding, model_name, created_at) "
        "SELECT s.id, c.embedding, c.model_name, c.created_at FROM symbols s CROSS JOIN temp.carried_vectors c "
        "ON c.name = s.name AND c.signature IS s.signature AND c.docstring IS s.docstring "
        "AND c.body_digest IS s.body_digest");
    tx.execute("DROP TABLE temp.carried_vectors");
    db._bump_index_generation(&tx);
    tx.commit();
  }
  db.execute("DETACH DATABASE stg");
}

void copy_index(const fs::path& from, const fs::path& to) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to.string() + suffix);
  fs::copy_file(from, to);
}

struct Trial {
  double swap_ms = 0;
  double slowest_call_ms = 0;
  int64_t calls = 0;
  int64_t symbols = 0;
  // A search right after a swap reads the new index's catalogue anew: the
  // cost that any change of the index brings to the next call, swap or not.
  double catalogue_ms = 0;
};

Trial run_trial(const fs::path& source, const fs::path& work, bool after) {
  const fs::path live = work / "index.db";
  const fs::path staging = work / "index.db.reindex-staging";
  copy_index(source, live);
  copy_index(source, staging);
  auto repository = zn::create_repository(live);
  // The names the search tool is asked for most: short, shared by many.
  const std::vector<std::string> names = {"New", "String", "Close", "Read", "get", "run"};
  auto search = [&](size_t i) {
    zn::SymbolSearchRequest request;
    request.query = {names[i % names.size()]};
    request.limit = 20;
    return repository->search_symbols(request);
  };
  search(0);  // the catalogue is read once before, as on a serving worker
  std::atomic<bool> swapping{false};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> made{0};
  // Each call's start and end: the slowest call is the slowest of those
  // whose time overlaps the swap's, one blocked from before it began too.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> calls;
  Trial trial;
  std::thread reader([&] {
    for (size_t i = 0; !stop.load(); ++i) {
      const auto start = Clock::now();
      search(i);
      calls.emplace_back(start, Clock::now());
      made.fetch_add(1);
    }
  });
  // The reader is under way before the swap begins.
  while (made.load() == 0) std::this_thread::yield();
  swapping.store(true);
  const auto start = Clock::now();
  if (after) {
    repository->db().swap_index_from(staging);
  } else {
    swap_before(repository->db(), staging);
  }
  const auto end = Clock::now();
  trial.swap_ms = ms_since(start);
  swapping.store(false);
  stop.store(true);
  reader.join();
  for (const auto& [from, to] : calls) {
    if (to < start || from > end) continue;
    ++trial.calls;
    trial.slowest_call_ms = std::max(trial.slowest_call_ms, std::chrono::duration<double, std::milli>(to - from).count());
  }
  trial.symbols = repository->db()._count("SELECT COUNT(*) FROM symbols");
  {
    const auto fresh = Clock::now();
    repository->db()._bump_index_generation();
    search(0);
    trial.catalogue_ms = ms_since(fresh);
  }
  repository->close();
  for (const auto& path : {live, staging}) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  }
  return trial;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, fs::path>> indexes;
  int runs = 3;
  fs::path workdir = fs::temp_directory_path() / ("swap_bench-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--index" && i + 1 < argc) {
      const std::string value = argv[++i];
      const auto eq = value.find('=');
      if (eq == std::string::npos) {
        std::cerr << "--index takes NAME=PATH\n";
        return 2;
      }
      indexes.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--workdir" && i + 1 < argc) {
      workdir = argv[++i];
    } else {
      std::cerr << "usage: swap_bench --index NAME=PATH [--index NAME=PATH ...] [--runs N] [--workdir DIR]\n";
      return 2;
    }
  }
  if (indexes.empty()) {
    std::cerr << "no --index given\n";
    return 2;
  }
  fs::create_directories(workdir);
  for (const auto& [name, path] : indexes) {
    std::vector<double> swap[2], slowest[2];
    for (int run = 0; run < runs; ++run) {
      // Alternating which form goes first, so neither always meets a
      // warmer cache.
      for (int k = 0; k < 2; ++k) {
        const bool after = (run + k) % 2 == 1;
        const Trial trial = run_trial(path, workdir, after);
        swap[after].push_back(trial.swap_ms);
        slowest[after].push_back(trial.slowest_call_ms);
        zn::kit::Json line{{"index", name},
                           {"form", after ? "after" : "before"},
                           {"run", run},
                           {"swap_ms", trial.swap_ms},
                           {"slowest_call_overlapping_swap_ms", trial.slowest_call_ms},
                           {"calls_overlapping_swap", trial.calls},
                           {"symbols", trial.symbols},
                           {"search_after_an_index_change_ms", trial.catalogue_ms},
                           {"load", load_average()}};
        std::cout << line.dump() << std::endl;
      }
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    zn::kit::Json summary{{"index", name},
                          {"cores", std::thread::hardware_concurrency()},
                          {"runs", runs},
                          {"swap_ms_before", median(swap[0])},
                          {"swap_ms_after", median(swap[1])},
                          {"swap_ratio_after_to_before", median(swap[1]) / median(swap[0])},
                          {"slowest_call_ms_before", median(slowest[0])},
                          {"slowest_call_ms_after", median(slowest[1])},
                          {"load", load_average()}};
    std::cout << summary.dump() << std::endl;
  }
  fs::remove_all(workdir);
  return 0;
}
