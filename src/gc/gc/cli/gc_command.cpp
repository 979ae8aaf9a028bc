/*
 * Turns one parsed `dorv gc` command into work, printed lines and an exit code. run_gc_command
 * checks the arguments first; commands that can do without the daemon return from there, and the
 * others leave a closure in `gated` that runs once `--no-daemon` is ruled out and the state folder
 * is known. Registry kinds become requests sent through GcEnv, while the local kinds are cleaned
 * in this process. Output, questions, progress and the transport are hooks of GcEnv, which
 * env_from_process ties to the real process. In general 2 means a refused command and 1 means
 * failed work.
 */
#include "gc/gc/cli/gc_command.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include "cli/args/args.hpp"
#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "core/path_norm.hpp"
#include "core/state_paths.hpp"
#include "entry/main/checkout.hpp"
#include "gc/branches/branches.hpp"
#include "gc/daemon/gc_service/age_duration.hpp"
#include "gc/daemon/gc_service/keep_file.hpp"
#include "gc/gc/cli/dir_size.hpp"
#include "gc/gc/cli/target_sizes.hpp"
#include "gc/gc/cli/uv_cache.hpp"
#include "gc/gc/cli/uv_repair.hpp"
#include "gc/session_tmp_continuation/scratch_root.hpp"
#include "guards/worktrees/porcelain.hpp"
#include "settings/settings/accessors.hpp"
#include "strict_json/writer.hpp"

