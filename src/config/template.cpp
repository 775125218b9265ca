// The commented YAML text that seeds new configuration files (see
// config.hpp). Written verbatim: nothing is substituted into it. Every key
// appears with its default; twelve real keys are written as integers (300,
// 30, ...), which the reader keeps as integers, exactly as a user's own file
// would be read.
#include "config/config.hpp"

namespace zn::config {

namespace {
// Three adjacent literals that the compiler joins into one text. The dash sits in an ordinary
// literal because a raw one would keep \x escapes as plain characters. The raw parts end at the
// first parenthesis followed by yaml and a quote, so the text itself must not contain that
// sequence. The text starts right after the opening parenthesis, so the file has no blank first
// line, and the newline opening the third piece ends the comment line with the dash. Defaults are
// repeated here by hand: a new value must also fit its row in NUMERIC_RANGES or ENUM_FIELDS.
constexpr char kDefaultConfigYaml[] =
    R"yaml(# Zelto Norvak Configuration
# See the Settings section of the zelto-norvak README.md for detailed descriptions

index:
  max_file_size_mb: 10
  debounce_ms: 5000  # 5 second debounce for file saves
  syntax_retry_delay_s: 5.0  # Retry delay for syntax errors
  delta_check_interval_s: 300  # 5 minute fallback delta check
  git_timeout_s: 30  # Timeout for git ls-files command
  languages:
    - typescript
    - javascript
    - python
    - java
    - go
    - csharp
    - rust
    - ruby
    - php
    - sql
    - markdown
  # Languages without tree-sitter parsers (suppress parse warnings for these)
  no_parser_languages:
    - env
    - config
    - dockerfile
    - makefile
    - gradle
    - gomod
    - gosum
    - gitignore
    - gitattributes
    - shell

branches:
  max_count: 10
  max_age_days: 30
  disk_quota_gb: 2

context:
  default_token_budget: 800
  max_token_budget: 4000
  chars_per_token: 4.0  # Approximation ratio for token estimation
  max_answer_tokens: 25000  # Longest tool answer (about 4 characters a token); a larger one is cut

service:
  parent_check_interval_s: 1
  log_level: INFO
  log_max_size_mb: 10
  log_backup_count: 5
  log_retention_days: 7  # Delete log files older than this
  log_queue_size: 10000  # Max async log queue size (prevents memory growth)

daemon:
  max_workers: 10
  idle_worker_timeout_s: 3600
  idle_daemon_timeout_s: 86400
  health_check_interval_s: 30
  cleanup_interval_s: 300
  startup_mode: on-demand
  background_optimization_idle_s: 300  # 5 min idle before SQLite optimization
  embedding_backend: auto  # auto, local, api, tfidf, openai
  embedding_api_url: ""    # the endpoint of embedding_backend api (key: ZELTO_LLM_EMBEDDING_API_KEY)

# LLM generation for zevo-dezu synthesis and Q&A. Defaults to GitHub Copilot (no API key )yaml"
    "\xe2\x80\x94"  // em dash, kept out of the source text
    R"yaml(
# uses your editor's Copilot sign-in). For an OpenAI-compatible API instead, set provider +
# base_url and the ZELTO_LLM_API_KEY environment variable ONLY (never put secrets in this file).
generation:
  provider: copilot                       # GitHub Copilot adapter (or "openai"/"minimax" for an API)
  base_url: https://api.openai.com/v1     # OpenAI-compatible endpoint (ignored when provider=copilot)
  model: claude-opus-4.8                  # PREMIUM (needs Copilot premium quota); claude-haiku-4.5 = always-available + fast
  embedding_model: ""                     # optional; enables the openai embedding backend
  timeout_s: 1200                         # wall-clock per streamed call; high for verbose models on big pages
  max_retries: 2
  temperature: 0.2
  max_output_tokens: 16000                # ~2x observed peak (reasoning + answer); a ceiling
  stream: true                # stream responses (SSE); needed for >16k output on GitHub Copilot

# zevo-dezu (repository wiki) generation
#
# `enabled` gates the API-LLM path ONLY (manual generate + file-change/schedule
# triggers): set it true AND configure `generation` above. The agent-written path
# (the /norvak-wiki skill -> wiki plan/page_context/save_page) needs neither and
# ignores this flag entirely.
wiki:
  enabled: false            # API-LLM/auto path only; /norvak-wiki works regardless
  branches: []                # empty => default branch (main/master) only
  default_branch_only: true   # restrict ALL wiki gen to the default branch; ignores `branches` when on
  view: comprehensive         # comprehensive (8-12 pages) or concise (4-6 pages)
  max_pages: 30
  max_pages_per_build: 40
  file_change_threshold: 25   # regenerate after N changed source files
  min_interval_s: 3600        # debounce: >=1h between automatic builds
  schedule_interval_s: 0      # 0 => disabled; else periodic build cadence (seconds)
  idle_only: true             # only auto-build when the worker is idle
  incremental_edits: true     # delta: reuse unchanged prose; minimal LLM edits when changed (force=full)
  retrieval_top_k: 30         # default RAG chunks per ask (the ask top_k param overrides)
  chunk_words: 350
  chunk_overlap: 100
  min_citations_per_page: 5
  answer_token_budget: 16000          # wiki-excerpt (and requested-file) context fed to ask
  code_context_token_budget: 16000    # code symbols+snippets attached to ask
  ask_followup: true                  # if an answer lacks a named file, attach it and retry once
  deep_research_max_steps: 8          # cost bound for ask(mode="deep")
  diagrams: true
  sequence_diagrams: true      # LLM-proposed + validated sequence diagrams (key pages)
  planning: structural        # structural (default): deterministic, stable page set; auto|llm: LLM semantic grouping (richer, but churns across rebuilds)
  concurrency: 4              # parallel page builds (LLM calls overlap); 1 = sequential
  business_context: true      # one grounded pre-pass (product purpose) feeding overview/guide pages
  enrich: false               # claim-verification + correction pass for low-scoring pages
  enrich_threshold: 0.5       # correct pages whose verification score is below this
  enrich_max_fixes: 8         # cap pages re-prompted by the correction pass
  steering: true              # honor memory/zevo-dezu/steering.yaml (owner notes/pages/emphasis/excludes)
  lint_llm: false             # wiki lint: also run the LLM contradiction/duplication pass (costs a call)
  max_files_per_page: 40      # split a module page into child pages above this many files
  include_tests: false        # document test code as module pages (default: tests ground pages, they are not subsystems)

# Decision model (OpenRouter decisions API, e.g. anthropic/claude-haiku-4.5): typed answers with probabilities,
# no text generation. OPT-IN CLOUD CALLS. `enabled` + the ZELTO_DECISION_API_KEY env var
# make the client usable; each feature has its own switch; `send_source` is a separate
# consent for features that upload source-code bodies. Defaults make no calls at all.
decision:
  enabled: false
  base_url: https://openrouter.ai/api/v1/decisions      # or a vendor's own decisions endpoint, called directly
  model: anthropic/claude-haiku-4.5                     # on a vendor's direct endpoint use its bare model id
  timeout_s: 30
  max_retries: 2
  max_concurrency: 8          # parallel calls in a batch pass
  max_calls_per_run: 500      # completed calls per batch pass (cache hits are free)
  max_tokens_per_run: 2000000 # input tokens per batch pass
  send_source: false          # consent to upload source bodies (required by resolve_edges)
  ask_filter: false           # wiki ask: relevance/injection/answerable gate on retrieved chunks
  resolve_edges: false        # daemon post-index pass: resolve ambiguous edges (needs send_source)
  lint_pairs: false           # wiki lint: pre-select page pairs for the LLM contradiction pass
  search_rerank: false        # search(action='semantic'): rerank the embedding shortlist, flag no-match
)yaml";
}  // namespace

// The length comes from the array's size, less one for the terminating NUL, which must not end up
// in a written file. This works only while kDefaultConfigYaml is an array: as a pointer, sizeof
// would give 8 on a 64-bit platform and the view would hold 7 characters. The view owns nothing,
// but the array has static storage, so it stays valid for the whole run. A const at namespace
// scope is local to its file unless a declaration seen earlier says extern.
const std::string_view DEFAULT_CONFIG_YAML(kDefaultConfigYaml, sizeof(kDefaultConfigYaml) - 1);

}  // namespace zn::config
