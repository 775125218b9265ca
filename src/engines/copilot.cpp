// The Copilot adapter: credential sources and the login file, the token
// exchange and its cache, request headers, the model list, and the device-flow
// sign-in.
#include "engines/copilot.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "exceptions/exceptions.hpp"
#include "kit/datetime.hpp"
#include "kit/digest.hpp"
#include "kit/files.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"

namespace zn {

namespace fs = std::filesystem;

namespace copilot {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A token as text: a JSON string as itself, any other counting value in its
// JSON form.
std::string token_text(const kit::Json& value) {
  return value.is_string() ? value.get<std::string>() : kit::json_dumps_compact(value, true);
}

// The description of a failed request, without a URL query or any header.
std::string describe(const std::exception& e) { return e.what(); }

}  // namespace

std::optional<fs::path> _config_home() {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules: ignored, so the
  // login file never lands below whatever directory the process runs in.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
  if (auto home = env("HOME"); home && fs::path(*home).is_absolute()) return fs::path(*home) / ".config";
  return std::nullopt;
}

std::optional<fs::path> _cached_login_path() {
  auto home = _config_home();
  if (!home) return std::nullopt;
  return *home / "zelto-norvak" / "copilot-auth.json";
}

std::vector<fs::path> _editor_token_paths() {
  auto home = _config_home();
  if (!home) return {};
  return {*home / "github-copilot" / "apps.json", *home / "github-copilot" / "hosts.json"};
}

std::optional<kit::Json> _read_json(const fs::path& path) {
  try {
    std::optional<std::string> bytes = kit::read_untrusted_text(path, _TOKEN_FILE_CAP);
    if (!bytes || !kit::is_valid_utf8(*bytes)) return std::nullopt;
    return kit::json_loads(*bytes);
  } catch (const std::exception&) {
    // A link, a directory, no permission, too large, not JSON: no token here.
    return std::nullopt;
  }
}

std::optional<std::string> _extract_oauth_token(const std::optional<kit::Json>& data) {
  if (!data || !data->is_object()) return std::nullopt;
  for (const auto& [key, value] : data->items()) {
    // The GitHub host alone, or followed by ":" and an app's client id; a
    // host that merely begins with the same letters is another host.
    const bool ours = key == GITHUB_HOST || (key.size() > GITHUB_HOST.size() && key.starts_with(GITHUB_HOST) &&
                                             key[GITHUB_HOST.size()] == ':');
    if (!ours || !value.is_object()) continue;
    auto token = value.find("oauth_token");
    if (token == value.end() || !kit::truthy(*token)) continue;
    return token_text(*token);
  }
  return std::nullopt;
}

http::Headers _github_exchange_headers(const std::string& github_token) {
  return {{"content-type", "application/json"},
          {"accept", "application/json"},
          {"authorization", "token " + github_token},
          {"editor-version", std::string(_EDITOR_VERSION)},
          {"editor-plugin-version", std::string(_EDITOR_PLUGIN_VERSION)},
          {"user-agent", std::string(_USER_AGENT)},
          {"x-github-api-version", std::string(_API_VERSION)}};
}

std::string _fingerprint(const std::string& token) { return "sha256:" + kit::sha256_hex(token).substr(0, 8); }

}  // namespace copilot

using namespace copilot;

CopilotAuth::CopilotAuth(std::optional<std::string> github_token, CopilotOptions options)
    : options_(std::move(options)) {
  if (github_token && !github_token->empty()) explicit_token_ = std::move(github_token);
}

double CopilotAuth::now() const { return options_.now ? options_.now() : kit::unix_now(); }

http::Request CopilotAuth::request(std::string method, std::string url) const {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout_s = _HTTP_TIMEOUT_S;
  r.total_timeout_s = _HTTP_TIMEOUT_S * 4;
  r.max_body_bytes = size_t{8} << 20;
  r.cancel = options_.cancel;
  r.ca_file_for_testing = options_.ca_file_for_testing;
  return r;
}

// ---- the GitHub credential ----------------------------------------------------------------

std::optional<std::string> CopilotAuth::explicit_token() const {
  std::lock_guard guard(explicit_lock_);
  return explicit_token_;
}

