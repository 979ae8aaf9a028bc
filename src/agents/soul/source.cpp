#include "agents/soul/source.hpp"

#include <array>
#include <system_error>

#include "common/ascii.hpp"
#include "common/home.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"

namespace dorv::soul {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kKindNames = {"git", "http_file", "local_dir",
                                                        "local_file"};
constexpr std::string_view kGithubWeb = "https://github.com";
constexpr std::string_view kGithubRaw = "https://raw.githubusercontent.com";

std::string tick(std::string_view s) {
  return "`" + std::string(s) + "`";
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (common::utf8::white_space_len(s, i) > 0) return true;
    i += std::max<std::size_t>(1, common::utf8::sequence_length(s, i));
  }
  return false;
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    auto cp = common::utf8::decode(s, i);
    if (i == at) ++i;
    if (!cp) continue;
    if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return true;
  }
  return false;
}

bool scp_word(std::string_view s) {
  if (s.empty() || s.front() == '-') return false;
  for (char c : s)
    if (!common::ascii::is_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

struct Authority {
  std::string scheme;
  std::string user;
  std::optional<std::string> password;
  std::string host;
  bool parsed = false;
  std::string error;
};

// scheme://[user[:password]@]host[:port][/...]: the pieces a soul URL is judged by.
Authority split_url(std::string_view text) {
  Authority a;
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    a.error = "relative URL without a base";
    return a;
  }
  a.scheme = common::ascii::lower(text.substr(0, colon));
  auto rest = text.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (auto c = info.find(':'); c != std::string_view::npos) {
      a.user = std::string(info.substr(0, c));
      a.password = std::string(info.substr(c + 1));
    } else {
      a.user = std::string(info);
    }
  }
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) {
      a.error = "invalid IPv6 address";
      return a;
    }
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') {
      a.error = "invalid port number";
      return a;
    }
    if (!port.empty()) port.remove_prefix(1);
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  for (char c : port)
    if (!common::ascii::is_digit(c)) {
      a.error = "invalid port number";
      return a;
    }
  for (char c : host)
    if (c == '%' || c == '<' || c == '>' || c == '^' || c == '|' || c == '\\' || c == '"') {
      a.error = "invalid domain character";
      return a;
    }
  if (host.empty() && (a.scheme == "http" || a.scheme == "https")) {
    a.error = "empty host";
    return a;
  }
  a.host = common::ascii::lower(host);
  a.parsed = true;
  return a;
}

}  // namespace

std::string_view source_kind_name(SoulSourceKind kind) {
  return kKindNames[static_cast<std::size_t>(kind) % kKindNames.size()];
}

common::Result<SoulSourceKind> source_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<SoulSourceKind>(i);
  return common::fail("unknown variant `" + std::string(name) +
                      "`, expected one of `git`, `http_file`, `local_dir`, `local_file`");
}

std::string redact_source(std::string_view text) {
  auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::string(text);
  auto start = scheme + 3;
  auto end = text.find_first_of("/?#", start);
  auto authority = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "***";
  out += text.substr(start + at);
  return out;
}

bool looks_like_scp_remote(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon <= 1) return false;
  auto before = text.substr(0, colon);
  if (before.find_first_of("/\\") != std::string_view::npos) return false;
  if (before.find('@') != std::string_view::npos) return true;
  return text.find("::") != std::string_view::npos;
}

bool is_valid_scp_remote(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto path = text.substr(colon + 1);
  if (path.empty() || path.front() == '-' || path.front() == ':') return false;
  auto before = text.substr(0, colon);
  auto at = before.find('@');
  if (at == std::string_view::npos) return false;
  return scp_word(before.substr(0, at)) && scp_word(before.substr(at + 1));
}

common::Result<void> validate_remote_url(std::string_view text,
                                         std::span<const std::string_view> schemes) {
  const std::string shown = redact_source(text);
  auto a = split_url(text);
  if (!a.parsed) return common::fail("invalid soul URL " + tick(shown) + ": " + a.error);
  bool allowed = false;
  for (auto s : schemes) allowed = allowed || s == a.scheme;
  if (!allowed) return common::fail("unsupported URL scheme " + tick(a.scheme));
  if (a.host.empty()) return common::fail("invalid soul URL " + tick(shown) + ": missing host");
  if (a.host.front() == '-')
    return common::fail("invalid soul URL " + tick(shown) + ": host must not start with `-`");
  if (!a.user.empty() && a.user.front() == '-')
    return common::fail("invalid soul URL " + tick(shown) + ": username must not start with `-`");
  // A password in a source would be written to souls.json, the cache's meta.json and every
  // status view; credentials belong to git's helpers or the SSH agent.
  if (a.password)
    return common::fail("invalid soul URL " + tick(shown) +
                        ": must not contain a password; use a git credential helper or an SSH key");
  return {};
}

