// What a load puts in force: numeric values outside their key's range (or of
// no number kind) give way to the default with the message `config set`
// gives, logged and shown by get and list, while the file keeps its text; a
// file of the wrong shape is named with what to do; and a data folder that
// is a link is refused before anything is read or written through it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config_fixture.hpp"
#include "kit/repr.hpp"
#include "kit/yaml.hpp"

namespace zn::config {
namespace {

using testing::ConfigTest;
using testing::refusal;
namespace fs = std::filesystem;

class ConfigInForce : public ConfigTest {};

TEST_F(ConfigInForce, FileValuesOutsideTheirRangeGiveTheDefault) {
  struct Case {
    const char* scope;  // the file: "repo" or "global"
    const char* section;
    const char* key;
    std::string written;  // the YAML value
    Json in_force;
    std::string why;  // after "<file>: "
  };
  const std::vector<Case> cases = {
      {"repo", "index", "debounce_ms", "-5000", 5000,
       "Invalid value for index.debounce_ms: -5000. Must be from 0 to 600000"},
      // Without a point YAML reads a text, with one a float: neither is an integer.
      {"repo", "index", "debounce_ms", "1e23", 5000,
       "Invalid value for index.debounce_ms: '1e23'. Must be an integer from 0 to 600000"},
      {"repo", "index", "debounce_ms", "1.0e+23", 5000,
       "Invalid value for index.debounce_ms: 1e+23. Must be an integer from 0 to 600000"},
      {"repo", "index", "max_file_size_mb", "0", 10,
       "Invalid value for index.max_file_size_mb: 0. Must be from 1 to 1024"},
      {"repo", "index", "max_file_size_mb", "-3", 10,
       "Invalid value for index.max_file_size_mb: -3. Must be from 1 to 1024"},
      {"repo", "index", "delta_check_interval_s", "'soon'", 300.0,
       "Invalid value for index.delta_check_interval_s: 'soon'. Must be a number from 1 to 86400"},
      {"repo", "wiki", "max_pages", "12.5", 30,
       "Invalid value for wiki.max_pages: 12.5. Must be an integer from 1 to 10000"},
      {"global", "daemon", "health_check_interval_s", "0", 30.0,
       "Invalid value for daemon.health_check_interval_s: 0.0. Must be from 1 to 86400"},
      {"global", "daemon", "max_workers", "-1", 10, "Invalid value for daemon.max_workers: -1. Must be from 1 to 1000"},
      // Values of another kind, for every kind of key.
      {"repo", "wiki", "enabled", "maybe", false, "Invalid value for wiki.enabled: 'maybe'. Must be true or false"},
      // A quoted word is a text, not the boolean it spells.
      {"repo", "wiki", "enabled", "'true'", false, "Invalid value for wiki.enabled: 'true'. Must be true or false"},
      {"repo", "wiki", "diagrams", "0", true, "Invalid value for wiki.diagrams: 0. Must be true or false"},
      {"repo", "wiki", "diagrams", "", true, "Invalid value for wiki.diagrams: None. Must be true or false"},
      {"repo", "wiki", "steering", "[true]", true, "Invalid value for wiki.steering: [True]. Must be true or false"},
      {"repo", "index", "languages", "5", Json(default_languages()),
       "Invalid value for index.languages: 5. Must be a list of texts"},
      {"repo", "index", "languages", "python", Json(default_languages()),
       "Invalid value for index.languages: 'python'. Must be a list of texts"},
      {"repo", "index", "no_parser_languages", "[env, [shell]]", Json(default_no_parser_languages()),
       "Invalid value for index.no_parser_languages: ['env', ['shell']]. Must be a list of texts"},
      {"repo", "wiki", "branches", "{main: 1}", Json::array(),
       "Invalid value for wiki.branches: {'main': 1}. Must be a list of texts"},
      // Elements of another kind, in every list key: YAML's numbers and
      // booleans are not the text written (`1.10` reads as 1.1, `on` as true).
      {"repo", "index", "languages", "[5, go]", Json(default_languages()),
       "Invalid value for index.languages: [5, 'go']. Must be a list of texts"},
      {"repo", "index", "languages", "[true]", Json(default_languages()),
       "Invalid value for index.languages: [True]. Must be a list of texts"},
      {"repo", "index", "no_parser_languages", "[env, 1.5]", Json(default_no_parser_languages()),
       "Invalid value for index.no_parser_languages: ['env', 1.5]. Must be a list of texts"},
      {"repo", "index", "no_parser_languages", "[env, ~]", Json(default_no_parser_languages()),
       "Invalid value for index.no_parser_languages: ['env', None]. Must be a list of texts"},
      {"repo", "wiki", "branches", "[main, 2024]", Json::array(),
       "Invalid value for wiki.branches: ['main', 2024]. Must be a list of texts"},
      {"repo", "wiki", "branches", "[release, 1.10]", Json::array(),
       "Invalid value for wiki.branches: ['release', 1.1]. Must be a list of texts"},
      {"repo", "wiki", "branches", "[on]", Json::array(), "Invalid value for wiki.branches: [True]. Must be a list of texts"},
      {"repo", "generation", "model", "5", "claude-opus-4.8", "Invalid value for generation.model: 5. Must be a text"},
      {"repo", "wiki", "view", "[concise]", "comprehensive",
       "Invalid value for wiki.view: ['concise']. Must be a text"},
      {"repo", "wiki", "planning", "", "structural", "Invalid value for wiki.planning: None. Must be a text"},
      {"repo", "index", "debounce_ms", "{every: 5}", 5000,
       "Invalid value for index.debounce_ms: {'every': 5}. Must be an integer from 0 to 600000"},
      {"global", "service", "log_level", "{level: DEBUG}", "INFO",
       "Invalid value for service.log_level: {'level': 'DEBUG'}. Must be a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.written);
    const bool global = std::string(c.scope) == "global";
    const fs::path file = global ? global_file() : repo_file();
    const std::string text = std::string(c.section) + ":\n  " + c.key + ": " + c.written + "\n";
    write(repo_file(), "");
    write(global_file(), "");
    write(file, text);
    const std::string note =
        file.string() + ": " + c.why + "; the default " + zn::kit::text_form(c.in_force) + " is in force";

    zn::log::ScopedCapture capture;
    const Config loaded = global ? load_global_config() : load_effective_config(repo());
    EXPECT_EQ(get_config_value(c.section, c.key, loaded), c.in_force);
    ASSERT_NE(loaded.find_note(c.section, c.key), nullptr);
    EXPECT_EQ(*loaded.find_note(c.section, c.key), note);
    EXPECT_EQ(held_notes(loaded), std::vector<std::string>{note});
    EXPECT_EQ(warnings(capture), std::vector<std::string>{note});

    // The listing shows the same, and says why.
    const Json entry = list_config(repo())["sections"][c.section][c.key];
    EXPECT_EQ(entry["value"], c.in_force);
    EXPECT_EQ(entry["note"], note);

    // A change to another key of that file leaves the written value as it was.
    set_config_value(repo(), global ? "daemon" : "wiki", global ? "cleanup_interval_s" : "max_pages_per_build", 7);
    const Json saved = zn::kit::yaml_load(read(file));
    EXPECT_EQ(saved[c.section][c.key], c.written.empty() ? Json(nullptr) : zn::kit::yaml_load(c.written)) << read(file);
  }
}

TEST_F(ConfigInForce, ValuesInRangeAreInForceAsWritten) {
  // The size cap up to what the user's file allows.
  write(global_file(), "index:\n  max_file_size_mb: 1024\n");
  write(repo_file(), "index:\n  debounce_ms: 0\n  max_file_size_mb: 1024\n  delta_check_interval_s: 300\n");
  zn::log::ScopedCapture capture;
  const Config loaded = load_effective_config(repo());
  EXPECT_EQ(loaded.index.debounce_ms.value(), 0);
  EXPECT_EQ(get_config_value("index", "max_file_size_mb", loaded), 1024);
  // An integer in a real key is in force as written.
  EXPECT_EQ(&get_config_value("index", "delta_check_interval_s", loaded), &loaded.index.delta_check_interval_s.raw());
  EXPECT_TRUE(held_notes(loaded).empty());
  EXPECT_TRUE(warnings(capture).empty());

  // Every kind, as written: YAML's booleans, a list of texts (a branch named
  // 2024 quoted), a text.
  write(repo_file(),
        "index:\n  languages: [python, go]\nwiki:\n  enabled: yes\n  branches: [main, '2024']\n  view: concise\n"
        "generation:\n  model: m-1\n");
  const Config kinds = load_effective_config(repo());
  EXPECT_TRUE(kinds.wiki.enabled.value());
  EXPECT_EQ(kinds.index.languages.value(), (StrList{"python", "go"}));
  EXPECT_EQ(kinds.wiki.branches.value(), (StrList{"main", "2024"}));
  EXPECT_EQ(kinds.wiki.view.value(), "concise");
  EXPECT_EQ(kinds.generation.model.value(), "m-1");
  EXPECT_TRUE(held_notes(kinds).empty());
  EXPECT_TRUE(warnings(capture).empty());
}

// A language list in a file is held to the names `config set` takes: a name
// it refuses is refused in the file with its words, and the default is in
// force; known names are in force as written.
TEST_F(ConfigInForce, ALanguageListNamingNoLanguageIsHeldAsConfigSetRefusesIt) {
  struct Case {
    const char* key;
    const char* written;
    Json items;  // the same list as `config set` is given it
  };
  const std::vector<Case> cases = {
      {"languages", "[nosuchlang]", Json::array({"nosuchlang"})},
      {"languages", "[python, Python]", Json::array({"python", "Python"})},
      {"no_parser_languages", "[env, '5']", Json::array({"env", "5"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    write(repo_file(), "wiki:\n  max_pages: 3\n");
    const std::string refused = refusal([&] { set_config_value(repo(), "index", c.key, c.items); });
    ASSERT_EQ(refused.rfind("Invalid value for index." + std::string(c.key) + ": ", 0), 0u) << refused;

    write(repo_file(), std::string("index:\n  ") + c.key + ": " + c.written + "\n");
    zn::log::ScopedCapture capture;
    const Config loaded = load_effective_config(repo());
    const Json defaults = std::string(c.key) == "languages" ? Json(default_languages())
                                                            : Json(default_no_parser_languages());
    const std::string note =
        repo_file().string() + ": " + refused + "; the default " + zn::kit::text_form(defaults) + " is in force";
    EXPECT_EQ(get_config_value("index", c.key, loaded), defaults);
    ASSERT_NE(loaded.find_note("index", c.key), nullptr);
    EXPECT_EQ(*loaded.find_note("index", c.key), note);
    EXPECT_EQ(warnings(capture), std::vector<std::string>{note});
    EXPECT_EQ(list_config(repo())["sections"]["index"][c.key]["note"], note);
  }
  write(repo_file(), "index:\n  languages: [python, gitignore]\n  no_parser_languages: [env]\n");
  const Config known = load_effective_config(repo());
  EXPECT_EQ(known.index.languages.value(), (StrList{"python", "gitignore"}));
  EXPECT_EQ(known.index.no_parser_languages.value(), (StrList{"env"}));
  EXPECT_TRUE(held_notes(known).empty());
}

// Every numeric key, from a real file of the scope that decides it: a value
// below its minimum, above its maximum and of the wrong kind is named with
// the file, the key, the value as written, the range and the value in force,
// in the load's warning, the listing and `config get`. The converted keys
// (decision.*, wiki.concurrency, ...) included: the reader converts them
// first, and that conversion must not hide what was written.
TEST_F(ConfigInForce, EveryNumericKeyOutsideItsRangeOrKindIsNamed) {
  size_t checked = 0;
  for (const NumericRange& range : NUMERIC_RANGES()) {
    const bool global = config_scope(range.section, range.key) == "global";
    const fs::path file = global ? global_file() : repo_file();
    const bool integer = _field_map(range.section).end() !=
                         std::find_if(_field_map(range.section).begin(), _field_map(range.section).end(),
                                      [&](const KeyDecl& d) { return d.name == range.key && d.kind == ConfigKind::Int; });
    const Json fallback = *Config().find(range.section, range.key);
    const std::string bounds = fmt::format("from {} to {}", range.min, range.max);
    const std::string kind = integer ? "an integer " : "a number ";
    struct Written {
      std::string yaml;
      std::string quoted;  // as the note quotes it
      std::string must;    // after "Must be "
    };
    // A number in a real key is quoted as the real it is taken for (0 as 0.0).
    const auto number = [&](double v) {
      return integer ? zn::kit::repr(Json(static_cast<int64_t>(v))) : zn::kit::repr(Json(v));
    };
    std::vector<Written> values = {
        {fmt::format("{}", range.min - 1), number(range.min - 1), bounds},
        {fmt::format("{}", range.max * 2), number(range.max * 2), bounds},
        {"soon", "'soon'", kind + bounds},
        {"true", "True", kind + bounds},
    };
    if (integer) values.push_back({"2.5", "2.5", kind + bounds});
    if (range.min > 0 && !integer) values.push_back({fmt::format("{}", range.min / 4), number(range.min / 4), bounds});
    for (const Written& w : values) {
      SCOPED_TRACE(fmt::format("{}.{}: {} ({})", range.section, range.key, w.yaml, global ? "global" : "repository"));
      const std::string text = fmt::format("{}:\n  {}: {}\n", range.section, range.key, w.yaml);
      write(repo_file(), "");
      // The user's file holds the same, so a capped key is judged by its range.
      write(global_file(), global ? "" : text);
      write(file, text);
      const std::string note = fmt::format("{}: Invalid value for {}.{}: {}. Must be {}; the default {} is in force",
                                           file.string(), range.section, range.key, w.quoted, w.must,
                                           zn::kit::text_form(fallback));
      zn::log::ScopedCapture capture;
      Config loaded;
      try {
        loaded = global ? load_global_config() : load_effective_config(repo());
      } catch (const ConfigConversionError& e) {
        // A value the reader of a converted key cannot take at all fails the
        // whole file, named with the key and the value.
        EXPECT_EQ(w.yaml, "soon");
        EXPECT_NE(std::string(e.what()).find(fmt::format("{}.{} holds 'soon'", range.section, range.key)),
                  std::string::npos)
            << e.what();
        continue;
      }
      EXPECT_EQ(get_config_value(range.section, range.key, loaded), fallback);
      const std::string* held = loaded.find_note(range.section, range.key);
      ASSERT_NE(held, nullptr) << "not named";
      EXPECT_EQ(*held, note);
      EXPECT_EQ(warnings(capture), std::vector<std::string>{note});
      const Json entry = list_config(repo())["sections"][std::string(range.section)][std::string(range.key)];
      EXPECT_EQ(entry["value"], fallback);
      EXPECT_EQ(entry["note"], note);
      ++checked;
    }
  }
  EXPECT_GT(checked, 3 * NUMERIC_RANGES().size());
}

// The reader of the converted keys takes 'false' as true, 2.5 as 2 and 5 as
// the text "5": the value in force is judged on what the file wrote, so a
// quoted 'false' never switches a feature on, and the file keeps its text.
TEST_F(ConfigInForce, ConvertedKeysAreJudgedOnWhatTheFileWrote) {
  struct Case {
    const char* scope;  // the file: "repo" or "global"
    const char* section;
    const char* key;
    std::string written;
    Json in_force;
    std::string why;  // empty: in force as written (converted)
  };
  const std::vector<Case> cases = {
      {"repo", "decision", "enabled", "'false'", false,
       "Invalid value for decision.enabled: 'false'. Must be true or false"},
      {"repo", "decision", "enabled", "maybe", false, "Invalid value for decision.enabled: 'maybe'. Must be true or false"},
      {"repo", "wiki", "include_tests", "7", false, "Invalid value for wiki.include_tests: 7. Must be true or false"},
      {"repo", "decision", "model", "1.5", std::string(DEFAULT_DECISION_MODEL),
       "Invalid value for decision.model: 1.5. Must be a text"},
      {"repo", "decision", "model", "", std::string(DEFAULT_DECISION_MODEL),
       "Invalid value for decision.model: None. Must be a text"},
      // Consent to upload source is read from the user's file only: named there.
      {"global", "decision", "send_source", "'no'", false,
       "Invalid value for decision.send_source: 'no'. Must be true or false"},
      {"repo", "decision", "timeout_s", "0.3", 30.0, "Invalid value for decision.timeout_s: 0.3. Must be from 1 to 3600"},
      {"repo", "decision", "timeout_s", "'0.3'", 30.0,
       "Invalid value for decision.timeout_s: '0.3'. Must be from 1 to 3600"},
      {"repo", "decision", "max_retries", "0.3", 2,
       "Invalid value for decision.max_retries: 0.3. Must be an integer from 0 to 100"},
      // What the reader converts and is what was meant stays in force.
      {"repo", "decision", "enabled", "off", false, ""},
      {"repo", "decision", "enabled", "yes", true, ""},
      {"repo", "decision", "timeout_s", "'45'", 45.0, ""},
      {"repo", "decision", "timeout_s", "45", 45.0, ""},
      {"repo", "decision", "max_retries", "'3'", 3, ""},
      {"repo", "decision", "max_retries", "3.0", 3, ""},
      {"repo", "decision", "model", "m-1", "m-1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "." + c.key + ": " + c.written);
    const bool global = std::string(c.scope) == "global";
    const fs::path file = global ? global_file() : repo_file();
    write(repo_file(), "");
    write(global_file(), "");
    write(file, std::string(c.section) + ":\n  " + c.key + ": " + c.written + "\n");
    zn::log::ScopedCapture capture;
    const Config loaded = load_effective_config(repo());
    EXPECT_EQ(get_config_value(c.section, c.key, loaded), c.in_force);
    if (c.why.empty()) {
      EXPECT_EQ(loaded.find_note(c.section, c.key), nullptr);
      EXPECT_TRUE(warnings(capture).empty());
      continue;
    }
    const std::string note =
        file.string() + ": " + c.why + "; the default " + zn::kit::text_form(c.in_force) + " is in force";
    ASSERT_NE(loaded.find_note(c.section, c.key), nullptr);
    EXPECT_EQ(*loaded.find_note(c.section, c.key), note);
    EXPECT_EQ(warnings(capture), std::vector<std::string>{note});
    EXPECT_EQ(list_config(repo())["sections"][c.section][c.key]["note"], note);
  }
  // The environment's value is its own: a bad file value under it is not judged.
  write(repo_file(), "decision:\n  enabled: maybe\n");
  set_env("ZELTO_DECISION_ENABLED", "1");
  const Config overridden = load_effective_config(repo());
  EXPECT_TRUE(overridden.decision.enabled.value());
  EXPECT_EQ(overridden.find_note("decision", "enabled"), nullptr);
}

// A repository's value above the user's cap gives the user's, and says so
// where the value in force is shown, not in the log alone.
TEST_F(ConfigInForce, AValueAboveTheUsersCapIsNamed) {
  write(global_file(), "index:\n  max_file_size_mb: 20\n");
  write(repo_file(), "index:\n  max_file_size_mb: 2048\n");
  zn::log::ScopedCapture capture;
  const Config loaded = load_effective_config(repo());
  EXPECT_EQ(loaded.index.max_file_size_mb.value(), 20);
  EXPECT_EQ(get_config_value("index", "max_file_size_mb", loaded), 20);
  const std::string note = "Ignoring index.max_file_size_mb=2048 in " + repo_file().string() +
                           ": a repository's config file cannot raise it past 20, the value of the global config "
                           "file " + global_file().string() + " (set it there)";
  ASSERT_NE(loaded.find_note("index", "max_file_size_mb"), nullptr);
  EXPECT_EQ(*loaded.find_note("index", "max_file_size_mb"), note);
  EXPECT_EQ(warnings(capture), std::vector<std::string>{note});
  EXPECT_EQ(list_config(repo())["sections"]["index"]["max_file_size_mb"]["note"], note);
  EXPECT_EQ(held_notes(loaded), std::vector<std::string>{note});
}

// A value from the environment is held to the same range, and the note names
// the variable; an accepted variable over a bad file value puts it in force.
TEST_F(ConfigInForce, EnvironmentValuesAreHeldToTheRangeToo) {
  write(repo_file(), "index:\n  debounce_ms: -1\n");
  set_env("ZELTO_DEBOUNCE_MS", "-5");
  Config loaded = load_effective_config(repo());
  EXPECT_EQ(loaded.index.debounce_ms.raw(), -5);  // the variable's value, as the override stores it
  EXPECT_EQ(loaded.index.debounce_ms.value(), 5000);
  EXPECT_EQ(*loaded.find_note("index", "debounce_ms"),
            "ZELTO_DEBOUNCE_MS: Invalid value for index.debounce_ms: -5. Must be from 0 to 600000; the default 5000 "
            "is in force");
  set_env("ZELTO_DEBOUNCE_MS", "250");
  loaded = load_effective_config(repo());
  EXPECT_EQ(get_config_value("index", "debounce_ms", loaded), 250);
  EXPECT_EQ(loaded.find_note("index", "debounce_ms"), nullptr);
  // An assignment is the caller's own: it is no longer held.
  write(repo_file(), "index:\n  debounce_ms: -1\n");
  unset_env("ZELTO_DEBOUNCE_MS");
  loaded = load_effective_config(repo());
  ASSERT_NE(loaded.find_note("index", "debounce_ms"), nullptr);
  loaded.index.debounce_ms = 12;
  EXPECT_EQ(loaded.index.debounce_ms.value(), 12);
  EXPECT_EQ(loaded.find_note("index", "debounce_ms"), nullptr);
}

// A file of the wrong shape fails its load with a message that names the
// file, the section or key, and what to do.
TEST_F(ConfigInForce, AFileOfTheWrongShapeIsNamedWithWhatToDo) {
  struct Case {
    std::string text;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"context: hello\n", "config section 'context' must be a mapping, not a text"},
      {"- a\n- b\n", "a configuration must be a mapping of sections, not a list"},
      {"index:\n  debounce_ms: \xff\n", "it is not valid UTF-8 text"},
      {"wiki:\n  concurrency: many\n", "config key wiki.concurrency holds 'many', which is not a valid int"},
  };
  for (const Case& c : cases) {
    for (const bool global : {false, true}) {
      SCOPED_TRACE(c.text + (global ? " (global)" : " (repository)"));
      const fs::path file = global ? global_file() : repo_file();
      fs::remove(repo_file());
      fs::remove(global_file());
      write(file, c.text);
      const std::string expected = "The config file " + file.string() + " cannot be used: " + c.what +
                                   ". Fix it, or remove it to use the defaults.";
      try {
        if (global) {
          load_global_config();
        } else {
          load_effective_config(repo());
        }
        ADD_FAILURE() << "no failure";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), expected);
      }
    }
  }
}

// `memory` or `memory/codebase-index` planted as a link to another folder:
// nothing is read from, seeded into or saved through it.
TEST_F(ConfigInForce, ALinkedDataFolderIsRefused) {
  const fs::path elsewhere = root() / "elsewhere";
  write(elsewhere / "config.yaml", "index:\n  debounce_ms: 777\n");
  write(elsewhere / "codebase-index" / "config.yaml", "index:\n  debounce_ms: 777\n");
  struct Case {
    fs::path link;     // below the repository
    fs::path target;   // what it points at
    fs::path refused;  // the component named
    std::string what;
  };
  const std::vector<Case> cases = {
      {"memory/codebase-index", elsewhere, repo() / "memory" / "codebase-index", "is a symbolic link"},
      {"memory", elsewhere, repo() / "memory", "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.string());
    fs::remove_all(repo());
    fs::create_directories((repo() / c.link).parent_path());
    fs::create_symlink(c.target, repo() / c.link);
    const std::string expected = "The index folder " + get_data_dir(repo()).string() +
                                 " cannot be used: " + c.refused.string() + " " + c.what +
                                 ". The index, its report and the repository's config are kept only in a real folder "
                                 "inside the repository; remove the link " +
                                 c.refused.string() + " (a new index folder is then made)";
    EXPECT_EQ(data_dir_refusal(repo()), expected);
    for (const bool seeding : {true, false}) {
      try {
        load_effective_config(repo(), seeding);
        ADD_FAILURE() << "loaded through the link";
      } catch (const DataDirError& e) {
        EXPECT_EQ(e.what(), expected);
      }
    }
    try {
      set_config_value(repo(), "index", "debounce_ms", 10);
      ADD_FAILURE() << "saved through the link";
    } catch (const DataDirError& e) {
      EXPECT_EQ(e.what(), expected);
    }
    EXPECT_EQ(read(elsewhere / "config.yaml"), "index:\n  debounce_ms: 777\n");
    EXPECT_EQ(read(elsewhere / "codebase-index" / "config.yaml"), "index:\n  debounce_ms: 777\n");
  }

  // A plain file where the folder would be is no folder.
  fs::remove_all(repo());
  write(repo() / "memory", "notes\n");
  ASSERT_TRUE(data_dir_refusal(repo()));
  EXPECT_NE(data_dir_refusal(repo())->find((repo() / "memory").string() + " is not a folder"), std::string::npos);
  EXPECT_THROW(load_effective_config(repo()), DataDirError);

  // Real folders, or none yet, are fine; seeding makes them.
  fs::remove_all(repo());
  EXPECT_FALSE(data_dir_refusal(repo()));
  load_effective_config(repo());
  EXPECT_TRUE(fs::is_regular_file(repo_file()));
  EXPECT_FALSE(data_dir_refusal(repo()));
}

}  // namespace
}  // namespace zn::config
