// Page prose clean-up: gap markers from hedges, needs, marker stripping,
// hedge scrubbing, blank-run collapsing and empty-section pruning; and the
// page body's assembly (chat reply sanitising, the structural body, the page
// layout).

#include <algorithm>
#include <limits>

#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "workers/wikiwright/synth.hpp"

namespace zn {

namespace {

using kit::Regex;

// Like the other patterns here, compiled on first use and then shared; C++ makes the
// initialisation of a local static thread-safe.
const Regex& backticked() {
  static const Regex re = Regex::compile("`([^`]+)`");
  return re;
}
// The lookbehind consumes only the white space, so the punctuation stays with its sentence: "Loads
// keys. Then stops." gives "Loads keys." and "Then stops.". Joining the parts with one space
// restores the line, apart from wider gaps.
const Regex& sentence_break() {
  static const Regex re = Regex::compile(R"((?<=[.!?])\s+)");
  return re;
}
const Regex& blank_run() {
  static const Regex re = Regex::compile("[ \t]{2,}");
  return re;
}
// Matches a "#" with nothing but white space after it, as is left when a marker was the whole
// comment.
const Regex& trailing_comment() {
  static const Regex re = Regex::compile(R"(\s*#\s*$)");
  return re;
}

bool is_fence(std::string_view line) { return _FENCE_RE().match(line).has_value(); }
bool is_table_row(std::string_view line) { return kit::starts_with(kit::lstrip(line), "|"); }
bool has_text(std::string_view line) { return !kit::strip(line).empty(); }
// Turns a match's byte offset into a count of characters, so that a multi-byte character such as a
// dash counts as one when distances are compared.
size_t cp_offset(std::string_view text, size_t byte_offset) { return kit::cp_len(text.substr(0, byte_offset)); }

bool flagged(std::string_view text) {
  return _HEDGE_RE().search(text).has_value() || _PLACEHOLDER_REF_RE().search(text).has_value();
}

}  // namespace

// ---- patterns -------------------------------------------------------------------------

const kit::Regex& _HEDGE_RE() {
  // Phrases in which a page admits that its input lacked something, such as "is not shown in the
  // provided context". The bounded gaps that exclude full stops and newlines keep most
  // alternatives from joining words of separate sentences. Blanks are matched by \s, so a search
  // over a whole page also finds a phrase wrapped between words, which the line-by-line functions
  // below do not see.
  static const Regex re = Regex::compile(
      R"(\bnot\s+(?:[a-z]+\s+){0,3}in\s+(?:the\s+)?(?:provided\s+|given\s+|supplied\s+)?context\b)"
      R"(|could not be (?:determined|inferred|established|enumerated|found|derived)\b[^.\n]{0,30}\bcontext\b)"
      R"(|no (?:symbols|details|information|data|signatures)\b[^.\n]{0,40}\bcontext\b)"
      R"(|(?:provided|given|supplied)\s+(?:context|snippets?)\s+(?:does|do|did)\s+not\s+\w+)"
      R"(|\bnot\s+(?:[a-z]+\s+){0,3}in\s+(?:the\s+)?(?:provided|given|supplied)\s+snippets?\b)"
      R"(|(?:does|do|did|is|are|was|were)\s+not\s+[^.\n]{0,60}?\b(?:in|by)\s+(?:the\s+)?(?:provided|given|supplied)\s+(?:context|snippets?)\b)"
      R"(|\bno\b[^.\n]{0,40}\b(?:in|by)\s+(?:the\s+)?(?:provided|given|supplied)\s+context\b)"
      R"(|\bsignal(?:l?ed|s)?\s+as\s+(?:a\s+)?gaps?\b)",
      kit::kIgnoreCase);
  return re;
}

const kit::Regex& _PLACEHOLDER_REF_RE() {
  // Prose that points at a placeholder, such as "see the placeholder" or "placeholders below",
  // would refer to nothing once markers are stripped.
  static const Regex re =
      Regex::compile(R"(\bplaceholders?\s+(?:below|above)\b|\bsee\s+(?:the\s+)?placeholder\b)", kit::kIgnoreCase);
  return re;
}

const kit::Regex& _TARGET_FILE_RE() {
  // Group 1 is the whole path. The closing word boundary makes "app.tsx" match as tsx instead of
  // stopping at ts, and the opening one drops a leading "./".
  static const Regex re = Regex::compile(
      R"(\b([\w./-]+\.(?:py|md|json|ya?ml|toml|ini|cfg|js|ts|tsx|jsx|go|rs|java|rb|php))\b)", kit::kIgnoreCase);
  return re;
}

const kit::Regex& _NEED_RE() {
  // A target lies on one line and contains no ">". The lazy group leaves the blanks before the
  // closing ">>" outside the target.
  static const Regex re = Regex::compile(R"(<<NEED:\s*([^>\n]+?)\s*>>)");
  return re;
}

const kit::Regex& _FENCE_RE() {
  // Opening and closing fences match alike, so each caller walks the lines in order and flips an
  // in_fence flag. Any indentation is accepted, which covers fences inside list items.
  static const Regex re = Regex::compile(R"(^\s*(?:```|~~~))");
  return re;
}

const kit::Regex& _IDENT_RE() {
  // The closing backtick must follow the name directly and the name has at least three characters,
  // so `id`, `run()` and `a::b` are no candidates for the claim check.
  static const Regex re = Regex::compile("`([A-Za-z_][A-Za-z0-9_.]{2,})`");
  return re;
}

// ---- gaps and hedges ------------------------------------------------------------------

std::optional<std::string> _hedge_target(std::string_view text, std::optional<size_t> near) {
  // Backticked tokens take precedence over bare file names. `near` is a character offset, not a
  // byte offset; without it the first token wins.
  const std::vector<kit::RegexMatch> tokens = backticked().find_all(text);
  if (!tokens.empty()) {
    const kit::RegexMatch* best = &tokens.front();
    if (near) {
      // The token nearest the hedge phrase names what is missing; a tie goes
      // to the earlier token.
      size_t best_distance = std::numeric_limits<size_t>::max();
      for (const kit::RegexMatch& token : tokens) {
        const size_t at = cp_offset(text, token.start());
        // The offsets are unsigned, so the smaller is subtracted from the larger. In "`a.py` loads
        // keys; `Cache` is not shown in the provided context" the hedge starts at 27 and the
        // tokens at 0 and 19, so the distances are 27 and 8 and `Cache` is the target.
        const size_t distance = at > *near ? at - *near : *near - at;
        if (distance < best_distance) {
          best_distance = distance;
          best = &token;
        }
      }
    }
    // A token of blanks becomes an empty string here, which is why callers test for empty as well
    // as for no value.
    return kit::strip(best->group(1));
  }
  if (std::optional<kit::RegexMatch> file = _TARGET_FILE_RE().search(text)) return file->group(1);
  return std::nullopt;
}

std::string _hedge_to_marker(std::string_view markdown) {
  std::vector<std::string> out;
  bool in_fence = false;
  for (std::string& line : kit::splitlines(markdown)) {
    if (is_fence(line)) {
      in_fence = !in_fence;
      out.push_back(std::move(line));
      continue;
    }
    // Code is left alone, and so is a line that already carries a marker, so a second run does not
    // rewrite the first one's result.
    if (in_fence || line.find("<<NEED:") != std::string::npos || !_HEDGE_RE().search(line)) {
      out.push_back(std::move(line));
      continue;
    }
    if (is_table_row(line)) {
      // Taken from the whole row before any cell changes, for a hedged cell that names nothing
      // itself: "| `Cache` | not in the provided context |" becomes "| `Cache` | <<NEED: Cache>>
      // |".
      const std::optional<std::string> row_target = _hedge_target(line);
      std::vector<std::string> cells = kit::split(line, "|");
      for (std::string& cell : cells) {
        const std::optional<kit::RegexMatch> hedge = _HEDGE_RE().search(cell);
        if (!hedge) continue;
        // Text and offset are both relative to the cell, so a token of the same cell wins over the
        // row's first one.
        std::optional<std::string> target = _hedge_target(cell, cp_offset(cell, hedge->start()));
        if (!target || target->empty()) target = row_target;
        if (target && !target->empty()) cell = " <<NEED: " + *target + ">> ";
      }
      out.push_back(kit::join(cells, "|"));
      continue;
    }
    std::vector<std::string> sentences = sentence_break().split(line);
    for (std::string& sentence : sentences) {
      const std::optional<kit::RegexMatch> hedge = _HEDGE_RE().search(sentence);
      if (!hedge) continue;
      const std::optional<std::string> target = _hedge_target(sentence, cp_offset(sentence, hedge->start()));
      // The marker replaces the whole sentence. A hedge that names no target stays as written,
      // since a marker would have nothing to ask for; _scrub_hedges removes such sentences.
      if (target && !target->empty()) sentence = "<<NEED: " + *target + ">>";
    }
    out.push_back(kit::join(sentences, " "));
  }
  return kit::join(out, "\n");
}

std::vector<std::string> _parse_needs(std::string_view markdown) {
  std::vector<std::string> needs;
  for (const kit::RegexMatch& marker : _NEED_RE().find_all(markdown)) {
    std::string target = kit::strip(marker.group(1));
    // Keeps the order of first appearance and drops exact repeats; targets that differ only in
    // case stay separate.
    if (std::find(needs.begin(), needs.end(), target) == needs.end()) needs.push_back(std::move(target));
  }
  return needs;
}

std::string _strip_markers(std::string_view markdown) {
  std::vector<std::string> out;
  bool in_fence = false;
  // What replaces a marker depends on where it stands: code loses the marker and a comment left
  // empty by it, but keeps its inner spacing; table rows and prose are handled below.
  for (std::string& line : kit::splitlines(markdown)) {
    if (is_fence(line)) {
      in_fence = !in_fence;
    } else if (line.find("<<NEED:") == std::string::npos) {
      // verbatim
    } else if (in_fence) {
      // A comment that held only the marker goes with it; the code stays.
      line = kit::rstrip(trailing_comment().sub(_NEED_RE().sub(line, ""), ""));
    } else if (is_table_row(line)) {
      // A dash rather than nothing, so the cell visibly has no value and the row keeps its
      // columns.
      line = _NEED_RE().sub(line, "\u2014");
    } else {
      // Removing a marker from the middle of a sentence leaves two spaces: "Uses <<NEED: X>> here"
      // becomes "Uses  here" and then "Uses here".
      line = kit::rstrip(blank_run().sub(_NEED_RE().sub(line, ""), " "));
    }
    out.push_back(std::move(line));
  }
  return kit::join(out, "\n");
}

std::string _scrub_hedges(std::string_view markdown) {
  std::vector<std::string> out;
  bool in_fence = false;
  for (std::string& line : kit::splitlines(markdown)) {
    if (is_fence(line)) {
      in_fence = !in_fence;
    } else if (in_fence || !flagged(line)) {
      // verbatim
    } else if (is_table_row(line)) {
      line = _PLACEHOLDER_REF_RE().sub(line, "");
      // In a table only the phrase is replaced, because dropping the whole sentence could take
      // cell borders with it.
      line = _HEDGE_RE().sub(line, "\u2014");
      line = kit::rstrip(blank_run().sub(line, " "));
    } else {
      std::vector<std::string> kept;
      for (std::string& sentence : sentence_break().split(line)) {
        // In prose the whole sentence goes, as cutting out just the phrase would leave a fragment.
        // "Loads keys. The limit is not in the provided context." becomes "Loads keys."; a line
        // with nothing else becomes blank.
        if (!flagged(sentence)) kept.push_back(std::move(sentence));
      }
      line = kit::rstrip(blank_run().sub(kit::join(kept, " "), " "));
    }
    out.push_back(std::move(line));
  }
  // Lines emptied above can lie next to blank ones, so runs are collapsed last. The result ends in
  // exactly one newline, and a text that was scrubbed away completely gives just "\n".
  return kit::strip(_collapse_blank_runs(kit::join(out, "\n"))) + "\n";
}

std::string _collapse_blank_runs(std::string_view text) {
  std::vector<std::string> out;
  bool in_fence = false, prev_blank = false;
  for (std::string& line : kit::split(text, "\n")) {
    if (is_fence(line)) {
      in_fence = !in_fence;
      // The fence line ends the run, so a blank line right after a closing fence is kept.
      prev_blank = false;
      out.push_back(std::move(line));
    } else if (!in_fence && !has_text(line)) {
      // The first line of a run is stored as an empty line, even if it held spaces; blank lines
      // inside a fence take the last branch and stay as they are.
      if (!prev_blank) out.emplace_back();
      prev_blank = true;
    } else {
      prev_blank = false;
      out.push_back(std::move(line));
    }
  }
  return kit::join(out, "\n");
}

// ---- sections -------------------------------------------------------------------------

std::string _drop_empty_sections(std::string_view markdown) {
  // Only level two and deeper, so the page's "# " title is not a section that could be removed.
  static const Regex heading = Regex::compile(R"(^#{2,}\s+\S)");
  std::vector<std::string> lines = kit::splitlines(markdown);
  struct Entry {
    size_t line;
    size_t level;
  };
  // One section at most per pass: removing a child can empty its parent,
  // which the next pass's fresh scan then sees.
  for (bool removed = true; removed;) {
    removed = false;
    std::vector<Entry> entries;
    bool in_fence = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (is_fence(lines[i])) {
        in_fence = !in_fence;
      } else if (!in_fence && heading.match(lines[i])) {
        // The index of the first character that is not "#" equals the number of "#", which is the
        // heading's level.
        entries.push_back({i, lines[i].find_first_not_of('#')});
      }
    }
    for (size_t k = 0; k < entries.size() && !removed; ++k) {
      const bool has_next = k + 1 < entries.size();
      // A section's own text ends at the next heading of whatever level; deeper sections are
      // judged separately.
      const size_t end = has_next ? entries[k + 1].line : lines.size();
      // A fence line counts as text, so a section that holds only a code block stays.
      const bool body =
          std::any_of(lines.begin() + static_cast<long>(entries[k].line) + 1, lines.begin() + static_cast<long>(end),
                      [](const std::string& l) { return has_text(l); });
      // Looking at the next heading is enough: if it is not deeper, this section has no child. For
      // "## A", "### B", "## C" with text only under C, the first pass removes B, the second
      // removes A, and the third finds nothing and ends the loop.
      const bool child = has_next && entries[k + 1].level > entries[k].level;
      if (!body && !child) {
        // The erase makes the line numbers in `entries` stale, so the loop stops here and the next
        // pass scans again.
        lines.erase(lines.begin() + static_cast<long>(entries[k].line), lines.begin() + static_cast<long>(end));
        removed = true;
      }
    }
  }
  return kit::strip(_collapse_blank_runs(kit::join(lines, "\n"))) + "\n";
}

