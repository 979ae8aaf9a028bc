/*
 * Turns the model text a user types into a wire model with an optional effort, and back into a
 * label. resolve_slot_model() splits off the qualifier, reads it with parse_effort_qualifier() and
 * then looks the base up in the provider catalog; its failures are CodexModelError values that
 * become text only in message(). The environment readers at the end share one rule: text that is
 * not valid UTF-8 counts as unset.
 */
#include "agents/codex_model/model_label.hpp"
#include "common/error.hpp"

#include <fmt/core.h>

#include <charconv>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/provider_catalog.hpp"
#include "route/model_manifest/current.hpp"

namespace dorv::codex_model {

namespace {

using launch_plan::EffortLevel;
namespace pc = provider_catalog;

// The wire model a Codex row names today: the model manifest's for the three aliases, the row's
// own for the others.
std::string current_wire(const pc::CatalogModel& row) {
  return model_manifest::resolve_codex_alias(row.id, row.wire_model);
}

std::optional<std::string> valid_text(std::optional<std::string> v) {
  if (v && !common::utf8::valid(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::string CodexModelError::message() const {
  switch (kind) {
    case Kind::Empty:
      return "model selection is empty";
    case Kind::UnknownModel: {
      std::string names;
      for (const auto& row : pc::models()) {
        // Rows without an alias have no short name to offer, so the list leaves them out.
        if (row.provider != pc::ModelProvider::Codex || row.aliases.empty()) continue;
        names += (names.empty() ? "" : ", ") + std::string(row.aliases.front());
      }
      return fmt::format(
          "unknown Codex model '{}' — valid short names are {} (or pass a full model id such as "
          "gpt-5.6-terra)",
          text, names);
    }
    case Kind::UnknownEffort: {
      std::string efforts;
      for (auto n : launch_plan::enum_names<EffortLevel>())
        efforts += (efforts.empty() ? "" : ", ") + std::string(n);
      return fmt::format("unknown reasoning effort '{}' — valid efforts are {}", text, efforts);
    }
  }
  return {};
}

common::Result<std::optional<EffortLevel>> parse_effort_qualifier(std::string_view text) {
  auto t = common::ascii::trim(text);
  if (t.empty()) return std::nullopt;
  auto lower = common::ascii::lower(t);
  if (lower == "-1" || lower == "auto") return std::nullopt;
  // Named levels come first; only text that is no level name is read as a number below.
  if (auto e = pc::parse_effort(t)) return static_cast<EffortLevel>(static_cast<int>(*e));
  long long n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be a non-negative number: "12k" stops at the "k" and fails, and so does
  // "-5", while "-1" was taken as unset above.
  if (ec != std::errc() || end != t.data() + t.size() || n < 0) return common::fail(std::string(t));
  if (n == 0) return EffortLevel::None;
  // Each bound belongs to the lower level: 8192 gives Medium and 8193 gives High.
  if (n <= 1024) return EffortLevel::Low;
  if (n <= 8192) return EffortLevel::Medium;
  if (n <= 24576) return EffortLevel::High;
  if (n <= 49152) return EffortLevel::XHigh;
  return EffortLevel::Max;
}

common::Result<CodexModelChoice, CodexModelError> resolve_slot_model(std::string_view text) {
  using K = CodexModelError::Kind;
  auto trimmed = common::ascii::trim(text);
  if (trimmed.empty()) return std::unexpected(CodexModelError{K::Empty, {}});
  auto split = pc::split_model_qualifier(trimmed);
  if (split.base.empty()) return std::unexpected(CodexModelError{K::Empty, {}});
  std::optional<EffortLevel> effort;
  if (split.qualifier) {
    auto q = parse_effort_qualifier(*split.qualifier);
    if (!q) return std::unexpected(CodexModelError{K::UnknownEffort, *split.qualifier});
    effort = *q;
  }
  // Catalog names are matched in lower case, but split.base keeps its own spelling for the
  // pass-through and the error below.
  auto base = common::ascii::lower(split.base);
  for (const auto& row : pc::models()) {
    if (row.provider != pc::ModelProvider::Codex) continue;
    bool hit = row.id == base;
    for (auto alias : row.aliases) hit = hit || alias == base;
    if (hit) return CodexModelChoice{current_wire(row), effort};
  }
  // A name outside the catalog passes as a full model id when it holds a dash or a dot; a bare
  // word such as "foo" is an error.
  if (split.base.find_first_of("-.") != std::string::npos)
    return CodexModelChoice{split.base, effort};
  return std::unexpected(CodexModelError{K::UnknownModel, split.base});
}

std::string format_model_label(const CodexModelChoice& choice) {
  if (!choice.effort) return choice.model;
  return choice.model + "@" + std::string(launch_plan::enum_name(*choice.effort));
}

std::optional<std::string> remote_proxy_model_override() {
  // The model variable counts only while the origin variable is set too.
  if (!common::env::get("DORV_REMOTE_PROXY_ORIGIN")) return std::nullopt;
  auto v = valid_text(common::env::get("DORV_REMOTE_PROXY_MODEL"));
  if (!v) return std::nullopt;
  auto t = std::string(common::ascii::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

AmbientModelEnv read_ambient_model_env() {
  AmbientModelEnv out;
  out.anthropic_base_url = valid_text(common::env::get("ANTHROPIC_BASE_URL"));
  if (auto v = valid_text(common::env::get("CLAUDE_CODE_SUBAGENT_MODEL"))) {
    auto t = std::string(common::ascii::trim(*v));
    if (!t.empty()) out.subagent_model = t;
  }
  out.remote_proxy_model = remote_proxy_model_override();
  return out;
}

}  // namespace dorv::codex_model
