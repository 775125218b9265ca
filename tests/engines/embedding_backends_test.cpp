// The offline back ends: hashed TF-IDF and the local sentence-model back end
// over a test runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "engines/embedding/embedding.hpp"
#include "kit/log.hpp"

namespace zn {
namespace {

// ---- TF-IDF --------------------------------------------------------------------------

TEST(TfidfTokens, TermsOfCodeText) {
  // A lower-case letter followed by a capital splits a word, a run of capitals does not:
  // parseJSONRequest gives parse and jsonrequest. A digit before a capital does not split either
  // (base64Value). A double colon separates but a single one stays inside the term. One-character
  // pieces are dropped, so self.assertEqual(x, y) loses x and y.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"parseJSONRequest_v2", {"parse", "jsonrequest", "v2"}},
      {"get_user_by_id", {"get", "user", "by", "id"}},
      {"loadingUsers", {"load", "user"}},
      {"createdAt", {"creat", "at"}},
      {"validation_errors", {"valid", "error"}},
      {"self.assertEqual(x, y)", {"self", "assert", "equal"}},
      {"key:value", {"key:value"}},
      {"std::vector<int>", {"std", "vector<int>"}},
      {"base64Value", {"base64value"}},
      {"a.b", {}},
      {"", {}},
      {" \t\n", {}},
      {"a-b_c/d\\e", {}},
      // Lengths are code points: "déjà" is 4 of them (6 bytes) and stays whole;
      // "vuing" keeps its "ing", which would leave 2.
      {"déjàVuing", {"déjà", "vuing"}},
      {"straßeNAME", {"straße", "name"}},
      {"ÜberGröße", {"über", "größe"}},
  };
  for (const auto& [text, terms] : cases) EXPECT_EQ(TFIDFEmbeddingBackend::_tokenize(text), terms) << text;
}

TEST(TfidfTokens, AsciiTextTokenisesAsTheGeneralPathDoes) {
  // All-ASCII text takes a one-pass path; a trailing non-ASCII letter (one
  // code point, so dropped as a token) sends the same text down the general
  // one. Random mixes of the characters that matter must agree.
  const std::string alphabet = "aZbYz09_-./\\()[]{},;::: \t\n\x0b\x0c\r\x1c\x1f<>'\"!#sS";
  // The fixed seed repeats the same texts on every run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Length 0 is included, so the empty text is compared on both paths too.
    size_t length = std::uniform_int_distribution<size_t>(0, 24)(rng);
    for (size_t i = 0; i < length; ++i) {
      text.push_back(alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)]);
    }
    EXPECT_EQ(TFIDFEmbeddingBackend::_tokenize(text), TFIDFEmbeddingBackend::_tokenize(text + " \xc3\xa9")) << text;
  }
  // The explicit lengths keep the NUL byte and what follows it: 5 bytes for the plain text, 8 with
  // the space and the two-byte letter. Without them the strings would end at "ab".
  EXPECT_EQ(TFIDFEmbeddingBackend::_tokenize(std::string("ab\0cd", 5)),
            TFIDFEmbeddingBackend::_tokenize(std::string("ab\0cd \xc3\xa9", 8)));
}

TEST(TfidfTokens, StemmingAtItsEdges) {
  // At most one suffix goes: settings becomes setting, not sett. What remains must be long enough,
  // and the limit depends on the suffix: nodes loses "es" and keeps 3 letters, but abcs keeps its
  // "s" although 3 would remain. uses stays whole because removing "es" would leave 2.
  const std::pair<const char*, const char*> cases[] = {
      {"uses", "uses"},        {"users", "user"},    {"being", "being"},       {"doing", "doing"},
      {"nodes", "nod"},        {"queries", "quer"},  {"class", "clas"},        {"settings", "setting"},
      {"validation", "valid"}, {"running", "runn"},  {"management", "manage"}, {"quickly", "quick"},
      {"abcs", "abcs"},        {"kindness", "kind"},
  };
  for (auto [word, stem] : cases) EXPECT_EQ(TFIDFEmbeddingBackend::_stem(word), stem) << word;
}

// Non-zero entries of a vector.
std::map<size_t, double> nonzero(const EmbeddingVector& v) {
  std::map<size_t, double> out;
  for (size_t i = 0; i < v.size(); ++i) {
    // The comparison is exact, so even a tiny rounding residue counts as an entry and fails the
    // size check in expect_entries.
    if (v[i] != 0.0) out[i] = v[i];
  }
  return out;
}

