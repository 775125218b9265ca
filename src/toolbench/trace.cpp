// Stack-trace mapping: the source locations of a pasted trace or log excerpt
// resolved against the index to the symbols that enclose them.
#include <array>
#include <map>

#include <fmt/format.h>

#include "kit/log.hpp"
#include "kit/regex.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "runtime/cancel.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"

namespace zn {

using kit::Json;

namespace {

log::Logger& logger() { return log::get_logger("zelto_norvak.toolbench"); }

// Which capture group holds what, per pattern (0: none).
struct TracePattern {
  const char* pattern;
  size_t file_group;
  size_t line_group;
  size_t function_group;
};

// Tried in this order on every line; the first that matches decides.
constexpr std::array<TracePattern, 7> TRACE_PATTERNS = {{
    {R"(File ["']?([^"']+\.py)["']?, line (\d+)(?:, in (<\w+>|\w+))?)", 1, 2, 3},
    {R"(at\s+(?:async\s+)?(?:([\w$.<>]+)\s+\()?((?:[A-Za-z]:)?[^\s(:]+\.(js|ts|jsx|tsx)):(\d+)(?::\d+)?\)?)", 2, 4, 1},
    {R"(at\s+[\w.$]+\.(\w+)\(((?:[A-Za-z]:)?[^:]+\.java):(\d+)\))", 2, 3, 1},
    {R"(((?:[A-Za-z]:)?[^\s:]+\.go):(\d+))", 1, 2, 0},
    {R"(at\s+[\w.]+\.(\w+)\([^)]*\)\s+in\s+((?:[A-Za-z]:)?[^:]+\.cs):line\s+(\d+))", 2, 3, 1},
    {R"(((?:[A-Za-z]:)?[^\s:]+\.rs):(\d+))", 1, 2, 0},
    {R"(((?:[A-Za-z]:)?[^\s:]+\.\w+)(?::|\s+line\s+)(\d+))", 1, 2, 0},
}};

const std::vector<kit::Regex>& trace_regexes() {
  static const std::vector<kit::Regex> compiled = [] {
    std::vector<kit::Regex> out;
    for (const TracePattern& p : TRACE_PATTERNS) out.push_back(kit::Regex::compile(p.pattern, kit::kIgnoreCase));
    return out;
  }();
  return compiled;
}

struct TraceLocation {
  std::string file;
  int64_t line = 0;
  std::string function_hint;
  size_t trace_line = 0;  // where the frame stands in the trace as given, from 1
};

// A longer line is no stack frame (a minified bundle, a data dump): it is not
// matched, so a pattern's backtracking never grows with it, and it is shown
// by its start.
constexpr size_t MAX_FRAME_CHARS = 1000;
constexpr size_t UNMATCHED_LINE_SHOWN = 200;
// Each file a trace names costs index lookups (a path, then globs of its
// suffixes); a real trace names a few dozen. Past this many, frames of
// further files are reported without a lookup, so one call's cost stays
// bounded whatever is pasted.
constexpr size_t MAX_TRACE_FILES = 200;
constexpr size_t UNMATCHED_SHOWN = 10;
constexpr size_t UNMATCHED_SHOWN_WITHOUT_LOCATIONS = 20;
constexpr size_t DOCSTRING_SHOWN = 200;
constexpr int64_t TRACE_CALLERS = 5;

// The largest budget the tool takes.
int64_t budget_ceiling() {
  const Param* param = TOOLSHAPE.at("context").find_param("token_budget");
  return param && param->maximum ? param->maximum->get<int64_t>() : INT64_MAX;
}

// Lines too large for the integer type can match no symbol.
int64_t parse_line(const std::string& digits) { return kit::parse_int(digits).value_or(-1); }

std::vector<std::string> path_variants(const TraceLocation& location,
                                       const std::optional<std::filesystem::path>& repo_root) {
  const std::string normalised = kit::replace_all(location.file, "\\", "/");
  std::vector<std::string> variants = {location.file};
  if (normalised != location.file) variants.push_back(normalised);
  if (repo_root) {
    std::string root = kit::replace_all(repo_root->string(), "\\", "/");
    if (!kit::ends_with(root, "/")) root += "/";
    std::optional<std::string> relative;
    const std::string bare_root = root.substr(std::min(root.find_first_not_of('/'), root.size()));
    if (kit::starts_with(normalised, root)) {
      relative = normalised.substr(root.size());
    } else if (kit::starts_with(normalised, "/" + bare_root)) {
      relative = normalised.substr(bare_root.size() + 1);
    }
    if (relative) variants.insert(variants.begin(), *relative);
  }
  if (const size_t slash = normalised.rfind('/'); slash != std::string::npos) {
    variants.push_back(normalised.substr(slash + 1));
  }
  return variants;
}

// The indexed file a location names, and the path it was matched under.
std::optional<std::pair<File, std::string>> resolve_file(Repository& repository, const TraceLocation& location,
                                                         const std::vector<std::string>& variants) {
  for (const std::string& variant : variants) {
    if (auto file = repository.get_file_by_path(variant)) return std::make_pair(std::move(*file), variant);
    try {
      FileListingRequest request;
      request.pattern = "**/" + variant;
      request.limit = 1;
      const FileListing listing = repository.list_indexed_files(request);
      if (listing.error || listing.files.empty()) continue;
      const std::string path = listing.files.front().value("path", "");
      if (path.empty()) continue;
      if (auto file = repository.get_file_by_path(path)) return std::make_pair(std::move(*file), path);
      return std::nullopt;
    } catch (const std::exception& e) {
      logger().warning(fmt::format("Index lookup failed for {}: {}", location.file, e.what()));
    }
  }
  return std::nullopt;
}

Json symbol_entry(const Symbol& symbol) {
  Json docstring = nullptr;
  if (symbol.docstring()) {
    const std::string& text = *symbol.docstring();
    docstring = kit::cp_len(text) > DOCSTRING_SHOWN ? kit::cp_prefix(text, DOCSTRING_SHOWN) + "..." : text;
  }
  return Json{{"fqn", symbol.fqn()},
              {"name", symbol.name()},
              {"kind", symbol.kind()},
              {"start_line", symbol.start_line()},
              {"end_line", symbol.end_line()},
              {"signature", symbol.signature() ? Json(*symbol.signature()) : Json(nullptr)},
              {"docstring", std::move(docstring)}};
}

}  // namespace

