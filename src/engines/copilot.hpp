// GitHub Copilot as a chat provider: what the chat client needs of it.
//
// The chat client of provider "copilot" owns one adapter, made by
// make_copilot_adapter() when the client is built. The adapter resolves the
// user's GitHub credential, keeps the short-lived Copilot token current and
// supplies the headers of every Copilot chat request. No adapter is built in
// yet: make_copilot_adapter() gives none, so a Copilot chat client reports
// itself unconfigured and refuses to chat. The sign-in and token exchange
// plug in here, behind CopilotAdapter, without a change to the chat client.
//
// Threads: an adapter is shared by every thread of its chat client; it guards
// its own token state.
#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>

#include "engines/http.hpp"

namespace zn {

// The base URL of the Copilot API; chat requests go to it + "/chat/completions".
inline constexpr std::string_view COPILOT_BASE = "https://api.githubcopilot.com";

// A Copilot failure (no credential, a refused token exchange). Messages never
// hold a token.
class CopilotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CopilotAdapter {
 public:
  virtual ~CopilotAdapter() = default;
  // True when a GitHub credential can be resolved; looked up afresh on every
  // call, sends nothing.
  virtual bool is_available() = 0;
  // The headers of one Copilot chat request (authorisation included), with a
  // live Copilot token. Raises CopilotError.
  virtual http::Headers chat_headers() = 0;
};

// A new adapter for a chat client of provider "copilot"; reads nothing and
// contacts nothing. Absent while no Copilot transport is built in.
std::shared_ptr<CopilotAdapter> make_copilot_adapter();

}  // namespace zn
