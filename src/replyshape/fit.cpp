// The bound of one tool answer: a result whose text would be larger than the
// answer limit is cut at item boundaries until it fits, and says so.
//
// Why the cut measures the text itself: an answer's cost to an agent is its
// text (indented JSON with ASCII escapes, as both servers send it), and the
// text of one item depends on its depth and escapes; an estimate that was off
// would let an answer through over the limit or cut one that fits. The text
// is written once per round; a round drops, from the end of the largest
// list, the items whose text covers what is over, so a handful of rounds
// suffice.
#include <algorithm>
#include <string>
#include <vector>

#include "kit/text.hpp"
#include "replyshape/replyshape.hpp"
#include "security/names.hpp"

namespace zn {

using kit::Json;

namespace {

// Room kept for the note this cut adds, a rewritten paging hint and the
// next-step hints a caller may add after the cut.
constexpr size_t NOTE_RESERVE = 1024;
// Rounds before the last resort: each either empties a list or meets the
// limit, so only an answer of many lists needs more than a few.
constexpr int MAX_ROUNDS = 32;
// Lists that guide the agent rather than answer it stay whole.
constexpr const char* KEPT_WHOLE = "next_steps";
constexpr const char* CUT_MARK = "\n[... cut at the answer size limit]";
// Shorter texts are not worth a cut (and a cut text stays above it).
constexpr size_t MIN_CUT_TEXT = 256;

size_t text_size(const Json& value) { return kit::json_dumps_indented(value, 2, true).size(); }

size_t newlines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// A list that may lose items, where it sits and how deep.
struct ListSpot {
  Json* list = nullptr;
  std::string path;  // "symbols", "sections[2].citations"
  size_t depth = 0;  // containers around the list's items
  bool top = false;  // a member of the result itself
  size_t size = 0;   // its text, as placed
};

struct TextSpot {
  Json* text = nullptr;
  std::string path;
  size_t size = 0;
};

// The lists with at least one item and the longest text, visited to a fixed
// depth (answers nest a few levels).
void survey(Json& node, const std::string& path, size_t depth, std::vector<ListSpot>& lists, TextSpot& longest) {
  constexpr size_t MAX_DEPTH = 6;
  if (depth > MAX_DEPTH) return;
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it.key() == KEPT_WHOLE) continue;
      survey(it.value(), path.empty() ? it.key() : path + "." + it.key(), depth + 1, lists, longest);
    }
  } else if (node.is_array()) {
    if (!node.empty()) {
      const std::string text = kit::json_dumps_indented(node, 2, true);
      lists.push_back({&node, path, depth, depth == 1, text.size() + newlines(text) * depth * 2});
    }
    for (size_t i = 0; i < node.size(); ++i) {
      survey(node[i], path + "[" + std::to_string(i) + "]", depth + 1, lists, longest);
    }
  } else if (node.is_string() && node.get_ref<const std::string&>().size() > std::max(longest.size, MIN_CUT_TEXT)) {
    longest = {&node, path, node.get_ref<const std::string&>().size()};
  }
}

// Drops items from the end of the list until their text covers `excess`;
// returns how many stay.
size_t drop_tail(ListSpot& spot, size_t excess) {
  Json& list = *spot.list;
  const size_t pad = (spot.depth + 1) * 2;
  size_t freed = 0;
  size_t keep = list.size();
  while (keep > 0 && freed < excess) {
    const std::string text = kit::json_dumps_indented(list[keep - 1], 2, true);
    freed += text.size() + newlines(text) * pad + pad + 2;
    --keep;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(keep), list.end());
  return keep;
}

// Cuts the text at a line break (or a character boundary) so that about
// `excess` characters of its escaped form go.
void cut_text(TextSpot& spot, size_t excess) {
  std::string& text = spot.text->get_ref<std::string&>();
  const size_t escaped = kit::json_dumps(*spot.text).size();
  // Escapes make the written text longer than the raw one: scale the cut.
  const double ratio = escaped > 0 ? static_cast<double>(text.size()) / static_cast<double>(escaped) : 1.0;
  const auto drop = static_cast<size_t>(static_cast<double>(excess + std::string(CUT_MARK).size()) * ratio) + 1;
  size_t keep = drop >= text.size() ? 0 : text.size() - drop;
  const size_t line = keep > 0 ? text.rfind('\n', keep) : std::string::npos;
  if (line != std::string::npos && line > keep / 2) keep = line;
  // The answer is redacted before it is fitted: a marker goes whole or not at all.
  std::string kept = cut_redacted(text, kit::cp_len(std::string_view(text).substr(0, keep)));
  text = kept + CUT_MARK;
}

