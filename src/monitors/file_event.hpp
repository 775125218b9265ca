// The file-system events the file watcher delivers and the indexer applies:
// plain values, made on the watcher's observer thread and handed to the event
// loop whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zn {

enum class FileEventType { CREATED, MODIFIED, DELETED, MOVED };

// "created", "modified", "deleted", "moved".
constexpr std::string_view file_event_type_value(FileEventType type) {
  switch (type) {
    case FileEventType::CREATED:
      return "created";
    case FileEventType::MODIFIED:
      return "modified";
    case FileEventType::DELETED:
      return "deleted";
    case FileEventType::MOVED:
      return "moved";
  }
  return "";
}

struct FileEvent {
  FileEventType event_type = FileEventType::MODIFIED;
  std::filesystem::path path{};  // for a move: the destination
  bool is_directory = false;
  std::optional<std::filesystem::path> old_path{};  // for a move: the source
};

}  // namespace zn
