/*
 * Finds the hooks that a project and its related checkouts declare, runs those that apply to a
 * tool call, and turns a hook's exit code 2 into a refusal. report_project_hook_refusal is the
 * outer step: it calls dispatch_project_hooks, then logs and emits the answer. Dispatch finds the
 * project folder, builds the list of roots, selects those the call touches, checks trust, and
 * hands the matching entries to run_project_hooks. The roots are sorted deepest first, and the
 * lookup by path relies on that order to find the innermost one. A hook that cannot start, times
 * out or exits with another nonzero code only leaves a notice.
 */
#include "hooks/block_bad_cmd/project_hooks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/codex_trust.hpp"
#include "agents/scanner_hook_migration/trust.hpp"
#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "core/block_bad_cmd/hook_answer.hpp"
#include "core/block_bad_cmd/hook_log.hpp"
#include "core/block_bad_cmd/path_text.hpp"
#include "core/main/home.hpp"
#include "core/path_norm.hpp"
#include "hooks/block_bad_cmd_hook_notice.hpp"
#include "ravelproc/native_process.hpp"
#include "settings/config/repo_config.hpp"
#include "settings/settings_tui/hook_trust.hpp"

namespace dorv::block_bad_cmd {

namespace fs = std::filesystem;
namespace ct = hook_health::codex_trust;

namespace {

// The newline is appended first, so text and line end go out in a single fwrite.
void eline(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string normalized(const fs::path& p) {
  // A plain absolute path is its own lexical normal form.
  if (path_norm::plain_absolute(p.native())) return p.native();
  return path_norm::lexical_normalize(p).string();
}

// Paths are compared by this key and not by their text, so both sides of a comparison must go
// through path_match_key.
std::string key_of(std::string_view p) {
  return path_norm::path_match_key(fs::path(std::string(p)));
}

// True for the root itself and for what lies below it. The added slash keeps "/a/bc" out of
// "/a/b"; a root of "/" already ends in one and is left alone.
bool key_within(const std::string& key, std::string root_key) {
  if (key == root_key) return true;
  if (root_key.empty() || root_key.back() != '/') root_key += '/';
  return key.rfind(root_key, 0) == 0;
}

// A relative path is joined to base; an absolute one ignores it.
std::string resolved(std::string_view base, std::string_view path) {
  fs::path p{std::string(path)};
  return normalized(p.is_absolute() ? p : fs::path(std::string(base)) / p);
}

// The leading "/" counts as a part, so "/a/b" gives 3. Only the comparison between two paths
// matters to the sort that uses this.
std::size_t components(const std::string& p) {
  std::size_t n = 0;
  for (const auto& part : fs::path(p)) {
    (void)part;
    ++n;
  }
  return n;
}

// DORV_HOOK_ROOTS: a JSON array of {"path", "kind"}; anything else is reported and ignored.
std::vector<HookRoot> env_hook_roots(const std::optional<std::string>& value) {
  std::vector<HookRoot> out;
  if (!value) return out;
  // With exceptions off, a parse failure gives a discarded value, which is not an array, so broken
  // JSON and valid JSON of another type both end in the message below.
  Json v = Json::parse(*value, nullptr, false);
  if (!v.is_array()) {
    eline("dorv: ignoring unparsable DORV_HOOK_ROOTS");
    return out;
  }
  for (const auto& e : v) {
    // A malformed entry, or one with an unknown kind, is dropped without a message, and the rest
    // of the array still counts.
    if (!e.is_object()) continue;
    auto p = e.find("path");
    auto k = e.find("kind");
    if (p == e.end() || !p->is_string() || k == e.end() || !k->is_string()) continue;
    const std::string& kind = k->get_ref<const std::string&>();
    HookRootKind rk;
    if (kind == "parent")
      rk = HookRootKind::Parent;
    else if (kind == "extern")
      rk = HookRootKind::Extern;
    else if (kind == "child")
      rk = HookRootKind::Child;
    else
      continue;
    out.push_back({normalized(p->get<std::string>()), rk});
  }
  return out;
}

std::vector<std::string> extern_checkouts(const fs::path& project) {
  std::vector<std::string> out;
  for (const auto& dir : extern_dir_texts(project)) {
    // Most projects have neither folder: one stat instead of opening a listing that fails.
    if (!is_directory_at(dir)) continue;
    // The error_code forms keep an unreadable folder from throwing: the loop ends and whatever was
    // found so far is kept.
    std::error_code ec;
    std::vector<std::string> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec)) found.push_back(normalized(it->path()));
    // Directory listings come in no fixed order, so the entries of each folder are sorted. The
    // folders themselves keep the order of extern_dir_texts.
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

// Leaves exactly one newline at the end whatever the line came with: "ok", "ok\n" and "ok\r\n" all
// become "ok\n".
std::string decode_line(const std::string& line) {
  std::string s = common::utf8::lossy(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s + "\n";
}

// CLAUDE_PROJECT_DIR wins when it names an existing directory. Otherwise the nearest folder at or
// above the call's cwd that holds a .git entry is taken, or none when the walk reaches the top.
// The known checkout is used only when cwd is a plain absolute path.
std::optional<fs::path> project_folder(const HookToolCall& call, const std::string* known) {
  if (auto d = common::env::get("CLAUDE_PROJECT_DIR")) {
    std::error_code ec;
    if (!d->empty() && fs::is_directory(*d, ec)) return fs::path(*d);
  }
  // A plain absolute folder's parents are found on its text, unless the config's walk up the
  // same folders already found the checkout.
  if (path_norm::plain_absolute(call.cwd)) {
    if (known && !known->empty()) return fs::path(*known);
    std::string p = call.cwd;
    for (;;) {
      if (exists_at(join_relative(p, ".git"))) return fs::path(std::move(p));
      if (p == "/") return std::nullopt;
      const auto cut = p.rfind('/');
      // Cuts off the last part: "/a/b" becomes "/a", and "/a" becomes "/" and not an empty string,
      // so the top folder is also tested before the loop gives up.
      p.resize(cut == 0 ? 1 : cut);
    }
  }
  std::error_code ec;
  for (fs::path p = fs::absolute(call.cwd, ec); !ec && !p.empty(); p = p.parent_path()) {
    if (fs::exists(p / ".git", ec)) return p;
    // The parent of the top folder is that folder itself, so without this test the loop would
    // never end.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

// The root declares hooks: its hooks file is a regular file (the loader skips anything else
// without a word). One stat, no path objects.
bool declares_hooks(const std::string& root) {
  // An empty root gives a path relative to the process's working folder, not one at the top of the
  // file system.
  return is_regular_file_at((root.empty() ? std::string() : root + "/") + ".dorv/hooks.json");
}

// Either trust record is enough. Without a home folder only the first one can be consulted.
bool project_is_trusted(const fs::path& project, const std::optional<fs::path>& home) {
  if (scanner_hook_migration::claude_trusts_project(project)) return true;
  return home && codex_trust::is_project_trusted(project, *home / ".codex" / "config.toml");
}

}  // namespace

// Gives the sibling folder first and the inner one second: "/src/app" yields "/src/app-extern" and
// "/src/app/.extern-repos". A project name that is not valid UTF-8 yields only the inner one.
// Whether the folders exist is left to the caller.
std::vector<std::string> extern_dir_texts(const fs::path& project) {
  std::vector<std::string> out;
  // An absolute path in plain form (no doubled or trailing "/", a named last part) is cut as text
  // into the folders the parts below give.
  const std::string& s = project.native();
  if (s.size() > 1 && s.front() == '/' && s.back() != '/' && s.find("//") == std::string::npos) {
    const auto cut = s.rfind('/');
    const std::string_view name = std::string_view(s).substr(cut + 1);
    if (name != "." && name != "..") {
      if (common::utf8::valid(name)) {
        // For a project directly under the top, such as "/app", the slash is at 0 and the text
        // before it is empty, so "/" is passed as the parent explicitly.
        std::string sibling = join_relative(cut == 0 ? std::string("/") : s.substr(0, cut), name);
        sibling += "-extern";
        out.push_back(std::move(sibling));
      }
      out.push_back(join_relative(s, ".extern-repos"));
      return out;
    }
  }
  // Paths that the text form above does not cover, such as relative ones or those with a trailing
  // slash, are taken apart by the library. A trailing slash gives an empty filename and so no
  // sibling folder.
  const fs::path name = project.filename();
  if (project.has_parent_path() && !name.empty() && common::utf8::valid(name.string()))
    out.push_back((project.parent_path() / (name.string() + "-extern")).native());
  out.push_back((project / ".extern-repos").native());
  return out;
}

std::vector<fs::path> extern_repo_dirs(const fs::path& project) {
  std::vector<fs::path> out;
  for (auto& d : extern_dir_texts(project)) out.emplace_back(std::move(d));
  return out;
}

// A path equal to one of the folders counts as within it.
bool path_within_any(std::string_view path, const std::vector<fs::path>& dirs) {
  const std::string key = key_of(path);
  return std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& d) {
    return key_within(key, path_norm::path_match_key(d));
  });
}

// Collects the project, its extern checkouts, the configured children and the environment's roots,
// each path once and deepest first. The order of the pushes matters: among equal paths the first
// one pushed survives, so a project that is also listed as a child stays Parent.
std::vector<HookRoot> build_hook_roots(const fs::path& project,
                                       const std::vector<std::string>& configured,
                                       const std::optional<std::string>& env_roots) {
  std::vector<HookRoot> roots;
  roots.push_back({normalized(project), HookRootKind::Parent});
  for (auto& p : extern_checkouts(project)) roots.push_back({std::move(p), HookRootKind::Extern});
  for (const auto& c : configured)
    roots.push_back({resolved(project.string(), c), HookRootKind::Child});
  for (auto& r : env_hook_roots(env_roots)) roots.push_back(std::move(r));
  // More parts sort first, so "/p/sub" (3) comes before "/p" (2) and a nested root is met before
  // the one around it. Equal depths go by path, and the stable sort keeps equal paths in the order
  // they were pushed.
  std::stable_sort(roots.begin(), roots.end(), [](const HookRoot& a, const HookRoot& b) {
    const auto ca = components(a.path), cb = components(b.path);
    if (ca != cb) return ca > cb;
    return fs::path(a.path) < fs::path(b.path);
  });
  std::vector<HookRoot> out;
  // Equal paths are neighbours after the sort, so comparing with the last one kept is enough to
  // drop them.
  for (auto& r : roots)
    if (out.empty() || key_of(out.back().path) != key_of(r.path)) out.push_back(std::move(r));
  return out;
}

// Draws on the same sources as build_hook_roots, but keeps the order of collection with the
// repository first, drops the kinds, and leaves duplicates in.
std::vector<std::string> registered_roots(const fs::path& repo_root,
                                          const std::vector<std::string>& configured,
                                          const std::optional<std::string>& env_roots) {
  std::vector<std::string> out{normalized(repo_root)};
  for (auto& p : extern_checkouts(repo_root)) out.push_back(std::move(p));
  for (const auto& c : configured) out.push_back(resolved(repo_root.string(), c));
  for (auto& r : env_hook_roots(env_roots)) out.push_back(std::move(r.path));
  return out;
}

// Returns the first root that contains the path, which is the innermost one only if roots is
// sorted deepest first, as build_hook_roots leaves it. The pointer goes into the caller's vector
// and is null when no root contains the path.
const HookRoot* hook_root_for_path(const std::vector<HookRoot>& roots, std::string_view path) {
  const std::string key = key_of(normalized(std::string(path)));
  for (const auto& r : roots)
    if (key_within(key, key_of(r.path))) return &r;
  return nullptr;
}

// Takes the path fields that are non-blank strings, trimmed and resolved against cwd. Input that
// is absent or not an object gives an empty list.
std::vector<std::string> tool_input_paths(const strict_json::OptionalJson& tool_input,
                                          std::string_view cwd) {
  std::vector<std::string> out;
  if (!tool_input || !tool_input->is_object()) return out;
  for (const char* k : {"file_path", "notebook_path", "path"}) {
    auto it = tool_input->find(k);
    if (it == tool_input->end() || !it->is_string()) continue;
    auto t = common::utf8::trim_white_space(it->get_ref<const std::string&>());
    if (!t.empty()) out.push_back(resolved(cwd, t));
  }
  return out;
}

// The sources are not merged: input paths win over command paths, and cwd stands in when both are
// empty, so the result always holds at least one path.
std::vector<std::string> hook_target_paths(const std::vector<std::string>& input_paths,
                                           const std::vector<std::string>& command_paths,
                                           std::string_view cwd) {
  if (!input_paths.empty()) return input_paths;
  if (!command_paths.empty()) return command_paths;
  return {normalized(std::string(cwd))};
}

std::string format_hook_notice(const ct::RepoHookEntry& entry, std::string_view status,
                               std::string_view error_text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // Splits the error text into trimmed, non-blank lines of at most 300 characters. Only the first
  // and last reach the notice: "a\n\nb\nc" is summed up as "a ... c", and a single line is shown
  // alone.
  while (at <= error_text.size()) {
    auto nl = error_text.find('\n', at);
    auto l = common::utf8::trim_white_space(
        error_text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (!l.empty()) lines.push_back(std::string(common::utf8::first_chars(l, 300)));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::string summary;
  if (lines.size() == 1) summary = ": " + lines.front();
  if (lines.size() > 1) summary = ": " + lines.front() + " ... " + lines.back();
  return fmt::format("project hook {} {} and did not block the call{}",
                     common::debug_quoted(entry.command), status, summary);
}

// Runs the entries one after another in root, each with the payload on its stdin. The first exit
// code 2 ends the run with a block reason, and later entries are not started; every other outcome
// goes on to the next entry.
ProjectHookRun run_project_hooks(const std::vector<ct::RepoHookEntry>& entries,
                                 const fs::path& root, std::string_view payload) {
  using namespace std::chrono;
  ProjectHookRun run;
  std::vector<std::pair<std::string, std::string>> env;
  // An inherited DORV_PROJECT_DIR is left out in any letter case, so the child gets only the value
  // for this root.
  for (const auto& [k, v] : common::env::snapshot())
    if (!common::ascii::iequals(k, "DORV_PROJECT_DIR")) env.emplace_back(k, v);
  env.emplace_back("DORV_PROJECT_DIR", root.string());

  for (const auto& entry : entries) {
    const std::string q = common::debug_quoted(entry.command);
    ravelproc::ProcessConfig cfg;
    cfg.command = ravelproc::ProcessCommand::shell(entry.command);
    cfg.cwd = root.string();
    cfg.env = env;
    cfg.capture = true;
    cfg.stderr_apart = true;
    cfg.stdin_mode = ravelproc::StdinMode::Piped;
    ravelproc::NativeProcess child(std::move(cfg));
    std::optional<std::string> failure;
    // EPIPE while writing means that the hook closed its stdin or ended without reading the
    // payload. That is allowed, and the exit code still decides; other write errors count as a
    // failure to run.
    if (auto s = child.start(); !s) {
      failure = "failed to start: " + s.error().message();
    } else if (auto w = child.write_stdin_and_close(payload);
               !w && !(w.error().kind == ravelproc::ProcessError::Kind::Io &&
                       w.error().os.code == EPIPE)) {
      failure = "failed to write payload to stdin: " + w.error().message();
    }
    if (failure) {
      run.log_lines.push_back(
          fmt::format("dorv_hook_spawn_failed command={} error={}", q, *failure));
      common::log::warning("hook {} could not run: {}", q, *failure);
      run.notices.push_back(
          format_hook_notice(entry, fmt::format("could not run ({})", *failure), ""));
      // A pid means that the child did start and only the write failed, so it must be stopped
      // before moving on.
      if (child.pid()) (void)child.kill();
      continue;
    }
    // One deadline covers reading both streams and the final wait. It starts once the payload is
    // written.
    const auto deadline = steady_clock::now() + seconds(entry.timeout_secs);
    std::string out_text, err_text;
    for (auto [stream, text] : {std::pair{ravelproc::StreamKind::Stdout, &out_text},
                                std::pair{ravelproc::StreamKind::Stderr, &err_text}}) {
      // Reads until the stream closes. On a quiet 50 ms it also stops if the child has ended or
      // the deadline has passed, so a stream held open by some other process cannot keep the loop
      // waiting. The poll refreshes the return code for the next round.
      for (;;) {
        auto r = child.read_line_timeout(stream, milliseconds(50));
        if (r.kind == ravelproc::ReadOutcome::Kind::Line) {
          *text += decode_line(r.line);
          continue;
        }
        if (r.kind == ravelproc::ReadOutcome::Kind::Closed) break;
        if (child.returncode() || steady_clock::now() >= deadline) break;
        (void)child.poll();
      }
    }
    // Reading may have used up the time, so the remainder is held at zero and never becomes a
    // negative wait.
    const auto left = deadline - steady_clock::now();
    auto code =
        child.wait(left > nanoseconds(0) ? duration_cast<nanoseconds>(left) : nanoseconds(0));
    if (!code) {
      (void)child.kill();
      run.log_lines.push_back(fmt::format("dorv_hook_timeout command={} after={}s error={}", q,
                                          entry.timeout_secs, code.error().message()));
      run.notices.push_back(format_hook_notice(
          entry, fmt::format("timed out after {}s", entry.timeout_secs), err_text));
      continue;
    }
    // The loops above can stop at the child's exit with lines still queued, so the rest is fetched
    // before the output is used.
    for (const auto& l : child.drain_stream_lines(ravelproc::StreamKind::Stdout))
      out_text += decode_line(l);
    for (const auto& l : child.drain_stream_lines(ravelproc::StreamKind::Stderr))
      err_text += decode_line(l);
    run.log_lines.push_back(fmt::format("dorv_hook_ran command={} exit={}", q, *code));
    if (*code == 0) continue;
    // The reason is the trimmed stderr, else the trimmed stdout, else a fixed sentence, so a block
    // always carries some text.
    if (*code == 2) {
      run.log_lines.push_back(fmt::format("dorv_hook_blocked command={}", q));
      auto err = common::utf8::trim_white_space(err_text);
      auto out = common::utf8::trim_white_space(out_text);
      run.block_reason =
          !err.empty() ? std::string(err)
          : !out.empty()
              ? std::string(out)
              : fmt::format(
                    "Blocked by the project hook {} (declared in .dorv/hooks.json), which "
                    "exited {} without explaining why.",
                    q, 2);
      // Stdout is kept untrimmed next to the reason, because the hook may have printed a complete
      // answer there, which report_project_hook_refusal can pass on.
      if (!out.empty()) run.block_context = out_text;
      return run;
    }
    auto err = common::utf8::trim_white_space(err_text);
    common::log::warning("hook {} exited {} (only exit 2 blocks); continuing.{}", q, *code,
                         err.empty() ? std::string() : " Output: " + std::string(err));
    run.notices.push_back(format_hook_notice(entry, fmt::format("exited {}", *code), err_text));
  }
  return run;
}

// Returns a block from the first root whose hooks refuse, or none. With no refusal it writes the
// collected log lines itself; with one it hands them back in the result, so the caller must append
// them.
std::optional<ProjectHookBlock> dispatch_project_hooks(std::string_view event,
                                                       const HookToolCall& call,
                                                       std::string_view payload,
                                                       const config::RepoDorvConfig* cwd_config,
                                                       const std::string* cwd_checkout) {
  auto project = project_folder(call, cwd_checkout);
  if (!project) return std::nullopt;
  config::RepoDorvConfig own;
  const config::RepoDorvConfig* cfg = &own;
  // Two plain paths are the same path exactly when their texts are equal.
  const bool at_cwd =
      path_norm::plain_absolute(call.cwd) && path_norm::plain_absolute(project->native())
          ? project->native() == call.cwd
          : *project == fs::path(call.cwd);
  // The passed config is used only when the project is the call's own folder. Otherwise the
  // project's config is loaded, and if that gives nothing, cfg still points at the default-built
  // one.
  if (cwd_config && at_cwd)
    cfg = cwd_config;
  else if (auto c = config::load_merged_repo_config(*project))
    own = std::move(*c);
  const auto roots =
      build_hook_roots(*project, cfg->hook_root_children, common::env::get("DORV_HOOK_ROOTS"));
  // Only a root with a hooks file can run a hook or add a line to the log: with none, choosing
  // the roots the call touches would find nothing to do.
  if (std::none_of(roots.begin(), roots.end(),
                   [](const HookRoot& r) { return declares_hooks(r.path); }))
    return std::nullopt;
  // No command paths are passed here, so a call without a path field counts as touching its cwd.
  const auto targets = hook_target_paths(tool_input_paths(call.tool_input, call.cwd), {}, call.cwd);

  std::vector<const HookRoot*> selected;
  // Compares addresses, so a root touched by several targets is selected once. The pointers stay
  // valid because roots is const from here on.
  auto select = [&](const HookRoot* r) {
    if (std::find(selected.begin(), selected.end(), r) == selected.end()) selected.push_back(r);
  };
  // A target in a child root also counts as touching the parent, so the parent's hooks run first
  // and then the child's. A target whose innermost root is Extern does not bring in the parent.
  bool parent_touched = false;
  for (const auto& t : targets)
    if (auto r = hook_root_for_path(roots, t); r && r->kind != HookRootKind::Extern)
      parent_touched = true;
  if (parent_touched)
    for (const auto& r : roots)
      if (r.kind == HookRootKind::Parent) {
        select(&r);
        break;
      }
  // The other roots follow in their sorted order, and each is selected only if it is the innermost
  // root of some target.
  for (const auto& r : roots) {
    if (r.kind == HookRootKind::Parent) continue;
    for (const auto& t : targets)
      if (hook_root_for_path(roots, t) == &r) select(&r);
  }

  std::vector<std::string> skip_lines, runner_lines;
  const auto home = main::home_dir();
  // Filled when the first selected root with loadable hooks is reached, so the trust files are
  // read at most once per call, and not at all when there are no hooks to run.
  std::optional<bool> project_trusted;
  const auto ext_dirs = extern_repo_dirs(*project);
  // An empty name or "?" leaves tool unset, so matches_tool sees that no name is known and not a
  // literal "?".
  std::optional<std::string> tool;
  if (!call.tool_name.empty() && call.tool_name != "?") tool = call.tool_name;
  for (const HookRoot* r : selected) {
    auto hooks = ct::load_repo_hooks_json(r->path);
    if (!hooks) continue;
    const std::string word = r->kind == HookRootKind::Child ? "child" : "extern";
    // A cloned repository's own commands run only once the user trusted the project, in Claude
    // Code's trust prompt or in Codex's project trust.
    if (!project_trusted) project_trusted = project_is_trusted(*project, home);
    if (!*project_trusted) {
      common::log::plain(
          "not running the hooks of {} {} (declared in {}): this project is not trusted yet. "
          "Accept Claude Code's trust prompt for it, or trust it in ~/.codex/config.toml (or run "
          "`dorv --fix-hooks`)",
          word, r->path, hooks->origin.string());
      skip_lines.push_back(fmt::format(
          "tier_b_hooks_skipped kind={} path={} reason=project_untrusted", word, r->path));
      continue;
    }
    // A checkout in the project's own extern folders needs a trust record of its own on top of the
    // project's trust.
    if (r->kind == HookRootKind::Extern && path_within_any(r->path, ext_dirs)) {
      const std::string name = fs::path(r->path).filename().empty()
                                   ? std::string("?")
                                   : common::utf8::lossy(fs::path(r->path).filename().string());
      const auto origin = settings_tui::read_origin_url(r->path);
      const auto trust = settings_tui::read_extern_hook_trust(*project);
      // The folder name must match and, where an origin could be read, the recorded origin too. A
      // different repository cloned under the same name therefore does not inherit the old trust.
      const bool trusted = std::any_of(trust.begin(), trust.end(), [&](const auto& t) {
        return t.name == name && (!origin || t.origin == *origin);
      });
      if (!trusted) {
        common::log::plain(
            "extern checkout {} declares hooks, but is not trusted; they are not running. Trust "
            "it with: dorv extern trust {}",
            name, name);
        skip_lines.push_back(fmt::format("extern_hooks_skipped name={} reason=untrusted", name));
        continue;
      }
    }
    auto it = hooks->events.find(std::string(event));
    if (it == hooks->events.end()) continue;
    std::vector<ct::RepoHookEntry> kept;
    for (const auto& e : it->second)
      if (e.matches_tool(tool)) kept.push_back(e);
    if (kept.empty()) continue;
    ProjectHookRun run = run_project_hooks(kept, r->path, payload);
    runner_lines.insert(runner_lines.end(), run.log_lines.begin(), run.log_lines.end());
    // Notices are queued before the block is looked at, so failures of earlier hooks are still
    // reported when a later one refuses.
    block_bad_cmd_hook_notice::queue_hook_notices(run.notices);
    if (run.block_reason) {
      // Skipped roots are listed before the lines of the hooks that ran, the same order as in the
      // unblocked case below.
      ProjectHookBlock b{*run.block_reason, skip_lines, run.block_context};
      b.log_lines.insert(b.log_lines.end(), runner_lines.begin(), runner_lines.end());
      return b;
    }
  }
  for (const auto& l : skip_lines) append_hook_log(l);
  for (const auto& l : runner_lines) append_hook_log(l);
  return std::nullopt;
}

// A string in the top-level "decision" settles the matter alone: "approve" gives false even if the
// nested part says deny. Text that is not a JSON object gives false.
bool is_deny_shaped_answer(std::string_view text) {
  Json v = Json::parse(text, nullptr, false);
  if (!v.is_object()) return false;
  if (auto d = v.find("decision"); d != v.end() && d->is_string())
    return d->get_ref<const std::string&>() == "block" ||
           d->get_ref<const std::string&>() == "deny";
  auto inner = v.find("hookSpecificOutput");
  if (inner == v.end() || !inner->is_object()) return false;
  // An answer that rewrites the call could turn the refusal into a different command.
  if (inner->contains("updatedInput")) return false;
  auto p = inner->find("permissionDecision");
  return p != inner->end() && p->is_string() && p->get_ref<const std::string&>() == "deny";
}

// Returns true when a hook refused the call, after the log, the answer and the stderr line are
// written; false means that nothing was emitted.
bool report_project_hook_refusal(std::string_view event, const HookToolCall& call,
                                 std::string_view payload,
                                 const config::RepoDorvConfig* cwd_config,
                                 const std::string* cwd_checkout) {
  auto block = dispatch_project_hooks(event, call, payload, cwd_config, cwd_checkout);
  if (!block) return false;
  for (const auto& l : block->log_lines) append_hook_log(l);
  const std::string s = fmt::format("[dorv hooks] {} hook refused {}: {}", event,
                                    common::debug_quoted(call.tool_name), block->reason);
  append_hook_log("BLOCKED: " + s);
  // A hook's own answer goes out unchanged if it clearly denies. Otherwise an answer is built from
  // the reason, but only for PreToolUse; other events get just the log entry and the stderr line.
  if (block->answer && is_deny_shaped_answer(*block->answer)) {
    emit_raw_answer(*block->answer);
  } else if (event == "PreToolUse") {
    emit_deny_answer(block->reason);
  }
  eline(s);
  return true;
}

}  // namespace dorv::block_bad_cmd
