/*
 * Fetches a git source into the cache without keeping a repository there. clone_git_source runs
 * git in a staging folder with the command line and environment built by git_clone_argv and
 * git_clone_env, reads the commit from the clone's files, deletes the git folder, then scans the
 * content and passes it to commit_revision. Once git has been started, each failure on the way
 * removes the staging folder, so the entry's current revision stays in use.
 */
#include <system_error>

#include "agents/soul/cache.hpp"
#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "entry/main/run_capture.hpp"

namespace dorv::soul::cache {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_trimmed(const fs::path& p) {
  auto t = common::read_file(p, 64 * common::kKiB);
  if (!t) return std::nullopt;
  return std::string(common::utf8::trim_white_space(*t));
}

// Formats a limit for the timeout message without trailing zeros: 2000 ms gives "2", 1500 ms gives
// "1.5".
std::string seconds_text(std::chrono::nanoseconds limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  // Adding 1000 and cutting the first digit keeps leading zeros: for 50 ms, 1050 becomes "050" and
  // the text "0.050", which is then trimmed to "0.05". The remainder isn't 0 here, so the trimming
  // stops before the point.
  auto s = std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 + 1000).substr(1);
  while (s.back() == '0') s.pop_back();
  return s;
}

}  // namespace

// Names are compared without case, so a differently spelled duplicate can't remain beside the
// values git_clone_env appends.
void drop_git_prompt_env(std::vector<std::pair<std::string, std::string>>& env) {
  std::erase_if(env, [](const auto& kv) {
    return common::ascii::iequals(kv.first, "GIT_TERMINAL_PROMPT") ||
           common::ascii::iequals(kv.first, "GIT_LFS_SKIP_SMUDGE");
  });
}

