// The commented template that seeds new configuration files: its exact
// layout, line by line, and that it reads back as the defaults.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config_fixture.hpp"
#include "kit/text.hpp"
#include "kit/yaml.hpp"

namespace zn::config {
namespace {

using testing::ConfigTest;
namespace fs = std::filesystem;

// Splits the template at newlines and keeps empty lines, so line n of the file is element n - 1.
// For example, "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> template_lines() {
  std::string_view text = DEFAULT_CONFIG_YAML;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Text without a final newline still yields its last line: end becomes the size, and start
    // then moves past it and ends the loop.
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    // After a final newline start equals the size, so no extra empty element is added. The exact
    // line count below relies on this.
    start = end + 1;
  }
  return lines;
}

TEST(ConfigTemplate, ShapeOfTheText) {
  std::string_view text = DEFAULT_CONFIG_YAML;
  // Fatal because back() on an empty view is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto lines = template_lines();
  // The other tests address lines by fixed number, up to 135. Inserting or removing a template
  // line shifts each later number in their tables, not just this count.
  ASSERT_EQ(lines.size(), 135u);
  std::vector<size_t> empty;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Stored one-based, to match line numbers as an editor shows them.
    if (lines[i].empty()) empty.push_back(i + 1);
    // YAML does not allow tabs as indentation.
    EXPECT_EQ(lines[i].find('\t'), std::string::npos) << i + 1;
    EXPECT_EQ(lines[i], zn::kit::rstrip(lines[i])) << "trailing space on line " << i + 1;
  }
  EXPECT_EQ(empty, (std::vector<size_t>{3, 34, 39, 45, 53, 64, 78, 117}));
  // One character outside ASCII: the em dash on line 65.
  size_t non_ascii = 0;
  // The loop variable is unsigned because plain char may be signed, and then no byte would compare
  // as 0x80 or above.
  for (unsigned char c : text) non_ascii += c >= 0x80 ? 1 : 0;
  // Bytes are counted, not characters: the em dash takes three bytes in UTF-8, E2 80 94.
  EXPECT_EQ(non_ascii, 3u);
  EXPECT_NE(lines[64].find("\xe2\x80\x94"), std::string::npos);
  EXPECT_TRUE(zn::kit::is_valid_utf8(text));
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // line is compared in KeyLinesAndCommentColumns.
  EXPECT_EQ(lines.back().rfind("  search_rerank: false", 0), 0u);
}

// The header sends the reader to the README's settings section: that
// section exists and names every section of the file.
TEST(ConfigTemplate, HeaderPointsAtTheReadmeSettings) {
  const std::string header = template_lines().at(1);
  ASSERT_NE(header.find("Settings section"), std::string::npos) << header;
  ASSERT_NE(header.find("README.md"), std::string::npos) << header;
  // The README is read when the test runs, from the directory named by ZN_SOURCE_DIR, so the build
  // has to define that macro and the file has to be there.
  std::ifstream in(fs::path(ZN_SOURCE_DIR) / "README.md");
  ASSERT_TRUE(in) << "README.md is missing";
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The newlines on both sides tie the match to a whole heading line, so "#### Settings" or "###
  // Settings file" would not be found.
  const size_t start = readme.find("\n### Settings\n");
  ASSERT_NE(start, std::string::npos) << "README.md has no Settings section";
  // The search begins one past start because the match itself begins with "\n#". A heading of any
  // level ends the section, and so does another line starting with #, such as a shell comment in a
  // code block.
  const size_t end = readme.find("\n#", start + 1);
  // With no later heading, the section runs to the end of the file.
  const std::string section = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
  for (auto name : SECTION_NAMES) {
    // A section name counts only as a list item in backticks, such as "- `index`"; a mention in
    // running text is not enough.
    EXPECT_NE(section.find("- `" + std::string(name) + "`"), std::string::npos) << name;
  }
}

struct Line {
  // One-based, so it is reduced by one when used as an index.
  int number;
  const char* text;
};

