// The symbol embedding store with its per-model vector index cache, and the
// wiki chunk store with its similarity search.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "kit/repr.hpp"
#include "storage/repository/detail.hpp"
#include "storage/repository/vectors.hpp"

namespace zn {

using namespace repository_detail;

namespace {

// An empty array passes and gives an empty vector. One element that is not a number rejects the
// whole list, so a vector is not stored with gaps or shifted positions.
std::vector<double> json_vector(const kit::Json& value) {
  if (!value.is_array()) throw std::invalid_argument("embedding must be a list of numbers");
  std::vector<double> out;
  out.reserve(value.size());
  for (const auto& x : value) {
    if (!x.is_number()) throw std::invalid_argument("embedding must be a list of numbers");
    out.push_back(x.get<double>());
  }
  return out;
}

// Only a missing key fails here. A key whose value is JSON null counts as present and is returned
// as it stands, so each caller decides what null means. The result refers into `chunk` and must
// not outlive it.
const kit::Json& required(const kit::Json& chunk, const char* key) {
  auto it = chunk.find(key);
  if (it == chunk.end()) throw std::out_of_range(fmt::format("chunk map has no '{}'", key));
  return *it;
}

// The token count as an integer: numbers are truncated toward zero, integer
// texts are parsed; anything else fails the write.
int64_t token_count_of(const kit::Json& value) {
  // Integers are taken before the floating-point branch, so a large count does not lose digits on
  // a detour through double.
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // NaN and the infinities have no integer value, so they have to be refused before the cast. A
    // finite 12.9 becomes 12 and -3.7 becomes -3.
    if (!std::isfinite(d)) throw std::invalid_argument("token_count must be a finite number");
    return static_cast<int64_t>(std::trunc(d));
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    // Text that does not parse falls through to the throw below, so the message shows the refused
    // value.
    if (auto n = kit::parse_int(value.get<std::string>())) return *n;
  }
  throw std::invalid_argument("token_count must be an integer, got " + kit::json_dumps(value));
}


// Accepts both storage forms of a vector column: a BLOB hands over its raw bytes, and any other
// value is read as text and goes through the same decoder.
std::vector<double> decode_blob(const SqlValue& value) {
  if (auto b = std::get_if<Blob>(&value)) return _deserialize_embedding(b->bytes);
  return _deserialize_embedding(as_text(value));
}

}  // namespace

// ---- symbol embeddings -----------------------------------------------------------------

void VectorStore::clear_index_cache() {
  std::lock_guard lock(cache_mutex_);
  index_cache_.clear();
  // The epoch moves under the same lock that empties the map. `_symbol_index` notes it before
  // reading rows and compares it before caching, which is how a build in progress learns that the
  // cache was cleared meanwhile.
  ++cache_epoch_;
}

size_t VectorStore::cached_indexes_for_testing() const {
  std::lock_guard lock(cache_mutex_);
  return index_cache_.size();
}

void VectorStore::store_symbol_embedding(int64_t symbol_id, const std::vector<double>& embedding,
                                         const std::string& model_name) {
  std::string blob = _serialize_embedding(embedding);
  clear_index_cache();
  Transaction tx = db_.transaction();
  // The delete ignores the model, so a symbol keeps one vector at a time: storing one under model
  // B also removes the one stored under model A, and A's queries then list the symbol as lacking a
  // vector.
  tx.execute("DELETE FROM symbol_embeddings WHERE symbol_id = ?", {symbol_id});
  tx.execute("INSERT INTO symbol_embeddings (symbol_id, embedding, model_name) VALUES (?, ?, ?)",
             {symbol_id, Blob{std::move(blob)}, model_name});
  tx.commit();
}

