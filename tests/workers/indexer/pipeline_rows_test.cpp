// The streaming full pass, binding references in parallel against one
// snapshot of the index, stores exactly the rows of the reference pass that
// binds them file by file through the database's searches on one thread:
// files, symbols, edges (by qualified names, kind and resolution) and pending
// references. The tree exercises what changes a reference's target: names
// defined in more files than the ten candidates weighed, a name defined
// hundreds of times, test files, imports (absolute, relative, by name),
// languages whose symbols are searched but never targets, nested symbols,
// references to nothing and references to the symbol itself.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/log.hpp"
#include "runtime/pool.hpp"
#include "storage/database/database.hpp"
#include "support/index_rows.hpp"
#include "utils/git_fixture.hpp"
#include "utils/temp_dir.hpp"
#include "workers/indexer/pipeline_detail.hpp"
#include "workers/indexer/pipeline_fixture.hpp"
#include "workers/indexer/snapshot.hpp"
#include "workers/indexer/test_access.hpp"

namespace zn {
namespace {

using zn::testing::IndexerFixture;
using zn::testing::ScopedEnv;

const ::testing::Environment* const pipeline_rows_isolation =
    ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

void write_tree(IndexerFixture& fx) {
  fx.write("app/__init__.py", "");
  fx.write("app/util.py",
           "def helper(x):\n    return x\n\n"
           "def fact(n):\n    return 1 if n == 0 else n * fact(n - 1)\n");
  fx.write("app/models.py",
           "from .util import helper\n\n"
           "class Model:\n"
           "    def save(self):\n        return helper(self)\n\n"
           "    def run(self):\n        return self.save()\n\n"
           "    class Meta:\n        def run(self):\n            return run()\n");
  fx.write("app/views.py",
           "import app.models\nfrom app.models import Model\n\n"
           "def view():\n    m = Model()\n    m.save()\n    handle(m)\n    return nowhere_defined(m)\n\n"
           "def other():\n    return helper(view())\n");
  fx.write("tests/test_models.py",
           "from app.models import Model\n\n"
           "def helper(x):\n    return x\n\n"
           "def test_save():\n    assert Model().save() == helper(1)\n");
  fx.write("native/helper.c", "int helper(int x) { return x; }\nint run(void) { return helper(1); }\n");
  fx.write("docs/README.md", "# helper\n\nText.\n");
  fx.write("web/main.js",
           "function run() { return handle(1); }\n"
           "class Widget {\n  render() { return run(); }\n  run() { return this.render(); }\n}\n");
  fx.write("go/a/a.go",
           "package a\n\nfunc Run() int { return Helper() + handle() }\n\nfunc Helper() int { return Run() }\n");
  // Files large enough to be parsed ahead of their turn: the first defines
  // what a later small file of its package defines too, so the winner of the
  // name depends on the order the files are stored in, not parsed in.
  const std::string padding(300 * 1024 / 8, 'x');
  std::string go_padding;
  std::string python_padding;
  for (size_t i = 0; i < 8; ++i) {
    go_padding += "// " + padding + "\n";
    python_padding += "# " + padding + "\n";
  }
  fx.write("go/a/0_big.go", "package a\n\nfunc Run() int { return Helper() }\n\n" + go_padding);
  std::string tables = "# generated\n";
  for (int i = 0; i < 40; ++i) tables += fmt::format("def table_{0}():\n    return handle({0}) + run()\n\n", i);
  fx.write("many/zz_tables.py", tables + python_padding);
  // More files too large to parse many at once than may parse at a time:
  // the lane waits for one to finish before it starts the next.
  for (int i = 0; i < 9; ++i) {
    fx.write(fmt::format("heavy/h_{}.py", i),
             fmt::format("def heavy_{0}():\n    return handle({0}) + heavy_{1}()\n\n{2}", i, (i + 1) % 9,
                         i % 4 == 0 ? "def run():\n    return heavy_0()\n\n" : "") +
                 python_padding);
  }
  fx.write("go/b/b.go", "package b\n\nimport \"go/a\"\n\nfunc Use() int { return a.Run() + Helper() + Missing() }\n");
  // run() in twelve files, handle() in three hundred: more than the ten
  // candidates one reference weighs, and more than the search ranks itself.
  for (int i = 0; i < 12; ++i) {
    fx.write(fmt::format("many/run_{:02}.py", i), fmt::format("def run():\n    return handle({})\n", i));
  }
  // shared() in eleven files of equal rank: the tenth by id is the
  // shallowest of the ten weighed, the eleventh shallower still but cut.
  for (int i = 0; i < 9; ++i) fx.write(fmt::format("cut/b/c/s_{:02}.py", i), "def shared():\n    return 0\n");
  fx.write("cut/s_09.py", "def shared():\n    return 0\n");
  fx.write("z_shared.py", "def shared():\n    return 0\n");
  fx.write("caller.py", "def call_shared():\n    return shared()\n");
  for (int i = 0; i < 300; ++i) {
    std::string dir = i % 7 == 0 ? "tests/handlers" : "handlers/h" + std::to_string(i % 5);
    fx.write(fmt::format("{}/handler_{:03}.py", dir, i),
             fmt::format("def handle(x):\n    return run() + helper(x)\n\ndef only_{0}():\n    return only_{1}()\n", i,
                         (i + 1) % 300));
  }
}

std::vector<std::string> rows_of(IndexerFixture& fx, const std::string& sql) {
  std::vector<std::string> out;
  for (const auto& row : fx.db().fetchall(sql)) {
    std::string line;
    for (const auto& value : row.values()) line += as_text(value) + "|";
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct RowSet {
  std::vector<std::string> files, symbols, edges, pending;
  // Rows whose parent is missing (the joins above would hide them), and
  // whether the connection enforces foreign keys after the pass.
  std::vector<std::string> dangling;
  bool keys_enforced = false;
};

RowSet row_set(IndexerFixture& fx) {
  RowSet rows;
  rows.files = rows_of(fx, "SELECT path, language FROM files");
  rows.symbols = rows_of(fx,
                         "SELECT f.path, s.fqn, s.name, s.kind, s.start_line, s.end_line, s.is_export, "
                         "COALESCE(s.signature, '') FROM symbols s JOIN files f ON f.id = s.file_id");
  rows.edges = rows_of(fx,
                       "SELECT s.fqn, t.fqn, e.kind, e.resolution FROM edges e JOIN symbols s ON s.id = e.source_id "
                       "JOIN symbols t ON t.id = e.target_id");
  rows.pending = rows_of(fx,
                         "SELECT s.fqn, f.path, p.target_name, p.line, p.kind FROM pending_references p "
                         "JOIN symbols s ON s.id = p.source_symbol_id JOIN files f ON f.id = p.file_id");
  rows.dangling = rows_of(fx, "SELECT \"table\", rowid, parent FROM pragma_foreign_key_check");
  rows.keys_enforced = as_int((*fx.db().fetchone("PRAGMA foreign_keys"))[0]) == 1;
  return rows;
}

RowSet index_tree(const char* parsers, bool reference) {
  ScopedEnv env("NORVAK_PARSE_WORKERS", parsers);
  IndexerFixture fx;
  write_tree(fx);
  IndexerTestAccess::use_reference_edges(fx.indexer(), reference);
  fx.run(fx.indexer().full_index());
  return row_set(fx);
}

TEST(PipelineRows, SnapshotBindingStoresTheRowsOfTheReferencePass) {
  const RowSet reference = index_tree("1", true);
  ASSERT_GT(reference.files.size(), 300u);
  ASSERT_GT(reference.edges.size(), 600u);
  ASSERT_FALSE(reference.pending.empty());
  EXPECT_TRUE(reference.dangling.empty());
  EXPECT_TRUE(reference.keys_enforced);
  for (const char* parsers : {"1", "4"}) {
    SCOPED_TRACE(std::string("parsers: ") + parsers);
    const RowSet streamed = index_tree(parsers, false);
    EXPECT_EQ(streamed.files, reference.files);
    EXPECT_EQ(streamed.symbols, reference.symbols);
    EXPECT_EQ(streamed.edges, reference.edges);
    EXPECT_EQ(streamed.pending, reference.pending);
    EXPECT_EQ(streamed.dangling, reference.dangling);
    EXPECT_TRUE(streamed.keys_enforced);
  }
}

// A tree whose references bind differently when each file is bound as soon
// as it is stored, against the files stored before it, or when the ten
// candidates of a name depend on the order files were stored in:
//  - twin() between its two definitions in path order: alone when the
//    caller is stored, one of two in the whole tree;
//  - thing() imported from a file stored after the importer, and defined
//    in a third file too;
//  - shared() in eleven files of equal rank, the shallowest stored last in
//    path order: whether it is among the ten weighed must not depend on that.
// Enough filler files that the streaming pass binds against its snapshot.
void write_order_tree(IndexerFixture& fx) {
  fx.write("a/one.py", "def twin():\n    return 1\n");
  fx.write("m/caller.py", "def call_twin():\n    return twin()\n");
  fx.write("z/two.py", "def twin():\n    return 2\n");
  fx.write("b/app.py", "from c.lib import thing\n\ndef use_thing():\n    return thing()\n");
  fx.write("c/lib.py", "def thing():\n    return 3\n");
  fx.write("d/other.py", "def thing():\n    return 4\n");
  for (int i = 0; i < 10; ++i) fx.write(fmt::format("deep/x/y/s_{:02}.py", i), "def shared():\n    return 0\n");
  fx.write("shallow.py", "def shared():\n    return 0\n");
  fx.write("k/caller.py", "def call_shared():\n    return shared()\n");
  // A name only Python defines, called from JavaScript: never bound.
  fx.write("web/page.js", "function page() {\n  return twin();\n}\n");
  zn::testing::write_chain(fx, 80);
}

// The tree's files in path order.
std::vector<std::filesystem::path> tree_paths(IndexerFixture& fx) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fx.root())) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".py" || ext == ".js")) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The statements a connection starts, on any thread, between start() and
// stop() (SQLite's own trace hook, one per connection).
class StatementLog {
 public:
  explicit StatementLog(Database& db) : db_(db.connection()) {}
  ~StatementLog() { stop(); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  void start() { sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::on, this); }
  void stop() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  bool started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Statements seen whose text holds `needle`.
  int count(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(seen_.begin(), seen_.end(),
                                          [&](const std::string& sql) { return sql.find(needle) != std::string::npos; }));
  }

 private:
  static int on(unsigned, void* self, void* stmt, void*) {
    auto* log = static_cast<StatementLog*>(self);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    std::lock_guard lock(log->mutex_);
    log->started_ = true;
    log->seen_.emplace_back(sql ? sql : "");
    return 0;
  }

  sqlite3* db_;
  mutable std::mutex mutex_;
  bool started_ = false;            // guarded by mutex_
  std::vector<std::string> seen_;  // guarded by mutex_
};

