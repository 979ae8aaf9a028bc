/*
 * Turns the enumerations of the settings and launch records into their written names and back. The
 * to-name functions are switches over string literals, so the views they return stay valid for the
 * whole run. The provider, harness and effort parsers loop over the kAll arrays and compare the
 * text with the to-name result, which keeps each main spelling in one place; extra words are
 * tested separately. Unmatched text gives nullopt, except in parse_metered_provider, which returns
 * an error carrying the input.
 */
#include "core/settings/names.hpp"

#include <fmt/core.h>
#include "common/ascii.hpp"
#include "common/error.hpp"

namespace dorv::settings {

std::string_view provider_name(ModelProvider p) {
  switch (p) {
    case ModelProvider::Claude:
      return "claude";
    case ModelProvider::Codex:
      return "codex";
    case ModelProvider::DeepSeek:
      return "deepseek";
    case ModelProvider::Kimi:
      return "kimi";
    case ModelProvider::OpenRouter:
      return "openrouter";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. With no default
  // label, a compiler can still warn about an enumerator the switch misses.
  return "claude";
}

std::string_view model_provider_name(ModelProvider p) {
  return provider_name(p);
}

std::string_view harness_name(HarnessChoice h) {
  switch (h) {
    case HarnessChoice::Default:
      return "default";
    case HarnessChoice::Claude:
      return "claude";
    case HarnessChoice::Codex:
      return "codex";
    case HarnessChoice::DeepSeek:
      return "deepseek";
    case HarnessChoice::OpenCode:
      return "opencode";
    case HarnessChoice::Antigravity:
      return "antigravity";
  }
  return "default";
}

std::string_view agent_kind_name(HarnessKind a) {
  switch (a) {
    case HarnessKind::Claude:
      return "claude";
    case HarnessKind::Codex:
      return "codex";
    case HarnessKind::DeepSeek:
      // Differs from harness_name, which writes "deepseek", so the two results are not
      // interchangeable; parse_agent_kind reads both words.
      return "dsh";
    case HarnessKind::OpenCode:
      return "opencode";
    case HarnessKind::Antigravity:
      return "antigravity";
  }
  return "claude";
}

std::string_view effort_name(EffortLevel e) {
  switch (e) {
    case EffortLevel::None:
      return "none";
    case EffortLevel::Low:
      return "low";
    case EffortLevel::Medium:
      return "medium";
    case EffortLevel::High:
      return "high";
    case EffortLevel::XHigh:
      return "xhigh";
    case EffortLevel::Max:
      return "max";
  }
  return "none";
}

std::string_view setup_choice_name(SetupChoice c) {
  switch (c) {
    case SetupChoice::Claude:
      return "claude";
    case SetupChoice::Codex:
      return "codex";
    case SetupChoice::Deepseek:
      return "deepseek";
    case SetupChoice::Kimi:
      return "kimi";
    case SetupChoice::Openrouter:
      return "openrouter";
    case SetupChoice::Antigravity:
      return "antigravity";
  }
  return "claude";
}

std::optional<ModelProvider> parse_model_provider(std::string_view text) {
  // An enumerator missing from kAllProviders is never matched here, even when provider_name has a
  // case for it.
  for (auto p : kAllProviders)
    if (common::ascii::iequals(text, provider_name(p))) return p;
  return std::nullopt;
}

// Case is ignored here too: "DSH" fails every comparison in the loop, then matches the alias below
// it. "default" gives HarnessChoice::Default, not nullopt.
std::optional<HarnessChoice> parse_harness_name_lowercase(std::string_view text) {
  for (auto h : kAllHarnessChoices)
    if (common::ascii::iequals(text, harness_name(h))) return h;
  if (common::ascii::iequals(text, "dsh")) return HarnessChoice::DeepSeek;
  if (common::ascii::iequals(text, "agy")) return HarnessChoice::Antigravity;
  return std::nullopt;
}

std::optional<HarnessKind> parse_agent_kind(std::string_view text) {
  if (common::ascii::iequals(text, "claude")) return HarnessKind::Claude;
  if (common::ascii::iequals(text, "codex")) return HarnessKind::Codex;
  if (common::ascii::iequals(text, "dsh") || common::ascii::iequals(text, "deepseek"))
    return HarnessKind::DeepSeek;
  if (common::ascii::iequals(text, "opencode")) return HarnessKind::OpenCode;
  if (common::ascii::iequals(text, "antigravity") || common::ascii::iequals(text, "agy"))
    return HarnessKind::Antigravity;
  return std::nullopt;
}

std::optional<EffortLevel> parse_effort_name(std::string_view text) {
  for (auto e : kAllEfforts)
    if (common::ascii::iequals(text, effort_name(e))) return e;
  return std::nullopt;
}

std::string UnknownProviderError::message() const {
  return fmt::format(
      "{}={} is not a known provider; use claude (alias native), codex, deepseek, kimi or "
      "openrouter",
      variable, value);
}

common::Result<ModelProvider, UnknownProviderError> parse_metered_provider(
    std::string_view variable, std::string_view text) {
  // Tested here and not in parse_model_provider, so other readers of provider names still refuse
  // "native".
  if (common::ascii::iequals(text, "native")) return ModelProvider::Claude;
  if (auto p = parse_model_provider(text)) return *p;
  // Value comes first, the reverse of this function's parameters; both are strings, so a swap
  // would compile.
  return std::unexpected(UnknownProviderError{std::string(text), std::string(variable)});
}

}  // namespace dorv::settings
