// The file-system changes the file watcher delivers and the indexer applies:
// plain values, made on the watcher's observer thread and handed to the event
// loop whole.
//
// Records the watcher delivers keep three rules: `is_directory` is false
// (directory events never become records); `old_path` is set exactly when the
// type is MOVED; paths are the watched root joined with the path below it, not
// made relative to the repository, so a consumer that needs a
// repository-relative path computes it itself.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace zn {

// The four kinds of change. Each has a text value ("created", "modified",
// "deleted", "moved"), compares equal to it, and is found from it.
enum class FileEventType { CREATED, MODIFIED, DELETED, MOVED };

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

// The member whose text value is exactly `value` (case-sensitive); absent for
// any other text.
constexpr std::optional<FileEventType> file_event_type_from_value(std::string_view value) {
  for (FileEventType type :
       {FileEventType::CREATED, FileEventType::MODIFIED, FileEventType::DELETED, FileEventType::MOVED}) {
    if (file_event_type_value(type) == value) return type;
  }
  return std::nullopt;
}

constexpr bool operator==(FileEventType type, std::string_view value) { return file_event_type_value(type) == value; }

struct FileEvent {
  FileEventType event_type = FileEventType::MODIFIED;
  std::filesystem::path path{};  // for a move: the destination
  bool is_directory = false;
  std::optional<std::filesystem::path> old_path{};  // for a move: the source

  bool operator==(const FileEvent&) const = default;
};

// What the watcher hands its consumer: one list of records per call.
using FileEventCallback = std::function<void(std::vector<FileEvent>)>;

}  // namespace zn
