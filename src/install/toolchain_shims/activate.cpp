#include "install/toolchain_shims/activate.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/which/which.hpp"
#include "entry/main/run_capture.hpp"
#include "install/optimize/optimize.hpp"

namespace dorv::toolchain_shims {

namespace fs = std::filesystem;

namespace {

std::string requirement_text() {
  return fmt::format("wendl=={}.{}.{}", kMinimum.major, kMinimum.minor, kMinimum.patch);
}

// The first 200 characters, never cut inside a UTF-8 sequence.
std::string head200(const std::string& s) {
  return std::string(common::utf8::first_chars(s, 200));
}

void say(const Context& ctx, const std::string& line) {
  if (ctx.err) ctx.err(line);
}

void verbose(const Context& ctx, const std::string& line) {
  if (ctx.verbose) say(ctx, line);
}

std::optional<fs::path> find(const Context& ctx, std::string_view name) {
  return which::find_on_path_in(name, ctx.path);
}

enum class RunFailure { spawn, wait, timed_out };
struct RunError {
  RunFailure kind;
  std::string text;
};

// One bounded run: the program found on the context's PATH, every process variable with that
// PATH, and `extra` on top.
common::Result<CapturedRun, RunError> run(
    const Context& ctx, std::vector<std::string> argv, std::chrono::seconds limit,
    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  if (auto p = find(ctx, argv[0])) argv[0] = p->string();
  main::CaptureOptions o;
  std::vector<std::pair<std::string, std::string>> env;
  for (auto& [k, v] : common::env::snapshot()) {
    if (k == "PATH") continue;
    bool replaced = false;
    for (const auto& e : extra) replaced |= e.first == k;
    if (!replaced) env.emplace_back(k, v);
  }
  env.emplace_back("PATH", ctx.path);
  for (const auto& e : extra) env.push_back(e);
  o.env = std::move(env);
  o.time_limit = limit;
  o.wait_limit = std::chrono::seconds(5);
  auto r = main::run_command_capturing_output(argv, std::nullopt, o);
  if (!r) {
    const bool wait = r.error().message().starts_with("waiting for");
    return std::unexpected(
        RunError{wait ? RunFailure::wait : RunFailure::spawn, r.error().message()});
  }
  if (r->timed_out) return std::unexpected(RunError{RunFailure::timed_out, {}});
  return CapturedRun{r->code, std::move(r->output)};
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

std::string too_old(const WendlVersion& v) {
  return fmt::format("this wendl is too old (v{}.{}.{}; needs v{}.{}.{}+ for 'shims')", v.major,
                     v.minor, v.patch, kMinimum.major, kMinimum.minor, kMinimum.patch);
}

struct ShimFolder {
  fs::path dir;
  std::optional<std::string> version;  // the document's wendl_version
};

common::Result<ShimFolder> shim_folder(const Context& ctx) {
  auto ran = run(ctx, {"wendl", "shims", "--json"}, kShimsLimit, {{"WENDL_BROKER_AUTOSPAWN", "0"}});
  if (!ran) {
    switch (ran.error().kind) {
      case RunFailure::spawn:
        return common::fail("failed to spawn `wendl shims --json`: " + ran.error().text);
      case RunFailure::wait:
        return common::fail("waiting on `wendl shims --json` failed: " + ran.error().text);
      case RunFailure::timed_out:
        return common::fail(
            fmt::format("wendl shims --json timed out after {}s", kShimsLimit.count()));
    }
  }
  const std::string& out = ran->output;
  if (ran->code != 0) {
    const auto lower = common::ascii::lower(out);
    if (lower.find("unrecognized subcommand") != std::string::npos ||
        lower.find("unknown subcommand") != std::string::npos)
      return common::fail(
          std::string("this wendl is too old (no 'shims' verb); upgrade to v0.7.55+"));
    return common::fail(
        fmt::format("wendl shims --json exited with code {}; output: {}", ran->code, head200(out)));
  }
  const auto open = out.find('{');
  const auto close = out.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return common::fail(std::string("wendl shims --json returned no JSON object in its output"));
  nlohmann::json doc;
  std::uint32_t schema = 0;
  std::optional<std::string> entry, version;
  try {
    doc = nlohmann::json::parse(out.substr(open, close - open + 1));
    if (!doc.is_object() || !doc.contains("schema_version"))
      throw std::runtime_error("missing field `schema_version`");
    schema = doc.at("schema_version").get<std::uint32_t>();
    if (auto it = doc.find("path_entry"); it != doc.end() && !it->is_null())
      entry = it->get<std::string>();
    if (auto it = doc.find("wendl_version"); it != doc.end() && !it->is_null())
      version = it->get<std::string>();
  } catch (const std::exception& e) {
    return common::fail(
        fmt::format("wendl shims --json returned invalid JSON; parse error: {}", e.what()));
  }
  if (schema != 1)
    return common::fail(fmt::format(
        "wendl shims --json returned unexpected schema version {} (expected 1)", schema));
  if (!entry) return common::fail(std::string("wendl shims --json response missing path_entry"));
  std::error_code ec;
  if (!fs::is_directory(*entry, ec))
    return common::fail(fmt::format("wendl shim dir {} does not exist", *entry));
  return ShimFolder{*entry, version};
}

}  // namespace

std::string InstallerCommand::display() const {
  std::string s = program;
  for (const auto& a : args) s += " " + a;
  return s;
}

std::optional<WendlVersion> parse_wendl_version(std::string_view output) {
  auto is_tok = [](char c) { return common::ascii::is_alnum(c) || c == '.'; };
  std::size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && !is_tok(output[i])) ++i;
    std::size_t j = i;
    while (j < output.size() && is_tok(output[j])) ++j;
    std::string_view tok = output.substr(i, j - i);
    i = j;
    while (!tok.empty() && tok.front() == 'v') tok.remove_prefix(1);
    std::uint64_t part[3];
    std::size_t at = 0;
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) {
      const auto dot = tok.find('.', at);
      const auto piece = tok.substr(at, dot == std::string_view::npos ? tok.npos : dot - at);
      ok = parse_u64(piece, part[k]);
      if (k < 2) {
        if (dot == std::string_view::npos) ok = false;
        at = dot + 1;
      }
    }
    if (ok) return WendlVersion{part[0], part[1], part[2]};
  }
  return std::nullopt;
}

