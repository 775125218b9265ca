// Every chat prompt the wiki sends to a model: page synthesis and revision,
// questions and deep research, business context, module planning, the lint's
// consistency check and sequence diagrams. Each builder returns the chat
// message list [{"role": "system", ...}, {"role": "user", ...}] that goes
// unchanged to LLMClient::chat; the texts fix the reply forms the callers parse.
//
// Repository text (grounding, excerpts, summaries, page digests, current page
// text) stands between an opening and a closing "=== ... ===" line. Two
// safeguards apply to that framed text, set by PromptGuard:
//  - the frame lines carry a nonce that the framed text cannot know, so a
//    planted "=== END CONTEXT ===" line cannot close the frame early;
//  - the framed text passes through the secret scanner's redaction before it
//    can leave the machine.
// With PromptGuard{.nonce = "", .redact_secrets = false} the texts are exactly
// the plain forms. Pure functions: any thread, no lock, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"

namespace zn {

// How framed repository text is protected.
struct PromptGuard {
  // Absent: a fresh random nonce for this call. Empty: plain frame lines.
  // Otherwise this nonce; a build passes one per build (make_prompt_nonce).
  std::optional<std::string> nonce{};
  bool redact_secrets = true;
};

// 16 random hex digits.
std::string make_prompt_nonce();

// ---- page synthesis ---------------------------------------------------------------------

extern const std::string WIKI_SYSTEM_PROMPT;
extern const std::string _PAGE_BUILD_RULES;
extern const std::string _GENERIC_CONTRACT;
// Aspect or level -> section contract, in table order.
extern const std::vector<std::pair<std::string, std::string>> _SECTION_CONTRACTS;
// Aspect or level -> one extra rule line.
extern const std::vector<std::pair<std::string, std::string>> _ASPECT_GUARDRAILS;

// The arguments of build_page_messages, given by name.
struct PageMessagesRequest {
  std::string title;
  std::string level;
  std::string description;
  std::string grounding;
  bool has_diagram = false;
  long long min_citations = 0;
  std::optional<std::string> aspect{};
  std::optional<std::vector<std::string>> avoid{};
  std::optional<std::string> prior_prose{};
  std::optional<std::string> steering{};
};

kit::Json build_page_messages(const PageMessagesRequest& request, const PromptGuard& guard = {});

// ---- questions, research, planning, lint and diagrams ----------------------------------

extern const std::string ASK_SYSTEM_PROMPT;
extern const std::string FILE_REQUEST_INSTRUCTION;
extern const std::string BUSINESS_CONTEXT_SYSTEM_PROMPT;
extern const std::string STRUCTURE_PLAN_SYSTEM_PROMPT;
extern const std::string LINT_SYSTEM_PROMPT;
extern const std::string SEQUENCE_DIAGRAM_SYSTEM_PROMPT;

kit::Json build_ask_messages(const std::string& question, const std::string& context, bool allow_file_requests = false,
                             const PromptGuard& guard = {});
kit::Json build_deep_followup_messages(const std::string& question, const std::string& context,
                                       const std::string& prior_findings, const PromptGuard& guard = {});
kit::Json build_deep_synthesis_messages(const std::string& question, const std::string& findings);
kit::Json build_business_context_messages(const std::string& summary,
                                          const std::optional<std::string>& steering = std::nullopt,
                                          const PromptGuard& guard = {});
kit::Json build_structure_plan_messages(const std::string& structure, long long max_pages,
                                        const std::optional<std::string>& steering = std::nullopt,
                                        const PromptGuard& guard = {});
kit::Json build_lint_messages(const std::string& digest_block, const PromptGuard& guard = {});
kit::Json build_sequence_diagram_messages(const std::string& title, const std::string& description,
                                          const std::string& grounding, const PromptGuard& guard = {});

}  // namespace zn