// A whole-tree pass parses its first large files while discovery still
// runs, from git's tracked listing. It stores the rows of a pass over the
// same paths without that head start: a tracked large file that an ignore
// rule now drops may be parsed early but is never stored (nor noted), and
// an untracked large file, which only discovery's end names, is stored.
TEST(PipelineRows, LargeFilesParsedDuringDiscoveryStoreTheRowsOfAPassWithout) {
  const std::string padding = "# " + std::string(200 * 1024, 'x') + "\n";
  auto build = [&](IndexerFixture& fx) {
    write_tree(fx);
    fx.write("gen/a_ignored_big.py", "def ignored_big():\n    return handle(1)\n\n" + padding);
    zn::testing::git_in(fx.root(), {"init", "-q"});
    zn::testing::git_in(fx.root(), {"add", "-A"});
    zn::testing::git_in(fx.root(), {"commit", "-qm", "tree"});
    fx.write(".gitignore", "gen/\n");
    fx.write("late/untracked_big.py", "def untracked_big():\n    return run()\n\n" + padding);
  };
  RowSet reference;
  {
    IndexerFixture fx;
    build(fx);
    fx.run(fx.indexer().full_index(IndexerTestAccess::_discover_files(fx.indexer())));
    reference = row_set(fx);
  }
  ASSERT_EQ(std::count(reference.files.begin(), reference.files.end(), "late/untracked_big.py|python|"), 1);
  ASSERT_EQ(std::count(reference.files.begin(), reference.files.end(), "gen/a_ignored_big.py|python|"), 0);

  // Which parses the pass takes from the head start depends on timing;
  // every pass stores the same rows, and one takes some.
  int taken = 0;
  for (int attempt = 0; attempt < 3 && taken == 0; ++attempt) {
    SCOPED_TRACE(attempt);
    IndexerFixture fx;
    build(fx);
    log::ScopedCapture capture(log::DEBUG);
    fx.run(fx.indexer().full_index());
    RowSet rows = row_set(fx);
    EXPECT_EQ(rows.files, reference.files);
    EXPECT_EQ(rows.symbols, reference.symbols);
    EXPECT_EQ(rows.edges, reference.edges);
    EXPECT_EQ(rows.pending, reference.pending);
    EXPECT_TRUE(rows.dangling.empty());
    EXPECT_TRUE(fx.error_lines().empty()) << ::testing::PrintToString(fx.error_lines());
    const std::vector<std::string> lines = capture.messages();
    const auto said = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("large files parsed during discovery were taken") != std::string::npos;
    });
    ASSERT_NE(said, lines.end()) << ::testing::PrintToString(lines);
    int chosen = 0;
    ASSERT_EQ(std::sscanf(said->c_str(), "%d of %d", &taken, &chosen), 2) << *said;
    // go/a/0_big.go, many/zz_tables.py, the nine heavy files and the
    // ignored one, which no one takes.
    EXPECT_EQ(chosen, 12);
    EXPECT_LT(taken, chosen);
  }
  EXPECT_GT(taken, 0);
}

