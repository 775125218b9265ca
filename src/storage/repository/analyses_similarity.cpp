// Structural likeness of symbols and files: the pair score (names, parameter
// lists or sizes, referenced targets), similar symbols, duplicate groups, and
// the files related to a file by name, imports and configuration.
//
// Pair scores over many symbols read every symbol's referenced targets once,
// in one batched statement, and keep each name's character set and each
// signature's parameter list precomputed, so a pair costs no statement.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "storage/repository/detail.hpp"
#include "storage/repository/repository.hpp"
#include "utils/langsieve.hpp"
#include "utils/pathsieve.hpp"

namespace zn {

using repository_detail::append_languages;
using repository_detail::for_each_chunk;
using repository_detail::placeholders;

namespace {

// When both symbols have a signature, the name, signature and edge weights add up to 1.0. Without
// one, the size weight stands in for the signature weight, so such a pair can reach 0.9 at most,
// and 0.7 when a line count is also 0. Changing a weight shifts which pairs clear a caller's
// threshold.
constexpr double NAME_WEIGHT = 0.3;
constexpr double SIGNATURE_WEIGHT = 0.3;
constexpr double SIZE_WEIGHT = 0.2;
constexpr double EDGE_WEIGHT = 0.4;

// The distinct code points of a lower-cased name: a 128-bit mask for ASCII,
// a sorted list for the rest.
struct CharSet {
  // Bit c of lo stands for code points 0 to 63 and bit c - 64 of hi for 64 to 127, so 'a' (97)
  // sets bit 33 of hi. Set operations on ASCII names then take a few bit instructions.
  uint64_t lo = 0;
  uint64_t hi = 0;
  // Kept ascending and without repeats, because intersection_size walks it in order and
  // char_jaccard uses its size as a set size.
  std::vector<char32_t> other{};
};

CharSet char_set(std::string_view name) {
  CharSet set;
  for (char32_t c : kit::to_u32(kit::to_lower(name))) {
    if (c < 64) {
      // The 1 must be 64 bits wide: shifting a plain int by 32 or more is undefined.
      set.lo |= uint64_t{1} << c;
    } else if (c < 128) {
      set.hi |= uint64_t{1} << (c - 64);
    } else {
      set.other.push_back(c);
    }
  }
  std::sort(set.other.begin(), set.other.end());
  set.other.erase(std::unique(set.other.begin(), set.other.end()), set.other.end());
  return set;
}

// A merge walk in linear time. Both lists must be sorted ascending; repeats would be matched
// pairwise and counted more than once, so callers also remove them.
template <typename T>
size_t intersection_size(const std::vector<T>& a, const std::vector<T>& b) {
  size_t n = 0;
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++n, ++i, ++j;
    }
  }
  return n;
}

// Shared characters over all characters, ignoring order and repetition: "get" and "set" share e
// and t out of g, e, t, s, which gives 2 / 4 = 0.5, and "read" against "dear" gives 1.0.
double char_jaccard(const CharSet& a, const CharSet& b) {
  const size_t common = static_cast<size_t>(std::popcount(a.lo & b.lo) + std::popcount(a.hi & b.hi)) +
                        intersection_size(a.other, b.other);
  const size_t all = static_cast<size_t>(std::popcount(a.lo | b.lo) + std::popcount(a.hi | b.hi)) + a.other.size() +
                     b.other.size() - intersection_size(a.other, b.other);
  // Two empty sets have no union to divide by and measure 0.0.
  return all == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(all);
}

double name_measure(const std::string& name1, const CharSet& set1, const std::string& name2, const CharSet& set2) {
  // Exact equality is tested first, so two equal names measure 1.0 even when both are empty, where
  // char_jaccard alone would give 0.0. The comparison is case-sensitive, but the character sets
  // are lower-cased, so "Get" and "get" still reach 1.0.
  return name1 == name2 ? 1.0 : char_jaccard(set1, set2);
}

// Compares by position, not as sets: {int, str} against {int, str, bool} gives 2 / 3, while {int,
// str} against {str, int} gives 0. Two empty lists count as equal, and one empty list against a
// filled one gets a flat 0.5.
double params_measure(const std::vector<std::string>& p1, const std::vector<std::string>& p2) {
  if (p1.empty() && p2.empty()) return 1.0;
  if (p1.empty() || p2.empty()) return 0.5;
  size_t equal = 0;
  for (size_t k = 0; k < std::min(p1.size(), p2.size()); ++k) equal += p1[k] == p2[k] ? 1 : 0;
  return static_cast<double>(equal) / static_cast<double>(std::max(p1.size(), p2.size()));
}

