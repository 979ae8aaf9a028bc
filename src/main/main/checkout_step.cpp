/*
 * Two entry points deal with the daemon about who works in a checkout. The launch one starts a
 * presence, with a claim for fix, do and grind, and returns it with the environment entries that
 * carry its session id. The command one reads such an id from its own environment to claim or
 * release for that session, or asks the daemon for the occupants and acts on the answer. A claim
 * has two halves that must agree: the daemon's record, and an intent kept at a path built from the
 * state directory and the session id.
 */
#include "main/main/checkout_step.hpp"

#include <fmt/core.h>

#include <cstdio>

#include "common/env.hpp"
#include "common/log.hpp"
#include "core/state_paths.hpp"
#include "settings/preference/choice.hpp"

namespace dorv::main {

namespace fs = std::filesystem;
namespace cp = checkout_presence;

namespace {

std::optional<std::string> positional(const args::Args& a, std::string_view id) {
  if (!a.command) return std::nullopt;
  return a.command->matches.get_one<std::string>(id);
}

// The leading space belongs to the run, so a `do` occupant with run X prints as `do X` and one
// without a run as plain `do`.
std::string run_part(const cp::CheckoutOccupant& o) {
  return o.run ? " " + *o.run : std::string();
}

void out_line(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One request whose connection is closed at once; its parsed reply.
common::Result<cp::Reply> ask(const fs::path& state, const std::string& request) {
  auto sent = cp::send_checkout_request(state, request);
  // A failed send and an unparsable reply reach the caller as one kind of error, so a single check
  // covers both.
  if (!sent) return std::unexpected(sent.error());
  return cp::parse_reply(sent->reply);
}

}  // namespace

// Failure is graded by `claim`: with no daemon.json, `do` prints a message and yields exit code 1,
// while a launch without a claim gets an empty step and goes on.
common::Result<CheckoutStep, int> claim_checkout_for_launch(const args::Args& a, bool daemon_needed,
                                                            std::atomic<bool>& interrupt,
                                                            const runner::DaemonPort& daemon) {
  CheckoutStep out;
  if (a.dry_run) return out;
  std::string tool = "dorv";
  std::optional<std::string> run;
  bool claim = false;
  if (a.command) {
    using cli::CommandId;
    if (a.command->id == CommandId::Fix || a.command->id == CommandId::Grind) {
      tool = a.command->id == CommandId::Fix ? "fix" : "grind";
      // `fix` and `grind` look their argument up as `url` and `do` as `target`; the id has to
      // match the command it is read from.
      run = positional(a, "url");
      claim = true;
    } else if (a.command->id == CommandId::Do) {
      tool = "do";
      run = positional(a, "target");
      claim = true;
    }
  }
  // A state directory given in the arguments wins. If the default one cannot be resolved either,
  // this stays empty, and the test below stops before it dereferences it.
  std::optional<fs::path> state = a.daemon_state_dir;
  if (!state)
    if (auto s = state_paths::state_dir()) state = *s;
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined simply counts as no
  // daemon.
  const bool has_daemon = daemon_needed && state && fs::is_regular_file(*state / "daemon.json", ec);
  if (!has_daemon) {
    if (!claim) return out;
    common::log::plain("cannot claim checkout: daemon is unavailable; use a new worktree");
    return std::unexpected(1);
  }
  // The one exit for failures after the daemon check: fatal when a claim was asked for, otherwise
  // a note and a step without presence.
  auto fail = [&](const std::string& e) -> common::Result<CheckoutStep, int> {
    if (claim) {
      common::log::plain("cannot claim checkout: {}", e);
      return std::unexpected(1);
    }
    common::log::note("checkout presence unavailable: {}", e);
    return CheckoutStep{};
  };
  const auto cwd = fs::current_path(ec);
  if (ec) return fail(ec.message());
  // The port is copied into the callback, so the callback does not depend on the caller's
  // reference staying alive.
  auto ensure = [port = daemon](const fs::path& s) {
    cp::EnsureOutcome o;
    if (auto r = port.ensure_running(s); !r) {
      o.ok = false;
      o.error = r.error().message;
      // The first letter is left out of the search so that both `Permission denied` and
      // `permission denied` match.
      o.disable = r.error().newer_daemon || o.error.find("ermission denied") != std::string::npos;
    }
    return o;
  };
  auto presence = cp::start_checkout_presence(*state, cwd, tool, run, claim, interrupt, ensure);
  if (!presence) return fail(presence.error().text);
  out.presence = std::move(*presence);
  // Success can still come with a null presence; the environment list then stays empty and no
  // session id is passed on.
  if (out.presence) {
    out.env.emplace_back("DORV_CHECKOUT_SESSION_ID", out.presence->session_id());
    if (a.daemon_state_dir) out.env.emplace_back("DORV_DAEMON_STATE_DIR", state->string());
  }
  return out;
}

// Every form of the command first needs a state directory and a checkout key, then takes its own
// branch. Each failure is logged with the `claim:` prefix and gives exit code 1.
int run_claim_command(const cli::ClaimCommand& command, std::FILE* answer_in) {
  auto failed = [](const std::string& e) {
    common::log::plain("claim: {}", e);
    return 1;
  };
  auto state = state_paths::state_dir();
  if (!state) return failed(state.error().message());
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) return failed(ec.message());
  const auto* release = std::get_if<cli::ClaimCommand::Release>(&command.value);
  // This form names its checkout; the others work on the current directory.
  if (release) dir = release->checkout;
  auto key_r = cp::checkout_key_for_path(dir);
  if (!key_r) return failed(key_r.error().message());
  // The lookup has two layers: the outer one reports an error, the inner one is empty when the
  // path is in no checkout. Both must pass before the key is read.
  if (!*key_r) return failed("no Git checkout found at that path");
  const cp::CheckoutKey key = **key_r;
  const auto session = common::env::get("DORV_CHECKOUT_SESSION_ID");