// Covers the lines that carry no single value: header, section names, comment blocks and the block
// lists. Lines with a key and a value on them are checked in KeyLinesAndCommentColumns.
TEST(ConfigTemplate, FixedLines) {
  const Line fixed[] = {
      {1, "# Zelto Norvak Configuration"},
      {2, "# See the Settings section of the zelto-norvak README.md for detailed descriptions"},
      {4, "index:"},
      {10, "  languages:"},
      {11, "    - typescript"},
      {21, "    - markdown"},
      {22, "  # Languages without tree-sitter parsers (suppress parse warnings for these)"},
      {23, "  no_parser_languages:"},
      {24, "    - env"},
      {33, "    - shell"},
      {35, "branches:"},
      {40, "context:"},
      {46, "service:"},
      {54, "daemon:"},
      {65,
       "# LLM generation for zevo-dezu synthesis and Q&A. Defaults to GitHub Copilot (no API "
       "key \xe2\x80\x94"},
      {66,
       "# uses your editor's Copilot sign-in). For an OpenAI-compatible API instead, set "
       "provider +"},
      {67,
       "# base_url and the ZELTO_LLM_API_KEY environment variable ONLY (never put secrets in "
       "this file)."},
      {68, "generation:"},
      {80, "#"},
      {81, "# `enabled` gates the API-LLM path ONLY (manual generate + file-change/schedule"},
      {82, "# triggers): set it true AND configure `generation` above. The agent-written path"},
      {83, "# (the /norvak-wiki skill -> wiki plan/page_context/save_page) needs neither and"},
      {84, "# ignores this flag entirely."},
      {85, "wiki:"},
      {119,
       "# no text generation. OPT-IN CLOUD CALLS. `enabled` + the ZELTO_DECISION_API_KEY env "
       "var"},
      {120,
       "# make the client usable; each feature has its own switch; `send_source` is a "
       "separate"},
      {121,
       "# consent for features that upload source-code bodies. Defaults make no calls at "
       "all."},
      {122, "decision:"},
  };
  auto lines = template_lines();
  // The lines are indexed without a bounds check, so the numbers in the table must stay within the
  // template's line count.
  for (const auto& l : fixed) EXPECT_EQ(lines[l.number - 1], l.text) << "line " << l.number;
  EXPECT_EQ(lines[78].rfind("# ", 0), 0u);
  EXPECT_NE(lines[78].find("zevo-dezu"), std::string::npos);
  EXPECT_EQ(lines[117].rfind("# Decision model (", 0), 0u);
  EXPECT_TRUE(zn::kit::ends_with(lines[117], "): typed answers with probabilities,"));
  const char* languages[] = {"typescript", "javascript", "python", "java", "go",      "csharp",
                             "rust",       "ruby",       "php",    "sql",  "markdown"};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(lines[10 + i], std::string("    - ") + languages[i]);
}

struct KeyLine {
  int number;
  const char* key;
  const char* value;  // nullptr: the default of a key the implementer chose
  // One-based column of the # sign itself.
  int hash_column;    // 0: no trailing comment
  // With a nonzero column, nullptr means that a comment must be present at that column but its
  // wording is not compared.
  const char* comment;
};

