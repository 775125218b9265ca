// Symbol embeddings with semantic search, and wiki chunks with chunk search.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string_view>

#include "kit/log.hpp"
#include "storage/repository_fixture.hpp"

namespace zn {
namespace {

using testing_support::RepositoryTest;

// Stores small vectors for symbols and wiki chunks and checks which rows a search returns, in what
// order, and what is refused. Symbol searches build an in-memory index per model label, and the
// tests follow its life: a search fills the map, while a store or a swap empties it. Chunk tests
// hang their rows on one wiki page made in SetUp. Most vectors have two or three leading numbers
// that matter, so the expected ranking can be worked out by hand; one test uses random vectors
// against a reference computed in the test.
class VectorStoreTest : public RepositoryTest {};

TEST_F(VectorStoreTest, OneVectorPerSymbolWhateverTheModel) {
  int64_t file = add_file("m.py");
  int64_t f = add_symbol(file, "f");
  int64_t cls = add_symbol(file, "C", "class", 3);
  // A variable gets no embedding, so of the four symbols stored here only three are reported as
  // missing one.
  add_symbol(file, "v", "variable", 5);
  int64_t test_file = add_file("tests/test_m.py");
  int64_t t = add_symbol(test_file, "t", "function");

  auto missing = repo->get_symbols_without_embedding("A");
  EXPECT_EQ(missing.size(), 3u);  // functions, methods, classes, interfaces; test files included
  // A limit of 0 means no rows, not no limit.
  EXPECT_TRUE(repo->get_symbols_without_embedding("A", 0).empty());

  repo->store_symbol_embedding(f, {1, 0, 0}, "A");
  repo->store_symbol_embedding(cls, {0, 1, 0}, "A");
  repo->store_symbol_embedding(t, {0, 0, 1}, "A");
  EXPECT_TRUE(repo->get_symbols_without_embedding("A").empty());
  // The query's cosine is about 0.995 with `f`, 0.0995 with `C` and 0 with `t`. This search also
  // leaves an index for "A" in the cache, which the checks below depend on.
  EXPECT_EQ(repo->search_symbols_by_embedding({1, 0.1, 0}, "A", 1).at(0).id(), f);

  // A model-B vector replaces the model-A one.
  repo->store_symbol_embedding(f, {5, 5}, "B");
  EXPECT_EQ(repo->db()._count("SELECT COUNT(*) FROM symbol_embeddings WHERE symbol_id = " + std::to_string(f)), 1);
  // With its only row now labelled "B", `f` counts as lacking an "A" vector again.
  auto again = repo->get_symbols_without_embedding("A");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id(), f);
  // The "A" index cached earlier still held `f`. Had the store under "B" not dropped it, `f` would
  // be found here.
  for (const Symbol& s : repo->search_symbols_by_embedding({1, 0, 0}, "A", 10)) EXPECT_NE(s.id(), f);

  // No symbol has this id, so the foreign key rejects the row.
  EXPECT_THROW(repo->store_symbol_embedding(4242, {1}, "A"), IntegrityError);
  // The loop above cached an index again, so zero here shows that a failed store empties the map
  // as well.
  EXPECT_EQ(repo->cached_vector_indexes_for_testing(), 0u);
  // Elements are kept as binary32, whose largest value is about 3.4e38. A larger number is refused
  // rather than stored as infinity.
  EXPECT_THROW(repo->store_symbol_embedding(f, {1e39}, "A"), std::overflow_error);
}

// Vectors of one label but of two lengths (a service that once answered
// another size) fail no search: the length most have is compared, the odd
// ones are left out, and a query of another length is refused by name.
TEST_F(VectorStoreTest, VectorsOfAnotherLengthAreLeftOutOfTheSearch) {
  const int64_t file = add_file("m.py");
  const int64_t f = add_symbol(file, "f");
  const int64_t g = add_symbol(file, "g", "function", 3);
  const int64_t odd = add_symbol(file, "odd", "function", 5);
  repo->store_symbol_embedding(f, {1, 0}, "A");
  repo->store_symbol_embedding(g, {0, 1}, "A");
  repo->store_symbol_embedding(odd, {1, 0, 0}, "A");
  // Two vectors have length 2 and one has length 3, so 2 is the length for this label.
  EXPECT_EQ(repo->symbol_embedding_dimension("A"), 2);
  EXPECT_EQ(repo->symbol_embedding_dimension("B"), std::nullopt);
  // The limit of 10 leaves room for all three symbols, so `odd` is missing because of its length
  // and not because of the limit.
  const std::vector<Symbol> found = repo->search_symbols_by_embedding({1, 0.1}, "A", 10);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id(), f);
  try {
    // This query has the length of the vector stored for `odd` and is still refused: the majority
    // length decides, not whether some stored vector would fit.
    repo->search_symbols_by_embedding({1, 0, 0}, "A", 10);
    ADD_FAILURE() << "a query of another length was compared";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "the query vector has 3 elements, the stored vectors of 'A' have 2");
  }
}

