/*
 * Gives typed access to single user settings, so callers need not walk the JSON document
 * themselves. A caller that has a home directory picks a locked or an unlocked reader, and one
 * that has none uses a wrapper that finds it first. Readers typed SettingsResult can report a
 * failure, while those returning a plain number leave no room for one. Writers take either one
 * value or a whole SettingsEdits set, whose fields are described with the edit code.
 */
#pragma once
// Readers and writers of single keys of the user settings document, with their defaults and lock
// rules. Functions taking `home` read <home>/.dorv/settings.json; the wrappers without it resolve
// the home directory first.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings/edits.hpp"

namespace dorv::settings {

// 10 GiB (10 * 1024^3). fill_settings_defaults writes the same number as a literal for both
// tmp.warn_bytes and tmp.max_bytes, so a change here must be made there too or the two defaults
// drift apart.
inline constexpr std::uint64_t kDefaultTmpBytes = 10737418240ull;
// 20 GiB, repeated as the cache.warn_bytes literal in fill_settings_defaults. It stays below the
// 32 GiB cache maximum, leaving 12 GiB between warning and limit.
inline constexpr std::uint64_t kDefaultCacheWarnBytes = 21474836480ull;
inline constexpr std::uint64_t kDefaultCacheMaxBytes = 34359738368ull;
inline constexpr std::uint64_t kDefaultTrashMaxBytes = 21474836480ull;
// 50 GiB, the same figure that fill_settings_defaults writes for worktrees.warn_bytes.
inline constexpr std::uint64_t kDefaultWorktreesWarnBytes = 53687091200ull;

struct ForegroundToastSettings {
  bool toasts_enabled = true;
  bool claude_statusline = true;
};
struct CpuBannerSettings {
  std::uint64_t heartbeat_secs = 30;
  bool enabled = true;
};
// Every scope starts as unset, which is also what launch_setup_scope returns for a missing or
// unrecognised value.
struct LaunchSetupScopes {
  LaunchSetupScope claude = LaunchSetupScope::unset;
  LaunchSetupScope codex = LaunchSetupScope::unset;
  LaunchSetupScope antigravity = LaunchSetupScope::unset;
};
// Unset keeps "no choice made yet" apart from an explicit Never. The writer
// set_codex_import_cli_login takes a bool, so it has no way to ask for Unset.
enum class CodexLoginImport : std::uint8_t { Unset, Always, Never };
struct ExtraRootOverride {
  std::string path;
  std::string reason;
  // Compares both members, so the same path with a different reason counts as a different
  // override.
  friend bool operator==(const ExtraRootOverride&, const ExtraRootOverride&) = default;
};
struct SafeRmExtraRoots {
  std::vector<ExtraRootOverride> roots;
  std::vector<std::string> warnings;
};

// Locked readers.
SettingsResult<std::uint64_t> tmp_max_bytes(const fs::path& home);
// Unlike tmp_warn_bytes_at, this can hand an error back to the caller instead of a number.
SettingsResult<std::uint64_t> tmp_warn_bytes(const fs::path& home);
SettingsResult<std::uint64_t> cache_warn_bytes(const fs::path& home);
SettingsResult<std::uint64_t> trash_max_bytes(const fs::path& home);
SettingsResult<std::uint64_t> worktrees_warn_bytes(const fs::path& home);
SettingsResult<bool> web_term_enabled(const fs::path& home);
// [computer_use] enabled: sessions are offered the `zeto` server without --computer-use.
SettingsResult<bool> computer_use_offered(const fs::path& home);
// [computer_use] bypass_approvals: outside --safe the driver acts without its own approvals.
SettingsResult<bool> computer_use_bypass_approvals(const fs::path& home);
SettingsResult<bool> git_gh_read_broker(const fs::path& home);
SettingsResult<bool> git_pr_wait_fail_fast_at(const fs::path& home);
// An empty optional is distinct from a reserve of 0. fill_settings_defaults writes no key for this
// setting, so a file holding only defaults has no reserve.
SettingsResult<std::optional<std::uint64_t>> git_gh_read_broker_reserve_pct(const fs::path& home);
SettingsResult<bool> gc_delete_remote_branches(const fs::path& home);
SettingsResult<bool> shell_disable_powershell(const fs::path& home, HarnessKind agent);
// No default for the bash section is written into the file, so this key is often absent.
SettingsResult<BlockCdSetting> bash_block_cd(const fs::path& home);
SettingsResult<ForegroundToastSettings> foreground_toasts_enabled_at(const fs::path& home);
SettingsResult<CpuBannerSettings> foreground_cpu_banner_at(const fs::path& home);
SettingsResult<bool> hook_health_auto_fix_hooks_at(const fs::path& home);
SettingsResult<LaunchSetupScope> launch_setup_scope_for_agent_at(const fs::path& home,
                                                                 HarnessKind agent);
SettingsResult<LaunchPreference> read_launch_preference(const fs::path& home);
SettingsResult<std::vector<std::string>> codex_config_overrides_at(const fs::path& home,
                                                                   bool persist);
SettingsResult<Document> load_daemon_user_settings_at(const fs::path& home);

// Unlocked readers.
std::uint64_t tmp_warn_bytes_at(const fs::path& home);
std::uint64_t cache_max_bytes_at(const fs::path& home);
std::uint64_t cache_warn_bytes_at(const fs::path& home);
std::uint64_t worktrees_warn_bytes_at(const fs::path& home);
SafeRmExtraRoots safe_rm_extra_roots(const fs::path& home);
SettingsResult<std::optional<HarnessKind>> launcher_last_harness_at(const fs::path& home);
SettingsResult<CodexLoginImport> codex_import_cli_login(const fs::path& home);
LaunchSetupScopes launch_setup_scopes(const fs::path& home);

// Single-key writers.
SettingsResult<void> set_web_term_enabled(const fs::path& home, bool enabled);
SettingsResult<void> store_launcher_last_harness_at(const fs::path& home, HarnessKind agent);
SettingsResult<void> set_hook_health_auto_fix_at(const fs::path& home, bool enabled);
SettingsResult<void> set_codex_import_cli_login(const fs::path& home, bool always);
SettingsResult<void> set_optimize_settings(const fs::path& home, bool use_wendl_shims,
                                           bool install_wendl);

// Edit-set writers.
SettingsResult<void> apply_settings_edits(SettingsEdits edits);
SettingsResult<void> save_openrouter_default_model(std::string model);
// An empty provider or harness is not the same as a default one: in SettingsEdits an empty field
// leaves the stored key alone. ScopeRequest::leave likewise keeps the launch-setup scope as it is.
SettingsResult<void> save_global_setup_preference(std::optional<ModelProvider> provider,
                                                  std::optional<HarnessChoice> harness,
                                                  ScopeRequest scope);

// Home wrappers.
SettingsResult<ForegroundToastSettings> foreground_toasts_enabled();
SettingsResult<CpuBannerSettings> foreground_cpu_banner();
SettingsResult<bool> hook_health_auto_fix_hooks();
SettingsResult<void> set_hook_health_auto_fix(bool enabled);
// Read without the settings lock: it is asked on every shell hook decision.
SettingsResult<bool> git_pr_wait_fail_fast();
SettingsResult<LaunchSetupScope> launch_setup_scope_for_agent(HarnessKind agent);
SettingsResult<std::optional<HarnessKind>> launcher_last_harness();
SettingsResult<void> store_launcher_last_harness(HarnessKind agent);
SettingsResult<std::vector<std::string>> codex_config_overrides(bool persist);
SettingsResult<Document> load_daemon_user_settings();

// Whole-document lookups.
const ProviderEdit* find_provider_edit(const std::vector<ProviderEdit>& edits, ModelProvider p);
// Works on a document already in memory, so it needs neither a home directory nor the lock.
SafeRmExtraRoots parse_safe_rm_extra_roots(const Document& doc);

// Value readers shared with the other settings readers.
std::optional<std::uint64_t> read_u64(const Document* v);
std::optional<bool> read_bool(const Document* v);

}  // namespace dorv::settings
