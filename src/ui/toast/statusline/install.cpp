#include "ui/toast/statusline/install.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"

namespace dorv::toast::statusline {

namespace {

constexpr std::string_view kMarker = " statusline --session-pid ";
constexpr std::size_t kMaxSettingsBytes = 16 << 20;

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !std::filesystem::is_directory(p, ec);
}

}  // namespace

std::optional<OrderedJson> read_statusline_from_file(const std::filesystem::path& path) {
  auto bytes = common::read_file(path, kMaxSettingsBytes);
  if (!bytes || !common::utf8::valid(*bytes)) return std::nullopt;
  auto doc = OrderedJson::parse(*bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("statusLine");
  if (it == doc.end()) return std::nullopt;
  return *it;
}

std::optional<FoundStatusline> find_existing_statusline(
    const OrderedJson& doc, const std::filesystem::path& project_dir,
    const std::optional<std::filesystem::path>& home_dir) {
  if (doc.is_object())
    if (auto it = doc.find("statusLine"); it != doc.end()) return FoundStatusline{*it, false};
  std::optional<std::filesystem::path> home_claude;
  if (home_dir) home_claude = *home_dir / ".claude";
  for (auto dir = project_dir;; dir = dir.parent_path()) {
    const auto claude = dir / ".claude";
    if (home_claude && claude == *home_claude) break;
    const auto local = claude / "settings.local.json", shared = claude / "settings.json";
    if (is_file(local) || is_file(shared)) {
      if (auto v = read_statusline_from_file(local)) return FoundStatusline{*v, false};
      if (auto v = read_statusline_from_file(shared)) return FoundStatusline{*v, true};
      break;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
  }
  if (home_claude)
    if (auto v = read_statusline_from_file(*home_claude / "settings.json"))
      return FoundStatusline{*v, false};
  return std::nullopt;
}

std::optional<std::string> chainable_statusline_command(
    const std::optional<OrderedJson>& previous) {
  if (!previous || !previous->is_object()) return std::nullopt;
  if (auto t = previous->find("type"); t != previous->end() && t->is_string() && *t != "command")
    return std::nullopt;
  auto c = previous->find("command");
  if (c == previous->end() || !c->is_string()) return std::nullopt;
  std::string trimmed(common::ascii::trim(c->get_ref<const std::string&>()));
  if (trimmed.empty() || trimmed.find(kMarker) != std::string::npos) return std::nullopt;
  return trimmed;
}

std::string path_to_arg_string(const std::filesystem::path& p, bool forward_slashes) {
  std::string s = p.string();
  if (forward_slashes) std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string base64url_unpadded(std::string_view in) {
  return common::base64::url_unpadded(in);
}

std::optional<std::string> statusline_command_line(const std::filesystem::path& exe,
                                                   std::uint32_t session_pid,
                                                   const std::filesystem::path& state_dir,
                                                   const std::optional<std::string>& chain,
                                                   bool forward_slashes) {
  const auto exe_text = path_to_arg_string(exe, forward_slashes);
  const auto dir_text = path_to_arg_string(state_dir, forward_slashes);
  for (const auto* t : {&exe_text, &dir_text})
    if (t->find_first_of("\"$`") != std::string::npos) return std::nullopt;
  std::string line = "\"" + exe_text + "\"" + std::string(kMarker) + std::to_string(session_pid) +
                     " --state-dir \"" + dir_text + "\"";
  if (chain) line += " --chain-b64 " + base64url_unpadded(*chain);
  return line;
}

OrderedJson build_statusline_entry(const std::optional<OrderedJson>& previous,
                                   const std::string& command_line) {
  OrderedJson entry = previous && previous->is_object() ? *previous : OrderedJson::object();
  int interval = 2;
  if (auto r = entry.find("refreshInterval"); r != entry.end() && r->is_number_integer()) {
    if (r->is_number_unsigned() ? r->get<std::uint64_t>() == 1 : r->get<std::int64_t>() == 1)
      interval = 1;
  }
  entry["type"] = "command";
  entry["command"] = command_line;
  entry["refreshInterval"] = interval;
  return entry;
}

bool install_statusline_command(const StatuslineInstallRequest& req, OrderedJson& doc) {
  auto found = find_existing_statusline(doc, req.project_dir, req.home_dir);
  std::optional<OrderedJson> previous;
  if (found && found->value) previous = *found->value;
  auto chain = chainable_statusline_command(previous);
  // A command a repository brings with it runs on every refresh: only in a trusted project.
  if (found && found->from_project_commit && !req.project_trusted) chain.reset();
  auto line = statusline_command_line(req.exe, req.session_pid, req.state_dir, chain, true);
  if (!line || !doc.is_object()) return false;
  doc["statusLine"] = build_statusline_entry(previous, *line);
  return true;
}

}  // namespace dorv::toast::statusline
