// Citations of a wiki page (inline clean-up, validation against the index,
// the top-up to the page's minimum of cited files, the Sources and Related
// sections) and the page's chunks for wiki search (sections, word windows,
// one embedding call per page).

#include <algorithm>
#include <map>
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

std::string _scrub_citations(std::string_view text, const CitationHolds& holds, long long* dropped) {
  // Catches what the strict citation form lets through untouched: dotted
  // symbol names, several citations in one bracket, words before the path,
  // files that are not there, lines the file does not have. Valid single
  // citations stay as written. Code is never rewritten: fenced blocks and
  // inline code spans pass as they are, brackets and all. A citation taken
  // out takes the blanks before it along, so that no gap is left before the
  // punctuation that followed it.
  static const kit::Regex bracket = kit::Regex::compile(R"(([ \t]*)\[([^\]\n]*:L?\d[^\]\n]*)\])");
  static const kit::Regex line_mark = kit::Regex::compile(R"(:L?\d)");
  static const kit::Regex code_span = kit::Regex::compile(R"((`+).*?\1)");
  long long removed = 0;
  auto kept_form = [&](const std::string& inner) -> std::optional<std::string> {
    const std::string first = kit::strip(inner.substr(0, inner.find(',')));
    const std::optional<kit::RegexMatch> mark = line_mark.search(first);
    const std::string path = WikiGenerator::_norm(kit::strip(first.substr(0, mark ? mark->start() : first.size())));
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
  // `prose` lies at `offset` of its line; blanks at the line's start are
  // its indentation, which stays.
  // The citations a bracket holds: its comma-separated parts that name lines.
  auto parts = [&](const std::string& inner) {
    long long n = 0;
    for (const std::string& part : kit::split(inner, ",")) n += line_mark.search(part) ? 1 : 0;
    return std::max<long long>(n, 1);
  };
  auto scrub = [&](std::string_view prose, size_t offset) {
    return bracket.sub(prose, [&](const kit::RegexMatch& m) -> std::string {
      const std::string inner = m.group(2);
      if (std::optional<std::string> kept = kept_form(inner)) {
        removed += parts(inner) - 1;  // the citations cut off after the first
        return m.group(1) + *kept;
      }
      removed += parts(inner);
      return offset + m.start(1) == 0 ? m.group(1) : std::string();
    });
  };
  std::vector<std::string> lines = kit::split(text, "\n");
  bool in_fence = false;
  for (std::string& line : lines) {
    if (_FENCE_RE().match(line)) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    std::string out;
    size_t done = 0;
    for (const kit::RegexMatch& span : code_span.find_all(line)) {
      out += scrub(std::string_view(line).substr(done, span.start() - done), done);
      out += span.group(0);
      done = span.end();
    }
    out += scrub(std::string_view(line).substr(done), done);
    // A line that began with a citation taken out does not begin with the
    // blanks that followed it.
    if (!indented) out.erase(0, std::min(out.size(), out.find_first_not_of(" \t")));
    line = std::move(out);
  }
  if (dropped) *dropped += removed;
  return kit::join(lines, "\n");
}

std::string WikiGenerator::_scrub_inline_citations(const std::string& text, long long* dropped) {
  return _scrub_citations(
      text,
      [&](const std::string& path, const std::optional<std::pair<long long, long long>>& span) {
        if (!repository_.get_file_by_path(path)) return false;
        return !span || _span_in_file(path, span->first, span->second);
      },
      dropped);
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
