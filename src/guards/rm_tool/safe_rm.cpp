/*
 * Moves the operands of an rm-like command line into the trash, or records a sibling-checkout
 * grant once the user has approved it. run_safe_remover resolves the roots, parses the arguments
 * and hands the operands one by one to Remover, which checks each target, moves it and leaves a
 * receipt beside it. The outcome goes to the output callbacks, the exit code and one audit line.
 * The receipt is also what the trash reaper reads later, so its writer and reader must agree on
 * keys. Process state enters through SafeRmEnvironment, so another caller can supply its own.
 */
#include "guards/rm_tool/safe_rm.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/daemon/activity.hpp"
#include "core/secret_redaction/logging/redact.hpp"
#include "core/state_paths.hpp"
#include "guards/rm_grants.hpp"
#include "settings/settings_change/gui.hpp"
#include "strict_json/document.hpp"

namespace dorv::rm_tool {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kUsage =
    "usage: safe-rm [-rRfdvp] [--] PATH...\n"
    "       safe-rm --grant-root PATH --reason TEXT\n"
    "Moves each PATH into the dorv trash (~/.dorv/trash/<stamp>/<name>, with a receipt naming\n"
    "where it came from) instead of deleting it, inside this session's allowed locations only.\n"
    "  -r, -R, --recursive  remove folders and their contents\n"
    "  -d, --dir            remove empty folders\n"
    "  -f, --force          ignore missing paths\n"
    "  -p, --parents        also remove parent folders that become empty\n"
    "  -v, --verbose        (accepted; every moved path is reported)\n"
    "  -i, -I, --interactive, --preserve-root, --one-file-system  (accepted; nothing is lost)\n"
    "  --grant-root PATH --reason TEXT  allow a sibling checkout for this session, after the\n"
    "                       user approves it in the desktop approval window\n";

struct Flags {
  bool recursive = false, force = false, dir = false, parents = false;
};

// A set usage_error means parsing stopped early and the other fields are incomplete; the caller
// checks it before help and operands.
struct Parsed {
  Flags flags;
  std::vector<std::string> operands;
  bool help = false;
  std::optional<std::string> usage_error;
};

// Options are recognised after operands too, until "--" turns them off. "-rf a -- -b" sets
// recursive and force and yields the operands a and -b.
Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  bool options = true;
  for (const auto& a : args) {
    // A lone "-" is an operand, not an option. An empty argument is passed on as well, so that
    // Remover reports it instead of it vanishing here.
    if (!options || a == "-" || a.empty() || a[0] != '-') {
      p.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    if (a.starts_with("--")) {
      std::string_view name(a);
      auto eq = name.find('=');
      std::string_view key = name.substr(0, eq);
      // Switches without a value reject one: "--force=yes" ends up as an unrecognized option. The
      // accepted-but-idle "--interactive" is matched by its key alone, so "--interactive=never"
      // passes.
      if (key == "--recursive" && eq == std::string_view::npos) {
        p.flags.recursive = true;
      } else if (key == "--force" && eq == std::string_view::npos) {
        p.flags.force = true;
      } else if (key == "--dir" && eq == std::string_view::npos) {
        p.flags.dir = true;
      } else if (key == "--parents" && eq == std::string_view::npos) {
        p.flags.parents = true;
      } else if (key == "--help" && eq == std::string_view::npos) {
        // Parsing goes on after help, so a bad option later in the line still wins over the help
        // text.
        p.help = true;
      } else if ((key == "--verbose" || key == "--one-file-system") &&
                 eq == std::string_view::npos) {
      } else if (key == "--interactive" || key == "--preserve-root") {
      } else if (key == "--no-preserve-root") {
        p.usage_error = "safe-rm: --no-preserve-root is refused";
        return p;
      } else {
        p.usage_error = fmt::format("safe-rm: unrecognized option '{}'", a);
        return p;
      }
      continue;
    }
    // Letters take effect one at a time: "-rfx" sets recursive and force before x fails. That does
    // no harm, as the caller returns on the usage error before it creates a Remover.
    for (std::size_t i = 1; i < a.size(); ++i) {
      switch (a[i]) {
        case 'r':
        case 'R':
          p.flags.recursive = true;
          break;
        case 'f':
          p.flags.force = true;
          break;
        case 'd':
          p.flags.dir = true;
          break;
        case 'p':
          p.flags.parents = true;
          break;
        case 'v':
        case 'i':
        case 'I':
          break;
        default:
          p.usage_error = fmt::format("safe-rm: invalid option -- '{}'", a[i]);
          return p;
      }
    }
  }
  return p;
}

std::string roots_display(const std::vector<fs::path>& roots) {
  if (roots.empty()) return "none";
  std::string s;
  for (const auto& r : roots) {
    if (!s.empty()) s += ", ";
    s += r.string();
  }
  return s;
}

// Expects the result of lstat; with stat a link would be recorded as the kind of its target.
std::string kind_of(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "symlink";
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISREG(st.st_mode)) return "file";
  return "other";
}

