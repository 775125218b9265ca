// What a load puts in force: numeric values outside their key's range (or of
// no number kind) give way to the default with the message `config set`
// gives, logged and shown by get and list, while the file keeps its text; a
// file of the wrong shape is named with what to do; and a data folder that
// is a link is refused before anything is read or written through it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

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
