#include "install/optimize/optimize.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"
#include "core/state_paths.hpp"
#include "entry/main/run_capture.hpp"
#include "settings/settings/accessors.hpp"

namespace dorv::optimize {

namespace fs = std::filesystem;
using common::fail;
using json = nlohmann::ordered_json;

namespace {

void out(const std::string& s) {
  std::fprintf(stdout, "%s\n", s.c_str());
}
void err(const std::string& s) {
  std::fprintf(stderr, "[dorv] error: %s\n", s.c_str());
}

std::string trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

common::Result<void> git(const fs::path& root, std::vector<std::string> argv,
                         std::string_view what) {
  argv.insert(argv.begin(), "git");
  main::CaptureOptions o;
  o.time_limit = std::chrono::seconds(60);
  auto r = main::run_command_capturing_output(argv, root, o);
  if (!r) return fail(r.error().message());
  if (r->timed_out) return fail(fmt::format("{} timed out", what));
  if (r->code != 0) return fail(fmt::format("{} failed with exit code {}", what, r->code));
  return {};
}

common::Result<void> git_check_ignore(const fs::path& root, const fs::path& p) {
  const std::string rel = p.lexically_relative(root).string();
  main::CaptureOptions o;
  o.time_limit = std::chrono::seconds(60);
  auto r = main::run_command_capturing_output({"git", "check-ignore", "--quiet", rel}, root, o);
  if (!r) return fail(r.error().message());
  if (r->code == 0) return fail(fmt::format("{} is still ignored by git", rel));
  if (r->code != 1) return fail(fmt::format("git check-ignore failed for {}", rel));
  return {};
}

common::Result<void> write_repo_directive(const fs::path& p, const Request& r) {
  const fs::path root = p.parent_path().parent_path();
  if (root.empty()) return fail("could not resolve repo root");
  std::error_code ec;
  if (!fs::is_regular_file(root / "Cargo.toml", ec))
    return fail(fmt::format("{} does not look like a Rust project: Cargo.toml was not found",
                            root.string()));
  fs::create_directories(p.parent_path(), ec);
  if (ec) return fail(ec.message());
  std::string text;
  if (fs::exists(fs::symlink_status(p, ec))) {
    auto t = common::read_file(p, 16 << 20);
    if (!t) return fail(t.error().message());
    text = *t;
  }
  auto next = DORV_TRY(with_rust_directive(text, r.use_wendl_shims, r.install_wendl));
  if (auto w = state_paths::write_file_atomic(p, next); !w) return fail(w.error().message());
  const fs::path gi = root / ".gitignore";
  std::string before;
  if (fs::exists(fs::symlink_status(gi, ec))) {
    auto t = common::read_file(gi, 16 << 20);
    if (!t) return fail(t.error().message());
    before = *t;
  }
  const std::string after = unignored_gitignore(before);
  if (after != before)
    if (auto w = common::atomic_file::write(gi, after, 0644); !w) return fail(w.error().message());
  DORV_TRY(git_check_ignore(root, p));
  if (after != before) DORV_TRY(git(root, {"add", ".gitignore"}, "git add"));
  return {};
}

}  // namespace

std::optional<std::string> ignored_version_pin(std::string_view pin) {
  std::string t = trim(pin);
  if (t.empty() || common::ascii::iequals(t, "latest")) return std::nullopt;
  return t;
}

common::Result<fs::path> repo_settings_path() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return fail(ec.message());
  for (fs::path cur = cwd;; cur = cur.parent_path()) {
    if (fs::exists(fs::symlink_status(cur / ".git", ec))) return cur / ".dorv/settings.json";
    if (cur == cur.parent_path()) break;
  }
  return cwd / ".dorv/settings.json";
}

fs::path wendl_install_dir(const fs::path& home) {
  const auto cargo = common::env::get("CARGO_HOME");
  const fs::path c = cargo ? fs::path(*cargo) : home / ".cargo";
  std::error_code ec;
  if (fs::exists(c / "bin", ec)) return c / "bin";
  return home / ".local/bin";
}

common::Result<std::string> with_rust_directive(const std::string& text, bool use_wendl_shims,
                                                bool install_wendl) {
  json root = json::object();
  if (!trim(text).empty()) {
    root = json::parse(text, nullptr, false);
    if (root.is_discarded())
      return fail("the settings file is not valid JSON; it was left as it is");
    if (!root.is_object())
      return fail("the settings file does not hold a JSON object; it was left as it is");
  }
  auto& opt = root["optimize"];
  if (opt.is_null()) opt = json::object();
  if (!opt.is_object())
    return fail("`optimize` in the settings file is not an object; it was left as it is");
  opt["rust"] = json{{"use_wendl_shims", use_wendl_shims}, {"install_wendl", install_wendl}};
  return root.dump(2) + "\n";
}

