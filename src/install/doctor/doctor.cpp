/*
 * Checks whether the aliases, hooks, daemon and sessions around the running executable belong to
 * the same build, and prints the result as text or JSON. run_doctor drives it: the executable's
 * build identity is the yardstick, check_aliases compares alias files with it, and fix_aliases can
 * relink them before a second check. Session and daemon findings are added after that, since the
 * second check replaces the whole result. kind_name and fix_aliases both depend on the order of
 * the alternatives in DoctorFinding. Hook coverage is reported but does not affect the exit code.
 */
#include "install/doctor/doctor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include <fmt/core.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "agents/command/mcp_config.hpp"
#include "agents/foreground_runtime/version_cache.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"
#include "common/version.hpp"
#include "core/process_scan/scan.hpp"
#include "core/self_install/catalog.hpp"
#include "core/state_paths.hpp"
#include "core/wendl_activate/alias_link.hpp"
#include "core/which/which.hpp"
#include "entry/multicall/multicall.hpp"
#include "entry/version_dir.hpp"
#include "settings/harness_install/install.hpp"

namespace dorv::doctor {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Joins several lambdas into one callable, so std::visit picks the one for the finding's type.
// With no generic lambda among them, a finding type without its own lambda does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The name lists say what an alias folder of the current version should hold. In such a folder, a
// visible file whose name is in neither the expected nor the retired list is reported as unknown,
// so a new alias has to be added here as well.
const std::vector<std::string> kScannerNames = {"dorv-cmd-scan", "dorv-block-bad-cmd"};
const std::vector<std::string> kRetiredNames = {"rm-file", "rm-dir"};
const std::vector<std::string> kShimsNames = {"python", "python3", "rm", "safe-rm", "safe-mktemp"};
const std::vector<std::string> kRmShimNames = {"gh", "git", "rm", "safe-rm", "safe-mktemp"};

// Compares paths as text, component by component, without touching the disk. Empty components are
// dropped, so `/a/b/` equals `/a/b`, but `..` and links are not resolved; same_path does that
// first where it can.
bool equal_components(const fs::path& a, const fs::path& b) {
  std::vector<fs::path> x, y;
  for (const auto& p : a)
    if (!p.empty()) x.push_back(p);
  for (const auto& p : b)
    if (!p.empty()) y.push_back(p);
  return x == y;
}

std::optional<fs::path> version_dir_of(const std::optional<fs::path>& home, const fs::path& exe) {
  if (!home) return std::nullopt;
  auto v = version_dir::ensure_version_image(*home, exe);
  if (!v) return std::nullopt;
  return *v;
}

// Climbs from the working directory to the first folder with a `.git` entry. From `/a/b` it tries
// `/a/b`, `/a` and `/`. The entry may be a folder, a file or a link, since only its presence is
// tested.
std::optional<fs::path> repo_root() {
  std::error_code ec;
  fs::path cur = fs::current_path(ec);
  if (ec) return std::nullopt;
  for (;;) {
    if (fs::exists(fs::symlink_status(cur / ".git", ec))) return cur;
    // The parent of the root is the root itself, so without this test the loop would not end
    // outside a repository.
    if (!cur.has_parent_path() || cur.parent_path() == cur) return std::nullopt;
    cur = cur.parent_path();
  }
}

// Adds one matcher for each group that runs the scanner. The command is searched for the name
// anywhere in its text, so full paths and commands with arguments count too.
void collect(const json& groups, std::vector<std::string>& out) {
  for (const auto& g : groups) {
    if (!g.is_object()) continue;
    auto hooks = g.find("hooks");
    if (hooks == g.end() || !hooks->is_array()) continue;
    for (const auto& h : *hooks) {
      if (!h.is_object()) continue;
      auto c = h.find("command");
      if (c == h.end() || !c->is_string()) continue;
      const auto cmd = c->get<std::string>();
      if (cmd.find("dorv-cmd-scan") != std::string::npos ||
          cmd.find("dorv-block-bad-cmd") != std::string::npos ||
          cmd.find("__cmd-scan") != std::string::npos) {
        auto m = g.find("matcher");
        // A missing or non-string matcher is stored as the empty string, which matcher_covers_tool
        // takes as covering every tool.
        out.push_back(m != g.end() && m->is_string() ? m->get<std::string>() : "");
        // One scanner command is enough; without the break, a group with two of them would list
        // its matcher twice.
        break;
      }
    }
  }
}

}  // namespace

