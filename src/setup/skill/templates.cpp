// The three embedded skill templates (see skill.hpp). They are compiled in,
// so every build carries identical text.
//
// Every template: UTF-8 with LF line ends and a final LF, no tabs, no
// trailing blanks; front matter first ("---", name, a folded description,
// "version: {version}", "---"), then one empty line and the body. The
// "{version}" placeholder is the only brace in each text: rendering is one
// plain substitution and must not touch anything else.
#include "setup/skill/skill.hpp"

namespace zn::setup {

namespace {

// The "md" delimiter lets the text hold quotes, parentheses and backslashes unescaped; the literal
// ends only at the closing parenthesis, "md" and quote together. The first "---" must follow the
// opening parenthesis directly, as a line break there would put an empty line before the front
// matter. The folded description needs its indentation: it contains "investigation: finding", and
// a colon plus space would not be valid in a plain multi-line YAML value. The tool reference
// heading says 14 and the table has 14 rows, explore to config, so a new row changes the number
// too. /norvak-map and /norvak-wiki are the names set in the two templates below.
constexpr std::string_view _SKILL_TEMPLATE = R"md(---
name: norvak
description: >-
  Semantic code intelligence for this machine's indexed repositories. Use for
  multi-file code investigation: finding code, symbols, callers, references,
  impact analysis ("what breaks if I change X"), test discovery ("which tests
  cover this"), architecture/dependency questions, PR review context,
  project memory, or zevo-dezu Q&A —
  even when the user never mentions norvak, an index, or a specific tool.
  Works through the zelto-norvak MCP tools when connected, or the
  `zelto-norvak query` CLI via shell when not.
version: {version}
---

# norvak — semantic code intelligence playbook

zelto-norvak keeps a symbol-level index, a dependency and call graph, a static repository report and an embedded zevo-dezu wiki for this repository. One semantic call replaces a chain of text searches and file reads, and it carries cross-references that text search cannot see.

## Defaults

1. For structure and orientation questions, read `memory/codebase-index/REPORT.md` first: one read answers most of them. Refresh it with `status(action="report")`.
2. Route semantic tasks through the routing table below, not through grep or glob.
3. Before committing, run `tests(action="recommended", changed_files=[...])` and run the tests it returns.
4. When the MCP server is not connected, use the CLI fallback below.
5. Your own Grep, Read and Glob stay right for exact strings or configuration values in a known file, for edit anchoring (the exact current text), and for finding markdown and documentation.

## Which artifact for which question

- **Orientation**: read `memory/codebase-index/REPORT.md`.
- **File-level dependencies**: read `memory/codebase-index/graph.json` (beside REPORT.md): resolved, reference-weighted file-to-file edges over production source files, tests excluded. Each edge carries its provenance: `local`, `import` and `unique` are evidence; `ambiguous` is a guess among same-named symbols and must never be stated as fact. For one symbol's blast radius, `quality(action="impact")` is sharper.
- **Deep subsystem questions**: `wiki(action="ask")` when a wiki exists (`wiki(action="status")` tells).
- **Cross-file precision** (callers, references, impact, structure queries): `explore`, `symbol` and `quality`.

Staleness: when REPORT.md's header stamp is far behind the working tree, suggest **/norvak-map**. When `wiki(action="status")` shows many stale pages, suggest **/norvak-wiki**: the wiki update run by your own model, with no API key needed.

## Task -> tool (mandatory routing)

| Task | Required call |
|---|---|
| Find a symbol/class/function by name or meaning | `search(action="symbols")` or `explore(query=...)` |
| Who calls / references this? | `symbol(action="callers"/"references")` |
| What breaks if I change this? | `quality(action="impact")` |
| Which tests cover this file / my changes? | `tests(action="for_file"/"recommended")` |
| How is the codebase structured? | `architecture(action="components"/"dependencies")` |
| What does this file/module do? | `file(action="symbols")`: the outline, about 10x cheaper than reading the file |
| How does a given subsystem work end-to-end? | `wiki(action="ask", mode="answer")` |
| PR/diff review context | `context(action="delta")` + `quality(action="impact")` |

## Tool reference (14 tools; MCP name = CLI `zelto-norvak query <tool>`)

| Tool | Actions | Use for |
|---|---|---|
| `explore` | none (one-shot, several strategies at once) | the best first call: symbols, code, files and components for a query |
| `search` | `symbols`, `code`, `definition`, `semantic` | symbols by name or pattern, full-text code search, jump to a definition, symbols by meaning from a plain-language query |
| `symbol` | `detail`, `references`, `callers`, `hierarchy`, `similar` | everything about one symbol: body, users, type tree, near-duplicates |
| `file` | `symbols`, `imports`, `related` | a file's outline (about 10x cheaper than reading it), its imports, related files |
| `files` | none (a listing) | indexed files, with prefix, pattern and component filters |
| `architecture` | `components`, `dependencies`, `endpoints` | module graph, component dependencies, API endpoint inventory |
| `quality` | `impact`, `dead_code`, `duplicates`, `circular_deps` | blast radius of a change, dead code, copy-paste blocks, cycles |
| `tests` | `recommended`, `for_file`, `code_for_test` | tests for changed files or for a source file; the sources behind a test |
| `context` | `task`, `delta`, `docs`, `trace` | token-budgeted context packs for a task, a diff, documentation, a call trace |
| `git` | `changes`, `hotspots`, `diff` | recent changes, churn-risk hotspots, branch diffs |
| `remember` | `store`, `recall`, `list`, `forget` | small durable key-value project memories (conventions, decisions) |
| `wiki` | `ask`, `generate`, `status`, `list`, `read`, `export`, `lint`, `plan`, `page_context`, `save_page` | grounded questions and answers (`ask`), builds, health (`lint`), reading pages; `plan`, `page_context` and `save_page` serve /norvak-wiki |
| `status` | `check`, `reindex`, `perf_stats`, `report` | index health, a forced re-index, regenerating REPORT.md |
| `config` | `get`, `set`, `list`, `reset` | reading and changing the service's settings (wiki, embeddings, daemon) without editing files |

## Required workflows

- **Explore something new**: `explore(query="...")` -> `symbol(action="detail")` -> `symbol(action="callers")`
- **Before changing code**: `symbol(action="references", fqn=...)` -> `quality(action="impact")` -> plan against the real blast radius
- **Reviewing a diff/PR**: `context(action="delta")` -> `quality(action="impact")` per risky symbol
- **Deep questions**: `wiki(action="ask", query=..., mode="answer")`, grounded and cited; for multi-step research `mode="deep"` with `save=true`, so that the answer becomes a durable Research Notes page that later questions retrieve
- **Persist decisions**: `remember(action="store", key=..., value=...)` for conventions and decisions that must outlive the conversation

## CLI fallback (mandatory when the MCP is not connected)

Same tools, same JSON, auto-starts the daemon:

```bash
zelto-norvak query explore --query "auth flow" --pretty
zelto-norvak query search --action symbols --query "WikiGenerator"
zelto-norvak query symbol --action callers --fqn "pkg.mod.func"
zelto-norvak query tests --action recommended
zelto-norvak query wiki --action ask --query "how does indexing work" --mode answer
zelto-norvak query --schema   # discover all tools/params
```

Uninitialized repo: `zelto-norvak init` then `zelto-norvak rebuild`.

## Freshness rules (mandatory)

- The index refreshes on save (debounced by about 5 seconds); after bulk edits, query again. For the exact current text of a file you are editing, use your built-in Read.
)md";

// The steps depend on their order: the report is produced from the index, so a missing index.db is
// built and waited for first, and the summary then reads the report just refreshed. One refresh
// writes both REPORT.md and graph.json, which is why step 4 can send dependency questions to
// graph.json without another call. The warning about `ambiguous` edges and the advice to outline a
// file before reading it also stand in the main template, since either skill can be loaded without
// the other; change such wording in both. The command in the description has to match the `name`
// line above it.
constexpr std::string_view _MAP_SKILL_TEMPLATE = R"md(---
name: norvak-map
description: >-
  Build or refresh this repo's structural report at
  memory/codebase-index/REPORT.md and orient from it. Invoke with /norvak-map
  when starting work in a repo, after large changes, or when the user asks for
  a codebase map, overview, architecture summary, or orientation.
version: {version}
---

# norvak-map — one-page repo orientation

1. If `memory/codebase-index/index.db` does not exist, index first: `zelto-norvak init` then `zelto-norvak rebuild` (CLI), or `status(action="reindex")` (MCP), and wait for it to complete.
2. Refresh the report: `status(action="report")` (MCP) or `zelto-norvak report` (CLI). This writes both artifacts, `memory/codebase-index/REPORT.md` and `memory/codebase-index/graph.json`.
3. Read REPORT.md and give the user a one-screen summary: components and layering, likely entry points, the most-referenced symbols, change hotspots.
4. For the rest of the conversation:
   - Structure questions: re-read REPORT.md (it is cheap).
   - "What depends on what": read graph.json instead of grepping imports. Its edges are resolved, weighted and exclude tests; each edge states how it was resolved, and `ambiguous` means the indexer guessed among same-named symbols, so never report it as fact.
   - Cross-file questions: `explore(query=...)` or `symbol(action="callers"/"references")`.
   - What a file or module does: `file(action="symbols", path=...)` before reading the file whole.
)md";

// The flow is a loop over the tools: plan gives build_order, then each page goes through
// page_context and save_page, and lint closes the run. Detail pages come before the synthesis
// pages that build on them. The cap makes a long build resumable: with max_pages_per_build at 20
// and 50 stale pages, the session stops after 20 and reports 30 left for the next run. Enrichment
// needs two written pages, since a single one has no later page to link to. The 2.0.0 in the
// migration notes is fixed text, separate from the version placeholder, so rendering leaves it as
// it is.
constexpr std::string_view _WIKI_SKILL_TEMPLATE = R"md(---
name: norvak-wiki
description: >-
  Build or update this repo's zevo-dezu wiki using the current session's LLM — no
  API key or wiki config needed. Invoke with /norvak-wiki when the user asks
  to generate, refresh, or fix the codebase wiki/documentation, or when wiki
  staleness is blocking good answers. Pass --replan to let fresh structure
  replace the pinned page plan after large refactors.
version: {version}
---

# norvak-wiki — agent-session zevo-dezu generation

You write the wiki prose; the zelto-norvak tools own page identity, staleness, grounding and storage. Never invent page ids, and never skip `save_page`.

## Flow

1. Call `wiki(action="plan")`; add `replan=true` only when the user passed --replan. It returns the pinned page set, structural `amendments` (add, retire, extend, remap: report them briefly), a `drift` warning when the structure is churning (then suggest --replan to the user), and `build_order`: the stale pages in dependency order, module detail pages before overview and architecture synthesis pages.
2. If `build_order` is empty, say the wiki is current and stop.
3. For each page id in `build_order`, in order:
   - `wiki(action="page_context", page_id=...)` returns the grounding (context derived from the index), `citation_seeds` and `prior_markdown`.
   - When `prior_markdown` exists and only part of the grounding changed, edit the affected sections and keep the rest byte-identical; otherwise write the page fresh from the grounding.
   - Ground every claim in the given context and cite sources inline as `[path/to/file.py:L10-L20]`: at least `min_citations_per_page` valid citations, or `save_page` rejects the page.
   - `wiki(action="save_page", page_id=..., content=...)`; after a citation rejection, fix the citations and save again.
4. Cap one invocation at the plan's `max_pages_per_build` (about 10 when the user asked for a light pass). When `build_order` is longer, stop there and tell the user exactly how many pages remain and to run /norvak-wiki again. Never drop pages silently.
5. Enrichment pass, whenever two or more detail pages were written in this invocation: reopen `page_context` for every detail page written, in writing order, edit in the concrete connections learned later (cross-references to pages written after it, dependencies or consumers met afterwards, terms another page defines) and save. Skip a page only when there is nothing concrete to add, never for cost or time. The pass adds knowledge; it never rewords.
6. Finish with `wiki(action="lint")` and a one-screen summary: pages written, edited and enriched, amendments applied, lint findings, remaining work.

## Targeted fixes and migration

- To rebuild one page the user says is wrong, even when the plan reports it fresh, go straight to `page_context` for that page id, rewrite it and call `save_page`: `build_order` is the staleness queue, not a permission list.
- A wiki older than plan pinning (legacy page ids named by a language model, such as `module-auth-layer`, or persistent drift warnings) calls for a one-time `/norvak-wiki --replan` to adopt structural ids; the prose carries forward.
- A wiki built before release 2.0.0 also needs that one-time `--replan`: a defect before 2.0.0 overwrote the stored file lists of decomposed pages and so corrupted the plan of record (symptoms: module pages for test directories, overlapping sibling pages whose ids end in a file range such as `-files-1-31`, pages whose files do not match their title). 2.0.0 stops the damage but cannot repair rows that already carry it; only a replan can. Say so plainly instead of rebuilding page by page onto a broken plan.

## Rules

- Page identity is structural and pinned: a page id never changes, and titles are the only naming you control.
- Prefer section-level edits over rewrites when `prior_markdown` exists.
- Never grep or read source files for wiki content: the grounding from `page_context` is the retrieval layer. Ask for another page's context instead of free-reading the repository.
- Once /norvak-wiki maintains a wiki, automatic rebuilds by the configured API model are paused for it (agent-maintained); an explicit `wiki(action="generate")` hands it back to that pipeline.
- CLI fallback when MCP is not connected: `zelto-norvak query wiki --action plan`, then `zelto-norvak query wiki --action page_context --page-id X`, then `zelto-norvak query wiki --action save_page --page-id X --content "…"`.
)md";

}  // namespace

