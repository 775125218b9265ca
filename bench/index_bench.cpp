// index_bench: measures the indexing passes over one repository.
//
//   index_bench [--workers N] [--db PATH] [--verbose] [--full-only] [--sqlite-floor] REPO_DIR
//
// On a fresh database: a full index of REPO_DIR, a delta pass with no
// change, then a one-file change (a function appended to one source file,
// delta pass, query for the new symbol; then the file restored and a delta
// pass again), and the same change applied through the file-event path.
// Prints one JSON object on one line; full_index_s leaves out the time the
// pass spent refreshing REPORT.md, given apart as report_s. REPO_DIR gets the index's data
// directory (memory/codebase-index) for its error log, so point it at a copy.
//
// --sqlite-floor then gives SQLite's own time for the rows the index holds
// (`sqlite_floor`): the same rows copied with INSERT ... SELECT into a new
// index of the same schema and settings, the indexes the full pass defers
// dropped and built again after their rows, as the pass does. Its tail (the
// symbol indexes, the edge rows, the edge and pending-reference indexes:
// what cannot start before the last file is parsed) is the floor under the
// pass's own tail, every phase after its last file was stored (`tail_s`;
// `tail_vs_floor`).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "kit/json.hpp"
#include "kit/log.hpp"
#include "logwire/logwire.hpp"
#include "monitors/dirwatch/file_event.hpp"
#include "runtime/async.hpp"
#include "storage/repository/repository.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/indexer/pipeline_detail.hpp"

namespace fs = std::filesystem;
using namespace zn;

namespace {

// CPU seconds (user and system) the process has used so far, all threads.
double cpu_seconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double round3(double seconds) { return static_cast<double>(static_cast<int64_t>(seconds * 1000.0 + 0.5)) / 1000.0; }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_all(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The function appended for the one-file change, per language, and the
// name the query then looks for.
struct Probe {
  std::string text;
  std::string name;
};

const std::map<std::string, Probe>& probes() {
  static const std::map<std::string, Probe> table{
      {"python", {"\n\ndef zn_bench_probe():\n    return 1\n", "zn_bench_probe"}},
      {"go", {"\n\nfunc ZnBenchProbe() int {\n\treturn 1\n}\n", "ZnBenchProbe"}},
      {"javascript", {"\n\nfunction znBenchProbe() {\n  return 1;\n}\n", "znBenchProbe"}},
      {"typescript", {"\n\nfunction znBenchProbe(): number {\n  return 1;\n}\n", "znBenchProbe"}},
      {"rust", {"\n\nfn zn_bench_probe() -> i32 {\n    1\n}\n", "zn_bench_probe"}},
      {"ruby", {"\n\ndef zn_bench_probe\n  1\nend\n", "zn_bench_probe"}},
      {"java", {"\nclass ZnBenchProbe {\n  int probe() { return 1; }\n}\n", "ZnBenchProbe"}},
  };
  return table;
}

// The stored source file to change: of the most common language that has a
// probe, the one in the middle of the sorted paths (not a test file).
std::optional<std::pair<File, Probe>> choose_file(Repository& repository) {
  std::map<std::string, std::vector<File>> by_language;
  for (File& file : repository.get_all_files()) {
    if (probes().count(file.language()) == 0) continue;
    if (file.path().find("test") != std::string::npos) continue;
    by_language[file.language()].push_back(std::move(file));
  }
  const std::vector<File>* best = nullptr;
  for (const auto& [language, files] : by_language) {
    if (best == nullptr || files.size() > best->size()) best = &files;
  }
  if (best == nullptr || best->empty()) return std::nullopt;
  std::vector<File> files = *best;
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path() < b.path(); });
  const File& chosen = files[files.size() / 2];
  return std::make_pair(chosen, probes().at(chosen.language()));
}

bool symbol_named(Repository& repository, const std::string& name) {
  return repository.db().fetchone("SELECT id FROM symbols WHERE name = ? LIMIT 1", {name}).has_value();
}

double load_1m() {
  std::ifstream in("/proc/loadavg");
  double value = 0;
  in >> value;
  return value;
}

double peak_rss_mb() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

struct Figures {
  kit::Json json = kit::Json::object();
  // Seconds the passes spent writing REPORT.md (timed apart: the report is
  // a document made from the index, measured by report_bench, not part of
  // the index the ratio to ctags is about).
  std::shared_ptr<double> report_s = std::make_shared<double>(0.0);
  // The process's CPU seconds meanwhile (nothing else runs then).
  std::shared_ptr<double> report_cpu_s = std::make_shared<double>(0.0);
};

// The process's report refresher, with the time of each write added up.
std::shared_ptr<ReportRefresher> timed_report(std::shared_ptr<double> seconds, std::shared_ptr<double> cpu) {
  auto inner = make_report_refresher();
  auto outer = std::make_shared<ReportRefresher>();
  outer->refresh_pending = inner->refresh_pending;
  outer->write_report = [inner, seconds, cpu](Repository& repository, const fs::path& root, bool force) {
    const double start = now();
    const double cpu_start = cpu_seconds();
    inner->write_report(repository, root, force);
    *seconds += now() - start;
    *cpu += cpu_seconds() - cpu_start;
  };
  return outer;
}

