// The index schema, its upgrades from older files, and the whole-index
// operations (staging swap, clearing, counts, error records), on real files.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "kit/log.hpp"
#include "storage/database/database.hpp"
#include "storage/storage_fixture.hpp"

namespace zn {
namespace {

using testing_support::column_names;
using testing_support::schema_names;
using testing_support::schema_version;
using testing_support::TempDir;

// Whole vectors are compared with this list, so position counts as much as content: names stand in
// byte order, with "symbol_embeddings" before "symbols" because '_' sorts before 's'. A new table
// has to go in at its sorted place. SQLite's own sqlite_sequence table, which AUTOINCREMENT brings
// along, is not listed and must not be added.
const std::vector<std::string> ALL_TABLES = {
    "components",  "decision_cache",    "edges",   "files",       "index_errors", "memories",   "pending_references",
    "schema_info", "symbol_embeddings", "symbols", "tool_health", "wiki_chunks",  "wiki_pages", "wiki_state"};

// Also in name order and compared whole. Only named indexes stand here; the sqlite_autoindex_
// entries that SQLite makes for UNIQUE constraints are left out. Some tests use the size of the
// list, so an index added to the schema shifts their expected numbers with it.
const std::vector<std::string> ALL_INDEXES = {"idx_edges_resolution",
                                              "idx_edges_source",
                                              "idx_edges_source_kind",
                                              "idx_edges_target",
                                              "idx_edges_target_kind",
                                              "idx_edges_target_kind_source",
                                              "idx_edges_unique",
                                              "idx_errors_file",
                                              "idx_files_component",
                                              "idx_files_language",
                                              "idx_files_path",
                                              "idx_memories_category",
                                              "idx_pending_refs_file",
                                              "idx_pending_refs_source",
                                              "idx_pending_refs_target_name",
                                              "idx_symbol_embeddings_model",
                                              "idx_symbols_export",
                                              "idx_symbols_file",
                                              "idx_symbols_file_lines",
                                              "idx_symbols_fqn",
                                              "idx_symbols_kind",
                                              "idx_symbols_name",
                                              "idx_wiki_chunks_branch",
                                              "idx_wiki_chunks_page",
                                              "idx_wiki_pages_branch"};

// The index as the first released version wrote it: no file_mtime, docstring,
// body_digest, resolution or confidence, no compound indexes, no agent, wiki,
// embedding or decision tables.
void write_v1_schema(Database& db, bool with_schema_info) {
  // Run from top to bottom, so each CREATE INDEX follows the table it covers. The ai_understanding
  // table belongs to no current schema: it is here so that the upgrade has something to drop, and
  // while it exists a file counts one table more than ALL_TABLES.
  const char* statements[] = {
      "CREATE TABLE components (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
      "layer TEXT NOT NULL, path_pattern TEXT NOT NULL)",
      "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, language TEXT NOT NULL, "
      "content_hash TEXT NOT NULL, component_id INTEGER REFERENCES components(id), "
      "indexed_at TEXT NOT NULL DEFAULT (datetime('now')))",
      "CREATE TABLE symbols (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE, name TEXT NOT NULL, kind TEXT NOT NULL, "
      "fqn TEXT NOT NULL UNIQUE, start_line INTEGER NOT NULL, end_line INTEGER NOT NULL, signature TEXT, "
      "is_export INTEGER NOT NULL DEFAULT 0)",
      "CREATE TABLE edges (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "source_id INTEGER NOT NULL REFERENCES symbols(id) ON DELETE CASCADE, "
      "target_id INTEGER NOT NULL REFERENCES symbols(id) ON DELETE CASCADE, kind TEXT NOT NULL)",
      "CREATE TABLE pending_references (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE, "
      "source_symbol_id INTEGER NOT NULL REFERENCES symbols(id) ON DELETE CASCADE, target_name TEXT NOT NULL, "
      "line INTEGER NOT NULL, kind TEXT NOT NULL)",
      "CREATE TABLE index_errors (id INTEGER PRIMARY KEY AUTOINCREMENT, file_path TEXT NOT NULL, "
      "error_type TEXT NOT NULL, message TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')))",
      "CREATE INDEX idx_files_path ON files(path)",
      "CREATE INDEX idx_symbols_file ON symbols(file_id)",
      "CREATE UNIQUE INDEX idx_edges_unique ON edges(source_id, target_id, kind)",
      "CREATE TABLE ai_understanding (id INTEGER PRIMARY KEY, summary TEXT)",
  };
  for (const char* sql : statements) db.execute(sql);
  // The table is made without a version row. A caller that wants a stamped file inserts the row
  // itself; with or without the table, the file counts as unversioned until then.
  if (with_schema_info) {
    db.execute("CREATE TABLE schema_info (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  }
  // The literal ids below hold only because the tables are fresh and AUTOINCREMENT starts at 1:
  // component 1, files 1 and 2, symbols 1 and 2. The single edge matters too, since the provenance
  // step reports how many old edges it found and a test expects that number to be 1.
  db.execute("INSERT INTO components (name, layer, path_pattern) VALUES ('core', 'domain', 'src/**')");
  db.execute("INSERT INTO files (path, language, content_hash, component_id) VALUES ('src/a.py', 'python', ?, 1)",
             {std::string(64, 'a')});
  db.execute("INSERT INTO files (path, language, content_hash) VALUES ('src/b.py', 'python', ?)",
             {std::string(64, 'b')});
  db.execute(
      "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) VALUES "
      "(1, 'f', 'function', 'a.f', 1, 2), (2, 'g', 'function', 'b.g', 1, 2)");
  db.execute("INSERT INTO edges (source_id, target_id, kind) VALUES (1, 2, 'call')");
}

// Keeps the records of the database logger alone and puts the level in front of the message, so
// that tests can compare the complete list. A line logged by another component does not disturb
// them, while an additional line from the database code does.
std::vector<std::string> database_log(const log::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.name == "zelto_norvak.storage.database") out.push_back(log::level_name(r.level) + " " + r.message);
  }
  return out;
}

TEST(Schema, NewFileHasTheWholeSchemaAndNeedsNoUpgrade) {
  TempDir dir;
  // The test creates neither of the two parent folders, so connecting has to make them.
  Database db(dir / "memory" / "codebase-index" / "index.db");
  db.connect();
  db.create_schema();
  EXPECT_EQ(schema_names(db, "table"), ALL_TABLES);
  EXPECT_EQ(schema_names(db, "index"), ALL_INDEXES);
  EXPECT_EQ(schema_version(db), "2.11.0");
  EXPECT_EQ(as_text((*db.fetchone("PRAGMA journal_mode"))[0]), "wal");
  // SQLite keeps the WAL mode in the file, but foreign key enforcement is a setting of each
  // connection. Without it the ON DELETE CASCADE clauses would do nothing.
  EXPECT_EQ(as_int((*db.fetchone("PRAGMA foreign_keys"))[0]), 1);
  EXPECT_EQ(db.index_generation(), 0);
  // In a new file file_mtime stands in the middle. An upgraded file has it last, because ALTER
  // TABLE can only append, so code that reads or copies rows must not rely on column positions.
  EXPECT_EQ(column_names(db, "files"), (std::vector<std::string>{"id", "path", "language", "content_hash", "file_mtime",
                                                                 "component_id", "indexed_at"}));

  log::ScopedCapture capture;
  db.migrate_schema();
  // Just the check and the completion line: a file that is created new is already stamped with the
  // last version, and no step runs.
  EXPECT_EQ(database_log(capture), (std::vector<std::string>{"INFO Schema migration check: current version=2.11.0",
                                                             "INFO Schema migration complete: version=2.11.0"}));

  // A second run changes nothing, and a changed version row is kept.
  db._set_schema_version("2.9.0");
  // Were the version stamped here again, a file still at 2.9.0 would pass for a current one and
  // the upgrade would skip the steps it still needs.
  db.create_schema();
  EXPECT_EQ(schema_version(db), "2.9.0");
  EXPECT_EQ(schema_names(db, "table"), ALL_TABLES);
  EXPECT_EQ(schema_names(db, "index"), ALL_INDEXES);

  // The partial index covers exported symbols only.
  auto sql = db.fetchone("SELECT sql FROM sqlite_master WHERE name = 'idx_symbols_export'");
  EXPECT_NE(as_text((*sql)[0]).find("WHERE is_export = 1"), std::string::npos);
}

TEST(Schema, HasColumnIsExactAndFalseForMissingTables) {
  TempDir dir;
  Database db(dir / "index.db");
  db.connect();
  db.create_schema();
  auto tx = db.transaction();
  EXPECT_TRUE(Database::_has_column(tx, "edges", "resolution"));
  // SQLite itself matches column names without regard to case, but this check compares them
  // exactly. A table that does not exist gives false rather than an error, so a step can ask
  // before it knows whether the table is there.
  EXPECT_FALSE(Database::_has_column(tx, "edges", "Resolution"));
  EXPECT_FALSE(Database::_has_column(tx, "no_such_table", "id"));
}

// Dropping a table's indexes leaves its constraints' own indexes; running
// the returned statements again gives back the same schema text; a dropped
// index left out is what the next schema set-up creates again.
TEST(Schema, IndexesDroppedForABulkWriteComeBackAsTheSchemaHadThem) {
  TempDir dir;
  Database db(dir / "index.db");
  db.connect();
  db.create_schema();
  // Gives one "name: sql" string for each index of the table, in name order. An index that SQLite
  // made for a constraint has a NULL sql, and joining NULL to a string gives NULL, so coalesce
  // turns it into an empty text and the row keeps its name.
  auto statements_of = [&db](const char* table) {
    std::vector<std::string> out;
    for (const auto& row : db.fetchall("SELECT name || ': ' || coalesce(sql, '') FROM sqlite_master WHERE type = "
                                       "'index' AND tbl_name = ? ORDER BY name",
                                       {std::string(table)})) {
      out.push_back(as_text(row[0]));
    }
    return out;
  };
  for (const char* table : {"edges", "symbols", "files"}) {
    SCOPED_TRACE(table);
    const std::vector<std::string> before = statements_of(table);
    std::vector<std::string> dropped;
    {
      auto tx = db.transaction();
      dropped = Database::drop_indexes_of(tx, table);
      tx.commit();
    }
    EXPECT_FALSE(dropped.empty());
    // SQLite refuses to drop the index behind a UNIQUE or PRIMARY KEY constraint, so those have to
    // be passed over. For a table without such an index the list is empty and the loop checks
    // nothing.
    for (const std::string& left : statements_of(table)) EXPECT_NE(left.find("sqlite_autoindex_"), std::string::npos);
    {
      auto tx = db.transaction();
      Database::recreate_indexes(tx, dropped);
      tx.commit();
    }
    EXPECT_EQ(statements_of(table), before);
  }
  {
    auto tx = db.transaction();
    // The predicate names the indexes to keep, not those to drop. It matches a statement whose
    // first indexed column is file_id: of the six symbol indexes, idx_symbols_file and
    // idx_symbols_file_lines stay and the other four are dropped and returned.
    auto by_file = [](const std::string& statement) { return statement.find("(file_id") != std::string::npos; };
    const std::vector<std::string> dropped = Database::drop_indexes_of(tx, "symbols", by_file);
    EXPECT_EQ(dropped.size(), 4u);  // name, kind, qualified name, export
    for (const std::string& statement : dropped) EXPECT_FALSE(by_file(statement)) << statement;
    (void)Database::drop_indexes_of(tx, "edges");
    tx.commit();
  }
  // The statements returned by both drops are not run again, so the schema set-up is the only
  // thing that can bring these indexes back.
  db.create_schema();
  EXPECT_EQ(schema_names(db, "index"), ALL_INDEXES);
}

TEST(Schema, OldFileGetsMissingObjectsButNoVersionStampOrResolutionIndex) {
  for (bool with_schema_info : {false, true}) {
    SCOPED_TRACE(with_schema_info);
    TempDir dir;
    Database db(dir / "index.db");
    db.connect();
    write_v1_schema(db, with_schema_info);
    db.create_schema();
    auto indexes = schema_names(db, "index");
    // The old edges table has no resolution column, so an index on it cannot be created yet; it
    // has to wait for the upgrade step that adds the column. The other 24 of the 25 indexes use
    // columns the old tables have or belong to tables created just now.
    EXPECT_EQ(std::count(indexes.begin(), indexes.end(), "idx_edges_resolution"), 0);
    EXPECT_EQ(indexes.size(), ALL_INDEXES.size() - 1);
    // The old file stays unversioned, so the upgrade reads it as 1.0.0.
    EXPECT_EQ(schema_version(db), "<none>");
    EXPECT_EQ(schema_names(db, "table").size(), ALL_TABLES.size() + 1);  // + ai_understanding
  }
}

TEST(Migrations, OldestFileWalksTheWholeChain) {
  TempDir dir;
  Database db(dir / "index.db");
  db.connect();
  write_v1_schema(db, /*with_schema_info=*/true);
  db.execute("INSERT INTO schema_info (key, value) VALUES ('version', '1.0.0')");
  // Because the schema set-up comes first, tables such as tool_health and most of the indexes
  // exist before the steps that introduce them run. Each step therefore has to cope with finding
  // its objects already there.
  db.create_schema();  // as a worker opens an index: schema first, then the upgrade

  // Starts after the schema set-up, so the list below holds the upgrade's lines only. The list has
  // no line for 1.3.0 to 1.4.0 or for 2.0.0 to 2.1.0; these gaps are expected.
  log::ScopedCapture capture;
  db.migrate_schema();
  EXPECT_EQ(
      database_log(capture),
      (std::vector<std::string>{
          "INFO Schema migration check: current version=1.0.0",
          "INFO Migrating schema 1.0.0 -> 1.1.0 (add file_mtime column)",
          "INFO Migrating schema 1.1.0 -> 1.2.0 (add compound indexes for MCP tools)",
          "INFO Migrating schema 1.2.0 -> 1.3.0 (add docstring column)",
          "INFO Migrating schema 1.4.0 -> 2.0.0 (tool_health, memories)",
          "INFO Migrating schema 2.1.0 -> 2.2.0 (zevo-dezu store)",
          "INFO Migrating schema 2.2.0 -> 2.3.0 (add symbols.body_digest column)",
          "INFO Migrating schema 2.3.0 -> 2.4.0 (add symbol_embeddings table)",
          "INFO Migrating schema 2.4.0 -> 2.5.0 (add wiki_pages.build_cache)",
          "INFO Migrating schema 2.5.0 -> 2.6.0 (add edges.resolution)",
          "INFO Migrating schema 2.6.0 -> 2.7.0: 1 edges predate provenance tracking; forcing a re-index so they are "
          "resolved with evidence",
          "INFO Migrating schema 2.7.0 -> 2.8.0: reference resolution changed (production references no longer "
          "resolve into test files); forcing a re-index so the graph is rebuilt with the fixed resolver",
          "INFO Migrating schema 2.8.0 -> 2.9.0 (drop AI understanding cache)",
          "INFO Migrating schema 2.9.0 -> 2.10.0 (add decision_cache table)",
          "INFO Migrating schema 2.10.0 -> 2.11.0 (add edges.confidence)",
          "INFO Schema migration complete: version=2.11.0",
      }));
  EXPECT_EQ(schema_version(db), "2.11.0");
  // Equality with the full list also shows that ai_understanding is gone, and the index list now
  // includes idx_edges_resolution, which the schema set-up had to leave out.
  EXPECT_EQ(schema_names(db, "table"), ALL_TABLES);
  EXPECT_EQ(schema_names(db, "index"), ALL_INDEXES);
  // Added columns stand last.
  EXPECT_EQ(column_names(db, "files"), (std::vector<std::string>{"id", "path", "language", "content_hash",
                                                                 "component_id", "indexed_at", "file_mtime"}));
  EXPECT_EQ(column_names(db, "edges"),
            (std::vector<std::string>{"id", "source_id", "target_id", "kind", "resolution", "confidence"}));
  EXPECT_EQ(column_names(db, "symbols").back(), "body_digest");
  // The edge was written before the column existed and so carries the value "legacy". Edges with
  // this value are what the provenance step counts, hence the "1 edges" in its line.
  EXPECT_EQ(as_text((*db.fetchone("SELECT resolution FROM edges"))[0]), "legacy");
  // Every file is marked for re-parsing with the sentinel hash.
  for (const auto& row : db.fetchall("SELECT content_hash, file_mtime FROM files")) {
    EXPECT_EQ(as_text(row[0]), REINDEX_SENTINEL_HASH);
    EXPECT_TRUE(is_null(row[1]));
  }
  // The loop above would also pass on an empty table. This count shows that the files were marked
  // in place and not deleted.
  EXPECT_EQ(db._count("SELECT COUNT(*) FROM files"), 2);
}

TEST(Migrations, CurrentVersionFileWithoutTheCoveringEdgeIndexGetsIt) {
  // A 2.11.0 file written before the covering index of incoming-edge walks:
  // the upgrade adds it and keeps the version.
  TempDir dir;
  Database db(dir / "index.db");
  db.connect();
  db.create_schema();
  db.execute("DROP INDEX idx_edges_target_kind_source");
  log::ScopedCapture capture;
  db.migrate_schema();
  EXPECT_EQ(schema_names(db, "index"), ALL_INDEXES);
  EXPECT_EQ(schema_version(db), "2.11.0");
  // The same two lines as for a file that lacks nothing: the index is added without a step of its
  // own and without a log line.
  EXPECT_EQ(database_log(capture), (std::vector<std::string>{"INFO Schema migration check: current version=2.11.0",
                                                             "INFO Schema migration complete: version=2.11.0"}));
  // The fourth column of EXPLAIN QUERY PLAN is its description text. COVERING means that source_id
  // is read from the index itself, after target_id and kind have been matched there, and the edges
  // table is not touched.
  auto plan = db.fetchall("EXPLAIN QUERY PLAN SELECT source_id FROM edges WHERE target_id = 1 AND kind = 'call'");
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(as_text(plan.back()[3]).find("COVERING INDEX idx_edges_target_kind_source"), std::string::npos)
      << as_text(plan.back()[3]);
}

TEST(Migrations, UnversionedOldFileIsReadAsTheFirstVersion) {
  TempDir dir;
  Database db(dir / "index.db");
  db.connect();
  write_v1_schema(db, /*with_schema_info=*/false);
  db.create_schema();
  db.migrate_schema();
  // The file had no schema_info table at all before the set-up created one without a version row.
  // The upgrade takes the missing row as the first version and still stamps the last one at the
  // end.
  EXPECT_EQ(schema_version(db), "2.11.0");
  EXPECT_EQ(schema_names(db, "table"), ALL_TABLES);
}

TEST(Migrations, ProvenanceStepMarksFilesOnlyWhenLegacyEdgesExist) {
  TempDir dir;
  Database db(dir / "index.db");
  db.connect();
  db.create_schema();
  // The hash and the modification time are real values here, so that the sentinel and the NULL
  // checked at the end can only come from the upgrade.
  db.execute("INSERT INTO files (path, language, content_hash, file_mtime) VALUES ('a.py', 'python', ?, 5.0)",
             {std::string(64, 'a')});
  db.execute(
      "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) VALUES "
      "(1, 'f', 'function', 'f', 1, 1), (1, 'g', 'function', 'g', 2, 2)");
  // Any value but "legacy" counts as resolved with evidence, so the provenance step finds no edge
  // to complain about.
  db.execute("INSERT INTO edges (source_id, target_id, kind, resolution) VALUES (1, 2, 'call', 'unique')");
  // Only the version is set back; the tables are already those of the last version. The steps from
  // 2.6.0 on thus meet columns and tables that exist, such as edges.confidence, and must not fail
  // on them.
  db._set_schema_version("2.6.0");

  log::ScopedCapture capture;
  db.migrate_schema();
  auto lines = database_log(capture);
  // The check, the four steps from 2.7.0 to 2.11.0 and the completion line make six. The files are
  // marked for re-parsing all the same, because the step to 2.8.0 forces a re-index of its own;
  // the log is what tells the two steps apart.
  ASSERT_EQ(lines.size(), 6u);  // no line for the provenance step
  EXPECT_EQ(lines[1].rfind("INFO Migrating schema 2.7.0 -> 2.8.0", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "INFO Migrating schema 2.8.0 -> 2.9.0 (drop AI understanding cache)");
  auto row = db.fetchone("SELECT content_hash, file_mtime FROM files");
  EXPECT_EQ(as_text((*row)[0]), REINDEX_SENTINEL_HASH);
  EXPECT_TRUE(is_null((*row)[1]));
}

TEST(Migrations, UnknownVersionChangesNothing) {
  TempDir dir;
  Database db(dir / "index.db");
  db.connect();
  db.create_schema();
  // No step starts from this version, so the chain runs nothing. The upgrade ends with a warning
  // instead of an error and leaves the stamp as it found it, so a file from a later release is not
  // relabelled.
  db._set_schema_version("3.0.0");
  log::ScopedCapture capture;
  db.migrate_schema();
  EXPECT_EQ(database_log(capture),
            (std::vector<std::string>{"INFO Schema migration check: current version=3.0.0",
                                      "WARNING Schema migration ended at version 3.0.0, expected 2.11.0"}));
  EXPECT_EQ(schema_version(db), "3.0.0");
}

TEST(Migrations, FailingStepKeepsThePreviousVersionAndCanBeResumed) {
  TempDir dir;
  Database db(dir / "index.db");
  db.connect();
  db.create_schema();
  // An `edges` that cannot take the new column: the last step fails.
  db.execute("DROP TABLE edges");
  // The view offers every column of the old table except confidence, so the step finds the column
  // missing and tries to add it. SQLite cannot alter a view in that way, which makes the failure
  // certain.
  db.execute(
      "CREATE VIEW edges AS SELECT 1 AS id, 1 AS source_id, 2 AS target_id, 'call' AS kind, "
      "'legacy' AS resolution");
  db._set_schema_version("2.10.0");
  log::ScopedCapture capture;
  EXPECT_THROW(db.migrate_schema(), OperationalError);
  // The version moves only when a step has succeeded. After the failure it still names the last
  // finished step, so the next run starts again at the one that failed.
  EXPECT_EQ(schema_version(db), "2.10.0");
  auto lines = database_log(capture);
  // A step writes its line before it does its work, so the failed step is the last one in the log
  // and no completion line follows.
  EXPECT_EQ(lines.back(), "INFO Migrating schema 2.10.0 -> 2.11.0 (add edges.confidence)");

  // A view and a table share one namespace, so the view has to go before a table of the same name
  // can be created.
  db.execute("DROP VIEW edges");
  db.execute(
      "CREATE TABLE edges (id INTEGER PRIMARY KEY AUTOINCREMENT, source_id INTEGER NOT NULL, "
      "target_id INTEGER NOT NULL, kind TEXT NOT NULL, resolution TEXT NOT NULL DEFAULT 'legacy')");
  db.migrate_schema();
  EXPECT_EQ(schema_version(db), "2.11.0");
  EXPECT_EQ(column_names(db, "edges").back(), "confidence");
}

// ---- staging swap and whole-index operations ----

class SwapTest : public ::testing::Test {
 protected:
  // The ids of the two files do not overlap: the live rows use 1 and 2, the staging rows 7, 10,
  // 11, 20 to 22 and 30. A row that survives a swap wrongly, or is renumbered by it, therefore
  // shows up in a comparison. Parents are inserted before the rows that refer to them, since
  // foreign keys are enforced.
  void SetUp() override {
    live = std::make_unique<Database>(dir / "index.db");
    live->connect();
    live->create_schema();
    // Live index with rows hanging on it and rows outside the index.
    live->execute("INSERT INTO components (name, layer, path_pattern) VALUES ('old', 'domain', 'old/**')");
    live->execute("INSERT INTO files (path, language, content_hash) VALUES ('old.py', 'python', ?)",
                  {std::string(64, 'o')});
    live->execute(
        "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) VALUES "
        "(1, 'o', 'function', 'old.o', 1, 1), (1, 'p', 'function', 'old.p', 2, 2)");
    live->execute("INSERT INTO edges (source_id, target_id, kind) VALUES (1, 2, 'call')");
    live->execute(
        "INSERT INTO pending_references (file_id, source_symbol_id, target_name, line, kind) "
        "VALUES (1, 1, 'x', 3, 'call')");
    live->execute("INSERT INTO symbol_embeddings (symbol_id, embedding, model_name) VALUES (1, x'0000803f', 'tfidf')");
    live->record_error("old.py", "parse_error", std::string("bad"));
    // This row and the three after it lie outside the index proper. A swap must leave them alone,
    // because nothing in a staging file could replace them.
    live->execute("INSERT INTO wiki_pages (branch, page_id, title, rel_path) VALUES ('main', 'p', 'P', 'p.md')");
    live->execute("INSERT INTO memories (key, value) VALUES ('k', 'v')");
    live->execute("INSERT INTO tool_health (tool_name) VALUES ('search')");
    live->execute("INSERT INTO decision_cache (key, model, answers) VALUES ('d', 'm', '{}')");

    staging = std::make_unique<Database>(dir / "staging.db");
    staging->connect();
    staging->create_schema();
    staging->execute("INSERT INTO components (id, name, layer, path_pattern) VALUES (7, 'new', 'api', 'new/**')");
    staging->execute(
        "INSERT INTO files (id, path, language, content_hash, component_id) VALUES "
        "(10, 'new/a.py', 'python', ?, 7), (11, 'new/b.py', 'python', ?, 7)",
        {std::string(64, 'a'), std::string(64, 'b')});
    staging->execute(
        "INSERT INTO symbols (id, file_id, name, kind, fqn, start_line, end_line) VALUES "
        "(20, 10, 'a', 'function', 'new.a', 1, 1), (21, 11, 'b', 'function', 'new.b', 1, 1), "
        "(22, 11, 'c', 'class', 'new.c', 3, 9)");
    // Resolution and confidence are given here but left to their defaults in the live edge, so
    // comparing the tables after a swap shows that these two columns are copied as well.
    staging->execute(
        "INSERT INTO edges (id, source_id, target_id, kind, resolution, confidence) VALUES "
        "(30, 20, 21, 'call', 'unique', 0.5)");
  }

  // The table name is joined into the statement because SQL cannot bind an identifier as a
  // parameter. Callers pass fixed names only.
  int64_t live_count(const std::string& table) { return live->_count("SELECT COUNT(*) FROM " + table); }
  // The databases of the connection but its temporary schema (which the swap
  // may use for its own work, and which is no attached file).
  int64_t attached() {
    return static_cast<int64_t>(live->fetchall("SELECT name FROM pragma_database_list WHERE name <> 'temp'").size());
  }
  // Sorted by id, so that two dumps can be compared row by row. SELECT * gives the values in table
  // order, which means a comparison is meaningful only if both tables have their columns in the
  // same order.
  std::vector<Row> dump(Database& db, const std::string& table) {
    std::vector<Row> rows;
    for (auto& r : db.fetchall("SELECT * FROM " + table + " ORDER BY id")) rows.push_back(std::move(r).take());
    return rows;
  }

  // Declared first and so destroyed last: both databases are released while the folder object
  // still exists.
  TempDir dir;
  std::unique_ptr<Database> live;
  std::unique_ptr<Database> staging;
};

TEST_F(SwapTest, ReplacesTheIndexTablesAndRaisesTheGeneration) {
  log::ScopedCapture capture;
  Counts counts = live->swap_index_from(staging->db_path());
  // The counts are an ordered list, not a map, with parents before children: components, files,
  // symbols, edges. Tests rely on the positions, and the log line prints them in the same order.
  EXPECT_EQ(counts, (Counts{{"components", 1}, {"files", 2}, {"symbols", 3}, {"edges", 1}}));
  for (const char* table : {"components", "files", "symbols", "edges"}) {
    EXPECT_EQ(dump(*live, table), dump(*staging, table)) << table;
  }
  EXPECT_EQ(live_count("index_errors"), 0);
  EXPECT_EQ(live_count("pending_references"), 0);
  // The only live vector belonged to symbol "o", whose text does not occur in the staging index,
  // so it is dropped. As none is kept, the log also has no line about kept vectors.
  EXPECT_EQ(live_count("symbol_embeddings"), 0);
  for (const char* table : {"wiki_pages", "memories", "tool_health", "decision_cache"}) {
    EXPECT_EQ(live_count(table), 1) << table;
  }
  EXPECT_EQ(schema_version(*live), "2.11.0");
  EXPECT_EQ(live->index_generation(), 1);
  EXPECT_EQ(attached(), 1);
  EXPECT_EQ(database_log(capture),
            (std::vector<std::string>{"INFO swap_index_from: replaced live index from " + staging->db_path().string() +
                                      " (rows inserted: {'components': 1, 'files': 2, 'symbols': 3, 'edges': 1})"}));
  // Rows added later take ids above the highest the live tables ever held.
  live->execute("INSERT INTO files (path, language, content_hash) VALUES ('later.py', 'python', ?)",
                {std::string(64, 'l')});
  // The highest file id after the swap is 11, taken over from the staging index, while the old
  // live table had only reached 1. The next id is therefore 12.
  EXPECT_EQ(live->_count("SELECT MAX(id) FROM files"), 12);
  // A second swap raises the generation again.
  live->swap_index_from(staging->db_path());
  EXPECT_EQ(live->index_generation(), 2);
}

TEST_F(SwapTest, CarriesThePendingReferencesOfTheStagingIndex) {
  // A name used before it is defined anywhere: without its pending row the
  // edge would never appear once the name is defined.
  staging->execute(
      "INSERT INTO pending_references (file_id, source_symbol_id, target_name, line, kind) "
      "VALUES (10, 20, 'later', 4, 'call')");
  Counts counts = live->swap_index_from(staging->db_path());
  // Pending references are copied without being reported. File 10 and symbol 20, which the row
  // refers to, keep their ids in the swap, so the row can be carried over unchanged.
  EXPECT_EQ(counts.size(), 4u);  // the counted tables stay the four index tables
  EXPECT_EQ(dump(*live, "pending_references"), dump(*staging, "pending_references"));
}

// A rebuild re-embeds only what changed: a vector stays with every symbol
// whose text (name, signature, docstring, body digest) the new index holds
// again, wherever it now lies, and goes with every other.
TEST_F(SwapTest, KeepsTheVectorsOfSymbolsWhoseTextIsUnchanged) {
  live->execute(
      "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line, signature, docstring, body_digest) VALUES "
      "(1, 'a', 'function', 'old.a', 3, 4, 'def a():', 'Doc.', 'return 1'), "
      "(1, 'b', 'function', 'old.b', 5, 6, 'def b():', NULL, 'return 2')");
  // The two symbols inserted above get ids 3 and 4, since the fixture has already used 1 and 2.
  live->execute(
      "INSERT INTO symbol_embeddings (symbol_id, embedding, model_name) VALUES "
      "(3, x'0000803f', 'api:api'), (4, x'00000040', 'api:api')");
  // In the new index `a` reads as before (in another file); `b` has a new
  // body digest, `c` (as before) has no vector to keep.
  staging->execute(
      "UPDATE symbols SET signature = 'def a():', docstring = 'Doc.', body_digest = 'return 1' WHERE id = 20");
  staging->execute("UPDATE symbols SET name = 'b', signature = 'def b():', body_digest = 'return 3' WHERE id = 21");
  log::ScopedCapture capture;
  live->swap_index_from(staging->db_path());
  auto rows = live->fetchall("SELECT symbol_id, hex(embedding), model_name FROM symbol_embeddings ORDER BY symbol_id");
  ASSERT_EQ(rows.size(), 1u);
  // The vector was stored under symbol 3 and now hangs on symbol 20, the id of the same text in
  // the new index. Symbol 21 fails to match on its digest alone, "return 3" against "return 2",
  // and the fixture's vector for "o" finds no partner.
  EXPECT_EQ(as_int(rows[0][0]), 20);
  EXPECT_EQ(as_text(rows[0][1]), "0000803F");
  EXPECT_EQ(as_text(rows[0][2]), "api:api");
  EXPECT_EQ(database_log(capture).back(),
            "INFO swap_index_from: kept the vectors of 1 symbol(s) whose text is unchanged");
  EXPECT_EQ(attached(), 1);
  EXPECT_TRUE(live->fetchall("SELECT name FROM temp.sqlite_master").empty());  // the carrying table is gone
}

// Among many symbols of one name (New, String, err) each new symbol gets the
// vector of the old one whose whole text it repeats, a missing signature,
// docstring or digest matching only a missing one; the swap leaves every
// row's references sound and foreign keys enforced again.
TEST_F(SwapTest, MatchesTheVectorsByTheWholeTextAmongSymbolsOfOneName) {
  struct Text {
    const char* signature;
    const char* docstring;
    const char* digest;
  };
  // A null pointer becomes SQL NULL and not an empty string. The difference matters because NULL =
  // NULL is not true in SQL, so the matching has to treat two missing values as equal on purpose.
  auto value = [](const char* text) -> SqlValue {
    if (text == nullptr) return std::monostate{};
    return std::string(text);
  };
  // These become symbols 3 to 6 with the one-letter vectors A, B, C and D, so a kept vector tells
  // which old symbol it came from. All are named New; only the qualified name, which must be
  // unique, carries a number.
  const Text old_texts[] = {
      {"a", nullptr, "d1"}, {nullptr, nullptr, nullptr}, {"s", "x", nullptr}, {"s", "y", nullptr}};
  for (int i = 0; i < 4; ++i) {
    live->execute(
        "INSERT INTO symbols (id, file_id, name, kind, fqn, start_line, end_line, signature, docstring, body_digest) "
        "VALUES (?, 1, 'New', 'function', ?, 1, 1, ?, ?, ?)",
        {int64_t{3 + i}, "old.New" + std::to_string(i), value(old_texts[i].signature), value(old_texts[i].docstring),
         value(old_texts[i].digest)});
    live->execute("INSERT INTO symbol_embeddings (symbol_id, embedding, model_name) VALUES (?, ?, 'tfidf')",
                  {int64_t{3 + i}, std::string(1, static_cast<char>('A' + i))});
  }
  struct Case {
    Text text;
    const char* vector;  // null: none kept
  };
  // New symbols 40 to 42 repeat the texts of A, B and D. The other three each differ from the old
  // texts in some part: 43 has another docstring, 44 another digest, and 45 the docstring of C
  // without its signature. C itself is repeated by none.
  const Case cases[] = {
      {{"a", nullptr, "d1"}, "A"},    {{nullptr, nullptr, nullptr}, "B"}, {{"s", "y", nullptr}, "D"},
      {{"s", "z", nullptr}, nullptr}, {{"a", nullptr, "d2"}, nullptr},    {{nullptr, "x", nullptr}, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    staging->execute(
        "INSERT INTO symbols (id, file_id, name, kind, fqn, start_line, end_line, signature, docstring, body_digest) "
        "VALUES (?, 10, 'New', 'function', ?, 1, 1, ?, ?, ?)",
        {static_cast<int64_t>(40 + i), "new.New" + std::to_string(i), value(cases[i].text.signature),
         value(cases[i].text.docstring), value(cases[i].text.digest)});
  }
  live->swap_index_from(staging->db_path());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::optional<ResultRow> row =
        live->fetchone("SELECT embedding FROM symbol_embeddings WHERE symbol_id = ?", {static_cast<int64_t>(40 + i)});
    if (cases[i].vector == nullptr) {
      EXPECT_FALSE(row);
    } else {
      ASSERT_TRUE(row);
      EXPECT_EQ(as_text((*row)[0]), cases[i].vector);
    }
  }
  // A, B and D are left; C and the fixture's own vector are gone.
  EXPECT_EQ(live_count("symbol_embeddings"), 3);
  EXPECT_TRUE(live->fetchall("PRAGMA foreign_key_check").empty());
  EXPECT_EQ(live->_count("PRAGMA foreign_keys"), 1);
}

TEST_F(SwapTest, MissingStagingFileChangesNothing) {
  try {
    // Attaching a path that does not exist would by default make SQLite create an empty database
    // there. The file has to be looked for first, or the swap would go on with an index that has
    // no tables.
    live->swap_index_from(dir / "nope.db");
    FAIL() << "no error";
  } catch (const StagingNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Staging database not found: " + (dir / "nope.db").string());
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_EQ(live_count("files"), 1);
  EXPECT_EQ(live->index_generation(), 0);
  EXPECT_EQ(attached(), 1);
}

TEST_F(SwapTest, FailedCopyRollsBackAndDetaches) {
  // A staging `edges` without a column the live table has: its insert fails.
  staging->execute("ALTER TABLE edges DROP COLUMN confidence");
  EXPECT_THROW(live->swap_index_from(staging->db_path()), OperationalError);
  // All seven index tables still hold the fixture's rows, two symbols and one of each other kind.
  // Emptying the live tables and filling them again thus belong to one transaction, and a failure
  // at any table undoes both.
  EXPECT_EQ(live_count("components"), 1);
  EXPECT_EQ(live_count("files"), 1);
  EXPECT_EQ(live_count("symbols"), 2);
  EXPECT_EQ(live_count("edges"), 1);
  EXPECT_EQ(live_count("pending_references"), 1);
  EXPECT_EQ(live_count("symbol_embeddings"), 1);
  EXPECT_EQ(live_count("index_errors"), 1);
  EXPECT_EQ(live->index_generation(), 0);
  // Rolling back does not detach a database, so the error path has to do that as well. A staging
  // file left attached would make this 2.
  EXPECT_EQ(attached(), 1);
  // And the next swap works once the staging file is sound.
  staging->execute("ALTER TABLE edges ADD COLUMN confidence REAL");
  live->swap_index_from(staging->db_path());
  EXPECT_EQ(live->index_generation(), 1);
}

TEST_F(SwapTest, ExtraStagingColumnsAreNotCopied) {
  staging->execute("ALTER TABLE files ADD COLUMN extra TEXT");
  Counts counts = live->swap_index_from(staging->db_path());
  // The live table decides which columns are copied. A column that only the staging table has is
  // ignored, while one that only the live table has makes the swap fail.
  EXPECT_EQ(counts[1], (std::pair<std::string, int64_t>{"files", 2}));
  EXPECT_EQ(column_names(*live, "files").size(), 7u);
}

TEST_F(SwapTest, SwapInsideAnOpenTransactionFailsAtTheAttach) {
  auto tx = live->transaction();
  // The swap neither joins the caller's open transaction nor waits for it: it throws, with the
  // generation still 0.
  EXPECT_THROW(live->swap_index_from(staging->db_path()), OperationalError);
  EXPECT_EQ(live->index_generation(), 0);
}

// A staging table whose columns stand in another order than the live
// table's (the live file was upgraded, its added columns last): the rows
// are copied by column name, not by position.
TEST_F(SwapTest, ColumnsInAnotherOrderAreCopiedByName) {
  // File rows refer to component 7. With enforcement on, dropping the table would first delete its
  // rows and run into those references. The row is put back below under the same id, so the
  // references hold again before the swap.
  staging->execute("PRAGMA foreign_keys=OFF");
  staging->execute("DROP TABLE components");
  staging->execute(
      "CREATE TABLE components (path_pattern TEXT NOT NULL, layer TEXT NOT NULL, name TEXT NOT NULL UNIQUE, "
      "id INTEGER PRIMARY KEY AUTOINCREMENT)");
  staging->execute("INSERT INTO components (id, name, layer, path_pattern) VALUES (7, 'new', 'api', 'new/**')");
  live->swap_index_from(staging->db_path());
  const auto rows = live->fetchall("SELECT id, name, layer, path_pattern FROM components");
  ASSERT_EQ(rows.size(), 1u);
  // Copied by position, the path pattern would have ended up in the id column and the id in the
  // last one.
  EXPECT_EQ(rows[0].values(), (Row{int64_t{7}, std::string("new"), std::string("api"), std::string("new/**")}));
  EXPECT_EQ(dump(*live, "files"), dump(*staging, "files"));
}

// While a swap holds the live connection (paused here, half way through
// its transaction), other threads' reads are answered at once from what the
// last commit holds, the old index, in and out of read scopes; a write
// waits for the swap and then lands; a write inside a read scope fails
// rather than wait. Afterwards everything reads the new index again.
TEST_F(SwapTest, OtherThreadsReadTheOldIndexWhileASwapHoldsTheConnection) {
  std::promise<void> paused;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook runs on the swapping thread, inside the swap's transaction. It first reports that the
  // point is reached and then holds the connection until the test lets go, so everything between
  // the two promises happens during the swap.
  live->set_swap_pause_for_testing([&] {
    paused.set_value();
    // Bounded, so that a read that waits for the swap fails the test.
    released.wait_for(std::chrono::seconds(60));
  });
  std::thread swapper([&] { live->swap_index_from(staging->db_path()); });
  ASSERT_EQ(paused.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Has to answer without taking the connection, which the other thread holds at this moment.
  EXPECT_TRUE(live->swapping());

  struct Seen {
    std::vector<std::string> paths;
    int64_t symbols = 0;
    // Starts at -1 because 0 is the expected answer; a value that was never read cannot pass for
    // it.
    int64_t generation = -1;
    int64_t scanned = 0;
    bool write_in_read_scope_refused = false;
  };
  // The async policy forces a thread of its own. A deferred call would run only at get(), after
  // the swap, and prove nothing.
  auto reads = std::async(std::launch::async, [&] {
    Seen seen;
    for (const auto& row : live->fetchall("SELECT path FROM files ORDER BY path")) seen.paths.push_back(as_text(row[0]));
    {
      Transaction tx = live->read_transaction();
      seen.symbols = as_int((*tx.fetchone("SELECT COUNT(*) FROM symbols"))[0]);
      // Asked through the scope's own database, not through live, because this is the one the
      // scope reads from. The last lines of the test check that after the swap it is the live
      // object again.
      seen.generation = tx.database().change_mark().generation;
      tx.scan("SELECT id FROM edges", {}, [&](const Row&) { ++seen.scanned; });
      try {
        tx.execute("INSERT INTO memories (key, value) VALUES ('inside', 'v')");
      } catch (const OperationalError&) {
        seen.write_in_read_scope_refused = true;
      }
      tx.commit();
    }
    return seen;
  });
  // Shorter than the 60 seconds of the pause, so a read that is stuck behind the swap is noticed
  // before the pause ends by itself and lets it through.
  const bool answered = reads.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  std::thread writer;
  bool writer_waited = false;
  // The writer starts only once the reads are done. Otherwise a blocked read could be the one
  // counted as waiting, and the check would say nothing about the write.
  if (answered) {
    writer = std::thread([&] { live->execute("INSERT INTO memories (key, value) VALUES ('during', 'v')"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!live->others_waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    writer_waited = live->others_waiting();
  }
  // The order matters: the writer cannot finish until the swap gives up the connection, and the
  // swap cannot go on until it is released.
  release.set_value();
  swapper.join();
  if (writer.joinable()) writer.join();
  // Checked only after the joins. A failed ASSERT returns from the test at once, and destroying a
  // thread that has not been joined ends the whole process.
  ASSERT_TRUE(answered) << "a read waited for the swap";
  const Seen seen = reads.get();
  EXPECT_EQ(seen.paths, (std::vector<std::string>{"old.py"}));
  EXPECT_EQ(seen.symbols, 2);
  EXPECT_EQ(seen.generation, 0);
  EXPECT_EQ(seen.scanned, 1);
  EXPECT_TRUE(seen.write_in_read_scope_refused);
  EXPECT_TRUE(writer_waited);

  EXPECT_FALSE(live->swapping());
  EXPECT_EQ(live->index_generation(), 1);
  EXPECT_EQ(dump(*live, "files"), dump(*staging, "files"));
  // The write that waited landed once, after the swap, while the one tried inside the read scope
  // left nothing behind.
  EXPECT_EQ(live->_count("SELECT COUNT(*) FROM memories WHERE key = 'during'"), 1);
  EXPECT_EQ(live->_count("SELECT COUNT(*) FROM memories WHERE key = 'inside'"), 0);
  Transaction tx = live->read_transaction();
  EXPECT_EQ(tx.database().db_path(), live->db_path());
  EXPECT_EQ(&tx.database(), live.get());
  tx.commit();
}

TEST(WholeIndex, ClearStatsIntegrityAndErrorRecords) {
  TempDir dir;
  Database db(dir / "index.db");
  db.connect();
  db.create_schema();
  // The last entry is called "errors" here, whereas clear_all reports the same rows under the
  // table's name, index_errors.
  EXPECT_EQ(db.get_stats(), (Counts{{"files", 0}, {"symbols", 0}, {"edges", 0}, {"components", 0}, {"errors", 0}}));
  EXPECT_TRUE(db.check_integrity());
  {
    log::ScopedCapture capture;
    db.clear_all();
    // Rows are removed with children before parents, edges first and components after files, so no
    // reference is left dangling on the way. An empty index is no special case: it is cleared and
    // logged with zeros.
    EXPECT_EQ(database_log(capture),
              (std::vector<std::string>{"INFO clear_all: cleared all index data (rows removed: {'edges': 0, "
                                        "'symbols': 0, 'files': 0, 'components': 0, 'index_errors': 0})"}));
  }
  db.record_error("src/a.py", "parse_error");
  EXPECT_EQ(db.get_error_count(), 1);
  auto row = db.fetchone("SELECT message, created_at FROM index_errors");
  // Leaving out the message stores NULL, not an empty text.
  EXPECT_TRUE(is_null((*row)[0]));
  EXPECT_EQ(as_text((*row)[1]).size(), 19u);  // "YYYY-MM-DD HH:MM:SS" from the database
  db.execute("INSERT INTO components (name, layer, path_pattern) VALUES ('c', 'api', 'c/**')");
  db.execute("INSERT INTO files (path, language, content_hash, component_id) VALUES ('a', 'python', ?, 1)",
             {std::string(64, 'a')});
  EXPECT_EQ(db.get_stats()[4], (std::pair<std::string, int64_t>{"errors", 1}));
  log::ScopedCapture capture;
  db.clear_all();
  EXPECT_EQ(database_log(capture).at(0),
            "INFO clear_all: cleared all index data (rows removed: {'edges': 0, 'symbols': 0, 'files': 1, "
            "'components': 1, 'index_errors': 1})");
  EXPECT_EQ(db.get_error_count(), 0);
  // Clearing does not raise the generation, unlike a swap, so a reader cannot learn from that
  // number that the index was emptied.
  EXPECT_EQ(db.index_generation(), 0);
}

}  // namespace
}  // namespace zn