// The names follow the order of the alternatives in DoctorFinding, because the variant's index
// picks the entry. Adding or moving an alternative means changing this table and the switch in
// fix_aliases together.
std::string kind_name(const DoctorFinding& f) {
  static const char* names[] = {"stale",
                                "retired",
                                "missing",
                                "foreign_scanner",
                                "script_scanner",
                                "session_mismatch",
                                "daemon_version_mismatch"};
  return names[f.index()];
}

// Works for each alternative because they all have a `path` member. The result refers into the
// finding, so it must not outlive it.
const fs::path& finding_path(const DoctorFinding& f) {
  return std::visit([](const auto& x) -> const fs::path& { return x.path; }, f);
}

std::string describe_finding(const DoctorFinding& f) {
  return std::visit(
      Overload{
          [](const Stale& s) {
            return fmt::format("stale alias {} (build {})", s.path.string(), s.build);
          },
          [](const Retired& s) { return fmt::format("retired alias {} remains", s.path.string()); },
          [](const Missing& s) { return fmt::format("alias {} is missing", s.path.string()); },
          [](const ForeignScanner& s) {
            return fmt::format(
                "first dorv-cmd-scan on PATH is {} (build {}); hooks relay to the launcher",
                s.path.string(), s.build);
          },
          [](const ScriptScanner& s) {
            return fmt::format(
                "first dorv-cmd-scan on PATH, {}, resolves to a script that loses the alias name, "
                "so "
                "hooks run as plain dorv; point it at the dorv binary",
                s.path.string());
          },
          [](const SessionMismatch& s) {
            return fmt::format(
                "this session runs aliases from {}, not {}; restart it to use this build",
                s.path.string(), s.expected.string());
          },
          [](const DaemonVersionMismatch& d) {
            auto c = self_install::catalog::compare_version_texts(d.daemon_version, d.this_version);
            // Only a daemon known to be newer gets the advice to upgrade this dorv. An older
            // version, or a pair that cannot be compared, falls through to the advice to restart
            // the daemon.
            if (c && *c == std::strong_ordering::greater)
              return fmt::format(
                  "running daemon pid {} is version {}, newer than this dorv {} ({}); upgrade this "
                  "dorv "
                  "(`uv tool upgrade dorv`) or point callers at the newer binary (do not restart "
                  "the "
                  "daemon from an older dorv)",
                  d.pid, d.daemon_version, d.this_version, d.path.string());
            return fmt::format(
                "running daemon pid {} is version {}, differs from this dorv {} ({}); run `dorv "
                "daemon "
                "restart` or start a new session to align them",
                d.pid, d.daemon_version, d.this_version, d.path.string());
          },
      },
      f);
}

// Joins this program's own version with the file's size: version 1.2.3 and 5000 bytes give
// `1.2.3+5000`. The version part is the same whatever file is passed, so two files get different
// identities exactly when their sizes differ. stat follows links, so a symlinked alias has the
// identity of its target.
std::optional<std::string> build_identity(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return fmt::format("{}+{}", common::kVersion, st.st_size);
}

// Resolves links when both paths exist. If either cannot be resolved, both are compared as
// written, so that a resolved path is never set against an unresolved one.
bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code e1, e2;
  auto ca = fs::canonical(a, e1);
  auto cb = fs::canonical(b, e2);
  if (!e1 && !e2) return equal_components(ca, cb);
  return equal_components(a, b);
}

