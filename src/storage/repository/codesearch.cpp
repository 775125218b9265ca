// Code search: the lines of the indexed files, read from the working tree at
// the time of the call, that contain a text or match a regular expression.
//
// The scan runs in two phases so that it can use several cores and still
// hand out matches in path and line order:
//  1. Count. Every candidate file is read and its matching lines are counted;
//     nothing else is kept. Files are spread over the process-wide CPU pool
//     (runtime/pool.hpp) in path order, the caller working alongside.
//  2. Collect. On the caller's thread, the running totals of phase 1 tell
//     which files hold the requested page; only those are read again and
//     walked line by line for the entries, their context and their enclosing
//     symbols.
//
// Phase 1 works on the raw bytes wherever that gives the same line count as
// the decoded text (see `count_matches`): a literal is found with memmem over
// the whole file, never line by line (and so are the texts that every match
// of a regex must contain: only the lines holding one are matched), and the
// line structure of raw and
// decoded text is the same, because every line break is either an ASCII byte
// or a complete UTF-8 sequence, which decoding never merges into an invalid
// one.
//
// Safety: files are opened without following a final link and only when the
// real path of their directory lies under the repository root; files larger
// than SEARCH_CODE_MAX_FILE_BYTES are never loaded. A regular expression
// comes from an agent: the engine's match and depth limits stop a
// pathological one on a single line, and the search's own time limit (see
// `SearchBudget`) stops one that is merely slow on every line; the search
// then ends with an error result.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "kit/files.hpp"
#include "kit/regex.hpp"
#include "kit/text.hpp"
#include "runtime/cancel.hpp"
#include "runtime/pool.hpp"
#include "security/scanner.hpp"
#include "storage/repository/codesearch.hpp"
#include "storage/repository/detail.hpp"

namespace zn {

using namespace repository_detail;

const std::unordered_set<std::string_view> CodeSearch::DOC_EXTENSIONS = {".md",  ".markdown", ".rst",
                                                                         ".txt", ".adoc",     ".asciidoc"};

namespace {

namespace fs = std::filesystem;

// ---- line structure ------------------------------------------------------------------------
// Lines end at \n, \r\n (one break), \r, \v, \f, U+001C..U+001E, U+0085,
// U+2028 and U+2029; a break at the very end adds no empty line.

enum : uint8_t { kPlain = 0, kBreak = 1, kLead = 2 };

constexpr std::array<uint8_t, 256> make_break_table() {
  std::array<uint8_t, 256> table{};
  for (unsigned char c : {'\n', '\r', '\v', '\f', '\x1c', '\x1d', '\x1e'}) table[c] = kBreak;
  table[0xC2] = kLead;  // U+0085 is C2 85
  table[0xE2] = kLead;  // U+2028 and U+2029 are E2 80 A8 / A9
  return table;
}
constexpr std::array<uint8_t, 256> BREAK_TABLE = make_break_table();

// Length of the line break that starts at s[i]; 0 when none starts there.
inline size_t break_length(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  switch (BREAK_TABLE[b]) {
    case kPlain:
      return 0;
    case kBreak:
      return (b == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    default:
      if (b == 0xC2) return (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) ? 2 : 0;
      if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        const auto third = static_cast<unsigned char>(s[i + 2]);
        if (third == 0xA8 || third == 0xA9) return 3;
      }
      return 0;
  }
}

// The first line break at or after `from`: its position (s.size() when there
// is none) and its length in `length`.
inline size_t find_break(std::string_view s, size_t from, size_t& length) {
  for (size_t i = from; i < s.size(); ++i) {
    if (BREAK_TABLE[static_cast<unsigned char>(s[i])] == kPlain) continue;
    if (size_t n = break_length(s, i)) {
      length = n;
      return i;
    }
  }
  length = 0;
  return s.size();
}

// Calls f(line) for every line, in order, until f returns false.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t length = 0;
    size_t end = find_break(text, start, length);
    if (!f(text.substr(start, end - start))) return;
    start = end + length;
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) {
    lines.push_back(line);
    return true;
  });
  return lines;
}

bool is_ascii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t acc = 0;
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    acc |= word;
    p += 8;
    n -= 8;
  }
  for (size_t i = 0; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return (acc & 0x8080808080808080ULL) == 0;
}

void ascii_lower_in_place(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

bool has_line_break(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (break_length(s, i)) return true;
  }
  return false;
}

