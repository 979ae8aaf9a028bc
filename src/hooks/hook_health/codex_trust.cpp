#include "hooks/hook_health/codex_trust.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"

namespace dorv::hook_health::codex_trust {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

void warn(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::optional<ProjectHook> read_entry(const Json& e, std::string& why) {
  if (!e.is_object()) {
    why = "entry must be an object";
    return std::nullopt;
  }
  ProjectHook h;
  auto c = e.find("command");
  if (c == e.end() || !c->is_string() ||
      common::utf8::trim_white_space(c->get_ref<const std::string&>()).empty()) {
    why = "entry needs a non-empty string `command`";
    return std::nullopt;
  }
  h.command = std::string(common::utf8::trim_white_space(c->get_ref<const std::string&>()));
  if (auto m = e.find("matcher"); m != e.end() && m->is_string()) h.matcher = m->get<std::string>();
  if (auto t = e.find("timeout"); t != e.end() && !t->is_null()) {
    if (!t->is_number_unsigned() || t->get<std::uint64_t>() == 0) {
      why = "`timeout` must be a positive whole number of seconds";
      return std::nullopt;
    }
    h.timeout = t->get<std::uint64_t>();
  }
  return h;
}

std::string backslashes(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

}  // namespace

std::optional<std::map<std::string, std::vector<ProjectHook>>> load_repo_hooks_json(
    const fs::path& root) {
  const fs::path file = root / ".dorv" / "hooks.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  auto text = common::read_file(file);
  if (!text) {
    warn("dorv: failed to read " + file.string() + ": " +
         std::error_code(text.error(), std::generic_category()).message() + "; ignoring");
    return std::nullopt;
  }
  Json doc;
  try {
    doc = Json::parse(*text);
  } catch (const Json::parse_error& e) {
    warn("dorv: failed to parse " + file.string() + ": " + e.what() + "; ignoring");
    return std::nullopt;
  }
  if (!doc.is_object()) {
    warn("dorv: failed to parse " + file.string() +
         ": hooks.json must contain a JSON object; ignoring");
    return std::nullopt;
  }
  std::map<std::string, std::vector<ProjectHook>> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it->is_array()) {
      warn("dorv: hooks.json event " + it.key() + " must be an array; ignoring it");
      continue;
    }
    std::size_t i = 0;
    for (const auto& e : *it) {
      std::string why;
      if (auto h = read_entry(e, why))
        out[it.key()].push_back(std::move(*h));
      else
        warn("dorv: hooks.json " + it.key() + "[" + std::to_string(i) + "] ignored: " + why);
      ++i;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool hook_entry_matches(const ProjectHook& entry, const std::optional<std::string>& tool_name) {
  if (!entry.matcher) return true;
  const std::string_view m = common::utf8::trim_white_space(*entry.matcher);
  if (m.empty() || m == "*") return true;
  if (!tool_name) return false;
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re("^(?:" + *entry.matcher + ")$", opts);
  if (!re.ok()) return *entry.matcher == *tool_name;
  return RE2::FullMatch(*tool_name, re);
}

bool is_project_trusted(const fs::path& project, const fs::path& home) {
  const std::string key = backslashes(common::utf8::lossy(project.string()));
  toml::table doc;
  try {
    doc = toml::parse_file((home / ".codex" / "config.toml").string());
  } catch (const toml::parse_error&) {
    return false;
  }
  const toml::table* projects = doc["projects"].as_table();
  if (!projects) return false;
  for (const auto& [k, v] : *projects) {
    const toml::table* entry = v.as_table();
    if (!entry) continue;
    auto level = (*entry)["trust_level"].value<std::string>();
    if (!level || !common::ascii::iequals(*level, "trusted")) continue;
    std::string candidate = backslashes(std::string(k.str()));
    if (candidate == key) return true;
    if (candidate.rfind("\\\\?\\", 0) == 0 && candidate.substr(4) == key) return true;
  }
  return false;
}

}  // namespace dorv::hook_health::codex_trust
