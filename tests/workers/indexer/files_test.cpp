// One file at a time: the no-follow read and its refusals, the parse-only
// record, single-file indexing with its outcomes and counters, the deferred
// variant, and the insertion of a parsed result with its error barrier.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/log.hpp"
#include "models/record.hpp"
#include "storage/database/database.hpp"
#include "workers/indexer/fixture.hpp"
#include "workers/indexer/test_access.hpp"

namespace zn {
namespace {

using zn::testing::IndexerFixture;

// Runs the body and hands back the message of the InvalidValueError it must throw. Another
// std::exception, or no exception at all, records a failure and yields an empty string, so the
// caller's comparison against the expected text fails as well and shows which call went wrong.
std::string expect_invalid_value(const std::function<void()>& body) {
  try {
    body();
  } catch (const InvalidValueError& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error kind: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

// ASSERT_EQ needs a function returning void and leaves only this helper when it fails: the calling
// test carries on, with the failure recorded but without its pipe.
void make_fifo(const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }

// ---- the read ------------------------------------------------------------------------

TEST(ReadNoFollowTest, SizeCapLinksAndNonRegularFiles) {
  IndexerFixture fx;
  // The cap is inclusive: a file of exactly MAX_INDEXED_FILE_BYTES is returned whole and one byte
  // more is refused. The expected text spells the size out as 10485761, which is 10 * 1024 * 1024
  // + 1, so a change of the constant must be carried into the literals here and in the index
  // outcome table.
  auto exact = fx.write("exact.bin", std::string(MAX_INDEXED_FILE_BYTES, 'a'));
  EXPECT_EQ(IndexerTestAccess::_read_file_no_follow(exact).size(), MAX_INDEXED_FILE_BYTES);
  auto over = fx.write("over.bin", std::string(MAX_INDEXED_FILE_BYTES + 1, 'a'));
  EXPECT_EQ(expect_invalid_value([&] { IndexerTestAccess::_read_file_no_follow(over); }),
            "File too large (10485761 bytes): " + over.string());
  // An empty file is a valid read with an empty result, not a refusal.
  EXPECT_EQ(IndexerTestAccess::_read_file_no_follow(fx.write("empty.py", "")), "");

  std::filesystem::create_symlink(exact, fx.path("link.py"));
  // The dangling link must be reported as a symlink too. A read that followed it would end in
  // ENOENT instead, so this case shows that the link itself is examined and not its target.
  std::filesystem::create_symlink(fx.path("nowhere.py"), fx.path("dangling.py"));
  for (const char* link : {"link.py", "dangling.py"}) {
    try {
      // Only SymlinkError is caught here; an exception of another type leaves the loop and fails
      // the whole test.
      IndexerTestAccess::_read_file_no_follow(fx.path(link));
      ADD_FAILURE() << link;
    } catch (const SymlinkError& e) {
      EXPECT_EQ(std::string(e.what()), "Path is a symlink: " + fx.path(link).string());
    }
  }
  // The directory carries a source suffix, so its refusal rests on the kind of file and not on its
  // name.
  std::filesystem::create_directories(fx.path("dir.py"));
  EXPECT_EQ(expect_invalid_value([&] { IndexerTestAccess::_read_file_no_follow(fx.path("dir.py")); }),
            "Not a regular file: " + fx.path("dir.py").string());
  make_fifo(fx.path("pipe.py"));  // refused at once, without waiting for a writer
  EXPECT_EQ(expect_invalid_value([&] { IndexerTestAccess::_read_file_no_follow(fx.path("pipe.py")); }),
            "Not a regular file: " + fx.path("pipe.py").string());
  try {
    // A missing file must stay distinguishable from a link: it surfaces as a std::system_error
    // with ENOENT. The SymlinkError handler comes first so that a link refusal can never be taken
    // for the expected error.
    IndexerTestAccess::_read_file_no_follow(fx.path("missing.py"));
    ADD_FAILURE();
  } catch (const SymlinkError&) {
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

// ---- parse-only ----------------------------------------------------------------------

TEST(ParseFileOnlyTest, OutcomeTable) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  fx.write("pkg/mod.py", "class A:\n    def f(self):\n        return g()\n");
  // The link's target is a valid source file inside the root, so the refusal below can only come
  // from the link itself.
  std::filesystem::create_symlink(fx.path("pkg/mod.py"), fx.path("link.py"));
  fx.write("notes.txt", "hello");
  // The bytes 0xff 0xfe are not valid UTF-8; they stand for a source file in some other encoding.
  fx.write("bad.py", std::string("x = '\xff\xfe'\n"));
  fx.write("Dockerfile", "FROM scratch\n");
  fx.write("real/inner.py", "v = 1\n");
  // This directory link points to a place inside the root, yet paths through it are refused below
  // just like paths that really leave the root.
  std::filesystem::create_symlink(fx.path("real"), fx.path("linked_dir"));
  testing::TempDir outside;
  std::ofstream(outside.path() / "x.py") << "y = 2\n";

  auto ok = IndexerTestAccess::_parse_file_only(ix, fx.path("pkg/mod.py"));
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.error, std::nullopt);
  EXPECT_EQ(ok.relative_path, "pkg/mod.py");
  EXPECT_EQ(ok.language, "python");
  EXPECT_EQ(ok.content_hash, Indexer::compute_hash(ok.content));
  // Modification times are seconds since the epoch. Anything above 1e9 shows that a real time was
  // stored, as opposed to the 0.0 that the refused records keep.
  EXPECT_GT(ok.file_mtime, 1e9);
  ASSERT_TRUE(ok.parse_result);
  EXPECT_FALSE(ok.parse_result->symbols.empty());
  EXPECT_TRUE(ok.parse_errors.empty());

  auto link = IndexerTestAccess::_parse_file_only(ix, fx.path("link.py"));
  EXPECT_FALSE(link.success);
  // The outcome is returned in the record and not thrown. Path, content and time keep their empty
  // values, so nothing of the link's target leaks into the record.
  EXPECT_EQ(link.error, "symlink");
  EXPECT_EQ(link.relative_path, "");
  EXPECT_EQ(link.content, "");
  EXPECT_EQ(link.file_mtime, 0.0);

  auto missing = IndexerTestAccess::_parse_file_only(ix, fx.path("pkg/missing.py"));
  EXPECT_EQ(missing.error,
            "read_error: [Errno 2] No such file or directory: '" + fx.path("pkg/missing.py").string() + "'");
  EXPECT_EQ(missing.content_hash, "");

  // Outside the root, climbing out with "..", or through a directory link:
  // refused before anything is read.
  for (const auto& path : {outside.path() / "x.py", fx.path("pkg/../../x.py"), fx.path("linked_dir/inner.py")}) {
    // The second path climbs from pkg to the root and then to the root's parent, so it is outside
    // although its text begins with the root.
    auto r = IndexerTestAccess::_parse_file_only(ix, path);
    EXPECT_EQ(r.error, "path_traversal: File outside repository boundary") << path;
    EXPECT_EQ(r.relative_path, "");
    EXPECT_EQ(r.language, "");
    EXPECT_EQ(r.content, "");
    EXPECT_FALSE(r.parse_result);
  }
  // "." and ".." that stay inside are folded.
  EXPECT_EQ(IndexerTestAccess::_parse_file_only(ix, fx.path("pkg/./../pkg/mod.py")).relative_path, "pkg/mod.py");

  auto text = IndexerTestAccess::_parse_file_only(ix, fx.path("notes.txt"));
  // The record already holds the relative path and the content: the file is read before its
  // language turns out to be unsupported. Only the language stays empty.
  EXPECT_EQ(text.error, "unsupported_language");
  EXPECT_EQ(text.relative_path, "notes.txt");
  EXPECT_EQ(text.content, "hello");
  EXPECT_EQ(text.language, "");

  auto bad = IndexerTestAccess::_parse_file_only(ix, fx.path("bad.py"));
  // Invalid UTF-8 does not fail the parse. The hash must match that of the raw bytes, because a
  // hash taken after replacing the bad bytes would differ from the one computed here.
  EXPECT_TRUE(bad.success);
  EXPECT_EQ(bad.content_hash, Indexer::compute_hash(std::string("x = '\xff\xfe'\n")));

  auto docker = IndexerTestAccess::_parse_file_only(ix, fx.path("Dockerfile"));
  EXPECT_TRUE(docker.success);
  EXPECT_EQ(docker.language, "dockerfile");
  // With the default settings no note about a missing parser remains for this language. The next
  // test empties the configured set and gets the note back.
  EXPECT_TRUE(docker.parse_errors.empty());

  make_fifo(fx.path("pipe.py"));
  // Unlike a link or a missing file, a pipe makes the call throw, so callers need to handle both a
  // failed record and an exception.
  EXPECT_EQ(expect_invalid_value([&] { IndexerTestAccess::_parse_file_only(ix, fx.path("pipe.py")); }),
            "Not a regular file: " + fx.path("pipe.py").string());
}

// An empty array replaces the default set of languages for which a missing parser is expected. The
// file still parses successfully, but the engine's note is now kept in parse_errors.
TEST(ParseFileOnlyTest, EmptyNoParserSetKeepsTheEngineNotes) {
  config::Config settings;
  settings.index.no_parser_languages = kit::Json::array();
  IndexerOptions options;
  // The options hold a pointer, so settings must outlive the fixture. Declaring it first ensures
  // that, since locals are destroyed in reverse order.
  options.config = &settings;
  IndexerFixture fx(options);
  fx.write("Dockerfile", "FROM scratch\n");
  auto docker = IndexerTestAccess::_parse_file_only(fx.indexer(), fx.path("Dockerfile"));
  EXPECT_TRUE(docker.success);
  EXPECT_EQ(docker.parse_errors, std::vector<std::string>{"No parser available for dockerfile"});
}

// ---- single-file indexing ------------------------------------------------------------

TEST(IndexFileTest, NewChangedAndUnchangedFiles) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  // Components are detected before the file is even written; the component_id asserted below
  // depends on this step having run before the first indexing.
  IndexerTestAccess::_detect_components(ix, {fx.path("services/pay.py")});
  fx.write("services/pay.py", "def pay():\n    return 1\n");
  ASSERT_TRUE(fx.index("services/pay.py"));
  auto first = fx.repository().get_file_by_path("services/pay.py");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->component_id());
  EXPECT_EQ(ix.stats.files_added, 1);
  EXPECT_EQ(ix.stats.files_processed, 1);
  EXPECT_EQ(ix.stats.symbols_added, 1);
  EXPECT_TRUE(ix.stats.last_updated);
  EXPECT_EQ(fx.count("symbols"), 1);

  // A changed file keeps its row id and component, even when a new, more
  // specific component would match it now.
  fx.repository().insert_component(Component(std::nullopt, "pay-only", Layer::SERVICE, "services/pay.py"));
  fx.write("services/pay.py", "def pay():\n    return 2\n\ndef refund():\n    return 3\n");
  ASSERT_TRUE(fx.index("services/pay.py"));
  auto second = fx.repository().get_file_by_path("services/pay.py");
  EXPECT_EQ(second->id(), first->id());
  EXPECT_EQ(second->component_id(), first->component_id());
  EXPECT_NE(second->content_hash(), first->content_hash());
  EXPECT_EQ(ix.stats.files_updated, 1);
  // The symbols are replaced and not added to: the file now holds pay and refund, where piling up
  // both versions would give three rows.
  EXPECT_EQ(fx.count("symbols"), 2);

  // Same content, new modification time: no parse, no rewrite, but the new
  // time is stored so the next pass does not read the file again.
  timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  // Sets access and modification time to a fixed whole second, so the stored double can be
  // compared exactly below.
  ASSERT_EQ(::utimensat(AT_FDCWD, fx.path("services/pay.py").c_str(), times, 0), 0);
  int64_t symbol_id = *fx.repository().get_symbols_by_file(*first->id()).front().id();
  ASSERT_TRUE(fx.index("services/pay.py"));
  auto third = fx.repository().get_file_by_path("services/pay.py");
  EXPECT_EQ(third->file_mtime(), 1600000000.0);
  EXPECT_EQ(third->content_hash(), second->content_hash());
  // An unchanged indexed_at shows that the row was not rewritten as a new version; only its
  // modification time moved.
  EXPECT_EQ(third->indexed_at(), second->indexed_at());
  EXPECT_EQ(*fx.repository().get_symbols_by_file(*first->id()).front().id(), symbol_id);
  // Three runs so far, for the new, the changed and the unchanged file, each counted as processed.
  // The unchanged one adds nothing to files_updated.
  EXPECT_EQ(ix.stats.files_processed, 3);
  EXPECT_FALSE(ix.needs_reindex(fx.path("services/pay.py")));

  // The migration's sentinel never equals a real hash: re-indexed.
  fx.repository().update_file(
      File(first->id(), "services/pay.py", "python", REINDEX_SENTINEL_HASH, std::nullopt, first->component_id()));
  ASSERT_TRUE(fx.index("services/pay.py"));
  auto fourth = fx.repository().get_file_by_path("services/pay.py");
  EXPECT_EQ(fourth->content_hash(), second->content_hash());
  // The sentinel row was stored without a modification time; indexing puts back the time the file
  // still has on disk.
  EXPECT_EQ(fourth->file_mtime(), 1600000000.0);
  EXPECT_EQ(ix.stats.files_updated, 2);
  EXPECT_TRUE(fx.error_lines().empty());
}

// Runs one indexer over a table of paths and compares, for each, the result, the change in the
// counters and the error-log entries. Expected refusals such as a link, a missing file or a path
// outside the root count as processed. Cases that throw, the pipe and the oversized file, count as
// errors instead, and an unknown file type counts as neither.
TEST(IndexFileTest, OutcomeTable) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  fx.write("a.py", "x = 1\n");
  std::filesystem::create_symlink(fx.path("a.py"), fx.path("link.py"));
  make_fifo(fx.path("pipe.py"));
  // The two quotes count towards the size: MAX - 2 letters plus 2 quotes hit the cap exactly,
  // while MAX - 1 letters in the next file give one byte too many. Both are valid JSON, so size
  // alone separates them.
  fx.write("big.json", "\"" + std::string(MAX_INDEXED_FILE_BYTES - 2, 'b') + "\"");
  fx.write("huge.json", "\"" + std::string(MAX_INDEXED_FILE_BYTES - 1, 'b') + "\"");
  fx.write("notes.unknown", "?");
  testing::TempDir outside;
  std::ofstream(outside.path() / "x.py") << "y = 2\n";