// ---- the bound of one search ----------------------------------------------------------------

// The search ran past its time limit.
struct TimeLimitReached {};

// The deadline and the stop token of one search, checked by every scan
// thread before each file and, where lines are matched one by one, before
// each line. Throws TimeLimitReached or rt::Cancelled.
class SearchBudget {
 public:
  using Clock = std::chrono::steady_clock;

  SearchBudget(Clock::duration limit, std::stop_token stop) : limit_(limit), stop_(std::move(stop)) {
    const Clock::time_point now = Clock::now();
    deadline_ = limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
  }

  void check() const {
    if (stop_.stop_requested()) throw rt::Cancelled();
    if (Clock::now() >= deadline_) throw TimeLimitReached{};
  }

  // "the search ran past its time limit of 10 s"
  std::string describe() const {
    return fmt::format("the search ran past its time limit of {:g} s", std::chrono::duration<double>(limit_).count());
  }

 private:
  const Clock::duration limit_;
  const std::stop_token stop_;
  Clock::time_point deadline_;
};

// ---- the line matcher ----------------------------------------------------------------------

class LineMatcher {
 public:
  // Throws kit::RegexError for a pattern that does not compile.
  LineMatcher(const std::string& query, bool is_regex, bool case_sensitive)
      : is_regex_(is_regex), fold_(!case_sensitive) {
    if (is_regex_) {
      const unsigned flags = case_sensitive ? kit::kNoFlags : kit::kIgnoreCase;
      regex_ = kit::Regex::compile(query, flags);
      literals_ = kit::required_literals(query, flags);
      // Without U+FFFD in them, the required texts occur in a file's bytes
      // exactly where they occur in its decoded text (each begins and ends
      // on whole characters, which decoding leaves as they are), and so do
      // the line breaks: such a file needs no decoding of its own.
      raw_prefilter_ = literals_ && !literals_->ignore_case &&
                       std::none_of(literals_->any_of.begin(), literals_->any_of.end(),
                                    [](const std::string& l) { return l.find("\xEF\xBF\xBD") != std::string::npos; });
      return;
    }
    needle_ = fold_ ? kit::to_lower(query) : query;
    // A text holding a line break can never lie inside one line.
    never_ = has_line_break(needle_);
    needle_ascii_ = is_ascii(needle_);
    // U+FFFD in the text can match bytes that only decoding turns into it.
    needle_has_replacement_ = needle_.find("\xEF\xBF\xBD") != std::string::npos;
  }

  // The character column of the first match in one decoded line, or -1.
  // `valid_utf8`: the line is known to be valid UTF-8 (see Regex::search_start).
  int64_t match_line(std::string_view line, bool valid_utf8 = false) const {
    size_t at = std::string_view::npos;
    if (is_regex_) {
      if (literals_ && !literals_->ignore_case && !holds_literal(line)) return -1;
      auto start = regex_->search_start(line, valid_utf8);
      if (!start) return -1;
      at = *start;
    } else if (fold_) {
      std::string lowered;
      if (is_ascii(line)) {
        lowered.assign(line);
        ascii_lower_in_place(lowered);
      } else {
        lowered = kit::to_lower(line);
      }
      at = lowered.find(needle_);
      if (at == std::string::npos) return -1;
      return static_cast<int64_t>(kit::cp_len(std::string_view(lowered).substr(0, at)));
    } else {
      at = line.find(needle_);
      if (at == std::string_view::npos) return -1;
    }
    return static_cast<int64_t>(kit::cp_len(line.substr(0, at)));
  }

