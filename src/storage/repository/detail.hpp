// Helpers shared by the repository's store files. Not part of the interface.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/log.hpp"
#include "storage/database/database.hpp"

namespace zn::repository_detail {

// SQLite allows 32766 host parameters; slices of 900 keep every IN-list far
// below that and below the 999 of older builds, whatever the index size.
inline constexpr size_t IN_LIST_CHUNK = 900;

zn::log::Logger& logger();

using ::zn::placeholders;

// The first column of a count row as an integer; 0 when no row came back.
int64_t first_count(const std::optional<ResultRow>& row);

// Appends the source languages, in order, as parameters of an IN-list.
void append_languages(Params& params);

// Runs read(tx) in one read transaction on a connection of its own to `db`'s
// file, so that a long scan leaves `db` to the other threads meanwhile.
// `before` is `db`'s change mark from just before. The answer is whether that
// mark still stands afterwards: nothing was written in between, so both
// connections saw the same rows, and what was read may be kept by `before`.
// False, with no read, when the calling thread has one of `db`'s
// transactions open: the other connection would miss what that transaction
// wrote, and what is read inside it may not outlive a rollback. No answer
// (and no read) when there is no such connection: the caller then reads on
// `db`.
template <typename Read>
std::optional<bool> read_beside(Database& db, Database::ChangeMark& before, Read&& read) {
  {
    Transaction probe = db.read_transaction();
    if (probe.nested()) return false;
    before = db.change_mark();
    probe.commit();
  }
  std::unique_ptr<Database> side = connect_beside(db);
  if (!side) return std::nullopt;
  // Scans in row order: the OS's cache serves them.
  side->execute("PRAGMA cache_size=-2048");
  {
    Transaction tx = side->transaction();
    read(tx);
    tx.commit();
  }
  side->close();
  return db.change_mark() == before;
}

// Calls body(first, last) for consecutive slices of at most IN_LIST_CHUNK.
template <typename T, typename F>
void for_each_chunk(const std::vector<T>& items, F&& body) {
  for (size_t start = 0; start < items.size(); start += IN_LIST_CHUNK) {
    size_t end = std::min(items.size(), start + IN_LIST_CHUNK);
    body(start, end);
  }
}

// The `n` smallest of the items offered, by `less`, kept in a bounded heap:
// a page out of tens of thousands of rows without holding (or sorting) all
// of them. `sorted()` gives them in order.
template <typename T, typename Less>
class SmallestN {
 public:
  SmallestN(size_t n, Less less) : n_(n), less_(less) {}
  void offer(const T& item) {
    if (n_ == 0) return;
    if (heap_.size() < n_) {
      heap_.push_back(item);
      std::push_heap(heap_.begin(), heap_.end(), less_);
    } else if (less_(item, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), less_);
      heap_.back() = item;
      std::push_heap(heap_.begin(), heap_.end(), less_);
    }
  }
  std::vector<T> sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), less_);
    return std::move(heap_);
  }

 private:
  size_t n_;
  Less less_;
  std::vector<T> heap_;
};

}  // namespace zn::repository_detail
