#include "runner/runner/daemon_road.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "agents/command/builder.hpp"
#include "cli/cli/work_args.hpp"
#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/main/home.hpp"

namespace dorv::runner {

namespace fs = std::filesystem;
using launch_plan::HarnessKind;
using launch_plan::ModelProvider;

namespace {

const cli::LoopArgs* loop_args(const launch_options::LaunchOptions& a) {
  if (!a.command || a.command->id != cli::CommandId::Loop) return nullptr;
  return std::any_cast<cli::LoopArgs>(&a.command->record);
}

std::string_view effort_word(launch_plan::EffortLevel e) {
  static constexpr std::string_view kNames[] = {"none", "low", "medium", "high", "xhigh", "max"};
  return kNames[static_cast<std::size_t>(e)];
}

// The rest of `p` below `root`, when it lies there.
std::optional<fs::path> below(const fs::path& p, const fs::path& root) {
  if (root.empty()) return std::nullopt;
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return std::nullopt;
  }
  fs::path rest;
  for (; pi != p.end(); ++pi) rest /= *pi;
  return rest;
}

}  // namespace

bool experimental_daemon_from(std::optional<std::string_view> v) {
  if (!v || !common::utf8::valid(*v)) return false;
  return *v == "1" || (v->size() == 4 && common::ascii::iequals(*v, "true"));
}

bool should_launch_via_daemon(const launch_options::LaunchOptions& a) {
  if (const auto* l = loop_args(a); l && l->repeat) return true;
  if (a.detach || a.detachable || a.transcript || a.experimental_daemon_centralized) return true;
  const auto v = common::env::get("DORV_EXPERIMENTAL_DAEMON");
  return experimental_daemon_from(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

std::string short_display_path(const fs::path& p) {
  if (auto home = main::home_dir())
    if (auto rest = below(p, *home)) return "~/" + rest->string();
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec)
    if (auto rest = below(p, cwd)) return "./" + rest->string();
  return p.string();
}

bool is_repeat_job(const launch_plan::LaunchPlan& plan) {
  return plan.repeat_schedule.has_value();
}

launch_plan::LaunchMode worker_launch_kind(const launch_options::LaunchOptions& a,
                                           const launch_plan::LaunchPlan& plan) {
  if (is_repeat_job(plan)) return launch_plan::LaunchMode::Subprocess;
  if (command::builder::runs_headless(a, plan.harness_in_effect())) return plan.launch_mode;
  return launch_plan::LaunchMode::Pty;
}

std::vector<std::string> build_repeat_run_command(const launch_options::LaunchOptions& a,
                                                  const launch_plan::LaunchPlan& plan,
                                                  const std::string& exe) {
  std::vector<std::string> out{exe};
  const HarnessKind effective = plan.harness_in_effect();
  const std::string harness(launch_plan::harness_backend_name(effective));
  if (plan.routing_mode == launch_plan::RoutingMode::Unified) {
    out.insert(out.end(), {"--unified", "--harness", harness});
  } else if (effective == HarnessKind::Antigravity) {
    out.push_back("--antigravity");
  } else {
    if (plan.model_provider) {
      static constexpr const char* kFlags[] = {"--claude", "--codex", "--deepseek", "--kimi",
                                               "--openrouter"};
      out.push_back(kFlags[static_cast<std::size_t>(*plan.model_provider)]);
    } else if (plan.backend == HarnessKind::Codex) {
      out.push_back("--codex");
    } else if (plan.backend == HarnessKind::DeepSeek) {
      out.push_back("--deepseek");
    } else {
      out.push_back("--claude");
    }
    out.insert(out.end(), {"--harness", harness});
  }
  if (a.safe) out.push_back("--safe");
  if (a.no_soul) out.push_back("--no-soul");
  if (a.subprocess) out.push_back("--subprocess");
  if (a.pty) out.push_back("--pty");
  if (a.verbose) out.push_back("--verbose");
  const auto& sel = plan.model_selection;
  if (sel && sel->model)
    out.insert(out.end(), {"--model", *sel->model});
  else if (a.model)
    out.insert(out.end(), {"--model", *a.model});
  if (sel && sel->effort)
    out.insert(out.end(), {"--effort", std::string(effort_word(*sel->effort))});
  else if (a.effort)
    out.insert(out.end(), {"--effort", *a.effort});
  if (sel && sel->context_window)
    out.insert(out.end(), {"--context-window", *sel->context_window});
  else if (a.context_window)
    out.insert(out.end(), {"--context-window", *a.context_window});
  out.push_back("loop");
  if (const auto* l = loop_args(a)) {
    out.insert(out.end(), {"--loop-count", std::to_string(l->loop_count)});
    if (l->refresh) out.push_back("--refresh");
    if (l->no_done || !l->done) out.push_back("--no-done");
    if (l->done) out.insert(out.end(), {"--done", *l->done});
    if (l->task) out.push_back(*l->task);
  }
  if (!a.backend_args.empty()) {
    out.push_back("--");
    out.insert(out.end(), a.backend_args.begin(), a.backend_args.end());
  }
  return out;
}

common::Result<fs::path> prepare_transcript(const fs::path& typed, const fs::path& cwd) {
  const fs::path abs = typed.is_absolute() ? typed : cwd / typed;
  std::error_code ec;
  if (abs.has_parent_path() && !abs.parent_path().empty()) {
    fs::create_directories(abs.parent_path(), ec);
    if (ec) return common::fail(ec.message());
  }
  std::ofstream f(abs, std::ios::binary | std::ios::trunc);
  if (!f) return common::fail(std::string(std::strerror(errno)));
  return abs;
}

launch_plan::WorkerLaunchSpec build_worker_launch_spec(const launch_options::LaunchOptions& a,
                                                       const launch_plan::LaunchPlan& plan,
                                                       SpecInputs in) {
  launch_plan::WorkerLaunchSpec spec;
  const bool repeat = is_repeat_job(plan);
  spec.plan = plan;
  spec.kind = worker_launch_kind(a, plan);
  if (a.session_name)
    spec.name = a.session_name;
  else if (repeat)
    spec.name = plan.task_summary;
  spec.detachable = a.detach || a.detachable;
  spec.background_on_launch = a.detach || repeat;
  spec.attachable = !repeat;
  spec.rows = in.rows;
  spec.cols = in.cols;
  spec.backlog_bytes = in.backlog_bytes;
  if (repeat && plan.repeat_schedule)
    spec.repeat_interval_secs = plan.repeat_schedule->interval_secs;
  spec.repeat_run_command = std::move(in.repeat_run_command);
  spec.transcript_path = std::move(in.transcript_path);
  spec.client_env = std::move(in.client_env);
  return spec;
}

}  // namespace dorv::runner
