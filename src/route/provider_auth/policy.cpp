#include "route/provider_auth/policy.hpp"

#include "common/home.hpp"
#include "core/codex_auth/credentials.hpp"
#include "entry/main/run_capture.hpp"
#include "route/provider_auth/api_keys.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "settings/harness_install/install.hpp"

namespace dorv::provider_auth {
namespace {

using K = MeteredPolicyError::Kind;

std::optional<std::string> trimmed_env(std::string_view name) {
  auto v = common::env::get(name);
  if (!v || !common::utf8::valid(*v)) return std::nullopt;
  std::string_view t = common::utf8::trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string join_names(const std::vector<ModelProvider>& list) {
  std::string out;
  for (auto p : list) {
    if (!out.empty()) out += ",";
    out += launch_plan::enum_name(p);
  }
  return out;
}

bool contains(const std::vector<ModelProvider>& list, ModelProvider p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

bool is_api_key_provider(ModelProvider p) {
  return p == ModelProvider::DeepSeek || p == ModelProvider::Kimi || p == ModelProvider::OpenRouter;
}

}  // namespace

std::optional<ModelProvider> parse_provider_word(std::string_view word) {
  const std::string w = common::ascii::lower(word);
  if (w == "native") return ModelProvider::Claude;
  return launch_plan::enum_from_name<ModelProvider>(w);
}

common::Result<std::vector<ModelProvider>, MeteredPolicyError> parse_metered_providers(
    std::string_view value) {
  std::vector<ModelProvider> list;
  while (true) {
    const auto comma = value.find(',');
    const std::string_view item = common::utf8::trim_white_space(value.substr(0, comma));
    if (!item.empty()) {
      auto p = parse_provider_word(item);
      if (!p)
        return std::unexpected(
            MeteredPolicyError(K::UnknownProvider, "DORV_METERED_PROVIDER", std::string(item)));
      list.push_back(*p);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return list;
}

std::vector<std::string> set_override_texts(
    std::initializer_list<std::pair<std::string_view, const std::optional<std::string>*>> pairs) {
  std::vector<std::string> out;
  for (const auto& [name, value] : pairs) {
    if (value && *value) out.push_back(std::string(name) + "=" + **value);
  }
  return out;
}

MeteredPolicyInputs read_metered_policy_inputs() {
  return {trimmed_env("DORV_SUBSCRIPTION_PROVIDER"), trimmed_env("DORV_PROVIDER"),
          trimmed_env("DORV_ALLOW_METERED"), trimmed_env("DORV_METERED_PROVIDER")};
}

common::Result<MeteredPolicy, MeteredPolicyError> evaluate_metered_policy(
    const MeteredPolicyInputs& in) {
  MeteredPolicy out;
  if (in.subscription_provider) {
    out.subscription_provider = parse_provider_word(*in.subscription_provider);
    if (!out.subscription_provider)
      return std::unexpected(MeteredPolicyError(K::UnknownProvider, "DORV_SUBSCRIPTION_PROVIDER",
                                                *in.subscription_provider));
  }
  if (in.allow_metered && *in.allow_metered != "1")
    return std::unexpected(MeteredPolicyError(K::InvalidAllowValue, *in.allow_metered));
  std::vector<ModelProvider> list;
  if (in.metered_providers) {
    auto parsed = parse_metered_providers(*in.metered_providers);
    if (!parsed) return std::unexpected(parsed.error());
    list = std::move(*parsed);
  }
  if (in.selected_provider) {
    out.selected_provider = parse_provider_word(*in.selected_provider);
    if (!out.selected_provider)
      return std::unexpected(
          MeteredPolicyError(K::UnknownProvider, "DORV_PROVIDER", *in.selected_provider));
  }
  if (contains(list, ModelProvider::Claude))
    return std::unexpected(MeteredPolicyError(K::SubscriptionContradiction, "claude"));
  const bool allow = in.allow_metered.has_value();
  const bool overrides = allow || !list.empty();

  std::optional<MeteredPolicyError> candidate;
  auto success = [&](std::vector<ModelProvider> l) -> MeteredPolicy {
    out.metered_providers = std::move(l);
    if (out.metered_providers.size() == 1) out.metered_provider = out.metered_providers.front();
    return out;
  };
  const auto& sel = out.selected_provider;
  if (!sel) {
    if (allow && !list.empty()) return success(list);
    if (!list.empty())
      candidate.emplace(K::MeteredProviderWithoutAllow,
                        std::string(launch_plan::enum_name(list.front())));
    else if (allow)
      candidate.emplace(K::AllowWithoutProvider);
    else
      return success({});
  } else {
    const ModelProvider p = *sel;
    const std::string pname(launch_plan::enum_name(p));
    if (p == ModelProvider::Claude && overrides)
      return std::unexpected(MeteredPolicyError(K::SubscriptionContradiction, "claude"));
    if ((p == ModelProvider::Claude || p == ModelProvider::Codex) && !overrides) return success({});
    if (list.size() >= 2)
      candidate.emplace(K::ProviderMismatch, join_names(list), pname);
    else if (!allow && list.empty())
      return success({});
    else if (!allow)
      candidate.emplace(K::MeteredProviderWithoutAllow,
                        std::string(launch_plan::enum_name(list.front())));
    else if (list.empty())
      candidate.emplace(K::AllowWithoutProvider);
    else if (list.front() == p)
      return success(list);
    else
      candidate.emplace(K::ProviderMismatch, join_names(list), pname);
  }
  // Settings that only Codex's API-key route reads are a note, not an error, elsewhere.
  if ((!sel || is_api_key_provider(*sel)) && !contains(list, ModelProvider::Codex)) {
    std::string settings;
    for (const auto& text : set_override_texts({{"DORV_ALLOW_METERED", &in.allow_metered},
                                                {"DORV_METERED_PROVIDER", &in.metered_providers}}))
      settings += (settings.empty() ? "" : " ") + text;
    out.note = settings +
               " has no effect (only Codex's API-key route uses the metered overrides); unset it "
               "to silence this";
    return success({});
  }
  return std::unexpected(*candidate);
}

common::Result<MeteredPolicy, MeteredPolicyError> resolve_provider_policy() {
  return evaluate_metered_policy(read_metered_policy_inputs());
}

namespace {

// The options any automatic choice needs absent (the subcommand is judged by the caller).
bool choice_options_absent(const launch_plan::RouteRequest& a) {
  return !a.claude && !a.codex && !a.antigravity && !a.deepseek && !a.kimi && !a.openrouter &&
         !a.dry_run && !a.continue_session && !a.detach && !a.detachable && !a.daemon_centralized &&
         !a.provider && !a.harness && !a.model && !a.effort && !a.context_window && !a.has_prompt &&
         !a.has_message && !a.resumes && !a.has_transcript && !a.has_daemon_mode &&
         !a.has_backend_args;
}

bool env_switch_set(std::string_view name) {
  auto v = common::env::get(name);
  if (!v || !common::utf8::valid(*v)) return false;
  if (common::utf8::trim_white_space(*v).empty()) return false;
  return *v != "false" && *v != "0";
}

// Claude Code's own report of its login: `loggedIn` true or false; anything else is unknown.
CredentialStatus claude_login_status(const std::filesystem::path& exe) {
  auto probe = run_probe_command({exe.string(), "auth", "status", "--json"});
  if (!probe || probe->code != 0) return CredentialStatus::Unknown;
  const auto j = nlohmann::json::parse(probe->output, nullptr, false);
  if (!j.is_object()) return CredentialStatus::Unknown;
  auto it = j.find("loggedIn");
  if (it == j.end() || !it->is_boolean()) return CredentialStatus::Unknown;
  return it->get<bool>() ? CredentialStatus::Present : CredentialStatus::None;
}

// The Codex CLI's login status: exit 0 is a login; "Not logged in" alone is none.
CredentialStatus codex_login_status(const std::filesystem::path& exe) {
  auto probe = run_probe_command({exe.string(), "login", "status"});
  if (!probe) return CredentialStatus::Unknown;
  if (probe->code == 0) return CredentialStatus::Present;
  return common::ascii::trim(probe->output) == "Not logged in" ? CredentialStatus::None
                                                               : CredentialStatus::Unknown;
}

}  // namespace

std::optional<ProbeResult> run_probe_command(const std::vector<std::string>& argv) {
  constexpr std::size_t kProbeOutputCap = 8192;
  main::CaptureOptions o;
  o.time_limit = std::chrono::seconds(3);
  o.wait_limit = std::chrono::milliseconds(100);
  o.max_output = kProbeOutputCap;
  o.split_streams = true;
  auto r = main::run_command_capturing_output(argv, std::nullopt, o);
  if (!r || r->timed_out || r->output.size() > kProbeOutputCap) return std::nullopt;
  return ProbeResult{r->code, std::move(r->output)};
}

bool is_bare_launch(const launch_plan::RouteRequest& a, bool stdin_tty, bool stderr_tty,
                    std::optional<HarnessChoice> saved_harness) {
  if (!stdin_tty || !stderr_tty || a.subcommand) return false;
  if (saved_harness && *saved_harness != HarnessChoice::Default &&
      *saved_harness != HarnessChoice::Claude && *saved_harness != HarnessChoice::Codex)
    return false;
  return choice_options_absent(a);
}

bool can_auto_select_harness(const launch_plan::RouteRequest& a,
                             std::optional<HarnessChoice> saved_harness) {
  if (saved_harness || a.unified || a.mode == std::optional<std::string>("unified")) return false;
  if (a.subcommand && *a.subcommand != "run" && *a.subcommand != "computer-use") return false;
  return choice_options_absent(a);
}

HarnessCredentialScan detect_harness_credentials() {
  HarnessCredentialScan scan;
  // A well-formed DeepSeek key, stored or in its variable; Claude and Codex are looked at only
  // when there is one.
  auto key = has_valid_stored_key(*key_provider(ModelProvider::DeepSeek));
  if (!key) {
    scan.deepseek = CredentialStatus::Unknown;
    return scan;
  }
  if (!*key) return scan;
  scan.deepseek = CredentialStatus::Present;
  if (env_switch_set("ANTHROPIC_API_KEY") || env_switch_set("ANTHROPIC_AUTH_TOKEN") ||
      env_switch_set("CLAUDE_CODE_USE_BEDROCK") || env_switch_set("CLAUDE_CODE_USE_VERTEX") ||
      env_switch_set("CLAUDE_CODE_USE_FOUNDRY"))
    scan.claude = CredentialStatus::Present;
  else if (auto claude = harness_install::locate_harness_binary(HarnessKind::Claude); !claude)
    scan.claude = CredentialStatus::None;
  else
    scan.claude = claude_login_status(*claude);
  // dorv's own subscription login counts as a Codex credential; one that cannot be read leaves
  // the status unknown.
  std::optional<bool> own_login;
  if (auto home = common::home_dir())
    if (auto read = codex_auth::read_credentials(*home)) own_login = read->has_value();
  if (env_switch_set("OPENAI_API_KEY") || env_switch_set("CODEX_ACCESS_TOKEN") ||
      own_login == std::optional<bool>(true))
    scan.codex = CredentialStatus::Present;
  else if (!own_login)
    scan.codex = CredentialStatus::Unknown;
  else if (auto codex = harness_install::locate_harness_binary(HarnessKind::Codex); !codex)
    scan.codex = CredentialStatus::None;
  else
    scan.codex = codex_login_status(*codex);
  return scan;
}

bool should_auto_select_harness(const launch_plan::RouteRequest& a,
                                std::optional<HarnessChoice> saved_harness,
                                const HarnessCredentialScan& scan) {
  return can_auto_select_harness(a, saved_harness) && scan.deepseek == CredentialStatus::Present &&
         scan.claude == CredentialStatus::None && scan.codex == CredentialStatus::None;
}

DetectedPick pick_detected_harness(const std::vector<HarnessKind>& detected,
                                   std::optional<HarnessKind> preferred) {
  if (detected.empty()) return {DetectedPick::Count::None, preferred};
  if (detected.size() == 1) return {DetectedPick::Count::One, detected.front()};
  if (preferred && std::find(detected.begin(), detected.end(), *preferred) != detected.end())
    return {DetectedPick::Count::Several, preferred};
  return {DetectedPick::Count::Several, detected.front()};
}

bool metered_allowed_for(ModelProvider provider) {
  if (provider == ModelProvider::DeepSeek || provider == ModelProvider::Kimi ||
      provider == ModelProvider::OpenRouter)
    return true;
  auto policy = evaluate_metered_policy(read_metered_policy_inputs());
  return policy && metered_provider_enabled(policy->metered_providers, provider);
}

bool codex_metered_allowed() {
  return metered_allowed_for(ModelProvider::Codex);
}

}  // namespace dorv::provider_auth