TEST(PipelineRows, EveryModeAndFileOrderStoresTheSameGraph) {
  enum class Mode { streamed, streamed_by_file, sequential, delta_sequential, delta_streamed };
  struct Case {
    const char* name;
    Mode mode;
    bool reversed;
  } cases[] = {
      {"streamed", Mode::streamed, false},
      {"streamed, reversed", Mode::streamed, true},
      {"streamed, bound file by file", Mode::streamed_by_file, false},
      {"sequential", Mode::sequential, false},
      {"sequential, reversed", Mode::sequential, true},
      {"delta, sequential variant", Mode::delta_sequential, false},
      {"delta, streamed variant", Mode::delta_streamed, false},
  };
  std::optional<RowSet> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv threshold("NORVAK_DELTA_STREAMING_THRESHOLD", c.mode == Mode::delta_sequential ? "1000" : "1");
    IndexerFixture fx;
    write_order_tree(fx);
    std::vector<std::filesystem::path> paths = tree_paths(fx);
    if (c.reversed) std::reverse(paths.begin(), paths.end());
    IndexerTestAccess::use_reference_edges(fx.indexer(), c.mode == Mode::streamed_by_file);
    if (c.mode == Mode::delta_sequential || c.mode == Mode::delta_streamed) {
      fx.run(fx.indexer().delta_index());
    } else {
      fx.run(fx.indexer().full_index(paths, c.mode != Mode::sequential));
    }
    RowSet rows = row_set(fx);
    if (!first) {
      // The graph itself: each reference bound against the whole tree.
      auto has = [&](const std::string& row) {
        return std::find(rows.edges.begin(), rows.edges.end(), row) != rows.edges.end();
      };
      EXPECT_TRUE(has("m.caller.call_twin|a.one.twin|call|ambiguous|")) << ::testing::PrintToString(rows.edges);
      EXPECT_TRUE(has("b.app.use_thing|c.lib.thing|call|import|"));
      EXPECT_TRUE(has("k.caller.call_shared|shallow.shared|call|ambiguous|"));
      EXPECT_NE(std::find(rows.pending.begin(), rows.pending.end(), "web.page.page|web/page.js|twin|2|call ()|"),
                rows.pending.end())
          << ::testing::PrintToString(rows.pending);
      ASSERT_GT(rows.edges.size(), 80u);
      first = std::move(rows);
      continue;
    }
    EXPECT_EQ(rows.files, first->files);
    EXPECT_EQ(rows.symbols, first->symbols);
    EXPECT_EQ(rows.edges, first->edges);
    EXPECT_EQ(rows.pending, first->pending);
  }
}

