/*
 * Gathers facts about the calling process into one event and posts it as JSON to the daemon's HTTP
 * server. post_telemetry_log drives it: server and token come from the environment,
 * telemetry_environment filters the variables and telemetry_json builds the body. Its failure
 * paths pass through one lambda that decides between silence and an error exit.
 */
#include "tools/tool_run/telemetry.hpp"

#include <unistd.h>

#include <fmt/core.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "strict_json/document.hpp"
#include "vantor_api/http.hpp"

namespace dorv::tool_run {

std::string telemetry_json(const TelemetryIngest& t) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["parent_pid"] = t.parent_pid;
  o["time_ms"] = t.time_ms;
  o["cmd"] = t.cmd;
  o["cwd"] = t.cwd;
  // Set to an object up front, so that an event without variables carries {} and not a missing
  // key.
  o["env"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : t.env) o["env"][k] = v;
  return strict_json::to_text(o);
}

std::map<std::string, std::string> telemetry_environment(
    const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> out;
  // The token is left out of the body because it travels in the request's Cookie header. Values
  // may hold arbitrary bytes, while JSON text must be valid Unicode, hence the lossy conversion.
  for (const auto& [k, v] : environment)
    if (k.starts_with("DORV_") && k != "DORV_DAEMON_HTTP_TOKEN") out[k] = common::utf8::lossy(v);
  return out;
}

int post_telemetry_log(const std::string& cmd, bool fail_on_no_server) {
  // Turns a failure into the exit code: 0 without a word, or 1 after printing the text.
  auto report = [&](const std::string& text) {
    if (!fail_on_no_server) return 0;
    std::fprintf(stderr, "[dorv log] %s\n", text.c_str());
    return 1;
  };
  auto server = common::env::get_nonempty("DORV_DAEMON_HTTP_SERVER");
  if (!server) return report("$DORV_DAEMON_HTTP_SERVER is unset; cannot post telemetry");
  auto token = common::env::get_nonempty("DORV_DAEMON_HTTP_TOKEN");
  if (!token) return report("$DORV_DAEMON_HTTP_TOKEN is unset; cannot post telemetry");
  TelemetryIngest t;
  // The parent is reported, not this short-lived process itself.
  t.parent_pid = static_cast<std::uint32_t>(::getppid());
  t.time_ms = common::unix_ms_now();
  t.cmd = cmd;
  std::error_code ec;
  // If the current folder cannot be read, the path is empty and the event is sent with an empty
  // cwd.
  t.cwd = common::utf8::lossy(std::filesystem::current_path(ec).string());
  t.env = telemetry_environment(common::env::snapshot());
  // Trailing slashes go first, so that a base ending in "/" does not yield "//telemetry/log".
  std::string base = *server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/telemetry/log";
  auto request = vantor_api::http::default_post_request(url);
  // Bounds the whole request, so a daemon that does not answer holds the caller up for about five
  // seconds.
  request.total_timeout = std::chrono::seconds(5);
  vantor_api::http::request_set_header(request, "Content-Type", "application/json");
  vantor_api::http::request_set_header(request, "Cookie", "dorv_dashboard_token=" + *token);
  auto response = vantor_api::http::execute_blocking(request, telemetry_json(t));
  // A refused status can arrive as an error or as a response, and both are worded alike.
  if (!response) {
    if (const auto* status = response.error().status_error())
      return report(fmt::format("POST {} returned {}", url, status->status));
    return report(fmt::format("POST {} failed: {}", url, response.error().message()));
  }
  // Integer division keeps the class of the status: 204 gives 2 and passes, 302 gives 3 and is
  // reported.
  if (response->status() / 100 != 2)
    return report(fmt::format("POST {} returned {}", url, response->status()));
  return 0;
}

}  // namespace dorv::tool_run
