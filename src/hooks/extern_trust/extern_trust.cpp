/*
 * Carries out `dorv extern trust` for the git repository that encloses the working directory.
 * Listing is handled first, then revoking, and adding trust is what remains when neither is asked
 * for. Results go to stdout and errors to stderr, and the return value is the exit status: 0 for
 * success, 2 for missing arguments and 1 for other failures. Reading and changing the stored
 * entries is left to settings_tui.
 */
#include "hooks/extern_trust/extern_trust.hpp"

#include <cstdio>

#include "guards/block_bad_cmd_cd/cd.hpp"
#include "hooks/block_bad_cmd/project_hooks.hpp"
#include "settings/settings_tui/hook_trust.hpp"

namespace dorv::extern_trust {

namespace fs = std::filesystem;

namespace {
void out(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
}
void err(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}
}  // namespace

// Joins the directories with ", " for the error about an unknown checkout; the text is empty when
// there are none.
std::string describe_extern_dirs(const fs::path& repository) {
  std::string text;
  for (const auto& d : block_bad_cmd::extern_repo_dirs(repository))
    text += (text.empty() ? "" : ", ") + d.string();
  return text;
}

int run_extern_trust(const std::optional<cli::ExternTrustArgs>& args) {
  if (!args) {
    err("dorv extern: missing subcommand. Try `dorv extern trust --help`.");
    return 2;
  }
  std::error_code ec;
  const auto cwd = fs::current_path(ec);
  // An unreadable working directory, such as one deleted meanwhile, ends in the same error as
  // being outside a repository.
  const auto repo = ec ? std::nullopt : block_bad_cmd_cd::find_enclosing_git_dir(cwd);
  if (!repo) {
    err("[dorv] error: not inside a git repo; run `dorv extern trust` from the repo whose "
        "checkouts you mean");
    return 1;
  }
  const auto entries = settings_tui::read_extern_hook_trust(*repo);
  // Listing comes before the check for a name because the name is optional here and acts as a
  // filter.
  if (args->list) {
    if (entries.empty()) {
      out(args->name ? "(no trust entries recorded for " + *args->name + ")"
                     : "(no trust entries recorded; `dorv extern trust <name>` adds one)");
      return 0;
    }
    bool any = false;
    for (const auto& e : entries)
      if (!args->name || e.name == *args->name) {
        out(e.name + "\t" + e.origin);
        any = true;
      }
    // `entries` is not empty at this point, so nothing can have been printed only if a name
    // filtered everything out; that is why args->name can be dereferenced.
    if (!any) out("(no trust entries recorded for " + *args->name + ")");
    return 0;
  }
  if (!args->name) {
    err("dorv extern trust: a checkout name is required (or use `--list`); try `dorv extern trust "
        "--help`");
    return 2;
  }
  const std::string& name = *args->name;
  // Checked ahead of both revoking and adding, so neither works with a name that this test
  // refuses.
  if (!settings_tui::is_bare_checkout_name(name)) {
    err("[dorv] error: " + name + " is not a usable checkout name (must be a bare directory name)");
    return 1;
  }
  // Revoking needs only the recorded name. It runs before the checkout is looked up, so trust can
  // be withdrawn after the directory is gone.
  if (args->revoke) {
    auto removed = settings_tui::remove_extern_hook_trust(*repo, name);
    if (!removed) {
      err("[dorv] error: " + removed.error().message());
      return 1;
    }
    // Removing nothing counts as failure, which lets a script tell it from a real removal by the
    // exit status.
    if (!*removed) {
      err("[dorv] no trust entry for extern checkout " + name + " was recorded");
      return 1;
    }
    out("[dorv] removed trust for extern checkout " + name);
    return 0;
  }
  auto checkout = settings_tui::find_extern_checkout(*repo, name);
  if (!checkout) {
    err("[dorv] error: no extern checkout named " + name + " under " + describe_extern_dirs(*repo));
    return 1;
  }
  // The URL is read from the checkout now and stored with the name, so the entry describes the
  // remote as it is at this moment.
  auto origin = settings_tui::read_origin_url(*checkout);
  if (!origin) {
    err("[dorv] error: " + checkout->string() +
        " has no git `origin` remote; trust is keyed to the checkout's name and origin URL, so a "
        "checkout without one cannot be trusted");
    return 1;
  }
  if (auto r = settings_tui::add_extern_hook_trust(*repo, name, *origin); !r) {
    err("[dorv] error: " + r.error().message());
    return 1;
  }
  out("[dorv] trusted extern checkout " + name + " (origin " + *origin +
      "); its hooks now run for its files, rooted at the checkout. Recorded in " +
      settings_tui::extern_trust_settings_path(*repo).string());
  return 0;
}

}  // namespace dorv::extern_trust
