// Chat reply parsing without a network: plain bodies, event streams line by
// line (deadline, in-band errors, usage), token counts, and the removal of
// reasoning blocks.
#include <gtest/gtest.h>

#include <cmath>

#include "engines/llm/llm.hpp"
#include "engines/models_client/models_fixture.hpp"

namespace zn::llm {
namespace {

using testing::ManualClock;
using testing::text_of_raised;

// The cases below use NaN and Infinity, which standard JSON lacks but this parser accepts.
kit::Json J(std::string_view text) { return kit::json_loads(text); }

// ---- plain replies ----------------------------------------------------------------------

TEST(ChatParse, PlainRepliesBecomeResultsOrFailWithTheirText) {
  struct Case {
    std::string body;
    // When set, parsing must succeed with this result; when empty, it must raise LLMError with the
    // text in error.
    std::optional<LLMResult> result;
    std::string error;
  };
  // A choice without a message is an empty answer here, and an empty model name falls back just as
  // a missing one does. With no usable choices, the error text quotes the body's "error" value if
  // there is one, and otherwise the whole body.
  const Case cases[] = {
      {R"({"model": "srv", "choices": [{"message": {"content": "  hi  "}, "finish_reason": "stop"}],
           "usage": {"prompt_tokens": 3, "completion_tokens": 4}})",
       LLMResult{.content = "hi", .model = "srv", .prompt_tokens = 3, .completion_tokens = 4, .finish_reason = "stop"},
       ""},
      // Null content is an empty answer; counts read leniently; no model
      // means the fallback.
      {R"({"choices": [{"message": {"content": null}, "finish_reason": "length"}],
           "usage": {"prompt_tokens": " 12 ", "completion_tokens": null}})",
       LLMResult{.content = "", .model = "fb", .prompt_tokens = 12, .completion_tokens = 0, .finish_reason = "length"},
       ""},
      {R"({"choices": [{}], "model": ""})", LLMResult{.content = "", .model = "fb"}, ""},
      // An infinite or huge usage number never fails a completion.
      {R"({"choices": [{"message": {"content": "x"}}], "usage": {"prompt_tokens": Infinity, "completion_tokens": 1e300}})",
       LLMResult{.content = "x", .model = "fb"}, ""},
      {"[1, 2]", std::nullopt, "LLM response is not a JSON object"},
      {"\"text\"", std::nullopt, "LLM response is not a JSON object"},
      {"3", std::nullopt, "LLM response is not a JSON object"},
      {R"({"choices": [], "error": {"message": "quota", "code": 7}})", std::nullopt,
       "LLM response missing 'choices': {'message': 'quota', 'code': 7}"},
      {R"({"id": "x"})", std::nullopt, "LLM response missing 'choices': {'id': 'x'}"},
      {R"({"choices": {"a": 1}})", std::nullopt, "LLM response is malformed: 'choices' is dict, not a list"},
      {R"({"choices": [{"message": "hi"}]})", std::nullopt,
       "LLM response is malformed: 'message' is str, not an object"},
      {R"({"choices": [{"message": {"content": ["part"]}}]})", std::nullopt, "LLM response content is list, not text"},
  };
  for (const auto& c : cases) {
    if (c.result) {
      // The whole result is compared, so counts and finish reasons that a case leaves out must
      // keep their defaults.
      EXPECT_EQ(_parse_completion(J(c.body), "fb"), *c.result) << c.body;
    } else {
      EXPECT_EQ(text_of_raised<LLMError>([&] { _parse_completion(J(c.body), "fb"); }), c.error) << c.body;
    }
  }
}

