// The last stage of a context pack: the ranking walked in order, each symbol
// turned into an entry (with enrichment and, when asked, its source lines)
// and charged against the token limit; the files of the accepted entries.
#include <algorithm>
#include <cmath>

#include "kit/beneath.hpp"
#include "kit/text.hpp"
#include "security/scanner.hpp"
#include "storage/repository/repository.hpp"
#include "workers/contextforge/contextforge.hpp"

namespace zn {

namespace {

// Entries are charged for their whole one-line JSON text plus the ", " that
// separates them from the next, rounded up to whole tokens. Rounding each
// piece up keeps the sum at or above the estimate of the joined text, so the
// pack as written never costs more than what was charged.
int64_t _charged_tokens(const kit::Json& value, double chars_per_token) {
  const auto chars = static_cast<double>(kit::cp_len(kit::json_dumps(value)) + 2);
  return static_cast<int64_t>(std::ceil(chars / chars_per_token));
}

kit::Json _base_entry(const RankedSymbol& item) {
  const Symbol& symbol = item.symbol;
  kit::Json entry = kit::Json::object();
  entry["fqn"] = symbol.fqn();
  entry["name"] = symbol.name();
  entry["kind"] = symbol.kind();
  entry["file"] = item.file_path.value_or("");
  entry["line"] = symbol.start_line();
  entry["signature"] = symbol.signature() ? kit::Json(*symbol.signature()) : kit::Json(nullptr);
  entry["docstring"] = symbol.docstring() ? kit::Json(*symbol.docstring()) : kit::Json(nullptr);
  entry["docstring_truncated"] = symbol.docstring_truncated();
  return entry;
}

// A repository-relative path that stays below the root: relative, and no
// empty, "." or ".." component. Anything else is never opened.
bool _confined(const std::string& rel_path) {
  if (rel_path.empty() || rel_path.front() == '/') return false;
  for (const std::string& part : kit::split(rel_path, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// The lines [first, first + wanted) of the bytes, with every line end (CR LF,
// LF or a lone CR) written as LF; fewer when the text ends first. `count`
// gets the number of lines taken. Line ends are ASCII and never part of a
// multi-byte sequence, so decoding the lines alone gives what decoding the
// whole file would.
std::string _take_lines(std::string_view bytes, int64_t first, int64_t wanted, int64_t& count) {
  std::string out;
  count = 0;
  int64_t line = 0;
  size_t i = 0;
  while (i < bytes.size() && count < wanted) {
    size_t end = i;
    while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
    size_t next = end;
    if (next < bytes.size())
      next += (bytes[next] == '\r' && next + 1 < bytes.size() && bytes[next + 1] == '\n') ? 2 : 1;
    if (line >= first) {
      out.append(bytes.substr(i, end - i));
      if (end < bytes.size()) out.push_back('\n');
      ++count;
    }
    ++line;
    i = next;
  }
  return out;
}

}  // namespace

std::pair<std::optional<std::string>, int64_t> ContextBuilder::_extract_snippet(const std::filesystem::path& repo_root,
                                                                                const std::string& rel_path,
                                                                                int64_t start_line, int64_t end_line,
                                                                                int64_t total_lines_so_far,
                                                                                int64_t max_lines, int64_t total_cap) {
  const int64_t remaining = total_cap - total_lines_so_far;
  // The range is cut to the per-symbol cap, then to what the pack has left;
  // the file may end before it.
  const int64_t first = std::max<int64_t>(0, start_line - 1);
  const int64_t wanted = std::min({end_line - first, max_lines, remaining});
  if (wanted <= 0 || !_confined(rel_path)) return {std::nullopt, 0};
  // Read without following a link at any component below the root, only a
  // regular file, only up to the cap: a planted link or a huge file gives no
  // snippet, never an error.
  std::optional<std::string> bytes = kit::with_unusable_file(
      [&]() -> std::optional<std::string> {
        return kit::read_file_beneath(repo_root, rel_path, MAX_SNIPPET_FILE_BYTES);
      },
      [](const std::exception&) -> std::optional<std::string> { return std::nullopt; });
  if (!bytes) return {std::nullopt, 0};
  // The snippet may hold lines of a key's body alone: its block is redacted
  // from the whole file, its lines kept.
  redact_key_blocks_in(*bytes);

  int64_t count = 0;
  const std::string text = kit::decode_utf8_replace(_take_lines(*bytes, first, wanted, count));
  if (count <= 0) return {std::nullopt, 0};
  return {kit::rstrip(text), count};
}

ContextPack ContextBuilder::_build_pack(const std::vector<RankedSymbol>& ranked, int64_t max_tokens,
                                        bool include_snippets, const std::optional<std::filesystem::path>& repo_root,
                                        const std::optional<std::unordered_set<std::string>>& deep_fqns,
                                        int64_t deep_max_lines, double chars_per_token) {
  ContextPack pack;
  std::unordered_set<std::string> seen_files;
  int64_t total_snippet_lines = 0;
  const int64_t total_cap = std::min(ABS_MAX_TOTAL_SNIPPET_LINES, std::max(MAX_TOTAL_SNIPPET_LINES, max_tokens / 5));

  // Only the first MAX_SYMBOLS items are looked at, even when some of them
  // are refused for the budget.
  const size_t considered = std::min(ranked.size(), static_cast<size_t>(MAX_SYMBOLS));
  for (size_t i = 0; i < considered; ++i) {
    const RankedSymbol& item = ranked[i];
    const Symbol& symbol = item.symbol;
    const std::string path = item.file_path.value_or("");

    std::optional<std::string> snippet;
    int64_t snippet_lines = 0;
    if (include_snippets && !path.empty() && repo_root) {
      const bool deep = deep_fqns && deep_fqns->contains(symbol.fqn());
      std::tie(snippet, snippet_lines) =
          _extract_snippet(*repo_root, path, symbol.start_line(), symbol.end_line(), total_snippet_lines,
                           deep ? deep_max_lines : MAX_SNIPPET_LINES_PER_SYMBOL, total_cap);
    }
    const bool has_snippet = snippet && !snippet->empty();
    const bool new_file = !path.empty() && !seen_files.contains(path);
    const int64_t file_cost = new_file ? _charged_tokens(kit::Json(path), chars_per_token) : 0;

    kit::Json entry = _base_entry(item);
    // The bare entry is a lower bound of the whole one: an item that cannot
    // fit even so is refused before any enrichment query runs.
    if (pack.tokens_used + _charged_tokens(entry, chars_per_token) + file_cost > max_tokens) continue;

    if (auto parameters = _extract_parameters(symbol.docstring())) entry["parameters"] = *parameters;
    const size_t n = pack.symbols.size();
    if (n < 5) {
      if (auto related = _get_related_symbols(symbol, item.file_path)) entry["related"] = *related;
    }
    if (n < 3) {
      if (auto usage = _get_usage_example(symbol)) entry["usage_example"] = *usage;
    }
    if (n < 5 && _has_tests(item.file_path)) entry["has_tests"] = true;
    if (has_snippet) entry["snippet"] = *snippet;

    const int64_t cost = _charged_tokens(entry, chars_per_token) + file_cost;
    if (pack.tokens_used + cost > max_tokens) continue;  // a later, smaller item may still fit
    if (has_snippet) total_snippet_lines += snippet_lines;
    pack.symbols.push_back(std::move(entry));
    pack.tokens_used += cost;
    if (new_file) {
      seen_files.insert(path);
      pack.files.push_back(path);
    }
  }
  return pack;
}

}  // namespace zn