// ---- page build rules -----------------------------------------------------------------

std::string _page_aspect(const PagePlan& plan) { return plan.level == "project" ? plan.page_id : plan.level; }

std::optional<std::vector<WikiDiagram>> _coerce_cached_diagrams(const kit::Json* raw) {
  // No value means there is no usable cache, while an empty array is a valid result of no
  // diagrams; callers can tell the two apart.
  if (!raw || !raw->is_array()) return std::nullopt;
  std::vector<WikiDiagram> out;
  for (const kit::Json& entry : *raw) {
    // Each entry must be a pair of heading and diagram text. One malformed entry rejects the whole
    // list, so a partial set is not returned.
    if (!entry.is_array() || entry.size() != 2) return std::nullopt;
    out.emplace_back(kit::text_form(entry[0]), kit::text_form(entry[1]));
  }
  return out;
}

// ---- body assembly --------------------------------------------------------------------

namespace {

// Fenced blocks a Markdown viewer draws as Mermaid that the plain pattern
// above misses: tilde fences, longer fences, a blank before the info word or
// the word in capitals. Every model-drawn diagram is ungrounded; an unclosed
// one runs to the end of the text.
std::string _drop_mermaid_fences(std::string_view text) {
  // Group 1 takes the complete run of fence characters and group 2 the info word. Four or more
  // leading spaces do not open a fence, as in Markdown.
  static const Regex open = Regex::compile(R"(^ {0,3}(`{3,}|~{3,})[ \t]*([^\s`]*))");
  std::vector<std::string> lines = kit::split(text, "\n");
  std::vector<std::string> kept;
  std::string closing;  // the open diagram fence's marker, or ""
  for (std::string& line : lines) {
    if (!closing.empty()) {
      const std::string trimmed = kit::strip(line);
      // A closing line consists only of the opening character, at least as many of them, indented
      // by three spaces at most. A block opened with four tildes is therefore not ended by three.
      if (trimmed.size() >= closing.size() && trimmed.find_first_not_of(closing[0]) == std::string::npos &&
          line.find_first_not_of(' ') <= 3)
        closing.clear();
      continue;
    }
    if (std::optional<kit::RegexMatch> fence = open.match(line); fence && kit::to_lower(fence->group(2)) == "mermaid") {
      // Keeping the whole marker records both the character and the least length that closes the
      // block; the opening, inner and closing lines are all dropped.
      closing = fence->group(1);
      continue;
    }
    kept.push_back(std::move(line));
  }
  return kit::join(kept, "\n");
}

}  // namespace

