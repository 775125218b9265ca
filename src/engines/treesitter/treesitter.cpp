// The engine object, its per-thread storage, the two parse entry points, and
// the text rules shared by the extraction stages (FQN prefix, quotes,
// signatures, body digests, docstring length).
#include "engines/treesitter/treesitter.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

#include "engines/languages.hpp"
#include "engines/treesitter/nodes.hpp"
#include "engines/treesitter/scanguard.hpp"
#include "engines/treesitter/treemem.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/digest.hpp"
#include "kit/files.hpp"
#include "kit/log.hpp"
#include "kit/regex.hpp"
#include "kit/text.hpp"
#include "security/names.hpp"

namespace zn {

// ------------------------------------------------------------ thread storage

struct TreeSitterEngine::ThreadStore {
  struct ParserEntry {
    TSParser* parser = nullptr;
    std::unique_ptr<ts::LanguageProfile> profile;
  };
  // ParserCache: language name exactly as passed -> this thread's parser.
  std::unordered_map<std::string, ParserEntry> parsers;
  ts::RubyVisibilityCache ruby_visibility_cache;

  ThreadStore() = default;
  ThreadStore(const ThreadStore&) = delete;
  ThreadStore& operator=(const ThreadStore&) = delete;
  ~ThreadStore() {
    for (auto& [name, entry] : parsers) ts_parser_delete(entry.parser);
  }
};

struct TreeSitterEngine::StoreRegistry {
  std::mutex mutex;
  // Guarded by mutex. Every thread storage of one engine, owned here.
  std::unordered_map<ThreadStore*, std::unique_ptr<ThreadStore>> stores;
};

namespace {

log::Logger& treesitter_log() {
  static log::Logger& l = log::get_logger("zelto_norvak.engines.treesitter");
  return l;
}

// Serials are never reused, so an entry of a destroyed engine can never be
// mistaken for a live one.
std::atomic<uint64_t> g_next_engine_serial{1};

// This thread's storages, one per engine it has used. Lookups need no lock;
// when the thread ends, it hands each storage back to its engine (if the
// engine still lives) to be freed.
struct ThreadIndex {
  struct Entry {
    uint64_t serial;
    TreeSitterEngine::ThreadStore* store;
    std::weak_ptr<TreeSitterEngine::StoreRegistry> registry;
  };
  std::vector<Entry> entries;

