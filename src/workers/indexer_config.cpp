// The two settings of the configuration's index section that the indexer
// reads.
#include <stdexcept>

#include "workers/indexer_detail.hpp"

namespace zn::indexer_detail {

// TODO(config): read index.git_timeout_s and index.no_parser_languages once
// the configuration record is on main; until then no caller passes one.
double config_git_timeout(const config::Config&) {
  throw std::logic_error("the indexer cannot read a configuration record yet");
}

std::vector<std::string> config_no_parser_languages(const config::Config&) {
  throw std::logic_error("the indexer cannot read a configuration record yet");
}

}  // namespace zn::indexer_detail