common::Result<WendlVersion> probe_wendl_version(const Context& ctx) {
  auto ran = run(ctx, {"wendl", "--version"}, kProbeLimit);
  if (!ran) {
    switch (ran.error().kind) {
      case RunFailure::spawn:
        return common::fail("failed to spawn `wendl --version`: " + ran.error().text);
      case RunFailure::wait:
        return common::fail("waiting on `wendl --version` failed: " + ran.error().text);
      case RunFailure::timed_out:
        return common::fail(
            fmt::format("wendl --version timed out after {}s", kProbeLimit.count()));
    }
  }
  if (ran->code != 0)
    return common::fail(fmt::format("wendl --version exited with code {}; output: {}", ran->code,
                                    head200(ran->output)));
  if (auto v = parse_wendl_version(ran->output)) return *v;
  return common::fail("wendl --version returned no parseable version; output: " +
                      head200(ran->output));
}

common::Result<std::string> run_installers(const Context& ctx,
                                           const std::vector<InstallerCommand>& list) {
  std::string failure = "no installer attempted";
  for (const auto& inst : list) {
    const std::string d = inst.display();
    if (!find(ctx, inst.program)) {
      failure = fmt::format("`{}` not on PATH", inst.program);
      continue;
    }
    std::vector<std::string> argv{inst.program};
    argv.insert(argv.end(), inst.args.begin(), inst.args.end());
    auto ran = run(ctx, std::move(argv), ctx.install_limit);
    if (!ran) {
      switch (ran.error().kind) {
        case RunFailure::spawn:
          failure = fmt::format("failed to spawn `{}`: {}", d, ran.error().text);
          break;
        case RunFailure::wait:
          failure = fmt::format("waiting on `{}` failed: {}", d, ran.error().text);
          break;
        case RunFailure::timed_out:
          failure = fmt::format("`{}` timed out", d);
          break;
      }
      continue;
    }
    if (ran->code != 0) {
      failure = fmt::format("`{}` exited with code {}: {}", d, ran->code, head200(ran->output));
      continue;
    }
    return d;
  }
  return common::fail(failure);
}

