/*
 * Wraps a grammar's external scanner so that state too long for tree-sitter's buffer is caught
 * instead of written there. guarded_grammar hands out a cached copy of the grammar whose serialize
 * pointer leads to one of a fixed set of wrappers, and the wrapper runs the real function on a
 * spare buffer first. An oversized result sets a per-thread flag, so reset it before a parse and
 * read it afterwards on the same thread. Separately, markdown_nesting_bound measures how deep a
 * text's line prefixes go.
 */
#include "engines/treesitter/scanguard.hpp"

// The grammar record's layout, to copy a grammar and replace its scanner's
// state writer. Its macros are the generated parsers' and are undone below.
#include <tree_sitter/../../src/parser.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace zn::ts {
namespace {

static_assert(kScannerStateBytes == TREE_SITTER_SERIALIZATION_BUFFER_SIZE);

using SerializeFn = unsigned (*)(void*, char*);
constexpr size_t kGuardSlots = 32;
std::array<std::atomic<SerializeFn>, kGuardSlots> g_scanner_serializers{};

thread_local bool t_scanner_state_overflow = false;

// Only a length that fits is copied to the caller's buffer. Otherwise that buffer stays untouched
// and the returned 0 stands for an empty state, so the flag is the only sign that state was lost.
unsigned serialize_through_spare(SerializeFn original, void* payload, char* buffer) {
  alignas(16) static thread_local char spare[kScannerSpareBytes];
  const unsigned length = original(payload, spare);
  if (length > kScannerStateBytes) {
    t_scanner_state_overflow = true;
    return 0;
  }
  std::memcpy(buffer, spare, length);
  return length;
}

// The callback receives no grammar, only payload and buffer, so the slot number has to be part of
// the function itself: one instantiation per slot.
template <size_t I>
unsigned guarded_serialize(void* payload, char* buffer) {
  return serialize_through_spare(g_scanner_serializers[I].load(std::memory_order_acquire), payload, buffer);
}

template <size_t... I>
constexpr std::array<SerializeFn, sizeof...(I)> guard_table(std::index_sequence<I...>) {
  return {&guarded_serialize<I>...};
}
constexpr std::array<SerializeFn, kGuardSlots> kGuardedSerializers =
    guard_table(std::make_index_sequence<kGuardSlots>());

// A list marker at `i`: a bullet, or up to nine digits and `.` or `)`,
// followed by a blank or the end of the line. Its length, or 0.
size_t list_marker_length(std::string_view text, size_t i) {
  // The caller must pass i < text.size(). "12. x" gives 3, the blank not counted; "---" gives 0
  // because a dash follows the first one.
  size_t j = i;
  const char c = text[i];
  if (c == '-' || c == '+' || c == '*') {
    j = i + 1;
  } else {
    while (j < text.size() && j - i < 9 && text[j] >= '0' && text[j] <= '9') ++j;
    if (j == i || j >= text.size() || (text[j] != '.' && text[j] != ')')) return 0;
    ++j;
  }
  if (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n' && text[j] != '\r') return 0;
  return j - i;
}

}  // namespace

const TSLanguage* guarded_grammar(const TSLanguage* grammar) {
  if (grammar == nullptr || grammar->external_scanner.serialize == nullptr) return grammar;
  static std::mutex mutex;
  static std::unordered_map<const TSLanguage*, std::unique_ptr<TSLanguage>> copies;
  std::lock_guard lock(mutex);
  if (auto it = copies.find(grammar); it != copies.end()) return it->second.get();
  // Entries are never erased, so under the lock the size is the next free slot. Known grammars
  // return above and still work when the table is full.
  const size_t slot = copies.size();
  if (slot >= kGuardSlots) throw std::runtime_error("more grammars with a scanner than scanner state guards");
  auto copy = std::make_unique<TSLanguage>();
  std::memset(static_cast<void*>(copy.get()), 0, sizeof(TSLanguage));
  // A grammar of the older record (version 14) ends where the newer fields begin.
  const size_t bytes = ts_language_abi_version(grammar) >= 15 ? sizeof(TSLanguage) : offsetof(TSLanguage, name);
  // The copy is shallow: the tables it points to still belong to the original grammar.
  std::memcpy(static_cast<void*>(copy.get()), grammar, bytes);
  // The slot is filled before the copy is returned, so its wrapper never loads a null function.
  g_scanner_serializers[slot].store(grammar->external_scanner.serialize, std::memory_order_release);
  copy->external_scanner.serialize = kGuardedSerializers[slot];
  return copies.emplace(grammar, std::move(copy)).first->second.get();
}

void reset_scanner_state_overflow() { t_scanner_state_overflow = false; }
bool scanner_state_overflowed() { return t_scanner_state_overflow; }

// Returns the 1-based line with the widest prefix and that width; "> - 1. x" counts 7. Empty text
// gives {1, 0}.
std::pair<size_t, size_t> markdown_nesting_bound(std::string_view text) {
  size_t worst = 0, worst_line = 1, line = 1;
  size_t i = 0;
  while (i < text.size()) {
    size_t columns = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == ' ' || c == '>') {
        ++columns, ++i;
      } else if (c == '\t') {
        // A tab adds a flat 4, wherever it stands.
        columns += 4, ++i;
      } else if (size_t n = list_marker_length(text, i); n > 0) {
        columns += n, i += n;
      } else {
        break;
      }
    }
    // The strict comparison keeps the first of equally wide lines.
    if (columns > worst) worst = columns, worst_line = line;
    const size_t eol = text.find('\n', i);
    if (eol == std::string_view::npos) break;
    i = eol + 1, ++line;
  }
  return {worst_line, worst};
}

}  // namespace zn::ts

// The generated parsers' macros stay out of whatever is compiled after this.
#undef ts_builtin_sym_error
#undef ts_builtin_sym_end
#undef UNUSED
#undef START_LEXER
#undef ADVANCE
#undef ADVANCE_MAP
#undef SKIP
#undef ACCEPT_TOKEN
#undef END_STATE
#undef SMALL_STATE
#undef STATE
#undef ACTIONS
#undef SHIFT
#undef SHIFT_REPEAT
#undef SHIFT_EXTRA
#undef REDUCE
#undef RECOVER
#undef ACCEPT_INPUT