TEST(ChatParse, TokenCountsAreReadWithoutEverFailing) {
  // The fallback is 9, so it cannot be mistaken for a real 0 or 1 read from a boolean. Fractions
  // are cut toward zero (3.9 gives 3, -2.5 gives -2). Text must hold a whole number, with blanks
  // around it allowed, so "2.5" falls back. So does 1e30, which does not fit in 64 bits.
  const std::pair<kit::Json, int64_t> cases[] = {
      {J("5"), 5},   {J("true"), 1},  {J("false"), 0},    {J("3.9"), 3},       {J("-2.5"), -2},
      {J("NaN"), 9}, {J("null"), 9},  {J("{}"), 9},       {J("\"2.5\""), 9},   {J("\" 42 \""), 42},
      {J("[1]"), 9}, {J("\"x\""), 9}, {J("Infinity"), 9}, {J("-Infinity"), 9}, {J("1e30"), 9},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(_as_int(value, 9), expected) << value.dump();
}

// ---- event streams ----------------------------------------------------------------------

std::string data(const kit::Json& chunk) { return "data: " + kit::json_dumps(chunk) + "\n"; }

TEST(ChatParse, EventStreamsAccumulateWhatTheirChunksCarry) {
  using Lines = std::vector<std::string>;
  // Carries a finish reason and an empty delta, so it can end a stream without adding text.
  const kit::Json stop = {{"choices", kit::Json::array({{{"delta", kit::Json::object()}, {"finish_reason", "stop"}}})}};
  // Gives one data line whose finish reason is null, so a stream made only of these never reports
  // a finish.
  auto content = [](const std::string& text) { return data(testing::delta_chunk(text)); };
  struct Case {
    std::string name;
    // Each entry keeps its own line ending, as the CRLF case needs.
    Lines lines;
    std::optional<LLMResult> result;
    std::string error;
  };
  // Text alone or a finish reason alone is enough for a result; with neither, the stream is empty.
  // An in-band error is raised only if no finish reason arrives, even when some text came first.
  // Usage merges field by field: 5 and 6 followed by 8 and null give 8 and 6. An empty model name
  // or a null finish reason does not replace an earlier value.
  const std::vector<Case> cases = {
      {"done ends reading",
       {content("a"), "\n", content("b"), "data: [DONE]\n", content("lost"),
        data({{"choices", kit::Json::array()}, {"usage", {{"prompt_tokens", 1}}}})},
       LLMResult{.content = "ab", .model = "fb"},
       ""},
      {"end without done, crlf lines, no blank after colon",
       {"data:" + kit::json_dumps(testing::delta_chunk("x")) + "\r\n", "\r\n"},
       LLMResult{.content = "x", .model = "fb"},
       ""},
      {"junk lines are skipped",
       {"data: not json\n", "data:\n", "data: [1, 2]\n", "DATA: " + kit::json_dumps(testing::delta_chunk("no")) + "\n",
        "event: x\n", ": comment\n", "id: 4\n", content("yes")},
       LLMResult{.content = "yes", .model = "fb"},
       ""},
      {"an error chunk is dropped once the stream finishes",
       {data({{"error", "boom"}}), content("fine"), data(stop)},
       LLMResult{.content = "fine", .model = "fb", .finish_reason = "stop"},
       ""},
      {"error object with a message",
       {content("half"), data({{"error", {{"message", "overloaded"}}}})},
       std::nullopt,
       "stream error: overloaded"},
      {"error object without one", {data({{"error", {{"code", 5}}}})}, std::nullopt, "stream error: {'code': 5}"},
      {"empty-like errors are none",
       {data({{"error", false}}), data({{"error", kit::Json::object()}}), content("ok")},
       LLMResult{.content = "ok", .model = "fb"},
       ""},
      {"a finish reason and no content",
       {data(stop)},
       LLMResult{.content = "", .model = "fb", .finish_reason = "stop"},
       ""},
      {"only reasoning, no finish",
       {content("<think>just thinking")},
       std::nullopt,
       "empty stream (no content received)"},
      {"nothing at all", {}, std::nullopt, "empty stream (no content received)"},
      {"last model wins, the first finish reason stays, usage keeps readable counts",
       {data({{"model", "m1"}}),
        data({{"model", "m2"},
              {"choices", kit::Json::array({{{"delta", {{"content", "z"}}}, {"finish_reason", "stop"}}})}}),
        data({{"model", ""},
              {"choices", kit::Json::array({{{"delta", {{"content", "!"}}}, {"finish_reason", nullptr}}})},
              {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 6}}}}),
        data({{"usage", {{"prompt_tokens", 8}, {"completion_tokens", nullptr}}}})},
       LLMResult{.content = "z!", .model = "m2", .prompt_tokens = 8, .completion_tokens = 6, .finish_reason = "stop"},
       ""},
      {"reasoning split across chunks",
       {content("<THI"), content("nk>a plan</thi"), content("nk>\n\n answer "), data(stop)},
       LLMResult{.content = "answer", .model = "fb", .finish_reason = "stop"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.result) {
      // Reasoning is removed from the joined text, not chunk by chunk: "<THI" and "nk>a plan</thi"
      // show no complete tag pair on their own.
      EXPECT_EQ(_parse_sse_stream(c.lines, "fb"), *c.result);
    } else {
      // Broken streams raise the retryable type, while the malformed plain replies above are
      // checked only as LLMError.
      EXPECT_EQ(text_of_raised<LLMRetryableError>([&] { _parse_sse_stream(c.lines, "fb"); }), c.error);
    }
  }
  // A line that is not UTF-8 is the decoder's failure, not a retry.
  EXPECT_THROW(_parse_sse_stream({"data: \xff\n"}, "fb"), http::HttpError);
}

