// `mcp` (hands the process over to the stdio shim) and `report` (writes the
// repository report straight from the index database, with no daemon).
#include <sys/stat.h>

#include <iostream>

#include "cli/cli.hpp"
#include "daemon/shim/shim.hpp"
#include "kit/files.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"
#include "utils/gitkit.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace zn::cli {

namespace fs = std::filesystem;

namespace {

// The report is printed whole; past this it is no report of ours.
constexpr size_t MAX_PRINTED_REPORT_BYTES = size_t{256} << 20;

}  // namespace

int cmd_mcp(const Args& args) {
  // Only the root travels, as written; the shim finds it itself otherwise.
  std::vector<std::string> shim_args;
  if (args.repo_root) {
    shim_args.push_back("--repo-root");
    shim_args.push_back(args.repo_root->string());
  }
  return shim::main(shim_args);
}

int cmd_report(const Args& args) {
  const fs::path root = args.repo_root ? *args.repo_root : find_repo_root();
  const fs::path db_path = index_db_path(root);
  // A FIFO, a link or a second name at the index's files is named, not
  // taken for a missing index or a busy one.
  if (const std::optional<std::string> refusal = index_files_refusal(db_path)) {
    std::cerr << "Error: " << *refusal << std::endl;
    return 1;
  }
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::cerr << "Error: no index found at " << db_path.string() << " \u2014 run `zelto-norvak rebuild` first"
              << std::endl;
    return 1;
  }
  std::optional<fs::path> written;
  int code = 0;
  {
    std::unique_ptr<Repository> repository;
    try {
      repository = create_repository(db_path);
      WriteReportOptions options;
      options.force = true;
      options.swallow_errors = false;
      written = write_report(*repository, root, options);
    } catch (const UnusableIndexFileError& e) {
      std::cerr << "Error: " << e.what() << std::endl;
      code = 1;
    } catch (const OperationalError& e) {
      std::cerr << "Error: index database is busy (" << e.what()
                << ") \u2014 the daemon may be indexing; retry in a moment or use status(action=\"report\") via MCP"
                << std::endl;
      code = 1;
    } catch (const std::exception& e) {
      std::cerr << "Error: report generation failed: " << e.what() << std::endl;
      code = 1;
    }
    if (repository) repository->close();
  }
  if (code != 0) return code;
  if (!written) {
    std::cerr << "Error: report generation failed" << std::endl;
    return 1;
  }
  std::cout << "Report written to " << written->string() << std::endl;
  if (args.print_report) {
    std::cout << "\n" << kit::read_file_nofollow(*written, MAX_PRINTED_REPORT_BYTES) << std::endl;
  }
  return 0;
}

}  // namespace zn::cli