std::optional<std::string> CopilotAuth::resolve_github_token() const {
  if (auto token = explicit_token()) return token;
  if (auto token = env(std::string(GITHUB_TOKEN_ENV).c_str())) return token;
  if (auto login = _cached_login_path()) {
    if (auto token = _extract_oauth_token(_read_json(*login))) return token;
  }
  for (const fs::path& path : _editor_token_paths()) {
    if (auto token = _extract_oauth_token(_read_json(path))) return token;
  }
  return std::nullopt;
}

bool CopilotAuth::is_available() { return resolve_github_token().has_value(); }

std::string CopilotAuth::auth_source() const {
  if (explicit_token()) return "explicit";
  if (env(std::string(GITHUB_TOKEN_ENV).c_str())) return "env:" + std::string(GITHUB_TOKEN_ENV);
  if (auto login = _cached_login_path()) {
    if (_extract_oauth_token(_read_json(*login))) return "login:" + login->generic_string();
  }
  for (const fs::path& path : _editor_token_paths()) {
    if (_extract_oauth_token(_read_json(path))) return "editor:" + path.generic_string();
  }
  return "none";
}

void CopilotAuth::_save_login(const std::string& github_token) {
  auto path = _cached_login_path();
  if (!path) throw OsError(ENOENT, "configuration home (neither XDG_CONFIG_HOME nor HOME is an absolute path)");
  kit::make_dirs(path->parent_path(), 0700);
  kit::Json data = kit::Json::object();
  data[std::string(GITHUB_HOST)] = {{"oauth_token", github_token}};
  // Written whole with mode 0600 from the first byte: a reader never sees the
  // token in a file that others can read, nor half a file; a link planted at
  // the path is replaced, not followed.
  kit::atomic_write(*path, kit::json_dumps(data, kit::JsonStyle{.item_separator = ", ", .key_separator = ": "}),
                    {.mode = 0600, .fsync_dir = true});
}

// ---- the Copilot token ----------------------------------------------------------------------

std::string CopilotAuth::get_copilot_token() {
  std::lock_guard guard(lock_);
  const double start = now();
  if (copilot_token_ && !copilot_token_->empty() && start < expires_at_ - _REFRESH_MARGIN_S) return *copilot_token_;
  std::optional<std::string> github = resolve_github_token();
  if (!github || github->empty()) {
    throw CopilotError(fmt::format("No GitHub Copilot credential found. Run `zelto-norvak copilot login` or set {}.",
                                   GITHUB_TOKEN_ENV));
  }
  kit::Json reply = _exchange(*github);
  auto token = reply.find("token");
  if (token == reply.end() || !kit::truthy(*token)) throw CopilotError("Copilot token exchange returned no token.");
  std::string fresh = token_text(*token);
  double expires = start + 1500;
  auto at = reply.find("expires_at");
  if (at != reply.end() && kit::truthy(*at)) {
    std::optional<double> value = kit::json_to_float(*at);
    if (!value) throw CopilotError("Copilot token exchange returned an unreadable expiry: " + kit::repr(*at));
    expires = *value;
  }
  copilot_token_ = std::move(fresh);
  expires_at_ = expires;
  return *copilot_token_;
}

kit::Json CopilotAuth::_exchange(const std::string& github_token) const {
  http::Request r = request("GET", options_.github_api_base + "/copilot_internal/v2/token");
  r.headers = _github_exchange_headers(github_token);
  http::Response reply;
  try {
    reply = http::send(r);
  } catch (const http::HttpError& e) {
    std::throw_with_nested(CopilotError("Copilot token exchange failed: " + describe(e)));
  }
  if (!reply.ok()) {
    if (reply.status == 401 || reply.status == 403 || reply.status == 404) {
      throw CopilotRefusedError(
          "GitHub token has no Copilot access (expired, wrong token, or no Copilot subscription). Run `zelto-norvak "
          "copilot login`, or sign in to Copilot in your editor.",
          reply.status);
    }
    throw CopilotError(fmt::format("Copilot token exchange failed: HTTP {}", reply.status));
  }
  kit::Json body;
  try {
    body = http::json_body(reply);
  } catch (const http::HttpError& e) {
    std::throw_with_nested(CopilotError("Copilot token exchange failed: " + describe(e)));
  }
  if (!body.is_object()) {
    throw CopilotError("Copilot token exchange failed: the reply is a " + kit::type_name(body) + ", not an object");
  }
  return body;
}

