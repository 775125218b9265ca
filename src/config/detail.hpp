// Internal to the configuration module (config/*.cpp): the helpers its parts
// share. Not for use outside them; callers include config.hpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"

namespace zn::config::detail {

// "zelto_norvak.config", the module's one logger.
zn::log::Logger& logger();

// The text form of a value and a value's truth, as the kit gives them (the
// text conversion and the typed boolean view share these rules).
using zn::kit::text_form;
using zn::kit::truthy;
// A finite float truncated toward zero, when it fits in 64 bits.
std::optional<int64_t> float_to_int(double d);
// What an integer key's typed view takes from a value: an integer, or a float
// with an integral value, that fits in 64 bits; absent otherwise (a number in
// quotes included). A real key's: a number.
std::optional<int64_t> int_view(const Json& raw);
std::optional<double> float_view(const Json& raw);

bool contains(const auto& range, std::string_view s) { return std::find(range.begin(), range.end(), s) != range.end(); }
// The names sorted in code-point order, joined by ", " (message lists).
std::string sorted_join(std::vector<std::string> names);

template <typename Record, typename F>
void for_each_key_of(Record& record, F&& f) {
  std::remove_const_t<Record>::for_each_key(record, std::forward<F>(f));
}

// ---- environment (env.cpp) -------------------------------------------------

Config& _apply_env_overrides(Config& config);
// The variable that sets the key when it is set and its value was taken.
std::optional<std::string> env_variable_in_force(std::string_view section, std::string_view key);

// ---- files (files.cpp) -------------------------------------------------------

// Where a configuration file comes from, which decides how it may be reached.
enum class FileOrigin {
  planted,  // a per-repository file, or any path a caller names: no link followed
  user,     // the user's own global file: a link to it is followed
};

// What a read does with a file that parses but is no configuration, or is not
// UTF-8: raise, as a load does, or record it in FileRead::failure for a caller
// that must tell the user which file is unusable.
enum class BadContent { raise, record };

// One configuration file read without environment overrides.
struct FileRead {
  Config config;                       // the file's values over the defaults
  Json data = Json::object();          // the parsed top level (empty when none)
  std::optional<std::string> failure;  // set when the file exists but is unusable
  bool warned = false;                 // the fallback warning was logged for it
};

// A file that cannot be opened, read or parsed as YAML, or that is a link
// (planted), not a regular file or above MAX_CONFIG_FILE_BYTES, gives the
// defaults after the fallback warning. Nothing at the path (or no path) gives
// the defaults silently.
FileRead read_config_file(const std::optional<std::filesystem::path>& config_path, FileOrigin origin,
                          BadContent bad = BadContent::raise);

struct EffectiveLoad {
  Config config;                      // in force: overrides applied
  std::optional<FileRead> repo_file;  // the per-repository file, when it was read
};

// load_effective_config, keeping the per-repository file's own read; `bad`
// applies to that file.
EffectiveLoad load_effective(const std::filesystem::path& repo_root, bool create_if_missing,
                             BadContent bad = BadContent::raise);

}  // namespace zn::config::detail
