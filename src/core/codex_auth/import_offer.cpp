#include "core/codex_auth/import_offer.hpp"

#include <fmt/core.h>

#include "common/ascii.hpp"

namespace dorv::codex_auth {
namespace {

bool same_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (common::ascii::to_lower(a[i]) != common::ascii::to_lower(b[i])) return false;
  return true;
}

}  // namespace

ImportCase import_case(const std::optional<SubscriptionCredentials>& own,
                       const SubscriptionCredentials& cli) {
  if (!own) return ImportCase::Import;
  const bool ids = own->account_id && cli.account_id;
  const bool emails = own->email && cli.email;
  const bool same_id = ids && *own->account_id == *cli.account_id;
  const bool same_email = emails && same_ignoring_case(*own->email, *cli.email);
  if (same_id && same_email) return ImportCase::Repair;
  if (ids && !same_id) return ImportCase::Switch;
  if (emails && !same_email) return ImportCase::Switch;
  return ImportCase::Replace;
}

ImportPicker prompt_import_codex_login(const std::string& label,
                                       const std::optional<std::string>& account, ImportCase c) {
  ImportPicker p;
  switch (c) {
    case ImportCase::Import:
      p.question =
          fmt::format("Codex CLI login found for {}. Use it for the Claude harness bridge?", label);
      p.choices.push_back({"Yes, import it", "copies into dorv's own store"});
      break;
    case ImportCase::Repair:
      p.question = fmt::format(
          "Dorv's Codex login cannot refresh. Repair it from the Codex CLI login for {}?", label);
      p.choices.push_back({"Yes, repair dorv login", "replaces the rejected dorv copy"});
      break;
    case ImportCase::Switch:
      p.question =
          fmt::format("Dorv's Codex login cannot refresh. Switch this bridge to {} (account {})?",
                      label, account.value_or("unknown"));
      p.choices.push_back({"Yes, switch accounts", "changes the account used by this bridge"});
      break;
    case ImportCase::Replace:
      p.question = fmt::format(
          "Dorv's Codex login cannot refresh. Replace it with the Codex CLI login for {}? Account "
          "identity cannot be confirmed.",
          label);
      p.choices.push_back({"Yes, replace dorv login", "account identity could not be confirmed"});
      break;
  }
  p.choices.push_back({"Not now", "this launch only"});
  p.choices.push_back({"No, don't ask again", "persisted"});
  p.key_hint = "Up/Down move, Enter select, Esc not now";
  p.note = "Refreshes stay in dorv's copy; the Codex CLI may later need a re-login.";
  return p;
}

}  // namespace dorv::codex_auth