void expect_entries(const EmbeddingVector& v, const std::map<size_t, double>& expected) {
  auto got = nonzero(v);
  ASSERT_EQ(got.size(), expected.size());
  for (const auto& [bucket, value] : expected) {
    // Checked before the look-up, because operator[] on a missing bucket would insert a zero and
    // hide that the entry is absent.
    ASSERT_TRUE(got.count(bucket)) << bucket;
    EXPECT_NEAR(got[bucket], value, 1e-6) << bucket;
  }
}

TEST(TfidfVectors, WorkedExamples) {
  TFIDFEmbeddingBackend tfidf;
  EXPECT_EQ(tfidf.name(), "tfidf");
  EXPECT_EQ(tfidf.dimension(), 256);

  // get -> 181 (-), user -> 238 (+), by -> 223 (-), id -> 184 (+).
  auto alone = tfidf.embed({"get_user_by_id"});
  ASSERT_EQ(alone.size(), 1u);
  ASSERT_EQ(alone[0].size(), 256u);
  // Each term occurs once and has the same weight, so every entry is 1/sqrt(4) = 0.5 in size; the
  // sign comes from the term's hash.
  expect_entries(alone[0], {{181, -0.5}, {184, 0.5}, {223, -0.5}, {238, 0.5}});

  auto pair = tfidf.embed({"get_user_by_id", "get_user"});
  // The weight is ln((1+N)/(1+df)) + 1. With N = 2, get and user (df 2) weigh 1, by and id (df 1)
  // weigh ln(3/2) + 1 = 1.405465. The norm is sqrt(2 + 2 * 1.975332) = 2.439398, which gives
  // 0.409937 and 0.576152.
  expect_entries(pair[0], {{181, -0.409937}, {184, 0.576152}, {223, -0.576152}, {238, 0.409937}});
  expect_entries(pair[1], {{181, -0.707107}, {238, 0.707107}});

  // A repeated term grows by the logarithm of its count: user occurs twice and weighs 1 + ln 2 =
  // 1.693147 against 1 for id. Divided by the norm 1.966405 that is 0.861037 and 0.508542.
  expect_entries(tfidf.embed({"user user id"})[0], {{184, 0.508542}, {238, 0.861037}});

  // The same text alone and in a batch that weighs its terms unequally.
  EXPECT_NE(alone[0], pair[0]);
}

TEST(TfidfVectors, EmptyTextsCountInTheBatchAndStayZero) {
  TFIDFEmbeddingBackend tfidf;
  EXPECT_TRUE(tfidf.embed({}).empty());
  auto v = tfidf.embed({"", "get user", "a.b", "get"});
  ASSERT_EQ(v.size(), 4u);
  // A text without terms has norm zero and must come back as zeros of full length, not as NaN from
  // a division.
  EXPECT_EQ(v[0], EmbeddingVector(256, 0.0));
  EXPECT_EQ(v[2], EmbeddingVector(256, 0.0));
  // N = 4: get has df 2, user df 1.
  double get = std::log(5.0 / 3.0) + 1.0;
  // The two texts without terms still count in N. Left out, N would be 2 and the weight ln(3/2) +
  // 1 instead.
  double user = std::log(5.0 / 2.0) + 1.0;
  double norm = std::sqrt(get * get + user * user);
  expect_entries(v[1], {{181, -get / norm}, {238, user / norm}});
  // A single term normalises to length 1 whatever its weight, so only the sign is left.
  expect_entries(v[3], {{181, -1.0}});
}

TEST(TfidfVectors, DimensionsAndCancellingTerms) {
  EXPECT_EQ(TFIDFEmbeddingBackend(512).embed({"get"})[0].size(), 512u);
  EXPECT_EQ(TFIDFEmbeddingBackend(512).name(), "tfidf");
  EXPECT_THROW(TFIDFEmbeddingBackend(0), std::invalid_argument);
  // In one bucket, get (-) and user (+) with equal weights cancel: the
  // result is the zero vector, not an error.
  EXPECT_EQ(TFIDFEmbeddingBackend(1).embed({"get user"})[0], EmbeddingVector{0.0});
  // Both terms carry a minus sign and land in the only bucket: -1 - 1 = -2, normalised to -1.
  EXPECT_EQ(TFIDFEmbeddingBackend(1).embed({"get by"})[0], EmbeddingVector{-1.0});
}