  struct Case {
    std::filesystem::path path;
    bool result;
    int64_t processed, errors;
    std::vector<std::string> entry_types;  // error-log types written
  } cases[] = {
      {fx.path("notes.unknown"), false, 0, 0, {}},
      {fx.path("link.py"), false, 1, 0, {}},
      {fx.path("missing.py"), false, 1, 0, {"read_error"}},
      {fx.path("pipe.py"), false, 0, 1, {"index_error"}},
      {fx.path("huge.json"), false, 0, 1, {"index_error"}},
      {outside.path() / "x.py", false, 1, 0, {"path_traversal"}},
      {fx.path("big.json"), true, 1, 0, {}},
  };
  log::ScopedCapture capture(log::DEBUG);
  size_t lines_before = 0;
  for (const auto& c : cases) {
    // The counters accumulate over all cases, so each case is judged by the difference from this
    // copy.
    IndexStats before = ix.stats;
    EXPECT_EQ(fx.run(ix.index_file(c.path)), c.result) << c.path;
    EXPECT_EQ(ix.stats.files_processed - before.files_processed, c.processed) << c.path;
    EXPECT_EQ(ix.stats.errors - before.errors, c.errors) << c.path;
    auto lines = fx.error_lines();
    std::vector<std::string> types;
    // The error log only grows during the loop; starting at the previous length picks out the
    // entries written by this case.
    for (size_t i = lines_before; i < lines.size(); ++i) {
      types.push_back(kit::json_loads(lines[i])["type"].get<std::string>());
      EXPECT_EQ(kit::json_loads(lines[i])["file"], c.path.string());
    }
    EXPECT_EQ(types, c.entry_types) << c.path;
    lines_before = lines.size();
  }
  auto lines = fx.error_lines();
  // The indexes follow the order of the cases that log something: 0 is the missing file, 1 the
  // pipe, 2 the oversized file and 3 the path outside the root. Reordering or inserting logging
  // cases shifts them.
  auto huge = kit::json_loads(lines.at(2));
  EXPECT_EQ(huge["message"], "File too large (10485761 bytes): " + fx.path("huge.json").string());
  EXPECT_EQ(kit::json_loads(lines.at(3))["message"], "File outside repository boundary");
  auto messages = capture.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Skipping symlink: " + fx.path("link.py").string()),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Error indexing " + fx.path("huge.json").string() +
                          ": File too large (10485761 bytes): " + fx.path("huge.json").string()),
            messages.end());
  EXPECT_EQ(fx.count("files"), 1);  // only big.json

  // The refused file is not read again by a pass while it is unchanged.
  EXPECT_FALSE(ix.needs_reindex(fx.path("huge.json")));
  // Replacing the refused file with a small one changes what is on disk, which must lift the skip.
  fx.write("huge.json", "\"small\"");
  EXPECT_TRUE(ix.needs_reindex(fx.path("huge.json")));
}

