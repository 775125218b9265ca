// The full indexing pass and the streaming parse-and-insert pipeline that the
// full pass and the streamed delta pass share.
//
// One streaming run, by thread:
//  - parser threads (a pool of `parse_workers`, named "parser_N") read and
//    parse files without the database and post each result to the loop; they
//    run at a lower priority than the loop and the writer, which every
//    result waits for; files larger than kTrimAfterBytes ("heavy") parse on
//    a small pool of their own, started ahead of their turn (see
//    submit_more);
//  - the event-loop thread takes results in path order (a result that
//    arrives early waits for those before it), logs failures and warnings,
//    gathers successful results into batches (a few may queue for the
//    writer), applies the writer's counts to `stats` and reports progress;
//  - one writer thread ("db_writer_N") does every database write of the run:
//    batches, then the deferred edges, then the pending references.
// Memory stays bounded: at most a window of parse tasks is outstanding ahead
// of the loop, a parsed file's raw bytes are dropped on its parser thread
// (nothing after the parse reads them), only a few heavy files are parsed
// at a time (kLargeParsesAtOnce at most), and after a heavy file the memory
// its syntax tree took is handed back once the process holds more than
// kTrimAboveResidentBytes: each parser thread allocates from an arena of its
// own, and without that every arena would keep the high-water mark of the
// largest file it ever parsed.
//
// Invariant kept on every way out: a file stored by the run whose edge work
// (or the run's pending-reference resolution) did not complete is marked for
// re-indexing, so no stored file stays without its outgoing edges.
//
// Single file events may run on the loop while a run awaits its writer; the
// edge phase drops the work of a file whose rows such an event replaced or
// removed (see _create_edges_from_references).
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "models/file.hpp"
#include "runtime/feed.hpp"
#include "runtime/heap.hpp"
#include "runtime/pool.hpp"
#include "storage/database/database.hpp"
#include "storage/database/walcheckpoint.hpp"
#include "storage/repository/repository.hpp"
#include "workers/indexer/detail.hpp"
#include "workers/indexer/edge_work.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/indexer/pipeline_detail.hpp"
#include "workers/indexer/snapshot.hpp"

