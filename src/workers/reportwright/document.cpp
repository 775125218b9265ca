// The REPORT.md document.
//
// The document is a list of line elements joined with one line feed: a
// header that is always there, the graph confidence note, sections that
// appear only when they have content, and the closing block of query hints.
// Every heading is followed by an empty element (a blank line), every section
// ends with one (or a truncation note, which carries its own line feeds), and
// the list ends with one, so the text ends with a line feed. The fixed texts
// hold three non-ASCII characters: the em dash, the middle dot and the arrow.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kit/datetime.hpp"
#include "models/edge.hpp"
#include "security/scanner.hpp"
#include "storage/repository/repository.hpp"
#include "utils/gitkit.hpp"
#include "workers/reportwright/detail.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace zn {

namespace reportwright_detail {

namespace {

// GROUP BY yields no row for a resolution that has no edges, so a missing key means zero here;
// at() would throw, and operator[] does not work on a const map.
int64_t count_of(const std::map<std::string, int64_t>& provenance, const std::string& resolution) {
  auto it = provenance.find(resolution);
  return it == provenance.end() ? 0 : it->second;
}

// Scans the name/value pairs in order and takes the first match. A name that is not there reads as
// 0, so the report header prints a zero instead of failing.
int64_t stat_of(const Counts& stats, std::string_view name) {
  for (const auto& [key, value] : stats) {
    if (key == name) return value;
  }
  return 0;
}

std::string code(std::string_view text) { return "`" + std::string(text) + "`"; }

std::string bullet(const SymbolRow& row) {
  return "- " + code(row.name) + " (" + row.kind + ") \u2014 " + row.path + ":" + std::to_string(row.line);
}

}  // namespace

std::map<std::string, int64_t> _edge_provenance(Repository& repository) {
  std::map<std::string, int64_t> out;
  for (const auto& row : repository.db().fetchall("SELECT resolution, COUNT(*) FROM edges GROUP BY resolution")) {
    // Grouping gives each resolution one row, so plain assignment loses nothing. The map then
    // keeps the resolutions in ascending order for its callers.
    out[as_text(row[0])] = as_int(row[1]);
  }
  return out;
}

std::vector<std::string> _confidence_note(const std::map<std::string, int64_t>& provenance) {
  int64_t total = 0;
  // The total covers every resolution in the map, including those the note never names, so the
  // percentages printed below need not add up to 100.
  for (const auto& [resolution, count] : provenance) total += count;
  // An index without edges gets no note at all. This return also keeps the total from being zero
  // when percent divides by it.
  if (total == 0) return {};
  int64_t evidenced = 0;
  // Sums the trusted resolutions only. With 85 trusted edges out of 100 the note opens with "85%
  // of 100 edges".
  for (std::string_view trusted : TRUSTED_RESOLUTIONS) evidenced += count_of(provenance, std::string(trusted));
  // Edges exist but none is trusted: the warning takes the place of the whole percentage
  // paragraph, and the sentences on legacy, ambiguous and model edges are not reached.
  if (evidenced == 0) {
    return {
        "> **The rankings below are empty or unreliable.** No edge in this index carries evidence of how it was "
        "resolved \u2014 the graph predates provenance tracking. Run `zelto-norvak rebuild` to resolve every "
        "reference, then regenerate this report.",
        ""};
  }
  // Whole percentages, an exact half going to the even neighbour (the
  // default rounding mode): 12.5 gives 12, 87.5 gives 88.
  const auto percent = [total](int64_t x) {
    // The multiplication is done in floating point, so small shares are not cut off by integer
    // division before rounding. A share can still round to nothing: 1 legacy edge of 400 is 0.25,
    // which prints as "1 edges (0%)".
    return static_cast<int64_t>(std::nearbyint(100.0 * static_cast<double>(x) / static_cast<double>(total)));
  };
  const int64_t legacy = count_of(provenance, "legacy");
  const int64_t ambiguous = count_of(provenance, "ambiguous");
  const int64_t model = count_of(provenance, "model");
  std::string line = fmt::format(
      "**Graph confidence:** {}% of {} edges are evidence-backed (defined in the same file, reached through an "
      "import, or the only definition of that name in production code). Rankings below count ONLY those, and only "
      "references from production code \u2014 not from the test suite.",
      percent(evidenced), total);
  if (legacy > 0) {
    // This sentence and the two after it start with a space because they extend the same
    // paragraph. The note stays a single line element however many of them apply.
    line += fmt::format(
        " {} edges ({}%) predate provenance tracking and are unverified name matches; they are excluded from every "
        "ranking, so those rankings are incomplete until you run `zelto-norvak rebuild`.",
        legacy, percent(legacy));
  }
  if (ambiguous > 0) {
    line += fmt::format(" {} are ambiguous (several same-named definitions) and also excluded.", ambiguous);
  }
  if (model > 0) {
    line += fmt::format(
        " {} were re-bound by the decision model (resolution `model`, confidence on the edge); a judgement rather "
        "than evidence, so also excluded from rankings.",
        model);
  }
  return {line, ""};
}

std::optional<std::string> _index_freshness(Repository& repository) {
  auto row = repository.db().fetchone("SELECT MAX(indexed_at) FROM files");
  // MAX over an empty table still returns one row, holding NULL, so checking for a row alone would
  // not catch an index without files.
  if (!row || is_null((*row)[0])) return std::nullopt;
  std::string value = as_text((*row)[0]);
  // Empty text counts as no timestamp as well, which lets the report header drop its "last
  // updated" sentence.
  if (value.empty()) return std::nullopt;
  return value;
}

std::string _truncation_note(int64_t shown, int64_t total, std::string_view what) {
  // The empty string is still pushed as a line element by the caller, where it becomes the blank
  // line that ends the table.
  if (total <= shown) return "";
  // The line feeds inside the text set the note apart from the table above and the heading below.
  // Showing 15 of 40 components gives "_15 of 40 components shown._" with a blank line on either
  // side.
  return fmt::format("\n_{} of {} {} shown._\n", shown, total, what);
}

std::vector<std::string> _symbol_section_rows(const std::vector<SymbolRow>& rows) {
  std::vector<std::string> out;
  for (const SymbolRow& row : rows) out.push_back(bullet(row));
  return out;
}

std::vector<std::string> _symbol_section(std::string_view title, const std::vector<SymbolRow>& rows,
                                         std::string_view count_key, std::string_view unit) {
  // No rows means no heading either, so callers can add the result without checking it first.
  if (rows.empty()) return {};
  std::vector<std::string> out{"## " + std::string(title), ""};
  for (const SymbolRow& row : rows) {
    std::string line = bullet(row);
    // The count is printed only when the row was counted the way the caller asks for. A key that
    // differs from the row's own leaves the bullet without a count and raises no error.
    if (row.count_key == count_key) line += fmt::format(", {} {}", row.count, unit);
    out.push_back(std::move(line));
  }
  out.emplace_back();
  return out;
}

std::string _repo_name(const std::filesystem::path& repo_root) {
  // filename() of a path ending in a separator is empty, so "/work/app/" is trimmed to "/work/app"
  // and gives "app". The size check leaves a bare "/" as it is, and its name is then empty.
  std::string text = repo_root.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(text).filename().string();
}

}  // namespace reportwright_detail

