// The file store, the component store and the symbol-to-path look-ups.
#include <gtest/gtest.h>

#include "storage/repository_fixture.hpp"

namespace zn {
namespace {

using testing_support::hash_of;
using testing_support::RepositoryTest;

// Exercises file rows, component rows and the path look-ups for symbols, each test on a new index
// created by the base fixture. Tests add rows with the fixture's builders or direct inserts, then
// check what the repository returns and, where that is not enough, read the tables themselves.
// Files point to components and symbols point to files by id, so parents must be inserted first,
// and deleting a file takes its dependent rows with it.
class FileStoreTest : public RepositoryTest {};

TEST_F(FileStoreTest, PathLookupsNormaliseButStayExact) {
  int64_t id = add_file("src/a.py");
  // Backslashes, a leading "./" and doubled slashes all reduce to the stored "src/a.py".
  for (const char* asked : {"src/a.py", "src\\a.py", "./src/a.py", "src//a.py"}) {
    auto f = repo->get_file_by_path(asked);
    ASSERT_TRUE(f) << asked;
    EXPECT_EQ(f->id(), id);
  }
  EXPECT_FALSE(repo->get_file_by_path("Src/A.py"));  // case-sensitive

  // A row stored in another form (a listed name holding a backslash) is
  // found when asked for in exactly that form.
  add_file("lib\\b.py");
  EXPECT_TRUE(repo->get_file_by_path("lib\\b.py"));
  // The fallback works one way: a slash is not turned into a backslash to find such a row.
  EXPECT_FALSE(repo->get_file_by_path("lib/b.py"));

  // Two spellings of one file give a single entry, keyed by the stored path rather than the one
  // asked for; the missing path is left out.
  auto found = repo->get_files_by_paths({"./src/a.py", "src\\a.py", "lib\\b.py", "missing.py"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found.count("src/a.py"));
  EXPECT_TRUE(found.count("lib\\b.py"));
  EXPECT_TRUE(repo->get_files_by_paths({}).empty());

  // Deleting by path takes the same two spellings, the given one first.
  repo->delete_file_by_path("lib\\b.py");
  EXPECT_FALSE(repo->get_file_by_path("lib\\b.py"));
  // No row has this exact spelling, so the normalised form is the one deleted.
  repo->delete_file_by_path("src\\a.py");
  EXPECT_FALSE(repo->get_file_by_path("src/a.py"));
}

TEST_F(FileStoreTest, InsertUpdateAndReadBack) {
  int64_t id = repo->insert_file(File(99, "src/b.py", "python", hash_of('c'), 12.5));
  auto f = repo->get_file_by_id(id);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path(), "src/b.py");  // the record's id is not written
  EXPECT_NE(id, 99);
  EXPECT_EQ(f->file_mtime(), 12.5);
  ASSERT_TRUE(f->indexed_at());
  std::string stored = as_text((*repo->db().fetchone("SELECT indexed_at FROM files WHERE id = ?", {id}))[0]);
  // Seconds alone take 19 characters; a point and six digits of microseconds make 26. An offset
  // such as "+00:00" would give another length.
  EXPECT_EQ(stored.size() == 19 || stored.size() == 26, true) << stored;  // local time, no offset
  EXPECT_EQ(stored[10], 'T');

  // Paths are unique, and the refused insert leaves the existing row's hash as it was.
  EXPECT_THROW(repo->insert_file(File(std::nullopt, "src/b.py", "python", hash_of('d'))), IntegrityError);
  EXPECT_EQ(repo->get_file_by_id(id)->content_hash(), hash_of('c'));
  // Component 777 does not exist, so the foreign key refuses the row.
  EXPECT_THROW(repo->insert_file(File(std::nullopt, "x.py", "python", hash_of('d'), std::nullopt, 777)),
               IntegrityError);

  DateTime when = DateTime::parse_iso("2024-05-06T07:08:09");
  // The row is found by id. The missing mtime is written as null, clearing the earlier 12.5, and
  // the given time replaces the stored one.
  repo->update_file(File(id, "elsewhere.py", "typescript", hash_of('e'), std::nullopt, std::nullopt, when));
  f = repo->get_file_by_id(id);
  EXPECT_EQ(f->path(), "src/b.py");  // never changed by an update
  EXPECT_EQ(f->language(), "typescript");
  EXPECT_FALSE(f->file_mtime());
  EXPECT_EQ(f->indexed_at(), when);
  repo->update_file(File(12345, "x.py", "python", hash_of('f')));  // no such row: nothing happens
  repo->update_file(File(std::nullopt, "x.py", "python", hash_of('f')));
  EXPECT_EQ(repo->get_file_count(), 1);
}

TEST_F(FileStoreTest, BatchLookupsGoInSlicesOf900) {
  // With the limit at 950, a query binding all 1801 values at once would fail. Slices of 900 pass:
  // 900 + 900 + 1, the last holding a single value.
  cap_host_parameters();
  std::vector<int64_t> ids;
  std::vector<std::string> paths;
  {
    // Ends with the block, before the look-ups; leaving it normally keeps the inserts, as the
    // counts below require.
    auto tx = repo->db().transaction();
    for (int i = 0; i < 1801; ++i) {
      std::string path = "pkg/m" + std::to_string(i) + ".py";
      ids.push_back(add_file(path));
      // The prefix makes the batch look-up normalise each path; results are still keyed without
      // it.
      paths.push_back("./" + path);
    }
  }
  ids.push_back(ids.front());  // a repeated id gives one entry
  auto by_id = repo->get_files_by_ids(ids);
  EXPECT_EQ(by_id.size(), 1801u);
  auto by_path = repo->get_files_by_paths(paths);
  EXPECT_EQ(by_path.size(), 1801u);
  EXPECT_TRUE(by_path.count("pkg/m1800.py"));
  EXPECT_TRUE(repo->get_files_by_ids({}).empty());
  EXPECT_EQ(repo->get_all_files().size(), 1801u);
  EXPECT_EQ(repo->get_file_content_hashes().size(), 1801u);
  std::vector<Symbol> symbols;
  // Stops before the repeated id at the end. These symbols exist only in memory, with ids 1 to
  // 1801, so their paths have to come from the file id each one carries.
  for (size_t i = 0; i < ids.size() - 1; ++i) {
    symbols.emplace_back(static_cast<int64_t>(i + 1), ids[i], "f", "function", "f" + std::to_string(i), 1, 1);
  }
  auto symbol_paths = repo->get_file_paths_batch(symbols);
  EXPECT_EQ(symbol_paths.size(), 1801u);
  EXPECT_EQ(symbol_paths.at(1801), "pkg/m1800.py");
}

TEST_F(FileStoreTest, DeletingAFileCascadesToEverythingOnIt) {
  int64_t a = add_file("a.py");
  int64_t b = add_file("b.py");
  int64_t fa = add_symbol(a, "fa");
  int64_t ga = add_symbol(a, "ga", "function", 4);
  int64_t fb = add_symbol(b, "fb");
  // Every edge has `fa` at one end, so deleting a.py removes all three, including the one that
  // starts in b.py.
  repo->insert_edges_batch(
      {Edge(std::nullopt, fa, ga, "call"), Edge(std::nullopt, fb, fa, "call"), Edge(std::nullopt, fa, fb, "import")});
  repo->store_symbol_embedding(fa, {1, 2}, "tfidf");
  repo->store_symbol_embedding(fb, {1, 2}, "tfidf");
  repo->insert_pending_references_batch({{a, fa, "zz", 3, "call"}, {b, fb, "yy", 3, "call"}});

  repo->delete_file(a);
  EXPECT_EQ(count("symbols"), 1);
  EXPECT_EQ(count("edges"), 0);
  // What is left in each table belongs to `fb` in b.py.
  EXPECT_EQ(count("symbol_embeddings"), 1);
  EXPECT_EQ(count("pending_references"), 1);
  repo->delete_file(a);  // missing: nothing happens
  EXPECT_EQ(repo->get_file_count(), 1);
}

TEST_F(FileStoreTest, ComponentsAndTheirCounts) {
  EXPECT_TRUE(repo->get_all_components().empty());
  int64_t web = repo->insert_component(Component(std::nullopt, "web", "presentation", "web/**"));
  int64_t core = repo->insert_component(Component(std::nullopt, "core", "domain", "core/**"));
  int64_t empty = repo->insert_component(Component(std::nullopt, "assets", "shared", "assets/**"));
  // The name alone must be unique; a different layer and pattern do not help.
  EXPECT_THROW(repo->insert_component(Component(std::nullopt, "core", "api", "x/**")), IntegrityError);
  EXPECT_EQ(repo->get_component_by_name("core")->path_pattern(), "core/**");

  int64_t core_file = add_file("core/model.py", "python", core);
  for (int i = 0; i < 3; ++i) add_symbol(core_file, "s" + std::to_string(i), "function", i + 1);
  int64_t web_test = add_file("web/tests/test_view.py", "python", web);
  add_symbol(web_test, "t");

  auto all = repo->get_all_components();
  ASSERT_EQ(all.size(), 3u);  // ordered by name
  // The last two values are the file count and the symbol count; a component without files is
  // still listed, with zeros.
  EXPECT_EQ(all[0], (ComponentInfo{empty, "assets", "shared", "assets/**", 0, 0}));
  EXPECT_EQ(all[1], (ComponentInfo{core, "core", "domain", "core/**", 1, 3}));
  EXPECT_EQ(all[2], (ComponentInfo{web, "web", "presentation", "web/**", 1, 1}));

  auto production = repo->get_all_components(/*exclude_test_files=*/true);
  ASSERT_EQ(production.size(), 3u);
  // Its one file is a test, so both counts drop to 0 but the component stays in the list.
  EXPECT_EQ(production[2], (ComponentInfo{web, "web", "presentation", "web/**", 0, 0}));
  EXPECT_EQ(production[1].symbol_count, 3);

  // Takes no test filter here, so the test file and its symbol are counted.
  EXPECT_EQ(repo->get_component_stats(web), (Counts{{"file_count", 1}, {"symbol_count", 1}}));
  EXPECT_EQ(repo->get_files_by_component(core).size(), 1u);
  EXPECT_TRUE(repo->get_files_by_component(std::nullopt).empty());

  auto file = repo->get_file_by_id(core_file);
  EXPECT_EQ(repo->get_component_for_file(*file)->name(), "core");
  // Neither file is stored: one has no component id, the other an id that matches no row, and both
  // give no component.
  EXPECT_FALSE(repo->get_component_for_file(File(std::nullopt, "x", "python", hash_of('x'))));
  EXPECT_FALSE(repo->get_component_for_file(File(std::nullopt, "x", "python", hash_of('x'), std::nullopt, 424242)));
}

TEST_F(FileStoreTest, FilePathsOfSymbols) {
  int64_t a = add_file("a.py");
  int64_t b = add_file("b.py");
  auto sa = repo->get_symbol_by_id(add_symbol(a, "x"));
  auto sa2 = repo->get_symbol_by_id(add_symbol(a, "y"));
  auto sb = repo->get_symbol_by_id(add_symbol(b, "z"));
  // Four symbols with one repeated give three entries, since the map is keyed by symbol id.
  auto paths = repo->get_file_paths_batch({*sa, *sa2, *sb, *sa});
  EXPECT_EQ(paths, (std::map<int64_t, std::string>{{*sa->id(), "a.py"}, {*sa2->id(), "a.py"}, {*sb->id(), "b.py"}}));
  EXPECT_TRUE(repo->get_file_paths_batch({}).empty());
  EXPECT_EQ(repo->get_file_path_for_symbol(*sb), "b.py");
  // Its file exists, but without an id of its own the symbol has no key in the result and is left
  // out.
  Symbol unsaved(std::nullopt, a, "n", "function", "n", 1, 1);
  EXPECT_TRUE(repo->get_file_paths_batch({unsaved}).empty());

  repo->delete_file(b);
  // `sb` is a copy read before the delete, so it still names file b, whose row is gone. The single
  // look-up gives nothing and the batch skips it, keeping `sa`.
  EXPECT_FALSE(repo->get_file_path_for_symbol(*sb));
  EXPECT_EQ(repo->get_file_paths_batch({*sb, *sa}).size(), 1u);
}

}  // namespace
}  // namespace zn
