// The shapes of tool results: the paginated wrapper and its hint, the record
// items, the index-status and wiki responses and the placeholder answers of a
// worker without repository. Exact texts are compared where the member order
// and the values are the point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/symbol.hpp"
#include "replyshape/replyshape.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/tools_fixture.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::expect_golden;

// Strings are compared because json_dumps writes members in their stored order, so each exact text
// below fixes the order and the null, zero or empty values together.
std::string text(const Json& value) { return kit::json_dumps(value); }

// Starts from an explicit array so that a count of 0 gives [] and not null; numbers(3) gives [0,
// 1, 2].
Json numbers(int count) {
  Json items = Json::array();
  for (int i = 0; i < count; ++i) items.push_back(i);
  return items;
}

// The symbol with every optional part filled in. Its docstring ends in "..." and the shapes built
// from it below report docstring_truncated as true.
Symbol documented() {
  return Symbol(7, 3, "charge", "method", "app.billing.Billing.charge", 10, 24, "def charge(self, amount)", true,
                "Charges the card and...");
}

// The counterpart that stops after the line range: the tests below expect its signature and
// docstring as null, and is_export and docstring_truncated as false.
Symbol bare() { return Symbol(8, 3, "helper", "function", "app.helper", 5, 5); }

TEST(PaginatedResponse, HasMoreAndHint) {
  struct Row {
    int items;
    int64_t offset, total;
    bool has_more;
    const char* hint;  // nullptr: no hint member
  };
  // More remains when offset plus items is below the total: 20 + 20 = 40 of 150 does, 140 + 10 =
  // 150 does not, nor does an empty page at 200. The hint counts from one, so offset 20 reads
  // "21-40", while a page at offset 0 gives only its size.
  const std::vector<Row> rows{
      {20, 0, 150, true, "Showing 20 of 150. Use offset/limit to paginate."},
      {20, 20, 150, true, "Showing 21-40 of 150. Use offset/limit to paginate."},
      {10, 140, 150, false, nullptr},
      {0, 0, 0, false, nullptr},
      {0, 200, 150, false, nullptr},
      // A total smaller than the page is not corrected.
      {5, 0, 3, false, nullptr},
  };
  for (const Row& row : rows) {
    // All rows share the same assertions, so the trace is what tells which row failed.
    SCOPED_TRACE(std::to_string(row.items) + " at " + std::to_string(row.offset) + " of " + std::to_string(row.total));
    // The total goes before the offset here, the reverse of the order in Row. Both are int64_t, so
    // swapping them would still compile.
    const Json r = build_paginated_response(numbers(row.items), row.total, row.offset);
    EXPECT_EQ(r["has_more"], row.has_more);
    EXPECT_EQ(r["truncated"], row.has_more);
    if (row.hint) {
      EXPECT_EQ(r["hint"], row.hint);
    } else {
      // Tests for absence, since a hint member holding null would also be wrong.
      EXPECT_FALSE(r.contains("hint"));
    }
  }
  // The fourth argument names the list member. Two items of five from offset 0 leave more, so the
  // hint comes last, after the offset.
  EXPECT_EQ(text(build_paginated_response(Json::array({"a", "b"}), 5, 0, "callers")),
            "{\"callers\": [\"a\", \"b\"], \"total_count\": 5, \"truncated\": true, \"has_more\": true, \"offset\": "
            "0, \"hint\": \"Showing 2 of 5. Use offset/limit to paginate.\"}");
  EXPECT_EQ(text(build_empty_paginated_response("references")),
            "{\"references\": [], \"total_count\": 0, \"truncated\": false, \"has_more\": false, \"offset\": 0}");
  // Without a name the list member is called "items".
  EXPECT_TRUE(build_empty_paginated_response().contains("items"));
}

