/*
 * Asks git for the URL of the `origin` remote and turns such a URL into the web address of the
 * repository's issue list. The parser cuts the text into host and path, drops user, port and
 * `.git`, and lets the host name choose between the GitLab and GitHub address forms.
 */
#include "workflow/grind/remote_url.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "entry/main/run_capture.hpp"

namespace dorv::grind {

std::optional<std::string> read_origin_url(const std::filesystem::path& dir) {
  auto r = main::run_command_capturing_output(
      {"git", "-C", common::utf8::lossy(dir.string()), "config", "--get", "remote.origin.url"},
      std::nullopt);
  if (!r || r->code != 0) return std::nullopt;
  std::string t(common::utf8::trim_white_space(r->output));
  if (t.empty()) return std::nullopt;
  return t;
}

// Takes two forms: one with a scheme, and git's short one, where `user@host:team/app.git` gives
// the host `host` and the path `team/app`.
common::Result<std::string> parse_remote_url(std::string_view url) {
  const std::string_view t = common::utf8::trim_white_space(url);
  auto unparsable = [&] {
    return common::fail("could not parse git remote URL: " + std::string(url));
  };
  std::string_view host, path;
  if (const auto scheme = t.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = t.substr(scheme + 3);
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return unparsable();
    const std::string_view host_part = rest.substr(0, slash);
    // Cuts off a port, which belongs to the git transport and not to the web address.
    host = common::utf8::trim_white_space(host_part.substr(0, host_part.find(':')));
    path = rest.substr(slash + 1);
    if (host.empty() || path.empty()) return unparsable();
  } else {
    const auto colon = t.find(':');
    if (colon == std::string_view::npos) return unparsable();
    std::string_view before = t.substr(0, colon);
    // A slash before the first colon means a file path, not a host.
    if (before.find('/') != std::string_view::npos) return unparsable();
    path = t.substr(colon + 1);
    if (path.empty()) return unparsable();
    if (const auto at = before.rfind('@'); at != std::string_view::npos)
      before.remove_prefix(at + 1);
    host = common::utf8::trim_white_space(before);
    if (host.empty()) return unparsable();
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  while (path.ends_with(".git")) path.remove_suffix(4);
  // Slashes go before `.git`, so `team/app.git/` ends as `team/app`; a path made of nothing else
  // ends empty here.
  if (path.empty())
    return common::fail("git remote URL has no repository path: " + std::string(url));
  const std::string base = "https://" + std::string(host) + "/" + std::string(path);
  const std::string lower = common::ascii::lower(host);
  // A substring test, so self-hosted names such as `gitlab.corp` match too.
  if (lower.find("gitlab") != std::string::npos) return base + "/-/issues";
  if (lower.find("github") != std::string::npos) return base + "/issues";
  return common::fail("remote host `" + std::string(host) +
                      "` is not GitHub or GitLab; `dorv grind` needs a GitHub or GitLab remote, "
                      "or pass an explicit issues URL");
}

}  // namespace dorv::grind