double targets_measure(const std::vector<int64_t>& t1, const std::vector<int64_t>& t2) {
  // Two symbols that reference nothing get the middle value, which adds 0.2 to a pair score;
  // returning here also avoids 0 / 0 below. When just one list is empty the result is 0.
  if (t1.empty() && t2.empty()) return 0.5;
  const size_t common = intersection_size(t1, t2);
  // Inclusion and exclusion: sizes 3 and 4 with 2 in common make a union of 5, so the measure is
  // 0.4. It relies on both lists being free of repeats, as EdgeTargets leaves them.
  const size_t all = t1.size() + t2.size() - common;
  return static_cast<double>(common) / static_cast<double>(all);
}

// What the pair score needs of one symbol, computed once.
struct Scored {
  int64_t id = 0;
  std::string name{};
  CharSet chars{};
  std::string signature{};  // "" when absent
  std::vector<std::string> params{};
  int64_t lines = 0;  // end - start when both are non-zero, else 0
};

Scored scored(int64_t id, std::string name, std::string signature, int64_t lines) {
  Scored s{.id = id, .name = std::move(name), .signature = std::move(signature), .lines = lines};
  // Reads s.name rather than the parameter, whose contents were moved into s on the line before.
  s.chars = char_set(s.name);
  if (!s.signature.empty()) s.params = RepositoryAnalyses::extract_params(s.signature);
  return s;
}

int64_t size_of(int64_t start_line, int64_t end_line) {
  return start_line != 0 && end_line != 0 ? end_line - start_line : 0;
}

// The pair score: 0.3 name + (0.3 parameter lists, or 0.2 size ratio when a
// signature is missing) + 0.4 referenced targets. Unrounded. Absent when it
// is sure to fall below `floor`: the target sets are intersected only when
// their sizes leave the pair a chance (a Jaccard index is at most the
// smaller size over the larger), which spares most pairs of a large bucket.
std::optional<double> pair_score_from(const Scored& a, const Scored& b, const EdgeTargets& targets, double floor) {
  double score = NAME_WEIGHT * name_measure(a.name, a.chars, b.name, b.chars);
  if (!a.signature.empty() && !b.signature.empty()) {
    score += SIGNATURE_WEIGHT * params_measure(a.params, b.params);
  } else if (a.lines > 0 && b.lines > 0) {
    score +=
        SIZE_WEIGHT * static_cast<double>(std::min(a.lines, b.lines)) / static_cast<double>(std::max(a.lines, b.lines));
  }
  const std::vector<int64_t>& ta = targets.of(a.id);
  const std::vector<int64_t>& tb = targets.of(b.id);
  // The bound is tried only when both lists hold something. With an empty list targets_measure
  // costs next to nothing, and two empty lists score 0.5, which a size ratio cannot express.
  if (!ta.empty() && !tb.empty()) {
    const double most =
        static_cast<double>(std::min(ta.size(), tb.size())) / static_cast<double>(std::max(ta.size(), tb.size()));
    // For example, with equal names and parameters the score is 0.6 so far; target lists of 1 and
    // 4 ids can add at most 0.4 * 0.25 = 0.1, so a floor of 0.8 rejects the pair without an
    // intersection. A returned value can still lie below the floor, so callers compare it again.
    if (score + EDGE_WEIGHT * most < floor) return std::nullopt;
  }
  return score + EDGE_WEIGHT * targets_measure(ta, tb);
}

// The pair score, whatever its value.
double pair_score(const Scored& a, const Scored& b, const EdgeTargets& targets) {
  // The dereference relies on no partial score being negative: with a floor of -1.0 the early exit
  // cannot be taken, so a value is present.
  return *pair_score_from(a, b, targets, -1.0);
}

// Returns a view into the argument, so the result must not outlive the text it was cut from. Text
// of whitespace alone gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(first, last - first + 1);
}

}  // namespace

// ---- referenced targets ------------------------------------------------------------------