TEST(IndexFileTest, ParseWarningsFollowTheNoParserSet) {
  config::Config settings;
  // Only makefile is listed, so its note is dropped while the one for dockerfile reaches the log.
  // This explains why two indexed files give a single entry below.
  settings.index.no_parser_languages = kit::Json::array({"makefile"});
  IndexerOptions options;
  options.config = &settings;
  IndexerFixture fx(options);
  fx.write("Dockerfile", "FROM scratch\n");
  fx.write("Makefile", "all:\n\techo hi\n");
  EXPECT_TRUE(fx.index("Dockerfile"));
  EXPECT_TRUE(fx.index("Makefile"));
  auto lines = fx.error_lines();
  // A hard assertion, because lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  auto entry = kit::json_loads(lines[0]);
  EXPECT_EQ(entry["type"], "parse_warning");
  EXPECT_EQ(entry["message"], "No parser available for dockerfile");
  EXPECT_EQ(entry["details"], kit::json_loads(R"({"language": "dockerfile"})"));
  // A parse warning is logged but does not raise the error counter, and indexing still returns
  // true.
  EXPECT_EQ(fx.indexer().stats.errors, 0);
  // A file without symbols gets its one placeholder.
  auto file = fx.repository().get_file_by_path("Dockerfile");
  auto symbols = fx.repository().get_symbols_by_file(*file->id());
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0].kind(), "file");
  EXPECT_EQ(symbols[0].name(), "Dockerfile");
  EXPECT_EQ(symbols[0].fqn(), "Dockerfile");
  EXPECT_TRUE(symbols[0].is_export());
}

