/*
 * Sends single HTTP requests through libcurl, which is loaded at run time, and offers helpers for
 * judging, redacting, retrying and splitting replies. A request passes the URL checks in send,
 * then becomes a Transfer that sets up the libcurl handles and polls until the reply ends, fails,
 * times out or is cancelled; libcurl's callbacks fill the Response on the way. send_async runs the
 * same blocking send off the event loop and turns task cancellation into a CancelToken call, which
 * wakes the poll from another thread. Failures of the exchange surface as HttpError with a kind,
 * and the retry helpers read the reply it carries.
 */
#include "engines/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "kit/datetime.hpp"
#include "kit/text.hpp"
#include "kit/version.hpp"
#include "runtime/loop.hpp"
#include "security/scanner.hpp"

namespace zn::http {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl is opened on the first call that needs it instead of being linked.
// With the TLS, LDAP, Kerberos and RTMP libraries it pulls in, it was most of
// every process start (their relocations, and gnutls's set-up at load time),
// while only the calls to model services use it: the shim an agent launches
// and each worker now start without it.
struct CurlLib {
  // Each pointer takes its type from the curl headers, so calls through the table are type-checked
  // like direct ones. A function added here also needs a bind_symbol line in open_curl; without it
  // the pointer stays null and the first call through it crashes.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_timeout) multi_timeout = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_getdate) getdate = nullptr;
};

// F is deduced from the slot, so the cast fits the field by construction, but nothing ties the
// name to the slot: the two must be matched by hand in open_curl. A missing symbol throws here, at
// load time, rather than failing at some later call.
template <typename F>
void bind_symbol(void* library, const char* name, F& slot) {
  void* found = ::dlsym(library, name);
  if (found == nullptr) throw std::runtime_error(fmt::format("libcurl ({}) has no {}", ZN_CURL_SONAME, name));
  slot = reinterpret_cast<F>(found);
}

CurlLib open_curl() {
  // The library stays loaded for the process's life: handles and callbacks
  // may be in use on any thread until exit.
  void* library = ::dlopen(ZN_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror reports the latest loader failure and may return null, in which case the library
    // name stands in for the reason.
    const char* why = ::dlerror();
    throw std::runtime_error(fmt::format("libcurl could not be loaded: {}", why != nullptr ? why : ZN_CURL_SONAME));
  }
  CurlLib lib;
  bind_symbol(library, "curl_global_init", lib.global_init);
  bind_symbol(library, "curl_url", lib.url);
  bind_symbol(library, "curl_url_cleanup", lib.url_cleanup);
  bind_symbol(library, "curl_url_get", lib.url_get);
  bind_symbol(library, "curl_url_set", lib.url_set);
  bind_symbol(library, "curl_free", lib.free);
  bind_symbol(library, "curl_easy_init", lib.easy_init);
  bind_symbol(library, "curl_easy_cleanup", lib.easy_cleanup);
  bind_symbol(library, "curl_easy_setopt", lib.easy_setopt);
  bind_symbol(library, "curl_easy_getinfo", lib.easy_getinfo);
  bind_symbol(library, "curl_easy_strerror", lib.easy_strerror);
  bind_symbol(library, "curl_multi_init", lib.multi_init);
  bind_symbol(library, "curl_multi_cleanup", lib.multi_cleanup);
  bind_symbol(library, "curl_multi_add_handle", lib.multi_add_handle);
  bind_symbol(library, "curl_multi_remove_handle", lib.multi_remove_handle);
  bind_symbol(library, "curl_multi_perform", lib.multi_perform);
  bind_symbol(library, "curl_multi_info_read", lib.multi_info_read);
  bind_symbol(library, "curl_multi_timeout", lib.multi_timeout);
  bind_symbol(library, "curl_multi_poll", lib.multi_poll);
  bind_symbol(library, "curl_multi_wakeup", lib.multi_wakeup);
  bind_symbol(library, "curl_multi_strerror", lib.multi_strerror);
  bind_symbol(library, "curl_slist_append", lib.slist_append);
  bind_symbol(library, "curl_slist_free_all", lib.slist_free_all);
  bind_symbol(library, "curl_getdate", lib.getdate);
  // Must come after every symbol is bound and before any handle is made. Since curl() returns the
  // table only when this has succeeded, no caller sees a half-filled or uninitialised one.
  if (lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl could not be initialised");
  return lib;
}

// Loaded and initialised once, by whichever thread asks first; a failure is
// thrown to that caller and tried again by the next.
const CurlLib& curl() {
  static const CurlLib lib = open_curl();
  return lib;
}

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a holds. The casts to unsigned char keep bytes above 127 from reaching tolower as negative
// values, which is undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The g format drops trailing zeros: 30.0 shows as "30" and 0.5 as "0.5".
std::string seconds_text(double s) { return fmt::format("{:g}", s); }

// ---- URLs ----------------------------------------------------------------------

struct UrlHandle {
  // May be null when memory runs out, so users test u before the first url_set. Cleaning up a null
  // handle does nothing.
  CURLU* u = curl().url();
  ~UrlHandle() { curl().url_cleanup(u); }
  // Declaring the deleted copy constructor suppresses the implicit default one, so it has to be
  // asked for.
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  // Returns a copy of one part and frees libcurl's string. A part the URL does not have makes
  // url_get fail and comes back as nullopt, the same as any other error.
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl().url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string text(out);
    curl().free(out);
    return text;
  }
};

// Result of check_target. Transfer keeps a reference to it: plain switches on the loopback-only
// connection rules, and shown is the form of the URL that goes into messages.
struct Target {
  bool plain = false;  // http://
  std::string shown;   // redacted form, for error texts
};

// Checks scheme and host before anything is sent.
Target check_target(const std::string& url) {
  UrlHandle h;
  if (h.u == nullptr) throw std::bad_alloc();
  // The explicit length of 4 keeps the NUL in the search set. NUL has to be caught here because
  // c_str() would end the URL at it, and libcurl would then check a shorter text than the caller
  // passed. With flags 0, libcurl also turns down a URL without a scheme.
  if (url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos ||
      curl().url_set(h.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw std::invalid_argument("malformed URL: " + redact_url(url));
  }
  Target t;
  t.shown = redact_url(url);
  std::string scheme = h.get(CURLUPART_SCHEME).value_or("");
  if (scheme != "http" && scheme != "https") {
    throw HttpError(ErrorKind::Refused, fmt::format("refused {}: only http and https are supported", t.shown));
  }
  t.plain = scheme == "http";
  // Judges only the host as written. A name such as localhost could still resolve to another
  // machine, so on_open_socket tests the real address again at connect time.
  if (t.plain && !is_loopback_host(h.get(CURLUPART_HOST).value_or(""))) {
    throw HttpError(ErrorKind::Refused,
                    fmt::format("refused {}: plain http is allowed only to a loopback address; use https", t.shown));
  }
  return t;
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

void check_header(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
    throw std::invalid_argument(fmt::format("invalid HTTP header name {}", kit::json_dumps(kit::Json(name))));
  }
  // The value is never echoed: it may be a key.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw std::invalid_argument(fmt::format("HTTP header {} holds a line break or NUL", name));
  }
}

bool loopback_address(const struct sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// ---- one transfer ----------------------------------------------------------------

// Seconds as whole milliseconds for libcurl and the clock: at least 1, and
// capped (about 24 days) so that no conversion overflows.
long clamp_ms(double seconds) { return static_cast<long>(std::clamp(std::ceil(seconds * 1000.0), 1.0, 2147483647.0)); }

// These deleters go through curl() because the cleanup functions are not linked in. unique_ptr
// skips them for a null pointer, so a failed init is not cleaned up.
struct EasyFree {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

// One request, run once: run moves response_ out at its end. A multi handle drives the single easy
// handle because its poll can be woken from another thread, which is how CancelToken interrupts a
// wait. The object cannot be copied or moved, since libcurl holds its address as callback data.
class Transfer {
 public:
  Transfer(const Request& request, const Target& target)
      : request_(request), target_(target), easy_(curl().easy_init()), multi_(curl().multi_init()) {
    if (!easy_ || !multi_) throw std::bad_alloc();
  }
  // Detaching takes the token's mutex, so a cancel running on another thread finishes its wake-up
  // before multi_ is freed. The two flags let this work after a failure at any stage of run, even
  // before the handles were joined.
  ~Transfer() {
    // Out of the token and the multi handle before the handles go.
    if (attached_) request_.cancel->detach_for_transfer(multi_.get());
    if (added_) curl().multi_remove_handle(multi_.get(), easy_.get());
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Response run();

 private:
  void configure();
  // Attaches the status code libcurl has seen so far, which is 0 when no reply had begun, so a
  // caller can tell a failure before the reply from one during it.
  [[noreturn]] void fail(ErrorKind kind, const std::string& message) {
    HttpError error(kind, message);
    long status = 0;
    curl().easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    error.set_status_seen(static_cast<int>(status));
    throw error;
  }
  [[noreturn]] void raise_curl_failure(CURLcode code);

  // libcurl calls these as plain C functions, so they are static and get the Transfer back through
  // self, the pointer set in configure. The data they receive is not NUL-terminated; its length is
  // size times count.
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_write(char* data, size_t size, size_t count, void* self);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, struct curl_sockaddr* address);

  // A failed append returns null and leaves the old list intact, still owned by header_list_. On
  // success the old head must be released before the reset, or the reset would free the very list
  // that next points to.
  void append_header(const std::string& line) {
    curl_slist* next = curl().slist_append(header_list_.get(), line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    (void)header_list_.release();  // now part of `next`
    header_list_.reset(next);
  }
  size_t header_line(std::string_view line);
  size_t body_piece(std::string_view piece);

  // References, not copies: the request and target must outlive the transfer. libcurl also reads
  // the body straight from the request.
  const Request& request_;
  const Target& target_;
  // Members are destroyed in reverse order, so the header list and multi handle go before the easy
  // handle. The destructor has already taken the easy handle out of the multi by then.
  std::unique_ptr<CURL, EasyFree> easy_;
  std::unique_ptr<CURLM, MultiFree> multi_;
  std::unique_ptr<curl_slist, ListFree> header_list_;
  bool added_ = false;
  bool attached_ = false;
  // libcurl keeps this address and writes its message here. An empty first byte means it gave
  // none, and raise_curl_failure then uses the generic text for the code.
  char error_buffer_[CURL_ERROR_SIZE] = {};

  Response response_;
  // Counts all header lines of the transfer, including those of interim replies whose headers are
  // later dropped.
  size_t header_bytes_ = 0;
  size_t body_bytes_ = 0;
  // This flag, refused_address_ and callback_error_ record why a callback stopped the transfer.
  // libcurl itself reports only a general write or connect error, so run and raise_curl_failure
  // consult them to give the real cause.
  bool too_large_ = false;
  bool refused_address_ = false;
  bool stream_decided_ = false;  // stream_when was asked (first 2xx body piece)
  bool streaming_ = false;       // its answer
  std::exception_ptr callback_error_;
};

void Transfer::configure() {
  // easy_setopt is variadic, so the value's type must be exactly what the option reads: hence 0L
  // and 1L rather than plain ints, and the casts to void* and curl_off_t. libcurl copies string
  // values, so temporaries are fine, with CURLOPT_POSTFIELDS as the exception.
  auto set = [&](CURLoption option, auto value) {
    if (curl().easy_setopt(easy_.get(), option, value) != CURLE_OK) {
      throw std::runtime_error(fmt::format("libcurl refused option {}", static_cast<int>(option)));
    }
  };
  set(CURLOPT_URL, request_.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Replaces the set of trusted certificates but leaves peer and host verification switched on.
  if (!request_.ca_file_for_testing.empty()) set(CURLOPT_CAINFO, request_.ca_file_for_testing.c_str());
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_USERAGENT, (std::string("zelto-norvak/") + kVersion).c_str());
  // Every request on a fresh connection, closed afterwards.
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(request_.timeout_s));
  // Zero or a negative value means no overall limit. run enforces the same limit with its own
  // clock, so either side may report the time-out first.
  if (request_.total_timeout_s > 0) set(CURLOPT_TIMEOUT_MS, clamp_ms(request_.total_timeout_s));
  if (target_.plain) {
    // Plain http stays on this machine: no proxy, and only a loopback address
    // may be connected to, whatever the name resolves to.
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  }
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));

  const std::string& method = request_.method;
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) {
    throw std::invalid_argument("invalid HTTP method");
  }
  // A GET without a body takes the plain path. Anything else is built from two choices: PUT with a
  // body sets the custom method and the post fields, DELETE without one sets only the method, and
  // POST needs no custom method.
  if (method == "GET" && request_.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    // POST sets the fields even for an empty body, so that libcurl sends a length of 0 and does
    // not ask a read callback for data. The bytes are not copied, so request_.body must stay
    // unchanged until the transfer ends.
    if (method == "POST" || !request_.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
      set(CURLOPT_POSTFIELDS, request_.body.data());
    }
  }

