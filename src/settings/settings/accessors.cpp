#include "settings/settings/accessors.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "settings/settings/document.hpp"

namespace dorv::settings {

std::optional<std::uint64_t> read_u64(const Document* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<bool> read_bool(const Document* v) {
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

namespace {

// Lock, load, read, release: the lock handle closes on every path.
template <class F>
auto locked_read(const fs::path& home, F&& read) -> SettingsResult<decltype(read(Document{}))> {
  auto lock = lock_settings_file(settings_lock_path(home));
  if (!lock) return std::unexpected(lock.error());
  auto doc = load_user_settings(home);
  if (!doc) return std::unexpected(doc.error());
  return read(*doc);
}

// Create the folder, lock, load, fill defaults, edit, write, release.
template <class F>
SettingsResult<void> locked_write(const fs::path& home, F&& edit) {
  if (auto made = create_private_dirs(settings_dir(home)); !made)
    return std::unexpected(made.error());
  auto lock = lock_settings_file(settings_lock_path(home));
  if (!lock) return std::unexpected(lock.error());
  auto doc = load_user_settings(home);
  if (!doc) return std::unexpected(doc.error());
  fill_settings_defaults(*doc);
  edit(*doc);
  return write_settings_file(settings_json_path(home), *doc);
}

SettingsResult<std::uint64_t> locked_u64(const fs::path& home, const char* section, const char* key,
                                         std::uint64_t fallback) {
  return locked_read(home, [&](const Document& d) {
    return read_u64(find_path(d, {section, key})).value_or(fallback);
  });
}

SettingsResult<bool> locked_bool(const fs::path& home, const char* section, const char* key,
                                 bool fallback) {
  return locked_read(home, [&](const Document& d) {
    return read_bool(find_path(d, {section, key})).value_or(fallback);
  });
}

std::uint64_t unlocked_u64(const fs::path& home, const char* section, const char* key,
                           std::uint64_t fallback) {
  auto doc = load_user_settings(home);
  if (!doc) return fallback;
  return read_u64(find_path(*doc, {section, key})).value_or(fallback);
}

std::string_view shell_section(HarnessKind a) {
  return a == HarnessKind::Antigravity ? "agy" : agent_kind_name(a);
}

LaunchSetupScope scope_for(const Document& d, HarnessKind a) {
  if (a == HarnessKind::Antigravity) {
    auto s = launch_setup_scope(d, "antigravity");
    return s != LaunchSetupScope::unset ? s : launch_setup_scope(d, "agy");
  }
  return launch_setup_scope(d, agent_kind_name(a));
}

std::string_view last_harness_name(HarnessKind a) {
  return a == HarnessKind::DeepSeek ? "deepseek" : agent_kind_name(a);
}

template <class F>
auto with_home(F&& f) -> decltype(f(fs::path{})) {
  auto home = require_home();
  if (!home) return std::unexpected(home.error());
  return f(*home);
}

}  // namespace

SettingsResult<std::uint64_t> tmp_max_bytes(const fs::path& home) {
  return locked_u64(home, "tmp", "max_bytes", kDefaultTmpBytes);
}
SettingsResult<std::uint64_t> tmp_warn_bytes(const fs::path& home) {
  return locked_u64(home, "tmp", "warn_bytes", kDefaultTmpBytes);
}
SettingsResult<std::uint64_t> cache_warn_bytes(const fs::path& home) {
  return locked_u64(home, "cache", "warn_bytes", kDefaultCacheWarnBytes);
}
SettingsResult<std::uint64_t> trash_max_bytes(const fs::path& home) {
  return locked_u64(home, "trash", "max_bytes", kDefaultTrashMaxBytes);
}
SettingsResult<std::uint64_t> worktrees_warn_bytes(const fs::path& home) {
  return locked_u64(home, "worktrees", "warn_bytes", kDefaultWorktreesWarnBytes);
}
SettingsResult<bool> web_term_enabled(const fs::path& home) {
  return locked_bool(home, "web_term", "enabled", false);
}
SettingsResult<bool> computer_use_offered(const fs::path& home) {
  return locked_bool(home, "computer_use", "enabled", false);
}
SettingsResult<bool> computer_use_bypass_approvals(const fs::path& home) {
  return locked_bool(home, "computer_use", "bypass_approvals", false);
}
SettingsResult<bool> git_gh_read_broker(const fs::path& home) {
  return locked_bool(home, "git", "gh_read_broker", true);
}
SettingsResult<bool> git_pr_wait_fail_fast_at(const fs::path& home) {
  return locked_bool(home, "git", "pr_wait_fail_fast", true);
}
SettingsResult<std::optional<std::uint64_t>> git_gh_read_broker_reserve_pct(const fs::path& home) {
  return locked_read(home, [](const Document& d) {
    return read_u64(find_path(d, {"git", "gh_read_broker_reserve_pct"}));
  });
}
SettingsResult<bool> gc_delete_remote_branches(const fs::path& home) {
  return locked_bool(home, "gc", "delete_remote_branches", false);
}

SettingsResult<bool> shell_disable_powershell(const fs::path& home, HarnessKind agent) {
  return locked_read(home, [&](const Document& d) {
    const Document* shell = find_path(d, {"shell"});
    if (!shell) return false;
    if (auto v = read_bool(find_path(*shell, {shell_section(agent), "disable_powershell"})))
      return *v;
    return read_bool(find_path(*shell, {"disable_powershell"})).value_or(false);
  });
}

SettingsResult<BlockCdSetting> bash_block_cd(const fs::path& home) {
  return locked_read(home, [](const Document& d) {
    const Document* v = find_path(d, {"bash", "block_cd"});
    if (!v) return BlockCdSetting::Auto;
    return settings::parse_block_cd(*v).value_or(BlockCdSetting::Auto);
  });
}

SettingsResult<ForegroundToastSettings> foreground_toasts_enabled_at(const fs::path& home) {
  return locked_read(home, [](const Document& d) {
    ForegroundToastSettings out;
    const Document* t = find_path(d, {"foreground", "toasts"});
    if (!t || !t->is_object()) return out;
    out.toasts_enabled = read_bool(find_path(*t, {"enabled"})).value_or(true);
    out.claude_statusline = read_bool(find_path(*t, {"claude_statusline"})).value_or(true);
    return out;
  });
}

SettingsResult<CpuBannerSettings> foreground_cpu_banner_at(const fs::path& home) {
  return locked_read(home, [](const Document& d) {
    CpuBannerSettings out;
    const Document* t = find_path(d, {"foreground", "cpu_banner"});
    if (!t || !t->is_object()) return out;
    out.heartbeat_secs = read_u64(find_path(*t, {"heartbeat_secs"})).value_or(30);
    out.enabled = read_bool(find_path(*t, {"enabled"})).value_or(true);
    return out;
  });
}

SettingsResult<bool> hook_health_auto_fix_hooks_at(const fs::path& home) {
  return locked_bool(home, "hook_health", "auto_fix_hooks", true);
}

SettingsResult<LaunchSetupScope> launch_setup_scope_for_agent_at(const fs::path& home,
                                                                 HarnessKind agent) {
  return locked_read(home, [&](const Document& d) { return scope_for(d, agent); });
}

SettingsResult<LaunchPreference> read_launch_preference(const fs::path& home) {
  return locked_read(home, [](const Document& d) { return launch_preference(d); });
}

SettingsResult<std::vector<std::string>> codex_config_overrides_at(const fs::path& home,
                                                                   bool persist) {
  auto lock = lock_settings_file(settings_lock_path(home));
  if (!lock) return std::unexpected(lock.error());
  auto doc = load_user_settings(home);
  if (!doc) return std::unexpected(doc.error());
  auto bad = [&] {
    return std::unexpected(SettingsError::malformed(
        settings_json_path(home), "codex.config_overrides must be an array of strings"));
  };
  const Document* v = find_path(*doc, {"codex", "config_overrides"});
  if (v && v->is_array()) {
    std::vector<std::string> out;
    for (const auto& el : *v) {
      if (!el.is_string()) return bad();
      const auto& s = el.get_ref<const std::string&>();
      if (common::utf8::trim_white_space(s).empty()) continue;
      out.push_back(s);
    }
    return out;
  }
  if (v && !v->is_null()) return bad();
  if (persist) {
    fill_settings_defaults(*doc);
    if (auto w = write_settings_file(settings_json_path(home), *doc); !w)
      return std::unexpected(w.error());
  }
  return default_codex_config_overrides();
}

SettingsResult<Document> load_daemon_user_settings_at(const fs::path& home) {
  auto lock = lock_settings_file(settings_lock_path(home));
  if (!lock) return std::unexpected(lock.error());
  auto doc = load_user_settings(home);
  if (!doc) return std::unexpected(doc.error());
  Document filled = *doc;
  fill_settings_defaults(filled);
  std::error_code ec;
  bool exists = fs::is_regular_file(settings_json_path(home), ec);
  if (filled != *doc || !exists) {
    if (auto w = write_settings_file(settings_json_path(home), filled); !w)
      return std::unexpected(w.error());
  }
  return filled;
}

std::uint64_t tmp_warn_bytes_at(const fs::path& home) {
  return unlocked_u64(home, "tmp", "warn_bytes", kDefaultTmpBytes);
}
std::uint64_t cache_max_bytes_at(const fs::path& home) {
  return unlocked_u64(home, "cache", "max_bytes", kDefaultCacheMaxBytes);
}
std::uint64_t cache_warn_bytes_at(const fs::path& home) {
  return unlocked_u64(home, "cache", "warn_bytes", kDefaultCacheWarnBytes);
}
std::uint64_t worktrees_warn_bytes_at(const fs::path& home) {
  return unlocked_u64(home, "worktrees", "warn_bytes", kDefaultWorktreesWarnBytes);
}

SafeRmExtraRoots parse_safe_rm_extra_roots(const Document& doc) {
  SafeRmExtraRoots out;
  constexpr std::string_view key = "safe_rm.extra_roots";
  const Document* safe_rm = find_path(doc, {"safe_rm"});
  if (!safe_rm || !safe_rm->is_object()) return out;
  auto it = safe_rm->find("extra_roots");
  if (it == safe_rm->end()) return out;
  if (!it->is_array()) {
    out.warnings.push_back(
        fmt::format("{} ignored: must be a list of {{\"path\", \"reason\"}} objects", key));
    return out;
  }
  size_t i = 0;
  for (const auto& el : *it) {
    auto field = [&](const char* name) -> std::optional<std::string> {
      if (!el.is_object()) return std::nullopt;
      auto f = el.find(name);
      if (f == el.end() || !f->is_string()) return std::nullopt;
      auto t = common::utf8::trim_white_space(f->get_ref<const std::string&>());
      if (t.empty()) return std::nullopt;
      return std::string(t);
    };
    auto path = field("path");
    auto reason = field("reason");
    if (!path)
      out.warnings.push_back(fmt::format("{}[{}] ignored: missing a non-empty \"path\"", key, i));
    else if (!reason)
      out.warnings.push_back(fmt::format(
          "{}[{}] ({}) ignored: missing a non-empty \"reason\"; every override must say why it "
          "exists",
          key, i, *path));
    else
      out.roots.push_back({*path, *reason});
    ++i;
  }
  return out;
}

SafeRmExtraRoots safe_rm_extra_roots(const fs::path& home) {
  auto doc = load_user_settings(home);
  if (!doc) {
    SafeRmExtraRoots out;
    out.warnings.push_back(fmt::format("safe_rm.extra_roots ignored: cannot read {}: {}",
                                       settings_json_path(home).string(), doc.error().message()));
    return out;
  }
  return parse_safe_rm_extra_roots(*doc);
}

SettingsResult<std::optional<HarnessKind>> launcher_last_harness_at(const fs::path& home) {
  auto doc = load_user_settings(home);
  if (!doc) return std::unexpected(doc.error());
  const Document* v = find_path(*doc, {"launcher", "last_harness"});
  if (!v || !v->is_string()) return std::optional<HarnessKind>{};
  return parse_agent_kind(v->get_ref<const std::string&>());
}

SettingsResult<CodexLoginImport> codex_import_cli_login(const fs::path& home) {
  auto doc = load_user_settings(home);
  if (!doc) return std::unexpected(doc.error());
  const Document* v = find_path(*doc, {"codex", "import_cli_login"});
  if (v && v->is_string()) {
    if (*v == "always") return CodexLoginImport::Always;
    if (*v == "never") return CodexLoginImport::Never;
  }
  return CodexLoginImport::Unset;
}

LaunchSetupScopes launch_setup_scopes(const fs::path& home) {
  auto doc = load_user_settings(home);
  if (!doc) return {};
  return {scope_for(*doc, HarnessKind::Claude), scope_for(*doc, HarnessKind::Codex),
          scope_for(*doc, HarnessKind::Antigravity)};
}

SettingsResult<void> set_web_term_enabled(const fs::path& home, bool enabled) {
  return locked_write(home,
                      [&](Document& d) { ensure_section(d, "web_term")["enabled"] = enabled; });
}
SettingsResult<void> store_launcher_last_harness_at(const fs::path& home, HarnessKind agent) {
  return locked_write(home, [&](Document& d) {
    ensure_section(d, "launcher")["last_harness"] = last_harness_name(agent);
  });
}
SettingsResult<void> set_hook_health_auto_fix_at(const fs::path& home, bool enabled) {
  return locked_write(
      home, [&](Document& d) { ensure_section(d, "hook_health")["auto_fix_hooks"] = enabled; });
}
SettingsResult<void> set_codex_import_cli_login(const fs::path& home, bool always) {
  return locked_write(home, [&](Document& d) {
    ensure_section(d, "codex")["import_cli_login"] = always ? "always" : "never";
  });
}
SettingsResult<void> set_optimize_settings(const fs::path& home, bool use_wendl_shims,
                                           bool install_wendl) {
  return locked_write(home, [&](Document& d) {
    Document rust = Document::object();
    rust["use_wendl_shims"] = use_wendl_shims;
    rust["install_wendl"] = install_wendl;
    ensure_section(d, "optimize")["rust"] = std::move(rust);
  });
}

SettingsResult<void> apply_settings_edits(SettingsEdits edits) {
  auto home = require_home();
  if (!home) return std::unexpected(home.error());
  return update_user_settings(*home, std::move(edits), ScopeRequest::leave);
}

SettingsResult<void> save_openrouter_default_model(std::string model) {
  SettingsEdits edits;
  ProviderEdit pe;
  pe.provider = ModelProvider::OpenRouter;
  pe.model = std::move(model);
  edits.providers.push_back(std::move(pe));
  return apply_settings_edits(std::move(edits));
}

SettingsResult<void> save_global_setup_preference(std::optional<ModelProvider> provider,
                                                  std::optional<HarnessChoice> harness,
                                                  ScopeRequest scope) {
  auto home = require_home();
  if (!home) return std::unexpected(home.error());
  SettingsEdits edits;
  edits.backend = provider;
  edits.harness = harness;
  return update_user_settings(*home, std::move(edits), scope);
}

SettingsResult<ForegroundToastSettings> foreground_toasts_enabled() {
  return with_home([](const fs::path& h) { return foreground_toasts_enabled_at(h); });
}
SettingsResult<CpuBannerSettings> foreground_cpu_banner() {
  return with_home([](const fs::path& h) { return foreground_cpu_banner_at(h); });
}
SettingsResult<bool> hook_health_auto_fix_hooks() {
  return with_home([](const fs::path& h) { return hook_health_auto_fix_hooks_at(h); });
}
SettingsResult<void> set_hook_health_auto_fix(bool enabled) {
  return with_home([&](const fs::path& h) { return set_hook_health_auto_fix_at(h, enabled); });
}
SettingsResult<bool> git_pr_wait_fail_fast() {
  // Asked by a shell hook decision that waits or watches a pull request. Writers replace the file whole, so a read without the
  // lock sees the old document or the new one; the lock only cost the decision its system calls.
  return with_home([](const fs::path& h) -> SettingsResult<bool> {
    auto doc = load_user_settings(h);
    if (!doc) return std::unexpected(doc.error());
    return read_bool(find_path(*doc, {"git", "pr_wait_fail_fast"})).value_or(true);
  });
}
SettingsResult<LaunchSetupScope> launch_setup_scope_for_agent(HarnessKind agent) {
  return with_home([&](const fs::path& h) { return launch_setup_scope_for_agent_at(h, agent); });
}
SettingsResult<std::optional<HarnessKind>> launcher_last_harness() {
  return with_home([](const fs::path& h) { return launcher_last_harness_at(h); });
}
SettingsResult<void> store_launcher_last_harness(HarnessKind agent) {
  return with_home([&](const fs::path& h) { return store_launcher_last_harness_at(h, agent); });
}
SettingsResult<std::vector<std::string>> codex_config_overrides(bool persist) {
  return with_home([&](const fs::path& h) { return codex_config_overrides_at(h, persist); });
}
SettingsResult<Document> load_daemon_user_settings() {
  return with_home([](const fs::path& h) { return load_daemon_user_settings_at(h); });
}

const ProviderEdit* find_provider_edit(const std::vector<ProviderEdit>& edits, ModelProvider p) {
  for (const auto& e : edits)
    if (e.provider == p) return &e;
  return nullptr;
}

}  // namespace dorv::settings