  // The number of matching lines of a file's bytes: the same count that
  // decoding the bytes and calling match_line on every line would give.
  // Where lines are matched one by one, `budget` is checked before each.
  int64_t count_matches(std::string_view raw, const SearchBudget& budget) const {
    if (raw_prefilter_) return count_candidate_lines(raw, budget, true);
    // A case-sensitive text without U+FFFD is found in the bytes as they are.
    if (!is_regex_ && !fold_ && !needle_has_replacement_) {
      if (needle_.empty()) return count_lines(raw);
      return never_ ? 0 : count_literal(raw);
    }
    const bool ascii = is_ascii(raw);
    std::string decoded;
    std::string_view text = raw;
    // Decoding matters only where invalid bytes could change a match: for a
    // regex (which sees U+FFFD where the bytes matched nothing), for case
    // folding, and for a text holding U+FFFD itself.
    if (!ascii && (is_regex_ || fold_ || needle_has_replacement_) && !kit::is_valid_utf8(raw)) {
      decoded = kit::decode_utf8_replace(raw);
      text = decoded;
    }
    if (is_regex_) {
      // Only the lines that hold one of the texts every match contains are
      // matched (with case ignored, an ASCII file alone can tell).
      if (literals_ && (!literals_->ignore_case || ascii)) return count_candidate_lines(text, budget, false);
      return count_lines_where(text, budget);
    }
    if (needle_.empty()) return count_lines(text);
    if (never_) return 0;
    if (!fold_) return count_literal(text);
    if (ascii) {
      // An ASCII line lower-cases byte by byte, and a text that is not
      // ASCII after lower-casing cannot occur in it.
      if (!needle_ascii_) return 0;
      std::string lowered(text);
      ascii_lower_in_place(lowered);
      return count_literal(lowered);
    }
    return count_lines_where(text, budget);
  }

 private:
  // `text` is valid UTF-8 (checked or decoded by count_matches).
  int64_t count_lines_where(std::string_view text, const SearchBudget& budget) const {
    int64_t n = 0;
    for_each_line(text, [&](std::string_view line) {
      budget.check();
      if (match_line(line, true) >= 0) ++n;
      return true;
    });
    return n;
  }

  bool holds_literal(std::string_view line) const {
    for (const std::string& literal : literals_->any_of) {
      if (::memmem(line.data(), line.size(), literal.data(), literal.size()) != nullptr) return true;
    }
    return false;
  }

  // The lines that hold one of the required texts, found with memmem over
  // the whole text, each matched once; the others cannot match. With
  // `undecoded` the text is a file's bytes as read: a candidate line that is
  // not valid UTF-8 is decoded on its own before it is matched (a line
  // starts and ends on whole characters, so it decodes as it would within
  // the whole file).
  int64_t count_candidate_lines(std::string_view text, const SearchBudget& budget, bool undecoded) const {
    std::string lowered;
    std::string_view hay = text;
    if (literals_->ignore_case) {
      // ASCII only (see count_matches): offsets stay those of `text`.
      lowered.assign(text);
      ascii_lower_in_place(lowered);
      hay = lowered;
    }
    const std::vector<std::string>& any_of = literals_->any_of;
    constexpr size_t kNone = std::string_view::npos;
    // Each text's next hit at or after the last position asked (kNone: no
    // more), and whether it was asked yet.
    std::vector<size_t> next(any_of.size(), 0);
    std::vector<bool> asked(any_of.size(), false);
    int64_t n = 0;
    size_t pos = 0;  // always the start of a line
    while (pos < hay.size()) {
      size_t hit = kNone;
      size_t hit_length = 0;
      for (size_t k = 0; k < any_of.size(); ++k) {
        if (!asked[k] || (next[k] != kNone && next[k] < pos)) {
          const void* found = ::memmem(hay.data() + pos, hay.size() - pos, any_of[k].data(), any_of[k].size());
          next[k] = found ? static_cast<size_t>(static_cast<const char*>(found) - hay.data()) : kNone;
          asked[k] = true;
        }
        if (next[k] < hit) {
          hit = next[k];
          hit_length = any_of[k].size();
        }
      }
      if (hit == kNone) break;
      budget.check();
      const size_t start = line_start(hay, hit, pos);
      size_t length = 0;
      const size_t end = find_break(hay, hit + hit_length, length);
      const std::string_view line = text.substr(start, end - start);
      // Every line matched here is valid UTF-8: the text was checked or
      // decoded, or (undecoded) the line is checked or decoded now.
      if (undecoded && !is_ascii(line) && !kit::is_valid_utf8(line)) {
        if (regex_->search_start(kit::decode_utf8_replace(line), true)) ++n;
      } else if (regex_->search_start(line, true)) {
        ++n;
      }
      if (end >= hay.size()) break;
      pos = end + length;
    }
    return n;
  }

