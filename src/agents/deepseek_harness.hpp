#pragma once
// The DeepSeek harness's per-model OpenRouter patch file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/launch_plan/records.hpp"

namespace dorv::deepseek_harness {

// <home>/.dorv/harnesses/dsh/patches/openrouter-<model>.yml, the model made safe for a file name.
std::filesystem::path patch_file_path(const std::filesystem::path& home, const std::string& model);
// The patch file for an OpenRouter launch with a model text and a known home; none otherwise.
std::optional<std::filesystem::path> openrouter_patch_path(
    launch_plan::ModelProvider provider, const std::optional<std::string>& model,
    const std::optional<std::filesystem::path>& home);

}  // namespace dorv::deepseek_harness
