// The symbol, edge and pending reference stores.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/repository_fixture.hpp"

namespace zn {
namespace {

using testing_support::RepositoryTest;

class GraphStoreTest : public RepositoryTest {};

TEST_F(GraphStoreTest, SymbolsRoundTripWithoutBodyDigest) {
  int64_t file = add_file("m.py");
  Symbol exported(std::nullopt, file, "f", "function", "m.f", 3, 9, std::string("def f()"), true, std::string("Docs"),
                  std::string("digest"));
  int64_t first = repo->insert_symbol(exported);
  int64_t second = repo->insert_symbol(Symbol(std::nullopt, file, "g", "class", "m.g", 10, 20));
  EXPECT_GT(second, first);
  auto back = repo->get_symbol_by_fqn("m.f");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Symbol(first, file, "f", "function", "m.f", 3, 9, std::string("def f()"), true, std::string("Docs"),
                          std::nullopt));
  EXPECT_EQ(as_int((*repo->db().fetchone("SELECT is_export FROM symbols WHERE id = ?", {first}))[0]), 1);
  EXPECT_FALSE(repo->get_symbol_by_id(second)->is_export());
  EXPECT_EQ(repo->get_symbol_by_name_in_file("g", file)->id(), second);
  EXPECT_FALSE(repo->get_symbol_by_fqn("nope"));
  EXPECT_FALSE(repo->get_symbol_by_id(9999));
  EXPECT_FALSE(repo->get_symbol_by_name_in_file("g", file + 1));
  EXPECT_EQ(repo->get_symbols_by_file(file).size(), 2u);
  EXPECT_TRUE(repo->get_symbols_by_file(424242).empty());
}

TEST_F(GraphStoreTest, BatchInsertStopsAtADuplicateName) {
  int64_t file = add_file("m.py");
  repo->insert_symbols_batch({});
  auto make = [&](const char* fqn) { return Symbol(std::nullopt, file, "n", "function", fqn, 1, 1); };
  repo->insert_symbol(make("taken"));
  EXPECT_THROW(repo->insert_symbols_batch({make("a"), make("b"), make("taken"), make("c")}), IntegrityError);
  EXPECT_EQ(count("symbols"), 3);  // a and b stay outside a transaction
  EXPECT_THROW(repo->insert_symbol(Symbol(std::nullopt, 999, "n", "function", "orphan", 1, 1)), IntegrityError);
}

TEST_F(GraphStoreTest, EdgesAreUniquePerSourceTargetAndKind) {
  int64_t file = add_file("m.py");
  int64_t a = add_symbol(file, "a");
  int64_t b = add_symbol(file, "b", "function", 5);
  int64_t first = repo->insert_edge(Edge(std::nullopt, a, b, "call", "unique", 0.9));
  EXPECT_GT(first, 0);
  EXPECT_EQ(repo->insert_edge(Edge(std::nullopt, a, b, "call", "local", 0.1)), 0);  // skipped
  repo->insert_edges_batch({Edge(std::nullopt, a, b, "import"), Edge(std::nullopt, a, b, "import")});
  EXPECT_EQ(count("edges"), 2);
  auto stored = repo->db().fetchone("SELECT resolution, confidence FROM edges WHERE id = ?", {first});
  EXPECT_EQ(as_text((*stored)[0]), "unique");
  EXPECT_EQ(as_double((*stored)[1]), 0.9);
  EXPECT_THROW(repo->insert_edge(Edge(std::nullopt, a, 4242, "call")), IntegrityError);

  // Joined reads carry the four-column defaults.
  auto out = repo->get_outgoing_edges(a);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first.id(), b);
  EXPECT_EQ(out[0].second.resolution(), "legacy");
  EXPECT_FALSE(out[0].second.confidence());
  auto in = repo->get_references_to(b);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].first.id(), a);
  EXPECT_EQ(repo->get_incoming_edge_count(b), 2);
  EXPECT_EQ(repo->get_incoming_edge_count(a), 0);
}

