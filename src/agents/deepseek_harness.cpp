#include "agents/deepseek_harness.hpp"

namespace dorv::deepseek_harness {

std::filesystem::path patch_file_path(const std::filesystem::path& home, const std::string& model) {
  std::string safe;
  for (char c : model) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    safe += ok ? c : '_';
  }
  return home / ".dorv" / "harnesses" / "dsh" / "patches" / ("openrouter-" + safe + ".yml");
}

std::optional<std::filesystem::path> openrouter_patch_path(
    launch_plan::ModelProvider provider, const std::optional<std::string>& model,
    const std::optional<std::filesystem::path>& home) {
  if (provider != launch_plan::ModelProvider::OpenRouter || !home || !model) return std::nullopt;
  return patch_file_path(*home, *model);
}

}  // namespace dorv::deepseek_harness
