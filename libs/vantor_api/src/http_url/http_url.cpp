/*
 * Parses http and https URLs into HttpUrl, turns them back into text and works out redirect
 * targets. parse cuts the fragment, splits off the authority, escapes the rest, checks scheme,
 * host and port, and stores a lower-case host with a normalized path. to_uri runs its own output
 * through parse as a check before returning it. resolve_location only joins strings, so its result
 * still has to go through parse to be validated and to lose its dot segments.
 */
#include "vantor_api/http_url.hpp"

#include <vector>

#include "common/ascii.hpp"
#include "common/percent.hpp"

namespace vantor_api::http_url {
namespace {

constexpr const char* kAsciiHost =
    "HTTP URL host must be ASCII; IDNA and percent-encoded hosts are not converted";
constexpr const char* kInvalid = "invalid HTTP URL";
constexpr const char* kScheme = "HTTP URL scheme or embedded credentials rejected";

// Every rejection carries the kind InvalidData, so callers can tell the reasons apart only by the
// text.
std::unexpected<common::IoError> bad(const char* text) {
  return std::unexpected(common::IoError::custom(common::IoKind::InvalidData, text));
}

using common::ascii::is_alpha;
using common::ascii::is_digit;

// Takes a letter followed by letters, digits, '+', '-' or '.'. Since '/' and '?' fail, a colon
// later in a path or query is not mistaken for the end of a scheme.
bool is_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  for (char c : s)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// '%' is not in the set, so an escape already present stays as it is: "%20" does not become
// "%2520". '#' needs no entry because parse has cut the fragment by then.
bool encode_in_path(unsigned char b) {
  return b < 0x21 || b >= 0x7F || b == '"' || b == '<' || b == '>' || b == '`' || b == '{' ||
         b == '}';
}
// Differs from the path set: a query escapes the single quote but leaves the backtick and braces
// alone.
bool encode_in_query(unsigned char b) {
  return b < 0x21 || b >= 0x7F || b == '"' || b == '<' || b == '>' || b == '\'';
}

// A reg-name, IPv4 address or bracketed IP literal, as RFC 3986 allows in an authority.
bool valid_host(std::string_view h) {
  if (h.empty()) return false;
  if (h.front() == '[') {
    // At least one character must stand between the brackets, so "[]" is refused.
    if (h.size() < 3 || h.back() != ']') return false;
    for (char c : h.substr(1, h.size() - 2))
      if (!(common::ascii::hex_value(c) >= 0 || c == ':' || c == '.')) return false;
    return true;
  }
  for (char c : h) {
    if (is_alpha(c) || is_digit(c)) continue;
    // A colon is not in this list. An IPv6 address without brackets, such as "::1:80", is split at
    // its last colon and then fails here on the host "::1".
    if (std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool valid_tail_byte(unsigned char b) {
  return b > 0x20 && b < 0x7F && b != '#';
}

}  // namespace

// An IPv6 host keeps its brackets in the host field, so the port can be appended directly.
std::string HttpUrl::authority() const {
  return has_explicit_port ? host + ":" + std::to_string(port) : host;
}

// Resolves "." and ".." with a stack of segments: "/a/b/../c" gives "/a/c". Empty segments are
// kept, so "/a//b" is unchanged, and ".." at the root is dropped. The pieces are views into path,
// which must stay alive during the call.
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // The test is <= so that a trailing slash yields a last empty piece; "/a/" splits into "", "a"
  // and "".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  std::vector<std::string_view> stack;
  // Piece 0 is the text before the first slash, empty for an absolute path, so the loop starts at
  // 1.
  for (size_t i = 1; i < pieces.size(); ++i) {
    auto p = pieces[i];
    if (p == ".") {
    } else if (p == "..") {
      if (!stack.empty()) stack.pop_back();
    } else {
      stack.push_back(p);
    }
    // A final "." or ".." names a directory, so an empty segment is pushed to keep the closing
    // slash: "/a/b/.." becomes "/a/".
    if (i + 1 == pieces.size() && (p == "." || p == "..")) stack.push_back("");
  }
  std::string out = "/";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i) out += '/';
    out += stack[i];
  }
  return out;
}

common::Result<HttpUrl, common::IoError> parse(std::string_view input) {
  std::string_view text = input.substr(0, input.find('#'));

  size_t tail_start = 0;
  size_t sep = text.find("://");
  std::string_view authority;
  if (sep != std::string_view::npos) {
    size_t a0 = sep + 3;
    size_t a1 = text.find_first_of("/?", a0);
    if (a1 == std::string_view::npos) a1 = text.size();
    authority = text.substr(a0, a1 - a0);
    size_t at = authority.rfind('@');
    // Only the part after the last '@' gets the ASCII check. A '%' inside credentials is therefore
    // reported as embedded credentials further down, not as a host problem.
    std::string_view host_part =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    for (unsigned char c : host_part)
      if (c >= 0x80 || c == '%') return bad(kAsciiHost);
    tail_start = a1;
  }

  std::string tail;
  bool in_query = false;
  for (size_t i = tail_start; i < text.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    // Only the first '?' switches to the query rules; later ones are ordinary query bytes and are
    // copied.
    if (!in_query && b == '?') {
      in_query = true;
      tail += '?';
      continue;
    }
    if (in_query ? encode_in_query(b) : encode_in_path(b))
      common::percent::append_escape(tail, b);
    else
      tail += char(b);
  }
  for (unsigned char b : tail)
    if (!valid_tail_byte(b)) return bad(kInvalid);

  if (sep == std::string_view::npos) {
    // A bare path or an opaque URI: it has no http(s) authority in any case.
    size_t colon = text.find(':');
    // Both outcomes are errors and only the message differs. "1x:80/a" is invalid because "1x"
    // cannot be a scheme, while "example.com:80/a" reads as a scheme and gets the scheme message.
    if (colon != std::string_view::npos && !is_scheme(text.substr(0, colon)) &&
        text.find('/') > colon)
      return bad(kInvalid);
    return bad(kScheme);
  }

  std::string scheme(text.substr(0, sep));
  if (!is_scheme(scheme)) return bad(kInvalid);
  for (char& c : scheme) c = common::ascii::to_lower(c);
  if (scheme != "http" && scheme != "https") return bad(kScheme);
  if (authority.empty()) return bad(kInvalid);
  if (authority.find('@') != std::string_view::npos) return bad(kScheme);

  std::string_view host = authority;
  std::string_view port_text;
  bool has_port_sep = false;
  // Colons inside brackets belong to the address, so the port is looked for only after ']':
  // "[::1]:8080" gives the host "[::1]" and the port "8080".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad(kInvalid);
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad(kInvalid);
      has_port_sep = true;
      port_text = rest.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    has_port_sep = true;
    port_text = authority.substr(colon + 1);
  }
  for (char c : port_text)
    if (!is_digit(c)) return bad(kInvalid);
  (void)has_port_sep;
  if (!valid_host(host)) return bad(kInvalid);

