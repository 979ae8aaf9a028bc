#include "sessions/session_history/hook.hpp"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/launch_context/launch_context.hpp"
#include "core/state_paths.hpp"
#include "entry/multicall/multicall.hpp"
#include "guards/worktrees/managed_root.hpp"
#include "sessions/session_history/recovery.hpp"
#include "sessions/session_history/route_labels.hpp"
#include "sessions/session_history/transcript.hpp"

namespace dorv::session_history::hook {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::string> payload_text(const json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The recovery file is used at most once: read, then deleted whatever follows. Only a regular
// file directly inside the state's recovery folder is taken: the option comes from a command line
// any process can write, and must never name a file of the user's to delete.
std::optional<recover::RecoveryFile> take_recovery(const fs::path& state, const fs::path& file) {
  std::error_code ec;
  const fs::path folder = fs::canonical(history_dir(state) / "recovery", ec);
  if (ec) return std::nullopt;
  const auto st = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  const fs::path parent = fs::canonical(fs::absolute(file, ec).parent_path(), ec);
  if (ec || parent != folder) return std::nullopt;
  auto text = common::read_file(file, 64 * common::kMiB);
  if (!text) return std::nullopt;
  fs::remove(file, ec);
  auto parsed = recover::decode_recovery_file(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string forward_slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool quotable(std::string_view s) {
  return s.find_first_of("\"$`") == std::string_view::npos;
}

}  // namespace

std::string utc_now_text() {
  return common::utc_timestamp(common::unix_seconds_now());
}

std::optional<std::string> handle_session_event(const SessionEventArgs& a, const json& payload) {
  const bool start = a.event == "SessionStart";
  std::optional<recover::RecoveryFile> recovery;
  if (start && a.recovery_file) recovery = take_recovery(a.state_dir, *a.recovery_file);
  const auto session_id = payload_text(payload, "session_id");
  if (start && session_id)
    if (auto token = common::env::get("DORV_LAUNCH_CONTEXT_TOKEN"))
      launch_context::finalize_session(a.state_dir, *token, *session_id);
  const auto cwd = payload_text(payload, "cwd");
  if (session_id && cwd) {
    SessionEntry e;
    e.session_id = *session_id;
    e.transcript_path = payload_text(payload, "transcript_path").value_or("");
    e.route = route_for_key(a.route);
    e.route_inferred = false;
    if (recovery) e.lineage = recovery->lineage;
    std::optional<transcript::Parsed> parsed;
    if (!e.transcript_path.empty())
      if (auto p = transcript::read_transcript_file(e.transcript_path)) parsed = std::move(*p);
    e.model = payload_text(payload, "model");
    if (!e.model && parsed) e.model = transcript::latest_chain_model(parsed->entries);
    if (parsed) {
      e.title = transcript::summary_title(parsed->entries);
      if (!e.title) e.title = transcript::first_prompt_title(parsed->entries, 80);
      e.last_activity = transcript::last_timestamp(parsed->entries);
      e.compact_checkpoints =
          transcript::compact_checkpoints(transcript::main_chain(parsed->entries)).size();
    }
    if (!e.last_activity) e.last_activity = utc_now_text();
    (void)upsert_session_entry(a.state_dir, normalize_cwd_key(*cwd), std::move(e));
  }
  std::optional<std::string> nudge;
  if (start && cwd) {
    auto flag = common::env::get("DORV_BRANCH_NUDGE");
    if (!flag || common::ascii::trim(*flag) != "0") nudge = worktrees::branch_hygiene_nudge(*cwd);
  }
  if (!recovery && !nudge) return std::nullopt;
  std::string context = recovery ? recovery->context : *nudge;
  if (recovery && nudge) context += "\n\n" + *nudge;
  nlohmann::ordered_json out;
  out["hookSpecificOutput"]["hookEventName"] = "SessionStart";
  out["hookSpecificOutput"]["additionalContext"] = std::move(context);
  return out.dump();
}

bool is_bare_path_word(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto cp = common::utf8::decode(text, i);
    if (!cp) return false;
    const char32_t c = *cp;
    if (c < 0x80) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '/' || c == ':' || c == '\\' || c == '_';
      if (!ok) return false;
    } else if (common::utf8::is_white_space(c) || c < 0xA0) {
      return false;  // other non-ASCII letters and digits pass
    }
  }
  return true;
}

std::optional<nlohmann::ordered_json> build_history_hooks(
    const fs::path& exe, const fs::path& state_dir, std::string_view route_label,
    const std::optional<fs::path>& recovery_file) {
  const std::string exe_text = forward_slashes(common::utf8::lossy(exe.string()));
  const std::string state_text = forward_slashes(common::utf8::lossy(state_dir.string()));
  std::optional<std::string> rec_text;
  if (recovery_file) rec_text = forward_slashes(common::utf8::lossy(recovery_file->string()));
  if (!quotable(exe_text) || !quotable(state_text) || (rec_text && !quotable(*rec_text)))
    return std::nullopt;
  for (char c : route_label)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return std::nullopt;
  if (!is_bare_path_word(exe_text)) return std::nullopt;
  nlohmann::ordered_json hooks = nlohmann::ordered_json::object();
  for (const char* event : {"SessionStart", "PostCompact", "SessionEnd"}) {
    std::string command = fmt::format("{} session-hook --event {} --route {} --state-dir \"{}\"",
                                      exe_text, event, route_label, state_text);
    if (rec_text && std::string_view(event) == "SessionStart")
      command += fmt::format(" --recovery-file \"{}\"", *rec_text);
    nlohmann::ordered_json inner = nlohmann::ordered_json::object();
    inner["type"] = "command";
    inner["command"] = command;
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["hooks"] = nlohmann::ordered_json::array({inner});
    hooks[event] = nlohmann::ordered_json::array({entry});
  }
  nlohmann::ordered_json block = nlohmann::ordered_json::object();
  block["hooks"] = std::move(hooks);
  return block;
}

std::string launch_route_label(const launch_plan::LaunchPlan& plan) {
  using launch_plan::HarnessKind;
  if (plan.routing_mode != launch_plan::RoutingMode::Direct) return "unified";
  if (plan.model_provider) return std::string(launch_plan::enum_name(*plan.model_provider));
  if (plan.backend == HarnessKind::Codex) return "codex";
  if (plan.backend == HarnessKind::DeepSeek) return "deepseek";
  return "claude";
}

std::optional<nlohmann::ordered_json> history_hooks_for_launch(
    const launch_plan::LaunchPlan& plan, const std::optional<fs::path>& recovery) {
  if (plan.harness_in_effect() != launch_plan::HarnessKind::Claude) return std::nullopt;
  auto exe = multicall::current_exe();
  auto state = state_paths::state_dir();
  if (!exe || !state) return std::nullopt;
  auto block = build_history_hooks(*exe, *state, launch_route_label(plan), recovery);
  if (!block)
    common::log::note("session history hooks skipped: dorv's path cannot be quoted safely");
  return block;
}

}  // namespace dorv::session_history::hook