// Adds the findings of one folder to `out`. `current` marks a folder that should hold the full set
// of aliases: only there are absent names reported as missing and extra files listed as unknown.
// In other folders, only differing and retired files are reported, so unrelated programs beside
// the executable are not mentioned.
void check_alias_dir(const fs::path& folder, const std::vector<std::string>& expected,
                     const std::vector<std::string>& retired, const std::string& build,
                     bool current, AliasCheckResult& out) {
  std::error_code ec;
  const bool present = current && fs::is_directory(folder, ec);
  for (const auto& name : expected) {
    const fs::path p = folder / name;
    if (auto id = build_identity(p)) {
      if (*id != build) out.findings.push_back(Stale{p, *id});
    } else if (present && !fs::exists(fs::symlink_status(p, ec))) {
      out.findings.push_back(Missing{p});
    }
  }
  for (const auto& name : retired) {
    const fs::path p = folder / name;
    if (fs::exists(fs::symlink_status(p, ec))) out.findings.push_back(Retired{p});
  }
  if (!present) return;
  std::vector<fs::path> unknown;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.starts_with('.')) continue;
    if (std::find(expected.begin(), expected.end(), n) != expected.end()) continue;
    if (std::find(retired.begin(), retired.end(), n) != retired.end()) continue;
    unknown.push_back(it->path());
  }
  // Directory order is unspecified; sorting keeps the report the same from run to run.
  std::sort(unknown.begin(), unknown.end());
  out.unknown.insert(out.unknown.end(), unknown.begin(), unknown.end());
}

// Counts log lines whose JSON object has the event `HOOK-SKEW`. Text before the first brace is
// skipped, so a line may begin with a prefix. A log that cannot be opened yields no lines and adds
// nothing.
std::uint64_t count_relayed_invocations(const std::vector<fs::path>& logs) {
  std::uint64_t n = 0;
  for (const auto& log : logs) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      auto brace = line.find('{');
      if (brace == std::string::npos) continue;
      auto v = json::parse(line.substr(brace), nullptr, false);
      // The object test has to come first, since value() throws on other types, including the
      // discarded result of a failed parse.
      if (v.is_object() && v.value("event", json()) == "HOOK-SKEW") ++n;
    }
  }
  return n;
}

// Goes from dorv's own folders to the executable's folder and then to PATH. The PATH step comes
// after the folder checks because it looks at their findings, so that one file is not reported
// twice. Without a home, only the executable's folder and PATH are checked.
AliasCheckResult check_aliases(const fs::path& exe, const std::string& build,
                               const std::optional<fs::path>& home,
                               const std::optional<std::string>& path_env) {
  AliasCheckResult r;
  if (home) {
    if (auto v = version_dir_of(home, exe)) {
      check_alias_dir(*v / "shims", kShimsNames, kRetiredNames, build, true, r);
      check_alias_dir(*v / "rm-shim", kRmShimNames, kRetiredNames, build, true, r);
      check_alias_dir(*v / "helper-bin", kScannerNames, kRetiredNames, build, true, r);
    }
    // No names are expected in these folders, so they can only yield retired aliases.
    for (const char* f : {"shims", "rm-shim", "helper-bin"})
      check_alias_dir(*home / ".dorv/state" / f, {}, kRetiredNames, build, false, r);
  }
  if (exe.has_parent_path()) {
    auto names = kScannerNames;
    names.push_back("dorv-shim");
    // `current` is false here: an alias absent from this folder is no problem, but one with a
    // different build identity is stale.
    check_alias_dir(exe.parent_path(), names, {}, build, false, r);
  }
  if (path_env && !path_env->empty()) {
    if (auto p = which::find_on_path_in("dorv-cmd-scan", *path_env)) {
      char head[2] = {0, 0};
      ssize_t got = 0;
      const int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        // read may return one byte or be interrupted, so it is repeated until both bytes are in or
        // the file ends. A file that cannot be opened or is shorter leaves `got` below 2 and goes
        // on to the build comparison.
        while (got < 2) {
          ssize_t n = ::read(fd, head + got, static_cast<std::size_t>(2 - got));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          got += n;
        }
        ::close(fd);
      }
      if (got == 2 && head[0] == '#' && head[1] == '!') {
        // A script at this path may already be listed as stale because its size differs. That
        // finding is replaced, since the script is the more exact cause.
        std::erase_if(r.findings,
                      [&](const auto& f) { return equal_components(finding_path(f), *p); });
        r.findings.push_back(ScriptScanner{*p});
      } else if (auto id = build_identity(*p); id && *id != build) {
        // The same file may already be reported as stale from the executable's own folder; it is
        // then not added again as foreign.
        if (std::none_of(r.findings.begin(), r.findings.end(),
                         [&](const auto& f) { return equal_components(finding_path(f), *p); }))
          r.findings.push_back(ForeignScanner{*p, *id});
      }
    }
  }
  if (home) {
    const fs::path log = *home / ".dorv/tools/hooks/block-bad-cmd.log";
    fs::path old = log;
    // Only `.log` is replaced, which gives `block-bad-cmd.log.1`.
    old.replace_extension("log.1");
    r.relayed = count_relayed_invocations({log, old});
  }
  return r;
}

