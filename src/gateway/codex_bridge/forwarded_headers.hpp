#pragma once
// Which client headers the gateway forwards upstream: everything, except that the beta list loses
// the advisor-tool betas (and is dropped when nothing else is left in it).
#include <optional>
#include <string>
#include <utility>

namespace dorv::codex_bridge {

using ForwardedHeader = std::pair<std::string, std::string>;

std::optional<ForwardedHeader> filter_forwarded_header(const ForwardedHeader& header);

}  // namespace dorv::codex_bridge
