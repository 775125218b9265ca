// Components: architectural groups recognised from well-known directory names
// on the paths of a pass, each stored once with its layer and a pattern
// covering its directory; a stored file gets the component whose pattern
// matches it most specifically.
#include <fmt/format.h>

#include "kit/paths.hpp"
#include "kit/text.hpp"
#include "models/component.hpp"
#include "storage/repository/repository.hpp"
#include "workers/indexer/detail.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn {

using indexer_detail::logger;

namespace {

// Lower-case directory name -> layer.
const std::map<std::string, std::string>& component_patterns() {
  static const std::map<std::string, std::string> table{
      {"controllers", Layer::PRESENTATION},
      {"api", Layer::PRESENTATION},
      {"handlers", Layer::PRESENTATION},
      {"pages", Layer::PRESENTATION},
      {"views", Layer::PRESENTATION},
      {"components", Layer::PRESENTATION},
      {"services", Layer::APPLICATION},
      {"usecases", Layer::APPLICATION},
      {"application", Layer::APPLICATION},
      {"domain", Layer::DOMAIN},
      {"entities", Layer::DOMAIN},
      {"models", Layer::DOMAIN},
      {"infrastructure", Layer::INFRASTRUCTURE},
      {"repositories", Layer::INFRASTRUCTURE},
      {"persistence", Layer::INFRASTRUCTURE},
      {"database", Layer::INFRASTRUCTURE},
      {"tests", Layer::TEST},
      {"test", Layer::TEST},
      {"specs", Layer::TEST},
      {"utils", Layer::SHARED},
      {"helpers", Layer::SHARED},
      {"lib", Layer::SHARED},
      {"shared", Layer::SHARED},
      {"common", Layer::SHARED},
      {"config", Layer::INFRASTRUCTURE},
      {"middleware", Layer::INFRASTRUCTURE},
  };
  return table;
}

// The component name of the recognised part at `index`: its own name at the
// top; below a dotted project directory "Parent.Name"; below a transparent
// "src", "lib" or "app" the name alone; else "Parent/Name".
std::string component_name(const std::vector<std::string>& parts, size_t index) {
  const std::string& part = parts[index];
  if (index == 0) return part;
  const std::string& parent = parts[index - 1];
  if (parent.find('.') != std::string::npos) return parent + "." + part;
  std::string lower_parent = kit::to_lower(parent);
  if (lower_parent == "src" || lower_parent == "lib" || lower_parent == "app") return part;
  return parent + "/" + part;
}

}  // namespace

void Indexer::_detect_components(const std::vector<std::filesystem::path>& paths) {
  const auto& table = component_patterns();
  // name -> (layer, pattern), in the order first seen; the first entry stays.
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> detected;
  std::set<std::string> seen;
  for (const auto& path : paths) {
    auto relative = _relative_path(path);
    if (!relative) continue;  // not below the root
    std::vector<std::string> parts = kit::split(*relative, "/");
    for (size_t i = 0; i < parts.size(); ++i) {
      auto found = table.find(kit::to_lower(parts[i]));
      if (found == table.end()) continue;
      std::string pattern;
      for (size_t j = 0; j <= i; ++j) {
        if (j > 0) pattern += "/";
        pattern += parts[j];
      }
      pattern += "/**";
      std::string name = component_name(parts, i);
      if (seen.insert(name).second) detected.push_back({std::move(name), {found->second, std::move(pattern)}});
    }
  }
  for (const auto& [name, layer_and_pattern] : detected) {
    // An existing component keeps its layer and pattern.
    if (repository.get_component_by_name(name)) continue;
    repository.insert_component(Component(std::nullopt, name, layer_and_pattern.first, layer_and_pattern.second));
    logger().debug(fmt::format("Detected component: {} (layer={})", name, layer_and_pattern.first));
  }
}

