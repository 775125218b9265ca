// The lint's findings, caps, path key and fence stripping, and the driver.
#include "workers/wikicheck/wikicheck.hpp"

#include <algorithm>

#include "engines/llm/llm.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/beneath.hpp"
#include "kit/files.hpp"
#include "kit/log.hpp"
#include "kit/regex.hpp"
#include "kit/text.hpp"
#include "storage/repository/repository.hpp"
#include "workers/wikicheck/detail.hpp"

namespace zn {

namespace {

// Far above any generated page; a larger file is reported, not read whole.
constexpr size_t kPageFileCap = size_t{8} << 20;

// Compiled on the first call and kept, since _strip_fences tests every line of every page it is
// given.
const kit::Regex& fence_re() {
  static const kit::Regex re = kit::Regex::compile(R"(^\s*(```|~~~))");
  return re;
}

}  // namespace

namespace wikicheck {

log::Logger& logger() {
  static log::Logger& instance = log::get_logger("zelto_norvak.workers.wikicheck");
  return instance;
}

std::string text_of(const kit::Json& row, const char* key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return kit::json_dumps(*it, {.ensure_ascii = false});
}

// Stricter than text_of: a numeric id is refused, not turned into text. lint_wiki calls this for
// every row before the checks run, so one malformed row ends the lint without a result.
std::string page_id_of(const kit::Json& row) {
  if (!row.is_object()) throw std::invalid_argument("wiki lint: a page row is not an object");
  auto it = row.find("page_id");
  if (it == row.end() || !it->is_string()) throw std::invalid_argument("wiki lint: a page row has no page_id");
  return it->get<std::string>();
}

std::vector<kit::Json> list_of(const kit::Json& row, const char* key) {
  std::vector<kit::Json> out;
  if (!row.is_object()) return out;
  auto it = row.find(key);
  if (it == row.end() || !it->is_array()) return out;
  return {it->begin(), it->end()};
}

std::vector<std::string> norm_list(const kit::Json& row, const char* key) {
  std::vector<std::string> out;
  // An item that is not text is kept as its JSON text, so the result has as many entries as the
  // list.
  for (const auto& item : list_of(row, key)) out.push_back(_norm(item));
  return out;
}

}  // namespace wikicheck

kit::Json LintFinding::to_json() const {
  kit::Json out = kit::Json::object();
  out["severity"] = severity;
  out["kind"] = kind;
  out["pages"] = pages;
  out["detail"] = detail;
  return out;
}

// lint_wiki sorts by this in ascending order, so an unknown severity lands after the low findings.
int _severity_rank(std::string_view severity) {
  if (severity == "high") return 0;
  if (severity == "medium") return 1;
  if (severity == "low") return 2;
  return 3;
}

LintFinding _finding(std::string severity, std::string kind, std::vector<std::string> pages, std::string detail) {
  return {std::move(severity), std::move(kind), std::move(pages), std::move(detail)};
}

// Of 30 findings the first 25 stay and a rollup says "...and 5 more", which gives 26 entries;
// exactly 25 pass unchanged. The caller's order decides which ones survive.
std::vector<LintFinding> _cap(std::vector<LintFinding> findings, const std::string& kind) {
  if (findings.size() <= _MAX_FINDINGS_PER_KIND) return findings;
  // Counted before the resize, after which the number of dropped findings could no longer be told.
  const size_t dropped = findings.size() - _MAX_FINDINGS_PER_KIND;
  const std::string severity = findings.front().severity;
  findings.resize(_MAX_FINDINGS_PER_KIND);
  findings.push_back(
      _finding(severity, kind, {}, "...and " + std::to_string(dropped) + " more '" + kind + "' findings (capped)."));
  return findings;
}

// Only the separators change: "src\a.cpp" becomes "src/a.cpp", while "./src/a.cpp" stays a
// different key. Letter case, "." and ".." are left alone.
std::string _norm(std::string_view path) { return kit::replace_all(path, "\\", "/"); }

std::string _norm(const kit::Json& value) {
  // Text is taken raw, because its JSON form would put quotes around the path.
  if (value.is_string()) return _norm(value.get_ref<const std::string&>());
  return _norm(kit::json_dumps(value, {.ensure_ascii = false}));
}

// The fence lines go too: the lines a, ```, b, ```, c give "a" and "c". Line positions in the
// result therefore no longer match those of the page file.
std::string _strip_fences(std::string_view text) {
  std::vector<std::string> out;
  bool in_fence = false;
  for (const auto& line : kit::splitlines(text)) {
    if (fence_re().match(line)) {
      in_fence = !in_fence;
      continue;
    }
    if (!in_fence) out.push_back(line);
  }
  return kit::join(out, "\n");
}

namespace {

// Why a page file cannot serve as a page, or nothing when it was read.
struct PageRead {
  // Callers test whether it is present, not whether it is empty: an empty page file gives an empty
  // text and counts as read.
  std::optional<std::string> text;
  std::string missing_kind;  // "missing-page-file" or "unreadable-page-file"
  // Filled only for the unreadable kind, where lint_wiki puts it into the finding's detail.
  std::string reason;
};

PageRead read_page(const std::filesystem::path& wiki_dir, const std::string& rel) {
  // Joined to the wiki directory, an empty path would name the directory itself, so it is reported
  // as a missing file.
  if (rel.empty()) return {std::nullopt, "missing-page-file", {}};
  const std::filesystem::path rel_path(rel);
  bool escapes = rel_path.is_absolute();
  // Compared by whole component, so "a/../b.md" is refused while "a..b.md" is an ordinary name.
  // lint_wiki has already turned backslashes into "/", so "..\b.md" is split and refused as well.
  for (const auto& part : rel_path) escapes = escapes || part == "..";
  // A stored path that leaves the wiki directory is never opened.
  if (escapes) return {std::nullopt, "unreadable-page-file", "it leaves the wiki directory"};
  // The specific failures are caught ahead of std::system_error, so the general handler cannot
  // take one of them and report it as a missing file.
  try {
    return {kit::read_text_beneath(wiki_dir, rel_path, kPageFileCap, /*universal_newlines=*/true), {}, {}};
  } catch (const SymlinkError&) {
    return {std::nullopt, "unreadable-page-file", "it is a symbolic link"};
  } catch (const kit::NotUtf8Error&) {
    return {std::nullopt, "unreadable-page-file", "it is not UTF-8 text"};
  } catch (const kit::FileTooLargeError&) {
    return {std::nullopt, "unreadable-page-file", "it is larger than the page file limit"};
  } catch (const std::system_error&) {
    // Missing, no permission, a directory or another non-file.
    return {std::nullopt, "missing-page-file", {}};
  }
}

}  // namespace

kit::Json lint_wiki(Repository& repository, const std::string& branch, const std::filesystem::path& wiki_dir,
                    const std::filesystem::path& repo_root, const LintArgs& args) {
  const std::vector<kit::Json> pages = repository.get_wiki_pages(branch);
  kit::Json result = kit::Json::object();
  result["branch"] = branch;
  // An unbuilt wiki returns before any file listing is fetched. Its summary has only the two
  // counts, without "by_severity" and "llm_tier".
  if (pages.empty()) {
    result["findings"] = kit::Json::array();
    result["summary"] = {{"pages", 0}, {"findings", 0}};
    return result;
  }

  _LintContext ctx(repository, repo_root, args.steering,
                   {.steering_enabled = args.steering_enabled, .include_tests = args.include_tests});
  std::vector<LintFinding> findings;
  PageTexts page_texts;
  std::set<std::string> rel_paths;
  // This loop has to finish before the checks start, as they take the texts and paths of all pages
  // together.
  for (const auto& row : pages) {
    const std::string page_id = wikicheck::page_id_of(row);
    const std::string rel = _norm(wikicheck::text_of(row, "rel_path"));
    // Added before the read, so rel_paths also holds pages whose file is missing.
    if (!rel.empty()) rel_paths.insert(rel);
    PageRead read = read_page(wiki_dir, rel);
    if (read.text) {
      // Only pages that were read get an entry, so page_texts can be shorter than pages and must
      // be matched by id, not by position.
      page_texts.emplace_back(page_id, _strip_fences(*read.text));
    } else if (read.missing_kind == "missing-page-file") {
      findings.push_back(_finding("high", "missing-page-file", {page_id},
                                  "DB row exists but '" + rel + "' is missing on disk (rebuild with force=true)."));
    } else {
      findings.push_back(_finding("high", "unreadable-page-file", {page_id},
                                  "DB row exists but '" + rel + "' cannot be read as a page file: " + read.reason +
                                      " (rebuild with force=true)."));
    }
  }

  auto append = [&findings](std::vector<LintFinding> more) {
    findings.insert(findings.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  append(_check_links(ctx, pages, page_texts, rel_paths, wiki_dir));
  append(_check_orphans(pages, page_texts));
  append(_check_citations(ctx, pages));
  append(_check_citation_spans(ctx, pages));
  append(_check_staleness(ctx, pages, args.steering_sentinel));
  append(_check_coverage(ctx, pages));
  append(_check_duplicate_titles(pages));

  bool llm_tier = false;
  std::optional<kit::Json> decisions;
  if (args.llm_client != nullptr && args.llm_client->is_configured()) {
    // The model tier is an extra: if it throws, the structural findings gathered so far are still
    // returned, and llm_tier stays false because it is set last.
    try {
      auto [llm_findings, summary] = _check_consistency_llm(*args.llm_client, wiki_dir, pages, args.decision_client);
      append(std::move(llm_findings));
      decisions = std::move(summary);
      llm_tier = true;
    } catch (const std::exception& e) {
      wikicheck::logger().warning(std::string("Wiki lint LLM tier failed: ") + e.what());
    }
  }

  // The sort is stable, so findings of equal severity keep the order of the checks above, with
  // page file findings first.
  std::stable_sort(findings.begin(), findings.end(), [](const LintFinding& a, const LintFinding& b) {
    return _severity_rank(a.severity) < _severity_rank(b.severity);
  });
  kit::Json by_severity = kit::Json::object();
  kit::Json listed = kit::Json::array();
  for (const auto& finding : findings) {
    // Only severities that occur get a key; a reader should take a missing one as zero.
    if (!by_severity.contains(finding.severity)) by_severity[finding.severity] = 0;
    by_severity[finding.severity] = by_severity[finding.severity].get<long long>() + 1;
    listed.push_back(finding.to_json());
  }
  kit::Json summary = kit::Json::object();
  summary["pages"] = pages.size();
  // Counts list entries, so a rollup from _cap adds one, however many findings it stands for.
  summary["findings"] = findings.size();
  summary["by_severity"] = std::move(by_severity);
  summary["llm_tier"] = llm_tier;
  if (llm_tier && decisions.has_value()) summary["decisions"] = std::move(*decisions);
  result["findings"] = std::move(listed);
  result["summary"] = std::move(summary);
  return result;
}

}  // namespace zn