namespace dorv::gc::cli {

namespace fs = std::filesystem;
using H = KindDescriptor::Handler;
using registry::GcReply;
namespace op = registry::op;
namespace reply = registry::reply;

namespace {

// The order counts: run_all_kinds works through the table from top to bottom, and the help and
// error texts list it the same way. The third value is the age a prune uses when none is given; a
// purge ignores it. Pointers to these entries are handed out by find_kind and kept in closures,
// which is sound because the table lives as long as the process.
constexpr KindDescriptor kKinds[] = {
    {"worktree", "agent worktrees tracked in the daemon registry", "48h", H::Registry},
    {"sibling-clone", "repo sibling clones tracked in the daemon registry", "48h", H::Registry},
    {"extern-repo", "repo-local .extern-repos checkouts", std::nullopt, H::Registry},
    {"trash", "quarantined paths under ~/.dorv/trash/", std::nullopt, H::Registry},
    {"worktree-registrations", "dead git worktree registrations in repos dorv has visited",
     std::nullopt, H::WorktreeRegistrations},
    {"tmp", "~/.dorv/tmp session scratch, capped by tmp.max_bytes (idle sessions only)",
     std::nullopt, H::Tmp},
    {"uv-cache", "bundled Python tool uv environments under ~/.dorv/cache/uv/", std::nullopt,
     H::UvCache},
};

// Hands text and newline to the sink in one call. The sink has to be set, as calling an empty
// std::function throws; `out` and `err` are used unchecked, unlike the `progress`, `confirm`,
// `send` and `tmp_cap` hooks.
void line(const std::function<void(std::string_view)>& sink, std::string_view text) {
  sink(std::string(text) + "\n");
}

// The status line of one slow step, cleared when the step ends (before anything it reports).
class Progress {
 public:
  Progress(const GcEnv& env, std::string_view text) : env_(env) {
    if (env_.progress) env_.progress(text);
  }
  ~Progress() {
    // Empty text is the signal to clear: the hook from env_from_process then writes just the erase
    // sequence.
    if (env_.progress) env_.progress({});
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  // Held by reference, so the GcEnv has to outlive the step.
  const GcEnv& env_;
};

int unknown_kind(const GcEnv& env, std::string_view kind) {
  line(env.err,
       fmt::format("error: unknown gc kind `{}`; managed kinds: {}, or `all` for every kind", kind,
                   managed_kind_names()));
  return 2;
}

int kind_required(const GcEnv& env, std::string_view op) {
  // A purge without `--dry-run` is refused unless `--yes` is there, so the example command
  // includes it.
  std::string yes = op == "purge" ? " --yes" : "";
  line(env.err,
       fmt::format("error: {0} requires a KIND; e.g. `dorv gc {0} worktree{1}` or `dorv gc "
                   "{0} all{1}` (kinds: {2}, all)",
                   op, yes, managed_kind_names()));
  return 2;
}

// The local kinds whose work is not part of this build say so rather than pretend.
int local_kind_unavailable(const GcEnv& env, std::string_view kind) {
  line(env.err,
       fmt::format("error: {}: this kind's clean-up is not available in this build", kind));
  return 1;
}

// The kind of a prune or purge (none for `all`), or the exit code of its refusal.
std::variant<const KindDescriptor*, int> checked_kind(const GcEnv& env, std::string_view word,
                                                      const std::optional<std::string>& kind,
                                                      bool older_than) {
  if (!kind) return kind_required(env, word);
  // Null stands for `all`. Callers therefore test for the int first and then read a null pointer
  // as every kind, not as a failed lookup.
  if (*kind == "all") return static_cast<const KindDescriptor*>(nullptr);
  const auto* k = find_kind(*kind);
  if (!k) return unknown_kind(env, *kind);
  // The local cleaners take no age, so naming one of them with an age is refused. With `all` the
  // age is accepted and reaches the registry kinds only.
  if (older_than && k->handler != H::Registry) {
    line(env.err, fmt::format("error: --older-than is not supported for kind {}", *kind));
    return 2;
  }
  return k;
}

// These are the registry kinds without a default age, so a prune without `--older-than` puts no
// age limit on them. A further kind of that sort would be emptied without a question unless it is
// named here.
bool whole_kind(const KindDescriptor& k) {
  return k.name == "trash" || k.name == "extern-repo";
}

// A prune that empties a whole kind is confirmed: `--yes`, or a yes on the terminal.
bool confirmed(const GcEnv& env, bool yes, std::string_view what, std::string_view hint) {
  if (yes) return true;
  // No answer is not the same as a no: an empty optional means nobody could be asked and leads to
  // the `--yes` hint, while false means the user declined.
  auto answer = env.confirm ? env.confirm(what) : std::nullopt;
  if (answer && *answer) return true;
  if (!answer)
    line(env.err, fmt::format("error: --yes required (destructive): `{}`", hint));
  else
    line(env.err, "aborted; nothing was removed");
  return false;
}

// `error` is written only when nothing is returned.
std::optional<std::string> repo_root_of(const fs::path& dir, std::string& error) {
  // The common folder is the same for the main checkout and its linked worktrees, so a call from
  // either gives one root.
  auto out = main::run_git(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!out) {
    error = out.error().message();
    return std::nullopt;
  }
  // Git ends its output with a newline; left in place, the last part would not equal ".git" and
  // the test below would miss.
  fs::path common(common::ascii::trim(*out));
  // The common folder of a checkout is its `.git`; its parent is the repository root.
  if (common.filename() == ".git") return common.parent_path().string();
  // A bare repository has no `.git` level: /srv/app.git is its own root.
  return common.string();
}

// Best effort before a prune or purge, so that worktrees it registers are known to the request
// that follows. Outside a repository, or when the request fails, it stays silent and the clean-up
// goes on; the reconcile command reports the same failures.
void reconcile_current_repo(const GcEnv& env, const fs::path& state) {
  std::string error;
  if (auto root = repo_root_of(env.cwd(), error))
    (void)request_gc_op(env, state, op::Reconcile{*root});
}

// Prune and purge send the same Purge operation and differ only in the age the caller passes;
// `word` just fills the messages. Without a duration the request carries no age limit.
int run_registry_kind_op(const GcEnv& env, const fs::path& state, const KindDescriptor& k,
                         std::string_view word, std::optional<std::string> duration, bool dry_run) {
  if (duration) {
    // Parsed here only to refuse a malformed age with code 2 before anything is sent. The request
    // carries the original text, not the parsed value.
    if (auto d = daemon::gc_service::parse_age_duration(*duration); !d) {
      line(env.err,
           fmt::format("error: invalid {} duration for {}: {}", word, k.name, d.error().message()));
      return 2;
    }
  }
  auto r = request_gc_op(env, state, op::Purge{duration, std::string(k.name), dry_run});
  if (r) {
    // An error reply is folded into a failed result, so one branch below reports both transport
    // failures and refusals by the daemon.
    if (auto* e = std::get_if<reply::Error>(&*r)) r = common::fail(e->message);
  }
  if (!r) {
    line(env.err, fmt::format("error: {} failed for {}: {}", word, k.name, r.error().message()));
    return 1;
  }
  // The deletes were only started, so the counts are of dispatched work and success here does not
  // mean the paths are gone.
  if (auto* s = std::get_if<reply::PurgeStarted>(&*r)) {
    line(env.out, fmt::format("{}: {} dispatched {} delete{} in background, skipped {}.", k.name,
                              word, s->dispatched, s->dispatched == 1 ? "" : "s", s->skipped));
    line(env.out,
         fmt::format("{0}: deletes happen asynchronously; re-run `dorv gc list --kind {0}` "
                     "to watch the registry shrink.",
                     k.name));
    return 0;
  }
  if (auto* p = std::get_if<reply::PurgeOk>(&*r)) {
    if (dry_run)
      line(env.out, fmt::format("{}: --dry-run would {} {}, skip {}.", k.name, word, p->removed,
                                p->skipped));
    else
      line(env.out,
           fmt::format("{}: {} removed {}, skipped {}.", k.name, word, p->removed, p->skipped));
    return 0;
  }
  // Any other reply type counts as a failure, because nothing shows that the purge took place.
  line(env.err, fmt::format("error: {} failed for {}: unexpected gc reply: {}", word, k.name,
                            registry::debug_render(*r)));
  return 1;
}

int prune_worktree_registrations(const GcEnv& env, const fs::path& state, bool dry_run) {
  auto roots = list_visited_repo_roots(env, state);
  if (!roots) {
    line(env.err, fmt::format("error: worktree-registrations: cannot list visited repos: {}",
                              roots.error().message()));
    return 1;
  }
  // The lambda ends the Progress before the summary prints; otherwise the status text would still
  // be on the terminal line.
  auto results = [&] {
    Progress p(env, fmt::format("checking worktree registrations of {} repo(s)", roots->size()));
    return sweep_worktree_registrations(*roots, dry_run);
  }();
  line(env.out, summarize_worktree_registrations(results, dry_run));
  int code = 0;
  for (const auto& r : results) {
    if (!r.message) continue;
    line(env.err, fmt::format("worktree-registrations: {}: {}", r.repo_root, *r.message));
    // Dead registrations that could not be dealt with make the command fail. A message for a repo
    // with none, such as a folder git rejects, is printed but leaves the code at 0.
    if (r.dead > 0) code = 1;
  }
  return code;
}

// Removes stale environments first and then repairs wheel entries. A failure of the first step
// returns before the repair; the repair only reports counts and does not change the exit code.
int prune_uv_cache(const GcEnv& env, bool dry_run) {
  auto out = purge_stale_uv_envs(uv_cache_dir(env.home), fs::file_time_type::clock::now(), dry_run);
  if (!out) {
    line(env.err, "error: uv-cache prune failed: " + out.error().message());
    return 1;
  }
  auto s = out->removed == 1 ? "" : "s";
  line(env.out, dry_run ? fmt::format("uv-cache: --dry-run would remove {} stale env{}, skip {} "
                                      "locked.",
                                      out->removed, s, out->locked_skipped)
                        : fmt::format("uv-cache: pruned {} stale env{}, {} locked-skipped.",
                                      out->removed, s, out->locked_skipped));
  auto repair = repair_uv_wheel_entries(uv_cache_dir(env.home), dry_run);
  line(env.out,
       dry_run ? fmt::format("uv-cache: --dry-run would invalidate {} corrupt wheel entries.",
                             repair.invalidated)
               : fmt::format("uv-cache: {} corrupt wheel entries, {} invalidated, {} skipped.",
                             repair.corrupt, repair.invalidated, repair.skipped));
  return 0;
}

int purge_uv_cache(const GcEnv& env, bool dry_run, bool yes) {
  // Comes before the `--yes` test, since a dry run removes nothing and needs no consent.
  if (dry_run) {
    line(env.out, "uv-cache: --dry-run would purge all of ~/.dorv/cache/uv/.");
    return 0;
  }
  if (!yes) {
    line(env.err, "error: --yes required (destructive): `dorv gc purge uv-cache --yes`");
    return 2;
  }
  if (auto r = purge_uv_cache_all(uv_cache_dir(env.home)); !r) {
    line(env.err, "error: uv-cache purge failed: " + r.error().message());
    return 1;
  }
  line(env.out, "uv-cache: purged.");
  return 0;
}

int print_uv_cache_listing(const GcEnv& env, bool json) {
  auto stats = uv_cache_stats_at(uv_cache_dir(env.home));
  if (!stats) {
    line(env.err, "error: uv-cache list failed: " + stats.error().message());
    return 1;
  }
  std::optional<std::int64_t> oldest;
  if (stats->oldest_env_write_time) {
    // The epoch of the file clock is not fixed by the standard, so the time is converted to the
    // system clock before its seconds are taken as Unix time.
    auto sys = std::chrono::file_clock::to_sys(*stats->oldest_env_write_time);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
    // A time before 1970 leaves `oldest` empty, and the text listing then has no age line.
    if (secs >= 0) oldest = secs;
  }
  if (json) {
    strict_json::Writer w;
    w.begin_object();
    w.field("kind", "uv-cache");
    w.field("root", stats->root.string());
    w.field("exists", stats->exists);
    w.field("env_count", stats->env_count);
    w.field("total_bytes", stats->total_bytes);
    w.field("oldest_mtime_unix", oldest);
    w.end_object();
    line(env.out, w.str());
    return 0;
  }
  line(env.out, "uv-cache root: " + stats->root.string());
  if (!stats->exists) {
    line(env.out, "(cache directory does not exist; no envs materialized yet)");
    return 0;
  }
  line(env.out, fmt::format("envs:        {}", stats->env_count));
  line(env.out,
       fmt::format("total bytes: {} ({})", stats->total_bytes, format_size(stats->total_bytes)));
  if (oldest) {
    // Compared before subtracting, as the result is unsigned: now 1000 and oldest 400 give 600,
    // while an oldest of 1200, from a clock set back, gives 0 and not a huge age.
    auto age = env.now_unix > *oldest ? static_cast<std::uint64_t>(env.now_unix - *oldest) : 0;
    line(env.out, fmt::format("oldest env:  {} old", worktrees::format_age_compact(age)));
  }
  return 0;
}

// The scratch size cap in this process; 1 when a removal failed or liveness could not be told.
int run_tmp_cap(const GcEnv& env, bool dry_run) {
  // The hook is optional and env_from_process leaves it unset, so whoever builds the environment
  // has to add it for the `tmp` kind to work.
  if (!env.tmp_cap) return local_kind_unavailable(env, "tmp");
  auto r = [&] {
    Progress p(env, "sizing ~/.dorv/tmp");
    return env.tmp_cap(dry_run);
  }();
  line(env.out, format_tmp_cap_summary(r.outcome));
  if (r.failure_summary) line(env.err, "tmp: " + *r.failure_summary);
  return r.outcome.failed > 0 || r.outcome.liveness_unavailable ? 1 : 0;
}

// `purge` and `yes` matter to the uv cache alone: a purge of `tmp` applies the same size cap as a
// prune, and registrations are swept the same way for both.
int run_local_kind(const GcEnv& env, const fs::path& state, const KindDescriptor& k, bool purge,
                   bool dry_run, bool yes) {
  if (k.handler == H::Tmp) return run_tmp_cap(env, dry_run);
  if (k.handler == H::WorktreeRegistrations)
    return prune_worktree_registrations(env, state, dry_run);
  if (k.handler == H::UvCache)
    return purge ? purge_uv_cache(env, dry_run, yes) : prune_uv_cache(env, dry_run);
  return local_kind_unavailable(env, k.name);
}

// Goes on after a failing kind so that one problem does not hold up the others. Whatever non-zero
// code a kind returns, even 2, ends up as 1.
int run_all_kinds(const GcEnv& env, const fs::path& state, bool purge, bool dry_run, bool yes,
                  const std::optional<std::string>& older_than) {
  reconcile_current_repo(env, state);
  int code = 0;
  for (const auto& k : kKinds) {
    int r = 0;
    if (k.handler == H::Registry) {
      std::optional<std::string> age = older_than;
      // The age given by the user wins, then the table's default, and that only for a prune. So a
      // plain `prune all` uses 48h for worktrees and no limit for trash, `purge all` has no limit
      // for either, and `--older-than 12h` applies to every registry kind.
      if (!age && !purge && k.default_age) age = std::string(*k.default_age);
      r = run_registry_kind_op(env, state, k, purge ? "purge" : "prune", age, dry_run);
    } else {
      r = run_local_kind(env, state, k, purge, dry_run, yes);
    }
    if (r != 0) code = 1;
  }
  return code;
}

// The most directory entries one size walk may examine. It is passed by value, so each measured
// folder starts with the full amount.
constexpr std::uint64_t kSizeBudget = 500000;

// One size notice: the folder against its warning setting (0 turns it off).
void size_notice(const GcEnv& env, const fs::path& dir, std::uint64_t cap, std::string_view key,
                 std::string_view over_tail) {
  if (cap == 0) return;
  auto [status, bytes] = [&] {
    Progress p(env, "sizing " + dir.string());
    return measure_dir_bytes(dir, cap, kSizeBudget);
  }();
  // The walk stopped as soon as it passed the cap, hence "at least". A Complete walk is within the
  // cap and prints nothing.
  if (status == DirMeasureStatus::OverCap)
    line(env.err, fmt::format("warning: {} holds at least {} bytes, over {} ({}){}", dir.string(),
                              bytes, key, cap, over_tail));
  else if (status == DirMeasureStatus::BudgetExhausted)
    line(env.err,
         fmt::format("warning: {} is too large to size within budget; it may exceed {} ({})",
                     dir.string(), key, cap));
}

// Extra warnings after a listing. They go to `err`, which keeps JSON on `out` parseable, and
// nothing that fails here changes the exit code of the list. The folder checks need a home
// directory; the registration check needs the daemon.
void print_after_list_notices(const GcEnv& env, const fs::path& state) {
  if (env.home) {
    size_notice(env, *env.home / ".dorv" / "worktrees",
                settings::worktrees_warn_bytes_at(*env.home), "worktrees.warn_bytes",
                "; pinned worktrees are never deleted for size — review `dorv gc list`");
    size_notice(env, *env.home / ".dorv" / "tmp", settings::tmp_warn_bytes_at(*env.home),
                "tmp.warn_bytes",
                "; the tmp.max_bytes size cap only evicts idle units, so live sessions are keeping "
                "it above the cap — remove what you no longer need");
  }
  if (env.home)
    for (const auto& hint : session_tmp_continuation::foreign_owned_hint_lines(
             session_tmp_continuation::load_foreign_owned_report(*env.home / ".dorv" / "state")))
      line(env.err, hint);
  if (env.home) {
    auto cache = *env.home / ".dorv" / "cache";
    auto cap = settings::cache_warn_bytes_at(*env.home);
    // The walk and the warning get the same cap, and uv_cache_warning decides from the status
    // whether there is anything to say.
    auto measured = [&] {
      Progress p(env, "sizing " + cache.string());
      return measure_dir_bytes(cache, cap, kSizeBudget);
    }();
    if (auto w = uv_cache_warning(cache, cap, measured)) line(env.err, *w);
  }
  auto roots = list_visited_repo_roots(env, state);
  // The rows are already printed by now, so a daemon that cannot answer just ends the notices.
  if (!roots) return;
  std::uint64_t dead = 0;
  {
    Progress p(env, fmt::format("checking worktree registrations of {} repo(s)", roots->size()));
    // `true` makes this a dry run: dead registrations are counted and `git worktree prune` is not
    // called.
    for (const auto& r : sweep_worktree_registrations(*roots, true)) dead += r.dead;
  }
  if (dead > 0)
    line(env.err, fmt::format("worktree-registrations: {} dead registration(s); run `dorv gc prune "
                              "worktree-registrations` to drop them",
                              dead));
}

std::string kinds_help() {
  std::string out = "\nKINDS:\n";
  for (const auto& k : kKinds) out += fmt::format("  {:<14} {}\n", k.name, k.description);
  // `all` is not in the table and find_kind does not know it, so it is added by hand.
  out += fmt::format("  {:<14} {}\n", "all",
                     "pseudo-kind: every managed kind above (e.g. `dorv gc purge all --yes`)");
  return out;
}

}  // namespace

// Exact, case-sensitive match. Null means an unknown name, and `all` is one too, so callers deal
// with that word beforehand.
const KindDescriptor* find_kind(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return &k;
  return nullptr;
}

std::string managed_kind_names() {
  std::string out;
  for (const auto& k : kKinds) out += (out.empty() ? "" : ", ") + std::string(k.name);
  return out;
}

common::Result<GcReply> request_gc_op(const GcEnv& env, const fs::path& state, registry::GcOp op) {
  // Without a transport this is an ordinary failure the callers can print; calling the empty
  // function would throw.
  if (!env.send) return common::fail("the dorv daemon cannot be reached");
  return env.send(state, op);
}

common::Result<std::vector<registry::ListRow>> request_gc_list(const GcEnv& env,
                                                               const fs::path& state,
                                                               std::optional<std::string> kind) {
  auto r = DORV_TRY(request_gc_op(env, state, op::List{std::move(kind)}));
  // The rows are moved out, as the reply is dropped on return. An error reply and a reply of the
  // wrong type both become failures, so callers see either rows or a message.
  if (auto* ok = std::get_if<reply::ListOk>(&r)) return std::move(ok->rows);
  if (auto* e = std::get_if<reply::Error>(&r)) return common::fail(e->message);
  return common::fail("unexpected gc reply: " + registry::debug_render(r));
}

// Keeps just the root path of each visit row. The roots may be gone or belong to one repository;
// sweep_worktree_registrations sorts that out.
common::Result<std::vector<std::string>> list_visited_repo_roots(const GcEnv& env,
                                                                 const fs::path& state) {
  auto r = DORV_TRY(request_gc_op(env, state, op::ListRepoVisits{}));
  if (auto* ok = std::get_if<reply::RepoVisitsOk>(&r)) {
    std::vector<std::string> out;
    for (const auto& v : ok->rows) out.push_back(v.repo_root);
    return out;
  }
  if (auto* e = std::get_if<reply::Error>(&r)) return common::fail(e->message);
  return common::fail("unexpected gc reply: " + registry::debug_render(r));
}

// Units are powers of 1024: 1023 stays "1023 B" and 1536 becomes "1.50 KB". The unit is chosen
// before rounding, so 1048575 prints as "1024.00 KB".
std::string format_size(std::uint64_t b) {
  if (b < 1024) return fmt::format("{} B", b);
  if (b < 1024ull * 1024) return fmt::format("{:.2f} KB", static_cast<double>(b) / 1024.0);
  if (b < 1024ull * 1024 * 1024)
    return fmt::format("{:.2f} MB", static_cast<double>(b) / 1048576.0);
  return fmt::format("{:.2f} GB", static_cast<double>(b) / 1073741824.0);
}

std::string format_listing(const std::vector<registry::ListRow>& rows, bool color,
                           std::int64_t now) {
  if (rows.empty()) return "(no tracked entries)\n";
  // The widths start at the lengths of the headings KIND, AGENT and STATE and grow with the
  // longest value, which takes one pass over the rows before the printing pass.
  std::size_t kw = 4, aw = 5, sw = 5;
  for (const auto& r : rows) {
    kw = std::max(kw, r.kind.size());
    // A row without an agent prints "-", one character wide.
    aw = std::max(aw, r.agent_id ? r.agent_id->size() : 1);
    sw = std::max(sw, r.state.size());
  }
  std::string out = fmt::format("{:<{}}  {:>6}  {:<{}}  {:<20}  {:<{}}  PATH\n", "KIND", kw, "AGE",
                                "AGENT", aw, "BRANCH", "STATE", sw);
  for (const auto& r : rows) {
    // A creation time ahead of `now` counts as age 0; the unsigned difference would otherwise be
    // enormous.
    std::uint64_t age = now > r.created_unix ? static_cast<std::uint64_t>(now - r.created_unix) : 0;
    std::string start, end;
    // The escape codes stand outside the padded fields, since fmt would count their bytes as width
    // and shift the columns.
    if (color && (r.state == "dangling" || r.state == "pinned")) {
      start = r.state == "dangling" ? "\x1b[31m" : "\x1b[33m";
      end = "\x1b[0m";
    }
    out += fmt::format("{}{:<{}}  {:>6}  {:<{}}  {:<20}  {:<{}}  {}{}{}\n", start, r.kind, kw,
                       worktrees::format_age_compact(age), r.agent_id.value_or("-"), aw,
                       r.branch.value_or("-"), r.state, sw, r.path,
                       r.reason ? "  \u2014 " + *r.reason : "", end);
  }
  return out;
}

std::optional<fs::path> gc_keep_file_path(const std::optional<fs::path>& home) {
  if (!home) return std::nullopt;
  // Beside the worktrees folder, not inside it: home /h gives /h/.dorv/gc-keep.json.
  return (*home / ".dorv" / "worktrees").parent_path() / "gc-keep.json";
}

int run_gc_keep(const GcEnv& env, const std::optional<fs::path>& path, bool remove, bool list) {
  auto keep = gc_keep_file_path(env.home);
  if (!keep) {
    line(env.err, "dorv gc keep: cannot resolve the home directory");
    return 1;
  }
  if (list) {
    auto pins = daemon::gc_service::load_gc_keep(*keep);
    // No pins at all is an empty list and prints nothing; this branch is for a file that could not
    // be read, which must not look like an empty one.
    if (!pins) {
      line(env.err, fmt::format("dorv gc keep: {} is unreadable", keep->string()));
      return 1;
    }
    for (const auto& p : *pins) line(env.out, p);
    return 0;
  }
  fs::path target = path.value_or(fs::path("."));
  std::error_code ec;
  // Makes relative paths and links into one absolute form, so a worktree is pinned by the same
  // text wherever the command runs. It fails for a path that no longer exists; the path is then
  // used as typed, so such a pin can still be named for release.
  auto canon = fs::canonical(target, ec);
  fs::path shown = ec ? target : path_norm::strip_verbatim_prefix(canon);
  std::string text = shown.string();
  auto changed = daemon::gc_service::add_gc_keep_path(*keep, text, !remove);
  if (!changed) {
    line(env.err, "dorv gc keep: " + changed.error().message());
    return 1;
  }
  // Holds whether the keep file changed. Keeping a kept path or releasing an unkept one is no
  // error and also exits with 0.
  if (!*changed)
    line(env.out, "dorv gc keep: no change for " + text);
  else if (remove)
    line(env.out, "dorv gc keep: released " + text);
  else
    line(env.out, "dorv gc keep: kept " + text + "; the daemon will not reclaim it");
  return 0;
}

std::string format_trash_candidates_note(const std::map<std::string, std::int64_t>& schedule,
                                         std::int64_t now_unix) {
  if (schedule.empty()) return {};
  std::string out = "; moves to trash unless `dorv gc keep`: ";
  bool first = true;
  for (const auto& [path, when] : schedule) {
    auto name = fs::path(path).filename().string();
    // An entry past its time counts as 0 seconds left, not as a negative span.
    std::int64_t left = std::max<std::int64_t>(when - now_unix, 0);
    // Rounds up to whole days: 86400 seconds left show as 1d, 90000 as 2d and an overdue entry as
    // 0d.
    std::int64_t days = left / 86400 + (left % 86400 ? 1 : 0);
    // A path that ends in a slash has no file name, so the full path is shown instead.
    out += fmt::format("{}{} in {}d", first ? "" : ", ", name.empty() ? path : name, days);
    first = false;
  }
  return out;
}

// Sorts the linked worktrees that git has on record into live ones, which are left out, dead ones
// and unreachable ones. Each folder under `worktrees` has a `gitdir` file naming the `.git` file
// of its worktree, and the verdict depends on what is found at that place. A repository without
// linked worktrees has no such folder; `ec` is then set, the loop does not run and both lists stay
// empty.
RegistrationScan scan_worktree_registrations(const fs::path& common_git_dir) {
  RegistrationScan out;
  std::error_code ec;
  for (fs::directory_iterator it(common_git_dir / "worktrees", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e2;
    const auto& entry = it->path();
    if (!fs::exists(fs::symlink_status(entry, e2))) continue;
    // Git does not prune a locked worktree, so it is counted neither as dead nor as unreachable.
    if (fs::exists(entry / "locked", e2)) continue;
    auto name = entry.filename().string();
    std::string gitdir;
    {
      std::FILE* f = std::fopen((entry / "gitdir").c_str(), "rb");
      if (f) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) gitdir.append(buf, n);
        std::fclose(f);
      }
    }
    auto target = fs::path(std::string(common::ascii::trim(gitdir)));
    // A `gitdir` file that could not be opened or holds only blanks names no worktree, so the
    // registration is dead.
    if (target.empty()) {
      out.dead.push_back(name);
      continue;
    }
    if (fs::exists(target, e2)) continue;
    // The folder that held the worktree: /w/a/.git gives /w.
    auto holder = target.parent_path().parent_path();
    bool listed = false, has_entry = false;
    // A relative target such as a/.git has no folder above the worktree that could be checked, so
    // it is not declared dead.
    if (!target.parent_path().has_parent_path() || holder.empty()) {
      out.unreachable.push_back(name);
      continue;
    }
    std::error_code e3;
    fs::directory_iterator h(holder, e3);
    listed = !e3;
    // Tells a deleted worktree from a volume that is not mounted. If /mnt/w/a is gone but /mnt/w
    // still holds something, it is dead; if /mnt/w is missing, unreadable or an empty mount point,
    // it is only unreachable.
    has_entry = listed && h != fs::directory_iterator();
    (has_entry ? out.dead : out.unreachable).push_back(name);
  }
  // Directory order is unspecified; sorting gives the same lists on every run.
  std::sort(out.dead.begin(), out.dead.end());
  std::sort(out.unreachable.begin(), out.unreachable.end());
  return out;
}

// Scans each repository once and, outside a dry run, lets git drop the dead registrations. A
// problem with one repo goes into the message of its result and the loop continues with the next.
std::vector<RegistrationSweepResult> sweep_worktree_registrations(
    const std::vector<std::string>& repo_roots, bool dry_run) {
  std::vector<RegistrationSweepResult> results;
  std::set<std::string> seen;
  for (const auto& root : repo_roots) {
    std::error_code ec;
    // A visited repo that has since been deleted gets no result at all, not even a message.
    if (!fs::exists(root, ec)) continue;
    auto common = main::run_git(root, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (!common) {
      results.push_back({root, common.error().message()});
      continue;
    }
    std::string dir(common::ascii::trim(*common));
    // Several roots can share one common folder, for instance a checkout and its linked worktree.
    // The first is reported and the others are skipped, so nothing is counted twice.
    if (!seen.insert(dir).second) continue;
    auto scan = scan_worktree_registrations(dir);
    RegistrationSweepResult r{root, std::nullopt, scan.dead.size(), 0, 0, scan.unreachable.size()};
    // In a dry run `pruned` and `remaining` stay 0 and `dead` carries the count the summary
    // prints.
    if (scan.dead.empty() || dry_run) {
      results.push_back(r);
      continue;
    }
    // `git worktree prune` works on the whole repository and would drop the unreachable
    // registrations as well, so a single one of them holds back the prune. `dead` stays above 0,
    // which turns this message into exit code 1.
    if (!scan.unreachable.empty()) {
      r.message = "skipped: unreachable registrations present";
      results.push_back(r);
      continue;
    }
    if (auto p = main::run_git(root, {"worktree", "prune"}); !p) {
      r.message = p.error().message();
      results.push_back(r);
      continue;
    }
    // Counted by a second scan instead of being taken from git: 5 dead before and 2 after give 3
    // pruned.
    r.remaining = scan_worktree_registrations(dir).dead.size();
    // A worktree deleted in the meantime can leave more dead than before; the test keeps the
    // unsigned difference from wrapping.
    r.pruned = r.dead > r.remaining ? r.dead - r.remaining : 0;
    results.push_back(r);
  }
  return results;
}

std::string summarize_worktree_registrations(const std::vector<RegistrationSweepResult>& results,
                                             bool dry_run) {
  std::uint64_t repos = 0, dead = 0, pruned = 0, remaining = 0, unreachable = 0;
  for (const auto& r : results) {
    // Counts the repos in which dead registrations were found, in a dry run and a real one alike.
    if (r.dead > 0) ++repos;
    dead += r.dead;
    pruned += r.pruned;
    remaining += r.remaining;
    unreachable += r.unreachable;
  }
  std::string out =
      dry_run ? fmt::format(
                    "worktree-registrations: --dry-run would prune {} dead registration(s) "
                    "in {} repo(s)",
                    dead, repos)
              : fmt::format("worktree-registrations: pruned {} dead registration(s) in {} repo(s)",
                            pruned, repos);
  if (remaining > 0) out += fmt::format("; {} dead, pending git expiry", remaining);
  if (unreachable > 0)
    out += fmt::format("; {} unreachable (parent directory missing), skipped", unreachable);
  return out + ".";
}

GcEnv env_from_process(GcTransport send) {
  GcEnv env;
  env.send = std::move(send);
  // A function and not a value, so commands that need no state folder do not fail when it cannot
  // be resolved.
  env.state_dir = []() -> common::Result<fs::path> {
    auto d = state_paths::state_dir();
    if (!d) return common::fail(d.error().message());
    return *d;
  };
  env.out = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); };
  env.err = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
  env.confirm = [](std::string_view question) -> std::optional<bool> {
    // The question goes to stderr and the answer comes from stdin, so both have to be terminals.
    // In a script the empty result leads to the `--yes` error instead of a wait for input.
    if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) return std::nullopt;
    std::fprintf(stderr, "%.*s [y/N] ", static_cast<int>(question.size()), question.data());
    std::fflush(stderr);
    // stdio, not iostreams: a linked-in std::cin would set up the stream library at every start.
    char line[256];
    // End of input counts as a no.
    if (std::fgets(line, sizeof line, stdin) == nullptr) return false;
    const std::string answer(line);
    auto a = common::ascii::trim(answer);
    return a == "y" || a == "Y" || a == "yes" || a == "YES" || a == "Yes";
  };
  env.cwd = [] {
    std::error_code ec;
    auto p = fs::current_path(ec);
    // The current folder may have been deleted; "." lets the later git call report that.
    return ec ? fs::path(".") : p;
  };
  env.home = common::home_dir();
  env.color = ::isatty(STDOUT_FILENO) && !common::env::get("NO_COLOR");
  // Left unset when stderr is redirected, so Progress does nothing and no escape codes land in a
  // log file.
  if (::isatty(STDERR_FILENO))
    env.progress = [](std::string_view text) {
      // Carriage return and erase-line: the status never stays among the output lines.
      std::string s = "\r\x1b[K";
      if (!text.empty()) s += fmt::format("[dorv] gc: {}\u2026", text);
      std::fwrite(s.data(), 1, s.size(), stderr);
      std::fflush(stderr);
    };
  auto t = std::time(nullptr);
  // std::time reports failure as -1; with 0 instead, the listings show ages of 0.
  env.now_unix = t < 0 ? 0 : static_cast<std::int64_t>(t);
  return env;
}

