// A pass's deferred edge work, held packed from the write of each file to the
// edge phase. The plain record (EdgeCreationInfo) costs about a hundred bytes
// per reference (two strings and a line) and more for every stored symbol's
// name: held for every file of a pass until its last file is stored, it made
// the pass's memory grow with the tree (about 11 KB per file of the Go
// standard library, 1.4 GB over 100,000 files). Packed, a reference is its
// name's and its kind's number in a pool that keeps each distinct text once,
// and its line as the step from the reference before, all as variable-length
// integers (a few bytes); a stored symbol is the step between its id and the
// one before. The names of the stored symbols are kept once each, for the
// pending references they may bind. Entries are unpacked where they are
// bound, one at a time.
//
// Threads: entries are added on one thread; once the last is added, any
// number of threads may read the work at once (unpack and the accessors are
// const and touch nothing shared). set_rows_kept may run beside readers: it
// writes a field no reader of the references reads. Not part of the
// indexer's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "workers/indexer/indexer.hpp"

namespace zn {

// Memory handed out in chunks that never move: what it returns stays valid
// until the arena is destroyed.
class ByteArena {
 public:
  char* allocate(size_t bytes);
  size_t bytes_held() const { return held_; }

 private:
  static constexpr size_t kChunkBytes = size_t{256} << 10;
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* room_ = nullptr;
  size_t room_left_ = 0;
  size_t held_ = 0;
};

// Keeps each distinct text once under a number, dense from 0 in the order
// the texts first came. Any bytes (NUL, ill-formed UTF-8, none at all).
class TextPool {
 public:
  uint32_t intern(std::string_view text);
  std::string_view text(uint32_t id) const { return texts_[id]; }
  size_t size() const { return texts_.size(); }
  size_t bytes_held() const;

 private:
  void grow_slots();

  ByteArena arena_;
  std::vector<std::string_view> texts_;
  std::vector<uint32_t> hashes_;  // by number
  std::vector<uint32_t> slots_;   // number + 1, 0 for none; a power of two long
};

// One reference as binding reads it; the texts are the work's.
struct ReferenceView {
  std::string_view name;
  int64_t line = 0;
  std::string_view kind;
  std::string_view scope;
};

// One entry unpacked: the file, its references in their order, and the ids
// of its stored symbols in the order of the entry's SymbolIdMap.
struct UnpackedEdgeWork {
  int64_t file_id = 0;
  std::vector<ReferenceView> references;
  std::vector<int64_t> source_ids;
};

// The same of a plain record, viewing its texts.
void unpack_plain(const EdgeCreationInfo& info, UnpackedEdgeWork& out);

class PackedEdgeWork {
 public:
  // Packs one file's work and notes the names of its stored symbols.
  void add(const EdgeCreationInfo& info);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  int64_t file_id(size_t i) const { return entries_[i].file_id; }
  bool rows_kept(size_t i) const { return entries_[i].rows_kept; }
  void set_rows_kept(size_t i, bool kept) { entries_[i].rows_kept = kept; }
  uint64_t kept_writes_seen(size_t i) const { return entries_[i].kept_writes_seen; }
  // The file ids of the entries from `from` on.
  std::vector<int64_t> file_ids(size_t from = 0) const;

  void unpack(size_t i, UnpackedEdgeWork& out) const;
  // The entry's references as plain records and its stored symbols' ids,
  // for the per-file path.
  void unpack_plain(size_t i, std::vector<ReferenceInfo>& references, std::vector<int64_t>& source_ids) const;

  // The names of every entry's stored symbols, each once, in the order of
  // std::string's comparison (that of a std::set of them).
  std::vector<std::string_view> defined_names() const;
  bool has_defined_names() const { return defined_count_ != 0; }

  // Bytes the work holds (entries, packed references, texts), for tests and
  // measurements.
  size_t bytes_held() const;

 private:
  struct Entry {
    int64_t file_id = 0;
    uint64_t kept_writes_seen = 0;
    const char* data = nullptr;
    uint32_t bytes = 0;
    bool rows_kept = false;
  };
  std::vector<Entry> entries_;
  ByteArena packed_;
  TextPool names_;  // references' names and stored symbols' names
  TextPool kinds_;
  TextPool scopes_;
  std::vector<bool> defined_;  // by name number: a stored symbol's name
  size_t defined_count_ = 0;
  std::string scratch_;  // the entry being packed
};

}  // namespace zn
