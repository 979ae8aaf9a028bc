#include "entry/shim_lookup/lookup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "entry/multicall/multicall.hpp"
#include "entry/version_dir.hpp"

namespace dorv::shim_lookup {
namespace fs = std::filesystem;

EnvLookup process_env() {
  return [](std::string_view name) { return common::env::get(name); };
}

Path canonical_or_self(const Path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

bool names_file(const Path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (!ec) return fs::is_regular_file(st);
  auto own = fs::symlink_status(p, ec);
  if (ec) return false;
  return fs::is_symlink(own) || (fs::exists(own) && !fs::is_directory(own));
}

namespace {

bool same_bytes(const Path& a, const Path& b, std::uintmax_t size) {
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return false;
  int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fb < 0) {
    ::close(fa);
    return false;
  }
  bool same = true;
  std::uintmax_t seen = 0;
  // On the heap, made only here: as thread-local arrays they were 128 KiB that the loader zeroes
  // for every process and thread, a fifth of the start-up's page faults.
  constexpr std::size_t kChunk = 65536;
  auto buffers = std::make_unique_for_overwrite<char[]>(2 * kChunk);
  char* ba = buffers.get();
  char* bb = ba + kChunk;
  while (same) {
    ssize_t na = ::read(fa, ba, kChunk);
    if (na < 0) {
      same = false;
      break;
    }
    if (na == 0) break;
    ssize_t got = 0;
    while (got < na) {
      ssize_t nb = ::read(fb, bb + got, static_cast<std::size_t>(na - got));
      if (nb <= 0) break;
      got += nb;
    }
    same = got == na && std::memcmp(ba, bb, static_cast<std::size_t>(na)) == 0;
    seen += static_cast<std::uintmax_t>(na);
  }
  ::close(fa);
  ::close(fb);
  return same && seen == size;
}

bool in_list(const std::vector<Path>& skip, const Path& p) {
  return std::find(skip.begin(), skip.end(), p) != skip.end();
}

// The fixed shim folders of the state directory and those of every version directory.
void add_state_shim_dirs(std::vector<Path>& out, const Path& home) {
  const Path state = home / ".dorv" / "state";
  out.push_back(canonical_or_self(state / "shims"));
  out.push_back(canonical_or_self(state / "rm-shim"));
  for (const char* name : {"shims", "rm-shim"})
    for (const auto& d : version_dir::list_version_subdirs(home, name))
      out.push_back(canonical_or_self(d));
}

}  // namespace

bool is_same_program(const Path& candidate, const Path& program) {
  const Path prog = canonical_or_self(program);
  if (candidate == prog) return true;
  struct stat a {
  }, b{};
  if (::stat(candidate.c_str(), &a) != 0 || ::stat(prog.c_str(), &b) != 0) return false;
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode) || a.st_size != b.st_size) return false;
  return same_bytes(candidate, prog, static_cast<std::uintmax_t>(a.st_size));
}

std::optional<Path> own_folder(const Path& program) {
  auto stem = multicall::command_stem(program.native());
  if (stem && common::ascii::iequals(*stem, "dorv")) return std::nullopt;
  return canonical_or_self(program).parent_path();
}

std::vector<Path> shim_skip_dirs(const Path& program, const std::optional<Path>& session_dir,
                                 const std::optional<Path>& home) {
  std::vector<Path> out;
  if (auto own = own_folder(program)) out.push_back(*own);
  if (session_dir) out.push_back(canonical_or_self(*session_dir));
  if (home) add_state_shim_dirs(out, *home);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool is_real_target_candidate(const Path& target, const Path& program,
                              const std::vector<Path>& skip) {
  if (!target.is_absolute() || !names_file(target)) return false;
  const Path canon = canonical_or_self(target);
  if (in_list(skip, canon.parent_path())) return false;
  if (in_list(skip, canonical_or_self(target.parent_path()))) return false;
  return !is_same_program(canon, program);
}

std::optional<Path> search_path_entries(const std::vector<std::string>& entries,
                                        std::string_view file_name, const Path& program,
                                        const std::vector<Path>& skip) {
  for (const auto& e : entries) {
    if (e.empty()) continue;
    const Path dir(e);
    if (!dir.is_absolute()) continue;
    if (in_list(skip, canonical_or_self(dir))) continue;
    Path candidate = dir / std::string(file_name);
    if (names_file(candidate) && !is_same_program(canonical_or_self(candidate), program))
      return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> split_path(std::string_view path_value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    auto end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    out.emplace_back(path_value.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<Path> find_real_target_on_path(std::string_view path_value,
                                             std::string_view file_name, const Path& program,
                                             const std::vector<Path>& skip) {
  return search_path_entries(split_path(path_value), file_name, program, skip);
}

AfterShim real_command_after_shim(std::string_view file_name, std::string_view path_value,
                                  const Path& program, const std::vector<Path>& skip, bool strict) {
  const auto own = own_folder(program);
  auto entries = split_path(path_value);
  std::size_t start = entries.size() + 1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].empty()) continue;
    const Path c = canonical_or_self(entries[i]);
    if ((own && c == *own) || in_list(skip, c)) {
      start = i + 1;
      break;
    }
  }
  if (start > entries.size()) {
    if (strict) return {std::nullopt, AfterShimError::shim_folder_missing};
    start = 0;
  }
  std::vector<std::string> rest(entries.begin() + static_cast<std::ptrdiff_t>(start),
                                entries.end());
  if (auto found = search_path_entries(rest, file_name, program, skip)) return {found, {}};
  return {std::nullopt, AfterShimError::nothing_after_shim};
}

std::optional<Path> find_real_command(std::string_view name, const Path& program,
                                      const std::optional<std::string>& path_value,
                                      const std::optional<Path>& home, const EnvLookup& env) {
  std::optional<Path> session;
  if (auto d = env("DORV_RM_SHIM_DIR"); d && !d->empty()) session = Path(*d);
  auto skip = shim_skip_dirs(program, session, home);
  return real_command_after_shim(name, path_value.value_or(""), program, skip, false).found;
}

std::optional<Path> session_shim_target(std::string_view program_name, const EnvLookup& env,
                                        const std::optional<Path>& home) {
  const char* key = program_name == "gh"    ? "DORV_GH_SHIM_TARGET"
                    : program_name == "git" ? "DORV_GIT_SHIM_TARGET"
                                            : nullptr;
  if (!key) return std::nullopt;
  auto value = env(key);
  if (!value || value->empty()) return std::nullopt;
  const Path target(*value);
  std::error_code ec;
  if (!target.is_absolute() || !fs::exists(target, ec)) return std::nullopt;
  std::vector<Path> skip;
  if (auto d = env("DORV_RM_SHIM_DIR"); d && !d->empty()) skip.push_back(canonical_or_self(*d));
  if (home) add_state_shim_dirs(skip, *home);
  if (in_list(skip, canonical_or_self(target).parent_path())) return std::nullopt;
  return target;
}

}  // namespace dorv::shim_lookup
