#include "agents/opencode_harness.hpp"

#include "vantor_api/curl_api.hpp"

#include <memory>

#include "common/ascii.hpp"
#include "common/env.hpp"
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

}  // namespace

common::Result<std::string, std::string> normalize_base_url(std::string_view url) {
  constexpr std::string_view kInvalid = "invalid OpenCode base URL";
  constexpr std::string_view kShape =
      "OpenCode base URL must be HTTP(S) without credentials, query or fragment";
  if (const auto& loaded = vantor_api::curl::load(); !loaded)
    return std::unexpected("cannot check the OpenCode base URL: " + loaded.error().message());
  std::unique_ptr<CURLU, UrlDeleter> u(vantor_api::curl::lib().url());
  if (!u) return std::unexpected(std::string(kInvalid));
  // An embedded NUL would cut the text short and parse something else than was given.
  if (url.find('\0') != std::string_view::npos) return std::unexpected(std::string(kInvalid));
  // Any scheme parses, so that a non-HTTP URL is told apart from text that is no URL at all.
  if (vantor_api::curl::lib().url_set(u.get(), CURLUPART_URL, std::string(url).c_str(),
                                      CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::unexpected(std::string(kInvalid));
  const std::string scheme = common::ascii::lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
  if ((scheme != "http" && scheme != "https") || url_part(u.get(), CURLUPART_USER) ||
      url_part(u.get(), CURLUPART_PASSWORD) || url_part(u.get(), CURLUPART_OPTIONS) ||
      url_part(u.get(), CURLUPART_QUERY) || url_part(u.get(), CURLUPART_FRAGMENT))
    return std::unexpected(std::string(kShape));
  auto text = url_part(u.get(), CURLUPART_URL);
  if (!text) return std::unexpected(std::string(kInvalid));
  while (!text->empty() && text->back() == '/') text->pop_back();
  if (!text->ends_with("/v1")) *text += "/v1";
  return *text;
}

std::optional<std::string> check_base_url_env() {
  const auto value = common::env::get("ANTHROPIC_BASE_URL");
  if (!value) return std::nullopt;
  if (auto r = normalize_base_url(*value); !r) return r.error();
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