namespace zn {

using indexer_detail::logger;
namespace fs = std::filesystem;

namespace pipeline_detail {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool write_group_goes_on(const Database& db, double opened) {
  const double open_for = now_seconds() - opened;
  return open_for < kWriteGroupSeconds || (open_for < kWriteGroupQuietSeconds && !db.others_waiting());
}

#ifndef ZN_HAVE_JEMALLOC
namespace {

// The process's resident memory in bytes (0 when /proc cannot tell).
size_t resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long long size = 0;
  unsigned long long resident = 0;
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace
#endif

void release_free_memory() {
#ifndef ZN_HAVE_JEMALLOC
  // Trimming walks every thread's arena under its lock and hands back pages
  // that those threads (the writer above all) then fault in again: done
  // after every large parse it cost the Go standard library's pass a third
  // of its parse phase. It runs only once the process holds more than the
  // budget, and on one thread at a time. jemalloc needs none of it: its
  // own threads hand freed pages back within its decay time (see
  // src/runtime/heap.cpp), and a purge in the middle of a pass stops every
  // parser thread for each range it releases.
  static std::atomic<bool> trimming{false};
  if (resident_bytes() <= kTrimAboveResidentBytes) return;
  if (trimming.exchange(true)) return;
  rt::release_free_heap();
  trimming.store(false);
#endif
}

namespace {

std::mutex growth_pad_mutex;
int growth_pad_holders = 0;  // guarded by growth_pad_mutex

}  // namespace

// Under jemalloc the pad still serves SQLite, whose memory stays glibc's.
GrowthPadScope::GrowthPadScope() {
#ifdef __GLIBC__
  std::lock_guard lock(growth_pad_mutex);
  if (growth_pad_holders++ == 0) ::mallopt(M_TOP_PAD, static_cast<int>(kRunGrowthPadBytes));
#endif
}

GrowthPadScope::~GrowthPadScope() {
#ifdef __GLIBC__
  std::lock_guard lock(growth_pad_mutex);
  if (--growth_pad_holders == 0) ::mallopt(M_TOP_PAD, static_cast<int>(kDefaultGrowthPadBytes));
#endif
}

namespace {

// The connection's page cache setting and its size in KiB.
struct PageCache {
  int64_t setting = 0;  // negative: KiB; positive: pages
  int64_t kib = 0;
};

std::optional<PageCache> page_cache_of(Database& db) {
  auto cache = db.fetchone("PRAGMA cache_size");
  auto page = db.fetchone("PRAGMA page_size");
  if (!cache || !page) return std::nullopt;
  const int64_t setting = as_int((*cache)[0]);
  return PageCache{setting, setting < 0 ? -setting : setting * as_int((*page)[0]) / 1024};
}

}  // namespace

std::optional<int64_t> raise_page_cache(Database& db) {
  try {
    const std::optional<PageCache> cache = page_cache_of(db);
    if (!cache || cache->kib >= kWriterCacheKiB) return std::nullopt;
    db.execute(fmt::format("PRAGMA cache_size = -{}", kWriterCacheKiB));
    return cache->setting;
  } catch (const DatabaseError& e) {
    logger().debug(fmt::format("Page cache left as it was: {}", e.what()));
    return std::nullopt;
  }
}

IndexBuildScope::IndexBuildScope(Database& db, std::string_view table) : db_(db) {
  // Tuning never fails a pass: a refused setting leaves the build as it was.
  try {
    // The largest row id bounds the rows from above at the cost of one
    // look-up (the tables are written in id order during a pass).
    const auto rows = db.fetchone(fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM {}", table));
    if (!rows || as_int((*rows)[0]) < kIndexBuildMinRows) return;
    if (const std::optional<PageCache> cache = page_cache_of(db); cache && cache->kib > kIndexBuildCacheKiB) {
      db.execute(fmt::format("PRAGMA cache_size = -{}", kIndexBuildCacheKiB));
      cache_ = cache->setting;
    }
    // One core stays for the writer that reads the rows.
    const int64_t helpers = std::min<int64_t>(kIndexBuildSortThreads, static_cast<int64_t>(rt::usable_cpus()) - 1);
    if (auto threads = db.fetchone("PRAGMA threads"); threads && helpers > as_int((*threads)[0])) {
      db.execute(fmt::format("PRAGMA threads = {}", helpers));
      threads_ = as_int((*threads)[0]);
    }
  } catch (const DatabaseError& e) {
    logger().debug(fmt::format("Index builds sort as before: {}", e.what()));
  }
}

IndexBuildScope::~IndexBuildScope() {
  try {
    if (threads_) db_.execute(fmt::format("PRAGMA threads = {}", *threads_));
  } catch (const DatabaseError& e) {
    logger().debug(fmt::format("Sort threads not restored: {}", e.what()));
  }
  if (cache_) restore_page_cache(db_, *cache_);
}

void restore_page_cache(Database& db, int64_t setting) {
  try {
    db.execute(fmt::format("PRAGMA cache_size = {}", setting));
  } catch (const DatabaseError& e) {
    logger().debug(fmt::format("Page cache not restored: {}", e.what()));
  }
}

namespace {
RecordsHeldBounds g_records_held_bounds{};
std::atomic<size_t> g_records_held_peak{0};
}  // namespace

const RecordsHeldBounds& records_held_bounds() { return g_records_held_bounds; }
void set_records_held_bounds_for_testing(const RecordsHeldBounds& bounds) { g_records_held_bounds = bounds; }
size_t take_records_held_peak_for_testing() { return g_records_held_peak.exchange(0); }
void note_records_held(size_t bytes) {
  size_t seen = g_records_held_peak.load(std::memory_order_relaxed);
  while (bytes > seen && !g_records_held_peak.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

size_t held_record_bytes(const ParsedFileResult& result) {
  return sizeof(ParsedFileResult) + (result.parse_result ? result.parse_result->record_bytes() : 0);
}

void find_large_files(const std::vector<std::filesystem::path>& paths, std::vector<SizeClass>& classes,
                      std::vector<size_t>& positions, std::vector<size_t>* sizes) {
  classes.assign(paths.size(), SizeClass::ordinary);
  positions.clear();
  if (sizes != nullptr) sizes->assign(paths.size(), 0);
  // One stat per path, ahead of the first parse: spread over the CPU pool
  // (the Go standard library's 5,487 took the writer 15-20 ms alone).
  constexpr size_t kPathsPerSlice = 256;
  const size_t slices = (paths.size() + kPathsPerSlice - 1) / kPathsPerSlice;
  rt::parallel_for(
      slices,
      [&](size_t slice) {
        const size_t end = std::min(paths.size(), (slice + 1) * kPathsPerSlice);
        for (size_t i = slice * kPathsPerSlice; i < end; ++i) {
          struct stat info {};
          if (::stat(paths[i].c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
          if (sizes != nullptr) (*sizes)[i] = static_cast<size_t>(info.st_size);
          if (static_cast<size_t>(info.st_size) > kEarlyParseFromBytes) {
            classes[i] = static_cast<size_t>(info.st_size) > kTrimAfterBytes ? SizeClass::heavy : SizeClass::large;
          }
        }
      },
      2);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (classes[i] != SizeClass::ordinary) positions.push_back(i);
  }
  if (positions.empty()) classes.clear();
}

}  // namespace pipeline_detail

namespace pd = pipeline_detail;

// ---- the writer's edge and pending phases ------------------------------------------------

namespace {

// Below this many entries left in a pass the per-file searches cost less
// than reading a snapshot of the whole index (a delta of a few files).
constexpr size_t kSnapshotFromEntries = 64;
// A pass whose snapshot other writers spoiled this often binds the rest of
// its entries file by file rather than read the index yet again.
constexpr int kMaxSnapshotReads = 3;

// Whether a pass may read (another) snapshot for what it has left.
bool may_read_snapshot(bool reference_edges, size_t entries_left, int reads) {
  return !reference_edges && entries_left >= kSnapshotFromEntries && reads < kMaxSnapshotReads;
}

}  // namespace

void Indexer::_read_edge_snapshot_aside(const PackedEdgeWork& entries) {
  if (!may_read_snapshot(reference_edges_, entries.size(), 0)) return;
  edge_snapshot_aside_ =
      indexer_snapshot::read_aside(repository.db(), _module_index(), &entries, pd::kEdgeBindingAhead);
}

std::shared_ptr<indexer_snapshot::EdgeSnapshot> Indexer::_edge_snapshot_for(size_t entries_left) {
  Database& db = repository.db();
  if (edge_snapshot_ && edge_snapshot_->mark == db.change_mark()) return edge_snapshot_;
  edge_snapshot_.reset();
  if (!may_read_snapshot(reference_edges_, entries_left, edge_snapshot_reads_)) return nullptr;
  ++edge_snapshot_reads_;
  edge_snapshot_ = indexer_snapshot::EdgeSnapshot::read(db, _module_index());
  edge_snapshot_->mark = db.change_mark();
  return edge_snapshot_;
}

void Indexer::_edge_stop_point() const {
  if (edge_stop_.stop_requested()) throw rt::Cancelled();
}

void Indexer::_create_edges_range(const PackedEdgeWork& infos, size_t begin, size_t end, pd::EdgeJournal& journal,
                                  std::unique_ptr<indexer_snapshot::BindAhead>* kept, std::stop_token stop) {
  // One entry can hold a whole bundle's references (minutes of binding): the
  // stop is looked at between entries and every few thousand references.
  struct HeldStop {
    std::stop_token& held;
    ~HeldStop() { held = {}; }
  } const held_stop{edge_stop_ = std::move(stop)};
  Database& db = repository.db();
  std::unique_ptr<indexer_snapshot::BindAhead> local;
  std::unique_ptr<indexer_snapshot::BindAhead>& binding = kept != nullptr ? *kept : local;
  if (begin == 0) {
    binding.reset();
    edge_snapshot_.reset();
    edge_snapshot_reads_ = 0;
    settled_edges_.reset();
    pass_bases_.reset();
    pass_bases_of_ = nullptr;
    settling_edges_.emplace();
    settling_edges_->work = &infos;
    if (auto aside = std::exchange(edge_snapshot_aside_, nullptr)) {
      edge_snapshot_ = indexer_snapshot::take_aside(*aside, db);
      if (edge_snapshot_) {
        edge_snapshot_reads_ = 1;
        // Its binding started as soon as it was read.
        if (kept != nullptr && aside->binding && aside->binding->continues(*edge_snapshot_, infos, 0)) {
          binding = std::move(aside->binding);
        }
      }
    }
  }
  size_t i = begin;
  // A stretch bound against the snapshot writes only ids the snapshot holds,
  // and the snapshot is used only while nothing else has written since it
  // was read (checked under the transaction's lock, below): every parent row
  // exists, and SQLite's foreign key look-ups (two per edge, a fifth of the
  // phase) are skipped. The scope is chosen before the snapshot is taken; if
  // none comes after all, the stretch is bound file by file in a scope that
  // enforces them.
  bool snapshot_expected = true;
  while (i < end) {
    const size_t left = infos.size() - i;
    const bool verified =
        snapshot_expected && (edge_snapshot_ || may_read_snapshot(reference_edges_, left, edge_snapshot_reads_));
    Transaction tx = db.transaction(verified ? ForeignKeys::verified_by_caller : ForeignKeys::enforced);
    auto snapshot = _edge_snapshot_for(left);
    if (!snapshot && verified) {
      tx.commit();
      snapshot_expected = false;
      continue;
    }
    if (snapshot) {
      // Bound in parallel against the snapshot while earlier entries are
      // written, and written here in entry order: the same rows, with the
      // same ids, as the per-file path. The files' edge rows are gathered
      // and written many to a statement, each file's repeats left out among
      // its own edges as a file's batch does; the pending rows are gathered
      // for their own table, in the same order.
      const size_t count = end - i;
      int64_t edges = 0;
      if (settling_edges_ && settling_edges_->work == &infos) {
        // A snapshot read again means another writer came in between.
        if (settling_edges_->reads == 0) {
          settling_edges_->reads = edge_snapshot_reads_;
          settling_edges_->pending_were_empty = !tx.fetchone("SELECT 1 FROM pending_references LIMIT 1");
        } else if (settling_edges_->reads != edge_snapshot_reads_) {
          settling_edges_.reset();
        }
      }
      {
        // A binding kept from the caller's last stretch goes on if it binds
        // the entries that follow it against this snapshot; else this one
        // binds the rest of the entries the caller keeps it for.
        if (!binding || !binding->continues(*snapshot, infos, i)) {
          binding.reset();
          const size_t bound = kept != nullptr ? infos.size() - i : count;
          binding = std::make_unique<indexer_snapshot::BindAhead>(snapshot, infos, i, bound, pd::kEdgeBindingAhead);
        }
        std::vector<Edge> rows;
        std::vector<PendingReferenceInput> pending;
        for (size_t k = 0; k < count; ++k) {
          _edge_stop_point();
          indexer_snapshot::FileEdges file = binding->take_next();
          const size_t at = i + k;
          if (file.dropped || !_edge_work_is_current(infos.file_id(at), infos.kept_writes_seen(at))) continue;
          if (settling_edges_) settling_edges_->files.push_back(infos.file_id(at));
          edges += static_cast<int64_t>(file.edges.size());
          if (infos.rows_kept(at)) file.edges = _keep_stored_edges(infos.file_id(at), std::move(file.edges));
          Repository::append_first_of_each_key(std::move(file.edges), rows);
          if (rows.size() >= pd::kEdgeRowsGathered) {
            repository.insert_edge_rows(rows);
            rows.clear();
          }
          std::move(file.pending.begin(), file.pending.end(), std::back_inserter(pending));
        }
        repository.insert_edge_rows(rows);
        repository.insert_pending_references_batch(pending);
      }
      snapshot->mark = db.change_mark();
      tx.commit();
      journal.edges += edges;
      journal.done += count;
      i = end;
      continue;
    }
    binding.reset();
    settling_edges_.reset();
    // The bases of every entry's types before any of their calls is bound.
    _learn_pass_bases(infos);
    const double opened = pd::now_seconds();
    int64_t edges = 0;
    size_t at = i;
    for (; at < end && (at == i || pd::write_group_goes_on(db, opened)); ++at) {
      _edge_stop_point();
      if (!_edge_work_is_current(infos.file_id(at), infos.kept_writes_seen(at))) continue;
      if (edge_entry_hook_for_tests_) edge_entry_hook_for_tests_();
      std::vector<ReferenceInfo> references;
      std::vector<int64_t> source_ids;
      infos.unpack_plain(at, references, source_ids);
      edges += _create_edges_from_references(references, source_ids, infos.file_id(at), true, infos.rows_kept(at));
    }
    tx.commit();
    journal.edges += edges;
    journal.done += at - i;
    i = at;
  }
  // The pass's last entry: the snapshot's memory goes back.
  if (end == infos.size()) {
    binding.reset();
    edge_snapshot_.reset();
    pass_bases_.reset();
    pass_bases_of_ = nullptr;
    if (settling_edges_ && settling_edges_->work == &infos && settling_edges_->reads > 0) {
      settling_edges_->mark = db.change_mark();
      std::sort(settling_edges_->files.begin(), settling_edges_->files.end());
      settled_edges_ = std::move(settling_edges_);
    }
    settling_edges_.reset();
  }
}

namespace {

// Whether nothing but index builds (which change the schema alone) came
// between two marks.
bool rows_unchanged(Database::ChangeMark then, const Database::ChangeMark& now) {
  then.schema_version = now.schema_version;
  return then == now;
}

}  // namespace

int64_t Indexer::_resolve_pending_names_after_moves(const PackedEdgeWork& bound_here) {
  std::set<std::string> moved;
  int64_t rebound = 0;
  std::optional<SettledEdges> settled = std::exchange(settled_edges_, std::nullopt);
  // Checked before the rebinding below writes: those are this pass's own
  // rows, which change no symbol or file.
  if (settled && (settled->work != &bound_here || !rows_unchanged(settled->mark, repository.db().change_mark()))) {
    settled.reset();
  }
  {
    std::unordered_set<int64_t> files;
    files.reserve(bound_here.size());
    for (size_t i = 0; i < bound_here.size(); ++i) files.insert(bound_here.file_id(i));
    // Not in a transaction of its own: binding many files again reads a
    // snapshot and writes in stretches, as the edge phase does.
    rebound = _rebind_dependents(files, moved);
    // That binding's own phase (its files are bound against the index as
    // it stands too, but their rows are resolved by name below as before).
    settled_edges_.reset();
  }
  const std::vector<int64_t>* settled_files = settled ? &settled->files : nullptr;
  if (settled) {
    logger().debug(fmt::format("Pending references of {} files bound against the index as it stands are left as they are",
                               settled->files.size()));
  }
  if (settled && settled->pending_were_empty) {
    // Every other row was made pending just now, into a moved name: a
    // first pass has none.
    if (moved.empty()) return rebound;
    const std::vector<std::string_view> names(moved.begin(), moved.end());
    return rebound + _resolve_pending_names(names, settled_files);
  }
  // The work's names and the moved ones, sorted and each once; the moved
  // names' texts are held here until the end.
  const std::vector<std::string_view> defined = bound_here.defined_names();
  std::vector<std::string_view> names;
  names.reserve(defined.size() + moved.size());
  std::set_union(defined.begin(), defined.end(), moved.begin(), moved.end(), std::back_inserter(names));
  return rebound + (names.empty() ? 0 : _resolve_pending_names(names, settled_files));
}

int64_t Indexer::_resolve_pending_names(const std::vector<std::string_view>& all,
                                        const std::vector<int64_t>* settled) {
  // Resolution is independent per name, so the names are resolved in
  // slices; each slice bounds the rows held in memory and the statement's
  // IN-list.
  Database& db = repository.db();
  int64_t total = 0;
  size_t i = 0;
  while (i < all.size()) {
    Transaction tx = db.transaction();
    const double opened = pd::now_seconds();
    int64_t part = 0;
    do {
      const size_t end = std::min(all.size(), i + pd::kPendingNameChunk);
      std::set<std::string> slice;
      for (size_t k = i; k < end; ++k) slice.emplace_hint(slice.end(), all[k]);
      part += _process_pending_references(slice, settled);
      i = end;
    } while (i < all.size() && pd::write_group_goes_on(db, opened));
    tx.commit();
    total += part;
  }
  return total;
}

namespace {


// How far a parser thread lowers its own scheduling priority (nice steps).
constexpr int kParserNiceSteps = 10;

// There are twice as many parser threads as cores, and under a fair
// scheduler the one writer thread (and the loop) then got about half a core
// although every parsed file waits for them: measured, the writer waited on
// the run queue as long as it ran. A parser thread lowers its own priority
// once, so the writer and the loop run whenever they have work and the
// parsers take every cycle left. Raising a thread's nice value needs no
// privilege; a refusal only leaves the thread as it was.
void yield_cpu_to_writer() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return;
  ::setpriority(PRIO_PROCESS, tid, std::min(current + kParserNiceSteps, 19));
}

// The cores this process may run on (its affinity mask, which a container
// or `taskset` narrows, and its cgroup's quota).
int usable_cores() { return static_cast<int>(rt::usable_cpus()); }

// One finished parse task as the loop receives it: the record, or what the
// task raised (the read's refusals of a file too large or not regular), with
// the task's position among the run's paths.
struct ParseOutcome {
  size_t index = 0;
  std::optional<ParsedFileResult> result;
  std::exception_ptr error;
  size_t bytes = 0;  // pd::held_record_bytes of the result
};

// Lets at most kLargeParsesAtOnce parser threads work on a large file at a
// time (parser threads only).
class LargeParseGate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    free_.wait(lock, [this] { return busy_ < pd::kLargeParsesAtOnce; });
    ++busy_;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --busy_;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  int busy_ = 0;  // guarded by mutex_
};

// Parser threads post their outcomes to the loop thread, which alone touches
// this. Shared, so that outcomes posted after the run has ended land safely.
struct ParseInbox {
  std::deque<ParseOutcome> done;
  rt::Event ready;
};

enum class StreamKind { full, delta };

}  // namespace

// Parses a full pass's first large files while discovery still runs. Git
// lists the tracked files long before its ignore check and its walk for
// untracked files end (on Django 10 ms against 30), and the large files are
// the ones the run's in-order writes wait for. The parses need nothing of
// discovery's answer: a file it does not find is never taken, and nothing is
// recorded of a file refused here (the run reads and judges it again). The
// run takes what is parsed, waits for what is being parsed, and parses the
// rest itself; both share one gate, so no more large files parse at a time
// than the run alone would parse.
class Indexer::LargeParsePrefetch {
 public:
  // Starts on the calling thread's behalf; nothing is read on it (the
  // candidates are stated by the prefetch's own thread). Null when no thread
  // can be had.
  static std::unique_ptr<LargeParsePrefetch> start(Indexer& indexer, const std::vector<std::string>& tracked) {
    auto prefetch = std::unique_ptr<LargeParsePrefetch>(new LargeParsePrefetch(indexer));
    try {
      prefetch->leader_ = std::thread([p = prefetch.get(), tracked] { p->lead(tracked); });
    } catch (const std::system_error& e) {
      logger().debug(fmt::format("Large files not parsed ahead: {}", e.what()));
      return nullptr;
    }
    return prefetch;
  }
  ~LargeParsePrefetch() {
    close();
    const size_t taken = static_cast<size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.state == State::taken; }));
    logger().debug(fmt::format("{} of {} large files parsed during discovery were taken", taken, entries_.size()));
  }
  LargeParsePrefetch(const LargeParsePrefetch&) = delete;
  LargeParsePrefetch& operator=(const LargeParsePrefetch&) = delete;

