// Tool dispatch: the one entry through which the worker and the standalone
// server run a tool call. A call names a tool and carries its arguments; the
// dispatcher reads the arguments against the catalogue (args.hpp),
// picks the handler by the `action` argument, runs it and attaches the
// next-step hints of the tool and action (hints.hpp).
//
// Contract:
//  1. Repository and arguments in, one result object out. Everything an agent
//     can get wrong is answered with a result whose `error` member says what,
//     and which carries no `next_steps`: an unknown tool, arguments of the
//     wrong type, an unknown action (also one of another letter case, an
//     empty text or a value that is no text), a missing value an action
//     needs. Such refusals are results, not failures, so they never count
//     against a tool's health.
//  2. Exceptions of the handlers (database failures and the like) are not
//     caught here: the caller turns them into its own error reply and counts
//     them for the tool's health.
//  3. Stateless: any number of calls may run at once on any threads, as far
//     as the repository allows. The caller checks that a repository is open
//     before it dispatches (while none is, it answers with
//     get_empty_response of replyshape.hpp).
//
// Adding a handler: give its ActionRoute in the tool's route table of
// toolbench.cpp a function of type ActionHandler; the call reaches it with
// the arguments already checked, and reads them through ToolArgs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"
#include "replyshape/replyshape.hpp"
#include "toolbench/args.hpp"

namespace zn {

namespace config {
struct Config;
}
class Repository;
class EmbeddingEngine;
class DecisionClient;
class ContextBuilder;
struct WikiRequest;

// The indexing state the caller knows (the worker from its indexer), for the
// status report.
struct IndexState {
  std::string status = "ready";  // "ready", "indexing", "error", "stopped", "not_initialized"
  std::optional<std::string> branch{};
  std::optional<int64_t> progress{};  // absent: estimated from the index
  std::optional<kit::Json> last_index{};
  std::optional<std::string> phase{};
  std::optional<std::string> phase_detail{};
  // The failed files the index does not record yet (those of a pass under
  // way, those that could not be written); the report counts the larger of
  // this and the failures the index itself records.
  int64_t indexing_errors = 0;
  // When the index was last brought up to date, as the indexer knows it.
  std::optional<std::string> last_updated{};
  // The last pass of model-assisted edge resolution, where one ran: its
  // counts and, when its decision budget ran out, what to raise.
  std::optional<kit::Json> edge_resolution{};
  // A failed pass or an incomplete index, as the caller's failed state reads
  // it ("error", "health_reason", "next_retry", ...; empty when there is
  // none): the report is then unhealthy and carries these members.
  kit::Json failure = kit::Json::object();
  // The tracked files no indexed language covers, where the caller could
  // count them (the report's "unindexed_files").
  std::optional<UnindexedFiles> unindexed_files{};
};

// What the caller holds for a call besides the arguments.
struct ToolContext {
  Repository& repository;
  // Absent where the caller has no working tree (the actions that need one
  // then refuse).
  std::optional<std::filesystem::path> repo_root{};
  IndexState index_state{};
  // The context tool's pack builder, made by the caller for the call; absent:
  // the actions that build packs ("task", "delta") refuse.
  ContextBuilder* contextforge = nullptr;
  // The semantic search's collaborators, each possibly absent: the engine that
  // embedded the symbols, the decision client that may re-rank, and the query
  // vector, computed before dispatch (embedding may call a model service, so
  // it is blocking work: see _embed_semantic_query).
  EmbeddingEngine* embedding_engine = nullptr;
  const DecisionClient* decision_client = nullptr;
  std::optional<std::vector<double>> query_embedding{};
  // Why the query vector could not be made (the engine's failure), if so.
  std::optional<std::string> query_embedding_error{};
  // The wiki tool's caller-settled parts (branch, wiki directory, question
  // vector, clients, configuration sections); the call's own arguments are
  // filled in from the request. Absent: the branch is the requested or the
  // default one, without models or configuration.
  const WikiRequest* wiki = nullptr;
  // Raised when the caller gives up on the call (the client cancelled it, the
  // session closed, the server stops). Handlers that loop over input of the
  // agent's size check it between steps and end early; the caller then sends
  // no answer. Default: never raised.
  std::stop_token stop{};
};

// A handler: the context and the checked arguments in, the result out.
using ActionHandler = kit::Json (*)(ToolContext& context, const ToolArgs& args);

// What an action needs before its handler runs (the dispatcher's own
// checks): the refusal, which carries no hints, or absent.
using ActionPrecondition = std::optional<kit::Json> (*)(ToolContext& context, const ToolArgs& args);

// One action of a tool; `action` is null for the tools without actions
// (files, explore). Every route has a handler.
struct ActionRoute {
  const char* action;
  ActionHandler handler;
  // Whether the tool's next-step hints are attached to the handler's result.
  bool hints = true;
  ActionPrecondition precondition = nullptr;
};

// Runs one call of `tool_name` with `arguments` (a JSON object; null counts as
// empty). Secrets in the result's texts are redacted (security/scanner.hpp).
kit::Json dispatch_tool(ToolContext& context, std::string_view tool_name, const kit::Json& arguments);

// The config tool alone, for a caller without an open index (the worker's
// configuration works before its index is open): the same checks, routes
// and results as dispatch_tool gives the tool.
kit::Json dispatch_config(const std::filesystem::path& repo_root, const kit::Json& arguments);
// For a config change whose key an environment variable overrides (the
// result's "overridden_by"): the note that says so, with the value in use;
// the change then needs no restart, which would change nothing. Absent for
// any other result.
std::optional<std::string> config_override_note(const kit::Json& result);

// Sets `context.query_embedding` to the embedding of the call's query when
// the call is a semantic search (action exactly "semantic"), its query is a
// non-empty text and the context has an engine; otherwise leaves it unset.
// Blocks while the engine embeds (model load, remote service): run it off the
// event loop, before dispatch_tool. A failure of the engine (the service is
// unreachable or answers nonsense) goes into `context.query_embedding_error`,
// for the search to report; a cancellation is raised.
void _embed_semantic_query(ToolContext& context, std::string_view tool_name, const kit::Json& arguments);

// The longest answer text, in characters, that the configuration allows:
// its context.max_answer_tokens held to the key's range, at
// ANSWER_CHARS_PER_TOKEN characters a token (the default without one). The
// servers bound every tool answer with it (fit_answer of replyshape.hpp).
size_t answer_char_limit(const config::Config* config);

// The routes of a tool in the order its refusal lists them (the catalogue's
// order of the `action` values), or nullptr for a name that is no tool.
const std::vector<ActionRoute>* tool_routes(std::string_view tool_name);

// {"error": "<prefix><action as text>. Must be one of: <actions>"}; the
// prefix is "Unknown action: " except for status ("Unknown status action: ").
kit::Json _unknown_action(std::string_view tool_name, const kit::Json& action);

}  // namespace zn
