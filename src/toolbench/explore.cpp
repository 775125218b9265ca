// The explore tool: one plain-language question answered with the symbols
// its keywords agree on, outlines of their files, the callers of the best
// one and the matching components, within a token budget; questions about
// the tool set are answered from the catalogue.
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kit/log.hpp"
#include "kit/regex.hpp"
#include "kit/text.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"
#include "toolblurbs/toolblurbs.hpp"
#include "toolshape/toolshape.hpp"

namespace zn {

using kit::Json;

namespace {

// Answers a question by turning it into keywords, searching the index once per keyword and
// building a JSON answer in stages that draw on one falling token count. The ranked symbol list
// feeds the later stages: its files select the outlines, its first entry selects the callers, and
// its first entry outside the documentation folders selects the suggested next calls. An exception
// caught in a stage becomes a warning and the rest goes on, while a spent budget ends the answer
// early with what has been gathered. Questions about the tools themselves leave before any search.
log::Logger& toolbench_explore_log() { return log::get_logger("zelto_norvak.toolbench"); }

constexpr std::array<std::string_view, 5> META_PHRASES = {"what tools", "all tools", "tool list", "more tools",
                                                          "available tools"};
constexpr size_t MIN_KEYWORD_CHARS = 2;
// Wider than the final list, because ranking by several keywords needs overlap: a symbol in 30th
// place for two keywords can still come out on top. One beyond the 50th place for a keyword is not
// counted for it.
constexpr int64_t SEARCH_PER_KEYWORD = 50;
constexpr size_t SYMBOLS_KEPT = 20;
constexpr size_t OUTLINE_SYMBOLS = 10;
constexpr int64_t CALLER_DEPTH = 2;
constexpr int64_t CALLER_LIMIT = 10;
constexpr size_t CALLERS_KEPT = 5;
constexpr size_t COMPONENTS_KEPT = 5;

Json hint(const std::string& tool, std::optional<Json> args, const std::string& reason) {
  Json out{{"tool", tool}};
  if (args) out["args"] = std::move(*args);
  out["reason"] = reason;
  return out;
}

Json budget_hint() { return hint("explore", std::nullopt, "Budget exhausted — re-run with higher token_budget"); }

// Creates the list on the first warning, so an answer without caught failures has no "warnings"
// member.
void warn(Json& result, const std::string& text) {
  if (!result.contains("warnings")) result["warnings"] = Json::array();
  result["warnings"].push_back(text);
}

Json catalogue_answer(const std::string& query) {
  nlohmann::ordered_map<std::string, std::vector<std::string>> tiers;
  for (const std::string& name : ALL_TOOLS) {
    auto it = TOOLBLURBS.find(name);
    // A tool without a blurb is still listed, under "core", so the tiers together hold as many
    // names as "total_tools" reports.
    tiers[it == TOOLBLURBS.end() ? "core" : it->second.tier].push_back(name);
  }
  Json tier_json = Json::object();
  for (auto& [tier, names] : tiers) {
    std::sort(names.begin(), names.end());
    tier_json[tier] = names;
  }
  return Json{{"query", query},
              {"total_tools", ALL_TOOLS.size()},
              {"tiers", std::move(tier_json)},
              {"tokens_used", 0},
              {"next_steps", Json::array({hint("explore", std::nullopt, "Search for specific code patterns"),
                                          hint("context", Json{{"action", "task"}}, "Get full project context")})}};
}

}  // namespace

// Keywords keep the order of the query, and repeats are not removed. Underscores are not
// separators, so "parse_file" stays one keyword, while "DB-pool" is cut into "db" and "pool", each
// still subject to the stopword test.
std::vector<std::string> _extract_keywords(const std::string& query) {
  static const kit::Regex separators = kit::Regex::compile("[^a-zA-Z0-9_]+");
  std::vector<std::string> keywords;
  for (const std::string& piece : separators.split(query)) {
    // Also drops the empty pieces a split can give when the query begins or ends with a separator.
    if (piece.size() < MIN_KEYWORD_CHARS) continue;
    std::string word = kit::ascii_lower(piece);
    if (_EXPLORE_STOPWORDS.count(std::string(word)) != 0) continue;
    keywords.push_back(std::move(word));
  }
  return keywords;
}

// Files come out in order of first mention, so for a ranked symbol list the first file is that of
// the best symbol that has one.
std::vector<std::string> _unique_files_from_symbols(const Json& symbols) {
  std::vector<std::string> files;
  for (const Json& symbol : symbols) {
    // Read as Json rather than as a string, so that a null "file" can be skipped on the next line
    // instead of failing a conversion.
    const Json file = symbol.value("file", Json(nullptr));
    if (!file.is_string() || file.get<std::string>().empty()) continue;
    if (std::find(files.begin(), files.end(), file.get<std::string>()) == files.end()) files.push_back(file);
  }
  return files;
}

Json handle_explore(Repository& repository, const std::string& query, const std::string& scope,
                    const std::string& depth, int64_t token_budget) {
  Json result{{"query", query}, {"scope", scope}, {"depth", depth}};
  const std::string lowered = kit::ascii_lower(query);
  for (std::string_view phrase : META_PHRASES) {
    // A plain substring test on the lowered query, made before the budget is looked at: the
    // catalogue is given even with a budget of zero.
    if (lowered.find(phrase) != std::string::npos) return catalogue_answer(query);
  }
  const std::vector<std::string> keywords = _extract_keywords(query);
  if (keywords.empty()) {
    return Json{{"query", query},
                {"error", "Could not extract meaningful keywords from query"},
                {"hint", "Try a more specific query like 'authentication middleware' or 'database connection pool'"}};
  }
  int64_t remaining = token_budget;
  // Closes the answer with what result holds at that moment. A stage is charged after it is built,
  // so remaining can be negative here: a budget of 2000 with remaining at -50 reports 2050 tokens
  // used.
  auto exhausted = [&]() {
    result["next_steps"] = Json::array({budget_hint()});
    result["tokens_used"] = token_budget - remaining;
    return result;
  };
  if (remaining <= 0) return exhausted();

  Json found = Json::array();
  try {
    std::vector<Json> sets;
    for (const std::string& keyword : keywords) {
      SymbolSearchArgs request;
      // The percent signs make the search treat the keyword as one LIKE pattern, matching it
      // anywhere in the text.
      request.query = "%" + keyword + "%";
      request.limit = SEARCH_PER_KEYWORD;
      request.source_only = true;
      sets.push_back(handle_search_symbols(repository, request).value("symbols", Json::array()));
    }
    // With one keyword there is nothing to agree on, so the search's own order stands.
    if (sets.size() == 1) {
      for (const Json& entry : sets.front()) {
        if (found.size() == SYMBOLS_KEPT) break;
        found.push_back(entry);
      }
    } else {
      std::map<std::string, int64_t> counts;
      for (const Json& set : sets) {
        for (const Json& entry : set) {
          const std::string fqn = entry.value("fqn", "");
          if (!fqn.empty()) ++counts[fqn];
        }
      }
      // At least two keywords are present in this branch, so the threshold comes to 2 however long
      // the query is; a symbol need not match every keyword.
      const int64_t min_matches = std::min<int64_t>(static_cast<int64_t>(keywords.size()), 2);
      std::vector<std::pair<int64_t, Json>> collected;
      std::set<std::string> seen;
      for (const Json& set : sets) {
        for (const Json& entry : set) {
          const std::string fqn = entry.value("fqn", "");
          // The seen set lets a symbol found by several keywords in once, with the entry of the
          // first set that holds it.
          if (fqn.empty() || counts[fqn] < min_matches || !seen.insert(fqn).second) continue;
          collected.emplace_back(counts[fqn], entry);
        }
      }
      // Stability matters for ties: symbols with equal counts keep the order of the keywords, then
      // that of the search. With counts A 2, B 3, C 2 the result is B, A, C.
      std::stable_sort(collected.begin(), collected.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      for (auto& [count, entry] : collected) {
        if (found.size() == SYMBOLS_KEPT) break;
        found.push_back(std::move(entry));
      }
    }
  } catch (const std::exception& e) {
    toolbench_explore_log().warning(fmt::format("explore: symbol search failed for query={}: {}", query, e.what()));
    warn(result, std::string("Symbol search failed: ") + e.what());
    // One failing keyword search discards the results of all of them. The answer then carries no
    // symbols, and its next steps fall back to text search and browsing.
    found = Json::array();
  }

  if (scope == "file" && !found.empty()) {
    const std::vector<std::string> files = _unique_files_from_symbols(found);
    if (!files.empty()) {
      Json narrowed = Json::array();
      for (const Json& entry : found) {
        // Keeps only symbols from the best-ranked file; entries without a file fall away too.
        if (entry.value("file", Json(nullptr)) == files.front()) narrowed.push_back(entry);
      }
      found = std::move(narrowed);
    }
  }

  if (!found.empty()) {
    // Symbols may take a third of the budget, leaving the rest for outlines and callers: 2000
    // gives a share of 666.
    const int64_t share = remaining / 3;
    int64_t total = 0;
    Json kept = Json::array();
    for (const Json& entry : found) {
      const int64_t cost = _estimate_tokens(entry);
      // Stops at the first entry that does not fit, even if a later, smaller one would, so the
      // kept list is an unbroken head of the ranking.
      if (total + cost > share) break;
      kept.push_back(entry);
      total += cost;
    }
    result["symbols"] = std::move(kept);
    // Counts the symbols before the budget cut, so it can exceed the length of "symbols".
    result["symbol_count"] = found.size();
    remaining -= total;
  }

  if ((depth == "standard" || depth == "deep") && !found.empty()) {
    std::vector<std::string> files = _unique_files_from_symbols(found);
    // The minimum keeps resize from growing the list with empty paths.
    files.resize(std::min<size_t>(files.size(), scope == "file" ? 1 : 3));
    Json structures = Json::object();
    for (const std::string& file : files) {
      if (remaining <= 0) break;
      try {
        const auto stored = repository.get_file_by_path(file);
        Json symbols = Json::array();
        int64_t count = 0;
        if (stored && stored->id()) {
          Json all = Json::array();
          Json visible = Json::array();
          for (const Symbol& symbol : repository.get_symbols_by_file(*stored->id())) {
            Json item = Json{{"fqn", symbol.fqn()},
                             {"name", symbol.name()},
                             {"kind", symbol.kind()},
                             {"line", symbol.start_line()},
                             {"end_line", symbol.end_line()},
                             {"signature", symbol.signature() ? Json(*symbol.signature()) : Json(nullptr)},
                             {"is_export", symbol.is_export()},
                             {"docstring", symbol.docstring() ? Json(*symbol.docstring()) : Json(nullptr)},
                             {"docstring_truncated", symbol.docstring_truncated()}};
            ++count;
            if (symbol.is_export() || !kit::starts_with(symbol.name(), "_")) visible.push_back(item);
            all.push_back(std::move(item));
          }
          // Underscore names that are not exported are hidden, unless the file has nothing else to
          // show. "total" counts them either way.
          const Json& from = visible.empty() ? all : visible;
          for (const Json& item : from) {
            if (symbols.size() == OUTLINE_SYMBOLS) break;
            symbols.push_back(item);
          }
        }
        Json outline{{"symbols", std::move(symbols)}, {"total", count}};
        // Must be measured before the move on the next line empties the outline. The budget is
        // tested only between files, so the last outline may overrun it.
        remaining -= _estimate_tokens(outline);
        structures[file] = std::move(outline);
      } catch (const std::exception& e) {
        toolbench_explore_log().warning(fmt::format("explore: file structure failed for {}: {}", file, e.what()));
        warn(result, "File structure failed for " + file + ": " + e.what());
      }
    }
    if (!structures.empty()) result["file_structures"] = std::move(structures);
  }
  // Applies at every depth: once the budget is spent, neither callers nor components are looked
  // up.
  if (remaining <= 0) return exhausted();

  if (depth == "deep" && !found.empty()) {
    // The top of the full ranking, even when the budget cut left it out of "symbols".
    const std::string top = found.front().value("fqn", "");
    try {
      if (!top.empty()) {
        const auto symbol = repository.get_symbol_by_fqn(top);
        if (symbol && symbol->id()) {
          CallerRequest request;
          request.symbol_id = *symbol->id();
          request.depth = CALLER_DEPTH;
          request.limit = CALLER_LIMIT;
          const CallerPage page = repository.get_callers(request);
          if (!page.callers.empty()) {
            Json callers = Json::array();
            for (const Json& caller : page.callers) {
              if (callers.size() == CALLERS_KEPT) break;
              callers.push_back(caller);
            }
            remaining -= _estimate_tokens(callers);
            result["callers"] = std::move(callers);
          }
        }
      }
    } catch (const std::exception& e) {
      toolbench_explore_log().warning(fmt::format("explore: caller analysis failed for fqn={}: {}", top, e.what()));
      warn(result, std::string("Caller analysis failed: ") + e.what());
    }
    if (remaining <= 0) return exhausted();
  }

  if (scope == "module" || scope == "project") {
    try {
      Json matches = Json::array();
      for (const Json& component : handle_get_components(repository).value("components", Json::array())) {
        const std::string name = kit::ascii_lower(component.value("name", ""));
        for (const std::string& keyword : keywords) {
          if (name.find(keyword) != std::string::npos) {
            if (matches.size() < COMPONENTS_KEPT) matches.push_back(component);
            // Ends the keyword loop at the first match, so a component matching two keywords is
            // listed once. The match is by substring: "auth" finds "OAuth".
            break;
          }
        }
      }
      if (!matches.empty()) result["components"] = std::move(matches);
    } catch (const std::exception& e) {
      toolbench_explore_log().warning(fmt::format("explore: component analysis failed: {}", e.what()));
      warn(result, std::string("Component analysis failed: ") + e.what());
    }
  }

  Json steps = Json::array();
  if (!found.empty()) {
    // Prefers the first symbol outside docs/ and wiki/, and falls back to the top one when all lie
    // there. This can differ from the symbol whose callers were listed.
    const Json* best = &found.front();
    for (const Json& entry : found) {
      const Json file = entry.value("file", Json(""));
      const std::string path = file.is_string() ? file.get<std::string>() : std::string();
      if (!kit::starts_with(path, "docs/") && !kit::starts_with(path, "wiki/")) {
        best = &entry;
        break;
      }
    }
    const std::string fqn = best->value("fqn", "");
    if (!fqn.empty()) {
      steps.push_back(hint("symbol", Json{{"action", "detail"}, {"fqn", fqn}}, "Get full details for " + fqn));
      steps.push_back(hint("symbol", Json{{"action", "references"}, {"fqn", fqn}}, "Find all usages of " + fqn));
    }
  } else {
    steps.push_back(hint("search", Json{{"action", "code"}}, "Try full-text code search instead"));
    steps.push_back(hint("files", std::nullopt, "Browse files to find relevant code"));
  }
  result["next_steps"] = std::move(steps);
  result["tokens_used"] = token_budget - remaining;
  return result;
}

Json explore_action(ToolContext& context, const ToolArgs& args) {
  return handle_explore(context.repository, args.text("query"), args.text("scope"), args.text("depth"),
                        args.integer("token_budget"));
}

}  // namespace zn