// A batch that names one (source, target, kind) several times stores the
// first of them, as the unique index would, and spends no row id on the
// repeats; a key already stored keeps its row (that repeat still reaches
// SQLite, which spends an id on it).
TEST_F(GraphStoreTest, BatchRepeatsStoreTheFirstAndSpendNoIds) {
  int64_t file = add_file("m.py");
  int64_t a = add_symbol(file, "a");
  int64_t b = add_symbol(file, "b", "function", 5);
  int64_t c = add_symbol(file, "c", "function", 9);
  const int64_t kept = repo->insert_edge(Edge(std::nullopt, a, c, "call", "unique", 0.5));
  repo->insert_edges_batch({Edge(std::nullopt, a, b, "call", "unique", 0.9), Edge(std::nullopt, a, b, "call", "local"),
                            Edge(std::nullopt, a, b, "type", "ambiguous"), Edge(std::nullopt, a, c, "call", "local"),
                            Edge(std::nullopt, b, a, "call", "local"), Edge(std::nullopt, a, b, "call", "ambiguous"),
                            Edge(std::nullopt, a, b, "type", "unique")});
  std::vector<std::string> rows;
  for (const auto& row : repo->db().fetchall(
           "SELECT id, source_id, target_id, kind, resolution, COALESCE(confidence, -1) FROM edges ORDER BY id")) {
    rows.push_back(fmt::format("{} {}>{} {} {} {}", as_int(row[0]) - kept, as_int(row[1]) == a ? "a" : "b",
                               as_int(row[2]) == b ? "b" : (as_int(row[2]) == c ? "c" : "a"), as_text(row[3]),
                               as_text(row[4]), as_double(row[5])));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"0 a>c call unique 0.5", "1 a>b call unique 0.9", "2 a>b type ambiguous -1",
                                            "4 b>a call local -1"}));
}

// Edge rows written many to a statement are the rows, with the ids, that a
// statement per row stores: also where a row's key is already stored (it is
// ignored and, as with one statement per row, spends an id), for batches of
// several sizes, and when a batch goes in two statements.
TEST_F(GraphStoreTest, MultiRowStatementsStoreWhatOneStatementPerRowStores) {
  int64_t file = add_file("m.py");
  std::vector<int64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(add_symbol(file, fmt::format("s{}", i), "function", i * 10 + 1));
  const int64_t stored_source = ids[0], stored_target = ids[3];
  auto sequence = [&] {
    return as_int((*repo->db().fetchone("SELECT seq FROM sqlite_sequence WHERE name = 'edges'"))[0]);
  };
  // Rows above `base`, ids relative to it, and how far the counter moved.
  auto rows_after = [&](int64_t base) {
    std::vector<std::string> rows;
    for (const auto& row : repo->db().fetchall(
             "SELECT id, source_id, target_id, kind, resolution, COALESCE(confidence, -1) FROM edges WHERE id > ? "
             "ORDER BY id",
             {base})) {
      rows.push_back(fmt::format("{} {} {} {} {} {}", as_int(row[0]) - base, as_int(row[1]), as_int(row[2]),
                                 as_text(row[3]), as_text(row[4]), as_double(row[5])));
    }
    rows.push_back(fmt::format("counter +{}", sequence() - base));
    return rows;
  };
  auto clear = [&] {
    repo->db().execute("DELETE FROM edges WHERE NOT (source_id = ? AND target_id = ?)", {stored_source, stored_target});
  };
  repo->insert_edge(Edge(std::nullopt, stored_source, stored_target, "call", "unique", 0.5));
  for (size_t count : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{64}, size_t{70}}) {
    SCOPED_TRACE(fmt::format("{} rows", count));
    std::vector<Edge> edges;
    for (size_t k = 0; edges.size() < count; ++k) {
      const int64_t source = ids[k % 10], target = ids[(k + 1 + (k / 10) % 9) % 10];
      const std::string kind = k % 3 == 0 ? "type" : "call";
      // The stored key comes again among the first statement's rows and
      // among the rest.
      if (k == 5 || k == 40) {
        edges.emplace_back(std::nullopt, stored_source, stored_target, "call", "local");
        continue;
      }
      edges.emplace_back(std::nullopt, source, target, kind, k % 2 == 0 ? "unique" : "ambiguous",
                         k % 4 == 0 ? std::optional<double>(0.25 * static_cast<double>(k % 3)) : std::nullopt);
    }
    const int64_t base = sequence();
    for (const Edge& edge : edges) repo->insert_edge(edge);
    std::vector<std::string> one_per_row = rows_after(base);
    clear();

    const int64_t again = sequence();
    {
      Transaction tx = repo->db().transaction();
      // Gathered rows go in two statements, the stored key among both.
      const size_t half = count / 2 + (count > 40 ? 10 : 0);
      repo->insert_edge_rows(std::vector<Edge>(edges.begin(), edges.begin() + static_cast<ptrdiff_t>(half)));
      repo->insert_edge_rows(std::vector<Edge>(edges.begin() + static_cast<ptrdiff_t>(half), edges.end()));
      tx.commit();
    }
    std::vector<std::string> many_per_row = rows_after(again);
    EXPECT_EQ(many_per_row, one_per_row);
    clear();
  }
}

