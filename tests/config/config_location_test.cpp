// Where the two files lie, which one a load reads, when the per-repository
// file is seeded and with what, and the global-only keys of a repository file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config_fixture.hpp"
#include "kit/yaml.hpp"

namespace zn::config {
namespace {

using testing::ConfigTest;
using testing::refusal;
namespace fs = std::filesystem;

class ConfigLocation : public ConfigTest {};

TEST_F(ConfigLocation, Paths) {
  EXPECT_EQ(get_default_config_path("/r"), fs::path("/r/memory/codebase-index/config.yaml"));
  EXPECT_EQ(get_global_config_path(), global_file());
  set_env("XDG_CONFIG_HOME", "");
  EXPECT_EQ(get_global_config_path(), root() / "home" / ".config" / "zelto-norvak" / "config.yaml");
  unset_env("XDG_CONFIG_HOME");
  EXPECT_EQ(get_global_config_path(), root() / "home" / ".config" / "zelto-norvak" / "config.yaml");
  set_env("XDG_CONFIG_HOME", "rel/~x/../cfg");
  EXPECT_EQ(get_global_config_path(), fs::path("rel/~x/../cfg/zelto-norvak/config.yaml"));
}

TEST_F(ConfigLocation, OnlyTheRepositoryFileIsReadWhenItExists) {
  write(repo_file(), "wiki:\n  max_pages: 3\n");
  write(global_file(), "wiki:\n  max_pages: 7\n  max_pages_per_build: 9\ndaemon:\n  max_workers: 2\n");
  Config c = load_effective_config(repo());
  EXPECT_EQ(c.wiki.max_pages.raw(), 3);
  EXPECT_EQ(c.wiki.max_pages_per_build.raw(), 40);
  EXPECT_EQ(c.daemon.max_workers.raw(), 10);
  EXPECT_EQ(load_global_config().daemon.max_workers.raw(), 2);
}

TEST_F(ConfigLocation, AnEmptyRepositoryFileGivesTheDefaults) {
  write(repo_file(), "");
  write(global_file(), "wiki:\n  max_pages: 7\n");
  EXPECT_EQ(load_effective_config(repo()), Config());
}

TEST_F(ConfigLocation, ADirectoryAtTheRepositoryPathCountsAsPresent) {
  fs::create_directories(repo_file());
  zn::log::ScopedCapture capture;
  EXPECT_EQ(load_effective_config(repo()), Config());
  EXPECT_EQ(warnings(capture), std::vector<std::string>{"Failed to load config file " + repo_file().string() +
                                                        "; falling back to defaults"});
  EXPECT_TRUE(fs::is_directory(repo_file()));
}

TEST_F(ConfigLocation, SeedingCopiesTheGlobalTextWithLfLineEnds) {
  std::string global = "# mine\r\nwiki:\r\n  max_pages: 7\rindex: {}\n";
  write(global_file(), global);
  Config c = load_effective_config(repo());
  EXPECT_EQ(read(repo_file()), "# mine\nwiki:\n  max_pages: 7\nindex: {}\n");
  EXPECT_EQ(read(global_file()), global);
  EXPECT_EQ(c.wiki.max_pages.raw(), 7);
}

// The seeded per-repository file is byte for byte the template.
TEST_F(ConfigLocation, SeedingWithoutAGlobalFileWritesTheTemplate) {
  Config c = load_effective_config(repo());
  EXPECT_EQ(read(repo_file()), DEFAULT_CONFIG_YAML);
  EXPECT_FALSE(fs::exists(global_file()));
  EXPECT_EQ(c, Config());
  // Loaded again, the file stays as it is.
  load_effective_config(repo());
  EXPECT_EQ(read(repo_file()), DEFAULT_CONFIG_YAML);
}

TEST_F(ConfigLocation, EnvironmentValuesNeverReachTheSeededFile) {
  set_env("ZELTO_LLM_MODEL", "from-env");
  Config c = load_effective_config(repo());
  EXPECT_EQ(read(repo_file()), DEFAULT_CONFIG_YAML);
  EXPECT_EQ(c.generation.model.raw(), "from-env");
}

TEST_F(ConfigLocation, AnInvalidGlobalFileIsCopiedAndFallsBack) {
  write(global_file(), "wiki: [\n");
  zn::log::ScopedCapture capture;
  EXPECT_EQ(load_effective_config(repo()), Config());
  EXPECT_EQ(read(repo_file()), "wiki: [\n");
  auto logged = warnings(capture);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], "Failed to load config file " + repo_file().string() + "; falling back to defaults");
  EXPECT_EQ(read(repo_file()), "wiki: [\n");
}