// Must be given the body before _assemble adds the engine's diagrams, since it would remove those
// as well. Images with a relative path stay, because the pattern requires http or https.
std::string WikiGenerator::_sanitize_body(std::string_view body) {
  // Only the engine's own diagrams are grounded: remote images, model-drawn
  // Mermaid blocks and links to online diagram renderers go.
  static const Regex remote_image = Regex::compile(R"(!\[[^\]]*\]\(\s*https?://[^)]*\))");
  static const Regex mermaid_block = Regex::compile(R"(```mermaid\b.*?```)", kit::kDotAll);
  static const Regex renderer_link = Regex::compile(R"(https?://(?:www\.)?(?:mermaid\.live|kroki\.\S+)\S*)");
  static const Regex newline_run = Regex::compile(R"(\n{3,})");
  std::string text = remote_image.sub(body, "");
  text = mermaid_block.sub(text, "");
  text = renderer_link.sub(text, "");
  text = _drop_mermaid_fences(text);
  // Runs after the removals, which can leave several blank lines where a block stood.
  text = newline_run.sub(text, "\n\n");
  return kit::strip(text);
}

// Builds the body from the plan alone. The grounding text is not copied into it; whether it is
// empty only decides if the "Details" note appears.
std::string WikiGenerator::_structural_body(const PagePlan& plan, std::string_view grounding) {
  std::vector<std::string> parts{plan.description, ""};
  if (!plan.symbols.empty()) {
    parts.emplace_back("## Key Symbols\n");
    // At most 30 symbols are listed, in the plan's order. Their backticks make those shaped like
    // identifiers candidates for the claim check.
    for (size_t i = 0; i < plan.symbols.size() && i < 30; ++i) parts.push_back("- `" + plan.symbols[i] + "`");
    parts.emplace_back("");
  }
  if (!grounding.empty()) {
    parts.emplace_back("## Details\n");
    parts.emplace_back(
        "_Auto-generated structural summary (no LLM configured). Configure `generation` + `ZELTO_LLM_API_KEY` for "
        "full prose._\n");
  }
  return kit::join(parts, "\n");
}

std::string WikiGenerator::_assemble(const PagePlan& plan, std::string_view body,
                                     const std::vector<WikiDiagram>& diagrams) {
  std::vector<std::string> parts{"# " + plan.title, ""};
  if (!plan.description.empty()) {
    parts.push_back("> " + plan.description);
    parts.emplace_back("");
  }
  parts.push_back(kit::strip(body));
  for (const auto& [heading, mermaid] : diagrams) {
    // Together with the joining newlines this gives a blank line before and after the heading,
    // which keeps it apart from the body and the fence.
    parts.push_back("\n## " + heading + "\n");
    parts.push_back("```mermaid\n" + mermaid + "\n```");
  }
  // The outer strip and the added newline make the page end in exactly one newline, with or
  // without diagrams.
  return kit::strip(kit::join(parts, "\n")) + "\n";
}

}  // namespace zn