// Each file's qualified names in the order of their row ids: within a file
// that order breaks ties between a name's candidates.
std::vector<std::string> symbol_order(IndexerFixture& fx) {
  std::map<std::string, std::string> by_path;
  for (const auto& row :
       fx.db().fetchall("SELECT f.path, s.fqn FROM symbols s JOIN files f ON f.id = s.file_id ORDER BY s.id")) {
    by_path[as_text(row[0])] += as_text(row[1]) + ",";
  }
  std::vector<std::string> out;
  for (const auto& [path, names] : by_path) out.push_back(path + ":" + names);
  return out;
}

std::string handler_path(int i) {
  const std::string dir = i % 7 == 0 ? "tests/handlers" : "handlers/h" + std::to_string(i % 5);
  return fmt::format("{}/handler_{:03}.py", dir, i);
}

// write_tree's handler i with `before` ahead of its two functions, `after`
// behind them, and `second` as the second one's name.
std::string handler_text(int i, const std::string& before, const std::string& second, const std::string& after) {
  return before +
         fmt::format("def handle(x):\n    return run() + helper(x)\n\ndef {}():\n    return only_{}()\n", second,
                     (i + 1) % 300) +
         after;
}

// The rows after each of three rounds of changes to write_tree: a streamed
// delta over eighty handlers and a few other files (bound against the
// snapshot), a sequential delta over four files, and one file indexed on
// its own. A change appends a symbol, puts one ahead of the rest, renames
// one in the middle, changes a body only, empties a file, renames a name
// others call, or touches a file that lost names to another.
std::vector<RowSet> rewrite_rounds(bool keep_rows, std::vector<std::vector<std::string>>& orders,
                                   std::vector<int64_t>& kept_ids) {
  IndexerFixture fx;
  write_tree(fx);
  IndexerTestAccess::keep_rows_on_rewrite(fx.indexer(), keep_rows);
  fx.run(fx.indexer().full_index());
  auto id_of = [&fx](const std::string& fqn) {
    auto row = fx.db().fetchone("SELECT id FROM symbols WHERE fqn = ?", {fqn});
    return row ? as_int((*row)[0]) : int64_t{0};
  };
  const int64_t models_save = id_of("app.models.Model.save");
  std::vector<RowSet> rounds;
  auto record = [&] {
    rounds.push_back(row_set(fx));
    orders.push_back(symbol_order(fx));
  };

  {
    ScopedEnv threshold("NORVAK_DELTA_STREAMING_THRESHOLD", "1");
    for (int i = 0; i < 80; ++i) {
      const std::string only = fmt::format("only_{}", i);
      switch (i % 4) {
        case 0:
          fx.write(
              handler_path(i),
              handler_text(i, "", only,
                           fmt::format("\ndef extra_{0}():\n    return handle({0}) + only_{1}()\n", i, (i + 1) % 300)));
          break;
        case 1:  // no longer calls helper() (whose file stays); calls what the next one renames
          fx.write(handler_path(i), fmt::format("def handle(x):\n    return run() + 1\n\ndef {}():\n    "
                                                "return only_{}() + 1\n",
                                                only, (i + 1) % 300));
          break;
        case 2:
          fx.write(handler_path(i), handler_text(i, "", fmt::format("renamed_{}", i), ""));
          break;
        default:
          fx.write(handler_path(i), handler_text(i, fmt::format("def first_{}():\n    return run()\n\n", i), only, ""));
      }
    }
    fx.write("app/models.py",
             "from .util import helper\n\n"
             "class Model:\n"
             "    def save(self):\n        return helper(self)\n\n"
             "    def load(self):\n        return fact(self)\n\n"
             "    def run(self):\n        return self.save()\n\n"
             "    class Meta:\n        def run(self):\n            return run()\n");
    fx.write("tests/test_models.py",
             "from app.models import Model\n\n"
             "def helper2(x):\n    return x\n\n"
             "def test_save():\n    assert Model().save() == helper(1)\n");
    fx.write("many/run_03.py", "X = 1\n");
    fx.write("go/a/a.go",
             "package a\n\nfunc Run() int { return Helper() + handle() }\n\nfunc Helper() int { return Run() }\n\n"
             "func Extra() int { return Run() }\n");
    fx.write("web/main.js",
             "function run() { return handle(1); }\n"
             "class Widget {\n  render() { return run(); }\n  run() { return this.render(); }\n"
             "  paint() { return run(); }\n}\n");
    fx.run(fx.indexer().delta_index());
    record();
  }
  {
    ScopedEnv threshold("NORVAK_DELTA_STREAMING_THRESHOLD", "1000");
    fx.write(handler_path(1), handler_text(1, "", "only_1", ""));
    fx.write(handler_path(0),
             handler_text(0, "", "only_0", "\ndef extra_0():\n    return 0\n\ndef more_0():\n    return extra_0()\n"));
    fx.write("app/views.py",
             "import app.models\nfrom app.models import Model\n\n"
             "def view():\n    m = Model()\n    m.load()\n    handle(m)\n    return fact(m)\n\n"
             "def other():\n    return helper(view())\n");
    fx.write("many/run_03.py", "def run():\n    return handle(3)\n");
    // Stored before the file its kept rows call into, which renames what
    // they call.
    fx.write("app/models.py",
             "from .util import helper\n\n"
             "class Model:\n"
             "    def save(self):\n        return helper(self)\n\n"
             "    def load(self):\n        return fact(self) + 1\n\n"
             "    def run(self):\n        return self.save()\n\n"
             "    class Meta:\n        def run(self):\n            return run()\n");
    fx.write("app/util.py",
             "def helper(x):\n    return fact2(x) + 1\n\n"
             "def fact2(n):\n    return 1 if n == 0 else n * fact2(n - 1)\n");
    fx.run(fx.indexer().delta_index());
    record();
  }
  // A vector of the row about to change: it describes the old text. One of
  // a row whose text stays: it still describes it, where the row is kept.
  fx.repository().store_symbol_embedding(id_of("app.models.Model.save"), {1.0, 0.0}, "m");
  fx.repository().store_symbol_embedding(id_of("app.models.Model.run"), {0.0, 1.0}, "m");
  const int64_t model_run = id_of("app.models.Model.run");
  EXPECT_TRUE(fx.repository().load_symbol_vector_index("m"));
  EXPECT_EQ(fx.repository().cached_vector_indexes_for_testing(), 1u);
  fx.write("app/models.py",
           "from .util import helper\n\n"
           "class Model:\n"
           "    def save(self):\n        return helper(self) + 1\n\n"
           "    def load(self):\n        return fact(self)\n\n"
           "    def run(self):\n        return self.save()\n\n"
           "    class Meta:\n        def walk(self):\n            return run()\n");
  EXPECT_TRUE(fx.index("app/models.py"));
  record();
  kept_ids = {models_save, id_of("app.models.Model.save")};
  const auto vectors = fx.db().fetchall("SELECT symbol_id FROM symbol_embeddings");
  EXPECT_EQ(vectors.size(), keep_rows ? 1u : 0u);
  if (keep_rows && vectors.size() == 1) {
    EXPECT_EQ(as_int(vectors[0][0]), model_run);
  }
  // A kept row's id would still find its old vector in a cached index.
  if (keep_rows) {
    EXPECT_EQ(fx.repository().cached_vector_indexes_for_testing(), 0u);
  }
  return rounds;
}

