/*
 * Turns a stored session and one message into the arguments, environment additions and working
 * directory of a single agent process. Antigravity sessions branch off early to a plan of their
 * own; Claude and Codex sessions go through option parsing, the choice of identity, the MCP and
 * soul lookup, the shared command builder, and then the edits that add streaming output and the
 * identity. The generation count separates a first turn from a later one. Failures come back as
 * error texts, so a caller gets a whole plan or none.
 */
#include "daemon/api_session_http/headless_plan.hpp"

#include <sys/random.h>

#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "agents/antigravity_launch.hpp"
#include "agents/command/mcp_config.hpp"
#include "agents/computer_use/session_mcp.hpp"
#include "agents/soul/assemble.hpp"
#include "cli/args/args.hpp"
#include "common/ascii.hpp"
#include "common/home.hpp"
#include "core/settings/names.hpp"
#include "daemon/api_session_http/routes.hpp"
#include "settings/harness_install/install.hpp"

namespace dorv::daemon::api_session_http {

namespace builder = command::builder;
using launch_plan::HarnessKind;
using launch_plan::ModelProvider;

namespace {

// The hooks a headless Claude turn runs for its subagents.
std::string subagent_hook_settings() {
  // Gives an array of one object whose "hooks" is again an array of one command object; the event
  // name is appended to the command as its argument.
  auto hook = [](const char* event) {
    return nlohmann::ordered_json::array(
        {{{"hooks", nlohmann::ordered_json::array(
                        {{{"type", "command"},
                          {"command", std::string("dorv-cmd-scan --event ") + event}}})}}});
  };
  nlohmann::ordered_json j{
      {"hooks",
       {{"SubagentStart", hook("SubagentStart")}, {"SubagentStop", hook("SubagentStop")}}}};
  return j.dump();
}

// The launch options of the stored settings: "dorv", then "--safe" and "--model" as stored.
common::Result<launch_options::LaunchOptions> stored_launch_options(const HeadlessSessionFacts& s) {
  // The settings go through the ordinary argument parser, so a stored value it refuses fails here.
  // A safe session with model "m" parses as dorv --safe --model m.
  std::vector<std::string> words = {"dorv"};
  if (s.safe) words.emplace_back("--safe");
  if (s.model) {
    words.emplace_back("--model");
    words.push_back(*s.model);
  }
  auto parsed = args::try_parse_from(words);
  if (!parsed) return common::fail("stored settings are invalid");
  return launch_options::launch_options(*parsed);
}

}  // namespace

common::Result<std::string> new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from `got` until all 16 are filled.
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail("could not allocate a provider session identity");
    }
    got += static_cast<std::size_t>(n);
  }
  // The high four bits of byte 6 hold version 4 and the top two bits of byte 8 hold the variant
  // 10: 0xAB becomes 0x4B in byte 6, and 0xFF becomes 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating null.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string(out);
}