TEST(TfidfVectors, ConcurrentCallsAgree) {
  TFIDFEmbeddingBackend tfidf;
  const std::vector<std::string> texts = {"parseJSONRequest", "loadingUsers\nreturns users", "get_user_by_id"};
  auto expected = tfidf.embed(texts);
  std::vector<std::thread> threads;
  // Threads only count mismatches here; the one expectation runs after they have joined.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Exact equality, without a tolerance: a concurrent call must give the very same doubles
        // as the single-threaded one.
        if (tfidf.embed(texts) != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- local back end --------------------------------------------------------------------

// A sentence runtime whose models return one-hot vectors, with counters and
// scripted failures; create_model can be held at a gate.
class TestRuntime : public SentenceRuntime {
 public:
  // Holds a plain pointer to its runtime, so the runtime must outlive every model it made.
  struct Model : SentenceModel {
    explicit Model(TestRuntime* runtime) : runtime(runtime) {}
    std::vector<std::vector<float>> encode(const std::vector<std::string>& texts, bool normalize) override {
      {
        std::lock_guard lock(runtime->mutex);
        // Recorded before the scripted failure, so a call that throws still shows up in encodes.
        runtime->encodes.push_back(texts);
        runtime->normalize_flags.push_back(normalize);
        if (runtime->encode_failures > 0) {
          --runtime->encode_failures;
          throw std::runtime_error("encoder broke");
        }
      }
      std::vector<std::vector<float>> out;
      for (size_t i = 0; i < texts.size(); ++i) {
        std::vector<float> v(3, 0.0f);
        // The position repeats every three texts, so the fourth text gets the same vector as the
        // first.
        v[i % 3] = 1.0f;
        out.push_back(v);
      }
      return out;
    }
    TestRuntime* runtime;
  };

  std::shared_ptr<SentenceModel> create_model(const std::string& model_id) override {
    std::unique_lock lock(mutex);
    // Counted before the gate, so that wait_entered sees a caller that is still parked there, and
    // a creation that fails later is counted as well.
    ++creates;
    entered.notify_all();
    // Waiting gives up the mutex, which lets release and wait_entered take it while a loader is
    // parked.
    released.wait(lock, [&] { return open; });
    created_ids.push_back(model_id);
    if (create_failures > 0) {
      --create_failures;
      throw std::runtime_error("model files missing");
    }
    return std::make_shared<Model>(this);
  }

  // Has to be called before the loading threads start; a creation already past the gate is not
  // stopped.
  void hold() {
    std::lock_guard lock(mutex);
    open = false;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    released.notify_all();
  }
  // n is a total since construction, as creates never goes down.
  void wait_entered(int n) {
    std::unique_lock lock(mutex);
    entered.wait(lock, [&] { return creates >= n; });
  }

  std::mutex mutex;
  std::condition_variable entered, released;
  // Open from the start, so tests that never call hold are not blocked.
  bool open = true;
  int creates = 0;
  int create_failures = 0;
  int encode_failures = 0;
  std::vector<std::string> created_ids;
  std::vector<std::vector<std::string>> encodes;
  // Filled together with encodes under one lock, so equal indexes belong to the same call.
  std::vector<bool> normalize_flags;
};

// The returned binder shares ownership of the runtime, but binds is a plain pointer that must stay
// valid as long as the binder may run; null means no counting.
SentenceRuntimeBinder binder_of(const std::shared_ptr<TestRuntime>& runtime, std::atomic<int>* binds = nullptr) {
  return [runtime, binds]() -> std::shared_ptr<SentenceRuntime> {
    if (binds != nullptr) ++*binds;
    return runtime;
  };
}

TEST(LocalBackend, NamesAndDimensions) {
  struct Case {
    std::string model;
    std::optional<int64_t> dimension;
    std::string name;
    int64_t reported;
  };
  // Known model names bring their own dimension and the match is case-sensitive, so
  // ALL-MPNET-BASE-V2 gets the general 384 instead of 768. A given dimension of 100 wins over the
  // table, while 0 counts as not given.
  const Case cases[] = {
      {"all-MiniLM-L6-v2", std::nullopt, "local:all-MiniLM-L6-v2", 384},
      {"all-MiniLM-L12-v2", std::nullopt, "local:all-MiniLM-L12-v2", 384},
      {"all-mpnet-base-v2", std::nullopt, "local:all-mpnet-base-v2", 768},
      {"paraphrase-MiniLM-L6-v2", std::nullopt, "local:paraphrase-MiniLM-L6-v2", 384},
      {"my/own-Model", std::nullopt, "local:my/own-Model", 384},
      {"ALL-MPNET-BASE-V2", std::nullopt, "local:ALL-MPNET-BASE-V2", 384},
      {"all-mpnet-base-v2", 0, "local:all-mpnet-base-v2", 768},
      {"all-mpnet-base-v2", 100, "local:all-mpnet-base-v2", 100},
  };
  std::atomic<int> binds{0};
  auto runtime = std::make_shared<TestRuntime>();
  for (const auto& c : cases) {
    LocalEmbeddingBackend backend(c.model, c.dimension, binder_of(runtime, &binds));
    EXPECT_EQ(backend.name(), c.name);
    EXPECT_EQ(backend.dimension(), c.reported) << c.model;
  }
  // Creating a back end binds and loads nothing, and cannot fail for want of
  // a runtime.
  EXPECT_EQ(binds.load(), 0);
  EXPECT_EQ(runtime->creates, 0);
  LocalEmbeddingBackend without_runtime;
  EXPECT_THROW(without_runtime.embed({"x"}), LocalRuntimeUnavailable);
  EXPECT_THROW(bind_sentence_runtime(), LocalRuntimeUnavailable);
}

TEST(LocalBackend, ConcurrentFirstCallsLoadOnceAndEachListIsOneEncode) {
  auto runtime = std::make_shared<TestRuntime>();
  std::atomic<int> binds{0};
  LocalEmbeddingBackend backend("all-MiniLM-L6-v2", std::nullopt, binder_of(runtime, &binds));
  log::ScopedCapture capture(log::INFO);

  // The gate closes before any thread starts; otherwise the first load could finish before the
  // other calls overlap with it.
  runtime->hold();
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes only its own element and the vector never
  // reallocates.
  std::vector<std::vector<EmbeddingVector>> results(6);
  for (size_t t = 0; t < results.size(); ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] { results[t] = backend.embed({"a", "b", "c", "d"}); });
  }
  runtime->wait_entered(1);  // one thread loads; the others queue on the lock
  runtime->release();
  for (auto& t : threads) t.join();

  EXPECT_EQ(runtime->creates, 1);
  EXPECT_EQ(binds.load(), 1);
  EXPECT_EQ(runtime->created_ids, std::vector<std::string>{"all-MiniLM-L6-v2"});
  EXPECT_EQ(runtime->encodes.size(), results.size());  // one encode per call, whole list
  for (const auto& texts : runtime->encodes) EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "d"}));
  for (bool normalize : runtime->normalize_flags) EXPECT_TRUE(normalize);
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], (EmbeddingVector{1, 0, 0}));
    EXPECT_EQ(r[3], (EmbeddingVector{1, 0, 0}));
  }
  int loaded_lines = 0;
  for (const auto& m : capture.messages(log::INFO)) {
    if (m.find("Loaded local sentence-embedding model: all-MiniLM-L6-v2") != std::string::npos) ++loaded_lines;
  }
  EXPECT_EQ(loaded_lines, 1);
}

TEST(LocalBackend, FailuresPassThroughAndTheNextCallRetries) {
  auto runtime = std::make_shared<TestRuntime>();
  LocalEmbeddingBackend backend("m", std::nullopt, binder_of(runtime));
  runtime->create_failures = 1;
  try {
    backend.embed({"x"});
    // Reached only when embed did not throw; FAIL returns from the test and throws nothing the
    // handler below could catch.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "model files missing");
  }
  // The model became available: the next call loads it.
  EXPECT_EQ(backend.embed({"x"}).size(), 1u);
  // The failed creation and the successful one both count.
  EXPECT_EQ(runtime->creates, 2);

  // An encoding failure leaves the model loaded.
  runtime->encode_failures = 1;
  EXPECT_THROW(backend.embed({"y"}), std::runtime_error);
  EXPECT_EQ(backend.embed({"y"}).size(), 1u);
  // Still 2: the retry after the encoding failure used the model already loaded.
  EXPECT_EQ(runtime->creates, 2);
}

}  // namespace
}  // namespace zn