using namespace reportwright_detail;

// Builds the whole document in memory and returns it; nothing is written to disk here. Sections
// are added in reading order, and redaction runs once over the joined text, so text added by a new
// section must go in before the join.
std::string generate_report(Repository& repository, const std::filesystem::path& repo_root) {
  std::vector<std::string> lines;
  const auto add = [&lines](std::vector<std::string> more) {
    for (std::string& line : more) lines.push_back(std::move(line));
  };

  const Counts stats = repository.get_stats();
  std::string commit = get_head_commit(repo_root).value_or("");
  // Covers both a missing hash, turned into empty text by value_or, and a hash that came back
  // empty.
  if (commit.empty()) commit = "unknown";
  const std::string now = kit::local_time_text(kit::unix_now()).substr(0, 16);  // "%Y-%m-%d %H:%M"
  const std::optional<std::string> freshness = _index_freshness(repository);
  const std::string freshness_note = freshness ? " Index contents last updated: " + *freshness + "." : "";

  // Header.
  add({"# Repo Report \u2014 " + _repo_name(repo_root), "",
       "Generated at " + now + " while HEAD was " + code(commit) +
           "; the report reflects the index contents, which may lag the working tree until the next index pass." +
           freshness_note + " Refresh with `status(action=\"report\")` or `zelto-norvak report`.",
       "",
       fmt::format("**Index:** {} files \u00b7 {} symbols \u00b7 {} graph edges \u00b7 {} components",
                   stat_of(stats, "files"), stat_of(stats, "symbols"), stat_of(stats, "edges"),
                   stat_of(stats, "components")),
       ""});

  // How much of the graph is evidence, before any ranking is shown.
  add(_confidence_note(_edge_provenance(repository)));

  // Architecture: components when they cover enough of the production code,
  // else the directory layout.
  std::vector<ComponentInfo> components;
  for (ComponentInfo& c : repository.get_all_components(/*exclude_test_files=*/true)) {
    // A component left with no files once test files are excluded would only add an empty row, and
    // it must not count as evidence that components exist. The entry is moved out because the
    // returned list is not used again.
    if (c.file_count != 0) components.push_back(std::move(c));
  }
  int64_t covered_files = 0;
  for (const ComponentInfo& c : components) covered_files += c.file_count;
  // At least 1, so the coverage ratio below never divides by zero when the index has no production
  // files.
  const int64_t total_files = std::max<int64_t>(1, _production_file_count(repository));
  if (!components.empty() &&
      static_cast<double>(covered_files) / static_cast<double>(total_files) >= _MIN_COMPONENT_COVERAGE) {
    // Sorting comes before the cut to _MAX_COMPONENTS, so the components left out are those with
    // the fewest symbols. The stable sort keeps equally large ones in the order the repository
    // returned them.
    std::stable_sort(components.begin(), components.end(),
                     [](const ComponentInfo& a, const ComponentInfo& b) { return a.symbol_count > b.symbol_count; });
    const auto shown = std::min<int64_t>(_MAX_COMPONENTS, static_cast<int64_t>(components.size()));
    add({"## Components", "", "| Component | Layer | Path | Files | Symbols |", "| --- | --- | --- | --- | --- |"});
    for (int64_t i = 0; i < shown; ++i) {
      const ComponentInfo& c = components[static_cast<size_t>(i)];
      lines.push_back(fmt::format("| {} | {} | {} | {} | {} |", c.name, c.layer, code(c.path_pattern), c.file_count,
                                  c.symbol_count));
    }
    // The total is the number of components that have files, not the number the repository
    // returned. When nothing was cut, this element is the table's closing blank line.
    lines.push_back(_truncation_note(shown, static_cast<int64_t>(components.size()), "components"));
  } else {
    // The limit is applied inside the query, so the full number of directories is not known here
    // and the table carries no truncation note.
    const std::vector<DirectoryRow> dirs = _directory_map(repository, _MAX_COMPONENTS);
    if (!dirs.empty()) {
      add({"## Layout (source directories)", "", "| Directory | Files | Symbols |", "| --- | --- | --- |"});
      for (const DirectoryRow& d : dirs) {
        lines.push_back(fmt::format("| {} | {} | {} |", code(d.dir), d.files, d.symbols));
      }
      lines.emplace_back();
    }
  }

  // Component dependencies: one row more than shown tells of truncation.
  const std::vector<ComponentDependency> deps = repository.get_component_dependencies({.limit = _MAX_DEPENDENCIES + 1,
                                                                                       .exclude_layers = {"test"},
                                                                                       .exclude_test_files = true,
                                                                                       .distinct_sources = true});
  if (!deps.empty()) {
    add({"## Component dependencies", ""});
    // Stops at _MAX_DEPENDENCIES, so the extra row that was fetched is never printed; it only
    // serves the size check after the loop.
    for (size_t i = 0; i < deps.size() && static_cast<int64_t>(i) < _MAX_DEPENDENCIES; ++i) {
      lines.push_back(fmt::format("- {} \u2192 {} ({} refs)", deps[i].source, deps[i].target, deps[i].count));
    }
    // The extra row proves that more dependencies exist but not how many, hence the wording "First
    // N" instead of "N of M".
    lines.push_back(static_cast<int64_t>(deps.size()) > _MAX_DEPENDENCIES
                        ? fmt::format("\n_First {} dependencies shown._\n", _MAX_DEPENDENCIES)
                        : "");
  }

  const std::vector<SymbolRow> entry = _entry_points(repository, _MAX_SYMBOLS);
  if (!entry.empty()) {
    add({"## Likely entry points", "", "Exported symbols with no internal callers:", ""});
    // Uses the plain rows, because this section has an introductory line under its heading and
    // shows no counts.
    add(_symbol_section_rows(entry));
    lines.emplace_back();
  }
  // The direction and the count key must agree: "in" goes with "fan_in" and "out" with "fan_out".
  // A mismatch would silently drop the counts from the bullets.
  add(_symbol_section("Most-referenced symbols (fan-in)", _top_symbols(repository, "in", _MAX_SYMBOLS), "fan_in",
                      "refs"));
  add(_symbol_section("Highest fan-out symbols (coordinators)", _top_symbols(repository, "out", _MAX_SYMBOLS),
                      "fan_out", "calls"));

  if (const std::optional<TestsOverview> tests = _tests_overview(repository)) {
    add({"## Tests", "", fmt::format("{} test files \u00b7 {} test functions", tests->files, tests->test_functions), "",
         "| Test directory | Files | Symbols |", "| --- | --- | --- |"});
    // The overview returns its directories uncut with the most files first, so the ten shown are
    // the largest. The largest files come already limited and are all listed.
    for (size_t i = 0; i < tests->dirs.size() && i < 10; ++i) {
      const auto& [dir, counts] = tests->dirs[i];
      lines.push_back(fmt::format("| {} | {} | {} |", code(dir), counts.files, counts.symbols));
    }
    std::string largest;
    for (const auto& [path, symbols] : tests->largest) largest += (largest.empty() ? "" : ", ") + code(path);
    // The leading empty element ends the directory table; without it Markdown would read the next
    // line as another table row.
    add({"", "Largest test files: " + largest, "",
         "For tests covering specific changes: `tests(action=\"recommended\", changed_files=[...])` or "
         "`zelto-norvak query tests`.",
         ""});
  }

  const std::vector<kit::Json> hotspots = _hotspots(repository, repo_root);
  if (!hotspots.empty()) {
    add({"## Change hotspots (last 30 days)", ""});
    for (const kit::Json& h : hotspots) {
      // An entry without "commits" shows 0. The conditional yields a temporary, which the const
      // reference keeps alive to the end of the loop body.
      const kit::Json& commits = h.contains("commits") ? h["commits"] : kit::Json(0);
      lines.push_back("- " + code(h.value("name", std::string())) + " \u2014 " + commits.dump() + " commits");
    }
    lines.emplace_back();
  }

  add({"## Query deeper", "",
       "This report is a static snapshot. For live queries use the zelto-norvak MCP tools (or `zelto-norvak query` "
       "on the CLI):",
       "", "- `explore(query=\"topic\")` \u2014 one-call multi-strategy investigation",
       "- `symbol(action=\"callers\"/\"references\")` \u2014 who uses this symbol",
       "- `wiki(action=\"ask\", query=...)` \u2014 zevo-dezu Q&A over the codebase", "",
       "The production dependency graph is machine-readable in " + code(GRAPH_FILENAME) +
           " next to this report (nodes = source files, edges = weighted file\u2192file references, each carrying the "
           "evidence that resolved it; see its `schema` and `provenance` keys).",
       ""});

  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  // The report names files and symbols, and a name can hold a secret: it is
  // shown redacted, as the tools show it.
  return redact_secrets(text);
}

}  // namespace zn