// Every key line: key, value as written, and the column of its comment.
TEST(ConfigTemplate, KeyLinesAndCommentColumns) {
  const KeyLine keys[] = {
      {5, "max_file_size_mb", "10", 0, nullptr},
      {6, "debounce_ms", "5000", 22, "5 second debounce for file saves"},
      {7, "syntax_retry_delay_s", "5.0", 30, "Retry delay for syntax errors"},
      {8, "delta_check_interval_s", "300", 32, "5 minute fallback delta check"},
      {9, "git_timeout_s", "30", 22, "Timeout for git ls-files command"},
      {36, "max_count", "10", 0, nullptr},
      {37, "max_age_days", "30", 0, nullptr},
      {38, "disk_quota_gb", "2", 0, nullptr},
      {41, "default_token_budget", "800", 0, nullptr},
      {42, "max_token_budget", "4000", 0, nullptr},
      {43, "chars_per_token", "4.0", 25, "Approximation ratio for token estimation"},
      {44, "max_answer_tokens", "25000", 29, "Longest tool answer (about 4 characters a token); a larger one is cut"},
      {47, "parent_check_interval_s", "1", 0, nullptr},
      {48, "log_level", "INFO", 0, nullptr},
      {49, "log_max_size_mb", "10", 0, nullptr},
      {50, "log_backup_count", "5", 0, nullptr},
      {51, "log_retention_days", "7", 26, "Delete log files older than this"},
      {52, "log_queue_size", "10000", 26, "Max async log queue size (prevents memory growth)"},
      {55, "max_workers", "10", 0, nullptr},
      {56, "idle_worker_timeout_s", "3600", 0, nullptr},
      {57, "idle_daemon_timeout_s", "86400", 0, nullptr},
      {58, "health_check_interval_s", "30", 0, nullptr},
      {59, "cleanup_interval_s", "300", 0, nullptr},
      {60, "startup_mode", "on-demand", 0, nullptr},
      {61, "background_optimization_idle_s", "300", 40, "5 min idle before SQLite optimization"},
      {62, "embedding_backend", "auto", 28, "auto, local, api, tfidf, openai"},
      {63, "embedding_api_url", "\"\"", 28, "the endpoint of embedding_backend api (key: ZELTO_LLM_EMBEDDING_API_KEY)"},
      {69, "provider", "copilot", 43, "GitHub Copilot adapter (or \"openai\"/\"minimax\" for an API)"},
      {70, "base_url", nullptr, 43, "OpenAI-compatible endpoint (ignored when provider=copilot)"},
      {71, "model", "claude-opus-4.8", 43,
       "PREMIUM (needs Copilot premium quota); claude-haiku-4.5 = always-available + fast"},
      {72, "embedding_model", "\"\"", 43, "optional; enables the openai embedding backend"},
      {73, "timeout_s", "1200", 43, "wall-clock per streamed call; high for verbose models on big pages"},
      {74, "max_retries", "2", 0, nullptr},
      {75, "temperature", "0.2", 0, nullptr},
      {76, "max_output_tokens", "16000", 43, "~2x observed peak (reasoning + answer); a ceiling"},
      {77, "stream", "true", 31, "stream responses (SSE); needed for >16k output on GitHub Copilot"},
      {86, "enabled", "false", 29, "API-LLM/auto path only; /norvak-wiki works regardless"},
      {87, "branches", "[]", 31, "empty => default branch (main/master) only"},
      {88, "default_branch_only", "true", 31,
       "restrict ALL wiki gen to the default branch; ignores `branches` when on"},
      {89, "view", "comprehensive", 31, "comprehensive (8-12 pages) or concise (4-6 pages)"},
      {90, "max_pages", "30", 0, nullptr},
      {91, "max_pages_per_build", "40", 0, nullptr},
      {92, "file_change_threshold", "25", 31, "regenerate after N changed source files"},
      {93, "min_interval_s", "3600", 31, "debounce: >=1h between automatic builds"},
      {94, "schedule_interval_s", "0", 31, "0 => disabled; else periodic build cadence (seconds)"},
      {95, "idle_only", "true", 31, "only auto-build when the worker is idle"},
      {96, "incremental_edits", "true", 31,
       "delta: reuse unchanged prose; minimal LLM edits when changed (force=full)"},
      {97, "retrieval_top_k", "30", 31, "default RAG chunks per ask (the ask top_k param overrides)"},
      {98, "chunk_words", "350", 0, nullptr},
      {99, "chunk_overlap", "100", 0, nullptr},
      {100, "min_citations_per_page", "5", 0, nullptr},
      {101, "answer_token_budget", "16000", 39, "wiki-excerpt (and requested-file) context fed to ask"},
      {102, "code_context_token_budget", "16000", 39, "code symbols+snippets attached to ask"},
      {103, "ask_followup", "true", 39, "if an answer lacks a named file, attach it and retry once"},
      {104, "deep_research_max_steps", "8", 39, "cost bound for ask(mode=\"deep\")"},
      {105, "diagrams", "true", 0, nullptr},
      {106, "sequence_diagrams", "true", 32, "LLM-proposed + validated sequence diagrams (key pages)"},
      {107, "planning", "structural", 31,
       "structural (default): deterministic, stable page set; auto|llm: LLM semantic grouping "
       "(richer, but churns across rebuilds)"},
      {108, "concurrency", "4", 31, "parallel page builds (LLM calls overlap); 1 = sequential"},
      {109, "business_context", "true", 31, "one grounded pre-pass (product purpose) feeding overview/guide pages"},
      {110, "enrich", "false", 31, "claim-verification + correction pass for low-scoring pages"},
      {111, "enrich_threshold", "0.5", 31, "correct pages whose verification score is below this"},
      {112, "enrich_max_fixes", "8", 31, "cap pages re-prompted by the correction pass"},
      {113, "steering", "true", 31, "honor memory/zevo-dezu/steering.yaml (owner notes/pages/emphasis/excludes)"},
      {114, "lint_llm", "false", 31, "wiki lint: also run the LLM contradiction/duplication pass (costs a call)"},
      {115, "max_files_per_page", "40", 31, "split a module page into child pages above this many files"},
      {116, "include_tests", "false", 31,
       "document test code as module pages (default: tests ground pages, they are not "
       "subsystems)"},
      {123, "enabled", "false", 0, nullptr},
      {124, "base_url", nullptr, 57, nullptr},
      {125, "model", nullptr, 57, nullptr},
      {126, "timeout_s", "30", 0, nullptr},
      {127, "max_retries", "2", 0, nullptr},
      {128, "max_concurrency", "8", 31, "parallel calls in a batch pass"},
      {129, "max_calls_per_run", "500", 31, "completed calls per batch pass (cache hits are free)"},
      {130, "max_tokens_per_run", "2000000", 31, "input tokens per batch pass"},
      {131, "send_source", "false", 31, "consent to upload source bodies (required by resolve_edges)"},
      {132, "ask_filter", "false", 31, "wiki ask: relevance/injection/answerable gate on retrieved chunks"},
      {133, "resolve_edges", "false", 31, "daemon post-index pass: resolve ambiguous edges (needs send_source)"},
      {134, "lint_pairs", "false", 31, "wiki lint: pre-select page pairs for the LLM contradiction pass"},
      {135, "search_rerank", "false", 31, "search(action='semantic'): rerank the embedding shortlist, flag no-match"},
  };
  auto lines = template_lines();
  for (const auto& k : keys) {
    SCOPED_TRACE("line " + std::to_string(k.number));
    const std::string& line = lines[k.number - 1];
    // The two leading spaces and the space after the colon belong to the expected text, so a
    // change of indentation fails here as well.
    std::string head = std::string("  ") + k.key + ": ";
    // Fatal because the code below cuts the value out by the length of head, which makes sense
    // only if the line starts with it.
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    if (k.hash_column == 0) {
      // The whole line is compared, so an unexpected trailing comment fails. Rows with column 0
      // must give a value, since a null pointer cannot be appended to a string.
      EXPECT_EQ(line, head + k.value);
      continue;
    }
    // Finds the first # with a space on each side, so a # inside a value without those spaces does
    // not end it.
    size_t hash = line.find(" # ");
    ASSERT_NE(hash, std::string::npos) << line;
    EXPECT_EQ(hash + 2, static_cast<size_t>(k.hash_column)) << line;
    std::string value = zn::kit::rstrip(line.substr(head.size(), hash - head.size()));
    if (k.value != nullptr) {
      EXPECT_EQ(value, k.value);
    }
    if (k.comment != nullptr) {
      // Skips the three characters of " # ", so the comment is compared to the end of the line.
      EXPECT_EQ(line.substr(hash + 3), k.comment);
    }
  }
  // One space only between the value and the comment on line 130.
  EXPECT_EQ(lines[129], "  max_tokens_per_run: 2000000 # input tokens per batch pass");
}