// The sequence the per-file indexer runs when a file is indexed again: edges
// into it survive as pending references and bind to its new symbols.
TEST_F(GraphStoreTest, ReindexSequenceKeepsIncomingReferences) {
  int64_t a = add_file("a.py");
  int64_t b = add_file("b.py");
  int64_t foo = add_symbol(a, "foo", "function", 12, std::string("a.foo"));
  int64_t helper = add_symbol(a, "helper", "function", 30, std::string("a.helper"));
  int64_t x = add_symbol(b, "x", "function", 1, std::string("b.x"));
  repo->insert_edges_batch({Edge(std::nullopt, x, foo, "call", "unique"), Edge(std::nullopt, helper, foo, "call")});
  repo->insert_pending_reference(a, helper, "outside", 31, "call");  // a's own unresolved reference
  EXPECT_EQ(repo->save_incoming_edges_as_pending(b), 0);             // nothing points into b

  {
    auto tx = repo->db().transaction();
    EXPECT_EQ(repo->save_incoming_edges_as_pending(a), 2);
    repo->delete_pending_references_for_file(a);
    repo->delete_symbols_for_file(a);
    repo->delete_edges_for_file(a);
    repo->update_file(*repo->get_file_by_id(a));
    repo->insert_symbols_batch({Symbol(std::nullopt, a, "foo", "function", "a.foo", 14, 20)});
    tx.commit();
  }
  auto pending = repo->get_pending_references_by_names({"foo", "foo", "Foo"});
  ASSERT_EQ(pending.size(), 1u);  // the reference from b; a's own ones went with its symbols
  EXPECT_EQ(pending[0].file_id, b);
  EXPECT_EQ(pending[0].source_symbol_id, x);
  EXPECT_EQ(pending[0].target_name, "foo");
  EXPECT_EQ(pending[0].line, 12);
  EXPECT_EQ(pending[0].kind, "call");

  // Resolution binds it to the new symbol and drops the pending row.
  int64_t new_foo = *repo->get_symbol_by_fqn("a.foo")->id();
  {
    auto tx = repo->db().transaction();
    repo->insert_edges_batch({Edge(std::nullopt, pending[0].source_symbol_id, new_foo, pending[0].kind, "unique")});
    repo->delete_pending_references({pending[0].id});
    tx.commit();
  }
  EXPECT_EQ(repo->get_incoming_edge_count(new_foo), 1);
  EXPECT_EQ(count("pending_references"), 0);
}

TEST_F(GraphStoreTest, PendingReferencesInBulk) {
  int64_t file = add_file("m.py");
  int64_t s = add_symbol(file, "s");
  repo->insert_pending_references_batch({});
  EXPECT_TRUE(repo->get_pending_references_by_names({}).empty());
  repo->delete_pending_references({});
  repo->delete_pending_references({12345});

  // More names and ids than one IN-list holds.
  cap_host_parameters();
  std::vector<PendingReferenceInput> refs;
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    refs.push_back({file, s, "name" + std::to_string(i), i + 1, "call"});
    names.push_back("name" + std::to_string(i));
  }
  names.push_back("name0");
  {
    auto tx = repo->db().transaction();
    repo->insert_pending_references_batch(refs);
  }
  auto found = repo->get_pending_references_by_names(names);
  ASSERT_EQ(found.size(), 2000u);
  // Stored in the order given, with consecutive ids, whole statements and
  // the rest alike.
  auto stored = repo->db().fetchall("SELECT id, target_name, line FROM pending_references ORDER BY id");
  ASSERT_EQ(stored.size(), 2000u);
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(as_int(stored[i][0]) - as_int(stored[0][0]), static_cast<int64_t>(i));
    EXPECT_EQ(as_text(stored[i][1]), "name" + std::to_string(i));
    EXPECT_EQ(as_int(stored[i][2]), static_cast<int64_t>(i) + 1);
  }
  std::vector<int64_t> ids;
  for (const auto& r : found) ids.push_back(r.id);
  repo->delete_pending_references(ids);
  EXPECT_EQ(count("pending_references"), 0);
  EXPECT_THROW(repo->insert_pending_reference(file, 999, "x", 1, "call"), IntegrityError);
}