int64_t _estimate_tokens(const Json& value) { return static_cast<int64_t>(kit::cp_len(kit::repr(value)) / 4); }

Json handle_map_trace_to_symbols(Repository& repository, const std::string& trace, bool include_callers,
                                 int64_t token_budget, const std::optional<std::filesystem::path>& repo_root,
                                 const std::stop_token& stop) {
  if (kit::strip(trace).empty()) {
    return Json{{"error", "Trace is required"}, {"matches", Json::array()}, {"unmatched_lines", Json::array()}};
  }
  std::vector<TraceLocation> locations;
  std::vector<std::string> unmatched;
  // The lines of the trace as given, so that a frame can be named by its
  // place in it; blank lines carry nothing.
  size_t trace_line = 0;
  for (const std::string& raw : kit::split(trace, "\n")) {
    ++trace_line;
    const std::string line = kit::strip(raw);
    if (line.empty()) continue;
    if (line.size() > MAX_FRAME_CHARS) {
      unmatched.push_back(kit::cp_prefix(line, UNMATCHED_LINE_SHOWN) + "...");
      continue;
    }
    bool found = false;
    for (size_t i = 0; i < TRACE_PATTERNS.size() && !found; ++i) {
      std::optional<kit::RegexMatch> match;
      try {
        match = trace_regexes()[i].search(line);
      } catch (const kit::RegexLimitError&) {
        // A line the pattern cannot decide within its limits is no frame of it.
      }
      if (!match) continue;
      const TracePattern& p = TRACE_PATTERNS[i];
      locations.push_back(
          {match->group(p.file_group), parse_line(match->group(p.line_group)),
           p.function_group && match->matched(p.function_group) ? match->group(p.function_group) : std::string(),
           trace_line});
      found = true;
    }
    if (!found) unmatched.push_back(line);
  }
  auto first = [&unmatched](size_t n) {
    Json out = Json::array();
    for (size_t i = 0; i < unmatched.size() && i < n; ++i) out.push_back(unmatched[i]);
    return out;
  };
  if (locations.empty()) {
    return Json{{"matches", Json::array()}, {"unmatched_lines", first(UNMATCHED_SHOWN_WITHOUT_LOCATIONS)},
                {"total_parsed", 0},        {"total_matched", 0},
                {"tokens_used", 0},         {"message", "No recognizable stack trace patterns found"}};
  }

  Json matches = Json::array();
  int64_t tokens_used = 0;
  int64_t total_matched = 0;
  // The first frame left out to stay within the budget; every frame after it
  // is left out too, so the rest of the trace is one tail from there.
  std::optional<size_t> stopped_at;
  // A trace names few files many times (a recursion, a framework's frames):
  // each file is resolved, and its symbols read, once per call.
  std::map<std::string, std::optional<std::pair<File, std::string>>> resolved_files;
  std::map<int64_t, std::vector<Symbol>> file_symbols;
  for (size_t at = 0; at < locations.size(); ++at) {
    const TraceLocation& location = locations[at];
    if (stop.stop_requested()) throw rt::Cancelled();
    auto known = resolved_files.find(location.file);
    if (known == resolved_files.end() && resolved_files.size() >= MAX_TRACE_FILES) {
      matches.push_back(
          Json{{"file", location.file},
               {"line", location.line},
               {"matched", false},
               {"reason", "Not looked up: the trace names more than " + std::to_string(MAX_TRACE_FILES) + " files"}});
      continue;
    }
    if (known == resolved_files.end()) {
      known =
          resolved_files.emplace(location.file, resolve_file(repository, location, path_variants(location, repo_root)))
              .first;
    }
    const auto& resolved = known->second;
    if (!resolved || !resolved->first.id()) {
      matches.push_back(Json{
          {"file", location.file}, {"line", location.line}, {"matched", false}, {"reason", "File not found in index"}});
      continue;
    }
    const auto& [file, matched_path] = *resolved;
    auto symbols = file_symbols.find(*file.id());
    if (symbols == file_symbols.end()) {
      symbols = file_symbols.emplace(*file.id(), repository.get_symbols_by_file(*file.id())).first;
    }
    std::optional<Symbol> chosen;
    for (const Symbol& symbol : symbols->second) {
      if (symbol.start_line() > location.line || location.line > symbol.end_line()) continue;
      if (!location.function_hint.empty() && symbol.name() == location.function_hint) {
        chosen = symbol;
        break;
      }
      if (!chosen || symbol.end_line() - symbol.start_line() < chosen->end_line() - chosen->start_line()) {
        chosen = symbol;
      }
    }
    if (chosen) {
      Json entry{{"file", matched_path}, {"line", location.line}, {"matched", true}, {"symbol", symbol_entry(*chosen)}};
      if (include_callers && chosen->id()) {
        CallerRequest request;
        request.symbol_id = *chosen->id();
        request.depth = 1;
        request.limit = TRACE_CALLERS;
        Json callers = Json::array();
        for (const Json& caller : repository.get_callers(request).callers) {
          if (static_cast<int64_t>(callers.size()) < TRACE_CALLERS) callers.push_back(caller);
        }
        entry["callers"] = std::move(callers);
      }
      // An entry that would take the estimate past the budget is not shown,
      // nor is anything after it: the answer keeps within the budget, and
      // what it leaves out is one tail of the trace, named below.
      const int64_t cost = _estimate_tokens(entry);
      if (tokens_used + cost > token_budget) {
        stopped_at = at;
        break;
      }
      tokens_used += cost;
      ++total_matched;
      matches.push_back(std::move(entry));
    } else {
      matches.push_back(Json{{"file", matched_path},
                             {"line", location.line},
                             {"matched", false},
                             {"reason", "No symbol found at this line"}});
    }
  }
  Json result{{"matches", std::move(matches)},
              {"unmatched_lines", first(UNMATCHED_SHOWN)},
              {"total_parsed", static_cast<int64_t>(locations.size())},
              {"total_matched", total_matched},
              {"tokens_used", tokens_used}};
  if (stopped_at) {
    const size_t left_out = locations.size() - *stopped_at;
    const size_t resume_line = locations[*stopped_at].trace_line;
    result["truncated"] = true;
    result["frames_not_mapped"] = static_cast<int64_t>(left_out);
    result["resume_line"] = static_cast<int64_t>(resume_line);
    std::string ways = fmt::format("send the trace from line {} on", resume_line);
    if (const int64_t ceiling = budget_ceiling(); token_budget < ceiling) {
      ways += fmt::format(", or raise token_budget (at most {})", ceiling);
    }
    if (include_callers) ways += ", or leave include_callers off";
    result["hint"] = fmt::format(
        "Stopped at the token budget of {}: the last {} of the trace's {} frames, from line {} on, were not mapped "
        "(matches among them are not shown). To map them, {}.",
        token_budget, left_out, locations.size(), resume_line, ways);
  }
  return result;
}

std::optional<Json> context_trace_precondition(ToolContext&, const ToolArgs& args) {
  if (args.text("trace").empty()) return Json{{"error", "trace is required for trace mapping"}};
  return std::nullopt;
}

Json context_trace_action(ToolContext& context, const ToolArgs& args) {
  return handle_map_trace_to_symbols(context.repository, args.text("trace"), args.flag("include_callers"),
                                     args.integer("token_budget"), context.repo_root, context.stop);
}

}  // namespace zn
