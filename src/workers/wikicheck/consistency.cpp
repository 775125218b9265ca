// The model tier of the wiki lint: cross-page contradictions and duplication
// found by one chat call over the page summaries, optionally after a
// decision-model pre-selection of the page pairs that share source files.
#include <algorithm>
#include <cmath>

#include "engines/decision/decision.hpp"
#include "engines/llm/llm.hpp"
#include "kit/beneath.hpp"
#include "kit/regex.hpp"
#include "kit/text.hpp"
#include "workers/pageprompts.hpp"
#include "workers/wikicheck/detail.hpp"
#include "workers/wikicheck/wikicheck.hpp"

namespace zn {

namespace {

// 32 MiB. A larger digests.json is treated like an absent one, so the lint goes on with the
// summaries in the page rows.
constexpr size_t kDigestFileCap = size_t{32} << 20;

// Absent, null, false, zero, or an empty text, list or object.
bool is_empty_value(const kit::Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  // json::empty() is false for every scalar, the empty text included.
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// Gives text as it is and anything else as JSON, so a numeric page id 7 from the model can match
// the known id "7".
std::string as_text(const kit::Json& value) {
  return value.is_string() ? value.get<std::string>() : kit::json_dumps(value, {.ensure_ascii = false});
}

// The digest map of the branch; any reading or parsing failure is no digests.
kit::Json read_digests(const std::filesystem::path& wiki_dir) {
  std::string text;
  try {
    text = kit::read_file_beneath(wiki_dir, "digests.json", kDigestFileCap);
  } catch (const std::system_error&) {
    return kit::Json::object();
  } catch (const kit::FileTooLargeError&) {
    return kit::Json::object();
  }
  if (!kit::is_valid_utf8(text)) return kit::Json::object();
  kit::Json digests;
  try {
    digests = kit::json_loads(text);
  } catch (const kit::JsonError&) {
    return kit::Json::object();
  }
  // Valid JSON of another shape, such as a list, is raised to the caller instead of being taken as
  // no digests.
  if (!digests.is_object()) throw std::invalid_argument("digests.json does not hold a JSON object");
  return digests;
}

// The first JSON object of a model reply: the whole text (without a code
// fence around it), else the span from the first "{" to the brace closing it.
kit::Json reply_json_object(std::string_view reply) {
  static const kit::Regex open_fence = kit::Regex::compile("^```[a-zA-Z]*\\n?");
  static const kit::Regex close_fence = kit::Regex::compile("\\n?```\\s*$");
  std::string text = kit::strip(reply);
  // The opening fence goes with its language word and line break, then the closing one, so a
  // fenced {"a": 1} is left bare for the parser.
  if (kit::starts_with(text, "```")) {
    text = kit::strip(close_fence.sub(open_fence.sub(text, "", 1), "", 1));
  }
  std::optional<kit::Json> parsed;
  try {
    parsed = kit::json_loads(text);
  } catch (const kit::JsonError&) {
    // Used when the text as a whole is not JSON, for instance when prose surrounds the object. In
    // 'Result: {"a": {"b": 1}} done' the depth runs 1, 2, 1, 0, and the span ends at the outer
    // brace. A span that does not parse leaves the result empty, and the throw below reports it.
    const size_t start = text.find('{');
    if (start != std::string::npos) {
      int depth = 0;
      for (size_t i = start; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}' && --depth == 0) {
          try {
            parsed = kit::json_loads(std::string_view(text).substr(start, i - start + 1));
          } catch (const kit::JsonError&) {
          }
          break;
        }
      }
    }
  }
  if (!parsed) throw std::invalid_argument("no JSON object in the reply");
  // A reply that parses as a list ends here; the brace search is not tried on it, even if the list
  // holds an object.
  if (!parsed->is_object()) throw std::invalid_argument("expected a JSON object");
  return *parsed;
}

double round6(double value) { return std::nearbyint(value * 1e6) / 1e6; }

}  // namespace

