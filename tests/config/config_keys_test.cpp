// The key rules (secret names, restart classes, scopes, conversion of values
// with their exact refusals) and the get/set/reset/list operations on real
// files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config_fixture.hpp"
#include "kit/text.hpp"
#include "kit/yaml.hpp"

namespace zn::config {
namespace {

using testing::ConfigTest;
using testing::refusal;
namespace fs = std::filesystem;

// Checks the configuration key rules first as plain functions over tables of inputs, then through
// set, reset, get and list on real files. The ConfigKeyRules tests call the classification and
// conversion functions directly and need no files. The ConfigKeyOps tests run on the fixture: they
// prepare files or variables, call an operation, and compare both the returned JSON and what is
// left on disk. Refusals are compared as text, so a change of wording, or of which check comes
// first, shows up here. Checks that a file or folder does not exist show that a refusal came
// before any seeding or saving.
TEST(ConfigKeyRules, SecretNames) {
  for (const char* key :
       {"api_key", "API_KEY", "OpenAI_API_Key", "my_secret_value", "Bearer_token", "apikey", "x-api-key", "PASSWORD",
        "passwd", "credentials", "access_token", "github_auth_token", "private_key_pem"}) {
    EXPECT_TRUE(is_secret_field(key)) << key;
  }
  // These are near misses: "token" alone is no secret although "access_token" is, and "api" and
  // "keys" are only parts of secret names. Matching on any such fragment would make ordinary keys
  // like max_tokens_per_run impossible to set.
  for (const char* key : {"max_tokens_per_run", "token", "model", "keys", "api"}) {
    EXPECT_FALSE(is_secret_field(key)) << key;
  }
}

TEST(ConfigKeyRules, RestartClassesAndScopes) {
  struct Row {
    const char* section;
    const char* key;
    const char* restart;
    const char* scope;
  };
  // The section alone decides neither column. Within daemon, max_workers is global and needs a
  // daemon restart, embedding_backend is per repository and needs a worker restart, and
  // idle_worker_timeout_s is per repository and needs none.
  const Row rows[] = {
      {"daemon", "max_workers", "daemon", "global"},
      {"daemon", "idle_daemon_timeout_s", "daemon", "global"},
      {"daemon", "health_check_interval_s", "daemon", "global"},
      {"daemon", "cleanup_interval_s", "daemon", "global"},
      {"daemon", "idle_worker_timeout_s", "none", "per-repo"},
      {"daemon", "startup_mode", "none", "per-repo"},
      {"daemon", "background_optimization_idle_s", "worker", "per-repo"},
      {"daemon", "embedding_backend", "worker", "per-repo"},
      {"daemon", "embedding_api_url", "worker", "per-repo"},
      {"index", "git_timeout_s", "worker", "per-repo"},
      {"index", "languages", "worker", "per-repo"},
      {"index", "no_parser_languages", "worker", "per-repo"},
      {"index", "max_file_size_mb", "worker", "per-repo"},
      {"index", "debounce_ms", "worker", "per-repo"},
      {"index", "syntax_retry_delay_s", "worker", "per-repo"},
      {"index", "delta_check_interval_s", "worker", "per-repo"},
      {"branches", "max_age_days", "none", "per-repo"},
      {"context", "chars_per_token", "none", "per-repo"},
      {"context", "max_answer_tokens", "worker", "per-repo"},
      {"generation", "model", "worker", "per-repo"},
      {"wiki", "enabled", "worker", "per-repo"},
      {"wiki", "max_pages", "worker", "per-repo"},
      {"decision", "send_source", "worker", "per-repo"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(restart_target(r.section, r.key), r.restart) << r.section << "." << r.key;
    EXPECT_EQ(config_scope(r.section, r.key), r.scope) << r.section << "." << r.key;
  }
  // Every service key is a daemon setting in the global file; the global keys
  // are exactly ten.
  size_t global = 0;
  // This walks the declared keys rather than the rows above, so a newly declared key that turns
  // out global changes the total even if nobody adds a row for it.
  for (auto section : SECTION_NAMES) {
    for (const auto& decl : _field_map(section)) {
      std::string scope = config_scope(section, decl.name);
      if (section == "service") {
        EXPECT_EQ(scope, "global") << decl.name;
      }
      global += scope == "global" ? 1 : 0;
    }
  }
  EXPECT_EQ(global, 10u);
  // No secret test here: an undeclared secret-looking key is simply unknown.
  EXPECT_EQ(refusal([] { restart_target("generation", "api_key"); }),
            "Unknown config key: generation.api_key. Valid keys for generation: base_url, "
            "embedding_model, max_output_tokens, max_retries, model, provider, stream, "
            "temperature, timeout_s");
  // Both lookups raise for an undeclared key instead of returning a fallback class. Section names
  // are matched with their case, so "Wiki" is as unknown as a misspelling.
  EXPECT_THROW(config_scope("generation", "api_key"), ConfigKeyError);
  EXPECT_THROW(restart_target("Wiki", "enabled"), ConfigKeyError);
}

// One accepted conversion. The input is a Json so that one table can hold texts, numbers,
// booleans, null and lists, and the expected value fixes the resulting type as well as the
// content.
struct Coercion {
  const char* section;
  const char* key;
  Json value;
  Json expected;
};

TEST(ConfigKeyRules, CoercionByDeclaredKind) {
  // Texts for booleans are trimmed and compared without case, so " Yes " is true, and a number is
  // true unless it is zero, so 0.5 is true. Reals given to an integer key lose their fraction
  // toward zero: 12.9 gives 12 and -2.9 gives -2. Values turned into text take Python's spelling,
  // such as "False" and "None". Conversion does not test ranges, which is why -3 pages and an
  // infinite threshold pass here; the range is tested by a set.
  const Coercion cases[] = {
      {"wiki", "enabled", " Yes ", true},
      {"wiki", "enabled", "off", false},
      {"wiki", "enabled", 2, true},
      {"wiki", "enabled", 0.5, true},
      {"wiki", "enabled", 0, false},
      {"wiki", "enabled", 0.0, false},
      {"wiki", "enabled", false, false},
      // The list conversion, on a list key whose items may be any text.
      {"wiki", "branches", "a, b,,c ", Json::array({"a", "b", "c"})},
      {"wiki", "branches", "", Json::array()},
      {"wiki", "branches", " , ", Json::array()},
      {"wiki", "branches", Json::array({"x ", 1, nullptr}), Json::array({"x ", "1", "None"})},
      // The items of a language list are language names.
      {"index", "languages", "python, go", Json::array({"python", "go"})},
      {"index", "languages", "", Json::array()},
      {"index", "no_parser_languages", Json::array({"dockerfile", "shell"}), Json::array({"dockerfile", "shell"})},
      {"wiki", "max_pages", 12, 12},
      {"wiki", "max_pages", "12", 12},
      {"wiki", "max_pages", " 12 ", 12},
      {"wiki", "max_pages", "-3", -3},
      {"wiki", "max_pages", 12.9, 12},
      {"wiki", "max_pages", -2.9, -2},
      {"wiki", "enrich_threshold", 3, 3.0},
      {"wiki", "enrich_threshold", "1e-1", 0.1},
      {"wiki", "enrich_threshold", " -Infinity ", -std::numeric_limits<double>::infinity()},
      {"wiki", "enrich_threshold", true, 1.0},
      {"generation", "model", 5, "5"},
      {"generation", "model", false, "False"},
      {"generation", "model", nullptr, "None"},
      {"generation", "model", 2.0, "2.0"},
      {"generation", "model", Json::array({"a"}), "['a']"},
      {"service", "log_level", "DEBUG", "DEBUG"},
      {"wiki", "view", "concise", "concise"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "." + c.key + "=" + c.value.dump());
    Json got = coerce_value(c.section, c.key, c.value);
    EXPECT_EQ(got, c.expected);
    // Json equality holds between 3 and 3.0, so the type needs its own check: an integer given to
    // a real key must come back as a real. Signed and unsigned integers have different type tags,
    // and either is accepted.
    EXPECT_EQ(got.type() == c.expected.type() || (got.is_number_integer() && c.expected.is_number_integer()), true)
        << got.dump();
  }
}

// One refused value with the full message expected for it. The conversion test and the range test
// share this type, the first calling coerce_value and the second set_config_value.
struct Refusal {
  const char* section;
  const char* key;
  Json value;
  const char* message;
};

// The refusal texts, and the order of the tests: secret name, section, key,
// conversion, allowed values.
TEST(ConfigKeyRules, RefusalTextsInOrder) {
  // Some rows break two rules to fix the order: nosuch.api_key has an unknown section too, yet
  // gets the secret message. The same digit can fail at different stages. The number 5 for
  // index.languages cannot become a list, while the text "5" becomes a list of one item and then
  // fails as a language name. Likewise 5 for embedding_backend is first converted to text, so the
  // message quotes it as '5'.
  const Refusal cases[] = {
      {"wikis", "max_pages", 1,
       "Unknown config section: 'wikis'. Must be one of: branches, context, daemon, decision, "
       "generation, index, service, wiki"},
      {"Wiki", "max_pages", 1,
       "Unknown config section: 'Wiki'. Must be one of: branches, context, daemon, decision, "
       "generation, index, service, wiki"},
      {"context", "budget", 1,
       "Unknown config key: context.budget. Valid keys for context: chars_per_token, "
       "default_token_budget, max_answer_tokens, max_token_budget"},
      {"generation", "api_key", "x",
       "Refusing to set secret field generation.api_key. API keys are environment-only "
       "(ZELTO_LLM_API_KEY, ZELTO_LLM_EMBEDDING_API_KEY) and are never written to config."},
      {"nosuch", "api_key", "x",
       "Refusing to set secret field nosuch.api_key. API keys are environment-only "
       "(ZELTO_LLM_API_KEY, ZELTO_LLM_EMBEDDING_API_KEY) and are never written to config."},
      {"decision", "api_key", "x",
       "Refusing to set secret field decision.api_key. API keys are environment-only "
       "(ZELTO_DECISION_API_KEY) and are never written to config."},
      {"wiki", "nope", true,
       "Unknown config key: wiki.nope. Valid keys for wiki: answer_token_budget, ask_followup, "
       "branches, business_context, chunk_overlap, chunk_words, code_context_token_budget, "
       "concurrency, deep_research_max_steps, default_branch_only, diagrams, enabled, enrich, "
       "enrich_max_fixes, enrich_threshold, file_change_threshold, idle_only, include_tests, "
       "incremental_edits, lint_llm, max_files_per_page, max_pages, max_pages_per_build, "
       "min_citations_per_page, min_interval_s, planning, retrieval_top_k, schedule_interval_s, "
       "sequence_diagrams, steering, view"},
      {"wiki", "max_pages", true, "Cannot set wiki.max_pages=True: expected int (expected an integer, got a boolean)"},
      {"wiki", "max_pages", "12.0",
       "Cannot set wiki.max_pages='12.0': expected int (cannot interpret '12.0' as an integer)"},
      {"wiki", "max_pages", "0x10",
       "Cannot set wiki.max_pages='0x10': expected int (cannot interpret '0x10' as an integer)"},
      {"wiki", "max_pages", nullptr,
       "Cannot set wiki.max_pages=None: expected int (cannot interpret None as an integer)"},
      {"wiki", "max_pages", std::numeric_limits<double>::infinity(),
       "Cannot set wiki.max_pages=inf: expected int (cannot convert float inf to integer)"},
      {"wiki", "max_pages", 1e30, "Cannot set wiki.max_pages=1e+30: expected int (integer out of range)"},
      {"wiki", "max_pages", "99999999999999999999",
       "Cannot set wiki.max_pages='99999999999999999999': expected int (integer out of range)"},
      {"wiki", "enabled", "maybe",
       "Cannot set wiki.enabled='maybe': expected bool (cannot interpret 'maybe' as a boolean)"},
      {"wiki", "enabled", nullptr, "Cannot set wiki.enabled=None: expected bool (cannot interpret None as a boolean)"},
      {"wiki", "enabled", Json::array({1}),
       "Cannot set wiki.enabled=[1]: expected bool (cannot interpret [1] as a boolean)"},
      {"index", "languages", 5, "Cannot set index.languages=5: expected list (cannot interpret 5 as a list)"},
      // As the tool and the command line give it, a text: no language.
      {"index", "languages", "5",
       "Invalid value for index.languages: '5' is no language. Must be names from: config, csharp, dockerfile, env, "
       "gitattributes, gitignore, go, gomod, gosum, gradle, java, javascript, json, makefile, markdown, php, python, "
       "ruby, rust, shell, sql, toml, tsx, typescript, xml, yaml"},
      {"index", "no_parser_languages", "env, Python",
       "Invalid value for index.no_parser_languages: 'Python' is no language. Must be names from: config, csharp, "
       "dockerfile, env, gitattributes, gitignore, go, gomod, gosum, gradle, java, javascript, json, makefile, "
       "markdown, php, python, ruby, rust, shell, sql, toml, tsx, typescript, xml, yaml"},
      {"index", "languages", Json({{"a", 1}}),
       "Cannot set index.languages={'a': 1}: expected list (cannot interpret {'a': 1} as a list)"},
      {"wiki", "enrich_threshold", "abc",
       "Cannot set wiki.enrich_threshold='abc': expected float (could not convert string to "
       "float: 'abc')"},
      {"wiki", "enrich_threshold", Json::array(),
       "Cannot set wiki.enrich_threshold=[]: expected float (cannot interpret [] as a number)"},
      {"wiki", "view", "short", "Invalid value for wiki.view: 'short'. Must be one of: comprehensive, concise"},
      {"service", "log_level", "debug",
       "Invalid value for service.log_level: 'debug'. Must be one of: CRITICAL, DEBUG, ERROR, "
       "INFO, WARNING"},
      {"daemon", "embedding_backend", 5,
       "Invalid value for daemon.embedding_backend: '5'. Must be one of: api, auto, local, "
       "openai, tfidf"},
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(std::string(r.section) + "." + r.key);
    // A value that is accepted by mistake fails here too, because refusal then returns its "(no
    // refusal)" text, which matches no row.
    EXPECT_EQ(refusal([&] { coerce_value(r.section, r.key, r.value); }), r.message);
  }
}

// A suite name of its own is needed because googletest does not allow TEST and TEST_F in one
// suite, and the ConfigKeyRules tests use no fixture.
class ConfigKeyOps : public ConfigTest {};

// Keys nothing in the program reads: a set or reset is refused before any
// file is read or written (the answer would claim an effect that never
// comes), while a file that holds them still loads and lists them.
TEST_F(ConfigKeyOps, KeysNothingReadsAreRefusedButStillLoad) {
  struct Row {
    const char* section;
    const char* key;
    Json value;
  };
  // Each value is of a kind its key can hold, so the expected refusal is about the key and not
  // about a failed conversion.
  const Row rows[] = {{"branches", "max_count", 3},
                      {"branches", "max_age_days", 5},
                      {"branches", "disk_quota_gb", 1.0},
                      {"service", "log_queue_size", 500},
                      {"daemon", "startup_mode", "ide"}};
  // Ties the rows to the program's own list: adding a key to UNREAD_KEYS, or removing one, stops
  // the test here until the rows agree.
  ASSERT_EQ(std::size(rows), UNREAD_KEYS.size());
  for (const auto& [section, key, value] : rows) {
    SCOPED_TRACE(std::string(section) + "." + key);
    const std::string expected_tail =
        std::string(section) + "." + key +
        ": zelto-norvak does not read this setting, so a change would have no effect. A config file that holds it "
        "still loads; the value is kept but not used.";
    EXPECT_EQ(refusal([&] { set_config_value(repo(), section, key, value); }), "Refusing to set " + expected_tail);
    EXPECT_EQ(refusal([&] { reset_config_value(repo(), section, key); }), "Refusing to reset " + expected_tail);
    // Looked at after each row, because an accepted set creates the repository file even where
    // none existed. A file here would mean the refusal came too late.
    EXPECT_FALSE(fs::exists(repo_file()));
    EXPECT_FALSE(fs::exists(global_file()));
  }
  // A file written by an earlier version, holding all of them, loads as it is
  // and keeps them through a save of another key.
  write(repo_file(),
        "branches:\n  max_count: 3\n  max_age_days: 5\n  disk_quota_gb: 1.0\nservice:\n  log_queue_size: 500\n"
        "daemon:\n  startup_mode: ide\n");
  zn::log::ScopedCapture capture;
  const Config loaded = load_effective_config(repo());
  EXPECT_EQ(loaded.branches.max_count.raw(), 3);
  EXPECT_EQ(loaded.daemon.startup_mode.raw(), "ide");
  EXPECT_EQ(list_config(repo())["sections"]["branches"]["max_age_days"]["value"], 5);
  // A save writes the whole record and not just the changed key, so the unread keys stay in the
  // file only if the load carried them into the record.
  set_config_value(repo(), "wiki", "max_pages", 12);
  const std::string saved = read(repo_file());
  EXPECT_NE(saved.find("max_count: 3"), std::string::npos) << saved;
  EXPECT_NE(saved.find("startup_mode: ide"), std::string::npos) << saved;
}

TEST_F(ConfigKeyOps, GetReadsTheRecordPassedIn) {
  set_env("ZELTO_LLM_MODEL", "from-env");
  Config c = load_effective_config(repo());
  EXPECT_EQ(get_config_value("index", "languages", c), c.index.languages.raw());
  // The addresses are compared on purpose: the result is a reference into the record passed in,
  // not a copy and not a value loaded afresh. It must not be used after that record is gone.
  EXPECT_EQ(&get_config_value("index", "languages", c), &c.index.languages.raw());
  // The variable was applied when the record was loaded, so the lookup finds it there.
  EXPECT_EQ(get_config_value("generation", "model", c), "from-env");
  // A secret-looking name gets the refusal for secrets even though generation declares no such
  // key; it is not reported as unknown.
  EXPECT_EQ(refusal([&] { get_config_value("generation", "api_key", c); }),
            "Refusing to read secret field generation.api_key (env-only).");
  EXPECT_EQ(refusal([&] { get_config_value("nosuch", "x", c); }),
            "Unknown config section: 'nosuch'. Must be one of: branches, context, daemon, "
            "decision, generation, index, service, wiki");
}

TEST_F(ConfigKeyOps, SetSeedsTheRepositoryFileAndReportsTheChange) {
  // Neither the repository folder nor its config file exists yet, so this call has to create both.
  // The text "12" is converted first, which is why the result reports the integer 12, and 30 is
  // the default it replaces.
  Json result = set_config_value(repo(), "wiki", "max_pages", "12");
  // Comparing the dump rather than single fields also fixes the order of the fields and the type
  // of each value: "new":"12" would fail.
  EXPECT_EQ(result.dump(),
            R"({"section":"wiki","key":"max_pages","old":30,"new":12,"restart_target":"worker","scope":"per-repo"})");
  EXPECT_EQ(load_effective_config(repo()).wiki.max_pages.raw(), 12);
  EXPECT_FALSE(fs::exists(global_file()));
  // The seeded template gave way to a plain dump of the whole record, whose
  // values read from the template keep the template's integer forms.
  write(root() / "t.yaml", std::string(DEFAULT_CONFIG_YAML));
  Config expected = load_config(root() / "t.yaml");
  // Changing the loaded template by hand gives the record the set should have saved, so its dump
  // predicts the file byte for byte.
  expected.wiki.max_pages = 12;
  EXPECT_EQ(read(repo_file()), dump_config(expected));
  // The saved file is open to its owner alone, and the check after it finds no temporary file left
  // beside it once the save is done.
  EXPECT_EQ(mode_of(repo_file()), 0600u);
  EXPECT_TRUE(temp_files(repo_file().parent_path()).empty());
}

TEST_F(ConfigKeyOps, ARefusedSetTouchesNoFile) {
  EXPECT_EQ(refusal([&] { set_config_value(repo(), "wiki", "view", "short"); }),
            "Invalid value for wiki.view: 'short'. Must be one of: comprehensive, concise");
  EXPECT_EQ(refusal([&] { set_config_value(repo(), "generation", "api_key", "sk"); }),
            "Refusing to set secret field generation.api_key. API keys are environment-only "
            "(ZELTO_LLM_API_KEY, ZELTO_LLM_EMBEDDING_API_KEY) and are never written to config.");
  // The whole repository folder is checked, not just the file, since seeding would have made the
  // folder on the way.
  EXPECT_FALSE(fs::exists(repo()));
  EXPECT_FALSE(fs::exists(global_file()));
}

// Every integer and real key has a range of values a change may give it, and
// its default lies inside; other keys have none.
TEST(ConfigKeyRules, EveryNumericKeyHasARangeHoldingItsDefault) {
  for (auto section : SECTION_NAMES) {
    for (const auto& decl : _field_map(section)) {
      SCOPED_TRACE(std::string(section) + "." + decl.name);
      const std::optional<NumericRange> range = _numeric_range(section, decl.name);
      const bool numeric = decl.kind == ConfigKind::Int || decl.kind == ConfigKind::Float;
      // ASSERT and not EXPECT, because the range is dereferenced below. The equality works both
      // ways: a numeric key without a range fails, and so does a text, boolean or list key that
      // has one.
      ASSERT_EQ(range.has_value(), numeric);
      if (!range) continue;
      EXPECT_LE(range->min, range->max);
      // Reading the default as a double serves integer and real keys alike, so one comparison
      // covers both.
      const double fallback = decl.default_value.get<double>();
      EXPECT_GE(fallback, range->min);
      EXPECT_LE(fallback, range->max);
    }
  }
  // The loop above starts from declared keys and cannot notice a range listed for a section that
  // does not exist. This one starts from the ranges.
  for (const auto& range : NUMERIC_RANGES()) {
    EXPECT_NO_THROW(_field_map(range.section)) << range.section;
  }
}

// A value outside the key's range is refused with the key's own message, and
// nothing is written; the ends of a range are accepted.
TEST_F(ConfigKeyOps, ANumberOutsideItsKeysRangeIsRefused) {
  // The message quotes the value after conversion, so the text "0" for a real key appears as 0.0
  // and -5 as -5.0. NaN needs its own row: it compares false with both bounds, so a test written
  // only as "below the minimum or above the maximum" would let it through.
  const Refusal refused[] = {
      {"index", "debounce_ms", -1, "Invalid value for index.debounce_ms: -1. Must be from 0 to 600000"},
      {"index", "delta_check_interval_s", "0",
       "Invalid value for index.delta_check_interval_s: 0.0. Must be from 1 "
       "to 86400"},
      {"daemon", "cleanup_interval_s", -5,
       "Invalid value for daemon.cleanup_interval_s: -5.0. Must be from 1 to 86400"},
      {"daemon", "max_workers", 0, "Invalid value for daemon.max_workers: 0. Must be from 1 to 1000"},
      {"wiki", "concurrency", 1000, "Invalid value for wiki.concurrency: 1000. Must be from 1 to 64"},
      {"wiki", "enrich_threshold", "nan", "Invalid value for wiki.enrich_threshold: nan. Must be from 0 to 1"},
      {"generation", "temperature", "inf", "Invalid value for generation.temperature: inf. Must be from 0 to 2"},
      {"context", "chars_per_token", 0, "Invalid value for context.chars_per_token: 0.0. Must be from 0.1 to 100"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.section) + "." + r.key);
    EXPECT_EQ(refusal([&] { set_config_value(repo(), r.section, r.key, r.value); }), r.message);
  }
  // None of the refused calls above may have seeded the repository or made the user's file. This
  // has to come before the accepted calls below, which do write.
  EXPECT_FALSE(fs::exists(repo()));
  EXPECT_FALSE(fs::exists(global_file()));

  // Both ends belong to the range: 0 and 600000 are stored as given. The integer 1 is the upper
  // end for enrich_threshold and comes back as 1.0, since that key is real.
  EXPECT_EQ(set_config_value(repo(), "index", "debounce_ms", 0)["new"], 0);
  EXPECT_EQ(set_config_value(repo(), "index", "debounce_ms", "600000")["new"], 600000);
  EXPECT_EQ(set_config_value(repo(), "wiki", "enrich_threshold", 1)["new"], 1.0);
}

TEST_F(ConfigKeyOps, SetToTheCurrentValueStillRewrites) {
  // The hand-written comment serves as a marker. A save dumps the record and cannot carry comments
  // over, so the missing '#' afterwards proves that the file was rewritten although 30 was
  // replaced by 30.
  write(repo_file(), "# hand-written\nwiki:\n  max_pages: 30\n");
  Json result = set_config_value(repo(), "wiki", "max_pages", 30);
  EXPECT_EQ(result["old"], result["new"]);
  EXPECT_EQ(read(repo_file()).find('#'), std::string::npos);
}

TEST_F(ConfigKeyOps, GlobalKeysGoToTheGlobalFileOnly) {
  Json result = set_config_value(repo(), "daemon", "max_workers", 4);
  EXPECT_EQ(result["restart_target"], "daemon");
  EXPECT_EQ(result["scope"], "global");
  EXPECT_EQ(result["old"], 10);
  EXPECT_EQ(load_global_config().daemon.max_workers.raw(), 4);
  // The repository path is passed in, but the key's scope sends the change to the user's file, and
  // the repository is not even seeded.
  EXPECT_FALSE(fs::exists(repo()));
  EXPECT_EQ(mode_of(global_file()), 0600u);
}

TEST_F(ConfigKeyOps, OldIsTheValueInForceButTheEnvironmentIsNeverSaved) {
  // Three variables are in force: one for the key being set, one for another key of the same file,
  // and one for a key of the global file. Each could leak into a save if it started from the
  // effective record.
  set_env("ZELTO_LLM_MODEL", "from-env");
  set_env("ZELTO_WIKI_ENABLED", "yes");
  set_env("ZELTO_LOG_LEVEL", "DEBUG");
  Json result = set_config_value(repo(), "generation", "model", "claude-haiku-4.5");
  EXPECT_EQ(result["old"], "from-env");
  EXPECT_EQ(result["new"], "claude-haiku-4.5");
  // The file is parsed directly because load_effective_config would apply the variables again and
  // hide what was really stored.
  Json stored = zn::kit::yaml_load(read(repo_file()));
  EXPECT_EQ(stored["generation"]["model"], "claude-haiku-4.5");
  // A temporary override of another key does not become permanent.
  EXPECT_EQ(stored["wiki"]["enabled"], false);
  // The variable still wins after the save. The "new" value in the result is therefore what was
  // stored, and not what is in force while the variable is set.
  EXPECT_EQ(load_effective_config(repo()).generation.model.raw(), "from-env");

  // The same rule on the global file: changing the retention must leave log_level at its default
  // INFO, not at the DEBUG of the environment.
  set_config_value(repo(), "service", "log_retention_days", 3);
  Json global = zn::kit::yaml_load(read(global_file()));
  EXPECT_EQ(global["service"]["log_level"], "INFO");
  EXPECT_EQ(global["service"]["log_retention_days"], 3);
}

TEST_F(ConfigKeyOps, ResetStoresAFreshDefault) {
  // The list holds a name that a set would refuse. The reset must still work and report the list
  // as the file had it, and max_pages is there to show that other keys are kept.
  write(repo_file(), "index:\n  languages: [cobol]\nwiki:\n  max_pages: 3\n");
  Json result = reset_config_value(repo(), "index", "languages");
  EXPECT_EQ(result["old"], Json::array({"cobol"}));
  EXPECT_EQ(result["new"].size(), 11u);
  // What enters the index is fixed by the indexer a worker builds at start.
  EXPECT_EQ(result["restart_target"], "worker");
  EXPECT_EQ(result["scope"], "per-repo");
  Config c = load_effective_config(repo());
  EXPECT_EQ(c.index.languages.raw(), Config().index.languages.raw());
  EXPECT_EQ(c.wiki.max_pages.raw(), 3);
  // Resetting a key already at its default rewrites the file too.
  write(repo_file(), "# note\n");
  reset_config_value(repo(), "wiki", "max_pages");
  // A file with only a comment sets no key, so after the reset it must equal the dump of a record
  // made of defaults.
  EXPECT_EQ(read(repo_file()), dump_config(Config()));
  EXPECT_EQ(refusal([&] { reset_config_value(repo(), "generation", "api_key"); }),
            "Refusing to reset secret field generation.api_key (env-only).");
  // Secrets are refused in reset's own words. For the unknown key only the start of the message is
  // compared, since the full list of valid keys is checked with the other refusal texts.
  EXPECT_EQ(refusal([&] {
              reset_config_value(repo(), "wiki", "nope");
            }).rfind("Unknown config key: wiki.nope. Valid keys for wiki: answer_token_budget, ", 0),
            0u);
}

TEST_F(ConfigKeyOps, ListShowsEveryKeyInForceAndSeeds) {
  write(global_file(), "service:\n  log_level: ERROR\ndaemon:\n  max_workers: 3\n");
  // Only the user's file exists at this point, so the repository file found afterwards was made by
  // the listing itself.
  Json listing = list_config(repo());
  EXPECT_TRUE(fs::exists(repo_file()));
  // The repository copy of the global file does not decide the global keys.
  write(repo_file(), "service:\n  log_level: DEBUG\nwiki:\n  max_pages: 5\n");
  listing = list_config(repo());
  // This reference stays tied to the listing taken here. The later list_config call under a
  // changed environment returns its own object and does not alter these sections.
  const Json& sections = listing.at("sections");
  ASSERT_EQ(sections.size(), 8u);
  size_t keys = 0;
  for (const auto& [name, section] : sections.items()) keys += section.size();
  // Counts the keys over all sections, so declaring or dropping a key means updating this number.
  EXPECT_EQ(keys, 82u);
  // The repository file says DEBUG and the user's file ERROR; ERROR is shown because the key is
  // global. The exact dump also shows that an ordinary key carries no marker and no note.
  EXPECT_EQ(sections["service"]["log_level"].dump(), R"({"value":"ERROR","restart_target":"daemon","scope":"global"})");
  EXPECT_EQ(sections["daemon"]["max_workers"]["value"], 3);
  EXPECT_EQ(sections["wiki"]["max_pages"].dump(), R"({"value":5,"restart_target":"worker","scope":"per-repo"})");
  // A level from the environment is accepted in lower case and shown in capitals, whereas
  // coerce_value refuses "debug" for the same key.
  set_env("ZELTO_LOG_LEVEL", "critical");
  EXPECT_EQ(list_config(repo())["sections"]["service"]["log_level"]["value"], "CRITICAL");
  // What the scope does not tell is marked: the keys only the user's file
  // (or the environment) may set, and those nothing reads; no other key.
  size_t user_file_only = 0;
  size_t unread = 0;
  for (const auto& [name, section] : sections.items()) {
    for (const auto& [key, entry] : section.items()) {
      SCOPED_TRACE(name + "." + key);
      // A missing marker reads as false here. The counts below use contains, so a marker written
      // out as false would pass this line but push the total over the size of the key list.
      EXPECT_EQ(entry.value("user_file_only", false), is_global_only_key(name, key));
      EXPECT_EQ(entry.value("unread", false), is_unread_key(name, key));
      user_file_only += entry.contains("user_file_only");
      unread += entry.contains("unread");
    }
  }
  EXPECT_EQ(user_file_only, GLOBAL_ONLY_KEYS.size());
  EXPECT_EQ(unread, UNREAD_KEYS.size());
  EXPECT_EQ(sections["decision"]["base_url"]["user_file_only"], true);
  EXPECT_EQ(sections["branches"]["max_count"]["unread"], true);
}

// Decision: a per-repository file or an agent cannot point credentials at
// another endpoint or consent to uploading source.
TEST_F(ConfigKeyOps, GlobalOnlyKeysCannotBeSetOrReset) {
  const std::pair<const char*, const char*> keys[] = {
      {"generation", "provider"},      {"generation", "base_url"},      {"generation", "embedding_model"},
      {"daemon", "embedding_backend"}, {"daemon", "embedding_api_url"}, {"decision", "base_url"},
      {"decision", "send_source"}};
  for (const auto& [section, key] : keys) {
    SCOPED_TRACE(std::string(section) + "." + key);
    // The value has to be acceptable for its key, because a bad value is reported before the rule
    // tested here. That is why send_source gets a boolean and the other keys a text.
    Json value = std::string(key) == "send_source" ? Json(true) : Json("openai");
    std::string tail = std::string(section) + "." + key +
                       ": model endpoints, providers and consent to upload source are read only "
                       "from the global config file " +
                       global_file().string() + " or the environment; edit that file to change it.";
    EXPECT_EQ(refusal([&] { set_config_value(repo(), section, key, value); }), "Refusing to set " + tail);
    EXPECT_EQ(refusal([&] { reset_config_value(repo(), section, key); }), "Refusing to reset " + tail);
  }
  EXPECT_FALSE(fs::exists(repo()));
  EXPECT_FALSE(fs::exists(global_file()));
  // A bad value is still reported as such first.
  EXPECT_EQ(refusal([&] { set_config_value(repo(), "daemon", "embedding_backend", "gpu"); }),
            "Invalid value for daemon.embedding_backend: 'gpu'. Must be one of: api, auto, local, "
            "openai, tfidf");
  // Reading and listing them is fine.
  EXPECT_EQ(get_config_value("generation", "provider", Config()), "copilot");
}

// Decision: a set on a file that cannot be parsed refuses instead of
// replacing the user's file with defaults.
TEST_F(ConfigKeyOps, AnUnparsableFileIsNeverReplaced) {
  // The bracket is never closed, so the text is no valid YAML. The trailing note stands for
  // content that replacing the file with defaults would destroy.
  const std::string broken = "wiki:\n  max_pages: [3\n# my notes\n";
  write(repo_file(), broken);
  std::string message = refusal([&] { set_config_value(repo(), "wiki", "max_pages", 4); });
  // The text in the parentheses describes the read or parse failure, so only the parts before and
  // after it are compared.
  EXPECT_EQ(message.rfind("Refusing to set wiki.max_pages: the config file " + repo_file().string() +
                              " could not be read or parsed (",
                          0),
            0u)
      << message;
  EXPECT_TRUE(
      zn::kit::ends_with(message, "); fix or remove it first, so that saving does not replace it with defaults."));
  EXPECT_EQ(read(repo_file()), broken);
  EXPECT_EQ(refusal([&] {
              reset_config_value(repo(), "wiki", "max_pages");
            }).rfind("Refusing to reset wiki.max_pages: the config file ", 0),
            0u);
  EXPECT_EQ(read(repo_file()), broken);

  // The user's file is protected in the same way. This time an unclosed brace breaks it, and the
  // refusal must name the global path.
  write(global_file(), "daemon: {max_workers: 3\n");
  EXPECT_EQ(refusal([&] {
              set_config_value(repo(), "daemon", "max_workers", 4);
            }).rfind("Refusing to set daemon.max_workers: the config file " + global_file().string(), 0),
            0u);
  EXPECT_EQ(read(global_file()), "daemon: {max_workers: 3\n");
}

TEST_F(ConfigKeyOps, ConcurrentChangesToOneFileAreAllKept) {
  load_effective_config(repo());  // seed first, so every thread changes one existing file
  // Each thread has a key of its own, so no two threads compete for a value. What they share is
  // the file: every save writes the whole record, so a save based on an outdated read would undo
  // another thread's change.
  const char* keys[] = {"max_pages",       "max_pages_per_build", "file_change_threshold",
                        "retrieval_top_k", "chunk_words",         "chunk_overlap"};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop variable moves on while the thread runs; the
    // rest may be captured by reference since the threads are joined before it goes out of scope.
    // An exception leaving this lambda would end the whole test program.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) set_config_value(repo(), "wiki", keys[i], 100 + i);
    });
  }
  for (auto& t : threads) t.join();
  Config c = load_effective_config(repo());
  // Thread i stored 100 + i, so max_pages must hold 100 and chunk_overlap 105. A key with another
  // value lost its update to a later save.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(*c.find("wiki", keys[i]), 100 + i) << keys[i];
}

