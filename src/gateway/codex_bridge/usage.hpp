#pragma once
// Token usage of a relayed API-key answer, read from its bytes as they pass: one JSON answer (at
// most 64 KiB kept) or an event stream, in the provider's own usage dialect (Messages fields,
// DeepSeek's cache-hit fields, or OpenAI prompt/completion fields); the request's usage then
// joins the gateway's totals for the status line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "gateway/codex_bridge/fuse.hpp"
#include "gateway/codex_bridge/stream.hpp"

namespace dorv::codex_bridge {

enum class UsageFamily : std::uint8_t { anthropic = 0, deepseek = 1, kimi = 2, openrouter = 3 };

class UsageAccumulator {
 public:
  explicit UsageAccumulator(UsageFamily family) : family_(family) {}
  void feed(std::string_view bytes);
  void observe(const nlohmann::ordered_json& value);
  // Consumes what is left; usage only when input and output are known and cached <= input.
  std::optional<TurnUsage> finish();

 private:
  void read_messages_usage(const nlohmann::ordered_json& usage);
  void read_openai_usage(const nlohmann::ordered_json& usage);
  enum class Mode : std::uint8_t { undecided, json, not_json, too_large };
  UsageFamily family_;
  Mode mode_ = Mode::undecided;
  std::string kept_;
  SseReader events_;
  std::optional<std::uint64_t> input_, cached_, output_;
};

}  // namespace dorv::codex_bridge