rt::Awaitable<void> run(Repository& repository, Indexer& indexer, Figures& figures, bool full_only) {
  kit::Json& out = figures.json;

  double t = now();
  const double cpu_start = cpu_seconds();
  *figures.report_s = 0;
  *figures.report_cpu_s = 0;
  IndexStats& full = co_await indexer.full_index();
  const double report_s = *figures.report_s;
  const double full_s = now() - t - report_s;
  out["full_index_cpu_s"] = round3(cpu_seconds() - cpu_start - *figures.report_cpu_s);
  const int64_t errors = full.errors;
  Database& db = repository.db();
  const int64_t files = db._count("SELECT COUNT(*) FROM files");
  out["files"] = files;
  out["symbols"] = db._count("SELECT COUNT(*) FROM symbols");
  out["edges"] = db._count("SELECT COUNT(*) FROM edges");
  out["pending_refs"] = db._count("SELECT COUNT(*) FROM pending_references");
  out["errors"] = errors;
  out["full_index_s"] = round3(full_s);
  out["report_s"] = round3(report_s);
  out["full_index_with_report_s"] = round3(full_s + report_s);
  // Where the pass's time went, phase by phase in the order they ran.
  kit::Json phases = kit::Json::object();
  // Its tail: every phase after the last file was parsed and stored.
  double tail_s = 0;
  bool parsed = false;
  for (const auto& [phase, seconds] : full.phase_seconds) {
    phases[phase] = round3(seconds);
    if (parsed) tail_s += seconds;
    if (phase == "parse_insert") parsed = true;
  }
  out["phases"] = std::move(phases);
  out["tail_s"] = round3(tail_s);

  if (full_only) co_return;

  t = now();
  IndexStats& noop = co_await indexer.delta_index();
  out["delta_noop_s"] = round3(now() - t);
  out["delta_noop_files"] = noop.total_files;

  auto chosen = choose_file(repository);
  if (!chosen) {
    out["one_file_s"] = nullptr;
    co_return;
  }
  const auto& [file, probe] = *chosen;
  const fs::path path = indexer.repo_root / file.path();
  const std::string original = read_all(path);
  out["changed_file"] = file.path();

  // Delta road: change, delta pass, the new symbol visible to a query.
  write_all(path, original + probe.text);
  t = now();
  IndexStats& changed = co_await indexer.delta_index();
  const bool visible = symbol_named(repository, probe.name);
  out["one_file_s"] = round3(now() - t);
  out["one_file_visible"] = visible;
  out["one_file_updated"] = changed.files_updated;

  write_all(path, original);
  t = now();
  co_await indexer.delta_index();
  out["restore_s"] = round3(now() - t);

  // File-event road (what the watcher hands the indexer): same change.
  write_all(path, original + probe.text);
  t = now();
  std::vector<FileEvent> events{FileEvent{FileEventType::MODIFIED, path}};
  co_await indexer.handle_events(std::move(events));
  const bool event_visible = symbol_named(repository, probe.name);
  out["one_file_event_s"] = round3(now() - t);
  out["one_file_event_visible"] = event_visible;
  write_all(path, original);
  std::vector<FileEvent> restore{FileEvent{FileEventType::MODIFIED, path}};
  co_await indexer.handle_events(std::move(restore));
}