std::vector<Symbol> VectorStore::get_symbols_without_embedding(const std::string& model_name, int64_t limit) {
  // The model test belongs in the ON clause. There, a symbol whose vector is of another model
  // still yields a row with a NULL `e.symbol_id` and is listed; in the WHERE clause that test
  // would drop every unmatched symbol. Without an ORDER BY, which symbols fill the limit is left
  // to SQLite.
  static const std::string sql =
      "SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, s.end_line, s.signature, s.is_export, "
      "s.docstring, s.body_digest FROM symbols s "
      "LEFT JOIN symbol_embeddings e ON e.symbol_id = s.id AND e.model_name = ? "
      "WHERE e.symbol_id IS NULL AND s.kind IN " +
      std::string(EMBEDDED_KINDS_SQL) + " LIMIT ?";
  // Both routes below run this one reader, so they give the same columns in the order
  // `Symbol::from_row` takes them.
  auto read = [&](Transaction& tx) {
    std::vector<Symbol> out;
    for (const auto& row : tx.fetchall(sql, {model_name, limit})) {
      out.push_back(Symbol::from_row(row));
    }
    return out;
  };
  // Thousands of rows, read as an index becomes ready, when the agent's
  // first calls come: read beside, they do not wait for this read on the
  // shared connection. The list is kept only if the shared connection wrote
  // nothing while it was read (a swapped-in index renumbers the symbols);
  // else, or without a second connection, it is read here.
  Database::ChangeMark before;
  std::vector<Symbol> beside;
  const std::optional<bool> current = read_beside(db_, before, [&](Transaction& tx) { beside = read(tx); });
  if (current && *current) return beside;
  Transaction tx = db_.read_transaction();
  std::vector<Symbol> out = read(tx);
  tx.commit();
  return out;
}

EmbeddingCoverage VectorStore::symbol_embedding_coverage(const std::string& model_name) {
  // COUNT(*) counts every symbol of an embedded kind, while COUNT(e.symbol_id) skips the NULLs the
  // LEFT JOIN leaves for symbols without a vector. With 10 such symbols and 7 vectors the row is
  // (10, 7), read below as embedded 7 of total 10.
  static const std::string sql =
      "SELECT COUNT(*), COUNT(e.symbol_id) FROM symbols s "
      "LEFT JOIN symbol_embeddings e ON e.symbol_id = s.id AND e.model_name = ? WHERE s.kind IN " +
      std::string(EMBEDDED_KINDS_SQL);
  const auto row = db_.read_now([&](Database& db) { return db.fetchone(sql, {model_name}); });
  if (!row) return {};
  return {.embedded = as_int((*row)[1]), .total = as_int((*row)[0])};
}

// Gives the model's index from the cache or builds it from the stored rows; null means that no
// vector is stored under the model. The shared pointer keeps an index alive for a search already
// using it when the cache is cleared.
std::shared_ptr<const EmbeddingIndex> VectorStore::_symbol_index(const std::string& model_name) {
  std::shared_ptr<const EmbeddingIndex> index;
  uint64_t epoch = 0;
  {
    // The lookup and the epoch are read under one lock, which is released before the rows are
    // fetched and decoded, so other models' searches need not wait for a build. Two threads may
    // therefore build the same index at once; either result serves.
    std::lock_guard lock(cache_mutex_);
    if (auto it = index_cache_.find(model_name); it != index_cache_.end()) return it->second;
    epoch = cache_epoch_;
  }
  auto rows = db_.fetchall("SELECT symbol_id, embedding FROM symbol_embeddings WHERE model_name = ?", {model_name});
  if (rows.empty()) return nullptr;
  std::vector<std::pair<int64_t, std::vector<double>>> pairs;
  pairs.reserve(rows.size());
  for (const auto& row : rows) pairs.emplace_back(as_int(row[0]), decode_blob(row[1]));
  // Vectors of one label that differ in length (a service that once answered
  // another size) cannot be compared: the length most vectors have is the
  // index's, the others are left out rather than failing every search.
  std::map<size_t, size_t> lengths;
  for (const auto& pair : pairs) ++lengths[pair.second.size()];
  // `rows` is not empty here, so there is a largest entry to dereference. With counts {384: 2,
  // 768: 10} the width is 768. On a tie the first maximum wins, and as the map is ordered by
  // length, that is the shorter one.
  const size_t width = std::max_element(lengths.begin(), lengths.end(), [](const auto& a, const auto& b) {
                         return a.second < b.second;
                       })->first;
  if (lengths.size() > 1) {
    // The counts have to be taken before the erase below: with 12 vectors, 10 of them of the
    // chosen width, the message reports 2 left out.
    logger().warning(
        fmt::format("symbol vectors of '{}' have {} lengths; {} of them, not of length {}, are left out "
                    "of semantic search until they are embedded again",
                    model_name, lengths.size(), pairs.size() - lengths[width], width));
    std::erase_if(pairs, [&](const auto& p) { return p.second.size() != width; });
  }
  auto built = std::make_shared<EmbeddingIndex>(static_cast<int64_t>(width));
  built->load(pairs);
  index = built;
  std::lock_guard lock(cache_mutex_);
  // A store (or swap) since the rows were read makes this index outdated:
  // use it for this search only.
  if (cache_epoch_ == epoch) index_cache_.insert_or_assign(model_name, index);
  return index;
}