// Each branch either returns at once or sets `gated`, so the last line has something to call. The
// closures keep `env` by reference, which is fine because they run before this function returns.
int run_gc_command(bool no_daemon, const std::optional<dorv::cli::GcCommand>& command,
                   const GcEnv& env) {
  using C = dorv::cli::GcCommand;
  if (!command) {
    auto root = dorv::args::root_command();
    const auto* gc = root.find_subcommand("gc");
    if (!gc) {
      line(env.err, "error: gc subcommand definition missing (internal bug)");
      return 2;
    }
    env.out(gc->render_long_help() + "\n" + kinds_help());
    return 0;
  }
  if (const auto* k = std::get_if<C::Keep>(&command->value))
    return run_gc_keep(env, k->args.list ? std::nullopt : k->args.path, k->args.remove,
                       k->args.list);
  if (const auto* b = std::get_if<C::Branches>(&command->value))
    return branches::run_gc_branches(b->args, env.cwd(), env.out, env.err);

  // Validation, all before the daemon is contacted; `gated` is the work behind the gate.
  std::function<int(const fs::path&)> gated;
  if (const auto* l = std::get_if<C::List>(&command->value)) {
    // "all" lists every kind, as no kind does.
    std::optional<std::string> kind;
    if (l->args.kind && *l->args.kind != "all") kind.emplace(*l->args.kind);
    if (l->args.targets)
      return print_target_sizes(l->args.json, env.state_dir(), env.now_unix, env.out, env.err);
    if (kind) {
      const auto* k = find_kind(*kind);
      if (!k) return unknown_kind(env, *kind);
      // The uv cache is read from disk and not from the registry, so this listing works with
      // `--no-daemon` too.
      if (k->handler == H::UvCache) return print_uv_cache_listing(env, l->args.json);
    }
    bool json = l->args.json;
    gated = [&env, kind, json](const fs::path& state) {
      auto rows = request_gc_list(env, state, kind);
      if (!rows) {
        line(env.err, "error: list failed: " + rows.error().message());
        return 1;
      }
      if (json) {
        strict_json::Writer w;
        w.value(*rows);
        line(env.out, w.str());
      } else {
        // format_listing already ends its lines, so the text goes to `out` without the newline
        // that `line` adds.
        env.out(format_listing(*rows, env.color, env.now_unix));
      }
      print_after_list_notices(env, state);
      return 0;
    };
  } else if (const auto* p = std::get_if<C::Prune>(&command->value)) {
    // The positional kind wins over the option when both are given.
    auto kind = p->args.kind_pos ? p->args.kind_pos : p->args.kind;
    auto checked = checked_kind(env, "prune", kind, p->args.older_than.has_value());
    if (auto* code = std::get_if<int>(&checked)) return *code;
    const KindDescriptor* k = std::get<const KindDescriptor*>(checked);
    // These two need nothing from the daemon and finish before the gate. Worktree registrations
    // are local work too, but the list of visited repos comes from the daemon, so they stay behind
    // it.
    if (k && k->handler == H::Tmp) return run_tmp_cap(env, p->args.dry_run);
    if (k && k->handler == H::UvCache) return prune_uv_cache(env, p->args.dry_run);
    // Without an age, `all` includes the trash and the extern checkouts, so it is confirmed just
    // like those kinds on their own.
    bool everything = !p->args.older_than && (k == nullptr || whole_kind(*k));
    if (everything && !p->args.dry_run &&
        !confirmed(env, p->args.yes,
                   fmt::format("prune every entry of {} (no --older-than)?", *kind),
                   fmt::format("dorv gc prune {} --yes", *kind)))
      return 2;
    // Copied because the closure runs after this block has ended.
    auto args = p->args;
    gated = [&env, k, args](const fs::path& state) {
      if (!k) return run_all_kinds(env, state, false, args.dry_run, args.yes, args.older_than);
      if (k->handler == H::WorktreeRegistrations)
        return prune_worktree_registrations(env, state, args.dry_run);
      reconcile_current_repo(env, state);
      std::optional<std::string> age = args.older_than;
      // A prune falls back on the table's age: worktrees younger than 48h are not asked for unless
      // the user gives another one.
      if (!age && k->default_age) age = std::string(*k->default_age);
      return run_registry_kind_op(env, state, *k, "prune", age, args.dry_run);
    };
  } else if (const auto* p = std::get_if<C::Purge>(&command->value)) {
    auto kind = p->args.kind_pos ? p->args.kind_pos : p->args.kind;
    auto checked = checked_kind(env, "purge", kind, p->args.older_than.has_value());
    if (auto* code = std::get_if<int>(&checked)) return *code;
    const KindDescriptor* k = std::get<const KindDescriptor*>(checked);
    // A purge never asks on the terminal; it takes `--yes` or a dry run. `*kind` is set here,
    // since checked_kind has refused a missing one.
    if (!p->args.dry_run && !p->args.yes) {
      line(env.err,
           fmt::format("error: --yes required (destructive): `dorv gc purge {} --yes`", *kind));
      return 2;
    }
    if (k && k->handler == H::UvCache) return purge_uv_cache(env, p->args.dry_run, p->args.yes);
    auto args = p->args;
    gated = [&env, k, args](const fs::path& state) {
      if (!k) return run_all_kinds(env, state, true, args.dry_run, args.yes, args.older_than);
      if (k->handler != H::Registry)
        return run_local_kind(env, state, *k, true, args.dry_run, args.yes);
      reconcile_current_repo(env, state);
      // No fallback to the table's age: without `--older-than` a purge has no age limit.
      return run_registry_kind_op(env, state, *k, "purge", args.older_than, args.dry_run);
    };
  } else if (const auto* a = std::get_if<C::All>(&command->value)) {
    if (a->args.purge && !a->args.yes) {
      line(env.err, "error: `dorv gc all --purge` requires --yes: `dorv gc all --purge --yes`");
      return 2;
    }
    // Without an age the prune of `all` empties the trash and the extern checkouts, so it is
    // confirmed like a purge.
    if (!a->args.purge && a->args.yes && a->args.older_than) {
      // A prune by age asks no question, so `--yes` would have nothing to confirm.
      line(env.err, "error: --yes only applies with `dorv gc all --purge`.");
      return 2;
    }
    if (!a->args.purge && !a->args.older_than && !a->args.dry_run &&
        !confirmed(env, a->args.yes, "prune every managed kind (no --older-than)?",
                   "dorv gc all --yes"))
      return 2;
    auto args = a->args;
    gated = [&env, args](const fs::path& state) {
      return run_all_kinds(env, state, args.purge, args.dry_run, args.yes, args.older_than);
    };
  } else {
    // The command left over is reconcile. Here a missing repository or a failed request is the
    // result itself and exits with 1.
    gated = [&env](const fs::path& state) {
      std::string error;
      auto root = repo_root_of(env.cwd(), error);
      if (!root) {
        line(env.err, "error: reconcile requires a git repo: " + error);
        return 1;
      }
      auto r = request_gc_op(env, state, op::Reconcile{*root});
      if (r) {
        if (auto* e = std::get_if<reply::Error>(&*r)) r = common::fail(e->message);
      }
      // Null covers both a failed request and a reply of another type; the message below checks
      // `r` to tell which.
      const reply::ReconcileOk* ok = r ? std::get_if<reply::ReconcileOk>(&*r) : nullptr;
      if (!ok) {
        line(env.err,
             "error: reconcile failed: " +
                 (r ? "unexpected gc reply: " + registry::debug_render(*r) : r.error().message()));
        return 1;
      }
      line(env.out,
           fmt::format("reconcile: {} new entr{}", ok->inserted, ok->inserted == 1 ? "y" : "ies"));
      return 0;
    };
  }
  // Placed after the argument checks, so a wrong kind or a missing `--yes` is reported as such
  // even with `--no-daemon`.
  if (no_daemon) {
    line(env.err, "error: gc operations require the dorv daemon; remove --no-daemon");
    return 2;
  }
  auto state = env.state_dir();
  if (!state) {
    line(env.err, "error: cannot resolve dorv state dir: " + state.error().message());
    return 1;
  }
  return gated(*state);
}

}  // namespace dorv::gc::cli