// A folder that cannot be opened also compares equal to the end iterator, so the error code is
// needed to keep it from counting as empty.
bool dir_is_empty(const fs::path& p) {
  std::error_code ec;
  return fs::directory_iterator(p, ec) == fs::directory_iterator() && !ec;
}

// The folder a descriptor names now, from the kernel.
std::optional<fs::path> fd_path(int fd) {
  std::error_code ec;
  // The link shows where the open folder lies now. If it was moved after the check, the path read
  // here differs from the checked one.
  auto p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return std::nullopt;
  return p;
}

// Takes one operand through the stages remove, remove_target and trash. With -p, trash calls
// remove_empty_parents, which enters remove_target again for the folder above. State carried
// between operands is limited to the two result lists.
class Remover {
 public:
  Remover(const Flags& flags, const SafeRmEnvironment& env, const AllowedRoots& roots)
      : flags_(flags), env_(env), roots_(roots) {}

  // One operand; false when it failed or was refused.
  bool remove(const std::string& operand) {
    // Joined to the cwd, an empty operand would become the cwd itself once the trailing separator
    // is stripped.
    if (operand.empty()) return fail("cannot remove '': No such file or directory");
    fs::path abs = fs::path(operand).is_absolute() ? fs::path(operand) : env_.roots.cwd / operand;
    while (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
    // With trailing separators gone, "dir/" and "dir" name the same entry and name is empty only
    // for a root, which the next check refuses.
    std::string name = abs.filename().string();
    if (!abs.has_relative_path()) return refuse(operand, "is a filesystem root");
    if (name == "." || name == "..")
      return fail(fmt::format("refusing to remove '.' or '..' directory: skipping '{}'", operand));
    std::error_code ec;
    // Only the parent is resolved. Resolving the last component as well would move what a link
    // points to instead of the link.
    fs::path parent = fs::canonical(abs.parent_path(), ec);
    if (ec) {
      // A missing parent means the operand is missing too, so -f forgives it. Other errors, such
      // as denied access, fail even with -f.
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
        return missing(operand);
      return fail(fmt::format("cannot remove '{}': {}", operand, ec.message()));
    }
    return remove_target(operand, parent, name, true);
  }

  // Filled for the audit line. Plain failures reported through fail() appear in neither list and
  // show only on the error output and in the exit code.
  std::vector<Json> trashed, refused;

 private:
  // The parent must already be canonical, since the root and protection checks compare its text.
  // explicit_operand is false for the folders -p climbs through; one that has vanished meanwhile
  // then counts as done.
  bool remove_target(const std::string& operand, const fs::path& parent, const std::string& name,
                     bool explicit_operand) {
    const fs::path target = parent / name;
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) return explicit_operand ? missing(operand) : true;
      return fail(fmt::format("cannot remove '{}': {}", operand, std::strerror(errno)));
    }
    // Protected places and the trash come before the roots, so neither an allowed root nor a
    // ledger entry can open them.
    if (auto why = protected_reason(target, env_.roots.home)) return refuse(operand, *why);
    if (env_.trash_root && is_within(target, *env_.trash_root))
      return refuse(operand, "is already in the dorv trash");
    if (auto why = outside_roots(target)) return refuse(operand, *why);
    const bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir) {
      // A folder on another device than its parent is where another file system is mounted.
      struct stat pst {};
      if (::stat(parent.c_str(), &pst) == 0 && pst.st_dev != st.st_dev)
        return refuse(operand, "is a mount point");
      // With neither -r nor -d a folder is not touched. -d alone takes empty folders, and -r makes
      // the emptiness check unnecessary, even when -d is given too.
      if (!flags_.recursive && !flags_.dir)
        return fail(fmt::format("cannot remove '{}': Is a directory", operand));
      if (!flags_.recursive && !dir_is_empty(target))
        return fail(fmt::format("cannot remove '{}': Directory not empty", operand));
    }
    if (!env_.trash_root) return fail("cannot resolve dorv trash dir");
    return trash(operand, parent, name, st);
  }

  // Returns the reason for refusal, or nothing when the target is allowed. The roots themselves
  // are tested first and against the whole list: with roots /w and /w/a, the target /w/a is
  // refused although it lies inside /w.
  std::optional<std::string> outside_roots(const fs::path& target) {
    for (const auto& root : roots_.all)
      if (is_within(root, target))
        return "is one of this session's allowed roots (or holds one); remove what is inside it "
               "instead";
    for (const auto& root : roots_.all)
      if (is_within(target, root)) return std::nullopt;
    // The ledger can admit a target outside the roots only by naming at least one row; an error or
    // an empty answer leads to the refusal below.
    if (env_.created) {
      auto rows = env_.created(target);
      if (rows && !rows->empty()) return std::nullopt;
    }
    return fmt::format("is outside this session's allowed locations ({})",
                       roots_display(roots_.all));
  }

  bool trash(const std::string& operand, const fs::path& parent, const std::string& name,
             const struct stat& st) {
    // The descriptor pins the folder itself, not its name, so the comparison below and the move
    // both work on the same folder even if the path is changed meanwhile.
    int parent_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0)
      return fail(fmt::format("cannot remove '{}': {}", operand, std::strerror(errno)));
    // The folder that was checked must be the folder the move works in: a component swapped
    // for a link in between would otherwise redirect the move out of the roots.
    auto now_at = fd_path(parent_fd);
    if (!now_at || *now_at != parent) {
      ::close(parent_fd);
      return refuse(operand, "changed while it was being checked");
    }
    // The second attempt, with the last argument true, is made only for a CrossVolume error. Any
    // other error leaves moved as it is and is reported below.
    auto moved = daemon::activity::move_entry_to_unique_trash_dir(parent_fd, parent, name,
                                                                  *env_.trash_root, false);
    if (!moved && moved.error().kind == daemon::activity::TrashMoveError::Kind::CrossVolume)
      moved = daemon::activity::move_entry_to_unique_trash_dir(parent_fd, parent, name,
                                                               *env_.trash_root, true);
    ::close(parent_fd);
    if (!moved)
      return fail(fmt::format("cannot remove '{}': {}", operand, moved.error().message()));
    // The kind comes from the lstat made before the move. gc_registered is false, which leaves the
    // entry to reap_rm_trash once its retention is over.
    TrashReceipt receipt{
        moved->source,         moved->dest.string(), kind_of(st), common::unix_ms_now(),
        env_.roots.session_id, moved->copied,        false};
    // The item has already moved, so a marker that cannot be written does not change the outcome.
    if (env_.roots.session_id)
      (void)write_trash_owner_marker(moved->trash_dir, *env_.roots.session_id);
    // Only a warning, because the item is in the trash by now. Without a readable receipt
    // reap_rm_trash skips the folder, so the entry does not expire that way.
    if (auto w = write_trash_receipt(moved->trash_dir, receipt); !w)
      env_.err(fmt::format("safe-rm: warning: no receipt for {}: {}\n", moved->dest.string(),
                           w.error().message()));
    env_.out(fmt::format("trashed {} -> {}\n", moved->source, moved->dest.string()));
    Json t = Json::object();
    t["source"] = moved->source;
    t["dest"] = moved->dest.string();
    // Recorded before the check for leftovers, so an item moved in part is listed as trashed while
    // the operand still fails.
    trashed.push_back(std::move(t));
    // What was written or swapped in while the copy ran is neither in the trash nor deleted: it
    // stays where it is, and the operand did not go whole.
    if (!moved->left_in_place.empty()) {
      for (const auto& kept : moved->left_in_place)
        env_.err(fmt::format("safe-rm: left in place (new or changed during the copy): {}\n",
                             kept.string()));
      return fail(fmt::format("cannot remove '{}' whole: {} {} left in place", operand,
                              moved->left_in_place.size(),
                              moved->left_in_place.size() == 1 ? "entry was" : "entries were"));
    }
    // Reached only when the item went whole, so the climb does not start from a partly moved one.
    if (flags_.parents) remove_empty_parents(parent);
    return true;
  }

  // -p: the folder the item lay in goes too once it is empty, while it lies strictly inside a
  // root; trashing it repeats this one level up.
  void remove_empty_parents(const fs::path& dir) {
    // -p alone has no effect: remove_target would refuse to take a folder without -r or -d.
    if (!flags_.dir && !flags_.recursive) return;
    if (!dir.has_relative_path() || !dir_is_empty(dir)) return;
    bool inside = false;
    // Both tests together mean strictly below. With root /w and the item /w/a/b/f, the climb may
    // take /w/a/b and then /w/a, and stops at /w.
    for (const auto& root : roots_.all)
      if (is_within(dir, root) && !is_within(root, dir)) inside = true;
    // Stopping here keeps the end of the climb silent; remove_target would print a refusal and add
    // it to the audit list. The result of the call below is dropped, so a parent that cannot go
    // does not fail the operand.
    if (!inside || protected_reason(dir, env_.roots.home)) return;
    (void)remove_target(dir.string(), dir.parent_path(), dir.filename().string(), false);
  }

  bool missing(const std::string& operand) {
    if (flags_.force) return true;
    return fail(fmt::format("cannot remove '{}': No such file or directory", operand));
  }
  bool fail(const std::string& text) {
    env_.err("safe-rm: " + text + "\n");
    return false;
  }
  // Unlike fail(), this also records the operand and the reason for the audit line. Use it for
  // targets turned down by a rule, and fail() for errors.
  bool refuse(const std::string& operand, const std::string& why) {
    env_.err(fmt::format("safe-rm: refused '{}': {}\n", operand, why));
    Json r = Json::object();
    r["path"] = operand;
    r["reason"] = why;
    refused.push_back(std::move(r));
    return false;
  }

  // References, not copies: the flags, environment and roots have to outlive the Remover.
  const Flags& flags_;
  const SafeRmEnvironment& env_;
  const AllowedRoots& roots_;
};

