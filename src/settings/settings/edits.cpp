/*
 * Applies typed edits to the user settings and checks the result before it is saved.
 * update_user_settings takes the lock, loads the file, passes the document through
 * apply_edits_to_document and writes it only on success. That step fills defaults, sets the edited
 * keys, validates all provider entries with parse_provider_settings and works out which agent the
 * launch preference means, since a scope request is stored under that agent. The parsing and
 * preference functions also serve plain reads and change nothing.
 */
#include "settings/settings/edits.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "core/provider_catalog.hpp"
#include "settings/settings/document.hpp"

namespace dorv::settings {

namespace {

using P = ModelProvider;

SettingsError perr(P p, std::string text) {
  return SettingsError::provider_error(p, std::move(text));
}

SettingsResult<std::optional<std::string>> optional_string(const Document& entry, const char* key,
                                                           P p) {
  // Three outcomes: a missing key or null is a success with no value, a string is returned, and
  // any other type is an error naming the provider. Callers therefore test the result first and
  // the optional inside it second.
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(perr(p, fmt::format("{} must be a string", key)));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

LaunchSetupScope launch_setup_scope(const Document& doc, std::string_view agent) {
  auto* v = find_path(doc, {"launch_setup", agent, "scope"});
  if (!v || !v->is_string()) return LaunchSetupScope::unset;
  auto s = v->get_ref<const std::string&>();
  if (s == "global") return LaunchSetupScope::global;
  // Both spellings are read, but set_launch_setup_scope writes only the hyphenated one.
  if (s == "session-only" || s == "session_only") return LaunchSetupScope::session_only;
  return LaunchSetupScope::unset;
}

// ensure_section replaces a launch_setup or agent entry that is not an object, so the assignment
// always has an object to write to.
void set_launch_setup_scope(Document& doc, HarnessKind kind, bool global) {
  auto& ls = ensure_section(doc, "launch_setup");
  auto& entry = ensure_section(ls, agent_kind_name(kind));
  entry["scope"] = global ? "global" : "session-only";
}

// Never fails: a name that does not parse is treated like a missing one and leaves the field empty
// or open to the fallbacks below.
LaunchPreference launch_preference(const Document& doc) {
  LaunchPreference out;
  const Document* backend = find_path(doc, {"backend", "default"});
  if (backend && backend->is_string())
    out.provider = parse_model_provider(backend->get<std::string>());
  if (!out.provider) {
    // Without a usable backend the scopes decide, but only if exactly one of the two is global.
    // Claude global and Codex session-only gives Claude; both global, or neither, says nothing and
    // the provider stays empty.
    bool claude = launch_setup_scope(doc, "claude") == LaunchSetupScope::global;
    bool codex = launch_setup_scope(doc, "codex") == LaunchSetupScope::global;
    if (claude != codex) out.provider = claude ? P::Claude : P::Codex;
  }
  const Document* harness = find_path(doc, {"harness", "default"});
  if (harness && harness->is_string())
    out.harness = parse_harness_name_lowercase(harness->get<std::string>());
  // The backend text can also name the Antigravity agent, which then fills the harness. An
  // explicit harness that parsed wins over it.
  if (!out.harness && backend && backend->is_string() &&
      parse_agent_kind(backend->get<std::string>()) == HarnessKind::Antigravity)
    out.harness = HarnessChoice::Antigravity;
  return out;
}

common::Result<HarnessKind, LaunchTargetError> launch_preference_agent(
    const LaunchPreference& pref) {
  auto provider = pref.provider;
  // A missing harness is handled as Default, so the provider alone picks the agent at the end of
  // the switch.
  switch (pref.harness.value_or(HarnessChoice::Default)) {
    case HarnessChoice::Claude:
      return HarnessKind::Claude;
    case HarnessChoice::Codex:
      // A missing provider counts as Claude here, so a Codex harness with no provider yields
      // claude_with_codex. Only the Codex provider passes.
      switch (provider.value_or(P::Claude)) {
        case P::Codex:
          return HarnessKind::Codex;
        case P::Claude:
          return std::unexpected(LaunchTargetError::claude_with_codex);
        case P::DeepSeek:
          return std::unexpected(LaunchTargetError::deepseek_with_codex);
        case P::Kimi:
          return std::unexpected(LaunchTargetError::kimi_with_codex);
        case P::OpenRouter:
          return std::unexpected(LaunchTargetError::openrouter_with_codex);
      }
      break;
    case HarnessChoice::DeepSeek:
      return HarnessKind::DeepSeek;
    case HarnessChoice::OpenCode:
      // An empty optional does not equal P::Codex, so OpenCode with no provider is accepted. The
      // same comparison under Default sends an empty provider to Claude.
      if (provider == P::Codex) return std::unexpected(LaunchTargetError::codex_with_opencode);
      return HarnessKind::OpenCode;
    case HarnessChoice::Antigravity:
      return HarnessKind::Antigravity;
    case HarnessChoice::Default:
      return provider == P::Codex ? HarnessKind::Codex : HarnessKind::Claude;
  }
  return HarnessKind::Claude;
}

// Stops at the first bad entry and returns its error, so a caller gets either all preferences or
// none.
SettingsResult<ProviderSettings> parse_provider_settings(const Document& doc) {
  ProviderSettings out;
  const Document* providers = find_path(doc, {"providers"});
  for (auto p : kAllProviders) {
    // A missing or non-object providers section means no preferences, not an error. The loop asks
    // for known providers by name, so other keys in the section are never looked at.
    if (!providers || !providers->is_object()) break;
    auto it = providers->find(std::string(provider_name(p)));
    if (it == providers->end()) continue;
    const Document& entry = *it;
    if (!entry.is_object()) return std::unexpected(perr(p, "expected an object"));
    ProviderPreference pref{p, {}, {}, {}, {}};
    auto model = optional_string(entry, "model", p);
    if (!model) return std::unexpected(model.error());
    if (*model) {
      const std::string& text = **model;
      // The catalog row, when found, supplies the stored ID, and its provider must be the one
      // whose entry this is. A model listed for another provider is refused even though its ID is
      // valid.
      const auto* row = provider_catalog::find_by_id(text);
      // This one extra name is looked up under the ID "deepseek-flash", so a file that holds it
      // still loads and yields that row's ID.
      if (!row && text == "deepseek-v4-flash") row = provider_catalog::find_by_id("deepseek-flash");
      if (row) {
        if (row->provider != p)
          return std::unexpected(perr(p, fmt::format("model '{}' belongs to provider '{}'", text,
                                                     provider_name(row->provider))));
        pref.model = std::string(row->id);
      } else if (p == P::OpenRouter && !provider_catalog::provider_from_model_prefix(text)) {
        pref.model = text;
      } else {
        return std::unexpected(
            perr(p, fmt::format("model '{}' is not a canonical catalog ID", text)));
      }
    }
    auto harness = optional_string(entry, "harness", p);
    if (!harness) return std::unexpected(harness.error());
    if (*harness) {
      // Parsing an unknown name gives an empty optional, which would look like "no harness set",
      // so it is turned into an error at once.
      pref.harness = parse_harness_name_lowercase(**harness);
      if (!pref.harness)
        return std::unexpected(perr(
            p, fmt::format("harness '{}' must be default, claude, codex, deepseek, opencode, or "
                           "antigravity",
                           **harness)));
    }
    auto effort = optional_string(entry, "effort", p);
    if (!effort) return std::unexpected(effort.error());
    if (*effort) {
      pref.effort = parse_effort_name(**effort);
      if (!pref.effort)
        return std::unexpected(perr(p, fmt::format("unknown effort '{}'", **effort)));
    }
    auto cw = optional_string(entry, "context_window", p);
    if (!cw) return std::unexpected(cw.error());
    if (*cw) {
      if (**cw != "auto" && **cw != "1m")
        return std::unexpected(
            perr(p, fmt::format("context_window '{}' must be auto or 1m", **cw)));
      pref.context_window = **cw;
    }
    std::optional<std::string> effort_text;
    // The resolver takes the effort as text, so the parsed level is turned back into its name.
    if (pref.effort) effort_text = std::string(effort_name(*pref.effort));
    // Checked against the table alone: validating a settings file never reaches the network.
    auto resolved = provider_catalog::resolve_model_selection_with(
        provider_catalog::table_wire_model, p, pref.model, effort_text, pref.context_window);
    // The fields may each be valid and still not fit together, so the resolver sees model, effort
    // and context window at once.
    if (!resolved) return std::unexpected(perr(p, resolved.error().message()));
    // These two checks cover the harness stored with a provider. The document-wide default harness
    // is checked separately, by launch_preference_agent.
    if (pref.harness == HarnessChoice::Antigravity)
      return std::unexpected(perr(
          p, "the Antigravity harness uses its own Google sign-in and cannot run this provider"));
    if (pref.harness == HarnessChoice::Codex && p != P::Codex)
      return std::unexpected(perr(p, "the Codex harness cannot run this provider"));
    // Reached only after every check on the entry. An entry with no fields set is still added,
    // with empty optionals.
    out.preferences.push_back(std::move(pref));
  }
  // Read outside the loop because it belongs to the settings as a whole, not to a
  // ProviderPreference. Null counts as unset.
  if (const Document* zdr = find_path(doc, {"providers", "openrouter", "zdr"});
      zdr && !zdr->is_null()) {
    if (!zdr->is_boolean()) return std::unexpected(perr(P::OpenRouter, "zdr must be a boolean"));
    out.openrouter_zdr = zdr->get<bool>();
  }
  // An unrecognised backend or harness default leaves its field empty here and does not fail the
  // parse, unlike a bad harness inside a provider entry.
  auto pref = launch_preference(doc);
  out.preferred_provider = pref.provider;
  out.preferred_harness = pref.harness;
  return out;
}

SettingsResult<ProviderSettings> provider_settings() {
  auto home = require_home();
  if (!home) return std::unexpected(home.error());
  auto doc = load_user_settings(*home);
  if (!doc) return std::unexpected(doc.error());
  return parse_provider_settings(*doc);
}

namespace {

void apply_provider_edit(Document& doc, const ProviderEdit& edit) {
  if (!edit.provider) return;
  auto& providers = ensure_section(doc, "providers");
  // Creates the provider's entry even when the edit sets no field, and replaces one that is not an
  // object.
  auto& entry = ensure_section(providers, provider_name(*edit.provider));
  if (edit.model) entry["model"] = *edit.model;
  if (edit.harness) entry["harness"] = harness_name(*edit.harness);
  // Neither branch matches std::monostate, so an untouched effort keeps its stored value and only
  // Remove deletes the key. The context window follows the same pattern.
  if (auto* e = std::get_if<EffortLevel>(&edit.effort))
    entry["effort"] = effort_name(*e);
  else if (std::holds_alternative<Remove>(edit.effort))
    remove_key(entry, "effort");
  if (auto* c = std::get_if<std::string>(&edit.context_window))
    entry["context_window"] = *c;
  else if (std::holds_alternative<Remove>(edit.context_window))
    remove_key(entry, "context_window");
}

}  // namespace

// Changes `doc` in place and may fail after some edits are in, so on an error the caller must drop
// the document, as update_user_settings does.
SettingsResult<void> apply_edits_to_document(Document& doc, SettingsEdits edits,
                                             ScopeRequest scope) {
  fill_settings_defaults(doc);
  if (edits.backend) ensure_section(doc, "backend")["default"] = provider_name(*edits.backend);
  if (edits.harness) ensure_section(doc, "harness")["default"] = harness_name(*edits.harness);
  if (edits.pr_wait_fail_fast)
    ensure_section(doc, "git")["pr_wait_fail_fast"] = *edits.pr_wait_fail_fast;
  if (edits.gh_read_broker) ensure_section(doc, "git")["gh_read_broker"] = *edits.gh_read_broker;
  if (edits.web_term_enabled) ensure_section(doc, "web_term")["enabled"] = *edits.web_term_enabled;
  if (edits.openrouter_zdr) {
    auto& providers = ensure_section(doc, "providers");
    // ensure_section is not used for this entry: it would replace a malformed openrouter value
    // with {}, whereas here that value is reported and kept.
    if (!providers.contains("openrouter")) providers["openrouter"] = Document::object();
    auto& entry = providers["openrouter"];
    if (!entry.is_object()) return std::unexpected(perr(P::OpenRouter, "expected an object"));
    entry["zdr"] = *edits.openrouter_zdr;
  }
  if (edits.delete_remote_branches)
    ensure_section(doc, "gc")["delete_remote_branches"] = *edits.delete_remote_branches;
  if (edits.block_cd) {
    auto& bash = ensure_section(doc, "bash");
    switch (*edits.block_cd) {
      case BlockCdSetting::On:
        bash["block_cd"] = true;
        break;
      case BlockCdSetting::Off:
        bash["block_cd"] = false;
        break;
      case BlockCdSetting::Auto:
        // Stored as text because a boolean can hold only On and Off. parse_block_cd reads all
        // three forms back.
        bash["block_cd"] = "auto";
        break;
    }
  }
  // Runs after the zdr edit, which survives because ensure_section keeps an entry that is already
  // an object.
  for (const auto& edit : edits.providers) apply_provider_edit(doc, edit);
  // Checks the whole document, not just the edits, so an invalid provider entry already in the
  // file also blocks an unrelated change.
  if (auto valid = parse_provider_settings(doc); !valid) return std::unexpected(valid.error());
  // Must follow the edits so that the new defaults count. Setting backend to Codex with no harness
  // and set_global marks the codex entry as global. The conflict check runs even when the scope is
  // left alone.
  auto agent = launch_preference_agent(launch_preference(doc));
  if (!agent) return std::unexpected(SettingsError::launch_preferences(agent.error()));
  if (scope != ScopeRequest::leave)
    set_launch_setup_scope(doc, *agent, scope == ScopeRequest::set_global);
  return {};
}

SettingsResult<void> update_user_settings(const fs::path& home, SettingsEdits edits,
                                          ScopeRequest scope) {
  if (auto made = create_private_dirs(settings_dir(home)); !made)
    return std::unexpected(made.error());
  // Loading must come after the lock: a copy read earlier could miss another writer's change and
  // then overwrite it. `lock` stays in scope until the write has returned.
  auto lock = lock_settings_file(settings_lock_path(home));
  if (!lock) return std::unexpected(lock.error());
  auto doc = load_user_settings(home);
  if (!doc) return std::unexpected(doc.error());
  // Returning here skips the write, which leaves the file on disk as it was.
  if (auto r = apply_edits_to_document(*doc, std::move(edits), scope); !r) return r;
  return write_settings_file(settings_json_path(home), *doc);
}

std::optional<std::string> changed_string_value(ModelProvider provider, bool condition,
                                                bool suppress,
                                                const std::optional<std::string>& chosen,
                                                const std::optional<std::string>& stored) {
  // Gives a value only when there is something new to store. With stored "a/x", choosing "a/x"
  // again yields none, while "a/y", or any choice when nothing is stored, is returned.
  if (provider != P::OpenRouter || !condition || suppress || !chosen) return std::nullopt;
  if (stored && *stored == *chosen) return std::nullopt;
  return *chosen;
}

}  // namespace dorv::settings
