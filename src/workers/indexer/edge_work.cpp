// The packed form of a pass's edge work (see edge_work.hpp).
#include "workers/indexer/edge_work.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace zn {

namespace {

// Unsigned LEB128: seven bits a byte, the low ones first.
void put_varint(std::string& out, uint64_t value) {
  // A value below 0x80 takes one byte, zero included. 300 goes out as 0xAC then 0x02: its low
  // seven bits (0x2C) with the high bit set to say more follows, then the remaining 2.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Leaves `at` on the byte after the number, so successive calls walk an entry. The end is told by
// the first byte without the high bit and by no length, so `at` must stand where put_varint began
// a number.
uint64_t get_varint(const unsigned char*& at) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char byte = *at++;
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

// The step from `before` to `value` folded to an unsigned number that is
// small when the step is small either way; modulo 2^64, so any two int64
// values round-trip.
uint64_t step(int64_t before, int64_t value) {
  // Subtracted as unsigned, where wrapping is defined; the signed difference of two distant values
  // could overflow. From 10 to 7 the difference is -3, which folds to 5; from 10 to 13 it folds to
  // 6.
  const uint64_t difference = static_cast<uint64_t>(value) - static_cast<uint64_t>(before);
  return (difference << 1) ^ (0 - (difference >> 63));
}

int64_t after_step(int64_t before, uint64_t folded) {
  // The low bit holds the sign: 5 gives 2 with all bits flipped, which is -3, and so 7 again from
  // 10.
  const uint64_t difference = (folded >> 1) ^ (0 - (folded & 1));
  return static_cast<int64_t>(static_cast<uint64_t>(before) + difference);
}

uint32_t hash_of(std::string_view text) { return static_cast<uint32_t>(std::hash<std::string_view>{}(text)); }

}  // namespace

// Hands out bytes with no alignment, which suits the packed numbers and texts kept here.
char* ByteArena::allocate(size_t bytes) {
  if (bytes > room_left_) {
    // A block of a quarter chunk or more gets one of its own, so the room
    // left in the current chunk is not thrown away for it.
    if (bytes >= kChunkBytes / 4) {
      // room_ and room_left_ stay as they are, so smaller blocks go on filling the current chunk.
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
      held_ += bytes;
      return chunks_.back().get();
    }
    // What was left of the old chunk is given up: less than a quarter chunk, since the request was
    // smaller than that and still did not fit.
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunkBytes));
    held_ += kChunkBytes;
    room_ = chunks_.back().get();
    room_left_ = kChunkBytes;
  }
  char* block = room_;
  room_ += bytes;
  room_left_ -= bytes;
  return block;
}

uint32_t TextPool::intern(std::string_view text) {
  // Done before the probe: at most half the slots are in use, so the loop below meets an empty one
  // and ends. It also gives a new pool its first slots, without which the mask would be taken from
  // a length of zero.
  if (texts_.size() * 2 >= slots_.size()) grow_slots();
  const uint32_t hash = hash_of(text);
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const uint32_t slot = slots_[at];
    if (slot == 0) {
      // The slot holds id + 1, which must still fit in 32 bits.
      if (texts_.size() >= std::numeric_limits<uint32_t>::max()) throw std::length_error("text pool full");
      const auto id = static_cast<uint32_t>(texts_.size());
      // The text is copied because the caller's may not outlive the call; arena blocks never move,
      // so the stored views hold while texts_ grows.
      char* stored = text.empty() ? nullptr : arena_.allocate(text.size());
      if (!text.empty()) std::memcpy(stored, text.data(), text.size());
      texts_.emplace_back(stored, text.size());
      hashes_.push_back(hash);
      slots_[at] = id + 1;
      return id;
    }
    // The hash spares most text comparisons, but only equal texts share a number.
    if (hashes_[slot - 1] == hash && texts_[slot - 1] == text) return slot - 1;
  }
}

void TextPool::grow_slots() {
  std::vector<uint32_t> slots(std::max<size_t>(64, slots_.size() * 2), 0);
  const size_t mask = slots.size() - 1;
  for (uint32_t id = 0; id < texts_.size(); ++id) {
    // The kept hash places each number again without reading its text. No texts are compared, as
    // the numbers already stand for distinct ones.
    size_t at = hashes_[id] & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = id + 1;
  }
  slots_ = std::move(slots);
}

size_t TextPool::bytes_held() const {
  return arena_.bytes_held() + texts_.capacity() * sizeof(std::string_view) + hashes_.capacity() * sizeof(uint32_t) +
         slots_.capacity() * sizeof(uint32_t);
}

// The views point into `info`, which must outlive `out` and keep its strings unchanged.
void unpack_plain(const EdgeCreationInfo& info, UnpackedEdgeWork& out) {
  out.file_id = info.file_id;
  out.references.clear();
  out.references.reserve(info.references.size());
  for (const ReferenceInfo& ref : info.references) out.references.push_back({ref.name, ref.line, ref.kind, ref.scope});
  out.source_ids.clear();
  out.source_ids.reserve(info.inserted_symbols.size());
  for (const auto& entry : info.inserted_symbols) out.source_ids.push_back(entry.second);
}

