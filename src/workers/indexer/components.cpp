// Components: architectural groups recognised from well-known directory names
// on the paths of a pass, one per directory, stored once with a name no other
// directory holds, its layer and a pattern covering the directory; a stored
// file gets the component whose pattern matches it most specifically.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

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
  // Each recognised folder once, in the order first seen: its parts up to
  // the recognised one, its layer (the first stays) and its pattern.
  struct Folder {
    std::vector<std::string> parts;
    std::string layer;
    std::string pattern;
    std::string name{};
  };
  std::vector<Folder> folders;
  std::set<std::string> seen_patterns;
  for (const auto& path : paths) {
    auto relative = _relative_path(path);
    if (!relative) continue;  // not below the root
    std::vector<std::string> parts = kit::split(*relative, "/");
    for (size_t i = 0; i < parts.size(); ++i) {
      auto found = table.find(kit::to_lower(parts[i]));
      if (found == table.end()) continue;
      std::vector<std::string> prefix(parts.begin(), parts.begin() + static_cast<ptrdiff_t>(i) + 1);
      std::string pattern = kit::join(prefix, "/") + "/**";
      if (seen_patterns.insert(pattern).second) folders.push_back({std::move(prefix), found->second, pattern});
    }
  }
  if (folders.empty()) return;

  // A component is its folder: a folder stored already keeps its component,
  // and a name that another folder holds is not taken again, so two folders
  // of one short name (django/db/models, django/contrib/gis/db/models) each
  // get their own. Shallower folders choose first, so a deeper one never
  // takes the short name of a shallower one of the same tail.
  std::map<std::string, std::string> taken;  // name -> pattern
  std::set<std::string> stored_patterns;
  for (const auto& row : repository.db().fetchall("SELECT name, path_pattern FROM components")) {
    if (!std::holds_alternative<std::string>(row[0]) || !std::holds_alternative<std::string>(row[1])) continue;
    taken.emplace(std::get<std::string>(row[0]), std::get<std::string>(row[1]));
    stored_patterns.insert(std::get<std::string>(row[1]));
  }
  std::vector<Folder*> by_depth;
  for (Folder& folder : folders) {
    if (!stored_patterns.contains(folder.pattern)) by_depth.push_back(&folder);
  }
  std::stable_sort(by_depth.begin(), by_depth.end(),
                   [](const Folder* a, const Folder* b) { return a->parts.size() < b->parts.size(); });
  for (Folder* folder : by_depth) {
    const size_t last = folder->parts.size() - 1;
    std::string name = component_name(folder->parts, last);
    // Longer tails of the folder's path until one is free; the whole path is
    // the folder's alone.
    for (size_t first = last; taken.contains(name) && first-- > 0;) {
      name = kit::join(
          std::vector<std::string>(folder->parts.begin() + static_cast<ptrdiff_t>(first), folder->parts.end()), "/");
    }
    if (taken.contains(name)) continue;  // a stored name that is another folder's whole path
    taken.emplace(name, folder->pattern);
    folder->name = std::move(name);
  }
  for (const Folder& folder : folders) {
    if (folder.name.empty()) continue;
    repository.insert_component(Component(std::nullopt, folder.name, folder.layer, folder.pattern));
    logger().debug(fmt::format("Detected component: {} (layer={})", folder.name, folder.layer));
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
