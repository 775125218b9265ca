// Docstrings: Python's leading string literal, the "/**" block comment before a
// declaration, and the runs of line comments above Go, Rust, C# and Ruby
// declarations. Comment text is decoded leniently (U+FFFD), never strictly.
#include <algorithm>
#include <deque>
#include <functional>

#include "engines/treesitter/nodes.hpp"
#include "kit/text.hpp"

namespace zn {

// Gives the text between a string literal's quotes and whether it was truncated. The text is
// absent when nothing is left after stripping, while the flag is passed on either way. Escape
// sequences are not decoded here.
std::pair<std::optional<std::string>, bool> TreeSitterEngine::_clean_python_docstring(std::string_view literal) {
  static constexpr std::string_view kPrefixes[] = {"fr", "rf", "br", "rb", "r", "f", "b", "u"};
  static constexpr std::string_view kQuotes[] = {"\"\"\"", "'''", "\"", "'"};
  std::string_view text = literal;
  for (std::string_view prefix : kPrefixes) {
    const size_t n = prefix.size();
    if (kit::cp_len(text) <= n) continue;
    if (kit::ascii_lower(text.substr(0, n)) != prefix) continue;
    std::string_view rest = text.substr(n);
    // A prefix is dropped only when a quote follows it at once: R"""Doc""" loses its R, while a
    // text that merely begins with such a letter keeps it.
    if (std::any_of(std::begin(kQuotes), std::end(kQuotes), [&](std::string_view q) { return rest.starts_with(q); })) {
      text = rest;
      break;
    }
  }
  // The size test matters for a lone """, which both starts and ends with three quotes: it has 3
  // bytes where two marks take 6, and the unsigned subtraction would wrap round.
  auto cut = [&](size_t k) { return text.size() >= 2 * k ? text.substr(k, text.size() - 2 * k) : std::string_view(); };
  // Triple quotes have to be tried first: """Doc""" also starts and ends with a single ", and
  // cutting one from each side would leave ""Doc"".
  if ((text.starts_with("\"\"\"") && text.ends_with("\"\"\"")) || (text.starts_with("'''") && text.ends_with("'''"))) {
    text = cut(3);
  } else if ((text.starts_with("\"") && text.ends_with("\"")) || (text.starts_with("'") && text.ends_with("'"))) {
    text = cut(1);
  }
  auto [doc, truncated] = _truncate_docstring(kit::strip(text));
  if (doc.empty()) return {std::nullopt, truncated};
  return {std::move(doc), truncated};
}

std::pair<std::optional<std::string>, bool> TreeSitterEngine::_clean_block_comment(std::string_view comment) {
  std::string_view text = comment;
  if (text.starts_with("/**")) {
    text.remove_prefix(3);
  } else if (text.starts_with("/*")) {
    text.remove_prefix(2);
  }
  if (text.ends_with("*/")) text.remove_suffix(2);
  std::vector<std::string> lines;
  for (const std::string& raw : kit::split(text, "\n")) {
    std::string line = kit::strip(raw);
    // One leading star is the margin of the comment and goes; a second one is text, so "** x"
    // becomes "* x".
    if (line.starts_with("*")) line = kit::strip(std::string_view(line).substr(1));
    lines.push_back(std::move(line));
  }
  auto [doc, truncated] = _truncate_docstring(kit::strip(kit::join(lines, " ")));
  if (doc.empty()) return {std::nullopt, truncated};
  return {std::move(doc), truncated};
}

namespace ts {

namespace {

std::optional<std::string> python_docstring(ParseContext& ctx, TSNode node) {
  TSNode body = ctx.child_by_field(node, ctx.profile.field_body());
  // Without a body field, the first child that is a block of some kind stands in for it.
  if (is_null(body)) {
    for (TSNode child : ctx.children(node)) {
      NodeType t = ctx.type_of(child);
      if (t == NodeType::block || t == NodeType::class_body || t == NodeType::suite) {
        body = child;
        break;
      }
    }
  }
  if (is_null(body) || ts_node_child_count(body) == 0) return std::nullopt;
  // Only the very first child of the body can be the docstring; a string further down is an
  // ordinary expression.
  TSNode first = ts_node_child(body, 0);
  if (ctx.type_of(first) != NodeType::expression_statement || ts_node_child_count(first) == 0) return std::nullopt;
  TSNode literal = ts_node_child(first, 0);
  // Assignments and calls can be expression statements too, so the statement has to begin with a
  // string node itself.
  if (ctx.type_of(literal) != NodeType::string) return std::nullopt;
  return TreeSitterEngine::_clean_python_docstring(ctx.source.node_text_lossy(literal)).first;
}

// The nearest "/**" comment in the unbroken run of comments (and error nodes)
// directly before the declaration.
std::optional<std::string> preceding_block_comment(ParseContext& ctx, std::span<const TSNode> prev_siblings,
                                                   std::string_view prefix) {
  for (auto it = prev_siblings.rbegin(); it != prev_siblings.rend(); ++it) {
    NodeType t = ctx.type_of(*it);
    if (t == NodeType::comment) {
      std::string text = ctx.source.node_text_lossy(*it);
      if (text.starts_with(prefix)) return TreeSitterEngine::_clean_block_comment(text).first;
      continue;
    }
    if (t != NodeType::ERROR) break;
  }
  return std::nullopt;
}

// A handler sees one comment (its text and node) and what was gathered so far
// (front = topmost); it returns false to end the walk.
using CommentHandler = std::function<bool(const std::string&, TSNode, std::deque<std::string>&)>;

// Walks `prev_siblings` from the nearest upwards, then `outer_siblings` when
// the first list ran out without a stop.
std::optional<std::string> collect_preceding_comments(ParseContext& ctx, std::span<const TSNode> prev_siblings,
                                                      std::span<const TSNode> outer_siblings,
                                                      std::initializer_list<NodeType> comment_types,
                                                      const CommentHandler& handler) {
  std::deque<std::string> collected;
  // Returns false when a handler or a foreign node ended the walk, true when the list ran out; an
  // empty list counts as run out.
  auto walk = [&](std::span<const TSNode> siblings) {
    for (auto it = siblings.rbegin(); it != siblings.rend(); ++it) {
      NodeType t = ctx.type_of(*it);
      if (std::find(comment_types.begin(), comment_types.end(), t) != comment_types.end()) {
        if (!handler(ctx.source.node_text_lossy(*it), *it, collected)) return false;
        continue;
      }
      // These neither add text nor break the run of comments.
      if (t == NodeType::newline || t == NodeType::ERROR) continue;
      return false;
    }
    return true;  // ran out of siblings
  };
  // The outer list continues the same run, so its comments land in front of those already
  // gathered. After a stop they would belong to something else, and what was gathered before the
  // stop is kept.
  if (walk(prev_siblings) && !outer_siblings.empty()) walk(outer_siblings);
  if (collected.empty()) return std::nullopt;
  std::string joined = kit::join(std::vector<std::string>(collected.begin(), collected.end()), " ");
  auto [doc, truncated] = _truncate_docstring(kit::strip(joined));
  (void)truncated;
  // Bare comment markers are gathered as empty strings, so a non-empty deque can still join to
  // nothing.
  if (doc.empty()) return std::nullopt;
  return doc;
}

// `outer` are the earlier siblings of the declaration that holds a type
// declared alone: its comments stand above the declaration's keyword.
std::optional<std::string> go_doc(ParseContext& ctx, std::span<const TSNode> prev, std::span<const TSNode> outer) {
  // Passes no outer list to the walk: that would join both runs into one text, and would skip the
  // outer one whenever a foreign node stopped the first.
  auto comments = [&ctx](std::span<const TSNode> siblings) {
    return collect_preceding_comments(ctx, siblings, {}, {NodeType::comment},
                                      [](const std::string& text, TSNode, std::deque<std::string>& collected) {
                                        if (text.starts_with("//")) {
                                          collected.push_front(kit::strip(std::string_view(text).substr(2)));
                                        } else if (text.starts_with("/*")) {
                                          auto cleaned = TreeSitterEngine::_clean_block_comment(text).first;
                                          if (cleaned) collected.push_front(std::move(*cleaned));
                                        }
                                        return true;
                                      });
  };
  std::optional<std::string> own = comments(prev);
  if (own || outer.empty()) return own;
  return comments(outer);
}

std::optional<std::string> rust_doc(ParseContext& ctx, std::span<const TSNode> prev) {
  return collect_preceding_comments(ctx, prev, {}, {NodeType::line_comment, NodeType::block_comment},
                                    [](const std::string& text, TSNode, std::deque<std::string>& collected) {
                                      // A plain "//" comment matches neither branch: it adds
                                      // nothing, yet the walk goes on to the comments above it.
                                      if (text.starts_with("///") || text.starts_with("//!")) {
                                        collected.push_front(kit::strip(std::string_view(text).substr(3)));
                                      } else if (text.starts_with("/*")) {
                                        auto cleaned = TreeSitterEngine::_clean_block_comment(text).first;
                                        if (cleaned) collected.push_front(std::move(*cleaned));
                                      }
                                      return true;
                                    });
}

std::optional<std::string> csharp_doc(ParseContext& ctx, std::span<const TSNode> prev) {
  static constexpr std::string_view kTags[] = {"<summary>", "</summary>", "<param ",   "</param>",
                                               "<returns>", "</returns>", "<remarks>", "</remarks>"};
  return collect_preceding_comments(
      ctx, prev, {}, {NodeType::comment}, [](const std::string& text, TSNode, std::deque<std::string>& collected) {
        if (!text.starts_with("///")) return true;
        std::string line = kit::strip(std::string_view(text).substr(3));
        for (std::string_view tag : kTags) line = kit::replace_all(line, tag, "");
        // Removes the tags not listed above, shortening the line each round: "Reads <c>n</c>
        // bytes." becomes "Reads n</c> bytes.", then "Reads n bytes." Whatever stands between a
        // '<' and the next '>' goes, tag or not.
        while (line.find('<') != std::string::npos && line.find('>') != std::string::npos) {
          size_t start = line.find('<');
          size_t end = line.find('>', start);
          // With "a > b < c" both characters are present but no '>' follows the '<'; without this
          // exit the loop would never end.
          if (end == std::string::npos || end <= start) break;
          line.erase(start, end - start + 1);
        }
        std::string stripped = kit::strip(line);
        // A line that held only a tag, such as "/// <summary>", is empty by now and would add a
        // stray space to the joined text.
        if (!stripped.empty()) collected.push_front(std::move(stripped));
        return true;
      });
}

std::optional<std::string> ruby_doc(ParseContext& ctx, std::span<const TSNode> prev, std::span<const TSNode> outer) {
  // Top row of the comment gathered last. It outlives the switch from `prev` to `outer`, so the
  // gap rule holds across both lists.
  std::optional<uint32_t> last_comment_line;
  return collect_preceding_comments(
      ctx, prev, outer, {NodeType::comment},
      [&last_comment_line](const std::string& text, TSNode comment, std::deque<std::string>& collected) {
        const uint32_t comment_end_line = ts_node_end_point(comment).row;
        // A blank row ends the run: after a comment on row 9, one ending on row 8 is taken (9 - 8
        // = 1), one on row 7 is not (2). The distance to the declaration itself is not checked, as
        // no row is set yet.
        if (last_comment_line && int64_t{*last_comment_line} - int64_t{comment_end_line} > 1) return false;
        if (!text.starts_with("#")) return true;
        std::string stripped = kit::strip(std::string_view(text).substr(1));
        // Interpreter and "-*-" lines are skipped without recording their row, so a comment above
        // one counts as behind a gap once something below it was gathered.
        if (stripped.starts_with("!") || stripped.starts_with("-*-")) return true;
        collected.push_front(std::move(stripped));
        last_comment_line = start_row(comment);
        return true;
      });
}

}  // namespace

// Both lists must be in source order with the nearest sibling last, because the walks read them
// from the back. A text shortened by truncation is returned without any sign of it.
std::optional<std::string> extract_docstring(ParseContext& ctx, TSNode node, std::span<const TSNode> prev_siblings,
                                             std::span<const TSNode> outer_siblings) {
  switch (ctx.lang()) {
    case Lang::python:
      return python_docstring(ctx, node);
    case Lang::javascript:
    case Lang::typescript:
    case Lang::tsx:
    case Lang::java:
    case Lang::php: {
      // The outer siblings are a fallback: a comment found directly before the declaration wins,
      // and the two are never joined.
      std::optional<std::string> own = preceding_block_comment(ctx, prev_siblings, "/**");
      if (own || outer_siblings.empty()) return own;
      return preceding_block_comment(ctx, outer_siblings, "/**");
    }
    case Lang::go:
      return go_doc(ctx, prev_siblings, outer_siblings);
    case Lang::rust:
      return rust_doc(ctx, prev_siblings);
    case Lang::csharp:
      return csharp_doc(ctx, prev_siblings);
    case Lang::ruby:
      return ruby_doc(ctx, prev_siblings, outer_siblings);
    default:
      return std::nullopt;
  }
}

}  // namespace ts

}  // namespace zn
