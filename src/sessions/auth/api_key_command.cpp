#include "sessions/auth/api_key_command.hpp"

#include <fmt/core.h>

#include <array>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/home.hpp"
#include "common/utf8.hpp"
#include "core/codex_auth/credentials.hpp"
#include "core/credential_store/key_prompt.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "sessions/auth/codex_command.hpp"

namespace dorv::auth {
namespace {

namespace cs = credential_store;
namespace pa = provider_auth;

void err_line(std::string_view line) {
  hold_lines::eprint_or_hold_line(line);
}

void out_text(std::FILE* out, std::string_view text) {
  // A failed write to standard output is ignored: the exit code still tells the outcome.
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void unlock_line(const pa::KeyProvider& p, const cs::Error& e) {
  err_line(
      fmt::format("{}-auth: {}; unlock the vault or check ~/.dorv/credentials", p.id, e.message()));
}

}  // namespace

int run_for(const pa::KeyProvider& p, ApiKeyAction action, bool json, std::FILE* out) {
  auto store = pa::open_api_key_store(p);
  switch (action) {
    case ApiKeyAction::Login: {
      auto entered = cs::prompt_api_key(p.display_name);
      struct Wipe {
        std::optional<std::string>& s;
        ~Wipe() {
          if (s) cs::wipe(*s);
        }
      } wipe_entered{entered};
      if (!entered || !pa::is_well_formed_key(*entered)) {
        err_line(fmt::format("{}-auth: invalid API key; nothing was stored", p.id));
        return 2;
      }
      if (auto wrote = cs::write(store, *entered); !wrote) {
        unlock_line(p, wrote.error());
        return 2;
      }
      if (store.last_source() == cs::Source::File)
        err_line(fmt::format(
            "{}-auth: the native credential vault is unavailable; using the owner-only fallback "
            "file instead",
            p.id));
      out_text(out, fmt::format("{} API key stored in the {}\n", p.display_name,
                                cs::source_display(store.last_source())));
      return 0;
    }
    case ApiKeyAction::Status: {
      auto got = cs::read(store);
      if (!got) {
        unlock_line(p, got.error());
        return 2;
      }
      const cs::Source source = store.last_source();
      auto report = [&](bool configured, std::optional<std::string_view> problem,
                        std::string_view fingerprint) {
        if (json) {
          nlohmann::ordered_json j;
          j["source"] = cs::source_json(source);
          j["configured"] = configured;
          if (problem) {
            j["status"] = *problem;
            j["fingerprint"] = fingerprint;
          }
          out_text(out, j.dump() + "\n");
          return;
        }
        std::string text = fmt::format("source: {}\n", cs::source_display(source));
        if (problem)
          text += fmt::format("status: {}\nstored key: {}\n", *problem, fingerprint);
        else
          text += configured ? "status: configured\n" : "status: login required\n";
        out_text(out, text);
      };
      if (!*got) {
        report(false, std::nullopt, {});
        return 1;
      }
      std::string key = std::move(**got);
      struct Wipe {
        std::string& s;
        ~Wipe() { cs::wipe(s); }
      } wipe_key{key};
      if (!pa::is_well_formed_key(key)) {
        report(true, "malformed", pa::key_fingerprint(key));
        return 2;
      }
      auto check = pa::check_key_online(pa::key_check_url(p), key);
      if (std::holds_alternative<pa::KeyRejected>(check)) {
        report(true, "rejected", pa::key_fingerprint(key));
        return 2;
      }
      if (std::holds_alternative<pa::KeyCheckUnavailable>(check)) err_line(pa::kOfflineWarning);
      report(true, std::nullopt, {});
      return 0;
    }
    case ApiKeyAction::Logout:
      break;
  }
  if (auto removed = cs::remove(store); !removed) {
    unlock_line(p, removed.error());
    return 2;
  }
  if (json)
    out_text(out, "{\"removed\":true}\n");
  else
    out_text(out, fmt::format("{} API key removed from the native credential vault and fallback "
                              "file\n",
                              p.display_name));
  return 0;
}

ProviderKeyOutcome ensure_provider_key(const pa::KeyProvider& p, bool interactive) {
  auto store = pa::open_api_key_store(p);
  auto got = cs::read(store);
  if (!got) return KeyStoreUnusable{got.error().message()};
  const std::string url = pa::key_check_url(p);
  auto to_outcome = [](pa::KeyAssessment a) -> ProviderKeyOutcome {
    if (auto* m = std::get_if<pa::KeyMalformed>(&a)) return std::move(*m);
    if (auto* r = std::get_if<pa::KeyRefused>(&a)) return std::move(*r);
    return KeyReady{};
  };
  if (*got) {
    std::string key = std::move(**got);
    auto outcome = to_outcome(pa::assess_key(key, url, err_line));
    cs::wipe(key);
    return outcome;
  }
  if (!interactive) return KeyNotConfigured{};
  auto entered = cs::prompt_api_key(p.display_name);
  if (!entered || entered->empty()) return KeyEntryCancelled{};
  std::string key = std::move(*entered);
  struct Wipe {
    std::string& s;
    ~Wipe() { cs::wipe(s); }
  } wipe_key{key};
  if (!pa::is_well_formed_key(key)) return pa::KeyMalformed{pa::key_fingerprint(key)};
  auto outcome = to_outcome(pa::assess_key(key, url, err_line));
  if (!std::holds_alternative<KeyReady>(outcome)) return outcome;
  // Stored only once the provider accepted it or could not be asked.
  if (auto wrote = cs::write(store, key); !wrote) return KeyStoreUnusable{wrote.error().message()};
  return KeyReady{};
}

std::string describe_key_outcome(const pa::KeyProvider& p, const ProviderKeyOutcome& outcome) {
  struct V {
    const pa::KeyProvider& p;
    std::string operator()(const KeyNotConfigured&) const {
      return fmt::format("{} credentials are not configured; run `{}`", p.display_name,
                         p.login_hint);
    }
    std::string operator()(const KeyStoreUnusable&) const {
      return fmt::format(
          "no usable credential store for {}: the native credential vault is unavailable and "
          "~/.dorv/credentials could not be used; run `{}` or set {}",
          p.display_name, p.login_hint, p.key_variable);
    }
    std::string operator()(const KeyEntryCancelled&) const {
      return fmt::format("{} credential entry was cancelled", p.display_name);
    }
    std::string operator()(const pa::KeyMalformed& m) const {
      return fmt::format("{} stored API key is malformed ({}); re-enter it with {}", p.display_name,
                         m.fingerprint, p.login_hint);
    }
    std::string operator()(const pa::KeyRefused& r) const {
      return fmt::format("{} rejected this key ({} {}; stored key {}, {}); run {}", p.display_name,
                         r.status, r.message, r.mask, r.fingerprint, p.login_hint);
    }
    std::string operator()(const KeyReady&) const { return {}; }
  };
  return std::visit(V{p}, outcome);
}

namespace {

using cli::AuthProvider;

std::string_view provider_word(AuthProvider p) {
  switch (p) {
    case AuthProvider::Codex:
      return "codex";
    case AuthProvider::Deepseek:
      return "deepseek";
    case AuthProvider::Kimi:
      return "kimi";
    case AuthProvider::Openrouter:
      return "openrouter";
    case AuthProvider::Claude:
      break;
  }
  return "claude";
}

const pa::KeyProvider* key_provider_of(AuthProvider p) {
  return pa::key_provider_by_id(provider_word(p));
}

nlohmann::ordered_json status_row(AuthProvider p) {
  nlohmann::ordered_json row;
  row["provider"] = provider_word(p);
  if (p == AuthProvider::Claude) {
    row["source"] = "claude_code";
    row["status"] = "externally_managed";
    row["configured"] = true;
    return row;
  }
  bool configured = false;
  if (p == AuthProvider::Codex) {
    // dorv's own subscription login (a file that cannot be read or parsed counts as absent),
    // else the API key variable.
    row["source"] = "dorv_chatgpt_subscription_or_openai_api_key";
    if (auto home = common::home_dir()) {
      auto read = codex_auth::read_credentials(*home);
      configured = read && *read;
    }
    auto key = common::env::get("OPENAI_API_KEY");
    configured = configured || (key && common::utf8::valid(*key) &&
                                !common::utf8::trim_white_space(*key).empty());
  } else {
    auto store = pa::open_api_key_store(*key_provider_of(p));
    auto got = cs::read(store);
    configured = got && *got;
    if (got && *got) cs::wipe(**got);
    row["source"] = cs::source_json(configured ? store.last_source() : cs::Source::NativeVault);
  }
  row["status"] = configured ? "configured" : "login_required";
  row["configured"] = configured;
  return row;
}

std::string padded(const nlohmann::ordered_json& row, const char* key, std::size_t width) {
  std::string v = row.contains(key) && row[key].is_string() ? row[key].get<std::string>()
                                                            : std::string("unknown");
  if (v.size() < width) v.resize(width, ' ');
  return v;
}

int claude_refused(std::string_view action) {
  err_line(fmt::format(
      "Claude authentication is managed by Claude Code; dorv cannot {} Claude credentials",
      action));
  return 2;
}

}  // namespace

int run_auth(const std::optional<cli::AuthCommand>& action, std::FILE* out) {
  if (!action) {
    out_text(out,
             "Usage: dorv auth <login|status|logout> <provider>\nProviders: codex, deepseek, "
             "kimi, openrouter (Claude authentication is externally managed)\n");
    return 0;
  }
  if (const auto* login = std::get_if<cli::AuthCommand::Login>(&action->value)) {
    const AuthProvider p = login->args.provider;
    if (p == AuthProvider::Claude) return claude_refused("login");
    if (p == AuthProvider::Codex)
      return run_codex_auth(cli::CodexAuthCommand{cli::CodexAuthCommand::Login{
                                login->args.acknowledge_experimental, login->args.no_browser}},
                            out);
    return run_for(*key_provider_of(p), ApiKeyAction::Login, false, out);
  }
  if (const auto* logout = std::get_if<cli::AuthCommand::Logout>(&action->value)) {
    const AuthProvider p = logout->provider;
    if (p == AuthProvider::Claude) return claude_refused("logout");
    if (p == AuthProvider::Codex)
      return run_codex_auth(cli::CodexAuthCommand{cli::CodexAuthCommand::Logout{logout->json}},
                            out);
    return run_for(*key_provider_of(p), ApiKeyAction::Logout, logout->json, out);
  }
  const auto& status = std::get<cli::AuthCommand::Status>(action->value);
  std::vector<AuthProvider> list;
  if (status.provider)
    list = {*status.provider};
  else
    list = {AuthProvider::Claude, AuthProvider::Codex, AuthProvider::Deepseek, AuthProvider::Kimi,
            AuthProvider::Openrouter};
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (auto p : list) rows.push_back(status_row(p));
  if (status.json) {
    nlohmann::ordered_json doc;
    doc["providers"] = rows;
    out_text(out, doc.dump() + "\n");
  } else {
    std::string text;
    for (const auto& row : rows)
      text += padded(row, "provider", 9) + " " + padded(row, "source", 18) + " " +
              padded(row, "status", 0) + "\n";
    out_text(out, text);
  }
  if (!status.provider) return 0;
  return rows[0]["configured"].get<bool>() ? 0 : 1;
}

std::string deepseek_auth_equivalent(const cli::ProviderAuthCommand& command) {
  using C = cli::ProviderAuthCommand;
  if (std::holds_alternative<C::Login>(command.value)) return "dorv auth login deepseek";
  if (const auto* s = std::get_if<C::Status>(&command.value))
    return std::string("dorv auth status deepseek") + (s->json ? " --json" : "");
  const auto& l = std::get<C::Logout>(command.value);
  return std::string("dorv auth logout deepseek") + (l.json ? " --json" : "");
}

int run_deepseek_auth(const cli::ProviderAuthCommand& command, std::FILE* out) {
  using C = cli::ProviderAuthCommand;
  const pa::KeyProvider& p = *pa::key_provider(launch_plan::ModelProvider::DeepSeek);
  if (std::holds_alternative<C::Login>(command.value))
    return run_for(p, ApiKeyAction::Login, false, out);
  if (const auto* s = std::get_if<C::Status>(&command.value))
    return run_for(p, ApiKeyAction::Status, s->json, out);
  return run_for(p, ApiKeyAction::Logout, std::get<C::Logout>(command.value).json, out);
}

}  // namespace dorv::auth
