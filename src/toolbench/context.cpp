// Context packs of the context tool: the task pack (the pack builder over a
// plain-language task) and the delta pack (what changed between two branches:
// changed symbols, changed paths, direct callers and file openings, within one
// token budget shared out in fixed proportions).
#include <algorithm>
#include <set>
#include <unordered_map>

#include "config/config.hpp"
#include "kit/beneath.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "security/scanner.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"
#include "workers/contextforge/contextforge.hpp"

namespace zn {

using kit::Json;

namespace {

constexpr double SYMBOL_SHARE = 0.55;
constexpr double PATH_SHARE = 0.05;
constexpr double CALLER_SHARE = 0.3;
constexpr double SNIPPET_START_BELOW = 0.8;
constexpr size_t CALL_GRAPH_SYMBOLS = 20;
constexpr int64_t CALLERS_PER_SYMBOL = 10;
constexpr size_t SNIPPET_FILES = 10;
constexpr int64_t SNIPPET_MAX_LINES = 50;
constexpr int64_t SNIPPET_MIN_ALLOWANCE = 100;
// The changed files whose symbols are read together, as the pass reaches them.
constexpr int64_t DELTA_SYMBOL_PAGE = 50;
// A changed file larger than this gets no opening lines (it is read whole to
// count its lines).
constexpr size_t DELTA_SNIPPET_MAX_FILE_BYTES = SEARCH_CODE_MAX_FILE_BYTES;

constexpr const char* CALL_GRAPH_WARNING =
    "Call graph is based on current branch index, not target branch. Callers may be inaccurate if target branch "
    "differs significantly.";

// Code points / chars_per_token, truncated: no minimum, so a text shorter
// than one token is free.
int64_t text_tokens(const std::string& text, double chars_per_token) {
  return static_cast<int64_t>(static_cast<double>(kit::cp_len(text)) / chars_per_token);
}

// The same measure of a value's display text (repr).
int64_t value_tokens(const Json& value, double chars_per_token) {
  return text_tokens(kit::repr(value), chars_per_token);
}

std::string context_member_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t member_line(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// (documentation file, kind priority): code before documentation; functions
// and methods, then classes, then the rest.
std::pair<int, int> symbol_sort_key(const Json& entry) {
  static const std::set<std::string> doc_extensions{".md", ".rst", ".txt", ".adoc"};
  const std::string file = context_member_text(entry, "file");
  const size_t slash = file.rfind('/');
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  const size_t dot = name.rfind('.');
  int doc = 0;
  if (dot != std::string::npos && dot != 0 && dot + 1 != name.size()) {
    doc = doc_extensions.count(kit::to_lower(name.substr(dot))) ? 1 : 0;
  }
  const std::string kind = context_member_text(entry, "kind");
  const int priority = kind == "function" || kind == "method" ? 1 : kind == "class" ? 2 : 3;
  return {doc, priority};
}

bool confined_relative(const std::filesystem::path& rel) {
  if (rel.empty() || rel.is_absolute()) return false;
  return std::none_of(rel.begin(), rel.end(), [](const auto& part) { return part == ".."; });
}

// The opening lines of a changed file, or absent when it cannot be read as a
// regular file below the root (links are not followed).
std::optional<Json> delta_snippet(const std::filesystem::path& root, const std::string& path, int64_t line_cap) {
  const std::filesystem::path rel = std::filesystem::path(path).lexically_normal();
  if (!confined_relative(rel)) return std::nullopt;
  auto raw = kit::with_unusable_file(
      [&]() -> std::optional<std::string> { return kit::read_file_beneath(root, rel, DELTA_SNIPPET_MAX_FILE_BYTES); },
      [](const std::exception&) -> std::optional<std::string> { return std::nullopt; });
  if (!raw) return std::nullopt;
  redact_key_blocks_in(*raw);  // the head may end inside a key's block
  const std::string text = kit::replace_all(kit::replace_all(kit::decode_utf8_replace(*raw), "\r\n", "\n"), "\r", "\n");
  // Every line feed splits, so a final line end yields a last, empty line.
  const std::vector<std::string> lines = kit::split(text, "\n");
  const auto total = static_cast<int64_t>(lines.size());
  std::vector<std::string> head(lines.begin(), lines.begin() + std::min(total, line_cap));
  std::string content = kit::join(head, "\n");
  if (total > line_cap) content += "\n... (" + std::to_string(total - line_cap) + " more lines)";
  return Json{{"file", path}, {"content", std::move(content)}, {"total_lines", total}};
}

}  // namespace

PackBudget context_pack_budget(const ToolContext& context, const ToolArgs& args, bool capped) {
  config::Config settings;
  if (context.repo_root) {
    try {
      // Read at every call: a change through the config tool needs no restart.
      settings = config::load_effective_config(*context.repo_root, false);
    } catch (const std::exception&) {
      // A data folder or file that cannot be used: the defaults, as a load
      // that falls back gives them.
      settings = config::Config();
    }
  }
  const config::ContextConfig& section = settings.context;
  PackBudget out;
  out.tokens = args.opt_integer("token_budget").value_or(section.default_token_budget.value());
  if (capped) out.tokens = std::min(out.tokens, section.max_token_budget.value());
  const double chars_per_token = section.chars_per_token.value();
  out.chars_per_token = chars_per_token > 0.0 ? chars_per_token : 4.0;
  return out;
}

// ---- task pack -------------------------------------------------------------------

Json handle_build_context_pack(ContextBuilder& contextforge, const ContextPackRequest& request) {
  return contextforge.build_context_pack(request).to_dict();
}

std::optional<Json> context_task_precondition(ToolContext& context, const ToolArgs& args) {
  if (args.text("task").empty()) return Json{{"error", "task is required for task context"}};
  if (!context.contextforge) return Json{{"error", "contextforge not available"}};
  return std::nullopt;
}

Json context_task_action(ToolContext& context, const ToolArgs& args) {
  ContextPackRequest request;
  request.task = args.text("task");
  const PackBudget budget = context_pack_budget(context, args);
  request.token_budget = budget.tokens;
  request.chars_per_token = budget.chars_per_token;
  request.prefer_kinds = args.list("prefer_kinds");
  request.component_filter = args.opt_text("component_filter");
  request.include_snippets = args.flag("include_snippets");
  request.source_only = args.flag("source_only");
  request.repo_root = context.repo_root;
  try {
    return handle_build_context_pack(*context.contextforge, request);
  } catch (const std::invalid_argument& e) {
    // A component name the index does not know is the agent's mistake, told
    // in the result; any other invalid argument is a bug and goes on.
    const std::string message = e.what();
    if (!kit::starts_with(message, "Unknown component: ")) throw;
    return Json{{"error", message}};
  }
}

// ---- delta pack ------------------------------------------------------------------

Json handle_build_delta_context_pack(Repository& repository, const DeltaPackArgs& request) {
  const std::filesystem::path& repo_root = request.repo_root;
  const int64_t token_budget = request.token_budget;
  const double chars_per_token = request.chars_per_token > 0.0 ? request.chars_per_token : 4.0;
  // A blank base asks for the detected one, as leaving it out does: the diff
  // detects it (and says which names it tried when it finds none).
  const std::optional<std::string> target_branch = request.target_branch;
  // The files first, without their symbols: telling a file's changed
  // symbols parses the branch's copy of it, and the pass below stops at its
  // share of the budget, mostly within the first few files.
  ChangedFiles changed = _collect_changed_files(repository, repo_root, request.base_branch, target_branch, false, true);
  const std::optional<std::string> base_branch = changed.base_branch ? changed.base_branch : request.base_branch;
  std::unordered_map<std::string, int64_t> diff_position;
  for (size_t i = 0; i < changed.files.size(); ++i) {
    diff_position.emplace(context_member_text(changed.files[i], "path"), static_cast<int64_t>(i));
  }
  // The changed symbols of a file, read with those of the files after it in
  // the diff (one page), when the pass first needs them.
  std::unordered_map<std::string, Json> symbols_by_path;
  const auto symbols_of = [&](const std::string& path) -> const Json& {
    auto found = symbols_by_path.find(path);
    if (found != symbols_by_path.end()) return found->second;
    BranchDiffQuery query;
    query.base_branch = base_branch;
    query.head_branch = target_branch;
    query.include_symbols = true;
    query.limit = DELTA_SYMBOL_PAGE;
    const auto at = diff_position.find(path);
    query.offset = at == diff_position.end() ? 0 : at->second;
    const Json page = repository.get_branch_diff(repo_root, query);
    if (page.contains("files") && page.at("files").is_array()) {
      for (const Json& file : page.at("files")) {
        const auto symbols = file.find("symbols");
        symbols_by_path.emplace(context_member_text(file, "path"),
                                symbols != file.end() && symbols->is_array() ? *symbols : Json::array());
      }
    }
    // A path the page does not hold (the branch moved meanwhile) has none.
    return symbols_by_path.emplace(path, Json::array()).first->second;
  };
  if (changed.error) {
    return Json{{"error", *changed.error},
                {"symbols", Json::array()},
                {"affected_files", Json::array()},
                {"callers", Json::array()},
                {"tokens_used", 0}};
  }
  std::vector<Json> records = std::move(changed.files);
  if (request.source_only) {
    std::vector<std::string> paths;
    for (const Json& record : records) paths.push_back(context_member_text(record, "path"));
    records = filter_source_files(records, repository.get_files_by_paths(paths));
  }
  if (records.empty()) {
    return Json{{"symbols", Json::array()},
                {"affected_files", Json::array()},
                {"callers", Json::array()},
                {"tokens_used", 0},
                {"message", "No changes detected between branches"}};
  }

  const auto symbol_share = static_cast<int64_t>(static_cast<double>(token_budget) * SYMBOL_SHARE);
  const auto path_share = static_cast<int64_t>(static_cast<double>(token_budget) * PATH_SHARE);
  const auto caller_share = static_cast<int64_t>(static_cast<double>(token_budget) * CALLER_SHARE);

  Json symbols = Json::array();
  Json affected = Json::array();
  bool truncated = false;
  int64_t symbol_sum = 0;
  int64_t path_sum = 0;
  std::set<std::string> taken;
  bool symbols_full = false;
  for (const Json& record : records) {
    const std::string path = context_member_text(record, "path");
    const int64_t path_cost = text_tokens(path, chars_per_token);
    if (path_sum + path_cost <= path_share) {
      affected.push_back(path);
      path_sum += path_cost;
    } else {
      truncated = true;
    }
    for (const Json& symbol : symbols_of(path)) {
      const std::string fqn = context_member_text(symbol, "fqn");
      if (fqn.empty() || taken.count(fqn)) continue;
      int64_t line = member_line(symbol, "start_line");
      if (line == 0) line = member_line(symbol, "line");
      Json entry{{"fqn", fqn},
                 {"name", context_member_text(symbol, "name")},
                 {"kind", context_member_text(symbol, "kind")},
                 {"file", path},
                 {"line", line},
                 {"signature", symbol.contains("signature") ? symbol.at("signature") : Json(nullptr)},
                 // How the symbol itself changed (added, modified,
                 // removed); the file's status only for a symbol that
                 // does not say.
                 {"change_type", symbol.contains("change_type")   ? symbol.at("change_type")
                                 : record.contains("status") ? record.at("status")
                                                             : Json("modified")}};
      const int64_t cost = value_tokens(entry, chars_per_token);
      if (symbol_sum + cost > symbol_share) {
        truncated = true;
        symbols_full = true;
        break;
      }
      symbols.push_back(std::move(entry));
      taken.insert(fqn);
      symbol_sum += cost;
    }
    if (symbols_full) break;
  }
  int64_t total = symbol_sum + path_sum;

  Json callers = Json::array();
  bool warn = false;
  if (request.include_call_graph && !symbols.empty()) {
    warn = target_branch && !target_branch->empty();
    std::vector<const Json*> ordered;
    for (const Json& entry : symbols) ordered.push_back(&entry);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Json* a, const Json* b) { return symbol_sort_key(*a) < symbol_sort_key(*b); });
    std::set<std::pair<std::string, std::string>> pairs;
    int64_t caller_sum = 0;
    bool full = false;
    for (size_t i = 0; i < ordered.size() && i < CALL_GRAPH_SYMBOLS && !full; ++i) {
      const std::string changed_fqn = context_member_text(*ordered[i], "fqn");
      const std::optional<Symbol> symbol = repository.get_symbol_by_fqn(changed_fqn);
      if (!symbol || !symbol->id()) continue;
      CallerRequest call;
      call.symbol_id = *symbol->id();
      call.depth = 1;
      call.limit = CALLERS_PER_SYMBOL;
      for (const Json& caller : repository.get_callers(call).callers) {
        const std::string caller_fqn = context_member_text(caller, "fqn");
        if (caller_fqn.empty() || !pairs.insert({caller_fqn, changed_fqn}).second) continue;
        Json entry{{"fqn", caller_fqn},
                   {"name", context_member_text(caller, "name")},
                   {"kind", context_member_text(caller, "kind")},
                   {"file", context_member_text(caller, "file")},
                   {"calls", changed_fqn},
                   {"relationship", "caller"}};
        caller_sum += value_tokens(entry, chars_per_token);
        callers.push_back(std::move(entry));
        if (caller_sum > caller_share) {
          full = true;
          break;
        }
      }
    }
    total += caller_sum;
  }

