// Citations of a wiki page (inline clean-up, validation against the index,
// the top-up to the page's minimum of cited files, the Sources and Related
// sections) and the page's chunks for wiki search (sections, word windows,
// one embedding call per page).

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "engines/embedding/embedding.hpp"
#include "kit/text.hpp"
#include "storage/repository/repository.hpp"
#include "workers/contextforge/contextforge.hpp"
#include "workers/wikiwright/detail.hpp"
#include "workers/wikiwright/synth.hpp"

namespace zn {

namespace {

// A line number as written; absent when it does not fit (no such line
// exists, so the citation cannot resolve).
std::optional<long long> line_number(const std::string& digits) {
  try {
    return std::stoll(digits);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A seed's line member: an integer, a whole-number float or numeric text;
// 0 when missing or unreadable.
long long seed_line(const kit::Json& seed, const char* key) {
  auto it = seed.find(key);
  if (it == seed.end()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) return line_number(kit::strip(it->get<std::string>())).value_or(0);
  return 0;
}

kit::Json citation(const std::string& path, long long start, long long end) {
  kit::Json record = kit::Json::object();
  record["path"] = path;
  record["line_start"] = start;
  record["line_end"] = end;
  return record;
}

}  // namespace

// ---- citations ------------------------------------------------------------------------

std::optional<long long> WikiGenerator::_lines_of(const std::string& path) {
  std::lock_guard<std::mutex> guard(line_counts_mutex_);
  if (auto it = line_counts_.find(path); it != line_counts_.end()) return it->second;
  return line_counts_[path] = _file_line_count(repo_root_, path);
}

bool WikiGenerator::_span_in_file(const std::string& path, long long start, long long end) {
  if (!_citation_span_well_formed(start, end)) return false;
  const std::optional<long long> lines = _lines_of(path);
  return !lines || _citation_span_fits(start, end, *lines);
}

std::optional<kit::Json> WikiGenerator::_record_in_file(const std::string& path,
                                                        const std::optional<std::pair<long long, long long>>& span) {
  if (path.empty() || !repository_.get_file_by_path(path)) return std::nullopt;
  if (!span) return _whole_file(path);
  if (!_span_in_file(path, span->first, span->second)) return std::nullopt;
  return citation(path, span->first, span->second);
}

namespace {

// Marks where a citation was taken out of the clause that needed it (see
// mend_clauses); never part of a page's text.
constexpr char kNeededCitation = '\x01';

// The words after which a citation is part of the sentence (its object):
// taken out, it would leave "a helper lives in." behind.
bool links_to_citation(std::string_view before) {
  static const std::set<std::string, std::less<>> words{
      "a",  "an", "and", "are", "as",  "at",  "by", "for",   "from", "in",  "inside", "into",
      "is", "of", "on",  "or",  "see", "the", "to", "under", "via",  "was", "were",   "within"};
  size_t end = before.size();
  while (end > 0 && (before[end - 1] == ' ' || before[end - 1] == '\t')) --end;
  size_t begin = end;
  while (begin > 0 && std::isalpha(static_cast<unsigned char>(before[begin - 1]))) --begin;
  if (begin == end) return false;
  return words.count(kit::to_lower(before.substr(begin, end - begin))) != 0;
}

// The length of a line's markers before its text: indentation, list
// bullets and numbers, heading hashes, quote marks.
size_t marker_length(std::string_view line) {
  static const kit::Regex markers = kit::Regex::compile(R"(^\s*(?:(?:[-*+]|\d+[.)]|#{1,6}|>)[ \t]+)*)");
  const std::optional<kit::RegexMatch> m = markers.match(line);
  return m ? m->end() : 0;
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

// Takes out the clause around each mark: the words from the clause's start
// (the line's text, a sentence end, a comma or semicolon, a bracket, a table
// bar) to its end, so that no clause is left without the citation it
// needed. A comma before the clause goes with it; a sentence's own end
// stays. In a heading only the words that led to the citation go. False
// when nothing but the line's markers is left.
bool mend_clauses(std::string& line) {
  const size_t start = marker_length(line);
  const bool heading = line.find('#') < start;
  for (size_t at = line.rfind(kNeededCitation); at != std::string::npos; at = line.rfind(kNeededCitation)) {
    // "in [a.py:L1] and [gone.py:L2]": only the joining word goes.
    size_t word = at;
    while (word > start && line[word - 1] == ' ') --word;
    size_t word_start = word;
    while (word_start > start && std::isalpha(static_cast<unsigned char>(line[word_start - 1]))) --word_start;
    const std::string joining = kit::to_lower(std::string_view(line).substr(word_start, word - word_start));
    if (joining == "and" || joining == "or") {
      size_t from = word_start;
      while (from > start && line[from - 1] == ' ') --from;
      line.erase(from, at + 1 - from);
      continue;
    }
    if (heading) {
      size_t left = at;
      while (left > start && line[left - 1] == ' ') --left;
      while (left > start && links_to_citation(std::string_view(line).substr(start, left - start))) {
        while (left > start && std::isalpha(static_cast<unsigned char>(line[left - 1]))) --left;
        while (left > start && line[left - 1] == ' ') --left;
      }
      line.erase(left, at + 1 - left);
      continue;
    }
    auto sentence_end = [&](size_t i) {
      return (line[i] == '.' || line[i] == '!' || line[i] == '?') && (i + 1 == line.size() || line[i + 1] == ' ');
    };
    size_t left = at;
    while (left > start) {
      const char c = line[left - 1];
      if (c == ',' || c == ';' || c == '(' || c == '|' || sentence_end(left - 1)) break;
      --left;
    }
    size_t right = at + 1;
    while (right < line.size()) {
      const char c = line[right];
      if (c == ',' || c == ';' || c == ')' || c == '|' || sentence_end(right)) break;
      ++right;
    }
    // A clause joined on by "and" or "or" goes with its joining word only.
    for (const std::string_view joint : {std::string_view(" and "), std::string_view(" or ")}) {
      const std::string lowered = kit::to_lower(std::string_view(line).substr(left, at - left));
      const size_t found = lowered.rfind(joint);
      if (found != std::string::npos && found > 0 && left + found > start) {
        line.erase(left + found, right - (left + found));
        left = std::string::npos;
        break;
      }
    }
    if (left == std::string::npos) continue;
    const char before = left > start ? line[left - 1] : '\0';
    const char after = right < line.size() ? line[right] : '\0';
    if (before == ',' || before == ';') {
      line.erase(left - 1, right - (left - 1));  // "a, and b lives in." -> "a."
    } else if (before == '(' && after == ')') {
      size_t from = left - 1;
      while (from > start && line[from - 1] == ' ') --from;
      line.erase(from, right + 1 - from);
    } else if (before == '|') {
      line.replace(left, right - left, " \u2014 ");
    } else if (after == ',' || after == ';' || sentence_end(right)) {
      size_t to = right + 1;
      while (to < line.size() && line[to] == ' ') ++to;
      // A sentence after another keeps the blank between them; the last
      // one takes the blank before it along.
      size_t from = left;
      if (to == line.size()) {
        while (from > start && line[from - 1] == ' ') --from;
      } else {
        while (from < at && line[from] == ' ') ++from;
      }
      line.erase(from, to - from);
      // What now begins the sentence begins it with a capital.
      if (after != '.' && after != '!' && after != '?' && from < line.size()) {
        size_t first = from;
        while (first < line.size() && line[first] == ' ') ++first;
        if (first < line.size() && line[first] >= 'a' && line[first] <= 'z')
          line[first] = char(line[first] - 'a' + 'A');
      }
    } else {
      line.erase(left, right - left);
    }
  }
  return !is_blank(std::string_view(line).substr(std::min(start, line.size())));
}

}  // namespace

std::string _scrub_citations(std::string_view text, const CitationHolds& holds, long long* dropped,
                             const std::function<bool(const std::string&)>& file_indexed) {
  // Catches what the strict citation form lets through untouched: dotted
  // symbol names, several citations in one bracket, words before the path,
  // files that are not there, lines the file does not have. Valid single
  // citations stay as written. A citation taken out takes the blanks before
  // it along, so that no gap is left before the punctuation that followed
  // it; one the sentence needed ("lives in [...]") leaves the file's path
  // when the file is there (only its lines were wrong), else its clause goes.
  //
  // Citations are checked wherever they stand: in prose, headings, table
  // rows, and in code. Code is rewritten only for what is plainly a
  // citation: an inline span that holds nothing else (it goes whole), or
  // the strict form with its "L" ([a.py:L3]) inside a span or a fenced
  // block; a slice such as [1:2] or a time [10:30] in code stays.
  static const kit::Regex bracket = kit::Regex::compile(R"(([ \t]*)\[([^\]\n]*:L?\d[^\]\n]*)\])");
  static const kit::Regex line_mark = kit::Regex::compile(R"(:L?\d)");
  static const kit::Regex code_span = kit::Regex::compile(R"((`+)(.*?)\1)");
  static const kit::Regex in_code =
      kit::Regex::compile(R"(([ \t]*)(\[[^\]\s`|]+?\.[A-Za-z0-9_]+:L\d+(?:\s*-\s*L?\d+)?\]))");
  long long removed = 0;
  // The first citation of a bracket's content and its path.
  auto first_of = [&](const std::string& inner) {
    const std::string first = kit::strip(inner.substr(0, inner.find(',')));
    const std::optional<kit::RegexMatch> mark = line_mark.search(first);
    return std::pair{first, WikiGenerator::_norm(kit::strip(first.substr(0, mark ? mark->start() : first.size())))};
  };
  auto kept_form = [&](const std::string& inner) -> std::optional<std::string> {
    const auto [first, path] = first_of(inner);
    if (path.empty()) return std::nullopt;
    const std::string kept = "[" + first + "]";
    std::optional<std::pair<long long, long long>> span;
    if (const std::optional<kit::RegexMatch> cited = _CITATION_RE().fullmatch(kept)) {
      const std::optional<long long> start = line_number(cited->group(2));
      const std::optional<long long> end = cited->matched(3) ? line_number(cited->group(3)) : start;
      if (!start || !end) return std::nullopt;
      span.emplace(*start, *end);
    }
    if (!holds(path, span)) return std::nullopt;
    return kept;
  };
  // The citations a bracket holds: its comma-separated parts that name lines.
  auto parts = [&](const std::string& inner) {
    long long n = 0;
    for (const std::string& part : kit::split(inner, ",")) n += line_mark.search(part) ? 1 : 0;
    return std::max<long long>(n, 1);
  };
  // What stands in place of a citation taken out of `before`'s sentence:
  // nothing, the path of its file, or the mark of a clause that needed it.
  auto in_place_of = [&](const std::string& inner, std::string_view before) -> std::string {
    const auto [first, path] = first_of(inner);
    if (!_CITATION_RE().fullmatch("[" + first + "]") || !links_to_citation(before)) return std::string();
    if (!path.empty() && file_indexed && file_indexed(path)) return " `" + path + "`";
    return std::string(1, kNeededCitation);
  };
  // `prose` lies at `offset` of its line; blanks at the line's start are
  // its indentation, which stays.
  auto scrub = [&](std::string_view prose, size_t offset, std::string_view line_before) {
    return bracket.sub(prose, [&](const kit::RegexMatch& m) -> std::string {
      const std::string inner = m.group(2);
      if (std::optional<std::string> kept = kept_form(inner)) {
        removed += parts(inner) - 1;  // the citations cut off after the first
        return m.group(1) + *kept;
      }
      removed += parts(inner);
      const std::string before = std::string(line_before) + std::string(prose.substr(0, m.start()));
      std::string instead = in_place_of(inner, before);
      if (offset + m.start(1) == 0 && instead.empty()) return m.group(1);
      return instead;
    });
  };
  // Code: only the strict form with its "L". A comment left with nothing
  // but its marker goes too.
  static const kit::Regex bare_comment = kit::Regex::compile(R"(\s*(?:#|//)\s*$)");
  auto scrub_code = [&](std::string_view code) {
    bool cut = false;
    std::string out = in_code.sub(code, [&](const kit::RegexMatch& m) -> std::string {
      const std::string inner = m.group(2).substr(1, m.group(2).size() - 2);
      if (kept_form(inner)) return m.group(0);
      ++removed;
      cut = true;
      return std::string();
    });
    return cut ? bare_comment.sub(out, "", 1) : out;
  };
  std::vector<std::string> lines = kit::split(text, "\n");
  std::vector<bool> gone(lines.size(), false);
  bool in_fence = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string& line = lines[i];
    if (_FENCE_RE().match(line)) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) {
      line = scrub_code(line);
      continue;
    }
    const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    std::string out;
    size_t done = 0;
    for (const kit::RegexMatch& span : code_span.find_all(line)) {
      out += scrub(std::string_view(line).substr(done, span.start() - done), done, out);
      const std::string inside = span.group(2);
      // A match reads the text it was made on: the stripped span outlives it.
      const std::string stripped = kit::strip(inside);
      const std::optional<kit::RegexMatch> whole = bracket.fullmatch(stripped);
      if (whole) {
        // A span that is a citation and nothing else: kept as written, or
        // taken out whole, backticks and the blanks before it.
        const std::string inner = whole->group(2);
        if (kept_form(inner)) {
          removed += parts(inner) - 1;
          out += span.group(0);
        } else {
          removed += parts(inner);
          size_t cut = out.size();
          while (cut > 0 && (out[cut - 1] == ' ' || out[cut - 1] == '\t')) --cut;
          const bool at_start = is_blank(out);
          std::string instead = in_place_of(inner, out);
          if (!(at_start && instead.empty())) out.erase(cut);
          out += instead;
        }
      } else {
        out += span.group(1) + scrub_code(inside) + span.group(1);
      }
      done = span.end();
    }
    out += scrub(std::string_view(line).substr(done), done, out);
    // A line that began with a citation taken out does not begin with the
    // blanks that followed it.
    if (!indented) out.erase(0, std::min(out.size(), out.find_first_not_of(" \t")));
    if (out.find(kNeededCitation) != std::string::npos && !mend_clauses(out)) gone[i] = true;
    line = std::move(out);
  }
  if (dropped) *dropped += removed;
  std::vector<std::string> kept;
  kept.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!gone[i]) kept.push_back(std::move(lines[i]));
  }
  return kit::join(kept, "\n");
}