std::vector<std::pair<std::string, std::string>> git_clone_env(
    std::vector<std::pair<std::string, std::string>> env) {
  bool has_ssh = false;
  for (const auto& [k, _] : env) has_ssh = has_ssh || common::ascii::iequals(k, "GIT_SSH_COMMAND");
  drop_git_prompt_env(env);
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  env.emplace_back("GIT_LFS_SKIP_SMUDGE", "1");
  if (!has_ssh) env.emplace_back("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
  return env;
}

std::vector<std::string> git_clone_argv(const SoulBinding& binding, std::string_view url,
                                        const fs::path& content) {
  // The -c settings stand before "clone" because they are options of git itself. They check links
  // out as plain files, disable hooks and the file system monitor, and refuse the ext, file and fd
  // transports, so a local path is no usable URL here.
  std::vector<std::string> argv = {"git",
                                   "-c",
                                   "core.symlinks=false",
                                   "-c",
                                   "core.hooksPath=/dev/null",
                                   "-c",
                                   "core.fsmonitor=false",
                                   "-c",
                                   "protocol.ext.allow=never",
                                   "-c",
                                   "protocol.file.allow=never",
                                   "-c",
                                   "protocol.fd.allow=never",
                                   "clone",
                                   "--depth",
                                   "1",
                                   "--no-recurse-submodules"};
  // A missing or blank ref adds no option, and git takes the remote's default branch.
  if (binding.git_ref && !common::utf8::trim_white_space(*binding.git_ref).empty()) {
    argv.emplace_back("--branch");
    argv.push_back(*binding.git_ref);
  }
  // Ends the options, so a URL that begins with a dash is still read as an operand.
  argv.emplace_back("--");
  argv.emplace_back(url);
  argv.push_back(content.string());
  return argv;
}

// Follows HEAD the way git does: a symbolic HEAD such as "ref: refs/heads/main" leads to the loose
// file of that name, and failing that to packed-refs. A detached HEAD, as after cloning a tag,
// holds the id itself. An empty result only means that the revision is recorded without a commit.
std::optional<std::string> read_head_commit(const fs::path& git_dir) {
  auto head = read_trimmed(git_dir / "HEAD");
  if (!head) return std::nullopt;
  if (head->starts_with("ref:")) {
    std::string ref(common::utf8::trim_white_space(std::string_view(*head).substr(4)));
    // The ref becomes part of a path below, so it must be a relative path that can't lead out of
    // the git folder.
    if (ref.empty() || !validate_relative_path(ref)) return std::nullopt;
    if (auto id = read_trimmed(git_dir / ref); id && !id->empty()) return id;
    auto packed = common::read_file(git_dir / "packed-refs", 4 * common::kMiB);
    if (!packed) return std::nullopt;
    std::string_view text = *packed;
    for (std::size_t p = 0; p < text.size();) {
      auto nl = text.find('\n', p);
      auto line = text.substr(p, nl == std::string_view::npos ? text.npos : nl - p);
      p = nl == std::string_view::npos ? text.size() : nl + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      // Entries read "<id> <ref>". A peeled tag line has no space and is skipped, and the rest of
      // the header comment doesn't match a ref.
      auto sp = line.find(' ');
      if (sp == std::string_view::npos) continue;
      if (common::utf8::trim_white_space(line.substr(sp + 1)) == ref)
        return std::string(common::utf8::trim_white_space(line.substr(0, sp)));
    }
    return std::nullopt;
  }
  // Text shorter than seven characters is not taken for a commit id.
  if (head->size() <= 3 || head->size() < 7) return std::nullopt;
  return head;
}

common::Result<LoadedSoul> clone_git_source(const fs::path& home, const SoulBinding& binding,
                                            std::string_view url, std::chrono::nanoseconds limit) {
  const auto key = source_cache_key(binding.source);
  const auto revs = souls_cache_root(home) / key / "revs";
  std::error_code ec;
  fs::create_directories(revs, ec);
  if (ec) return common::fail("create cache dir: " + ec.message());
  // Refused before staging exists, so there is nothing to clean up.
  if (binding.git_ref && binding.git_ref->starts_with('-'))
    return common::fail("invalid git ref `" + *binding.git_ref + "`");
  const auto staging = revs / staging_name();
  const auto content = staging / "content";
  fs::create_directories(staging, ec);
  if (ec) return common::fail("create staging dir: " + ec.message());

  std::vector<std::pair<std::string, std::string>> env;
  for (auto& [k, v] : common::env::snapshot()) env.emplace_back(k, v);
  main::CaptureOptions options;
  options.env = git_clone_env(std::move(env));
  options.time_limit = limit;
  options.wait_limit = std::chrono::seconds(2);
  options.max_output = 4096;
  auto run = main::run_command_capturing_output(git_clone_argv(binding, url, content), std::nullopt,
                                                options);
  // Messages show the redacted form, since a URL can carry credentials.
  const std::string shown = redact_source(url);
  if (!run) {
    remove_tree_quietly(staging);
    auto msg = run.error().message();
    // This error arises after git was started, so it is reported as a failed clone and not as a
    // failed launch.
    if (msg.starts_with("waiting for "))
      return common::fail("git clone failed (exit -1) for `" + shown + "`: " + msg);
    return common::fail("failed to launch git clone: " + msg);
  }
  // Tested before the exit code, which says nothing useful about a process stopped for running too
  // long.
  if (run->timed_out) {
    remove_tree_quietly(staging);
    return common::fail("git clone timed out after " + seconds_text(limit) + "s for `" + shown +
                        "`");
  }
  if (run->code != 0) {
    remove_tree_quietly(staging);
    return common::fail("git clone failed (exit " + std::to_string(run->code) + ") for `" + shown +
                        "`: " + run->output);
  }
  // The id has to be read before the git folder goes, and that folder has to go before the scan,
  // so that neither the scan nor the stored revision includes it.
  auto commit = read_head_commit(content / ".git");
  remove_tree_quietly(content / ".git");
  auto scan = scan_soul_content(content);
  if (!scan) {
    remove_tree_quietly(staging);
    return std::unexpected(scan.error());
  }
  return commit_revision(home, key, binding, staging, *scan, commit, std::nullopt);
}

}  // namespace dorv::soul::cache
