// The configuration record: its sections, keys, kinds and defaults, fresh
// list defaults, and the typed views consumers read.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace zn::config {
namespace {

// One expected row. The default is held as Json so the same row can be compared with both a value
// from to_dict() and the default_value in a field map.
struct Declared {
  const char* section;
  const char* key;
  ConfigKind kind;
  // The number type counts as well as the amount: 5.0 is stored as a float and 10 as an integer,
  // and same_kind tells them apart.
  Json value;
};

// Row order is part of the expectation, because the first test consumes the rows in step with
// to_dict(). A new key needs its row at the matching position, and both checks against 82 have to
// change with it.
const std::vector<Declared>& declared() {
  using K = ConfigKind;
  // Built once, on the first call, and then handed out by reference. Whole-number defaults of
  // Float keys keep their decimal point: 300 would become a JSON integer and fail same_kind
  // against a float default of 300.0.
  static const std::vector<Declared> table = {
      {"index", "max_file_size_mb", K::Int, 10},
      {"index", "debounce_ms", K::Int, 5000},
      {"index", "syntax_retry_delay_s", K::Float, 5.0},
      {"index", "delta_check_interval_s", K::Float, 300.0},
      {"index", "git_timeout_s", K::Float, 30.0},
      {"index", "languages", K::List,
       Json::array(
           {"typescript", "javascript", "python", "java", "go", "csharp", "rust", "ruby", "php", "sql", "markdown"})},
      {"index", "no_parser_languages", K::List,
       Json::array({"env", "config", "dockerfile", "makefile", "gradle", "gomod", "gosum", "gitignore", "gitattributes",
                    "shell"})},
      {"branches", "max_count", K::Int, 10},
      {"branches", "max_age_days", K::Int, 30},
      {"branches", "disk_quota_gb", K::Float, 2.0},
      {"context", "default_token_budget", K::Int, 800},
      {"context", "max_token_budget", K::Int, 4000},
      {"context", "chars_per_token", K::Float, 4.0},
      {"context", "max_answer_tokens", K::Int, 25000},
      {"service", "parent_check_interval_s", K::Float, 1.0},
      {"service", "log_level", K::Text, "INFO"},
      {"service", "log_max_size_mb", K::Float, 10.0},
      {"service", "log_backup_count", K::Int, 5},
      {"service", "log_retention_days", K::Int, 7},
      {"service", "log_queue_size", K::Int, 10000},
      {"daemon", "max_workers", K::Int, 10},
      {"daemon", "idle_worker_timeout_s", K::Int, 3600},
      {"daemon", "idle_daemon_timeout_s", K::Int, 86400},
      {"daemon", "health_check_interval_s", K::Float, 30.0},
      {"daemon", "cleanup_interval_s", K::Float, 300.0},
      {"daemon", "startup_mode", K::Text, "on-demand"},
      {"daemon", "background_optimization_idle_s", K::Float, 300.0},
      {"daemon", "embedding_backend", K::Text, "auto"},
      {"daemon", "embedding_api_url", K::Text, ""},
      {"generation", "provider", K::Text, "copilot"},
      {"generation", "base_url", K::Text, std::string(DEFAULT_GENERATION_BASE_URL)},
      {"generation", "model", K::Text, "claude-opus-4.8"},
      {"generation", "embedding_model", K::Text, ""},
      {"generation", "timeout_s", K::Float, 1200.0},
      {"generation", "max_retries", K::Int, 2},
      {"generation", "temperature", K::Float, 0.2},
      {"generation", "max_output_tokens", K::Int, 16000},
      {"generation", "stream", K::Bool, true},
      {"wiki", "enabled", K::Bool, false},
      {"wiki", "branches", K::List, Json::array()},
      {"wiki", "default_branch_only", K::Bool, true},
      {"wiki", "view", K::Text, "comprehensive"},
      {"wiki", "max_pages", K::Int, 30},
      {"wiki", "max_pages_per_build", K::Int, 40},
      {"wiki", "file_change_threshold", K::Int, 25},
      {"wiki", "min_interval_s", K::Float, 3600.0},
      {"wiki", "schedule_interval_s", K::Float, 0.0},
      {"wiki", "idle_only", K::Bool, true},
      {"wiki", "incremental_edits", K::Bool, true},
      {"wiki", "retrieval_top_k", K::Int, 30},
      {"wiki", "chunk_words", K::Int, 350},
      {"wiki", "chunk_overlap", K::Int, 100},
      {"wiki", "min_citations_per_page", K::Int, 5},
      {"wiki", "answer_token_budget", K::Int, 16000},
      {"wiki", "code_context_token_budget", K::Int, 16000},
      {"wiki", "ask_followup", K::Bool, true},
      {"wiki", "deep_research_max_steps", K::Int, 8},
      {"wiki", "diagrams", K::Bool, true},
      {"wiki", "sequence_diagrams", K::Bool, true},
      {"wiki", "planning", K::Text, "structural"},
      {"wiki", "concurrency", K::Int, 4},
      {"wiki", "business_context", K::Bool, true},
      {"wiki", "enrich", K::Bool, false},
      {"wiki", "enrich_threshold", K::Float, 0.5},
      {"wiki", "enrich_max_fixes", K::Int, 8},
      {"wiki", "steering", K::Bool, true},
      {"wiki", "lint_llm", K::Bool, false},
      {"wiki", "max_files_per_page", K::Int, 40},
      {"wiki", "include_tests", K::Bool, false},
      {"decision", "enabled", K::Bool, false},
      {"decision", "base_url", K::Text, std::string(DEFAULT_DECISION_BASE_URL)},
      {"decision", "model", K::Text, std::string(DEFAULT_DECISION_MODEL)},
      {"decision", "timeout_s", K::Float, 30.0},
      {"decision", "max_retries", K::Int, 2},
      {"decision", "max_concurrency", K::Int, 8},
      {"decision", "max_calls_per_run", K::Int, 500},
      {"decision", "max_tokens_per_run", K::Int, 2000000},
      {"decision", "send_source", K::Bool, false},
      {"decision", "ask_filter", K::Bool, false},
      {"decision", "resolve_edges", K::Bool, false},
      {"decision", "lint_pairs", K::Bool, false},
      {"decision", "search_rerank", K::Bool, false},
  };
  return table;
}

// Json equality compares numbers by value across types, so 10 == 10.0 holds and cannot show a
// changed kind. This check does. The second clause is needed because signed and unsigned integers
// have different type() values, although both count as integers here.
bool same_kind(const Json& a, const Json& b) {
  return a.type() == b.type() || (a.is_number_integer() && b.is_number_integer());
}

TEST(ConfigRecord, EightyTwoKeysWithTheirKindsAndDefaultsInDeclarationOrder) {
  // The literal count catches a key dropped from the record and from the table at the same time,
  // which the row-by-row comparison would not notice.
  ASSERT_EQ(declared().size(), 82u);
  Json dict = Config().to_dict();
  std::vector<std::string> sections;
  for (const auto& [name, values] : dict.items()) sections.push_back(name);
  // Comparing vectors checks the order of the sections as well as their names.
  EXPECT_EQ(sections, (std::vector<std::string>{"index", "branches", "context", "service", "daemon", "generation",
                                                "wiki", "decision"}));
  size_t i = 0;
  for (const auto& [section, values] : dict.items()) {
    const FieldMap& fields = _field_map(section);
    // Fatal on purpose: fields[j] is indexed below for each value of the section, so a shorter map
    // would be read past its end.
    ASSERT_EQ(fields.size(), values.size());
    size_t j = 0;
    for (const auto& [key, value] : values.items()) {
      // Stops a record with more keys than the table from indexing beyond the last row.
      ASSERT_LT(i, declared().size());
      // i runs on across sections while j restarts in each one. The first key of branches,
      // max_count, is therefore row i = 7 of the table but field j = 0 of its section.
      const Declared& d = declared()[i++];
      SCOPED_TRACE(std::string(d.section) + "." + d.key);
      EXPECT_EQ(section, d.section);
      EXPECT_EQ(key, d.key);
      EXPECT_EQ(value, d.value);
      EXPECT_TRUE(same_kind(value, d.value)) << value.dump();
      EXPECT_EQ(fields[j].name, d.key);
      EXPECT_EQ(fields[j].kind, d.kind);
      EXPECT_EQ(fields[j].default_value, d.value);
      ++j;
    }
  }
  // Catches the opposite case to the bound check in the loop: a record with too few keys would end
  // the loops early, leaving rows that were never compared.
  EXPECT_EQ(i, 82u);
}

// Both records exist before the first change, so list storage shared between them would show up in
// b.
TEST(ConfigRecord, ListDefaultsAreNeverShared) {
  Config a;
  Config b;
  // raw() gives access to the stored Json itself, so these calls edit a in place instead of
  // assigning a new list.
  a.wiki.branches.raw().push_back("develop");
  a.index.languages.raw().push_back("cobol");
  a.index.no_parser_languages.raw().clear();
  EXPECT_TRUE(b.wiki.branches.raw().empty());
  EXPECT_EQ(b.index.languages.raw().size(), 11u);
  EXPECT_EQ(b.index.languages.raw()[0], "typescript");
  EXPECT_EQ(b.index.no_parser_languages.raw().size(), 10u);
  // A record built after the edits shows that the source of the defaults is unchanged too, not
  // just that b had its own copy.
  EXPECT_EQ(Config().index.languages.raw().size(), 11u);
  EXPECT_NE(a, b);
  EXPECT_EQ(Config(), b);
}

// Assignment stores whatever JSON it is given, even text or null in an Int key. Kinds matter
// later, when value() reads the field, while raw() and find() show exactly what was stored.
TEST(ConfigRecord, AssignmentChecksNothing) {
  Config c;
  c.service.log_level = "verbose";
  c.wiki.max_pages = "many";
  c.daemon.max_workers = nullptr;
  EXPECT_EQ(c.service.log_level.raw(), "verbose");
  EXPECT_EQ(*c.find("wiki", "max_pages"), "many");
  EXPECT_TRUE(c.daemon.max_workers.raw().is_null());
  // Lookup is case-sensitive, and an unknown section or key yields nullptr. This differs from
  // _field_map, which throws ConfigKeyError for an unknown section.
  EXPECT_EQ(c.find("Wiki", "max_pages"), nullptr);
  EXPECT_EQ(c.find("wiki", "nope"), nullptr);
}

TEST(ConfigRecord, TypedViewsFallBackToTheDefaultForAnotherKind) {
  Config c;
  EXPECT_EQ(c.wiki.max_pages.value(), 30);
  c.wiki.max_pages = 12;
  EXPECT_EQ(c.wiki.max_pages.value(), 12);
  // A float without a fraction is accepted for an Int key, so 12.0 reads as 12. The next value,
  // 12.5, is not truncated but gives the default, 30.
  c.wiki.max_pages = 12.0;
  EXPECT_EQ(c.wiki.max_pages.value(), 12);
  c.wiki.max_pages = 12.5;
  EXPECT_EQ(c.wiki.max_pages.value(), 30);
  // Numeric text is not parsed. The result is the declared default 30, not the 12 that was held
  // earlier.
  c.wiki.max_pages = "12";
  EXPECT_EQ(c.wiki.max_pages.value(), 30);
  // A boolean is not taken as the number 1, so the default applies again.
  c.wiki.max_pages = true;
  EXPECT_EQ(c.wiki.max_pages.value(), 30);

  c.index.delta_check_interval_s = 300;  // an integer in a real key
  EXPECT_EQ(c.index.delta_check_interval_s.value(), 300.0);
  c.index.delta_check_interval_s = nullptr;
  EXPECT_EQ(c.index.delta_check_interval_s.value(), 300.0);

  // Booleans read as the value's truth.
  for (const Json& v : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
    c.wiki.enabled = v;
    EXPECT_FALSE(c.wiki.enabled.value()) << v.dump();
  }
  // The text "false" is true because it is not empty, and [0] is true because it has an element.
  // The default of enabled is false, so these results cannot come from a fallback.
  for (const Json& v : {Json(true), Json(1), Json(0.5), Json("false"), Json::array({0})}) {
    c.wiki.enabled = v;
    EXPECT_TRUE(c.wiki.enabled.value()) << v.dump();
  }

  // A number in a Text key is not turned into "1.5"; the view returns the default model.
  c.generation.model = 1.5;
  EXPECT_EQ(c.generation.model.value(), "claude-opus-4.8");
  c.generation.model = "claude-haiku-4.5";
  EXPECT_EQ(c.generation.model.value(), "claude-haiku-4.5");

  // List elements, unlike a Text key, are converted to text one by one: 1 becomes "1" and true
  // becomes "True", with a capital.
  c.wiki.branches = Json::array({"main", 1, true});
  EXPECT_EQ(c.wiki.branches.value(), (StrList{"main", "1", "True"}));
  // A lone string is not wrapped into a one-element list.
  c.wiki.branches = "main";
  EXPECT_EQ(c.wiki.branches.value(), StrList{});
}

TEST(ConfigRecord, SectionNamesMatchExactly) {
  for (auto name : SECTION_NAMES) EXPECT_NO_THROW(_field_map(name));
  // Neither different case nor a longer name is matched to index, and an empty name is refused the
  // same way.
  EXPECT_THROW(_field_map("Index"), ConfigKeyError);
  EXPECT_THROW(_field_map("indexes"), ConfigKeyError);
  EXPECT_THROW(_field_map(""), ConfigKeyError);
}

TEST(ConfigRecord, EnumeratedKeysAreExactlyFive) {
  // Giving another key a closed set of values means raising this count and adding a check for it
  // below.
  ASSERT_EQ(ENUM_FIELDS().size(), 5u);
  EXPECT_EQ(*_enum_values("service", "log_level"),
            (std::vector<std::string_view>{"CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"}));
  EXPECT_EQ(_enum_values("daemon", "startup_mode")->size(), 4u);
  EXPECT_EQ(_enum_values("daemon", "embedding_backend")->size(), 5u);
  EXPECT_EQ(_enum_values("wiki", "view")->size(), 2u);
  EXPECT_EQ(_enum_values("wiki", "planning")->size(), 3u);
  // Keys without a closed set give an empty result, whether they are free text or a list. An
  // unknown section does the same instead of throwing.
  EXPECT_FALSE(_enum_values("generation", "provider"));
  EXPECT_FALSE(_enum_values("wiki", "branches"));
  EXPECT_FALSE(_enum_values("nosuch", "view"));
}

TEST(ConfigRecord, NoDeclaredKeyLooksSecret) {
  // Names such as max_token_budget and max_tokens_per_run contain "token" but are plain settings,
  // so the name check has to let them through.
  for (const auto& d : declared()) EXPECT_FALSE(is_secret_field(d.key)) << d.key;
}

}  // namespace
}  // namespace zn::config
