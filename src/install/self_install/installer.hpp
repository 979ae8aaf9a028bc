#pragma once
// The installer's entry: consent rules (a terminal or --yes), the menus and the release picker,
// planning and executing the install transaction, activation on PATH with one repair offer, and
// one outcome with a stable reason word for every way out.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "entry/multicall/installer.hpp"
#include "install/self_install/transaction.hpp"

namespace dorv::self_install::transaction {

multicall::InstallerOutcome run_installer(const multicall::InstallChoice& choice, bool yes,
                                          bool modify_path);
// --installer-plan-json: plans only and prints "dorv-installer-plan/v1"; the exit code.
int print_install_plan(const multicall::InstallChoice& choice, bool modify_path);
// The first bare run from a terminal without dorv on PATH: the install menu, "Not now" first.
multicall::InstallerHandled offer_first_run();
// The services the entry's installer options are served with.
multicall::InstallerServices installer_services();

// "dorv-installer-plan/v1", keys in the document's order.
nlohmann::ordered_json plan_document(const InstallPlan& plan);
// "dorv {E} (upgrade)" and the other Replaces texts.
std::string replaces_text(const InstallPlan& plan);
// The PATH note under a menu's title.
std::string path_note(const InstallPlan& plan);

}  // namespace dorv::self_install::transaction
