// The packed edge work of a pass: every entry unpacks to exactly the record
// it was made from, whatever its texts, lines and ids, and it holds a few
// bytes per reference, not the plain record's hundred.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "workers/indexer/edge_work.hpp"
#include "workers/indexer/snapshot.hpp"

namespace zn {
namespace {

// Both ends of int64_t appear below as lines, symbol ids and file ids. Next to each other in one
// entry, as lines kMax then kMin, their difference does not fit in an int64_t.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The NUL goes in with push_back because a string built from a char pointer ends at its first NUL.
// with_nul("a", "b") is three bytes long, and with_nul("", "") is one NUL, which is not the empty
// text.
std::string with_nul(std::string_view a, std::string_view b) {
  std::string text(a);
  text.push_back('\0');
  text.append(b);
  return text;
}

// What an entry unpacks to, in the plain record's form.
EdgeCreationInfo unpacked(const PackedEdgeWork& work, size_t i) {
  UnpackedEdgeWork entry;
  work.unpack(i, entry);
  EdgeCreationInfo info;
  info.file_id = entry.file_id;
  for (const ReferenceView& ref : entry.references) {
    // Name and kind are copied into strings of their own, so the returned record does not lean on
    // entry or work.
    info.references.push_back({std::string(ref.name), ref.line, std::string(ref.kind)});
  }
  // unpack yields ids without names, so the name stays empty here; as_kept clears the expected
  // side to match.
  for (int64_t id : entry.source_ids) info.inserted_symbols.emplace_back("", id);
  info.rows_kept = work.rows_kept(i);
  info.kept_writes_seen = work.kept_writes_seen(i);
  return info;
}

// The record as packing keeps it: the stored symbols by id alone.
EdgeCreationInfo as_kept(EdgeCreationInfo info) {
  for (auto& entry : info.inserted_symbols) entry.first.clear();
  return info;
}

// EXPECT rather than ASSERT: one differing field does not hide the others.
void expect_same(const EdgeCreationInfo& got, const EdgeCreationInfo& expected) {
  EXPECT_EQ(got.file_id, expected.file_id);
  EXPECT_EQ(got.references, expected.references);
  EXPECT_EQ(got.inserted_symbols, expected.inserted_symbols);
  EXPECT_EQ(got.rows_kept, expected.rows_kept);
  EXPECT_EQ(got.kept_writes_seen, expected.kept_writes_seen);
}

TEST(PackedEdgeWork, EveryEntryUnpacksToTheRecordItWasMadeFrom) {
  struct Case {
    const char* what;
    EdgeCreationInfo info;
  };
  // Positions matter: the checks at the end of the test use entries 7 and 8, the two with
  // rows_kept true. A case added before them shifts those numbers.
  const std::vector<Case> cases = {
      {"nothing to bind", {7, {}, {}, false, 0}},
      {"ordinary", {1, {{"helper", 3, "call"}, {"os", 1, "import"}, {"helper", 9, "call"}}, {{"f", 10}, {"g", 11}}}},
      {"empty texts", {2, {{"", 0, ""}, {"", 5, "call"}, {"x", 5, ""}}, {{"", 4}}}},
      {"NUL bytes", {3, {{with_nul("a", "b"), 1, with_nul("", "k")}, {with_nul("a", ""), 2, "call"}}, {{"a", 1}}}},
      {"not ASCII", {4, {{"caf\xc3\xa9", 2, "call"}, {"\xff\xfe", 3, "type"}, {"\xe6\x97\xa5", 4, "\xc3\xa9"}}, {}}},
      {"kinds of any name",
       {5, {{"Base", 1, "extends"}, {"Iface", 1, "implements"}, {"M", 2, "a kind yet unknown"}}, {{"C", 40}}}},
      {"lines at the ends of the range",
       {6,
        {{"a", kMax, "call"},
         {"b", kMin, "call"},
         {"c", 0, "call"},
         {"d", -1, "call"},
         {"e", kMax, "call"},
         {"f", kMin + 1, "call"},
         {"g", 1, "call"}},
        {}}},
      {"ids in any order and size",
       {kMax, {{"a", 1, "call"}}, {{"a", kMax}, {"b", 0}, {"c", kMin}, {"d", 3}, {"e", 2}, {"f", -7}}, true, 3}},
      {"negative file id and the most kept writes", {kMin, {}, {{"z", 1}}, true, std::numeric_limits<uint64_t>::max()}},
  };
  PackedEdgeWork work;
  // All entries are added before the first is unpacked, so each is read back with its neighbours
  // in place.
  for (const Case& c : cases) work.add(c.info);
  ASSERT_EQ(work.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    expect_same(unpacked(work, i), as_kept(cases[i].info));
    std::vector<ReferenceInfo> references;
    std::vector<int64_t> ids;
    work.unpack_plain(i, references, ids);
    EXPECT_EQ(references, cases[i].info.references);
    // This has to stop the test, as the loop below indexes inserted_symbols by the length of ids.
    ASSERT_EQ(ids.size(), cases[i].info.inserted_symbols.size());
    for (size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(ids[k], cases[i].info.inserted_symbols[k].second);
    EXPECT_EQ(work.file_id(i), cases[i].info.file_id);
  }
  // file_ids(2) covers position 2 to the end: seven ids for these nine cases, the last two being
  // kMax and kMin.
  std::vector<int64_t> expected_ids;
  for (size_t i = 2; i < cases.size(); ++i) expected_ids.push_back(cases[i].info.file_id);
  EXPECT_EQ(work.file_ids(2), expected_ids);
  // Clearing the flag of entry 7 must leave that of entry 8 set.
  work.set_rows_kept(7, false);
  EXPECT_FALSE(work.rows_kept(7));
  EXPECT_TRUE(work.rows_kept(8));
}

TEST(PackedEdgeWork, ManyReferencesAndEntriesRoundTripAndStayCompact) {
  // 2,000 files of 300 references each over a vocabulary of 5,000 names:
  // each entry unpacks to its record, and the work holds a few bytes per
  // reference where the plain records held about a hundred.
  std::vector<std::string> vocabulary;
  // 100003 is prime and does not divide 7919, so the 5,000 names all differ; k = 13 gives 102947 %
  // 100003 = 2944.
  for (int k = 0; k < 5000; ++k) vocabulary.push_back("name_" + std::to_string(k * 7919 % 100003));
  const std::vector<std::string> kinds = {"call", "type", "import", "import_module", "extends", "implements"};
  std::vector<EdgeCreationInfo> infos;
  // A fixed seed gives the same records on every run. The product wraps modulo 2^64, and the shift
  // drops the low bits, which repeat soonest in such a generator.
  uint64_t seed = 1;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  int64_t symbol_id = 1;
  for (int64_t file = 1; file <= 2000; ++file) {
    EdgeCreationInfo info;
    info.file_id = file;
    int64_t line = 1;
    for (int k = 0; k < 300; ++k) {
      // Steps of 0 to 4 keep the lines from falling and let neighbouring references share one.
      line += static_cast<int64_t>(next() % 5);
      info.references.push_back({vocabulary[next() % vocabulary.size()], line, kinds[next() % kinds.size()]});
    }
    // Ids run on across files: 1 to 20 in the first, 21 to 40 in the second.
    for (int k = 0; k < 20; ++k) info.inserted_symbols.emplace_back("sym_" + std::to_string(k), symbol_id++);
    infos.push_back(std::move(info));
  }
  PackedEdgeWork work;
  for (const EdgeCreationInfo& info : infos) work.add(info);
  for (size_t i = 0; i < infos.size(); ++i) {
    // One bad entry is enough; without this, up to 2,000 entries could each print their
    // differences.
    if (::testing::Test::HasFailure()) break;
    expect_same(unpacked(work, i), as_kept(infos[i]));
  }
  // With 600,000 references, the limit of 8 allows just under 4,800,000 bytes.
  const double per_reference = static_cast<double>(work.bytes_held()) / (2000.0 * 300.0);
  EXPECT_LT(per_reference, 8.0) << work.bytes_held() << " bytes held";
}

TEST(PackedEdgeWork, DefinedNamesComeOnceInTheOrderOfAStringSet) {
  // std::string orders by unsigned bytes: "", "Alpha", "a", "a" NUL "z", "alpha", "zeta", then
  // 0x7f, 0x80 and 0xc3. The ten entries give nine names, as "alpha" occurs twice.
  const std::vector<SymbolIdMap> symbols = {
      {{"zeta", 1}, {"alpha", 2}, {"", 3}},
      {{"alpha", 4}, {"\xc3\xa9t\xc3\xa9", 5}, {with_nul("a", "z"), 6}},
      {},
      {{"Alpha", 7}, {"a", 8}, {"\x7f", 9}, {"\x80", 10}},
  };
  PackedEdgeWork work;
  EXPECT_FALSE(work.has_defined_names());
  std::set<std::string> expected;
  int64_t file = 1;
  for (const SymbolIdMap& map : symbols) {
    // References share the pool: a referenced name is not thereby defined.
    work.add({file++, {{"only_referenced", 1, "call"}, {"zeta", 2, "call"}}, map});
    for (const auto& entry : map) expected.insert(entry.first);
  }
  EXPECT_TRUE(work.has_defined_names());
  const std::vector<std::string_view> names = work.defined_names();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()),
            std::vector<std::string>(expected.begin(), expected.end()));
}

TEST(PackedEdgeWork, TextPoolKeepsEachTextOnceUnderOneNumber) {
  TextPool pool;
  std::vector<std::string> texts = {"",  "a",    with_nul("", ""),        with_nul("a", ""),
                                    "A", "\xff", std::string(100000, 'x')};
  for (int k = 0; k < 3000; ++k) texts.push_back("t" + std::to_string(k));
  std::vector<uint32_t> numbers;
  // Every text is interned before any is read back, so early numbers must still hold after
  // thousands of additions.
  for (const std::string& text : texts) numbers.push_back(pool.intern(text));
  for (size_t i = 0; i < texts.size(); ++i) {
    // The texts all differ, so numbers follow first use from 0: "" is 0, "a" is 1, and the first
    // "t" name is 7.
    EXPECT_EQ(numbers[i], i);
    EXPECT_EQ(pool.intern(texts[i]), numbers[i]);
    EXPECT_EQ(pool.text(numbers[i]), texts[i]);
  }
  // The loop interned every text a second time, so an equal size shows that repeats add nothing.
  EXPECT_EQ(pool.size(), texts.size());
}

}  // namespace
}  // namespace zn