void PackedEdgeWork::add(const EdgeCreationInfo& info) {
  // Layout: the reference count, the symbol count, then per reference its
  // name's number, its kind's number, the step of its line from the one
  // before (from 0) and its scope's number, then per symbol the step of its
  // id from the one before.
  scratch_.clear();
  put_varint(scratch_, info.references.size());
  put_varint(scratch_, info.inserted_symbols.size());
  int64_t line = 0;
  for (const ReferenceInfo& ref : info.references) {
    put_varint(scratch_, names_.intern(ref.name));
    put_varint(scratch_, kinds_.intern(ref.kind));
    put_varint(scratch_, step(line, ref.line));
    put_varint(scratch_, scopes_.intern(ref.scope));
    line = ref.line;
  }
  int64_t id = 0;
  for (const auto& [name, symbol_id] : info.inserted_symbols) {
    put_varint(scratch_, step(id, symbol_id));
    id = symbol_id;
  }
  // Checked before any name is marked as defined, so a refused entry adds nothing to
  // defined_names.
  if (scratch_.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("edge work entry too large");
  for (const auto& entry : info.inserted_symbols) {
    const uint32_t number = names_.intern(entry.first);
    // Numbers are shared with the references' names, so this one may lie well past the end;
    // doubling keeps the resizes few.
    if (number >= defined_.size()) defined_.resize(std::max<size_t>(names_.size(), defined_.size() * 2));
    if (!defined_[number]) {
      defined_[number] = true;
      ++defined_count_;
    }
  }
  Entry entry;
  entry.file_id = info.file_id;
  entry.kept_writes_seen = info.kept_writes_seen;
  entry.rows_kept = info.rows_kept;
  entry.bytes = static_cast<uint32_t>(scratch_.size());
  char* data = packed_.allocate(scratch_.size());
  std::memcpy(data, scratch_.data(), scratch_.size());
  entry.data = data;
  entries_.push_back(entry);
}

std::vector<int64_t> PackedEdgeWork::file_ids(size_t from) const {
  std::vector<int64_t> ids;
  for (size_t i = from; i < entries_.size(); ++i) ids.push_back(entries_[i].file_id);
  return ids;
}

// The numbers carry no tags, so they must be read in exactly the order add writes them. The views
// point into this object's pools and last as long as it does; `out` can be reused from entry to
// entry, keeping its capacity.
void PackedEdgeWork::unpack(size_t i, UnpackedEdgeWork& out) const {
  const Entry& entry = entries_[i];
  const auto* at = reinterpret_cast<const unsigned char*>(entry.data);
  const uint64_t references = get_varint(at);
  const uint64_t symbols = get_varint(at);
  out.file_id = entry.file_id;
  out.references.clear();
  out.references.reserve(references);
  int64_t line = 0;
  for (uint64_t k = 0; k < references; ++k) {
    const auto name = static_cast<uint32_t>(get_varint(at));
    const auto kind = static_cast<uint32_t>(get_varint(at));
    line = after_step(line, get_varint(at));
    const auto scope = static_cast<uint32_t>(get_varint(at));
    out.references.push_back({names_.text(name), line, kinds_.text(kind), scopes_.text(scope)});
  }
  out.source_ids.clear();
  out.source_ids.reserve(symbols);
  int64_t id = 0;
  for (uint64_t k = 0; k < symbols; ++k) {
    id = after_step(id, get_varint(at));
    out.source_ids.push_back(id);
  }
}

void PackedEdgeWork::unpack_plain(size_t i, std::vector<ReferenceInfo>& references,
                                  std::vector<int64_t>& source_ids) const {
  UnpackedEdgeWork unpacked;
  unpack(i, unpacked);
  references.clear();
  references.reserve(unpacked.references.size());
  for (const ReferenceView& ref : unpacked.references) {
    // Copied into strings, so these records do not depend on the pools.
    references.push_back({std::string(ref.name), ref.line, std::string(ref.kind), std::string(ref.scope)});
  }
  source_ids = std::move(unpacked.source_ids);
}

std::vector<std::string_view> PackedEdgeWork::defined_names() const {
  std::vector<std::string_view> names;
  names.reserve(defined_count_);
  // defined_ may be longer than the pool after doubling; the extra places are false, so text() is
  // not asked for a number it lacks.
  for (uint32_t number = 0; number < defined_.size(); ++number) {
    if (defined_[number]) names.push_back(names_.text(number));
  }
  // Numbers follow the order of arrival, not that of the texts.
  std::sort(names.begin(), names.end());
  return names;
}

size_t PackedEdgeWork::bytes_held() const {
  return entries_.capacity() * sizeof(Entry) + packed_.bytes_held() + names_.bytes_held() + kinds_.bytes_held() +
         scopes_.bytes_held() + defined_.capacity() / 8 + scratch_.capacity();
}

}  // namespace zn