  // The start of the line that holds `at`, no earlier than `floor` (itself
  // the start of a line). A break's last byte is told by the bytes before
  // it, in valid UTF-8 and in a file's undecoded bytes alike: the lead bytes
  // of U+0085, U+2028 and U+2029 always begin a sequence of their own.
  static size_t line_start(std::string_view s, size_t at, size_t floor) {
    for (size_t j = at; j > floor; --j) {
      const auto b = static_cast<unsigned char>(s[j - 1]);
      if (BREAK_TABLE[b] == kBreak) return j;
      if (b == 0x85 && j >= 2 && static_cast<unsigned char>(s[j - 2]) == 0xC2) return j;
      if ((b == 0xA8 || b == 0xA9) && j >= 3 && static_cast<unsigned char>(s[j - 2]) == 0x80 &&
          static_cast<unsigned char>(s[j - 3]) == 0xE2) {
        return j;
      }
    }
    return floor;
  }

  static int64_t count_lines(std::string_view text) {
    int64_t n = 0;
    for_each_line(text, [&](std::string_view) {
      ++n;
      return true;
    });
    return n;
  }

  // memmem over the whole text; after a hit the rest of its line is passed
  // over, so each line counts once.
  int64_t count_literal(std::string_view text) const {
    int64_t n = 0;
    size_t pos = 0;
    while (pos < text.size()) {
      const void* hit = ::memmem(text.data() + pos, text.size() - pos, needle_.data(), needle_.size());
      if (!hit) break;
      ++n;
      const auto at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      size_t length = 0;
      size_t end = find_break(text, at + needle_.size(), length);
      if (end >= text.size()) break;
      pos = end + length;
    }
    return n;
  }

  bool is_regex_;
  bool fold_;
  std::optional<kit::Regex> regex_;
  // Texts one of which every match of the regex contains, when the pattern
  // proves some.
  std::optional<kit::RequiredLiterals> literals_;
  bool raw_prefilter_ = false;
  std::string needle_;
  bool never_ = false;
  bool needle_ascii_ = true;
  bool needle_has_replacement_ = false;
};

// ---- where files may be read ---------------------------------------------------------------

// What happened to one candidate file.
enum class FileFate : uint8_t {
  kSearched,  // read and scanned
  kAbsent,    // missing or unreadable: passed over silently
  kRefused,   // a link, outside the root or too large: not read, counted
};

struct SearchCandidate {
  int64_t id = 0;
  std::string path;  // as stored
  std::string language;
  std::optional<std::string> component;
  fs::path location;  // root joined with the stored path
  size_t dir = 0;     // index into the directory verdicts
};

enum class DirVerdict : uint8_t { kInside, kOutside, kMissing };

// Reads one candidate, or says why it was not read.
FileFate read_candidate(const SearchCandidate& c, DirVerdict dir, std::string& out) {
  if (dir == DirVerdict::kMissing) return FileFate::kAbsent;
  if (dir == DirVerdict::kOutside) {
    logger().debug(fmt::format("Code search skipped {}: outside the repository root", c.path));
    return FileFate::kRefused;
  }
  try {
    out = kit::read_file_nofollow(c.location, SEARCH_CODE_MAX_FILE_BYTES);
    return FileFate::kSearched;
  } catch (const SymlinkError&) {
    logger().debug(fmt::format("Code search skipped {}: a symbolic link", c.path));
    return FileFate::kRefused;
  } catch (const kit::FileTooLargeError& e) {
    logger().debug(fmt::format("Code search skipped {}: {} bytes", c.path, e.size()));
    return FileFate::kRefused;
  } catch (const std::system_error&) {
    return FileFate::kAbsent;  // vanished, a directory, no permission, ...
  }
}

// Real path of `dir` relative to the real root.
DirVerdict judge_directory(const fs::path& dir, const std::optional<std::string>& real_root) {
  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  if (ec || !real_root) return DirVerdict::kMissing;
  const std::string text = real.string();
  const std::string& root = *real_root;
  if (text == root) return DirVerdict::kInside;
  if (root == "/") return DirVerdict::kInside;
  if (text.size() > root.size() && text.compare(0, root.size(), root) == 0 && text[root.size()] == '/')
    return DirVerdict::kInside;
  return DirVerdict::kOutside;
}

// Below this many files (or directories) the scan stays on the caller's thread.
constexpr size_t PARALLEL_MIN_FILES = 32;

kit::Json error_result(const std::string& message) {
  kit::Json result = kit::Json::object();
  result["error"] = message;
  result["matches"] = kit::Json::array();
  result["total_count"] = 0;
  return result;
}