// The statements the shared connection runs, as SQLite traces them.
struct StatementTrace {
  // SQLite keeps the raw `this` pointer as the callback's context, so the object must stay in
  // place while tracing is on. A connection has one trace callback at a time, so a second trace on
  // it would replace the first.
  explicit StatementTrace(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(
        db_, SQLITE_TRACE_STMT,
        [](unsigned, void* self, void* stmt, void*) {
          // sqlite3_sql gives the statement text with its placeholders, not the bound values, so
          // count_with can look for table names but not for parameters. The text is copied because
          // SQLite frees it with the statement.
          static_cast<StatementTrace*>(self)->statements.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
          return 0;
        },
        this);
  }
  // An empty mask and a null callback end the tracing before the object goes away. The connection
  // must still be open here, which is why the tests keep a trace in an inner block.
  ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  // Counts statements that contain the text; a statement naming it twice counts once.
  size_t count_with(std::string_view part) const {
    return std::count_if(statements.begin(), statements.end(),
                         [&](const std::string& sql) { return sql.find(part) != std::string::npos; });
  }
  sqlite3* db_;
  std::vector<std::string> statements;
};

// The embedding pass reads its list as the index becomes ready, when the
// agent's first calls come: the thousands of rows are read on a connection of
// their own, not on the shared one the calls wait for. Inside a scope of the
// caller's own, the list is that scope's.
TEST_F(VectorStoreTest, TheSymbolsWithoutAVectorAreReadBesideTheSharedConnection) {
  const int64_t file = add_file("m.py");
  const int64_t kept = add_symbol(file, "kept");
  {
    StatementTrace trace(repo->db().connection());
    const std::vector<Symbol> symbols = repo->get_symbols_without_embedding("A");
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0].id(), kept);
    // The trace sees the shared connection alone. A correct list together with zero traced
    // statements means that the rows were read on another connection.
    EXPECT_EQ(trace.count_with("symbol_embeddings"), 0u);
  }
  {
    Transaction tx = repo->db().transaction();
    // This symbol is not committed yet, so a separate connection could not see it. The size of 2
    // below depends on reading through the connection that holds the transaction.
    add_symbol(file, "mine", "function", 9);
    StatementTrace trace(repo->db().connection());
    EXPECT_EQ(repo->get_symbols_without_embedding("A").size(), 2u);
    EXPECT_EQ(trace.count_with("symbol_embeddings"), 1u);
  }
}

