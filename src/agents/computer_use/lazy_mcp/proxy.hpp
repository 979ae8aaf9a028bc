#pragma once
// The lazy MCP server of computer use: while the zeto-driver is not installed, the `zeto` server
// answers a session's start-up questions from the driver's answers built into the executable,
// and installs, starts and initialises the driver only for the first request that needs it.
// Without a built-in snapshot every request but `ping` needs the driver, so the first one starts
// it. From then on it is a transparent pipe. Newline-delimited JSON-RPC on both sides.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agents/computer_use/driver.hpp"
#include "common/error.hpp"

namespace dorv::computer_use::lazy_mcp {

// The driver's answers: `initialize`, `tools/list` and `resources/list` are JSON objects.
struct McpSnapshot {
  std::string driver_version;
  std::shared_ptr<const nlohmann::ordered_json> initialize, tools_list, resources_list;
};

common::Result<McpSnapshot> parse_snapshot(std::string_view text);
// The built-in snapshot, when this build carries one.
std::optional<std::string_view> builtin_snapshot_text();
common::Result<McpSnapshot> capture_snapshot(DriverProcess& driver);
nlohmann::ordered_json snapshot_document(const McpSnapshot& s);

// Standard output behind one mutex: every message whole, then flushed.
class ClientWriter {
 public:
  explicit ClientWriter(int fd) : fd_(fd) {}
  bool write_line(std::string_view line);

 private:
  int fd_;
  std::mutex mu_;
};

class ProgressReporter {
 public:
  ProgressReporter(std::shared_ptr<const nlohmann::ordered_json> token, ClientWriter& writer)
      : token_(std::move(token)), writer_(&writer) {}
  void report(const std::string& message);

 private:
  std::shared_ptr<const nlohmann::ordered_json> token_;
  ClientWriter* writer_;
  std::uint64_t counter_ = 0;
};

using Progress = std::function<void(const std::string&)>;
using Installer = std::function<common::Result<std::filesystem::path>(const Progress* progress)>;
using Spawner =
    std::function<common::Result<std::shared_ptr<DriverProcess>>(const std::filesystem::path&)>;

struct ServeOptions {
  int input_fd = 0;
  // How long the driver may take to answer `initialize`; client lines keep being read meanwhile.
  std::chrono::milliseconds initialize_limit{std::chrono::seconds(60)};
};

// Runs until the client's input ends; 0 when the driver was never started, else its exit code.
int serve(const ServeOptions& options, ClientWriter& writer,
          const std::optional<McpSnapshot>& snapshot, const Installer& install,
          const Spawner& spawn);

}  // namespace dorv::computer_use::lazy_mcp