std::string WikiGenerator::_scrub_inline_citations(const std::string& text, long long* dropped) {
  return _scrub_citations(
      text,
      [&](const std::string& path, const std::optional<std::pair<long long, long long>>& span) {
        if (!repository_.get_file_by_path(path)) return false;
        return !span || _span_in_file(path, span->first, span->second);
      },
      dropped, [&](const std::string& path) { return repository_.get_file_by_path(path).has_value(); });
}

std::vector<kit::Json> WikiGenerator::_validate_citations(const std::string& markdown,
                                                          const std::vector<kit::Json>& seeds) {
  using Key = std::tuple<std::string, long long, long long>;
  std::vector<kit::Json> out;
  std::set<Key> seen;
  for (const kit::RegexMatch& m : _CITATION_RE().find_all(markdown)) {
    const std::optional<long long> start = line_number(m.group(2));
    const std::optional<long long> end = m.matched(3) ? line_number(m.group(3)) : start;
    if (!start || !end) continue;
    const std::string path = _norm(m.group(1));
    Key key{path, *start, *end};
    if (seen.count(key) || !repository_.get_file_by_path(path) || !_span_in_file(path, *start, *end)) continue;
    seen.insert(key);
    out.push_back(citation(path, *start, *end));
  }
  // Seeds follow the page's own citations and never displace one.
  for (const kit::Json& seed : seeds) {
    const std::string path = _norm(wiki_detail::text_of(seed, "path"));
    const long long start = seed_line(seed, "line_start");
    const long long end = seed_line(seed, "line_end");
    // A seed that names no lines (a whole-file seed) cites the file whole.
    std::optional<std::pair<long long, long long>> span;
    if (start != 0 || end != 0) span.emplace(start, end);
    std::optional<kit::Json> record = _record_in_file(path, span);
    if (!record) continue;
    const auto lines = _citation_record_span(*record).value_or(std::make_pair(0LL, 0LL));
    Key key{path, lines.first, lines.second};
    if (!seen.insert(key).second) continue;
    out.push_back(std::move(*record));
  }
  return out;
}

