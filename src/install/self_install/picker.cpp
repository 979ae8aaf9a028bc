/*
 * Builds the installer's terminal menus and runs them, along with a list of releases, through the
 * shared selector. The build functions fill an InstallMenu with texts, items and a starting row;
 * run_install_menu draws it on stderr, reads keys from stdin and turns the chosen row into an
 * Action. A row index links screen and data: the key handlers move it, and the same index picks
 * the item or release once the selector returns. Showing details is handled inside the loop, so
 * callers get back a decision or an I/O error.
 */
#include "install/self_install/picker.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/core.h>

#include "common/version.hpp"
#include "core/selector/picker.hpp"

namespace dorv::self_install::picker {

namespace {

// Serves as the selector's view in run_install_menu, so it rebuilds the rows from the menu's
// current items and selection and keeps no state of its own.
selector::SelectorView menu_view(const InstallMenu& m) {
  selector::SelectorView v;
  v.title = m.title;
  v.intro = m.notes;
  for (const auto& s : m.summary) v.intro.push_back(s);
  for (std::size_t i = 0; i < m.items.size(); ++i) {
    selector::SelectorRow row;
    row.key = std::to_string(i);
    row.label = item_label(m.items[i]);
    row.is_selected = i == m.selection;
    v.rows.push_back(std::move(row));
  }
  v.footer = {m.glyphs ? "↑/↓ move · Enter select · Esc cancel"
                       : "Up/Down move, Enter select, Esc cancel"};
  v.unicode = m.glyphs;
  v.layout = m.colour ? selector::ViewLayout::list_colour : selector::ViewLayout::list_plain;
  return v;
}

}  // namespace

std::string item_label(Item item) {
  switch (item) {
    case Item::Install:
      return "Install";
    case Item::Retry:
      return "Retry command setup";
    case Item::Choose:
      return "Choose another version";
    case Item::Download:
      return "Open download page";
    case Item::NotNow:
      return "Not now";
    case Item::Details:
      return "Show details";
  }
  // Reached only by a value outside the enum, since the switch covers every item; the label is
  // then empty.
  return {};
}

// Install and Retry share one action, so a caller must know which menu it ran to tell them apart.
// Details would fall into the default and read as NotNow, which is why run_install_menu handles it
// before calling here.
Action item_action(Item item) {
  switch (item) {
    case Item::Install:
    case Item::Retry:
      return Action::Install;
    case Item::Choose:
      return Action::Choose;
    case Item::Download:
      return Action::Download;
    default:
      return Action::NotNow;
  }
}

InstallMenu build_install_menu(const std::optional<std::string>& version,
                               const std::vector<std::string>& summary,
                               const std::vector<std::string>& details,
                               const std::string& path_note, bool first_run) {
  const auto style = selector::detect_terminal_style();
  InstallMenu m;
  // Without a plan there is no version to name, so the title falls back to the version of this
  // build.
  m.title = "\rInstall dorv " + version.value_or(std::string(common::kVersion));
  if (first_run) m.notes.push_back("dorv is not set up as a command yet.");
  if (version) m.notes.push_back(path_note);
  m.summary = summary;
  m.details = details;
  m.items = {Item::Install, Item::Choose, Item::Download, Item::NotNow};
  // Details goes last, so adding it leaves the rows before it, and the preselected index, where
  // they are.
  if (version) m.items.push_back(Item::Details);
  // Row 3 is NotNow in the list above, so pressing Enter straight away on a first run installs
  // nothing. Reordering the items means changing this number too.
  m.selection = first_run ? 3 : 0;
  m.colour = style.colour;
  m.glyphs = style.unicode;
  return m;
}

InstallMenu build_confirm_menu(const std::string& version, const std::vector<std::string>& summary,
                               const std::vector<std::string>& details,
                               const std::string& path_note) {
  const auto style = selector::detect_terminal_style();
  InstallMenu m;
  m.title = "\rInstall dorv " + version;
  m.notes = {path_note};
  m.summary = summary;
  m.details = details;
  m.items = {Item::Install, Item::NotNow, Item::Details};
  // Row 1 is NotNow, so the user has to move up to Install before Enter confirms.
  m.selection = 1;
  m.colour = style.colour;
  m.glyphs = style.unicode;
  return m;
}

InstallMenu build_repair_menu(std::string title) {
  const auto style = selector::detect_terminal_style();
  InstallMenu m;
  m.title = std::move(title);
  m.notes = {"dorv is installed, but new terminals cannot find it yet.",
             "Retry once? Nothing changes unless you choose to retry."};
  m.items = {Item::Retry, Item::NotNow};
  // Row 1 is NotNow, which keeps the promise made in the notes.
  m.selection = 1;
  m.colour = style.colour;
  m.glyphs = style.unicode;
  return m;
}

// In the full install menu Details is row 4; removing it leaves four items, and the selection is
// pulled back from 4 to 3, NotNow. An empty list is left alone because size() - 1 would wrap
// around.
void drop_details(InstallMenu& m) {
  std::erase(m.items, Item::Details);
  if (!m.items.empty() && m.selection >= m.items.size()) m.selection = m.items.size() - 1;
}

// Takes the menu by value because the key handler and drop_details change it. The loop goes round
// again only after Details, which is then removed, so the details are printed at most once per
// run.
common::Result<Action, common::IoError> run_install_menu(InstallMenu m) {
  for (;;) {
    auto r = selector::run_picker(
        STDIN_FILENO, STDERR_FILENO, [&](std::chrono::milliseconds) { return menu_view(m); },
        [&](const selector::SelectorKey& key) -> selector::KeyAnswer {
          switch (key.kind) {
            case selector::KeyKind::Up:
              // The selection stops at both ends instead of wrapping, which keeps it a valid index
              // into the items.
              if (m.selection > 0) --m.selection;
              return selector::KeyRedraw{};
            case selector::KeyKind::Down:
              if (m.selection + 1 < m.items.size()) ++m.selection;
              return selector::KeyRedraw{};
            case selector::KeyKind::Enter:
              return selector::KeyDone{m.selection};
            case selector::KeyKind::Esc:
              return selector::KeyDone{std::nullopt};
            default:
              return selector::KeyIgnore{};
          }
        });
    if (!r) return std::unexpected(r.error());
    // The outer result carries an I/O error and the inner optional is empty after Esc; both must
    // be ruled out before the double dereference below.
    if (!*r) return Action::Escape;
    const Item chosen = m.items[**r];
    if (chosen != Item::Details) return item_action(chosen);
    std::string text;
    for (const auto& d : m.details) text += d + "\n";
    std::fprintf(stderr, "\n%s", text.c_str());
    drop_details(m);
  }
}

// An empty list also gives 0, so the result is not always a valid index; choose_release guards
// against that at Enter.
std::size_t initial_release_row(const std::vector<catalog::ReleaseAsset>& rows,
                                const std::string& latest) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].version == latest) return i;
  return 0;
}

