// The settings of the configuration's index section that the indexer reads.
#include "config/config.hpp"
#include "workers/indexer/detail.hpp"

namespace zn::indexer_detail {

double config_git_timeout(const config::Config& config) { return config.index.git_timeout_s.value(); }

std::vector<std::string> config_no_parser_languages(const config::Config& config) {
  return config.index.no_parser_languages.value();
}

int64_t config_max_file_size_mb(const config::Config& config) { return config.index.max_file_size_mb.value(); }

std::vector<std::string> config_languages(const config::Config& config) { return config.index.languages.value(); }

}  // namespace zn::indexer_detail
