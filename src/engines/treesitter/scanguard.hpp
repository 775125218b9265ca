// The guard of the grammars' scanner state: after every token a grammar's
// external scanner writes its state (one entry per open level: block quotes,
// list items, indentation, open literals) into a buffer of the parser's, of
// kScannerStateBytes, with the parser's own fields right behind it. Several
// scanners write past it on deep nesting (one Markdown line of 300 `>`, a
// YAML list 300 deep), which overwrote the parser and ended the process.
//
// Each parser is given the guarded copy of its grammar: its scanner writes
// into a spare buffer of the thread's, and a state that does not fit the
// parser's buffer is not handed on (the scanner starts afresh there, which
// is memory-safe) but marks the thread's parse, whose file is then refused.
// The spare buffer has room for the few bytes a checking scanner overshoots;
// the one scanner that checks nothing (Markdown's, four bytes per open
// block) is kept within it by refusing, before the parse, text whose lines
// could open more than kMarkdownMaxOpenBlocks blocks.
//
// Threads: the copies are made once per grammar under a lock and kept for
// the life of the process; the mark is per thread.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace zn::ts {

inline constexpr size_t kScannerStateBytes = 1024;
inline constexpr size_t kScannerSpareBytes = size_t{16} << 10;
// A Markdown scanner's state: five bytes and four per open block.
inline constexpr size_t kMarkdownMaxOpenBlocks = (kScannerSpareBytes - 64) / 4;

// The guarded copy of `grammar`, or `grammar` itself when its scanner keeps
// no state (or it has none).
const TSLanguage* guarded_grammar(const TSLanguage* grammar);

// The mark of this thread's parse: set when a scanner's state did not fit.
void reset_scanner_state_overflow();
bool scanner_state_overflowed();

// An upper bound of the blocks a Markdown scanner holds open at once, and
// the (1-based) line of the largest: a line opens blocks only within its
// prefix of container marks, each block taking at least one column there (a
// `>`, a list marker, the indentation of a list item's content or of
// indented code), and a later line keeps at most as many as it matches.
std::pair<size_t, size_t> markdown_nesting_bound(std::string_view text);

}  // namespace zn::ts