// Builds the fields shared by the removal and grant records. session_id is present even without a
// session, as null, so readers find the same keys. The arguments go through redaction before the
// object is returned, so callers add their own fields after that step.
Json audit_head(std::string_view tool, const SafeRmEnvironment& env,
                const std::vector<std::string>& args) {
  Json o = Json::object();
  o["ts_ms"] = common::unix_ms_now();
  o["tool"] = std::string(tool);
  o["pid"] = static_cast<std::uint64_t>(::getpid());
  o["cwd"] = common::utf8::lossy(env.roots.cwd.string());
  if (env.roots.session_id)
    o["session_id"] = *env.roots.session_id;
  else
    o["session_id"] = nullptr;
  o["args"] = args;
  secret_redaction::logging::redact_json_strings(o, {"args"});
  return o;
}

// Indexes args without checking, so the caller must have matched the exact four-argument form.
// Returns 0 when the grant is recorded, 3 when the user declines and 1 for the other outcomes.
int run_grant(const std::vector<std::string>& args, const SafeRmEnvironment& env,
              const AllowedRoots& roots) {
  const std::string& target = args[1];
  const std::string& reason = args[3];
  // Each return below goes through here, so declined and failed requests are audited as well.
  // Without a state folder append_rm_audit writes nothing.
  auto finish = [&](int code, std::string_view outcome) {
    Json o = audit_head("safe-rm", env, args);
    o["grant"] = std::string(outcome);
    o["exit_code"] = code;
    append_rm_audit(env.roots.state_dir, strict_json::to_text(o));
    return code;
  };
  if (!env.roots.state_dir) {
    env.err("safe-rm: cannot resolve dorv state dir\n");
    return finish(1, "failed");
  }
  fs::path target_path = fs::path(target).is_absolute() ? fs::path(target) : env.roots.cwd / target;
  // Checked before the window opens, so the user is not asked about a request that would be
  // rejected anyway. It is given the session roots, not the full list with temp, extra roots and
  // earlier grants.
  auto grant = rm_grants::prepare_sibling_grant(target_path, reason,
                                                env.roots.session_id.value_or(""), roots.session);
  if (!grant) {
    env.err("safe-rm: " + grant.error().message() + "\n");
    return finish(1, "invalid");
  }
  // The grant widens where deletion may reach, so only the person at the desktop can give it:
  // the same approval window as a settings roots change, never the caller's word alone.
  settings_change::ApprovalView view;
  view.settings_file = rm_grants::grant_file_path(*env.roots.state_dir, grant->session_id);
  view.reason = grant->reason;
  view.started = std::chrono::steady_clock::now();
  view.roots_change = true;
  Json after = Json::object();
  after["root"] = grant->root.string();
  after["reason"] = grant->reason;
  after["session_id"] = grant->session_id;
  // The root has to be escaped into a single segment, since its own slashes would otherwise read
  // as separators. The empty old value marks an addition.
  view.changes.push_back(
      {"/rm_grants/" + settings_change::escape_pointer_segment(grant->root.string()), std::nullopt,
       settings_change::Document(after)});
  // Without an approval callback the answer is "unavailable", which ends below without a grant.
  auto decision = env.approve ? env.approve(view) : settings_change::Decision::unavailable;
  if (decision == settings_change::Decision::declined) {
    env.out("cancelled; no grant recorded\n");
    return finish(3, "declined");
  }
  if (decision != settings_change::Decision::approved) {
    env.err(
        "safe-rm: Deletion-root grants need a native desktop window. No approval was obtained; "
        "nothing recorded. Open a desktop session and retry.\n");
    return finish(1, "no desktop");
  }
  // Measured on the steady clock from view.started, so setting the system time neither extends nor
  // shortens the window. An approval exactly at the limit still counts.
  if (std::chrono::steady_clock::now() - view.started > settings_change::kApprovalWindow) {
    env.err("safe-rm: the approval came after its deadline; nothing recorded\n");
    return finish(1, "stale");
  }
  auto written = rm_grants::write_sibling_grant(*grant, *env.roots.state_dir);
  if (!written) {
    env.err("safe-rm: " + written.error().message() + "\n");
    return finish(1, "failed");
  }
  env.out(rm_grants::grant_json(*grant) + "\n");
  return finish(0, "recorded");
}

}  // namespace

