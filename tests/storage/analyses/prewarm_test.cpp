// The prewarm reads the kept state of pattern search, the caller walks and the
// reference graph on a connection of its own. What it keeps must answer on the
// repository's connection exactly as state read there does, follow the writes
// made after it, and never stand in for what a caller's open transaction wrote
// (the other connection cannot see those rows).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "models/edge.hpp"
#include "storage/analyses/fixture.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using testing_support::IndexedProject;

// Every answer built on the kept state, for a few symbols, files and patterns.
auto answers(Repository& r) {
  std::vector<SymbolPage> searches;
  for (const std::string pattern : {"*invoice*", "record_*", "*total*"}) {
    SymbolSearchRequest request;
    request.query = {pattern};
    request.limit = 50;
    searches.push_back(r.search_symbols(request));
  }
  std::vector<CallerPage> callers;
  std::vector<ImpactAnalysis> impact;
  std::vector<kit::Json> tests;
  for (const std::string fqn :
       {"services.invoice.format_total", "services.invoice.create_invoice", "models.accounts.record_line"}) {
    const auto symbol = r.get_symbol_by_fqn(fqn);
    for (int64_t depth : {1, 3}) {
      if (symbol) callers.push_back(r._get_callers_uncached({.symbol_id = *symbol->id(), .depth = depth}));
      impact.push_back(r.analyze_impact(fqn, depth, true));
    }
  }
  for (const std::string path : {"services/invoice.py", "models/accounts.py", "tests/test_invoice.py"}) {
    for (bool indirect : {false, true}) tests.push_back(r.get_tests_for(path, indirect));
  }
  return std::make_tuple(searches, callers, impact, tests);
}

TEST(PrewarmBeside, KeptStateAnswersAsTheConnectionsOwnAndFollowsWrites) {
  const fs::path fixture = fs::path(ZN_TESTDATA_DIR) / "analyses" / "ledgerapp";
  IndexedProject warmed(fixture);
  IndexedProject plain(fixture);
  Repository& w = warmed.repo();
  Repository& p = plain.repo();

  w.prewarm_navigation();
  EXPECT_EQ(answers(w), answers(p)) << "as indexed";

  // A write after the prewarm, then a prewarm that finds its state current.
  for (Repository* r : {&w, &p}) r->delete_file_by_path("tests/test_invoice.py");
  EXPECT_EQ(answers(w), answers(p)) << "a file deleted after the prewarm";
  w.prewarm_navigation();
  w.prewarm_navigation();
  EXPECT_EQ(answers(w), answers(p)) << "prewarmed again";
}

// Inside a transaction of the caller's that wrote an edge, the prewarm keeps
// nothing the transaction's rows would contradict, then or after the rollback.
TEST(PrewarmBeside, InsideAnOpenTransactionItReadsWhatThatTransactionWrote) {
  const fs::path fixture = fs::path(ZN_TESTDATA_DIR) / "analyses" / "ledgerapp";
  IndexedProject warmed(fixture);
  IndexedProject plain(fixture);
  Repository& w = warmed.repo();
  Repository& p = plain.repo();
  try {
    Transaction wtx = w.db().transaction();
    Transaction ptx = p.db().transaction();
    // A new call into a first tier caller of record_line: a second tier
    // caller that only this transaction's rows hold.
    for (Repository* r : {&w, &p}) {
      const auto id_of = [&](const std::string& fqn) { return *r->get_symbol_by_fqn(fqn)->id(); };
      r->insert_edge(Edge(std::nullopt, id_of("tests.test_invoice.test_create_invoice"),
                          id_of("models.accounts.post_entry"), "call"));
    }
    w.prewarm_navigation();
    EXPECT_EQ(answers(w), answers(p)) << "inside the transaction";
    // A scope left by an exception rolls back.
    throw std::runtime_error("roll back");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(answers(w), answers(p)) << "after the rollback";
}

}  // namespace
}  // namespace zn