EdgeTargets::EdgeTargets(Database& db, std::vector<int64_t> ids) {
  // Sorting and removing repeats binds each id once and puts a source's id in a single chunk, so
  // no edge row is fetched twice.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for_each_chunk(ids, [&](size_t first, size_t last) {
    Params params(ids.begin() + static_cast<ptrdiff_t>(first), ids.begin() + static_cast<ptrdiff_t>(last));
    for (const auto& r :
         db.fetchall("SELECT source_id, target_id FROM edges WHERE source_id IN (" + placeholders(last - first) + ")",
                     params)) {
      targets_[as_int(r[0])].push_back(as_int(r[1]));
    }
  });
  for (auto& [id, list] : targets_) {
    // Several edges may lead from one source to the same target. The measures need ordered lists
    // without repeats, for the merge walk and for the size bound in pair_score_from.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

// A symbol without outgoing edges has no entry and gets the shared none_ list. The reference
// points into this object, so it must not be kept beyond it.
const std::vector<int64_t>& EdgeTargets::of(int64_t id) const {
  auto it = targets_.find(id);
  return it == targets_.end() ? none_ : it->second;
}

// ---- measures ----------------------------------------------------------------------------

double RepositoryAnalyses::_name_similarity(std::string_view name1, std::string_view name2) {
  if (name1 == name2) return 1.0;
  return char_jaccard(char_set(name1), char_set(name2));
}

std::vector<std::string> RepositoryAnalyses::extract_params(std::string_view sig) {
  // The first "(...)" on one line, shortest run: for each "(" from the left,
  // the first ")" after it, unless a line feed comes first.
  std::optional<std::string_view> inner;
  // If a line feed falls inside a run, the search restarts at the next "(". When no ")" follows
  // one "(", none follows a later one either, so the loop stops.
  for (size_t open = sig.find('('); open != std::string_view::npos; open = sig.find('(', open + 1)) {
    const size_t close = sig.find(')', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view run = sig.substr(open + 1, close - open - 1);
    if (run.find('\n') == std::string_view::npos) {
      inner = run;
      break;
    }
  }
  std::vector<std::string> params;
  // No parentheses and blank parentheses both give an empty list, so params_measure sees "f" and
  // "f()" alike.
  if (!inner || trim(*inner).empty()) return params;
  size_t start = 0;
  while (true) {
    const size_t comma = inner->find(',', start);
    std::string_view piece =
        trim(inner->substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Keeps what follows the last colon, so "(a: int, b: str)" becomes {"int", "str"} and renamed
    // parameters still match. A piece without a colon is kept whole, and an empty piece stays in
    // the list as "", holding its position.
    const size_t colon = piece.rfind(':');
    if (colon != std::string_view::npos) piece = trim(piece.substr(colon + 1));
    params.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return params;
}

// Two empty signatures measure 1.0 here, because both lists are empty. The pair score differs: it
// turns to sizes as soon as one signature is empty.
double RepositoryAnalyses::_signature_similarity(std::string_view sig1, std::string_view sig2) {
  return params_measure(extract_params(sig1), extract_params(sig2));
}

// Runs its own edge query at each call, so code that compares many pairs should build one
// EdgeTargets for all ids, as find_similar and find_duplicates do.
double RepositoryAnalyses::_edge_pattern_similarity(int64_t id1, int64_t id2) {
  const EdgeTargets targets(db_, {id1, id2});
  return targets_measure(targets.of(id1), targets.of(id2));
}

// Scores one pair by the same formula as the bulk searches, without a threshold and unrounded. An
// empty signature string counts as missing.
double RepositoryAnalyses::_calculate_duplicate_similarity(int64_t id1, int64_t id2, const std::string& name1,
                                                           const std::string& name2, const std::string& sig1,
                                                           const std::string& sig2, int64_t lines1, int64_t lines2) {
  const EdgeTargets targets(db_, {id1, id2});
  return pair_score(scored(id1, name1, sig1, lines1), scored(id2, name2, sig2, lines2), targets);
}

// ---- similar symbols ---------------------------------------------------------------------

kit::Json RepositoryAnalyses::find_similar(const std::string& fqn, double similarity_threshold, int64_t limit) {
  const std::optional<Symbol> symbol = store_.get_symbol_by_fqn(fqn);
  if (!symbol || !symbol->id()) {
    return kit::Json{{"error", "Symbol not found: " + fqn}, {"similar", kit::Json::array()}};
  }
  // The order must follow the placeholders in the statement: kind, id, then the languages.
  Params params{symbol->kind(), *symbol->id()};
  append_languages(params);
  const auto rows = db_.fetchall(
      "SELECT s.id, s.name, s.kind, s.fqn, s.signature, s.start_line, s.end_line, f.path FROM symbols s JOIN files f "
      "ON s.file_id = f.id WHERE s.kind = ? AND s.id != ? AND f.language IN (" +
          placeholders(SOURCE_LANGUAGES.size()) + ") LIMIT 500",
      params);

  // The symbol's own id joins the candidates' ids so that its targets come from the same batch;
  // without it, targets.of would report it as referencing nothing.
  std::vector<int64_t> ids{*symbol->id()};
  for (const auto& r : rows) ids.push_back(as_int(r[0]));
  const EdgeTargets targets(db_, ids);
  const Scored self = scored(*symbol->id(), symbol->name(), symbol->signature().value_or(""),
                             size_of(symbol->start_line(), symbol->end_line()));

  std::vector<std::pair<double, kit::Json>> entries;
  for (const auto& r : rows) {
    const Scored other =
        scored(as_int(r[0]), as_text(r[1]), opt_text(r[4]).value_or(""), size_of(as_int(r[5]), as_int(r[6])));
    const std::optional<double> scored_pair = pair_score_from(self, other, targets, similarity_threshold);
    // The threshold is applied to the unrounded score: 0.796 fails a threshold of 0.8, although it
    // would be shown as 0.8.
    if (!scored_pair || *scored_pair < similarity_threshold) continue;
    const double score = *scored_pair;
    const double rounded = kit::round_half_even(score, 2);
    entries.emplace_back(rounded, kit::Json{{"fqn", as_text(r[3])},
                                            {"name", other.name},
                                            {"kind", symbol->kind()},
                                            {"file", as_text(r[7])},
                                            {"line", opt_int(r[5]) ? kit::Json(*opt_int(r[5])) : kit::Json(nullptr)},
                                            {"score", rounded}});
  }
  // Orders by the rounded score, highest first; the stable sort leaves ties in row order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  kit::Json similar = kit::Json::array();
  // The limit cuts the list only after scoring and sorting, so the best entries are kept. A limit
  // of zero or less gives an empty list.
  for (size_t i = 0; i < entries.size() && static_cast<int64_t>(i) < limit; ++i) similar.push_back(entries[i].second);
  return kit::Json{{"fqn", fqn}, {"similar", std::move(similar)}};
}

// ---- duplicates --------------------------------------------------------------------------

int64_t RepositoryAnalyses::get_param_count(const std::optional<std::string>& sig) {
  // The result serves as a bucket key. A missing signature, one without parentheses, one whose
  // brackets never close and "()" all count 0 and so share a bucket within their kind.
  if (!sig || sig->empty()) return 0;
  const std::string& s = *sig;
  const size_t open = s.find('(');
  if (open == std::string::npos) return 0;
  int depth = 0;
  size_t close = std::string::npos;
  // Starts at the opening parenthesis itself, so depth rises to 1 first and returns to 0 at its
  // partner. Unlike extract_params, this passes over inner parentheses: in "f(x: (int, int), y)"
  // it stops at the last ")".
  for (size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) {
        close = i;
        break;
      }
    }
  }
  if (close == std::string::npos) return 0;
  const std::string_view params = trim(std::string_view(s).substr(open + 1, close - open - 1));
  if (params.empty()) return 0;
  int64_t count = 1;
  depth = 0;
  // Only commas outside inner brackets separate parameters. Angle brackets count too, so "map<int,
  // int> a, int b" gives 2 rather than 3.
  for (char c : params) {
    if (c == '(' || c == '[' || c == '{' || c == '<') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}' || c == '>') {
      --depth;
    } else if (c == ',' && depth == 0) {
      ++count;
    }
  }
  return count;
}

