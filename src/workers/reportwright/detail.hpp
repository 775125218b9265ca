// The read side of the repository report: the filter fragments every view
// shares and the queries whose rows REPORT.md renders, with the pieces of the
// document built from them. Internal to the report module and its tests.
//
// Every view but the tests overview counts the production surface: indexed
// files whose language is one of SOURCE_LANGUAGES and whose path is not test
// code. Symbol- and edge-shaped queries use the id form of the test filter,
// which classifies each file once per statement instead of once per row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json.hpp"
#include "storage/database/database.hpp"

namespace zn {

class Repository;

namespace reportwright_detail {

// An SQL condition and the values of its "?" placeholders, in order.
struct FilterFragment {
  std::string sql{};
  Params params{};
};

// "f.language IN (?,...)" with SOURCE_LANGUAGES in order.
FilterFragment _source_lang_filter();
// The test exclusion on `alias`: "NOT zelto_is_test_path(<alias>.path)"
// (via "path") or "<alias>.id NOT IN (SELECT id FROM files WHERE ...)" (via "id").
FilterFragment _non_test_filter(std::string_view alias = "f", std::string_view via = "path");

struct DirectoryRow {
  std::string dir{};
  int64_t files = 0;
  int64_t symbols = 0;
  bool operator==(const DirectoryRow&) const = default;
};

// An entry point (count "fan_out") or a ranked symbol ("fan_in"/"fan_out").
struct SymbolRow {
  std::string name{};
  std::string kind{};
  std::string path{};
  int64_t line = 0;
  int64_t count = 0;
  std::string count_key{};
  bool operator==(const SymbolRow&) const = default;
};

struct DirectoryCounts {
  int64_t files = 0;
  int64_t symbols = 0;
  bool operator==(const DirectoryCounts&) const = default;
};

struct TestsOverview {
  int64_t files = 0;
  int64_t test_functions = 0;
  std::vector<std::pair<std::string, DirectoryCounts>> dirs{};  // most files first, not cut
  std::vector<std::pair<std::string, int64_t>> largest{};       // at most five, most symbols first
  bool operator==(const TestsOverview&) const = default;
};

int64_t _production_file_count(Repository& repository);
// The directory key of a production path ("src/" dropped first): its first
// two directories, its one directory, or "(root)".
std::string _directory_key(std::string_view path);
std::vector<DirectoryRow> _directory_map(Repository& repository, int64_t limit);
std::vector<SymbolRow> _entry_points(Repository& repository, int64_t limit);
// direction "in": fan-in over targets; anything else: fan-out over sources.
std::vector<SymbolRow> _top_symbols(Repository& repository, std::string_view direction, int64_t limit);
std::optional<TestsOverview> _tests_overview(Repository& repository);
// Hotspot entries of the last 30 days ({"name", "commits", ...}); empty on
// any failure.
std::vector<kit::Json> _hotspots(Repository& repository, const std::filesystem::path& repo_root);

// Edges per resolution over the whole index, in ascending resolution order.
std::map<std::string, int64_t> _edge_provenance(Repository& repository);
// The graph confidence paragraph and a blank element, the legacy warning and
// a blank element, or nothing when there are no edges.
std::vector<std::string> _confidence_note(const std::map<std::string, int64_t>& provenance);
std::optional<std::string> _index_freshness(Repository& repository);
std::string _truncation_note(int64_t shown, int64_t total, std::string_view what);
std::vector<std::string> _symbol_section(std::string_view title, const std::vector<SymbolRow>& rows,
                                         std::string_view count_key, std::string_view unit);
std::vector<std::string> _symbol_section_rows(const std::vector<SymbolRow>& rows);
// The repository's directory name (trailing separators ignored).
std::string _repo_name(const std::filesystem::path& repo_root);

}  // namespace reportwright_detail
}  // namespace zn