  ~ThreadIndex() {
    for (Entry& e : entries) {
      if (auto registry = e.registry.lock()) {
        std::unique_ptr<TreeSitterEngine::ThreadStore> doomed;
        {
          std::lock_guard lock(registry->mutex);
          auto it = registry->stores.find(e.store);
          if (it != registry->stores.end()) {
            doomed = std::move(it->second);
            registry->stores.erase(it);
          }
        }
      }
    }
  }
};

thread_local ThreadIndex t_index;

}  // namespace

TreeSitterEngine::TreeSitterEngine()
    : serial_(g_next_engine_serial.fetch_add(1)), registry_(std::make_shared<StoreRegistry>()) {
  ts::count_tree_memory();
}

TreeSitterEngine::~TreeSitterEngine() = default;

TreeSitterEngine::ThreadStore& TreeSitterEngine::_get_thread_local_storage() {
  for (const auto& e : t_index.entries) {
    if (e.serial == serial_) return *e.store;
  }
  std::erase_if(t_index.entries, [](const ThreadIndex::Entry& e) { return e.registry.expired(); });
  auto owned = std::make_unique<ThreadStore>();
  ThreadStore* store = owned.get();
  {
    std::lock_guard lock(registry_->mutex);
    registry_->stores.emplace(store, std::move(owned));
  }
  t_index.entries.push_back({serial_, store, registry_});
  return *store;
}

size_t TreeSitterEngine::thread_parser_count_for_testing() { return _get_thread_local_storage().parsers.size(); }

size_t TreeSitterEngine::thread_ruby_cache_size_for_testing() {
  return _get_thread_local_storage().ruby_visibility_cache.size();
}

// ------------------------------------------------------------ parsing

namespace {

using ParserEntry = TreeSitterEngine::ThreadStore::ParserEntry;

// `_get_parser`: this thread's parser for the language, or null when the
// registry has no grammar for it (nothing is stored then).
ParserEntry* get_parser(TreeSitterEngine::ThreadStore& store, std::string_view language) {
  std::string key(language);
  if (auto it = store.parsers.find(key); it != store.parsers.end()) return &it->second;
  const TSLanguage* grammar = ts::guarded_grammar(get_language(language));
  if (grammar == nullptr) {
    treesitter_log().debug(fmt::format("No tree-sitter grammar available for language={}", language));
    return nullptr;
  }
  ParserEntry entry;
  entry.profile = std::make_unique<ts::LanguageProfile>(grammar, language);
  entry.parser = ts_parser_new();
  if (!ts_parser_set_language(entry.parser, grammar)) {
    ts_parser_delete(entry.parser);
    throw std::runtime_error(fmt::format("tree-sitter parser rejected the grammar of {}", language));
  }
  // The parser is this thread's, and so is the flag a tree past its bound raises.
  ts_parser_set_cancellation_flag(entry.parser, ts::tree_memory_cancel_flag());
  return &store.parsers.emplace(std::move(key), std::move(entry)).first->second;
}

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// Parses `bytes`; on failure returns null and sets `failure`.
std::unique_ptr<TSTree, TreeDeleter> parse_bytes(TSParser* parser, std::string_view language, std::string_view bytes,
                                                 const ts::TreeMemoryReservation& memory, std::string& failure) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
    failure = fmt::format("content of {} bytes exceeds the parser's limit of 4 GiB", bytes.size());
    return nullptr;
  }
  if (language == "markdown") {
    const auto [line, blocks] = ts::markdown_nesting_bound(bytes);
    if (blocks > ts::kMarkdownMaxOpenBlocks) {
      failure = fmt::format("nesting too deep: line {} opens up to {} nested blocks (at most {})", line, blocks,
                            ts::kMarkdownMaxOpenBlocks);
      return nullptr;
    }
  }
  ts::reset_scanner_state_overflow();
  TSTree* tree = ts_parser_parse_string(parser, nullptr, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (tree == nullptr) {
    ts_parser_reset(parser);
    failure = memory.exceeded() ? fmt::format(
                                      "the syntax tree exceeds its memory bound of {} MB ({} bytes per byte "
                                      "of the file and {} MB)",
                                      memory.bound() >> 20, ts::kTreeBytesPerFileByte, ts::kTreeBytesPerFile >> 20)
                                : "tree-sitter returned no syntax tree";
    return nullptr;
  }
  if (ts::scanner_state_overflowed()) {
    ts::reset_scanner_state_overflow();
    ts_tree_delete(tree);
    ts_parser_reset(parser);
    failure = fmt::format("nesting too deep: the {} parser's state of the open levels exceeds {} bytes", language,
                          ts::kScannerStateBytes);
    return nullptr;
  }
  return std::unique_ptr<TSTree, TreeDeleter>(tree);
}

ParseResult failed_result(std::string path, std::string_view language, std::string hash, std::string error) {
  ParseResult r;
  r.path = std::move(path);
  r.language = std::string(language);
  r.content_hash = std::move(hash);
  r.errors.push_back(std::move(error));
  return r;
}

ParseResult walk(ParserEntry& entry, TSTree* tree, const ts::Source& source, ts::RubyVisibilityCache& ruby_cache,
                 std::string path, std::string_view language, std::string hash, int64_t file_id) {
  TSNode root = ts_tree_root_node(tree);
  ts::ParseContext ctx(*entry.profile, source, ruby_cache, path, root);
  ParseResult r;
  ts::Extraction extracted = ts::extract_symbols_and_references(ctx, root, file_id);
  r.references = std::move(extracted.references);
  r.path = std::move(path);
  r.language = std::string(language);
  r.content_hash = std::move(hash);
  r.symbols = std::move(extracted.symbols);
  r.errors = std::move(extracted.errors);
  return r;
}

// Reads the whole file; returns errno on failure.
int read_whole_file(const std::string& path, std::string& out) {
  kit::Fd file(kit::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return errno;
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  return kit::read_all(file.get(), out);
}

}  // namespace

ParseResult TreeSitterEngine::parse_content(std::string_view content, std::string_view language,
                                            std::string_view file_path, int64_t file_id) {
  ThreadStore& store = _get_thread_local_storage();
  store.ruby_visibility_cache.clear();
  std::string hash = kit::sha256_hex(content);

  ParserEntry* entry = get_parser(store, language);
  if (entry == nullptr) {
    treesitter_log().debug(fmt::format("No parser available for language={} path={}", language, file_path));
    return failed_result(std::string(file_path), language, std::move(hash),
                         fmt::format("No parser available for {}", language));
  }
  std::string failure;
  const ts::TreeMemoryReservation memory(content.size());
  auto tree = parse_bytes(entry->parser, language, content, memory, failure);
  if (!tree) {
    treesitter_log().log(log::WARNING,
                 fmt::format("Tree-sitter parse error for path={} language={}: {}", file_path, language, failure),
                 "ParseError: " + failure);
    return failed_result(std::string(file_path), language, std::move(hash), "Parse error: " + failure);
  }
  ts::Source source(content, content);
  return walk(*entry, tree.get(), source, store.ruby_visibility_cache, std::string(file_path), language,
              std::move(hash), file_id);
}

std::optional<ParseResult> TreeSitterEngine::parse_file(const std::filesystem::path& file_path, int64_t file_id) {
  ThreadStore& store = _get_thread_local_storage();
  store.ruby_visibility_cache.clear();
  const std::string path = file_path.string();
  std::optional<std::string> language = detect_language(path);
  if (!language) return std::nullopt;

  std::string raw;
  if (int err = read_whole_file(path, raw); err != 0) {
    const std::string message = OsError(err, path).what();
    treesitter_log().log(log::WARNING, fmt::format("Failed to read file {}: {}", path, message), "OSError: " + message);
    return failed_result(path, *language, "", "Failed to read file: " + message);
  }
  std::string hash = kit::sha256_hex(raw);

  ParserEntry* entry = get_parser(store, *language);
  if (entry == nullptr) {
    treesitter_log().debug(fmt::format("No parser available for language={} file={}", *language, path));
    return failed_result(path, *language, std::move(hash), fmt::format("No parser available for {}", *language));
  }
  std::string failure;
  const ts::TreeMemoryReservation memory(raw.size());
  auto tree = parse_bytes(entry->parser, *language, raw, memory, failure);
  if (!tree) {
    treesitter_log().log(log::WARNING,
                 fmt::format("Tree-sitter parse error for file={} language={}: {}", path, *language, failure),
                 "ParseError: " + failure);
    return failed_result(path, *language, std::move(hash), "Parse error: " + failure);
  }
  // The walk reads names strictly from the raw bytes and everything else
  // (signatures) from their lossy decoding.
  const std::string text = kit::is_valid_utf8(raw) ? std::string() : kit::decode_utf8_replace(raw);
  ts::Source source(raw, text.empty() ? std::string_view(raw) : std::string_view(text));
  return walk(*entry, tree.get(), source, store.ruby_visibility_cache, path, *language, std::move(hash), file_id);
}

// ------------------------------------------------------------ record memory

namespace {

RecordBounds g_record_bounds{};

// The heap block a string's text takes beyond the string itself (none while
// it fits the string's own room), with the allocator's header.
size_t record_text_heap_bytes(const std::string& text) {
  constexpr size_t kInlineRoom = sizeof(std::string) - 1;
  return text.capacity() <= kInlineRoom ? 0 : text.capacity() + 1 + 16;
}

size_t record_text_heap_bytes(const std::optional<std::string>& text) { return text ? record_text_heap_bytes(*text) : 0; }

}  // namespace

const RecordBounds& record_bounds() { return g_record_bounds; }
void set_record_bounds_for_testing(const RecordBounds& bounds) { g_record_bounds = bounds; }

size_t record_bytes_of(const Symbol& symbol) {
  return sizeof(Symbol) + record_text_heap_bytes(symbol.name()) + record_text_heap_bytes(symbol.kind()) +
         record_text_heap_bytes(symbol.fqn()) + record_text_heap_bytes(symbol.signature()) + record_text_heap_bytes(symbol.docstring()) +
         record_text_heap_bytes(symbol.body_digest());
}

size_t record_bytes_of(const ReferenceInfo& reference) {
  return sizeof(ReferenceInfo) + record_text_heap_bytes(reference.name) + record_text_heap_bytes(reference.kind) +
         record_text_heap_bytes(reference.scope);
}

size_t ParseResult::record_bytes() const {
  size_t total = sizeof(ParseResult) + symbols.capacity() * sizeof(Symbol) +
                 references.capacity() * sizeof(ReferenceInfo);
  for (const Symbol& symbol : symbols) total += record_bytes_of(symbol) - sizeof(Symbol);
  for (const ReferenceInfo& reference : references) total += record_bytes_of(reference) - sizeof(ReferenceInfo);
  for (const std::string& error : errors) total += sizeof(std::string) + record_text_heap_bytes(error);
  return total;
}

// ------------------------------------------------------------ text rules

std::string TreeSitterEngine::_path_to_fqn(std::string_view file_path) {
  // Normal form: empty and "." components dropped, a leading "/" kept.
  const bool absolute = !file_path.empty() && file_path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= file_path.size()) {
    size_t j = file_path.find('/', i);
    if (j == std::string_view::npos) j = file_path.size();
    std::string_view part = file_path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    std::string_view part = parts[k];
    if (k + 1 == parts.size()) {
      size_t dot = part.rfind('.');
      if (dot != std::string_view::npos && dot != 0 && dot + 1 != part.size()) part = part.substr(0, dot);
    }
    if (k > 0) out += '/';
    out.append(part);
  }
  if (out.empty()) out = ".";  // the normal form of an empty path
  for (char& c : out) {
    if (c == '\\' || c == '/') c = '.';
  }
  size_t lead = out.find_first_not_of('.');
  return lead == std::string::npos ? std::string() : out.substr(lead);
}

