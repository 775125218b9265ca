// Model-drawn sequence diagrams: which pages ask for one, the single chat
// call, extraction from the reply, the grounding check, and the statement
// allow-list that keeps a model's text from carrying directives, links or
// HTML into a page.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "engines/llm/llm.hpp"
#include "kit/digest.hpp"
#include "kit/log.hpp"
#include "kit/regex.hpp"
#include "kit/text.hpp"
#include "workers/pageprompts.hpp"
#include "workers/wikiwright/graph.hpp"

namespace zn {

namespace {

log::Logger& wikiwright_graph_sequence_log() { return log::get_logger("zelto_norvak.workers.wikigraph"); }

const kit::Regex& _fence_re() {
  static const kit::Regex re = kit::Regex::compile("```mermaid\\s*(.*?)```", kit::kDotAll);
  return re;
}
const kit::Regex& _message_re() {
  static const kit::Regex re = kit::Regex::compile("([A-Za-z0-9_]+)\\s*-+>>?\\s*([A-Za-z0-9_]+)");
  return re;
}
const kit::Regex& _participant_re() {
  static const kit::Regex re = kit::Regex::compile("participant\\s+([A-Za-z0-9_]+)");
  return re;
}

// A reply wrapped in one code fence, unwrapped: a leading fence line (three
// backticks and an optional language word) and a trailing fence go.
std::string strip_sequence_fences(std::string_view text) {
  static const kit::Regex leading = kit::Regex::compile("^```[a-zA-Z]*\\n?");
  static const kit::Regex trailing = kit::Regex::compile("\\n?```\\s*$");
  const std::string once = leading.sub(text, "", 1);
  return kit::strip(trailing.sub(once, "", 1));
}

// ---- the allow-list ----
// Names are the grounding check's own ([A-Za-z0-9_]+); text may hold neither
// markup (<, >, &), entity codes (#...;), statement separators (;), nor
// braces or backticks (configuration and markdown strings).
constexpr std::string_view kId = "[A-Za-z0-9_]+";
constexpr std::string_view kText = "[^<>&#;{}`\\x00-\\x1f\\x7f]*";

// The statement forms, in the order they are tried; the index names the form.
enum Statement : size_t { kAutonumber, kParticipant, kMessage, kNote, kActivation, kBlock, kEnd, kRect };

const std::vector<kit::Regex>& _allowed_statements() {
  static const std::vector<kit::Regex> statements = [] {
    const std::string id(kId);
    const std::string text(kText);
    const std::vector<std::string> patterns{
        "autonumber",
        "(?:participant|actor)\\s+(" + id + ")(?:\\s+as\\s+" + text + ")?",
        "(" + id + ")\\s*(?:-->>|->>|-->|->|--x|-x|--\\)|-\\))\\s*([+-]?)(" + id + ")\\s*:" + text,
        "[Nn]ote\\s+(?:left of|right of|over)\\s+(" + id + ")(?:\\s*,\\s*(" + id + "))?\\s*:" + text,
        "(activate|deactivate)\\s+(" + id + ")",
        "(loop|alt|else|opt|par|and|critical|option|break)(?:\\s+" + text + ")?",
        "end",
        "rect\\s+rgba?\\(\\s*[0-9.]+(?:\\s*,\\s*[0-9.]+){2,3}\\s*\\)",
    };
    std::vector<kit::Regex> out;
    for (const std::string& pattern : patterns) out.push_back(kit::Regex::compile(pattern));
    return out;
  }();
  return statements;
}

// Names Mermaid reads as interaction or link statements whatever follows, and
// its statement keywords, which its parser never takes as a participant
// (either case).
bool _reserved_name(const std::string& name) {
  static const std::set<std::string, std::less<>> reserved{
      "activate", "actor", "alt",         "and",        "autonumber", "box",     "break",   "call",
      "callback", "click", "create",      "critical",   "deactivate", "destroy", "details", "else",
      "end",      "href",  "link",        "links",      "loop",       "note",    "opt",     "option",
      "over",     "par",   "participant", "properties", "rect"};
  return reserved.contains(kit::ascii_lower(name));
}

}  // namespace

const std::set<std::string, std::less<>>& WikiGraph::_GENERIC_ACTORS() {
  static const std::set<std::string, std::less<>> actors{
      "actor", "api",     "cache", "callee", "caller",    "client", "database", "db",     "external", "filesystem",
      "git",   "handler", "llm",   "queue",  "scheduler", "server", "service",  "system", "user",     "worker"};
  return actors;
}

bool WikiGraph::_should_add_sequence(const PagePlan& plan) {
  if (plan.level == "project" && plan.page_id == "architecture") return true;
  if (plan.level == "flow") return true;
  return plan.level == "module" && plan.importance == "high";
}

bool WikiGraph::wants_sequence(const PagePlan& plan) const {
  return settings_.diagrams && settings_.sequence_diagrams && llm_client_ != nullptr && _should_add_sequence(plan);
}

std::optional<SequenceResult> WikiGraph::_sequence_diagram(const PagePlan& plan, const std::string& grounding) {
  if (!llm_client_) return std::nullopt;
  try {
    const kit::Json messages = sources_.sequence_messages
                                   ? sources_.sequence_messages(plan.title, plan.description, grounding)
                                   : build_sequence_diagram_messages(plan.title, plan.description, grounding);
    const LLMResult result = llm_client_->chat(messages, {.max_tokens = settings_.max_output_tokens});
    const std::optional<std::string> diagram = _extract_mermaid_sequence(result.content);
    if (!diagram || diagram->empty() || !_validate_sequence(*diagram, grounding)) return std::nullopt;
    if (!_mermaid_sequence_allowed(*diagram)) {
      wikiwright_graph_sequence_log().debug(
          fmt::format("Sequence diagram for '{}' dropped: a statement outside the allowed forms", plan.page_id));
      return std::nullopt;
    }
    return SequenceResult{*diagram, result.prompt_tokens, result.completion_tokens};
  } catch (const std::exception& error) {
    wikiwright_graph_sequence_log().warning(fmt::format("Sequence diagram for '{}' failed: {}", plan.page_id, error.what()));
    return std::nullopt;
  }
}

std::optional<std::string> WikiGraph::_extract_mermaid_sequence(const std::optional<std::string>& text) {
  const std::string trimmed = kit::strip(text.value_or(std::string()));
  std::string candidate;
  if (const std::optional<kit::RegexMatch> fenced = _fence_re().search(trimmed)) {
    candidate = kit::strip(fenced->group(1));
  } else if (kit::starts_with(trimmed, "```")) {
    candidate = strip_sequence_fences(trimmed);
  } else {
    candidate = trimmed;
  }
  if (!kit::starts_with(candidate, "sequenceDiagram")) return std::nullopt;
  return candidate;
}

bool WikiGraph::_validate_sequence(const std::string& text, const std::string& grounding) {
  if (text.find("sequenceDiagram") == std::string::npos) return false;
  const std::vector<kit::RegexMatch> messages = _message_re().find_all(text);
  if (messages.size() < 3) return false;
  std::set<std::string> participants;
  for (const kit::RegexMatch& match : _participant_re().find_all(text)) participants.insert(match.group(1));
  for (const kit::RegexMatch& match : messages) {
    participants.insert(match.group(1));
    participants.insert(match.group(2));
  }
  const std::string haystack = kit::to_lower(grounding);
  size_t known = 0;
  for (const std::string& participant : participants) {
    const std::string name = kit::to_lower(participant);
    if (_GENERIC_ACTORS().contains(name) || haystack.find(name) != std::string::npos) ++known;
  }
  // Three fifths, the fraction dropped, and never fewer than one.
  const size_t needed = std::max<size_t>(1, participants.size() * 3 / 5);
  return known >= needed;
}

bool _mermaid_sequence_allowed(std::string_view text) {
  if (text.size() > MAX_MODEL_DIAGRAM_BYTES || !kit::is_valid_utf8(text)) return false;
  // Directives ("%%{init}%%") and comments alike: neither belongs in a page.
  if (text.find("%%") != std::string_view::npos) return false;
  size_t count = 0;
  bool header = false;
  std::vector<std::string> blocks;     // open blocks, innermost last
  std::map<std::string, long> active;  // participant -> activation depth
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = kit::strip(text.substr(start, end - start));
    start = end + 1;
    if (++count > MAX_MODEL_DIAGRAM_LINES) return false;
    if (line.empty()) continue;
    if (!header) {
      if (line != "sequenceDiagram") return false;
      header = true;
      continue;
    }
    const std::vector<kit::Regex>& statements = _allowed_statements();
    std::optional<kit::RegexMatch> match;
    size_t form = 0;
    for (; form < statements.size(); ++form) {
      if ((match = statements[form].fullmatch(line))) break;
    }
    if (!match) return false;
    // The groups that name participants, per form.
    std::vector<size_t> names;
    if (form == kParticipant) names = {1};
    if (form == kMessage) names = {1, 3};
    if (form == kNote) names = {1, 2};
    if (form == kActivation) names = {2};
    for (size_t group : names) {
      if (match->matched(group) && _reserved_name(match->group(group))) return false;
    }
    // Mermaid refuses a diagram whose blocks do not nest, whose "else",
    // "and" or "option" stands outside its own block, or that deactivates a
    // participant that is not active.
    switch (form) {
      case kMessage:
        if (match->group(2) == "+") ++active[match->group(3)];
        if (match->group(2) == "-" && active[match->group(1)]-- == 0) return false;
        break;
      case kActivation:
        if (match->group(1) == "activate") {
          ++active[match->group(2)];
        } else if (active[match->group(2)]-- == 0) {
          return false;
        }
        break;
      case kBlock: {
        const std::string keyword = match->group(1);
        const std::string_view inner = blocks.empty() ? std::string_view() : std::string_view(blocks.back());
        if (keyword == "else" || keyword == "and" || keyword == "option") {
          const std::string_view owner = keyword == "else" ? "alt" : keyword == "and" ? "par" : "critical";
          if (inner != owner) return false;
        } else {
          blocks.push_back(keyword);
        }
        break;
      }
      case kRect:
        blocks.push_back("rect");
        break;
      case kEnd:
        if (blocks.empty()) return false;
        blocks.pop_back();
        break;
      default:
        break;
    }
  }
  if (!blocks.empty()) return false;
  return header;
}

}  // namespace zn
