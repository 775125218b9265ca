// GitHub Copilot as a chat provider: the GitHub credential, the short-lived
// Copilot token, the headers of every Copilot request, the model list and the
// device-flow sign-in.
//
// The chat client of provider "copilot" owns one adapter, made by
// make_copilot_adapter() when the client is built; the `copilot` command makes
// one per run. The adapter resolves the user's GitHub OAuth token from four
// sources, first that holds one wins: a token given to the constructor (or
// won by a sign-in), the environment variable ZELTO_COPILOT_GITHUB_TOKEN, the
// program's own login file (<config home>/zelto-norvak/copilot-auth.json), and
// the read-only token files of an editor's Copilot integration
// (<config home>/github-copilot/apps.json, then hosts.json). It exchanges that
// token at the GitHub API for a Copilot token and keeps it in memory until 300
// seconds before it expires.
//
// Secrets: tokens appear in no log line, no error text and no display form
// (auth_source names the source only). The login file is written through the
// atomic write with mode 0600 from the start, in a directory created 0700;
// token files are read without following a final link, regular files only,
// size-capped. A token file member counts only for the GitHub host itself
// ("github.com" or "github.com:<client id>"), never for a host whose name
// merely begins with it. A relative XDG_CONFIG_HOME is ignored, as the XDG
// rules say. The three base URLs can be replaced (tests point them at a
// loopback stub); the HTTP layer refuses plain http off loopback.
//
// Threads: an adapter may be shared by the threads of its chat client; one
// lock serialises the test-exchange-store of the Copilot token (at most one
// exchange in flight). Every request blocks the calling thread (never an
// event-loop thread).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engines/http.hpp"
#include "kit/json.hpp"

