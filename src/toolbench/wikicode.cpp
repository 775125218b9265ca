// Code grounding of wiki answers: a token-budgeted block of indexed symbols
// put before the chat model, and the one follow-up in which the model asks
// for source files, which are matched against the index only (a request can
// never reach a file the index does not hold) and rendered under a budget.
#include <algorithm>
#include <set>

#include "engines/embedding/embedding.hpp"
#include "kit/beneath.hpp"
#include "kit/regex.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "models/symbol.hpp"
#include "security/names.hpp"
#include "security/scanner.hpp"
#include "storage/repository/repository.hpp"
#include "workers/wikiwright/wikiwright.hpp"
#include "toolbench/wiki.hpp"
#include "workers/contextforge/contextforge.hpp"

namespace zn {

using kit::Json;
namespace fs = std::filesystem;

namespace {

// Kinds handed to the context builder as its preference. The list is a function-local static, so
// it is built once and the returned reference stays valid for the life of the program.
const std::vector<std::string>& preferred_kinds() {
  static const std::vector<std::string> kinds{"class", "function", "method"};
  return kinds;
}

// The largest source file a rendering reads; larger ones are listed by symbol.
constexpr size_t kSourceReadCap = 8u << 20;

// Index paths, pack paths and requested names all pass through here before being compared or
// cited, so "src\a.cpp" and "src/a.cpp" count as the same file.
std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Reads one field of a pack entry as text. A missing or null field gives an empty string, which
// callers take as "not there"; a value that is not a string, such as a number, is turned into its
// text form.
std::string member_text(const Json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : kit::text_form(*it);
}

Json citation(const std::string& path, int64_t start, int64_t end) {
  Json c = Json::object();
  c["path"] = path;
  c["line_start"] = start;
  c["line_end"] = end;
  return c;
}

// The source of an indexed path below the root, decoded with replacement;
// absent when it cannot be read as a regular file without following a link.
std::optional<std::string> read_source(const fs::path& root, const std::string& path) {
  const fs::path rel(path);
  bool unsafe = rel.empty() || rel.is_absolute();
  // The check goes by path component: "a/../b" is refused, while a file named "a..b" passes.
  for (const auto& part : rel) unsafe = unsafe || part == "..";
  if (unsafe) return std::nullopt;
  try {
    // Its lines go to the chat model: a key's block goes first, as only the
    // whole file shows where it lies.
    std::string text = kit::decode_utf8_replace(kit::read_file_beneath(root, rel, kSourceReadCap));
    redact_key_blocks_in(text);
    return text;
  } catch (const std::system_error&) {
    // Failure to open or read is not an error for the caller: _render_indexed_files then lists the
    // file's symbols instead of its source.
    return std::nullopt;
  } catch (const kit::FileTooLargeError&) {
    return std::nullopt;
  }
}

}  // namespace

CodeContext _wiki_code_context(Repository& repository, const std::string& query,
                               const std::optional<fs::path>& repo_root, int64_t token_budget,
                               const std::optional<std::vector<double>>& query_embedding,
                               EmbeddingEngine* embedding_engine, int64_t seed_top_k) {
  CodeContext out;
  // Without a query, a positive budget or a repository root there is nothing to ground on, and the
  // empty context is returned before the repository is touched.
  if (query.empty() || token_budget <= 0 || !repo_root) return out;
  std::vector<Symbol> seeds;
  if (query_embedding && embedding_engine) {
    try {
      seeds = repository.search_symbols_by_embedding(*query_embedding, embedding_engine->backend_name(), seed_top_k);
    } catch (const std::exception&) {
      // No symbol vectors for this backend (or a failed search): keyword packing.
      seeds.clear();
    }
  }
  ContextPack pack;
  try {
    ContextBuilder builder(repository);
    ContextPackRequest request;
    request.task = query;
    request.token_budget = token_budget;
    request.include_snippets = true;
    request.repo_root = *repo_root;
    request.prefer_kinds = preferred_kinds();
    request.source_only = true;
    // Seeds are set only when the vector search found some; otherwise the request carries just the
    // query text and the builder works from that.
    if (!seeds.empty()) request.seed_symbols = seeds;
    pack = builder.build_context_pack(request);
  } catch (const std::exception&) {
    // Grounding is optional: if packing fails, the caller gets an empty context rather than an
    // exception. Nothing has been written to out by this point.
    return out;
  }
  std::vector<std::string> blocks;
  for (const Json& entry : pack.symbols) {
    const std::string fqn = member_text(entry, "fqn");
    const std::string file = slashes(member_text(entry, "file"));
    // The skip comes before the citation is added, so each citation has a matching block in the
    // text.
    if (fqn.empty() || file.empty()) continue;
    const Json line = entry.value("line", Json());
    // A missing or non-numeric line becomes 0, and the start >= 1 tests below read that as
    // unknown.
    const int64_t start = line.is_number() ? line.get<int64_t>() : 0;
    // A symbol whose line the pack does not give cites its file whole.
    out.citations.push_back(start >= 1 ? citation(file, start, start) : _whole_file_citation(file, std::nullopt));
    // Gives a heading such as "### a::f (function) — src/a.cpp:L12"; the ":L12" part is dropped
    // when the line is unknown.
    std::vector<std::string> lines{"### " + fqn + " (" + member_text(entry, "kind") + ") \u2014 " + file +
                                   (start >= 1 ? ":L" + std::to_string(start) : std::string())};
    if (auto signature = member_text(entry, "signature"); !signature.empty())
      lines.push_back("signature: " + signature);
    if (auto doc = member_text(entry, "docstring"); !doc.empty()) lines.push_back("doc: " + doc);
    if (auto snippet = member_text(entry, "snippet"); !snippet.empty()) lines.push_back("```\n" + snippet + "\n```");
    blocks.push_back(kit::join(lines, "\n"));
  }
  out.text = kit::join(blocks, "\n\n");
  // Records that the vector search supplied seeds, not that those symbols made it into the pack.
  out.seeded = !seeds.empty();
  return out;
}

// Tells a file request from an ordinary answer: nullopt means the reply asks for no files. A list
// whose items are all blank still counts as a request and gives an empty vector, so callers must
// handle both.
std::optional<std::vector<std::string>> _parse_file_request(const std::optional<std::string>& content) {
  std::string s = kit::strip(content.value_or(""));
  // Cheap test that spares ordinary answers the regex and JSON work.
  if (s.find("need_files") == std::string::npos) return std::nullopt;
  if (kit::starts_with(s, "```")) {
    static const kit::Regex open_fence = kit::Regex::compile(R"(^```[a-zA-Z]*\n?)");
    static const kit::Regex close_fence = kit::Regex::compile(R"(\n?```\s*$)");
    s = open_fence.sub(s, "", 1);
    s = kit::strip(close_fence.sub(s, "", 1));
  }
  Json parsed;
  bool have = false;
  try {
    parsed = kit::json_loads(s);
    have = true;
  } catch (const std::exception&) {
    // The reply may wrap the object in prose, so the first balanced pair of braces is tried. For
    // `Sure: {"need_files": ["a.cpp"]} ok`, depth goes to 1 at the opening brace and back to 0 at
    // the closing one, and only the text between them, braces included, is parsed.
    const size_t open = s.find('{');
    if (open != std::string::npos) {
      int depth = 0;
      for (size_t i = open; i < s.size(); ++i) {
        if (s[i] == '{') ++depth;
        if (s[i] == '}' && --depth == 0) {
          try {
            parsed = kit::json_loads(std::string_view(s).substr(open, i - open + 1));
            have = true;
          } catch (const std::exception&) {
          }
          // Only this first candidate is tried; if it does not parse, have stays false and the
          // reply is treated as an answer.
          break;
        }
      }
    }
  }
  if (!have || !parsed.is_object()) return std::nullopt;
  auto it = parsed.find("need_files");
  if (it == parsed.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const Json& item : *it) {
    std::string name = kit::strip(item.is_string() ? item.get<std::string>() : kit::text_form(item));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// Returns paths as the index holds them, slashes normalised, never the model's own spelling.
// Results follow the order of the names, then index order within a name.
std::vector<std::string> _resolve_indexed_files(Repository& repository, const std::vector<std::string>& names,
                                                size_t limit) {
  std::vector<std::string> indexed;
  for (const auto& row : repository.db().fetchall("SELECT path FROM files")) {
    indexed.push_back(slashes(as_text(row[0])));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    std::string n = kit::strip(slashes(name));
    // Strips leading dots and slashes: "./src/a.cpp" becomes "src/a.cpp". For a name made only of
    // those characters the search returns npos, which min turns into the full length, so the name
    // ends up empty and is skipped.
    n.erase(0, std::min(n.find_first_not_of("./"), n.size()));
    if (n.empty()) continue;
    const size_t slash = n.rfind('/');
    const std::string base = slash == std::string::npos ? n : n.substr(slash + 1);
    const bool bare = slash == std::string::npos;
    for (const std::string& path : indexed) {
      const size_t cut = path.rfind('/');
      const std::string path_base = cut == std::string::npos ? path : path.substr(cut + 1);
      // The added "/" keeps a suffix match on a component boundary: "wiki/a.cpp" matches
      // "src/wiki/a.cpp" but not "src/mywiki/a.cpp". A bare file name matches that file in every
      // directory.
      if (path == n || kit::ends_with(path, "/" + n) || (bare && path_base == base)) {
        // Two names can reach the same path; the set keeps its first position and drops the
        // repeat.
        if (seen.insert(path).second) out.push_back(path);
      }
    }
  }
  // The cut falls after all names are matched, so files of earlier names win.
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Renders each path as fenced source when it can be read, or else as a list of its indexed
// symbols, until the token budget stops it.
std::pair<std::string, std::vector<Json>> _render_indexed_files(
    Repository& repository, const std::vector<std::string>& paths, const std::optional<fs::path>& repo_root,
    int64_t token_budget, const std::function<int64_t(std::string_view)>& estimate_tokens, size_t per_file_chars) {
  std::vector<std::string> parts;
  std::vector<Json> citations;
  int64_t used = 0;
  for (const std::string& path : paths) {
    const std::optional<File> file = repository.get_file_by_path(path);
    if (!file || !file->id()) continue;
    std::optional<std::string> content;
    if (repo_root) content = read_source(*repo_root, path);
    std::string block;
    std::vector<Json> cited;
    if (content) {
      block = "#### " + path + "\n```\n" +
              redact_then_shorten(*content, per_file_chars, per_file_chars, "\n... (truncated)") + "\n```";
      cited.push_back(_whole_file_citation(path, _text_line_count(*content)));
    } else {
      std::vector<std::string> lines{"#### " + path};
      for (const Symbol& symbol : repository.get_symbols_by_file(*file->id())) {
        std::string line = "- " + symbol.kind() + " `" + symbol.name() + symbol.signature().value_or("") + "`";
        const std::string doc = kit::strip(symbol.docstring().value_or(""));
        // front() needs at least one line, which the test for a non-empty stripped docstring
        // ensures.
        if (!doc.empty()) line += " \u2014 " + redact_then_shorten(kit::splitlines(doc).front(), 200, 200, "");
        lines.push_back(std::move(line));
        cited.push_back(citation(path, symbol.start_line(), symbol.start_line()));
      }
      block = kit::join(lines, "\n");
    }
    const int64_t cost = estimate_tokens(block);
    // A block left out of the prompt is not cited: an answer's citations
    // name only what the model was shown.
    if (used + cost > token_budget && !parts.empty()) break;
    parts.push_back(std::move(block));
    used += cost;
    for (Json& c : cited) citations.push_back(std::move(c));
  }
  return {kit::join(parts, "\n\n"), std::move(citations)};
}

}  // namespace zn
