// Semantic symbol search: the query's vector against the symbol vectors the
// background embedder stored for the engine's back end, a shortlist by cosine
// similarity, and (when the decision model's "search_rerank" feature is on)
// one decision that re-orders the whole shortlist by the model's probability
// that each candidate implements what the query asks.
//
// The query vector is computed by the caller before dispatch (embedding can be
// a model call); this handler only reads the index and, when re-ranking, makes
// one decision request, which the client answers from its cache when the same
// shortlist was asked about before.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "engines/decision/decision.hpp"
#include "engines/embedding/embedding.hpp"
#include "engines/http.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "replyshape/replyshape.hpp"
#include "runtime/cancel.hpp"
#include "security/names.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"

namespace zn {

using kit::Json;

namespace {

log::Logger& toolbench_semantic_log() { return log::get_logger("zelto_norvak.toolbench"); }

constexpr size_t CANDIDATE_DESCRIPTION_CHARS = 150;
constexpr size_t DECISION_ERROR_CHARS = 200;

Json early_result(const std::string& query, const std::optional<std::string>& note) {
  Json result{{"action", "semantic"}, {"query", query}, {"results", Json::array()}, {"total", 0}};
  if (note) result["note"] = *note;
  return result;
}

// "C00", "C01", ... "C99", "C100": at least two digits.
std::string option_id(size_t position) { return fmt::format("C{:02d}", position); }

// "<fqn> (<kind>) — <first 150 characters of the docstring, else the signature>".
std::string describe(const Symbol& symbol) {
  std::string detail;
  if (symbol.docstring() && !symbol.docstring()->empty()) {
    detail = *symbol.docstring();
  } else if (symbol.signature() && !symbol.signature()->empty()) {
    detail = *symbol.signature();
  }
  return symbol.fqn() + " (" + symbol.kind() + ") \u2014 " +
         redact_then_shorten(detail, CANDIDATE_DESCRIPTION_CHARS, CANDIDATE_DESCRIPTION_CHARS, "");
}

// The answer when the query could not be embedded: which service failed,
// how, and what works without it. Nothing is wrong with the index, so the
// search answers rather than fails: a failed call would count against the
// whole search tool, and symbol and code search do not need the service.
Json embedding_unavailable(const std::string& query, EmbeddingEngine& engine, const std::string& failure) {
  Json health = engine.health();
  const std::string service = _embedding_service_name(health);
  Json result = early_result(query, std::nullopt);
  result["error"] = "semantic search is unavailable: " + service + " failed: " + failure +
                    ". Symbol search (search action \"symbols\") and code search (search action \"code\") do not "
                    "use it and still work; semantic search resumes by itself once the service answers again.";
  result["embedding"] = std::move(health);
  result["available_instead"] =
      Json::array({Json{{"tool", "search"}, {"action", "symbols"}}, Json{{"tool", "search"}, {"action", "code"}}});
  return result;
}

}  // namespace

std::string _embedding_service_name(const Json& health) {
  const std::string backend =
      health.value("backend", Json()).is_string() ? health["backend"].get<std::string>() : std::string("embedding");
  if (health.value("host", Json()).is_string()) {
    return "the embedding service '" + backend + "' at " + health["host"].get<std::string>();
  }
  return "the embedding back end '" + backend + "'";
}

std::string _id_of(const std::vector<std::pair<std::string, const Symbol*>>& ids, const Symbol& symbol) {
  for (const auto& [id, candidate] : ids) {
    if (candidate == &symbol) return id;
  }
  return "";
}

Json handle_search_semantic(Repository& repository, const SemanticSearchArgs& request) {
  const std::string& query = request.query;
  if (kit::strip(query).empty()) return early_result(query, std::nullopt);
  if (!request.query_embedding && request.query_embedding_error && request.embedding_engine) {
    return embedding_unavailable(query, *request.embedding_engine, *request.query_embedding_error);
  }
  if (!request.query_embedding || !request.embedding_engine) {
    return early_result(query, "semantic search needs an embedding engine; none is available here.");
  }

  const std::string backend = request.embedding_engine->backend_name();
  const int64_t top_k = std::max<int64_t>(request.limit, _SEMANTIC_SHORTLIST);
  // A query vector of another length than the stored ones cannot be compared
  // with them: the service answered wrongly, which the answer says.
  if (const std::optional<int64_t> stored = repository.symbol_embedding_dimension(backend);
      stored && *stored != static_cast<int64_t>(request.query_embedding->size())) {
    return embedding_unavailable(
        query, *request.embedding_engine,
        fmt::format("it answered a query vector of {} elements where the stored vectors have {}",
                    request.query_embedding->size(), *stored));
  }
  const std::vector<Symbol> shortlist =
      repository.search_symbols_by_embedding(*request.query_embedding, backend, top_k);
  if (shortlist.empty()) {
    return early_result(query, "no symbol embeddings for backend '" + backend +
                                   "'; the daemon embeds symbols in the background after indexing (standalone mode "
                                   "never does).");
  }
  // One batched path look-up for the whole shortlist, whatever the limit.
  const std::map<int64_t, std::string> paths = repository.get_file_paths_batch(shortlist);

  std::vector<const Symbol*> order;
  order.reserve(shortlist.size());
  for (const Symbol& symbol : shortlist) order.push_back(&symbol);
  std::optional<std::string> note;
  // Symbols without a vector cannot be found here at all: the agent learns
  // that the search saw only part of the index, and where the rest is.
  const EmbeddingCoverage coverage = repository.symbol_embedding_coverage(backend);
  std::optional<std::string> coverage_note;
  if (coverage.embedded < coverage.total) {
    coverage_note = fmt::format(
        "{} of {} symbols have no vector yet and cannot be found by meaning (they are embedded in the "
        "background); search action \"symbols\" or \"code\" finds them by name or text.",
        coverage.total - coverage.embedded, coverage.total);
  }
  std::optional<Json> decisions;

  const DecisionClient* client = request.decision_client;
  if (client && client->feature_enabled("search_rerank")) {
    std::vector<std::pair<std::string, const Symbol*>> ids;
    Json candidates = Json::object();
    Json criteria = Json::object();
    for (size_t i = 0; i < shortlist.size(); ++i) {
      const std::string id = option_id(i);
      ids.emplace_back(id, &shortlist[i]);
      candidates[id] = describe(shortlist[i]);
      criteria[id] = nullptr;
    }
    const Json state{{"query", query}, {"candidates", std::move(candidates)}};
    std::optional<DecisionResult> answer;
    try {
      const Json questions{
          {"best", decision::choice("Which candidate most directly implements what the query asks about?", criteria)},
          {"exists", decision::noul("At least one candidate directly implements what the query asks about.")}};
      answer = client->decide(state, questions, {.question_version = std::string(_SEMANTIC_QUESTION_VERSION)});
    } catch (const DecisionError& e) {
      toolbench_semantic_log().warning(fmt::format("semantic search: rerank unavailable, keeping cosine order: {}", e.what()));
      decisions = Json{{"calls", 0}, {"error", kit::cp_prefix(e.what(), DECISION_ERROR_CHARS)}};
    } catch (const http::HttpError& e) {
      // A reply that is not JSON is a failed service like any other: the
      // search keeps its cosine order. A cancelled request still ends the call.
      if (e.kind() == http::ErrorKind::Cancelled) throw;
      toolbench_semantic_log().warning(fmt::format("semantic search: rerank unavailable, keeping cosine order: {}", e.what()));
      decisions = Json{{"calls", 0}, {"error", kit::cp_prefix(e.what(), DECISION_ERROR_CHARS)}};
    }
    if (answer) {
      std::map<std::string, double> probability;
      for (const auto& [id, p] : answer->choice("best").probabilities) probability.emplace(id, p);
      auto key = [&](const Symbol* symbol) {
        auto it = probability.find(_id_of(ids, *symbol));
        return it == probability.end() ? 0.0 : it->second;
      };
      std::stable_sort(order.begin(), order.end(), [&](const Symbol* a, const Symbol* b) { return key(a) > key(b); });
      const double exists = answer->noul("exists");
      decisions = Json{{"calls", answer->cached ? 0 : 1},
                       {"input_tokens", answer->input_tokens},
                       {"cost_usd", kit::round_half_even(answer->cost, 6)},
                       {"exists", kit::round_half_even(exists, 2)}};
      if (exists < _SEMANTIC_EXISTS_MIN) {
        note = fmt::format(
            "no confident match: the decision model puts the chance that any of these implements the query at {:.2f}; "
            "treat the ranking as weak.",
            exists);
      }
    }
  }

  Json rows = Json::array();
  const size_t shown = std::min(order.size(), static_cast<size_t>(std::max<int64_t>(request.limit, 0)));
  for (size_t i = 0; i < shown; ++i) {
    const Symbol& symbol = *order[i];
    std::optional<std::string> path;
    if (symbol.id()) {
      if (auto it = paths.find(*symbol.id()); it != paths.end()) path = it->second;
    }
    rows.push_back(build_symbol_search_result(symbol, path));
  }
  Json result{{"action", "semantic"},
              {"query", query},
              {"results", std::move(rows)},
              {"total", static_cast<int64_t>(shortlist.size())},
              {"backend", backend}};
  if (coverage_note) note = note ? *note + " " + *coverage_note : *coverage_note;
  if (note) result["note"] = *note;
  if (decisions) result["decisions"] = std::move(*decisions);
  return result;
}

Json search_semantic_action(ToolContext& context, const ToolArgs& args) {
  return handle_search_semantic(context.repository, {.query = args.text("query"),
                                                     .query_embedding = context.query_embedding,
                                                     .embedding_engine = context.embedding_engine,
                                                     .limit = args.integer("limit"),
                                                     .decision_client = context.decision_client,
                                                     .query_embedding_error = context.query_embedding_error});
}

void _embed_semantic_query(ToolContext& context, std::string_view tool_name, const Json& arguments) {
  if (tool_name != "search" || !context.embedding_engine || !arguments.is_object()) return;
  const auto action = arguments.find("action");
  if (action == arguments.end() || !action->is_string() || action->get<std::string>() != "semantic") return;
  const auto query = arguments.find("query");
  if (query == arguments.end() || !query->is_string() || query->get<std::string>().empty()) return;
  try {
    // The stored vectors tell the length an answer must have, also before
    // this process accepted any answer of the service.
    context.embedding_engine->expect_dimension(
        context.repository.symbol_embedding_dimension(context.embedding_engine->backend_name()).value_or(0));
    context.query_embedding = context.embedding_engine->embed_single(query->get<std::string>());
  } catch (const std::exception& e) {
    if (http::is_cancelled(e) || rt::is_cancellation(e)) throw;
    toolbench_semantic_log().warning(fmt::format("semantic search: the query could not be embedded: {}", e.what()));
    context.query_embedding_error = e.what();
  }
}

}  // namespace zn