// Compares names and order only, straight from the YAML parser; the values are checked in
// ReadsBackAsTheDefaults. Both sides are walked in step, which relies on the parsed document
// keeping the order of the file.
TEST(ConfigTemplate, KeysAreTheDeclaredKeysInOrder) {
  Json doc = zn::kit::yaml_load(DEFAULT_CONFIG_YAML);
  Json declared = Config().to_dict();
  // Equal sizes are required before walking, here and for each section, because the loops test
  // only the document's iterator for its end. The record's iterator would otherwise run past its
  // own.
  ASSERT_EQ(doc.size(), declared.size());
  auto d = declared.begin();
  for (auto s = doc.begin(); s != doc.end(); ++s, ++d) {
    EXPECT_EQ(s.key(), d.key());
    ASSERT_EQ(s->size(), d->size()) << s.key();
    auto dk = d->begin();
    for (auto k = s->begin(); k != s->end(); ++k, ++dk) EXPECT_EQ(k.key(), dk.key());
  }
}

// A separate suite name is needed because GoogleTest does not allow TEST and TEST_F in one suite,
// and ConfigTemplate already uses TEST.
class ConfigTemplateFile : public ConfigTest {};

// Read through the reader: every key equals its default, and the twelve
// real keys written without a point are integers of the same value.
TEST_F(ConfigTemplateFile, ReadsBackAsTheDefaults) {
  // The text goes through a real file so that load_config handles it as it would a user's
  // configuration, including any conversion that a bare YAML parse would skip.
  write(root() / "t.yaml", std::string(DEFAULT_CONFIG_YAML));
  // Must exist before load_config runs, or warnings logged during loading would not be captured.
  zn::log::ScopedCapture capture;
  Config loaded = load_config(root() / "t.yaml");
  EXPECT_TRUE(warnings(capture).empty());
  // Equality has to hold by numeric value here: the file gives the integer 300 for
  // delta_check_interval_s, while the default is the float 300.0.
  EXPECT_EQ(loaded, Config());
  // These eleven keep the integer form from the file. The twelfth real key without a point is
  // decision.timeout_s, written as 30 and checked separately below.
  const std::pair<const char*, const char*> written_as_int[] = {
      {"index", "delta_check_interval_s"}, {"index", "git_timeout_s"},
      {"branches", "disk_quota_gb"},       {"service", "parent_check_interval_s"},
      {"service", "log_max_size_mb"},      {"daemon", "health_check_interval_s"},
      {"daemon", "cleanup_interval_s"},    {"daemon", "background_optimization_idle_s"},
      {"generation", "timeout_s"},         {"wiki", "min_interval_s"},
      {"wiki", "schedule_interval_s"}};
  for (const auto& [s, k] : written_as_int) {
    // find() returns nullptr for an unknown name and the result is dereferenced directly, so each
    // pair in the table must name a declared key.
    EXPECT_TRUE(loaded.find(s, k)->is_number_integer()) << s << "." << k;
  }
  // The decision timeout is a converted key: it reads as the float 30.0.
  EXPECT_TRUE(loaded.decision.timeout_s.raw().is_number_float());
  EXPECT_EQ(loaded.decision.max_tokens_per_run.raw(), 2000000);
  // Written as 5.0 in the template, so unlike the keys in the table it arrives as a float without
  // any conversion.
  EXPECT_TRUE(loaded.index.syntax_retry_delay_s.raw().is_number_float());
}

}  // namespace
}  // namespace zn::config
