#include "daemon/gh_broker/upstream.hpp"

#include <chrono>

#include "common/ascii.hpp"
#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "core/shim_registry.hpp"
#include "daemon/gh_broker/classify.hpp"
#include "ravelproc/native_process.hpp"

namespace dorv::gh_broker::upstream {

std::string fetch_error_text(const FetchError& e) {
  if (const auto* p = std::get_if<Passthrough>(&e))
    return "Passthrough(" + std::to_string(p->status) + ")";
  if (std::holds_alternative<Deferred>(e)) return "Deferred";
  return "Failed(" + common::debug_quoted(std::get<Failed>(e).text) + ")";
}

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (common::ascii::iequals(k, name)) return v;
  return std::nullopt;
}

namespace {

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && common::ascii::is_space(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !common::ascii::is_space(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::optional<UpstreamResponse> parse_gh_api_output(std::string_view out) {
  const auto lf = out.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  const std::string_view first = out.substr(0, lf);
  if (!common::utf8::valid(first)) return std::nullopt;
  auto w = words(first);
  if (w.size() < 2 || w[0].size() <= 4 || !w[0].starts_with("HTTP/")) return std::nullopt;
  auto status = common::parse_decimal<std::uint16_t>(w[1], common::LeadingPlus::allowed);
  if (!status) return std::nullopt;
  UpstreamResponse r;
  r.status = *status;
  std::string_view rest = out.substr(lf + 1);
  std::string_view block;
  if (rest.starts_with("\r\n")) {
    r.body = std::make_shared<const std::string>(rest.substr(2));
    return r;
  }
  const auto end = rest.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  block = rest.substr(0, end);
  if (!common::utf8::valid(block)) return std::nullopt;
  std::size_t i = 0;
  while (i <= block.size()) {
    auto e = block.find("\r\n", i);
    if (e == std::string_view::npos) e = block.size();
    std::string_view line = block.substr(i, e - i);
    i = e + 2;
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    r.headers.emplace_back(std::string(common::ascii::trim(line.substr(0, colon))),
                           std::string(common::ascii::trim(line.substr(colon + 1))));
  }
  r.body = std::make_shared<const std::string>(rest.substr(end + 4));
  return r;
}

Headers upstream_env(const Headers& base, const Headers& request_env) {
  static constexpr std::string_view kDropped[] = {"DEBUG",        "PAGER",         "GH_DEBUG",
                                                  "GH_PAGER",     "CLICOLOR",      "NO_COLOR",
                                                  "GH_FORCE_TTY", "CLICOLOR_FORCE"};
  Headers out;
  for (const auto& [k, v] : base) {
    if (!common::utf8::valid(k) || !common::utf8::valid(v)) continue;
    bool drop = false;
    for (auto f : classify::kForwardedEnv) drop = drop || common::ascii::iequals(k, f);
    for (auto d : kDropped) drop = drop || k == d;
    if (!drop) out.emplace_back(k, v);
  }
  for (const auto& [k, v] : request_env)
    if (classify::is_forwarded_env(k)) out.emplace_back(k, v);
  out.emplace_back("GH_PROMPT_DISABLED", "1");
  out.emplace_back("NO_COLOR", "1");
  out.emplace_back("CLICOLOR_FORCE", "0");
  out.emplace_back("GH_NO_UPDATE_NOTIFIER", "1");
  return out;
}

Outcome<UpstreamResponse> run_gh_api(const UpstreamRequest& request, std::uint64_t deadline_ms) {
  auto fail = [](std::string t) {
    return Outcome<UpstreamResponse>{FetchError(Failed{std::move(t)})};
  };
  std::vector<std::string> argv = {request.gh, "api", "-i", request.endpoint};
  if (request.hostname) {
    argv.push_back("--hostname");
    argv.push_back(*request.hostname);
  }
  if (request.if_none_match) {
    argv.push_back("-H");
    argv.push_back("If-None-Match: " + *request.if_none_match);
  } else if (request.if_modified_since) {
    argv.push_back("-H");
    argv.push_back("If-Modified-Since: " + *request.if_modified_since);
  }
  Headers base;
  for (auto& kv : common::env::snapshot()) base.emplace_back(kv.first, kv.second);
  ravelproc::ProcessConfig cfg;
  cfg.command = ravelproc::ProcessCommand::args(shim_registry::resolve_argv_past_shims(argv));
  cfg.env = upstream_env(base, request.env);
  cfg.capture = true;
  cfg.stderr_apart = true;
  cfg.stdin_mode = ravelproc::StdinMode::Null;
  cfg.capture_limit = kMaxOutput + 1;
  ravelproc::NativeProcess child(std::move(cfg));
  if (auto s = child.start(); !s) return fail("start gh: " + s.error().message());
  auto captured = [&] {
    return child.captured_stream_len(ravelproc::StreamKind::Stdout) +
           child.captured_dropped_bytes(ravelproc::StreamKind::Stdout);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  std::string why = "process timed out";
  bool exited = false;
  for (;;) {
    auto w = child.wait(std::chrono::milliseconds(100));
    if (w) {
      exited = true;
      break;
    }
    if (w.error().kind != ravelproc::ProcessError::Kind::Timeout) {
      why = w.error().message();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (captured() > kMaxOutput) {
      (void)child.kill();
      (void)child.close();
      return fail("gh response too large to broker");
    }
  }
  if (!exited) {
    (void)child.kill();
    (void)child.close();
    return fail("gh api: " + why);
  }
  (void)child.wait_for_capture_completion_with_deadline(std::chrono::steady_clock::now() +
                                                        ravelproc::kill_drain_timeout());
  if (captured() > kMaxOutput) {
    (void)child.close();
    return fail("gh response too large to broker");
  }
  std::string out = child.take_stream_bytes(ravelproc::StreamKind::Stdout);
  auto parsed = parse_gh_api_output(out);
  if (!parsed) {
    std::string err = common::utf8::lossy(child.take_stream_bytes(ravelproc::StreamKind::Stderr));
    (void)child.close();
    return fail("gh api printed no response: " + std::string(common::ascii::trim(err)));
  }
  (void)child.close();
  return Outcome<UpstreamResponse>{std::move(*parsed)};
}

}  // namespace dorv::gh_broker::upstream
