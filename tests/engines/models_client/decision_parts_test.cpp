// The decision client's parts without a network: construction, readiness and
// feature switches, the run budget, questions and typed answers, the reply
// parser and the cache key.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "engines/decision/decision.hpp"
#include "engines/models_client/models_fixture.hpp"
#include "kit/digest.hpp"
#include "utils/temp_dir.hpp"

namespace zn {
namespace {

using testing::kKey;
using testing::ScopedEnv;
using testing::text_of_raised;

// Text is parsed here rather than built from braces, so cases can hold what a braces literal can't
// show, such as a bare 7, NaN or Infinity. The tests below rely on the parser accepting the last
// two, which standard JSON doesn't allow.
kit::Json J(std::string_view text) { return kit::json_loads(text); }

// Sets just the two fields that the defaults leave unready. The URL and the model come from
// DecisionConfig itself, and the readiness test shows that clearing any of the four makes the
// client unconfigured.
DecisionConfig configured() {
  DecisionConfig c;
  c.enabled = true;
  c.api_key = kKey;
  return c;
}

// ---- construction, readiness, switches --------------------------------------------------

TEST(DecisionClientConfig, ConstructionChecksOnlyTheScheme) {
  // An empty URL passes construction, so a client can be built from an incomplete config. It then
  // reports itself as not configured instead of throwing.
  for (const char* url : {"", "http://127.0.0.1:1/d", "https://h/api/alpha/decisions"}) {
    DecisionConfig c;
    c.base_url = url;
    EXPECT_NO_THROW(DecisionClient{c}) << url;
  }
  // The prefix is compared exactly: upper case is not folded and a leading space is not trimmed,
  // so both are refused like a foreign scheme.
  for (const char* url : {"ftp://h/d", "HTTPS://h/d", " https://h/d"}) {
    DecisionConfig c;
    c.base_url = url;
    EXPECT_EQ(text_of_raised<std::invalid_argument>([&] { DecisionClient{c}; }),
              "decision.base_url must start with http:// or https://")
        << url;
  }
}

TEST(DecisionClientConfig, ReadinessAndFeatureSwitches) {
  struct Case {
    std::string name;
    DecisionConfig config;
    bool configured;
  };
  // Each case starts from a fresh ready config and changes one field, so a false result can only
  // come from that field.
  auto with = [](auto change) {
    DecisionConfig c = configured();
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"all set", configured(), true},
      {"disabled", with([](DecisionConfig& c) { c.enabled = false; }), false},
      {"no url", with([](DecisionConfig& c) { c.base_url = ""; }), false},
      {"no model", with([](DecisionConfig& c) { c.model = ""; }), false},
      {"no key", with([](DecisionConfig& c) { c.api_key.reset(); }), false},
      {"empty key", with([](DecisionConfig& c) { c.api_key = ""; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecisionClient(c.config).is_configured(), c.configured) << c.name;

  DecisionConfig all_on = configured();
  all_on.search_rerank = all_on.ask_filter = all_on.lint_pairs = all_on.resolve_edges = true;
  // Set by hand so that the check on send_source below does not depend on its default.
  all_on.send_source = false;
  DecisionClient on(all_on);
  // The lookup is not limited to the switches: api_key and model also count as enabled here, both
  // being non-empty. A caller's misspelt name is not an error either, it just reads as off.
  for (const char* name : {"search_rerank", "ask_filter", "lint_pairs", "resolve_edges", "api_key", "model"}) {
    EXPECT_TRUE(on.feature_enabled(name)) << name;
  }
  EXPECT_FALSE(on.feature_enabled("send_source"));
  EXPECT_FALSE(on.feature_enabled("no_such_switch"));
  // The general switch wins: all four features stay true in this config, yet each one reads as
  // off.
  all_on.enabled = false;
  DecisionClient off(all_on);
  for (const char* name : {"search_rerank", "ask_filter", "lint_pairs", "resolve_edges"}) {
    EXPECT_FALSE(off.feature_enabled(name)) << name;
  }
  // Budgets come with the configured limits, configured or not.
  auto budget = DecisionClient(DecisionConfig{}).new_budget();
  EXPECT_EQ(budget->max_calls(), 500);
  EXPECT_EQ(budget->max_tokens(), 2000000);
  EXPECT_EQ(budget->calls(), 0);
}

TEST(DecisionClientConfig, BuiltFromTheDecisionSectionAndTheEnvironment) {
  config::Config config;
  config.decision.enabled = true;
  config.decision.max_concurrency = 3;
  config.decision.send_source = true;
  config.decision.resolve_edges = true;
  // Declared outside the block so that the client outlives the environment guard. The checks after
  // the block then show what the client kept, not what the environment holds at that time.
  std::optional<DecisionClient> client;
  {
    ScopedEnv key("ZELTO_DECISION_API_KEY", kKey);
    client.emplace(build_decision_client_from_config(config));
  }
  // A key changed later changes nothing for this client.
  EXPECT_EQ(client->config().api_key, kKey);
  EXPECT_TRUE(client->is_configured());
  EXPECT_EQ(client->config().max_concurrency, 3);
  EXPECT_TRUE(client->config().send_source);
  // Neither the URL nor the model was set in the section above, so both must arrive as the library
  // defaults.
  EXPECT_EQ(client->config().base_url, std::string(config::DEFAULT_DECISION_BASE_URL));
  EXPECT_EQ(client->model(), std::string(config::DEFAULT_DECISION_MODEL));
  {
    // A variable that is set but empty gives an unready client, in line with the "empty key" case
    // above, and does not throw.
    ScopedEnv key("ZELTO_DECISION_API_KEY", "");
    EXPECT_FALSE(build_decision_client_from_config(config).is_configured());
  }
  // The scheme check of the constructor also reaches callers of the builder: a bad URL throws
  // instead of giving an unready client.
  config.decision.base_url = "ftp://x";
  EXPECT_THROW(build_decision_client_from_config(config), std::invalid_argument);
}

// ---- run budget -------------------------------------------------------------------------

DecisionResult spent(int64_t tokens, double cost, bool cached = false) {
  // The output count is large on purpose: a budget that added it would break every token total
  // checked below.
  DecisionResult r;
  r.input_tokens = tokens;
  r.output_tokens = 999;  // never counted
  r.cost = cost;
  r.cached = cached;
  return r;
}

// A call takes a slot with reserve() and settles it once, with charge() when it succeeded or
// release() when it failed. Settled calls and slots in flight together count against max_calls,
// while tokens are known only at charge(), so reserve() can compare just the total charged so far.
TEST(DecisionBudget, SlotsAndTokensBoundTheStartOfCalls) {
  // A limit of 0 refuses at once, and the message shows it.
  for (auto [calls, tokens] : {std::pair<int64_t, int64_t>{0, 100}, {5, 0}}) {
    // One row has no calls and the other no tokens, so either limit is enough to refuse by itself.
    RunBudget b(calls, tokens);
    EXPECT_TRUE(b.exhausted());
    std::string text = text_of_raised<DecisionBudgetExceeded>([&] { b.reserve(); });
    // The doubled braces are fmt escapes for single ones. The text follows the form of a Python
    // dict, with single quotes and 0.0 for a zero cost.
    EXPECT_EQ(text, fmt::format("decision budget exhausted: {{'calls': 0, 'cache_hits': 0, 'input_tokens': 0, "
                                "'cost_usd': 0.0, 'max_calls': {}, 'max_tokens': {}}}",
                                calls, tokens));
  }

  RunBudget slots(2, 1000);
  slots.reserve();
  slots.reserve();
  EXPECT_THROW(slots.reserve(), DecisionBudgetExceeded);  // two in flight fill it
  slots.release();                                        // a failed call gives its slot back
  // Only charge() raises calls(), so two reservations and one release leave it at 0 with one slot
  // still in flight.
  EXPECT_EQ(slots.calls(), 0);
  slots.reserve();
  EXPECT_EQ(slots.in_flight(), 2);

  RunBudget tokens(10, 100);
  tokens.reserve();
  tokens.charge(spent(99, 0.1));
  tokens.reserve();  // 99 < 100: admitted, and may carry the total past the limit
  tokens.charge(spent(50, 0.2));
  EXPECT_EQ(tokens.input_tokens(), 149);
  // Refused for tokens alone: 149 is past the limit of 100, though only 2 of the 10 calls are
  // used.
  EXPECT_THROW(tokens.reserve(), DecisionBudgetExceeded);
  // A cache hit on a spent budget is counted, holds no slot, raises nothing.
  tokens.charge(spent(500, 9.0, true));
  EXPECT_EQ(tokens.cache_hits(), 1);
  EXPECT_EQ(tokens.in_flight(), 0);
  // The 500 tokens of the cached result are not added, so the total stays at 99 + 50 = 149.
  EXPECT_EQ(tokens.input_tokens(), 149);
  // Settling never goes below 0 slots, and a charge still counts the call.
  tokens.release();
  tokens.charge(spent(1, 0.0));
  EXPECT_EQ(tokens.in_flight(), 0);
  // The three are the charges of 99, 50 and 1 tokens. The cache hit is not among them.
  EXPECT_EQ(tokens.calls(), 3);

  // The example of the refusal text: two calls of 100 tokens at 0.0000042
  // each and one cache hit.
  RunBudget example(2, 500);
  for (int i = 0; i < 2; ++i) {
    example.reserve();
    example.charge(spent(100, 0.0000042));
  }
  example.charge(spent(0, 0.0, true));
  // The calls are what refuses here, 2 of 2, with 200 of 500 tokens used. The cost of 0.0000084 is
  // rounded to six decimals, 0.000008, and printed as 8e-06.
  EXPECT_EQ(text_of_raised<DecisionBudgetExceeded>([&] { example.reserve(); }),
            "decision budget exhausted: {'calls': 2, 'cache_hits': 1, 'input_tokens': 200, 'cost_usd': 8e-06, "
            "'max_calls': 2, 'max_tokens': 500}");
  // The six entries are those in the refusal text. Slots in flight are not part of the summary and
  // show up only in repr().
  EXPECT_EQ(example.summary().size(), 6u);
  // The arguments after the two limits are calls, input tokens and cost, in the order repr()
  // prints them. Rounding to six decimals turns 0.00123456789 into 0.001235, and a cost below half
  // a millionth into 0.0.
  EXPECT_EQ(RunBudget(1, 1, 0, 0, 0.00123456789).summary()["cost_usd"], 0.001235);
  EXPECT_EQ(RunBudget(1, 1, 0, 0, 0.0000004).summary()["cost_usd"], 0.0);
  EXPECT_EQ(RunBudget(2, 3).repr(),
            "RunBudget(max_calls=2, max_tokens=3, calls=0, input_tokens=0, cost=0.0, cache_hits=0, in_flight=0)");
  EXPECT_TRUE(RunBudget(2, 3) == RunBudget(2, 3));
  EXPECT_FALSE(RunBudget(2, 3) == RunBudget(2, 3, 1));
}

TEST(DecisionBudget, ThreadsSharingABudgetNeverTakeMoreSlotsThanItHolds) {
  // The token limit is far above the few tokens charged, so only the 50 slots can cause a refusal.
  // The threads share the budget with no lock around it, so it has to keep its own counts
  // consistent.
  RunBudget budget(50, 1000000);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        try {
          budget.reserve();
        } catch (const DecisionBudgetExceeded&) {
          continue;
        }
        ++admitted;
        // Even passes use a slot up for good and odd passes hand it back. A slot can therefore be
        // admitted many times, which is why admitted may exceed 50 while calls() must not.
        if (i % 2 == 0) {
          budget.charge(spent(1, 0.0));
        } else {
          budget.release();  // a failed call: its slot is free again
        }
      }
    });
  }
  // All threads must have ended before the totals are read, or slots could still be in flight.
  for (auto& t : threads) t.join();
  EXPECT_EQ(budget.calls(), 50);
  EXPECT_EQ(budget.in_flight(), 0);
  EXPECT_GE(admitted.load(), 50);
}