http::Headers CopilotAuth::chat_headers() {
  const std::string token = get_copilot_token();
  return {{"Authorization", "Bearer " + token},
          {"content-type", "application/json"},
          {"copilot-integration-id", "vscode-chat"},
          {"editor-version", std::string(_EDITOR_VERSION)},
          {"editor-plugin-version", std::string(_EDITOR_PLUGIN_VERSION)},
          {"user-agent", std::string(_USER_AGENT)},
          {"openai-intent", "conversation-panel"},
          {"x-github-api-version", std::string(_API_VERSION)},
          {"x-request-id", kit::uuid4()}};
}

std::vector<kit::Json> CopilotAuth::list_models() {
  http::Request r = request("GET", options_.copilot_base + "/models");
  r.headers = chat_headers();
  kit::Json body;
  try {
    http::Response reply = http::send(r);
    http::raise_for_status(reply);
    body = http::json_body(reply);
  } catch (const http::HttpError& e) {
    std::throw_with_nested(CopilotError("Failed to list Copilot models: " + describe(e)));
  }
  std::vector<kit::Json> out;
  if (!body.is_object()) return out;
  auto data = body.find("data");
  if (data == body.end() || !data->is_array()) return out;
  for (const kit::Json& entry : *data) {
    if (entry.is_object()) out.push_back(entry);
  }
  return out;
}

// ---- sign-in ----------------------------------------------------------------------------------

kit::Json CopilotAuth::_post_github(const std::string& url, const kit::Json& body) const {
  http::Request r = request("POST", url);
  r.headers = {{"content-type", "application/json"}, {"accept", "application/json"}};
  r.body = kit::json_dumps(body, kit::JsonStyle{.ensure_ascii = false});
  http::Response reply;
  try {
    reply = http::send(r);
  } catch (const http::HttpError& e) {
    std::throw_with_nested(CopilotError("GitHub request failed: " + describe(e)));
  }
  kit::Json parsed;
  try {
    parsed = http::json_body(reply);
  } catch (const http::HttpError& e) {
    if (!reply.ok()) std::throw_with_nested(CopilotError(fmt::format("GitHub request failed: HTTP {}", reply.status)));
    std::throw_with_nested(CopilotError("GitHub request failed: " + describe(e)));
  }
  if (!parsed.is_object()) {
    if (!reply.ok()) throw CopilotError(fmt::format("GitHub request failed: HTTP {}", reply.status));
    throw CopilotError("GitHub request failed: the reply is a " + kit::type_name(parsed) + ", not an object");
  }
  return parsed;
}

namespace {

// An integer member of a GitHub reply, or `fallback` when absent.
int64_t int_member(const kit::Json& reply, const char* name, int64_t fallback) {
  auto it = reply.find(name);
  if (it == reply.end()) return fallback;
  std::optional<int64_t> value = kit::json_to_int(*it);
  if (!value) throw CopilotError(fmt::format("GitHub sent an unreadable {}: {}", name, kit::repr(*it)));
  return *value;
}

std::string text_member(const kit::Json& reply, const char* name, std::string fallback) {
  auto it = reply.find(name);
  if (it == reply.end()) return fallback;
  return kit::text_form(*it);
}

}  // namespace

