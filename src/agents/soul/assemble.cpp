#include "agents/soul/assemble.hpp"

#include <system_error>

#include "agents/soul/fetch.hpp"
#include "agents/soul/lines.hpp"
#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"

namespace dorv::soul {

namespace fs = std::filesystem;

namespace {

std::vector<LayerLine> layer_lines(const ActiveSoulBundle& b) {
  std::vector<LayerLine> out;
  for (const auto& l : b.layers)
    out.push_back({l.soul.name, l.soul.soul_path.string(), l.org, l.auto_discovered});
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string slugs(const std::vector<cache::ScannedSkill>& skills, std::size_t n,
                  std::string_view sep) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < skills.size() && i < n; ++i) out.push_back(skills[i].slug);
  return join(out, sep);
}

}  // namespace

std::optional<ActiveSoulBundle> assemble_session_soul(
    const fs::path& home, const SoulsConfig& config,
    const std::optional<remote_org::CheckoutRemote>& remote, bool materialize, bool auto_org) {
  ActiveSoulBundle b;
  if (config.default_binding)
    if (auto s = cache::load_soul_layer(home, config.default_binding->source,
                                        config.default_binding->kind, materialize))
      b.layers.push_back({std::move(*s), std::nullopt, false});
  if (remote) {
    b.cwd_org = remote->org;
    if (auto it = config.orgs.find(remote->org); it != config.orgs.end()) {
      if (auto s = cache::load_soul_layer(home, it->second.source, it->second.kind, materialize))
        b.layers.push_back({std::move(*s), remote->org, false});
    } else if (auto_org && remote->host == remote_org::kGithubHost) {
      if (auto source = remote_org::default_org_git_url(remote->org))
        if (auto s = cache::load_soul_layer(home, *source, SoulSourceKind::git, materialize))
          b.layers.push_back({std::move(*s), remote->org, true});
    }
  }
  if (b.layers.empty()) return std::nullopt;
  std::vector<cache::LoadedSoul> loaded;
  for (const auto& l : b.layers) loaded.push_back(l.soul);
  if (auto m = cache::merge_session_plugin(home, loaded, materialize)) {
    b.skills = std::move(m->skills);
    b.plugin_dir = m->plugin_dir;
    b.skills_dir = m->skills_dir;
  }
  return b;
}

bool soul_disabled_by_env() {
  auto v = common::env::get("DORV_NO_SOUL");
  if (!v || !common::utf8::valid(*v)) return false;
  auto t = common::ascii::lower(common::utf8::trim_white_space(*v));
  return t == "1" || t == "yes" || t == "true";
}

std::vector<std::pair<std::string, std::string>> soul_env_vars(const ActiveSoulBundle& b) {
  const auto& last = b.layers.back();
  std::vector<std::pair<std::string, std::string>> env = {
      {"DORV_SOUL_PATH", display_path(last.soul.soul_path.string())},
      {"DORV_SOUL_DIR", display_path(last.soul.soul_path.parent_path().string())},
      {"DORV_SOUL_SOURCE", last.soul.source}};
  if (last.org) env.emplace_back("DORV_SOUL_ORG", *last.org);
  if (b.skills_dir) env.emplace_back("DORV_SOUL_SKILLS_DIR", display_path(b.skills_dir->string()));
  return env;
}

std::string render_soul_prompt(const ActiveSoulBundle& b) {
  std::vector<std::string> labels;
  prompt_layer_lines(layer_lines(b), labels);
  std::string text = "Active soul: read " + join(labels, " + ") +
                     " at session start and follow its persona, values, and boundaries.";
  if (const auto n = b.skills.size(); n > 0) {
    std::string where = b.skills_dir ? " in " + one_line(display_path(b.skills_dir->string())) : "";
    std::string more = n > 8 ? " (+" + std::to_string(n - 8) + " more)" : "";
    text += " Extra soul skills" + where + ": " + slugs(b.skills, 8, ", ") + more + ".";
  }
  text = one_line(text);
  auto cps = common::utf8::decode_all(text);
  if (cps.size() > 400) {
    std::string cut;
    for (std::size_t i = 0; i < 397; ++i) common::utf8::append(cut, cps[i]);
    text = cut + "...";
  }
  return text;
}

std::string format_soul_active_notice(const ActiveSoulBundle& b, bool color) {
  std::vector<std::string> labels;
  notice_layer_lines(layer_lines(b), color, labels);
  std::string skills;
  if (const auto n = b.skills.size(); n > 0)
    skills = " (+" + std::to_string(n) + " skills: " + slugs(b.skills, 6, ", ") +
             (n >= 7 ? ", +" + std::to_string(n - 6) + " more" : "") + ")";
  bool any_auto = false;
  for (const auto& l : b.layers) any_auto = any_auto || l.auto_discovered;
  std::string auto_part = any_auto ? " (disable: dorv set-soul --auto-org false)" : "";
  std::string head = color ? "\x1b[36m[dorv] soul active:\x1b[0m " : "[dorv] soul active: ";
  return head + join(labels, " | ") + skills + auto_part;
}

launch_plan::SoulSessionSummary summarize_session_soul(const ActiveSoulBundle& b) {
  launch_plan::SoulSessionSummary s;
  for (const auto& l : b.layers)
    s.layers.push_back({l.org ? "org:" + *l.org : "default", l.org, l.soul.name, l.soul.source,
                        display_path(l.soul.soul_path.string()), l.auto_discovered,
                        l.soul.skills.size()});
  for (const auto& k : b.skills) s.skills.push_back(k.slug);
  return s;
}

std::string format_soul_banner(const launch_plan::SoulSessionSummary& s) {
  if (s.layers.empty()) return "soul active";
  const auto& last = s.layers.back();
  std::string org;
  if (last.org) org = " [org:" + *last.org + (last.auto_discovered ? ", auto]" : "]");
  std::string skills =
      s.skills.empty() ? "" : " \xC2\xB7 +" + std::to_string(s.skills.size()) + " skills";
  return "soul: " + last.name + org + skills;
}

LaunchSoul resolve_launch_soul(const fs::path& home, const fs::path& cwd, bool offline) {
  LaunchSoul out;
  auto config = load_souls_config(home);
  if (!config) return out;
  const bool auto_org = remote_org::auto_org_enabled(*config);
  auto remote = remote_org::detect_checkout_github_org(cwd);
  out.bundle = assemble_session_soul(home, *config, remote, !offline, auto_org);
  if (!remote || remote->host != remote_org::kGithubHost || config->orgs.contains(remote->org))
    return out;
  if (!auto_org) {
    // Said once per machine: discovery stays off until the user turns it on.
    auto marker = cache::souls_cache_root(home) / "auto-org-hint-shown";
    std::error_code ec;
    if (!fs::exists(marker, ec)) {
      fs::create_directories(marker.parent_path(), ec);
      if (common::atomic_file::write(marker, "", 0600, common::atomic_file::Sync::scratch))
        out.hint = "[dorv] soul: discovery of GitHub org `.github` souls is off (checkout org `" +
                   remote->org + "`); turn it on with `dorv set-soul --auto-org true`";
    }
    return out;
  }
  if (offline) return out;
  auto source = remote_org::default_org_git_url(remote->org);
  if (!source || !cache::ensure_soul_content(home, *source)) return out;
  auto raw = remote_org::org_soul_raw_url(remote->org);
  auto git = remote_org::org_soul_git_url(remote->org);
  if (!raw || !git) return out;
  if (remote_org::probe_org_soul(home, remote->org, *raw, *git))
    out.bundle = assemble_session_soul(home, *config, remote, true, true);
  return out;
}

}  // namespace dorv::soul