  const std::shared_ptr<LargeParseGate>& gate() const { return gate_; }

  // The parse of `path`, when one was made (waiting for one in hand); none
  // when it was not started (it never will be then), failed or was taken.
  std::optional<ParsedFileResult> take(const fs::path& path) {
    std::unique_lock lock(mutex_);
    selected_.wait(lock, [this] { return chosen_ || stopped_; });
    auto found = by_path_.find(path.native());
    if (found == by_path_.end()) return std::nullopt;
    Entry& entry = entries_[found->second];
    if (entry.state == State::waiting) {
      entry.state = State::dropped;
      return std::nullopt;
    }
    settled_.wait(lock, [&] { return entry.state != State::parsing; });
    if (entry.state != State::parsed) return std::nullopt;
    entry.state = State::taken;
    return std::move(entry.result);
  }

  // Starts no other parse and waits for those in hand.
  void close() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    selected_.notify_all();
    if (leader_.joinable()) leader_.join();
  }

 private:
  enum class State : uint8_t { waiting, parsing, parsed, failed, dropped, taken };
  struct Entry {
    fs::path path;
    size_t size = 0;
    State state = State::waiting;
    std::optional<ParsedFileResult> result;
  };

  explicit LargeParsePrefetch(Indexer& indexer) : indexer_(indexer) {}

  void lead(const std::vector<std::string>& tracked) {
    rt::name_this_thread("parser");
    // The files the run will parse ahead of their turn, in path order, as
    // many as its lane holds at once (stated as the run states them, on the
    // CPU pool).
    std::vector<fs::path> paths;
    paths.reserve(tracked.size());
    for (const std::string& relative : tracked) paths.push_back(indexer_.repo_root / relative);
    std::vector<pd::SizeClass> classes;
    std::vector<size_t> positions;
    pd::find_large_files(paths, classes, positions);
    std::vector<Entry> chosen;
    size_t chosen_bounds = 0;
    for (size_t position : positions) {
      if (chosen.size() == pd::kLargeFilesAhead) break;
      fs::path& path = paths[position];
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      const auto size = static_cast<size_t>(info.st_size);
      if (size > indexer_.max_file_bytes()) continue;
      auto language = get_language(path);
      if (!language || !is_valid_language(*language)) continue;
      // Their records wait here until the run takes them.
      chosen_bounds += record_bounds().of(size);
      if (!chosen.empty() && chosen_bounds > pd::kPrefetchRecordBytes) break;
      chosen.push_back(Entry{std::move(path), size, State::waiting, std::nullopt});
    }
    {
      std::lock_guard lock(mutex_);
      entries_ = std::move(chosen);
      for (size_t i = 0; i < entries_.size(); ++i) by_path_.emplace(entries_[i].path.native(), i);
      chosen_ = true;
    }
    selected_.notify_all();
    // One core stays for git's runs, which discovery waits for.
    const int helpers = std::clamp(usable_cores() - 1, 1, pd::kLargeParsesAtOnce);
    std::vector<std::thread> threads;
    try {
      for (int i = 1; i < helpers && i < static_cast<int>(entries_.size()); ++i) {
        threads.emplace_back([this] {
          rt::name_this_thread("parser");
          yield_cpu_to_writer();
          parse_all();
        });
      }
    } catch (const std::system_error&) {
      // Fewer threads: this one parses too.
    }
    // Lowered once its helpers are started (they would inherit it).
    yield_cpu_to_writer();
    parse_all();
    for (std::thread& thread : threads) thread.join();
  }

  void parse_all() {
    for (;;) {
      const size_t k = next_.fetch_add(1);
      if (k >= entries_.size()) return;
      Entry& entry = entries_[k];
      {
        std::lock_guard lock(mutex_);
        if (stopped_ || entry.state != State::waiting) continue;
        entry.state = State::parsing;
      }
      const bool heavy = entry.size > pd::kTrimAfterBytes;
      if (heavy) gate_->enter();
      std::optional<ParsedFileResult> result;
      try {
        result = indexer_._parse_file_only(entry.path, nullptr, false);
        // As the run's own parse does: the raw bytes are read by nothing
        // after the parse.
        std::string().swap(result->content);
        if (!result->success) result.reset();
      } catch (...) {
        result.reset();  // the run parses it again and meets what this met
      }
      if (heavy) {
        pd::release_free_memory();
        gate_->leave();
      }
      {
        std::lock_guard lock(mutex_);
        entry.state = result ? State::parsed : State::failed;
        entry.result = std::move(result);
      }
      settled_.notify_all();
    }
  }

