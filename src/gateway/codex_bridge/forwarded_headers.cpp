/*
 * Copies headers through unchanged and rebuilds a comma-separated `anthropic-beta` value piece by
 * piece.
 */
#include "gateway/codex_bridge/forwarded_headers.hpp"

#include <string_view>

#include "common/ascii.hpp"

namespace dorv::codex_bridge {

std::optional<ForwardedHeader> filter_forwarded_header(const ForwardedHeader& header) {
  if (!common::ascii::iequals(header.first, "anthropic-beta")) return header;
  std::string kept;
  std::string_view rest = header.second;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = common::ascii::trim(rest.substr(0, comma));
    // Empty pieces go too: "a,,advisor-tool-x, b" becomes "a,b".
    if (!piece.empty() && !piece.starts_with("advisor-tool-")) {
      if (!kept.empty()) kept += ',';
      kept += piece;
    }
    // Stop here on the last piece: npos + 1 would wrap to 0 and loop forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (kept.empty()) return std::nullopt;
  return ForwardedHeader{header.first, std::move(kept)};
}

}  // namespace dorv::codex_bridge
