// The package version string, shown by `--version`, sent as the MCP server's
// version and written into skill files. It is set in one place, the project
// version of the top-level CMakeLists.txt, which the build passes in as
// ZN_VERSION; nothing else spells it.
#pragma once

namespace zn {
extern const char* const kVersion;
}  // namespace zn