  Indexer& indexer_;
  std::shared_ptr<LargeParseGate> gate_ = std::make_shared<LargeParseGate>();
  std::mutex mutex_;
  std::condition_variable selected_;
  std::condition_variable settled_;
  bool chosen_ = false;   // guarded by mutex_; entries_ and by_path_ are fixed once it is set
  bool stopped_ = false;  // guarded by mutex_
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> by_path_;
  std::atomic<size_t> next_{0};
  std::thread leader_;
};

// One streaming run (stage numbers in the comments follow the pass's plan).
class Indexer::StreamingRun {
 public:
  StreamingRun(Indexer& indexer, std::vector<fs::path>& paths, StreamKind kind, LargeParsePrefetch* prefetch = nullptr)
      : indexer_(indexer), stats_(indexer.stats), paths_(paths), kind_(kind), prefetch_(prefetch) {}
  // The parser threads read members declared after their pools; run() ends
  // them, and a run destroyed before its end must too.
  ~StreamingRun() { close_parse_pool(); }
  StreamingRun(const StreamingRun&) = delete;
  StreamingRun& operator=(const StreamingRun&) = delete;

  rt::Awaitable<void> run();

 private:
  rt::Awaitable<void> collect();
  rt::Awaitable<void> handle(ParseOutcome& outcome);
  // A batch in the writer's hands: the writer alone touches `results` and
  // `journal` until it posts `done` to the loop.
  struct WriteFlight {
    std::vector<ParsedFileResult> results;
    size_t bytes = 0;  // their held records
    pd::BatchJournal journal;
    std::exception_ptr failure;
    bool record = false;
    bool done = false;
    rt::Event finished;
  };
  void start_flush(bool record);
  rt::Awaitable<void> take_oldest_flight();
  rt::Awaitable<void> take_all_flights();
  void absorb_flight(WriteFlight& flight);
  rt::Awaitable<void> drop_refused();
  rt::Awaitable<void> create_edges();
  void build_deferred_indexes();
  rt::Awaitable<void> resolve_pending();
  void submit_more(size_t taken);
  void parse_one(size_t index, bool yield, bool slotted);
  void close_parse_pool();

  Indexer& indexer_;
  IndexStats& stats_;
  std::vector<fs::path>& paths_;
  const StreamKind kind_;
  // Large files parsed while discovery ran (closed with the parse pool).
  LargeParsePrefetch* const prefetch_;
  // Outlives every thread of the run (declared before the pools).
  pd::GrowthPadScope growth_pad_;

  rt::Executor loop_executor_;
  int64_t progress_interval_ = 1;
  BatchSizeController* controller_ = nullptr;
  // The parsers take their files from the feed (lane 0: the large files
  // that are not heavy, lane 1: the ordinary ones, by position), so handing
  // out a file never makes the loop wait on a parser thread.
  std::vector<size_t> lane_positions_[2];
  size_t lane_published_[2] = {0, 0};
  // Ordinary and large files parse at most two fewer than the cores at a
  // time (two stay for the writer and the loop), though there are more
  // parser threads, so that reads waiting for the disk overlap the parses.
  // More parses than cores only lengthen the in-order files the collection
  // waits for, and make every lock a parser takes (its allocator's, the
  // kernel's memory map) wait longer for a core: measured, the loop's
  // timers then came up to 0.3 s late on a loaded machine.
  std::optional<std::counting_semaphore<>> cpu_slots_;
  // Where the slots take every core (two cores or fewer), a read beside the
  // parses has no core of its own to overlap on: a feed thread then holds a
  // slot for its reads too, and from one file to the next, instead of
  // handing the core to another thread at every file (measured on 2 cores,
  // a Go pass parsed 0.4 s faster at the paired median of 8 runs). With
  // cores to spare, reads go on beside the parses as above.
  bool slots_admit_ = false;
  std::optional<rt::Feed> parse_feed_;
  // The parsers run at a lowered priority, and on a loaded machine one can
  // wait long for a core while it holds a lock: the lock of the queue it
  // posts to, or of its allocator arena, which a thread freeing what it
  // allocated must take. So the loop shares no lock with them: they hand
  // their outcomes to this thread of ordinary priority, which posts them to
  // the loop, and the loop hands it the written batches' results to free.
  std::optional<rt::ThreadPool> handoff_;
  // Heavy files parse on threads of their own, as many as may parse one at
  // a time: the in-order collection waits for them, so they must not queue
  // behind the window's ordinary files.
  std::optional<rt::ThreadPool> heavy_pool_;
  std::optional<rt::ThreadPool> db_pool_;
  std::shared_ptr<ParseInbox> inbox_;
  // Outcomes that arrived before an earlier path's, by position (at most a
  // window of them).
  std::map<size_t, ParseOutcome> parked_;
  std::shared_ptr<LargeParseGate> large_gate_ = std::make_shared<LargeParseGate>();
  // The connection's page cache setting to put back (writer thread, then
  // the loop once the writer is idle).
  std::optional<int64_t> page_cache_setting_;
  // Checkpoints of a pass with many files run off the writer's thread (made
  // and ended on the writer's thread, or the loop once the writer is idle).
  std::unique_ptr<WalCheckpointer> checkpointer_;
  size_t next_submit_ = 0;
  size_t window_ = 0;
  // Size classes by position when the run started (empty when no file is
  // larger than kEarlyParseFromBytes), the positions of the large and heavy
  // files, and the lane that parses them ahead of the window: how many it
  // holds (parsing or parked) and how many heavy ones are parsing.
  std::vector<pd::SizeClass> classes_;
  std::vector<size_t> sizes_;  // by position (see pd::find_large_files)
  std::vector<size_t> large_positions_;
  size_t next_large_ = 0;
  size_t large_outstanding_ = 0;
  int heavy_parsing_ = 0;
  int heavy_slots_ = pd::kLargeParsesAtOnce;  // heavy files parsing at a time
  bool heavy_first_ = false;                  // heavy parses keep the loop's priority
  bool is_large(size_t index) const { return !classes_.empty() && classes_[index] != pd::SizeClass::ordinary; }
  bool is_heavy(size_t index) const { return !classes_.empty() && classes_[index] == pd::SizeClass::heavy; }

  std::vector<ParsedFileResult> pending_results_;
  bool handed_over_any_ = false;  // a batch went to the writer in this run
  // The records held before their write (see pd::kRecordsHeldBytes): the
  // bounds of the parses started whose outcome has not arrived, the parked
  // outcomes', the batch being gathered and the batches in the air.
  size_t started_bounds_ = 0;
  size_t parked_bytes_ = 0;
  size_t pending_bytes_ = 0;
  size_t flights_bytes_ = 0;
  size_t held_bytes() const { return started_bounds_ + parked_bytes_ + pending_bytes_ + flights_bytes_; }
  void note_held() {
    held_peak_ = std::max(held_peak_, held_bytes());
    pd::note_records_held(held_bytes());
  }
  size_t parse_bound(size_t index) const {
    return record_bounds().of(index < sizes_.size() ? sizes_[index] : pd::kEarlyParseFromBytes);
  }
  // Whether the parse of `index` may start now: the one the collection
  // waits for always may.
  bool parse_admitted(size_t index, size_t taken) {
    if (index <= taken || held_bytes() + parse_bound(index) <= pd::records_held_bounds().held) return true;
    ++parses_held_back_;
    return false;
  }
  size_t held_peak_ = 0;
  int64_t parses_held_back_ = 0;  // times a parse waited for room (for the log)
  // Batches handed to the writer and not yet taken back, oldest first (at
  // most pd::kFlightsInTheAir), and the writer's stop sign: a batch that
  // fails sets it, the batches queued behind it are left unwritten, and the
  // loop lowers it once it has taken them all back (see take_oldest_flight).
  std::deque<std::shared_ptr<WriteFlight>> flights_;
  std::shared_ptr<std::atomic<bool>> writes_halted_ = std::make_shared<std::atomic<bool>>(false);
  // The edge work of every file the run stored, packed as it comes back
  // from the writer (loop thread; the writer's once the files are stored),
  // with the names of their symbols.
  PackedEdgeWork edge_work_;
  // The edge phase's binding of edge_work_, kept from one writer call to
  // the next (writer thread, then the loop once the writer is idle).
  std::unique_ptr<indexer_snapshot::BindAhead> edge_binding_;
  // The edges table's index statements while the edge phase writes without
  // them (writer thread); built again before the phase ends, on every way
  // out (a crash leaves them to the schema set-up of the next open).
  std::vector<std::string> deferred_edge_indexes_;
  // The same for the symbols table's, while the files are stored, and the
  // pending references', while the edge phase writes them.
  std::vector<std::string> deferred_symbol_indexes_;
  std::vector<std::string> deferred_pending_indexes_;
  // Relative paths refused by this run (too large, not regular, outside the
  // boundary) whose stored rows, if any, are removed before the edge phase.
  std::vector<std::string> refused_;
  int64_t processed_ = 0;
  double batch_start_time_ = 0;
  int64_t total_edges_ = 0;
  bool pending_done_ = false;
};