// Relinks the aliases named by the findings and returns one message for each attempt or refusal.
// Retired aliases and the session and daemon findings get neither a change nor a message.
std::vector<std::string> fix_aliases(const fs::path& exe,
                                     const std::vector<DoctorFinding>& findings,
                                     const std::optional<fs::path>& home) {
  std::vector<fs::path> folders;
  // The executable is the fallback target. When the version folder holds its own image of it, the
  // aliases are linked to that image, though the messages still name the executable.
  fs::path target = exe;
  if (home) {
    for (const char* f : {"shims", "rm-shim", "helper-bin"})
      folders.push_back(*home / ".dorv/state" / f);
    if (auto v = version_dir_of(home, exe)) {
      for (const char* f : {"shims", "rm-shim", "helper-bin"}) folders.push_back(*v / f);
      std::error_code ec;
      const fs::path image = version_dir::image_exe_path(*v);
      if (fs::is_regular_file(image, ec)) target = image;
    }
  }
  // Compares the parent folder, not the alias itself, because a missing alias has no path that
  // could be resolved.
  auto inside = [&](const fs::path& p) {
    return p.has_parent_path() &&
           std::any_of(folders.begin(), folders.end(),
                       [&](const fs::path& f) { return same_path(p.parent_path(), f); });
  };
  std::vector<std::string> out;
  auto relink = [&](const fs::path& p) {
    using M = wendl_activate::AliasMethod;
    // The methods are listed with links first and a full copy last.
    auto r = wendl_activate::install_alias_link(target, p, {M::HardLink, M::Symlink, M::Copy});
    if (r)
      out.push_back(fmt::format("fixed: {} now runs {}", p.string(), exe.string()));
    else
      out.push_back(fmt::format("could not fix {}: {}", p.string(), r.error().message()));
  };
  for (const auto& f : findings) {
    const fs::path& p = finding_path(f);
    // The case numbers are positions in DoctorFinding, the same ones kind_name uses. A stale alias
    // in `/usr/local/bin` reaches the first group but is left alone, since that folder is not
    // among the alias folders.
    switch (f.index()) {
      case 0:  // stale
      case 2:  // missing
      case 3:  // foreign scanner
      case 4:  // script scanner
        // Only dorv's own alias folders are ever written, whatever a finding names.
        if (inside(p))
          relink(p);
        else
          out.push_back(fmt::format(
              "left alone: {} is not in a dorv alias dir; remove it or reorder PATH yourself",
              p.string()));
        break;
      default:
        break;
    }
  }
  return out;
}

// The tools each hook source is measured against. Their order here is also the order in which
// uncovered tools are printed.
const std::vector<std::string>& guarded_tools() {
  static const std::vector<std::string> t = {
      "EnterPlanMode",   "Bash",          "Read",          "PowerShell",  "ScheduleWakeup",
      "Monitor",         "Agent",         "EnterWorktree", "Workflow",    "StructuredOutput",
      "AskUserQuestion", "Write",         "Edit",          "MultiEdit",   "NotebookEdit",
      "exec_command",    "shell_command", "run_command",   "apply_patch", "spawn_agent"};
  return t;
}

