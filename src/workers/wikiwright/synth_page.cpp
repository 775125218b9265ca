// The build of one wiki page: grounding and diagrams, the choice between
// reusing, revising and rewriting the stored prose, the body from the chat
// model or the structural fallback, the clean-up chain, citations, the page
// file, the page row with its build cache, and the page's embedded chunks.
//
// Grounding and diagrams read the index and the pass's caches, which are
// filled before the page pools start or fill themselves under `db_lock_`, so
// the page threads ground side by side. Publication and storage are the two
// critical sections under `db_lock_`; the chat call, the clean-up and the
// embedding run outside it so that the network waits of concurrent page
// builds overlap.

#include "engines/embedding/embedding.hpp"
#include "engines/llm/llm.hpp"
#include "kit/text.hpp"
#include "storage/repository/repository.hpp"
#include "workers/pageprompts.hpp"
#include "workers/wikiwright/detail.hpp"
#include "workers/wikiwright/graph.hpp"
#include "workers/wikiwright/synth.hpp"

namespace zn {

using wiki_detail::logger;

namespace {

const char* py_bool(bool value) { return value ? "True" : "False"; }

// What the stored row of a page says about its last build.
struct PriorState {
  std::optional<std::string> prose;
  std::optional<std::vector<WikiDiagram>> diagrams;
  std::optional<std::string> grounding_hash;
  std::string content_hash;
};

PriorState prior_state(const kit::Json& existing, const std::string& page_id) {
  PriorState prior;
  auto row = existing.find(page_id);
  if (row == existing.end() || !row->is_object()) return prior;
  prior.content_hash = wiki_detail::text_of(*row, "content_hash");
  auto cache = row->find("build_cache");
  if (cache == row->end() || !cache->is_object()) return prior;
  if (auto prose = cache->find("prose"); prose != cache->end() && prose->is_string()) {
    const std::string text = prose->get<std::string>();
    if (!kit::strip(text).empty()) prior.prose = text;
  }
  auto diagrams = cache->find("diagrams");
  prior.diagrams = _coerce_cached_diagrams(diagrams == cache->end() ? nullptr : &*diagrams);
  // A model-drawn diagram is published again only while it passes the
  // statement allow-list; otherwise the page is rebuilt without reuse.
  if (prior.diagrams) {
    for (const auto& [heading, mermaid] : *prior.diagrams) {
      if (heading == "Sequence Diagram" && !_mermaid_sequence_allowed(mermaid)) {
        prior.diagrams.reset();
        break;
      }
    }
  }
  if (auto hash = cache->find("grounding_hash"); hash != cache->end() && hash->is_string())
    prior.grounding_hash = hash->get<std::string>();
  return prior;
}

}  // namespace

std::optional<WikiGenerator::SequenceDiagram> WikiGenerator::_synth_sequence_diagram(const PagePlan& plan,
                                                                                     const std::string& grounding) {
  if (!_graph().wants_sequence(plan)) return std::nullopt;
  std::optional<SequenceResult> drawn = _sequence_diagram(plan, grounding);
  if (!drawn) return std::nullopt;
  return SequenceDiagram{drawn->diagram, drawn->prompt_tokens, drawn->completion_tokens};
}

WikiGenerator::PageOutcome WikiGenerator::_build_page(PagePlan& plan, bool use_llm) {
  const std::string& page_id = plan.page_id;

  // Grounding and deterministic diagrams read the index; the plan is this
  // page's own.
  Grounding grounding = _gather_context(plan);
  _backfill_source_files(plan, grounding.files);
  plan.symbols = grounding.symbols;
  std::vector<WikiDiagram> diagrams;
  if (wiki_config_.diagrams.value()) diagrams = _build_diagrams(plan);

  // Mode: the stored prose is reused when nothing it was written from has
  // changed, revised when something has, rewritten when there is none or the
  // pass is forced or the page is under correction.
  const std::string steering = _steering_text(page_id);
  const std::string grounding_hash = _text_hash(grounding.text + std::string(1, '\0') + _serialize_diagrams(diagrams) +
                                                std::string(1, '\0') + steering);
  const PriorState prior = prior_state(existing_, page_id);
  const bool correcting = correction_symbols_.count(page_id) > 0;
  const bool incremental =
      use_llm && wiki_config_.incremental_edits.value() && !force_full_ && !correcting && prior.prose.has_value();
  const bool grounding_match = prior.grounding_hash && *prior.grounding_hash == grounding_hash;
  const std::string mode = incremental && grounding_match && prior.diagrams ? "reuse" : incremental ? "revise" : "full";
  logger().debug("Wiki page '" + page_id + "': build mode=" + mode + " (grounding_match=" + py_bool(grounding_match) +
                 ", has_prior_prose=" + py_bool(prior.prose.has_value()) + ")");

  long long tokens_in = 0, tokens_out = 0;
  std::vector<std::string> needs;
  std::string body;
  if (mode == "reuse") {
    body = *prior.prose;
    diagrams = *prior.diagrams;
  } else {
    if (use_llm && llm_client_ != nullptr) {
      PageMessagesRequest request;
      request.title = plan.title;
      request.level = plan.level;
      request.description = plan.description;
      request.grounding = grounding.text;
      request.has_diagram = !diagrams.empty();
      request.min_citations = wiki_config_.min_citations_per_page.value();
      request.aspect = _page_aspect(plan);
      if (auto avoid = correction_avoid_.find(page_id); avoid != correction_avoid_.end()) request.avoid = avoid->second;
      if (mode == "revise") request.prior_prose = prior.prose;
      if (!steering.empty()) request.steering = steering;
      const LLMResult reply = llm_client_->chat(build_page_messages(request, PromptGuard{.nonce = prompt_nonce_}),
                                                {.max_tokens = generation_config_.max_output_tokens.value()});
      body = _sanitize_body(kit::strip(reply.content));
      tokens_in = reply.prompt_tokens;
      tokens_out = reply.completion_tokens;
    } else {
      body = _structural_body(plan, grounding.text);
    }
    const std::string marked = _hedge_to_marker(body);
    needs = _parse_needs(marked);
    body = _drop_empty_sections(_scrub_hedges(_strip_markers(marked)));
    if (use_llm && kit::strip(body).empty()) {
      throw std::runtime_error("LLM produced an empty body for page '" + page_id +
                               "' (no prose after sanitize/scrub); refusing to write a body-less stub");
    }
    if (use_llm && llm_client_ != nullptr) {
      if (std::optional<SequenceDiagram> sequence = _synth_sequence_diagram(plan, grounding.text)) {
        diagrams.emplace_back("Sequence Diagram", sequence->mermaid);
        tokens_in += sequence->tokens_in;
        tokens_out += sequence->tokens_out;
      }
    }
  }

  // Publication: needs, citations, assembly, digest, the page file.
  std::string page_text;
  std::vector<kit::Json> citations;
  bool unchanged = false;
  {
    std::lock_guard<std::recursive_mutex> guard(db_lock_);
    page_needs_[page_id] = needs;
    long long dropped = 0;
    body = _scrub_inline_citations(body, &dropped);
    page_text = _assemble(plan, body, diagrams);
    citations = _validate_citations(page_text, grounding.seeds);
    _ensure_min_citations(citations, plan.source_files);
    page_text = _append_sources(page_text, citations, plan);
    // A file name that is not UTF-8 goes into the page as text (each
    // ill-formed byte marked with U+FFFD and its value, the reversible form
    // the page's records key it by), so that the page file and its row stay
    // readable text and still name that one file.
    page_text = kit::reversible_text(page_text);
    body = kit::reversible_text(body);
    // Kept: what the page cites; dropped: what its prose cited that did not
    // hold (a missing file, lines the file does not have, a reversed span).
    const long long kept = static_cast<long long>(citations.size());
    citations_kept_ += kept;
    citations_dropped_ += dropped;
    logger().debug("Wiki page '" + page_id + "': " + std::to_string(kept) + " citations kept, " +
                   std::to_string(dropped) + " dropped");
    if (plan.level == "module" && plan.children.empty()) page_digests_[page_id] = _page_digest(plan, body, citations);
    const std::string content_hash = _text_hash(page_text);
    unchanged = mode == "reuse" && content_hash == prior.content_hash;
    _write_wiki_file(pages_dir_ / (page_id + ".md"), page_text);
  }

  // Embedding: the slow part, outside the lock; an unchanged page keeps its chunks.
  std::vector<kit::Json> chunks;
  if (!unchanged) chunks = _chunk_and_embed(page_text, citations);

  // Storage: the row with its build cache, then the chunks.
  {
    std::lock_guard<std::recursive_mutex> guard(db_lock_);
    const WikiPageFields fields =
        _page_fields(plan, body, diagrams, grounding_hash, citations, page_text,
                     use_llm ? generation_config_.model.value() : std::string("structural"), "built");
    const int64_t row_id = repository_.upsert_wiki_page(branch_, page_id, kit::reversible_text(plan.title), fields);
    if (!unchanged) repository_.replace_wiki_chunks(row_id, branch_, chunks, embedding_engine_.backend_name());
  }
  return {tokens_in, tokens_out, unchanged ? "unchanged" : "built"};
}

WikiPageFields WikiGenerator::_page_fields(const PagePlan& plan, const std::string& prose,
                                           const std::vector<WikiDiagram>& diagrams, const std::string& grounding_hash,
                                           const std::vector<kit::Json>& citations, const std::string& page_text,
                                           std::string model, std::string status) {
  kit::Json cache = kit::Json::object();
  cache["prose"] = prose;
  cache["diagrams"] = kit::Json::array();
  for (const auto& [heading, mermaid] : diagrams) cache["diagrams"].push_back(kit::Json::array({heading, mermaid}));
  cache["grounding_hash"] = grounding_hash;
  WikiPageFields fields;
  fields.description = plan.description;
  fields.importance = plan.importance;
  fields.level = plan.level;
  fields.parent_section = plan.parent_section;
  fields.rel_path = "pages/" + plan.page_id + ".md";
  fields.source_files = plan.stored_source_files();
  fields.source_hashes = _hashes_with_steering(plan.source_files);
  fields.symbols = plan.symbols;
  fields.related_pages = plan.related_pages;
  fields.citations = kit::Json(citations);
  fields.content_hash = _text_hash(page_text);
  fields.model = std::move(model);
  fields.status = std::move(status);
  fields.summary = plan.description;
  fields.build_cache = kit::json_dumps(cache, {.ensure_ascii = false});
  return fields;
}

}  // namespace zn