TEST(IndexFileTest, FailureInsideTheTransactionLeavesTheOldStateWhole) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  fx.write("lib/a.py", "def target():\n    return 1\n");
  fx.write("b.py", "from lib.a import target\n\ndef caller():\n    return target()\n");
  ASSERT_TRUE(fx.index("lib/a.py"));
  ASSERT_TRUE(fx.index("b.py"));
  // Taken while b.py's call into lib/a.py is resolved. This edge hangs on a symbol of the file
  // about to be rewritten, so it would be lost if the removal of old rows were not undone.
  auto edges_before = fx.edges();
  ASSERT_FALSE(edges_before.empty());
  // The trigger lets the symbol target through and aborts on boom, so the failure comes in the
  // middle of the rewrite, when part of the new version has already been handled.
  fx.db().execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON symbols WHEN NEW.name = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  fx.write("lib/a.py", "def target():\n    return 2\n\ndef boom():\n    pass\n");
  IndexStats before = ix.stats;
  EXPECT_FALSE(fx.index("lib/a.py"));
  EXPECT_EQ(ix.stats.errors - before.errors, 1);
  // The counters are not part of the transaction: files_updated goes up although the write is
  // rolled back, whereas files_processed does not move for the failed file.
  EXPECT_EQ(ix.stats.files_updated - before.files_updated, 1);
  EXPECT_EQ(ix.stats.files_processed, before.files_processed);
  EXPECT_EQ(fx.edges(), edges_before);
  // No edge work may remain queued for a version that was never stored.
  EXPECT_TRUE(fx.pending().empty());
  auto file = fx.repository().get_file_by_path("lib/a.py");
  EXPECT_EQ(fx.repository().get_symbols_by_file(*file->id()).size(), 1u);
  auto last = kit::json_loads(fx.error_lines().back());
  EXPECT_EQ(last["type"], "index_error");
  EXPECT_NE(last["message"].get<std::string>().find("boom refused"), std::string::npos);
}