// Ranks page pairs by how many source files they share and keeps the top _PAIR_MAX. Pages with
// files {x, y, z} and {y, z, w} score 2; pairs sharing nothing are dropped.
std::vector<PagePair> _candidate_pairs(const std::vector<kit::Json>& pages) {
  std::map<std::string, std::set<std::string>> files;
  for (const auto& row : pages) {
    auto& set = files[wikicheck::page_id_of(row)];
    for (auto& path : wikicheck::norm_list(row, "source_files")) set.insert(std::move(path));
  }
  struct Scored {
    size_t count;
    // These point at keys of the files map, which stays unchanged until the ids are copied into
    // the result.
    const std::string* first;
    const std::string* second;
  };
  std::vector<Scored> scored;
  for (auto a = files.begin(); a != files.end(); ++a) {
    // Starting after a visits each pair once, never pairs a page with itself, and puts the smaller
    // id first.
    for (auto b = std::next(a); b != files.end(); ++b) {
      size_t shared = 0;
      for (const auto& path : a->second) shared += b->second.count(path);
      if (shared > 0) scored.push_back({shared, &a->first, &b->first});
    }
  }
  // Ties fall back to the ids, so the cut below picks the same pairs on every run.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& x, const Scored& y) {
    if (x.count != y.count) return x.count > y.count;
    if (*x.first != *y.first) return *x.first < *y.first;
    return *x.second < *y.second;
  });
  std::vector<PagePair> out;
  for (size_t i = 0; i < scored.size() && i < _PAIR_MAX; ++i) out.emplace_back(*scored[i].first, *scored[i].second);
  return out;
}

// Asks the decision model two questions per pair and keeps the pairs that score high on either. An
// empty optional means the model gave no answer, so the caller goes on with all pages; an empty
// list means it answered and flagged nothing, so the caller stops.
std::pair<std::optional<std::vector<PagePair>>, kit::Json> _flag_pairs(
    const DecisionClient& decision_client, const std::vector<std::pair<std::string, std::string>>& summaries,
    const std::vector<PagePair>& pairs) {
  std::map<std::string, std::string> by_id(summaries.begin(), summaries.end());
  std::map<std::string, std::string> state_pages;
  kit::Json questions = kit::Json::object();
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [a, b] = pairs[i];
    for (const auto* id : {&a, &b}) {
      auto it = by_id.find(*id);
      // Keyed by id, so a page that occurs in several pairs is sent once.
      state_pages[*id] = it == by_id.end() ? std::string() : it->second;
    }
    // The index in the key is the pair's position in pairs; the scores are read back below by the
    // same keys, so both loops must build them alike.
    questions["con_" + std::to_string(i)] =
        decision::noul("Pages " + a + " and " + b + " make incompatible claims about the same behaviour.");
    questions["dup_" + std::to_string(i)] = decision::noul(
        "Pages " + a + " and " + b + " cover substantially the same content, so one could be merged into the other.");
  }
  kit::Json state = kit::Json::object();
  state["pages"] = kit::Json::object();
  for (const auto& [id, summary] : state_pages) state["pages"][id] = summary;

  DecisionResult answer;
  try {
    answer = decision_client.decide(state, questions, {.question_version = std::string(_PAIR_QUESTION_VERSION)});
  } catch (const DecisionError& e) {
    wikicheck::logger().warning(std::string("Wiki lint: decision pair pre-selection unavailable: ") + e.what());
    kit::Json failed = kit::Json::object();
    failed["calls"] = 0;
    // The error text is decoded with replacement and cut to 200 characters before it goes into the
    // JSON record.
    failed["error"] = kit::cp_prefix(kit::decode_utf8_replace(e.what()), 200);
    return {std::nullopt, failed};
  }
  std::vector<PagePair> flagged;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // The stronger answer decides: 0.1 for contradiction and 0.8 for duplication give 0.8. A score
    // equal to the threshold is flagged.
    const double p = std::max(answer.noul("con_" + std::to_string(i)), answer.noul("dup_" + std::to_string(i)));
    if (p >= _PAIR_FLAG_MIN) flagged.push_back(pairs[i]);
  }
  kit::Json decisions = kit::Json::object();
  // An answer from the cache made no call, so it counts as 0.
  decisions["calls"] = answer.cached ? 0 : 1;
  decisions["input_tokens"] = answer.input_tokens;
  decisions["cost_usd"] = round6(answer.cost);
  decisions["pairs_scored"] = pairs.size();
  decisions["pairs_flagged"] = flagged.size();
  return {std::move(flagged), std::move(decisions)};
}

