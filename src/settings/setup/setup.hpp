#pragma once
// `dorv setup`: choose what dorv launches by default, make sure its credentials, default model and
// agent CLI are in place, and report what is already done. `--check` only reports.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "core/settings/names.hpp"
#include "entry/multicall/installer.hpp"
#include "settings/settings/edits.hpp"

namespace dorv::setup {

namespace fs = std::filesystem;
using settings::SetupChoice;

struct SetupFlags {
  bool dry_run = false;
  bool yes = false;
  bool write_profile = false;
  bool import_quorix = false;
  std::optional<SetupChoice> provider;
};

enum class AnswerMode : std::uint8_t { preview, assume_yes, ask };

struct Frontend {
  const char* short_name;
  const char* display_name;
  const char* vendor;
  const char* prompt;
  const char* preview_install;
  const char* executable;
};
const Frontend& frontend_for(SetupChoice choice);

// What setup needs from the terminal and the machine; tests give their own.
struct SetupIo {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::FILE* in = stdin;
  bool terminal = false;  // standard input and standard error are terminals
  // The one-choice menu; index, or a negative exit code (130 cancelled, 1 failed).
  std::function<int(const std::string& title, const std::vector<std::string>& entries)> menu;
};
SetupIo default_io();

// What setup runs from the groups above it: the installer of the running version, and the
// interpreter aliases of the shims. A missing one is reported as not available in this build.
struct SetupServices {
  multicall::InstallerServices installer;
  // The alias file names of the version's `shims` folder, in their order.
  std::function<std::vector<std::string>()> alias_names;
  // Places the missing or stale aliases; the number written.
  std::function<common::Result<std::size_t>(const fs::path& home, const fs::path& exe)>
      install_aliases;
};

int run_setup_wizard(const SetupFlags& flags, const SetupServices& services = {});
int run_setup_wizard(const SetupFlags& flags, SetupIo& io, const SetupServices& services = {});
int report_setup_status();
// The installer's entry after an install on a terminal: the interactive provider step alone.
int resolve_setup_home();
int report_setup_status(SetupIo& io);

std::optional<SetupChoice> saved_choice(const fs::path& home);
bool openrouter_key_available();
std::string_view choice_label(SetupChoice c);
settings::SettingsEdits default_choice_edits(SetupChoice c);
std::optional<std::string> save_default_choice(const fs::path& home, SetupChoice c);

bool frontend_installed(SetupChoice choice);
int ensure_frontend_installed(SetupChoice choice, AnswerMode mode, std::FILE* in, std::FILE* out);

inline constexpr const char* kDefaultOpenRouterModel = "deepseek/deepseek-v4.1-flash-1017";

}  // namespace dorv::setup