TEST(PipelineRows, AReplacedFileKeepingItsRowsStoresTheRowsOfOneWrittenAnew) {
  std::vector<std::vector<std::string>> fresh_orders;
  std::vector<std::vector<std::string>> kept_orders;
  std::vector<int64_t> fresh_ids;
  std::vector<int64_t> kept_ids;
  const std::vector<RowSet> fresh = rewrite_rounds(false, fresh_orders, fresh_ids);
  const std::vector<RowSet> kept = rewrite_rounds(true, kept_orders, kept_ids);
  // The rows were rewritten in place with one, written anew with the other.
  EXPECT_NE(fresh_ids[0], fresh_ids[1]);
  EXPECT_EQ(kept_ids[0], kept_ids[1]);
  ASSERT_EQ(fresh.size(), 3u);
  ASSERT_EQ(kept.size(), 3u);
  for (size_t round = 0; round < fresh.size(); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round + 1));
    EXPECT_EQ(kept[round].files, fresh[round].files);
    EXPECT_EQ(kept[round].symbols, fresh[round].symbols)
        << zn::testing::index_rows_difference(kept[round].symbols, fresh[round].symbols);
    EXPECT_EQ(kept[round].edges, fresh[round].edges)
        << zn::testing::index_rows_difference(kept[round].edges, fresh[round].edges);
    EXPECT_EQ(kept[round].pending, fresh[round].pending)
        << zn::testing::index_rows_difference(kept[round].pending, fresh[round].pending);
    EXPECT_EQ(kept_orders[round], fresh_orders[round]);
    EXPECT_TRUE(kept[round].dangling.empty());
  }
  // The changes reached the graph: a dropped call, a call to a renamed
  // function (pending now), a renamed method.
  auto any_starts = [](const std::vector<std::string>& rows, const std::string& prefix) {
    return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(any_starts(fresh[0].edges, "handlers.h1.handler_001.handle|"));
  EXPECT_FALSE(any_starts(kept[0].edges, "handlers.h1.handler_001.handle|app.util.helper|"));
  EXPECT_TRUE(any_starts(kept[0].pending, "handlers.h1.handler_001.only_1|handlers/h1/handler_001.py|only_2|"))
      << ::testing::PrintToString(kept[0].pending);
  EXPECT_TRUE(any_starts(kept[2].symbols, "app/models.py|app.models.Model.Meta.walk|"));
}