TEST_F(VectorStoreTest, SearchCachesOneIndexPerModelUntilTheNextStore) {
  int64_t file = add_file("m.py");
  int64_t a = add_symbol(file, "a");
  int64_t b = add_symbol(file, "b", "function", 3);
  EXPECT_TRUE(repo->search_symbols_by_embedding({1, 0}, "A").empty());
  EXPECT_EQ(repo->cached_vector_indexes_for_testing(), 0u);  // no vectors: nothing cached

  repo->store_symbol_embedding(a, {1, 0}, "A");
  repo->store_symbol_embedding(b, {0, 1}, "B");
  EXPECT_EQ(repo->search_symbols_by_embedding({1, 0}, "A").size(), 1u);
  EXPECT_EQ(repo->search_symbols_by_embedding({1, 0}, "B").size(), 1u);
  // Both stores come before the searches, because a store in between would have emptied the map
  // and left one index instead of two.
  EXPECT_EQ(repo->cached_vector_indexes_for_testing(), 2u);

  // A symbol deleted after its model's index was cached is skipped.
  repo->delete_symbols_by_file(file);
  EXPECT_TRUE(repo->search_symbols_by_embedding({1, 0}, "A").empty());
  // Deleting symbols does not touch the map. The cached index still holds the old id, and the
  // search drops it when no symbol is found for it.
  EXPECT_EQ(repo->cached_vector_indexes_for_testing(), 2u);

  // Any store empties the whole map.
  int64_t c = add_symbol(file, "c");
  repo->store_symbol_embedding(c, {1, 1}, "C");
  EXPECT_EQ(repo->cached_vector_indexes_for_testing(), 0u);

  // A swap renumbers the symbols: the map is emptied too.
  repo->search_symbols_by_embedding({1, 1}, "C");
  // Checked first so that the zero after the swap means something.
  EXPECT_EQ(repo->cached_vector_indexes_for_testing(), 1u);
  auto staging = create_repository(dir / "staging.db");
  // The staging repository exists only to leave an index file on disk. It is closed so that this
  // test holds no connection to the file when the swap takes it by path.
  staging->close();
  repo->swap_index_from(dir / "staging.db");
  EXPECT_EQ(repo->cached_vector_indexes_for_testing(), 0u);
}

// Ranking against a brute-force double-precision reference.
TEST_F(VectorStoreTest, SearchRanksByCosineSimilarity) {
  // The seed is fixed so that runs repeat. The standard does not fix what normal_distribution
  // yields, so numbers may differ between libraries, but the reference is computed from the same
  // numbers.
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  int64_t file = add_file("m.py");
  std::vector<std::pair<int64_t, std::vector<double>>> stored;
  {
    // One transaction spans the 300 stores, which avoids a commit for each. The block ends it
    // before the search runs.
    auto tx = repo->db().transaction();
    for (int i = 0; i < 300; ++i) {
      int64_t id = add_symbol(file, "s" + std::to_string(i), "function", i + 1);
      std::vector<double> v(16);
      for (double& x : v) x = normal(rng);
      repo->store_symbol_embedding(id, v, "tfidf");
      // What the blob keeps: binary32 values.
      for (double& x : v) x = static_cast<double>(static_cast<float>(x));
      stored.emplace_back(id, v);
    }
  }
  std::vector<double> query(16);
  for (double& x : query) x = normal(rng);
  auto cosine = [&](const std::vector<double>& v) {
    double dot = 0, a = 0, b = 0;
    for (size_t j = 0; j < v.size(); ++j) {
      dot += v[j] * query[j];
      a += v[j] * v[j];
      b += query[j] * query[j];
    }
    return dot / std::sqrt(a * b);
  };
  // Sorted by falling cosine, so the first five entries are the expected ranks 0 to 4.
  std::sort(stored.begin(), stored.end(),
            [&](const auto& x, const auto& y) { return cosine(x.second) > cosine(y.second); });
  auto found = repo->search_symbols_by_embedding(query, "tfidf", 5);
  ASSERT_EQ(found.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(found[i].id(), stored[i].first) << "rank " << i;
    EXPECT_FALSE(found[i].body_digest());
  }
}

// ---- wiki chunks ----

kit::Json chunk(const std::string& content, std::vector<double> embedding) {
  // Sets content and embedding alone; tests add further fields themselves, so what is left out
  // shows the defaults.
  kit::Json c = kit::Json::object();
  c["content"] = content;
  c["embedding"] = embedding;
  return c;
}