SafeRmEnvironment environment_from_process() {
  SafeRmEnvironment env;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // An empty path stands for a cwd that could not be read; run_safe_remover stops on it.
  env.roots = root_inputs_from_environment(ec ? fs::path() : cwd);
  if (auto t = state_paths::trash_dir()) env.trash_root = *t;
  // The daemon's creation ledger answers "not available" until the daemon client lands; an
  // empty answer never widens the roots.
  env.created = [](const fs::path&) -> common::Result<std::vector<std::string>> {
    return common::fail(
        std::string("the dorv daemon's creation ledger is not available in this build"));
  };
  env.approve = [](const settings_change::ApprovalView& view) {
    return settings_change::gui::ask_approval_in_window(view);
  };
  // Writes by length, since a string_view need not end in a null character, and flushes so that
  // messages appear as each step finishes.
  env.out = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
  env.err = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  };
  return env;
}

int run_safe_rm(const std::vector<std::string>& args) {
  return run_safe_remover(args, environment_from_process());
}

// Returns 0 when the operands succeeded, 1 when at least one failed and 2 for a usage error; a
// grant request returns the code of run_grant. Help, usage errors and an unreadable cwd end before
// an audit line is written.
int run_safe_remover(const std::vector<std::string>& args, const SafeRmEnvironment& env) {
  // Relative operands and the checkout lookup are based on the cwd, so this comes before the roots
  // are resolved.
  if (env.roots.cwd.empty()) {
    env.err("safe-rm: cannot resolve cwd\n");
    return 1;
  }
  AllowedRoots roots = resolve_allowed_roots(env.roots);
  // Only this exact order and count starts a grant. Any other use of --grant-root reaches parse,
  // which rejects it as an unrecognized option with code 2.
  if (args.size() == 4 && args[0] == "--grant-root" && args[2] == "--reason")
    return run_grant(args, env, roots);
  Parsed p = parse(args);
  if (p.usage_error) {
    env.err(*p.usage_error + "\n" + kUsage);
    return 2;
  }
  if (p.help) {
    env.out(kUsage);
    return 0;
  }
  if (p.operands.empty()) {
    // With -f an empty operand list is a success, which suits scripts whose file list may be
    // empty.
    if (p.flags.force) return 0;
    env.err(std::string("safe-rm: missing operand\n") + kUsage);
    return 2;
  }
  for (const auto& w : roots.warnings) env.err("safe-rm: warning: " + w + "\n");
  Remover remover(p.flags, env, roots);
  bool ok = true;
  // remove() stands left of && so that it runs for each operand; the other way round, the first
  // failure would skip the rest.
  for (const auto& operand : p.operands) ok = remover.remove(operand) && ok;
  int code = ok ? 0 : 1;
  Json o = audit_head("safe-rm", env, args);
  o["roots"] = Json::array();
  for (const auto& r : roots.all) o["roots"].push_back(r.string());
  o["trashed"] = remover.trashed;
  o["refused"] = remover.refused;
  o["exit_code"] = code;
  append_rm_audit(env.roots.state_dir, strict_json::to_text(o));
  return code;
}

