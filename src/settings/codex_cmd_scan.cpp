#include "settings/codex_cmd_scan.hpp"
#include "settings/toml_edit.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/read_file.hpp"
#include "common/write_all.hpp"
#include "settings/settings/file.hpp"
#include "vantor_api/config.hpp"

#include "vantor_api/sha256.hpp"

namespace dorv::codex_cmd_scan {

std::string hook_trust_hash(std::string_view matcher, std::string_view command,
                            std::uint64_t timeout_secs) {
  nlohmann::ordered_json hook;
  hook["async"] = false;
  hook["command"] = std::string(command);
  hook["timeout"] = timeout_secs;
  hook["type"] = "command";
  nlohmann::ordered_json def;
  def["event_name"] = "pre_tool_use";
  def["hooks"] = nlohmann::ordered_json::array({hook});
  def["matcher"] = std::string(matcher);
  return "sha256:" + vantor_api::hash::sha256::hash_hex(def.dump());
}

}  // namespace dorv::codex_cmd_scan

namespace dorv::codex_cmd_scan {
namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

std::optional<CmdScanHookLocation> find_cmd_scan_hook(const OJson& pre_tool_use) {
  if (!pre_tool_use.is_array()) return std::nullopt;
  for (std::size_t g = 0; g < pre_tool_use.size(); ++g) {
    const auto& group = pre_tool_use[g];
    if (!group.is_object()) continue;
    auto hooks = group.find("hooks");
    if (hooks == group.end() || !hooks->is_array()) continue;
    for (std::size_t h = 0; h < hooks->size(); ++h) {
      const auto& hook = (*hooks)[h];
      if (!hook.is_object()) continue;
      auto cmd = hook.find("command");
      if (cmd == hook.end() || !cmd->is_string()) continue;
      if (common::ascii::trim(cmd->get_ref<const std::string&>()) != kCommand) continue;
      CmdScanHookLocation loc;
      loc.group_index = g;
      loc.hook_index = h;
      if (auto m = group.find("matcher"); m != group.end() && m->is_string()) loc.matcher = *m;
      if (auto t = hook.find("timeout"); t != hook.end() && t->is_number_unsigned())
        loc.timeout = t->get<std::uint64_t>();
      else if (t != hook.end() && t->is_number_integer() && t->get<std::int64_t>() >= 0)
        loc.timeout = static_cast<std::uint64_t>(t->get<std::int64_t>());
      return loc;
    }
  }
  return std::nullopt;
}

bool is_opted_out(const fs::path& settings_json) {
  auto text = common::read_file(settings_json, 8 * common::kMiB);
  if (!text) return false;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return false;
  auto hooks = doc.find("hooks");
  if (hooks == doc.end() || !hooks->is_object()) return false;
  auto v = hooks->find("codex_global_cmd_scan");
  return v != hooks->end() && v->is_boolean() && !v->get<bool>();
}

namespace {

// The user settings folder and file made when missing, then the settings lock every writer of the
// agents' hook files holds.
common::Result<settings::SettingsLock> lock_dorv_settings(const fs::path& dorv_dir) {
  if (auto r = settings::create_private_dirs(dorv_dir); !r)
    return common::fail(r.error().message());
  const fs::path settings_json = dorv_dir / "settings.json";
  std::error_code ec;
  if (!fs::exists(settings_json, ec))
    if (auto w = common::atomic_file::write(settings_json, "{}\n"); !w)
      return common::fail(w.error().message());
  auto lock = settings::lock_settings_file(dorv_dir / "settings.lock");
  if (!lock) return common::fail(lock.error().message());
  return std::move(*lock);
}

bool is_table(const vantor_api::config::ConfigValue* v) {
  return std::holds_alternative<vantor_api::config::ConfigValue::Table>(v->value);
}

}  // namespace

common::Result<void> install_codex_cmd_scan_hook(const fs::path& dorv_dir,
                                                 const fs::path& codex_dir, int out_fd,
                                                 bool verbose) {
  auto warn = [&](const std::string& text) -> common::Result<void> {
    if (verbose)
      (void)common::write_all(out_fd, fmt::format("[dorv] codex cmd-scan hook: {}\n", text));
    return {};
  };
  auto lock = lock_dorv_settings(dorv_dir);
  if (!lock) return std::unexpected(lock.error());
  const fs::path settings_json = dorv_dir / "settings.json";
  std::error_code ec;
  if (is_opted_out(settings_json)) return {};

  const fs::path hooks_path = codex_dir / "hooks.json";
  OJson doc = OJson::object();
  if (fs::exists(hooks_path, ec)) {
    auto text = common::read_file(hooks_path, 8 * common::kMiB);
    if (!text)
      return warn(fmt::format("cannot read {}: {}", hooks_path.string(), text.error().message()));
    try {
      doc = OJson::parse(*text);
    } catch (const nlohmann::json::exception& e) {
      return warn(fmt::format("malformed JSON in {}: {}", hooks_path.string(), e.what()));
    }
  }
  const std::string odd =
      fmt::format("unexpected shape in {}; left untouched", hooks_path.string());
  if (!doc.is_object()) return warn(odd);
  if (!doc.contains("hooks")) doc["hooks"] = OJson::object();
  if (!doc["hooks"].is_object()) return warn(odd);
  auto& hooks = doc["hooks"];
  if (!hooks.contains("PreToolUse")) hooks["PreToolUse"] = OJson::array();
  if (!hooks["PreToolUse"].is_array()) return warn(odd);
  auto& pre = hooks["PreToolUse"];
  auto loc = find_cmd_scan_hook(pre);
  if (!loc) {
    loc = CmdScanHookLocation{"*", pre.size(), 0, 600};
    OJson hook = OJson::object();
    hook["type"] = "command";
    hook["command"] = std::string(kCommand);
    OJson group = OJson::object();
    group["matcher"] = "*";
    group["hooks"] = OJson::array({hook});
    pre.push_back(std::move(group));
    std::string text;
    try {
      text = doc.dump(2) + "\n";
    } catch (const nlohmann::json::exception& e) {
      return common::fail(fmt::format("serialize hooks.json: {}", e.what()));
    }
    fs::create_directories(codex_dir, ec);
    if (ec) return common::fail(fmt::format("create {}: {}", codex_dir.string(), ec.message()));
    if (auto w = common::atomic_file::write(hooks_path, text); !w)
      return common::fail(w.error().message());
    (void)common::write_all(
        out_fd, fmt::format("\x1b[32m[dorv] installed dorv-cmd-scan PreToolUse hook in {}\x1b[0m\n",
                            hooks_path.string()));
  }

  const fs::path config_path = codex_dir / "config.toml";
  std::string toml;
  if (fs::exists(config_path, ec)) {
    auto text = common::read_file(config_path, 8 * common::kMiB);
    if (!text)
      return warn(fmt::format("cannot read {}: {}", config_path.string(), text.error().message()));
    toml = std::move(*text);
  }
  auto parsed = vantor_api::config::parse_configuration(toml);
  if (!parsed)
    return warn(
        fmt::format("malformed TOML in {}: {}", config_path.string(), parsed.error().message()));
  const std::string key =
      fmt::format("{}:pre_tool_use:{}:{}", hooks_path.string(), loc->group_index, loc->hook_index);
  const auto* h = parsed->get("hooks");
  const auto* state = h && is_table(h) ? h->get("state") : nullptr;
  if ((h && !is_table(h)) || (state && !is_table(state)))
    return warn(fmt::format("unexpected hooks.state in {}; left untouched", config_path.string()));
  if (state && state->get(key)) return {};
  // One editor for config.toml: the trust entry is set in place and every other byte the user
  // wrote stays where it was.
  auto edited = toml_edit::set_string(toml, {"hooks", "state", key, "trusted_hash"},
                                      hook_trust_hash(loc->matcher, kCommand, loc->timeout));
  if (!edited)
    return warn(fmt::format("cannot edit {}: {}; left untouched", config_path.string(),
                            edited.error().message()));
  fs::create_directories(codex_dir, ec);
  if (auto w = common::atomic_file::write(config_path, *edited); !w)
    return common::fail(w.error().message());
  return {};
}

void raise_codex_hook_timeouts(OJson& doc, std::size_t& changed) {
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (it.key() == "timeout" && it->is_number_integer() && !it->is_number_float() &&
          ((it->is_number_unsigned() && it->get<std::uint64_t>() == 5) ||
           (!it->is_number_unsigned() && it->get<std::int64_t>() == 5))) {
        *it = 30;
        ++changed;
      } else {
        raise_codex_hook_timeouts(*it, changed);
      }
    }
  } else if (doc.is_array()) {
    for (auto& e : doc) raise_codex_hook_timeouts(e, changed);
  }
}

