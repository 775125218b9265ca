// The small JSON state files the system keeps for itself ("daemon.json",
// "service.json"): read under a shared flock, so a reader never sees a
// writer's half-written file, and judged the same way everywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

#include "kit/json.hpp"

namespace zn::kit {

// Takes an flock of `fd`, shared or exclusive, waiting for a holder elsewhere
// at most `limit`; zn::OsError (EWOULDBLOCK when the wait ran out) otherwise.
void flock_within(int fd, bool exclusive, std::chrono::milliseconds limit);

// Reads the state file at `path`: not followed when it is a link, a regular
// file only, at most `max_bytes`, under a shared flock taken within
// `lock_wait`. Absent when nothing is at the path, or, with
// `blank_is_absent`, when it holds only white space. Any other file is an error with its reason: the open or lock
// failure, "<path> is larger than <max_bytes> bytes", "<path> is not UTF-8
// text", the JSON reader's message, or "<path> holds no JSON object".
// Callers replace a bad file by their defaults with a warning: a service
// that can never start again over one bad file would be worse than
// forgetting what the file said.
std::optional<Json> read_state_object(const std::filesystem::path& path, size_t max_bytes,
                                      std::chrono::milliseconds lock_wait, bool blank_is_absent = false);

}  // namespace zn::kit
