/*
 * Drives an installation from the user's choice to a final outcome with a status, an exit code and
 * a reason word. The entry points resolve a requested release if there is one, build a plan, get
 * consent from a menu or from --yes, and then pass the plan to install_and_activate. That step
 * commits the binary first and edits PATH second, so an outcome can be a failure although the
 * binary is already in place. Messages go to stderr, while stdout carries only the plan JSON and
 * the download address. The services table at the end hands the entry points to the multicall
 * layer.
 */
#include "install/self_install/installer.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "common/version.hpp"
#include "core/selector/picker.hpp"
#include "install/self_install/picker.hpp"

namespace dorv::self_install::transaction {

namespace fs = std::filesystem;

namespace {

using multicall::InstallerOutcome;
using picker::Action;

// The download page of the maker's pages host.
std::string download_page() {
  return catalog::hosts().pages_origin + "/dorv/install/index.html";
}

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}
void error_line(const std::string& text) {
  say("dorv installer: " + text);
}

// Stdout is left out on purpose: messages go to stderr, so a session with redirected stdout still
// counts as interactive.
bool interactive_terminal() {
  return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
}

InstallerOutcome outcome(std::string status, int code, std::optional<std::string> reason) {
  InstallerOutcome o;
  o.status = std::move(status);
  o.exit_code = code;
  o.reason = std::move(reason);
  return o;
}

// Adds the version and destination to an outcome that ends before or after the install. A
// destination that is not valid UTF-8 is left empty rather than passed on as broken text.
InstallerOutcome with_target(InstallerOutcome o, const InstallPlan& plan) {
  o.version = plan.version;
  const std::string d = plan.destination.string();
  if (common::utf8::valid(d))
    o.destination = d;
  else
    o.destination.reset();
  return o;
}

// Callers turn an interrupted menu into "refused" with exit code 130, the shell convention for 128
// plus SIGINT (2), and not into a failure.
bool is_interrupt(const common::IoError& e) {
  return e.interrupted();
}

std::vector<std::string> summary_lines(const InstallPlan& p) {
  return {fmt::format("  Destination  {}", p.destination.string()),
          fmt::format("  Replaces     {}", replaces_text(p)),
          fmt::format("  PATH         {}", p.path_proposal)};
}

// Splits the plan text at newlines and keeps empty lines. "a\nb\n" gives "a", "b" and "", because
// pos may equal the size once; an empty text gives one empty line.
std::vector<std::string> detail_lines(const InstallPlan& p) {
  std::vector<std::string> out;
  std::string text = describe_plan(p);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Turns the result of a PATH edit into an outcome. It is called only after the binary has been
// committed, so an error here means that activation failed, not the installation.
InstallerOutcome report_activation(const std::optional<std::string>& error,
                                   const std::string& version, bool interactive) {
  if (error) {
    error_line("binary committed, but activation repair failed: " + *error);
    return outcome("failed", 1, "activation_failed");
  }
  if (interactive) {
    const auto style = selector::detect_terminal_style();
    std::string mark = style.unicode ? "✓" : "*";
    if (style.colour) mark = "\x1b[32m" + mark + "\x1b[0m";
    say("");
    say(fmt::format("  {} dorv {} is installed and on your PATH", mark, version));
  } else {
    // error_line serves here only for its prefix; the outcome below is still "complete".
    error_line(fmt::format("installed dorv {} and verified fresh name-based lookup", version));
  }
  InstallerOutcome o = outcome("complete", 0, std::nullopt);
  o.binary_committed = true;
  o.activation_verified = true;
  return o;
}

// Once execute_install succeeds, every return goes through finish, which marks the binary as
// committed. Callers can therefore receive "failed" or "refused" with binary_committed set, and
// must not read those words as "nothing was installed".
InstallerOutcome install_and_activate(InstallPlan plan, bool yes) {
  const bool interactive = !yes && interactive_terminal();
  const fs::path dest = plan.destination;
  const std::string version = plan.version;
  auto path_plan = plan.path_plan;
  // The target is copied out first: execution consumes the plan.
  InstallerOutcome target = with_target(InstallerOutcome{}, plan);
  // Restores the target on outcomes that were built without it. The shell commands are printed in
  // all cases but an interactive success, so a user whose PATH was not changed still has a way to
  // start using dorv.
  auto finish = [&](InstallerOutcome o) {
    o.version = target.version;
    o.destination = target.destination;
    o.binary_committed = true;
    if (!(interactive && o.status == "complete")) {
      say("Activate a terminal by running the command for your shell:");
      for (const auto& [shell, cmd] : terminal_activation_commands(dest))
        say(fmt::format("{}: {}", shell, cmd));
    }
    return o;
  };
  // The only failure that leaves without finish: the binary is not reported as committed and no
  // activation commands are shown.
  if (auto r = execute_install(std::move(plan)); !r) {
    error_line(r.error().message());
    InstallerOutcome o = outcome("failed", 1, "installation_failed");
    o.version = target.version;
    o.destination = target.destination;
    return o;
  }
  // No PATH plan means that the user declined the edit. The install still counts as a success with
  // exit code 0, but the status says that activation is left to the user.
  if (!path_plan) {
    error_line(fmt::format("installed dorv {}; activation required (--no-modify-path)", version));
    return finish(outcome("activation_required", 0, "path_modification_disabled"));
  }
  // Applies one PATH plan, and is used for both the first try and the repair. The lock object
  // lives until the lambda returns, so it covers the destination check as well as the edit.
  auto applied = [&](const UserPathPlan& p) -> common::Result<void> {
    auto lock = DORV_TRY(InstallLock::take(dest.parent_path()));
    (void)DORV_TRY(verify_install_destination(dest, false));
    return apply_user_path(p, dest, version);
  };
  auto a = applied(*path_plan);
  if (a) {
    auto o = report_activation(std::nullopt, version, interactive);
    say(interactive ? "    Open a new terminal to use dorv." : "Open a new terminal to use dorv.");
    return finish(o);
  }
  error_line("binary committed, but activation failed: " + a.error().message());
  // A repair needs fresh approval, which cannot be asked for under --yes or without a terminal, so
  // those runs end here.
  if (!interactive) return finish(outcome("failed", 1, "activation_failed"));
  // The repair is planned anew instead of retrying the old plan, since the failed attempt may have
  // changed what has to be done.
  auto repair = plan_user_path(dest);
  if (!repair) {
    error_line("cannot safely plan activation repair: " + repair.error().message());
    return finish(outcome("failed", 1, "repair_planning_failed"));
  }
  say("Additional activation repair plan:");
  // The plan described here is the same object that is applied on approval, so the user consents
  // to exactly this edit.
  say(describe_user_path_plan(*repair));
  auto choice = picker::run_install_menu(
      picker::build_repair_menu("Approve this additional activation repair?"));
  if (!choice) {
    if (is_interrupt(choice.error())) return finish(outcome("refused", 130, "cancelled"));
    error_line("repair confirmation failed: " + choice.error().message());
    return finish(outcome("failed", 1, "confirmation_failed"));
  }
  if (*choice == Action::Install) {
    auto r = applied(*repair);
    return finish(
        report_activation(r ? std::nullopt : std::optional(r.error().message()), version, true));
  }
  // Leaving the menu gives 130, while an explicit "no" gives 1: unlike a decline before the
  // install, this one leaves a committed binary without a completed activation.
  if (*choice == Action::Escape) return finish(outcome("refused", 130, "cancelled"));
  return finish(outcome("refused", 1, "repair_declined"));
}

// The consent step for a plan that has not been shown yet. With yes set, the full description is
// printed and the install starts at once; otherwise the menu decides.
InstallerOutcome confirm_and_install(const std::optional<catalog::ReleaseAsset>& release, bool yes,
                                     bool modify_path) {
  // Tested before planning, so a run that could never get consent stops before any plan is made.
  if (!yes && !interactive_terminal()) {
    error_line("a terminal or --yes is required before installation");
    return outcome("refused", 2, "consent_required");
  }
  auto plan = plan_install(release, modify_path);
  if (!plan) {
    error_line(plan.error().message());
    return outcome("failed", 1, "planning_failed");
  }
  if (yes) {
    say(describe_plan(*plan));
    return install_and_activate(std::move(*plan), yes);
  }
  auto menu = picker::build_confirm_menu(plan->version, summary_lines(*plan), detail_lines(*plan),
                                         path_note(*plan));
  auto choice = picker::run_install_menu(std::move(menu));
  if (!choice) {
    if (is_interrupt(choice.error()))
      return with_target(outcome("refused", 130, "cancelled"), *plan);
    error_line(choice.error().message());
    return with_target(outcome("failed", 1, "confirmation_failed"), *plan);
  }
  if (*choice == Action::Install) return install_and_activate(std::move(*plan), yes);
  if (*choice == Action::Escape) return with_target(outcome("refused", 130, "cancelled"), *plan);
  // Declining is a normal end with exit code 0, in contrast to the 130 for Escape above.
  return with_target(outcome("refused", 0, "declined"), *plan);
}

// A requested release that cannot be had: the text for the user and the outcome's reason word.
struct ReleaseFailure {
  std::string text;
  std::string reason;
  std::string message() const { return text; }
};

common::Result<catalog::ReleaseAsset, ReleaseFailure> resolve_requested_release(
    const std::string& version) {
  auto cat = resolve_release_catalog();
  if (!cat) return std::unexpected(ReleaseFailure{cat.error().message(), "catalog_unavailable"});
  auto a = catalog::select_release_asset(*cat, version, catalog::host_selector());
  if (!a) return std::unexpected(ReleaseFailure{a.error().message(), "version_unavailable"});
  return *a;
}

// The plan arrives as a result that may hold an error. Only Install looks at it, so choosing
// another release or opening the download page still works when planning failed.
InstallerOutcome handle_menu_action(Action action, common::Result<InstallPlan> planned, bool yes,
                                    bool modify_path) {
  switch (action) {
    case Action::Install:
      if (!planned) {
        error_line(planned.error().message());
        return outcome("failed", 1, "planning_failed");
      }
      return install_and_activate(std::move(*planned), yes);
    case Action::Choose: {
      auto cat = resolve_release_catalog();
      if (!cat) {
        error_line(cat.error().message());
        return outcome("failed", 1, "catalog_unavailable");
      }
      // Only releases that fit this host are offered; an empty list is reported as a failure and
      // no empty picker is shown.
      auto rows = catalog::compatible_release_rows(*cat, catalog::host_selector());
      if (rows.empty()) {
        error_line("no complete release is compatible with this host");
        return outcome("failed", 1, "no_compatible_release");
      }
      auto picked = picker::choose_release(rows, cat->latest_stable);
      if (!picked) {
        if (is_interrupt(picked.error())) return outcome("refused", 130, "cancelled");
        error_line(picked.error().message());
        return outcome("failed", 1, "release_picker_failed");
      }
      // The picker can succeed without an asset, which means that the user left it without
      // choosing.
      if (!picked->asset) return outcome("refused", 130, "cancelled");
      // The plan built for the first menu does not cover the chosen release, so a new plan is made
      // and confirmed.
      return confirm_and_install(picked->asset, yes, modify_path);
    }
    case Action::Download: {
      const std::string url = download_page();
      std::fprintf(stdout, "%s\n", url.c_str());
      // Flushed before the command starts, so the address is already out even if the browser
      // handler blocks or fails.
      std::fflush(stdout);
      // The desktop's handler for web addresses; its failure leaves the address printed above.
      const std::string cmd = "xdg-open '" + url + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) {
        error_line(fmt::format("could not open browser: xdg-open failed; use {}", url));
        return outcome("failed", 1, "browser_open_failed");
      }
      return outcome("browser_opened", 0, std::nullopt);
    }
    case Action::NotNow:
      return outcome("refused", 0, "declined");
    case Action::Escape:
      return outcome("refused", 130, "cancelled");
  }
  // Reached only by a value without a case above; it is treated like Escape, so nothing gets
  // installed.
  return outcome("refused", 130, "cancelled");
}

InstallerOutcome run_menu(bool first_run, bool yes, bool modify_path) {
  // The plan is made before the menu because the menu displays it, and the same plan is then moved
  // on to the install. If planning fails, the menu is built without a version and details, and the
  // error is kept until Install is chosen.
  auto planned = plan_install(std::nullopt, modify_path);
  auto menu =
      planned ? picker::build_install_menu(planned->version, summary_lines(*planned),
                                           detail_lines(*planned), path_note(*planned), first_run)
              : picker::build_install_menu(std::nullopt, {}, {}, {}, first_run);
  auto choice = picker::run_install_menu(std::move(menu));
  if (!choice) {
    if (is_interrupt(choice.error())) return outcome("refused", 130, "cancelled");
    error_line(choice.error().message());
    return outcome("failed", 1, "menu_failed");
  }
  return handle_menu_action(*choice, std::move(planned), yes, modify_path);
}

}  // namespace

