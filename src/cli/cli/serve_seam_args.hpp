#pragma once
// Records of the gateway's `serve`, and of the hidden test seams: device logins, payload rules
// and the dialect translators.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli/sub_common.hpp"

namespace dorv::cli {

struct InternalXaiDeviceLoginArgs {
  std::optional<std::string> discovery_url;
  std::optional<std::string> device_endpoint;
  std::optional<std::string> token_endpoint;
  std::optional<std::uint64_t> interval_ms;
  std::optional<std::uint64_t> max_poll_ms;

  static Command& augment_args(Command& cmd);
  static Result<InternalXaiDeviceLoginArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const InternalXaiDeviceLoginArgs&,
                         const InternalXaiDeviceLoginArgs&) = default;
};

struct KimiDeviceLoginArgs {
  std::optional<std::string> domain;
  std::optional<std::string> device_endpoint;
  std::optional<std::string> token_endpoint;
  std::optional<std::uint64_t> interval_ms;
  std::optional<std::uint64_t> max_poll_ms;
  bool refresh_stored = false;

  static Command& augment_args(Command& cmd);
  static Result<KimiDeviceLoginArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const KimiDeviceLoginArgs&, const KimiDeviceLoginArgs&) = default;
};

struct MetaDeviceLoginArgs {
  std::optional<std::string> device_endpoint;
  std::optional<std::string> token_endpoint;
  std::optional<std::string> mint_url;
  std::optional<std::uint64_t> interval_ms;
  std::optional<std::uint64_t> max_poll_ms;
  bool status = false;

  static Command& augment_args(Command& cmd);
  static Result<MetaDeviceLoginArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const MetaDeviceLoginArgs&, const MetaDeviceLoginArgs&) = default;
};

struct ServeArgs {
  bool claude = false;
  bool codex = false;
  bool openrouter = false;
  bool deepseek = false;
  bool kimi = false;
  std::uint16_t port = 8317;

  static Command& augment_args(Command& cmd);
  static Result<ServeArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const ServeArgs&, const ServeArgs&) = default;
};

struct PayloadRulesArgs {
  std::optional<std::filesystem::path> rules;
  std::optional<std::string> model;
  std::string protocol = "claude";
  std::string from_protocol;
  std::vector<std::string> headers;
  std::optional<std::filesystem::path> settings_file;

  static Command& augment_args(Command& cmd);
  static Result<PayloadRulesArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const PayloadRulesArgs&, const PayloadRulesArgs&) = default;
};

// The three OpenAI-dialect seams share one layout and one reader.
struct OpenAiTranslateLayout {
  bool response = false;
  bool stream = false;
  std::optional<std::string> for_model;
  bool http = false;
  friend bool operator==(const OpenAiTranslateLayout&, const OpenAiTranslateLayout&) = default;
};

// The two Gemini seams share the other layout and reader.
struct GeminiTranslateLayout {
  std::optional<std::string> model;
  bool response = false;
  bool stream = false;
  bool http = false;
  friend bool operator==(const GeminiTranslateLayout&, const GeminiTranslateLayout&) = default;
};

Result<OpenAiTranslateLayout> read_openai_translate_layout(const ArgMatches& m);
Result<GeminiTranslateLayout> read_gemini_translate_layout(const ArgMatches& m);

#define DORV_CLI_TRANSLATE_RECORD(Name, Layout)                 \
  struct Name : Layout {                                        \
    static Command& augment_args(Command& cmd);                 \
    static Result<Name> from_arg_matches(const ArgMatches& m);  \
    friend bool operator==(const Name&, const Name&) = default; \
  }

DORV_CLI_TRANSLATE_RECORD(InternalOpenAiChatTranslateArgs, OpenAiTranslateLayout);
DORV_CLI_TRANSLATE_RECORD(InternalOpenAiResponsesTranslateArgs, OpenAiTranslateLayout);
DORV_CLI_TRANSLATE_RECORD(InternalOpenAiCompletionsTranslateArgs, OpenAiTranslateLayout);
DORV_CLI_TRANSLATE_RECORD(InternalClaudeGeminiTranslateArgs, GeminiTranslateLayout);
DORV_CLI_TRANSLATE_RECORD(InternalGeminiClientTranslateArgs, GeminiTranslateLayout);

#undef DORV_CLI_TRANSLATE_RECORD

}  // namespace dorv::cli
