#pragma once
// The backend command assembly: one launch request (options, route choice, agent program, working
// directory) becomes the `LaunchPlan` whose `command` is the agent's exact argv. Stateless; runs on
// the calling thread. Every text the agent receives is built here byte for byte.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/command/loop_task.hpp"
#include "cli/launch_options/launch_options.hpp"
#include "common/error.hpp"
#include "core/launch_plan/launch_stop.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::command::builder {

using launch_options::LaunchOptions;
using launch_plan::EffortLevel;
using launch_plan::HarnessChoice;
using launch_plan::HarnessKind;
using launch_plan::LaunchPlan;
using launch_plan::ModelProvider;
using launch_plan::SettingSource;

// The route-planning choice handed to the assembly: eight one-byte fields in one 64-bit word,
// lowest byte first (unified, provider, harness, provider source, harness source, requested
// harness, two unused bytes). An absent source or request is the byte 0xFF.
struct LaunchChoice {
  bool unified = false;
  ModelProvider provider = ModelProvider::Claude;
  HarnessKind harness = HarnessKind::Claude;
  std::optional<SettingSource> provider_source;
  std::optional<SettingSource> harness_source;
  std::optional<HarnessChoice> requested_harness;

  std::uint64_t pack() const;
  static LaunchChoice unpack(std::uint64_t word);
  friend bool operator==(const LaunchChoice&, const LaunchChoice&) = default;
};

// What the assembly reads from its surroundings besides the options. `current()` reads this
// process; tests hand in their own.
struct Surroundings {
  std::function<std::optional<std::string>(std::string_view)> env;
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> exe_path;  // the running executable
  bool stdin_tty = false;
  bool stdout_tty = false;
  // Whether the launch goes through the daemon (the runner's decision); false when unknown.
  std::function<bool(const LaunchOptions&)> via_daemon;
  // The session's MCP servers (name to entry) and their instructions, when the caller built them
  // (the daemon's API sessions): Claude Code and Codex get exactly these, and the builder adds
  // neither its own board server nor the board text.
  struct SessionMcp {
    std::shared_ptr<const nlohmann::ordered_json> servers;
    std::string instructions;
  };
  std::optional<SessionMcp> session_mcp;
  static Surroundings current();
};

// The plan and, for a loop with markers, its in-memory loop record (task text, repository root,
// prompt index and the verifier argv), which the serialised `LoopMarkers` do not carry.
struct LaunchAssembly {
  LaunchPlan plan;
  std::optional<loop_task::LoopRecord> loop;
};

// A loop whose schedule is invalid or whose task cannot be had stops the launch: the stop carries
// the exit code and the text to print.
using launch_plan::LaunchStop;
using AssemblyResult = common::Result<LaunchAssembly, LaunchStop>;

common::Result<LaunchPlan, LaunchStop> build_launch_plan(const LaunchOptions& a,
                                                         const LaunchChoice& choice,
                                                         const std::string& program,
                                                         const std::filesystem::path& cwd);
AssemblyResult assemble_launch(const LaunchOptions& a, const LaunchChoice& choice,
                               const std::string& program, const std::filesystem::path& cwd,
                               const Surroundings& s);

// The foreground entry: the assembly for the current directory and, for a loop with a task, the
// verifier command line in the loop record.
AssemblyResult resolve_launch_plan(const LaunchOptions& a, const LaunchChoice& choice,
                                   const std::string& program, const Surroundings& s);
AssemblyResult resolve_launch_plan(const LaunchOptions& a, const LaunchChoice& choice,
                                   const std::string& program, const std::filesystem::path& cwd,
                                   const Surroundings& s);

// Print-mode (headless) decision shared by the assembly, the runner and the hook side.
bool runs_headless(const LaunchOptions& a, HarnessKind harness);

// The subcommand of the options, when there is one.
std::optional<cli::CommandId> subcommand(const LaunchOptions& a);

}  // namespace dorv::command::builder