// The edge phase of a delta whose edges table is empty when it starts (its
// only edge ran into a file the delta rewrote) builds the edge indexes after
// its rows; the file that kept rows still sheds the pending references the
// rewrite saved for it.
TEST(PipelineRows, KeptRowsOfADeltaStartingOnNoEdges) {
  auto rows_after = [](bool keep_rows) {
    ScopedEnv threshold("NORVAK_DELTA_STREAMING_THRESHOLD", "1");
    IndexerFixture fx;
    IndexerTestAccess::keep_rows_on_rewrite(fx.indexer(), keep_rows);
    auto write_all = [&fx](const std::string& body) {
      fx.write("a/g.py", "def caller():\n    return target()" + body + "\n");
      fx.write("b/f.py", "def " + std::string(body.empty() ? "target" : "target2") + "():\n    return 0\n");
      for (int i = 0; i < 70; ++i)
        fx.write(fmt::format("c/lone_{}.py", i), fmt::format("def lone_{}():\n    return 0{}\n", i, body));
    };
    write_all("");
    fx.run(fx.indexer().full_index());
    EXPECT_EQ(fx.count("edges"), 1);
    write_all(" + 1");
    log::ScopedCapture capture(log::INFO);
    fx.run(fx.indexer().delta_index());
    EXPECT_TRUE(zn::testing::any_contains(capture.messages(), "edge indexes"));
    return row_set(fx);
  };
  const RowSet fresh = rows_after(false);
  const RowSet kept = rows_after(true);
  EXPECT_EQ(kept.symbols, fresh.symbols);
  EXPECT_EQ(kept.edges, fresh.edges);
  EXPECT_EQ(kept.pending, fresh.pending);
  EXPECT_EQ(kept.pending, std::vector<std::string>{"a.g.caller|a/g.py|target|2|call ()|"});
}

TEST(PipelineRows, ASnapshotReadAsideCountsOnlyWhileNoRowChanged) {
  IndexerFixture fx;
  fx.write("app/util.py", "def helper(x):\n    return x\n");
  fx.write("app/views.py", "from app.util import helper\n\ndef view():\n    return helper(1)\n");
  fx.run(fx.indexer().full_index());
  Database& db = fx.db();
  auto modules = IndexerTestAccess::_module_index(fx.indexer());
  auto read = [&] {
    auto aside = indexer_snapshot::read_aside(db, modules);
    EXPECT_NE(aside, nullptr);
    return aside;
  };

  // An index built meanwhile changes the schema, not the rows: the
  // snapshot holds and is marked as of now.
  auto aside = read();
  db.execute("CREATE INDEX probe_symbols_kind_name ON symbols(kind, name)");
  auto snapshot = indexer_snapshot::take_aside(*aside, db);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->mark, db.change_mark());
  const size_t python = static_cast<size_t>(language_family("python") - LANGUAGE_FAMILIES.data());
  ASSERT_NE(snapshot->candidates(python, "helper"), nullptr);
  EXPECT_EQ(snapshot->candidates(python, "helper")->size(), 1u);

  // A row written through the writer's connection, or committed by another
  // connection, spoils it.
  aside = read();
  db.execute("UPDATE files SET file_mtime = 1 WHERE path = 'app/util.py'");
  EXPECT_EQ(indexer_snapshot::take_aside(*aside, db), nullptr);
  aside = read();
  {
    Database other(db.db_path());
    other.connect();
    other.execute("UPDATE files SET file_mtime = 2 WHERE path = 'app/util.py'");
    other.close();
  }
  EXPECT_EQ(indexer_snapshot::take_aside(*aside, db), nullptr);
}

