// Embedding benchmark: TF-IDF vectors for every embeddable symbol of a corpus
// (functions, methods, classes, interfaces), stored through the repository's
// vector store, then semantic top-10 searches over all of them. Prints, as its
// last line, one JSON object with the figures, the number of cores and the
// load average when the run started.
//
//   embed_bench [--db PATH] [--workdir DIR] [--threads N] [--queries N] [REPO_DIR]
//
// REPO_DIR defaults to the Go 1.19 standard library (golang-1.19-src). The
// index is built as nav_bench builds it (bench/corpus_index.hpp); stored
// vectors of an earlier run are removed first, so every run embeds everything.
//
// The embedding text of a symbol is what the worker embeds: name, signature,
// docstring and body digest, the present ones joined by a line feed, each
// embedded on its own (embed_single). The texts are embedded on `--threads`
// threads; the vectors are stored in one transaction by one writer.
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include <CLI/CLI.hpp>

#include "corpus_index.hpp"
#include "engines/embedding/embedding.hpp"
#include "kit/json.hpp"

namespace fs = std::filesystem;
using zn::kit::Json;

namespace {

std::string embedding_text(const zn::Symbol& s) {
  std::string text = s.name();
  for (const auto* part : {&s.signature(), &s.docstring(), &s.body_digest()}) {
    if (*part && !(*part)->empty()) text += "\n" + **part;
  }
  return text;
}

double round3(double v) { return std::round(v * 1000) / 1000; }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Embedding benchmark"};
  std::string repo_dir = "/usr/share/go-1.19/src";
  std::string db_arg;
  std::string workdir_arg;
  unsigned threads = std::thread::hardware_concurrency();
  int queries = 200;
  app.add_option("REPO_DIR", repo_dir, "Repository to index (default: the Go 1.19 standard library)");
  app.add_option("--db", db_arg, "Use this existing index");
  app.add_option("--workdir", workdir_arg, "Keep the copied repository and its index here (reused when present)");
  app.add_option("--threads", threads, "Threads that embed");
  app.add_option("--queries", queries, "Semantic searches to time");
  CLI11_PARSE(app, argc, argv);
  threads = std::max(1u, threads);

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);

  bench::CorpusIndex corpus(repo_dir, db_arg, workdir_arg, "embed-bench");
  auto repo = zn::create_repository(corpus.db_path());
  zn::Database& db = repo->db();
  db.execute("DELETE FROM symbol_embeddings");

  zn::EmbeddingEngine engine(zn::EmbeddingConfig{.backend = "tfidf"});
  const std::string model = engine.backend_name();

  // ---- embed and store every symbol ----
  auto start = bench::Clock::now();
  std::vector<zn::Symbol> symbols = repo->get_symbols_without_embedding(model, std::numeric_limits<int32_t>::max());
  const double select_ms = bench::ms_since(start);

  auto embed_start = bench::Clock::now();
  std::vector<zn::EmbeddingVector> vectors(symbols.size());
  {
    std::vector<std::thread> pool;
    std::atomic<size_t> next{0};
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        // Small blocks: symbols differ in size, so hand out work as it goes.
        for (size_t begin; (begin = next.fetch_add(64)) < symbols.size();) {
          size_t end = std::min(symbols.size(), begin + 64);
          for (size_t i = begin; i < end; ++i) vectors[i] = engine.embed_single(embedding_text(symbols[i]));
        }
      });
    }
    for (auto& t : pool) t.join();
  }
  const double embed_ms = bench::ms_since(embed_start);

  auto store_start = bench::Clock::now();
  {
    // One transaction around the whole pass: each store joins it.
    zn::Transaction tx = db.transaction();
    for (size_t i = 0; i < symbols.size(); ++i) repo->store_symbol_embedding(*symbols[i].id(), vectors[i], model);
    tx.commit();
  }
  const double store_ms = bench::ms_since(store_start);
  const double total_ms = bench::ms_since(start);
  std::cerr << fmt::format("{} symbols: select {:.0f} ms, embed {:.0f} ms on {} threads, store {:.0f} ms\n",
                           symbols.size(), select_ms, embed_ms, threads, store_ms);

  // ---- semantic top-10 ----
  // Queries: symbol names and short phrases drawn from the index, as an agent
  // would ask in words.
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (int i = 0; i < queries && !symbols.empty(); ++i) {
    const auto& a = symbols[std::uniform_int_distribution<size_t>(0, symbols.size() - 1)(rng)];
    const auto& b = symbols[std::uniform_int_distribution<size_t>(0, symbols.size() - 1)(rng)];
    texts.push_back(i % 2 == 0 ? a.name() : "how does " + a.name() + " use " + b.name());
  }
  std::vector<zn::EmbeddingVector> query_vectors;
  bench::Samples embed_query;
  for (const auto& t : texts) embed_query.add(bench::timed([&] { query_vectors.push_back(engine.embed_single(t)); }));

  double first_load_ms = bench::timed([&] { repo->search_symbols_by_embedding(query_vectors.front(), model, 10); });
  bench::Samples search;
  size_t hits = 0;
  for (const auto& q : query_vectors) {
    search.add(bench::timed([&] { hits += repo->search_symbols_by_embedding(q, model, 10).size(); }));
  }
  std::cerr << fmt::format("first search (loads {} vectors): {:.1f} ms; searches p50 {:.2f} ms, p99 {:.2f} ms\n",
                           symbols.size(), first_load_ms, search.pct(50), search.pct(99));

  Json out = Json::object();
  out["corpus"] = repo_dir;
  out["symbols"] = symbols.size();
  out["dimension"] = engine.dimension();
  out["embed_threads"] = threads;
  out["embed_ms"] = round3(embed_ms);
  out["store_ms"] = round3(store_ms);
  out["embed_and_store_ms"] = round3(total_ms);
  out["query_embed_p99_ms"] = round3(embed_query.pct(99));
  out["search_first_load_ms"] = round3(first_load_ms);
  out["search_top10_p50_ms"] = round3(search.pct(50));
  out["search_top10_p99_ms"] = round3(search.pct(99));
  out["search_hits"] = hits;
  out["cores"] = std::thread::hardware_concurrency();
  out["load_average"] = {round3(load[0]), round3(load[1]), round3(load[2])};
  repo->close();
  std::cout << zn::kit::json_dumps(out) << std::endl;
  return 0;
}