common::Result<launch_plan::LaunchPlan> build_headless_plan(launch_options::LaunchOptions a,
                                                            const builder::LaunchChoice& choice,
                                                            const HeadlessTurnRequest& request) {
  if (!request.cwd.is_absolute()) return common::fail("headless turn cwd must be absolute");
  if (choice.harness != HarnessKind::Claude && choice.harness != HarnessKind::Codex)
    return common::fail("headless sessions support only Claude or Codex, not " +
                        std::string(launch_plan::harness_backend_name(choice.harness)));
  // The request alone decides the message and whether to resume. Whatever the stored options say
  // about a command, a resume or extra backend arguments is cleared, since the identity is
  // inserted into the finished command further down.
  a.command.reset();
  a.prompt = request.message;
  a.message.reset();
  a.continue_session = false;
  a.resume.reset();
  a.subprocess = true;
  a.pty = false;
  a.backend_args.clear();
  const bool claude = choice.harness == HarnessKind::Claude;
  auto surroundings = builder::Surroundings::current();
  surroundings.session_mcp = request.mcp;
  auto built =
      builder::assemble_launch(a, choice, claude ? "claude" : "codex", request.cwd, surroundings);
  if (!built) return common::fail(std::string(common::ascii::trim(built.error().text)));
  auto& plan = built->plan;
  // Has to run before the insert calls below, which add their own output options; otherwise the
  // command would carry both sets.
  if (plan.prompt_summary) strip_output_options(plan.command, claude ? "claude" : "codex");
  // A missing identity and an empty one become the same here, so the emptiness checks below cover
  // both.
  const std::string identity = request.provider_session_id.value_or("");
  if (!claude) {
    if (request.resume && identity.empty())
      return common::fail("resumed headless turn requires a provider session id");
    // Tests for presence, not content: even an empty id is refused on a first Codex turn.
    if (!request.resume && request.provider_session_id)
      return common::fail("initial Codex turn must not carry a Claude session id");
    DORV_TRY(insert_codex_exec_args(plan.command, request.resume, identity));
    // `plan` is a reference into `built`, so without the move the return would copy it.
    return std::move(plan);
  }
  auto p = std::find(plan.command.begin(), plan.command.end(), "-p");
  if (p == plan.command.end()) return common::fail("Claude headless plan is missing -p");
  // The insertion makes `p` invalid; insert_claude_print_args looks for "-p" again. The final
  // order is --settings and its JSON, the output options, the identity flag and its value, then
  // -p.
  plan.command.insert(p, {"--settings", subagent_hook_settings()});
  if (request.resume && identity.empty())
    return common::fail("resumed headless turn requires a provider session id");
  if (!request.resume && identity.empty())
    return common::fail("initial Claude turn requires a session id");
  DORV_TRY(insert_claude_print_args(plan.command, request.resume ? "--resume" : "--session-id",
                                    identity));
  return std::move(plan);
}

ApiSessionMcp api_session_mcp(const std::filesystem::path& cwd) {
  // Stays empty when no bridge can be prepared; the configuration call below takes it either way.
  std::optional<computer_use::McpBridge> bridge;
  if (auto b = command::mcp_config::prepare_mcp_bridge())
    bridge = computer_use::McpBridge{
        b->first, std::make_shared<const nlohmann::ordered_json>(std::move(b->second))};
  // Soul resolution never fails the turn: without a soul nothing is added.
  std::optional<soul::ActiveSoulBundle> soul;
  if (!soul::soul_disabled_by_env())
    if (auto home = common::home_dir()) soul = soul::resolve_launch_soul(*home, cwd, false).bundle;
  // The soul is passed as a pointer, null for none. It is also used after this call for the turn's
  // variables, so it must not be moved away here.
  auto cfg = computer_use::api_session_mcp_config(bridge, cwd, false, soul ? &*soul : nullptr);
  ApiSessionMcp out;
  out.mcp.servers = std::move(cfg.mcp_servers);
  out.mcp.instructions = std::move(cfg.instructions);
  if (soul) out.soul_env = soul::soul_env_vars(*soul);
  return out;
}

common::Result<HeadlessTurnPlan> headless_plan_from_command(const launch_plan::LaunchPlan& plan) {
  if (plan.backend != HarnessKind::Claude && plan.backend != HarnessKind::Codex)
    return common::fail("unsupported API turn backend");
  HeadlessTurnPlan out;
  out.argv = plan.command;
  // Takes the plan's soul variables only; prepare_headless_turn appends those resolved for the
  // session's directory afterwards.
  out.extra_env.assign(plan.soul_env.begin(), plan.soul_env.end());
  out.cwd = plan.cwd;
  out.unsafe_mode = plan.unsafe_mode;
  out.backend = plan.backend;
  return out;
}

