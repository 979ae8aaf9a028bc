#pragma once
// The working folder's Antigravity conversations, asked of `agy acp` over JSON-RPC on its
// standard streams: the handshake, then the session list page by page.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dorv::antigravity_cli::history {

struct Session {
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::string> updated_at;
};

struct Page {
  std::vector<Session> sessions;
  std::optional<std::string> next_cursor;
};

inline constexpr std::size_t kMaxResponseLine = 1'048'576;
inline constexpr int kMaxPages = 100;

// Reads a page (object or positional array form); the error text otherwise.
common::Result<Page> parse_page(const nlohmann::json& result);

// Every session of the folder in the order received, within `budget` for the whole exchange.
common::Result<std::vector<Session>> list_antigravity_sessions(const std::string& agy,
                                                               const std::filesystem::path& cwd,
                                                               std::chrono::seconds budget);

// The message of a response without "result".
std::string acp_error_text(std::string_view method, const nlohmann::json* error);

}  // namespace dorv::antigravity_cli::history
