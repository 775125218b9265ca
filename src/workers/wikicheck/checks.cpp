// The structural checks of the wiki lint: links, orphans, citations,
// staleness, coverage and duplicate titles.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "kit/paths.hpp"
#include "kit/regex.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "workers/wikicheck/detail.hpp"
#include "workers/wikicheck/wikicheck.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace zn {

namespace {

// Matched against the page id, not the title or path; _check_orphans passes over these even when
// nothing links to them.
const std::unordered_set<std::string> kOrphanExemptIds = {"getting-started", "architecture", "overview"};

// Group 1 is the link target without its anchor: "](guides/a.md#setup)" gives "guides/a.md". A
// pure anchor such as "](#setup)" does not match, because at least one character must precede the
// "#". A target followed by a space and a title does not match either.
const kit::Regex& md_link_re() {
  static const kit::Regex re = kit::Regex::compile(R"(\]\(([^)#\s]+?)(?:#[^)]*)?\))");
  return re;
}

std::vector<std::string> link_targets(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& match : md_link_re().find_all(text)) out.push_back(match.group(1));
  return out;
}

// POSIX join: empty parts dropped, an absolute part discards what came before.
std::string posix_join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) {
    if (part.empty()) continue;
    // Dropping empty parts lets a page at the wiki root pass an empty directory: {"", "a.md"}
    // gives "a.md", while {"guides", "a.md"} gives "guides/a.md".
    if (part.front() == '/' || out.empty()) {
      out = std::string(part);
    } else {
      if (out.back() != '/') out += '/';
      out.append(part);
    }
  }
  return out;
}