// Loads the index ahead of the first search; false means that the model has no stored vectors.
bool VectorStore::load_symbol_index(const std::string& model_name) { return _symbol_index(model_name) != nullptr; }

// Answers from the index, so a first call loads all the model's vectors, and the result is the
// most common length rather than that of some single row.
std::optional<int64_t> VectorStore::symbol_embedding_dimension(const std::string& model_name) {
  const std::shared_ptr<const EmbeddingIndex> index = _symbol_index(model_name);
  if (!index) return std::nullopt;
  return index->dimension();
}

std::vector<Symbol> VectorStore::search_symbols_by_embedding(const std::vector<double>& query_embedding,
                                                             const std::string& model_name, int64_t top_k) {
  const std::shared_ptr<const EmbeddingIndex> index = _symbol_index(model_name);
  if (!index) return {};
  if (static_cast<int64_t>(query_embedding.size()) != index->dimension()) {
    throw std::invalid_argument(fmt::format("the query vector has {} elements, the stored vectors of '{}' have {}",
                                            query_embedding.size(), model_name, index->dimension()));
  }
  std::vector<Symbol> out;
  for (const auto& [id, score] : index->search(query_embedding, top_k)) {
    // The index holds ids alone, so each hit is read from the symbol store, in the order the
    // search ranked them. An id with no row any more is skipped, so fewer than `top_k` symbols may
    // come back.
    if (auto symbol = store_.get_symbol_by_id(id)) out.push_back(std::move(*symbol));
  }
  return out;
}

// ---- wiki chunks ---------------------------------------------------------------------------

int64_t VectorStore::replace_wiki_chunks(int64_t page_fk, const std::string& branch,
                                         const std::vector<kit::Json>& chunks, const std::string& model_name) {
  Transaction tx = db_.transaction();
  // Rows are removed by page alone, whatever their branch or model, so an empty chunk list just
  // clears the page. The commit comes after the last insert; a malformed chunk throws before it is
  // reached.
  tx.execute("DELETE FROM wiki_chunks WHERE page_fk = ?", {page_fk});
  for (const kit::Json& chunk : chunks) {
    // A missing key and an explicit null both become SQL NULL. Text is stored as it is, and any
    // other value as its JSON text, so a heading of 3 is stored as "3".
    auto text_or_null = [&](const char* key) -> SqlValue {
      auto it = chunk.find(key);
      if (it == chunk.end() || it->is_null()) return SqlValue();
      return it->is_string() ? SqlValue(it->get<std::string>()) : SqlValue(kit::json_dumps(*it));
    };
    const kit::Json& content = required(chunk, "content");
    std::string citations = "[]";
    if (auto it = chunk.find("citations"); it != chunk.end()) citations = kit::json_dumps(*it);
    std::string blob = _serialize_embedding(json_vector(required(chunk, "embedding")));
    int64_t tokens = 0;
    if (auto it = chunk.find("token_count"); it != chunk.end()) tokens = token_count_of(*it);
    tx.execute(
        "INSERT INTO wiki_chunks (page_fk, branch, anchor, heading, content, citations, embedding, model_name, "
        "token_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {page_fk, branch, text_or_null("anchor"), text_or_null("heading"),
         content.is_string() ? SqlValue(content.get<std::string>()) : SqlValue(kit::json_dumps(content)), citations,
         Blob{std::move(blob)}, model_name, tokens});
  }
  tx.commit();
  return static_cast<int64_t>(chunks.size());
}