kit::Json RepositoryAnalyses::find_duplicates(const DuplicateQuery& query) {
  constexpr size_t MAX_SYMBOLS = 10000;
  const std::vector<std::string> kinds = query.kinds.value_or(std::vector<std::string>{"function", "method"});
  const bool by_component = query.component && !query.component->empty();
  std::string sql =
      "SELECT s.id, s.name, s.kind, s.fqn, s.signature, s.start_line, s.end_line, f.path FROM symbols s JOIN files f "
      "ON s.file_id = f.id";
  if (by_component) sql += " JOIN components c ON f.component_id = c.id";
  sql += " WHERE s.kind IN (" + placeholders(kinds.size()) + ") AND f.language IN (" +
         placeholders(SOURCE_LANGUAGES.size()) + ")";
  if (by_component) sql += " AND c.name = ?";
  sql += " AND s.end_line - s.start_line >= ?";
  if (query.source_only) sql += " AND " + sql_test_pathsieve("f", /*exclude=*/true).first;
  // Largest first, so the cap drops the smallest symbols, and the lead of each group is at least
  // as long as the members that join it.
  sql += " ORDER BY (s.end_line - s.start_line) DESC LIMIT ?";
  // Values are bound in the order the placeholders were appended: kinds, languages, the component
  // if given, minimum size, row limit. A new condition needs its value inserted at the matching
  // place.
  Params params(kinds.begin(), kinds.end());
  append_languages(params);
  if (by_component) params.emplace_back(*query.component);
  params.emplace_back(query.min_lines);
  // Asks for one row more than the cap, so that an extra row reveals that symbols were left out
  // without a separate count.
  params.emplace_back(static_cast<int64_t>(MAX_SYMBOLS + 1));

  // An explicit empty list of kinds matches nothing and skips the query; an absent list means
  // functions and methods.
  auto rows = kinds.empty() ? std::vector<ResultRow>{} : db_.fetchall(sql, params);
  const bool overflow = rows.size() > MAX_SYMBOLS;
  if (overflow) rows.resize(MAX_SYMBOLS);
  if (rows.empty()) {
    return kit::Json{{"duplicate_groups", kit::Json::array()},
                     {"total_count", 0},
                     {"truncated", false},
                     {"has_more", false},
                     {"offset", query.offset}};
  }

  struct Record {
    Scored score;
    std::string kind, fqn, path;
  };
  std::vector<Record> records;
  records.reserve(rows.size());
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  // Buckets of (kind, parameter count), in first-seen order.
  std::vector<std::vector<size_t>> buckets;
  std::map<std::pair<std::string, int64_t>, size_t> bucket_of;
  for (const auto& r : rows) {
    const std::optional<std::string> signature = opt_text(r[4]);
    records.push_back({scored(as_int(r[0]), as_text(r[1]), signature.value_or(""), size_of(as_int(r[5]), as_int(r[6]))),
                       as_text(r[2]), as_text(r[3]), as_text(r[7])});
    ids.push_back(records.back().score.id);
    // The proposed index is buckets.size(), which is right only because a new bucket is appended
    // at once when the key was added.
    auto [it, added] = bucket_of.try_emplace({records.back().kind, get_param_count(signature)}, buckets.size());
    if (added) buckets.emplace_back();
    buckets[it->second].push_back(records.size() - 1);
  }
  const EdgeTargets targets(db_, ids);
  const auto member = [&](const Record& r) {
    return kit::Json{
        {"fqn", r.fqn}, {"name", r.score.name}, {"kind", r.kind}, {"file", r.path}, {"lines", r.score.lines}};
  };

  // The average covers the lead's score with each partner, not the scores among partners: partner
  // scores of 0.9 and 0.8 give 0.85 for a group of three.
  struct Group {
    kit::Json members;
    double avg_similarity;
    size_t member_count;
  };
  std::vector<Group> groups;
  // Shared by all buckets, and it makes the grouping greedy: once a name is in a group it neither
  // leads nor joins a later one.
  std::unordered_set<std::string> seen_fqns;
  for (const std::vector<size_t>& bucket : buckets) {
    if (bucket.size() < 2) continue;
    for (size_t i = 0; i < bucket.size(); ++i) {
      const Record& lead = records[bucket[i]];
      if (seen_fqns.count(lead.fqn)) continue;
      kit::Json members = kit::Json::array();
      double sum = 0;
      size_t partners = 0;
      // Candidates are measured against the lead alone. If A matches B and B matches C but A does
      // not match C, the group is A and B, and C remains free to lead or join another.
      for (size_t j = i + 1; j < bucket.size(); ++j) {
        const Record& other = records[bucket[j]];
        if (seen_fqns.count(other.fqn)) continue;
        const std::optional<double> scored_pair =
            pair_score_from(lead.score, other.score, targets, query.similarity_threshold);
        if (!scored_pair || *scored_pair < query.similarity_threshold) continue;
        const double score = *scored_pair;
        // The lead is added with the first partner, so a symbol without a match leaves the array
        // empty and forms no group.
        if (members.empty()) members.push_back(member(lead));
        members.push_back(member(other));
        sum += score;
        ++partners;
        seen_fqns.insert(other.fqn);
      }
      if (partners == 0) continue;
      seen_fqns.insert(lead.fqn);
      // The size is read before the array is moved into the group.
      const size_t count = members.size();
      groups.push_back({std::move(members), kit::round_half_even(sum / static_cast<double>(partners), 2), count});
    }
  }
  // Ranks by the rounded average, then by the larger group; remaining ties keep the order in which
  // the groups were found.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.avg_similarity != b.avg_similarity) return a.avg_similarity > b.avg_similarity;
    return a.member_count > b.member_count;
  });

  const auto total = static_cast<int64_t>(groups.size());
  kit::Json page = kit::Json::array();
  for (int64_t k = std::max<int64_t>(0, query.offset); k < total && k < query.offset + query.limit; ++k) {
    Group& g = groups[static_cast<size_t>(k)];
    page.push_back(kit::Json{
        {"members", std::move(g.members)}, {"avg_similarity", g.avg_similarity}, {"member_count", g.member_count}});
  }
  const auto shown = static_cast<int64_t>(page.size());
  // The totals count groups, not symbols. With 7 groups and a limit of 5, offset 0 shows 5 and
  // reports more; offset 5 shows the last 2 and reports none.
  kit::Json result = kit::Json{{"duplicate_groups", std::move(page)},
                               {"total_count", total},
                               {"truncated", total > query.offset + query.limit},
                               {"has_more", query.offset + shown < total}};
  result["offset"] = query.offset;
  if (overflow) {
    result["hint"] = "Analysis limited to " + std::to_string(MAX_SYMBOLS) +
                     " largest symbols. Use component filter or increase min_lines to narrow scope.";
  }
  return result;
}