common::Result<void> install_wendl(const Context& ctx, bool upgrade) {
  const std::string requirement = requirement_text();
  InstallerCommand uv{"uv", upgrade ? std::vector<std::string>{"tool", "install", "--force", requirement}
                                    : std::vector<std::string>{"tool", "install", requirement}};
  InstallerCommand pip{"pip", {"install", "--user", "--upgrade", requirement}};
  auto done = run_installers(ctx, {uv});
  if (!done) done = run_installers(ctx, {pip});
  if (!done) return std::unexpected(done.error());
  const std::string& d = *done;
  if (!find(ctx, "wendl"))
    return common::fail(fmt::format(
        "`{}` reported success but `wendl` is still not on PATH (you may need to add your install "
        "dir to PATH manually)",
        d));
  auto v = probe_wendl_version(ctx);
  if (!v) return std::unexpected(v.error());
  if (*v < kMinimum)
    return common::fail(fmt::format(
        "`{}` completed but wendl is v{}.{}.{}, below the minimum "
        "v{}.{}.{}",
        d, v->major, v->minor, v->patch, kMinimum.major, kMinimum.minor, kMinimum.patch));
  verbose(ctx, fmt::format("dorv: installed wendl via `{}`", d));
  return {};
}

std::optional<std::string> pin_warning(const std::optional<std::string>& pin) {
  if (!pin) return std::nullopt;
  auto p = optimize::ignored_version_pin(*pin);
  if (!p) return std::nullopt;
  return fmt::format(
      "\x1b[33m[dorv] ignoring wendl version pin \"{}\": wendl can no longer be pinned. dorv uses "
      "the installed wendl and installs release {}.{}.{} where it is missing or older. Remove "
      "`rust.version` / "
      "`optimize.rust.wendl_version` from .dorv/settings.json, .dorv/settings.local.json or "
      "~/.dorv/settings.json.\x1b[0m",
      *p, kMinimum.major, kMinimum.minor, kMinimum.patch);
}

std::optional<std::string> activate_with(const std::optional<config::RepoDorvConfig>& cfg,
                                         const Context& ctx) {
  if (!cfg || !cfg->use_wendl) return std::nullopt;
  if (auto w = pin_warning(cfg->rust_version)) say(ctx, *w);
  if (!find(ctx, "wendl")) {
    if (!cfg->install_wendl) {
      verbose(ctx,
              "dorv: wendl not found on PATH and install is disabled; .dorv/settings.json "
              "directive ignored");
      return std::nullopt;
    }
    // An install that ran and failed warns whatever the verbosity; a machine with neither uv
    // nor pip is told only in verbose mode, as every launch would say it again.
    if (auto done = install_wendl(ctx, false); !done) {
      const auto line = fmt::format(
          "dorv: failed to install wendl automatically: {}; .dorv/settings.json directive ignored",
          done.error().message());
      if (done.error().message().ends_with("` not on PATH"))
        verbose(ctx, line);
      else
        say(ctx, line);
      return std::nullopt;
    }
  } else if (auto v = probe_wendl_version(ctx); v && *v < kMinimum && cfg->install_wendl) {
    if (auto done = install_wendl(ctx, true); !done)
      say(ctx, fmt::format("dorv: failed to upgrade wendl to the minimum: {}; continuing with the "
                           "installed wendl",
                           done.error().message()));
  }
  auto ignored = [&](const std::string& why) {
    verbose(ctx, fmt::format("dorv: {}; .dorv/settings.json directive ignored", why));
    return std::nullopt;
  };
  auto v = probe_wendl_version(ctx);
  if (!v) return ignored(v.error().message());
  if (*v < kMinimum) return ignored(too_old(*v));
  auto folder = shim_folder(ctx);
  if (!folder) return ignored(folder.error().message());
  const std::string d = folder->dir.string();
  const auto first = ctx.path.substr(0, ctx.path.find(':'));
  std::string path = ctx.path;
  if (first != d) path = ctx.path.empty() ? d : d + ":" + ctx.path;
  verbose(ctx, fmt::format("dorv: .dorv/settings.json (or ~/.dorv/settings.json) detected; routing "
                           "cargo / rustc / rustfmt / clippy-driver / rustdoc through wendl{} "
                           "(shim dir: {})",
                           folder->version ? " v" + *folder->version : "", d));
  return path;
}

bool shims_verbose() {
  auto v = common::env::get("DORV_VERBOSE_WENDL_SHIMS");
  return v && !v->empty() && *v != "0" && !common::ascii::iequals(*v, "false");
}

std::optional<std::string> activate_toolchain_shims() {
  std::error_code ec;
  const auto cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  Context ctx;
  ctx.path = common::env::get("PATH").value_or("");
  ctx.verbose = shims_verbose();
  ctx.err = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  return activate_with(config::load_merged_repo_config(cwd), ctx);
}

}  // namespace dorv::toolchain_shims