std::string unignored_gitignore(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  bool dir_un = false, file_un = false;
  for (auto& l : lines) {
    const std::string t = trim(l);
    if (t == ".dorv" || t == ".dorv/" || t == "/.dorv" || t == "/.dorv/") l = ".dorv/*";
    if (t == "!.dorv/" || t == "!/.dorv/") dir_un = true;
    if (t == "!.dorv/settings.json" || t == "!/.dorv/settings.json") file_un = true;
  }
  if (!(dir_un && file_un)) {
    if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back("# dorv project settings");
    if (!dir_un) lines.emplace_back("!.dorv/");
    if (!file_un) lines.emplace_back("!.dorv/settings.json");
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  if (!out.empty() || text.ends_with('\n')) out += "\n";
  return out;
}

int run_optimize(const Request& r) {
  if (auto pin = ignored_version_pin(r.wendl_version))
    std::fprintf(stderr,
                 "\x1b[33m[dorv] ignoring wendl version pin \"%s\": dorv installs wendl %s, the "
                 "release it is tested with.\x1b[0m\n",
                 pin->c_str(), kWendlPin);
  const auto home = common::home_dir();
  if (r.dry_run) {
    out("[dorv] dry-run: optimize rust");
    if (r.global) {
      out(
          fmt::format("[dorv] dry-run: would write ~/.dorv/settings.json optimize.rust "
                      "use_wendl_shims={} install_wendl={} wendl_version=\"{}\"",
                      r.use_wendl_shims, r.install_wendl, kWendlPin));
    } else {
      auto p = repo_settings_path();
      if (!p) {
        err(p.error().message());
        return 1;
      }
      out(fmt::format("[dorv] dry-run: would write repo directive {}", p->string()));
    }
    if (r.install_wendl) {
      if (!home) {
        err("could not resolve user home directory");
        return 1;
      }
      out(fmt::format("[dorv] dry-run: would install wendl {} to {}", kWendlPin,
                      (wendl_install_dir(*home) / "wendl").string()));
    }
    return 0;
  }
  bool global = r.global;
  if (!r.global && !r.repo && ::isatty(0) == 1 && ::isatty(2) == 1) {
    std::fprintf(stderr,
                 "[dorv] install scope — [L]ocal repo (.dorv/settings.json) or [G]lobal "
                 "(~/.dorv/settings.json)? [L]: ");
    std::fflush(stderr);
    std::string answer;
    std::getline(std::cin, answer);
    const std::string t = trim(answer);
    global = common::ascii::iequals(t, "g") || common::ascii::iequals(t, "global");
  }
  if (global) {
    if (!home) {
      std::fprintf(stderr,
                   "[dorv] error: failed to save optimize settings: could not resolve user home "
                   "directory\n");
      return 1;
    }
    if (auto s = settings::set_optimize_settings(*home, r.use_wendl_shims, r.install_wendl); !s) {
      std::fprintf(stderr, "[dorv] error: failed to save optimize settings: %s\n",
                   s.error().message().c_str());
      return 1;
    }
    out("[dorv] wrote global Rust optimizer defaults to ~/.dorv/settings.json");
  } else {
    auto p = repo_settings_path();
    auto written =
        p ? write_repo_directive(*p, r) : common::Result<void>(fail(p.error().message()));
    if (!written) {
      std::fprintf(stderr, "[dorv] error: failed to write repo directive: %s\n",
                   written.error().message().c_str());
      return 1;
    }
    out(fmt::format("[dorv] wrote repo Rust optimizer directive to {}", p->string()));
    const fs::path root = p->parent_path().parent_path();
    if (auto s = git(root, {"add", p->lexically_relative(root).string()}, "git add"); !s) {
      std::fprintf(stderr, "[dorv] error: failed to stage repo directive: %s\n",
                   s.error().message().c_str());
      return 1;
    }
    out("[dorv] staged .dorv/settings.json");
  }
  if (!r.install_wendl) {
    out("[dorv] skipped wendl install");
  } else {
    main::CaptureOptions o;
    o.time_limit = r.install_limit;
    const std::string spec = std::string("wendl==") + kWendlPin;
    auto run = main::run_command_capturing_output({"uv", "tool", "install", "--force", spec},
                                                  std::nullopt, o);
    if (!run) {
      std::fprintf(stderr, "[dorv] error: failed to install wendl: run wendl %s install: %s\n",
                   kWendlPin, run.error().message().c_str());
      return 1;
    }
    if (run->timed_out) {
      std::fprintf(
          stderr,
          "[dorv] error: failed to install wendl: wendl %s install did not finish within %llds\n",
          kWendlPin, static_cast<long long>(r.install_limit.count()));
      return 1;
    }
    if (run->code != 0) {
      std::fprintf(stderr,
                   "[dorv] error: failed to install wendl: wendl %s install exited with code %d\n",
                   kWendlPin, run->code);
      return 1;
    }
    out(fmt::format("[dorv] installed wendl {} via uv", kWendlPin));
  }
  out(r.use_wendl_shims ? "[dorv] enabled wendl shim preference for future dorv-managed Rust setup"
                        : "[dorv] disabled wendl shim preference");
  return 0;
}

}  // namespace dorv::optimize
