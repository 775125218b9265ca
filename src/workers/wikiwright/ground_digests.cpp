// Page grounding, what carries over between pages and builds: the digests
// of the module pages ("digests.json"), on which the synthesis pages are
// grounded, and the repository's business context ("business-context.json"),
// extracted once by the chat model and rendered at the head of every page's
// grounding.
//
// Both files are written whole through the wiki's atomic write and read
// back leniently: a file that is missing, a link, not UTF-8, not JSON or not
// an object counts as absent. The business-context summary goes to the chat
// service framed by the prompt builder, which redacts secrets in it.

#include <algorithm>

#include "engines/llm/llm.hpp"
#include "kit/beneath.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "security/names.hpp"
#include "storage/repository/repository.hpp"
#include "workers/contextforge/contextforge.hpp"
#include "workers/pageprompts.hpp"
#include "workers/wikiwright/detail.hpp"
#include "workers/wikiwright/ground_detail.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace fs = std::filesystem;

namespace zn {

using kit::Json;
using wiki_detail::logger;
using wiki_ground::list_of;
using wiki_ground::str_of;

namespace {

// _format_digests prints this once, above all digests. Its instruction to cite source files
// depends on the "Sources:" lines below it, which supply those citations ready made.
constexpr std::string_view kDigestHeading =
    "## Module Digests (grounding \u2014 summaries of the detail pages; cite the source files shown, not other wiki "
    "pages)";

// A citation entry of a digest: {"path", "line_start", "line_end"}, the
// lines copied as given (0 when absent).
Json digest_citation(const Json& citation) {
  Json c = Json::object();
  // digest_citations has already checked that the citation is an object with a non-empty path, so
  // this lookup finds one. Any other caller must check the same.
  c["path"] = citation["path"];
  for (const char* key : {"line_start", "line_end"}) {
    auto it = citation.find(key);
    // Only an absent key becomes 0; a null is copied as null, and _format_digests reads it as 0
    // later.
    c[key] = it == citation.end() ? Json(0) : *it;
  }
  return c;
}

// From the first eight citations, those with a non-empty path.
Json digest_citations(const std::vector<Json>& citations) {
  Json out = Json::array();
  // The limit counts entries looked at, not entries kept: of ten citations whose first two have no
  // path, six are kept, not eight.
  for (size_t i = 0; i < citations.size() && i < 8; ++i) {
    if (citations[i].is_object() && !str_of(citations[i], "path").empty()) out.push_back(digest_citation(citations[i]));
  }
  return out;
}

Json first_texts(const std::vector<std::string>& items, size_t n) {
  // The min keeps the end iterator inside the vector: three items with n = 12 give three.
  return Json(std::vector<std::string>(items.begin(), items.begin() + std::min(items.size(), n)));
}

// chars is a set of characters, not a suffix: with ": " the text "- Search: " loses its space,
// then its colon, and ends as "- Search".
std::string rstrip_chars(std::string text, std::string_view chars) {
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.pop_back();
  return text;
}

// A member that holds a value other than null or "": its text.
std::string value_text(const Json& record, const char* key) { return str_of(record, key); }

}  // namespace

// ---- module digests -----------------------------------------------------------------------

Json WikiGenerator::_page_digest(const PagePlan& plan, const std::string& body, const std::vector<Json>& citations) {
  // The members match those that _digest_from_row builds, so _format_digests can read either kind
  // of digest. A member added here is needed there too.
  Json digest = Json::object();
  digest["page_id"] = plan.page_id;
  digest["title"] = plan.title;
  digest["purpose"] = plan.description;
  digest["summary"] = _first_paragraph(body);
  digest["key_symbols"] = first_texts(plan.symbols, 12);
  digest["citations"] = digest_citations(citations);
  digest["source_files"] = first_texts(plan.source_files, 8);
  return digest;
}

// Rebuilds a digest from a stored page row when no digest is at hand. The id comes from the plan;
// title and purpose prefer the row and fall back to the plan when the row's text is empty. The
// summary has no fallback and may stay empty.
Json WikiGenerator::_digest_from_row(const PagePlan& plan, const Json& row) {
  auto or_plan = [&](const char* key, const std::string& fallback) {
    const std::string value = value_text(row, key);
    return value.empty() ? fallback : value;
  };
  std::vector<Json> citations;
  for (const Json& c : list_of(row, "citations")) citations.push_back(c);
  Json digest = Json::object();
  digest["page_id"] = plan.page_id;
  digest["title"] = or_plan("title", plan.title);
  digest["purpose"] = or_plan("description", plan.description);
  digest["summary"] = value_text(row, "summary");
  digest["key_symbols"] = first_texts(wiki_detail::texts_of(row, "symbols"), 12);
  digest["citations"] = digest_citations(citations);
  digest["source_files"] = first_texts(wiki_detail::texts_of(row, "source_files"), 8);
  return digest;
}

Json WikiGenerator::_load_digests() {
  Json out = Json::object();
  std::optional<Json> stored = _read_json(wiki_dir_ / "digests.json");
  if (!stored) return out;
  for (auto it = stored->begin(); it != stored->end(); ++it) {
    // Entries that are not objects are left out one by one, so a single damaged digest does not
    // cost the others.
    if (it.value().is_object()) out[it.key()] = it.value();
  }
  return out;
}

void WikiGenerator::_reconcile_digests(const std::vector<PagePlan>& plans, const WikiPageMap& existing, bool persist) {
  {
    // The lock covers the whole pass from reading page_digests_ to replacing it. It is released at
    // the end of this block, and _persist_digests takes it again for itself.
    std::lock_guard<std::recursive_mutex> guard(db_lock_);
    std::set<std::string> module_ids;
    for (const PagePlan& plan : plans) {
      // Only module pages without children count. A digest held for any other page, or for a page
      // that has left the plan, is not carried into the new set.
      if (plan.level == "module" && plan.children.empty()) module_ids.insert(plan.page_id);
    }
    Json kept = Json::object();
    for (auto it = page_digests_.begin(); it != page_digests_.end(); ++it) {
      if (module_ids.count(it.key())) kept[it.key()] = it.value();
    }
    for (const PagePlan& plan : plans) {
      // A digest already held wins over the stored row, so the row only fills gaps. A page with
      // neither gets no digest.
      if (!module_ids.count(plan.page_id) || kept.contains(plan.page_id)) continue;
      auto row = existing.find(plan.page_id);
      if (row != existing.end() && row->is_object() && !row->empty()) kept[plan.page_id] = _digest_from_row(plan, *row);
    }
    // The new set is built aside and moved in at once, so an exception during the rebuild leaves
    // the old digests in place.
    page_digests_ = std::move(kept);
  }
  if (persist) _persist_digests();
}

void WikiGenerator::_persist_digests() {
  // Serializing and writing happen under one lock, so the file shows a single state of the
  // digests. A system error is only logged and the digests in memory stay usable; other exceptions
  // reach the caller.
  try {
    std::lock_guard<std::recursive_mutex> guard(db_lock_);
    _write_wiki_file(wiki_dir_ / "digests.json", kit::json_dumps(page_digests_, {.ensure_ascii = false, .indent = 2}));
  } catch (const std::system_error& e) {
    logger().debug(std::string("Could not persist digests: ") + e.what());
  }
}

// Builds the digest text for a synthesis page together with the files and citation seeds behind
// it. Text, files and seeds come from the same pass, so a citation rejected below appears in none
// of them.
WikiGenerator::DigestBlock WikiGenerator::_format_digests(const PagePlan& plan) {
  const std::set<std::string> wanted(plan.children.begin(), plan.children.end());
  std::vector<std::string> ids;
  for (auto it = page_digests_.begin(); it != page_digests_.end(); ++it) {
    // A plan without children takes every digest except its own; a plan with children takes only
    // theirs.
    if (it.key() != plan.page_id && (wanted.empty() || wanted.count(it.key()))) ids.push_back(it.key());
  }
  // Sorting by page id fixes the order of the text, whatever order the digests were stored in.
  std::sort(ids.begin(), ids.end());
  DigestBlock out;
  if (ids.empty()) return out;
  std::vector<std::string> lines{std::string(kDigestHeading)};
  for (const std::string& id : ids) {
    const Json& digest = page_digests_[id];
    std::string title = value_text(digest, "title");
    if (title.empty()) title = value_text(digest, "page_id");
    lines.push_back("### " + title);
    if (std::string purpose = value_text(digest, "purpose"); !purpose.empty()) lines.push_back(std::move(purpose));
    // A summary cut through a citation by an older build loses the broken
    // citation rather than passing it on.
    if (std::string summary = _drop_cut_citation(value_text(digest, "summary")); !summary.empty())
      lines.push_back(std::move(summary));
    std::vector<std::string> names;
    const Json& key_symbols = list_of(digest, "key_symbols");
    for (size_t i = 0; i < key_symbols.size() && i < 10; ++i)
      names.push_back(key_symbols[i].is_string() ? key_symbols[i].get<std::string>() : kit::text_form(key_symbols[i]));
    if (!names.empty()) lines.push_back("Key symbols: " + kit::join(names, ", "));
    std::vector<std::string> tokens;
    for (const Json& citation : list_of(digest, "citations")) {
      // The path must still be in the repository index. A citation of a file that has since gone
      // is dropped, while the rest of its digest is still printed.
      const std::string path = _norm(str_of(citation, "path"));
      // A stored name that is not UTF-8 is in its text form.
      if (path.empty() || !indexed_path_of(repository_, path)) continue;
      // An absent, null or non-integer line number reads as 0, which stands for "not given" in the
      // steps below.
      auto line = [&](const char* key) -> long long {
        if (!citation.is_object()) return 0;
        auto it = citation.find(key);
        if (it == citation.end() || it->is_null()) return 0;
        return kit::json_to_int(*it).value_or(0);
      };
      const long long start = line("line_start");
      // A citation with only a start line covers that one line: start 40 without an end becomes 40
      // to 40.
      const long long end = line("line_end") != 0 ? line("line_end") : start;
      Json seed;
      if (start == 0 && end == 0) {
        // It names no lines (an older build stored 0-0 for a whole file):
        // it cites the file whole.
        seed = _whole_file(path);
      } else {
        // The file may have changed since the digest was stored, so a span that fails the check
        // against it is skipped before anything is recorded.
        if (!_span_in_file(path, start, end)) continue;
        seed = Json{{"path", path}, {"line_start", start}, {"line_end", end}};
      }
      out.files.insert(path);
      // The span is read before seed is moved away below. A span of 10 to 20 in src/a.cpp gives
      // "[src/a.cpp:L10-L20]"; a seed without a span is still kept but prints no token.
      if (const auto span = _citation_record_span(seed))
        tokens.push_back("[" + path + ":L" + std::to_string(span->first) + "-L" + std::to_string(span->second) + "]");
      out.seeds.push_back(std::move(seed));
    }
    if (!tokens.empty()) {
      // The min only ever shortens the list. The cap of six applies to the printed tokens alone;
      // files and seeds keep every accepted citation.
      tokens.resize(std::min<size_t>(tokens.size(), 6));
      lines.push_back("Sources: " + kit::join(tokens, " "));
    }
  }
  out.text = kit::join(lines, "\n");
  return out;
}

// ---- business context ---------------------------------------------------------------------

std::optional<Json> WikiGenerator::_read_json(const fs::path& path) {
  try {
    const kit::EntryKind kind = kit::entry_kind_beneath(repo_root_, _below_root(path));
    // These kinds return before a read is tried and without a debug line, since a file not yet
    // written is an ordinary case.
    if (kind == kit::EntryKind::kMissing || kind == kit::EntryKind::kDirectory || kind == kit::EntryKind::kOther)
      return std::nullopt;
    std::optional<std::string> text = _read_wiki_text(path);
    if (!text) return std::nullopt;
    Json value = kit::json_loads(*text);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const std::exception& e) {
    logger().debug("Could not read " + path.string() + ": " + e.what());
    return std::nullopt;
  }
}

// Tries the stored file first unless force is set, then the model, then the stored file again. The
// two numbers are the prompt and completion tokens of a build made here, and 0 when the record
// came from disk.
std::tuple<std::optional<Json>, long long, long long> WikiGenerator::_load_or_build_business_context(bool use_llm,
                                                                                                     bool force) {
  const fs::path path = wiki_dir_ / "business-context.json";
  if (!force) {
    if (std::optional<Json> stored = _read_json(path)) return {stored, 0, 0};
  }
  if (use_llm && llm_client_ != nullptr) {
    try {
      auto [record, tokens_in, tokens_out] = _build_business_context();
      // An empty record is neither written nor returned, so a useless reply cannot replace a
      // stored context.
      if (record.is_object() && !record.empty()) {
        _write_wiki_file(path, kit::json_dumps(record, {.ensure_ascii = false, .indent = 2}));
        return {std::move(record), tokens_in, tokens_out};
      }
    } catch (const std::exception& e) {
      logger().warning(std::string("Business-context generation failed: ") + e.what());
      // A service that failed here counts against the build as a page does.
      if (std::optional<std::string> failure = _service_failure(e)) _service_failed(*failure);
    }
  }
  // Reached without a model, after a failed build or after an empty record. Under force this
  // returns the earlier file, so a failed rebuild falls back to the old context.
  return {_read_json(path), 0, 0};
}

std::tuple<Json, long long, long long> WikiGenerator::_build_business_context() {
  if (llm_client_ == nullptr) return {Json::object(), 0, 0};
  std::vector<std::string> parts;
  if (std::optional<fs::path> readme = _find_readme()) {
    const std::string text = _read_text(*readme, 4000);
    if (!text.empty())
      parts.push_back("## README (" + _norm(readme->lexically_relative(repo_root_).generic_string()) + ")\n" + text);
  }
  if (std::string components = _components_summary(); !components.empty()) parts.push_back(std::move(components));
  // The cut is made after joining, so the README and the components summary share one budget.
  const std::string summary = _truncate_to_tokens(kit::join(parts, "\n\n"), _answer_budget());
  const std::string steering = _steering_text({});
  const Json messages =
      build_business_context_messages(summary, steering.empty() ? std::nullopt : std::optional<std::string>(steering),
                                      PromptGuard{.nonce = prompt_nonce_});
  ChatArgs args;
  args.max_tokens = generation_config_.max_output_tokens.value();
  // Errors of the call are not caught here; _load_or_build_business_context logs them and decides
  // whether they count as a service failure.
  const LLMResult reply = llm_client_->chat(messages, args);
  Json record = Json::object();
  // A reply without a usable JSON object becomes an empty record, which the caller treats as no
  // result.
  try {
    record = _extract_json_object(reply.content);
  } catch (const std::invalid_argument&) {
    record = Json::object();
  }
  return {std::move(record), reply.prompt_tokens, reply.completion_tokens};
}

// Square brackets mark a path the repository knows, parentheses any other text: " [src/a.cpp]"
// against " (billing desk)". The leading space lets callers append the tag directly, and an empty
// location adds nothing.
std::string WikiGenerator::_loc_tag(const std::string& loc) {
  if (loc.empty()) return "";
  if (repository_.get_file_by_path(loc)) return " [" + loc + "]";
  return " (" + loc + ")";
}

std::string WikiGenerator::_format_business_context(const Json& bc) {
  std::vector<std::string> lines{"## Business Context (grounding)"};
  if (std::string v = value_text(bc, "project_name"); !v.empty()) lines.push_back("Project: " + v);
  if (std::string v = value_text(bc, "problem_solved"); !v.empty()) lines.push_back("Problem solved: " + v);
  auto tag = [&](const Json& item, const char* key) -> std::string {
    auto it = item.find(key);
    if (it == item.end() || !it->is_string() || it->get<std::string>().empty()) return "";
    return _loc_tag(_norm(it->get<std::string>()));
  };
  struct Section {
    const char* member;
    const char* heading;
    size_t n;
    // Whether an item that is a plain string is printed as it stands; for the glossary it is
    // skipped.
    bool text_items;
  };
  for (const Section& section :
       {Section{"key_features", "Key features:", 8, true}, Section{"domain_entities", "Domain entities:", 12, true},
        Section{"business_rules", "Business rules:", 8, true}, Section{"glossary", "Glossary:", 12, false}}) {
    const Json& items = list_of(bc, section.member);
    if (items.empty()) continue;
    lines.push_back(section.heading);
    for (size_t i = 0; i < items.size() && i < section.n; ++i) {
      const Json& item = items[i];
      if (item.is_string()) {
        if (section.text_items) lines.push_back("- " + item.get<std::string>());
        continue;
      }
      if (!item.is_object()) continue;
      const std::string member = section.member;
      if (member == "key_features") {
        // Trimming removes the separator when the value is missing, so a feature alone prints as
        // "- Search" and not "- Search: ".
        lines.push_back(
            rstrip_chars("- " + value_text(item, "feature") + ": " + value_text(item, "business_value"), ": "));
      } else if (member == "domain_entities") {
        lines.push_back(kit::rstrip("- " + value_text(item, "name") + ": " + value_text(item, "responsibility") +
                                    tag(item, "location")));
      } else if (member == "business_rules") {
        lines.push_back(kit::rstrip("- " + value_text(item, "rule") + tag(item, "enforced_in")));
      } else {
        lines.push_back(rstrip_chars("- " + value_text(item, "term") + ": " + value_text(item, "definition"), ": "));
      }
    }
  }
  // Only the heading is there, so the record held nothing to print and the block is left out.
  if (lines.size() == 1) return "";
  return kit::join(lines, "\n");
}

std::string WikiGenerator::_format_business_anchor(const Json& bc) {
  const std::string name = kit::strip(value_text(bc, "project_name"));
  // Splitting on whitespace and joining with single spaces keeps the problem on one line, even
  // when the stored text has line breaks.
  const std::string problem = kit::join(kit::split_ws(value_text(bc, "problem_solved")), " ");
  std::string framing;
  if (!name.empty() && !problem.empty()) {
    framing = name + " \u2014 " + problem;
  } else {
    framing = name.empty() ? problem : name;
  }
  std::vector<std::string> lines;
  if (!framing.empty()) lines.push_back("Project: " + redact_then_shorten(framing, 240, 240, ""));
  const Json& glossary = list_of(bc, "glossary");
  std::vector<std::string> terms;
  for (size_t i = 0; i < glossary.size() && i < 12; ++i) {
    const Json& item = glossary[i];
    // Unlike _format_business_context, the anchor also accepts glossary entries that are plain
    // strings.
    if (item.is_string()) {
      terms.push_back(item.get<std::string>());
    } else if (item.is_object()) {
      const std::string term = value_text(item, "term");
      if (term.empty()) continue;
      // Stripping " =" removes the dangling separator of a term without a definition: "SKU = "
      // becomes "SKU".
      terms.push_back(kit::strip_chars(term + " = " + value_text(item, "definition"), " ="));
    }
  }
  if (!terms.empty()) lines.push_back("Glossary: " + kit::join(terms, "; "));
  if (lines.empty()) return "";
  return "## Project Context (anchor)\n" + kit::join(lines, "\n");
}

}  // namespace zn
