#pragma once
// The offer a launch makes when the Codex CLI has a login and dorv's own is missing or cannot
// refresh: which situation it is, and the picker's question, choices, key hint and note.
#include <optional>
#include <string>
#include <vector>

#include "core/codex_auth/credentials.hpp"

namespace dorv::codex_auth {

enum class ImportCase { Import, Repair, Switch, Replace };

// Import without an own login; Repair when both account ids and both e-mails (ASCII case
// ignored) agree; Switch when the ids differ, or failing that the e-mails, or the ids agree
// while the e-mails differ; Replace in every other case.
ImportCase import_case(const std::optional<SubscriptionCredentials>& own,
                       const SubscriptionCredentials& cli);

struct ImportChoice {
  std::string label, detail;
};
struct ImportPicker {
  std::string question;
  std::vector<ImportChoice> choices;  // import, "Not now", "No, don't ask again"
  std::string key_hint, note;
};

// `label`: the Codex CLI login's e-mail, or the caller's words for a login without one.
ImportPicker prompt_import_codex_login(const std::string& label,
                                       const std::optional<std::string>& account, ImportCase c);

}  // namespace dorv::codex_auth