  HttpUrl url;
  url.is_https = scheme == "https";
  uint16_t def = url.is_https ? 443 : 80;
  url.port = def;
  if (!port_text.empty() && port_text.size() <= 5) {
    unsigned long v = std::stoul(std::string(port_text));
    if (v <= 65535) url.port = static_cast<uint16_t>(v);
  }
  url.has_explicit_port = url.port != def;
  url.host.reserve(host.size());
  for (char c : host) url.host += common::ascii::to_lower(c);

  std::string_view t = tail;
  size_t q = t.find('?');
  std::string_view path = t.substr(0, q);
  url.path_and_query = normalize_path(path.empty() ? "/" : path);
  if (path.empty() || path.front() != '/') {
    if (!path.empty()) return bad(kInvalid);
  }
  if (q != std::string_view::npos) url.path_and_query += std::string(t.substr(q));
  return url;
}

common::Result<std::string, common::IoError> to_uri(const HttpUrl& url) {
  std::string uri = url.scheme() + "://" + url.authority() + url.path_and_query;
  auto back = parse(uri);
  if (!back || url.path_and_query.empty() || url.path_and_query.front() != '/')
    return bad(kInvalid);
  return uri;
}

// Tries the forms in order: absolute URL, "//host", empty, absolute path, query only, relative
// path. The "//" test must come before the single slash, or a new host would be taken for a path.
std::string resolve_location(const HttpUrl& current, std::string_view location) {
  location = location.substr(0, location.find('#'));
  std::string base = current.scheme() + "://" + current.authority();
  if (size_t colon = location.find(':');
      colon != std::string_view::npos && is_scheme(location.substr(0, colon)))
    return std::string(location);
  if (location.starts_with("//")) return current.scheme() + ":" + std::string(location);
  // An empty reference keeps the current query as well as the path.
  if (location.empty()) return base + current.path_and_query;
  if (location.front() == '/') return base + std::string(location);
  std::string_view pq = current.path_and_query;
  std::string_view path = pq.substr(0, pq.find('?'));
  if (location.front() == '?') return base + std::string(path) + std::string(location);
  // Replaces everything after the last slash of the path: "c" against "/a/b?q" gives "/a/c".
  return base + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

}  // namespace vantor_api::http_url