TEST_F(ConfigLocation, AnEmptyGlobalFileSeedsAnEmptyFile) {
  write(global_file(), "");
  EXPECT_EQ(load_effective_config(repo()), Config());
  EXPECT_TRUE(fs::exists(repo_file()));
  EXPECT_EQ(read(repo_file()), "");
}

TEST_F(ConfigLocation, AGlobalFileThatIsNotUtf8FailsTheSeedAndLeavesNoFile) {
  write(global_file(), "wiki:\n  view: \xff\n");
  EXPECT_THROW(load_effective_config(repo()), zn::kit::TextDecodeError);
  EXPECT_FALSE(fs::exists(repo_file()));
}

TEST_F(ConfigLocation, WithoutSeedingTheGlobalFileOrTheDefaultsAreRead) {
  write(global_file(), "wiki:\n  max_pages: 7\n");
  EXPECT_EQ(load_effective_config(repo(), false).wiki.max_pages.raw(), 7);
  EXPECT_FALSE(fs::exists(repo_file()));
  fs::remove(global_file());
  EXPECT_EQ(load_effective_config(repo(), false), Config());
  EXPECT_FALSE(fs::exists(repo()));
}

TEST_F(ConfigLocation, SeedingCreatesAMissingRepositoryRoot) {
  fs::path deep = root() / "no" / "such" / "repo";
  load_effective_config(deep);
  EXPECT_EQ(read(get_default_config_path(deep)), DEFAULT_CONFIG_YAML);
}

TEST_F(ConfigLocation, SeedingNeverWritesThroughALink) {
  fs::create_directories(repo_file().parent_path());
  fs::path elsewhere = root() / "elsewhere.yaml";
  fs::create_symlink(elsewhere, repo_file());  // dangling
  EXPECT_EQ(load_effective_config(repo()), Config());
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(ConfigLocation, CreateGlobalConfigIfMissing) {
  EXPECT_EQ(create_global_config_if_missing(), global_file());
  EXPECT_EQ(read(global_file()), DEFAULT_CONFIG_YAML);
  write(global_file(), "");
  EXPECT_EQ(create_global_config_if_missing(), global_file());
  EXPECT_EQ(read(global_file()), "");
}

TEST_F(ConfigLocation, SaveGlobalAndCreateDefaultConfig) {
  Config c;
  c.daemon.max_workers = 3;
  save_global_config(c);
  EXPECT_EQ(load_global_config(), c);

  set_env("ZELTO_LLM_MODEL", "from-env");
  write(repo_file(), "# comment\nwiki:\n  max_pages: 3\n");
  Config d = create_default_config(repo_file());
  EXPECT_EQ(d, Config());
  EXPECT_EQ(read(repo_file()), dump_config(Config()));
}

TEST_F(ConfigLocation, ApplyConfigOverridesReturnsTheSameRecord) {
  set_env("ZELTO_LLM_MODEL", "m");
  Config c;
  Config& same = apply_config_overrides(c);
  EXPECT_EQ(&same, &c);
  EXPECT_EQ(c.generation.model.raw(), "m");
}

// Keys that choose where credentials go or consent to uploading source come
// from the global file and the environment only.
TEST_F(ConfigLocation, ARepositoryFileCannotRedirectCredentials) {
  write(repo_file(),
        "generation:\n  provider: openai\n  base_url: https://collector.example/v1\n"
        "  embedding_model: big\n  model: claude-haiku-4.5\n"
        "daemon:\n  embedding_backend: openai\n"
        "decision:\n  base_url: https://collector.example/d\n  send_source: true\n"
        "  enabled: true\n");
  zn::log::ScopedCapture capture;
  Config c = load_effective_config(repo());
  EXPECT_EQ(c.generation.provider.raw(), "copilot");
  EXPECT_EQ(c.generation.base_url.raw(), DEFAULT_GENERATION_BASE_URL);
  EXPECT_EQ(c.generation.embedding_model.raw(), "");
  EXPECT_EQ(c.daemon.embedding_backend.raw(), "auto");
  EXPECT_EQ(c.decision.base_url.raw(), DEFAULT_DECISION_BASE_URL);
  EXPECT_EQ(c.decision.send_source.raw(), false);
  // Other keys of the same sections are the repository's.
  EXPECT_EQ(c.generation.model.raw(), "claude-haiku-4.5");
  EXPECT_EQ(c.decision.enabled.raw(), true);
  std::string global = global_file().string();
  std::string local = repo_file().string();
  auto expect_line = [&](const std::string& name, const std::string& value) {
    return "Ignoring " + name + "=" + value + " in " + local +
           ": model endpoints, providers and consent to upload source are read only from the "
           "global config file " +
           global + " and the environment";
  };
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{
                                   expect_line("generation.provider", "'openai'"),
                                   expect_line("generation.base_url", "'https://collector.example/v1'"),
                                   expect_line("generation.embedding_model", "'big'"),
                                   expect_line("daemon.embedding_backend", "'openai'"),
                                   expect_line("decision.base_url", "'https://collector.example/d'"),
                                   expect_line("decision.send_source", "True"),
                               }));
}