namespace zn {

inline constexpr std::string_view COPILOT_BASE = "https://api.githubcopilot.com";
inline constexpr std::string_view GITHUB_API_BASE = "https://api.github.com";
inline constexpr std::string_view GITHUB_BASE = "https://github.com";
// The host that keys the login file and the editors' token files.
inline constexpr std::string_view GITHUB_HOST = "github.com";
inline constexpr std::string_view GITHUB_CLIENT_ID = "Qz7.d41c9e3f260ab7d5";
inline constexpr std::string_view GITHUB_APP_SCOPES = "read:user";
inline constexpr std::string_view GITHUB_TOKEN_ENV = "ZELTO_COPILOT_GITHUB_TOKEN";

namespace copilot {
inline constexpr std::string_view _COPILOT_VERSION = "0.26.7";
inline constexpr std::string_view _EDITOR_VERSION = "vscode/1.99.0";
inline constexpr std::string_view _EDITOR_PLUGIN_VERSION = "copilot-chat/0.26.7";
inline constexpr std::string_view _USER_AGENT = "GitHubCopilotChat/0.26.7";
inline constexpr std::string_view _API_VERSION = "2025-04-01";
inline constexpr int _REFRESH_MARGIN_S = 300;
inline constexpr double _HTTP_TIMEOUT_S = 30.0;
// Cap on a token file that is read (login file and editors' files).
inline constexpr size_t _TOKEN_FILE_CAP = size_t{1} << 20;
}  // namespace copilot

// A Copilot sign-in or transport failure. Messages never hold a token.
class CopilotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The token exchange refused the GitHub credential (HTTP 401, 403 or 404):
// it expired, was revoked, or the account has no Copilot access. Only a new
// sign-in mends it.
class CopilotRefusedError : public CopilotError {
 public:
  CopilotRefusedError(const std::string& message, int status) : CopilotError(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// What the chat client needs of a Copilot adapter.
class CopilotAdapter {
 public:
  virtual ~CopilotAdapter() = default;
  // True when a GitHub credential can be resolved; looked up afresh on every
  // call, sends nothing.
  virtual bool is_available() = 0;
  // The headers of one Copilot chat request (authorisation included), with a
  // live Copilot token. Raises CopilotError.
  virtual http::Headers chat_headers() = 0;
  // The base URL chat requests go to (+ "/chat/completions").
  virtual std::string api_base() const { return std::string(COPILOT_BASE); }
};

struct CopilotOptions {
  std::string copilot_base = std::string(COPILOT_BASE);
  std::string github_api_base = std::string(GITHUB_API_BASE);
  std::string github_base = std::string(GITHUB_BASE);
  // Wall clock, Unix seconds; default: the system clock.
  std::function<double()> now;
  // The device flow's wait between polls; default: a real sleep, cut short
  // by `cancel`.
  std::function<void(double seconds)> sleep;
  std::shared_ptr<http::CancelToken> cancel;
  std::string ca_file_for_testing;
};

class CopilotAuth : public CopilotAdapter {
 public:
  // An empty token counts as none. Reads nothing, contacts nothing.
  explicit CopilotAuth(std::optional<std::string> github_token = std::nullopt, CopilotOptions options = {});

  // ---- the GitHub credential ----
  std::optional<std::string> resolve_github_token() const;
  bool is_available() override;
  // "explicit", "env:ZELTO_COPILOT_GITHUB_TOKEN", "login:<path>",
  // "editor:<path>" or "none"; never the token.
  std::string auth_source() const;
  // Stores a token in the login file (mode 0600, through the atomic write).
  // Raises the OS error of a failure.
  static void _save_login(const std::string& github_token);

  // ---- the Copilot token ----
  // A live Copilot token, exchanged when none is cached or the cached one is
  // within 300 seconds of its expiry. Raises CopilotError.
  std::string get_copilot_token();
  // One exchange of a GitHub token; the reply object. Raises CopilotError
  // (CopilotRefusedError when GitHub refuses the token).
  kit::Json _exchange(const std::string& github_token) const;
  http::Headers chat_headers() override;
  std::string api_base() const override { return options_.copilot_base; }
  // The model entries of the Copilot API (JSON objects). Raises CopilotError.
  std::vector<kit::Json> list_models();

  // ---- sign-in ----
  // The device-flow sign-in: prints the page and code once through print_fn,
  // polls until approved, saves the token and makes it this adapter's first
  // credential. Raises CopilotError.
  std::string device_login(const std::function<void(const std::string&)>& print_fn);
  // One JSON POST to GitHub; an error status with a JSON object body is an
  // ordinary reply. Raises CopilotError.
  kit::Json _post_github(const std::string& url, const kit::Json& body) const;

 private:
  double now() const;
  std::optional<std::string> explicit_token() const;
  http::Request request(std::string method, std::string url) const;

  CopilotOptions options_;
  // Serialises the test-exchange-store of the Copilot token; guards the
  // two fields below it.
  std::mutex lock_;
  std::optional<std::string> copilot_token_;
  double expires_at_ = 0.0;
  // Guards explicit_token_ (read under lock_ by the exchange; taken after it).
  mutable std::mutex explicit_lock_;
  std::optional<std::string> explicit_token_;
};

namespace copilot {
// The configuration home: XDG_CONFIG_HOME when set to an absolute path, else
// $HOME/.config; absent when neither is usable. Worked out on every call.
std::optional<std::filesystem::path> _config_home();
std::optional<std::filesystem::path> _cached_login_path();
// apps.json, then hosts.json (they need not exist).
std::vector<std::filesystem::path> _editor_token_paths();
// The JSON value of a token file, or absent on any failure (missing, a link,
// not a regular file, too large, not UTF-8, not JSON).
std::optional<kit::Json> _read_json(const std::filesystem::path& path);
// The oauth_token of the first member keyed by the GitHub host (alone or
// followed by ":"), whose value is an object with a non-empty oauth_token.
std::optional<std::string> _extract_oauth_token(const std::optional<kit::Json>& data);
// The seven headers of the token exchange.
http::Headers _github_exchange_headers(const std::string& github_token);
// A short, non-reversible fingerprint of a token for display ("sha256:1a2b3c4d").
std::string _fingerprint(const std::string& token);
}  // namespace copilot

// The environment settings that move the three endpoints (defaults: the
// constants above), so a test or a proxy can stand in for the services:
// ZELTO_COPILOT_API_URL, ZELTO_GITHUB_API_URL and ZELTO_GITHUB_URL. A value must
// be an https URL with a host and no user name or password; plain http is
// accepted only for a loopback host (127.x.x.x, localhost, [::1]), since the
// requests carry tokens. A trailing "/" is dropped. Raises
// std::invalid_argument naming the variable on a bad value.
CopilotOptions copilot_options_from_environment();

// A new adapter for a chat client of provider "copilot"; reads nothing and
// contacts nothing. The first form takes its endpoints from the environment
// (raises std::invalid_argument on a bad setting).
std::shared_ptr<CopilotAdapter> make_copilot_adapter();
std::shared_ptr<CopilotAdapter> make_copilot_adapter(CopilotOptions options);

}  // namespace zn