// util.py and util.pyi both produce names under "util", so Tool collides. The file indexed first
// keeps util.Tool and the later one gets util.Tool#2; names found in only one of the files stay as
// they are.
TEST(IndexFileTest, CollidingQualifiedNamesAreStoredUnderOrdinalNames) {
  IndexerFixture fx;
  fx.write("util.py", "class Tool:\n    pass\n\ndef only_py():\n    pass\n");
  fx.write("util.pyi", "class Tool:\n    pass\n\ndef only_stub():\n    pass\n");
  ASSERT_TRUE(fx.index("util.py"));
  // The capture starts after util.py is indexed, so the single warning expected below belongs to
  // the second file.
  log::ScopedCapture capture(log::WARNING);
  ASSERT_TRUE(fx.index("util.pyi"));
  std::vector<std::string> fqns;
  for (const auto& row : fx.db().fetchall("SELECT f.path, s.fqn FROM symbols s JOIN files f ON f.id = s.file_id "
                                          "ORDER BY f.path, s.fqn")) {
    fqns.push_back(as_text(row[0]) + ":" + as_text(row[1]));
  }
  EXPECT_EQ(fqns, (std::vector<std::string>{"util.py:util.Tool", "util.py:util.only_py", "util.pyi:util.Tool#2",
                                            "util.pyi:util.only_stub"}));
  auto warnings = capture.messages(log::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("util.pyi"), std::string::npos);
  EXPECT_NE(warnings[0].find("util.Tool"), std::string::npos);
  EXPECT_EQ(fx.indexer().stats.errors, 0);
}

