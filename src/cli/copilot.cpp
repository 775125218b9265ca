// The `copilot` command (see copilot.hpp).
#include "cli/copilot.hpp"

#include <algorithm>
#include <ostream>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "config/config.hpp"
#include "kit/repr.hpp"
#include "utils/gitkit.hpp"

namespace zn::cli {

namespace {

// A member's text form; empty when absent or null.
std::string member_text(const kit::Json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return std::string();
  return kit::text_form(*it);
}

}  // namespace

int cmd_copilot(const CopilotArgs& args, const CopilotIo& io) {
  if (args.copilot_command == "login") return cmd_copilot_login(args, io);
  if (args.copilot_command == "models") return cmd_copilot_models(args, io);
  if (args.copilot_command == "status") return cmd_copilot_status(args, io);
  io.err << "Usage: zelto-norvak copilot {login|models|status}" << std::endl;
  return 1;
}

int cmd_copilot_login(const CopilotArgs&, const CopilotIo& io) {
  // Flushed at once: the code must be visible while the command waits, also
  // through a pipe.
  auto emit = [&io](const std::string& text) { io.out << text << std::endl; };
  CopilotAuth auth(std::nullopt, io.adapter);
  try {
    auth.device_login(emit);  // the token it returns is never shown
  } catch (const CopilotError& e) {
    io.err << "Login failed: " << e.what() << std::endl;
    return 1;
  }
  io.out << "\nGitHub Copilot authorized. Set generation.provider=copilot to use it." << std::endl;
  return 0;
}

int cmd_copilot_models(const CopilotArgs&, const CopilotIo& io) {
  CopilotAuth auth(std::nullopt, io.adapter);
  if (!auth.is_available()) {
    io.err << "Not authorized for Copilot. Run `zelto-norvak copilot login` first (or sign in to Copilot in "
              "VS Code/Neovim)."
           << std::endl;
    return 1;
  }
  std::vector<kit::Json> models;
  try {
    models = auth.list_models();
  } catch (const CopilotError& e) {
    io.err << "Failed to list models: " << e.what() << std::endl;
    return 1;
  }
  std::vector<kit::Json> shown;
  for (const kit::Json& entry : models) {
    auto picker = entry.find("model_picker_enabled");
    if (picker == entry.end() || kit::truthy(*picker)) shown.push_back(entry);
  }
  if (shown.empty()) shown = models;
  io.out << "Available Copilot models (" << shown.size() << "):\n";
  std::stable_sort(shown.begin(), shown.end(),
                   [](const kit::Json& a, const kit::Json& b) { return member_text(a, "id") < member_text(b, "id"); });
  for (const kit::Json& entry : shown) {
    const std::string id = entry.contains("id") ? member_text(entry, "id") : std::string("?");
    const std::string vendor = member_text(entry, "vendor");
    const std::string name = member_text(entry, "name");
    io.out << "  " << id;
    if (!vendor.empty() && !name.empty()) {
      io.out << "  (" << vendor << ": " << name << ")";
    } else if (!vendor.empty() || !name.empty()) {
      io.out << "  (" << vendor << name << ")";
    }
    io.out << "\n";
  }
  io.out << "\nUse one via: generation.provider=copilot, generation.model=<id>" << std::endl;
  return 0;
}

int cmd_copilot_status(const CopilotArgs&, const CopilotIo& io) {
  CopilotAuth auth(std::nullopt, io.adapter);
  const std::string source = auth.auth_source();
  const bool available = auth.is_available();
  // A credential on disk says nothing of whether GitHub still takes it: one
  // token exchange (bounded like every request of the adapter) tells.
  std::string authorized = available ? "yes" : "no";
  // The exit status says what the "Authorized" line says, for scripts.
  int status = available ? kCopilotSignedIn : kCopilotNotSignedIn;
  std::optional<std::string> renew;
  if (available) {
    try {
      (void)auth.get_copilot_token();  // never shown
    } catch (const CopilotRefusedError& e) {
      authorized = fmt::format("no (GitHub refused the sign-in: HTTP {})", e.status());
      status = kCopilotNotSignedIn;
      renew = source.starts_with("env:")
                  ? fmt::format(
                        "The token in {} is no longer accepted (expired, revoked, or without Copilot access). "
                        "Set a new one, or unset it and run `zelto-norvak copilot login`.",
                        GITHUB_TOKEN_ENV)
                  : std::string(
                        "The saved sign-in is no longer accepted (expired, revoked, or without Copilot "
                        "access). Run `zelto-norvak copilot login` to sign in again (or sign in to "
                        "Copilot in your editor).");
    } catch (const CopilotError& e) {
      authorized = std::string("unknown (the sign-in could not be checked: ") + e.what() + ")";
      status = kCopilotUnchecked;
    }
  }
  std::string provider = "?";
  std::string model = "?";
  try {
    // Never creates or seeds a per-repository file.
    config::Config config = config::load_effective_config(find_repo_root(), false);
    provider = config.generation.provider.value();
    model = config.generation.model.value();
  } catch (const std::exception&) {
    // The status is shown whatever the configuration's state.
  }
  io.out << "Copilot auth source : " << source << "\n";
  io.out << "Authorized          : " << authorized << "\n";
  io.out << "Configured provider : " << provider << "\n";
  io.out << "Configured model    : " << (model.empty() ? "(defaults to claude-opus-4.8 when provider=copilot)" : model)
         << "\n";
  if (!available) {
    io.out << "\nRun `zelto-norvak copilot login` (or sign in to Copilot in your editor) to enable the Copilot LLM.\n";
  } else if (renew) {
    io.out << "\n" << *renew << "\n";
  }
  io.out.flush();
  return status;
}

CLI::App* add_copilot_command(CLI::App& parent, CopilotArgs& args) {
  CLI::App* copilot = parent.add_subcommand("copilot", "GitHub Copilot sign-in and model list");
  for (const auto& [name, help] : std::vector<std::pair<std::string, std::string>>{
           {"login", "Sign in to GitHub Copilot (device flow)"},
           {"models", "List the Copilot models available to your account"},
           {"status",
            "Show the Copilot credential source and the configured provider and model; exit status 0 when signed "
            "in, 1 when not (no credential, or GitHub refused it), 3 when the sign-in could not be checked"}}) {
    CLI::App* sub = copilot->add_subcommand(name, help);
    sub->footer("");
    sub->callback([&args, name = name] { args.copilot_command = name; });
  }
  return copilot;
}

}  // namespace zn::cli
