// Helpers shared by the indexer's pass sources (pipeline, delta, batch); not
// part of its interface.
//
// The database writer groups its work: consecutive files (or edge entries, or
// pending-reference chunks) share one transaction until it has been open for
// kWriteGroupSeconds (longer while no other thread waits for the database),
// so a pass commits a few times a second instead of once per file, while the
// database lock is never held long enough to stall the queries of other
// threads. A group that fails is rolled back whole and
// its files are written again one transaction each, so a bad file still
// costs only itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "workers/indexer/indexer.hpp"

namespace zn::pipeline_detail {

// How long one writer transaction may stay open before it is committed.
inline constexpr double kWriteGroupSeconds = 0.05;
// How long it may stay open while no other thread waits for the database.
// Every commit writes each page the group changed, and a delta's deletions
// spread over every index of the edges table: a 200-file checkout committed
// every 50 ms wrote most of those pages ten times over. A thread that comes
// to wait still gets in after kWriteGroupSeconds, as before.
inline constexpr double kWriteGroupQuietSeconds = 0.25;

// Whether a write group opened at `opened` (now_seconds()) takes one more
// file or entry before its commit.
bool write_group_goes_on(const Database& db, double opened);
// Batches a streaming run may hand to its writer before it waits for the
// oldest to be stored.
inline constexpr size_t kFlightsInTheAir = 3;
// The longest stretch the loop collects results without letting its other
// work in.
inline constexpr double kLoopSliceSeconds = 0.005;
// Files of a run's first batch at most: the writer is idle until it has one.
inline constexpr int64_t kFirstBatchFiles = 10;
// Names per pending-reference resolution call (the chunk of the IN-lists).
inline constexpr size_t kPendingNameChunk = 900;
// Edge entries per writer call; also the progress cadence of the edge phase.
inline constexpr size_t kEdgeProgressEvery = 100;
// Entries the edge phase's binding may run ahead of the writer.
inline constexpr size_t kEdgeBindingAhead = 2 * kEdgeProgressEvery;
// Edge rows the edge phase gathers from its files before it writes them.
inline constexpr size_t kEdgeRowsGathered = 256;
// An edge phase with this many entries that starts on an empty edges table
// drops the table's indexes and builds them again once its rows are in:
// building an index from the finished table is one sort, where writing with
// it costs a B-tree insertion per row (seven indexes on edges).
inline constexpr size_t kDeferEdgeIndexesFromEntries = 64;
// The same for a full pass of this many files that starts on an empty
// symbols table, for the symbols' indexes that nothing reads meanwhile (the
// pass reads by qualified name, through the uniqueness constraint's own
// index, and by file; a file saved meanwhile is also searched by name) and
// that take rows out of order: built again when the last file is stored.
inline constexpr size_t kDeferSymbolIndexesFromFiles = 64;
// Which of the symbols' indexes (by its CREATE statement) such a pass keeps
// while it writes: those led by the file and the one by name.
inline bool symbol_index_read_meanwhile(std::string_view statement) {
  return statement.find("symbols(file_id") != std::string_view::npos ||
         statement.find("symbols(name)") != std::string_view::npos;
}

// A parser thread that has parsed a file larger than this releases the
// memory freed since (see release_free_memory), when the process holds more
// than kTrimAboveResidentBytes.
inline constexpr size_t kTrimAfterBytes = 256 * 1024;
inline constexpr size_t kTrimAboveResidentBytes = size_t{224} << 20;

// How many parser threads may parse a file larger than kTrimAfterBytes at
// the same time (each takes tens of MiB while it is parsed).
inline constexpr int kLargeParsesAtOnce = 6;
// From this many cores on, heavy files are parsed at the loop's priority.
inline constexpr int kHeavyFirstFromCores = 6;
// Files larger than this take a lane of their own, parsed ahead of their
// turn (see StreamingRun::submit_more); how many may be parsing or parsed
// and waiting for their turn in the collection at a time.
inline constexpr size_t kEarlyParseFromBytes = 64 * 1024;
inline constexpr size_t kLargeFilesAhead = 32;

// A path's size class for the parse lanes.
enum class SizeClass : uint8_t { ordinary, large, heavy };  // heavy: > kTrimAfterBytes

// Classes the paths by size (one stat each; a file that cannot be stated
// counts as ordinary) and lists the positions of the large and heavy ones
// in order. Leaves both empty when there is none. With `sizes`, also gives
// each path's size by position (0 for one that cannot be stated).
void find_large_files(const std::vector<std::filesystem::path>& paths, std::vector<SizeClass>& classes,
                      std::vector<size_t>& positions, std::vector<size_t>* sizes = nullptr);

// The records of parsed files a streaming run holds before their write (the
// outcomes parked for their turn, the batch being gathered, the batches in
// the writer's hands, and the bounds of the large files it started) stay
// within kRecordsHeldBytes: past it the run starts no parse but the one its
// collection waits for, and hands a batch to the writer only once those
// before it are written. A batch goes to the writer once its records reach
// kBatchRecordBytes, whatever its count of files. A large file's parse
// counts at its file's bound (record_bounds) until its outcome arrives,
// then at what it holds; an ordinary file (at most kEarlyParseFromBytes)
// counts once its outcome arrives, and while it is parsed holds at most
// its bound (3.1 MiB) per parser thread. The large files parsed while
// discovery runs are chosen within kPrefetchRecordBytes of bounds. So a run
// holds at most these two, plus the file its collection waits for and the
// one just gathered (each within its bound, 128 MiB at most), plus 3.1 MiB
// per parser thread: 384 + 256 + 2 x 128 MiB, under 1 GiB, and that.
inline constexpr size_t kRecordsHeldBytes = size_t{384} << 20;
inline constexpr size_t kBatchRecordBytes = size_t{64} << 20;
inline constexpr size_t kPrefetchRecordBytes = size_t{256} << 20;

// The two bounds in force (the constants above unless a test set others
// while no run is under way).
struct RecordsHeldBounds {
  size_t held = kRecordsHeldBytes;
  size_t batch = kBatchRecordBytes;
};
const RecordsHeldBounds& records_held_bounds();
void set_records_held_bounds_for_testing(const RecordsHeldBounds& bounds);
// The most records a streaming run held at once over the runs since the
// last call (tests).
size_t take_records_held_peak_for_testing();
void note_records_held(size_t bytes);

// What a parsed result holds until its write (its records, an estimate).
size_t held_record_bytes(const ParsedFileResult& result);

// Why a pass that did not finish its edge work marks its stored files.
inline constexpr std::string_view kEdgesNotCompleted = "their edges were not completed";

// Returns the allocator's free memory to the system (all threads' arenas)
// when the process holds more than kTrimAboveResidentBytes; on glibc's heap
// only (a jemalloc build hands its free pages back by itself: see
// src/runtime/heap.cpp).
void release_free_memory();

// While a streaming run lasts, a thread's arena that runs out of room is
// extended by this much at once instead of by the few pages the allocation
// lacks. glibc maps a thread arena's room page by page, and every mapping
// change stops all of the process's threads to flush their address
// translations: a pass over the Go standard library made about 90,000 such
// changes (the parsers of large files and the writer), which cost it about a
// sixth of its time. Room that is reserved but never touched costs no
// memory; the trims above still hand back what a run freed.
inline constexpr size_t kRunGrowthPadBytes = size_t{64} << 20;
// The allocator's own default, put back when the last run ends.
inline constexpr size_t kDefaultGrowthPadBytes = size_t{128} << 10;

// Holds the larger growth pad for its lifetime (any number of runs at once:
// the last to end puts the default back).
class GrowthPadScope {
 public:
  GrowthPadScope();
  ~GrowthPadScope();
  GrowthPadScope(const GrowthPadScope&) = delete;
  GrowthPadScope& operator=(const GrowthPadScope&) = delete;
};

// The writer's working set on a large repository (the symbols' name index,
// the files) is far larger than SQLite's default page cache of 2 MiB, and
// every miss is a read system call; a streaming run raises the connection's
// cache to this many KiB and puts it back afterwards.
inline constexpr int64_t kWriterCacheKiB = 32 * 1024;
// A pass over at least this many files checkpoints on a thread of its own; a
// small delta keeps the writer's own checkpoint (no thread, no connection).
inline constexpr size_t kBackgroundCheckpointFromFiles = 200;

// Raises the page cache of `db` to kWriterCacheKiB when it is smaller and
// returns the setting to restore; absent when nothing was changed (also
// when the connection refused: tuning never fails a pass).
std::optional<int64_t> raise_page_cache(Database& db);
void restore_page_cache(Database& db, int64_t setting);

// SQLite builds an index by sorting its keys in runs of up to the page
// cache's size, merged at the end. A deferred index over millions of rows
// is then a few large runs sorted one after the other on the writer: the
// 88,000-file tree's seven edge indexes took 26 s. Runs of a few MiB, sorted
// by SQLite's worker threads while the writer reads the next, took 18 s
// (the rows, and so the indexes, are the same; on a table whose keys fit
// one run nothing changes, and keys that come nearly in order sort faster
// in one run). While it lives, the connection sorts that way when `table`
// holds at least kIndexBuildMinRows rows (below that the keys fit a run or
// two, and starting the sort threads costs more than they give: Django's
// edge indexes took 0.09 s one way and 0.11 s the other); its settings come
// back on every way out (writer thread).
class IndexBuildScope {
 public:
  IndexBuildScope(Database& db, std::string_view table);
  ~IndexBuildScope();
  IndexBuildScope(const IndexBuildScope&) = delete;
  IndexBuildScope& operator=(const IndexBuildScope&) = delete;