// The deferred variant stores the file and its symbols but returns the references and symbol ids
// in place of writing edges. The test then creates the edges from that record by hand.
TEST(IndexFileTest, DeferredVariantReturnsTheEdgeWork) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  fx.write("a.py", "def helper():\n    pass\n\ndef main():\n    helper()\n");
  auto info = IndexerTestAccess::_index_file_impl_deferred(ix, fx.path("a.py"));
  ASSERT_TRUE(info);
  auto file = fx.repository().get_file_by_path("a.py");
  EXPECT_EQ(info->file_id, *file->id());
  // The pairs map simple names, not qualified ones, to row ids, in source order.
  ASSERT_EQ(info->inserted_symbols.size(), 2u);
  EXPECT_EQ(info->inserted_symbols[0].first, "helper");
  EXPECT_EQ(info->inserted_symbols[1].first, "main");
  EXPECT_FALSE(info->references.empty());
  // Nothing may be written or counted as an edge before the explicit call below, which returns 1
  // for helper().
  EXPECT_EQ(fx.count("edges"), 0);
  EXPECT_EQ(ix.stats.edges_added, 0);
  EXPECT_EQ(ix.stats.files_added, 1);
  EXPECT_EQ(
      IndexerTestAccess::_create_edges_from_references(ix, info->references, info->inserted_symbols, info->file_id), 1);
  EXPECT_EQ(fx.edges(), std::vector<std::string>{"call:a.main->a.helper:local"});

  // No value means there is no edge work to do. The run still counts as processed, hence 2 below.
  EXPECT_EQ(IndexerTestAccess::_index_file_impl_deferred(ix, fx.path("a.py")), std::nullopt);  // unchanged
  EXPECT_EQ(ix.stats.files_processed, 2);
  make_fifo(fx.path("pipe.py"));
  // This variant lets the exception through, whereas index_file turns the same pipe into a false
  // result and a log entry.
  EXPECT_THROW(IndexerTestAccess::_index_file_impl_deferred(ix, fx.path("pipe.py")), InvalidValueError);
}

// A rewrite keeps the rows of a file's leading symbols, so the ids named by
// recorded edge work can outlive the version it was recorded for: work for a
// version replaced since is dropped all the same, and the kept rows' edges
// are brought to the new version's.
TEST(IndexFileTest, DeferredWorkOfAVersionReplacedSinceIsDropped) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  fx.write("a.py", "def helper():\n    pass\n\ndef main():\n    return 1\n\ndef tail():\n    return main()\n");
  ASSERT_TRUE(fx.index("a.py"));
  EXPECT_EQ(fx.edges(), std::vector<std::string>{"call:a.tail->a.main:local"});
  // Joins all symbol ids in order into one string, so a single comparison shows whether any row
  // was replaced, added or removed.
  auto ids = [&fx] {
    return as_text((*fx.db().fetchone("SELECT group_concat(id) FROM (SELECT id FROM symbols ORDER BY id)"))[0]);
  };
  const std::string ids_before = ids();

  // Second version: only main's body changes, and it now calls helper. The returned work therefore
  // asks for an edge main->helper between rows that survive the next rewrite.
  fx.write("a.py", "def helper():\n    pass\n\ndef main():\n    return helper()\n\ndef tail():\n    return main()\n");
  auto stale = IndexerTestAccess::_index_file_impl_deferred(ix, fx.path("a.py"));
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->rows_kept);
  // Third version: main calls nothing and tail calls helper instead of main. Indexing it makes the
  // work held in stale outdated, although the ids it names are still valid.
  fx.write("a.py", "def helper():\n    pass\n\ndef main():\n    return 2\n\ndef tail():\n    return helper()\n");
  ASSERT_TRUE(fx.index("a.py"));
  EXPECT_EQ(ids(), ids_before);
  EXPECT_EQ(fx.edges(), std::vector<std::string>{"call:a.tail->a.helper:local"});

  const std::vector<EdgeCreationInfo> infos{*stale};
  // Processes the one recorded item, range 0 to 1. Checking only that the ids exist would let it
  // add a.main->a.helper, a call the current version no longer contains.
  IndexerTestAccess::_create_edges_range(ix, infos, 0, 1);
  EXPECT_EQ(fx.edges(), std::vector<std::string>{"call:a.tail->a.helper:local"});
  EXPECT_TRUE(fx.pending().empty());
}