// An empty matcher or `*` covers everything; otherwise the matcher is a regular expression that
// must match the whole tool name, so `Edit` does not cover `MultiEdit`. A tool that fails this may
// still be covered through another name.
bool matcher_covers_tool(const std::string& matcher, const std::string& tool) {
  if (matcher.empty() || matcher == "*") return true;
  RE2::Options o;
  // Matchers come from settings files, and a malformed one would otherwise make RE2 write to the
  // error log. It is treated as covering nothing.
  o.set_log_errors(false);
  RE2 re("^(?:" + matcher + ")$", o);
  if (!re.ok()) return false;
  if (RE2::FullMatch(tool, re)) return true;
  static const std::map<std::string, std::vector<std::string>> aliases = {
      {"exec_command", {"Bash"}},
      {"shell_command", {"Bash"}},
      {"run_command", {"Bash"}},
      {"apply_patch", {"Edit", "Write"}},
      {"spawn_agent", {"Agent"}}};
  auto it = aliases.find(tool);
  if (it == aliases.end()) return false;
  // One matching name is enough: `Bash|Edit` covers `apply_patch` because `Edit` matches, even
  // though `Write` does not.
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const std::string& a) { return RE2::FullMatch(a, re); });
}

// Reads two layouts: a top-level "hooks" object with PreToolUse, and named objects that hold
// PreToolUse directly. A named object is skipped only when its "enabled" is the boolean false;
// without that member it counts as enabled.
std::vector<std::string> scanner_matchers_in_settings(const json& v) {
  std::vector<std::string> out;
  if (!v.is_object()) return out;
  if (auto h = v.find("hooks"); h != v.end() && h->is_object())
    if (auto p = h->find("PreToolUse"); p != h->end() && p->is_array()) collect(*p, out);
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "hooks" || !it->is_object()) continue;
    if (auto e = it->find("enabled"); e != it->end() && e->is_boolean() && !e->get<bool>())
      continue;
    if (auto p = it->find("PreToolUse"); p != it->end() && p->is_array()) collect(*p, out);
  }
  return out;
}

// Measures each source on its own, so a tool covered by one file is still listed as uncovered for
// another. The launch fragment is always in the result, and with no scanner matcher it misses all
// 20 tools. A file without a scanner hook is left out instead of being shown as missing
// everything.
std::vector<HookCoverage> hook_coverage(const json& launch_settings,
                                        const std::optional<fs::path>& home,
                                        const std::optional<fs::path>& repo) {
  std::vector<HookCoverage> out;
  out.push_back(
      {"dorv launch --settings fragment", scanner_matchers_in_settings(launch_settings), {}});
  std::vector<fs::path> candidates;
  if (home) candidates.push_back(*home / ".gemini/config/hooks.json");
  for (const auto& base : {home, repo})
    if (base)
      for (const char* f : {".claude/settings.json", ".codex/hooks.json", ".agents/hooks.json"})
        candidates.push_back(*base / f);
  for (const auto& c : candidates) {
    auto text = common::read_file(c, 16 << 20);
    if (!text) continue;
    auto v = json::parse(*text, nullptr, false);
    if (v.is_discarded()) continue;
    auto m = scanner_matchers_in_settings(v);
    if (m.empty()) continue;
    out.push_back({c.string(), std::move(m), {}});
  }
  for (auto& e : out)
    for (const auto& tool : guarded_tools())
      if (std::none_of(e.matchers.begin(), e.matchers.end(),
                       [&](const std::string& m) { return matcher_covers_tool(m, tool); }))
        e.uncovered.push_back(tool);
  return out;
}