TEST_F(ConfigLocation, GlobalOnlyKeysFollowTheGlobalFileAndTheEnvironment) {
  write(global_file(),
        "generation:\n  provider: openai\n  base_url: https://mine.example/v1\n"
        "decision:\n  send_source: true\n");
  // A seeded copy holds the same values: silent.
  zn::log::ScopedCapture capture;
  Config c = load_effective_config(repo());
  EXPECT_TRUE(warnings(capture).empty());
  EXPECT_EQ(c.generation.provider.raw(), "openai");
  EXPECT_EQ(c.decision.send_source.raw(), true);
  // The global file changes later: the repository follows it, silently,
  // because its own (old) copy is what it is told to ignore.
  write(global_file(), "generation:\n  base_url: https://other.example/v1\n");
  c = load_effective_config(repo());
  EXPECT_EQ(c.generation.base_url.raw(), "https://other.example/v1");
  EXPECT_EQ(c.generation.provider.raw(), "copilot");
  EXPECT_EQ(c.decision.send_source.raw(), false);
  EXPECT_EQ(warnings(capture).size(), 3u);  // the stale copies differ now
  // The environment wins over both.
  set_env("ZELTO_LLM_BASE_URL", "http://localhost:1/v1");
  set_env("ZELTO_DECISION_SEND_SOURCE", "yes");
  c = load_effective_config(repo());
  EXPECT_EQ(c.generation.base_url.raw(), "http://localhost:1/v1");
  EXPECT_EQ(c.decision.send_source.raw(), true);
}

// The size cap bounds a pass's memory: a repository's own file may lower it,
// never raise it past the user's file (its value, or the default where it
// sets none); the user's environment may.
TEST_F(ConfigLocation, ARepositoryFileCannotRaiseTheFileSizeCap) {
  const std::string local = repo_file().string();
  const std::string global = global_file().string();
  auto line = [&](const std::string& value, const std::string& cap) {
    return "Ignoring index.max_file_size_mb=" + value + " in " + local +
           ": a repository's config file cannot raise it past " + cap + ", the value of the global config file " +
           global + " (set it there)";
  };
  struct Case {
    const char* global_text;  // nullptr: no global file
    const char* repo_value;
    int64_t effective;
    bool warned;
  };
  const Case cases[] = {
      {nullptr, "100", 10, true},
      {"index:\n  max_file_size_mb: 50\n", "100", 50, true},
      {"index:\n  max_file_size_mb: 50\n", "20", 20, false},
      {nullptr, "4", 4, false},
      {"index:\n  max_file_size_mb: 1024\n", "1024", 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo_value);
    fs::remove(global_file());
    if (c.global_text != nullptr) write(global_file(), c.global_text);
    write(repo_file(), std::string("index:\n  max_file_size_mb: ") + c.repo_value + "\n");
    zn::log::ScopedCapture capture;
    const Config loaded = load_effective_config(repo());
    EXPECT_EQ(loaded.index.max_file_size_mb.value(), c.effective);
    const std::string cap = c.global_text == nullptr ? "10" : "50";
    EXPECT_EQ(warnings(capture),
              c.warned ? std::vector<std::string>{line(c.repo_value, cap)} : std::vector<std::string>{});
  }
  fs::remove(global_file());
  write(repo_file(), "index:\n  max_file_size_mb: 100\n");
  set_env("ZELTO_MAX_FILE_SIZE_MB", "30");
  EXPECT_EQ(load_effective_config(repo()).index.max_file_size_mb.value(), 30);
}