// ---- parsed-result insertion ---------------------------------------------------------

ParsedFileResult parsed(const std::string& relative, std::vector<Symbol> symbols, std::string hash_seed = "x") {
  ParseResult pr;
  pr.symbols = std::move(symbols);
  // The seed serves as both content and hash input, so two records with the same seed count as
  // unchanged and a different seed as a new version, whatever symbols they carry.
  return ParsedFileResult{"/repo/" + relative, relative, hash_seed,    Indexer::compute_hash(hash_seed),
                          1700000000.5,        "python", std::move(pr)};
}

TEST(InsertParsedResultTest, OutcomesAndTheNameMap) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  auto sym = [](const std::string& name, const std::string& fqn, int64_t line) {
    // The symbol has no id and a file id of 0, since neither is known until the insertion has
    // stored the file.
    return Symbol(std::nullopt, 0, name, "function", fqn, line, line + 1);
  };
  auto first = parsed("m.py", {sym("f", "m.f", 1), sym("g", "m.g", 3), sym("f", "m.C.f", 5)});
  // The last argument chooses when edges are made: false returns the work in edge_info, true
  // creates them during the call and leaves edge_info empty.
  auto r = IndexerTestAccess::_insert_parsed_result_sync_safe(ix, first, false);
  EXPECT_EQ(r.files_processed, 1);
  EXPECT_EQ(r.files_added, 1);
  EXPECT_EQ(r.symbols_added, 3);
  ASSERT_TRUE(r.edge_info);
  auto ids = fx.db().fetchall("SELECT fqn, id FROM symbols ORDER BY id");
  // Keys in first-occurrence order; a later symbol of the name wins the id.
  ASSERT_EQ(r.edge_info->inserted_symbols.size(), 2u);
  // Rows are ordered by id, so ids[2] is m.C.f, the second symbol named f. It supplies the id,
  // while the key keeps the first position it had from m.f.
  EXPECT_EQ(r.edge_info->inserted_symbols[0], std::make_pair(std::string("f"), as_int(ids[2][1])));
  EXPECT_EQ(r.edge_info->inserted_symbols[1], std::make_pair(std::string("g"), as_int(ids[1][1])));

  // Unchanged: counted only (the new time stored).
  auto again = parsed("m.py", {}, "x");
  again.file_mtime = 1700000001.0;
  r = IndexerTestAccess::_insert_parsed_result_sync_safe(ix, again, false);
  EXPECT_EQ(r.files_processed, 1);
  EXPECT_EQ(r.files_added + r.files_updated + r.symbols_added, 0);
  EXPECT_FALSE(r.edge_info);
  EXPECT_EQ(fx.repository().get_file_by_path("m.py")->file_mtime(), 1700000001.0);

  // Changed, edges at once; a file without symbols gets the placeholder.
  auto changed = parsed("m.py", {}, "y");
  r = IndexerTestAccess::_insert_parsed_result_sync_safe(ix, changed, true);
  EXPECT_EQ(r.files_updated, 1);
  // The placeholder is counted like any other symbol.
  EXPECT_EQ(r.symbols_added, 1);
  EXPECT_FALSE(r.edge_info);
  auto symbols = fx.repository().get_symbols_by_file(*fx.repository().get_file_by_path("m.py")->id());
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0].fqn(), "m.py");
  EXPECT_EQ(symbols[0].name(), "m.py");

  // An unsuccessful record writes nothing and counts nothing.
  auto failed = parsed("n.py", {});
  failed.success = false;
  r = IndexerTestAccess::_insert_parsed_result_sync_safe(ix, failed, false);
  EXPECT_EQ(r.files_processed, 0);
  EXPECT_FALSE(fx.repository().get_file_by_path("n.py"));
}

