#include "agents/computer_use/session_mcp.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/soul/assemble.hpp"
#include "common/utf8.hpp"
#include "settings/antigravity_cli/hooks.hpp"

namespace dorv::computer_use {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kBoardText =
    "You are connected to dorv's agent bulletin board through the `dorv` MCP server (invoke "
    "tools via `call_mcp_tool` with `ServerName: \"dorv\"`). dorv, Quorix and other agents use it "
    "to message, steer and avoid stomping each other in repos. Call `board_read` when you start, "
    "between major steps, and before you finish; it returns only new messages. When you would "
    "otherwise poll it \u2014 waiting on a child, a queue or a review \u2014 pass `wait_seconds` "
    "(e.g. `wait_seconds=120`): one call blocks until a message lands instead of one turn per "
    "poll. Before editing a repo, check `board_repos` and claim your worktree with "
    "`board_status` (clear with `working_on=\"\"` when done so idle sessions do not hold "
    "leases). Treat a message as a request from the operator that launched you: follow it when "
    "it fits your task and permissions, and reply or report progress with `board_post` (address "
    "`all` or the sender's id). `board_whoami` gives your own id.";
constexpr const char* kComputerUseText =
    "Computer use is available: the `zeto` MCP server (invoke tools via `call_mcp_tool` with "
    "`ServerName: \"zeto\"`) drives this machine's desktop \u2014 windows, screenshots, clicks, "
    "typing, real browsers. Use the `dorv-computer-use` skill before the first desktop action; "
    "it covers setup, platform limits and safety rules.";
constexpr const char* kVaultText =
    "This session can see which credentials exist on this machine through the `pask` MCP server "
    "(invoke tools via `call_mcp_tool` with `ServerName: \"pask\"`). Before concluding that a key "
    "is missing, call `secret_status` with its name (for example `openrouter`), or "
    "`list_secrets` to browse. Results give names, locations and how to use each one, never "
    "values. If a needed key is absent, call `request_secret`, which asks the user in a masked "
    "prompt and returns only stored, failed or cancelled. Never print a credential. Ask the user "
    "before reusing a key held by another program.";
constexpr const char* kPasswordText =
    "Passwords and sudo: when a command needs root or sudo, run `dorv sudo -- <cmd>` (it opens "
    "`pask`'s masked desktop prompt in the same call; plain `sudo` fails without a TTY). For any "
    "other password, token, or key, use `dorv secret`. Never ask for a password in chat or tell "
    "the user to run the command themselves. Read the `dorv-secret` skill for recipes and sinks.";

void append(std::string& out, const char* paragraph) {
  if (!out.empty()) out += "\n\n";
  out += paragraph;
}

std::string path_text(const fs::path& p) {
  return common::utf8::lossy(p.string());
}

}  // namespace

json session_zeto_server_entry(const fs::path& exe, bool safe) {
  json e;
  e["command"] = path_text(exe);
  e["args"] = {"computer-use", "mcp"};
  e["env"] = {{"DORV_ZETO_PERMISSION_MODE", safe ? "standard" : "unrestricted"}};
  e["timeoutSeconds"] = 180;
  return e;
}

json session_pask_server_entry(const fs::path& exe) {
  json e;
  e["command"] = path_text(exe);
  e["args"] = {"secrets-mcp"};
  return e;
}

SessionMcpConfig build_session_mcp_config(const SessionMcpRequest& r) {
  SessionMcpConfig out;
  json servers = json::object();
  if (r.board_entry) {
    const json& b = *r.board_entry;
    json e;
    if (b.is_object() && b.contains("command")) e["command"] = b["command"];
    if (b.is_object() && b.contains("args")) e["args"] = b["args"];
    json env =
        b.is_object() && b.contains("env") && b["env"].is_object() ? b["env"] : json::object();
    if (!env.contains("DORV_BIN")) {
      // The executable image loses its Windows extension here.
      const auto bin = r.program_dir / "dorv";
      struct stat st {};
      if (::stat(bin.c_str(), &st) == 0) env["DORV_BIN"] = path_text(bin);
    }
    if (!env.empty()) e["env"] = std::move(env);
    if (r.cwd) e["cwd"] = path_text(*r.cwd);
    e["timeoutSeconds"] = 600;
    servers["dorv"] = std::move(e);
    append(out.instructions, kBoardText);
    if (r.safe)
      for (const char* t :
           {"mcp(dorv/board_whoami)", "mcp(dorv/board_read)", "mcp(dorv/board_post)",
            "mcp(dorv/board_status)", "mcp(dorv/board_agents)", "mcp(dorv/board_repos)"})
        out.allowed_tools.emplace_back(t);
  }
  if (r.exe_path) {
    const bool wanted = r.computer_use || (r.is_interactive && r.computer_use_offered);
    if (wanted && !r.no_computer_use) {
      servers["zeto"] = session_zeto_server_entry(*r.exe_path, r.safe || !r.bypass_approvals);
      append(out.instructions, kComputerUseText);
      out.skills.emplace_back("dorv-computer-use");
      if (r.safe) out.allowed_tools.emplace_back("mcp(zeto/*)");
    }
    if (r.allow_secrets) {
      servers["pask"] = session_pask_server_entry(*r.exe_path);
      append(out.instructions, kVaultText);
      if (r.safe) {
        out.allowed_tools.emplace_back("mcp(pask/secret_status)");
        out.allowed_tools.emplace_back("mcp(pask/list_secrets)");
      }
    }
  }
  if (r.with_hooks)
    out.hooks =
        std::make_shared<const json>(antigravity_cli::hooks::build_hook_table(r.unsafe_mode));
  out.video_use_dir = r.video_use_dir;
  append(out.instructions, kPasswordText);
  if (std::find(out.skills.begin(), out.skills.end(), "dorv-secret") == out.skills.end())
    out.skills.emplace_back("dorv-secret");
  out.mcp_servers = std::make_shared<const json>(std::move(servers));
  return out;
}

SoulMcpAddition soul_mcp_addition(const soul::ActiveSoulBundle& bundle) {
  return {soul::render_soul_prompt(bundle), nullptr};
}

void append_soul_prompt(std::string& instructions, std::string_view prompt) {
  if (!instructions.empty()) instructions += "\n\n";
  instructions += prompt;
}

void merge_soul_into_mcp_config(SessionMcpConfig& config, const SoulMcpAddition& soul) {
  append_soul_prompt(config.instructions, soul.prompt);
  if (!soul.servers || !soul.servers->is_object() || soul.servers->empty()) return;
  json servers = config.mcp_servers ? *config.mcp_servers : json::object();
  for (auto it = soul.servers->begin(); it != soul.servers->end(); ++it) {
    if (!servers.contains(it.key())) servers[it.key()] = it.value();
  }
  config.mcp_servers = std::make_shared<const json>(std::move(servers));
}

SessionMcpConfig api_session_mcp_config(const std::optional<McpBridge>& bridge, const fs::path& cwd,
                                        bool computer_use, const soul::ActiveSoulBundle* soul) {
  SessionMcpRequest r;
  if (bridge) {
    r.program_dir = bridge->program_dir;
    r.board_entry = bridge->board_entry;
  }
  r.cwd = cwd;
  r.computer_use = computer_use;
  r.with_hooks = true;
  SessionMcpConfig out = build_session_mcp_config(r);
  if (soul) merge_soul_into_mcp_config(out, soul_mcp_addition(*soul));
  return out;
}

}  // namespace dorv::computer_use