std::string path_note(const InstallPlan& plan) {
  if (!plan.path_plan) return "PATH is left unchanged (--no-modify-path).";
  return "After installation, open a new terminal and type dorv.";
}

// Compares the installed version with the planned one: 1.2.0 against 1.3.0 is "less" and reads
// "upgrade". Versions that cannot be compared read "existing install". A digest without a version
// means that a dorv is there but its version is not known.
std::string replaces_text(const InstallPlan& p) {
  if (p.replacement_version) {
    auto c = catalog::compare_version_texts(*p.replacement_version, p.version);
    const char* rel = !c                                  ? "existing install"
                      : *c == std::strong_ordering::less  ? "upgrade"
                      : *c == std::strong_ordering::equal ? "same version"
                                                          : "newer than this one";
    return fmt::format("dorv {} ({})", *p.replacement_version, rel);
  }
  if (p.replacement_digest) return "the dorv already installed there";
  return "nothing (new install)";
}

// The ordered JSON type keeps the keys in the order in which they are set here. "existing_version"
// can be null while "replaces" is true, because the first depends on a known version and the
// second on a digest.
nlohmann::ordered_json plan_document(const InstallPlan& p) {
  nlohmann::ordered_json doc;
  doc["schema"] = "dorv-installer-plan/v1";
  doc["version"] = p.version;
  doc["destination"] = p.destination.string();
  doc["existing_version"] = p.replacement_version ? nlohmann::ordered_json(*p.replacement_version)
                                                  : nlohmann::ordered_json(nullptr);
  doc["replaces"] = p.replacement_digest.has_value();
  doc["replaces_text"] = replaces_text(p);
  nlohmann::ordered_json path;
  if (!p.path_plan) {
    // The "path" object has three shapes: no directory when PATH is left alone, a directory when
    // it is already listed, and a directory plus the profile file when an entry is to be added.
    path["change"] = "not_modified";
  } else if (p.path_plan->already_on_path) {
    path["change"] = "unchanged";
    path["directory"] = p.path_plan->entry.string();
  } else {
    path["change"] = "add";
    path["directory"] = p.path_plan->entry.string();
    path["files"] = nlohmann::ordered_json::array({p.path_plan->profile.string()});
  }
  doc["path"] = path;
  doc["source"] = p.source;
  doc["sha256"] = p.digest;
  doc["path_edit"] = p.path_proposal;
  return doc;
}

