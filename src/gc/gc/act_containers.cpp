/*
 * Removes docker containers whose bind-mounted folder below one of the given roots has
 * disappeared. remove_stale_act_containers finds the docker binary, lists ids, inspects them in
 * one call, lets parse_act_inspect read the output and is_stale_act_container judge each result. A
 * failure up to that point ends the run with nothing removed; after that, a failed removal affects
 * just that container.
 */
#include "gc/gc/act_containers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <system_error>

#include "common/env.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/gc/delete_audit.hpp"
#include "entry/main/run_capture.hpp"
#include "gc/gc/registry/database.hpp"

namespace dorv::gc::act_containers {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxContainers = 256;

bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `docker` on PATH; the folders of this system's own command shims are never taken, so the
// clean-up talks to the real tool.
std::optional<fs::path> find_docker(std::string_view path_env) {
  std::optional<fs::path> shims;
  if (auto home = common::home_dir()) shims = *home / ".dorv" / "shims";
  std::size_t start = 0;
  // An entry without a following colon is the last one; start then becomes size + 1, which ends
  // the loop. Empty entries are skipped, so /a::/b searches /a and /b but not the current folder.
  while (start <= path_env.size()) {
    const auto end = path_env.find(':', start);
    const std::string dir(
        path_env.substr(start, end == std::string_view::npos ? end : end - start));
    start = end == std::string_view::npos ? path_env.size() + 1 : end + 1;
    if (dir.empty() || (shims && fs::path(dir) == *shims)) continue;
    const fs::path candidate = fs::path(dir) / "docker";
    // Execute permission on a directory means it can be searched, so access alone would accept a
    // folder named docker.
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
  }
  return std::nullopt;
}

// A failed start, a timeout and a non-zero exit all give none, so callers do not act on partial
// output.
std::optional<std::string> run_docker(const fs::path& docker, std::vector<std::string> args,
                                      const fs::path& cwd, std::chrono::seconds limit) {
  args.insert(args.begin(), docker.string());
  main::CaptureOptions options;
  options.time_limit = limit;
  options.wait_limit = limit;
  auto out = main::run_command_capturing_output(args, cwd, options);
  if (!out || out->timed_out || out->code != 0) return std::nullopt;
  return std::move(out->output);
}

}  // namespace

std::optional<std::vector<ActContainer>> parse_act_inspect(std::string_view output) {
  std::vector<ActContainer> out;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (common::utf8::trim_white_space(line).empty()) continue;
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    ActContainer c;
    std::string_view name = line.substr(0, tab);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    c.name = std::string(name);
    // Exceptions are switched off, so bad JSON arrives as a discarded value. The line /act-x, a
    // tab and [{"Type":"bind","Source":"/w/a"}] gives the name act-x and the source /w/a; mounts
    // of other types are dropped.
    auto mounts = nlohmann::json::parse(line.substr(tab + 1), nullptr, false);
    if (mounts.is_discarded() || !mounts.is_array()) return std::nullopt;
    for (const auto& m : mounts) {
      if (!m.is_object() || !m.contains("Type") || !m["Type"].is_string()) return std::nullopt;
      if (m["Type"] != "bind") continue;
      if (!m.contains("Source") || !m["Source"].is_string()) return std::nullopt;
      c.sources.push_back(m["Source"].get<std::string>());
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool is_stale_act_container(const ActContainer& c, const std::vector<fs::path>& roots) {
  if (!c.name.starts_with("act-")) return false;
  for (const auto& source : c.sources)
    for (const auto& root : roots) {
      // The second test drops a source equal to the root, so a missing root does not make a
      // container stale. With root /w, a mount of /w/a counts and one of /w does not.
      if (!registry::path_within(source, root.string()) ||
          registry::path_within(root.string(), source))
        continue;
      std::error_code ec;
      (void)fs::symlink_status(source, ec);
      // Only a clear absence counts; a permission error leaves the container alone. The status is
      // that of the entry itself, so a link with a missing target still exists.
      if (ec == std::errc::no_such_file_or_directory) return true;
    }
  return false;
}

std::vector<fs::path> container_cleanup_roots() {
  std::vector<fs::path> roots;
  if (auto home = common::home_dir()) {
    roots.push_back(*home / ".dorv" / "worktrees");
    roots.push_back(*home / ".dorv" / "tmp-wt");
  }
  return roots;
}

void remove_stale_act_containers(const std::vector<fs::path>& roots) {
  const auto path_env = common::env::get("PATH");
  if (!path_env) return;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return;
  const auto docker = find_docker(*path_env);
  if (!docker || !common::utf8::valid(docker->string())) return;
  for (const auto& r : roots)
    if (is_real_dir(r)) {
      cwd = r;
      break;
    }
  auto listed = run_docker(*docker, {"ps", "--all", "--quiet", "--filter", "name=^act-"}, cwd, 5s);
  if (!listed) return;
  std::vector<std::string> ids;
  std::istringstream words(*listed);
  // Ids past the limit are not looked at in this run.
  for (std::string w; ids.size() < kMaxContainers && words >> w;) ids.push_back(w);
  if (ids.empty()) return;
  std::vector<std::string> inspect = {"inspect", "--format", "{{.Name}}\t{{json .Mounts}}"};
  inspect.insert(inspect.end(), ids.begin(), ids.end());
  // docker inspect fails if one of the ids has vanished since the listing, which ends this run.
  auto details = run_docker(*docker, inspect, cwd, 10s);
  if (!details) return;
  auto containers = parse_act_inspect(*details);
  if (!containers) return;
  const auto audit_log = gc::delete_audit::audit_log_path();
  for (const auto& c : *containers) {
    if (!is_stale_act_container(c, roots)) continue;
    if (audit_log)
      gc::delete_audit::append_audit_event(*audit_log, "delete", "gc.act-container", c.name,
                                           "act-container");
    // The volume goes second because docker refuses to remove one that a container still uses. Its
    // result is ignored: the container is already gone.
    if (run_docker(*docker, {"rm", "--force", c.name}, cwd, 30s)) {
      (void)run_docker(*docker, {"volume", "rm", "--force", c.name + "-env"}, cwd, 30s);
      common::log::plain("gc: removed act container {} (its worktree is gone)", c.name);
    } else {
      common::log::plain("gc: could not remove act container {}", c.name);
    }
  }
}

}  // namespace dorv::gc::act_containers