TEST(PaginatedResponse, HintOnObjectsMadeElsewhere) {
  // Only the flag is present. The missing total and offset count as 0, which gives "5 of 0": the
  // flag alone decides on the hint and is not checked against the numbers.
  Json bare_flag = Json{{"has_more", true}};
  EXPECT_EQ(add_pagination_hint(bare_flag, 5)["hint"], "Showing 5 of 0. Use offset/limit to paginate.");

  // A hint already present is replaced where it stands.
  Json page = Json{{"files", numbers(3)}, {"hint", "old"}, {"total_count", 9}, {"has_more", true}, {"offset", 3}};
  // Comparing addresses shows that the object passed in is changed and returned, not a copy.
  // Offset 3 with three items gives "4-6".
  Json& same = add_pagination_hint(page, 3);
  EXPECT_EQ(&same, &page);
  EXPECT_EQ(text(page),
            "{\"files\": [0, 1, 2], \"hint\": \"Showing 4-6 of 9. Use offset/limit to paginate.\", \"total_count\": "
            "9, \"has_more\": true, \"offset\": 3}");

  // Null, 0, an empty string and an empty array all count as no, just like false. One item of ten
  // would leave more, so only the flag can be holding the hint back.
  for (const Json& flag : {Json(nullptr), Json(false), Json(0), Json(""), Json::array()}) {
    Json r = Json{{"has_more", flag}, {"total_count", 10}};
    EXPECT_FALSE(add_pagination_hint(r, 1).contains("hint")) << flag.dump();
  }
  Json without = Json{{"total_count", 10}};
  EXPECT_FALSE(add_pagination_hint(without, 1).contains("hint"));
}

TEST(RecordItems, SymbolShapes) {
  EXPECT_EQ(text(build_symbol_search_result(documented(), std::string("app/billing.py"))),
            "{\"fqn\": \"app.billing.Billing.charge\", \"name\": \"charge\", \"kind\": \"method\", \"file\": "
            "\"app/billing.py\", \"line\": 10, \"signature\": \"def charge(self, amount)\", \"docstring\": \"Charges "
            "the card and...\", \"docstring_truncated\": true}");
  // With no path given, "file" stays in the object as null, so readers find the same members for
  // either symbol.
  EXPECT_EQ(text(build_symbol_search_result(bare())),
            "{\"fqn\": \"app.helper\", \"name\": \"helper\", \"kind\": \"function\", \"file\": null, \"line\": 5, "
            "\"signature\": null, \"docstring\": null, \"docstring_truncated\": false}");
  EXPECT_EQ(text(build_symbol_full_details(documented(), std::string("app/billing.py"))),
            "{\"found\": true, \"fqn\": \"app.billing.Billing.charge\", \"name\": \"charge\", \"kind\": \"method\", "
            "\"file\": \"app/billing.py\", \"start_line\": 10, \"end_line\": 24, \"signature\": \"def charge(self, "
            "amount)\", \"is_export\": true, \"docstring\": \"Charges the card and...\", \"docstring_truncated\": "
            "true}");
  EXPECT_EQ(build_symbol_full_details(bare())["file"], nullptr);
  EXPECT_EQ(text(build_file_symbol(bare())),
            "{\"fqn\": \"app.helper\", \"name\": \"helper\", \"kind\": \"function\", \"line\": 5, \"end_line\": 5, "
            "\"signature\": null, \"is_export\": false, \"docstring\": null, \"docstring_truncated\": false}");
  // An endpoint differs from the search result here: a missing file becomes an empty string, while
  // a missing component stays null.
  EXPECT_EQ(text(build_api_endpoint(bare())),
            "{\"fqn\": \"app.helper\", \"name\": \"helper\", \"kind\": \"function\", \"file\": \"\", \"line\": 5, "
            "\"signature\": null, \"component\": null}");
  // A path given as empty yields the same "" as a path left out, so the two cannot be told apart
  // in the output.
  EXPECT_EQ(build_api_endpoint(bare(), std::string(""), std::string("api"))["file"], "");
  EXPECT_EQ(build_api_endpoint(bare(), std::string("web/api.py"), std::string("api"))["component"], "api");
}

