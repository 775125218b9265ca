// What a file's imports bind its names to (see import_scope.hpp).
#include "workers/indexer/import_scope.hpp"

#include <algorithm>

#include "kit/text.hpp"

namespace zn::import_scope {

namespace {

constexpr std::string_view kFolderFiles[] = {"__init__.py", "index.ts", "index.tsx", "index.d.ts", "index.js",
                                             "index.jsx",   "index.mjs", "index.cjs"};

std::string_view name_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void add_place(std::vector<Place>& places, const Place& place) {
  for (const Place& held : places) {
    if (held.file_id == place.file_id) return;
  }
  places.push_back(place);
}

}  // namespace

bool stands_for_folder(std::string_view path) {
  const std::string_view name = name_of(path);
  return std::find(std::begin(kFolderFiles), std::end(kFolderFiles), name) != std::end(kFolderFiles);
}

std::string folder_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

bool within(const std::vector<Place>& places, int64_t file_id, std::string_view path) {
  for (const Place& place : places) {
    if (place.file_id == file_id) return true;
    // A folder at the repository root stands for every file ("" is no folder).
    if (!place.folder.empty() && path.starts_with(place.folder)) return true;
  }
  return false;
}

void Bindings::add(std::string_view module, std::string_view names, const Resolver& resolve) {
  const std::optional<Place> place = resolve(module);
  std::vector<Place>& module_places = modules_[std::string(module)];
  if (place) add_place(module_places, *place);
  std::set<std::string, std::less<>>* imported = place ? &module_files_[place->file_id] : nullptr;
  for (const std::string& name : kit::split(names, ",")) {
    if (name.empty()) continue;
    std::vector<Place>& bound = names_[name];
    if (place) add_place(bound, *place);
    if (imported != nullptr) imported->insert(name);
  }
}

const std::vector<Place>* Bindings::places_of(std::string_view name) const {
  auto found = names_.find(name);
  if (found == names_.end() || found->second.empty()) return nullptr;
  return &found->second;
}

const std::vector<Place>* Bindings::places_of_qualifier(std::string_view qualifier) const {
  if (const std::vector<Place>* bound = places_of(qualifier)) return bound;
  auto found = modules_.find(qualifier);
  if (found == modules_.end() || found->second.empty()) return nullptr;
  return &found->second;
}

bool Bindings::other_modules_file(std::string_view name, int64_t file_id) const {
  auto found = module_files_.find(file_id);
  if (found == module_files_.end()) return false;
  // A module imported for its effects or by a star gives no names: what it
  // holds may be any of them.
  return !found->second.empty() && found->second.find(name) == found->second.end();
}

}  // namespace zn::import_scope
