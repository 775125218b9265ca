// Git tool handlers over the repository's change analyses.
#include "storage/repository.hpp"
#include "toolbench_handlers.hpp"

namespace zn {

using kit::Json;

Json git_hotspots_action(ToolContext& context, const ToolArgs& args) {
  if (!context.repo_root) return Json{{"error", "repo_root not available for hotspots"}};
  HotspotQuery query;
  // The tool's default window suits recent changes; churn needs a longer one.
  const std::string since = args.text("since");
  query.since = since == "7d" ? "30d" : since;
  query.branch = args.opt_text("branch");
  query.group_by = args.text("group_by");
  query.limit = args.integer("limit");
  query.offset = args.integer("offset");
  query.source_only = args.flag("source_only");
  return context.repository.get_hotspots(*context.repo_root, query);
}

}  // namespace zn
