#pragma once
// `dorv remote connect <host>`, the remote-assistance names and `connect` with full control: the
// session, the first connection within the startup window, the link and keyword, the Ctrl+C
// flag, the local helper threads, then the event loop until the session ends.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "runner/runner/forwarders.hpp"

namespace dorv::remote_connect::transport {

// Installed once per process: each Ctrl+C then only sets the returned flag.
common::Result<std::shared_ptr<std::atomic<bool>>> install_remote_cancel_handler();
bool is_interactive();
// Standard input line by line (each with its line end) on a detached thread.
runner::Pipe<std::string>::Receiver start_stdin_reader();

// The exit code, or the failure text the caller prints after "remote: ".
common::Result<int> run_remote_connect(std::string_view host, std::optional<std::string_view> mode);

}  // namespace dorv::remote_connect::transport
