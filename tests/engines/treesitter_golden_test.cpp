// Golden corpus: every fixture under tests/data/treesitter/<lang>/ is parsed
// and its whole ParseResult, rendered as readable text, must equal the
// ".golden" file beside it. The goldens were checked by hand; to rewrite them
// after a deliberate change, run with ZN_UPDATE_GOLDEN=1 and review the diff.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engines/languages.hpp"
#include "engines/treesitter/treesitter.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(ZN_TESTDATA_DIR) / "treesitter";

// Writes the text as a JSON string on a single line: newlines become escapes, so each field keeps
// to one line of the golden. The replace handler matters for invalid UTF-8, on which dump() would
// throw by default.
std::string quoted(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The bare word None cannot be mistaken for a string with that content, which would appear in
// quotes.
std::string quoted(const std::optional<std::string>& s) { return s ? quoted(*s) : "None"; }

std::string render(const ParseResult& r) {
  std::ostringstream out;
  out << "path: " << r.path << "\nlanguage: " << r.language << "\ncontent_hash: " << r.content_hash << "\n";
  out << "\nsymbols: " << r.symbols.size() << "\n";
  for (const Symbol& s : r.symbols) {
    // FQNs are shown as written unless they hold control characters.
    const bool plain = std::none_of(s.fqn().begin(), s.fqn().end(), [](char c) { return c >= 0 && c < 0x20; });
    out << "- " << s.kind() << " " << (plain ? s.fqn() : quoted(s.fqn())) << " [" << s.start_line() << "-"
        << s.end_line() << "]" << (s.is_export() ? " export" : "") << "\n";
    out << "    name: " << quoted(s.name()) << "\n";
    out << "    signature: " << quoted(s.signature()) << "\n";
    if (s.docstring()) out << "    docstring: " << quoted(s.docstring()) << "\n";
    if (s.body_digest()) {
      out << "    digest:\n";
      std::istringstream lines(*s.body_digest());
      for (std::string line; std::getline(lines, line);) out << "      | " << line << "\n";
    }
  }
  out << "\nreferences: " << r.references.size() << "\n";
  for (const ReferenceInfo& ref : r.references) {
    out << "- " << ref.line << " " << ref.kind << " " << quoted(ref.name) << "\n";
  }
  out << "\nerrors: " << r.errors.size() << "\n";
  for (const std::string& e : r.errors) out << "- " << quoted(e) << "\n";
  return out.str();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<fs::path> fixtures() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(kCorpus)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".golden") continue;
    out.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting makes the failures appear in the same order on
  // each run.
  std::sort(out.begin(), out.end());
  return out;
}

// Adding a language to the supported list without a fixture fails here, with the language's name
// in the message.
TEST(TreeSitterGolden, CorpusCoversEveryGrammar) {
  std::set<std::string> languages;
  for (const fs::path& p : fixtures()) {
    auto lang = detect_language(p.string());
    if (lang) languages.insert(*lang);
  }
  for (const std::string& name : get_supported_languages()) EXPECT_TRUE(languages.contains(name)) << name;
}

TEST(TreeSitterGolden, EveryFixtureMatchesItsGolden) {
  // Only the presence of the variable counts, so even ZN_UPDATE_GOLDEN=0 switches to writing. In
  // that mode nothing is compared.
  const bool update = std::getenv("ZN_UPDATE_GOLDEN") != nullptr;
  TreeSitterEngine engine;
  int checked = 0;
  for (const fs::path& fixture : fixtures()) {
    // The path relative to the corpus, with forward slashes, is what the engine gets and what the
    // golden records, so the text does not depend on where the sources are checked out.
    const std::string rel = fs::relative(fixture, kCorpus).generic_string();
    SCOPED_TRACE(rel);
    auto language = detect_language(rel);
    ASSERT_TRUE(language) << rel;
    ParseResult result = engine.parse_content(read_file(fixture), *language, rel);
    const std::string text = render(result);
    fs::path golden = fixture;
    // Appends to the full name: a.py gives a.py.golden. Replacing the extension would make a.py
    // and a.js share one golden.
    golden += ".golden";
    if (update) {
      std::ofstream(golden, std::ios::binary) << text;
    } else {
      ASSERT_TRUE(fs::exists(golden)) << "missing " << golden;
      EXPECT_EQ(text, read_file(golden));
    }
    ++checked;
  }
  EXPECT_GE(checked, 16);
}

}  // namespace
}  // namespace zn
