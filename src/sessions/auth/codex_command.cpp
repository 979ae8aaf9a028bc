#include "sessions/auth/codex_command.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "core/codex_auth/credentials.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "sessions/auth/codex_login.hpp"

namespace dorv::auth {
namespace {

using C = cli::CodexAuthCommand;

int fail(std::string_view text) {
  hold_lines::eprint_or_hold_line(fmt::format("codex-auth: {}", text));
  return 2;
}

void out_text(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::uint64_t threshold() {
  const auto now = static_cast<std::uint64_t>(common::unix_seconds_now());
  return now > UINT64_MAX - 60 ? UINT64_MAX : now + 60;
}

int status(const std::filesystem::path& home, bool json, std::FILE* out) {
  auto read = codex_auth::read_credentials(home);
  if (!read) return fail(read.error().text);
  if (!*read) {
    out_text(out, json ? "{\"source\":\"none\",\"logged_in\":false}\n"
                       : "source: none\nstatus: login required\n");
    return 1;
  }
  const auto& c = **read;
  const bool refresh = c.expires_at_unix && *c.expires_at_unix <= threshold();
  if (json) {
    nlohmann::ordered_json j;
    j["source"] = "dorv_chatgpt_subscription";
    j["logged_in"] = !refresh;
    j["account_id"] = c.account_id ? nlohmann::ordered_json(*c.account_id) : nullptr;
    j["email"] = c.email ? nlohmann::ordered_json(*c.email) : nullptr;
    j["expires_at_unix"] = c.expires_at_unix ? nlohmann::ordered_json(*c.expires_at_unix) : nullptr;
    j["refresh_required"] = refresh;
    out_text(out, j.dump() + "\n");
  } else {
    std::string text = "source: dorv ChatGPT subscription\n";
    if (c.email) text += fmt::format("account: {}\n", *c.email);
    text += refresh ? "status: refresh or login required\n" : "status: logged in\n";
    out_text(out, text);
  }
  return refresh ? 1 : 0;
}

}  // namespace

int run_codex_auth(const cli::CodexAuthCommand& command, std::FILE* out) {
  auto home = common::home_dir();
  if (!home) return fail("home directory is unavailable");
  if (const auto* login = std::get_if<C::Login>(&command.value)) {
    if (!login->acknowledge_experimental)
      return fail(
          "subscription authentication is experimental; re-run with --acknowledge-experimental");
    // Ctrl+C only sets the flag: the sign-in's wait reads it and ends in order.
    static std::atomic<bool> cancelled{false};
    struct sigaction sa {};
    sa.sa_handler = [](int) { cancelled.store(true); };
    ::sigaction(SIGINT, &sa, nullptr);
    BrowserLoginOptions options;
    options.home = *home;
    options.no_browser = login->no_browser;
    if (auto ports = common::env::get_nonempty("DORV_CODEX_LOGIN_PORTS")) {
      // Two ports "a,b" in place of the sign-in's own (tests run beside a real login).
      unsigned a = 0, b = 0;
      if (std::sscanf(ports->c_str(), "%u,%u", &a, &b) == 2 && a < 65536 && b < 65536) {
        options.first_port = static_cast<std::uint16_t>(a);
        options.second_port = static_cast<std::uint16_t>(b);
      }
    }
    return run_browser_login(options, cancelled, out);
  }
  if (const auto* s = std::get_if<C::Status>(&command.value)) return status(*home, s->json, out);
  const bool json = std::get<C::Logout>(command.value).json;
  auto removed = codex_auth::remove_credentials(*home);
  if (!removed) return fail(removed.error().text);
  if (json)
    out_text(out, *removed ? "{\"removed\":true}\n" : "{\"removed\":false}\n");
  else
    out_text(out, *removed ? "dorv subscription credentials removed\n"
                           : "no dorv subscription credentials found\n");
  return 0;
}

std::string codex_auth_equivalent(const cli::CodexAuthCommand& command) {
  if (const auto* l = std::get_if<C::Login>(&command.value))
    return std::string("dorv auth login codex") +
           (l->acknowledge_experimental ? " --acknowledge-experimental" : "") +
           (l->no_browser ? " --no-browser" : "");
  if (const auto* s = std::get_if<C::Status>(&command.value))
    return std::string("dorv auth status codex") + (s->json ? " --json" : "");
  return std::string("dorv auth logout codex") +
         (std::get<C::Logout>(command.value).json ? " --json" : "");
}

}  // namespace dorv::auth