  bool has_content_type = false;
  for (const auto& [name, value] : request_.headers) {
    check_header(name, value);
    if (iequals(name, "Content-Type")) has_content_type = true;
    // libcurl reads "Name:" as an order to drop that header and "Name;" as a header with an empty
    // value. So X-Tag with an empty value is passed as "X-Tag;" and still gets sent.
    append_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip, and no form content type the caller
  // did not ask for.
  for (const char* extra : {"Expect:", "Content-Type:"}) {
    // A bare "Content-Type:" removes the form type libcurl adds to posts; it is left out when the
    // caller set a type of their own.
    if (std::string_view(extra) == "Content-Type:" && has_content_type) continue;
    append_header(extra);
  }
  set(CURLOPT_HTTPHEADER, header_list_.get());
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  return static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
}

// Receives one header line at a time, status lines and the closing blank line included. Returning
// anything but the line's size makes libcurl abort the transfer.
size_t Transfer::header_line(std::string_view line) {
  // Zero bytes counted means this is the first line of the transfer, so the observer is called
  // once, even if interim replies come before the final one.
  if (header_bytes_ == 0 && request_.on_reply_start) {
    try {
      request_.on_reply_start();
    } catch (...) {
      // Only an observer: the transfer goes on.
    }
  }
  header_bytes_ += line.size();
  // The total is not reset by a new status line, so the limit covers all header blocks of the
  // exchange together.
  if (header_bytes_ > MAX_HEADER_BYTES) {
    too_large_ = true;
    return 0;
  }
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after 1xx or a proxy's CONNECT reply): the final
    // reply's headers start again.
    response_.headers.clear();
    return line.size();
  }
  size_t colon = line.find(':');
  // The blank line that ends a header block has no colon; it is counted as consumed but not
  // stored.
  if (colon == std::string_view::npos || colon == 0) return line.size();
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
      s.remove_suffix(1);
    }
    return s;
  };
  // Split at the first colon only, so a value may hold more of them: "X-A: 1:2\r\n" is stored as
  // "X-A" and "1:2". Repeated headers are kept as separate entries in order of arrival.
  response_.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return line.size();
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* self) {
  return static_cast<Transfer*>(self)->body_piece(std::string_view(data, size * count));
}

