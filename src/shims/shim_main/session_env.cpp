#include "shims/shim_main/session_env.hpp"

#include <cstdio>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "core/wendl_activate/alias_link.hpp"
#include "entry/multicall/multicall.hpp"
#include "entry/shim_lookup/lookup.hpp"
#include "entry/version_dir.hpp"
#include "settings/config/repo_config.hpp"
#include "settings/settings/accessors.hpp"
#include "shims/shim_main/legacy_rm_shims.hpp"
#include "shims/shim_main/registry.hpp"

namespace dorv::shim_main::session_env {

namespace fs = std::filesystem;
namespace sl = shim_lookup;

std::string build_shim_path(const std::string& path_value, const fs::path& folder) {
  const std::string f = folder.string();
  if (path_value.empty()) return f;
  const auto parts = sl::split_path(path_value);
  if (parts.front() == f) return path_value;  // already first: left as it is
  std::string out = f;
  for (const auto& part : parts) {
    if (part == f) continue;
    out += ":" + part;
  }
  return out;
}

std::optional<fs::path> find_python(const std::string& path_value,
                                    const std::vector<fs::path>& skip, const fs::path& exe) {
  std::vector<std::string> names = {"python3"};
  for (int minor = 13; minor >= 8; --minor) names.push_back("python3." + std::to_string(minor));
  names.push_back("python");
  for (const auto& entry : sl::split_path(path_value))
    for (const auto& n : names)
      if (auto p = sl::search_path_entries({entry}, n, exe, skip)) return p;
  return std::nullopt;
}

common::Result<std::size_t> install_python_shims(const fs::path& home, const fs::path& exe) {
  std::error_code ec;
  if (!fs::is_regular_file(exe, ec)) return 0;
  legacy_rm_shims::remove_retired_rm_aliases(home / ".dorv" / "state" / "shims");
  auto folder = version_dir::ensure_version_image(home, exe);
  if (!folder) return std::unexpected(folder.error());
  const fs::path dir = *folder / "shims";
  fs::create_directories(dir, ec);
  if (ec) return common::fail(ec.message());
  const fs::path image = version_dir::image_exe_path(*folder);
  namespace wa = wendl_activate;
  const std::vector<wa::AliasMethod> methods = {wa::AliasMethod::HardLink, wa::AliasMethod::Symlink,
                                                wa::AliasMethod::Copy};
  std::size_t placed = 0;
  for (const auto& name : registry::folder_aliases(registry::Folder::shims)) {
    auto made = wa::install_alias_link(image, dir / name, methods);
    if (!made) return common::fail(made.error().message());
    if (*made != wa::AliasMethod::AlreadyCurrent) ++placed;
  }
  return placed;
}

common::Result<SessionShims> prepare_session_shims(const fs::path& home, const fs::path& exe,
                                                   const std::string& path_value) {
  // Only the main executable installs shims: an alias would make every shim a link of itself.
  auto stem = multicall::command_stem(exe.string());
  auto folder =
      stem && common::ascii::iequals(*stem, "dorv")
          ? version_dir::ensure_version_image(home, exe)
          : common::Result<fs::path>(std::unexpected(exe.string() + " is not the dorv executable"));
  if (!folder) {
    std::fprintf(stderr, "[dorv rm shim] installation failed; shell identity guard will deny: %s\n",
                 folder.error().message().c_str());
    return std::unexpected(folder.error());
  }
  SessionShims out;
  out.rm_shim_dir = *folder / "rm-shim";
  out.shims_dir = *folder / "shims";
  const std::vector<version_dir::LinkMethod> methods = {version_dir::LinkMethod::hard_link,
                                                        version_dir::LinkMethod::copy};
  for (auto [dir, code] : {std::pair{out.rm_shim_dir, registry::Folder::rm_shim},
                           std::pair{out.shims_dir, registry::Folder::shims}})
    if (auto made =
            version_dir::link_image_aliases(*folder, dir, registry::folder_aliases(code), methods);
        !made) {
      std::fprintf(stderr,
                   "[dorv rm shim] installation failed; shell identity guard will deny: %s\n",
                   made.error().message().c_str());
      return std::unexpected(made.error());
    }
  for (const auto* fixed : {"shims", "rm-shim"})
    legacy_rm_shims::remove_retired_rm_aliases(home / ".dorv" / "state" / fixed);
  auto& env = out.env;
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  if (!common::env::get("GIT_ASKPASS")) env.emplace_back("GIT_ASKPASS", "");
  auto setting = [&](auto read) {
    auto v = read(home);
    return v && !*v ? "0" : "1";
  };
  env.emplace_back("DORV_GH_SHIM_FAIL_FAST", setting([](const fs::path& h) {
                     return settings::git_pr_wait_fail_fast_at(h);
                   }));
  env.emplace_back("DORV_GH_READ_BROKER",
                   setting([](const fs::path& h) { return settings::git_gh_read_broker(h); }));
  std::error_code cwd_ec;
  const auto cwd = fs::current_path(cwd_ec);
  if (!cwd_ec && !common::env::get("WENDL_PORCELAIN"))
    if (auto repo = config::load_merged_repo_config(cwd);
        repo && repo->use_wendl && repo->porcelain)
      env.emplace_back("WENDL_PORCELAIN", "1");
  // The executable's own folder is never skipped here: the real tools may stand beside it.
  auto skip = sl::shim_skip_dirs(exe, out.rm_shim_dir, home);
  const auto own = sl::canonical_or_self(exe).parent_path();
  std::erase(skip, own);
  skip.push_back(sl::canonical_or_self(out.rm_shim_dir));
  skip.push_back(sl::canonical_or_self(out.shims_dir));
  auto gh = sl::find_real_target_on_path(path_value, "gh", exe, skip);
  env.emplace_back("DORV_GH_SHIM_ACTIVE", gh ? "1" : "0");
  if (gh) {
    const std::string text = sl::canonical_or_self(*gh).string();
    env.emplace_back("DORV_GH_SHIM_TARGET", text);
    if (!common::env::get("QVD_REAL_GH")) env.emplace_back("QVD_REAL_GH", text);
    auto repo = cwd_ec ? std::nullopt : config::load_merged_repo_config(cwd);
    env.emplace_back("DORV_GH_BACKEND", repo && repo->gh_backend_qvd ? "qvd" : "gh");
  }
  if (auto git = sl::find_real_target_on_path(path_value, "git", exe, skip))
    env.emplace_back("DORV_GIT_SHIM_TARGET", sl::canonical_or_self(*git).string());
  else
    env.emplace_back("DORV_GIT_SHIM_TARGET", std::nullopt);
  if (auto py = find_python(path_value, skip, exe))
    env.emplace_back("DORV_PYTHON_SHIM_TARGET", py->string());
  env.emplace_back("PATH",
                   build_shim_path(build_shim_path(path_value, out.shims_dir), out.rm_shim_dir));
  env.emplace_back("DORV_RM_SHIM_DIR", out.rm_shim_dir.string());
  env.emplace_back(std::string(registry::kAbiKey), std::string(registry::kAbi));
  return out;
}

}  // namespace dorv::shim_main::session_env
