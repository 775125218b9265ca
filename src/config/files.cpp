// Configuration files: reading one file into a record, writing a record in
// place or atomically, the two locations, seeding a repository's file, and the
// effective configuration of a repository (see config.hpp).
//
// Reading, in order:
//  1. the bytes, through the planted-file read: regular files only, at most
//     MAX_CONFIG_FILE_BYTES, and (for a per-repository file) no link at the
//     last component; nothing at the path is "no file";
//  2. UTF-8, then one YAML document with the safe loader;
//  3. Config::from_dict.
// An unusable file at step 1 or a YAML error at step 2 gives the defaults
// after the one fallback warning; a file that is not UTF-8 or no
// configuration raises, or is recorded for the key operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/detail.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/beneath.hpp"
#include "kit/files.hpp"
#include "kit/indexfolder.hpp"
#include "kit/paths.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "kit/yaml.hpp"

namespace zn::config {

namespace fs = std::filesystem;

using detail::BadContent;
using detail::FileOrigin;
using detail::FileRead;
using detail::logger;
using detail::truthy;

namespace {

// Anything at the path, a link (even a dangling one) included.
bool entry_present(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void make_parent_dirs(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) zn::kit::make_dirs(parent);
}

enum class WriteMode { Replace, CreateOnly };

// A plain in-place write (no temporary file, no fsync), as seeding and
// save_config do. CreateOnly never replaces an entry that appeared since the
// caller looked, and never writes through a link; it reports false then.
bool write_text_in_place(const fs::path& path, std::string_view text, WriteMode mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  flags |= mode == WriteMode::CreateOnly ? O_EXCL : O_TRUNC;
  zn::kit::Fd file(zn::kit::open_retry(path.c_str(), flags, 0666));
  if (!file) {
    if (mode == WriteMode::CreateOnly && errno == EEXIST) return false;
    throw OsError(errno, path.string());
  }
  int err = zn::kit::write_all(file.get(), text);
  if (const int close_err = file.close(); err == 0) err = close_err;
  if (err != 0) throw OsError(err, path.string());
  return true;
}

// Text as read with universal newlines: CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The bytes of a configuration file; absent when nothing is at the path. The
// user's own global file may be a link (dotfile managers link it): its target
// is read, under the same rules as any planted file.
std::optional<std::string> read_config_bytes(const fs::path& path, FileOrigin origin) {
  if (origin == FileOrigin::planted) return zn::kit::read_untrusted_text(path, MAX_CONFIG_FILE_BYTES);
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return std::nullopt;
    throw OsError(ec.value(), path.string());
  }
  return zn::kit::read_untrusted_text(target, MAX_CONFIG_FILE_BYTES);
}

std::string utf8_text(std::string bytes, const fs::path& path) {
  if (!zn::kit::is_valid_utf8(bytes)) {
    throw zn::kit::TextDecodeError(fmt::format("{} is not valid UTF-8 text", path.string()));
  }
  return bytes;
}

// load_config with the origin known.
Config load_file(const std::optional<fs::path>& config_path, FileOrigin origin) {
  Config config = detail::read_config_file(config_path, origin).config;
  detail::_apply_env_overrides(config);
  hold_to_kinds_and_ranges(config, config_path);
  return config;
}

// Why a record holds the defaults of a file that could not be used: the
// note of Config::file_note.
std::string unread_file_note(const fs::path& path, std::string_view reason) {
  return fmt::format("The config file {} cannot be used ({}); the defaults are in force", path.string(), reason);
}

// A file that parses but cannot be a configuration, or is not UTF-8, as its
// loader's caller is told of it: the file, what is wrong and what to do.
std::string unusable_file_message(const fs::path& path, std::string_view reason) {
  return fmt::format("The config file {} cannot be used: {}. Fix it, or remove it to use the defaults.", path.string(),
                     reason);
}

// The relative path of the data folder below the root, and its first part.
const fs::path kDataDirRel = fs::path("memory") / "codebase-index";

bool file_sets_key(const Json& data, std::string_view section, std::string_view key) {
  auto s = data.find(std::string(section));
  return s != data.end() && s->is_object() && s->contains(std::string(key));
}

// Takes the global-only keys from the global file (or its defaults), so that
// a per-repository file cannot choose where credentials go or consent to
// uploading source. A differing per-repository value is reported, once per
// load; a seeded copy of the same value is silent. A global file that cannot
// give them must not take every repository's load down: they keep their
// defaults, with one warning; the note that says why is returned.
constexpr std::pair<std::string_view, std::string_view> USER_CAPPED_KEYS[] = {{"index", "max_file_size_mb"}};

// A repository's value the user's cap took the place of: the key and why.
struct CappedKey {
  std::string_view section;
  std::string_view key;
  std::string note;
};

std::optional<std::string> apply_global_only_keys(Config& effective, const FileRead& repo_file,
                                                  const fs::path& repo_path, std::vector<CappedKey>& capped) {
  const fs::path global_path = get_global_config_path();
  const FileRead global = detail::read_config_file(global_path, FileOrigin::user, BadContent::record);
  if (global.failure && !global.warned) {
    logger().warning(
        fmt::format("Ignoring the global config file {} ({}); the keys read only from it take their "
                    "defaults",
                    global_path.string(), *global.failure));
  }
  for (const auto& [section, key] : GLOBAL_ONLY_KEYS) {
    Json* mine = effective.find(section, key);
    const Json* theirs = global.config.find(section, key);
    if (file_sets_key(repo_file.data, section, key) && *mine != *theirs) {
      logger().warning(
          fmt::format("Ignoring {}.{}={} in {}: model endpoints, providers and consent to upload source are "
                      "read only from the global config file {} and the environment",
                      section, key, zn::kit::repr(*mine), repo_path.string(), global_path.string()));
    }
    *mine = *theirs;
    const Json* written = global.config.find_written(section, key);
    effective.set_written(section, key, written ? std::optional<Json>(*written) : std::nullopt);
  }
  // Keys that bound what a pass may hold in memory: a repository's file may
  // lower them, never raise them past what the user's file allows (its
  // value, or the default where it sets none).
  for (const auto& [section, key] : USER_CAPPED_KEYS) {
    Json* mine = effective.find(section, key);
    const Json* theirs = global.config.find(section, key);
    if (mine == nullptr || theirs == nullptr || !mine->is_number_integer() || !theirs->is_number_integer()) continue;
    if (mine->get<int64_t>() <= theirs->get<int64_t>()) continue;
    std::string note = fmt::format(
        "Ignoring {}.{}={} in {}: a repository's config file cannot raise it past {}, the "
        "value of the global config file {} (set it there)",
        section, key, zn::kit::repr(*mine), repo_path.string(), zn::kit::repr(*theirs), global_path.string());
    logger().warning(note);
    capped.push_back(CappedKey{section, key, std::move(note)});
    *mine = *theirs;
  }
  if (!global.failure) return std::nullopt;
  return global.config.file_note.text.value_or(unread_file_note(global_path, *global.failure));
}

// A capped key says why its value in force is not the one its file holds, as
// a key held to its range does (`config get`, the status); unless the
// environment set it since, or it is held for a reason of its own.
void note_capped_keys(Config& effective, const std::vector<CappedKey>& capped) {
  Config::for_each_section(effective, [&](std::string_view section, auto& record) {
    detail::for_each_key_of(record, [&](std::string_view key, auto& setting) {
      for (const CappedKey& cap : capped) {
        if (cap.section != section || cap.key != key || setting.note() != nullptr) continue;
        if (detail::env_variable_in_force(section, key)) continue;
        setting.hold_at(setting.raw(), cap.note);
      }
    });
  });
}

// A global-only key that has its default only because the global file could
// not be read says so, as every key read from that file does; one that the
// environment set, or that holds a note of its own, is left as it is.
void note_unread_global_only_keys(Config& effective, const std::string& note) {
  Config::for_each_section(effective, [&](std::string_view section, auto& record) {
    detail::for_each_key_of(record, [&](std::string_view key, auto& setting) {
      if (!is_global_only_key(section, key) || setting.note() != nullptr) return;
      if (detail::env_variable_in_force(section, key)) return;
      setting.hold_at_default(note);
    });
  });
}

// Seeds a missing per-repository file with the global file's text, or the
// template when there is no global file. A copy of text: environment values
// never reach it. A global file that is there but cannot be read (a FIFO, a
// folder, too large, no permission) seeds nothing: the repository then runs
// on the defaults, as the global file's load falls back to them, and is
// seeded from it once it can be read. False then.
bool seed_repo_file(const fs::path& repo_root, const fs::path& repo_path, const fs::path& global_path) {
  verify_data_dir(repo_root, true);
  std::optional<std::string> raw;
  try {
    raw = read_config_bytes(global_path, FileOrigin::user);
  } catch (const std::system_error&) {
    return false;
  } catch (const zn::kit::FileTooLargeError&) {
    return false;
  }
  const std::string text =
      raw ? normalize_newlines(utf8_text(std::move(*raw), global_path)) : std::string(DEFAULT_CONFIG_YAML);
  // Created exclusively: if another process created the file meanwhile, its
  // content stands and is what the caller reads.
  write_text_in_place(repo_path, text, WriteMode::CreateOnly);
  return true;
}

}  // namespace

