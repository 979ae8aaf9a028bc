#include "runner/session/ctrl_c_recorder.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <system_error>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"

namespace dorv::session {
namespace {

struct Slots {
  std::mutex handoff_mu;
  std::optional<std::pair<bool, std::optional<std::string>>> handoff;
  std::mutex forensics_mu;
  std::optional<ctrlc_forensics::CtrlCForensics> forensics;
};

Slots& slots() {
  static Slots* s = new Slots;  // lives as long as the process, like the recorder
  return *s;
}

}  // namespace

CtrlCRecorder& ctrl_c_recorder() {
  static CtrlCRecorder* r = new CtrlCRecorder;
  return *r;
}

void record_console_ctrl_code(std::int32_t code) {
  switch (code) {
    case 0:
    case 1:
    case 2:
    case 5:
    case 6:
    case 100:
    case 101:
    case 102:
      break;
    default:
      code = -2;
  }
  ctrl_c_recorder().last_console_ctrl_code.store(code);
}

std::int32_t console_ctrl_code_for_signal(int signo) {
  switch (signo) {
    case SIGINT:
      return 0;
    case SIGTERM:
      return 100;
    case SIGHUP:
      return 101;
    case SIGQUIT:
      return 102;
    default:
      return -2;
  }
}

std::optional<ctrlc_forensics::CtrlEventKind> ctrl_kind_for_code(std::int32_t code) {
  using K = ctrlc_forensics::CtrlEventKind;
  switch (code) {
    case -1:
      return std::nullopt;
    case 0:
      return K::CtrlC;
    case 1:
      return K::CtrlBreak;
    case 2:
      return K::CtrlClose;
    case 5:
      return K::CtrlLogoff;
    case 6:
      return K::CtrlShutdown;
    case 100:
      return K::Term;
    case 101:
      return K::Hup;
    case 102:
      return K::Quit;
    default:
      return K::Unknown;
  }
}

bool ctrl_c_recorder_armed() {
  return ctrl_c_recorder().last_press_at_ms.load() != 0;
}

void note_ctrl_c_handoff(bool handed_off, std::optional<std::string> reason) {
  std::lock_guard lk(slots().handoff_mu);
  slots().handoff.emplace(handed_off, std::move(reason));
}

void store_ctrl_c_forensics(bool has_child_root, std::uint32_t child_root) {
  auto snapshot = ctrlc_forensics::capture_process_snapshot(
      has_child_root ? std::optional<std::uint32_t>(child_root) : std::nullopt);
  std::lock_guard lk(slots().forensics_mu);
  slots().forensics = std::move(snapshot);
}

void write_ctrl_c_event(const std::filesystem::path& state_dir,
                        ctrlc_forensics::CtrlCLaunchKind kind, std::int32_t exit_code) {
  auto& rec = ctrl_c_recorder();
  const std::uint64_t observed = rec.last_press_at_ms.load();
  if (observed == 0) return;
  ctrlc_forensics::CtrlCEvent ev;
  ev.pid = static_cast<std::uint32_t>(::getpid());
  ev.observed_at_ms = observed;
  ev.exit_at_ms = common::unix_ms_now();
  ev.elapsed_ms = ev.exit_at_ms > observed ? ev.exit_at_ms - observed : 0;
  ev.kind = kind;
  ev.exit_code = exit_code;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) ev.cwd = common::utf8::lossy(cwd.native());
  {
    std::lock_guard lk(slots().handoff_mu);
    if (slots().handoff) {
      ev.handed_off = slots().handoff->first;
      ev.handoff_reason = slots().handoff->second;
    }
  }
  ev.ctrl_event_kind = ctrl_kind_for_code(rec.last_console_ctrl_code.load());
  {
    std::lock_guard lk(slots().forensics_mu);
    ev.forensics = slots().forensics;
  }
  const std::int32_t outcome = rec.press_outcome.load();
  if (outcome == 0)
    ev.press_kind = ctrlc_forensics::CtrlCPressKind::FirstSoft;
  else if (outcome != -1)
    ev.press_kind = ctrlc_forensics::CtrlCPressKind::SecondExit;
  if (const auto gap = rec.elapsed_since_prior_ms.load()) ev.elapsed_since_prior_ms = gap;
  (void)ctrlc_forensics::store_event(state_dir, ev);  // a record is best effort
}

std::vector<ctrlc_forensics::CtrlCEvent> load_recent_ctrl_c_events(
    const std::filesystem::path& state_dir, std::size_t limit) {
  return ctrlc_forensics::load_recent_events(state_dir, limit);
}

std::optional<ctrlc_forensics::CtrlEventKind> last_console_ctrl_kind() {
  return ctrl_kind_for_code(ctrl_c_recorder().last_console_ctrl_code.load());
}

bool double_ctrl_c_required() {
  const auto v = common::env::get("DORV_NO_DOUBLE_CTRL_C");
  if (!v || !common::utf8::valid(*v)) return true;
  const std::string t = common::ascii::lower(common::utf8::trim_white_space(*v));
  return !(t == "1" || t == "on" || t == "yes" || t == "true");
}

std::uint64_t ctrl_c_window_ms() {
  constexpr std::uint64_t kDefault = 1500;
  const auto v = common::env::get("DORV_CTRL_C_WINDOW_MS");
  if (!v || !common::utf8::valid(*v)) return kDefault;
  std::string_view t = common::utf8::trim_white_space(*v);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return kDefault;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kDefault;
    if (n > (UINT64_MAX - 9) / 10) return kDefault;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n >= 50 && n <= 10000 ? n : kDefault;
}

}  // namespace dorv::session
