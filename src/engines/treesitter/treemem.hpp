// The memory of the syntax trees being built. A tree takes about a hundred
// bytes per byte of its file (a node per token or two, each of some hundred
// bytes), so one minified file of 10 MB holds about 1 GB while it is parsed,
// and ten of them parsed side by side held 4 GB.
//
// Every tree-sitter allocation is counted on the thread that makes it. A
// parse first reserves the bound of its file (kTreeBytesPerFileByte per byte,
// plus kTreeBytesPerFile) out of kTreeBytesAtOnce for the whole process,
// waiting until the reservations of the parses under way leave room (one
// parse is always admitted); when its tree grows past its bound the parse
// is cancelled and the file refused with the reason. So one file's tree stays
// within its bound, and all the trees being built within kTreeBytesAtOnce.
//
// Threads: reservations are taken by any thread (a mutex and a condition);
// the counts are per thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zn::ts {

inline constexpr size_t kTreeBytesPerFileByte = 160;
inline constexpr size_t kTreeBytesPerFile = size_t{32} << 20;
inline constexpr size_t kTreeBytesAtOnce = size_t{2} << 30;

struct TreeMemoryBounds {
  size_t per_file_byte = kTreeBytesPerFileByte;
  size_t per_file = kTreeBytesPerFile;
  size_t at_once = kTreeBytesAtOnce;
};

// Routes tree-sitter's allocations through the counters; once per process.
void count_tree_memory();

// This thread's flag that cancels its parse (for ts_parser_set_cancellation_flag).
const size_t* tree_memory_cancel_flag();

// A parse's reservation: the bound of a file of `file_bytes`, held until the
// object goes (after the walk, once the tree is deleted).
class TreeMemoryReservation {
 public:
  explicit TreeMemoryReservation(size_t file_bytes);
  ~TreeMemoryReservation();
  TreeMemoryReservation(const TreeMemoryReservation&) = delete;
  TreeMemoryReservation& operator=(const TreeMemoryReservation&) = delete;

  size_t bound() const { return bound_; }
  // Whether the tree grew past the bound (the parse was cancelled then).
  bool exceeded() const;

 private:
  size_t bound_;
};

// For tests: the bytes reserved now by the parses under way; other bounds
// (absent: the constants above), set while no parse runs.
size_t tree_memory_reserved_for_testing();
void set_tree_memory_bounds_for_testing(const TreeMemoryBounds& bounds);

}  // namespace zn::ts
