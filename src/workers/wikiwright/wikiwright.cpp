// The wiki engine's shared text and file helpers, the generator's set-up, its
// confined access to the wiki directory, the wiki log and `build_wiki`.

#include "workers/wikiwright/wikiwright.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "engines/embedding/embedding.hpp"
#include "engines/llm/llm.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/beneath.hpp"
#include "kit/datetime.hpp"
#include "kit/digest.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "security/names.hpp"
#include "security/scanner.hpp"
#include "storage/repository/repository.hpp"
#include "utils/gitkit.hpp"
#include "workers/wikiwright/detail.hpp"
#include "workers/wikiwright/graph.hpp"
#include "workers/wikiwright/plan.hpp"

namespace fs = std::filesystem;

namespace zn {

namespace wiki_detail {

log::Logger& logger() {
  static log::Logger& instance = log::get_logger("zelto_norvak.workers.wikiwright");
  return instance;
}

std::string text_of(const kit::Json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

std::vector<std::string> texts_of(const kit::Json& record, const char* key) {
  std::vector<std::string> out;
  if (!record.is_object()) return out;
  auto it = record.find(key);
  if (it == record.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string level_of(const kit::Json& record) {
  std::string level = text_of(record, "level");
  return level.empty() ? "module" : level;
}

kit::Json error_map(const std::string& message) {
  kit::Json out = kit::Json::object();
  out["error"] = message;
  return out;
}

}  // namespace wiki_detail

using wiki_detail::logger;

const kit::Regex& _CITATION_RE() {
  static const kit::Regex re = kit::Regex::compile(R"(\[([^\]\s`|]+?\.[A-Za-z0-9_]+):L?(\d+)(?:\s*-\s*L?(\d+))?\])");
  return re;
}

// ---- text helpers --------------------------------------------------------------------

std::string _slug(std::string_view text) {
  static const kit::Regex separators = kit::Regex::compile("[^a-z0-9]+");
  // A slug names a file and a link target: a secret in the text it comes
  // from is redacted first (lower-cased, it would no longer read as one).
  std::string lowered = kit::to_lower(redact_secrets(text));
  std::string dashed = separators.sub(lowered, [](const kit::RegexMatch&) { return std::string("-"); });
  std::string trimmed = kit::strip_chars(dashed, "-");
  return trimmed.empty() ? "page" : trimmed;
}

std::string _strip_code_fences(std::string_view s) {
  // Anchored at the very start of the text (not of each line), so text with
  // anything before its backticks keeps its opening fence.
  static const kit::Regex opening = kit::Regex::compile(R"(\A```[a-zA-Z]*\n?)");
  static const kit::Regex closing = kit::Regex::compile(R"(\n?```\s*\z)");
  std::string out = opening.sub(s, "", 1);
  out = closing.sub(out, "", 1);
  return kit::strip(out);
}

kit::Json _extract_json_object(const std::optional<std::string>& text) {
  std::string body = kit::strip(text.value_or(""));
  if (kit::starts_with(body, "```")) body = _strip_code_fences(body);
  kit::Json value;
  try {
    value = kit::json_loads(body);
  } catch (const kit::JsonError& whole) {
    const size_t open = body.find('{');
    if (open == std::string::npos) throw std::invalid_argument(whole.what());
    int depth = 0;
    size_t close = std::string::npos;
    for (size_t i = open; i < body.size(); ++i) {
      if (body[i] == '{') {
        ++depth;
      } else if (body[i] == '}') {
        if (--depth == 0) {
          close = i;
          break;
        }
      }
    }
    if (close == std::string::npos) throw std::invalid_argument(whole.what());
    try {
      value = kit::json_loads(std::string_view(body).substr(open, close - open + 1));
    } catch (const kit::JsonError& cut) {
      throw std::invalid_argument(cut.what());
    }
  }
  if (!value.is_object()) throw std::invalid_argument("expected a JSON object");
  return value;
}

void wikiwright::_atomic_write(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) kit::make_dirs(path.parent_path());
  kit::atomic_write(path, content);
}

std::string _now_iso() { return kit::utc_now_iso(); }

std::string _text_hash(std::string_view text) { return kit::sha256_hex(text); }

std::optional<long long> _file_line_count(const fs::path& repo_root, const std::string& rel_path) {
  const fs::path rel(rel_path);
  if (rel.empty() || rel.is_absolute()) return std::nullopt;
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  try {
    return _text_line_count(kit::read_file_beneath(repo_root, rel, _WIKI_READ_CAP));
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const kit::FileTooLargeError&) {
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    return std::nullopt;  // no file name in the path
  }
}

long long _text_line_count(std::string_view text) {
  long long lines = std::count(text.begin(), text.end(), '\n');
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

std::optional<std::pair<long long, long long>> _citation_record_span(const kit::Json& record) {
  auto line = [&](const char* key) -> std::optional<long long> {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    return kit::json_to_int(*it).value_or(0);
  };
  const long long start = line("line_start").value_or(0);
  const long long end = line("line_end").value_or(start);
  if (start == 0 && end == 0) return std::nullopt;
  return std::make_pair(start, end);
}

kit::Json _whole_file_citation(const std::string& path, std::optional<long long> lines) {
  kit::Json record = kit::Json::object();
  record["path"] = path;
  if (lines && *lines >= 1) {
    record["line_start"] = 1;
    record["line_end"] = *lines;
  }
  return record;
}

bool _citation_span_fits(long long start, long long end, long long lines) {
  return _citation_span_well_formed(start, end) && start <= lines && end <= lines;
}

std::string _drop_cut_citation(std::string_view text) {
  // The beginning of an inline citation, up to the end of the text: an
  // unclosed bracket, a path, and perhaps part of its line range.
  static const kit::Regex cut = kit::Regex::compile(R"(\[[^\]\s`|]*(?::L?\d*(?:\s*-\s*L?\d*)?)?\z)");
  const std::optional<kit::RegexMatch> found = cut.search(text);
  if (!found) return std::string(text);
  return kit::rstrip(text.substr(0, found->start()));
}

std::string _serialize_diagrams(const std::vector<WikiDiagram>& diagrams) {
  std::vector<std::string> parts;
  for (const auto& [heading, mermaid] : diagrams) parts.push_back(heading + "\n" + mermaid);
  return kit::join(parts, "\n");
}

std::string _first_paragraph(std::string_view text, size_t max_chars) {
  static const kit::Regex blank = kit::Regex::compile(R"(\n\s*\n)");
  for (const std::string& block : blank.split(text)) {
    const std::string trimmed = kit::strip(block);
    if (trimmed.empty() || kit::starts_with(trimmed, "#") || kit::starts_with(trimmed, "```")) continue;
    const std::string joined = kit::join(kit::split_ws(trimmed), " ");
    bool shortened = false;
    std::string cut = redact_then_shorten(joined, max_chars, max_chars, "", &shortened);
    // A cut through a citation would hand the next prompt a broken one
    // ("[a.py:L221-L2" read as lines 221 to 2): it goes whole.
    if (shortened) cut = _drop_cut_citation(cut);
    return cut;
  }
  return "";
}

// ---- the wiki log --------------------------------------------------------------------

void append_wiki_log(const fs::path& wiki_dir, std::string_view kind, std::string_view raw_summary,
                     const std::optional<fs::path>& confine_root) {
  // The log is read back as text: a name that is not UTF-8 goes in as text.
  const std::string text_summary = redact_secrets(kit::reversible_text(raw_summary));
  const std::string_view summary = text_summary;
  try {
    // Everything below the trusted base is walked without following links: a
    // planted "log.md" link is refused, never appended through.
    fs::path base = wiki_dir;
    fs::path rel = "log.md";
    if (confine_root) {
      const fs::path below = wiki_dir.lexically_relative(*confine_root);
      if (below.empty() || *below.begin() == "..") throw std::invalid_argument("wiki directory outside its root");
      base = *confine_root;
      rel = below / "log.md";
    }
    const std::string entry =
        "## [" + _now_iso() + "] " + std::string(kind) + " | " + kit::join(kit::split_ws(summary), " ");
    // Appenders (a build, a lint call, another process) take turns on an
    // flock of the file itself: two that both found no log, or both a full
    // one, would otherwise each write a whole file and the later rename
    // would drop the other's entry.
    for (int attempt = 0;; ++attempt) {
      if (attempt == 64) throw std::runtime_error("log.md kept being replaced");
      kit::Fd fd = kit::open_beneath(base, rel, O_WRONLY | O_APPEND | O_CREAT);
      int locked;
      do {
        locked = ::flock(fd.get(), LOCK_EX);
      } while (locked != 0 && errno == EINTR);
      if (locked != 0) throw OsError(errno, (base / rel).string());
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) throw OsError(errno, (base / rel).string());
      if (!S_ISREG(st.st_mode)) throw std::runtime_error("log.md is not a regular file");
      // Trimmed and renamed over while this appender waited: the entry goes
      // to the file that now stands at the path.
      if (st.st_nlink == 0) continue;
      if (st.st_size <= static_cast<off_t>(_LOG_MAX_ENTRIES) * 200) {
        const std::string text = st.st_size == 0 ? std::string(_LOG_HEADER) + entry + "\n" : entry + "\n";
        if (int err = kit::write_all(fd.get(), text)) throw OsError(err, (base / rel).string());
        return;
      }
      // Still under the lock, so no entry lands between the read and the rename.
      const std::string text = kit::read_text_beneath(base, rel, 64u << 20, false);
      std::vector<std::string> entries;
      for (std::string& line : kit::splitlines(text)) {
        if (kit::starts_with(line, "## [")) entries.push_back(std::move(line));
      }
      entries.push_back(entry);
      if (entries.size() > static_cast<size_t>(_LOG_MAX_ENTRIES))
        entries.erase(entries.begin(), entries.end() - _LOG_MAX_ENTRIES);
      kit::atomic_write_beneath(base, rel, std::string(_LOG_HEADER) + kit::join(entries, "\n") + "\n");
      return;
    }
  } catch (const std::exception& e) {
    logger().debug(std::string("wiki log append failed: ") + e.what());
  }
}

// ---- the generator -------------------------------------------------------------------

WikiGenerator::WikiGenerator(Repository& repository, fs::path repo_root, std::string branch, LLMClient* llm_client,
                             EmbeddingEngine& embedding_engine, const WikiConfig& wiki_config,
                             const GenerationConfig& generation_config)
    : repository_(repository),
      repo_root_(std::move(repo_root)),
      branch_(std::move(branch)),
      llm_client_(llm_client),
      embedding_engine_(embedding_engine),
      wiki_config_(wiki_config),
      generation_config_(generation_config),
      safe_branch_(sanitize_branch_name(branch_)) {
  // The branch names one directory level below memory/zevo-dezu/: nothing
  // that could climb out of it or name the directory itself.
  if (safe_branch_.empty() || safe_branch_ == "." || safe_branch_ == ".." ||
      safe_branch_.find('/') != std::string::npos || safe_branch_.find('\\') != std::string::npos ||
      safe_branch_.find('\0') != std::string::npos) {
    throw std::invalid_argument("branch does not name a wiki directory: " + branch_);
  }
  wiki_dir_ = repo_root_ / "memory" / "zevo-dezu" / safe_branch_;
  pages_dir_ = wiki_dir_ / "pages";
  manifest_path_ = wiki_dir_ / "manifest.json";
}

WikiGenerator::~WikiGenerator() = default;

fs::path WikiGenerator::_below_root(const fs::path& path) const {
  const fs::path rel = path.lexically_relative(repo_root_);
  if (rel.empty() || rel == "." || *rel.begin() == ".." || rel.is_absolute())
    throw std::invalid_argument("path is not below the repository root: " + path.string());
  return rel;
}

void WikiGenerator::_write_wiki_file(const fs::path& path, std::string_view content) {
  // The wiki's readers take only UTF-8 text: a name that is not (a file's,
  // a directory's) is written in its text form.
  std::string text = kit::is_valid_utf8(content) ? std::string(content) : kit::reversible_text(content);
  // Pages, the manifest and the records name files and symbols, and a name
  // can hold a secret: the wiki on disk shows it redacted, as the tools do.
  // A JSON record is redacted member by member, so it stays JSON; the write
  // lock holds nothing from the repository.
  if (path != _write_lock_path()) {
    std::optional<kit::Json> record;
    if (path.extension() == ".json") {
      try {
        record = kit::json_loads(text);
      } catch (const kit::JsonError&) {
      }
    }
    if (record) {
      kit::Json redacted = *record;
      redact_secrets_in(redacted);
      if (redacted != *record) text = kit::json_dumps(redacted, {.ensure_ascii = false, .indent = 2});
    } else {
      text = redact_secrets(text);
    }
  }
  kit::atomic_write_beneath(repo_root_, _below_root(path), text);
}

std::optional<std::string> WikiGenerator::_read_wiki_text(const fs::path& path, bool universal_newlines) {
  const fs::path rel = _below_root(path);
  if (kit::entry_kind_beneath(repo_root_, rel) == kit::EntryKind::kMissing) return std::nullopt;
  return kit::read_text_beneath(repo_root_, rel, _WIKI_READ_CAP, universal_newlines);
}

bool WikiGenerator::_remove_wiki_file(const fs::path& path) {
  const fs::path rel = _below_root(path);
  if (kit::entry_kind_beneath(repo_root_, rel) == kit::EntryKind::kMissing) return false;
  kit::remove_file_beneath(repo_root_, rel);
  return true;
}

void WikiGenerator::_append_log(std::string_view kind, std::string_view summary) {
  append_wiki_log(wiki_dir_, kind, summary, repo_root_);
}

std::string chat_service_name(const LLMClient& client) {
  const LLMConfig& c = client.config();
  if (c.provider == "copilot") return "the Copilot chat model '" + c.model + "'";
  return "the chat model '" + c.model + "' at " + http::redact_url(c.base_url);
}

WikiBuildResult build_wiki(Repository& repository, const fs::path& repo_root, const std::string& branch,
                           LLMClient* llm_client, EmbeddingEngine& embedding_engine, const WikiConfig& wiki_config,
                           const GenerationConfig& generation_config, const BuildWikiOptions& options) {
  // The build's chat calls go through a client of its own token, so that a
  // build that gives up on its service, or whose owner stops it, ends them
  // without ending anyone else's.
  std::shared_ptr<http::CancelToken> cancel = options.cancel ? options.cancel : std::make_shared<http::CancelToken>();
  // The watch stops a build whose chat service takes its calls and answers
  // nothing, however long each call's own time-outs and retries would wait.
  WikiGenerator* target = nullptr;
  std::unique_ptr<wiki_detail::ChatWait> watch;
  std::optional<LLMClient> own;
  if (llm_client) {
    const double limit_s = _CHAT_SILENCE_TIMEOUTS * llm_client->config().timeout_s;
    const std::string service = chat_service_name(*llm_client);
    watch = std::make_unique<wiki_detail::ChatWait>(limit_s, [&target, service, limit_s] {
      target->_stop_build(fmt::format("{} answered nothing for {} s (twice generation.timeout_s); the build stopped",
                                      service, kit::float_repr(limit_s)));
    });
    wiki_detail::ChatWait* w = watch.get();
    own.emplace(llm_client->with_cancel(
        cancel, [w] { w->call_started(); }, [w](bool answered) { w->call_ended(answered); }));
  }
  WikiGenerator generator(repository, repo_root, branch, own ? &*own : nullptr, embedding_engine, wiki_config,
                          generation_config);
  target = &generator;
  generator.build_cancel_ = std::move(cancel);
  generator.build_progress_ = options.progress;
  // The watch ends before the generator it may stop, however the build ends.
  struct EndWatch {
    std::unique_ptr<wiki_detail::ChatWait>& watch;
    ~EndWatch() {
      if (watch) watch->stop();
    }
  } end_watch{watch};
  return generator.generate(options.changed_paths, options.force, options.replan);
}

}  // namespace zn
