// The indexing passes' report collaborator over the report writer.
#include "workers/indexer/indexer.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace zn {

std::shared_ptr<ReportRefresher> make_report_refresher(ReportWriter& writer) {
  auto refresher = std::make_shared<ReportRefresher>();
  refresher->refresh_pending = [&writer](const std::filesystem::path& repo_root) {
    return writer.refresh_pending(repo_root);
  };
  // Best effort: the writer logs a failed generation, marks the refresh as
  // pending and returns nothing, so a failing report never fails a pass.
  refresher->write_report = [&writer](Repository& repository, const std::filesystem::path& repo_root, bool force) {
    writer.write_report(repository, repo_root, {.force = force, .swallow_errors = true});
  };
  return refresher;
}

std::shared_ptr<ReportRefresher> make_report_refresher() { return make_report_refresher(default_report_writer()); }

}  // namespace zn