// Chunks refer to a page row through a foreign key, so the fixture makes one page before each
// test.
class ChunkStoreTest : public RepositoryTest {
 protected:
  void SetUp() override {
    // The base must run first: it makes `repo`, which the next line uses.
    RepositoryTest::SetUp();
    page = repo->upsert_wiki_page("main", "overview", "Overview", {.rel_path = "overview.md"});
  }
  // The row id of the page, not its text id "overview". Chunks are stored under the row id, while
  // search hits report the text id.
  int64_t page = 0;
};

TEST_F(ChunkStoreTest, ReplacingChunksIsAtomic) {
  kit::Json full = chunk("Intro text", {1, 0});
  full["anchor"] = "intro";
  full["heading"] = "Intro";
  full["citations"] = kit::Json::array({{{"path", "caf\xc3\xa9.py"}, {"line", 3}}});
  // The fraction is cut off, not rounded: 12.9 is stored as 12.
  full["token_count"] = 12.9;
  full["ignored"] = true;
  EXPECT_EQ(repo->replace_wiki_chunks(page, "main", {full, chunk("Second", {0, 1})}, "tfidf"), 2);
  auto row = repo->db().fetchone(
      "SELECT anchor, heading, citations, token_count, model_name, length(embedding) FROM wiki_chunks ORDER BY id");
  EXPECT_EQ(as_text((*row)[0]), "intro");
  EXPECT_EQ(as_text((*row)[2]), R"([{"path": "caf\u00e9.py", "line": 3}])");
  EXPECT_EQ(as_int((*row)[3]), 12);
  EXPECT_EQ(as_text((*row)[4]), "tfidf");
  // Two elements of 4 bytes each.
  EXPECT_EQ(as_int((*row)[5]), 8);
  int64_t first_ids = repo->db()._count("SELECT MAX(id) FROM wiki_chunks");

  // A failing chunk (the third lacks content) leaves the previous chunks.
  kit::Json bad = kit::Json::object();
  bad["embedding"] = kit::Json::array({1, 1});
  EXPECT_THROW(repo->replace_wiki_chunks(page, "main", {chunk("a", {1, 1}), chunk("b", {1, 1}), bad}, "tfidf"),
               std::out_of_range);
  EXPECT_EQ(count("wiki_chunks"), 2);

  kit::Json defaults = chunk("Plain", {1, 1});
  kit::Json null_citations = chunk("Nulls", {1, 2});
  // A null is not the same as a missing field: it is stored as the text `null`, while a missing
  // one becomes `[]`.
  null_citations["citations"] = nullptr;
  repo->replace_wiki_chunks(page, "main", {defaults, null_citations}, "tfidf");
  // The lowest new id lies above the highest old one, so no old chunk id comes to name another
  // text.
  EXPECT_GT(repo->db()._count("SELECT MIN(id) FROM wiki_chunks"), first_ids);  // new, higher ids
  auto rows = repo->db().fetchall("SELECT anchor, heading, citations, token_count FROM wiki_chunks ORDER BY id");
  EXPECT_TRUE(is_null(rows[0][0]));
  EXPECT_TRUE(is_null(rows[0][1]));
  EXPECT_EQ(as_text(rows[0][2]), "[]");
  EXPECT_EQ(as_int(rows[0][3]), 0);
  EXPECT_EQ(as_text(rows[1][2]), "null");

  // An empty list is a valid replacement and removes the page's chunks.
  EXPECT_EQ(repo->replace_wiki_chunks(page, "main", {}, "tfidf"), 0);
  EXPECT_EQ(count("wiki_chunks"), 0);
  EXPECT_EQ(repo->replace_wiki_chunks(98765, "main", {}, "tfidf"), 0);  // no INSERT, no foreign-key check
  EXPECT_THROW(repo->replace_wiki_chunks(98765, "main", {chunk("x", {1})}, "tfidf"), IntegrityError);
}