// ---- questions and answers --------------------------------------------------------------

TEST(DecisionQuestions, BuildersCopyTheirCriteriaAndRefuseTooFew) {
  EXPECT_EQ(text_of_raised<std::invalid_argument>([] { decision::choice("pick", kit::Json::object()); }),
            "choice() needs at least one option");
  EXPECT_EQ(text_of_raised<std::invalid_argument>([] { decision::choice("pick", nullptr); }),
            "choice() needs at least one option");
  EXPECT_EQ(text_of_raised<std::invalid_argument>([] { decision::score("rate", {"only"}); }),
            "score() needs at least two levels");

  // "b" stands before "a" to show that a question keeps the order its options were given in. The
  // cache key further down sorts its keys instead.
  kit::Json criteria = {{"b", nullptr}, {"a", "first"}};
  kit::Json question = decision::choice("pick", criteria);
  criteria["c"] = "later";  // the caller's later change does not reach the question
  EXPECT_EQ(question.dump(), R"({"type":"choice","instructions":"pick","criteria":{"b":null,"a":"first"}})");
  EXPECT_EQ(decision::score("rate", {"low", "high"}).dump(),
            R"({"type":"score","instructions":"rate","criteria":["low","high"]})");
  EXPECT_EQ(decision::noul("true?").dump(), R"({"type":"noul","instructions":"true?"})");
  // Empty criteria are treated like none: the key is left out, not written as an empty object.
  EXPECT_EQ(decision::noul("true?", kit::Json::object()).dump(), R"({"type":"noul","instructions":"true?"})");
  EXPECT_EQ(decision::noul("true?", kit::Json{{"k", "v"}}).dump(),
            R"({"type":"noul","instructions":"true?","criteria":{"k":"v"}})");
}