TEST(RecordItems, ReferenceComponentAndPlainItems) {
  Reference ref{"app/checkout.py", 40, "checkout",
                Json{{"name", "checkout"}, {"kind", "function"}, {"fqn", "app.checkout"}}, "call"};
  EXPECT_EQ(text(build_reference(ref)),
            "{\"file\": \"app/checkout.py\", \"line\": 40, \"context\": \"checkout\", \"caller_symbol\": {\"name\": "
            "\"checkout\", \"kind\": \"function\", \"fqn\": \"app.checkout\"}, \"usage_type\": \"call\"}");
  // The leading 4 of the component does not appear in the output; the file and symbol counts are
  // the last two values, 3 and 17.
  EXPECT_EQ(text(build_component(ComponentInfo{4, "billing", "domain", "app/billing/**", 3, 17})),
            "{\"name\": \"billing\", \"layer\": \"domain\", \"path_pattern\": \"app/billing/**\", \"file_count\": 3, "
            "\"symbol_count\": 17}");

  // Five members means no signature: it is dropped both when left out and when empty. The file is
  // kept as null instead, as the full text below shows.
  EXPECT_EQ(build_dead_code_result("a.f", "f", "function", std::nullopt, 3).size(), 5u);
  EXPECT_EQ(build_dead_code_result("a.f", "f", "function", std::string("a.py"), 3, std::string("")).size(), 5u);
  EXPECT_EQ(text(build_dead_code_result("a.f", "f", "function", std::nullopt, 3, std::string("def f()"))),
            "{\"fqn\": \"a.f\", \"name\": \"f\", \"kind\": \"function\", \"file\": null, \"line\": 3, \"signature\": "
            "\"def f()\"}");

  // An empty component and a count of 0 are kept because they were passed; only arguments left out
  // lose their member, as the next check shows.
  EXPECT_EQ(text(build_file_info("a.py", std::string(""), 0)),
            "{\"path\": \"a.py\", \"component\": \"\", \"symbol_count\": 0}");
  EXPECT_EQ(text(build_file_info("a.py")), "{\"path\": \"a.py\"}");
  // An empty symbol list is dropped altogether, unlike the empty component above.
  EXPECT_EQ(text(build_test_coverage("t.py", "a.py", std::vector<std::string>{})),
            "{\"test_file\": \"t.py\", \"source_file\": \"a.py\"}");
  EXPECT_EQ(build_test_coverage("t.py", "a.py", std::vector<std::string>{"a.f"})["symbols_imported"],
            Json::array({"a.f"}));
}

TEST(StatusResponses, IndexStatus) {
  // Fields left unset still appear, as null or 0, which makes eight members. Only phase and
  // phase_detail are missing when unset.
  EXPECT_EQ(text(build_index_status_response({.status = "ready", .health = "healthy", .progress = 100})),
            "{\"status\": \"ready\", \"health\": \"healthy\", \"branch\": null, \"progress\": 100, "
            "\"files_indexed\": 0, \"symbols_indexed\": 0, \"last_updated\": null, \"errors_count\": 0}");
  // An empty phase counts as unset while the detail is kept, so the size is 8 + 1 = 9. The detail
  // must come last, after the eight fixed members.
  const Json phased = build_index_status_response({.status = "indexing",
                                                   .health = "degraded",
                                                   .branch = "main",
                                                   .progress = 40,
                                                   .phase = "",
                                                   .phase_detail = "1234/5000"});
  EXPECT_FALSE(phased.contains("phase"));
  EXPECT_EQ(phased.size(), 9u);
  EXPECT_EQ(phased.items().begin().key(), "status");
  EXPECT_EQ(std::prev(phased.end()).key(), "phase_detail");
  const Json both = build_index_status_response(
      {.status = "indexing", .health = "healthy", .progress = 90, .phase = "creating edges", .phase_detail = "1/2"});
  EXPECT_EQ(both["phase"], "creating edges");
  // The eight fixed members plus phase and phase_detail.
  EXPECT_EQ(both.size(), 10u);
}

TEST(StatusResponses, UnindexedFilesAndMinifiedBundles) {
  const Json both = build_unindexed_files({.files = 2, .by_suffix = {{".cpp", 2}}, .minified = 3});
  EXPECT_EQ(both["minified"], 3);
  // The description is made from the built object. Its two parts are joined by "; ", and each
  // appears only when it has something to count.
  EXPECT_EQ(describe_unindexed_files(both),
            "2 tracked files that no indexed language covers (.cpp 2); 3 minified bundles left out as generated code");
  // With no uncovered files the first part and its separator vanish, and a count of one takes the
  // singular "bundle".
  const Json bundles = build_unindexed_files({.minified = 1});
  EXPECT_EQ(describe_unindexed_files(bundles), "1 minified bundle left out as generated code");
  EXPECT_FALSE(build_unindexed_files({.files = 1, .by_suffix = {{".sh", 1}}}).contains("minified"));
  EXPECT_EQ(describe_unindexed_files(build_unindexed_files({})), "");
}