// ---- related files -----------------------------------------------------------------------

namespace {

struct NameParts {
  std::string stem, suffix, parent;
};

// Splits at the last slash and the last dot: "src/a.test.ts" gives parent "src", stem "a.test" and
// suffix ".ts". Keeping the inner dot in the stem is what lets the ".test" and ".spec" patterns
// match. A path without a slash has parent ".".
NameParts name_parts(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  NameParts parts;
  parts.parent = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
  const size_t dot = name.rfind('.');
  // A dot that starts the name (".env") is no suffix; a trailing dot is one.
  if (dot == std::string_view::npos || dot == 0) {
    parts.stem = std::string(name);
  } else {
    parts.stem = std::string(name.substr(0, dot));
    parts.suffix = std::string(name.substr(dot));
  }
  return parts;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

kit::Json RepositoryAnalyses::get_related_files(const std::string& path,
                                                const std::optional<std::vector<std::string>>& relationship_types) {
  const std::optional<File> file = store_.get_file_by_path(path);
  if (!file) return kit::Json{{"error", "File not found: " + path}, {"related", kit::Json::array()}};
  // The file's stored path: the argument in its normal form (forward
  // slashes, no "." or ".." steps), as every navigation query reads it.
  const std::string given_path = file->path();
  const NameParts given = name_parts(given_path);
  // An absent list switches on every relationship, while an empty list switches off all of them.
  // The words differ from some labels in the result: "test" also governs "source", and "import"
  // yields "imports".
  const auto on = [&](const char* word) {
    return !relationship_types ||
           std::find(relationship_types->begin(), relationship_types->end(), word) != relationship_types->end();
  };
  const bool test_on = on("test"), import_on = on("import"), config_on = on("config"), companion_on = on("companion");

  const std::string lower_stem = kit::to_lower(given.stem);
  // For the stem "Foo" these include "test_foo", "foo.spec" and "footests". The first match ends
  // the search, so "footests" stands before "footest": a file FooTests then matches exactly at 0.9
  // instead of by containment at 0.7.
  const std::vector<std::string> patterns = {kit::to_lower("test_" + given.stem), kit::to_lower(given.stem + "_test"),
                                             kit::to_lower(given.stem + ".test"), kit::to_lower(given.stem + ".spec"),
                                             kit::to_lower(given.stem + "Tests"), kit::to_lower(given.stem + "Test"),
                                             kit::to_lower(given.stem + "_tests")};
  // Set when the given file itself looks like a test, as "test_foo" gives "foo" and "FooTests"
  // gives "Foo". The match is case-sensitive, and the longer ending "Tests" is tried separately
  // from "Test".
  std::optional<std::string> base_name;
  if (given.stem.starts_with("test_")) {
    base_name = given.stem.substr(5);
  } else if (given.stem.ends_with("Tests")) {
    base_name = given.stem.substr(0, given.stem.size() - 5);
  } else if (given.stem.ends_with("Test")) {
    base_name = given.stem.substr(0, given.stem.size() - 4);
  }
  // Import edges from the given file, counted per target file in one statement.
  std::unordered_set<int64_t> imported;
  if (import_on && file->id()) {
    for (const auto& r :
         db_.fetchall("SELECT t.file_id, COUNT(*) FROM edges e JOIN symbols s ON e.source_id = s.id JOIN symbols t ON "
                      "e.target_id = t.id WHERE s.file_id = ? AND e.kind = 'import' GROUP BY t.file_id",
                      {*file->id()})) {
      if (as_int(r[1]) > 0) imported.insert(as_int(r[0]));
    }
  }
  static const std::vector<std::string_view> CONFIG_EXTENSIONS = {".json", ".yaml", ".yml", ".toml", ".ini", ".config"};

  struct Related {
    std::string path;
    const char* relationship;
    double confidence;
  };
  std::vector<Related> found;
  for (const auto& r : db_.fetchall("SELECT id, path FROM files")) {
    const std::string other_path = as_text(r[1]);
    if (other_path == given_path) continue;
    const NameParts other = name_parts(other_path);
    // Each file ends up with a single label. The checks below run in a fixed order, and whether
    // one tests for an existing label decides if it may replace an earlier result.
    const char* label = nullptr;
    double confidence = 0.0;
    if (test_on) {
      const std::string other_lower = kit::to_lower(other.stem);
      for (const std::string& p : patterns) {
        if (other_lower == p || contains(other_lower, p)) {
          label = "test";
          confidence = other_lower == p ? 0.9 : 0.7;
          break;
        }
      }
      // Runs even after a test pattern matched and then replaces that label with "source".
      if (base_name && other.stem == *base_name) {
        label = "source";
        confidence = 0.9;
      }
    }
    if (import_on && !label && imported.count(as_int(r[0]))) {
      label = "imports";
      confidence = 0.8;
    }
    // This check does not look at the label, so a match here replaces an earlier one together with
    // its confidence. For the stem "app", "app.settings.json" qualifies: its suffix is ".json" and
    // its stem contains "app".
    if (config_on &&
        std::find(CONFIG_EXTENSIONS.begin(), CONFIG_EXTENSIONS.end(), other.suffix) != CONFIG_EXTENSIONS.end() &&
        contains(kit::to_lower(other.stem), lower_stem)) {
      label = "config";
      confidence = 0.7;
    }
    // The last resort for a file without a label: same directory and stem but another suffix, such
    // as parser.hpp beside parser.cpp.
    if (!label && companion_on && other.parent == given.parent && other.stem == given.stem &&
        other.suffix != given.suffix) {
      label = "companion";
      confidence = 0.6;
    }
    if (label) found.push_back({other_path, label, confidence});
  }
  // Sorting comes before the cut to 20 entries, so the weakest relations are dropped first; equal
  // confidences keep the order in which the files were read.
  std::stable_sort(found.begin(), found.end(),
                   [](const Related& a, const Related& b) { return a.confidence > b.confidence; });
  kit::Json related = kit::Json::array();
  for (size_t i = 0; i < found.size() && i < 20; ++i) {
    related.push_back(kit::Json{
        {"path", found[i].path}, {"relationship", found[i].relationship}, {"confidence", found[i].confidence}});
  }
  // Echoes the path as the caller wrote it, while the comparisons above used the stored form.
  return kit::Json{{"path", path}, {"related", std::move(related)}};
}

}  // namespace zn
