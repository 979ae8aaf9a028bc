#pragma once
// The installer's screens: the install, confirmation and repair menus (fixed items, "Show
// details" once) and the release picker, drawn by the shared terminal selector.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/io_error.hpp"
#include "core/self_install/catalog.hpp"

namespace dorv::self_install::picker {

enum class Item : std::uint8_t {
  Install = 0,
  Retry = 1,
  Choose = 2,
  Download = 3,
  NotNow = 4,
  Details = 5
};
enum class Action : std::uint8_t { Install = 0, Choose = 1, Download = 2, NotNow = 3, Escape = 4 };

std::string item_label(Item item);
Action item_action(Item item);  // not for Details

struct InstallMenu {
  std::string title;
  std::vector<std::string> notes;
  std::vector<std::string> summary;
  std::vector<std::string> details;
  std::vector<Item> items;
  std::size_t selection = 0;
  bool colour = false;
  bool glyphs = false;
};

// `summary` and `details` are the plan's lines; none without a plan.
InstallMenu build_install_menu(const std::optional<std::string>& version,
                               const std::vector<std::string>& summary,
                               const std::vector<std::string>& details,
                               const std::string& path_note, bool first_run);
InstallMenu build_confirm_menu(const std::string& version, const std::vector<std::string>& summary,
                               const std::vector<std::string>& details,
                               const std::string& path_note);
InstallMenu build_repair_menu(std::string title);

// Removes the details item (after it was used once), keeping the selection in the list.
void drop_details(InstallMenu& menu);

common::Result<Action, common::IoError> run_install_menu(InstallMenu menu);

struct PickerChoice {
  std::optional<catalog::ReleaseAsset> asset;  // none: Esc
};
// The first row whose version is the latest is preselected, else the first.
std::size_t initial_release_row(const std::vector<catalog::ReleaseAsset>& rows,
                                const std::string& latest);
common::Result<PickerChoice, common::IoError> choose_release(
    const std::vector<catalog::ReleaseAsset>& rows, const std::string& latest);

}  // namespace dorv::self_install::picker