// The binding that runs ahead of the edge phase's writer gives each entry
// what binding it alone gives, however far behind the taker falls, stops
// when dropped with binders waiting for the taker, and says which entry it
// goes on with.
TEST(PipelineRows, BindingAheadStaysWithinItsReachAndStopsWhenDropped) {
  IndexerFixture fx;
  fx.write("app/util.py", "def helper(x):\n    return x\n");
  fx.write("app/views.py", "from app.util import helper\n\ndef view():\n    return helper(1) + missing(2)\n");
  fx.run(fx.indexer().full_index());
  Database& db = fx.db();
  Transaction tx = db.transaction();
  std::shared_ptr<const indexer_snapshot::EdgeSnapshot> snapshot =
      indexer_snapshot::EdgeSnapshot::read(db, IndexerTestAccess::_module_index(fx.indexer()));
  tx.commit();
  const auto views = db.fetchone("SELECT id FROM files WHERE path = 'app/views.py'");
  ASSERT_TRUE(views);
  EdgeCreationInfo info;
  info.file_id = as_int((*views)[0]);
  info.references = {{"helper", 4, "call"}, {"missing", 4, "call"}};
  auto packed = [&] {
    PackedEdgeWork work;
    for (int k = 0; k < 50; ++k) work.add(info);
    return work;
  };
  const PackedEdgeWork infos = packed();
  const indexer_snapshot::FileEdges alone = snapshot->bind(info, true);
  ASSERT_EQ(alone.edges.size(), 1u);
  ASSERT_EQ(alone.pending.size(), 1u);

  for (size_t ahead : {size_t{1}, size_t{3}, size_t{100}}) {
    SCOPED_TRACE(ahead);
    indexer_snapshot::BindAhead binding(snapshot, infos, 5, 40, ahead);
    for (size_t k = 0; k < 40; ++k) {
      ASSERT_TRUE(binding.continues(*snapshot, infos, 5 + k));
      EXPECT_FALSE(binding.continues(*snapshot, infos, 6 + k));
      const indexer_snapshot::FileEdges bound = binding.take_next();
      EXPECT_FALSE(bound.dropped);
      EXPECT_EQ(bound.edges, alone.edges);
      EXPECT_EQ(bound.pending, alone.pending);
    }
    // Everything taken: nothing to go on with.
    EXPECT_FALSE(binding.continues(*snapshot, infos, 45));
  }
  // Other entries, or another snapshot, are not the ones it binds.
  const PackedEdgeWork others = packed();
  auto other_snapshot = std::make_shared<indexer_snapshot::EdgeSnapshot>(*snapshot);
  indexer_snapshot::BindAhead binding(snapshot, infos, 0, 50, 2);
  EXPECT_TRUE(binding.continues(*snapshot, infos, 0));
  EXPECT_FALSE(binding.continues(*snapshot, others, 0));
  EXPECT_FALSE(binding.continues(*other_snapshot, infos, 0));
  // Dropped after three entries, with the binders held at the edge of their
  // reach: the destructor returns.
  for (int k = 0; k < 3; ++k) binding.take_next();

  // A read aside with entries starts binding them against what it read.
  auto aside = indexer_snapshot::read_aside(db, IndexerTestAccess::_module_index(fx.indexer()), &infos, 4);
  ASSERT_NE(aside, nullptr);
  auto taken = indexer_snapshot::take_aside(*aside, db);
  ASSERT_NE(taken, nullptr);
  ASSERT_NE(aside->binding, nullptr);
  ASSERT_TRUE(aside->binding->continues(*taken, infos, 0));
  EXPECT_EQ(aside->binding->take_next().edges, alone.edges);
  // One left untaken, with its binding under way, ends with the read.
  auto untaken = indexer_snapshot::read_aside(db, IndexerTestAccess::_module_index(fx.indexer()), &infos, 4);
  untaken.reset();
}

