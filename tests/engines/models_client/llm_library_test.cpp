// The chat transport through a client library, over a scripted library: no
// OpenAI library exists for this program, so these tests keep the request it
// would hand over, the reading of replies and streams, and the sorting of
// failures honest.
#include <gtest/gtest.h>

#include <deque>

#include "engines/llm/llm.hpp"
#include "engines/models_client/models_fixture.hpp"

namespace zn {
namespace {

using testing::kKey;
using testing::ManualClock;
using testing::text_of_raised;

// One user message. The request check below expects this same array back under "messages".
const kit::Json kGreeting = kit::Json::array({{{"role", "user"}, {"content", "hi"}}});

// One scripted step of the library: a reply, chunks, or a failure.
struct Step {
  // Read by create(), while chunks is read by create_stream(). A step may fill both, so that one
  // script serves whichever way the request is made.
  kit::Json reply{};
  std::vector<kit::Json> chunks{};
  // When set, it is thrown in place of a reply, whatever the other two fields hold.
  std::optional<ChatLibraryError> failure{};
};

// Hands out clients that share this object's script and records. Results can therefore be checked
// after a client is gone, but the library must outlive its clients, which hold a reference to it.
class ScriptedLibrary : public ChatLibrary {
 public:
  // One step is used up per request, front first. A test must queue enough beforehand, because
  // take() reads front() without checking for an empty queue.
  std::deque<Step> steps;
  // Holds failed requests as well, since take() records the arguments before it throws.
  std::vector<kit::Json> calls;
  std::vector<ChatLibrarySettings> settings;
  // Raised by the client's constructor and lowered by its destructor, so 0 after a call means that
  // the client was destroyed.
  int open_clients = 0;

  class Chunks : public ChatChunkStream {
   public:
    explicit Chunks(std::vector<kit::Json> chunks) : chunks_(std::move(chunks)) {}
    // An empty optional marks the end of the stream. The position stays put there, so asking again
    // gives the same answer.
    std::optional<kit::Json> next() override {
      if (at_ >= chunks_.size()) return std::nullopt;
      return chunks_[at_++];
    }

   private:
    std::vector<kit::Json> chunks_;
    size_t at_ = 0;
  };

  class Client : public ChatLibraryClient {
   public:
    explicit Client(ScriptedLibrary& library) : library_(library) { ++library_.open_clients; }
    ~Client() override { --library_.open_clients; }
    kit::Json create(const kit::Json& arguments) override { return take(arguments).reply; }
    // A scripted failure surfaces here, before any chunk is handed out. The stream owns its chunks
    // and does not depend on the step they came from.
    std::unique_ptr<ChatChunkStream> create_stream(const kit::Json& arguments) override {
      return std::make_unique<Chunks>(take(arguments).chunks);
    }

   private:
    Step take(const kit::Json& arguments) {
      library_.calls.push_back(arguments);
      // Copied before the pop destroys the original, and popped before the throw, so a failing
      // step is used up and the next attempt meets the step after it.
      Step step = library_.steps.front();
      library_.steps.pop_front();
      if (step.failure) throw *step.failure;
      return step;
    }
    ScriptedLibrary& library_;
  };