// Pairs each skill's directory name with its unrendered text. The constants above have internal
// linkage, so this list is how other source files reach them. The texts still carry the version
// placeholder, and a caller has to substitute it before the front matter shows a real version.
// Both halves of a pair are string views: they hold a pointer and a length, own nothing and copy
// no text. Their size counts UTF-8 bytes rather than characters, so a dash or an ellipsis in the
// text counts as three. To change a text, a caller copies it into a string of its own.
const std::vector<std::pair<std::string_view, std::string_view>>& SKILL_TEMPLATES() {
  // Built on the first call and kept until the program ends. Initialising a function-local static
  // is thread-safe, so callers that arrive together wait for one construction, and a static
  // initialiser in another source file can call this without depending on the order in which files
  // are initialised. The vector keeps the order written here: main skill, map, wiki. Nothing
  // checks for a directory name that occurs twice. A new skill needs its text constant above and a
  // row here. The directory names come from constants while the `name` lines are typed into the
  // texts, so changing one leaves the other as it was.
  static const std::vector<std::pair<std::string_view, std::string_view>> templates = {
      {SKILL_DIR_NAME, _SKILL_TEMPLATE},
      {MAP_SKILL_DIR_NAME, _MAP_SKILL_TEMPLATE},
      {WIKI_SKILL_DIR_NAME, _WIKI_SKILL_TEMPLATE},
  };
  // Every call hands out the same object by reference, so a loop over the result copies nothing.
  // The list is const and is not changed after it is built, which keeps iterators and references
  // into it valid between calls and lets several threads read it without a lock. The text views
  // point into string literals and stay valid even if a caller copies the pairs and drops the
  // reference.
  return templates;
}

}  // namespace zn::setup
