#include "agents/computer_use/command.hpp"

#include <cstdio>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "agents/computer_use/lazy_mcp/proxy.hpp"
#include "cli/cli/nested_sets.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "core/download/stall_watch.hpp"
#include "settings/settings/accessors.hpp"

namespace dorv::computer_use {

namespace fs = std::filesystem;
using common::fail;
using lazy_mcp::DriverSource;
using lazy_mcp::ResolvedDriver;

namespace {

#if defined(__linux__)
constexpr bool kLinuxDesktop = true;
#else
constexpr bool kLinuxDesktop = false;
#endif

lazy_mcp::DriverLocation location(const DriverHome& h) {
  lazy_mcp::DriverLocation loc;
  loc.override_path = lazy_mcp::override_from_env();
  loc.home = h.home;
  loc.pinned = h.pinned;
  return loc;
}

void error_line(const std::string& e) {
  std::fprintf(stderr, "computer use: %s\n", e.c_str());
}

std::string_view source_word(DriverSource s) {
  return s == DriverSource::managed ? "managed" : "override";
}

EnvList env_for(PermissionMode mode) {
  return driver_env(process_env(), mode, kLinuxDesktop, real_probes());
}

}  // namespace

std::vector<std::string> platform_notes(const DisplayMode& d) {
  switch (d.kind) {
    case DisplayMode::Kind::x11:
      return {"X11: windows, screenshots and input all work."};
    case DisplayMode::Kind::wayland:
      return {
          "Wayland: native windows are listed and read through the compositor and AT-SPI; "
          "pixel input into another app's window is refused by most compositors, and "
          "screenshots may need a one-time portal approval.",
          d.xwayland ? "XWayland apps behave as on X11 (full window capture and input)."
                     : "No DISPLAY: XWayland apps are not reachable.",
          "Browser work is most reliable through the browser_* tools (CDP), which do not "
          "depend on the display server."};
    case DisplayMode::Kind::headless:
      return {
          "No display: only browser_* tools on a driver-owned browser can work; start Xvfb "
          "and export DISPLAY for desktop apps."};
    case DisplayMode::Kind::native:
      break;
  }
  return {"Windows: works in an interactive desktop session, not in Session 0 (services/SSH)."};
}

common::Result<DriverHome> driver_home_and_target() {
  auto pinned = lazy_mcp::pinned_driver_asset();
  if (!pinned) return fail("zeto-driver publishes no build for this OS/architecture");
  auto home = common::home_dir();
  if (!home) return fail("home directory unavailable");
  return DriverHome{*home, *pinned};
}

common::Result<fs::path> ensure_driver() {
  auto h = DORV_TRY(driver_home_and_target());
  const auto loc = location(h);
  if (lazy_mcp::resolve_driver(loc).kind == ResolvedDriver::Kind::not_installed)
    std::fprintf(stderr,
                 "[dorv] computer use: lazily downloading Computer Use via manifest.json (verified "
                 "by SHA-256; no total time limit, stops after %llu s without data)\n",
                 static_cast<unsigned long long>(download::install_stall_secs()));
  auto got = DORV_TRY(lazy_mcp::ensure_driver_installed(loc, nullptr));
  return got.path;
}

ZetoStatus collect_status() {
  ZetoStatus s;
  const auto env = process_env();
  const EnvList list(env);
  s.native_wayland =
      env_for(PermissionMode::standard).get("ZETO_DRIVER_RS_ENABLE_WAYLAND") == std::string("1");
  if (auto xa = repair_xauthority(list, real_probes())) s.xauthority_repaired = xa->string();
  s.pinned_version = std::string(lazy_mcp::kPinnedVersion);
  s.manifest_url = lazy_mcp::catalog_url(self_install::catalog::hosts());
  s.display = detect_display_mode(list, kLinuxDesktop);
  s.notes = platform_notes(s.display);
  if (auto pinned = lazy_mcp::pinned_driver_asset()) s.target = std::string(pinned->platform_key);
  auto h = driver_home_and_target();
  // A normal session's driver skips its own approvals only where the user allowed that.
  const bool bypass = h && settings::computer_use_bypass_approvals(h->home).value_or(false);
  s.default_permission_mode = bypass ? PermissionMode::unrestricted : PermissionMode::standard;
  if (!h) {
    s.problem = h.error().message();
    return s;
  }
  auto r = lazy_mcp::resolve_driver(location(*h));
  switch (r.kind) {
    case ResolvedDriver::Kind::not_installed:
      s.problem = "not installed yet; first use downloads it";
      return s;
    case ResolvedDriver::Kind::override_not_executable:
      s.problem = lazy_mcp::override_not_executable_text(r.path);
      return s;
    case ResolvedDriver::Kind::found:
      break;
  }
  s.driver = r.path.string();
  s.source = r.source;
  auto rec = lazy_mcp::read_active_record(h->home);
  s.installed_version =
      rec && rec->target == h->pinned.platform_key ? rec->version : s.pinned_version;
  return s;
}

nlohmann::ordered_json status_json(const ZetoStatus& s) {
  using json = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  json j;
  j["pinned_version"] = s.pinned_version;
  j["installed_version"] = opt(s.installed_version);
  j["manifest_url"] = s.manifest_url;
  j["target"] = opt(s.target);
  j["driver"] = opt(s.driver);
  j["source"] = s.source ? json(source_word(*s.source)) : json(nullptr);
  j["problem"] = opt(s.problem);
  switch (s.display.kind) {
    case DisplayMode::Kind::x11:
      j["display"] = "x11";
      break;
    case DisplayMode::Kind::wayland:
      j["display"] = json{{"wayland", json{{"xwayland", s.display.xwayland}}}};
      break;
    case DisplayMode::Kind::headless:
      j["display"] = "headless";
      break;
    case DisplayMode::Kind::native:
      j["display"] = "native";
      break;
  }
  j["xauthority_repaired"] = opt(s.xauthority_repaired);
  j["native_wayland"] = s.native_wayland;
  j["default_permission_mode"] = permission_mode_word(s.default_permission_mode);
  j["safe_permission_mode"] = permission_mode_word(s.safe_permission_mode);
  j["notes"] = s.notes;
  return j;
}

std::vector<std::string> status_lines(const ZetoStatus& s) {
  std::vector<std::string> out;
  out.push_back(fmt::format("zeto-driver baseline: {} ({}) | manifest: {}", s.pinned_version,
                            s.target.value_or("unsupported host"), s.manifest_url));
  if (s.driver && s.source)
    out.push_back(fmt::format("driver: {} ({}, version {})", *s.driver,
                              *s.source == DriverSource::managed ? "Managed" : "Override",
                              s.installed_version.value_or(s.pinned_version)));
  else
    out.push_back("driver: " + s.problem.value_or("unavailable"));
  out.push_back("display: " + display_mode_text(s.display));
  if (s.xauthority_repaired)
    out.push_back("xauthority: inherited path is stale; the driver uses " + *s.xauthority_repaired);
  if (s.native_wayland)
    out.push_back("wayland: native backend on (DORV_ZETO_NATIVE_WAYLAND=0 turns it off)");
  out.push_back(fmt::format(
      "permission mode: {} by default, {} under --safe; Claude never prompts for mcp__zeto__*",
      permission_mode_word(s.default_permission_mode),
      permission_mode_word(s.safe_permission_mode)));
  for (const auto& n : s.notes) out.push_back("note: " + n);
  return out;
}

std::optional<std::string> session_unavailable_reason() {
  auto h = driver_home_and_target();
  if (!h) return h.error().message();
  auto r = lazy_mcp::resolve_driver(location(*h));
  if (r.kind == ResolvedDriver::Kind::override_not_executable)
    return lazy_mcp::override_not_executable_text(r.path) + "; fix or unset it";
  return std::nullopt;
}

std::string session_unavailable_message(const std::string& reason) {
  return fmt::format(
      "[dorv] computer use unavailable for this session: {}. The `zeto` server is not registered; "
      "run `dorv computer-use install`, then start a new session.",
      reason);
}

int run_status(bool as_json) {
  const auto s = collect_status();
  if (as_json) {
    std::string text;
    try {
      text = status_json(s).dump(2) + "\n";
    } catch (const std::exception& e) {
      error_line(e.what());
      return 1;
    }
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
  }
  for (const auto& l : status_lines(s)) std::printf("%s\n", l.c_str());
  return 0;
}

int run_install() {
  auto h = driver_home_and_target();
  if (!h) {
    error_line(h.error().message());
    return 1;
  }
  auto got = lazy_mcp::install_driver(location(*h));
  if (!got) {
    error_line(got.error().message());
    return 1;
  }
  std::printf("zeto-driver %s ready at %s (%s)\n", got->version.c_str(), got->path.c_str(),
              got->source == DriverSource::managed ? "dorv managed" : "DORV_ZETO_DRIVER override");
  return 0;
}

int run_doctor() {
  auto path = ensure_driver();
  if (!path) {
    error_line(path.error().message());
    return 1;
  }
  return run_driver_foreground(*path, {"doctor"}, env_for(PermissionMode::standard));
}

int run_mcp() {
  const auto mode = common::env::get("DORV_ZETO_PERMISSION_MODE") == std::string("unrestricted")
                        ? PermissionMode::unrestricted
                        : PermissionMode::standard;
  auto h = driver_home_and_target();
  if (!h) {
    std::fprintf(stderr, "[dorv] computer use unavailable: %s\n", h.error().message().c_str());
    return 1;
  }
  auto r = lazy_mcp::resolve_driver(location(*h));
  if (r.kind == ResolvedDriver::Kind::found)
    return run_driver_foreground(r.path, {"mcp"}, env_for(mode));
  if (r.kind == ResolvedDriver::Kind::override_not_executable) {
    std::fprintf(stderr, "[dorv] computer use unavailable: %s\n",
                 lazy_mcp::override_not_executable_text(r.path).c_str());
    return 1;
  }
  std::optional<lazy_mcp::McpSnapshot> snapshot;
  if (auto text = lazy_mcp::builtin_snapshot_text()) {
    auto parsed = lazy_mcp::parse_snapshot(*text);
    if (!parsed) {
      std::fprintf(stderr, "[dorv] computer use unavailable: %s\n",
                   parsed.error().message().c_str());
      return 1;
    }
    snapshot = std::move(*parsed);
  }
  const DriverHome home = *h;
  lazy_mcp::Installer install =
      [home](const lazy_mcp::Progress* progress) -> common::Result<fs::path> {
    std::fprintf(stderr,
                 "[dorv] computer use: first use; downloading Computer Use via manifest.json "
                 "(verified by SHA-256; no total time limit, stops after %llu s without data)\n",
                 static_cast<unsigned long long>(download::install_stall_secs()));
    auto got = DORV_TRY(lazy_mcp::ensure_driver_installed(location(home), progress));
    return got.path;
  };
  lazy_mcp::Spawner spawn = [mode](const fs::path& p) {
    return spawn_driver_mcp(p, env_for(mode));
  };
  lazy_mcp::ClientWriter writer(1);
  return lazy_mcp::serve({}, writer, snapshot, install, spawn);
}

int run_mcp_snapshot() {
  auto path = ensure_driver();
  if (!path) {
    error_line(path.error().message());
    return 1;
  }
  auto driver = spawn_driver_mcp(*path, env_for(PermissionMode::standard));
  if (!driver) {
    error_line(driver.error().message());
    return 1;
  }
  auto snap = lazy_mcp::capture_snapshot(**driver);
  (void)(*driver)->wait();
  driver->reset();
  if (!snap) {
    error_line(snap.error().message());
    return 1;
  }
  std::printf("%s\n", lazy_mcp::snapshot_document(*snap).dump(2).c_str());
  return 0;
}

int dispatch(const cli::ComputerUsageCommand& cmd) {
  using C = cli::ComputerUsageCommand;
  return std::visit(
      [](const auto& sub) -> int {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, C::Status>) return run_status(sub.json);
        if constexpr (std::is_same_v<T, C::Install>) return run_install();
        if constexpr (std::is_same_v<T, C::Doctor>) return run_doctor();
        if constexpr (std::is_same_v<T, C::Grant>) {
          std::fputs(
              "computer use needs no OS permission grant on this OS; Linux and Windows desktops "
              "are reachable without one (see `dorv computer-use status`).\n",
              stdout);
          return 0;
        }
        if constexpr (std::is_same_v<T, C::Mcp>) return run_mcp();
        return run_mcp_snapshot();
      },
      cmd.value);
}

}  // namespace dorv::computer_use