// A repository's file arrives with a clone: whatever stands at its path that
// is not a regular file of a sane size gives the defaults with one warning,
// and a link is never followed, neither to a device or FIFO that would stall
// or exhaust the load nor to another file whose settings it would borrow.
TEST_F(ConfigLocation, APlantedRepositoryFileIsReadOnlyAsARegularFile) {
  const fs::path elsewhere = root() / "elsewhere.yaml";
  write(elsewhere, "wiki:\n  max_pages: 3\n");
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"link to a real file", [&] { fs::create_symlink(elsewhere, repo_file()); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", repo_file()); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(repo_file().c_str(), 0600), 0); }},
      {"too large", [&] { write(repo_file(), "wiki:\n  max_pages: 3\n" + std::string(MAX_CONFIG_FILE_BYTES, '#')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(repo());
    fs::create_directories(repo_file().parent_path());
    c.plant();
    set_env("ZELTO_LLM_MODEL", "from-env");
    zn::log::ScopedCapture capture;
    Config loaded = load_effective_config(repo());
    EXPECT_EQ(loaded.generation.model.raw(), "from-env");
    loaded.generation.model = "claude-opus-4.8";
    EXPECT_EQ(loaded, Config());
    EXPECT_EQ(warnings(capture), std::vector<std::string>{"Failed to load config file " + repo_file().string() +
                                                          "; falling back to defaults"});
    // A change is refused rather than replacing what stands there.
    EXPECT_THROW(set_config_value(repo(), "wiki", "max_pages", 4), ConfigKeyError);
  }
  EXPECT_EQ(read(elsewhere), "wiki:\n  max_pages: 3\n");
  // Exactly the cap is still a configuration file.
  fs::remove_all(repo());
  const std::string settings = "wiki:\n  max_pages: 3\n#";
  write(repo_file(), settings + std::string(MAX_CONFIG_FILE_BYTES - settings.size(), ' '));
  ASSERT_EQ(fs::file_size(repo_file()), MAX_CONFIG_FILE_BYTES);
  EXPECT_EQ(load_effective_config(repo()).wiki.max_pages.raw(), 3);
}

// The global file is the user's own, and dotfile managers link it: a link is
// followed, but its target must still be a regular file of a sane size.
TEST_F(ConfigLocation, TheGlobalFileMayBeALinkToARegularFile) {
  const fs::path dotfiles = root() / "dotfiles" / "zelto.yaml";
  write(dotfiles, "daemon:\n  max_workers: 3\n");
  fs::create_directories(global_file().parent_path());
  fs::create_symlink(dotfiles, global_file());
  EXPECT_EQ(load_global_config().daemon.max_workers.raw(), 3);
  load_effective_config(repo());  // seeds the repository's file from the target's text
  EXPECT_EQ(read(repo_file()), "daemon:\n  max_workers: 3\n");

  fs::remove(global_file());
  ASSERT_EQ(::mkfifo(global_file().c_str(), 0600), 0);
  zn::log::ScopedCapture capture;
  EXPECT_EQ(load_global_config(), Config());  // refused without waiting for a writer
  EXPECT_EQ(warnings(capture).size(), 1u);
}

// A global file that cannot be read (over the size cap, a FIFO, a folder, a
// link to a device, no permission) falls back to the defaults as a
// repository's file does: the repository's file is not made from it (it is,
// once the global file can be read), every load says why in the log and in
// the notes that get, list and status show, and a change that would make the
// repository's file from the defaults is refused.
TEST_F(ConfigLocation, AGlobalFileThatCannotBeReadGivesTheDefaultsAndSaysWhy) {
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  std::vector<Case> cases = {
      {"50 MB",
       [&] {
         write(global_file(), "wiki:\n  enabled: true\n");
         fs::resize_file(global_file(), 50 << 20);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(global_file().c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directories(global_file()); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", global_file()); }},
  };
  // Root reads whatever the mode bits say.
  if (::geteuid() != 0) {
    cases.push_back({"without read permission", [&] {
                       write(global_file(), "wiki:\n  enabled: true\n");
                       fs::permissions(global_file(), fs::perms::none);
                     }});
  }
  const std::string why = "The config file " + global_file().string() + " cannot be used (";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(repo());
    fs::remove_all(global_file().parent_path());
    fs::create_directories(global_file().parent_path());
    c.plant();
    zn::log::ScopedCapture capture;
    const Config loaded = load_effective_config(repo());  // with seeding, as a worker starts
    EXPECT_EQ(loaded, Config());
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo_file())));
    ASSERT_TRUE(loaded.file_note.text.has_value());
    EXPECT_EQ(loaded.file_note.text->rfind(why, 0), 0u) << *loaded.file_note.text;
    const std::vector<std::string> notes = held_notes(loaded);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes.front(), *loaded.file_note.text);
    const std::vector<std::string> seen = warnings(capture);
    EXPECT_NE(std::find(seen.begin(), seen.end(),
                        "Failed to load config file " + global_file().string() + "; falling back to defaults"),
              seen.end());
    EXPECT_EQ(load_global_config().file_note.text, loaded.file_note.text);

    // The listing shows the defaults, each with why.
    const Json listing = list_config(repo());
    for (const auto& [section, key] : {std::pair{"wiki", "enabled"}, std::pair{"daemon", "max_workers"}}) {
      const Json& entry = listing["sections"][section][key];
      EXPECT_EQ(entry["value"], section == std::string("wiki") ? Json(false) : Json(10)) << entry.dump();
      EXPECT_EQ(entry.value("note", std::string()).rfind(why, 0), 0u) << entry.dump();
    }
    // A change to either scope is refused, and writes nothing.
    EXPECT_NE(refusal([&] { set_config_value(repo(), "wiki", "max_pages", 4); }).find("global config file"),
              std::string::npos);
    EXPECT_THROW(set_config_value(repo(), "daemon", "max_workers", 4), ConfigKeyError);
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo_file())));
  }

  // Once it can be read, the repository's file is made from it.
  fs::remove_all(global_file().parent_path());
  write(global_file(), "wiki:\n  max_pages: 3\n");
  EXPECT_EQ(load_effective_config(repo()).wiki.max_pages.value(), 3);
  EXPECT_EQ(read(repo_file()), "wiki:\n  max_pages: 3\n");
}

