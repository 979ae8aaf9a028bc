#pragma once
// An identity server's answer made fit for an error text: token-like members of a JSON answer
// masked, the known secrets and every "sk-" key masked, cut to a few hundred bytes. A failed
// poll or mint may carry a grant; the user sees why it failed, never the grant.
#include <string>
#include <string_view>
#include <vector>

namespace dorv::provider_auth {

std::string scrub_answer(std::string_view body, const std::vector<std::string>& secrets = {});

}  // namespace dorv::provider_auth