std::vector<kit::Json>& WikiGenerator::_ensure_min_citations(std::vector<kit::Json>& citations,
                                                             const std::vector<std::string>& source_files) {
  std::set<std::string> distinct;
  for (const kit::Json& c : citations) distinct.insert(wiki_detail::text_of(c, "path"));
  const long long minimum = wiki_config_.min_citations_per_page.value();
  for (const std::string& entry : source_files) {
    if (static_cast<long long>(distinct.size()) >= minimum) break;
    const std::string path = _norm(entry);
    if (distinct.count(path) || !repository_.get_file_by_path(path)) continue;
    citations.push_back(_whole_file(path));
    distinct.insert(path);
  }
  return citations;
}

std::string WikiGenerator::_repo_rel_link(std::string_view path) {
  // Pages and notes lie four levels below the repository root
  // (memory/zevo-dezu/<branch>/pages/).
  return "../../../../" + std::string(path);
}

std::string WikiGenerator::_append_sources(const std::string& markdown, const std::vector<kit::Json>& citations,
                                           const PagePlan& plan) {
  std::vector<std::string> parts{kit::rstrip(markdown)};
  if (!citations.empty()) {
    std::set<std::string> paths;
    for (const kit::Json& c : citations) paths.insert(wiki_detail::text_of(c, "path"));
    parts.emplace_back("\n## Sources\n");
    for (const std::string& path : paths) parts.push_back("- [" + path + "](" + _repo_rel_link(path) + ")");
  }
  std::vector<std::string> related;
  for (const std::string& id : plan.related_pages) {
    if (repository_.get_wiki_page(branch_, id)) related.push_back(id);
  }
  if (!related.empty()) {
    parts.emplace_back("\n## Related\n");
    for (const std::string& id : related) parts.push_back("- [" + id + "](./" + id + ".md)");
  }
  return kit::rstrip(kit::join(parts, "\n")) + "\n";
}