TEST_F(ConfigKeyOps, SaveFailuresReachTheCallerAndLeaveTheFileWhole) {
  // The global directory cannot be made: a file stands where it would go.
  write(root() / "plain-file", "x\n");
  set_env("XDG_CONFIG_HOME", (root() / "plain-file").string());
  // Written out instead of EXPECT_THROW to tell the two outcomes apart: a ConfigKeyError would
  // present a failing disk as a bad request, so it fails the test and its text is shown.
  try {
    set_config_value(repo(), "daemon", "max_workers", 4);
    ADD_FAILURE() << "no error";
  } catch (const ConfigKeyError& e) {
    ADD_FAILURE() << "a refusal: " << e.what();
  } catch (const std::system_error&) {
  }
  EXPECT_EQ(read(root() / "plain-file"), "x\n");
  // The unusable path must be gone before the second half, which tests a different failure. The
  // fixture restores the original value at the end.
  unset_env("XDG_CONFIG_HOME");

  // Permission bits do not stop root, so the save below would succeed. The checks above have
  // already run by then.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  write(repo_file(), "wiki:\n  max_pages: 3\n");
  // Write permission is taken from the folder and not from the file. That blocks creating or
  // renaming entries in it, so the save has to fail while the old file stays readable for the
  // comparison at the end.
  fs::permissions(repo_file().parent_path(), fs::perms(0500));
  EXPECT_THROW(set_config_value(repo(), "wiki", "max_pages", 4), std::system_error);
  fs::permissions(repo_file().parent_path(), fs::perms(0700));
  EXPECT_EQ(read(repo_file()), "wiki:\n  max_pages: 3\n");
}

}  // namespace
}  // namespace zn::config