TEST(DecisionQuestions, AccessorsReadAnswersWithFallbacks) {
  DecisionResult r;
  r.answers = J(R"({
    "empty": {}, "null": null,
    "n1": {"noul": null}, "n2": {"noul": "high"}, "n3": {"noul": "0.8"}, "n4": {"noul": 0.25},
    "c1": {"probabilities": {"A": 0.7, "B": "unreadable"}},
    "c2": {"choice": 3, "confidence": "0.9", "probabilities": {}},
    "c3": {"choice": "D01", "confidence": 0.85, "probabilities": {"D00": 0.1, "D01": 0.9}},
    "s1": {"score": 2, "confidence": 0.5},
    "bad": 5, "badp": {"probabilities": [1]}
  })");
  // A missing entry, a null one, an empty one and an unreadable value all give 0.5, the undecided
  // middle, so a caller can't tell them from a real answer of 0.5.
  for (const char* name : {"missing", "empty", "null", "n1", "n2"}) EXPECT_EQ(r.noul(name), 0.5) << name;
  EXPECT_EQ(r.noul("n3"), 0.8);
  EXPECT_EQ(r.noul("n4"), 0.25);

  ChoiceAnswer none = r.choice("missing");
  EXPECT_EQ(none.option, std::nullopt);
  EXPECT_EQ(none.confidence, 0.0);
  EXPECT_TRUE(none.probabilities.empty());
  ChoiceAnswer c1 = r.choice("c1");  // no option is derived from the probabilities
  EXPECT_EQ(c1.option, std::nullopt);
  // An unreadable probability becomes 0.0 but its option stays in the list.
  EXPECT_EQ(c1.probabilities, (std::vector<std::pair<std::string, double>>{{"A", 0.7}, {"B", 0.0}}));
  // A choice given as a number is turned into text, and a confidence given as text into a number.
  EXPECT_EQ(r.choice("c2").option, "3");
  EXPECT_EQ(r.choice("c2").confidence, 0.9);
  EXPECT_EQ(r.choice("c3").option, "D01");
  EXPECT_EQ(r.score("s1"), (std::pair<double, double>{2.0, 0.5}));
  EXPECT_EQ(r.score("missing"), (std::pair<double, double>{0.0, 0.0}));
  // An entry present but of the wrong shape is a type failure.
  EXPECT_THROW(r.noul("bad"), DecisionAnswerError);
  // Here the entry is an object, but its probabilities are an array where an object is needed.
  EXPECT_THROW(r.choice("badp"), DecisionAnswerError);

  // Numbers are cut toward zero, so -12.9 gives -12. Text may have spaces around it but must be a
  // whole number: "12.5" falls back instead of being cut to 12. The fallback 7 matches no other
  // expected value, so it can't be mistaken for a conversion.
  const std::pair<kit::Json, int64_t> ints[] = {{J("12.9"), 12},    {J("-12.9"), -12}, {J("\" 12 \""), 12},
                                                {J("\"12.5\""), 7}, {J("null"), 7},    {J("[1]"), 7},
                                                {J("Infinity"), 7}, {J("NaN"), 7}};
  for (const auto& [v, expected] : ints) EXPECT_EQ(decision::_as_int(v, 7), expected) << v.dump();
  EXPECT_EQ(decision::_as_float(J("\"0.25\""), 1.0), 0.25);
  EXPECT_EQ(decision::_as_float(J("\"abc\""), 1.0), 1.0);
  EXPECT_EQ(decision::_as_float(J("{}"), 1.0), 1.0);
}