TEST_F(ChunkStoreTest, SearchRanksChunksAndWarnsOnAnotherDimension) {
  {
    log::ScopedCapture capture;
    // With no chunks stored there is no dimension to disagree with, so the search is empty without
    // a warning.
    EXPECT_TRUE(repo->search_wiki_chunks(std::vector<double>(384, 1.0), "main").empty());
    EXPECT_TRUE(capture.messages(log::WARNING).empty());
    EXPECT_FALSE(repo->wiki_chunk_dimension("main"));
  }
  int64_t other = repo->upsert_wiki_page("main", "api", "API", {.rel_path = "api.md"});
  std::vector<double> base(384, 0.0);
  // Only the first two of the 384 elements vary, so the angles can be read as if in a plane.
  auto vec = [&](double x, double y) {
    auto v = base;
    v[0] = x;
    v[1] = y;
    return v;
  };
  kit::Json first = chunk("about x", vec(1, 0));
  first["heading"] = "X";
  first["citations"] = kit::Json::array({{{"path", "x.py"}}});
  repo->replace_wiki_chunks(page, "main", {first, chunk("about xy", vec(1, 1))}, "tfidf");
  repo->replace_wiki_chunks(other, "main", {chunk("about y", vec(0, 1)), chunk("against", vec(-1, 0))}, "tfidf");
  EXPECT_EQ(repo->wiki_chunk_dimension("main"), 384);

  auto hits = repo->search_wiki_chunks(vec(1, 0), "main", 20);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(kit::json_dumps(hits[0]), R"({"page_id": "overview", "title": "Overview", "rel_path": "overview.md", )"
                                      R"("heading": "X", "content": "about x", "citations": [{"path": "x.py"}], )"
                                      R"("similarity": 1.0})");
  // The cosine of (1, 0) and (1, 1) is 1/√2, reported to four decimals.
  EXPECT_EQ(hits[1]["similarity"], 0.7071);
  EXPECT_TRUE(hits[1]["heading"].is_null());
  EXPECT_EQ(hits[1]["citations"], kit::Json::array());
  // This chunk is at a right angle to the query, with similarity 0, and the next one points the
  // opposite way. No lower bound on similarity is applied; the limit alone cuts the list.
  EXPECT_EQ(hits[2]["page_id"], "api");
  EXPECT_EQ(hits[3]["similarity"], -1.0);
  EXPECT_EQ(repo->search_wiki_chunks(vec(1, 0), "main", 2).size(), 2u);
  EXPECT_TRUE(repo->search_wiki_chunks(base, "main").empty());  // a zero query matches nothing
  EXPECT_TRUE(repo->search_wiki_chunks(vec(1, 0), "other-branch").empty());

  log::ScopedCapture capture;
  EXPECT_TRUE(repo->search_wiki_chunks(std::vector<double>(256, 1.0), "main").empty());
  // Comparing the whole list also checks that the mismatch is warned about once for the search.
  EXPECT_EQ(capture.messages(log::WARNING),
            std::vector<std::string>{"wiki chunks for 'main' are 384-dim but the query embedding is 256-dim "
                                     "\xe2\x80\x94 the embedding backend changed since the wiki was built; searches "
                                     "return nothing until the wiki is rebuilt"});
  EXPECT_EQ(repo->wiki_chunk_dimension("main"), 384);

  // Deleting the page removes its chunks by cascade.
  EXPECT_TRUE(repo->delete_wiki_page("main", "overview"));
  // The two chunks left belong to the "api" page.
  EXPECT_EQ(repo->search_wiki_chunks(vec(1, 0), "main").size(), 2u);
}

TEST_F(ChunkStoreTest, DamagedBlobsFailTheRead) {
  repo->replace_wiki_chunks(page, "main", {chunk("a", {1, 0})}, "tfidf");
  // Fourteen hex digits make 7 bytes, which is one whole element and 3 bytes over.
  repo->db().execute("UPDATE wiki_chunks SET embedding = x'00000000000000'");
  try {
    repo->wiki_chunk_dimension("main");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Embedding data length 7 is not a multiple of 4 bytes");
  }
  // A damaged blob raises an error in the search as well, rather than passing for a page without
  // matches.
  EXPECT_THROW(repo->search_wiki_chunks({1, 0}, "main"), std::invalid_argument);
}

}  // namespace
}  // namespace zn
