#include "main/main/rm_identity_step.hpp"

#include <cstdio>

#include "common/env.hpp"
#include "main/main/hook_notices.hpp"
#include "shims/shim_main/session_env.hpp"

namespace dorv::main {

EnvChanges ensure_rm_identity(const std::optional<std::filesystem::path>& repo_root,
                              const std::optional<std::filesystem::path>& home,
                              const std::filesystem::path& exe, const std::string& path_value) {
  EnvChanges env;
  bool skipped = common::env::get("DORV_SKIP_RM_IDENTITY").has_value();
  if (repo_root && !exe.empty())
    if (auto relax = relax_rm_identity_in_own_repo(*repo_root, exe)) {
      env.emplace_back(relax->first, relax->second);
      skipped = true;
    }
  // A failure the shims did not get to print is printed here, in the same words.
  std::optional<std::string> failure;
  if (!home)
    failure = "home directory unavailable";
  else if (exe.empty())
    failure = "the running executable is unknown";
  if (failure)
    std::fprintf(stderr, "[dorv rm shim] installation failed; shell identity guard will deny: %s\n",
                 failure->c_str());
  else if (auto shims = shim_main::session_env::prepare_session_shims(*home, exe, path_value))
    for (auto& change : shims->env) env.push_back(std::move(change));
  else
    failure = shims.error().message();
  // A variable left over from an earlier session never outlives a working installation.
  env.emplace_back(kRmShimFailedVar, failure && !skipped ? failure : std::nullopt);
  return env;
}

}  // namespace dorv::main