void Indexer::_drop_components_left_empty(const std::optional<std::string>& removed_path) {
  const std::string path = removed_path ? kit::replace_all(*removed_path, "\\", "/") : std::string();
  auto rows = repository.db().fetchall("SELECT id, path_pattern FROM components");
  for (const auto& row : rows) {
    if (!std::holds_alternative<int64_t>(row[0]) || !std::holds_alternative<std::string>(row[1])) continue;
    const std::string& pattern = std::get<std::string>(row[1]);
    // Detection writes "<folder>/**"; any other pattern is not ours to judge.
    if (!pattern.ends_with("/**")) continue;
    const std::string folder = pattern.substr(0, pattern.size() - 2);  // keeps the "/"
    if (removed_path && !path.starts_with(folder)) continue;
    // Every path below the folder sorts between "<folder>/" and "<folder>0"
    // ('0' follows '/'), which the unique index on the path reads as a range.
    const std::string after = folder.substr(0, folder.size() - 1) + "0";
    auto left = repository.db().fetchone("SELECT 1 FROM files WHERE path >= ? AND path < ? LIMIT 1", {folder, after});
    if (left) continue;
    const int64_t id = std::get<int64_t>(row[0]);
    repository.db().execute("UPDATE files SET component_id = NULL WHERE component_id = ?", {id});
    repository.db().execute("DELETE FROM components WHERE id = ?", {id});
    logger().debug(fmt::format("Component {} left: no file below {} any more", id, folder));
  }
}

thread_local Indexer::ComponentsReadOnce* Indexer::ComponentsReadOnce::innermost_ = nullptr;

Indexer::ComponentsReadOnce::ComponentsReadOnce(const Indexer& indexer) : indexer_(indexer), previous_(innermost_) {
  innermost_ = this;
}

Indexer::ComponentsReadOnce::~ComponentsReadOnce() { innermost_ = previous_; }

std::shared_ptr<const Indexer::ComponentMatchers> Indexer::_read_component_matchers() {
  // Read afresh (a component detected moments ago counts), and straight from
  // the small components table: this runs once per stored file, so it must
  // not pay for per-component file and symbol counts.
  auto rows = repository.db().fetchall("SELECT id, path_pattern FROM components ORDER BY id");
  // The patterns are compiled once for as long as the table reads the same.
  std::lock_guard lock(component_matchers_mutex_);
  const bool same = component_matchers_ && component_matchers_->rows.size() == rows.size() &&
                    std::equal(rows.begin(), rows.end(), component_matchers_->rows.begin(),
                               [](const ResultRow& a, const Row& b) { return a.values() == b; });
  if (!same) {
    auto fresh = std::make_shared<ComponentMatchers>();
    for (const auto& row : rows) {
      fresh->rows.push_back(row.values());
      if (!std::holds_alternative<int64_t>(row[0]) || !std::holds_alternative<std::string>(row[1])) continue;
      std::string pattern = kit::replace_all(std::get<std::string>(row[1]), "\\", "/");
      if (pattern.empty()) continue;
      // Shell-style over the whole path: "*" crosses "/", so "dir/**"
      // covers everything below dir.
      const size_t length = kit::cp_len(kit::replace_all(pattern, "/**", ""));
      fresh->matchers.push_back({std::get<int64_t>(row[0]), length, kit::CompiledGlob(pattern)});
    }
    component_matchers_ = std::move(fresh);
  }
  return component_matchers_;
}

std::optional<int64_t> Indexer::_find_component_for_path(const std::string& relative_path) {
  std::string path = kit::replace_all(relative_path, "\\", "/");
  ComponentsReadOnce* const innermost = ComponentsReadOnce::innermost_;
  ComponentsReadOnce* const scope = innermost != nullptr && &innermost->indexer_ == this ? innermost : nullptr;
  if (scope != nullptr && !scope->matchers_) scope->matchers_ = _read_component_matchers();
  const auto matchers = scope != nullptr ? scope->matchers_ : _read_component_matchers();
  std::optional<int64_t> best_id;
  size_t best_length = 0;
  for (const auto& matcher : matchers->matchers) {
    if (!matcher.glob.matches(path)) continue;
    // Strictly longer only: among equals the first in the list wins.
    if (!best_id || matcher.length > best_length) {
      best_id = matcher.id;
      best_length = matcher.length;
    }
  }
  return best_id;
}

}  // namespace zn