TEST(ChatParse, TheStreamDeadlineCountsFromTheFirstLineOnAndIsStrict) {
  // A valid content line, so the deadline is the only thing that can make feeding it fail.
  const std::string line = data(testing::delta_chunk("a"));
  struct Case {
    std::optional<double> timeout_s;
    std::vector<double> arrivals;  // clock readings as each line arrives
    bool times_out;
  };
  // The clock starts at 1000, so a limit of 10 puts the deadline at 1010: a line at 1010 is
  // accepted and one at 1010.001 is not. Zero means no limit, but a negative limit is a real
  // deadline, -1 giving 999.
  const Case cases[] = {
      {10.0, {1005, 1010}, false},     // a line exactly at the deadline still counts
      {10.0, {1005, 1010.001}, true},  // strictly later ends it
      {std::nullopt, {1e9}, false},    // no limit
      {0.0, {1e9}, false},             // 0 sets none either
      {-1.0, {1000}, true},            // negative: the first line is already late
  };
  for (const auto& c : cases) {
    ManualClock clock;  // 1000 when the accumulator starts
    // Built while the clock still reads 1000, which fixes the start of the time limit. The
    // function it gets points at clock, so clock is declared first and outlives it.
    SseAccumulator acc("fb", c.timeout_s, clock.fn());
    bool timed_out = false;
    try {
      for (double at : c.arrivals) {
        // The clock moves before the line is fed, because the reading taken during feed_line
        // counts as the line's arrival.
        clock.now = at;
        acc.feed_line(line);
      }
    } catch (const LLMRetryableError& e) {
      EXPECT_EQ(std::string(e.what()), "stream exceeded timeout before completing");
      timed_out = true;
    }
    // In the failure text, -99 stands for no limit; -1 would be confused with the negative case.
    EXPECT_EQ(timed_out, c.times_out) << (c.timeout_s ? *c.timeout_s : -99);
  }
  // Blank keep-alive lines after the deadline end the stream too.
  ManualClock clock;
  SseAccumulator acc("fb", 1.0, clock.fn());
  // The limit of 1 second ended at 1001, so this reading is already late.
  clock.now = 1002;
  EXPECT_THROW(acc.feed_line("\n"), LLMRetryableError);
}

// ---- reasoning blocks -------------------------------------------------------------------

TEST(ChatReasoning, BlocksAreRemovedAndCodeSpansLeftAlone) {
  // Everything up to the last closing tag outside code is dropped, which is why "between"
  // disappears too. An opening tag without a close cuts the rest of the text only when no closing
  // tag was found; after one, as in "answer <think>more", it stays as written. Blanks are trimmed
  // at both ends, wide Unicode ones included.
  const std::pair<std::string, std::string> cases[] = {
      {"<think>pondering</think>\n\nThe answer.", "The answer."},
      {"some reasoning</think> the answer", "the answer"},
      {"<think>a</think>between<think>b</think>last", "last"},
      {"the answer <think>unfinished reasoning", "the answer"},
      {"<think>only reasoning", ""},
      {"<THINK>x</Think>Mixed case", "Mixed case"},
      {"Use `</think>` in prose, as is.", "Use `</think>` in prose, as is."},
      {"Fenced:\n```\n</think>\n```\ndone", "Fenced:\n```\n</think>\n```\ndone"},
      {"Tilde:\n~~~\n</think>\n~~~\ndone", "Tilde:\n~~~\n</think>\n~~~\ndone"},
      {"<think>r</think>answer <think>more", "answer <think>more"},
      // Inline code stops at a line feed, so the tag is outside it.
      {"`a\n</think>b`", "b`"},
      // An unclosed fence protects nothing: only its first two backticks form
      // an (empty) inline span.
      {"```\n</think>\nthe answer", "the answer"},
      {"", ""},
      {"  \t plain text \n", "plain text"},
      {"\u3000wide space\u2028", "wide space"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(_strip_reasoning(input), expected) << input;

  // Spans are half-open offsets: the backtick fence fills 2 to 10 and is given as {2, 11}. The
  // last pair of backticks has a line feed between them and forms no span.
  EXPECT_EQ(_code_spans("a ``` b ``` c `d` ~~~e~~~ `f\ng`"),
            (std::vector<std::pair<size_t, size_t>>{{2, 11}, {14, 17}, {18, 25}}));
  // The tag at offset 10 lies inside inline code and is left out. Letter case does not matter, so
  // the upper-case tag at 0 counts.
  EXPECT_EQ(_tag_positions("</THINK> `</think>` </think>", _THINK_CLOSE), (std::vector<size_t>{0, 20}));
  // Linear on long texts: an unclosed fence and many unmatched backticks.
  std::string big = "```" + std::string(200000, 'x') + "\n`" + std::string(200000, 'y') + "</think>tail";
  // Neither the fence nor the later backtick is closed, so the tag is outside code and all the
  // text before it goes.
  EXPECT_EQ(_strip_reasoning(big), "tail");
}

}  // namespace
}  // namespace zn::llm