  if (std::holds_alternative<cli::ClaimCommand::Acquire>(command.value)) {
    if (!session || session->empty())
      return failed("no live dorv session; start dorv in this checkout first");
    // The daemon is asked before the intent is written, so a refused claim leaves no intent
    // behind.
    if (auto c = cp::claim_checkout(*state, key, *session, false); !c)
      return failed(c.error().text);
    if (auto w = cp::set_claim_intent(cp::claim_intent_path(*state, *session), true); !w)
      return failed(w.error().message());
    out_line("Claimed " + key.worktree.string());
    return 0;
  }
  if (std::holds_alternative<cli::ClaimCommand::ReleaseOwn>(command.value)) {
    if (!session || session->empty()) return failed("no live dorv checkout session");
    auto r = ask(*state, cp::release_request(key, *session, false));
    // A refusal means the request did not come from that session: its intent is not ours to drop.
    if (r && r->op == "refused") return failed(r->reason);
    // Otherwise the intent goes whatever the daemon said, so a restart never restores a released
    // claim.
    if (auto w = cp::set_claim_intent(cp::claim_intent_path(*state, *session), false); !w)
      return failed(w.error().message());
    // A send or parse error is held back until here, so the command still ends with 1 although the
    // intent has already been dropped.
    if (!r) return failed(r.error().message());
    if (r->op == "released") out_line(r->released ? "Claim released" : "No own claim");
    return 0;
  }
  if (std::holds_alternative<cli::ClaimCommand::Who>(command.value)) {
    auto r = ask(*state, cp::who_request(key, std::nullopt));
    if (!r) return failed(r.error().message());
    if (r->op != "who") return 0;
    for (const auto& o : r->occupants)
      out_line(fmt::format("{} pid={} {}{}{}", o.session_id, o.pid, o.tool, run_part(o),
                           o.claimed ? " [CLAIMED]" : ""));
    return 0;
  }
  // From here on `release` is dereferenced, so any new alternative of the command needs its own
  // returning branch above.
  auto who = ask(*state, cp::who_request(key, std::nullopt));
  if (!who) return failed(who.error().message());
  if (who->op != "who") return failed("unexpected checkout query reply");
  std::vector<cp::CheckoutOccupant> claimants;
  for (const auto& o : who->occupants)
    if (o.claimed) claimants.push_back(o);
  if (claimants.empty()) {
    out_line("No live claim");
    return 0;
  }
  // The question goes to stderr, which keeps stdout for the result. End of input without an answer
  // counts as a cancel, like a no.
  if (!release->yes) {
    std::string ids;
    for (const auto& c : claimants) ids += (ids.empty() ? "" : ", ") + c.session_id;
    std::fprintf(stderr, "Release claim held by %s for %s? [y/N]: ", ids.c_str(),
                 key.worktree.string().c_str());
    std::fflush(stderr);
    char buf[1024];
    if (!std::fgets(buf, sizeof buf, answer_in) || !preference::parse_yes_no_answer(buf, true))
      return failed("claim release cancelled");
  }
  auto r = ask(*state, cp::release_request(key, claimants.front().session_id, true));
  if (!r) return failed(r.error().message());
  if (r->op != "released") return 0;
  // The claim may have ended between the query and this request; that is reported as no claim, not
  // as a failure.
  if (!r->released) {
    out_line("No live claim");
    return 0;
  }
  // Intents are cleared only once the daemon has confirmed the release, and for every claimant it
  // listed, not just the one named in the request.
  for (const auto& c : claimants)
    if (auto w = cp::set_claim_intent(cp::claim_intent_path(*state, c.session_id), false); !w)
      return failed(w.error().message());
  out_line("Claim released");
  return 0;
}

}  // namespace dorv::main