namespace detail {

FileRead read_config_file(const std::optional<fs::path>& config_path, FileOrigin origin, BadContent bad) {
  FileRead read;
  if (!config_path) return read;
  const fs::path& path = *config_path;
  // Called inside a handler: the warning carries the error being handled.
  auto fall_back = [&](const std::exception& e) {
    logger().exception(fmt::format("Failed to load config file {}; falling back to defaults", path.string()),
                       zn::log::WARNING);
    read.failure = e.what();
    read.warned = true;
    read.config.file_note.text = unread_file_note(path, e.what());
  };
  // A file kept for the key operations to refuse (it is no configuration,
  // or not UTF-8): the load gives the defaults, and says why.
  auto record_failure = [&](std::string reason) {
    read.config.file_note.text = unread_file_note(path, reason);
    read.failure = std::move(reason);
  };
  std::optional<std::string> bytes;
  try {
    bytes = read_config_bytes(path, origin);
  } catch (const std::system_error& e) {  // an OS error, a link, not a regular file
    fall_back(e);
    return read;
  } catch (const zn::kit::FileTooLargeError& e) {
    fall_back(e);
    return read;
  }
  if (!bytes) return read;
  try {
    Json parsed = zn::kit::yaml_load(utf8_text(std::move(*bytes), path));
    // No document, comments only, null, false, 0, '' , [] and {} all mean "no settings".
    if (!truthy(parsed)) parsed = Json::object();
    read.config = Config::from_dict(parsed);
    read.data = std::move(parsed);
  } catch (const zn::kit::YamlError& e) {
    fall_back(e);
  } catch (const ConfigStructureError& e) {
    if (bad == BadContent::raise) throw ConfigStructureError(unusable_file_message(path, e.what()));
    record_failure(e.what());
  } catch (const ConfigConversionError& e) {
    if (bad == BadContent::raise) throw ConfigConversionError(unusable_file_message(path, e.what()));
    record_failure(e.what());
  } catch (const zn::kit::TextDecodeError& e) {
    if (bad == BadContent::raise)
      throw zn::kit::TextDecodeError(unusable_file_message(path, "it is not valid UTF-8 text"));
    record_failure(e.what());
  }
  return read;
}

EffectiveLoad load_effective(const fs::path& repo_root, bool create_if_missing, BadContent bad) {
  // Before anything at the path is looked at: through a linked folder, the
  // file found (or seeded) would be some other folder's.
  verify_data_dir(repo_root);
  fs::path repo_path = get_default_config_path(repo_root);
  if (!entry_present(repo_path)) {
    fs::path global_path = get_global_config_path();
    // Without seeding: the global file, or the defaults when there is none
    // (or when it cannot be read: its load falls back, logs and notes why).
    if (!create_if_missing || !seed_repo_file(repo_root, repo_path, global_path)) {
      return {load_file(global_path, FileOrigin::user), std::nullopt};
    }
  }
  FileRead repo_file = read_config_file(repo_path, FileOrigin::planted, bad);
  Config effective = repo_file.config;
  std::vector<CappedKey> capped;
  const std::optional<std::string> global_note = apply_global_only_keys(effective, repo_file, repo_path, capped);
  _apply_env_overrides(effective);
  hold_to_kinds_and_ranges(effective, repo_path, get_global_config_path());
  note_capped_keys(effective, capped);
  if (global_note) note_unread_global_only_keys(effective, *global_note);
  return {std::move(effective), std::move(repo_file)};
}

}  // namespace detail