common::Result<void> write_trash_owner_marker(const fs::path& trash_folder,
                                              std::string_view session_id) {
  Json o = Json::object();
  o["version"] = 1;
  o["session_id"] = std::string(session_id);
  o["pid"] = static_cast<std::uint64_t>(::getpid());
  o["created_unix_ms"] = common::unix_ms_now();
  std::string text = strict_json::to_text(o) + "\n";
  // O_EXCL: an item trashed under this very name is never overwritten by its own marker.
  fs::path path = trash_folder / kOwnerMarkerFileName;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return common::fail(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  // A short write counts as a failure too, though the incomplete file stays in the folder.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) return common::fail(fmt::format("cannot write {}", path.string()));
  return {};
}

// The keys written here are the ones read_trash_receipt looks for, and "tool" is how it knows the
// entry as its own. Renaming one means changing both functions.
common::Result<void> write_trash_receipt(const fs::path& trash_folder, const TrashReceipt& r) {
  Json o = Json::object();
  o["version"] = 1;
  o["tool"] = "safe-rm";
  o["source"] = common::utf8::lossy(r.source);
  o["dest"] = common::utf8::lossy(r.dest);
  o["kind"] = r.kind;
  o["trashed_unix_ms"] = r.trashed_unix_ms;
  if (r.session_id)
    o["session_id"] = *r.session_id;
  else
    o["session_id"] = nullptr;
  o["copied"] = r.copied;
  o["gc_registered"] = r.gc_registered;
  std::string text = strict_json::to_text(o, strict_json::Style::pretty) + "\n";
  fs::path path = trash_folder / kReceiptFileName;
  // O_EXCL makes this fail when the trashed item itself bears the receipt's name, so the item is
  // not overwritten. The caller then warns that there is no receipt.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail(std::string(std::strerror(errno)));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) return common::fail(std::string("short write"));
  return {};
}

// Returns nothing for a receipt that is absent, unreadable or incomplete, and reap_rm_trash then
// leaves the folder alone.
std::optional<TrashReceipt> read_trash_receipt(const fs::path& trash_folder) {
  fs::path path = trash_folder / kReceiptFileName;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One read of at most 65536 bytes. A longer receipt would be cut off, fail to parse and count as
  // no receipt.
  std::string text(65536, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails the
  // next test.
  auto j = Json::parse(text, nullptr, false);
  if (!j.is_object() || j.value("tool", "") != "safe-rm") return std::nullopt;
  TrashReceipt r;
  // The fields read with at() are required: a missing or wrongly typed one throws and voids the
  // receipt. The two flags may be absent, and a missing gc_registered reads as false, which leaves
  // the entry to the reaper.
  try {
    r.source = j.at("source").get<std::string>();
    r.dest = j.at("dest").get<std::string>();
    r.kind = j.at("kind").get<std::string>();
    r.trashed_unix_ms = j.at("trashed_unix_ms").get<std::uint64_t>();
    if (j.contains("session_id") && j["session_id"].is_string())
      r.session_id = j["session_id"].get<std::string>();
    r.copied = j.value("copied", false);
    r.gc_registered = j.value("gc_registered", false);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return r;
}

// Best effort: without a state folder, a usable logs folder or an open file the line is dropped
// silently, so a logging problem does not change the exit code.
void append_rm_audit(const std::optional<fs::path>& state_dir, std::string line) {
  if (!state_dir) return;
  fs::path dir = *state_dir / "logs";
  if (!state_paths::ensure_private_dir(dir)) return;
  line += "\n";
  int fd =
      ::open((dir / kRmAuditFileName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write: concurrent removers append whole lines.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace dorv::rm_tool
