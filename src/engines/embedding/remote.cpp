// The remote embedding back ends: a generic embeddings endpoint and an
// OpenAI-compatible one, both through one retrying JSON POST.
#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "engines/embedding/embedding.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "security/scanner.hpp"

namespace zn {

namespace {

// Turns texts into vectors by a JSON POST to a remote service, for two shapes of request and
// answer. Both back ends check their URL at construction; embed and embed_once differ only in the
// attempts and time-out they hand to _embed. The call then goes through _post_json_with_retry,
// which repeats _post_json, and to_vector converts the checked answer. HTTP failures leave wrapped
// in an EmbeddingError with the original nested inside, so is_embedding_service_failure can tell a
// service that is down from one that answered badly. Cancellations pass through unwrapped.
log::Logger& embedding_remote_log() { return log::get_logger("zelto_norvak.engines.embedding"); }

// The whole exchange of one attempt is bounded too, at this many times the
// per-wait time-out, so a peer that trickles bytes cannot hold a thread.
constexpr double kTotalTimeoutFactor = 4.0;

// A URL as logs show it: without user info, query or fragment, where keys
// sometimes travel.
std::string shown(const std::string& url) { return http::redact_url(url); }

std::string checked_url(std::string url, const char* what) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    throw std::invalid_argument(fmt::format("{} must start with http:// or https://, got: {}", what,
                                            kit::repr_str(http::redact_url_text(url))));
  }
  try {
    // An HttpError from here becomes the same exception type as a wrong scheme, so constructors
    // report an unusable URL in one way.
    http::check_url(url);
  } catch (const http::HttpError& e) {
    throw std::invalid_argument(fmt::format("{} cannot be used: {}", what, e.what()));
  }
  return url;
}

// ['a', 'b'] for an object's keys in order; the type name otherwise.
std::string keys_or_type(const kit::Json& value) {
  // Error texts built from this name the keys of an answer, never its values.
  if (!value.is_object()) return kit::type_name(value);
  kit::Json keys = kit::Json::array();
  for (const auto& item : value.items()) keys.push_back(item.key());
  return kit::repr(keys);
}

// The index serves the error texts only. An empty list passes and gives an empty vector; the
// engine refuses that later in _unusable.
EmbeddingVector to_vector(const kit::Json& value, size_t index) {
  if (!value.is_array())
    throw EmbeddingError(fmt::format("embedding {} is {}, not a list", index, kit::type_name(value)));
  EmbeddingVector out;
  out.reserve(value.size());
  for (const auto& x : value) {
    if (!x.is_number())
      throw EmbeddingError(fmt::format("embedding {} holds {}, not a number", index, kit::type_name(x)));
    out.push_back(x.get<double>());
  }
  return out;
}

}  // namespace

// One attempt, with no retry and no wrapping: failures leave as they were thrown, which
// _is_transient_error needs to recognise them.
kit::Json _post_json(const std::string& url, const kit::Json& payload, const std::optional<std::string>& api_key,
                     double timeout, const RemoteOptions& remote) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  if (api_key && !api_key->empty()) request.headers.emplace_back("Authorization", "Bearer " + *api_key);
  // Texts to embed carry repository text and names: what goes to the
  // service is redacted.
  kit::Json sent = payload;
  // Works on a copy because the payload is const and shared by the attempts; each retry copies and
  // redacts it again.
  redact_secrets_in(sent);
  request.body = kit::json_dumps(sent);
  request.timeout_s = timeout;
  request.total_timeout_s = timeout * kTotalTimeoutFactor;
  request.cancel = remote.cancel;
  // The engine hangs its gate on this callback, so the first byte of a reply clears the suspicion
  // of silence before the body is complete.
  request.on_reply_start = remote.on_reply_start;
  http::Response reply = http::send(request);
  // Comes before the parsing, so an error status is reported as such even when its body is not
  // JSON.
  http::raise_for_status(reply);
  return http::json_body(reply);
}

// Looks at the outermost exception only; wrapped failures need is_embedding_service_failure.
// Status 429 and 500 to 599 count as transient, while 401 or 404 do not, since repeating the same
// request would not help.
bool _is_transient_error(const std::exception& error) {
  const auto* failure = dynamic_cast<const http::HttpError*>(&error);
  if (failure == nullptr) return false;
  switch (failure->kind()) {
    case http::ErrorKind::Status:
      return failure->status() == 429 || (failure->status() >= 500 && failure->status() < 600);
    case http::ErrorKind::Timeout:
    case http::ErrorKind::Connect:
      return true;
    default:
      return false;
  }
}

// Decides whether the engine's gate counts the service as down. A 503 wrapped in an EmbeddingError
// fails the first test, is unwrapped below and gives true on the second round; a wrapped 401 gives
// false, so the engine takes the service as having answered.
bool is_embedding_service_failure(const std::exception& failure) {
  if (dynamic_cast<const EmbeddingServiceDown*>(&failure) != nullptr || _is_transient_error(failure)) return true;
  // The back ends wrap the HTTP failure.
  try {
    // Does nothing when no exception is nested, and the function then ends in false.
    std::rethrow_if_nested(failure);
  } catch (const std::exception& inner) {
    return is_embedding_service_failure(inner);
  } catch (...) {
  }
  return false;
}

