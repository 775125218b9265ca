// The call and import references of the whole index held in memory, for the
// analyses whose busiest inputs would otherwise read most of the edge table
// per call: the callers of a symbol (impact), the files that reach a file
// (indirect tests) and the references out of every test file (tests of a
// file). Read in one snapshot and kept while nothing has written to the
// database since: the connection's change counter, the file's data version
// (other connections' commits), the schema version and the index generation
// must all be as they were. Not part of the repository's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/database/database.hpp"

namespace zn {

struct EdgeGraph {
  // Where the database stood when the graph was read.
  using Mark = Database::ChangeMark;
  Mark mark;

  static constexpr int32_t NO_FILE = -1;
  // By symbol id: its file id (NO_FILE when the symbol row is absent) and
  // start line.
  std::vector<int32_t> symbol_file;
  std::vector<int64_t> symbol_line;
  bool has_symbol(int64_t id) const {
    return id >= 0 && static_cast<size_t>(id) < symbol_file.size() && symbol_file[static_cast<size_t>(id)] != NO_FILE;
  }

  // Sources of the "call" edges into each target symbol id, ascending:
  // call_sources[call_start[t] .. call_start[t + 1]).
  std::vector<uint32_t> call_start;
  std::vector<int64_t> call_sources;

  // Files holding a symbol with an "import" or "call" edge into a symbol of
  // each file id, ascending and distinct: importer_files[importer_start[f] ..
  // importer_start[f + 1]). Both ends need a symbol row, any language.
  std::vector<uint32_t> importer_start;
  std::vector<int64_t> importer_files;

  // Test files (a test path in a source language), in path byte order, each
  // with its distinct (referencing start line, target symbol) pairs of
  // "import" and "call" edges, ascending.
  struct Use {
    int64_t line;
    int64_t target;
  };
  struct TestFile {
    int64_t id;
    std::string path;
    std::vector<Use> uses;
  };
  std::vector<TestFile> test_files;

  // Symbol or file ids above this, or ids far sparser than the rows, are not
  // tabled (the graph is then not built and the statements answer).
  static constexpr int64_t MAX_TABLED_ID = int64_t{1} << 26;

  // The mark of the connection now; call inside a transaction scope.
  static Mark current_mark(Transaction& tx);
  // Reads the graph in the scope's snapshot; nullptr when ids are too large
  // or too sparse to table.
  static std::shared_ptr<const EdgeGraph> read(Transaction& tx, const Mark& mark);
};

}  // namespace zn
