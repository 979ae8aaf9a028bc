/*
 * Picks the model for one gateway request: a missing, blank or Claude name falls back to the
 * launch's default, and another name goes through resolve_slot_model(), whose typed error is
 * flattened to its message.
 */
#include "agents/codex_bridge/model_choice.hpp"
#include "common/error.hpp"

#include "common/ascii.hpp"

namespace dorv::codex_bridge {

common::Result<codex_model::CodexModelChoice> choice_for_requested_model(
    const std::optional<std::string>& requested,
    const codex_model::CodexModelChoice& launch_default) {
  if (!requested) return launch_default;
  auto t = common::ascii::trim(*requested);
  if (t.empty() || common::ascii::lower(t).starts_with("claude")) return launch_default;
  auto r = codex_model::resolve_slot_model(t);
  if (!r) return common::fail(r.error().message());
  return *r;
}

}  // namespace dorv::codex_bridge