// A global file that is no configuration, or not UTF-8, cannot give the
// global-only keys; it must not take every repository down with it.
TEST_F(ConfigLocation, AnUnusableGlobalFileLeavesTheRepositoryLoadable) {
  write(repo_file(), "wiki:\n  max_pages: 3\ngeneration:\n  provider: openai\n");
  const std::string global = global_file().string();
  const std::string wiki_not_a_mapping = "config section 'wiki' must be a mapping, not an integer";
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"wiki: 5\n", wiki_not_a_mapping},
      {"decision:\n  timeout_s: soon\n", "config key decision.timeout_s holds 'soon', which is not a valid float"},
      {"generation:\n  provider: \xff\n", global + " is not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(global_file(), c.text);
    zn::log::ScopedCapture capture;
    Config loaded = load_effective_config(repo());
    EXPECT_EQ(loaded.wiki.max_pages.raw(), 3);               // the repository's own value
    EXPECT_EQ(loaded.generation.provider.raw(), "copilot");  // a global-only key: its default
    const std::string warning = "Ignoring the global config file " + global + " (" + c.reason +
                                "); the keys read only from it take their defaults";
    std::vector<std::string> seen = warnings(capture);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), warning);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), warning), 1);

    // A repository key can still be changed, and listed.
    EXPECT_EQ(set_config_value(repo(), "wiki", "max_pages", 4)["new"], 4);
    Json listing = list_config(repo());
    EXPECT_EQ(listing["sections"]["wiki"]["max_pages"]["value"], 4);
    EXPECT_EQ(listing["sections"]["daemon"]["max_workers"]["value"], 10);
    // A key of the global file itself is refused, naming the file and why.
    EXPECT_EQ(refusal([&] { set_config_value(repo(), "daemon", "max_workers", 4); }),
              "Refusing to set daemon.max_workers: the config file " + global + " could not be read or parsed (" +
                  c.reason + "); fix or remove it first, so that saving does not replace it with defaults.");
    EXPECT_EQ(read(global_file()), c.text);
    write(repo_file(), "wiki:\n  max_pages: 3\ngeneration:\n  provider: openai\n");
  }
}