// SQLite's own time for the rows of the index at `source` (see the top).
kit::Json sqlite_floor(const fs::path& source, const fs::path& floor_path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(floor_path.string() + suffix, ec);
  auto floor = create_repository(floor_path);
  Database& db = floor->db();
  db.execute("ATTACH DATABASE ? AS pass", {source.string()});
  auto timed = [](auto&& body) {
    const double start = now();
    body();
    return now() - start;
  };
  auto keep_none = [](const std::string&) { return false; };
  std::vector<std::string> symbol_indexes;
  std::vector<std::string> pending_indexes;
  std::vector<std::string> edge_indexes;
  kit::Json out = kit::Json::object();
  out["rows_s"] = round3(timed([&] {
    Transaction tx = db.transaction();
    symbol_indexes = Database::drop_indexes_of(tx, "symbols", pipeline_detail::symbol_index_read_meanwhile);
    tx.execute("INSERT INTO main.components SELECT * FROM pass.components");
    tx.execute("INSERT INTO main.files SELECT * FROM pass.files");
    tx.execute("INSERT INTO main.symbols SELECT * FROM pass.symbols");
    tx.commit();
  }));
  // The pass's index builds sort as IndexBuildScope has them (its pending
  // references' as they come); so do the floor's.
  const double symbol_indexes_s = timed([&] {
    const pipeline_detail::IndexBuildScope sorting(db, "symbols");
    Transaction tx = db.transaction();
    Database::recreate_indexes(tx, symbol_indexes);
    tx.commit();
  });
  // The pass binds its edges against a snapshot it has checked, without
  // SQLite's foreign key look-ups; so does the floor.
  const double edges_s = timed([&] {
    Transaction tx = db.transaction(ForeignKeys::verified_by_caller);
    edge_indexes = Database::drop_indexes_of(tx, "edges", keep_none);
    pending_indexes = Database::drop_indexes_of(tx, "pending_references", keep_none);
    tx.execute("INSERT INTO main.edges SELECT * FROM pass.edges");
    tx.execute("INSERT INTO main.pending_references SELECT * FROM pass.pending_references");
    tx.commit();
  });
  const double edge_indexes_s = timed([&] {
    for (const auto* statements : {&pending_indexes, &edge_indexes}) {
      std::optional<pipeline_detail::IndexBuildScope> sorting;
      if (statements == &edge_indexes) sorting.emplace(db, "edges");
      Transaction tx = db.transaction();
      Database::recreate_indexes(tx, *statements);
      tx.commit();
    }
  });
  out["symbol_indexes_s"] = round3(symbol_indexes_s);
  out["edges_s"] = round3(edges_s);
  out["edge_indexes_s"] = round3(edge_indexes_s);
  out["tail_s"] = round3(symbol_indexes_s + edges_s + edge_indexes_s);
  out["total_s"] = round3(out["rows_s"].get<double>() + symbol_indexes_s + edges_s + edge_indexes_s);
  db.execute("DETACH DATABASE pass");
  floor->close();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(floor_path.string() + suffix, ec);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Measures full, no-change and one-file indexing passes over a repository"};
  std::optional<int> workers;
  std::string db_option;
  std::string repo_dir;
  bool verbose = false;
  bool full_only = false;
  bool with_floor = false;
  app.add_option("--workers", workers, "Parser threads (NORVAK_PARSE_WORKERS)");
  app.add_option("--db", db_option, "Index database to create (removed first); default: a temporary file");
  app.add_flag("--verbose", verbose, "Log the indexer's info lines to standard error");
  app.add_flag("--full-only", full_only, "Stop after the full pass (the database then holds its rows alone)");
  app.add_flag("--sqlite-floor", with_floor, "Then time SQLite's own bulk load of the same rows (sqlite_floor)");
  app.add_option("REPO_DIR", repo_dir, "Repository to index")->required();
  CLI11_PARSE(app, argc, argv);

  if (workers) setenv("NORVAK_PARSE_WORKERS", std::to_string(*workers).c_str(), 1);
  if (verbose) {
    auto handler = std::make_shared<logwire::StderrHandler>(logwire::_build_formatter());
    log::root_logger().add_handler(handler);
    log::get_logger("zelto_norvak").set_level(log::INFO);
  }

  std::error_code ec;
  const fs::path root = fs::canonical(repo_dir, ec);
  if (ec || !fs::is_directory(root)) {
    std::cerr << "index_bench: not a directory: " << repo_dir << "\n";
    return 2;
  }
  fs::path temp_dir;
  fs::path db_path;
  if (db_option.empty()) {
    std::string pattern = (fs::temp_directory_path() / "index_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::cerr << "index_bench: cannot create a temporary directory\n";
      return 1;
    }
    temp_dir = pattern;
    db_path = temp_dir / "index.db";
  } else {
    db_path = db_option;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.string() + suffix, ec);
  }

  Figures figures;
  {
    rt::Loop loop;
    auto repository = create_repository(db_path);
    IndexerOptions options;
    options.report = timed_report(figures.report_s, figures.report_cpu_s);
    Indexer indexer(*repository, root, std::move(options));
    figures.json["workers"] = indexer.parse_workers();
    loop.run_until_complete(run(*repository, indexer, figures, full_only));
    repository->close();
  }
  if (with_floor) {
    kit::Json floor = sqlite_floor(db_path, db_path.string() + ".floor");
    const double tail_s = figures.json["tail_s"].get<double>();
    const double floor_tail_s = floor["tail_s"].get<double>();
    figures.json["tail_vs_floor"] = floor_tail_s > 0 ? std::round(tail_s / floor_tail_s * 100.0) / 100.0 : 0.0;
    figures.json["sqlite_floor"] = std::move(floor);
  }
  kit::Json& out = figures.json;
  const double full_s = out["full_index_s"].get<double>();
  out["files_per_s"] = full_s > 0 ? std::round(out["files"].get<double>() / full_s * 10.0) / 10.0 : 0.0;
  out["peak_rss_mb"] = std::round(peak_rss_mb() * 10.0) / 10.0;
  out["cores"] = std::thread::hardware_concurrency();
  out["load_1m"] = load_1m();
  if (!temp_dir.empty()) fs::remove_all(temp_dir, ec);
  std::cout << kit::json_dumps_compact(out) << std::endl;
  return 0;
}
