#include "gc/rm_tool/census.hpp"

#include <unistd.h>

#include <fmt/core.h>
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/read_file.hpp"
#include "core/state_paths.hpp"
#include "guards/rm_tool/roots.hpp"

namespace dorv::rm_tool {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTempVars[] = {"TMPDIR", "TMP", "TEMP", "CLAUDE_CODE_TMPDIR"};

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// The working directory and the temp folders of one process view.
void add_view_paths(const gc::cli::ProcessView& v, std::vector<fs::path>& out) {
  if (v.working_dir && !v.working_dir->empty()) out.push_back(*v.working_dir);
  for (const char* name : kTempVars) {
    std::string prefix = std::string(name) + "=";
    for (const auto& entry : v.environment) {
      if (entry.starts_with(prefix) && entry.size() > prefix.size()) {
        out.emplace_back(entry.substr(prefix.size()));
        break;
      }
    }
  }
}

bool read_ids(const fs::path& dir, bool api, std::set<std::string>& ids) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return true;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    if (it->path().extension() != ".json") continue;
    auto text = common::read_file(it->path(), 16 << 20);
    if (!text) return false;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) return false;
    bool live = api ? !(j.contains("state") && j["state"] == "terminated")
                    : !(j.contains("exit_code") && !j["exit_code"].is_null());
    if (!live) continue;
    for (const char* key : {"id", "provider_session_id", "session_id"})
      if (j.contains(key) && j[key].is_string()) ids.insert(j[key].get<std::string>());
  }
  return true;
}

}  // namespace

std::optional<std::set<std::string>> live_session_ids(const fs::path& state_dir) {
  std::set<std::string> ids;
  if (!read_ids(state_dir / "sessions", false, ids)) return std::nullopt;
  if (!read_ids(state_dir / "api-sessions", true, ids)) return std::nullopt;
  return ids;
}

TmpCensus assemble_tmp_census(std::optional<std::vector<fs::path>> live_paths,
                              std::optional<std::set<std::string>> ids) {
  TmpCensus c;
  if (live_paths)
    for (const auto& p : *live_paths)
      gc::cli::add_ancestor_project_dir_names(c.project_dir_names, p);
  c.live_paths = std::move(live_paths);
  c.live_session_ids = std::move(ids);
  return c;
}

TmpCensus tmp_liveness_census_from(const std::vector<gc::cli::ProcessEntry>& table,
                                   std::uint32_t own_pid,
                                   std::optional<std::set<std::string>> ids) {
  auto own = std::find_if(table.begin(), table.end(),
                          [&](const gc::cli::ProcessEntry& e) { return e.pid == own_pid; });
  if (own == table.end()) return assemble_tmp_census(std::nullopt, std::move(ids));
  std::vector<std::string> unreadable;
  std::vector<fs::path> paths;
  for (const auto& e : table)
    add_view_paths(gc::cli::process_view(e, own->user, unreadable), paths);
  bool own_cwd = own->working_dir && !own->working_dir->empty();
  bool own_env = !own->environment.empty();
  if (!own_cwd || !own_env || !unreadable.empty()) {
    std::string labels;
    for (const auto& l : unreadable) labels += (labels.empty() ? "" : ", ") + l;
    std::fprintf(stderr,
                 "tmp: liveness census unavailable: own cwd=%s, own environment=%s; %zu unreadable "
                 "process(es): %s\n",
                 own_cwd ? "true" : "false", own_env ? "true" : "false", unreadable.size(),
                 labels.c_str());
    return assemble_tmp_census(std::nullopt, std::move(ids));
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return assemble_tmp_census(std::move(paths), std::move(ids));
}

TmpCensus tmp_liveness_census() {
  std::optional<std::set<std::string>> ids;
  if (auto state = state_paths::state_dir()) ids = live_session_ids(*state);
  return tmp_liveness_census_from(gc::cli::read_process_table(),
                                  static_cast<std::uint32_t>(::getpid()), std::move(ids));
}

bool tmp_unit_is_live(const TmpCensus& census, const fs::path& root, const fs::path& unit) {
  if (!census.live_paths || !census.live_session_ids) return true;
  const fs::path canon_unit = canonical_or_same(unit);
  const fs::path canon_root = canonical_or_same(root);
  for (const auto& live : *census.live_paths) {
    if (is_within(live, unit) || is_within(live, canon_unit)) return true;
    // A live folder inside the scratch root that holds the unit keeps it too.
    if (live != root && is_within(live, root) && is_within(unit, live)) return true;
    fs::path canon_live = canonical_or_same(live);
    if (canon_live != canon_root && is_within(canon_live, canon_root) &&
        is_within(canon_unit, canon_live))
      return true;
  }
  fs::path rel = is_within(unit, root) ? unit.lexically_relative(root) : unit;
  for (const auto& part : rel) {
    std::string s = part.string();
    if (census.live_session_ids->count(s) || census.project_dir_names.count(s)) return true;
    if (s.size() >= 100)
      for (const auto& name : census.project_dir_names)
        if (name.size() >= 100 && name.compare(0, 100, s, 0, 100) == 0) return true;
  }
  return false;
}

LivenessReferences gather_liveness_references() {
  LivenessReferences refs;
  if (auto state = state_paths::state_dir()) refs.live_session_ids = live_session_ids(*state);
  auto table = gc::cli::read_process_table();
  if (!table.empty()) {
    std::vector<std::string> unreadable;
    std::vector<fs::path> paths;
    std::optional<std::string> own = "unix-uid:" + std::to_string(::getuid());
    for (const auto& e : table) add_view_paths(gc::cli::process_view(e, own, unreadable), paths);
    if (unreadable.empty()) refs.process_paths = std::move(paths);
  }
  return refs;
}

bool is_referenced_by_live_work(const LivenessReferences& refs, const fs::path& root,
                                const fs::path& candidate) {
  if (!refs.live_session_ids || !refs.process_paths) return true;
  for (const auto& p : *refs.process_paths)
    if (is_within(p, candidate) || is_within(canonical_or_same(p), canonical_or_same(candidate)))
      return true;
  if (is_within(candidate, root)) {
    fs::path rel = candidate.lexically_relative(root);
    if (!rel.empty() && refs.live_session_ids->count(rel.begin()->string())) return true;
  }
  return false;
}

}  // namespace dorv::rm_tool