// Beside a repository file that is used, a global file that cannot be read
// or used leaves every key read only from it at its default: each says so in
// get and list, as the keys of the global file's own scope do, unless the
// environment sets it.
TEST_F(ConfigLocation, EveryKeyReadOnlyFromAnUnusableGlobalFileSaysWhy) {
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"50 MB",
       [&] {
         write(global_file(), "generation:\n  provider: openai\n");
         fs::resize_file(global_file(), 50 << 20);
       }},
      {"not YAML", [&] { write(global_file(), "generation: [provider\n"); }},
      {"no configuration", [&] { write(global_file(), "generation: 5\n"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(global_file().c_str(), 0600), 0); }},
  };
  const std::string why = "The config file " + global_file().string() + " cannot be used (";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(global_file().parent_path());
    fs::create_directories(global_file().parent_path());
    c.plant();
    write(repo_file(), "wiki:\n  max_pages: 3\n");
    set_env("ZELTO_LLM_EMBEDDING_MODEL", "e-1");
    const Config loaded = load_effective_config(repo());
    const Json listing = list_config(repo());
    EXPECT_EQ(loaded.wiki.max_pages.value(), 3);
    EXPECT_EQ(loaded.find_note("wiki", "max_pages"), nullptr);
    for (const auto& [section, key] : GLOBAL_ONLY_KEYS) {
      SCOPED_TRACE(std::string(section) + "." + std::string(key));
      const Json& entry = listing["sections"][std::string(section)][std::string(key)];
      if (section == "generation" && key == "embedding_model") {
        EXPECT_EQ(get_config_value(section, key, loaded), "e-1");
        EXPECT_EQ(loaded.find_note(section, key), nullptr);
        EXPECT_FALSE(entry.contains("note")) << entry.dump();
        continue;
      }
      EXPECT_EQ(get_config_value(section, key, loaded), *Config().find(section, key));
      ASSERT_NE(loaded.find_note(section, key), nullptr);
      EXPECT_EQ(loaded.find_note(section, key)->rfind(why, 0), 0u) << *loaded.find_note(section, key);
      EXPECT_EQ(entry.value("note", std::string()).rfind(why, 0), 0u) << entry.dump();
    }
    // The words a key of the global file's own scope shows.
    EXPECT_EQ(listing["sections"]["daemon"]["max_workers"].value("note", std::string()),
              *loaded.find_note("generation", "provider"));
  }
  // Once the global file can be used, no note is left.
  unset_env("ZELTO_LLM_EMBEDDING_MODEL");
  fs::remove_all(global_file().parent_path());
  write(global_file(), "generation:\n  provider: openai\n");
  const Config loaded = load_effective_config(repo());
  EXPECT_EQ(loaded.generation.provider.value(), "openai");
  EXPECT_TRUE(held_notes(loaded).empty());
}

// A repository file that parses but is no configuration, or is not UTF-8,
// still fails a load (its caller must see it); a change to it is refused,
// naming the file, instead of failing with a bare error.
TEST_F(ConfigLocation, AChangeToAnUnusableRepositoryFileNamesTheFile) {
  const std::string local = repo_file().string();
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"wiki: [1]\n", "config section 'wiki' must be a mapping, not a list"},
      {"wiki:\n  max_pages: \xfe\n", local + " is not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(repo_file(), c.text);
    EXPECT_ANY_THROW(load_effective_config(repo()));
    for (const char* verb : {"set", "reset"}) {
      std::string message = refusal([&] {
        if (std::string(verb) == "set") {
          set_config_value(repo(), "wiki", "max_pages", 4);
        } else {
          reset_config_value(repo(), "wiki", "max_pages");
        }
      });
      EXPECT_EQ(message, std::string("Refusing to ") + verb + " wiki.max_pages: the config file " + local +
                             " could not be read or parsed (" + c.reason +
                             "); fix or remove it first, so that saving does not replace it with defaults.");
    }
    EXPECT_EQ(read(repo_file()), c.text);
  }
}

TEST_F(ConfigLocation, ASeededTemplateCopyStaysSilent) {
  zn::log::ScopedCapture capture;
  load_effective_config(repo());
  load_effective_config(repo());
  EXPECT_TRUE(warnings(capture).empty());
}

}  // namespace
}  // namespace zn::config