// ---- chunks ---------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> WikiGenerator::_split_sections(std::string_view markdown) {
  std::vector<std::pair<std::string, std::string>> sections;
  std::string heading;
  std::vector<std::string> buffer;
  bool in_fence = false;
  auto emit = [&] {
    if (!buffer.empty()) sections.emplace_back(heading, kit::strip(kit::join(buffer, "\n")));
    buffer.clear();
  };
  for (std::string& line : kit::splitlines(markdown)) {
    if (_FENCE_RE().match(line)) {
      in_fence = !in_fence;
    } else if (!in_fence && kit::starts_with(line, "#")) {
      emit();
      heading = kit::strip(std::string_view(line).substr(std::min(line.find_first_not_of('#'), line.size())));
    }
    buffer.push_back(std::move(line));
  }
  emit();
  return sections;
}

std::vector<std::string> WikiGenerator::_window(const std::string& text) const {
  const std::vector<std::string> words = kit::split_ws(text);
  const long long size = std::max<long long>(50, wiki_config_.chunk_words.value());
  if (static_cast<long long>(words.size()) <= size) return {text};
  // 0 <= overlap < size: a negative overlap would leave words out of every
  // chunk, one of size or more would never advance.
  const long long overlap = std::clamp<long long>(wiki_config_.chunk_overlap.value(), 0, size / 2);
  const long long step = size - overlap;
  std::vector<std::string> windows;
  for (long long start = 0; start < static_cast<long long>(words.size()); start += step) {
    const auto first = words.begin() + start;
    const auto last = words.begin() + std::min<long long>(start + size, static_cast<long long>(words.size()));
    windows.push_back(kit::join(std::vector<std::string>(first, last), " "));
  }
  return windows;
}

