#include "agents/command/mcp_config.hpp"

#include <fmt/core.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <system_error>

#include "agents/mcp_override/mcp_override.hpp"
#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"
#include "common/version.hpp"
#include "core/assets.hpp"
#include "core/state_paths.hpp"
#include "settings/harness_install/temp_home.hpp"

namespace dorv::command::mcp_config {

namespace {

// The board server learns whose session it serves from these; Codex passes only listed variables.
constexpr const char* kBoardEnvVars =
    "mcp_servers.dorv.env_vars=[\"DORV_BOARD_ID\",\"DORV_BOARD_PARENT\",\"DORV_BOARD_OWNER\","
    "\"DORV_SESSION_ID\"]";

constexpr const char* kFiles[] = {"__init__.py", "backend_protocol.py", "mcp_server.py",
                                  "mcp_validate.py", "serve_mcp.py"};

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::optional<BridgeContext> bridge_context_for(const std::optional<fs::path>& home,
                                                std::string path) {
  if (!home) return std::nullopt;
  return BridgeContext{std::move(path), *home / ".dorv" / "state"};
}

std::optional<BridgeContext> bridge_context() {
  return bridge_context_for(common::home_dir(), common::env::get("PATH").value_or(""));
}

std::optional<fs::path> current_exe_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  auto canonical = fs::canonical(exe, ec);
  if (!ec) exe = canonical;
  if (!exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

fs::path provisioned_uv_path(const fs::path& state) {
  return state / "uv" / "0.5.4" / "uv";
}

std::optional<fs::path> find_uv(const std::string& path, const fs::path& state) {
  if (auto found = harness_install::find_executable_in("uv", path)) return found;
  auto provisioned = provisioned_uv_path(state);
  if (is_file(provisioned)) return provisioned;
  return std::nullopt;
}

fs::path bridge_root(const fs::path& state) {
  return state / "mcp-bridge" / std::string(common::kVersion);
}

std::vector<std::pair<std::string, std::string_view>> bridge_files() {
  std::vector<std::pair<std::string, std::string_view>> out;
  for (const char* name : kFiles) {
    auto bytes = assets::find(fmt::format("agents/mcp_bridge/dorv/{}", name));
    // The package is compiled in; a missing file is a build fault.
    if (!bytes) std::abort();
    out.emplace_back(name, *bytes);
  }
  return out;
}

std::optional<nlohmann::ordered_json> bridge_server_entry(const fs::path& exe_dir,
                                                          const std::string& path,
                                                          const fs::path& state) {
  nlohmann::ordered_json entry;
  entry["type"] = "stdio";
  if (auto python = exe_dir / "python"; is_file(python)) {
    entry["command"] = python.string();
    entry["args"] = {"-m", "dorv.mcp_server"};
    return entry;
  }
  auto uv = find_uv(path, state);
  if (!uv) return std::nullopt;
  auto root = bridge_root(state);
  auto package = root / "dorv";
  std::error_code ec;
  fs::create_directories(package, ec);
  if (ec) return std::nullopt;
  for (const auto& [name, bytes] : bridge_files()) {
    auto target = package / name;
    if (auto have = common::read_file(target, bytes.size()); have && *have == bytes) continue;
    if (!state_paths::write_file_atomic(target, bytes)) return std::nullopt;
  }
  entry["command"] = uv->string();
  entry["args"] = {"run",           "--no-project", "--python", ">=3.11", "--with",
                   kMcpRequirement, "python",       "-P",       "-m",     "dorv.mcp_server"};
  entry["env"] = {{"PYTHONPATH", root.string()}, {"DORV_BIN", (exe_dir / "dorv").string()}};
  return entry;
}

std::optional<std::pair<fs::path, nlohmann::ordered_json>> prepare_mcp_bridge() {
  auto ctx = bridge_context();
  auto dir = current_exe_dir();
  if (!ctx || !dir) return std::nullopt;
  auto entry = bridge_server_entry(*dir, ctx->path, ctx->state);
  if (!entry) return std::nullopt;
  return std::pair{*dir, std::move(*entry)};
}

std::optional<std::string> claude_mcp_config_arg(const fs::path& exe_dir, const std::string& path,
                                                 const fs::path& state) {
  auto entry = bridge_server_entry(exe_dir, path, state);
  if (!entry) return std::nullopt;
  nlohmann::ordered_json cfg;
  cfg["mcpServers"]["dorv"] = std::move(*entry);
  return "--mcp-config=" + compact(cfg);
}

std::optional<std::string> mcp_config_arg(const std::optional<fs::path>& exe_dir) {
  auto ctx = bridge_context();
  if (!ctx || !exe_dir) return std::nullopt;
  return claude_mcp_config_arg(*exe_dir, ctx->path, ctx->state);
}

std::vector<std::string> codex_mcp_config_args(const std::optional<BridgeContext>& ctx,
                                               const std::optional<fs::path>& exe_dir) {
  std::vector<std::string> out;
  if (!ctx || !exe_dir) return out;
  auto entry = bridge_server_entry(*exe_dir, ctx->path, ctx->state);
  if (!entry) return out;
  for (const char* key : {"command", "args", "env"}) {
    if (auto pair = mcp_override::mcp_override_arg(*entry, key))
      out.insert(out.end(), pair->begin(), pair->end());
  }
  if (!out.empty()) out.insert(out.end(), {"-c", kBoardEnvVars});
  return out;
}

std::vector<std::string> codex_session_server_args(const nlohmann::ordered_json& servers) {
  std::vector<std::string> out;
  if (!servers.is_object()) return out;
  for (const auto& [name, entry] : servers.items()) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return common::ascii::is_alnum(c) || c == '_' || c == '-';
        }))
      continue;
    for (const char* key : {"command", "args", "env", "cwd"})
      if (auto pair = mcp_override::mcp_override_arg(entry, key, name))
        out.insert(out.end(), pair->begin(), pair->end());
    if (auto t = entry.find("timeoutSeconds");
        t != entry.end() && t->is_number_integer() && t->get<std::int64_t>() > 0)
      out.insert(out.end(), {"-c", fmt::format("mcp_servers.{}.tool_timeout_sec={}", name,
                                               t->get<std::int64_t>())});
    if (name == "dorv") out.insert(out.end(), {"-c", kBoardEnvVars});
  }
  return out;
}

std::vector<std::string> codex_mcp_config_args() {
  return codex_mcp_config_args(bridge_context(), current_exe_dir());
}

std::optional<std::string> note_mcp_not_connected(const std::optional<fs::path>& exe_dir) {
  auto ctx = bridge_context().value_or(BridgeContext{});
  fs::path dir = exe_dir.value_or(fs::path());
  if (claude_mcp_config_arg(dir, ctx.path, ctx.state)) return std::nullopt;
  return fmt::format(
      "the dorv MCP server is not connected for this launch (no bridge interpreter "
      "beside {}, and no usable `uv` to run the bundled bridge), so `mcp__dorv__*` tools such as "
      "session_start and board_read are absent. Fix: install uv "
      "(https://docs.astral.sh/uv/getting-started/installation/) and relaunch.",
      dir.string());
}

}  // namespace dorv::command::mcp_config

namespace dorv::command::builder {

std::optional<std::string> secrets_mcp_config_arg(const std::optional<std::filesystem::path>& exe) {
  if (!exe) return std::nullopt;
  nlohmann::ordered_json cfg;
  auto& pask = cfg["mcpServers"]["pask"];
  pask["type"] = "stdio";
  pask["command"] = exe->string();
  pask["args"] = {"secrets-mcp"};
  return "--mcp-config=" +
         cfg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace dorv::command::builder
