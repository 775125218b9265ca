// The edge phase on a large index: builds a synthetic index of F files with S
// symbols each (names shared by several files, as real code has), then times
// edge creation for files making R references each and the resolution of
// their pending references once the missing names arrive. Prints one JSON
// line: symbols in the index, references, seconds, and microseconds per
// reference for both steps.
//
// The per-name look-ups go through the symbols' name index, so the cost per
// reference must stay flat as the index grows; compare two sizes:
//   edges_bench 2000 && edges_bench 40000
//
// Usage: edges_bench [files (default 20000)] [symbols per file (10)]
//        [referencing files (200)] [references per file (50)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "kit/json.hpp"
#include "storage/repository/repository.hpp"
#include "workers/indexer/indexer.hpp"
// The edge phase's helpers are private; the tests' access reaches them.
#include "../tests/workers/indexer/test_access.hpp"

namespace fs = std::filesystem;
using zn::File;
using zn::Symbol;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long arg(int argc, char** argv, int index, long fallback) {
  return argc > index ? std::strtol(argv[index], nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long files = arg(argc, argv, 1, 20000);
  const long per_file = arg(argc, argv, 2, 10);
  const long referencing = arg(argc, argv, 3, 200);
  const long refs_per_file = arg(argc, argv, 4, 50);

  char templ[] = "/tmp/zn-edges-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  fs::path dir = templ;
  {
    auto repository = zn::create_repository(dir / "index.db");
    zn::IndexerOptions options;
    options.error_log_path = dir / "errors.jsonl";
    zn::Indexer indexer(*repository, dir / "repo", options);

    // The corpus: name k of file f is "name_<(f * per_file + k) % distinct>",
    // so every name is defined in about 4 files.
    const long distinct = std::max(1L, files * per_file / 4);
    {
      auto tx = repository->db().transaction();
      for (long f = 0; f < files; ++f) {
        std::string path = "pkg" + std::to_string(f % 97) + "/mod" + std::to_string(f) + ".py";
        int64_t id = repository->insert_file(File(std::nullopt, path, "python", std::string(64, 'a')));
        std::vector<Symbol> symbols;
        for (long k = 0; k < per_file; ++k) {
          std::string name = "name_" + std::to_string((f * per_file + k) % distinct);
          symbols.emplace_back(std::nullopt, id, name, "function",
                               "pkg" + std::to_string(f % 97) + ".mod" + std::to_string(f) + "." + name, k + 1, k + 1);
        }
        repository->insert_symbols_batch(symbols);
      }
      tx.commit();
    }

    // Referencing files: half of their references name existing symbols,
    // half name symbols that arrive later (pending until then).
    std::vector<zn::EdgeCreationInfo> infos;
    {
      auto tx = repository->db().transaction();
      for (long r = 0; r < referencing; ++r) {
        std::string path = "app/user" + std::to_string(r) + ".py";
        int64_t id = repository->insert_file(File(std::nullopt, path, "python", std::string(64, 'b')));
        repository->insert_symbols_batch(
            {Symbol(std::nullopt, id, "main", "function", "app.user" + std::to_string(r) + ".main", 1, 1000)});
        zn::EdgeCreationInfo info;
        info.file_id = id;
        info.inserted_symbols = {{"main", *repository->get_symbols_by_file(id).front().id()}};
        for (long i = 0; i < refs_per_file; ++i) {
          std::string name = i % 2 == 0 ? "name_" + std::to_string((r * 7919 + i * 104729) % distinct)
                                        : "later_" + std::to_string(r * refs_per_file + i);
          info.references.push_back({name, i + 2, "call"});
        }
        infos.push_back(std::move(info));
      }
      tx.commit();
    }

    auto start = std::chrono::steady_clock::now();
    int64_t edges = 0;
    for (const auto& info : infos) {
      auto tx = repository->db().transaction();
      edges += zn::IndexerTestAccess::_create_edges_from_references(indexer, info.references, info.inserted_symbols,
                                                                    info.file_id);
      tx.commit();
    }
    double edge_seconds = seconds_since(start);

    // The missing names arrive.
    std::set<std::string> later;
    {
      auto tx = repository->db().transaction();
      int64_t id = repository->insert_file(File(std::nullopt, "late/defs.py", "python", std::string(64, 'c')));
      std::vector<Symbol> symbols;
      for (long r = 0; r < referencing; ++r) {
        for (long i = 1; i < refs_per_file; i += 2) {
          std::string name = "later_" + std::to_string(r * refs_per_file + i);
          symbols.emplace_back(std::nullopt, id, name, "function", "late.defs." + name, 1, 1);
          later.insert(name);
        }
      }
      repository->insert_symbols_batch(symbols);
      tx.commit();
    }
    start = std::chrono::steady_clock::now();
    int64_t resolved = 0;
    {
      auto tx = repository->db().transaction();
      resolved = zn::IndexerTestAccess::_process_pending_references(indexer, later);
      tx.commit();
    }
    double pending_seconds = seconds_since(start);

    const long references = referencing * refs_per_file;
    zn::kit::Json out = zn::kit::Json::object();
    out["symbols"] = files * per_file;
    out["references"] = references;
    out["edges"] = edges;
    out["edge_seconds"] = edge_seconds;
    out["edge_us_per_reference"] = edge_seconds * 1e6 / static_cast<double>(references);
    out["pending_resolved"] = resolved;
    out["pending_seconds"] = pending_seconds;
    out["pending_us_per_reference"] = pending_seconds * 1e6 / static_cast<double>(std::max<size_t>(1, later.size()));
    std::cout << zn::kit::json_dumps(out) << std::endl;
    repository->close();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
