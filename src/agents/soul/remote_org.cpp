#include "agents/soul/remote_org.hpp"

#include <system_error>

#include "agents/soul/config.hpp"
#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"

namespace dorv::soul::remote_org {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  return common::utf8::trim_white_space(s);
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::optional<std::string> read_small(const fs::path& p) {
  auto t = common::read_file(p, 64 * common::kKiB);
  if (!t) return std::nullopt;
  return std::move(*t);
}

fs::path normalise(const fs::path& p) {
  return path_norm::strip_verbatim_prefix(path_norm::canonicalize_lenient(p));
}

std::optional<std::string> base_var(std::string_view name) {
  auto v = common::env::get(name);
  if (!v || !common::utf8::valid(*v)) return std::nullopt;
  std::string s(trim(*v));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

common::Result<std::string> validate_org_name(std::string_view name) {
  auto lower = common::ascii::lower(trim(name));
  if (lower.empty() || lower.size() > 100)
    return common::fail("org name must be 1..=100 characters");
  if (!common::ascii::is_alnum(lower.front()))
    return common::fail("invalid org name `" + std::string(name) +
                        "`: must start with a letter or digit");
  bool ok = lower.find("..") == std::string::npos;
  for (char c : lower)
    ok = ok &&
         (common::ascii::is_digit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.');
  if (!ok)
    return common::fail("invalid org name `" + std::string(name) +
                        "`: use letters, digits, `-`, `_`, or `.`");
  return lower;
}

std::optional<std::string> read_origin_url(std::string_view text) {
  bool in_origin = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    auto raw = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    bool quoted = false, escaped = false;
    std::size_t cut = raw.size();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (escaped) {
        escaped = false;
      } else if (quoted && c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == '#' || c == ';')) {
        cut = i;
        break;
      }
    }
    auto line = trim(raw.substr(0, cut));
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      auto inside = trim(line.substr(1, line.size() - 2));
      auto ws = inside.find_first_of(" \t");
      in_origin = false;
      if (ws != std::string_view::npos) {
        auto word = inside.substr(0, ws);
        auto rest = trim_quotes(trim(inside.substr(ws)));
        in_origin =
            common::ascii::iequals(word, "remote") && common::ascii::iequals(rest, "origin");
      }
      continue;
    }
    if (!in_origin) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!common::ascii::iequals(trim(line.substr(0, eq)), "url")) continue;
    auto value = trim_quotes(trim(line.substr(eq + 1)));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<CheckoutRemote> parse_remote_url(std::string_view url) {
  auto text = trim(url);
  if (text.empty()) return std::nullopt;
  std::string_view host_part, path;
  bool scheme = false;
  for (std::string_view s : {"https://", "http://", "ssh://", "git://"}) {
    if (!text.starts_with(s)) continue;
    scheme = true;
    auto rest = text.substr(s.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto authority = rest.substr(0, slash);
    auto at = authority.rfind('@');
    host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
    path = rest.substr(slash);
    break;
  }
  if (!scheme) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon < 2) return std::nullopt;
    auto before = text.substr(0, colon);
    if (before.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
    auto at = before.rfind('@');
    host_part = at == std::string_view::npos ? before : before.substr(at + 1);
    path = text.substr(colon + 1);
  }
  std::string_view host = host_part;
  if (host.starts_with('[')) {
    auto close = host.find(']', 1);
    if (close != std::string_view::npos) host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.size() >= 4 && path.ends_with(".git")) path.remove_suffix(4);
  std::vector<std::string_view> segments;
  for (std::size_t p = 0;;) {
    auto s = path.find('/', p);
    segments.push_back(path.substr(p, s == std::string_view::npos ? path.npos : s - p));
    if (s == std::string_view::npos) break;
    p = s + 1;
  }
  if (segments.size() < 2) return std::nullopt;
  auto org = validate_org_name(segments.front());
  if (!org) return std::nullopt;
  return CheckoutRemote{common::ascii::lower(host), *org, std::string(segments.back())};
}

std::optional<CheckoutRemote> detect_checkout_github_org(const fs::path& folder) {
  std::error_code ec;
  fs::path git_dir;
  for (fs::path f = normalise(folder);;) {
    auto dot = f / ".git";
    auto st = fs::symlink_status(dot, ec);
    if (!ec && fs::is_symlink(st)) st = fs::status(dot, ec);
    if (!ec && fs::is_directory(st)) {
      git_dir = dot;
      break;
    }
    if (!ec && fs::exists(st)) {
      auto text = read_small(dot);
      if (!text) return std::nullopt;
      auto t = trim(*text);
      if (!t.starts_with("gitdir:")) return std::nullopt;
      auto rest = trim(t.substr(7));
      if (rest.empty()) return std::nullopt;
      fs::path p{std::string(rest)};
      git_dir = p.is_absolute() ? p : normalise(f / p);
      break;
    }
    if (!f.has_parent_path() || f.parent_path() == f) return std::nullopt;
    f = f.parent_path();
  }
  fs::path common_dir = git_dir;
  if (auto c = read_small(git_dir / "commondir")) {
    auto t = trim(*c);
    if (!t.empty()) {
      fs::path p{std::string(t)};
      common_dir = p.is_absolute() ? p : normalise(git_dir / p);
    }
  }
  auto config = read_small(common_dir / "config");
  if (!config) return std::nullopt;
  auto url = read_origin_url(*config);
  if (!url) return std::nullopt;
  return parse_remote_url(*url);
}

bool parse_switch(std::optional<std::string_view> value, bool fallback) {
  if (!value || !common::utf8::valid(*value)) return fallback;
  auto v = common::ascii::lower(trim(*value));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return fallback;
}

bool auto_org_enabled(const SoulsConfig& config) {
  auto v = common::env::get("DORV_SOUL_AUTO_ORG");
  return parse_switch(v ? std::optional<std::string_view>(*v) : std::nullopt,
                      config.auto_discover_github_org);
}

common::Result<std::string> org_soul_raw_url(std::string_view org) {
  auto name = DORV_TRY(validate_org_name(org));
  auto base = base_var("DORV_SOUL_GITHUB_RAW_BASE").value_or(std::string(kGithubRawBase));
  return base + "/" + name + "/.github/HEAD/SOUL.md";
}

common::Result<std::optional<std::string>> org_soul_git_url(std::string_view org) {
  auto name = DORV_TRY(validate_org_name(org));
  if (auto base = base_var("DORV_SOUL_GITHUB_GIT_BASE"))
    return std::optional<std::string>(*base + "/" + name + "/.github");
  if (auto raw = common::env::get("DORV_SOUL_GITHUB_RAW_BASE");
      raw && common::utf8::valid(*raw) && !trim(*raw).empty())
    return std::optional<std::string>();
  return std::optional<std::string>(DORV_TRY(default_org_git_url(name)));
}

common::Result<std::string> default_org_git_url(std::string_view org) {
  auto name = DORV_TRY(validate_org_name(org));
  return std::string(kGithubWebBase) + "/" + name + "/.github";
}

}  // namespace dorv::soul::remote_org
