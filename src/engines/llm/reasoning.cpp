// Removal of reasoning blocks from chat answers.
//
// Reasoning models put their deliberation in a <think> block before the
// answer. The answer is what follows the last closing tag (which also covers
// a stray closing tag whose opening tag was lost), or, without a closing tag,
// what precedes the first opening tag (a block cut off). Tags written inside
// Markdown code are answer text and do not count.
//
// Code spans are found by a linear scan equivalent to the dot-all pattern
// "```.*?```|~~~.*?~~~|`[^`\n]*`": at each position the three alternatives
// are tried in that order, the first that matches is a span, and scanning
// goes on after it. A hand-written scan keeps this linear on any text, where
// a backtracking engine could hit its limits on a long answer.
#include <cstring>

#include "engines/llm/llm.hpp"
#include "kit/text.hpp"

namespace zn::llm {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool matches_at(std::string_view content, size_t at, std::string_view tag) {
  if (content.size() - at < tag.size()) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    if (ascii_lower(content[at + i]) != ascii_lower(tag[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> _code_spans(std::string_view content) {
  std::vector<std::pair<size_t, size_t>> spans;
  const size_t n = content.size();
  size_t i = 0;
  while (i < n) {
    const char c = content[i];
    if (c != '`' && c != '~') {
      ++i;
      continue;
    }
    // A fence of three, up to the nearest closing fence of the same kind.
    if (content.compare(i, 3, c == '`' ? "```" : "~~~") == 0) {
      size_t close = content.find(c == '`' ? "```" : "~~~", i + 3);
      if (close != std::string_view::npos) {
        spans.emplace_back(i, close + 3);
        i = close + 3;
        continue;
      }
    }
    // Inline code: one backtick, no backtick or line feed, one backtick.
    if (c == '`') {
      size_t k = i + 1;
      while (k < n && content[k] != '`' && content[k] != '\n') ++k;
      if (k < n && content[k] == '`') {
        spans.emplace_back(i, k + 1);
        i = k + 1;
        continue;
      }
    }
    ++i;
  }
  return spans;
}

std::vector<size_t> _tag_positions(std::string_view content, std::string_view tag) {
  std::vector<size_t> positions;
  if (tag.empty()) return positions;
  const auto spans = _code_spans(content);
  size_t span = 0;
  // The tags begin with '<', which has no case: jump from one to the next.
  const bool caseless_first = ascii_lower(tag[0]) == tag[0] && !(tag[0] >= 'a' && tag[0] <= 'z');
  for (size_t at = 0; at + tag.size() <= content.size(); ++at) {
    if (caseless_first && content[at] != tag[0]) {
      const void* next = std::memchr(content.data() + at, tag[0], content.size() - at);
      if (next == nullptr) break;
      at = static_cast<size_t>(static_cast<const char*>(next) - content.data());
      if (at + tag.size() > content.size()) break;
    }
    if (!matches_at(content, at, tag)) continue;
    while (span < spans.size() && spans[span].second <= at) ++span;
    const bool inside = span < spans.size() && spans[span].first <= at;
    if (!inside) positions.push_back(at);
  }
  return positions;
}

std::string _strip_reasoning(std::string_view content) {
  if (content.empty()) return std::string();
  std::string_view answer = content;
  if (auto closes = _tag_positions(content, _THINK_CLOSE); !closes.empty()) {
    answer = content.substr(closes.back() + _THINK_CLOSE.size());
  } else if (auto opens = _tag_positions(content, _THINK_OPEN); !opens.empty()) {
    answer = content.substr(0, opens.front());
  }
  return kit::strip(answer);
}

}  // namespace zn::llm