// Returns the recorded daemon only if that very process still runs. The process id alone does not
// prove this, so the recorded start time must equal the start time of the process that has the id
// now.
std::optional<LiveDaemon> live_daemon_info(const fs::path& state_dir) {
  const fs::path file = state_dir / "daemon.json";
  auto text = common::read_file(file, 1 << 20);
  if (!text) return std::nullopt;
  auto v = json::parse(*text, nullptr, false);
  if (!v.is_object() || !v.contains("pid") || !v["pid"].is_number_unsigned()) return std::nullopt;
  const auto pid = v["pid"].get<std::uint32_t>();
  // A missing or non-unsigned start time becomes 0, which the next test rejects.
  const std::uint64_t recorded =
      v.value("pid_start", json(0)).is_number_unsigned() ? v["pid_start"].get<std::uint64_t>() : 0;
  // A record without a start time could name any process that reused the id.
  if (recorded == 0) return std::nullopt;
  auto started = process_scan::process_start_secs(pid);
  if (!started || *started != recorded) return std::nullopt;
  LiveDaemon d{file, std::nullopt, pid};
  if (auto ver = v.find("version"); ver != v.end() && ver->is_string())
    d.version = ver->get<std::string>();
  return d;
}

// No live daemon means no finding. A live one without a version in its record is compared as
// `<unknown>` and therefore reported as a mismatch.
std::optional<DoctorFinding> daemon_version_finding(const fs::path& state_dir,
                                                    const std::string& this_version) {
  auto d = live_daemon_info(state_dir);
  if (!d) return std::nullopt;
  const std::string v = d->version.value_or("<unknown>");
  if (v == this_version) return std::nullopt;
  return DaemonVersionMismatch{d->file, v, this_version, d->pid};
}

std::optional<std::string> probe_version(const fs::path& exe) {
  return foreground_runtime::probe_version_line_with_cache(
      exe.string(), foreground_runtime::version_cache_file());
}

// Sets both fields on every call; a path is kept only when a regular file is there, so the printed
// lines name existing files.
void antigravity_mcp_configs(const std::optional<fs::path>& home,
                             const std::optional<fs::path>& repo, AntigravityStatus& status) {
  auto file = [](const fs::path& p) -> std::optional<fs::path> {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
    return std::nullopt;
  };
  status.user_config = home ? file(*home / ".gemini" / "config" / "mcp_config.json") : std::nullopt;
  status.workspace_config = repo ? file(*repo / ".agents" / "mcp_config.json") : std::nullopt;
}

AntigravityStatus antigravity_status(const std::optional<fs::path>& home,
                                     const std::optional<fs::path>& repo) {
  AntigravityStatus status;
  if (auto agy = harness_install::locate_agy()) {
    status.installed = true;
    status.executable = *agy;
    status.version = probe_version(*agy);
  }
  // An empty notice is what antigravity_lines and antigravity_json show as an available bridge. It
  // is looked up even when the program is not installed, because the JSON report includes it in
  // either case.
  if (auto dir = command::mcp_config::current_exe_dir())
    status.bridge_notice = command::mcp_config::note_mcp_not_connected(dir);
  antigravity_mcp_configs(home, repo, status);
  return status;
}

// Without an installation the answer is a single line, and the bridge and config details are left
// out.
std::string antigravity_lines(const AntigravityStatus& s) {
  if (!s.installed || !s.executable)
    return "antigravity: not installed (run `dorv --antigravity install`)\n";
  std::string out = fmt::format("antigravity: {} ({})\n", s.executable->string(),
                                s.version.value_or("version unavailable"));
  out += s.bridge_notice ? "antigravity mcp: " + *s.bridge_notice + "\n"
                         : std::string("antigravity mcp: dorv bridge ready\n");
  if (s.user_config) out += "antigravity mcp user config: " + s.user_config->string() + "\n";
  if (s.workspace_config)
    out += "antigravity mcp workspace config: " + s.workspace_config->string() + "\n";
  return out;
}

nlohmann::ordered_json antigravity_json(const AntigravityStatus& s) {
  using oj = nlohmann::ordered_json;
  // Turns an empty optional into null, so the keys are present in every report. Paths go through
  // string() to become plain JSON strings.
  auto text = [](const auto& v) -> oj {
    if (!v) return nullptr;
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, fs::path>)
      return v->string();
    else
      return *v;
  };
  oj mcp;
  mcp["bridge_available"] = !s.bridge_notice;
  mcp["bridge_notice"] = text(s.bridge_notice);
  mcp["user_config"] = text(s.user_config);
  mcp["workspace_config"] = text(s.workspace_config);
  oj o;
  o["installed"] = s.installed;
  o["executable"] = text(s.executable);
  o["version"] = text(s.version);
  o["mcp"] = std::move(mcp);
  return o;
}

