#include "daemon/worker/support.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

namespace dorv::daemon::worker {

namespace fs = std::filesystem;

common::Result<std::pair<wire::WorkerClientMessage, client::WireFormat>, wire::WireError>
decode_client_line(std::string_view line) {
  return client::decode_worker_client_line(line);
}

std::optional<std::string> repo_git_dir_text(std::string_view path) {
  std::error_code ec;
  for (fs::path p = fs::path(path); !p.empty(); p = p.parent_path()) {
    const fs::path git = p / ".git";
    if (fs::exists(fs::symlink_status(git, ec))) return git.string();
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

void extern_dir_entries(const std::vector<fs::path>& paths, nlohmann::json& array) {
  for (const auto& p : paths) {
    nlohmann::ordered_json e;
    e["kind"] = "extern";
    e["path"] = p.string();
    array.push_back(nlohmann::json::parse(e.dump()));
  }
}

std::vector<fs::path> sibling_checkout_dirs(const fs::path& dir, const fs::path& leave_out,
                                            std::string_view name) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    const fs::path p = it->path();
    if (p.lexically_normal() == leave_out.lexically_normal()) continue;
    if (!it->is_directory(e2)) continue;
    if (p.filename() == name || fs::exists(fs::symlink_status(p / ".git", e2))) out.push_back(p);
  }
  return out;
}

std::optional<std::string> next_free_model(const std::vector<std::string>& models,
                                           std::string_view skip_vendor,
                                           const std::vector<FreeModelRow>& rows,
                                           std::size_t& remaining, std::size_t& cursor) {
  if (remaining == 0) return std::nullopt;
  --remaining;
  while (cursor < models.size()) {
    const auto& id = models[cursor++];
    if (id.size() <= 4 || !id.ends_with(":free")) continue;
    if (std::string_view(id).substr(0, id.find('/')) == skip_vendor) continue;
    for (const auto& row : rows) {
      if (row.id != id) continue;
      auto free = [](const std::optional<double>& p) { return !p || *p == 0.0; };
      if (free(row.prompt_price) && free(row.completion_price)) return id;
      break;
    }
  }
  return std::nullopt;
}

}  // namespace dorv::daemon::worker
