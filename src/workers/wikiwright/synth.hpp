// The pure text steps that turn a written page body into published prose:
// hedged sentences made gap markers ("<<NEED: target>>"), the page's needs
// collected, markers stripped, leftover hedges scrubbed, emptied sections
// pruned; plus the small rules of the page build (contract key, cached
// diagrams) and the claim check's identifier pattern.
//
// Every function is text in, text out: no state, no I/O, never failing on any
// text. They work line by line; a line that starts (after optional white
// space) with ``` or ~~~ toggles the in-fence state, fences not being paired
// by kind or length, and fenced code passes untouched except for a gap marker
// written as a code comment. Results join lines with LF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"
#include "kit/regex.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace zn {

// The version of manifest.json's layout.
inline constexpr int MANIFEST_SCHEMA_VERSION = 1;

// ---- patterns -------------------------------------------------------------------------

// Phrases by which a model admits a gap in its grounding. Case-insensitive.
const kit::Regex& _HEDGE_RE();
// Pointers to a placeholder that a stripped marker left behind.
const kit::Regex& _PLACEHOLDER_REF_RE();
// A file path with a source or config extension; group 1 is the path.
const kit::Regex& _TARGET_FILE_RE();
// A gap marker; group 1 is its target (cut at the first ">").
const kit::Regex& _NEED_RE();
// A fence line, matched at the start of a line.
const kit::Regex& _FENCE_RE();
// A backticked code identifier; group 1 is the identifier.
const kit::Regex& _IDENT_RE();

// ---- gaps and hedges ------------------------------------------------------------------

// The file or symbol a hedge is about: the backticked token nearest `near`
// (a code-point offset; the first token without it), else the first file
// path; absent when the text names neither.
std::optional<std::string> _hedge_target(std::string_view text, std::optional<size_t> near = std::nullopt);
std::string _hedge_to_marker(std::string_view markdown);
std::vector<std::string> _parse_needs(std::string_view markdown);
std::string _strip_markers(std::string_view markdown);
std::string _scrub_hedges(std::string_view markdown);
std::string _collapse_blank_runs(std::string_view text);

// ---- sections -------------------------------------------------------------------------

// Removes every heading of level two or deeper left without body text and
// without a subsection, repeatedly; ends in exactly one LF.
std::string _drop_empty_sections(std::string_view markdown);

// ---- page build rules -----------------------------------------------------------------

// The page prompt's section-contract key: the page id of a "project" page,
// else the level.
std::string _page_aspect(const PagePlan& plan);
// The diagrams of a stored build cache, or absent when any entry is not a
// pair (absent forbids reuse: the page is rebuilt, never published with its
// diagrams silently dropped).
std::optional<std::vector<WikiDiagram>> _coerce_cached_diagrams(const kit::Json* raw);

}  // namespace zn
