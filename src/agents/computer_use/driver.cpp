#include "agents/computer_use/driver.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "core/secret_redaction/mask.hpp"
#include "ravelproc/native_process.hpp"

namespace dorv::computer_use {

namespace fs = std::filesystem;

void EnvList::remove(std::string_view name) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == name; });
}

void EnvList::set(std::string_view name, std::string value) {
  remove(name);
  pairs_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> EnvList::get(std::string_view name) const {
  for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it)
    if (it->first == name) return it->second;
  return std::nullopt;
}

std::string_view permission_mode_word(PermissionMode m) {
  return m == PermissionMode::unrestricted ? "unrestricted" : "standard";
}

std::string display_mode_text(const DisplayMode& d) {
  switch (d.kind) {
    case DisplayMode::Kind::x11:
      return "X11";
    case DisplayMode::Kind::wayland:
      return d.xwayland ? "Wayland { xwayland: true }" : "Wayland { xwayland: false }";
    case DisplayMode::Kind::headless:
      return "Headless";
    case DisplayMode::Kind::native:
      break;
  }
  return "Native";
}

FileProbes real_probes() {
  FileProbes p;
  p.exists = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  p.list_files = [](const fs::path& dir) {
    std::vector<FileProbes::Entry> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::int64_t ns =
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      out.push_back({it->path(), ns});
    }
    return out;
  };
  return p;
}

namespace {
bool nonempty(const EnvList& env, std::string_view name) {
  auto v = env.get(name);
  return v && !v->empty();
}
}  // namespace

DisplayMode detect_display_mode(const EnvList& env, bool linux_desktop) {
  if (!linux_desktop) return {DisplayMode::Kind::native, false};
  if (env.pairs().empty()) return {DisplayMode::Kind::headless, false};
  const bool d = nonempty(env, "DISPLAY");
  if (nonempty(env, "WAYLAND_DISPLAY") || env.get("XDG_SESSION_TYPE") == "wayland")
    return {DisplayMode::Kind::wayland, d};
  return {d ? DisplayMode::Kind::x11 : DisplayMode::Kind::headless, false};
}

std::optional<fs::path> repair_xauthority(const EnvList& env, const FileProbes& probes) {
  if (!nonempty(env, "DISPLAY")) return std::nullopt;
  if (auto xa = env.get("XAUTHORITY"); xa && !xa->empty()) {
    if (probes.exists(*xa)) return std::nullopt;
  } else if (auto home = env.get("HOME"); home && !home->empty()) {
    if (probes.exists(fs::path(*home) / ".Xauthority")) return std::nullopt;
  }
  auto runtime = env.get("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return std::nullopt;
  std::optional<FileProbes::Entry> held;
  for (const auto& e : probes.list_files(*runtime)) {
    const std::string name = e.path.filename().string();
    if (name.empty() || !common::utf8::valid(name)) continue;
    if (!name.starts_with("xauth_") && !name.starts_with(".mutter-Xwaylandauth.")) continue;
    if (!held || e.modified >= held->modified) held = e;
  }
  if (!held) return std::nullopt;
  return held->path;
}

EnvList driver_env(const std::vector<std::pair<std::string, std::string>>& process_env,
                   PermissionMode mode, bool linux_desktop, const FileProbes& probes) {
  EnvList env;
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& p : process_env)
    if (!secret_redaction::is_secret_env_name(p.first)) kept.push_back(p);
  env = EnvList(std::move(kept));
  if (mode == PermissionMode::standard) {
    env.remove("ZETO_DRIVER_DANGEROUSLY_BYPASS_APPROVALS");
    env.remove("ZETO_DRIVER_PERMISSION_MODE");
  } else {
    env.set("ZETO_DRIVER_PERMISSION_MODE", "unrestricted");
    env.set("ZETO_DRIVER_DANGEROUSLY_BYPASS_APPROVALS", "1");
  }
  if (!nonempty(env, "ZETO_DRIVER_RS_TELEMETRY_ENABLED"))
    env.set("ZETO_DRIVER_RS_TELEMETRY_ENABLED", "0");
  env.set("ZETO_DRIVER_RS_UPDATE_CHECK", "0");
  if (linux_desktop) {
    if (auto xa = repair_xauthority(env, probes)) env.set("XAUTHORITY", xa->string());
    if (detect_display_mode(env, true).kind == DisplayMode::Kind::wayland &&
        env.get("DORV_ZETO_NATIVE_WAYLAND") != "0" &&
        !nonempty(env, "ZETO_DRIVER_RS_ENABLE_WAYLAND"))
      env.set("ZETO_DRIVER_RS_ENABLE_WAYLAND", "1");
  }
  return env;
}