// Decides for each piece whether it goes to on_body or into response_.body. Replies outside 2xx
// are always collected, so an error body can be read even when the caller asked for streaming.
size_t Transfer::body_piece(std::string_view piece) {
  body_bytes_ += piece.size();
  // Counts streamed bytes as well as collected ones, before the piece is passed on. With a limit
  // of 10, pieces of 6 and 6 make 12: the second is not delivered and run reports TooLarge.
  if (body_bytes_ > request_.max_body_bytes) {
    too_large_ = true;
    return 0;
  }
  long status = 0;
  curl().easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (request_.on_body && status >= 200 && status < 300) {
    // Exceptions must not cross libcurl's C frames: keep it, stop, rethrow.
    try {
      // Asked once, when status and headers are known but the body is still empty. Without a
      // stream_when the answer is to stream; if it says no, the whole body is collected as usual.
      if (!stream_decided_) {
        stream_decided_ = true;
        response_.status = static_cast<int>(status);
        streaming_ = !request_.stream_when || request_.stream_when(response_);
      }
      if (!streaming_) {
        response_.body.append(piece);
        return piece.size();
      }
      // A false return is the caller's normal way to stop early. Returning 0 makes libcurl end
      // with CURLE_WRITE_ERROR, which run accepts as success because stopped is set.
      if (!request_.on_body(piece)) {
        response_.stopped = true;
        return 0;
      }
    } catch (...) {
      callback_error_ = std::current_exception();
      return 0;
    }
    return piece.size();
  }
  response_.body.append(piece);
  return piece.size();
}

