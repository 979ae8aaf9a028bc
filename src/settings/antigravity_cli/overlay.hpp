#pragma once
// The throw-away folder an Antigravity launch hands to `agy` with --add-dir: its MCP servers,
// rules, hook table and built-in skills under .agents, and a settings file that adds the
// session's tool permissions to the user's own. Nothing in the project or profile is changed.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dorv::antigravity_cli::mcp {

struct OverlayInputs {
  std::shared_ptr<const nlohmann::ordered_json> mcp_servers;  // name to entry; none when empty
  std::string instructions;
  std::vector<std::string> skills;                      // built-in skill names
  // The session soul's skills: each folder is copied (regular files only) to skills/<slug>.
  std::vector<std::pair<std::string, std::filesystem::path>> soul_skills;
  std::vector<std::string> allowed_tools;               // e.g. "mcp(zeto/*)"
  std::shared_ptr<const nlohmann::ordered_json> hooks;  // the hook table, when given
};

// Owns the folder: dropping it removes the folder and everything in it (links, not targets).
class AntigravityOverlay {
 public:
  AntigravityOverlay(std::filesystem::path dir, std::optional<std::filesystem::path> settings);
  AntigravityOverlay(AntigravityOverlay&& o) noexcept;
  AntigravityOverlay& operator=(AntigravityOverlay&&) = delete;
  ~AntigravityOverlay();
  const std::filesystem::path& dir() const { return dir_; }
  const std::optional<std::filesystem::path>& settings() const { return settings_; }
  void set_settings(std::optional<std::filesystem::path> s) { settings_ = std::move(s); }

 private:
  std::filesystem::path dir_;
  std::optional<std::filesystem::path> settings_;
};

// Nothing when the inputs ask for nothing; the overlay, or the step that failed (nothing is
// left on disk then). `args` loses the user's --settings when the overlay's file replaces them.
common::Result<std::optional<AntigravityOverlay>> prepare_antigravity_overlay(
    const OverlayInputs& in, std::vector<std::string>& args);

common::Result<std::optional<std::filesystem::path>> write_antigravity_settings(
    const std::filesystem::path& root, const std::vector<std::string>& allowed_tools,
    std::vector<std::string>& args, const std::optional<std::filesystem::path>& home);

}  // namespace dorv::antigravity_cli::mcp
