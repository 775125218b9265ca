// The documentation pack: a repository's key documents (README,
// configuration, architecture, contributing guide, changelog, API reference
// and a few more Markdown files of its documentation directories), read from
// the working tree within a token budget, with a short summary taken from the
// README. Every document is returned with its secrets redacted, before the
// budget counts it.
#include <array>
#include <set>

#include "kit/beneath.hpp"
#include "kit/files.hpp"
#include "kit/text.hpp"
#include "security/names.hpp"
#include "security/scanner.hpp"
#include "toolbench/handlers.hpp"
#include "utils/gitignore.hpp"
#include "utils/gitkit.hpp"
#include "utils/pathsieve.hpp"

namespace zn {

using kit::Json;

namespace {

struct DocType {
  const char* name;
  std::vector<const char*> candidates;
};

const std::vector<DocType>& doc_types() {
  static const std::vector<DocType> types = {
      {"readme", {"README.md", "README.rst", "README.txt", "README"}},
      {"config",
       {"config.yaml", "config.yml", "config.json", ".env.example", "pyproject.toml", "package.json", "Cargo.toml",
        "go.mod", "settings.py", "config.py"}},
      {"architecture",
       {"ARCHITECTURE.md", "docs/architecture.md", "docs/design.md", "DESIGN.md", "docs/overview.md",
        "wiki/architecture.md"}},
      {"contributing", {"CONTRIBUTING.md", "CONTRIBUTING.rst", ".github/CONTRIBUTING.md", "docs/contributing.md"}},
      {"changelog", {"CHANGELOG.md", "CHANGELOG.rst", "CHANGES.md", "HISTORY.md", "RELEASES.md"}},
      {"api", {"docs/api.md", "docs/API.md", "API.md", "docs/reference.md", "wiki/api.md"}},
  };
  return types;
}

constexpr std::array<const char*, 3> DOC_DIRECTORIES = {"docs", "wiki", "documentation"};
constexpr size_t TYPED_DOC_CHARS = 8000;
constexpr size_t ADDITIONAL_DOC_CHARS = 2000;
constexpr int64_t MIN_CUT_ROOM = 200;
constexpr double ADDITIONAL_BELOW_SHARE = 0.8;
constexpr size_t DOCS_PER_DIRECTORY = 5;
constexpr size_t DOCS_LISTED_PER_DIRECTORY = 64;
constexpr size_t SUMMARY_LINES = 3;
constexpr size_t SUMMARY_CHARS = 500;
// Characters read beyond a document's cut: a secret that begins before the
// cut is redacted whole when it ends within them (the longest single-line
// forms are far shorter; a private key cut off at the end of what is read
// is still redacted from its BEGIN line on).
constexpr size_t REDACTION_MARGIN_CHARS = 4096;
constexpr char BUDGET_MARKER[] = "\n\n... (truncated to fit budget)";

int64_t tokens_of(const std::string& text, double chars_per_token) {
  return static_cast<int64_t>(static_cast<double>(kit::cp_len(text)) / chars_per_token);
}

// The text of root/rel, redacted and then cut to max_chars characters with
// its marker; absent when it cannot be read as a regular file below the root
// without following a link. Only the head is read: enough bytes for
// max_chars characters and the margin (a UTF-8 character takes at most four).
// The marker names the whole text's length in characters when the file was
// read whole, else the file's size in bytes.
std::optional<std::string> read_doc(const std::filesystem::path& root, const std::filesystem::path& rel,
                                    size_t max_chars) {
  const size_t want = 4 * (max_chars + REDACTION_MARGIN_CHARS);
  auto head = kit::with_unusable_file(
      [&]() -> std::optional<kit::FileHead> {
        if (kit::entry_kind_beneath(root, rel) != kit::EntryKind::kRegular) return std::nullopt;
        return kit::read_file_head_beneath(root, rel, want);
      },
      [](const std::exception&) -> std::optional<kit::FileHead> { return std::nullopt; });
  if (!head) return std::nullopt;
  const bool whole = head->bytes.size() >= head->size;
  // Configuration files and examples in documents can hold live
  // credentials: redacted before the cut, so that none is cut in two.
  const std::string decoded = kit::decode_utf8_replace(head->bytes);
  const size_t length = kit::cp_len(decoded);
  std::string text = redact_secrets(decoded);
  if (length > max_chars || !whole) {
    const std::string total = whole ? std::to_string(length) + " total chars" : std::to_string(head->size) + " bytes";
    text = cut_redacted(text, max_chars) + "\n\n... (truncated, " + total + ")";
  }
  return text;
}

// The time the ignore check of the documents may take.
constexpr double DOCS_IGNORE_CHECK_SECONDS = 10.0;
constexpr size_t DOCS_ROOT_IGNORE_BYTES = 1 << 20;

// Of `paths` (relative to the root), those file discovery would take by its
// rules of place: below no skipped or hidden folder, and matched by no ignore
// rule, as git reads them (every folder's .gitignore, info/exclude, the
// user's excludes file; also for a tracked file). Where git cannot answer,
// the root .gitignore decides, as in discovery's walk. A document git leaves
// out of the index is no document of the pack either.
std::set<std::string> admitted_docs(const std::filesystem::path& root, const std::vector<std::string>& paths) {
  std::set<std::string> admitted;
  for (const std::string& path : paths) {
    if (!should_skip_path(path)) admitted.insert(path);
  }
  if (admitted.empty()) return admitted;
  std::string input;
  for (const std::string& path : admitted) input += path + '\0';
  std::optional<CapturedRun> checked;
  try {
    checked = GitBatch(root, DOCS_IGNORE_CHECK_SECONDS).run({"check-ignore", "-z", "--no-index", "--stdin"}, input);
  } catch (const std::system_error&) {
    // No git program, or a root that cannot be entered: the walk's rules.
  }
  if (checked && !checked->timed_out && (checked->returncode == 0 || checked->returncode == 1)) {
    for (const std::string& ignored : kit::split(checked->stdout_bytes, std::string_view("\0", 1))) {
      admitted.erase(ignored);
    }
    return admitted;
  }
  std::string rules;
  try {
    rules = kit::read_file_nofollow(root / ".gitignore", DOCS_ROOT_IGNORE_BYTES);
  } catch (const std::exception&) {
    // Nothing there, or nothing git would read: no rule.
  }
  if (rules.empty()) return admitted;
  const GitIgnore matcher(kit::split(kit::replace_all(rules, "\r\n", "\n"), "\n"));
  std::erase_if(admitted, [&](const std::string& path) { return matcher.is_ignored(path); });
  return admitted;
}

std::optional<std::string> readme_summary(const std::string& content) {
  bool in_content = false;
  std::vector<std::string> lines;
  for (const std::string& line : kit::split(content, "\n")) {
    if (kit::starts_with(line, "#") || kit::starts_with(line, "[![")) {
      in_content = true;
      continue;
    }
    if (!in_content) continue;
    std::string trimmed = kit::strip(line);
    if (!trimmed.empty()) {
      lines.push_back(std::move(trimmed));
      if (lines.size() == SUMMARY_LINES) break;
    } else if (!lines.empty()) {
      break;
    }
  }
  if (lines.empty()) return std::nullopt;
  return cut_redacted(kit::join(lines, " "), SUMMARY_CHARS);
}

}  // namespace

Json handle_build_doc_pack(const std::filesystem::path& repo_root,
                           const std::optional<std::vector<std::string>>& include, int64_t token_budget,
                           double chars_per_token) {
  const auto count_tokens = [chars_per_token](const std::string& text) { return tokens_of(text, chars_per_token); };
  std::vector<std::string> names;
  if (include) {
    names = *include;
  } else {
    for (const DocType& type : doc_types()) names.emplace_back(type.name);
  }
  Json docs = Json::array();
  std::set<std::string> taken_paths;
  int64_t used = 0;
  // Every document the pack may read, judged by discovery's rules at once:
  // the typed candidates that are there and the first Markdown files of the
  // documentation folders.
  std::vector<std::string> present;
  for (const DocType& type : doc_types()) {
    for (const char* candidate : type.candidates) {
      if (kit::with_unusable_file(
              [&] { return kit::entry_kind_beneath(repo_root, candidate) == kit::EntryKind::kRegular; },
              [](const std::exception&) { return false; }))
        present.emplace_back(candidate);
    }
  }
  std::vector<std::vector<std::string>> directory_files;
  for (const char* directory : DOC_DIRECTORIES) {
    std::vector<std::string>& files = directory_files.emplace_back();
    try {
      if (kit::entry_kind_beneath(repo_root, directory) != kit::EntryKind::kDirectory) continue;
      // In the folder's order; a few more than the pack takes, for those
      // the rules leave out.
      for (const auto& entry : std::filesystem::directory_iterator(repo_root / directory)) {
        const std::string file_name = entry.path().filename().string();
        if (kit::ends_with(file_name, ".md")) files.push_back(std::string(directory) + "/" + file_name);
        if (files.size() == DOCS_LISTED_PER_DIRECTORY) break;
      }
    } catch (const std::system_error&) {
      // A directory that cannot be listed (or a link on the way) is passed over.
    }
    present.insert(present.end(), files.begin(), files.end());
  }
  const std::set<std::string> admitted = admitted_docs(repo_root, present);

  for (const std::string& name : names) {
    const DocType* type = nullptr;
    for (const DocType& candidate : doc_types()) {
      if (name == candidate.name) type = &candidate;
    }
    if (!type) continue;
    for (const char* candidate : type->candidates) {
      if (admitted.count(candidate) == 0) continue;
      auto text = read_doc(repo_root, candidate, TYPED_DOC_CHARS);
      if (!text || text->empty()) continue;
      int64_t tokens = count_tokens(*text);
      if (used + tokens > token_budget) {
        // The cut text and its marker together stay within the budget.
        const int64_t room = static_cast<int64_t>(static_cast<double>(token_budget - used) * chars_per_token) -
                             static_cast<int64_t>(kit::cp_len(BUDGET_MARKER));
        if (room <= MIN_CUT_ROOM) continue;
        *text = cut_redacted(*text, static_cast<size_t>(room)) + BUDGET_MARKER;
        tokens = count_tokens(*text);
      }
      docs.push_back(Json{{"type", name}, {"path", candidate}, {"content", *text}, {"tokens", tokens}});
      taken_paths.insert(candidate);
      used += tokens;
      break;
    }
    if (used >= token_budget) break;
  }

  const bool additional = !include || std::find(include->begin(), include->end(), "additional") != include->end();
  if (additional && static_cast<double>(used) < ADDITIONAL_BELOW_SHARE * static_cast<double>(token_budget)) {
    for (const std::vector<std::string>& all_files : directory_files) {
      std::vector<std::string> files;
      for (const std::string& rel : all_files) {
        if (admitted.count(rel) != 0) files.push_back(rel);
        if (files.size() == DOCS_PER_DIRECTORY) break;
      }
      for (const std::string& rel : files) {
        if (taken_paths.count(rel)) continue;
        auto text = read_doc(repo_root, rel, ADDITIONAL_DOC_CHARS);
        if (!text || text->empty()) continue;
        const int64_t tokens = count_tokens(*text);
        if (used + tokens > token_budget) continue;
        docs.push_back(Json{{"type", "additional"}, {"path", rel}, {"content", *text}, {"tokens", tokens}});
        taken_paths.insert(rel);
        used += tokens;
      }
    }
  }

  Json summary = nullptr;
  Json types_found = Json::array();
  for (const Json& doc : docs) {
    if (summary.is_null() && doc["type"] == "readme") {
      if (auto text = readme_summary(doc["content"].get<std::string>())) summary = *text;
    }
    if (std::find(types_found.begin(), types_found.end(), doc["type"]) == types_found.end()) {
      types_found.push_back(doc["type"]);
    }
  }
  const auto total = static_cast<int64_t>(docs.size());
  return Json{{"docs", std::move(docs)},
              {"summary", std::move(summary)},
              {"tokens_used", used},
              {"types_found", std::move(types_found)},
              {"total_files", total}};
}

std::optional<Json> context_docs_precondition(ToolContext& context, const ToolArgs&) {
  if (!context.repo_root) return Json{{"error", "repo_root not available for docs context"}};
  return std::nullopt;
}

Json context_docs_action(ToolContext& context, const ToolArgs& args) {
  const PackBudget budget = context_pack_budget(context, args);
  return handle_build_doc_pack(*context.repo_root, args.list("include"), budget.tokens, budget.chars_per_token);
}

}  // namespace zn