// Collects one summary per page, may narrow them to flagged pairs, sends them in one chat call and
// filters the reply into findings. The second result records the decision step and is empty when
// that step did not run.
std::pair<std::vector<LintFinding>, std::optional<kit::Json>> _check_consistency_llm(
    const LLMClient& llm_client, const std::filesystem::path& wiki_dir, const std::vector<kit::Json>& pages,
    const DecisionClient* decision_client) {
  const kit::Json digests = read_digests(wiki_dir);
  std::vector<std::pair<std::string, std::string>> summaries;
  std::map<std::string, std::string> titles;
  for (const auto& row : pages) {
    const std::string id = wikicheck::page_id_of(row);
    kit::Json entry = kit::Json::object();
    if (auto it = digests.find(id); it != digests.end() && !is_empty_value(*it)) {
      if (!it->is_object()) throw std::invalid_argument("digests.json: the digest of " + id + " is not an object");
      entry = *it;
    }
    std::string summary;
    // The digest's summary wins; the page row's own is the fallback when the digest is absent or
    // empty.
    if (auto it = entry.find("summary"); it != entry.end() && !is_empty_value(*it)) {
      summary = as_text(*it);
    } else {
      summary = wikicheck::text_of(row, "summary");
    }
    if (summary.empty()) continue;
    summaries.emplace_back(id, summary);
    titles[id] = wikicheck::text_of(row, "title");
  }
  // Comparing needs two pages, so this returns before any model is called.
  if (summaries.size() < 2) return {{}, std::nullopt};

  std::optional<kit::Json> decisions;
  std::optional<std::set<std::string>> focus_ids;
  std::string hint;
  if (decision_client != nullptr && decision_client->feature_enabled("lint_pairs")) {
    std::set<std::string> summarised;
    for (const auto& [id, summary] : summaries) summarised.insert(id);
    std::vector<PagePair> pairs;
    for (auto& pair : _candidate_pairs(pages)) {
      // A pair is useful only if both pages have a summary to compare.
      if (summarised.count(pair.first) && summarised.count(pair.second)) pairs.push_back(std::move(pair));
    }
    // With no pair to score, focus_ids stays unset and the chat call below still covers all
    // summaries.
    if (pairs.empty()) {
      decisions = kit::Json{{"calls", 0}, {"pairs_scored", 0}, {"pairs_flagged", 0}};
    } else {
      auto [flagged, summary] = _flag_pairs(*decision_client, summaries, pairs);
      decisions = std::move(summary);
      if (flagged.has_value()) {
        // Nothing flagged ends the check here and saves the chat call.
        if (flagged->empty()) return {{}, decisions};
        focus_ids.emplace();
        std::vector<std::string> named;
        for (const auto& [a, b] : *flagged) {
          focus_ids->insert(a);
          focus_ids->insert(b);
          named.push_back(a + " vs " + b);
        }
        hint = "\n\nCANDIDATE PAIRS (score these first): " + kit::join(named, ", ");
      }
    }
  }

  std::vector<std::string> lines;
  for (const auto& [id, summary] : summaries) {
    // Once pairs are flagged, only pages from those pairs are sent.
    if (focus_ids && !focus_ids->count(id)) continue;
    lines.push_back("[" + id + "] " + titles[id] + ": " + summary);
  }
  const std::string block = kit::join(lines, "\n") + hint;
  const LLMResult reply = llm_client.chat(build_lint_messages(block), {.response_json = true});

  kit::Json parsed;
  try {
    parsed = reply_json_object(reply.content);
  } catch (const std::invalid_argument&) {
    // An unusable reply costs the findings but keeps the decision record for the caller.
    wikicheck::logger().warning("Wiki lint: LLM returned non-JSON; skipping consistency findings");
    return {{}, decisions};
  }

  std::set<std::string> known;
  for (const auto& row : pages) known.insert(wikicheck::page_id_of(row));
  std::vector<LintFinding> findings;
  auto items = parsed.find("findings");
  if (items != parsed.end() && items->is_array()) {
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      const std::string kind = kit::to_lower(wikicheck::text_of(item, "kind"));
      std::vector<std::string> ids;
      if (auto listed = item.find("pages"); listed != item.end() && listed->is_array()) {
        for (const auto& page : *listed) {
          std::string id = as_text(page);
          // Ids the model made up are dropped here, and a finding left with fewer than two ids is
          // then rejected below.
          if (known.count(id)) ids.push_back(std::move(id));
        }
      }
      const std::string detail = kit::strip(wikicheck::text_of(item, "detail"));
      if ((kind == "contradiction" || kind == "duplication") && ids.size() >= 2 && !detail.empty()) {
        findings.push_back(_finding("medium", kind, std::move(ids), detail));
      }
    }
  }
  // Contradictions and duplications share a single cap, under the first name.
  return {_cap(std::move(findings), "contradiction"), decisions};
}

}  // namespace zn
