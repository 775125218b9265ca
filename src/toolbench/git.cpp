// Git tool handlers over the repository's change analyses: recent changes,
// churn hotspots and the diff between two branches.
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"

namespace zn {

using kit::Json;

// Each handler here first answers with an error result when the context has no repository root,
// then copies the checked arguments into a query and returns the repository's analysis unchanged.
// Nothing is caught, so an exception from the analysis reaches the caller.
Json git_hotspots_action(ToolContext& context, const ToolArgs& args) {
  if (!context.repo_root) return Json{{"error", "repo_root not available for hotspots"}};
  HotspotQuery query;
  // The tool's default window suits recent changes; churn needs a longer one.
  const std::string since = args.text("since");
  // The value alone decides, so a "7d" given explicitly also becomes "30d"; "14d" passes through
  // as it is.
  query.since = since == "7d" ? "30d" : since;
  query.branch = args.opt_text("branch");
  query.group_by = args.text("group_by");
  query.limit = args.integer("limit");
  query.offset = args.integer("offset");
  query.source_only = args.flag("source_only");
  return context.repository.get_hotspots(*context.repo_root, query);
}

Json git_changes_action(ToolContext& context, const ToolArgs& args) {
  if (!context.repo_root) return Json{{"error", "repo_root not available for changes"}};
  RecentChangesQuery query;
  // Taken as given, without the widening that hotspots apply.
  query.since = args.text("since");
  query.branch = args.opt_text("branch");
  query.include_symbols = args.flag("include_symbols");
  query.limit = args.integer("limit");
  query.offset = args.integer("offset");
  query.source_only = args.flag("source_only");
  return context.repository.get_recent_changes(*context.repo_root, query);
}

Json git_diff_action(ToolContext& context, const ToolArgs& args) {
  if (!context.repo_root) return Json{{"error", "repo_root not available for diff"}};
  BranchDiffQuery query;
  // Either branch may be absent and is handed on that way, leaving the choice of a default to the
  // diff analysis.
  query.base_branch = args.opt_text("base_branch");
  query.head_branch = args.opt_text("head_branch");
  query.head_param = "head_branch";
  query.include_symbols = args.flag("include_symbols");
  query.limit = args.integer("limit");
  query.offset = args.integer("offset");
  query.source_only = args.flag("source_only");
  return context.repository.get_branch_diff(*context.repo_root, query);
}

}  // namespace zn