// "guides/a.md" gives "guides"; a name without a slash gives an empty text, which posix_join then
// drops.
std::string dir_part(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string last_part(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The components of a path as Path.parts sees them: no empty or "." parts.
std::vector<std::string> parts_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    // A trailing slash yields an empty last component, so skipping it makes "wiki/" and "wiki"
    // compare equal.
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// The path relative to base when base's components lead it, "/"-joined.
std::optional<std::string> relative_to(const std::filesystem::path& path, const std::filesystem::path& base) {
  // Compares whole components rather than text, so "/repo2/wiki" is not taken to lie under
  // "/repo". Equal paths give ".", and ".." parts are compared as they stand, not resolved.
  const auto p = parts_of(path);
  const auto b = parts_of(base);
  if (b.size() > p.size() || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
  const std::vector<std::string> rest(p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end());
  return rest.empty() ? std::string(".") : kit::join(rest, "/");
}

// Tries the paths as written first and touches the file system only when that fails. The second
// try resolves symlinks and relative paths, so a wiki directory reached through a link can still
// be placed in the repository. An empty result means its place is unknown, and _check_links then
// leaves out its repository links.
std::optional<std::string> wiki_dir_in_repo(const std::filesystem::path& wiki_dir,
                                            const std::filesystem::path& repo_root) {
  if (auto lexical = relative_to(wiki_dir, repo_root)) return lexical;
  std::error_code ec1;
  std::error_code ec2;
  const auto wiki_real = std::filesystem::weakly_canonical(std::filesystem::absolute(wiki_dir, ec1), ec1);
  const auto root_real = std::filesystem::weakly_canonical(std::filesystem::absolute(repo_root, ec2), ec2);
  if (ec1 || ec2) return std::nullopt;
  return relative_to(wiki_real, root_real);
}

std::string join_first(const std::vector<std::string>& items, size_t n) {
  // The min keeps the end iterator inside a list shorter than n.
  const std::vector<std::string> head(items.begin(),
                                      items.begin() + static_cast<std::ptrdiff_t>(std::min(n, items.size())));
  return kit::join(head, ", ");
}

}  // namespace

// Resolves each link against the page's own directory inside the wiki. A result that stays inside
// is judged as a page link; one that climbs out with ".." is resolved again from the repository
// root and judged as a link to a repository file. For a page guides/a.md in docs/wiki,
// "../../src/x.cpp" becomes "../src/x.cpp", which leaves the wiki, and then "docs/src/x.cpp",
// which is looked up in the repository.
std::vector<LintFinding> _check_links(_LintContext& ctx, const std::vector<kit::Json>& pages,
                                      const PageTexts& page_texts, const std::set<std::string>& rel_paths,
                                      const std::filesystem::path& wiki_dir) {
  std::map<std::string, std::string> rel_by_id;
  for (const auto& row : pages) rel_by_id[wikicheck::page_id_of(row)] = _norm(wikicheck::text_of(row, "rel_path"));

  const std::optional<std::string> wiki_rel = wiki_dir_in_repo(wiki_dir, ctx.repo_root_);
  if (!wiki_rel) {
    wikicheck::logger().warning("Wiki lint: wiki dir not under repo root; dead-repo-link check skipped");
  }

  std::vector<LintFinding> broken;
  std::vector<LintFinding> dead;
  for (const auto& [page_id, text] : page_texts) {
    auto rel = rel_by_id.find(page_id);
    // A text whose page id has no row is treated as lying at the wiki root.
    const std::string base_dir = rel == rel_by_id.end() ? std::string() : dir_part(rel->second);
    for (const auto& target : link_targets(text)) {
      if (kit::starts_with(target, "http://") || kit::starts_with(target, "https://") ||
          kit::starts_with(target, "mailto:")) {
        continue;
      }
      const std::string resolved = kit::normpath(posix_join({base_dir, target}));
      if (!kit::starts_with(resolved, "..")) {
        // Inside the wiki only ".md" targets are checked, so a link to an image passes. The root
        // README.md is accepted even when it is not among the known page paths.
        if (kit::ends_with(resolved, ".md") && !rel_paths.count(resolved) && resolved != "README.md") {
          broken.push_back(_finding("medium", "broken-page-link", {page_id},
                                    "links to wiki page '" + resolved + "' which does not exist."));
        }
        continue;
      }
      // With no known place in the repository, links leaving the wiki are skipped, while the page
      // links above are still checked.
      if (!wiki_rel) continue;
      const std::string repo_rel = kit::normpath(posix_join({*wiki_rel, base_dir, target}));
      // A path that still starts with ".." after the wiki's own directory is put in front has
      // climbed past the repository root, so there is no file to look up.
      if (kit::starts_with(repo_rel, "..")) {
        dead.push_back(_finding("medium", "dead-repo-link", {page_id},
                                "links to '" + target + "', which points outside the repository."));
      } else if (!ctx.repo_file_exists(repo_rel)) {
        dead.push_back(_finding("medium", "dead-repo-link", {page_id},
                                "links to repo file '" + repo_rel + "' which no longer exists."));
      }
    }
  }
  // Each kind is capped on its own, so a flood of broken page links does not use up the room of
  // the dead repository links.
  auto out = _cap(std::move(broken), "broken-page-link");
  auto capped_dead = _cap(std::move(dead), "dead-repo-link");
  out.insert(out.end(), capped_dead.begin(), capped_dead.end());
  return out;
}

// Gathers the ids that other pages point to, from the related_pages lists and from Markdown links
// in the texts, and then reports the rows whose id is not among them. Both sources must be read in
// full before the last loop, since any later page may hold the only link.
std::vector<LintFinding> _check_orphans(const std::vector<kit::Json>& pages, const PageTexts& page_texts) {
  std::unordered_set<std::string> inbound;
  for (const auto& row : pages) {
    const std::string own = wikicheck::page_id_of(row);
    for (const auto& related : wikicheck::list_of(row, "related_pages")) {
      // An id that is not text is compared in its JSON form, so the number 7 counts as "7".
      const std::string id = related.is_string() ? related.get<std::string>() : kit::json_dumps(related);
      // A page that names itself gains no inbound link; the loop over the texts keeps the same
      // rule.
      if (id != own) inbound.insert(id);
    }
  }
  for (const auto& [page_id, text] : page_texts) {
    for (const auto& target : link_targets(text)) {
      // Only the file name counts and the directory is ignored, so "../guides/setup.md" is an
      // inbound link for the page id "setup".
      const std::string name = last_part(target);
      if (!kit::ends_with(name, ".md")) continue;
      const std::string stem = name.substr(0, name.size() - 3);
      if (stem != page_id) inbound.insert(stem);
    }
  }
  std::vector<LintFinding> out;
  for (const auto& row : pages) {
    const std::string id = wikicheck::page_id_of(row);
    // Notes are left out as well, so a research note needs no page linking to it.
    if (kOrphanExemptIds.count(id) || wikicheck::text_of(row, "level") == "note") continue;
    if (!inbound.count(id)) {
      out.push_back(_finding("low", "orphan-page", {id},
                             "no other page links here; add it to a synthesis page's related pages."));
    }
  }
  return _cap(std::move(out), "orphan-page");
}

std::vector<LintFinding> _check_citations(const _LintContext& ctx, const std::vector<kit::Json>& pages) {
  std::vector<LintFinding> out;
  for (const auto& row : pages) {
    const std::string id = wikicheck::page_id_of(row);
    // The set counts a file cited several times once and lists the paths in sorted order, so the
    // message does not depend on citation order.
    std::set<std::string> cited;
    for (const auto& citation : wikicheck::list_of(row, "citations")) {
      // A malformed citation ends the whole check with an exception, whereas _check_citation_spans
      // just passes over it.
      if (!citation.is_object()) throw std::invalid_argument("wiki lint: a citation of page " + id + " is not a map");
      cited.insert(_norm(wikicheck::text_of(citation, "path")));
    }
    std::vector<std::string> dead;
    for (const auto& path : cited) {
      if (!path.empty() && !ctx.indexed_hashes_.count(path)) dead.push_back(path);
    }
    if (dead.empty()) continue;
    // The count covers all dead paths but the text names at most five: with seven, it says 7,
    // lists five and ends in "...".
    out.push_back(_finding("medium", "dead-citation", {id},
                           "cites " + std::to_string(dead.size()) + " file(s) no longer in the index: " +
                               join_first(dead, 5) + (dead.size() > 5 ? "..." : "")));
  }
  return _cap(std::move(out), "dead-citation");
}

// Checks the line ranges of citations whose file is still indexed, in two stages: first whether
// the range makes sense by itself, then whether it fits the file's line count. The problems of a
// page are gathered into one finding.
std::vector<LintFinding> _check_citation_spans(_LintContext& ctx, const std::vector<kit::Json>& pages) {
  std::vector<LintFinding> out;
  for (const auto& row : pages) {
    const std::string id = wikicheck::page_id_of(row);
    std::vector<std::string> spans;
    std::set<std::string> seen;
    for (const auto& citation : wikicheck::list_of(row, "citations")) {
      if (!citation.is_object()) continue;
      // A file gone from the index is the dead-citation check's finding.
      const std::string path = _norm(wikicheck::text_of(citation, "path"));
      if (path.empty() || !ctx.indexed_hashes_.count(path)) continue;
      // A record that names no lines cites its file whole: nothing to fit.
      const auto lines_cited = _citation_record_span(citation);
      if (!lines_cited) continue;
      const auto [start, end] = *lines_cited;
      std::string span = path + ":L" + std::to_string(start) + "-L" + std::to_string(end);
      if (!_citation_span_well_formed(start, end)) {
        // Wrong whatever the file holds: line 0 beside a line, or an end
        // before its start.
        span += start == 0 || end == 0 ? " (line 0: lines start at 1)" : " (reversed)";
      } else {
        const std::optional<long long> lines = ctx.line_count(path);
        // An unknown line count proves nothing, so the citation is passed over rather than
        // reported.
        if (!lines || _citation_span_fits(start, end, *lines)) continue;
        span += " (the file has " + std::to_string(*lines) + " lines)";
      }
      // The set drops repeats of the same text while the vector keeps the order in which the
      // citations came.
      if (seen.insert(span).second) spans.push_back(std::move(span));
    }
    if (spans.empty()) continue;
    out.push_back(_finding("medium", "citation-out-of-range", {id},
                           "cites " + std::to_string(spans.size()) + " line range(s) that do not fit their file: " +
                               join_first(spans, 5) + (spans.size() > 5 ? "..." : "")));
  }
  return _cap(std::move(out), "citation-out-of-range");
}

// stale_page_ids decides which pages are stale; this function sorts them by severity. Ordinary
// pages get a low finding because the next build refreshes them. Notes get a medium one, or a high
// one when none of their sources is indexed any more.
std::vector<LintFinding> _check_staleness(const _LintContext& ctx, const std::vector<kit::Json>& pages,
                                          std::string_view steering_sentinel) {
  const auto stale_ids = stale_page_ids(ctx.indexed_hashes_, pages, ctx.steering_hash_, steering_sentinel);
  const std::unordered_set<std::string> stale(stale_ids.begin(), stale_ids.end());
  std::vector<LintFinding> dead_notes, stale_notes, unverifiable, stale_pages;
  for (const auto& row : pages) {
    const std::string id = wikicheck::page_id_of(row);
    if (!stale.count(id)) continue;
    if (wikicheck::text_of(row, "level") != "note") {
      stale_pages.push_back(_finding("low", "stale-page", {id},
                                     "source files or steering changed since this page was built; the next build "
                                     "refreshes it."));
      continue;
    }
    const auto sources = wikicheck::norm_list(row, "source_files");
    // none_of is true for an empty list, so the emptiness test is needed to keep a note without
    // sources from being called dead.
    const bool all_gone = !sources.empty() && std::none_of(sources.begin(), sources.end(), [&](const std::string& p) {
      return ctx.indexed_hashes_.count(p) > 0;
    });
    if (all_gone) {
      dead_notes.push_back(_finding("high", "dead-note", {id},
                                    "every source file this research note cites has left the index — the note "
                                    "documents removed code but still wins retrieval; re-research or delete the "
                                    "note page."));
    } else {
      stale_notes.push_back(_finding("medium", "stale-note", {id},
                                     "cited source files changed since this research note was filed; re-run the "
                                     "research and save again."));
    }
  }
  // A separate pass over all rows, because a note without source files belongs here whether or not
  // it was found stale.
  for (const auto& row : pages) {
    if (wikicheck::text_of(row, "level") != "note" || !wikicheck::list_of(row, "source_files").empty()) continue;
    unverifiable.push_back(_finding("low", "unverifiable-note", {wikicheck::page_id_of(row)},
                                    "this research note cites no indexed files; staleness cannot be tracked "
                                    "(sources were unindexed or steering-excluded at save time)."));
  }
  std::vector<LintFinding> out;
  // The order of the groups is the order of the report: high, medium, then the two low kinds.
  for (auto* group : {&dead_notes, &stale_notes, &unverifiable, &stale_pages}) {
    // The kind is copied before the move hands the group's contents to _cap; an empty group has no
    // front element to read.
    const std::string kind = group->empty() ? std::string() : group->front().kind;
    auto capped = _cap(std::move(*group), kind);
    out.insert(out.end(), capped.begin(), capped.end());
  }
  return out;
}

// Sorts each indexed source file into excluded, covered or missing, and yields at most one finding
// for the excluded and one for the missing. Neither names a page, since both concern the wiki as a
// whole.
std::vector<LintFinding> _check_coverage(const _LintContext& ctx, const std::vector<kit::Json>& pages) {
  const auto covered = documented_source_paths(pages);
  std::vector<std::string> excluded;
  std::vector<std::string> missing;
  // indexed_source_paths_ is ordered by character code already.
  for (const auto& path : ctx.indexed_source_paths_) {
    // Exclusion is tested first, so an excluded file is not reported as a gap, and is counted as
    // excluded even if a page documents it.
    if (ctx.is_excluded(path)) {
      excluded.push_back(path);
    } else if (!covered.count(path)) {
      missing.push_back(path);
    }
  }
  std::vector<LintFinding> out;
  if (!excluded.empty()) {
    out.push_back(_finding("low", "excluded-paths", {},
                           "steering exclude_paths deliberately hides " + std::to_string(excluded.size()) +
                               " indexed source file(s) from the wiki (prefixes: " + join_first(ctx.exclude_paths_, 6) +
                               ")."));
  }
  if (!missing.empty()) {
    out.push_back(_finding("low", "coverage-gap", {},
                           std::to_string(missing.size()) + " indexed source file(s) appear in no page: " +
                               join_first(missing, 8) + (missing.size() > 8 ? "..." : "")));
  }
  return out;
}

// Groups the pages by title without regard to case or outer spaces. The map gives each title its
// position in the groups vector, which keeps first-seen order, so findings follow the order of the
// pages.
std::vector<LintFinding> _check_duplicate_titles(const std::vector<kit::Json>& pages) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  std::map<std::string, size_t> index;
  for (const auto& row : pages) {
    std::string title;
    if (row.is_object()) {
      auto it = row.find("title");
      if (it != row.end() && !it->is_null()) {
        if (!it->is_string()) throw std::invalid_argument("wiki lint: the title of a page row is not text");
        title = it->get<std::string>();
      }
    }
    const std::string key = kit::to_lower(kit::strip(title));
    const std::string id = wikicheck::page_id_of(row);
    // groups.size() is the position a new title is about to take. With two groups stored, a new
    // title gets 2 and is appended there; a known title keeps its old position and nothing is
    // appended.
    auto [it, fresh] = index.emplace(key, groups.size());
    if (fresh) groups.emplace_back(key, std::vector<std::string>{});
    groups[it->second].second.push_back(id);
  }
  std::vector<LintFinding> out;
  for (const auto& [title, ids] : groups) {
    // Rows with an absent, null or blank title all fall under the empty key, which is not a shared
    // title. The message shows the lower-cased form, since that is the key.
    if (title.empty() || ids.size() < 2) continue;
    out.push_back(_finding("low", "duplicate-title", ids,
                           std::to_string(ids.size()) + " pages share the title '" + title + "'."));
  }
  return out;
}

}  // namespace zn