// ---- the reply parser -------------------------------------------------------------------

TEST(DecisionReply, RepliesBecomeResultsOrFailWithTheirText) {
  // A case with a result expects success and its error text is unused. Without one, the parser
  // must throw exactly that text.
  struct Case {
    std::string body;
    std::optional<DecisionResult> result;
    std::string error;
  };
  // The model defaults to "fb", the fallback name handed to the parser below, so it stands for
  // replies whose model is absent or empty.
  auto result = [](int64_t in, int64_t out, double cost, std::string model = "fb") {
    DecisionResult r;
    r.answers = J(R"({"q": {"noul": 0.9}})");
    r.model = std::move(model);
    r.input_tokens = in;
    r.output_tokens = out;
    r.cost = cost;
    return r;
  };
  const std::string answers = R"("answers": {"q": {"noul": 0.9}})";
  // Without a usable cost the parser derives one at 0.042 per million input tokens: 12345 * 0.042
  // / 1000000 = 0.00051849. A null cost counts as absent, but a cost of 0 is a real value and is
  // kept. Answers also win over an error field in the same reply, which is then ignored.
  const std::vector<Case> cases = {
      {"{" + answers + "}", result(0, 0, 0.0), ""},
      {"{" + answers + R"(, "usage": {"input_tokens": 1000000}})", result(1000000, 0, 0.042), ""},
      {"{" + answers + R"(, "usage": {"input_tokens": 12345}})", result(12345, 0, 0.00051849), ""},
      {"{" + answers + R"(, "usage": {"input_tokens": 1000000, "cost": 0}})", result(1000000, 0, 0.0), ""},
      {"{" + answers + R"(, "usage": {"input_tokens": 1000000, "cost": null}})", result(1000000, 0, 0.042), ""},
      {"{" + answers + R"(, "usage": {"input_tokens": 5, "output_tokens": 6, "cost": "0.5"}})", result(5, 6, 0.5), ""},
      {"{" + answers + R"(, "usage": {"input_tokens": "many", "cost": "lots"}})", result(0, 0, 0.0), ""},
      // Numbers with no whole value where an integer is read take the
      // fallback, never an overflow.
      {"{" + answers + R"(, "usage": {"input_tokens": Infinity, "output_tokens": NaN}})", result(0, 0, 0.0), ""},
      {"{" + answers + R"(, "model": "other"})", result(0, 0, 0.0, "other"), ""},
      {"{" + answers + R"(, "model": "", "error": "ignored"})", result(0, 0, 0.0), ""},
      {"[1]", std::nullopt, "decision response is not a JSON object"},
      {"7", std::nullopt, "decision response is not a JSON object"},
      {R"({"error": {"message": "bad key"}})", std::nullopt, "decision API error: bad key"},
      {R"({"error": {"code": 1}})", std::nullopt, "decision API error: None"},
      {R"({"error": "plain text"})", std::nullopt, "decision API error: plain text"},
      {R"({"answers": null})", std::nullopt, "decision response has no answers"},
      {R"({"answers": [1]})", std::nullopt, "decision response has no answers"},
      {R"({})", std::nullopt, "decision response has no answers"},
      {"{" + answers + R"(, "usage": 5})", std::nullopt, "decision response usage is int, not an object"},
  };
  for (const auto& c : cases) {
    if (c.result) {
      EXPECT_EQ(decision::parse_decision_response(J(c.body), "fb"), *c.result) << c.body;
    } else {
      EXPECT_EQ(text_of_raised<DecisionError>([&] { decision::parse_decision_response(J(c.body), "fb"); }), c.error)
          << c.body;
    }
  }
  // The message is cut to its first 500 characters, and the prefix is not counted in them.
  const std::string long_message(800, 'm');
  EXPECT_EQ(text_of_raised<DecisionError>([&] {
              decision::parse_decision_response(kit::Json{{"error", long_message}}, "fb");
            }),
            "decision API error: " + long_message.substr(0, 500));
}