// The _safe variant turns a database failure into a result with an error text and a log entry,
// whose type depends on the kind of failure. The plain variant, called with the same input at the
// end of each round, must throw instead.
TEST(InsertParsedResultTest, ErrorBarrierClassifiesAndRollsBack) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  // A trigger that refuses one symbol (a constraint), and one that names a
  // missing table (SQLite reports that when the insert is prepared).
  struct Case {
    // Run just before the case's insertion. The cases build on one another: the second trigger
    // blocks every insert into files, so the third case has to drop it before it can reach its own
    // failure. The first trigger stays, but it concerns only symbols named boom.
    std::string setup;
    ParsedFileResult result;
    std::string type;
    std::string prefix;
  } cases[] = {
      {"CREATE TRIGGER refuse BEFORE INSERT ON symbols WHEN NEW.name = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'boom refused'); END",
       parsed("int.py", {Symbol(std::nullopt, 0, "boom", "function", "int.boom", 1, 1)}), "db_integrity_error",
       "Integrity error: "},
      {"CREATE TRIGGER broken BEFORE INSERT ON files BEGIN SELECT * FROM no_such_table; END", parsed("op.py", {}),
       "db_operational_error", "Operational error: "},
      {"DROP TRIGGER broken", parsed("/abs.py", {}), "db_unexpected_error", "Unexpected error: "},
  };
  for (const auto& c : cases) {
    fx.db().execute(c.setup);
    auto r = IndexerTestAccess::_insert_parsed_result_sync_safe(ix, c.result, false);
    // A file that fails here still counts as processed, but not as added.
    EXPECT_EQ(r.files_processed, 1);
    EXPECT_EQ(r.files_added, 0);
    EXPECT_EQ(r.file_path, c.result.relative_path);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->starts_with(c.prefix)) << *r.error;
    auto entry = kit::json_loads(fx.error_lines().back());
    EXPECT_EQ(entry["type"], c.type);
    EXPECT_EQ(entry["file"], c.result.relative_path);
    // The log entry holds the bare message, while the returned error has the class prefix in
    // front; cutting the prefix off must give the same text.
    EXPECT_EQ(entry["message"], r.error->substr(c.prefix.size()));
    EXPECT_EQ(entry["details"]["language"], "python");
    EXPECT_THROW(IndexerTestAccess::_insert_parsed_result_sync(ix, c.result, false), std::exception);
  }
  EXPECT_EQ(fx.count("files"), 0);  // every failed file rolled back whole
  EXPECT_EQ(fx.count("symbols"), 0);
}

TEST(IndexFileTest, CallsInsideCallbacksBelongToTheDefinitionAroundThem) {
  // A function passed as an argument has no symbol: its calls are the
  // bound function's, however deep the callbacks nest.
  IndexerFixture fx;
  // The call to save sits two callbacks deep, in a function expression inside an arrow function.
  // Neither has a name, so the nearest definition with a symbol is run.
  fx.write("lib.js",
           "function save(x) { return x; }\n"
           "export const run = (items) => {\n"
           "  items.forEach(item => {\n"
           "    [item].map(function (y) { return save(y); });\n"
           "  });\n"
           "};\n");
  ASSERT_TRUE(fx.index("lib.js"));
  const auto edges = fx.edges();
  EXPECT_TRUE(std::any_of(edges.begin(), edges.end(),
                          [](const std::string& e) { return e.starts_with("call:lib.run->lib.save:"); }))
      << ::testing::PrintToString(edges);
  std::vector<std::string> names;
  for (const auto& row : fx.db().fetchall("SELECT fqn FROM symbols ORDER BY id")) names.push_back(as_text(row[0]));
  // Exactly two symbols: the parameters and both callbacks leave no row behind.
  EXPECT_EQ(names, (std::vector<std::string>{"lib.save", "lib.run"}));
}

}  // namespace
}  // namespace zn
