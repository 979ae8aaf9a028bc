#pragma once
// The host check of the broker's classification of a `gh` call.
#include <optional>
#include <string_view>

namespace dorv::gh_broker::classify {

// Letters, digits, "-", "." and ":" only, not empty; nothing otherwise (not brokerable).
std::optional<std::string_view> is_valid_gh_host(std::string_view host);

}  // namespace dorv::gh_broker::classify
