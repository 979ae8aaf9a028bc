/*
 * Decides whether one `rm` call may go ahead and writes the audit line for it. Planning looks at
 * the options, then tests each operand against the file system as it is at that moment; the first
 * objection refuses the whole call, and otherwise the arguments pass on untouched. Nothing is
 * deleted or started here, and recording is a separate step that takes the plan, exit code and
 * refusal from its caller.
 */
#include "guards/rm_guard/shim.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/secret_redaction/logging/redact.hpp"
#include "core/state_paths.hpp"
#include "guards/rm_tool/roots.hpp"
#include "guards/rm_tool/safe_rm.hpp"
#include "strict_json/document.hpp"

namespace dorv::rm_guard {

namespace fs = std::filesystem;

namespace {

// Follows rm's own reading of its arguments: `-rf -- -x` gives the single operand "-x", and a lone
// "-" is an operand too.
std::vector<std::string> operands_of(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool options = true;
  for (const auto& a : args) {
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (options && a.size() > 1 && a[0] == '-') continue;
    out.push_back(a);
  }
  return out;
}

// Gives the reason for a refusal, or none. Only the parent folder is resolved, never the last
// component, because rm removes a link itself and not what it points to.
std::optional<std::string> check_operand(const std::string& operand, const fs::path& cwd,
                                         const std::optional<fs::path>& home) {
  if (operand.empty()) return std::nullopt;
  fs::path abs = fs::path(operand).is_absolute() ? fs::path(operand) : cwd / operand;
  // The slash must be noted before the path is normalised and the loop below strips it: "/a/b/"
  // becomes "/a/b".
  bool trailing = operand.back() == '/';
  abs = abs.lexically_normal();
  while (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  if (!abs.has_relative_path()) return "refusing to remove the filesystem root";
  std::error_code ec;
  fs::path parent = fs::canonical(abs.parent_path(), ec);
  if (ec) return std::nullopt;  // rm reports the missing path itself
  fs::path target = parent / abs.filename();
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode) && trailing)
    return fmt::format(
        "refusing to remove {}: a link named with a trailing '/' would empty the "
        "folder it points to",
        operand);
  // With the parent resolved, "/usr" is caught under other spellings too, such as "/usr/../usr".
  if (target.parent_path() == target.root_path())
    return fmt::format("refusing to remove top-level folder {}", target.string());
  if (home) {
    std::error_code hec;
    // Home is resolved as well, so that a home reached through a link still compares equal to the
    // resolved target.
    fs::path h = fs::weakly_canonical(*home, hec);
    if (rm_tool::is_within(h, target))
      return fmt::format("refusing to remove {}: it is your home directory or one of its ancestors",
                         target.string());
    // Only direct children are covered: with home /home/u, /home/u/docs is refused, while
    // /home/u/.cache and /home/u/docs/old pass this test.
    if (target.parent_path() == h && !target.filename().string().starts_with("."))
      return fmt::format(
          "refusing to remove {}: a visible folder or file directly in your home "
          "directory",
          target.string());
  }
  // A folder on a different device from its parent is where another file system is mounted.
  if (S_ISDIR(st.st_mode)) {
    struct stat pst {};
    if (::stat(parent.c_str(), &pst) == 0 && pst.st_dev != st.st_dev)
      return fmt::format("refusing to remove mount point {}", target.string());
  }
  return std::nullopt;
}

}  // namespace

common::Result<HandoffPlan> plan_shim_call(const std::vector<std::string>& args,
                                           const fs::path& cwd, const std::optional<fs::path>& home,
                                           const std::optional<std::string>&, const fs::path&,
                                           const fs::path& handoff) {
  // After "--" the same text is a file name, so the search stops there.
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--no-preserve-root")
      return common::fail(std::string("rm --no-preserve-root is refused"));
  }
  for (const auto& operand : operands_of(args))
    if (auto why = check_operand(operand, cwd, home)) return common::fail(*why);
  return HandoffPlan{handoff, args};
}

void record_shim_call(const std::vector<std::string>& args, const std::optional<HandoffPlan>& plan,
                      int exit_code, const std::optional<std::string>& refusal) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["ts_ms"] = common::unix_ms_now();
  o["tool"] = "rm-shim";
  o["pid"] = static_cast<std::uint64_t>(::getpid());
  // With an error code, a working folder that has since been deleted is logged as an empty string
  // instead of throwing.
  std::error_code ec;
  o["cwd"] = fs::current_path(ec).string();
  o["args"] = args;
  // Must run after the arguments are stored and before the object becomes text, or secrets on the
  // command line would reach the log.
  secret_redaction::logging::redact_json_strings(o, {"args"});
  if (plan)
    o["handoff"] = plan->program.string();
  else
    o["handoff"] = nullptr;
  o["exit_code"] = exit_code;
  if (refusal)
    o["refusal"] = *refusal;
  else
    o["refusal"] = nullptr;
  std::optional<fs::path> state;
  if (auto s = state_paths::state_dir()) state = *s;
  rm_tool::append_rm_audit(state, strict_json::to_text(o));
}

}  // namespace dorv::rm_guard
