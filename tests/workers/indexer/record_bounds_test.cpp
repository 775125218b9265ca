// The memory of what extraction produces: a file's records stay within their
// bound (the file then says why it was cut), and a streaming pass holds the
// records of parsed files awaiting their write within its bound, storing
// exactly the rows it stores with room to spare.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/treesitter/treesitter.hpp"
#include "support/index_rows.hpp"
#include "utils/git_fixture.hpp"
#include "workers/indexer/pipeline_detail.hpp"
#include "workers/indexer/pipeline_fixture.hpp"

namespace zn {
namespace {

using zn::testing::IndexerFixture;

const ::testing::Environment* const record_bounds_isolation =
    ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

// Restores the default bounds however a test ends.
struct DefaultBoundsAfter {
  ~DefaultBoundsAfter() {
    set_record_bounds_for_testing({});
    pipeline_detail::set_records_held_bounds_for_testing({});
  }
};

std::string dense_javascript(int functions) {
  std::string s;
  for (int i = 0; i < functions; ++i) {
    s += "function f" + std::to_string(i) + "(a){return g" + std::to_string(i) + "(a)+h.m" + std::to_string(i) +
         "(a)}";
    if (i % 4 == 3) s += '\n';  // lines of ordinary length: no minified bundle
  }
  return s + "\n";
}

TEST(RecordBounds, TheBoundOfAFileGrowsWithItsSizeUpToItsCeiling) {
  const RecordBounds bounds{48, 64 << 10, 128 << 20};
  EXPECT_EQ(bounds.of(0), size_t{64} << 10);
  EXPECT_EQ(bounds.of(1000), 48000u + (64 << 10));
  EXPECT_EQ(bounds.of(size_t{10} << 20), size_t{128} << 20);
  EXPECT_EQ(bounds.of(SIZE_MAX), size_t{128} << 20);  // no overflow
  const RecordBounds defaults;
  EXPECT_EQ(defaults.of(100), 100 * RECORD_BYTES_PER_FILE_BYTE + RECORD_BYTES_PER_FILE);
}

// Past its bound a file keeps the records made until then, within the
// bound and one record, and carries the reason; in every language the walk
// serves, and the next file is whole again.
TEST(RecordBounds, AFileWhoseRecordsPassTheirBoundIsCutWithTheReason) {
  DefaultBoundsAfter restore;
  TreeSitterEngine engine;
  std::string python;
  for (int i = 0; i < 3000; ++i) python += "def f" + std::to_string(i) + "(a):\n    return g(a)\n";
  std::string json = "{";
  for (int i = 0; i < 3000; ++i) json += (i ? ",\n\"k" : "\n\"k") + std::to_string(i) + "\": {\"v\": 1}";
  json += "}\n";
  std::string go = "package p\n\ntype T struct {\n";
  for (int i = 0; i < 3000; ++i) go += "\tF" + std::to_string(i) + " int\n";
  go += "}\n";
  struct Case {
    const char* language;
    const char* path;
    std::string content;
  } const cases[] = {
      {"javascript", "bundle.js", dense_javascript(3000)},
      {"python", "mod.py", python},
      {"json", "data.json", json},
      {"go", "types.go", go},
  };
  const RecordBounds small{1, 16 << 10, 64 << 20};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    set_record_bounds_for_testing({});
    const ParseResult whole = engine.parse_content(c.content, c.language, c.path);
    ASSERT_TRUE(whole.errors.empty()) << whole.errors[0];
    ASSERT_GT(whole.record_bytes(), small.of(c.content.size()) * 2);

    set_record_bounds_for_testing(small);
    const ParseResult cut = engine.parse_content(c.content, c.language, c.path);
    ASSERT_EQ(cut.errors.size(), 1u);
    EXPECT_TRUE(cut.errors[0].starts_with("Extraction stopped: the symbols and references of the file exceed their "
                                          "memory bound of "))
        << cut.errors[0];
    EXPECT_LT(cut.symbols.size(), whole.symbols.size());
    // What was kept is what the whole walk made first.
    for (size_t i = 0; i < cut.symbols.size(); ++i) EXPECT_EQ(cut.symbols[i], whole.symbols[i]);
    size_t records = 0;
    for (const Symbol& s : cut.symbols) records += record_bytes_of(s);
    for (const ReferenceInfo& r : cut.references) records += record_bytes_of(r);
    EXPECT_LE(records, small.of(c.content.size()) + 4096);

    const ParseResult next = engine.parse_content("def f():\n    return 1\n", "python", "next.py");
    EXPECT_TRUE(next.errors.empty());
    EXPECT_EQ(next.symbols.size(), 1u);
  }
}

// Dense files beside ordinary ones: with the pass's bound on held records
// scaled down to a few files' worth (and small batches by bytes), the pass
// keeps within it (plus the file its collection waits for and the one just
// gathered) and stores exactly the rows of a pass with the default bounds.
TEST(RecordBounds, APassHoldsParsedRecordsWithinItsBoundAndStoresTheSameRows) {
  DefaultBoundsAfter restore;
  auto write_tree = [](IndexerFixture& fx) {
    for (int i = 0; i < 12; ++i) fx.write("dense/b" + std::to_string(i) + ".js", dense_javascript(1500 + 100 * i));
    zn::testing::write_chain(fx, 120);
  };
  IndexerFixture reference;
  write_tree(reference);
  pipeline_detail::take_records_held_peak_for_testing();
  reference.run(reference.indexer().full_index());
  const size_t default_peak = pipeline_detail::take_records_held_peak_for_testing();
  const std::vector<std::string> expected = zn::testing::index_rows(reference.db());

  size_t largest_bound = 0;
  {
    IndexerFixture probe;
    write_tree(probe);
    for (int i = 0; i < 12; ++i) {
      largest_bound = std::max(largest_bound,
                               record_bounds().of(std::filesystem::file_size(probe.path("dense/b" + std::to_string(i) + ".js"))));
    }
  }
  const pipeline_detail::RecordsHeldBounds small{size_t{1} << 20, size_t{256} << 10};
  ASSERT_GT(default_peak, small.held + 2 * largest_bound) << "the tree must need the bound";
  pipeline_detail::set_records_held_bounds_for_testing(small);
  IndexerFixture bounded;
  write_tree(bounded);
  bounded.run(bounded.indexer().full_index());
  const size_t peak = pipeline_detail::take_records_held_peak_for_testing();
  EXPECT_LE(peak, small.held + 2 * largest_bound);
  const std::vector<std::string> rows = zn::testing::index_rows(bounded.db());
  EXPECT_EQ(rows, expected) << zn::testing::index_rows_difference(rows, expected);
}

}  // namespace
}  // namespace zn
