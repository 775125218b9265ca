// The twenty environment overrides: their keys, their kinds, when a variable
// counts as set, and the exact warning for a rejected value.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config_fixture.hpp"

namespace zn::config {
namespace {

using testing::ConfigTest;
namespace fs = std::filesystem;

// Puts override variables into the process environment, runs the override pass and compares the
// resulting record and logged warnings with what is expected. Most tests go through apply(), which
// starts from a fresh default record, so a plain comparison with Config() shows whether anything
// changed. Two tests use load_config instead, because the values already in force matter there.
// Variables have to be set before the pass runs, and the table loops unset theirs at the end of a
// row so that the next row sees a clean environment.
class ConfigEnv : public ConfigTest {
 protected:
  // The overrides applied to an all-defaults record, with the warnings logged.
  std::pair<Config, std::vector<std::string>> apply() {
    // The capture has to exist before the pass runs, or its warnings would be missed; they are
    // copied out before the capture ends with this scope.
    zn::log::ScopedCapture capture;
    Config c;
    apply_config_overrides(c);
    return {c, warnings(capture)};
  }
};

// One accepted override: the raw text of the variable and the value that must end up under section
// and key.
struct Binding {
  const char* variable;
  const char* section;
  const char* key;
  const char* value;
  // The number kind matters here as well as the value: 100.0 asks for a stored float, 1000 for an
  // integer.
  Json expected;
};

// Each variable sets exactly its own key, converted by its kind.
TEST_F(ConfigEnv, EachVariableSetsItsKey) {
  // The raw texts exercise the conversions: " 1_000 " becomes 1000, "1e2" becomes 100.0 and "+7"
  // becomes 7. The log level is upper-cased and the backend lower-cased, while the base URL keeps
  // its surrounding spaces. The budget of -5 is taken as it is.
  const Binding bindings[] = {
      {"ZELTO_LOG_LEVEL", "service", "log_level", "debug", "DEBUG"},
      {"ZELTO_MAX_FILE_SIZE_MB", "index", "max_file_size_mb", "25", 25},
      {"ZELTO_DEBOUNCE_MS", "index", "debounce_ms", " 1_000 ", 1000},
      {"ZELTO_SYNTAX_RETRY_DELAY_S", "index", "syntax_retry_delay_s", "2.5", 2.5},
      {"ZELTO_DELTA_CHECK_INTERVAL_S", "index", "delta_check_interval_s", "1e2", 100.0},
      {"ZELTO_DEFAULT_TOKEN_BUDGET", "context", "default_token_budget", "-5", -5},
      {"ZELTO_EMBEDDING_BACKEND", "daemon", "embedding_backend", "TfIdf", "tfidf"},
      {"ZELTO_LLM_BASE_URL", "generation", "base_url", " http://localhost:8080/v1 ", " http://localhost:8080/v1 "},
      {"ZELTO_LLM_MODEL", "generation", "model", "claude-haiku-4.5", "claude-haiku-4.5"},
      {"ZELTO_LLM_PROVIDER", "generation", "provider", "anything-goes", "anything-goes"},
      {"ZELTO_LLM_EMBEDDING_MODEL", "generation", "embedding_model", "emb", "emb"},
      {"ZELTO_WIKI_ENABLED", "wiki", "enabled", " YES ", true},
      {"ZELTO_WIKI_FILE_CHANGE_THRESHOLD", "wiki", "file_change_threshold", "0", 0},
      {"ZELTO_WIKI_STEERING", "wiki", "steering", "off", false},
      {"ZELTO_WIKICHECK_LLM", "wiki", "lint_llm", "1", true},
      {"ZELTO_WIKI_MAX_FILES_PER_PAGE", "wiki", "max_files_per_page", "+7", 7},
      {"ZELTO_DECISION_ENABLED", "decision", "enabled", "On", true},
      {"ZELTO_DECISION_BASE_URL", "decision", "base_url", "https://d.example/x", "https://d.example/x"},
      {"ZELTO_DECISION_MODEL", "decision", "model", "v/m-1", "v/m-1"},
      {"ZELTO_DECISION_SEND_SOURCE", "decision", "send_source", "true", true},
  };
  // A row added or dropped has to be matched by a change here.
  ASSERT_EQ(std::size(bindings), 20u);
  for (const auto& b : bindings) {
    SCOPED_TRACE(b.variable);
    set_env(b.variable, b.value);
    auto [c, logged] = apply();
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(*c.find(b.section, b.key), b.expected);
    // JSON equality treats 100 and 100.0 as the same, so the kind is compared separately.
    EXPECT_EQ(c.find(b.section, b.key)->is_number_float(), b.expected.is_number_float());
    // Nothing else changed.
    *c.find(b.section, b.key) = *Config().find(b.section, b.key);
    // With the one key put back to its default, a difference anywhere else in the record fails
    // this comparison.
    EXPECT_EQ(c, Config());
    unset_env(b.variable);
  }
}

// One refused override with the complete warning line, including how the value is quoted and which
// default stays.
struct Rejected {
  const char* variable;
  const char* value;
  const char* message;
};

TEST_F(ConfigEnv, RejectedValuesWarnAndKeepTheValue) {
  // Integer keys refuse "1e3", although a float key takes "1e2". The names " info" and " auto"
  // fail on their leading space, which numbers may have. In the message a value containing an
  // apostrophe switches to double quotes, and a tab is shown as \t.
  const Rejected cases[] = {
      {"ZELTO_LOG_LEVEL", " info", "Ignoring invalid ZELTO_LOG_LEVEL=' info'; keeping default INFO"},
      {"ZELTO_LOG_LEVEL", "warn", "Ignoring invalid ZELTO_LOG_LEVEL='warn'; keeping default INFO"},
      {"ZELTO_MAX_FILE_SIZE_MB", "2.5", "Ignoring invalid ZELTO_MAX_FILE_SIZE_MB='2.5'; keeping default 10"},
      {"ZELTO_DEBOUNCE_MS", "it's", "Ignoring invalid ZELTO_DEBOUNCE_MS=\"it's\"; keeping default 5000"},
      {"ZELTO_DEBOUNCE_MS", "1e3", "Ignoring invalid ZELTO_DEBOUNCE_MS='1e3'; keeping default 5000"},
      {"ZELTO_SYNTAX_RETRY_DELAY_S", "soon", "Ignoring invalid ZELTO_SYNTAX_RETRY_DELAY_S='soon'; keeping default 5.0"},
      {"ZELTO_DELTA_CHECK_INTERVAL_S", "1__0",
       "Ignoring invalid ZELTO_DELTA_CHECK_INTERVAL_S='1__0'; keeping default 300.0"},
      {"ZELTO_DEFAULT_TOKEN_BUDGET", "0x10", "Ignoring invalid ZELTO_DEFAULT_TOKEN_BUDGET='0x10'; keeping default 800"},
      {"ZELTO_EMBEDDING_BACKEND", " auto", "Ignoring invalid ZELTO_EMBEDDING_BACKEND=' auto'; keeping default auto"},
      {"ZELTO_WIKI_FILE_CHANGE_THRESHOLD", "a\tb",
       "Ignoring invalid ZELTO_WIKI_FILE_CHANGE_THRESHOLD='a\\tb'; keeping default 25"},
      {"ZELTO_WIKI_MAX_FILES_PER_PAGE", "99999999999999999999",
       "Ignoring invalid ZELTO_WIKI_MAX_FILES_PER_PAGE='99999999999999999999'; keeping default "
       "40"},
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(r.variable + std::string("=") + r.value);
    set_env(r.variable, r.value);
    auto [c, logged] = apply();
    // Comparing the whole list also catches a second warning for the same variable.
    EXPECT_EQ(logged, std::vector<std::string>{r.message});
    EXPECT_EQ(c, Config());
    unset_env(r.variable);
  }
}

TEST_F(ConfigEnv, TheWarningNamesTheValueInForceFromTheFile) {
  // The quotes make '9' a YAML string, so the record holds text under an integer key when the
  // overrides run.
  write(root() / "c.yaml", "service:\n  log_level: WARNING\nwiki:\n  file_change_threshold: '9'\n");
  set_env("ZELTO_LOG_LEVEL", "loud");
  set_env("ZELTO_WIKI_FILE_CHANGE_THRESHOLD", "many");
  // Opened before the load because both the override warnings and the file's own warning are
  // logged during it.
  zn::log::ScopedCapture capture;
  Config c = load_config(root() / "c.yaml");
  // The file's '9' is a text, which the integer key does not take: the load
  // says so after the environment's warnings.
  EXPECT_EQ(warnings(capture),
            (std::vector<std::string>{"Ignoring invalid ZELTO_LOG_LEVEL='loud'; keeping default WARNING",
                                      "Ignoring invalid ZELTO_WIKI_FILE_CHANGE_THRESHOLD='many'; keeping default 9",
                                      (root() / "c.yaml").string() +
                                          ": Invalid value for wiki.file_change_threshold: '9'. Must be an integer "
                                          "from 1 to 1000000; the default 25 is in force"}));
  // The refused "loud" leaves the file's level in place and does not reset it to INFO.
  EXPECT_EQ(c.service.log_level.raw(), "WARNING");
}

// Leading zeros do not mean octal: " 007 " is stored as 7.
TEST_F(ConfigEnv, NumbersAcceptWhiteSpaceExponentsAndNonFiniteWords) {
  set_env("ZELTO_MAX_FILE_SIZE_MB", " 007 ");
  set_env("ZELTO_SYNTAX_RETRY_DELAY_S", " -inf ");
  set_env("ZELTO_DELTA_CHECK_INTERVAL_S", "NaN");
  auto [c, logged] = apply();
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(c.index.max_file_size_mb.raw(), 7);
  EXPECT_EQ(c.index.syntax_retry_delay_s.raw().get<double>(), -std::numeric_limits<double>::infinity());
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(c.index.delta_check_interval_s.raw().get<double>()));
}

TEST_F(ConfigEnv, EmptyValuesAreUnsetExceptForBooleans) {
  for (const char* v : {"ZELTO_LOG_LEVEL", "ZELTO_MAX_FILE_SIZE_MB", "ZELTO_SYNTAX_RETRY_DELAY_S",
                        "ZELTO_EMBEDDING_BACKEND", "ZELTO_LLM_MODEL", "ZELTO_DECISION_BASE_URL"}) {
    set_env(v, "");
  }
  auto [c, logged] = apply();
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(c, Config());

  // Steering is on by default, so reading false proves that the empty text was applied and not
  // skipped.
  set_env("ZELTO_WIKI_STEERING", "");
  EXPECT_FALSE(apply().first.wiki.steering.raw().get<bool>());
  // Words that are not recognised, such as "maybe" or plain blanks, also read as false.
  for (const char* word : {"no", "off", "0", "false", "maybe", "  "}) {
    set_env("ZELTO_WIKI_STEERING", word);
    EXPECT_FALSE(apply().first.wiki.steering.raw().get<bool>()) << word;
  }
  // This key is off by default, so true can come only from the variable. Case and surrounding
  // white space, even a newline, do not matter.
  for (const char* word : {"yes", " TRUE ", "1", "On\n"}) {
    set_env("ZELTO_WIKI_ENABLED", word);
    EXPECT_TRUE(apply().first.wiki.enabled.raw().get<bool>()) << word;
  }
}

TEST_F(ConfigEnv, ApplyingTwiceChangesNothingMoreButWarnsAgain) {
  set_env("ZELTO_LLM_MODEL", "m");
  set_env("ZELTO_LOG_LEVEL", "nope");
  zn::log::ScopedCapture capture;
  // The load already runs the override pass once, so the direct call below is the second.
  Config c = load_config();
  Config before = c;
  apply_config_overrides(c);
  EXPECT_EQ(c, before);
  // One warning for the bad log level from each of the two passes; the valid model name adds none.
  EXPECT_EQ(warnings(capture).size(), 2u);
}

TEST_F(ConfigEnv, WarningsFollowTheOrderOfTheTable) {
  // Set in a different order from the one expected below: the variable set first is reported last.
  set_env("ZELTO_WIKI_MAX_FILES_PER_PAGE", "x");
  set_env("ZELTO_LOG_LEVEL", "x");
  set_env("ZELTO_EMBEDDING_BACKEND", "x");
  auto [c, logged] = apply();
  ASSERT_EQ(logged.size(), 3u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(logged[0].rfind("Ignoring invalid ZELTO_LOG_LEVEL=", 0), 0u);
  EXPECT_EQ(logged[1].rfind("Ignoring invalid ZELTO_EMBEDDING_BACKEND=", 0), 0u);
  EXPECT_EQ(logged[2].rfind("Ignoring invalid ZELTO_WIKI_MAX_FILES_PER_PAGE=", 0), 0u);
}

}  // namespace
}  // namespace zn::config