  Json snippets = Json::array();
  if (request.include_snippets && !affected.empty() &&
      static_cast<double>(total) < static_cast<double>(token_budget) * SNIPPET_START_BELOW) {
    const auto remaining = static_cast<int64_t>(static_cast<double>(token_budget - total) * SNIPPET_START_BELOW);
    const auto files = static_cast<int64_t>(std::min(affected.size(), SNIPPET_FILES));
    const int64_t per_file = std::max(SNIPPET_MIN_ALLOWANCE, remaining / files);
    const int64_t line_cap = std::min(SNIPPET_MAX_LINES, per_file / 10);
    for (size_t i = 0; i < affected.size() && i < SNIPPET_FILES; ++i) {
      std::optional<Json> snippet = delta_snippet(repo_root, affected[i].get<std::string>(), line_cap);
      if (!snippet) continue;
      const int64_t cost = text_tokens((*snippet)["content"].get<std::string>(), chars_per_token);
      if (total + cost > token_budget) continue;
      total += cost;
      snippets.push_back(std::move(*snippet));
    }
  }

  const auto changed_count = static_cast<int64_t>(records.size());
  const auto symbol_count = static_cast<int64_t>(symbols.size());
  Json result{{"symbols", std::move(symbols)},
              {"affected_files", std::move(affected)},
              {"callers", std::move(callers)},
              {"snippets", std::move(snippets)},
              {"tokens_used", total},
              {"truncated", truncated || changed.truncated},
              {"base_branch", base_branch ? Json(*base_branch) : Json(nullptr)},
              {"target_branch", target_branch && !target_branch->empty() ? *target_branch : "(current)"},
              {"total_changed_files", changed_count},
              {"total_changed_symbols", symbol_count}};
  if (warn) result["warning"] = CALL_GRAPH_WARNING;
  return result;
}

std::optional<Json> context_delta_precondition(ToolContext& context, const ToolArgs&) {
  if (!context.contextforge) return Json{{"error", "contextforge not available"}};
  if (!context.repo_root) return Json{{"error", "repo_root not available for delta context"}};
  return std::nullopt;
}

Json context_delta_action(ToolContext& context, const ToolArgs& args) {
  DeltaPackArgs request{.repo_root = *context.repo_root};
  request.base_branch = args.opt_text("base_branch");
  request.target_branch = args.opt_text("target_branch");
  const PackBudget budget = context_pack_budget(context, args);
  request.token_budget = budget.tokens;
  request.chars_per_token = budget.chars_per_token;
  request.include_call_graph = args.flag("include_call_graph");
  request.include_snippets = args.flag("include_snippets");
  request.source_only = args.flag("source_only");
  return handle_build_delta_context_pack(context.repository, request);
}

}  // namespace zn