common::Result<SoulSourceKind> classify_http_source(std::string_view text) {
  auto lower = common::ascii::lower(text);
  auto part = std::string_view(lower).substr(0, lower.find_first_of("?#"));
  auto web_host = std::string(kGithubWeb.substr(kGithubWeb.find("://") + 3)) + "/";
  if (part.find(web_host) != std::string_view::npos &&
      part.find("/blob/") != std::string_view::npos)
    return common::fail(tick(redact_source(text)) +
                        " is a GitHub HTML blob page; pass the repository URL (" +
                        std::string(kGithubWeb) + "/<org>/<repo>) or a raw file URL (" +
                        std::string(kGithubRaw) + "/...)");
  if (part.ends_with(".git")) return SoulSourceKind::git;
  if (part.ends_with(".md") || part.ends_with(".markdown") || part.ends_with(".txt"))
    return SoulSourceKind::http_file;
  return SoulSourceKind::git;
}

common::Result<fs::path> expand_tilde(std::string_view text) {
  if (text == "~") {
    auto home = common::home_dir();
    if (!home) return common::fail("could not resolve home directory for `~`");
    return *home;
  }
  if (text.starts_with("~/") || text.starts_with("~\\")) {
    auto home = common::home_dir();
    if (!home) return common::fail("could not resolve home directory for `~/`");
    return *home / fs::path(std::string(text.substr(2)));
  }
  return fs::path(std::string(text));
}

common::Result<ParsedSoulSource> parse_soul_source(std::string_view input, const fs::path& base) {
  auto trimmed = common::utf8::trim_white_space(input);
  if (trimmed.empty()) return common::fail("soul source cannot be empty");
  const std::string shown = redact_source(trimmed);
  if (trimmed.front() == '-')
    return common::fail("invalid soul source " + tick(shown) + ": must not start with `-`");
  if (has_control(trimmed))
    return common::fail("invalid soul source " + tick(shown) +
                        ": must not contain control characters");
  auto lower = common::ascii::lower(trimmed);
  if (lower.starts_with("ext::") || lower.starts_with("fd::") || lower.starts_with("file://"))
    return common::fail("unsupported soul source scheme " + tick(shown) +
                        ": use https://, ssh://, git@host:path, or a local filesystem path");
  bool url =
      lower.starts_with("https://") || lower.starts_with("http://") || lower.starts_with("ssh://");
  if (url || looks_like_scp_remote(trimmed)) {
    if (has_white_space(trimmed))
      return common::fail("invalid remote soul URL " + tick(shown) +
                          ": must not contain whitespace");
    if (trimmed.find("::") != std::string_view::npos)
      return common::fail("unsupported git remote-helper syntax " + tick(shown) +
                          ": use https://, ssh://, or git@host:path");
    SoulSourceKind kind = SoulSourceKind::git;
    if (lower.starts_with("ssh://")) {
      constexpr std::array<std::string_view, 1> ssh = {"ssh"};
      if (auto v = validate_remote_url(trimmed, ssh); !v) return std::unexpected(v.error());
    } else if (url) {
      constexpr std::array<std::string_view, 2> web = {"http", "https"};
      if (auto v = validate_remote_url(trimmed, web); !v) return std::unexpected(v.error());
      kind = DORV_TRY(classify_http_source(trimmed));
    } else if (!is_valid_scp_remote(trimmed)) {
      return common::fail("invalid remote soul source " + tick(shown) +
                          ": use https://, ssh://, git@host:path, or a local filesystem path");
    }
    return ParsedSoulSource{std::string(trimmed), kind};
  }
  fs::path p = DORV_TRY(expand_tilde(trimmed));
  if (!p.is_absolute()) p = base / p;
  p = path_norm::strip_verbatim_prefix(path_norm::canonicalize_lenient(p));
  std::error_code ec;
  auto st = fs::status(p, ec);
  SoulSourceKind kind;
  if (!ec && fs::is_directory(st))
    kind = SoulSourceKind::local_dir;
  else if (!ec && fs::exists(st))
    kind = SoulSourceKind::local_file;
  else
    return common::fail("local soul path " + tick(p.string()) + " does not exist");
  return ParsedSoulSource{common::utf8::lossy(p.string()), kind};
}

}  // namespace dorv::soul
