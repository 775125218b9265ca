// The package version string, shown by `--version` and written into skill files.
#pragma once

namespace zn {
extern const char* const kVersion;
}  // namespace zn