TEST(WikiResponses, Shapes) {
  // Unset lists come out as [] and unset texts as null. The percentage prints as 0.0, so it must
  // stay a floating-point value.
  EXPECT_EQ(text(build_wiki_status_response({.built = true, .branch = "main"})),
            "{\"built\": true, \"branch\": \"main\", \"enabled\": false, \"configured\": false, \"pages\": 0, "
            "\"files_covered\": 0, \"total_sources\": 0, \"coverage_pct\": 0.0, \"last_built\": null, \"model\": "
            "null, \"stale_pages\": []}");

  Json pages = Json::array();
  for (int i = 0; i < 10; ++i) pages.push_back(Json{{"page_id", "p" + std::to_string(i)}});
  // Ten pages of 25 leave more, yet truncated is false and no hint is added. In this response the
  // two flags are independent, unlike in the paginated wrapper.
  const Json list = build_wiki_list_response(pages, 25);
  EXPECT_EQ(list["has_more"], true);
  EXPECT_EQ(list["truncated"], false);
  EXPECT_EQ(list["offset"], 0);
  EXPECT_FALSE(list.contains("hint"));
  // 20 + 5 reaches the total of 25, so nothing more remains, while the fourth argument alone sets
  // truncated.
  EXPECT_EQ(build_wiki_list_response(numbers(5), 25, 20, true)["has_more"], false);
  EXPECT_EQ(build_wiki_list_response(numbers(5), 25, 20, true)["truncated"], true);

  EXPECT_EQ(text(build_wiki_read_response({.page_id = "auth", .title = "Auth", .content = "# Auth"})),
            "{\"page_id\": \"auth\", \"title\": \"Auth\", \"content\": \"# Auth\", \"citations\": [], "
            "\"source_files\": [], \"related_pages\": []}");

  // Model, note and decisions are left out when unset, whereas the answer stays as null and the
  // empty tokens object is kept.
  EXPECT_EQ(text(build_wiki_ask_response({.mode = "rag", .query = "how?", .tokens = Json::object()})),
            "{\"mode\": \"rag\", \"query\": \"how?\", \"answer\": null, \"sections\": [], \"citations\": [], "
            "\"tokens\": {}}");
  // Every field is set, so each optional member must show up. The empty note is kept too, unlike
  // the empty phase of the index status.
  const Json full = build_wiki_ask_response({.mode = "answer",
                                             .query = "q",
                                             .answer = "a",
                                             .sections = Json::array({Json{{"heading", "h"}}}),
                                             .citations = Json::array({Json{{"path", "a.py"}}}),
                                             .model = "m",
                                             .tokens = Json{{"prompt", 10}},
                                             .note = "",
                                             .decisions = Json{{"calls", 1}}});
  // Keys are collected in iteration order, so the comparison checks that model sits between
  // citations and tokens, and not merely that it exists.
  std::vector<std::string> keys;
  for (const auto& [key, value] : full.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "query", "answer", "sections", "citations", "model", "tokens",
                                            "note", "decisions"}));
}

TEST(EmptyResponses, TableAndCopies) {
  expect_golden(EMPTY_TOOL_RESPONSES, "empty_responses.json");
  // The count is pinned beside the golden file, so adding or removing a placeholder means changing
  // both.
  EXPECT_EQ(EMPTY_TOOL_RESPONSES.size(), 45u);

  // Names without an entry share this answer. "Search" gets it although "search" has an entry of
  // its own, so the lookup is case-sensitive.
  const Json fallback = Json{{"error", "Repository not initialized"}};
  EXPECT_EQ(get_empty_response("config"), fallback);
  EXPECT_EQ(get_empty_response("Search"), fallback);
  EXPECT_EQ(get_empty_response(""), fallback);

  Json first = get_empty_response("search");
  // Alters the returned object and asks again: if callers shared the table's entry, this member
  // would leak into later answers.
  first["next_steps"] = Json::array();
  EXPECT_FALSE(get_empty_response("search").contains("next_steps"));

  const Json status = get_empty_response("status");
  EXPECT_EQ(status.size(), 7u);
  // The placeholder is not the status response with defaults filled in: it has seven members and
  // no last_updated, which the builder includes even when unset.
  EXPECT_FALSE(status.contains("last_updated"));
  EXPECT_TRUE(build_index_status_response({.status = "ready", .health = "healthy"}).contains("last_updated"));
}

}  // namespace
}  // namespace zn
