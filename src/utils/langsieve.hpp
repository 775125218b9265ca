// Which languages and file suffixes count as source code, and which files can
// never hold API endpoints. Queries that should be about code (navigation,
// analyses, the report) narrow themselves with these tables; API views leave
// documentation and data files out. YAML and JSON are deliberately not
// non-API: they may hold API definitions (OpenAPI).
//
// Constant tables and pure predicates: any thread, no locks, no I/O.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zn {

// Language values of indexed files that count as source code, in the order
// in which they are bound into "language IN (?, ...)" lists.
inline constexpr std::array<std::string_view, 16> SOURCE_LANGUAGES = {
    "python", "typescript", "tsx", "javascript", "java",  "csharp", "go", "rust",
    "ruby",   "php",        "sql", "kotlin",     "scala", "swift",  "c",  "cpp"};

// Lower-case file suffixes (with the dot) of source code, for paths that are
// not in the index. Membership only; the order means nothing.
inline constexpr std::array<std::string_view, 28> SOURCE_EXTENSIONS = {
    ".py",  ".pyw", ".js", ".mjs", ".cjs",   ".jsx",   ".ts", ".tsx", ".mts", ".cts", ".java", ".go", ".rs",  ".rb",
    ".php", ".cs",  ".kt", ".kts", ".scala", ".swift", ".c",  ".h",   ".cc",  ".cpp", ".cxx",  ".hh", ".hpp", ".sql"};

// Suffixes of files that never hold API endpoints.
inline constexpr std::array<std::string_view, 8> NON_API_EXTENSIONS = {".sql",      ".ddl", ".dml", ".md",
                                                                       ".markdown", ".txt", ".rst", ".adoc"};

// True when the lower-cased path ends with a non-API suffix (the path is not
// split: only its end counts).
bool is_non_api_file(std::string_view file_path);
// True when the file name's last suffix, lower-cased, is a source suffix.
// The name is the last "/"-component; a dot that starts or ends it is no suffix.
bool is_source_extension(std::string_view file_path);
// Exact, case-sensitive membership in SOURCE_LANGUAGES.
bool is_source_language(std::string_view language);
// "?,?,...,?": one placeholder per SOURCE_LANGUAGES entry.
std::string get_source_language_placeholders();

}  // namespace zn