// An interactive choice needs a terminal even with --yes, since it opens the menu. An explicit
// choice needs either one. The terminal test comes before the release is resolved, so a refused
// run makes no catalog request.
multicall::InstallerOutcome run_installer(const multicall::InstallChoice& choice, bool yes,
                                          bool modify_path) {
  if (std::holds_alternative<multicall::InstallInteractive>(choice)) {
    if (!interactive_terminal()) {
      error_line("a terminal is required without an explicit install choice and --yes");
      return outcome("refused", 2, "terminal_required");
    }
    return run_menu(false, yes, modify_path);
  }
  if (!yes && !interactive_terminal()) {
    error_line("a terminal or --yes is required before installation");
    return outcome("refused", 2, "consent_required");
  }
  std::optional<catalog::ReleaseAsset> release;
  // Any other explicit choice leaves the release empty, and plan_install receives no asset.
  if (const auto* v = std::get_if<multicall::InstallVersion>(&choice)) {
    auto r = resolve_requested_release(v->version);
    if (!r) {
      error_line(r.error().message());
      return outcome("failed", 1, r.error().reason);
    }
    release = *r;
  }
  return confirm_and_install(release, yes, modify_path);
}

// Prints the plan as one line of JSON and installs nothing, so it asks for neither consent nor a
// terminal. On failure stdout stays empty and the exit code is 1.
int print_install_plan(const multicall::InstallChoice& choice, bool modify_path) {
  std::optional<catalog::ReleaseAsset> release;
  if (const auto* v = std::get_if<multicall::InstallVersion>(&choice)) {
    auto r = resolve_requested_release(v->version);
    if (!r) {
      error_line(r.error().message());
      return 1;
    }
    release = *r;
  }
  auto plan = plan_install(release, modify_path);
  if (!plan) {
    error_line(plan.error().message());
    return 1;
  }
  const std::string d = plan->destination.string();
  // The JSON library's dump() throws on strings that are not valid UTF-8, so the destination is
  // checked before the document is built.
  if (!common::utf8::valid(d)) {
    error_line("install destination is not valid UTF-8");
    return 1;
  }
  std::fprintf(stdout, "%s\n", plan_document(*plan).dump().c_str());
  // Output is buffered, so a write error may only appear at the flush; it then becomes exit code
  // 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

multicall::InstallerHandled offer_first_run() {
  auto o = run_menu(true, false, true);
  // "Not now" and a refused menu let the launch go on; everything else ends here.
  if (o.status == "refused" && o.exit_code == 0) return {false, 0};
  return {true, o.exit_code};
}

multicall::InstallerServices installer_services() {
  return multicall::InstallerServices{&run_installer, &print_install_plan, &offer_first_run};
}

}  // namespace dorv::self_install::transaction