rt::Awaitable<void> Indexer::StreamingRun::run() {
  // Stage 1: set-up.
  loop_executor_ = co_await asio::this_coro::executor;
  const int64_t workers = indexer_.parse_workers();
  progress_interval_ = indexer_.progress_interval();
  controller_ = &indexer_._init_batch_controller(static_cast<int64_t>(paths_.size()));
  if (kind_ == StreamKind::full) {
    logger().info(fmt::format("Starting streaming index: {} files, {} parse workers, initial batch size {}",
                              paths_.size(), workers, controller_->current_batch_size));
  } else {
    logger().info(fmt::format("Starting streaming delta index: {} files, {} parse workers, batch size {}",
                              paths_.size(), workers, controller_->current_batch_size));
  }
  const double parse_insert_start = pd::now_seconds();
  double parse_insert_time = 0;
  double edge_creation_time = 0;
  double pending_refs_time = 0;

  db_pool_.emplace(1);
  std::exception_ptr failure;
  try {
    const bool many_files = paths_.size() >= pd::kBackgroundCheckpointFromFiles;
    auto raise = [db = &indexer_.repository.db(), setting = &page_cache_setting_, many_files,
                  checkpointer = &checkpointer_, paths = &paths_, classes = &classes_, positions = &large_positions_,
                  sizes = &sizes_] {
      rt::name_this_thread("db_writer");
      pd::find_large_files(*paths, *classes, *positions, sizes);
      *setting = pd::raise_page_cache(*db);
      if (many_files) *checkpointer = std::make_unique<WalCheckpointer>(*db);
    };
    co_await rt::run_blocking(*db_pool_, std::move(raise));
    if (!large_positions_.empty()) {
      // Two cores stay for the writer and the loop, which every parsed file
      // waits for too. With cores to spare the heavy parses keep the loop's
      // priority; on a machine the parsers saturate anyway they yield like
      // the others, or the writer would fall behind them.
      const int cores = usable_cores();
      heavy_slots_ = std::clamp(cores - 2, 2, pd::kLargeParsesAtOnce);
      heavy_first_ = cores >= pd::kHeavyFirstFromCores;
      heavy_pool_.emplace(static_cast<size_t>(heavy_slots_));
    }
    for (size_t index : large_positions_) {
      if (!(is_heavy(index) && heavy_pool_)) lane_positions_[0].push_back(index);
    }
    for (size_t index = 0; index < paths_.size(); ++index) {
      if (!is_large(index)) lane_positions_[1].push_back(index);
    }
    // The large files parsing ahead count against the same limit.
    if (prefetch_ != nullptr) large_gate_ = prefetch_->gate();
    handoff_.emplace(1);
    const int cores = usable_cores();
    const int parses_at_once = std::max(2, cores - 2);
    if (workers > parses_at_once) cpu_slots_.emplace(parses_at_once);
    slots_admit_ = cpu_slots_ && parses_at_once >= cores;
    parse_feed_.emplace(
        static_cast<size_t>(workers), 2,
        [this](size_t lane, size_t item) { parse_one(lane_positions_[lane][item], true, true); },
        slots_admit_ ? &*cpu_slots_ : nullptr);
    // Parsing may run this far ahead of the loop: enough to keep every
    // parser busy while the loop waits for the writer, few enough that the
    // results waiting to be taken stay a small slice of the repository (and
    // that the parsers, which would otherwise keep every core busy, leave the
    // loop room to answer on a loaded machine). While the collection waits
    // for a heavy file the parsers need twice that to go on working.
    window_ = static_cast<size_t>(4 * workers + 2 * std::min<int64_t>(controller_->config.max_batch_size, 256));
    if (heavy_pool_) window_ *= 2;
    if (kind_ == StreamKind::full && paths_.size() >= pd::kDeferSymbolIndexesFromFiles) {
      auto defer = [db = &indexer_.repository.db(), deferred = &deferred_symbol_indexes_] {
        rt::name_this_thread("db_writer");
        Transaction tx = db->transaction();
        if (!tx.fetchone("SELECT 1 FROM symbols LIMIT 1")) {
          // Kept: those led by the file (rows come in nearly in order, and
          // the pass reads a file's symbols through them) and the one by
          // name, which a file saved meanwhile and indexed at once searches
          // its references through.
          *deferred = Database::drop_indexes_of(tx, "symbols", pd::symbol_index_read_meanwhile);
        }
        tx.commit();
      };
      co_await rt::run_blocking(*db_pool_, std::move(defer));
    }
    stats_.phase_seconds.emplace_back("setup", pd::now_seconds() - parse_insert_start);
    double phase_start = pd::now_seconds();
    co_await collect();
    stats_.phase_seconds.emplace_back("parse_insert", pd::now_seconds() - phase_start);
    phase_start = pd::now_seconds();
    if (!deferred_symbol_indexes_.empty()) {
      auto build = [this] {
        // The edge phase's snapshot is read meanwhile on a connection of
        // its own: the builds leave the rows as they are.
        if (kind_ == StreamKind::full) indexer_._read_edge_snapshot_aside(edge_work_);
        build_deferred_indexes();
      };
      co_await rt::run_blocking(*db_pool_, std::move(build));
      stats_.phase_seconds.emplace_back("symbol_indexes", pd::now_seconds() - phase_start);
    }
    // Stage 6. The parsers are idle now, but their threads run at a lowered
    // priority: on a loaded machine they can take a long while to be given a
    // core to exit on, so the idle writer waits for them, not the loop.
    auto close_pools = [this] { close_parse_pool(); };
    co_await rt::run_blocking(*db_pool_, std::move(close_pools));
    parse_insert_time = pd::now_seconds() - parse_insert_start;
    if (kind_ == StreamKind::full) {
      logger().info(fmt::format("Parse/insert complete: {} files, {} errors in {:.2f}s. Creating edges...", processed_,
                                stats_.errors, parse_insert_time));
    }
    const double edge_start = pd::now_seconds();
    co_await create_edges();
    edge_creation_time = pd::now_seconds() - edge_start;
    const double pending_start = pd::now_seconds();
    co_await resolve_pending();
    pending_refs_time = pd::now_seconds() - pending_start;
    stats_.phase_seconds.emplace_back("pending_refs", pending_refs_time);

    if (page_cache_setting_ || checkpointer_) {
      auto restore = [db = &indexer_.repository.db(), setting = page_cache_setting_, checkpointer = &checkpointer_,
                      retired = &indexer_.retired_checkpointer_] {
        // The checkpoint in hand (the last phases' pages, up to a tenth of a
        // second and more) finishes beside what follows the pass.
        if (*checkpointer) {
          (*checkpointer)->retire();
          *retired = std::move(*checkpointer);
        }
        if (setting) pd::restore_page_cache(*db, *setting);
      };
      page_cache_setting_.reset();
      const double restore_start = pd::now_seconds();
      co_await rt::run_blocking(*db_pool_, std::move(restore));
      stats_.phase_seconds.emplace_back("checkpoint_end", pd::now_seconds() - restore_start);
    }

    // Stage 9: wrap-up.
    stats_.edges_added += total_edges_;
    stats_.finalizing = false;
    stats_.finalize_phase.clear();
    stats_.finalize_total = 0;
    stats_.finalize_processed = 0;
    if (kind_ == StreamKind::full) {
      logger().info(fmt::format("Parallel index phases: parse/insert {:.2f}s, edges {:.2f}s, pending refs {:.2f}s",
                                parse_insert_time, edge_creation_time, pending_refs_time));
    } else {
      logger().info(fmt::format("Streaming delta phases: parse/insert {:.2f}s, edges {:.2f}s, pending refs {:.2f}s",
                                parse_insert_time, edge_creation_time, pending_refs_time));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Stage 10. Every writer call but the batches in the air was awaited to
  // its end (also under cancellation); those queued behind the one being
  // written are left unwritten, and the join waits for that one, whose
  // stored files then keep their edge work below.
  close_parse_pool();
  writes_halted_->store(true);
  if (!deferred_symbol_indexes_.empty() || !deferred_pending_indexes_.empty() || !deferred_edge_indexes_.empty()) {
    // Queued behind the write in hand, if any; the join waits for it.
    asio::post(*db_pool_, [this] {
      try {
        build_deferred_indexes();
      } catch (const std::exception& e) {
        logger().error(fmt::format("Indexes not built again (the next start builds them): {}", e.what()));
      }
    });
  }
  db_pool_->join();
  // A read the edge phase did not take (the pass failed before it), or a
  // binding it did not finish, ends here.
  indexer_.edge_snapshot_aside_.reset();
  edge_binding_.reset();
  for (const std::shared_ptr<WriteFlight>& flight : flights_) absorb_flight(*flight);
  flights_.clear();
  checkpointer_.reset();
  if (page_cache_setting_) pd::restore_page_cache(indexer_.repository.db(), *page_cache_setting_);
  if (failure) {
    if (!pending_done_) indexer_._mark_for_reindex(edge_work_.file_ids(), pd::kEdgesNotCompleted);
    std::rethrow_exception(failure);
  }
  if (kind_ == StreamKind::full) stats_.last_updated = indexer_detail::local_now_iso();
}

void Indexer::StreamingRun::close_parse_pool() {
  // On a normal end every task has finished; on a failure or cancellation
  // the tasks not yet started are dropped and only those in hand are waited
  // for.
  if (parse_feed_) {
    parse_feed_->close();
    parse_feed_->join();
    parse_feed_.reset();
  }
  if (heavy_pool_) {
    heavy_pool_->stop();
    heavy_pool_->join();
    heavy_pool_.reset();
  }
  if (prefetch_ != nullptr) prefetch_->close();
  // Last: the parsers post to it. What it holds is delivered to the loop's
  // queue (or freed), never dropped.
  if (handoff_) {
    handoff_->join();
    handoff_.reset();
  }
}

void Indexer::StreamingRun::submit_more(size_t taken) {
  // Large files have a lane of their own, ahead of the window: one takes
  // many times as long as an ordinary file, so one started only when the
  // window reaches it holds up the in-order collection while the parsers
  // run out of work. The parsers take them before the window's ordinary
  // files. The lane holds few at a time (parsing or parked), which bounds
  // the memory their results take while they wait for their turn, and
  // starts a heavy file only while one of the heavy pool's threads is free:
  // a parse takes many times its file's size, and no parser thread may sit
  // waiting for a turn.
  while (next_large_ < large_positions_.size() && large_outstanding_ < pd::kLargeFilesAhead) {
    const size_t index = large_positions_[next_large_];
    if (!parse_admitted(index, taken)) break;
    const bool heavy = is_heavy(index) && heavy_pool_;
    if (heavy) {
      if (heavy_parsing_ >= heavy_slots_) break;
      ++heavy_parsing_;
    }
    ++next_large_;
    ++large_outstanding_;
    // A large file waits in the lane for its turn once parsed: counted
    // from its start. An ordinary file holds memory only while a parser
    // works on it (counted apart, see pd::kRecordsHeldBytes) and once
    // its outcome is parked.
    started_bounds_ += parse_bound(index);
    note_held();
    if (heavy) {
      // Few files, on threads of their own: posted like any pool's work.
      auto task = [this, index, yield = !heavy_first_] { parse_one(index, yield, false); };
      asio::post(*heavy_pool_, std::move(task));
    } else {
      parse_feed_->publish(0, ++lane_published_[0]);
    }
  }
  // Ordinary files: every position less than a window past the collection.
  size_t ordinary = lane_published_[1];
  while (next_submit_ < paths_.size() && next_submit_ < taken + window_) {
    const size_t index = next_submit_;
    if (!is_large(index)) {
      if (!parse_admitted(index, taken)) break;
      ++ordinary;
    }
    ++next_submit_;
  }
  if (ordinary > lane_published_[1]) {
    lane_published_[1] = ordinary;
    parse_feed_->publish(1, ordinary);
  }
}

// On a parser thread: reads and parses the file at `index` and hands the
// outcome to the loop. Reads only what stays fixed while files are parsed.
void Indexer::StreamingRun::parse_one(size_t index, bool yield, bool slotted) {
  rt::name_this_thread("parser");
  if (yield) yield_cpu_to_writer();
  // A feed thread the slots admit holds one while it works (see
  // slots_admit_), and gives it back while it waits for a prefetched parse
  // or the large-file gate: a thread with a slot waits for nothing another
  // thread holds.
  std::counting_semaphore<>* const held = slotted && slots_admit_ ? &*cpu_slots_ : nullptr;
  auto slot_free_while = [held](auto&& wait) {
    if (held != nullptr) held->release();
    wait();
    if (held != nullptr) held->acquire();
  };
  const fs::path& path = paths_[index];
  std::optional<ParsedFileResult> prefetched;
  if (prefetch_ != nullptr && is_large(index)) slot_free_while([&] { prefetched = prefetch_->take(path); });
  // A large file's syntax tree takes many times its size while it is
  // parsed; such files often sit side by side (generated tables), and
  // parsing them all at once would make the pass's memory peak.
  std::error_code size_error;
  const bool gated = !prefetched && std::filesystem::file_size(path, size_error) > pd::kTrimAfterBytes && !size_error;
  if (gated) slot_free_while([&] { large_gate_->enter(); });
  ParseOutcome outcome;
  outcome.index = index;
  try {
    std::counting_semaphore<>* const per_parse = slotted && cpu_slots_ && !slots_admit_ ? &*cpu_slots_ : nullptr;
    outcome.result = prefetched ? std::move(*prefetched) : indexer_._parse_file_only(path, per_parse);
    const bool large = outcome.result->content.size() > pd::kTrimAfterBytes;
    // The raw bytes are read by nothing after the parse; the hash is taken.
    std::string().swap(outcome.result->content);
    outcome.bytes = pd::held_record_bytes(*outcome.result);
    if (large) pd::release_free_memory();
  } catch (...) {
    outcome.error = std::current_exception();
  }
  if (gated) large_gate_->leave();
  auto to_loop = [executor = loop_executor_, inbox = inbox_, outcome = std::move(outcome)]() mutable {
    rt::name_this_thread("handoff");
    asio::post(executor, [inbox = std::move(inbox), outcome = std::move(outcome)]() mutable {
      inbox->done.push_back(std::move(outcome));
      inbox->ready.set();
    });
  };
  asio::post(*handoff_, std::move(to_loop));
}

rt::Awaitable<void> Indexer::StreamingRun::collect() {
  // Stage 2: submission (a window ahead of the loop, see run()).
  inbox_ = std::make_shared<ParseInbox>();
  next_submit_ = 0;
  next_large_ = 0;
  large_outstanding_ = 0;
  heavy_parsing_ = 0;
  started_bounds_ = 0;
  parked_bytes_ = 0;
  pending_bytes_ = 0;
  submit_more(0);
  pending_results_.clear();
  processed_ = 0;
  batch_start_time_ = pd::now_seconds();

  // Stage 3: collection, in path order whatever order the parsers finish
  // in: files are stored in the order of the paths, so file ids, the winner
  // of a qualified name two files define, and with them the edges do not
  // depend on thread timing. An outcome that arrives early is parked until
  // the paths before it are taken; the window bounds how many can wait.
  parked_.clear();
  // The loop also answers the service's timers and file events: it lets
  // them in at least every kLoopSliceSeconds of collecting, besides while it
  // waits for a parse or the writer.
  double slice_start = pd::now_seconds();
  for (size_t taken = 0; taken < paths_.size(); ++taken) {
    while (parked_.empty() || parked_.begin()->first != taken) {
      while (inbox_->done.empty()) {
        inbox_->ready.clear();
        co_await inbox_->ready.wait();
        slice_start = pd::now_seconds();
      }
      bool heavy_done = false;
      for (ParseOutcome& arrived : inbox_->done) {
        if (is_heavy(arrived.index)) {
          --heavy_parsing_;
          heavy_done = true;
        }
        if (is_large(arrived.index)) started_bounds_ -= parse_bound(arrived.index);
        parked_bytes_ += arrived.bytes;
        note_held();
        parked_.emplace(arrived.index, std::move(arrived));
      }
      inbox_->done.clear();
      if (heavy_done) submit_more(taken);
    }
    ParseOutcome outcome = std::move(parked_.begin()->second);
    parked_.erase(parked_.begin());
    parked_bytes_ -= outcome.bytes;
    if (is_large(taken)) --large_outstanding_;
    submit_more(taken + 1);
    co_await handle(outcome);
    processed_ += 1;
    if (processed_ % progress_interval_ == 0) {
      co_await indexer_._invoke_progress_callback();
      co_await rt::yield_to_loop();
      slice_start = pd::now_seconds();
    } else if (pd::now_seconds() - slice_start > pd::kLoopSliceSeconds) {
      co_await rt::yield_to_loop();
      slice_start = pd::now_seconds();
    }
  }
  // The batch still in the air failed as part of the collection (its
  // failure is one file's, as inside the per-result guard)...
  try {
    co_await take_all_flights();
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().exception(fmt::format("Error writing a batch: {}", e.what()));
    stats_.errors += 1;
  }
  // Stage 5: ...the final flush fails the pass.
  if (!pending_results_.empty()) {
    start_flush(false);
    co_await take_all_flights();
  }
  co_await drop_refused();
  logger().debug(fmt::format("Records held awaiting their write: at most {} KiB; a parse waited for room {} times",
                             held_peak_ >> 10, parses_held_back_));
}

rt::Awaitable<void> Indexer::StreamingRun::drop_refused() {
  if (refused_.empty()) co_return;
  auto work = [indexer = &indexer_, paths = &refused_] {
    rt::name_this_thread("db_writer");
    int64_t removed = 0;
    for (const std::string& relative : *paths) removed += indexer->_drop_refused_rows(relative) ? 1 : 0;
    return removed;
  };
  stats_.files_deleted += co_await rt::run_blocking(*db_pool_, std::move(work));
  refused_.clear();
}

rt::Awaitable<void> Indexer::StreamingRun::handle(ParseOutcome& outcome) {
  // The path the outcome is for, known even when its read failed.
  std::string current_file = outcome.index < paths_.size() ? paths_[outcome.index].string() : "<unknown>";
  try {
    if (outcome.error) {
      try {
        std::rethrow_exception(outcome.error);
      } catch (const InvalidValueError&) {
        // The read refused the file (too large, not regular) and the parse
        // remembered it; its stale rows, if any, go before the edge phase.
        if (auto relative = indexer_._relative_path(paths_[outcome.index])) refused_.push_back(std::move(*relative));
        throw;
      }
    }
    ParsedFileResult& result = *outcome.result;
    current_file = result.file_path.string();
    if (result.error) {
      const std::string& error = *result.error;
      stats_.files_processed += 1;
      // A link, a file of no known language and a minified bundle are
      // skipped, not failures.
      if (error != "symlink" && error != "unsupported_language" && error != "generated") {
        stats_.errors += 1;
        ErrorDetails details;
        if (!result.language.empty()) details.emplace_back("language", result.language);
        indexer_.error_logger.log_error(current_file, error, "Failed to process file: " + error, details);
      }
      if (error.starts_with("path_traversal: ")) {
        if (auto relative = indexer_._relative_path(result.file_path)) refused_.push_back(std::move(*relative));
      }
    } else if (!result.parse_errors.empty()) {
      for (const std::string& message : result.parse_errors) {
        indexer_.error_logger.log_error(current_file, "parse_warning", message, {{"language", result.language}});
      }
    }
    if (result.success) {
      pending_bytes_ += outcome.bytes;
      pending_results_.push_back(std::move(result));
      note_held();
    }
    // The writer has nothing yet: the first batch goes as soon as a few
    // files are parsed, rather than when a whole batch is, so the writer
    // starts while the rest are parsed (a delta's batch is already at the
    // full pass's size: its writer waited for half of a 200-file burst).
    const int64_t wanted = handed_over_any_ ? controller_->current_batch_size
                                            : std::min<int64_t>(controller_->current_batch_size, pd::kFirstBatchFiles);
    if (static_cast<int64_t>(pending_results_.size()) >= wanted || pending_bytes_ >= pd::records_held_bounds().batch) {
      // Past the records' bound, the batches in the air are written first.
      while (!flights_.empty() &&
             (flights_.size() >= pd::kFlightsInTheAir || held_bytes() > pd::records_held_bounds().held)) {
        co_await take_oldest_flight();
      }
      // Only a whole batch tells the controller about the batch size.
      start_flush(static_cast<int64_t>(pending_results_.size()) >= controller_->current_batch_size);
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().exception(fmt::format("Error processing file {}: {}", current_file, e.what()));
    stats_.errors += 1;
  }
}

void Indexer::StreamingRun::start_flush(bool record) {
  // Stage 4. The writer takes the batch while the loop goes on collecting the
  // next ones, so parsing and writing overlap. Batches queue on the one
  // writer thread and are written in the order handed over, so rows are
  // written in the order of the paths as before; a few may wait, so the
  // writer has the next one at hand when a batch took the loop longer to
  // gather than the writer to store (with one at a time the writer sat idle
  // for a third of the Go standard library's parse phase). The journal is
  // filled by the writer as it commits, so even a failed or cancelled write
  // tells which files are stored.
  handed_over_any_ = true;
  auto flight = std::make_shared<WriteFlight>();
  flight->results = std::move(pending_results_);
  pending_results_.clear();
  flight->bytes = pending_bytes_;
  flights_bytes_ += pending_bytes_;
  pending_bytes_ = 0;
  flight->record = record;
  auto work = [indexer = &indexer_, flight, halted = writes_halted_, executor = loop_executor_] {
    rt::name_this_thread("db_writer");
    // A batch behind a failed one is left unwritten (its journal stays empty).
    if (!halted->load()) {
      try {
        indexer->_write_batch(flight->results, false, flight->journal);
      } catch (...) {
        flight->failure = std::current_exception();
        // Before this batch counts as done: the next one must see it.
        halted->store(true);
      }
    }
    asio::post(executor, [flight] {
      flight->done = true;
      flight->finished.set();
    });
  };
  asio::post(*db_pool_, std::move(work));
  flights_.push_back(std::move(flight));
}

void Indexer::StreamingRun::absorb_flight(WriteFlight& flight) {
  BatchInsertResult& batch = flight.journal.result;
  stats_.files_processed += batch.files_processed;
  stats_.files_added += batch.files_added;
  stats_.files_updated += batch.files_updated;
  stats_.symbols_added += batch.symbols_added;
  stats_.errors += batch.files_failed;
  // The writer leaves the stored symbols' names to this thread, which keeps
  // them with the packed work. The plain records were made of what the
  // parsers allocated: they are freed where the parsed results are (see
  // handoff_), not on this thread.
  for (const EdgeCreationInfo& info : batch.edge_infos) edge_work_.add(info);
  if (handoff_ && !batch.edge_infos.empty()) {
    auto release = [infos = std::move(batch.edge_infos)] {};
    asio::post(*handoff_, std::move(release));
  }
  batch.edge_infos.clear();
  for (const auto& [path, message] : batch.failed_files) {
    logger().warning(fmt::format("Failed to insert {}: {}", path, message));
  }
  batch.failed_files.clear();
}

rt::Awaitable<void> Indexer::StreamingRun::take_oldest_flight() {
  if (flights_.empty()) co_return;
  const std::shared_ptr<WriteFlight> flight = flights_.front();
  while (!flight->done) co_await flight->finished.wait();
  flights_.pop_front();
  flights_bytes_ -= flight->bytes;
  absorb_flight(*flight);
  if (!flight->failure && flight->record) {
    controller_->record_batch(static_cast<int64_t>(flight->results.size()), pd::now_seconds() - batch_start_time_,
                              flight->journal.result.files_failed > 0);
  }
  if (!flight->failure && handoff_) {
    auto release = [results = std::move(flight->results)] {};
    asio::post(*handoff_, std::move(release));
  }
  batch_start_time_ = pd::now_seconds();
  if (flight->failure) {
    // The results the writer got through are stored and their edge work is
    // kept above; the rest and every batch queued behind it (left unwritten)
    // are offered again, in order and ahead of what was gathered since (as
    // "unchanged", a stored file would lose its edge work).
    std::vector<ParsedFileResult> again;
    auto rest = flight->results.begin() + static_cast<ptrdiff_t>(flight->journal.consumed);
    again.insert(again.end(), std::make_move_iterator(rest), std::make_move_iterator(flight->results.end()));
    while (!flights_.empty()) {
      const std::shared_ptr<WriteFlight> later = flights_.front();
      while (!later->done) co_await later->finished.wait();
      flights_.pop_front();
      flights_bytes_ -= later->bytes;
      absorb_flight(*later);  // nothing was written: the journal is empty
      again.insert(again.end(), std::make_move_iterator(later->results.begin()),
                   std::make_move_iterator(later->results.end()));
    }
    again.insert(again.end(), std::make_move_iterator(pending_results_.begin()),
                 std::make_move_iterator(pending_results_.end()));
    pending_results_ = std::move(again);
    pending_bytes_ = 0;
    for (const ParsedFileResult& result : pending_results_) pending_bytes_ += pd::held_record_bytes(result);
    writes_halted_->store(false);
    std::rethrow_exception(flight->failure);
  }
}

rt::Awaitable<void> Indexer::StreamingRun::take_all_flights() {
  while (!flights_.empty()) co_await take_oldest_flight();
}

rt::Awaitable<void> Indexer::StreamingRun::create_edges() {
  // Stage 7: every file's symbols exist now, so references between files of
  // the run resolve directly.
  stats_.finalizing = true;
  stats_.finalize_phase = "edges";
  stats_.finalize_total = static_cast<int64_t>(edge_work_.size());
  stats_.finalize_processed = 0;
  total_edges_ = 0;
  const size_t n = edge_work_.size();
  const double phase_start = pd::now_seconds();
  if (n >= pd::kDeferEdgeIndexesFromEntries) {
    // Every row of an empty table comes from this phase, whose files' edges
    // are distinct by construction (each file's sources are its own
    // symbols, and a file's repeats are left out): the unique index has
    // nothing to refuse while it is away.
    auto defer = [db = &indexer_.repository.db(), edges = &deferred_edge_indexes_, pending = &deferred_pending_indexes_,
                  infos = &edge_work_] {
      rt::name_this_thread("db_writer");
      Transaction tx = db->transaction();
      if (!tx.fetchone("SELECT 1 FROM edges LIMIT 1")) {
        *edges = Database::drop_indexes_of(tx, "edges");
        // No file has stored edges to keep (and none could be found without
        // the indexes): a file that kept rows only sheds, now, the pending
        // references others saved for it (see _create_edges_from_references).
        std::vector<Params> kept;
        for (size_t i = 0; i < infos->size(); ++i) {
          if (infos->rows_kept(i)) kept.push_back({infos->file_id(i)});
          infos->set_rows_kept(i, false);
        }
        if (!kept.empty()) tx.executemany("DELETE FROM pending_references WHERE file_id = ?", kept);
      }
      // The pending rows are only written here; they are read by name after
      // the phase.
      if (!tx.fetchone("SELECT 1 FROM pending_references LIMIT 1")) {
        *pending = Database::drop_indexes_of(tx, "pending_references");
      }
      tx.commit();
    };
    co_await rt::run_blocking(*db_pool_, std::move(defer));
  }
  size_t i = 0;
  while (i < n) {
    // One writer call per stretch up to the next progress point.
    const size_t end = std::min(n, (i / pd::kEdgeProgressEvery + 1) * pd::kEdgeProgressEvery);
    auto journal = std::make_shared<pd::EdgeJournal>();
    std::exception_ptr failure;
    try {
      auto work = [indexer = &indexer_, infos = &edge_work_, i, end, journal,
                   binding = &edge_binding_](std::stop_token stop) {
        rt::name_this_thread("db_writer");
        indexer->_create_edges_range(*infos, i, end, *journal, binding, std::move(stop));
      };
      co_await rt::run_blocking_asking_stop(*db_pool_, std::move(work));
    } catch (...) {
      failure = std::current_exception();
    }
    total_edges_ += journal->edges;
    stats_.finalize_processed = static_cast<int64_t>(i + journal->done);
    if (failure) std::rethrow_exception(failure);
    i = end;
    if (end % pd::kEdgeProgressEvery == 0) {
      co_await indexer_._invoke_progress_callback();
      co_await rt::yield_to_loop();
    }
  }
  stats_.phase_seconds.emplace_back("edges", pd::now_seconds() - phase_start);
  if (!deferred_pending_indexes_.empty() || !deferred_edge_indexes_.empty()) {
    const double build_start = pd::now_seconds();
    auto build = [this] { build_deferred_indexes(); };
    co_await rt::run_blocking(*db_pool_, std::move(build));
    stats_.phase_seconds.emplace_back("edge_indexes", pd::now_seconds() - build_start);
  }
}

void Indexer::StreamingRun::build_deferred_indexes() {
  Database& db = indexer_.repository.db();
  for (auto [statements, what] :
       {std::pair{&deferred_symbol_indexes_, "symbol"}, std::pair{&deferred_pending_indexes_, "pending reference"}}) {
    if (statements->empty()) continue;
    // The pending rows come in nearly in the order of two of their three
    // indexes, which SQLite's one run sorts faster (measured on 1 M rows).
    std::optional<pd::IndexBuildScope> sorting;
    if (statements == &deferred_symbol_indexes_) sorting.emplace(db, "symbols");
    const double start = pd::now_seconds();
    Transaction tx = db.transaction();
    Database::recreate_indexes(tx, *statements);
    tx.commit();
    logger().info(fmt::format("Built {} {} indexes in {:.2f}s", statements->size(), what, pd::now_seconds() - start));
    statements->clear();
  }
  if (deferred_edge_indexes_.empty()) return;
  const pd::IndexBuildScope sorting(db, "edges");
  const double start = pd::now_seconds();
  try {
    Transaction tx = db.transaction();
    Database::recreate_indexes(tx, deferred_edge_indexes_);
    tx.commit();
  } catch (const IntegrityError& e) {
    // Not expected (see create_edges); the unique index is what the rows
    // must satisfy, so the later of two equal edges goes, as an insertion
    // against the index would have refused it.
    logger().warning(
        fmt::format("Repeated edges found while building the edge indexes ({}); keeping the first", e.what()));
    Transaction tx = db.transaction();
    tx.execute("DELETE FROM edges WHERE id NOT IN (SELECT MIN(id) FROM edges GROUP BY source_id, target_id, kind)");
    Database::recreate_indexes(tx, deferred_edge_indexes_);
    tx.commit();
  }
  logger().info(
      fmt::format("Built {} edge indexes in {:.2f}s", deferred_edge_indexes_.size(), pd::now_seconds() - start));
  deferred_edge_indexes_.clear();
}

rt::Awaitable<void> Indexer::StreamingRun::resolve_pending() {
  // Stage 8.
  stats_.finalize_phase = "pending_refs";
  stats_.finalize_total = 1;
  stats_.finalize_processed = 0;
  co_await indexer_._invoke_progress_callback();
  {
    auto work = [indexer = &indexer_, infos = &edge_work_] {
      rt::name_this_thread("db_writer");
      return indexer->_resolve_pending_names_after_moves(*infos);
    };
    const int64_t resolved = co_await rt::run_blocking(*db_pool_, std::move(work));
    total_edges_ += resolved;
    stats_.finalize_processed = 1;
    if (resolved > 0) {
      logger().info(kind_ == StreamKind::full ? fmt::format("Resolved {} pending references", resolved)
                                              : fmt::format("Resolved {} pending references in delta index", resolved));
    }
  }
  pending_done_ = true;
}

// ---- the passes' entry points --------------------------------------------------------------

rt::Awaitable<void> Indexer::_full_index_parallel(std::vector<fs::path> paths, LargeParsePrefetch* prefetch) {
  StreamingRun run(*this, paths, StreamKind::full, prefetch);
  co_await run.run();
}

rt::Awaitable<void> Indexer::_delta_index_streaming(std::vector<fs::path> files_to_index) {
  StreamingRun run(*this, files_to_index, StreamKind::delta);
  co_await run.run();
}

rt::Awaitable<std::reference_wrapper<IndexStats>> Indexer::full_index(std::optional<std::vector<fs::path>> paths,
                                                                      bool parallel) {
  stats.reset();
  _remember_bound_modules();
  // Every row of an index that held none is this build's: stamped below.
  const bool into_empty = repository.get_file_count() == 0;
  const double total_start = pd::now_seconds();
  double discovery_time = 0.0;
  std::vector<fs::path> files;
  std::unique_ptr<LargeParsePrefetch> prefetch;
  if (!paths) {
    const double discovery_start = pd::now_seconds();
    // Held apart from this frame: discovery's thread starts the prefetch and
    // outlives the frame if the pass is cancelled meanwhile.
    struct Started {
      std::mutex mutex;
      std::unique_ptr<LargeParsePrefetch> prefetch;
    };
    auto started = std::make_shared<Started>();
    auto discover = [this, started, parallel] {
      auto tracked_listed = [this, &started](const std::vector<std::string>& tracked) {
        auto prefetch = LargeParsePrefetch::start(*this, tracked);
        std::lock_guard lock(started->mutex);
        started->prefetch = std::move(prefetch);
      };
      return parallel ? _discover_files(nullptr, tracked_listed) : _discover_files();
    };
    files = co_await rt::run_blocking(std::move(discover));
    {
      std::lock_guard lock(started->mutex);
      prefetch = std::move(started->prefetch);
    }
    discovery_time = pd::now_seconds() - discovery_start;
    stats.phase_seconds.emplace_back("discovery", discovery_time);
  } else {
    files = std::move(*paths);
  }
  if (files.empty()) {
    logger().info("Full index: no files to index");
    if (into_empty) repository.db().stamp_extraction(std::to_string(INDEX_EXTRACTION_VERSION));
    co_return std::ref(stats);
  }
  if (!parallel || files.size() <= 1) prefetch.reset();
  stats.total_files = static_cast<int64_t>(files.size());
  co_await rt::yield_to_loop();

  // Component detection looks at every path: on the pool, the loop stays free.
  const double component_start = pd::now_seconds();
  auto detect = [this, &files] { _detect_components(files); };
  co_await rt::run_blocking(std::move(detect));
  const double component_time = pd::now_seconds() - component_start;
  stats.phase_seconds.emplace_back("components", component_time);
  co_await rt::yield_to_loop();

  const double index_start = pd::now_seconds();
  if (parallel && files.size() > 1) {
    co_await _full_index_parallel(std::move(files), prefetch.get());
    prefetch.reset();
  } else {
    // File by file, yet bound as the streaming pass binds: every file's
    // symbols first, then each reference against the whole tree. Binding a
    // file as soon as it is stored would see only the files stored before
    // it, and call a name "unique" that a later file defines too.
    co_await _index_files_two_phase(std::move(files), true);
  }
  const double settle_start = pd::now_seconds();
  co_await _restore_collision_losers();
  _record_file_outcomes();
  _drop_components_left_empty();
  stats.phase_seconds.emplace_back("collisions", pd::now_seconds() - settle_start);
  const double index_time = pd::now_seconds() - index_start;

  repository.clear_query_cache();
  if (into_empty) repository.db().stamp_extraction(std::to_string(INDEX_EXTRACTION_VERSION));
  const double total_time = pd::now_seconds() - total_start;
  stats.record_completion("full", total_time, stats.files_processed, stats.errors);
  logger().info(fmt::format(
      "Full index complete: {} files, {} symbols, {} edges, {} errors in {:.2f}s (discovery: {:.2f}s, components: "
      "{:.2f}s, indexing: {:.2f}s)",
      stats.files_processed, stats.symbols_added, stats.edges_added, stats.errors, total_time, discovery_time,
      component_time, index_time));
  const double statistics_start = pd::now_seconds();
  co_await _refresh_planner_statistics(true, stats.files_processed);
  stats.phase_seconds.emplace_back("statistics", pd::now_seconds() - statistics_start);
  if (report_after_pass_) {
    report_owed_ = true;
  } else {
    co_await _refresh_report(true);
  }
  co_return std::ref(stats);
}

// ---- marking for re-indexing ------------------------------------------------------------------

void Indexer::wait_for_background_checkpoints() { retired_checkpointer_.reset(); }

bool Indexer::_mark_for_reindex(const std::vector<int64_t>& file_ids, std::string_view why, int level) {
  if (file_ids.empty()) return true;
  try {
    Transaction tx = repository.db().transaction();
    for (size_t begin = 0; begin < file_ids.size(); begin += 900) {
      const size_t end = std::min(file_ids.size(), begin + 900);
      std::string sql = "UPDATE files SET content_hash = ?, file_mtime = NULL WHERE id IN (";
      Params params{std::string(REINDEX_SENTINEL_HASH)};
      for (size_t i = begin; i < end; ++i) {
        sql += i == begin ? "?" : ", ?";
        params.emplace_back(file_ids[i]);
      }
      sql += ")";
      tx.execute(sql, params);
    }
    tx.commit();
    logger().log(level, fmt::format("Marked {} file(s) for re-indexing: {}", file_ids.size(), why));
    return true;
  } catch (const std::exception& e) {
    logger().error(fmt::format("Could not mark {} file(s) for re-indexing: {}", file_ids.size(), e.what()));
    return false;
  }
}

}  // namespace zn
