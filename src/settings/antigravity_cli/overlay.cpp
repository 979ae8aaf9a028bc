#include "settings/antigravity_cli/overlay.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"
#include "entry/skills/skills.hpp"
#include "vantor_api/temp.hpp"

namespace dorv::antigravity_cli::mcp {
namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

AntigravityOverlay::AntigravityOverlay(fs::path dir, std::optional<fs::path> settings)
    : dir_(std::move(dir)), settings_(std::move(settings)) {}

AntigravityOverlay::AntigravityOverlay(AntigravityOverlay&& o) noexcept
    : dir_(std::exchange(o.dir_, {})), settings_(std::move(o.settings_)) {}

AntigravityOverlay::~AntigravityOverlay() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);  // removes links themselves, never what they point at
}

namespace {

std::optional<OJson> read_object_file(const fs::path& p) {
  auto text = common::read_file(p, 16 * common::kMiB);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  auto doc = OJson::parse(t, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

common::Result<void> write_json(const fs::path& p, const OJson& v, std::string_view what) {
  std::string text;
  try {
    text = v.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return common::fail(fmt::format("failed to serialize {}: {}", what, e.what()));
  }
  if (auto w = common::atomic_file::write(p, text); !w)
    return common::fail(fmt::format("failed to write {}: {}", what, w.error().message()));
  return {};
}

}  // namespace

common::Result<std::optional<fs::path>> write_antigravity_settings(
    const fs::path& root, const std::vector<std::string>& allowed_tools,
    std::vector<std::string>& args, const std::optional<fs::path>& home) {
  if (allowed_tools.empty()) return std::optional<fs::path>();
  std::optional<std::string> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--settings" && i + 1 < args.size())
      given = args[++i];
    else if (args[i].starts_with("--settings="))
      given = args[i].substr(11);
  }
  OJson base = OJson::object();
  if (given) {
    const std::string_view t = common::ascii::trim(*given);
    if (t.starts_with('{')) {
      base = OJson::parse(t, nullptr, false);
      if (base.is_discarded() || !base.is_object()) return std::optional<fs::path>();
    } else {
      auto doc = read_object_file(fs::path(std::string(t)));
      if (!doc) return std::optional<fs::path>();
      base = std::move(*doc);
    }
  }
  OJson perms = OJson::object();
  if (auto it = base.find("permissions"); it != base.end() && it->is_object()) {
    perms = *it;
  } else if (home) {
    if (auto user = read_object_file(*home / ".gemini" / "antigravity-cli" / "settings.json"))
      if (auto p = user->find("permissions"); p != user->end() && p->is_object()) perms = *p;
  }
  if (!perms.contains("allow") || !perms["allow"].is_array()) perms["allow"] = OJson::array();
  auto& allow = perms["allow"];
  for (const auto& entry : allowed_tools) {
    bool present = false;
    for (const auto& a : allow) present = present || (a.is_string() && a == entry);
    if (!present) allow.push_back(entry);
  }
  base["permissions"] = std::move(perms);
  const fs::path file = root / "settings.json";
  if (auto w = write_json(file, base, "Antigravity settings"); !w)
    return std::unexpected(w.error());
  if (given) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--settings" && i + 1 < args.size()) {
        ++i;
        continue;
      }
      if (args[i].starts_with("--settings=")) continue;
      kept.push_back(args[i]);
    }
    args = std::move(kept);
  }
  return std::optional<fs::path>(file);
}

common::Result<std::optional<AntigravityOverlay>> prepare_antigravity_overlay(
    const OverlayInputs& in, std::vector<std::string>& args) {
  const bool servers = in.mcp_servers && in.mcp_servers->is_object() && !in.mcp_servers->empty();
  if (!servers && in.instructions.empty() && in.skills.empty() && in.soul_skills.empty() &&
      in.allowed_tools.empty() && !in.hooks)
    return std::optional<AntigravityOverlay>();
  auto home = common::home_dir();
  // A fresh owner-only folder of a unique name, so two launches never share or race one.
  auto tmp = vantor_api::platform::fs::temp_dir();
  if (!tmp)
    return common::fail("failed to create Antigravity MCP overlay dir: " + tmp.error().message());
  AntigravityOverlay overlay(vantor_api::platform::fs::keep_temp_dir(std::move(*tmp)), {});
  const fs::path agents = overlay.dir() / ".agents";
  std::error_code ec;
  fs::create_directories(agents, ec);
  if (ec) return common::fail("failed to prepare Antigravity overlay: " + ec.message());
  if (servers) {
    OJson doc = OJson::object();
    doc["mcpServers"] = *in.mcp_servers;
    if (auto w = write_json(agents / "mcp_config.json", doc, "Antigravity MCP config"); !w)
      return std::unexpected(w.error());
  }
  if (!in.instructions.empty()) {
    fs::create_directories(agents / "rules", ec);
    if (ec) return common::fail("failed to create Antigravity rules dir: " + ec.message());
    if (auto w = common::atomic_file::write(agents / "rules" / "AGENTS.md", in.instructions); !w)
      return common::fail("failed to write Antigravity rules: " + w.error().message());
  }
  if (in.hooks)
    if (auto w = write_json(agents / "hooks.json", *in.hooks, "Antigravity hooks config"); !w)
      return std::unexpected(w.error());
  if (!in.skills.empty())
    if (auto s = skills::install_antigravity_skills(agents, in.skills); !s)
      return common::fail("failed to install Antigravity skills: " + s.error().message());
  for (const auto& [slug, from] : in.soul_skills) {
    // Fetched content is copied as plain files: links are left behind, nothing is run.
    if (slug.empty() || slug == "." || slug == ".." || slug.find('/') != std::string::npos)
      continue;
    const fs::path to = agents / "skills" / slug;
    fs::create_directories(to, ec);
    if (!ec)
      fs::copy(from, to,
               fs::copy_options::recursive | fs::copy_options::skip_symlinks |
                   fs::copy_options::overwrite_existing,
               ec);
    if (ec)
      return common::fail("failed to install Antigravity soul skill " + slug + ": " +
                             ec.message());
  }
  auto settings = write_antigravity_settings(overlay.dir(), in.allowed_tools, args, home);
  if (!settings) return std::unexpected(settings.error());
  overlay.set_settings(std::move(*settings));
  return std::optional<AntigravityOverlay>(std::move(overlay));
}

}  // namespace dorv::antigravity_cli::mcp
