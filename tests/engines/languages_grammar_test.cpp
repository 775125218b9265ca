// Grammar loading: one cached handle per name for the process, absent for
// names without a grammar, and a failed load that is logged and retried.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engines/languages.hpp"
#include "kit/log.hpp"

// Declared by hand, as the grammar is a C function. The "flaky" test returns its handle from a
// loader and compares against it.
extern "C" const TSLanguage* tree_sitter_json(void);

namespace zn {
namespace {

TEST(LanguagesGrammar, SupportedLanguagesInTableOrder) {
  const std::vector<std::string> expected{"python", "javascript", "typescript", "tsx",     "java", "go",
                                          "csharp", "rust",       "ruby",       "php",     "sql",  "json",
                                          "yaml",   "toml",       "xml",        "markdown"};
  std::vector<std::string> names = get_supported_languages();
  EXPECT_EQ(names, expected);
  names.clear();  // the caller's copy; the table is unaffected
  EXPECT_EQ(get_supported_languages().size(), 16u);
}

TEST(LanguagesGrammar, EveryNameLoadsAParsableGrammarOnce) {
  for (const std::string& name : get_supported_languages()) {
    const TSLanguage* first = get_language(name);
    ASSERT_NE(first, nullptr) << name;
    // The same pointer on the second call shows that the handle comes from the cache.
    EXPECT_EQ(get_language(name), first) << name;
    EXPECT_TRUE(language_cached_for_testing(name)) << name;
    TSParser* parser = ts_parser_new();
    // Returns false when the grammar's ABI version does not suit the linked tree-sitter library,
    // so this checks more than a successful load.
    EXPECT_TRUE(ts_parser_set_language(parser, first)) << name;
    ts_parser_delete(parser);
  }
  EXPECT_NE(get_language("tsx"), get_language("typescript"));
}

TEST(LanguagesGrammar, NamesWithoutGrammarAreAbsentSilently) {
  log::ScopedCapture capture;
  // File kinds without a grammar, a wrong case, another spelling, the empty string and an unknown
  // language: each is an ordinary miss, not a failed load.
  for (const char* name : {"env", "dockerfile", "makefile", "Python", "c_sharp", "", "cobol"}) {
    EXPECT_EQ(get_language(name), nullptr) << name;
    EXPECT_FALSE(language_cached_for_testing(name)) << name;
  }
  EXPECT_TRUE(capture.messages().empty());
}

TEST(LanguagesGrammar, FailedLoadIsLoggedEachTimeAndRetried) {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{true};
  // The loader borrows the local variables calls and fail, so it must be taken out again before
  // the test returns.
  set_language_loader_for_testing("flaky", [&]() -> const TSLanguage* {
    ++calls;
    if (fail) throw std::runtime_error("grammar missing");
    return tree_sitter_json();
  });
  {
    log::ScopedCapture capture;
    EXPECT_EQ(get_language("flaky"), nullptr);
    // A failure is not remembered: the second call runs the loader again and logs a record of its
    // own.
    EXPECT_EQ(get_language("flaky"), nullptr);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
      EXPECT_EQ(r.name, "zelto_norvak.engines.languages");
      EXPECT_EQ(r.level, log::DEBUG);
      EXPECT_EQ(r.message, "Failed to load tree-sitter language 'flaky'");
      EXPECT_NE(r.exc_text.find("grammar missing"), std::string::npos) << r.exc_text;
    }
    EXPECT_FALSE(language_cached_for_testing("flaky"));
  }
  fail = false;
  const TSLanguage* loaded = get_language("flaky");
  EXPECT_EQ(loaded, tree_sitter_json());
  EXPECT_TRUE(language_cached_for_testing("flaky"));
  EXPECT_EQ(get_language("flaky"), loaded);
  // Two failed loads and one that worked; the later calls were answered from the cache.
  EXPECT_EQ(calls.load(), 3);
  // An empty function removes the loader, which would otherwise refer to variables that are gone.
  set_language_loader_for_testing("flaky", {});
}

TEST(LanguagesGrammar, ConcurrentFirstLoadsAgree) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own slot and the vector never reallocates
  // under them.
  std::vector<const TSLanguage*> got(8, nullptr);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value, since the loop changes it while threads start. Four threads ask for
    // each of the two names.
    threads.emplace_back([&, i] { got[i] = get_language(i % 2 ? "ruby" : "rust"); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(got[i], nullptr);
    EXPECT_EQ(got[i], get_language(i % 2 ? "ruby" : "rust"));
  }
}

}  // namespace
}  // namespace zn
