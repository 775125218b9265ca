// Reading and writing one configuration file: the values kept as parsed, the
// 18 converted keys, the fallback warning, the structure and conversion
// failures, the exact text of a save, and the atomic save.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config_fixture.hpp"
#include "kit/yaml.hpp"

namespace zn::config {
namespace {

using testing::ConfigTest;
namespace fs = std::filesystem;

// Writes small YAML texts to a temporary file, loads them and compares the record with the
// defaults, then saves records and checks the text, permissions and leftovers on disk. A load can
// end in three ways that the tests keep apart: a record without a warning, the defaults with one
// fallback warning, or an exception for the caller. Values are inspected through raw(), since a
// key may hold a kind other than its declared one. Several tests load their own output again to
// show that a save loses no setting.
class ConfigFile : public ConfigTest {
 protected:
  // Shared by the loads and saves of a test, so a later read sees whatever was written last.
  fs::path file() const { return root() / "c.yaml"; }
  // Overwrites the shared file before loading, which lets a loop try many texts without cleaning
  // up in between.
  Config load_text(const std::string& text) {
    write(file(), text);
    return load_config(file());
  }
  // The full expected line, path included, so that a warning naming another file does not pass.
  std::string fallback_warning(const fs::path& path) const {
    return "Failed to load config file " + path.string() + "; falling back to defaults";
  }
};

TEST_F(ConfigFile, NoPathOrNothingThereGivesTheDefaultsSilently) {
  zn::log::ScopedCapture capture;
  EXPECT_EQ(load_config(), Config());
  EXPECT_EQ(load_config(root() / "missing.yaml"), Config());
  EXPECT_TRUE(capture.messages(zn::log::WARNING).empty());
}

// A top level that is empty, null, false, zero, an empty text or an empty list counts as no
// settings. The same kinds with content, such as 5 or a list with an item, are errors in the next
// test.
TEST_F(ConfigFile, EmptyOrFalseDocumentsGiveTheDefaultsSilently) {
  for (const char* text : {"", "# only comments\n", "{}\n", "[]\n", "false\n", "0\n", "''\n", "~\n", "---\n"}) {
    SCOPED_TRACE(text);
    zn::log::ScopedCapture capture;
    EXPECT_EQ(load_text(text), Config());
    EXPECT_TRUE(capture.messages(zn::log::WARNING).empty());
  }
}

// These texts are valid YAML of the wrong shape, so the caller gets an exception and there is no
// fallback warning.
TEST_F(ConfigFile, ATopLevelThatIsNoMappingIsAStructureError) {
  for (const char* text : {"- a\n", "word\n", "5\n", "true\n"}) {
    SCOPED_TRACE(text);
    zn::log::ScopedCapture capture;
    EXPECT_THROW(load_text(text), ConfigStructureError);
    EXPECT_TRUE(capture.messages(zn::log::WARNING).empty());
  }
}

TEST_F(ConfigFile, UnreadableOrInvalidYamlWarnsAndFallsBackWithOverrides) {
  // Set for the whole loop to show that the environment still applies on top of the fallback
  // defaults.
  set_env("ZELTO_LLM_MODEL", "from-env");
  // An unclosed list, two documents in one file, two tags that are not accepted and a control
  // character: each makes the whole file count as unusable, even where part of it could be read.
  for (const char* text : {"wiki: [1, 2\n", "wiki: {}\n---\nindex: {}\n", "wiki: !custom {max_pages: 3}\n",
                           "wiki:\n  max_pages: !!python/int 3\n", "a: b\x01\n"}) {
    SCOPED_TRACE(text);
    zn::log::ScopedCapture capture;
    Config c = load_text(text);
    EXPECT_EQ(c.generation.model.raw(), "from-env");
    // Puts the overridden key back to its default, so that the comparison below covers the rest of
    // the record, including max_pages from the texts that set it.
    c.generation.model = "claude-opus-4.8";
    EXPECT_EQ(c, Config());
    auto records = capture.records();
    ASSERT_EQ(warnings(capture), std::vector<std::string>{fallback_warning(file())});
    for (const auto& r : records) {
      if (r.level == zn::log::WARNING) {
        // The warning must carry the text of the underlying error, because its message names only
        // the path.
        EXPECT_FALSE(r.exc_text.empty());
      }
    }
    EXPECT_EQ(read(file()), text);  // the file is left alone
  }
}

TEST_F(ConfigFile, ADirectoryOrAnUnreadableFileWarnsAndFallsBack) {
  fs::create_directories(root() / "dir.yaml");
  {
    // The inner scope ends this capture before the second half of the test opens its own.
    zn::log::ScopedCapture capture;
    EXPECT_EQ(load_config(root() / "dir.yaml"), Config());
    EXPECT_EQ(warnings(capture), std::vector<std::string>{fallback_warning(root() / "dir.yaml")});
  }
  // Permission bits do not stop root from reading, so the second half would fail there; the
  // directory half has already run by this point.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write(file(), "wiki:\n  max_pages: 3\n");
  fs::permissions(file(), fs::perms::none);
  zn::log::ScopedCapture capture;
  EXPECT_EQ(load_config(file()), Config());
  EXPECT_EQ(warnings(capture), std::vector<std::string>{fallback_warning(file())});
}

// Bytes 0xFF and 0xFE cannot occur in UTF-8. Unlike broken YAML, this leads to an exception and
// not to the defaults.
TEST_F(ConfigFile, TextThatIsNotUtf8IsADecodingErrorForTheCaller) {
  write(file(), "wiki:\n  view: \xff\xfe\n");
  zn::log::ScopedCapture capture;
  EXPECT_THROW(load_config(file()), zn::kit::TextDecodeError);
  EXPECT_TRUE(capture.messages(zn::log::WARNING).empty());
}

TEST_F(ConfigFile, SectionsAbsentEmptyOrBare) {
  EXPECT_EQ(load_text("wiki:\n  max_pages: 3\n").index, IndexConfig());
  EXPECT_EQ(load_text("index: {}\n").index, IndexConfig());
  // A section whose keys are all commented out reads as empty.
  Config c = load_text("wiki:\n  # max_pages: 3\n  # view: concise\nindex:\n  debounce_ms: 7\n");
  EXPECT_EQ(c.wiki, WikiConfig());
  EXPECT_EQ(c.index.debounce_ms.raw(), 7);
  // Inside a section even an empty list is refused, although an empty list as the whole document
  // is accepted.
  for (const char* text : {"wiki: []\n", "wiki: 5\n", "wiki: text\n", "decision: [a]\n"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(load_text(text), ConfigStructureError);
  }
}

TEST_F(ConfigFile, UndeclaredNamesArePassedOverAndDroppedOnSave) {
  zn::log::ScopedCapture capture;
  Config c = load_text("daemon:\n  max_workers: 4\n  colour: blue\nextras:\n  x: 1\n");
  EXPECT_TRUE(capture.messages(zn::log::WARNING).empty());
  EXPECT_EQ(c.daemon.max_workers.raw(), 4);
  // A copy with max_workers put back to its default of 10 must equal a default section, which
  // shows that the undeclared colour left no trace in it.
  DaemonConfig rest = c.daemon;
  rest.max_workers = 10;
  EXPECT_EQ(rest, DaemonConfig());
  // Saving over the file that was loaded removes the undeclared names from disk for good.
  save_config(c, file());
  std::string saved = read(file());
  EXPECT_EQ(saved.find("colour"), std::string::npos);
  EXPECT_EQ(saved.find("extras"), std::string::npos);
  EXPECT_NE(saved.find("  max_workers: 4\n"), std::string::npos);
}

// For these keys the load does not force the declared kind, so a wrong kind survives in the record
// and has to survive a save as well.
TEST_F(ConfigFile, UnconvertedKeysKeepTheValueAsParsed) {
  Config c = load_text(
      "daemon:\n  max_workers:\n  idle_worker_timeout_s: '60'\n"
      "index:\n  delta_check_interval_s: 300\n  languages: python\n"
      "generation:\n  model: [a, 1]\n  stream: 'no'\n  temperature: ~\n"
      "wiki:\n  max_pages: {a: 1}\n  view: 2024-01-01\n");
  EXPECT_TRUE(c.daemon.max_workers.raw().is_null());
  EXPECT_EQ(c.daemon.idle_worker_timeout_s.raw(), "60");
  // The default is the float 300.0, but the file's 300 stays an integer and is written back
  // without a decimal point.
  EXPECT_TRUE(c.index.delta_check_interval_s.raw().is_number_integer());
  EXPECT_EQ(c.index.languages.raw(), "python");
  EXPECT_EQ(c.generation.model.raw(), Json::array({"a", 1}));
  EXPECT_EQ(c.generation.stream.raw(), "no");
  EXPECT_TRUE(c.generation.temperature.raw().is_null());
  EXPECT_EQ(c.wiki.max_pages.raw(), Json({{"a", 1}}));
  // An unquoted date stays text and is not turned into a date value.
  EXPECT_EQ(c.wiki.view.raw(), "2024-01-01");
  // Each is written back in its own kind.
  save_config(c, file());
  std::string saved = read(file());
  // Text that would read as another kind gets quotes: '60' would otherwise come back as a number
  // and 'no' as a boolean.
  for (const char* line :
       {"  max_workers: null\n", "  idle_worker_timeout_s: '60'\n", "  delta_check_interval_s: 300\n",
        "  languages: python\n", "  model:\n  - a\n  - 1\n", "  stream: 'no'\n", "  temperature: null\n",
        "  max_pages:\n    a: 1\n", "  view: '2024-01-01'\n"}) {
    EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;
  }
  Config again = load_config(file());
  // Equality after the reload shows that the written forms parse back to the same values.
  EXPECT_EQ(again, c);
  // The default record writes the float.
  save_config(Config(), file());
  EXPECT_NE(read(file()).find("  delta_check_interval_s: 300.0\n"), std::string::npos);
}

// One value as written in the file and what a converted key makes of it.
struct Conversion {
  const char* section;
  const char* key;
  const char* yaml;  // the value as written after "key: "
  Json expected;     // null with ok=false: a conversion error
  bool ok = true;
};

// The four conversions of the converted keys, by the kinds of parsed value.
TEST_F(ConfigFile, ConvertedKeysTakeTheirDeclaredKinds) {
  // Fills the expected field of failing rows; the ok flag decides, and this null is never
  // compared.
  const Json bad = nullptr;
  // Integers cut towards zero, so 2.9 gives 2 and -2.9 gives -2, yet the quoted '2.5' fails. For
  // booleans a quoted 'no' is true because it is non-empty text, while a bare no is false. Text
  // keys take any kind in a Python-like spelling: an empty value becomes "None" and [a, 1] becomes
  // "['a', 1]".
  const Conversion cases[] = {
      {"wiki", "concurrency", "'8'", 8},
      {"wiki", "concurrency", "' -8 '", -8},
      {"wiki", "concurrency", "2.9", 2},
      {"wiki", "concurrency", "-2.9", -2},
      {"wiki", "concurrency", "true", 1},
      {"wiki", "concurrency", "off", 0},
      {"wiki", "concurrency", "0x10", 16},
      {"wiki", "concurrency", "'2.5'", bad, false},
      {"wiki", "concurrency", "'eight'", bad, false},
      {"wiki", "concurrency", ".inf", bad, false},
      {"wiki", "concurrency", ".nan", bad, false},
      {"wiki", "concurrency", "", bad, false},
      {"wiki", "concurrency", "[1]", bad, false},
      {"wiki", "concurrency", "{a: 1}", bad, false},
      {"wiki", "concurrency", "1.0e+30", bad, false},
      {"wiki", "concurrency", "'99999999999999999999'", bad, false},
      {"wiki", "enrich_threshold", "1", 1.0},
      {"wiki", "enrich_threshold", "'0.25'", 0.25},
      {"wiki", "enrich_threshold", "' 1e-1 '", 0.1},
      {"wiki", "enrich_threshold", "yes", 1.0},
      {"wiki", "enrich_threshold", "'abc'", bad, false},
      {"wiki", "enrich_threshold", "~", bad, false},
      {"wiki", "enrich_threshold", "[]", bad, false},
      {"wiki", "include_tests", "'no'", true},
      {"wiki", "include_tests", "no", false},
      {"wiki", "include_tests", "0", false},
      {"wiki", "include_tests", "0.0", false},
      {"wiki", "include_tests", "", false},
      {"wiki", "include_tests", "''", false},
      {"wiki", "include_tests", "[]", false},
      {"wiki", "include_tests", "[0]", true},
      {"wiki", "include_tests", "{}", false},
      {"wiki", "include_tests", "7", true},
      {"decision", "timeout_s", "'45'", 45.0},
      {"decision", "timeout_s", "30", 30.0},
      {"decision", "timeout_s", "abc", bad, false},
      {"decision", "base_url", "", "None"},
      {"decision", "base_url", "true", "True"},
      {"decision", "base_url", "-12", "-12"},
      {"decision", "base_url", "30.0", "30.0"},
      {"decision", "base_url", "1.0e-05", "1e-05"},
      {"decision", "base_url", "[a, 1]", "['a', 1]"},
      {"decision", "base_url", "{k: v}", "{'k': 'v'}"},
      {"decision", "model", "1.5", "1.5"},
      {"decision", "model", "yes", "True"},
      {"decision", "enabled", "'false'", true},
      {"decision", "enabled", "off", false},
      {"decision", "max_tokens_per_run", "2_000_000", 2000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "." + c.key + ": " + c.yaml);
    // Builds a file with a single key, so a failure can come only from that value.
    write(file(), std::string(c.section) + ":\n  " + c.key + ": " + c.yaml + "\n");
    if (!c.ok) {
      // A bad value in a converted key ends the load with an exception; it does not fall back to
      // the default for that key.
      EXPECT_THROW(load_config(file()), ConfigConversionError);
      continue;
    }
    Config loaded = load_config(file());
    const Json& got = *loaded.find(c.section, c.key);
    EXPECT_EQ(got, c.expected);
    // 1 and 1.0 compare equal as JSON numbers, so the float kind is checked separately;
    // enrich_threshold: 1 must be stored as 1.0.
    EXPECT_EQ(got.type() == Json::value_t::number_float, c.expected.is_number_float());
    EXPECT_EQ(got.is_boolean(), c.expected.is_boolean());
  }
}

// A section that is present but incomplete must not send its missing keys through conversion,
// where an absent timeout would fail as null does.
TEST_F(ConfigFile, AbsentDecisionKeysKeepTheirDefaults) {
  Config c = load_text("decision:\n  enabled: true\n");
  DecisionConfig expected;
  expected.enabled = true;
  EXPECT_EQ(c.decision, expected);
  EXPECT_TRUE(c.decision.timeout_s.raw().is_number_float());
}

// A changed record is written as exactly this text, and both writers agree.
TEST_F(ConfigFile, SaveOfAChangedRecordGolden) {
  Config c;
  // Assignment stores the value unconverted, so an integer key now holds the text "4" and is saved
  // with quotes.
  c.index.max_file_size_mb = "4";
  c.index.languages = Json::array({"python", "go"});
  c.context.chars_per_token = 3;
  c.service.log_level = "DEBUG";
  c.daemon.max_workers = nullptr;
  c.generation.embedding_model = "text-embedding-3-small";
  // Written as 1.0e-05, with a decimal point in the mantissa.
  c.generation.temperature = 1e-05;
  c.wiki.branches = Json::array({"main", "release/2.0"});
  c.wiki.max_pages = 12;
  // Saved with quotes, since a bare yes would load as the boolean true.
  c.wiki.view = "yes";
  // The two UTF-8 bytes are one character, U+00E9, which the writer escapes as \xE9 inside double
  // quotes.
  c.decision.model = "caf\xc3\xa9";
  c.decision.timeout_s = 45.0;
  // In this raw string the backslash of the escaped model name stands for itself. Key order,
  // indentation and the final newline are all part of the comparison.
  const std::string expected = R"(index:
  max_file_size_mb: '4'
  debounce_ms: 5000
  syntax_retry_delay_s: 5.0
  delta_check_interval_s: 300.0
  git_timeout_s: 30.0
  languages:
  - python
  - go
  no_parser_languages:
  - env
  - config
  - dockerfile
  - makefile
  - gradle
  - gomod
  - gosum
  - gitignore
  - gitattributes
  - shell
branches:
  max_count: 10
  max_age_days: 30
  disk_quota_gb: 2.0
context:
  default_token_budget: 800
  max_token_budget: 4000
  chars_per_token: 3
  max_answer_tokens: 25000
service:
  parent_check_interval_s: 1.0
  log_level: DEBUG
  log_max_size_mb: 10.0
  log_backup_count: 5
  log_retention_days: 7
  log_queue_size: 10000
daemon:
  max_workers: null
  idle_worker_timeout_s: 3600
  idle_daemon_timeout_s: 86400
  health_check_interval_s: 30.0
  cleanup_interval_s: 300.0
  startup_mode: on-demand
  background_optimization_idle_s: 300.0
  embedding_backend: auto
  embedding_api_url: ''
generation:
  provider: copilot
  base_url: https://api.openai.com/v1
  model: claude-opus-4.8
  embedding_model: text-embedding-3-small
  timeout_s: 1200.0
  max_retries: 2
  temperature: 1.0e-05
  max_output_tokens: 16000
  stream: true
wiki:
  enabled: false
  branches:
  - main
  - release/2.0
  default_branch_only: true
  view: 'yes'
  max_pages: 12
  max_pages_per_build: 40
  file_change_threshold: 25
  min_interval_s: 3600.0
  schedule_interval_s: 0.0
  idle_only: true
  incremental_edits: true
  retrieval_top_k: 30
  chunk_words: 350
  chunk_overlap: 100
  min_citations_per_page: 5
  answer_token_budget: 16000
  code_context_token_budget: 16000
  ask_followup: true
  deep_research_max_steps: 8
  diagrams: true
  sequence_diagrams: true
  planning: structural
  concurrency: 4
  business_context: true
  enrich: false
  enrich_threshold: 0.5
  enrich_max_fixes: 8
  steering: true
  lint_llm: false
  max_files_per_page: 40
  include_tests: false
decision:
  enabled: false
  base_url: https://openrouter.ai/api/v1/decisions
  model: "caf\xE9"
  timeout_s: 45.0
  max_retries: 2
  max_concurrency: 8
  max_calls_per_run: 500
  max_tokens_per_run: 2000000
  send_source: false
  ask_filter: false
  resolve_edges: false
  lint_pairs: false
  search_rerank: false
)";
  EXPECT_EQ(dump_config(c), expected);
  // Neither subdirectory is made by the test, so both writers have to create the parent directory
  // themselves.
  save_config(c, root() / "plain" / "c.yaml");
  save_config_atomic(c, root() / "atomic" / "c.yaml");
  EXPECT_EQ(read(root() / "plain" / "c.yaml"), expected);
  EXPECT_EQ(read(root() / "atomic" / "c.yaml"), expected);
  // Shows that the quoted, escaped and null forms above load back as the values that were
  // assigned.
  EXPECT_EQ(load_config(root() / "atomic" / "c.yaml"), c);
}

TEST_F(ConfigFile, TheDefaultRecordWritesEverySectionAndKey) {
  std::string text = dump_config(Config());
  Json doc = zn::kit::yaml_load(text);
  size_t keys = 0;
  // Adds up the keys per section: 7 + 3 + 4 + 6 + 9 + 9 + 31 + 13 = 82. A new setting therefore
  // needs a new total here.
  for (const auto& [name, section] : doc.items()) keys += section.size();
  EXPECT_EQ(keys, 82u);
  // The newline and two spaces tie the match to the key inside a section, not to the top-level
  // branches section. An empty list is written inline, a filled one as a block.
  EXPECT_NE(text.find("\n  branches: []\n"), std::string::npos);
  EXPECT_NE(text.find("\n  embedding_model: ''\n"), std::string::npos);
  EXPECT_EQ(text.rfind("index:\n  max_file_size_mb: 10\n", 0), 0u);
  EXPECT_NE(text.find("  languages:\n  - typescript\n"), std::string::npos);
}

TEST_F(ConfigFile, ReadAndWrittenAgainKeepsTheSettingsButNotTheComments) {
  // The added remark guarantees that there is a comment to lose, whatever the default text
  // contains.
  write(file(), std::string(DEFAULT_CONFIG_YAML) + "# trailing remark\n");
  Config c = load_config(file());
  save_config(c, file());
  std::string saved = read(file());
  // No default value contains this character, so finding one would mean that a comment had
  // survived.
  EXPECT_EQ(saved.find('#'), std::string::npos);
  EXPECT_EQ(load_config(file()), c);
}

TEST_F(ConfigFile, AtomicSaveCreatesDirectoriesLeavesNoTemporaryAndIsOwnerOnly) {
  // Two missing levels, so creating just the last directory would not be enough.
  fs::path target = root() / "a" / "b" / "config.yaml";
  save_config_atomic(Config(), target);
  EXPECT_EQ(read(target), dump_config(Config()));
  EXPECT_EQ(mode_of(target), 0600u);
  // Looks in the target's own directory for leftovers of the save.
  EXPECT_TRUE(temp_files(target.parent_path()).empty());
  // A replaced file takes the owner-only permissions too.
  write(file(), "x: 1\n");
  // Starts from a file that others may read, to show that the old mode is not carried over to the
  // new content.
  fs::permissions(file(), fs::perms(0644));
  save_config_atomic(Config(), file());
  EXPECT_EQ(mode_of(file()), 0600u);
}

// The plain save differs from the atomic one here: group read access in 0640 is still there
// afterwards.
TEST_F(ConfigFile, InPlaceSaveKeepsTheFilesPermissions) {
  write(file(), "x: 1\n");
  fs::permissions(file(), fs::perms(0640));
  save_config(Config(), file());
  EXPECT_EQ(mode_of(file()), 0640u);
  EXPECT_EQ(read(file()), dump_config(Config()));
}

TEST_F(ConfigFile, AtomicSaveOverADirectoryFailsAndCleansUp) {
  fs::path target = root() / "conf" / "config.yaml";
  // A directory with something in it stands where the file should go, so the save cannot put its
  // result in place.
  fs::create_directories(target / "inner");
  EXPECT_THROW(save_config_atomic(Config(), target), std::system_error);
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  // The failure must not leave a partly finished save beside the target.
  EXPECT_TRUE(temp_files(target.parent_path()).empty());
}

TEST_F(ConfigFile, AtomicSaveIntoAReadOnlyDirectoryChangesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  fs::path dir = root() / "ro";
  write(dir / "config.yaml", "old\n");
  // Mode 0500 allows listing and entering the directory but not creating a file in it, so the save
  // fails before the old content is touched.
  fs::permissions(dir, fs::perms(0500));
  EXPECT_THROW(save_config_atomic(Config(), dir / "config.yaml"), std::system_error);
  // Entries cannot be removed from a directory without write permission, so it is given back. The
  // check above does not end the test when it fails, so this line is still reached.
  fs::permissions(dir, fs::perms(0700));
  EXPECT_EQ(read(dir / "config.yaml"), "old\n");
  EXPECT_TRUE(temp_files(dir).empty());
}

}  // namespace
}  // namespace zn::config