std::string CopilotAuth::device_login(const std::function<void(const std::string&)>& print_fn) {
  kit::Json code_request = kit::Json::object();
  code_request["client_id"] = GITHUB_CLIENT_ID;
  code_request["scope"] = GITHUB_APP_SCOPES;
  const kit::Json code = _post_github(options_.github_base + "/login/device/code", code_request);

  const std::string user_code = text_member(code, "user_code", "");
  const std::string page = text_member(code, "verification_uri", options_.github_base + "/login/device");
  const std::string device_code = text_member(code, "device_code", "");
  int64_t interval = int_member(code, "interval", 5);
  const int64_t expires_in = int_member(code, "expires_in", 900);
  const double deadline = now() + static_cast<double>(expires_in);

  print_fn("\nTo authorize GitHub Copilot:\n  1. Open " + page + "\n  2. Enter the code: " + user_code +
           "\n\nWaiting for authorization...");

  kit::Json poll = kit::Json::object();
  poll["client_id"] = GITHUB_CLIENT_ID;
  poll["device_code"] = device_code;
  poll["grant_type"] = "urn:ietf:params:oauth:grant-type:device_code";
  while (now() < deadline) {
    const double wait = static_cast<double>(interval) + 1.0;
    if (options_.sleep) {
      options_.sleep(wait);
    } else if (options_.cancel) {
      if (!options_.cancel->sleep_for(wait)) throw CopilotError("Device login cancelled.");
    } else {
      http::CancelToken never;
      never.sleep_for(wait);
    }
    const kit::Json reply = _post_github(options_.github_base + "/login/oauth/access_token", poll);
    auto access = reply.find("access_token");
    if (access != reply.end() && kit::truthy(*access)) {
      const std::string token = token_text(*access);
      _save_login(token);
      {
        // The Copilot token lock first, as get_copilot_token takes them.
        std::lock_guard guard(lock_);
        std::lock_guard explicit_guard(explicit_lock_);
        explicit_token_ = token;
        copilot_token_.reset();
      }
      return token;
    }
    auto error = reply.find("error");
    const std::string code_text = error != reply.end() && kit::truthy(*error) ? kit::text_form(*error) : "";
    if (code_text == "authorization_pending") continue;
    if (code_text == "slow_down") {
      interval += int_member(reply, "interval", 5);
      continue;
    }
    throw CopilotError("Device login failed: " + (code_text.empty() ? std::string("unknown error") : code_text));
  }
  throw CopilotError("Device login timed out before authorization; please retry.");
}

namespace {

bool _is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form: four numeric labels, the first 127.
  if (!host.starts_with("127.")) return false;
  int labels = 0;
  size_t start = 0;
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 3 ||
        !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(label)) > 255) {
      return false;
    }
    ++labels;
    start = end + 1;
  }
  return labels == 4;
}

// The checked value of one endpoint setting, or the default when unset/empty.
std::string _endpoint_setting(const char* name, std::string_view fallback) {
  auto value = copilot::env(name);
  if (!value) return std::string(fallback);
  std::string url = *value;
  auto bad = [&](const std::string& why) {
    return std::invalid_argument(std::string(name) + " must be " + why + ", got: " + url);
  };
  bool https = url.starts_with("https://");
  bool http = url.starts_with("http://");
  if (!https && !http) throw bad("an https:// URL");
  std::string_view rest = std::string_view(url).substr(https ? 8 : 7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) throw bad("a URL without user name or password");
  std::string_view host = authority;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) throw bad("a URL with a host");
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) throw bad("a URL with a host");
  if (url.find_first_of(" \t\r\n") != std::string::npos) throw bad("a URL without white space");
  if (http && !_is_loopback_host(host)) throw bad("an https:// URL (plain http only for a loopback host)");
  while (url.size() > (https ? 8u : 7u) + authority.size() && url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

CopilotOptions copilot_options_from_environment() {
  CopilotOptions options;
  options.copilot_base = _endpoint_setting("ZELTO_COPILOT_API_URL", COPILOT_BASE);
  options.github_api_base = _endpoint_setting("ZELTO_GITHUB_API_URL", GITHUB_API_BASE);
  options.github_base = _endpoint_setting("ZELTO_GITHUB_URL", GITHUB_BASE);
  return options;
}

std::shared_ptr<CopilotAdapter> make_copilot_adapter() {
  return make_copilot_adapter(copilot_options_from_environment());
}

std::shared_ptr<CopilotAdapter> make_copilot_adapter(CopilotOptions options) {
  return std::make_shared<CopilotAuth>(std::nullopt, std::move(options));
}

}  // namespace zn