// A pass whose edge phase bound every file against one snapshot of the
// index, with nothing else written since, has its files' pending rows as
// binding them against the index as it stands gives: its pending phase
// leaves them alone (a first pass reads none), and still binds the rows of
// files it did not bind, or all of them once something else wrote. Each
// end has the rows of a clean pass of the same tree bound file by file
// through the database's searches, whose pending phase retries every row.
TEST(PipelineRows, PendingReferencesBoundAgainstTheWholeIndexAreLeftAsTheyAre) {
  enum class Step { first_pass, write_before_pending, streamed_delta };
  struct Case {
    const char* name;
    Step step;
    bool reads_pending;  // the pending phase reads stored pending references
    const char* edge;    // an edge that phase binds
  } cases[] = {
      {"first pass", Step::first_pass, false, nullptr},
      {"a definition written between the edge and pending phases", Step::write_before_pending, true,
       "handlers.h1.handler_006.only_6|extra.only.only_7|call|unique|"},
      {"a streamed delta defining a name an unchanged file calls", Step::streamed_delta, true,
       "handlers.h1.handler_006.only_6|handlers.h0.handler_010.only_7|call|unique|"},
  };
  // handler_006 calls only_7(), defined by a test file alone: pending.
  auto rewrite_handlers = [](IndexerFixture& fx) {
    for (int i = 8; i < 78; ++i) {
      fx.write(handler_path(i), handler_text(i, "", fmt::format("only_{}", i),
                                             i == 10 ? "\ndef only_7():\n    return 7\n" : "\n# changed\n"));
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexerFixture fx;
    write_tree(fx);
    if (c.step == Step::streamed_delta) fx.run(fx.indexer().full_index());
    StatementLog log(fx.db());
    fx.indexer().set_progress_callback([&](IndexStats& stats) -> rt::Awaitable<void> {
      // The writer is idle while the listener runs.
      if (stats.finalize_phase == "pending_refs" && !log.started()) {
        if (c.step == Step::write_before_pending) {
          const int64_t file = fx.repository().insert_file(File(std::nullopt, "extra/only.py", "python",
                                                                std::string(64, 'e'), 1.0));
          fx.repository().insert_symbol(Symbol(std::nullopt, file, "only_7", "function", "extra.only.only_7", 1, 2));
        }
        log.start();
      }
      co_return;
    });
    if (c.step == Step::streamed_delta) {
      ScopedEnv threshold("NORVAK_DELTA_STREAMING_THRESHOLD", "1");
      rewrite_handlers(fx);
      fx.run(fx.indexer().delta_index());
    } else {
      fx.run(fx.indexer().full_index());
    }
    log.stop();
    ASSERT_TRUE(log.started());
    EXPECT_EQ(log.count("FROM pending_references") > 0, c.reads_pending);
    const RowSet rows = row_set(fx);
    if (c.edge != nullptr) {
      EXPECT_NE(std::find(rows.edges.begin(), rows.edges.end(), c.edge), rows.edges.end())
          << ::testing::PrintToString(rows.edges);
    }

    EXPECT_TRUE(rows.dangling.empty());
    if (c.step == Step::write_before_pending) continue;  // no tree of files gives that index

    IndexerFixture clean;
    write_tree(clean);
    if (c.step == Step::streamed_delta) rewrite_handlers(clean);
    IndexerTestAccess::use_reference_edges(clean.indexer(), true);
    clean.run(clean.indexer().full_index());
    const RowSet expected = row_set(clean);
    EXPECT_EQ(rows.files, expected.files);
    EXPECT_EQ(rows.symbols, expected.symbols) << zn::testing::index_rows_difference(rows.symbols, expected.symbols);
    EXPECT_EQ(rows.edges, expected.edges) << zn::testing::index_rows_difference(rows.edges, expected.edges);
    EXPECT_EQ(rows.pending, expected.pending) << zn::testing::index_rows_difference(rows.pending, expected.pending);
  }
}

// Deferred indexes are built in small runs sorted by SQLite's helper
// threads; the connection's own settings come back afterwards, whatever
// they were (a cache in KiB or in pages, one already small).
TEST(PipelineRows, IndexBuildsSortInSmallRunsAndPutTheSettingsBack) {
  struct Case {
    const char* cache;  // the connection's setting before
    int64_t during;     // PRAGMA cache_size within the scope
  } cases[] = {
      {"-65536", -pipeline_detail::kIndexBuildCacheKiB},
      {"4096", -pipeline_detail::kIndexBuildCacheKiB},  // pages of 16 KiB: 64 MiB
      {"-2048", -2048},                                  // smaller already: left
  };
  const int64_t threads = std::min<int64_t>(pipeline_detail::kIndexBuildSortThreads,
                                            static_cast<int64_t>(rt::usable_cpus()) - 1);
  zn::testing::TempDir dir;
  Database db(dir.path() / "index.db");
  db.connect();
  db.execute("CREATE TABLE t (k INTEGER)");
  db.execute("CREATE TABLE small (k INTEGER)");
  db.execute("INSERT INTO small (k) VALUES (1)");
  // The scope reads the table's size from its largest row id.
  db.execute(fmt::format("INSERT INTO t (rowid, k) VALUES ({}, 1)", pipeline_detail::kIndexBuildMinRows));
  auto setting = [&](const char* name) { return as_int((*db.fetchone(fmt::format("PRAGMA {}", name)))[0]); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cache);
    db.execute(fmt::format("PRAGMA cache_size = {}", c.cache));
    const int64_t before = setting("cache_size");
    {
      const pipeline_detail::IndexBuildScope sorting(db, "t");
      EXPECT_EQ(setting("cache_size"), c.during);
      EXPECT_EQ(setting("threads"), std::max<int64_t>(threads, 0));
      db.execute("CREATE INDEX idx_t ON t(k)");
      db.execute("DROP INDEX idx_t");
    }
    EXPECT_EQ(setting("cache_size"), before);
    EXPECT_EQ(setting("threads"), 0);
    {
      // A table whose keys fit a run or two sorts as it did.
      const pipeline_detail::IndexBuildScope sorting(db, "small");
      EXPECT_EQ(setting("cache_size"), before);
      EXPECT_EQ(setting("threads"), 0);
    }
  }
}

}  // namespace
}  // namespace zn