  std::unique_ptr<ChatLibraryClient> open(const ChatLibrarySettings& s) override {
    settings.push_back(s);
    return std::make_unique<Client>(*this);
  }
};

// The default of 5 retries differs from the 0 expected in the library's settings, so a count
// passed straight through would show up.
LLMClient library_client(bool stream, int64_t max_retries = 5) {
  LLMConfig c;
  c.base_url = "https://api.example.com/v1";
  c.model = "m-1";
  c.api_key = kKey;
  c.stream = stream;
  c.max_retries = max_retries;
  c.timeout_s = 30;
  return LLMClient(c);
}

kit::Json chunk(const std::string& content, const kit::Json& finish = nullptr) {
  return testing::delta_chunk(content, finish);
}

TEST(ChatLibraryTransport, NoLibraryIsPresentForTheLifeOfTheProcess) {
  // The later tests hand their scripted library straight to _chat_via_sdk, so they do not need an
  // installed one.
  EXPECT_EQ(llm::_installed_chat_library(), nullptr);
  EXPECT_FALSE(llm::_openai_available());
  EXPECT_FALSE(llm::_openai_available());
}

TEST(ChatLibraryTransport, RequestsAndRepliesMatchTheHttpTransport) {
  ScriptedLibrary library;
  LLMClient plain = library_client(false);
  // This reply names no model, so the result falls back to the configured "m-1". The reasoning
  // block and the space after it are removed, leaving "A".
  library.steps.push_back({.reply = {{"choices", kit::Json::array({{{"message", {{"content", "<think>x</think> A"}}},
                                                                    {"finish_reason", "stop"}}})}}});
  EXPECT_EQ(plain._chat_via_sdk(library, kGreeting, 0.0, 10, true),
            (LLMResult{.content = "A", .model = "m-1", .finish_reason = "stop"}));
  // The final true in the call asks for JSON mode, which is what adds response_format. Dumped
  // texts are compared, so the way a value is written counts too.
  EXPECT_EQ(library.calls.back().dump(), kit::Json({{"model", "m-1"},
                                                    {"messages", kGreeting},
                                                    {"temperature", 0.0},
                                                    {"max_tokens", 10},
                                                    {"response_format", {{"type", "json_object"}}}})
                                             .dump());
  // Library-level retries stay 0: the chat call's loop is the only one.
  EXPECT_EQ(library.settings.back().max_retries, 0);
  EXPECT_EQ(library.settings.back().api_key, kKey);
  EXPECT_EQ(library.open_clients, 0);  // closed when the call ends

  library.steps.push_back({.reply = {{"id", "x"}}});
  // A reply without 'choices' is quoted whole in the error, in single-quoted form.
  EXPECT_EQ(text_of_raised<LLMError>([&] { plain._chat_via_sdk(library, kGreeting, 0.2, 10, false); }),
            "LLM SDK response missing 'choices': {'id': 'x'}");
  // Here 'choices' exists but its first entry has no message, which gives a different error text
  // from a missing list.
  library.steps.push_back({.reply = {{"choices", kit::Json::array({{{"finish_reason", "stop"}}})}}});
  EXPECT_EQ(text_of_raised<LLMError>([&] { plain._chat_via_sdk(library, kGreeting, 0.2, 10, false); }),
            "LLM SDK call failed: the reply's first choice has no message");

  ManualClock clock;
  LLMClient streaming = library_client(true);
  // The tags are split over chunks: the pieces join to "<think>r</think>Hello", which leaves
  // "Hello". The last chunk has no choices and comes after the finish reason, so reading must go
  // on past "stop" to get the model and the usage.
  library.steps.push_back(
      {.chunks = {chunk("<thi"),
                  chunk("nk>r</think>Hel"),
                  chunk("lo", "stop"),
                  {{"model", "m-lib"}, {"usage", {{"prompt_tokens", 2}, {"completion_tokens", 3}}}}}});
  EXPECT_EQ(
      streaming._chat_via_sdk(library, kGreeting, 0.2, 10, false),
      (LLMResult{
          .content = "Hello", .model = "m-lib", .prompt_tokens = 2, .completion_tokens = 3, .finish_reason = "stop"}));
  EXPECT_EQ(library.calls.back()["stream_options"], (kit::Json{{"include_usage", true}}));
  // An empty choices list brings neither text nor a finish reason, so the stream counts as empty
  // and may be retried.
  library.steps.push_back({.chunks = {{{"choices", kit::Json::array()}}}});
  EXPECT_EQ(text_of_raised<LLMRetryableError>([&] { streaming._chat_via_sdk(library, kGreeting, 0.2, 10, false); }),
            "empty stream (no content received)");
}

TEST(ChatLibraryTransport, FailuresAreSortedIntoTransientDowngradedAndFinal) {
  struct Case {
    // Also picks the checks on the second request below, so renaming the stream_options case means
    // changing that comparison too.
    std::string name;
    ChatLibraryError failure;
    bool response_json, stream;
    std::string outcome;  // "retry", "final: <text>", or "downgraded <n> calls"
  };
  // Status 429 or 409 is enough for a retry, as is a timeout or connection type name in any letter
  // case. A response_format complaint leads to a second request only in JSON mode; otherwise there
  // is nothing to drop and the failure is final.
  const std::vector<Case> cases = {
      {"429 whatever its text", ChatLibraryError("APIStatusError", "anything", 429), false, false, "retry"},
      {"409", ChatLibraryError("APIStatusError", "conflict", 409), false, false, "retry"},
      {"timeout type", ChatLibraryError("APITimeoutError", "slow"), false, false, "retry"},
      {"connection type", ChatLibraryError("apiCONNECTIONerror", "down"), false, false, "retry"},
      {"no marker", ChatLibraryError("BadRequestError", "nope"), false, false, "final: LLM SDK call failed: nope"},
      {"response_format without JSON mode", ChatLibraryError("BadRequestError", "response_format unsupported", 400),
       false, false, "final: LLM SDK call failed: response_format unsupported"},
      {"response_format in JSON mode", ChatLibraryError("BadRequestError", "Response_Format unsupported", 400), true,
       false, "downgraded 2 calls"},
      {"stream_options while streaming", ChatLibraryError("BadRequestError", "stream_options unknown", 400), true, true,
       "downgraded 2 calls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLibrary library;
    library.steps.push_back({.failure = c.failure});
    // Serves the second request of a downgrade. The stream_options case starts as a stream but
    // repeats without one, so it reads the reply and not the chunks.
    library.steps.push_back({.reply = {{"choices", kit::Json::array({{{"message", {{"content", "ok"}}}}})}},
                             .chunks = {chunk("ok", "stop")}});
    LLMClient client = library_client(c.stream);
    std::string outcome;
    try {
      client._chat_via_sdk(library, kGreeting, 0.2, 10, c.response_json);
      // Reached only when the call returns. The first step always fails, so a return means a
      // second request was made and calls[1] exists.
      outcome = "downgraded " + std::to_string(library.calls.size()) + " calls";
      const kit::Json& second = library.calls[1];
      if (c.name == "stream_options while streaming") {
        EXPECT_FALSE(second.contains("stream"));
        EXPECT_TRUE(second.contains("response_format"));  // JSON mode kept
      } else {
        // Without JSON mode in the request, the library has no response_format left to refuse.
        EXPECT_FALSE(second.contains("response_format"));
      }
    } catch (const LLMRetryableError&) {
      outcome = "retry";
    } catch (const LLMError& e) {
      outcome = std::string("final: ") + e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
  EXPECT_FALSE(llm::_looks_retryable(std::runtime_error("timeout")));  // only a library failure's type is read
}

}  // namespace
}  // namespace zn