// Called with the resolved address before each connection of a plain http request. Refusing one
// address does not by itself end the transfer, as libcurl may try another, so the flag matters
// only if the connection fails in the end.
curl_socket_t Transfer::on_open_socket(void* self, curlsocktype, struct curl_sockaddr* address) {
  if (!loopback_address(&address->addr)) {
    static_cast<Transfer*>(self)->refused_address_ = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Maps a libcurl code to an ErrorKind. Each branch ends in fail, which does not return, so no case
// runs into the next.
void Transfer::raise_curl_failure(CURLcode code) {
  std::string detail = error_buffer_[0] != '\0' ? std::string(error_buffer_) : curl().easy_strerror(code);
  const std::string& url = target_.shown;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      fail(ErrorKind::Timeout, fmt::format("timed out: {} ({})", url, detail));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SEND_ERROR:
    case CURLE_PROXY:
    case CURLE_INTERFACE_FAILED:
      // A socket refused by on_open_socket shows up as an ordinary connect failure; the flag turns
      // it into Refused.
      if (refused_address_) {
        fail(ErrorKind::Refused,
             fmt::format("refused {}: plain http is allowed only to a loopback address; the host resolved elsewhere",
                         url));
      }
      fail(ErrorKind::Connect, fmt::format("could not deliver the request to {}: {}", url, detail));
    case CURLE_UNSUPPORTED_PROTOCOL:
      fail(ErrorKind::Refused, fmt::format("refused {}: {}", url, detail));
    default:
      fail(ErrorKind::Receive, fmt::format("reply from {} broken off: {}", url, detail));
  }
}

// Drives the transfer on the calling thread and returns the reply whatever its status. Each turn
// checks for cancellation, lets libcurl work, tests both time limits, then sleeps until something
// can happen.
Response Transfer::run() {
  configure();
  if (curl().multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK)
    throw std::runtime_error("libcurl multi handle failed");
  added_ = true;
  // From here on another thread's cancel can wake the poll. A cancel that came before the attach
  // is not lost, because the loop tests the flag before it waits.
  if (request_.cancel) {
    request_.cancel->attach_for_transfer(multi_.get());
    attached_ = true;
  }

  const auto timeout = std::chrono::milliseconds(clamp_ms(request_.timeout_s));
  const auto start = Clock::now();
  const bool has_deadline = request_.total_timeout_s > 0;
  const Clock::time_point deadline =
      has_deadline ? start + std::chrono::milliseconds(clamp_ms(request_.total_timeout_s)) : Clock::time_point::max();
  auto last_activity = start;
  // A real marker is never negative, so the first turn always counts as activity.
  curl_off_t last_marker = -1;

  CURLcode result = CURLE_OK;
  for (;;) {
    if (request_.cancel && request_.cancel->cancelled()) {
      fail(ErrorKind::Cancelled, fmt::format("request to {} cancelled", target_.shown));
    }
    int running = 0;
    if (CURLMcode mc = curl().multi_perform(multi_.get(), &running); mc != CURLM_OK) {
      throw std::runtime_error(fmt::format("libcurl: {}", curl().multi_strerror(mc)));
    }
    if (running == 0) {
      int left = 0;
      // Only one easy handle was added, so the finished message found here carries the result of
      // this request.
      while (CURLMsg* msg = curl().multi_info_read(multi_.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    // Idle: any byte moved, or a connection phase finished, counts as activity.
    curl_off_t up = 0, down = 0, connected = 0, tls = 0;
    curl().easy_getinfo(easy_.get(), CURLINFO_SIZE_UPLOAD_T, &up);
    curl().easy_getinfo(easy_.get(), CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl().easy_getinfo(easy_.get(), CURLINFO_CONNECT_TIME_T, &connected);
    curl().easy_getinfo(easy_.get(), CURLINFO_APPCONNECT_TIME_T, &tls);
    // The sum grows whenever body or header bytes move, and by 1 each when the connection and the
    // TLS handshake complete. Only a change matters, not the value, so unlike units can be added.
    curl_off_t marker = up + down + static_cast<curl_off_t>(header_bytes_) + (connected > 0) + (tls > 0);
    auto now = Clock::now();
    if (marker != last_marker) {
      last_marker = marker;
      last_activity = now;
    }
    // This limit restarts with every sign of activity, so a slow but steady reply can run far
    // longer than timeout_s; only the deadline below bounds the whole.
    if (now - last_activity >= timeout) {
      fail(ErrorKind::Timeout,
           fmt::format("timed out: no data from {} for {} s", target_.shown, seconds_text(request_.timeout_s)));
    }
    if (has_deadline && now >= deadline) {
      fail(ErrorKind::Timeout, fmt::format("timed out: {} did not finish within {} s", target_.shown,
                                           seconds_text(request_.total_timeout_s)));
    }
    auto wait = last_activity + timeout - now;
    if (has_deadline) wait = std::min(wait, deadline - now);
    // The cast cuts off fractions, so 1 is added to avoid waking just short of the limit and
    // spinning: 100.4 ms left gives 101.
    long wait_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1;
    long curl_ms = -1;
    curl().multi_timeout(multi_.get(), &curl_ms);
    if (curl_ms >= 0) wait_ms = std::min(wait_ms, curl_ms);
    // libcurl's own timer may shorten the wait, with -1 meaning it has none. The upper bound makes
    // the loop look at flag and clocks at least about once a second.
    wait_ms = std::clamp(wait_ms, 0L, 1000L);
    if (CURLMcode mc = curl().multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr); mc != CURLM_OK) {
      throw std::runtime_error(fmt::format("libcurl: {}", curl().multi_strerror(mc)));
    }
  }

  // The recorded causes come before libcurl's result, because an exception or an oversized reply
  // would otherwise appear as a mere write error. The caller gets the exception its own callback
  // threw.
  if (callback_error_) std::rethrow_exception(callback_error_);
  if (too_large_) {
    fail(ErrorKind::TooLarge,
         header_bytes_ > MAX_HEADER_BYTES
             ? fmt::format("reply headers from {} exceed {} bytes", target_.shown, MAX_HEADER_BYTES)
             : fmt::format("reply from {} exceeds {} bytes", target_.shown, request_.max_body_bytes));
  }
  // A write error is forgiven only when on_body asked to stop; what arrived until then is returned
  // as a normal response.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && response_.stopped)) raise_curl_failure(result);
  long status = 0;
  curl().easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  response_.status = static_cast<int>(status);
  return std::move(response_);
}

}  // namespace

// ---- CancelToken -----------------------------------------------------------------

void CancelToken::cancel() {
  // The lock is held during the wake-ups so that no transfer can detach and free its multi handle
  // meanwhile. Setting the flag under it also keeps sleep_for from missing the notification
  // between its test and its wait. With no transfer attached, libcurl is not touched.
  std::lock_guard lock(mutex_);
  cancelled_.store(true);
  for (void* multi : multis_) curl().multi_wakeup(static_cast<CURLM*>(multi));
  cv_.notify_all();
}

// Returns true if the time passed without a cancel, false if the token is cancelled, even from
// before the call. The predicate makes stray wake-ups go back to waiting. Zero or negative seconds
// only report the state.
bool CancelToken::sleep_for(double seconds) {
  std::unique_lock lock(mutex_);
  if (seconds > 0) {
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return cancelled_.load(); });
  }
  return !cancelled_.load();
}

// Stores the bare pointer without owning it, so each attach needs a detach before the multi handle
// is freed; Transfer's destructor does this.
void CancelToken::attach_for_transfer(void* multi) {
  std::lock_guard lock(mutex_);
  multis_.push_back(multi);
}

void CancelToken::detach_for_transfer(void* multi) {
  std::lock_guard lock(mutex_);
  multis_.erase(std::remove(multis_.begin(), multis_.end(), multi), multis_.end());
}

// ---- requests -----------------------------------------------------------------------

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  // The first match wins when a header is repeated. The view points into the given headers and
  // must not outlive them.
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string Response::media_type() const {
  auto value = header("Content-Type");
  if (!value) return "";
  std::string_view v = *value;
  // Drops the parameters: "Text/HTML; charset=utf-8" becomes "text/html". Without a semicolon find
  // returns npos and the whole value is kept.
  v = v.substr(0, v.find(';'));
  return kit::ascii_lower(kit::strip(v));
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Status:
      return "status";
    case ErrorKind::Redirect:
      return "redirect";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Connect:
      return "connect";
    case ErrorKind::Receive:
      return "receive";
    case ErrorKind::TooLarge:
      return "too large";
    case ErrorKind::Decode:
      return "decode";
    case ErrorKind::Refused:
      return "refused";
    case ErrorKind::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

// Looks only at the error itself, not at errors nested in it, unlike is_timeout.
bool is_cancelled(const std::exception& error) {
  const auto* failure = dynamic_cast<const HttpError*>(&error);
  return failure != nullptr && failure->kind() == ErrorKind::Cancelled;
}

// An HttpError is judged by its own kind alone. Any other exception is opened up and its nested
// one tested in turn, so a time-out wrapped several times is still found. With nothing nested,
// rethrow_if_nested returns and the answer is false.
bool is_timeout(const std::exception& error) {
  const auto* failure = dynamic_cast<const HttpError*>(&error);
  if (failure != nullptr) return failure->kind() == ErrorKind::Timeout;
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) {
    return is_timeout(inner);
  } catch (...) {
  }
  return false;
}

// Checks loop, URL, time-out and token in that order, all before a connection is opened. The
// status is not judged here; callers use raise_for_status for that.
Response send(const Request& request) {
  if (rt::Loop::current() != nullptr) {
    throw std::logic_error("http::send blocks; on the event-loop thread use http::send_async");
  }
  Target target = check_target(request.url);
  // Written as a negated comparison so that NaN is turned down along with zero and negative
  // values.
  if (!(request.timeout_s > 0)) throw std::invalid_argument("HTTP request time-out must be positive");
  if (request.cancel && request.cancel->cancelled()) {
    throw HttpError(ErrorKind::Cancelled, fmt::format("request to {} cancelled", target.shown));
  }
  Transfer transfer(request, target);
  return transfer.run();
}

// Applies the same checks as send and throws the same errors, without any network traffic, so a
// URL can be tested ahead of its use.
void check_url(const std::string& url) {
  check_target(url);
}

// Takes the request by value because the coroutine may outlive the caller's arguments.
rt::Awaitable<Response> send_async(Request request) {
  // The cancellation handler needs a token to act on, so one is made if the caller gave none. A
  // token the caller did give is itself cancelled when the task is, along with anything else
  // sharing it.
  if (!request.cancel) request.cancel = std::make_shared<CancelToken>();
  std::shared_ptr<CancelToken> token = request.cancel;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // A cancellation that arrived earlier would not trigger a handler assigned now, so it is tested
  // first.
  if (state.cancelled() != asio::cancellation_type::none) throw rt::Cancelled();
  asio::cancellation_slot slot = state.slot();
  // The blocking work does not watch the task's cancellation itself; this
  // handler passes it on to the transfer. Asio clears the slot when the
  // awaited work completes.
  if (slot.is_connected()) slot.assign([token](asio::cancellation_type) { token->cancel(); });
  // The request moves into the work, which keeps its body in place while libcurl reads it on the
  // other thread. The handler has its own copy of the token for this reason.
  auto work = [request = std::move(request)]() { return send(request); };
  co_return co_await rt::run_blocking(std::move(work));
}

void raise_for_status(const Response& response) {
  if (response.status >= 200 && response.status < 300) return;
  // configure turns off following, so redirects end up here as errors. The target is shown in
  // redacted form; a relative Location has no scheme and appears as "<invalid URL>".
  if (response.status >= 300 && response.status < 400) {
    std::string where = std::string(response.header("Location").value_or(""));
    throw HttpError(ErrorKind::Redirect,
                    fmt::format("HTTP {}: redirect to {} not followed", response.status,
                                where.empty() ? std::string("an unnamed location") : redact_url(where)),
                    response);
  }
  // The error carries the response, which is where retry_delay finds Retry-After.
  throw HttpError(ErrorKind::Status, fmt::format("HTTP {}", response.status), response);
}

kit::Json json_body(const Response& response) {
  if (!kit::is_valid_utf8(response.body)) throw HttpError(ErrorKind::Decode, "reply body is not valid UTF-8");
  try {
    return kit::json_loads(response.body);
  } catch (const kit::JsonError& e) {
    throw HttpError(ErrorKind::Decode, std::string("reply body is not valid JSON: ") + e.what());
  }
}

// Parses the URL and clears user, password, options, query and fragment, leaving scheme, host,
// port and path. Whatever cannot be parsed yields a fixed text instead of the input, so no part of
// it can slip into a message.
std::string redact_url(std::string_view url) {
  UrlHandle h;
  std::string text(url);
  if (h.u == nullptr || text.find('\0') != std::string::npos ||
      curl().url_set(h.u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return "<invalid URL>";
  }
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    curl().url_set(h.u, part, nullptr, 0);
  }
  return h.get(CURLUPART_URL).value_or("<invalid URL>");
}

// Works on the text without needing a URL that libcurl can parse. Query and fragment are cut
// first, so the offsets found afterwards refer to the shortened text.
std::string redact_url_text(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  // The whole user info goes, not only a password: a key often travels as
  // the user name. Erased from the last, so the earlier offsets hold.
  const std::vector<UrlUserInfo> infos = find_url_user_info(out);
  // The end offset is inclusive: start 8 and end 17 erase 10 characters. Going backwards relies on
  // the list being in ascending order.
  for (auto it = infos.rbegin(); it != infos.rend(); ++it) out.erase(it->start, it->end + 1 - it->start);
  return out;
}

// Accepts localhost, any IPv4 address in the 127 block and ::1. Other names are not resolved and
// count as not loopback.
bool is_loopback_host(std::string_view host) {
  // libcurl returns an IPv6 host in brackets, which inet_pton does not accept. The final dot of a
  // fully qualified name is removed below, so "LOCALHOST." matches too.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h = kit::ascii_lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  struct in_addr v4 {};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  struct in6_addr v6 {};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// ---- retries ---------------------------------------------------------------------------

std::optional<double> retry_after_s(const Response& response, double now_unix) {
  // Retry-After is either a count of seconds or an HTTP date; both come back as seconds from
  // now_unix. A missing, empty or unreadable value gives nullopt, so the caller can tell it from a
  // wait of 0.
  auto value = response.header("Retry-After");
  if (!value) return std::nullopt;
  std::string text = kit::strip(*value);
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Up to nine digits are converted; longer numbers become 1e9, so stod cannot go out of range.
    if (text.size() > 9) return 1e9;
    return std::stod(text);
  }
  time_t when = curl().getdate(text.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  // A date at 1000 with now at 940 gives 60; one already past gives 0, not a negative wait.
  return std::max(0.0, static_cast<double>(when) - now_unix);
}

bool is_retryable_status(int status) {
  switch (status) {
    case 408:
    case 409:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

// The exponent n starts at 0, which gives backoff_s itself. With backoff 2, factor 3 and n = 2 the
// delay is 18; a Retry-After of 60 capped at 30 raises it to 30, while one of 5 leaves 18. The
// server can lengthen the wait but not shorten it, and the cap does not limit the back-off itself.
double retry_delay(const RetryPolicy& policy, int n, const std::exception& failure) {
  double delay = policy.backoff_s * std::pow(policy.factor, n);
  if (policy.honour_retry_after) {
    if (const auto* http_failure = dynamic_cast<const HttpError*>(&failure);
        http_failure != nullptr && http_failure->response() != nullptr) {
      double now = policy.now ? policy.now() : kit::unix_now();
      if (auto asked = retry_after_s(*http_failure->response(), now)) {
        delay = std::max(delay, std::min(*asked, policy.max_retry_after_s));
      }
    }
  }
  return delay;
}

// The steady clock has no fixed starting point, so only differences between two readings mean
// anything; in return, changes to the system time do not disturb them.
double retry_clock(const RetryPolicy& policy) {
  if (policy.monotonic) return policy.monotonic();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A sleep function in the policy takes precedence, then the token's interruptible wait, then a
// plain sleep that nothing can cut short.
void retry_sleep(const RetryPolicy& policy, double seconds) {
  if (policy.sleep) {
    policy.sleep(seconds);
  } else if (policy.cancel) {
    policy.cancel->sleep_for(seconds);
  } else if (seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  // Tested after every kind of wait, which is why the result of sleep_for can be ignored. It also
  // catches a token cancelled before the wait began.
  if (policy.cancel && policy.cancel->cancelled()) throw HttpError(ErrorKind::Cancelled, "retry cancelled");
}

// ---- streamed bodies ---------------------------------------------------------------------

void LineSplitter::append(std::string_view bytes) {
  // Tested before the bytes are added, so append leaves at most max_line_bytes_ held: with a limit
  // of 100, 60 held and 50 arriving make 110 and throw. The held bytes are dropped first, so
  // nothing of the broken line remains.
  if (pending_.size() + bytes.size() > max_line_bytes_) {
    pending_.clear();
    throw HttpError(ErrorKind::TooLarge, fmt::format("a line of the reply exceeds {} bytes", max_line_bytes_));
  }
  pending_.append(bytes);
}

// Returns the payload of a data line: "data: [DONE]" gives "[DONE]". Event names, comments and
// blank lines give nullopt, whereas a data line with nothing after the colon still gives a value.
// The 5 is the length of "data:".
std::optional<std::string> sse_data(std::string_view line) {
  if (!kit::is_valid_utf8(line)) throw HttpError(ErrorKind::Decode, "event-stream line is not valid UTF-8");
  std::string text = kit::strip(line);
  if (!kit::starts_with(text, "data:")) return std::nullopt;
  return kit::strip(std::string_view(text).substr(5));
}

}  // namespace zn::http