Config load_config(const std::optional<fs::path>& config_path) { return load_file(config_path, FileOrigin::planted); }

std::string dump_config(const Config& config) { return zn::kit::yaml_dump(config.to_dict()); }

void save_config(const Config& config, const fs::path& config_path) {
  // The text is made before the file is opened, so a failure to emit it
  // leaves the file untouched.
  std::string text = dump_config(config);
  make_parent_dirs(config_path);
  write_text_in_place(config_path, text, WriteMode::Replace);
}

void save_config_atomic(const Config& config, const fs::path& config_path) {
  std::string text = dump_config(config);
  zn::kit::BeneathWriteOptions options;
  options.atomic.mode = 0600;
  options.atomic.temp_prefix = ".config_";
  options.atomic.temp_suffix = ".tmp";
  // The repository's own file is written beneath its root, never through a
  // link put in the index folder's place; the user's where it stands.
  zn::kit::write_index_file(config_path, text, options);
}

fs::path get_default_config_path(const fs::path& repo_root) { return get_data_dir(repo_root) / "config.yaml"; }

fs::path get_data_dir(const fs::path& repo_root) { return repo_root / kDataDirRel; }

std::optional<std::string> data_dir_refusal(const fs::path& repo_root) {
  return zn::kit::index_folder_refusal(repo_root);
}