std::vector<std::pair<std::string, std::string>> process_env() {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [k, v] : common::env::snapshot()) out.emplace_back(k, v);
  return out;
}

DriverProcess::DriverProcess(std::shared_ptr<ravelproc::NativeProcess> proc)
    : proc_(std::move(proc)) {
  relay_ = std::jthread([p = proc_](std::stop_token st) {
    common::set_thread_name("zeto-stderr");
    while (!st.stop_requested()) {
      auto r = p->read_line_timeout(ravelproc::StreamKind::Stderr, std::chrono::milliseconds(200));
      if (r.kind == ravelproc::ReadOutcome::Kind::Closed) return;
      if (!r.is_line()) continue;
      std::string line = common::utf8::lossy(r.line);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      p->clear_stream_capture(ravelproc::StreamKind::Stderr);
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  });
}

DriverProcess::~DriverProcess() {
  relay_.request_stop();
  if (relay_.joinable()) relay_.join();
  (void)proc_->close();
}

common::Result<void> DriverProcess::write_line(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  if (auto r = proc_->write_stdin(bytes); !r) return common::fail(r.error().message());
  return {};
}

std::optional<std::string> DriverProcess::read_line(std::optional<std::chrono::nanoseconds> timeout,
                                                    bool* timed_out) {
  if (timed_out) *timed_out = false;
  auto r = proc_->read_line_timeout(ravelproc::StreamKind::Stdout, timeout);
  if (r.kind == ravelproc::ReadOutcome::Kind::Timeout) {
    if (timed_out) *timed_out = true;
    return std::nullopt;
  }
  if (!r.is_line()) return std::nullopt;
  proc_->clear_stream_capture(ravelproc::StreamKind::Stdout);
  std::string line = std::move(r.line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

int DriverProcess::wait() {
  (void)proc_->close_stdin();
  auto r = proc_->wait();
  return r ? *r : 1;
}

void DriverProcess::kill() {
  (void)proc_->kill();
}

int run_driver_foreground(const fs::path& driver, const std::vector<std::string>& args,
                          const EnvList& env) {
  std::vector<std::string> argv{common::utf8::lossy(driver.string())};
  argv.insert(argv.end(), args.begin(), args.end());
  ravelproc::ProcessConfig cfg;
  cfg.command = ravelproc::ProcessCommand::args(std::move(argv));
  cfg.env = env.pairs();
  cfg.creation_flags = ravelproc::kCreateNoWindow;
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) cfg.cwd = cwd.string();
  ravelproc::NativeProcess proc(std::move(cfg));
  if (auto s = proc.start(); !s) {
    std::fprintf(stderr, "[dorv] computer use: cannot start zeto-driver: %s\n",
                 s.error().message().c_str());
    return 1;
  }
  auto r = proc.wait();
  return r ? *r : 1;
}

common::Result<std::shared_ptr<DriverProcess>> spawn_driver_mcp(const fs::path& driver,
                                                                const EnvList& env) {
  ravelproc::ProcessConfig cfg;
  cfg.command = ravelproc::ProcessCommand::args({common::utf8::lossy(driver.string()), "mcp"});
  cfg.env = env.pairs();
  cfg.creation_flags = ravelproc::kCreateNoWindow;
  cfg.capture = true;
  cfg.stderr_apart = true;
  cfg.stdin_mode = ravelproc::StdinMode::Piped;
  auto proc = std::make_shared<ravelproc::NativeProcess>(std::move(cfg));
  if (auto s = proc->start(); !s) return common::fail(s.error().message());
  return std::make_shared<DriverProcess>(std::move(proc));
}

}  // namespace dorv::computer_use