std::vector<kit::Json> WikiGenerator::_chunk_and_embed(const std::string& markdown,
                                                       const std::vector<kit::Json>& citations) {
  std::vector<kit::Json> records;
  std::vector<std::string> texts;
  for (const auto& [heading, text] : _split_sections(markdown)) {
    for (std::string& window : _window(text)) {
      if (kit::strip(window).empty()) continue;
      kit::Json cited = kit::Json::array();
      for (const kit::Json& c : citations) {
        if (window.find(wiki_detail::text_of(c, "path")) != std::string::npos) cited.push_back(c);
      }
      if (cited.empty()) cited = kit::Json(citations);
      kit::Json record = kit::Json::object();
      record["heading"] = heading;
      record["content"] = window;
      record["citations"] = std::move(cited);
      record["token_count"] = estimate_tokens(window);
      records.push_back(std::move(record));
      texts.push_back(std::move(window));
    }
  }
  if (records.empty()) return records;
  const std::vector<EmbeddingVector> vectors = embedding_engine_.embed(texts);
  if (vectors.size() != records.size())
    throw std::runtime_error("embedding back end returned " + std::to_string(vectors.size()) + " vectors for " +
                             std::to_string(records.size()) + " chunks");
  for (size_t i = 0; i < records.size(); ++i) records[i]["embedding"] = vectors[i];
  return records;
}

}  // namespace zn