std::string TreeSitterEngine::_strip_matching_quotes(std::string_view text) {
  if (text.size() >= 2 &&
      ((text.front() == '"' && text.back() == '"') || (text.front() == '\'' && text.back() == '\''))) {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

std::pair<std::string, bool> _truncate_docstring(std::string_view text) {
  if (text.empty()) return {std::string(), false};
  if (kit::cp_len(text) <= MAX_DOCSTRING_LENGTH) return {std::string(text), false};
  const size_t cut =
      MAX_DOCSTRING_LENGTH > TRUNCATION_SUFFIX.size() ? MAX_DOCSTRING_LENGTH - TRUNCATION_SUFFIX.size() : 0;
  // Redacted before the cut: a secret across it would otherwise keep a head
  // that no longer reads as a secret, and pass every later redaction.
  bool truncated = false;
  std::string shortened = redact_then_shorten(text, MAX_DOCSTRING_LENGTH, cut, TRUNCATION_SUFFIX, &truncated);
  return {std::move(shortened), truncated};
}

namespace {

constexpr size_t kMaxSignatureLength = 200;

std::optional<std::string> signature_from_line(std::string_view line) {
  std::string sig = kit::strip(line);
  // Redacted before the cut, as a docstring is.
  if (kit::cp_len(sig) > kMaxSignatureLength)
    sig = redact_then_shorten(sig, kMaxSignatureLength, kMaxSignatureLength - TRUNCATION_SUFFIX.size(),
                              TRUNCATION_SUFFIX);
  return sig;
}

// Lines of a body digest: logic (branches, loops, returns, raises, awaits...)
// or a call.
const kit::Regex& body_digest_re() {
  static const kit::Regex re = kit::Regex::compile(
      "\\b(if|elif|else|for|while|do|switch|case|match|try|except|catch|finally|with|return|yield|raise|throw|"
      "assert|await|defer|go|select|break|continue|guard)\\b|\\w+\\s*\\(");
  return re;
}

// The pattern's keywords, which are all ASCII letters.
constexpr std::string_view kBodyDigestKeywords[] = {
    "if",     "elif",   "else",  "for",     "while",  "do",     "switch",   "case",  "match",
    "try",    "except", "catch", "finally", "with",   "return", "yield",    "raise", "throw",
    "assert", "await",  "defer", "go",      "select", "break",  "continue", "guard"};

// The pattern's classes on ASCII characters (the dialect's \s takes in
// U+001C..U+001F as well).
constexpr bool ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
constexpr bool ascii_space_char(char c) { return (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= ' '); }

}  // namespace

bool TreeSitterEngine::_is_body_digest_line_by_pattern(std::string_view line) {
  return body_digest_re().search_start(line, true).has_value();
}

bool TreeSitterEngine::_is_body_digest_line(std::string_view line) {
  // The pattern takes a few thousand instructions a line (it tries each
  // alternative at every position, with Unicode classes): 4% of a Python
  // file's parse went to it. On ASCII text the same answer takes one scan:
  // a keyword between word boundaries is a whole run of word characters,
  // and a word followed by "(" is a word character, then blanks, then "(".
  for (char c : line) {
    if (static_cast<unsigned char>(c) >= 0x80) return _is_body_digest_line_by_pattern(line);
  }
  bool word_before = false;  // the last character other than a blank was a word character
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    const char c = line[i];
    if (ascii_word_char(c)) {
      size_t j = i + 1;
      while (j < n && ascii_word_char(line[j])) ++j;
      const std::string_view word = line.substr(i, j - i);
      for (std::string_view keyword : kBodyDigestKeywords) {
        if (word == keyword) return true;
      }
      word_before = true;
      i = j;
      continue;
    }
    if (c == '(' && word_before) return true;
    if (!ascii_space_char(c)) word_before = false;
    ++i;
  }
  return false;
}

std::optional<std::string> TreeSitterEngine::_signature_of_line(std::string_view content, uint32_t row) {
  size_t start = 0;
  for (uint32_t r = 0; r < row; ++r) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    start = nl + 1;
  }
  size_t end = content.find('\n', start);
  return signature_from_line(
      content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::optional<std::string> TreeSitterEngine::_body_digest_of(std::string_view node_bytes) {
  size_t nl = node_bytes.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;  // the first line carries the signature
  std::vector<std::string> kept;
  size_t used = 0;
  size_t pos = nl + 1;
  while (pos <= node_bytes.size()) {
    size_t end = node_bytes.find('\n', pos);
    if (end == std::string_view::npos) end = node_bytes.size();
    const std::string_view raw = node_bytes.substr(pos, end - pos);
    // Decoding valid UTF-8 gives the same bytes; the copy is only made for
    // a line that needs it.
    std::string line = kit::is_valid_utf8(raw) ? kit::strip(raw) : kit::strip(kit::decode_utf8_replace(raw));
    pos = end + 1;
    if (line.empty()) continue;
    if (line.starts_with("#") || line.starts_with("//") || line.starts_with("*") || line.starts_with("\"\"\"") ||
        line.starts_with("'''")) {
      continue;
    }
    if (!_is_body_digest_line(line)) continue;
    used += kit::cp_len(line) + 1;
    kept.push_back(std::move(line));
    if (used >= MAX_BODY_DIGEST_LENGTH) break;
  }
  std::string digest = kit::join(kept, "\n");
  // Only a digest that is cut is redacted here (before the cut, as a
  // signature is); a whole one is redacted where it is handed out.
  if (kit::cp_len(digest) > MAX_BODY_DIGEST_LENGTH)
    digest = redact_then_shorten(digest, MAX_BODY_DIGEST_LENGTH, MAX_BODY_DIGEST_LENGTH, "");
  digest = kit::rstrip(digest);
  if (digest.empty()) return std::nullopt;
  return digest;
}

// ------------------------------------------------------------ node helpers

namespace ts {

Lang lang_from_name(std::string_view language) {
  static constexpr std::pair<std::string_view, Lang> kNames[] = {
      {"python", Lang::python},
      {"javascript", Lang::javascript},
      {"typescript", Lang::typescript},
      {"tsx", Lang::tsx},
      {"java", Lang::java},
      {"go", Lang::go},
      {"csharp", Lang::csharp},
      {"rust", Lang::rust},
      {"ruby", Lang::ruby},
      {"php", Lang::php},
      {"sql", Lang::sql},
      {"json", Lang::json},
      {"yaml", Lang::yaml},
      {"toml", Lang::toml},
      {"xml", Lang::xml},
      {"markdown", Lang::markdown},
  };
  for (const auto& [name, lang] : kNames) {
    if (name == language) return lang;
  }
  return Lang::other;
}

std::string_view Source::node_bytes(TSNode node) const {
  uint32_t s = ts_node_start_byte(node);
  uint32_t e = ts_node_end_byte(node);
  if (s >= bytes_.size() || e <= s) return {};
  return bytes_.substr(s, std::min<size_t>(e, bytes_.size()) - s);
}

std::string Source::node_text_lossy(TSNode node) const { return kit::decode_utf8_replace(node_bytes(node)); }

std::vector<TSNode> ParseContext::children(TSNode n) {
  std::vector<TSNode> out;
  uint32_t count = ts_node_child_count(n);
  if (count == 0) return out;
  out.reserve(count);
  ts_tree_cursor_reset(&scratch, n);
  // The node counts the children the cursor visits; asking for a sibling
  // after the last costs a search of its own.
  if (ts_tree_cursor_goto_first_child(&scratch)) {
    do out.push_back(ts_tree_cursor_current_node(&scratch));
    while (out.size() < count && ts_tree_cursor_goto_next_sibling(&scratch));
  }
  return out;
}

std::optional<std::string> ParseContext::node_text(TSNode n) const {
  std::string_view bytes = source.node_bytes(n);
  if (bytes.empty()) return std::nullopt;
  if (!kit::is_valid_utf8(bytes)) {
    throw Utf8DecodeError(
        fmt::format("'utf-8' codec can't decode the text of a {} node at line {}", ts_node_type(n), start_row(n) + 1));
  }
  return std::string(bytes);
}

TSNode ParseContext::child_by_field(TSNode n, TSFieldId field) const {
  if (field == 0) return TSNode{};
  return ts_node_child_by_field_id(n, field);
}

}  // namespace ts

}  // namespace zn
