/*
 * Reads query parameters, escapes and numbers out of a URL. A caller finds the raw value first and
 * decodes or parses it afterwards, so an encoded "&" or "=" inside a value cannot split it.
 */
#include "daemon/board/query.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace dorv::daemon::board {

// The result is a view into `url`, which must outlive it. Names are compared without decoding, and
// only the first "=" splits a piece: "a=b=c" gives "b=c" for "a".
std::optional<std::string_view> query_param(std::string_view url, std::string_view name) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(q + 1);
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const auto eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    if (key == name)
      return eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    rest = rest.substr(amp + 1);
  }
}

bool query_flag(std::string_view url, std::string_view name) {
  const auto v = query_param(url, name);
  if (!v) return false;
  const auto l = common::ascii::lower(*v);
  return l == "1" || l == "yes" || l == "true";
}

namespace {
using common::ascii::hex_value;
}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      // Two hex digits, or "+" and one (a signed reading of the pair).
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (lo >= 0 && (hi >= 0 || text[i + 1] == '+')) {
        out += static_cast<char>(hi >= 0 ? hi * 16 + lo : lo);
        i += 2;
        continue;
      }
      // Only the percent sign is copied here and the following characters are read normally, so
      // "%zz" stays as it is.
      out += c;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  // Repair waits until all bytes are decoded, since one character may span several escapes, as in
  // "%C3%A9".
  return common::utf8::lossy(out);
}

std::optional<std::uint64_t> parse_query_u64(std::string_view raw) {
  if (!raw.empty() && raw.front() == '+') raw.remove_prefix(1);
  if (raw.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : raw) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. At v = 1844674407370955161 a digit 5 still
    // fits, giving the largest value, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace dorv::daemon::board