kit::Json _post_json_with_retry(const std::string& url, const kit::Json& payload,
                                const std::optional<std::string>& api_key, double timeout, int max_attempts,
                                double backoff, const RemoteOptions& remote) {
  http::RetryPolicy policy;
  policy.attempts = max_attempts;
  policy.backoff_s = backoff;
  policy.sleep = remote.sleep;
  policy.cancel = remote.cancel;
  // The tries together within the bound of one exchange: a service that
  // fails fast is tried again, one that keeps a caller waiting is not.
  policy.deadline_s = timeout * kTotalTimeoutFactor;
  auto attempt = [&](int) { return _post_json(url, payload, api_key, timeout, remote); };
  // A time-out is not tried again: a service that let a whole time-out pass
  // in silence is not waited for twice (the engine checks it later with one
  // short try of its own).
  auto retried = [](const std::exception& e) { return _is_transient_error(e) && !http::is_timeout(e); };
  // The attempt number is printed plus one, so n = 0 shows as attempt 1.
  auto warn = [&](int n, int attempts, double delay, const std::exception& failure) {
    embedding_remote_log().warning(fmt::format("Transient embedding HTTP error (url={}, attempt={}/{}), retrying in {:.2f}s: {}",
                                 http::redact_url(url), n + 1, attempts, delay, failure.what()));
  };
  return http::call_with_retries(policy, attempt, retried, warn);
}

// ---- generic endpoint ------------------------------------------------------------------

APIEmbeddingBackend::APIEmbeddingBackend(std::string api_url, std::optional<std::string> api_key,
                                         std::string model_name, int64_t dimension, double timeout, int max_attempts,
                                         RemoteOptions remote)
    : api_url_(checked_url(std::move(api_url), "api_url")),
      api_key_(std::move(api_key)),
      name_("api:" + model_name),
      dimension_(dimension),
      timeout_(timeout),
      max_attempts_(max_attempts),
      remote_(std::move(remote)) {}

// The engine takes a value here as the sign of a remote service, for its silence tracking and its
// health report.
std::optional<std::string> APIEmbeddingBackend::service_url() const { return shown(api_url_); }

std::vector<EmbeddingVector> APIEmbeddingBackend::embed(const std::vector<std::string>& texts) {
  return _embed(texts, max_attempts_, timeout_);
}

// The engine's check of a service that was down: one attempt, and never a longer wait than
// configured. With timeout_ at 30 and timeout_s at 5 it waits 5; with timeout_ at 3 it waits 3.
std::vector<EmbeddingVector> APIEmbeddingBackend::embed_once(const std::vector<std::string>& texts, double timeout_s) {
  return _embed(texts, 1, std::min(timeout_, timeout_s));
}

std::vector<EmbeddingVector> APIEmbeddingBackend::_embed(const std::vector<std::string>& texts, int attempts,
                                                         double timeout_s) {
  // A failed request, or an answer that cannot be read, is logged and wrapped;
  // the two shape checks below fail the call as they are.
  auto fail = [&](const std::exception& e) {
    embedding_remote_log().log(log::WARNING,
                 fmt::format("API embedding HTTP/transport call failed (url={}, texts={}): {}", shown(api_url_),
                             texts.size(), e.what()),
                 log::current_exception_text());
    // Must run inside a catch handler, as both callers do: the exception being handled becomes the
    // nested one, and is_embedding_service_failure finds the HTTP failure through it.
    std::throw_with_nested(EmbeddingError(std::string("API embedding failed: ") + e.what()));
  };
  kit::Json body;
  try {
    body = _post_json_with_retry(api_url_, {{"texts", texts}}, api_key_, timeout_s, attempts, DEFAULT_EMBED_BACKOFF,
                                 remote_);
  } catch (const std::exception& e) {
    // Rethrown as it is and not logged, since a cancelled call is no failure of the service.
    if (http::is_cancelled(e)) throw;
    fail(e);
  }
  if (!body.is_object() || !body.contains("embeddings")) {
    throw EmbeddingError("API response missing 'embeddings' key, got keys: " + keys_or_type(body));
  }
  const kit::Json& embeddings = body["embeddings"];
  // A value that is not a list skips the count check and is refused in the try block below, where
  // it is logged and wrapped.
  if (embeddings.is_array() && embeddings.size() != texts.size()) {
    throw EmbeddingError(fmt::format("API returned {} embeddings for {} texts", embeddings.size(), texts.size()));
  }
  std::vector<EmbeddingVector> vectors;
  try {
    if (!embeddings.is_array()) throw EmbeddingError("'embeddings' is " + kit::type_name(embeddings) + ", not a list");
    vectors.reserve(embeddings.size());
    for (size_t i = 0; i < embeddings.size(); ++i) vectors.push_back(to_vector(embeddings[i], i));
  } catch (const EmbeddingError& e) {
    // Nests one EmbeddingError in another, with no HTTP failure inside, so an unreadable answer
    // does not mark the service as down.
    fail(e);
  }
  return vectors;
}

