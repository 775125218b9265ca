// Helpers shared by the indexer's source files; not part of its interface.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/log.hpp"

namespace zn {

namespace config {
struct Config;
}

namespace indexer_detail {

// The logger "zelto_norvak.workers.indexer".
log::Logger& logger();
// A file's modification time in seconds, the form stored in the index.
double mtime_seconds(const struct stat& st);
// Local date and time now, "YYYY-MM-DDTHH:MM:SS[.ffffff]".
std::string local_now_iso();
// The text after the last "/" of the path (the whole text without one).
std::string last_component(const std::filesystem::path& path);

// The settings of the configuration's index section the indexer reads.
double config_git_timeout(const config::Config& config);
std::vector<std::string> config_no_parser_languages(const config::Config& config);
int64_t config_max_file_size_mb(const config::Config& config);
std::vector<std::string> config_languages(const config::Config& config);

}  // namespace indexer_detail
}  // namespace zn
