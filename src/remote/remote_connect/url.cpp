#include "remote/remote_connect/url.hpp"

#include "common/ascii.hpp"
#include "daemon/board/query.hpp"

namespace dorv::remote_connect::transport {

namespace {

std::optional<std::uint16_t> default_port_of(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool forbidden_host_byte(char c) {
  constexpr std::string_view bad = " #%/:<>?@[\\]^|";
  return static_cast<unsigned char>(c) < 0x21 || c == 0x7F || bad.find(c) != std::string_view::npos;
}

std::string form_decode(std::string_view s) {
  return daemon::board::percent_decode(s, true);
}

}  // namespace

bool Url::special() const {
  return special_scheme(scheme);
}
std::optional<std::uint16_t> Url::default_port() const {
  return default_port_of(scheme);
}
std::optional<std::uint16_t> Url::port_or_default() const {
  return port ? port : default_port();
}

std::string Url::text() const {
  std::string out = scheme + ":";
  if (special() || !host.empty()) {
    out += "//";
    if (!username.empty() || password) {
      out += username;
      if (password) out += ":" + *password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!query) return out;
  std::string_view q = *query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    out.emplace_back(form_decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
  }
  return out;
}

common::Result<Url> parse_url(std::string_view text) {
  auto fail = [] { return common::fail(std::string("invalid URL")); };
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return fail();
  Url u;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !common::ascii::is_alpha(text[0]))
    return fail();
  for (char c : text.substr(0, colon))
    if (!common::ascii::is_alnum(c) && c != '+' && c != '-' && c != '.') return fail();
  u.scheme = common::ascii::lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const bool special = special_scheme(u.scheme);
  if (special) {
    // Any run of slashes (or backslashes) introduces the authority of a special scheme.
    std::size_t slashes = 0;
    while (slashes < rest.size() && (rest[slashes] == '/' || rest[slashes] == '\\')) ++slashes;
    if (u.scheme != "file" && slashes == 0 && rest.empty()) return fail();
    rest.remove_prefix(slashes);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    u.path = std::string(rest);
    return u;
  }
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && !(special && rest[end] == '\\')) ++end;
  std::string_view authority = rest.substr(0, end);
  std::string path(rest.substr(end));
  if (special)
    for (char& c : path)
      if (c == '\\') c = '/';
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto c = info.find(':');
    u.username = std::string(info.substr(0, c));
    if (c != std::string_view::npos) {
      u.password = std::string(info.substr(c + 1));
      if (u.password->empty()) u.password.reset();
    }
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail();
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail();
      port = after.substr(1);
    }
    for (char c : host.substr(1, host.size() - 2))
      if (common::ascii::hex_value(c) < 0 && c != ':' && c != '.') return fail();
  } else {
    if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    for (char c : host)
      if (forbidden_host_byte(c)) return fail();
  }
  if (special && u.scheme != "file" && host.empty()) return fail();
  u.host = common::ascii::lower(host);
  if (!port.empty()) {
    std::uint32_t v = 0;
    for (char c : port) {
      if (!common::ascii::is_digit(c)) return fail();
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
      if (v > 65535) return fail();
    }
    if (v != default_port_of(u.scheme)) u.port = static_cast<std::uint16_t>(v);
  }
  u.path = path.empty() && special ? "/" : path;
  return u;
}

}  // namespace dorv::remote_connect::transport