// True if a session has orphaned children or one of the two lists has an entry. Members that are
// absent or of another type are passed over, so an empty object has no problems.
bool census_has_problems(const json& census) {
  if (!census.is_object()) return false;
  if (auto o = census.find("orphans_by_session"); o != census.end() && o->is_object())
    for (const auto& [id, n] : o->items())
      if (n.is_number_unsigned() ? n.get<std::uint64_t>() > 0
                                 : n.is_number_integer() && n.get<std::int64_t>() > 0)
        return true;
  for (const char* key : {"stale_sessions", "unregistered_children"})
    if (auto a = census.find(key); a != census.end() && a->is_array() && !a->empty()) return true;
  return false;
}

// Gives either the full text or nothing: if one of the three members is absent or has the wrong
// type, the caller prints the census as unavailable. Counts of 2 and 0 for two sessions give a
// total of 2 and one row, as sessions without orphans get no row.
std::optional<std::string> census_lines(const json& census) {
  if (!census.is_object()) return std::nullopt;
  auto orphans = census.find("orphans_by_session");
  auto stale = census.find("stale_sessions");
  auto unregistered = census.find("unregistered_children");
  if (orphans == census.end() || !orphans->is_object() || stale == census.end() ||
      !stale->is_array() || unregistered == census.end() || !unregistered->is_array())
    return std::nullopt;
  std::uint64_t total = 0;
  std::string rows;
  for (const auto& [id, n] : orphans->items()) {
    if (!n.is_number_unsigned()) return std::nullopt;
    total += n.get<std::uint64_t>();
    if (n.get<std::uint64_t>() > 0)
      rows += fmt::format("  {}: {} orphaned children\n", id, n.get<std::uint64_t>());
  }
  return fmt::format(
             "Session census: {} orphaned children, {} stale records, {} unregistered children\n",
             total, stale->size(), unregistered->size()) +
         rows;
}