// Reads the length from one row of the branch, whichever SQLite returns first; absent when the
// branch has no chunks.
std::optional<int64_t> VectorStore::wiki_chunk_dimension(const std::string& branch) {
  auto row = db_.fetchone("SELECT embedding FROM wiki_chunks WHERE branch = ? LIMIT 1", {branch});
  if (!row) return std::nullopt;
  return static_cast<int64_t>(decode_blob((*row)[0]).size());
}

std::vector<kit::Json> VectorStore::search_wiki_chunks(const std::vector<double>& query_embedding,
                                                       const std::string& branch, int64_t top_k) {
  auto rows = db_.fetchall("SELECT id, embedding FROM wiki_chunks WHERE branch = ?", {branch});
  if (rows.empty()) return {};
  std::vector<std::pair<int64_t, std::vector<double>>> pairs;
  pairs.reserve(rows.size());
  for (const auto& row : rows) pairs.emplace_back(as_int(row[0]), decode_blob(row[1]));
  const size_t stored = pairs.front().second.size();
  if (query_embedding.size() != stored) {
    logger().warning(fmt::format(
        "wiki chunks for '{}' are {}-dim but the query embedding is {}-dim \xe2\x80\x94 the embedding backend changed "
        "since the wiki was built; searches return nothing until the wiki is rebuilt",
        branch, stored, query_embedding.size()));
    return {};
  }
  // Pages embedded under different back ends may leave vectors of other
  // lengths in the branch; only vectors of the query's length are comparable.
  std::erase_if(pairs, [&](const auto& p) { return p.second.size() != stored; });
  // Unlike the symbol index, this one is built anew for each call and dropped at its end, so there
  // is no cache to clear when chunks are replaced.
  EmbeddingIndex index(static_cast<int64_t>(stored));
  index.load(pairs);

  std::vector<kit::Json> hits;
  for (const auto& [chunk_id, similarity] : index.search(query_embedding, top_k)) {
    auto row = db_.fetchone(
        "SELECT c.heading, c.content, c.citations, p.page_id, p.title, p.rel_path FROM wiki_chunks c "
        "JOIN wiki_pages p ON c.page_fk = p.id WHERE c.id = ?",
        {chunk_id});
    if (!row) continue;  // replaced or deleted since the vectors were read
    kit::Json hit = kit::Json::object();
    hit["page_id"] = as_text((*row)[3]);
    hit["title"] = as_text((*row)[4]);
    hit["rel_path"] = as_text((*row)[5]);
    // A chunk without a heading is reported as JSON null, which keeps it distinct from one whose
    // heading is empty text.
    hit["heading"] = is_null((*row)[0]) ? kit::Json(nullptr) : kit::Json(as_text((*row)[0]));
    hit["content"] = as_text((*row)[1]);
    std::string citations = is_null((*row)[2]) ? std::string() : as_text((*row)[2]);
    // Empty text is not valid JSON, so a NULL or empty column is turned into an empty list before
    // the parser could see it.
    hit["citations"] = citations.empty() ? kit::Json::array() : kit::json_loads(citations);
    // Rounding touches just the reported figure (0.87654 becomes 0.8765); the hits were ranked by
    // the unrounded similarity, so two with equal figures may still be in a meaningful order.
    hit["similarity"] = kit::round_half_even(similarity, 4);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace zn
