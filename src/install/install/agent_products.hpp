#pragma once
// The two installable agent products of the same maker, and the small helpers of their
// installer: the script command line, its environment and the OpenAI-style base address.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv::install::configure {

// The code forge's raw-file host used for installer scripts.
inline constexpr std::string_view kRawFileHost = "https://raw.githubusercontent.com/";

struct AgentProduct {
  std::string_view name, edition, repository, installer_script, ref, install_dir_var, install_dir,
      home_var, home_dir, config_file, command;
};

const std::vector<AgentProduct>& agent_products();
// Same length and equal after ASCII lower-casing.
std::optional<AgentProduct> find_agent_product(std::string_view name);
// "quorix, orbek"
std::string agent_product_names();
std::string agent_product_installer_url(const AgentProduct& product, std::string_view ref);

std::vector<std::string> installer_command(const std::filesystem::path& script);
// The current environment in its order, without the product's install-folder variable.
std::vector<std::pair<std::string, std::string>> installer_environment(const AgentProduct& product);
std::vector<std::pair<std::string, std::string>> installer_environment_from(
    const AgentProduct& product, const std::vector<std::pair<std::string, std::string>>& env);
std::string openai_base_url(std::string_view base);

}  // namespace dorv::install::configure
