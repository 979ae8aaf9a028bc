#include "install/install/agent_products.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "entry/main/run_capture.hpp"

extern char** environ;

namespace dorv::install::configure {

const std::vector<AgentProduct>& agent_products() {
  static const std::vector<AgentProduct> kTable = {
      {"quorix", "quorix-slim", "orbek-hq/quorix-slim", "slim/install.sh", "main",
       "QUORIX_SLIM_DIR", ".quorix-slim", "QUORIX_HOME", ".quorix", "config.yaml", "quorix"},
      {"orbek", "orbek", "orbek-hq/orbek", "scripts/install.sh", "main", "QUORIX_INSTALL_DIR",
       ".quorix", "QUORIX_HOME", ".quorix", "config.yaml", "orbek"},
  };
  return kTable;
}

std::optional<AgentProduct> find_agent_product(std::string_view name) {
  for (const auto& p : agent_products()) {
    if (common::ascii::lower(name) == p.name) return p;
  }
  return std::nullopt;
}

std::string agent_product_names() {
  std::string out;
  for (const auto& p : agent_products()) {
    if (!out.empty()) out += ", ";
    out += p.name;
  }
  return out;
}

std::string agent_product_installer_url(const AgentProduct& p, std::string_view ref) {
  return std::string(kRawFileHost) + std::string(p.repository) + "/" + std::string(ref) + "/" +
         std::string(p.installer_script);
}

std::vector<std::string> installer_command(const std::filesystem::path& script) {
  return {"bash", common::utf8::lossy(script.native())};
}

std::vector<std::pair<std::string, std::string>> installer_environment_from(
    const AgentProduct& product, const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& kv : env)
    if (kv.first != product.install_dir_var) out.push_back(kv);
  return out;
}

std::vector<std::pair<std::string, std::string>> installer_environment(
    const AgentProduct& product) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return installer_environment_from(product, env);
}

std::string openai_base_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with("/anthropic")) base.remove_suffix(10);
  return std::string(base) + "/v1";
}

}  // namespace dorv::install::configure