common::Result<std::size_t> normalize_codex_hook_timeouts(const fs::path& dorv_dir,
                                                          const fs::path& hooks_path, int out_fd,
                                                          bool verbose) {
  auto note = [&](const std::string& text) -> common::Result<std::size_t> {
    if (verbose)
      (void)common::write_all(out_fd, fmt::format("[dorv] codex hook normalize: {}\n", text));
    return std::size_t{0};
  };
  auto lock = lock_dorv_settings(dorv_dir);
  if (!lock) return std::unexpected(lock.error());
  const fs::path settings_json = dorv_dir / "settings.json";
  std::error_code ec;
  if (!fs::exists(hooks_path, ec)) return std::size_t{0};
  auto text = common::read_file(hooks_path, 8 * common::kMiB);
  if (!text)
    return note(fmt::format("cannot read {}: {}", hooks_path.string(), text.error().message()));
  OJson doc;
  try {
    doc = OJson::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return note(fmt::format("malformed JSON in {}: {}", hooks_path.string(), e.what()));
  }
  std::size_t changed = 0;
  raise_codex_hook_timeouts(doc, changed);
  if (changed == 0) return std::size_t{0};
  std::string out;
  try {
    out = doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return common::fail(fmt::format("serialize hooks.json: {}", e.what()));
  }
  if (!out.ends_with('\n')) out += '\n';
  // Written through the atomic writer: a crash mid-write never leaves Codex a torn hook file.
  if (auto w = common::atomic_file::write(hooks_path, out); !w)
    return common::fail(w.error().message());
  (void)common::write_all(
      out_fd, fmt::format("\x1b[32m[dorv] updated Codex hook timeout: 5s -> 30s ({} hook{} in {})"
                          "\x1b[0m\n",
                          changed, changed == 1 ? "" : "s", hooks_path.string()));
  return changed;
}

}  // namespace dorv::codex_cmd_scan
