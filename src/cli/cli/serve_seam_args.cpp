#include "cli/cli/serve_seam_args.hpp"

namespace dorv::cli {
namespace {

constexpr const char* kIntervalHelp = "Minimum poll interval in milliseconds";
constexpr const char* kMaxPollHelp = "Bound on the whole polling wait, in milliseconds";

// Either both endpoint overrides are given or neither: one alone would mix a custom endpoint
// with a built-in or discovered partner.
void add_endpoints(Command& cmd, const char* device_help, const char* token_help) {
  cmd.arg(rec::opt_arg("device_endpoint", device_help).requires_("token_endpoint"));
  cmd.arg(rec::opt_arg("token_endpoint", token_help).requires_("device_endpoint"));
}

void add_poll_bounds(Command& cmd) {
  cmd.arg(rec::opt_arg("interval_ms", kIntervalHelp).parser(ValueParser::u64()));
  cmd.arg(rec::opt_arg("max_poll_ms", kMaxPollHelp).parser(ValueParser::u64()));
}

}  // namespace

Command& InternalXaiDeviceLoginArgs::augment_args(Command& cmd) {
  rec::group(cmd, "InternalXaiDeviceLoginArgs",
             {"discovery_url", "device_endpoint", "token_endpoint", "interval_ms", "max_poll_ms"});
  cmd.arg(rec::opt_arg("discovery_url", "Discovery document URL (defaults to xAI's)"));
  add_endpoints(cmd, "Device authorization endpoint, skipping discovery",
                "Token endpoint, skipping discovery");
  add_poll_bounds(cmd);
  return cmd;
}

Result<InternalXaiDeviceLoginArgs> InternalXaiDeviceLoginArgs::from_arg_matches(
    const ArgMatches& m) {
  InternalXaiDeviceLoginArgs r;
  r.discovery_url = rec::optional<std::string>(m, "discovery_url");
  r.device_endpoint = rec::optional<std::string>(m, "device_endpoint");
  r.token_endpoint = rec::optional<std::string>(m, "token_endpoint");
  r.interval_ms = rec::optional<std::uint64_t>(m, "interval_ms");
  r.max_poll_ms = rec::optional<std::uint64_t>(m, "max_poll_ms");
  return r;
}

Command& KimiDeviceLoginArgs::augment_args(Command& cmd) {
  rec::group(cmd, "KimiDeviceLoginArgs",
             {"domain", "device_endpoint", "token_endpoint", "interval_ms", "max_poll_ms",
              "refresh_stored"});
  cmd.arg(rec::opt_arg("domain", "Kimi domain: `com` (default) or `ai`"));
  add_endpoints(cmd, "Device authorization endpoint, overriding the compiled-in one",
                "Token endpoint, overriding the compiled-in one");
  add_poll_bounds(cmd);
  cmd.arg(rec::flag_arg("refresh_stored",
                        "Refresh the login stored in the OS vault instead of starting a new one"));
  return cmd;
}

Result<KimiDeviceLoginArgs> KimiDeviceLoginArgs::from_arg_matches(const ArgMatches& m) {
  KimiDeviceLoginArgs r;
  r.domain = rec::optional<std::string>(m, "domain");
  r.device_endpoint = rec::optional<std::string>(m, "device_endpoint");
  r.token_endpoint = rec::optional<std::string>(m, "token_endpoint");
  r.interval_ms = rec::optional<std::uint64_t>(m, "interval_ms");
  r.max_poll_ms = rec::optional<std::uint64_t>(m, "max_poll_ms");
  r.refresh_stored = DORV_TRY(rec::flag(m, "refresh_stored"));
  return r;
}

Command& MetaDeviceLoginArgs::augment_args(Command& cmd) {
  rec::group(
      cmd, "MetaDeviceLoginArgs",
      {"device_endpoint", "token_endpoint", "mint_url", "interval_ms", "max_poll_ms", "status"});
  add_endpoints(cmd, "Device authorization endpoint, overriding the compiled-in one",
                "Token endpoint, overriding the compiled-in one");
  cmd.arg(rec::opt_arg("mint_url", "API-key mint endpoint, overriding the compiled-in one"));
  add_poll_bounds(cmd);
  cmd.arg(
      rec::flag_arg("status", "Print the stored credential summary instead of starting a login"));
  return cmd;
}

Result<MetaDeviceLoginArgs> MetaDeviceLoginArgs::from_arg_matches(const ArgMatches& m) {
  MetaDeviceLoginArgs r;
  r.device_endpoint = rec::optional<std::string>(m, "device_endpoint");
  r.token_endpoint = rec::optional<std::string>(m, "token_endpoint");
  r.mint_url = rec::optional<std::string>(m, "mint_url");
  r.interval_ms = rec::optional<std::uint64_t>(m, "interval_ms");
  r.max_poll_ms = rec::optional<std::uint64_t>(m, "max_poll_ms");
  r.status = DORV_TRY(rec::flag(m, "status"));
  return r;
}

Command& ServeArgs::augment_args(Command& cmd) {
  rec::group(cmd, "ServeArgs", {"claude", "codex", "openrouter", "deepseek", "kimi", "port"});
  // At least one upstream: without any, `--claude` is the one reported as missing.
  cmd.arg(rec::flag_arg("claude", "Enable the Claude upstream")
              .required_unless_present_any({"codex", "deepseek", "kimi", "openrouter"}));
  cmd.arg(rec::flag_arg("codex", "Enable Codex using dorv's managed login or OPENAI_API_KEY"));
  cmd.arg(rec::flag_arg("openrouter", "Add the configured OpenRouter upstream"));
  cmd.arg(rec::flag_arg("deepseek",
                        "Add the configured DeepSeek upstream (vault key or DEEPSEEK_API_KEY)"));
  cmd.arg(rec::flag_arg("kimi", "Add the configured Kimi upstream (vault key or KIMI_API_KEY)"));
  cmd.arg(rec::opt_arg("port", "Local port for API clients; zero chooses an available port")
              .parser(ValueParser::u16())
              .default_value("8317"));
  return cmd;
}

Result<ServeArgs> ServeArgs::from_arg_matches(const ArgMatches& m) {
  ServeArgs r;
  r.claude = DORV_TRY(rec::flag(m, "claude"));
  r.codex = DORV_TRY(rec::flag(m, "codex"));
  r.openrouter = DORV_TRY(rec::flag(m, "openrouter"));
  r.deepseek = DORV_TRY(rec::flag(m, "deepseek"));
  r.kimi = DORV_TRY(rec::flag(m, "kimi"));
  r.port = DORV_TRY(rec::required<std::uint16_t>(m, "port"));
  return r;
}

Command& PayloadRulesArgs::augment_args(Command& cmd) {
  rec::group(cmd, "PayloadRulesArgs",
             {"rules", "model", "protocol", "from_protocol", "headers", "settings_file"});
  cmd.arg(rec::opt_arg("rules",
                       "Read the rules from this file instead of the stdin document. This is the "
                       "same loader `DORV_PAYLOAD_RULES` uses at gateway time")
              .parser(ValueParser::path())
              .conflicts_with("settings_file"));
  cmd.arg(rec::opt_arg("model",
                       "Model the rules select on. Absent matches no `models` entry, so only "
                       "model-agnostic rules fire"));
  cmd.arg(
      rec::opt_arg("protocol", "Protocol the rules select on (`claude` for `POST /v1/messages`)")
          .default_value("claude"));
  cmd.arg(rec::opt_arg("from_protocol",
                       "Protocol the *client* spoke (`openai` for `POST /v1/chat/completions`), "
                       "which a rule's `from-protocol` selector matches. Empty means unknown")
              .default_value(""));
  cmd.arg(rec::opt_arg("headers",
                       "A request header the rules can select on, as `Name: value`. Repeatable; "
                       "mirrors the headers a real request carries")
              .long_("header")
              .value_name("NAME: VALUE")
              .action(ArgAction::Append));
  cmd.arg(rec::opt_arg("settings_file",
                       "Read the rules from `requests.payload` in this settings file instead of "
                       "the stdin document \u2014 the owner the gateway uses when "
                       "`DORV_PAYLOAD_RULES` is unset")
              .parser(ValueParser::path())
              .conflicts_with("rules"));
  return cmd;
}

Result<PayloadRulesArgs> PayloadRulesArgs::from_arg_matches(const ArgMatches& m) {
  PayloadRulesArgs r;
  r.rules = rec::optional<std::filesystem::path>(m, "rules");
  r.model = rec::optional<std::string>(m, "model");
  r.protocol = DORV_TRY(rec::required<std::string>(m, "protocol"));
  r.from_protocol = DORV_TRY(rec::required<std::string>(m, "from_protocol"));
  r.headers = rec::list<std::string>(m, "headers");
  r.settings_file = rec::optional<std::filesystem::path>(m, "settings_file");
  return r;
}

namespace {

struct OpenAiHelps {
  const char* stream;
  const char* http;
};

Command& attach_openai(Command& cmd, const char* group, OpenAiHelps h) {
  rec::group(cmd, group, {"response", "stream", "for_model", "http"});
  cmd.arg(
      rec::flag_arg("response", "Translate an Anthropic Messages response, not an OpenAI request"));
  cmd.arg(rec::flag_arg("stream", h.stream).requires_("response"));
  cmd.arg(rec::opt_arg("for_model", "Model to report when the response body carries none"));
  cmd.arg(rec::flag_arg("http", h.http).requires_("response"));
  return cmd;
}

struct GeminiHelps {
  const char* model;
  const char* response;
  const char* stream;
  const char* http;
  bool stream_requires_response;
};

Command& attach_gemini(Command& cmd, const char* group, GeminiHelps h) {
  rec::group(cmd, group, {"model", "response", "stream", "http"});
  cmd.arg(rec::opt_arg("model", h.model));
  cmd.arg(rec::flag_arg("response", h.response));
  Arg stream = rec::flag_arg("stream", h.stream);
  if (h.stream_requires_response) stream.requires_("response");
  cmd.arg(std::move(stream));
  cmd.arg(rec::flag_arg("http", h.http).requires_("response"));
  return cmd;
}

template <class R>
Result<R> with_openai(const ArgMatches& m) {
  auto layout = DORV_TRY(read_openai_translate_layout(m));
  R r;
  static_cast<OpenAiTranslateLayout&>(r) = std::move(layout);
  return r;
}

template <class R>
Result<R> with_gemini(const ArgMatches& m) {
  auto layout = DORV_TRY(read_gemini_translate_layout(m));
  R r;
  static_cast<GeminiTranslateLayout&>(r) = std::move(layout);
  return r;
}

constexpr const char* kPlainHttpHelp =
    "Emit the exact HTTP body the route writes, not one JSON per line";

}  // namespace

Result<OpenAiTranslateLayout> read_openai_translate_layout(const ArgMatches& m) {
  OpenAiTranslateLayout r;
  r.response = DORV_TRY(rec::flag(m, "response"));
  r.stream = DORV_TRY(rec::flag(m, "stream"));
  r.for_model = rec::optional<std::string>(m, "for_model");
  r.http = DORV_TRY(rec::flag(m, "http"));
  return r;
}

Result<GeminiTranslateLayout> read_gemini_translate_layout(const ArgMatches& m) {
  GeminiTranslateLayout r;
  r.model = rec::optional<std::string>(m, "model");
  r.response = DORV_TRY(rec::flag(m, "response"));
  r.stream = DORV_TRY(rec::flag(m, "stream"));
  r.http = DORV_TRY(rec::flag(m, "http"));
  return r;
}

Command& InternalOpenAiChatTranslateArgs::augment_args(Command& cmd) {
  return attach_openai(
      cmd, "InternalOpenAiChatTranslateArgs",
      {"Read the response as SSE and emit one chat.completion.chunk per line",
       "Emit the exact HTTP body the route writes, not one JSON per line: a chat.completion "
       "body, or `data: <chunk>` frames plus `[DONE]`"});
}
Result<InternalOpenAiChatTranslateArgs> InternalOpenAiChatTranslateArgs::from_arg_matches(
    const ArgMatches& m) {
  return with_openai<InternalOpenAiChatTranslateArgs>(m);
}

Command& InternalOpenAiResponsesTranslateArgs::augment_args(Command& cmd) {
  return attach_openai(
      cmd, "InternalOpenAiResponsesTranslateArgs",
      {"Read the response as SSE and emit one `response.*` event per line", kPlainHttpHelp});
}
Result<InternalOpenAiResponsesTranslateArgs> InternalOpenAiResponsesTranslateArgs::from_arg_matches(
    const ArgMatches& m) {
  return with_openai<InternalOpenAiResponsesTranslateArgs>(m);
}

Command& InternalOpenAiCompletionsTranslateArgs::augment_args(Command& cmd) {
  return attach_openai(cmd, "InternalOpenAiCompletionsTranslateArgs",
                       {"Read the response as SSE and emit one chunk per line", kPlainHttpHelp});
}
Result<InternalOpenAiCompletionsTranslateArgs>
InternalOpenAiCompletionsTranslateArgs::from_arg_matches(const ArgMatches& m) {
  return with_openai<InternalOpenAiCompletionsTranslateArgs>(m);
}

Command& InternalClaudeGeminiTranslateArgs::augment_args(Command& cmd) {
  return attach_gemini(
      cmd, "InternalClaudeGeminiTranslateArgs",
      {"Target Gemini model id", "Translate a Gemini response, not an Anthropic request",
       "Read the response as SSE and emit one Anthropic event per line",
       "Emit the exact HTTP body a route writes (a Messages body, or `event: "
       "<kind>` frames), not one JSON object per line",
       true});
}
Result<InternalClaudeGeminiTranslateArgs> InternalClaudeGeminiTranslateArgs::from_arg_matches(
    const ArgMatches& m) {
  return with_gemini<InternalClaudeGeminiTranslateArgs>(m);
}

Command& InternalGeminiClientTranslateArgs::augment_args(Command& cmd) {
  // The request direction of this seam takes the stream flag too, so it stands alone.
  return attach_gemini(cmd, "InternalGeminiClientTranslateArgs",
                       {"Model to serve the request with; without it the request's own model wins",
                        "Translate an Anthropic Messages response into a Gemini response",
                        "Read the response as SSE and emit one Gemini response chunk per line",
                        "Emit the exact HTTP body a route writes, not one JSON per line", false});
}
Result<InternalGeminiClientTranslateArgs> InternalGeminiClientTranslateArgs::from_arg_matches(
    const ArgMatches& m) {
  return with_gemini<InternalGeminiClientTranslateArgs>(m);
}

}  // namespace dorv::cli