void verify_data_dir(const fs::path& repo_root, bool create) {
  if (std::optional<std::string> refusal = data_dir_refusal(repo_root)) throw DataDirError(*refusal);
  if (!create) return;
  try {
    zn::kit::open_dir_beneath(repo_root, kDataDirRel, true);
  } catch (const SymlinkError& e) {
    // A link put in place between the test and the making.
    throw DataDirError(
        fmt::format("The index folder {} cannot be used: {}", get_data_dir(repo_root).string(), e.what()));
  }
}

fs::path get_global_config_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base = (xdg != nullptr && *xdg != '\0') ? fs::path(xdg) : zn::kit::home_directory() / ".config";
  return base / "zelto-norvak" / "config.yaml";
}

Config load_global_config() { return load_file(get_global_config_path(), FileOrigin::user); }

std::optional<std::string> global_config_refusal() {
  try {
    detail::read_config_file(get_global_config_path(), FileOrigin::user);
  } catch (const ConfigFileError& e) {
    return std::string(e.what());
  } catch (const zn::kit::TextDecodeError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

void save_global_config(const Config& config) { save_config(config, get_global_config_path()); }

fs::path create_global_config_if_missing() {
  fs::path path = get_global_config_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    make_parent_dirs(path);
    write_text_in_place(path, DEFAULT_CONFIG_YAML, WriteMode::CreateOnly);
  }
  return path;
}

Config load_effective_config(const fs::path& repo_root, bool create_if_missing) {
  return detail::load_effective(repo_root, create_if_missing).config;
}

Config create_default_config(const fs::path& config_path) {
  Config config;
  save_config(config, config_path);
  return config;
}

}  // namespace zn::config
