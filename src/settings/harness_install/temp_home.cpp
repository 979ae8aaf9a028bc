#include "settings/harness_install/temp_home.hpp"

#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "common/env.hpp"
#include "common/error.hpp"

namespace dorv::harness_install {

common::Result<fs::path> create_temporary_install_home() {
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (ec)
    return common::fail(fmt::format("cannot create a temporary install home: {}", ec.message()));
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char rnd[16];
    if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) break;
    std::string name = kTempHomePrefix;
    for (auto b : rnd) name += kAlphabet[b % (sizeof kAlphabet - 1)];
    auto dir = tmp / name;
    // Created exclusively and owner-only: the name is never one that already exists.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) break;
  }
  return common::fail(fmt::format("cannot create a temporary install home: {}",
                                     std::error_code(errno, std::generic_category()).message()));
}

EnvPairs env_without_home(const EnvPairs& env) {
  EnvPairs out;
  for (const auto& kv : env)
    if (kv.first != "HOME") out.push_back(kv);
  return out;
}

EnvPairs installer_env_with_home(const EnvPairs& env, const fs::path& temp_home) {
  auto out = env_without_home(env);
  out.emplace_back("HOME", temp_home.string());
  return out;
}

fs::path temporary_claude_binary_path(const fs::path& home) {
  return home / ".local" / "bin" / kClaudeBinaryName;
}

common::Result<std::pair<fs::path, fs::path>> link_claude_from_temporary_home(
    const fs::path& temp_home, const fs::path& user_home) {
  auto binary = temporary_claude_binary_path(temp_home);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(binary, ec)))
    return common::fail(
        fmt::format("the installer finished but left no binary at {}", binary.string()));
  fs::remove_all(temp_home / ".claude" / "downloads", ec);
  auto folder = user_home / ".local" / "bin";
  fs::create_directories(folder, ec);
  if (ec)
    return common::fail(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  auto link = folder / kClaudeBinaryName;
  if (fs::exists(fs::symlink_status(link, ec))) {
    if (::unlink(link.c_str()) != 0)
      return common::fail(
          fmt::format("cannot replace {}: {}", link.string(),
                      std::error_code(errno, std::generic_category()).message()));
  }
  fs::create_symlink(binary, link, ec);
  if (ec) return common::fail(fmt::format("cannot link {}: {}", link.string(), ec.message()));
  return std::pair{binary, link};
}

std::optional<fs::path> temporary_install_home_of(const fs::path& binary) {
  std::error_code ec;
  auto path = fs::canonical(binary, ec);
  if (ec) return std::nullopt;
  auto tmp = fs::canonical(fs::temp_directory_path(ec), ec);
  if (ec) return std::nullopt;
  auto rel = path.lexically_relative(tmp);
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return std::nullopt;
  auto first = rel.begin()->string();
  if (!first.starts_with(kTempHomePrefix)) return std::nullopt;
  return tmp / first;
}

std::vector<std::string> missing_cpu_features() {
  __builtin_cpu_init();
  std::vector<std::string> out;
  if (!__builtin_cpu_supports("ssse3")) out.push_back("ssse3");
  if (!__builtin_cpu_supports("sse4.1")) out.push_back("sse4.1");
  if (!__builtin_cpu_supports("sse4.2")) out.push_back("sse4.2");
  if (!__builtin_cpu_supports("popcnt")) out.push_back("popcnt");
  if (!__builtin_cpu_supports("avx")) out.push_back("avx");
  if (!__builtin_cpu_supports("avx2")) out.push_back("avx2");
  return out;
}

std::optional<fs::path> find_executable_in(std::string_view name, std::string_view path_list) {
  auto usable = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    fs::path p(name);
    return usable(p) ? std::optional(p) : std::nullopt;
  }
  size_t start = 0;
  for (;;) {
    auto colon = path_list.find(':', start);
    auto dir = path_list.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (!dir.empty()) {
      auto cand = fs::path(dir) / name;
      if (usable(cand)) return cand;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> find_executable(std::string_view name) {
  return find_executable_in(name, common::env::get("PATH").value_or(""));
}

}  // namespace dorv::harness_install