kit::Json context_entry(int64_t line, std::string_view content) {
  kit::Json entry = kit::Json::object();
  entry["line"] = line;
  entry["content"] = std::string(content);
  return entry;
}

}  // namespace

std::optional<kit::Json> CodeSearch::_find_symbol_at_line(int64_t file_id, int64_t line) {
  auto row = db_.fetchone(
      "SELECT name, kind, fqn FROM symbols WHERE file_id = ? AND start_line <= ? AND end_line >= ? "
      "ORDER BY (end_line - start_line) ASC LIMIT 1",
      {file_id, line, line});
  if (!row) return std::nullopt;
  kit::Json symbol = kit::Json::object();
  symbol["name"] = as_text((*row)[0]);
  symbol["kind"] = as_text((*row)[1]);
  symbol["fqn"] = as_text((*row)[2]);
  return symbol;
}

kit::Json CodeSearch::search_code(const CodeSearchRequest& request) {
  const auto& [query, is_regex, file_pattern, component, case_sensitive, context_lines, limit, offset, source_only,
               time_limit, stop] = request;
  const SearchBudget budget(time_limit, stop);
  const std::string aborted = is_regex ? "Regex search aborted: " : "Search aborted: ";
  // ---- candidates ----
  std::string sql =
      "SELECT f.id, f.path, f.language, c.name as component FROM files f "
      "LEFT JOIN components c ON f.component_id = c.id WHERE 1=1";
  Params params;
  if (file_pattern && !file_pattern->empty()) {
    sql += " AND f.path LIKE ?";
    params.emplace_back(_glob_to_like(*file_pattern));
  }
  if (source_only) {
    for (std::string_view suffix : DOC_EXTENSIONS) {
      sql += " AND f.path NOT LIKE ?";
      params.emplace_back("%" + std::string(suffix));
    }
  }
  if (component && !component->empty()) {
    sql += " AND c.name = ?";
    params.emplace_back(*component);
  }
  sql += " ORDER BY f.path";
  auto rows = db_.fetchall(sql, params);

  std::optional<LineMatcher> matcher;
  try {
    matcher.emplace(query, is_regex, case_sensitive);
  } catch (const kit::RegexError& e) {
    return error_result(std::string("Invalid regex pattern: ") + e.what());
  }

  // ---- where the files are ----
  // The index lives at <root>/memory/codebase-index/index.db.
  fs::path root = db_.db_path().parent_path().parent_path().parent_path();
  if (root.empty()) root = ".";
  std::optional<std::string> real_root;
  {
    std::error_code ec;
    fs::path real = fs::canonical(root, ec);
    if (!ec) real_root = real.string();
  }

  std::vector<SearchCandidate> candidates;
  candidates.reserve(rows.size());
  std::vector<fs::path> dirs;
  std::unordered_map<std::string, size_t> dir_index;
  for (const auto& row : rows) {
    SearchCandidate c;
    c.id = as_int(row[0]);
    c.path = as_text(row[1]);
    c.language = as_text(row[2]);
    c.component = opt_text(row[3]);
    c.location = root / c.path;
    fs::path dir = c.location.parent_path();
    auto [it, inserted] = dir_index.try_emplace(dir.string(), dirs.size());
    if (inserted) dirs.push_back(dir);
    c.dir = it->second;
    candidates.push_back(std::move(c));
  }

  // ---- phase 1: count ----
  std::vector<DirVerdict> verdicts(dirs.size(), DirVerdict::kMissing);
  rt::parallel_for(
      dirs.size(), [&](size_t i) { verdicts[i] = judge_directory(dirs[i], real_root); }, PARALLEL_MIN_FILES);

  std::vector<int64_t> counts(candidates.size(), 0);
  std::vector<FileFate> fates(candidates.size(), FileFate::kAbsent);
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::exception_ptr failure;  // guarded by failure_mutex; the first one ends the scan
  rt::parallel_for(
      candidates.size(),
      [&](size_t i) {
        if (failed.load(std::memory_order_relaxed)) return;
        try {
          budget.check();
          std::string content;
          fates[i] = read_candidate(candidates[i], verdicts[candidates[i].dir], content);
          if (fates[i] == FileFate::kSearched) counts[i] = matcher->count_matches(content, budget);
          // A file with a private key is searched as it is handed out, its
          // key blocks redacted (the collect phase below does the same), so
          // that no line of a key is matched, shown or counted. Only a file
          // with matches needs the test.
          if (counts[i] > 0 && redact_key_blocks_in(content)) counts[i] = matcher->count_matches(content, budget);
        } catch (...) {
          std::lock_guard lock(failure_mutex);
          if (!failed.exchange(true)) failure = std::current_exception();
        }
      },
      PARALLEL_MIN_FILES);
  if (failed) {
    try {
      std::rethrow_exception(failure);
    } catch (const TimeLimitReached&) {
      return error_result(aborted + budget.describe());
    } catch (const kit::RegexLimitError& e) {
      // The engine's limits stopped a runaway pattern.
      return error_result(std::string("Regex search aborted: ") + e.what());
    } catch (const kit::RegexError& e) {
      return error_result(std::string("Regex search aborted: ") + e.what());
    }
    // Anything else (a cancellation, out of memory) reaches the caller as it is.
  }

  int64_t total = 0;
  int64_t refused = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    total += counts[i];
    if (fates[i] == FileFate::kRefused) ++refused;
  }

  // ---- phase 2: collect the page ----
  kit::Json matches = kit::Json::array();
  int64_t collected = 0;
  int64_t before = 0;  // matching lines in the files before this one
  for (size_t i = 0; i < candidates.size() && collected < limit; ++i) {
    const int64_t in_file = counts[i];
    const int64_t first = before;
    before += in_file;
    if (in_file == 0 || first + in_file <= offset) continue;
    const SearchCandidate& c = candidates[i];
    std::string content;
    if (read_candidate(c, verdicts[c.dir], content) != FileFate::kSearched) continue;
    // Redacted, the text is valid UTF-8.
    std::string decoded;
    const bool redacted = redact_key_blocks_in(content);
    std::string_view text = content;
    if (!redacted && !kit::is_valid_utf8(content)) {
      decoded = kit::decode_utf8_replace(content);
      text = decoded;
    }
    const std::vector<std::string_view> lines = split_lines(text);
    int64_t skipped = std::min(first, offset);
    for (size_t n = 0; n < lines.size() && collected < limit; ++n) {
      int64_t column;
      try {
        budget.check();
        column = matcher->match_line(lines[n]);
      } catch (const TimeLimitReached&) {
        return error_result(aborted + budget.describe());
      } catch (const kit::RegexLimitError& e) {
        return error_result(std::string("Regex search aborted: ") + e.what());
      } catch (const kit::RegexError& e) {
        return error_result(std::string("Regex search aborted: ") + e.what());
      }
      if (column < 0) continue;
      if (skipped < offset) {
        ++skipped;
        continue;
      }
      const auto line_no = static_cast<int64_t>(n) + 1;
      kit::Json context_before = kit::Json::array();
      kit::Json context_after = kit::Json::array();
      for (int64_t k = std::min<int64_t>(context_lines, static_cast<int64_t>(n)); k >= 1; --k) {
        context_before.push_back(context_entry(line_no - k, lines[n - static_cast<size_t>(k)]));
      }
      for (int64_t k = 1; k <= context_lines && n + static_cast<size_t>(k) < lines.size(); ++k) {
        context_after.push_back(context_entry(line_no + k, lines[n + static_cast<size_t>(k)]));
      }
      kit::Json entry = kit::Json::object();
      entry["file"] = c.path;
      entry["line"] = line_no;
      entry["column"] = column;
      entry["content"] = kit::strip(lines[n]);
      entry["context_before"] = std::move(context_before);
      entry["context_after"] = std::move(context_after);
      entry["language"] = c.language;
      entry["component"] = c.component ? kit::Json(*c.component) : kit::Json(nullptr);
      auto symbol = _find_symbol_at_line(c.id, line_no);
      entry["symbol"] = symbol ? std::move(*symbol) : kit::Json(nullptr);
      matches.push_back(std::move(entry));
      ++collected;
    }
  }

  kit::Json result = kit::Json::object();
  result["query"] = query;
  result["is_regex"] = is_regex;
  result["matches"] = std::move(matches);
  result["total_count"] = total;
  result["truncated"] = total > offset + limit;
  result["has_more"] = offset + collected < total;
  result["offset"] = offset;
  if (refused > 0) result["skipped_files"] = refused;
  return result;
}

}  // namespace zn