common::Result<HeadlessTurnPlan> antigravity_turn_plan(const std::filesystem::path& agy,
                                                       const HeadlessSessionFacts& s,
                                                       std::string_view message) {
  auto a = DORV_TRY(stored_launch_options(s));
  a.prompt = std::string(message);
  a.subprocess = true;
  a.pty = false;
  // An empty stored id counts as none, so the turn then starts a new conversation.
  if (s.provider_session_id && !s.provider_session_id->empty())
    a.resume = std::optional<std::string>(*s.provider_session_id);
  builder::LaunchChoice choice;
  choice.harness = HarnessKind::Antigravity;
  choice.provider_source = launch_plan::SettingSource::GlobalSetting;
  choice.harness_source = launch_plan::SettingSource::GlobalSetting;
  auto built = builder::build_launch_plan(a, choice, agy.string(), s.cwd);
  if (!built) return common::fail(std::string(common::ascii::trim(built.error().text)));
  auto launch = antigravity_launch::prepare_antigravity_launch(*built);
  if (!launch) return common::fail("failed to prepare Antigravity overlay: " + launch.error().message());
  HeadlessTurnPlan out;
  out.argv = std::move(launch->command);
  // The soul of the working directory, resolved with the overlay, also reaches the turn's
  // environment, as a launch's soul step gives it to the other harnesses.
  out.extra_env.assign(built->soul_env.begin(), built->soul_env.end());
  // The overlay's variables come after the plan's own. Names present in both lists stay in twice,
  // as nothing merges them here.
  out.extra_env.insert(out.extra_env.end(), launch->soul_env.begin(), launch->soul_env.end());
  out.cwd = s.cwd;
  out.backend = HarnessKind::Antigravity;
  // The plan takes over the overlay here, so it must be kept until the process has ended.
  out.sidecar = std::move(launch->overlay);
  return out;
}

common::Result<HeadlessTurnPlan> prepare_headless_turn(const HeadlessSessionFacts& s,
                                                       std::string_view message) {
  if (!turn_message_ok(message))
    return common::fail("message must be non-empty and at most 64 KiB");
  if (s.backend == "antigravity") {
    // After an interrupted or failed turn the identity may never have been captured, so such a
    // session may go on without one. With generation 3 and no id, "failed" passes and starts
    // afresh, while a session with no last state is refused.
    bool reopen = s.last_turn_state == "interrupted" || s.last_turn_state == "failed";
    bool has_id = s.provider_session_id && !s.provider_session_id->empty();
    if (s.generation > 0 && !has_id && !reopen)
      return common::fail("provider identity is required to resume");
    auto agy = harness_install::locate_agy();
    if (!agy)
      return common::fail("Antigravity CLI (agy) is missing; use dorv --antigravity install");
    return antigravity_turn_plan(*agy, s, message);
  }
  auto stored = DORV_TRY(stored_launch_options(s));
  const bool claude = s.backend == "claude";
  builder::LaunchChoice choice;
  choice.provider = claude ? ModelProvider::Claude : ModelProvider::Codex;
  // A stored word that does not parse is passed over, and the default derived from the backend
  // stays.
  if (s.model_provider)
    if (auto p = settings::parse_model_provider(*s.model_provider)) choice.provider = *p;
  choice.harness = claude ? HarnessKind::Claude : HarnessKind::Codex;
  if (s.harness)
    if (auto h = settings::parse_harness_kind(*s.harness)) choice.harness = *h;
  choice.unified = s.routing_mode == "unified";
  // Stored settings, not this command line, chose the provider and harness.
  choice.provider_source = launch_plan::SettingSource::GlobalSetting;
  choice.harness_source = launch_plan::SettingSource::GlobalSetting;
  HeadlessTurnRequest req;
  req.message = std::string(message);
  req.cwd = s.cwd;
  // Only a generation above 0 resumes; an id stored at generation 0 is not used. A first Claude
  // turn gets a fresh UUID to start under, and a first Codex turn goes without one. An empty id at
  // a later generation passes this test and is refused in build_headless_plan.
  if (s.provider_session_id && s.generation > 0) {
    req.resume = true;
    req.provider_session_id = s.provider_session_id;
  } else if (s.generation > 0) {
    return common::fail("provider identity is required to resume");
  } else if (claude) {
    req.provider_session_id = DORV_TRY(new_uuid_v4());
  }
  // Resolved anew for each turn from the session's directory. The servers go into the request
  // before the command is built, while the soul variables wait in `mcp` until the plan exists.
  auto mcp = api_session_mcp(s.cwd);
  req.mcp = std::move(mcp.mcp);
  auto plan = DORV_TRY(build_headless_plan(std::move(stored), choice, req));
  auto out = DORV_TRY(headless_plan_from_command(plan));
  out.extra_env.insert(out.extra_env.end(), mcp.soul_env.begin(), mcp.soul_env.end());
  return out;
}

}  // namespace dorv::daemon::api_session_http
