// The bound of one tool answer: answers of the shapes the tools give, each
// cut at item boundaries to the limit with a note that says what was cut
// and how to go on; and the one setting the limit comes from.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "replyshape/replyshape.hpp"
#include "toolbench/toolbench.hpp"

namespace zn {
namespace {

using kit::Json;

// Checks how answers are cut to a size limit, on made-up answers large enough to need it. The
// helpers build numbered items and lines, and sizes are taken from the same indented JSON that
// answer_text returns, so a limit here counts the bytes of the written text. The tests go from an
// answer that fits, through lists and long texts that are cut, to one with nothing to cut at, and
// end with the setting behind the limit.
size_t text_size(const Json& value) { return kit::json_dumps_indented(value, 2, true).size(); }

// Each item carries its index, so a lost or reordered item shows when a cut list is compared with
// the full one by position.
Json symbols(size_t n, const std::string& name = "symbol") {
  Json items = Json::array();
  for (size_t i = 0; i < n; ++i) {
    items.push_back(Json{{"fqn", "pkg.mod." + name + std::to_string(i)},
                         {"name", name + std::to_string(i)},
                         {"kind", "function"},
                         {"line", i + 1}});
  }
  return items;
}

// Line numbers vary the length a little: 20 lines make 450 bytes, 20000 make 508890.
std::string lines(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += "line " + std::to_string(i) + " of a long page\n";
  return text;
}

TEST(AnswerFit, AnAnswerWithinTheLimitIsLeftAlone) {
  Json answer = build_paginated_response(symbols(10), 10, 0, "symbols");
  const Json before = answer;
  // False means nothing was cut; the comparison below also rules out an added note.
  EXPECT_FALSE(fit_answer(answer, 100000));
  EXPECT_EQ(answer, before);
  EXPECT_EQ(answer_text(answer, 100000), kit::json_dumps_indented(before, 2, true));
}

TEST(AnswerFit, AnswersOfEveryShapeAreCutAtItemBoundaries) {
  constexpr size_t LIMIT = 20000;
  Json wiki_like = Json::object();
  wiki_like["mode"] = "rag";
  wiki_like["sections"] = Json::array();
  // 40 sections of 450 bytes come to 18000 bytes of text, close to the limit on their own, yet
  // still far less than the 2000 citations.
  for (int i = 0; i < 40; ++i)
    wiki_like["sections"].push_back(Json{{"page_id", "p" + std::to_string(i)}, {"text", lines(20)}});
  wiki_like["citations"] = symbols(2000, "cite");
  wiki_like["next_steps"] = Json::array({Json{{"tool", "wiki"}, {"reason", "read a page"}}});
  // The outer list has a single item, so the cut has to reach the 3000 matches inside it.
  Json nested{{"results", Json::array({Json{{"file", "a.py"}, {"matches", symbols(3000)}}})}};
  Json page{{"page_id", "big"}, {"content", lines(20000)}, {"citations", symbols(3)}};
  Json escaped{{"symbols", symbols(500, "\u00e9\u00e8\u00ea")}};

  const struct {
    const char* what;
    Json answer;
    std::vector<std::string> whole;  // members that must stay as they were
  } rows[] = {
      {"a page of a paged list",
       build_paginated_response(symbols(3000), 3000, 0, "symbols"),
       {"total_count", "offset"}},
      {"two lists: the larger goes first, the hints stay", wiki_like, {"mode", "next_steps"}},
      {"a list of one item holding the list", nested, {}},
      {"one long text beside a short list", page, {"page_id", "citations"}},
      {"texts written with escapes", escaped, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Work on a copy: answer_text cuts its argument in place, and the second half of the loop
    // needs the full answer again.
    Json sent = row.answer;
    const std::string text = answer_text(sent, LIMIT);
    EXPECT_LE(text.size(), LIMIT);
    EXPECT_EQ(text, kit::json_dumps_indented(sent, 2, true));
    Json answer = row.answer;
    // Without this, a row that already fits would make the checks below say nothing about cutting.
    ASSERT_GT(text_size(answer), LIMIT);
    EXPECT_TRUE(fit_answer(answer, LIMIT));
    EXPECT_LE(text_size(answer), LIMIT);
    EXPECT_EQ(answer["answer_truncated"], true);
    EXPECT_NE(answer["answer_note"].get<std::string>().find("Narrow the request"), std::string::npos);
    for (const std::string& member : row.whole) EXPECT_EQ(answer[member], row.answer[member]) << member;
    // What stays is the start of what was there, in its order.
    for (auto it = answer.begin(); it != answer.end(); ++it) {
      // The note members are new in the cut answer, so they have no earlier value to look up; null
      // stands in and the next line skips them.
      const Json& was = row.answer.contains(it.key()) ? row.answer[it.key()] : Json();
      if (!it->is_array() || !was.is_array()) continue;
      ASSERT_LE(it->size(), was.size());
      // The last kept item is left out because it may itself be cut inside, as in the nested row.
      // Writing i + 1 < size also keeps an empty list from wrapping around, which size - 1 would
      // do.
      for (size_t i = 0; i + 1 < it->size(); ++i) EXPECT_EQ((*it)[i], was[i]) << it.key() << "[" << i << "]";
    }
  }
}

TEST(AnswerFit, ACutPageSaysWhereTheNextOneStarts) {
  // A page of 500 items that starts at offset 100 of 1200.
  Json answer = build_paginated_response(symbols(500), 1200, 100, "symbols");
  ASSERT_TRUE(fit_answer(answer, 10000));
  const size_t kept = answer["symbols"].size();
  ASSERT_GT(kept, 0u);
  EXPECT_LT(kept, 500u);
  EXPECT_EQ(answer["has_more"], true);
  EXPECT_EQ(answer["truncated"], true);
  // The range has to follow the cut: with 60 items kept it reads 101-160, and the next page starts
  // at offset 160.
  EXPECT_EQ(answer["hint"], "Showing 101-" + std::to_string(100 + kept) + " of 1200. Use offset/limit to paginate.");
  // The note gives the limit in tokens, at four characters each: 10000 / 4 = 2500.
  EXPECT_EQ(answer["answer_note"], "Answer cut to stay within the answer size limit (2500 tokens): 'symbols' keeps " +
                                       std::to_string(kept) +
                                       " of 500 items. Narrow the request (a filter, a more specific query, a "
                                       "smaller limit) or page on with offset.");
}

TEST(AnswerFit, AnAnswerWithoutItemBoundariesSaysItWasTooLarge) {
  Json answer = Json::object();
  // 5000 small members exceed 4000 bytes many times over, with no list or long text to shorten.
  for (int i = 0; i < 5000; ++i) answer["key" + std::to_string(i)] = i;
  ASSERT_TRUE(fit_answer(answer, 4000));
  EXPECT_LE(text_size(answer), 4000u);
  EXPECT_NE(answer["error"].get<std::string>().find("too large to send"), std::string::npos);
}

TEST(AnswerFit, TheLimitIsTheOneSettingHeldToItsRange) {
  // Without a configuration the default of 25000 tokens applies.
  EXPECT_EQ(answer_char_limit(nullptr), 25000u * ANSWER_CHARS_PER_TOKEN);
  const struct {
    Json value;
    size_t tokens;
  } rows[] = {{8000, 8000}, {10, 1000}, {1000000000, 1000000}, {"many", 25000}};
  // A value in range is kept, 10 is raised to 1000, 1000000000 is lowered to 1000000, and a text
  // falls back to the default.
  for (const auto& row : rows) {
    config::Config cfg;
    cfg.context.max_answer_tokens = row.value;
    EXPECT_EQ(answer_char_limit(&cfg), row.tokens * ANSWER_CHARS_PER_TOKEN) << row.value.dump();
  }
  EXPECT_EQ(config::restart_target("context", "max_answer_tokens"), "worker");
  // A change outside the range is refused.
  EXPECT_NO_THROW(config::_check_range("context", "max_answer_tokens", 1000000));
  // 999 is one below the lowest value. Setting it is refused, whereas reading a stored value out
  // of range moves it to the nearest bound.
  EXPECT_THROW(config::_check_range("context", "max_answer_tokens", 999), config::ConfigKeyError);
}

}  // namespace
}  // namespace zn