// ---- OpenAI-compatible endpoint -----------------------------------------------------------

OpenAIEmbeddingBackend::OpenAIEmbeddingBackend(std::string base_url, std::optional<std::string> api_key,
                                               std::string model_name, int64_t dimension, double timeout,
                                               int max_attempts, RemoteOptions remote)
    : base_url_([&] {
        std::string url = checked_url(std::move(base_url), "base_url");
        while (!url.empty() && url.back() == '/') url.pop_back();
        return url;
      }()),
      api_key_(std::move(api_key)),
      model_name_(std::move(model_name)),
      name_("openai:" + model_name_),
      dimension_(dimension),
      timeout_(timeout),
      max_attempts_(max_attempts),
      remote_(std::move(remote)) {}

// Must name the same address that _embed posts to.
std::optional<std::string> OpenAIEmbeddingBackend::service_url() const { return shown(base_url_ + "/embeddings"); }

std::vector<EmbeddingVector> OpenAIEmbeddingBackend::embed(const std::vector<std::string>& texts) {
  return _embed(texts, max_attempts_, timeout_);
}

std::vector<EmbeddingVector> OpenAIEmbeddingBackend::embed_once(const std::vector<std::string>& texts,
                                                                double timeout_s) {
  return _embed(texts, 1, std::min(timeout_, timeout_s));
}

// Only a failed request is logged and wrapped here; every fault in the shape of the answer is
// thrown directly as a plain EmbeddingError.
std::vector<EmbeddingVector> OpenAIEmbeddingBackend::_embed(const std::vector<std::string>& texts, int attempts,
                                                            double timeout_s) {
  // No texts means no request at all, unlike the generic back end, which posts an empty list.
  if (texts.empty()) return {};
  const std::string url = base_url_ + "/embeddings";
  kit::Json payload = {{"input", texts}, {"model", model_name_}};
  kit::Json body;
  try {
    body = _post_json_with_retry(url, payload, api_key_, timeout_s, attempts, DEFAULT_EMBED_BACKOFF, remote_);
  } catch (const std::exception& e) {
    if (http::is_cancelled(e)) throw;
    embedding_remote_log().log(log::WARNING,
                 fmt::format("OpenAI embedding HTTP/transport call failed (url={}, texts={}): {}", shown(url),
                             texts.size(), e.what()),
                 log::current_exception_text());
    std::throw_with_nested(EmbeddingError(std::string("OpenAI embedding failed: ") + e.what()));
  }
  if (!body.is_object() || !body.contains("data")) {
    throw EmbeddingError("Embedding response missing 'data' key, got: " + keys_or_type(body));
  }
  const kit::Json& items = body["data"];
  if (!items.is_array()) throw EmbeddingError("'data' is " + kit::type_name(items) + ", not a list");
  // Callers match vectors to texts by position, so a short or long answer fails as a whole.
  if (items.size() != texts.size()) {
    throw EmbeddingError(fmt::format("API returned {} embeddings for {} texts", items.size(), texts.size()));
  }
  // Put the vectors back into the order of the texts; a missing index counts
  // as 0, and equal indexes keep the answer's order.
  std::vector<std::pair<double, const kit::Json*>> order;
  order.reserve(items.size());
  for (const auto& item : items) {
    if (!item.is_object()) throw EmbeddingError("embedding item is " + kit::type_name(item) + ", not an object");
    auto index = item.find("index");
    double key = 0;
    if (index != item.end()) {
      if (!index->is_number())
        throw EmbeddingError("embedding item index is " + kit::type_name(*index) + ", not a number");
      key = index->get<double>();
    }
    // Holds a pointer into body, which must stay alive and unchanged until the vectors are built.
    order.emplace_back(key, &item);
  }
  // Indexes only rank the items. An answer with indexes 2, 0, 1 is read in the order second,
  // third, first; 0, 5, 9 would sort just like 0, 1, 2.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EmbeddingVector> vectors;
  vectors.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    auto embedding = order[i].second->find("embedding");
    if (embedding == order[i].second->end()) throw EmbeddingError("embedding item has no 'embedding'");
    // Here i is the place after sorting, so an error names the position of the text, not that of
    // the item in the answer.
    vectors.push_back(to_vector(*embedding, i));
  }
  // The service's real length replaces the configured one: built with 1536 and answered with 768
  // elements, the back end holds 768 from then on. Only the first vector is looked at; the engine
  // compares the others in _unusable.
  if (!vectors.empty() && static_cast<int64_t>(vectors.front().size()) != dimension_.load()) {
    dimension_.store(static_cast<int64_t>(vectors.front().size()));
  }
  return vectors;
}

}  // namespace zn