TEST_F(GraphStoreTest, RebindMergesIntoATwin) {
  int64_t file = add_file("m.py");
  int64_t src = add_symbol(file, "src");
  int64_t wrong = add_symbol(file, "wrong", "function", 3);
  int64_t right = add_symbol(file, "right", "function", 5);
  int64_t guessed = repo->insert_edge(Edge(std::nullopt, src, wrong, "call", "ambiguous"));
  int64_t twin = repo->insert_edge(Edge(std::nullopt, src, right, "call", "import"));

  repo->rebind_edge(guessed, right, "model", 0.75);
  EXPECT_EQ(repo->get_outgoing_edges(src).size(), 1u);
  auto row = repo->db().fetchone("SELECT id, target_id, resolution, confidence FROM edges");
  EXPECT_EQ(as_int((*row)[0]), twin);
  EXPECT_EQ(as_int((*row)[1]), right);
  EXPECT_EQ(as_text((*row)[2]), "model");
  EXPECT_EQ(as_double((*row)[3]), 0.75);

  // Without a twin the edge itself is re-pointed; the same target only
  // rewrites resolution and confidence.
  int64_t other = repo->insert_edge(Edge(std::nullopt, src, wrong, "import", "ambiguous", 0.2));
  repo->rebind_edge(other, right, "model", std::nullopt);
  row = repo->db().fetchone("SELECT target_id, resolution, confidence FROM edges WHERE id = ?", {other});
  EXPECT_EQ(as_int((*row)[0]), right);
  EXPECT_TRUE(is_null((*row)[2]));
  repo->rebind_edge(other, right, "local", 1.0);
  EXPECT_EQ(as_text((*repo->db().fetchone("SELECT resolution FROM edges WHERE id = ?", {other}))[0]), "local");

  repo->rebind_edge(987654, right, "model", 1.0);  // gone: nothing happens
  EXPECT_THROW(repo->rebind_edge(other, 4242, "model", 1.0), IntegrityError);
  // Bound to its own source: no edge may be a self-reference, so it goes.
  repo->rebind_edge(other, src, "model", 1.0);
  EXPECT_FALSE(repo->db().fetchone("SELECT id FROM edges WHERE id = ?", {other}));
  repo->delete_edge(twin);
  EXPECT_EQ(count("edges"), 0);
}

TEST_F(GraphStoreTest, DefinitionsAndAmbiguousEdgesComeFromProductionCode) {
  int64_t lib = add_file("src/lib.py");
  int64_t app = add_file("src/app.py");
  int64_t tests = add_file("tests/helpers.py");
  int64_t test_file = add_file("src/test_lib.py");
  add_symbol(lib, "run", "function", 20, std::string("lib.run"));
  add_symbol(lib, "run", "method", 5, std::string("lib.Runner.run"));
  add_symbol(app, "run", "class", 1, std::string("app.run"));
  add_symbol(app, "run", "variable", 9, std::string("app.run_var"));
  add_symbol(tests, "run", "function", 1, std::string("tests.run"));
  add_symbol(test_file, "run", "function", 1, std::string("test_lib.run"));

  auto defs = repo->find_definitions("run");
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(kit::json_dumps(defs[0]),
            R"({"id": 3, "name": "run", "kind": "class", "path": "src/app.py", "signature": null, "fqn": "app.run", )"
            R"("start_line": 1})");
  EXPECT_EQ(defs[1]["fqn"], "lib.Runner.run");  // path order, then line order
  EXPECT_EQ(defs[2]["fqn"], "lib.run");
  EXPECT_EQ(repo->find_definitions("run", 1).size(), 1u);
  EXPECT_TRUE(repo->find_definitions("RUN").empty());

  int64_t caller = add_symbol(app, "main", "function", 40, std::string("app.main"));
  int64_t in_test = add_symbol(tests, "check", "function", 10, std::string("tests.check"));
  int64_t target = *repo->get_symbol_by_fqn("tests.run")->id();
  int64_t other_target = *repo->get_symbol_by_fqn("lib.run")->id();
  repo->insert_edges_batch({Edge(std::nullopt, caller, target, "call", "ambiguous"),
                            Edge(std::nullopt, caller, other_target, "call", "ambiguous"),
                            Edge(std::nullopt, in_test, other_target, "call", "ambiguous"),
                            Edge(std::nullopt, caller, *repo->get_symbol_by_fqn("app.run")->id(), "call", "unique")});
  auto ambiguous = repo->list_ambiguous_edges();
  ASSERT_EQ(ambiguous.size(), 2u);  // the one from a test file is not listed
  std::set<int64_t> targets{ambiguous[0]["target_id"].get<int64_t>(), ambiguous[1]["target_id"].get<int64_t>()};
  EXPECT_EQ(targets, (std::set<int64_t>{target, other_target}));  // into a test file is listed too
  for (const auto& m : ambiguous) {
    EXPECT_EQ(m["source_path"], "src/app.py");
    EXPECT_EQ(m["start_line"], 40);
  }
  std::vector<std::string> keys;
  for (auto& [k, v] : ambiguous[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"edge_id", "kind", "source_id", "source_name", "source_kind", "source_path",
                                            "start_line", "end_line", "target_id", "target_name"}));
}

}  // namespace
}  // namespace zn