// Returns 2 when the executable cannot be resolved or examined, 1 when there are findings or
// census problems, and 0 otherwise.
int run_doctor(bool as_json, bool fix, const std::optional<fs::path>& census_state_dir,
               const json& launch_settings, const SessionCensus& session_census) {
  auto exe = multicall::current_exe();
  if (!exe) {
    std::fprintf(stderr, "dorv doctor: cannot resolve the running executable\n");
    return 2;
  }
  auto build = build_identity(*exe);
  if (!build) {
    std::fprintf(stderr, "dorv doctor: cannot stat %s\n", exe->c_str());
    return 2;
  }
  const auto home = common::home_dir();
  const auto path_env = common::env::get("PATH");
  auto r = check_aliases(*exe, *build, home, path_env);
  if (fix && !r.findings.empty()) {
    // Repair messages go to stderr, so stdout holds nothing but the report and stays parseable in
    // JSON mode.
    for (const auto& m : fix_aliases(*exe, r.findings, home))
      std::fprintf(stderr, "%s\n", m.c_str());
    // Checks again so that the report and exit code describe the state after the repair; what
    // could not be fixed shows up as a finding once more.
    r = check_aliases(*exe, *build, home, path_env);
  }
  const auto vdir = version_dir_of(home, *exe);
  // The environment variable shows which alias folder this session was started with. If it is not
  // the current version's `rm-shim`, the session still runs the aliases of another image.
  if (vdir)
    if (auto rm = common::env::get_nonempty("DORV_RM_SHIM_DIR");
        rm && !same_path(*rm, *vdir / "rm-shim"))
      r.findings.push_back(SessionMismatch{*rm, *vdir / "rm-shim"});
  std::optional<fs::path> state;
  if (auto s = state_paths::state_dir()) state = *s;
  if (state)
    if (auto f = daemon_version_finding(*state, std::string(common::kVersion)))
      r.findings.push_back(*f);
  const auto repo = repo_root();
  const auto coverage = hook_coverage(launch_settings, home, repo);
  const auto antigravity = antigravity_status(home, repo);
  // The census only reads; a record that does not parse is shown as unavailable.
  std::optional<json> census;
  if (session_census)
    if (auto dir = census_state_dir ? census_state_dir : state) {
      // The caller's census folder comes before the state folder. Text that is not a JSON object
      // leaves the census empty, which the exit code does not count as a problem.
      auto parsed = json::parse(session_census(*dir), nullptr, false);
      if (parsed.is_object()) census = std::move(parsed);
    }
  if (!as_json) {
    std::printf("dorv %s (build %s)\n", exe->c_str(), build->c_str());
    std::printf(
        "HOOK-SKEW: %llu relayed/mismatched scanner invocations in retained hook logs (current + "
        ".1)\n",
        static_cast<unsigned long long>(r.relayed));
    if (vdir) std::printf("version dir: %s\n", vdir->c_str());
    for (const auto& c : coverage) {
      std::string tail = "every guarded tool";
      if (!c.uncovered.empty()) {
        tail = "misses ";
        for (std::size_t i = 0; i < c.uncovered.size(); ++i)
          tail += (i ? ", " : "") + c.uncovered[i];
      }
      std::printf("hook coverage: %s: %s\n", c.source.c_str(), tail.c_str());
    }
    std::printf("%s", antigravity_lines(antigravity).c_str());
    for (const auto& u : r.unknown)
      std::printf("note: %s is not a dorv alias; left in place\n", u.c_str());
    if (!r.findings.empty()) {
      for (const auto& f : r.findings) std::printf("problem: %s\n", describe_finding(f).c_str());
      std::printf("a normal `dorv` launch refreshes dorv's own aliases and removes retired ones\n");
    } else {
      std::printf("aliases: all current\n");
    }
    if (auto lines = census ? census_lines(*census) : std::nullopt)
      std::printf("%s", lines->c_str());
    else
      std::printf("Session census: unavailable\n");
  } else {
    json doc = json::object();
    // The ordered type prints the keys in the order they are added here.
    nlohmann::ordered_json o;
    o["exe"] = exe->string();
    o["build"] = *build;
    o["version_dir"] =
        vdir ? nlohmann::ordered_json(vdir->string()) : nlohmann::ordered_json(nullptr);
    o["guarded_tools"] = guarded_tools();
    o["hook_skew"] = {{"relayed_invocations", r.relayed},
                      {"scope", "retained hook logs (current + .1)"}};
    // This reference must not be used once the next key is added: ordered_json keeps its members
    // in a vector, and adding one can move them. The same holds for `unknown` and `cov` below.
    auto& findings = o["findings"] = nlohmann::ordered_json::array();
    for (const auto& f : r.findings) {
      nlohmann::ordered_json x;
      x["kind"] = kind_name(f);
      x["path"] = finding_path(f).string();
      x["message"] = describe_finding(f);
      findings.push_back(x);
    }
    auto& unknown = o["unknown"] = nlohmann::ordered_json::array();
    for (const auto& u : r.unknown) unknown.push_back(u.string());
    auto& cov = o["coverage"] = nlohmann::ordered_json::array();
    for (const auto& c : coverage) {
      nlohmann::ordered_json x;
      x["source"] = c.source;
      x["matchers"] = c.matchers;
      x["uncovered"] = c.uncovered;
      cov.push_back(x);
    }
    o["antigravity"] = antigravity_json(antigravity);
    // A census that could not be taken is null, never an empty census.
    o["session_census"] =
        census ? nlohmann::ordered_json::parse(census->dump()) : nlohmann::ordered_json(nullptr);
    std::printf("%s\n", o.dump().c_str());
  }
  std::fflush(stdout);
  // Uncovered tools, unknown files and relayed invocations are shown but do not change the result;
  // only findings and a census with problems give 1.
  return r.findings.empty() && !(census && census_has_problems(*census)) ? 0 : 1;
}

}  // namespace dorv::doctor
