#pragma once
// The operator's request to open a web address in the local browser: honoured only with remote
// control granted, and only for addresses that carry no credentials and reach no plain-HTTP host
// beyond this machine. Every outcome is one local notice; the operator gets no answer.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace dorv::remote_connect {

inline constexpr std::size_t kMaxOpenAddress = 2048;

// "localhost" in any case, an IPv4 address whose first byte is 127, or [::1].
bool is_loopback_host(std::string_view host);
// The serialised address to open, or the refusal reason.
common::Result<std::string> check_open_address(std::string_view text);

using Opener = std::function<common::Result<void>(const std::string& url)>;
using Notice = std::function<void(const std::string& line)>;
// One `open_url` event; `allowed` is an accepted connection with control granted.
void open_url(const nlohmann::json& event, bool allowed, const Opener& opener,
              const Notice& notice);
// The desktop's URL handler.
common::Result<void> open_in_browser(const std::string& url);

}  // namespace dorv::remote_connect