// ---- the cache key ----------------------------------------------------------------------

TEST(DecisionCacheKey, CoversWhatDecidesAnAnswerAndNothingElse) {
  // The keys are out of order and the text holds a non-ASCII letter, a line break and a control
  // character, so each rule of the canonical text is exercised.
  const kit::Json state = {{"b", 1}, {"a", "caf\xc3\xa9\n\x01"}};
  const kit::Json questions = J(R"({"q": {"type": "noul", "instructions": "x"}})");
  const std::string key = decision::cache_key("m", state, questions, "1");
  // The canonical text: keys sorted, no white space, non-ASCII as itself,
  // control characters escaped.
  EXPECT_EQ(key, kit::sha256_hex("{\"model\":\"m\",\"questions\":{\"q\":{\"instructions\":\"x\",\"type\":\"noul\"}},"
                                 "\"qv\":\"1\",\"state\":{\"a\":\"caf\xc3\xa9\\n\\u0001\",\"b\":1},\"v\":\"1\"}"));
  // A SHA-256 digest has 32 bytes, written as two hex digits each.
  EXPECT_EQ(key.size(), 64u);
  // The same question with its fields swapped must give the same key, since sorting also applies
  // to nested objects.
  const kit::Json reordered = J(R"({"q": {"instructions": "x", "type": "noul"}})");
  EXPECT_EQ(decision::cache_key("m", state, reordered, "1"), key);
  // Each of these checks changes one input and leaves the rest alone, so an input dropped from the
  // key would fail its own line.
  EXPECT_NE(decision::cache_key("m", state, questions, "2"), key);
  EXPECT_NE(decision::cache_key("m2", state, questions, "1"), key);
  EXPECT_NE(decision::cache_key("m", kit::Json("other"), questions, "1"), key);
}

}  // namespace
}  // namespace zn