 private:
  Database& db_;
  std::optional<int64_t> cache_;    // the setting to restore, when changed
  std::optional<int64_t> threads_;  // the same
};
inline constexpr int64_t kIndexBuildCacheKiB = 16 * 1024;
inline constexpr int64_t kIndexBuildSortThreads = 4;
inline constexpr int64_t kIndexBuildMinRows = 1'000'000;

// Wall-clock seconds, for phase timings and batch windows.
double now_seconds();

// What a batch write (Indexer::_write_batch) has committed so far. The
// writer fills it as it goes, so when it raises, the event loop still learns
// about every file already committed: their edge work is not lost and they
// are not offered again.
struct BatchJournal {
  BatchInsertResult result;
  size_t consumed = 0;  // leading results of the batch that are done with
};

// Adds a batch's totals to another's.
void absorb(BatchInsertResult& into, BatchInsertResult&& from);

// Progress of the edge phase on the writer (Indexer::_create_edges_range):
// edges submitted and entries whose edges are committed.
struct EdgeJournal {
  int64_t edges = 0;
  size_t done = 0;
};

// What the sequential delta variant learned about one file on the pool: the
// counts for `stats` (applied on the loop) and the file's edge work.
struct DeferredOutcome {
  int64_t files_processed = 0;
  int64_t files_added = 0;
  int64_t files_updated = 0;
  int64_t files_removed = 0;  // a refused file's stale rows
  int64_t symbols_added = 0;
  int64_t errors = 0;
  bool written = false;
  std::optional<EdgeCreationInfo> edge_info;
};

}  // namespace zn::pipeline_detail
