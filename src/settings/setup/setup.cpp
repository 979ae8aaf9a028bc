/*
 * Sets up a default provider or harness in steps, and reports whether that setup is complete.
 * run_setup_wizard checks the home directory and terminal, handles the aliases, lets
 * configure_provider settle credentials, model and default choice, checks for the agent program,
 * and last deals with shell profiles. A step that fails ends the run with its exit code, and what
 * earlier steps saved stays in place. Input, output and the menu come through SetupIo, while the
 * alias and shell installers come through SetupServices and may be absent.
 */
#include "settings/setup/setup.hpp"

#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/args/prescan.hpp"
#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "core/credential_store/key_prompt.hpp"
#include "core/credential_store/store.hpp"
#include "core/selector/picker.hpp"
#include "core/selector/selector.hpp"
#include "core/state_paths.hpp"
#include "core/wendl_activate/alias_link.hpp"
#include "entry/hot_reload.hpp"
#include "entry/multicall/multicall.hpp"
#include "entry/version_dir.hpp"
#include "settings/harness_install/temp_home.hpp"
#include "settings/preference/choice.hpp"
#include "settings/settings/accessors.hpp"

namespace dorv::setup {

namespace {

using settings::ModelProvider;

void line(std::FILE* f, const std::string& text) {
  std::fputs(text.c_str(), f);
  std::fputc('\n', f);
}

// Antigravity is a harness and not a model provider, so it has no value here. default_choice_edits
// uses that empty result to tell the two kinds apart.
std::optional<ModelProvider> provider_of(SetupChoice c) {
  switch (c) {
    case SetupChoice::Claude:
      return ModelProvider::Claude;
    case SetupChoice::Codex:
      return ModelProvider::Codex;
    case SetupChoice::Deepseek:
      return ModelProvider::DeepSeek;
    case SetupChoice::Kimi:
      return ModelProvider::Kimi;
    case SetupChoice::Openrouter:
      return ModelProvider::OpenRouter;
    case SetupChoice::Antigravity:
      return std::nullopt;
  }
  return std::nullopt;
}

// A one-choice menu on standard error: the choice prompt. -130 on a cancel (Esc, Ctrl+C, Ctrl+D).
int terminal_menu(const std::string& title, const std::vector<std::string>& entries) {
  // Reads keys from descriptor 0 and draws on descriptor 2, which keeps standard output free for
  // the report lines.
  auto r = selector::prompt_choice(0, 2, selector::ChoicePromptSpec{title, entries, 0});
  if (!r) {
    if (r.error().interrupted()) return -130;
    std::fprintf(stderr, "dorv setup: %s\n", r.error().message().c_str());
    return -1;
  }
  if (!*r) return -130;
  return static_cast<int>(**r);
}

namespace cs = credential_store;

constexpr std::string_view kOpenRouterService = "dorv.openrouter";
constexpr std::string_view kOpenRouterAccount = "api-key-v1";

// A well-formed OpenRouter key in the store (the variable does not count).
bool stored_openrouter_key() {
  // A failed read counts the same as no key, so the caller goes on to look for one elsewhere.
  auto got = cs::read(cs::open(kOpenRouterService, kOpenRouterAccount));
  if (!got || !*got) return false;
  // Surrounding white space makes a stored key count as malformed. The result is worked out before
  // the wipe, because the text is gone afterwards.
  const bool ok = common::utf8::trim_white_space(**got) == **got && args::looks_like_api_key(**got);
  cs::wipe(**got);
  return ok;
}

// Stores the key after checking its form, says where it went and wipes it: 0 stored, 2 not.
int store_openrouter_key(std::optional<std::string> key, SetupIo& io) {
  // The guard wipes this function's own copy of the key on every return, including the early ones.
  // It holds a reference, so key must be declared before it.
  struct Wipe {
    std::optional<std::string>& k;
    ~Wipe() {
      if (k) cs::wipe(*k);
    }
  } wipe{key};
  // A missing key, one with surrounding white space and one of the wrong form are refused alike,
  // before the store is opened.
  if (!key || common::utf8::trim_white_space(*key) != *key || !args::looks_like_api_key(*key)) {
    line(io.err, "openrouter-auth: invalid API key; nothing was stored");
    return 2;
  }
  auto store = cs::open(kOpenRouterService, kOpenRouterAccount);
  if (auto wrote = cs::write(store, *key); !wrote) {
    line(io.err, fmt::format("openrouter-auth: {}; unlock the vault or check ~/.dorv/credentials",
                             wrote.error().message()));
    return 2;
  }
  // The source is asked for after the write, since it tells where the key really went. The
  // fallback to a file is a warning and not a failure.
  if (store.last_source() == cs::Source::File)
    line(io.err,
         "openrouter-auth: the native credential vault is unavailable; using the owner-only "
         "fallback file instead");
  line(io.out,
       fmt::format("OpenRouter API key stored in the {}", cs::source_display(store.last_source())));
  return 0;
}

// Checks just that the value is valid UTF-8 and not blank, and returns it untrimmed. The form of
// the key is checked later, in store_openrouter_key.
std::optional<std::string> env_openrouter_key() {
  auto v = common::env::get("OPENROUTER_API_KEY");
  if (!v || !common::utf8::valid(*v) || common::utf8::trim_white_space(*v).empty())
    return std::nullopt;
  return v;
}

bool record_choice(const fs::path& home, SetupChoice chosen, std::optional<SetupChoice> saved,
                   bool dry_run, SetupIo& io) {
  auto label = choice_label(chosen);
  auto name = settings::setup_choice_name(chosen);
  // An empty saved value never equals a choice, so a first run goes on to save. A repeated choice
  // writes nothing, and neither does a dry run.
  if (saved == chosen) {
    line(io.out, fmt::format("{}: already {}", label, name));
    return true;
  }
  if (dry_run) {
    line(io.out, fmt::format("{}: would set the default {} to {}", label, label, name));
    return true;
  }
  if (auto err = save_default_choice(home, chosen)) {
    line(io.err, fmt::format("dorv setup: could not save {}: {}", label, *err));
    return false;
  }
  line(io.out, fmt::format("{}: default set to {}", label, name));
  return true;
}

// Uses the caller's menu if there is one, else the terminal. Negative results are narrowed to -130
// for a cancel and -1 for the rest, so callers can negate them into exit codes 130 and 1.
int pick_option(SetupIo& io, const std::string& title, const std::vector<std::string>& entries) {
  int r = io.menu ? io.menu(title, entries) : terminal_menu(title, entries);
  if (r == -130) return -130;
  if (r < 0) return -1;
  return r;
}

// Returns the model, or a negative exit code.
common::Result<std::string, int> pick_openrouter_model(SetupIo& io) {
  std::vector<std::string> entries = {kDefaultOpenRouterModel, "z-ai/glm-5.3-flash", "Other:"};
  int i = pick_option(io, "Select a model:", entries);
  if (i < 0) return std::unexpected(-i);
  std::string model;
  // The first two entries are model ids and are used as they stand; the last one asks for an id. A
  // new model has to go before that entry, and the 2 has to grow with it.
  if (i < 2) {
    model = entries[static_cast<size_t>(i)];
  } else {
    std::fputs("OpenRouter model ID: ", io.err);
    if (std::fflush(io.err) != 0) return std::unexpected(1);
    char buf[4096];
    // End of input without a read error is treated as a cancel and gives 130; a real read error
    // gives 1.
    if (!std::fgets(buf, sizeof buf, io.in)) return std::unexpected(std::ferror(io.in) ? 1 : 130);
    model = std::string(common::utf8::trim_white_space(buf));
    bool bad = model.empty();
    for (size_t k = 0; k < model.size(); ++k) {
      unsigned char c = model[k];
      // Besides ASCII control bytes and DEL, this catches U+0080 to U+009F, which UTF-8 writes as
      // C2 followed by 80 to 9F. U+0085, for example, arrives as C2 85. The bytes are made
      // unsigned first, because a negative char would pass as less than 0x20.
      if (c < 0x20 || c == 0x7f ||
          (c == 0xC2 && k + 1 < model.size() && static_cast<unsigned char>(model[k + 1]) >= 0x80 &&
           static_cast<unsigned char>(model[k + 1]) <= 0x9f))
        bad = true;
    }
    if (bad) {
      line(io.err, "dorv setup: model ID cannot be empty or contain control characters");
      return std::unexpected(1);
    }
  }
  if (auto s = settings::save_openrouter_default_model(model); !s) {
    line(io.err,
         fmt::format("dorv setup: could not save OpenRouter model: {}", s.error().message()));
    return std::unexpected(1);
  }
  return model;
}

// The chosen value, or an exit code.
common::Result<SetupChoice, int> configure_provider(const fs::path& home, bool dry_run,
                                                    std::optional<SetupChoice> provider,
                                                    bool interactive, SetupIo& io) {
  // The value saved before the run is read once here. It serves as a candidate below and lets
  // record_choice see that nothing changed.
  auto saved = saved_choice(home);
  SetupChoice chosen;
  if (provider) {
    chosen = *provider;
  } else if (interactive) {
    // The order has to match the menu texts in the next call, because the picked index selects
    // from this array.
    static const SetupChoice menu_values[] = {SetupChoice::Openrouter, SetupChoice::Claude,
                                              SetupChoice::Codex, SetupChoice::Antigravity};
    // An explicit provider skips this menu, though an interactive OpenRouter setup still asks for
    // the model.
    int i = pick_option(io, "Setup for:", {"OpenRouter", "Claude", "Codex", "Antigravity (agy)"});
    if (i < 0) return std::unexpected(-i);
    chosen = menu_values[i];
  } else if (saved && (*saved == SetupChoice::Claude || *saved == SetupChoice::Codex ||
                       *saved == SetupChoice::Openrouter || *saved == SetupChoice::Antigravity)) {
    chosen = *saved;
  } else {
    // Reached without a usable saved choice, which includes a saved DeepSeek or Kimi. An available
    // OpenRouter key then decides for OpenRouter, otherwise Claude is taken.
    chosen = openrouter_key_available() ? SetupChoice::Openrouter : SetupChoice::Claude;
  }
  if (chosen == SetupChoice::Claude || chosen == SetupChoice::Codex) {
    line(io.out,
         fmt::format(
             "credentials: {} signs in through its own subscription login; nothing stored by dorv",
             settings::setup_choice_name(chosen)));
  } else if (chosen == SetupChoice::Antigravity) {
    line(io.out,
         "credentials: antigravity signs in through its own Google login; nothing stored by dorv");
  } else if (chosen == SetupChoice::Openrouter) {
    // A well-formed stored key wins, so the environment variable does not replace it.
    if (stored_openrouter_key()) {
      line(io.out, "credentials: OpenRouter key already stored");
    } else {
      auto env_key = env_openrouter_key();
      if (dry_run) {
        line(io.out,
             fmt::format(
                 "credentials: would store the OpenRouter key from {} in the credential store",
                 env_key ? "OPENROUTER_API_KEY" : "the masked prompt"));
      } else if (env_key || interactive) {
        // Pushes out the buffered report lines before the prompt may appear, so they show in
        // order.
        std::fflush(io.out);
        if (!env_key) env_key = cs::prompt_api_key("OpenRouter");
        if (int stored = store_openrouter_key(std::move(env_key), io); stored != 0)
          return std::unexpected(stored);
      } else {
        line(io.err,
             "dorv setup: no OpenRouter key stored; set OPENROUTER_API_KEY or run `dorv auth "
             "login openrouter`");
        return std::unexpected(2);
      }
    }
    // The model picker saves its result and knows nothing of dry runs, so interactive must be
    // false in a dry run. run_setup_wizard sees to that.
    if (interactive) {
      auto model = pick_openrouter_model(io);
      if (!model) return std::unexpected(model.error());
      line(io.out, fmt::format("model: OpenRouter default set to {}", *model));
    } else {
      std::optional<std::string> current;
      if (auto doc = settings::load_user_settings(home))
        if (auto ps = settings::parse_provider_settings(*doc))
          for (const auto& p : ps->preferences)
            if (p.provider == ModelProvider::OpenRouter) current = p.model;
      // An unattended run keeps a model that is already set and fills in the default model just
      // when there is none.
      if (current) {
        line(io.out, fmt::format("model: OpenRouter default already {}", *current));
      } else if (dry_run) {
        line(io.out,
             fmt::format("model: would set the OpenRouter default to {}", kDefaultOpenRouterModel));
      } else if (auto s = settings::save_openrouter_default_model(kDefaultOpenRouterModel); !s) {
        line(io.err,
             fmt::format("dorv setup: could not save OpenRouter model: {}", s.error().message()));
        return std::unexpected(1);
      } else {
        line(io.out, fmt::format("model: OpenRouter default set to {}", kDefaultOpenRouterModel));
      }
    }
  }
  // The default is recorded last, so a run that stops at the key or the model leaves the earlier
  // default in place. A model saved above stays saved even if this step fails.
  if (!record_choice(home, chosen, saved, dry_run, io)) return std::unexpected(1);
  return chosen;
}

}  // namespace

const Frontend& frontend_for(SetupChoice choice) {
  static const Frontend claude{
      "claude",
      "Claude Code",
      "Anthropic",
      "Claude Code is not installed. Install Anthropic's native Claude Code binary now?",
      "curl -fsSL https://claude.ai/install.sh | bash",
      "claude"};
  static const Frontend codex{
      "codex",
      "Codex CLI",
      "OpenAI",
      "Codex CLI is not installed. Install OpenAI's standalone Codex CLI now?",
      "curl -fsSL https://chatgpt.com/codex/install.sh | sh",
      "codex"};
  static const Frontend agy{
      "agy",
      "Antigravity CLI",
      "Google",
      "Antigravity CLI (agy) is not installed. Install Google's Antigravity CLI now?",
      "dorv --antigravity install",
      "agy"};
  // Choices other than Codex and Antigravity use the Claude program, and that includes DeepSeek,
  // Kimi and OpenRouter. The objects are static, so the returned reference stays valid.
  if (choice == SetupChoice::Codex) return codex;
  if (choice == SetupChoice::Antigravity) return agy;
  return claude;
}

SetupIo default_io() {
  SetupIo io;
  // Checks input and standard error, the two descriptors the menu uses. Standard output may be
  // redirected without making the run unattended.
  io.terminal = ::isatty(0) && ::isatty(2);
  return io;
}

std::string_view choice_label(SetupChoice c) {
  return c == SetupChoice::Antigravity ? "harness" : "provider";
}

std::optional<SetupChoice> saved_choice(const fs::path& home) {
  auto doc = settings::load_user_settings(home);
  if (!doc) return std::nullopt;
  auto ps = settings::parse_provider_settings(*doc);
  if (!ps) return std::nullopt;
  // The harness is looked at first because Antigravity is saved without touching the provider.
  // With Antigravity as harness and Codex still stored as provider, the answer is Antigravity.
  if (ps->preferred_harness == settings::HarnessChoice::Antigravity)
    return SetupChoice::Antigravity;
  if (!ps->preferred_provider) return std::nullopt;
  switch (*ps->preferred_provider) {
    case ModelProvider::Claude:
      return SetupChoice::Claude;
    case ModelProvider::Codex:
      return SetupChoice::Codex;
    case ModelProvider::DeepSeek:
      return SetupChoice::Deepseek;
    case ModelProvider::Kimi:
      return SetupChoice::Kimi;
    case ModelProvider::OpenRouter:
      return SetupChoice::Openrouter;
  }
  return std::nullopt;
}

bool openrouter_key_available() {
  return stored_openrouter_key() || env_openrouter_key().has_value();
}

settings::SettingsEdits default_choice_edits(SetupChoice c) {
  settings::SettingsEdits e;
  if (auto p = provider_of(c)) {
    e.backend = *p;
    // Choosing a provider also resets both the general harness and the provider's own one. Without
    // the first reset an earlier Antigravity choice would still win in saved_choice.
    e.harness = settings::HarnessChoice::Default;
    settings::ProviderEdit pe;
    pe.provider = *p;
    pe.harness = settings::HarnessChoice::Default;
    e.providers.push_back(pe);
  } else {
    e.harness = settings::HarnessChoice::Antigravity;
  }
  return e;
}

std::optional<std::string> save_default_choice(const fs::path& home, SetupChoice c) {
  if (auto r = settings::update_user_settings(home, default_choice_edits(c)); !r)
    return r.error().message();
  return std::nullopt;
}

bool frontend_installed(SetupChoice choice) {
  const auto& f = frontend_for(choice);
  if (harness_install::find_executable(f.executable)) return true;
  // The vendor's own install location.
  auto home = main::home_dir();
  if (!home) return false;
  // The error code overload keeps a file system error from throwing; such an error counts as not
  // installed.
  std::error_code ec;
  fs::path vendor = choice == SetupChoice::Codex
                        ? *home / ".local" / "share" / "OpenAI" / "Codex" / "bin" / "codex"
                    : choice == SetupChoice::Antigravity
                        ? *home / ".local" / "share" / "agy" / "bin" / "agy"
                        : *home / ".local" / "bin" / "claude";
  return fs::is_regular_file(vendor, ec);
}

int ensure_frontend_installed(SetupChoice choice, AnswerMode mode, std::FILE*, std::FILE* out) {
  const auto& f = frontend_for(choice);
  if (auto path = harness_install::find_executable(f.executable)) {
    line(out, fmt::format("frontend: {} found at {}", f.short_name, path->string()));
    return 0;
  }
  // Covers a program that sits in the vendor's location but was not found by find_executable.
  // There is no path at hand in that case, so the message leaves it out.
  if (frontend_installed(choice)) {
    line(out, fmt::format("frontend: {} found", f.short_name));
    return 0;
  }
  // A preview tells what would be installed and succeeds, so a dry run goes on to the remaining
  // steps.
  if (mode == AnswerMode::preview) {
    line(out, fmt::format("frontend: {} is not installed; would install {} ({})", f.short_name,
                          f.display_name, f.preview_install));
    return 0;
  }
  line(out,
       fmt::format("error: {} install failed: the agent CLI installer is not available in this "
                   "build. Install manually with: {}",
                   f.display_name, f.preview_install));
  return 1;
}

int report_setup_status(SetupIo& io) {
  auto home = main::home_dir();
  if (!home) {
    line(io.err, "dorv setup: cannot resolve the home directory");
    return 1;
  }
  auto saved = saved_choice(*home);
  // A saved OpenRouter choice counts as set up just while a key can be found, in the store or in
  // the environment. Exit code 3 means not ready, which callers can tell from 1, a missing home
  // directory.
  if (!saved || (*saved == SetupChoice::Openrouter && !openrouter_key_available())) {
    line(io.out, "dorv setup: not set up yet; run `dorv setup`");
    return 3;
  }
  if (frontend_installed(*saved)) {
    line(io.out, "dorv setup: set up");
    return 0;
  }
  line(io.out,
       fmt::format("dorv setup: {} launches need {}, which is not installed; run `dorv setup`",
                   settings::setup_choice_name(*saved), frontend_for(*saved).executable));
  return 3;
}

int report_setup_status() {
  auto io = default_io();
  return report_setup_status(io);
}

namespace {

// The interpreter aliases of the running version; false when the run is to be marked failed.
bool alias_step(const fs::path& home, bool dry_run, const SetupServices& services, SetupIo& io) {
  const fs::path exe = hot_reload::current_exe_path();
  const auto stem = multicall::command_stem(exe.string());
  // The aliases belong to the dorv program, so a process running under another name skips the step
  // and the wizard still goes on. The name is compared without regard to case.
  if (exe.empty() || !stem || !common::ascii::iequals(*stem, "dorv")) {
    line(io.out, "aliases: skipped, this process is not the dorv executable");
    return true;
  }
  // Both services are needed: one names the aliases, the other installs them. The check keeps the
  // later calls from reaching an empty function.
  if (!services.alias_names || !services.install_aliases) {
    line(io.out, "aliases: skipped, the alias installer is not available in this build");
    return true;
  }
  auto folder = version_dir::sync_version_image(home, exe);
  if (!folder) {
    line(io.err,
         fmt::format("dorv setup: could not read {}: {}", exe.string(), folder.error().message()));
    return false;
  }
  const fs::path shims = *folder / "shims";
  const auto names = services.alias_names();
  std::error_code ec;
  // If the path cannot be resolved, ec is set and every alias counts as missing, because there is
  // no target to compare the links with.
  const fs::path target = fs::canonical(exe, ec);
  std::vector<std::string> missing;
  for (const auto& n : names)
    if (ec || !wendl_activate::alias_is_current(target, shims / n)) missing.push_back(n);
  if (missing.empty()) {
    line(io.out,
         fmt::format("aliases: all {} already installed in {}", names.size(), shims.string()));
    return true;
  }
  if (dry_run) {
    std::string list;
    // The separator is put in front of each name but the first, so two names a and b give "a, b".
    for (const auto& n : missing) list += (list.empty() ? "" : ", ") + n;
    line(io.out, fmt::format("aliases: would install {} of {} into {}: {}", missing.size(),
                             names.size(), shims.string(), list));
    return true;
  }
  // The installer gets no list of missing names, so the number reported below is its own count and
  // can differ from missing.size().
  auto placed = services.install_aliases(home, exe);
  if (!placed) {
    line(io.err, "dorv setup: could not install aliases: " + placed.error().message());
    return false;
  }
  line(io.out,
       fmt::format("aliases: installed {} of {} into {}", *placed, names.size(), shims.string()));
  return true;
}

}  // namespace

int run_setup_wizard(const SetupFlags& flags, SetupIo& io, const SetupServices& services) {
  auto home = main::home_dir();
  if (!home) {
    line(io.err, "dorv setup: cannot resolve the home directory");
    return 1;
  }
  // A run that may ask questions needs a terminal. With --yes nothing is asked, and a dry run
  // neither asks nor saves a choice, so both are let through.
  if (!flags.dry_run && !flags.yes && !io.terminal) {
    line(io.err,
         "dorv setup: no interactive terminal; rerun with --yes (optionally --provider "
         "claude|codex|openrouter|antigravity), or --dry-run to preview");
    return 2;
  }
  if (flags.dry_run) line(io.out, "dorv setup --dry-run: nothing will be changed");
  bool interactive = io.terminal && !flags.yes && !flags.dry_run;
  // A dry run takes precedence, so --dry-run together with --yes is still a preview. Without a dry
  // run, --yes gives assume_yes even on a terminal.
  AnswerMode mode = flags.dry_run ? AnswerMode::preview
                    : interactive ? AnswerMode::ask
                                  : AnswerMode::assume_yes;
  // Refused before the alias step, so this flag ends the run with nothing set up.
  if (flags.import_quorix) {
    line(io.err, "dorv setup: --import-quorix: the Quorix import is not available in this build");
    return 2;
  }
  // Flushes before leaving so that the lines already reported are not held back.
  if (!alias_step(*home, flags.dry_run, services, io)) {
    std::fflush(io.out);
    return 1;
  }
  auto chosen = configure_provider(*home, flags.dry_run, flags.provider, interactive, io);
  if (!chosen) return chosen.error();
  std::fflush(io.out);
  // Uses the choice that was just settled, not the flag, because the flag may be empty. A nonzero
  // result ends the run here, with the default already saved and the shell profiles not reached.
  if (int r = ensure_frontend_installed(*chosen, mode, io.in, io.out); r != 0) return r;
  if (!flags.write_profile) {
    line(io.out,
         "shell profiles and PATH: not touched (pass --write-profile to activate dorv in new "
         "shells)");
  } else if (flags.dry_run) {
    line(io.out,
         "shell profiles and PATH: would run the installer for this version with shell activation");
  } else if (!services.installer.run) {
    line(io.err,
         "dorv setup: the installer is not available in this build; shell profiles were not "
         "changed");
    std::fflush(io.out);
    return 1;
  } else {
    // The installer owns every shell-profile and PATH edit.
    std::fflush(io.out);
    // The installer's exit code becomes the wizard's. The flush before it keeps the wizard's lines
    // ahead of whatever the installer prints.
    return services.installer.run(multicall::InstallCurrent{}, flags.yes, true).exit_code;
  }
  std::fflush(io.out);
  return 0;
}

int resolve_setup_home() {
  auto io = default_io();
  auto home = main::home_dir();
  if (!home) {
    line(io.err, "dorv setup: cannot resolve the home directory");
    return 1;
  }
  // Runs just the provider step, with questions and real saving. Aliases, the agent program and
  // shell profiles are left out, and a cancel comes back as 130.
  auto chosen = configure_provider(*home, false, std::nullopt, true, io);
  std::fflush(io.out);
  return chosen ? 0 : chosen.error();
}

int run_setup_wizard(const SetupFlags& flags, const SetupServices& services) {
  auto io = default_io();
  return run_setup_wizard(flags, io, services);
}

}  // namespace dorv::setup