common::Result<PickerChoice, common::IoError> choose_release(
    const std::vector<catalog::ReleaseAsset>& rows, const std::string& latest) {
  const auto style = selector::detect_terminal_style();
  std::size_t sel = initial_release_row(rows, latest);
  // Captures sel by reference, so a move made by the key handler shows in the next view.
  auto view = [&](std::chrono::milliseconds) {
    selector::SelectorView v;
    v.title = "Choose a dorv release";
    v.intro = {fmt::format("This copy: {}   Latest: {}", common::kVersion, latest),
               "You review the version you pick before it installs."};
    for (std::size_t i = 0; i < rows.size(); ++i) {
      selector::SelectorRow row;
      row.key = rows[i].version;
      row.label = "dorv " + rows[i].version;
      row.extra = selector::RowExtraValue{rows[i].filename};
      row.is_current = rows[i].version == common::kVersion;
      row.is_latest = rows[i].version == latest;
      row.is_selected = i == sel;
      v.rows.push_back(std::move(row));
    }
    v.footer = {style.unicode ? "↑/↓ move · Enter select · Esc cancel"
                              : "Up/Down move, Enter select, Esc cancel"};
    v.unicode = style.unicode;
    v.layout = style.colour ? selector::ViewLayout::list_colour : selector::ViewLayout::list_plain;
    return v;
  };
  auto r = selector::run_picker(STDIN_FILENO, STDERR_FILENO, view,
                                [&](const selector::SelectorKey& key) -> selector::KeyAnswer {
                                  switch (key.kind) {
                                    case selector::KeyKind::Up:
                                      if (sel > 0) --sel;
                                      return selector::KeyRedraw{};
                                    case selector::KeyKind::Down:
                                      if (sel + 1 < rows.size()) ++sel;
                                      return selector::KeyRedraw{};
                                    case selector::KeyKind::Enter:
                                      // With no rows sel points at nothing, so Enter is ignored
                                      // and Esc remains the way out.
                                      if (rows.empty()) return selector::KeyIgnore{};
                                      return selector::KeyDone{sel};
                                    case selector::KeyKind::Esc:
                                      return selector::KeyDone{std::nullopt};
                                    default:
                                      return selector::KeyIgnore{};
                                  }
                                });
  if (!r) return std::unexpected(r.error());
  if (!*r) return PickerChoice{};
  return PickerChoice{rows[**r]};
}

}  // namespace dorv::self_install::picker
