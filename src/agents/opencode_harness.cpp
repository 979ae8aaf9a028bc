#include "agents/opencode_harness.hpp"

#include "vantor_api/curl_api.hpp"

#include <memory>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "route/route_plan/plan.hpp"

namespace dorv::opencode_harness {

void append_opencode_args(const OpenCodeRun& run, launch_plan::HarnessKind harness,
                          launch_plan::ModelProvider provider,
                          const std::optional<launch_plan::ResolvedModelSelection>& selection,
                          std::vector<std::string>& argv) {
  if (harness != launch_plan::HarnessKind::OpenCode) return;
  if (run.task) argv.insert(argv.end(), {"run", "--format", "json"});
  if (!run.safe) argv.emplace_back("--auto");
  if (run.continue_session)
    argv.emplace_back("--continue");
  else if (run.session)
    argv.insert(argv.end(), {"--session", *run.session});
  argv.insert(argv.end(), {"--model", "dorv/" + route_plan::opencode_model(provider, selection)});
}

}  // namespace dorv::opencode_harness

namespace dorv::opencode_harness {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { vantor_api::curl::lib().url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (vantor_api::curl::lib().url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  vantor_api::curl::lib().free(out);
  return text;
}

bool loopback_host(std::string host) {
  host = common::ascii::lower(host);
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 1, digits = 0;
  for (char c : std::string_view(host).substr(4)) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (common::ascii::is_digit(c) && ++digits <= 3) {
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

}  // namespace

common::Result<std::string> normalize_base_url(std::string_view url) {
  constexpr std::string_view kInvalid = "invalid OpenCode base URL";
  constexpr std::string_view kShape =
      "OpenCode base URL must be HTTP(S) without credentials, query or fragment";
  constexpr std::string_view kLoopback =
      "OpenCode base URL must be HTTPS, or plain HTTP to a loopback address";
  if (const auto& loaded = vantor_api::curl::load(); !loaded)
    return common::fail("cannot check the OpenCode base URL: " + loaded.error().message());
  std::unique_ptr<CURLU, UrlDeleter> u(vantor_api::curl::lib().url());
  if (!u) return common::fail(std::string(kInvalid));
  // An embedded NUL would cut the text short and parse something else than was given.
  if (url.find('\0') != std::string_view::npos) return common::fail(std::string(kInvalid));
  // Any scheme parses, so that a non-HTTP URL is told apart from text that is no URL at all.
  if (vantor_api::curl::lib().url_set(u.get(), CURLUPART_URL, std::string(url).c_str(),
                                      CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return common::fail(std::string(kInvalid));
  const std::string scheme = common::ascii::lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
  if ((scheme != "http" && scheme != "https") || url_part(u.get(), CURLUPART_USER) ||
      url_part(u.get(), CURLUPART_PASSWORD) || url_part(u.get(), CURLUPART_OPTIONS) ||
      url_part(u.get(), CURLUPART_QUERY) || url_part(u.get(), CURLUPART_FRAGMENT))
    return common::fail(std::string(kShape));
  // Plain HTTP only where the bytes never leave the machine: the provider key travels with it.
  if (scheme == "http" && !loopback_host(url_part(u.get(), CURLUPART_HOST).value_or("")))
    return common::fail(std::string(kLoopback));
  auto text = url_part(u.get(), CURLUPART_URL);
  if (!text) return common::fail(std::string(kInvalid));
  while (!text->empty() && text->back() == '/') text->pop_back();
  if (!text->ends_with("/v1")) *text += "/v1";
  return *text;
}

std::optional<std::string> check_base_url_env() {
  const auto value = common::env::get("ANTHROPIC_BASE_URL");
  if (!value) return std::nullopt;
  if (auto r = normalize_base_url(*value); !r) return r.error().message();
  return std::nullopt;
}

std::optional<std::string> check_launch_options(const launch_plan::OpenCodeRequest& a) {
  if (a.message) return "OpenCode does not support --message; use -p for a prompt";
  if (a.resume_without_session)
    return "OpenCode requires --resume=<session>; use --continue for the last session";
  if (a.effort_or_context_window)
    return "OpenCode does not support dorv --effort or --context-window; pass native options "
           "after --";
  if (a.unattended_or_plan_mode)
    return "OpenCode does not support dorv --unattended or --allow-plan-mode";
  if (a.codex_overrides_or_allow_model)
    return "OpenCode does not support Codex config overrides or --allow-model";
  return check_base_url_env();
}

}  // namespace dorv::opencode_harness

namespace dorv::opencode_harness {

using Json = nlohmann::ordered_json;

std::optional<std::string> lookup_launch_env(const EnvList& env, std::string_view name) {
  for (const auto& [k, v] : env)
    if (common::ascii::iequals(k, name)) return v;
  auto v = common::env::get(name);
  if (v && common::utf8::valid(*v)) return v;
  return std::nullopt;
}

common::Result<Json*> ensure_object_field(Json& value, const std::string& key) {
  if (!value.is_object()) return common::fail(std::string("OpenCode config must be a JSON object"));
  auto it = value.find(key);
  if (it == value.end()) {
    value[key] = Json::object();
    return &value[key];
  }
  if (!it->is_object())
    return common::fail(fmt::format("OpenCode config {} must be a JSON object", key));
  return &*it;
}

std::optional<std::string> apply_model_limits(Json& entry,
                                              std::optional<std::uint32_t> context_window) {
  auto limit = ensure_object_field(entry, "limit");
  if (!limit) return limit.error().message();
  Json& l = **limit;
  if (l.contains("context")) {
    if (!l.contains("output")) {
      if (!context_window)
        return "unknown OpenCode model: supply positive limit.output in OPENCODE_CONFIG_CONTENT";
      l["output"] = kDefaultOutputLimit;
    }
  } else {
    if (!context_window)
      return "unknown OpenCode model: supply positive limit.context and limit.output in "
             "OPENCODE_CONFIG_CONTENT";
    l["context"] = *context_window;
    if (!l.contains("output")) l["output"] = kDefaultOutputLimit;
  }
  const Json& c = l["context"];
  const Json& o = l["output"];
  auto positive = [](const Json& v) {
    return (v.is_number_unsigned() || v.is_number_integer()) && v.get<std::int64_t>() > 0;
  };
  if (!positive(c) || !positive(o) || o.get<std::int64_t>() >= c.get<std::int64_t>())
    return "OpenCode model limits must be positive integers with output below context";
  return std::nullopt;
}

std::optional<std::string> prepare_launch_config(const OpenCodeLaunch& launch, EnvList& env) {
  const auto& route = launch.route;
  if (!route.slots.main) return "OpenCode requires an explicit or reviewed default model";
  if (route.upstreams.empty()) return "OpenCode requires a Messages API upstream";
  const std::string model = route.slots.main->wire_id;
  using launch_plan::ModelProvider;
  std::optional<std::string> key;
  bool keyless = false;
  switch (launch.provider) {
    case ModelProvider::Claude:
      key = lookup_launch_env(env, "ANTHROPIC_API_KEY");
      if (!key) key = lookup_launch_env(env, "ANTHROPIC_AUTH_TOKEN");
      break;
    case ModelProvider::Codex:
      keyless = true;
      break;
    default:
      if (launch.key_variable) key = lookup_launch_env(env, *launch.key_variable);
      if (!key && launch.stored_key) key = launch.stored_key();
      break;
  }
  if (!keyless && (!key || common::ascii::trim(*key).empty()))
    return "OpenCode requires this provider's API key; configure its environment variable or "
           "dorv auth";
  Json doc = Json::object();
  if (auto user = lookup_launch_env(env, "OPENCODE_CONFIG_CONTENT")) {
    doc = Json::parse(*user, nullptr, false);
    if (doc.is_discarded()) return "OPENCODE_CONFIG_CONTENT must contain valid JSON";
  }
  auto base = normalize_base_url(route.upstreams.front().base_url);
  if (!base) return base.error().message();
  // The key goes to an owner-only file the configuration names, never into the variable every
  // process the agent starts can read.
  std::string key_ref;
  if (key) {
    if (launch.key_dir.empty()) return "OpenCode key file has no folder";
    const auto file = launch.key_dir / "opencode-api-key";
    if (auto w = common::atomic_file::write(file, *key, 0600, common::atomic_file::Sync::scratch);
        !w)
      return fmt::format("could not write the OpenCode key file: {}", w.error().message());
    key_ref = "{file:" + file.string() + "}";
  }
  auto provider = ensure_object_field(doc, "provider");
  if (!provider) return provider.error().message();
  auto dorv = ensure_object_field(**provider, "dorv");
  if (!dorv) return dorv.error().message();
  (**dorv)["npm"] = "@ai-sdk/anthropic";
  (**dorv)["name"] = "dorv";
  auto options = ensure_object_field(**dorv, "options");
  if (!options) return options.error().message();
  (**options)["baseURL"] = *base;
  (**options)["apiKey"] = key_ref;
  auto models = ensure_object_field(**dorv, "models");
  if (!models) return models.error().message();
  auto entry = ensure_object_field(**models, model);
  if (!entry) return entry.error().message();
  (**entry)["name"] = model;
  if (auto bad = apply_model_limits(**entry, route.context.max_tokens)) return bad;
  doc["model"] = "dorv/" + model;
  doc["small_model"] = "dorv/" + model;
  doc["enabled_providers"] = Json::array({"dorv"});
  std::string text;
  try {
    text = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return "could not encode OpenCode configuration";
  }
  std::erase_if(env, [](const auto& p) {
    return common::ascii::iequals(p.first, "OPENCODE_CONFIG_CONTENT");
  });
  env.emplace_back("OPENCODE_CONFIG_CONTENT", std::move(text));
  return std::nullopt;
}

}  // namespace dorv::opencode_harness