struct Cut {
  std::string path;
  size_t before = 0;
  size_t kept = 0;
};

std::string describe(const std::vector<Cut>& cuts, bool texts_cut) {
  std::vector<std::string> parts;
  for (const Cut& cut : cuts) {
    parts.push_back("'" + cut.path + "' keeps " + std::to_string(cut.kept) + " of " + std::to_string(cut.before) +
                    " items");
  }
  if (texts_cut) parts.emplace_back("a long text was cut at a line");
  return kit::join(parts, ", ");
}

}  // namespace

std::string answer_text(Json& result, size_t max_chars) {
  std::string text = kit::json_dumps_indented(result, 2, true);
  if (text.size() <= max_chars || !fit_answer(result, max_chars)) return text;
  return kit::json_dumps_indented(result, 2, true);
}

bool is_error_result(const Json& result) {
  if (!result.is_object()) return false;
  auto it = result.find("error");
  if (it == result.end() || it->is_null()) return false;
  return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

bool fit_answer(Json& result, size_t max_chars) {
  if (!result.is_object()) return false;
  size_t total = text_size(result);
  if (total <= max_chars) return false;
  const size_t target = max_chars > 2 * NOTE_RESERVE ? max_chars - NOTE_RESERVE : max_chars / 2;

  std::vector<Cut> cuts;
  bool texts_cut = false;
  bool paged = false;
  size_t top_kept = 0;
  for (int round = 0; round < MAX_ROUNDS && total > target; ++round) {
    std::vector<ListSpot> lists;
    TextSpot longest;
    survey(result, "", 0, lists, longest);
    const size_t excess = total - target;
    // The largest list of several items goes first, unless one text
    // outweighs it; a list of one item comes last, since that item usually
    // holds what is worth cutting.
    ListSpot* many = nullptr;
    ListSpot* single = nullptr;
    for (ListSpot& spot : lists) {
      ListSpot*& slot = spot.list->size() >= 2 ? many : single;
      if (!slot || spot.size > slot->size) slot = &spot;
    }
    ListSpot* best = many && !(longest.text && longest.size > many->size) ? many : nullptr;
    if (!best && !longest.text) best = single;
    if (!best && longest.text) {
      cut_text(longest, excess);
      texts_cut = true;
    } else if (best) {
      ListSpot& spot = *best;
      const size_t before = spot.list->size();
      const size_t kept = drop_tail(spot, excess);
      auto known = std::find_if(cuts.begin(), cuts.end(), [&](const Cut& c) { return c.path == spot.path; });
      if (known == cuts.end()) {
        cuts.push_back({spot.path, before, kept});
      } else {
        known->kept = kept;
      }
      if (spot.top && result.contains("has_more") && result.contains("offset")) {
        paged = true;
        top_kept = kept;
      }
    } else {
      break;
    }
    total = text_size(result);
  }

  if (total > target) {
    // Nothing left to cut at an item boundary (an object of very many
    // members): the answer says what it would have been instead.
    result = Json{{"error", "The answer was too large to send (" + std::to_string(total) +
                                " characters over a limit of " + std::to_string(max_chars) +
                                "). Narrow the request: a filter, a more specific query or a smaller limit."}};
  }
  if (paged && result.contains("has_more")) {
    result["truncated"] = true;
    result["has_more"] = true;
    add_pagination_hint(result, static_cast<int64_t>(top_kept));
  }
  result["answer_truncated"] = true;
  result["answer_note"] =
      "Answer cut to stay within the answer size limit (" + std::to_string(max_chars / ANSWER_CHARS_PER_TOKEN) +
      " tokens): " + (cuts.empty() && !texts_cut ? std::string("its content was dropped") : describe(cuts, texts_cut)) +
      ". Narrow the request (a filter, a more specific query, a smaller limit)" +
      (paged ? " or page on with offset." : ", or page with offset/limit where the tool offers them.");
  return true;
}

}  // namespace zn
