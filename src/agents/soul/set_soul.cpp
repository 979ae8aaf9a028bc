#include "agents/soul/set_soul.hpp"

#include <unistd.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "agents/soul/assemble.hpp"
#include "agents/soul/fetch.hpp"
#include "agents/soul/lines.hpp"
#include "common/home.hpp"
#include "common/write_all.hpp"
#include "strict_json/document.hpp"

namespace dorv::soul {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

Json binding_json(const SoulBinding& b) {
  strict_json::Writer w;
  w.value(b);
  return Json::parse(w.str());
}

std::string pretty(const Json& j) {
  return strict_json::to_text(j, strict_json::Style::pretty) + "\n";
}
std::string compact(const Json& j) {
  return strict_json::to_text(j) + "\n";
}

Json slugs_json(const std::vector<cache::ScannedSkill>& skills) {
  Json a = Json::array();
  for (const auto& s : skills) a.push_back(s.slug);
  return a;
}

common::Result<void> save(const fs::path& home, const SoulsConfig& c) {
  if (auto s = save_souls_config(home, c); !s)
    return common::fail("save souls config: " + s.error().message());
  return {};
}

}  // namespace

common::Result<void> run_set_soul(const fs::path& home, const fs::path& cwd,
                                  const cli::SetSoulArgs& args, std::string& out) {
  auto loaded = load_souls_config(home);
  if (!loaded) return common::fail("load souls config: " + loaded.error().message());
  SoulsConfig config = std::move(*loaded);

  if (args.auto_org) {
    config.auto_discover_github_org = *args.auto_org;
    DORV_TRY(save(home, config));
    if (args.json)
      out += compact(Json{{"auto_discover_github_org", *args.auto_org}});
    else
      out += std::string("[dorv] GitHub org .github auto-discovery: ") +
             (*args.auto_org ? "enabled" : "disabled") + "\n";
    return {};
  }

  if (args.clear) {
    std::optional<std::string> org;
    bool cleared;
    if (args.org) {
      org = DORV_TRY(remote_org::validate_org_name(*args.org));
      cleared = config.orgs.erase(*org) > 0;
    } else {
      cleared = config.default_binding.has_value();
      config.default_binding.reset();
    }
    DORV_TRY(save(home, config));
    if (args.json) {
      out += compact(Json{{"cleared", cleared}, {"org", org ? Json(*org) : Json(nullptr)}});
    } else if (org) {
      out += "[dorv] " +
             std::string(cleared ? "cleared soul binding for org `"
                                 : "no soul binding configured for org `") +
             *org + "`\n";
    } else {
      out += cleared ? "[dorv] cleared default soul\n" : "[dorv] no default soul configured\n";
    }
    return {};
  }

  if (args.refresh) {
    std::vector<std::pair<std::string, SoulBinding>> targets;
    if (args.org) {
      auto org = DORV_TRY(remote_org::validate_org_name(*args.org));
      auto it = config.orgs.find(org);
      if (it == config.orgs.end()) return common::fail("no soul configured for org `" + org + "`");
      targets.emplace_back("org:" + org, it->second);
    } else {
      if (config.default_binding) targets.emplace_back("default", *config.default_binding);
      for (const auto& [org, b] : config.orgs) targets.emplace_back("org:" + org, b);
    }
    if (targets.empty())
      return common::fail("no souls configured; run `dorv set-soul <url-or-path>` first");
    Json results = Json::array();
    for (const auto& [label, b] : targets) {
      auto got = DORV_TRY(fetch_soul_source(home, b, true));
      results.push_back({{"scope", label},
                         {"name", got.name},
                         {"source", got.source},
                         {"soul_path", display_path(got.soul_path.string())},
                         {"skills", slugs_json(got.skills)}});
    }
    if (args.json) {
      out += pretty(Json{{"refreshed", results}});
    } else {
      for (const auto& r : results)
        out += "[dorv] refreshed " + r["scope"].get<std::string>() + " (" +
               r["name"].get<std::string>() + ") -> " + r["soul_path"].get<std::string>() + "\n";
    }
    return {};
  }

  if (args.show || (!args.source && !args.org)) {
    auto remote = remote_org::detect_checkout_github_org(cwd);
    auto bundle =
        assemble_session_soul(home, config, remote, true, config.auto_discover_github_org);
    Json active = Json::array();
    Json merged = Json::array();
    if (bundle) {
      for (const auto& l : bundle->layers)
        active.push_back({{"scope", l.org ? "org:" + *l.org : std::string("default")},
                          {"name", l.soul.name},
                          {"source", redact_source(l.soul.source)},
                          {"soul_path", display_path(l.soul.soul_path.string())},
                          {"auto_discovered", l.auto_discovered},
                          {"stale", l.soul.stale},
                          {"skill_count", l.soul.skills.size()}});
      merged = slugs_json(bundle->skills);
    }
    if (args.json) {
      Json orgs = Json::object();
      for (const auto& [org, b] : config.orgs) orgs[org] = binding_json(b);
      out += pretty(Json{{"config_path", display_path(souls_config_path(home).string())},
                         {"auto_discover_github_org", remote_org::auto_org_enabled(config)},
                         {"default", config.default_binding ? binding_json(*config.default_binding)
                                                            : Json(nullptr)},
                         {"orgs", orgs},
                         {"cwd_org", remote ? Json(remote->org) : Json(nullptr)},
                         {"active", active},
                         {"skills", merged}});
      return {};
    }
    if (!config.default_binding && config.orgs.empty() && active.empty()) {
      out +=
          "[dorv] no soul configured. Set one with `dorv set-soul <url-or-path>` or `dorv "
          "set-soul --org <github-org>`.\n";
      return {};
    }
    if (config.default_binding)
      out += "default: " + redact_source(config.default_binding->source) + "\n";
    for (const auto& [org, b] : config.orgs)
      out += "org:" + org + ": " + redact_source(b.source) + "\n";
    if (remote) out += "cwd org: " + remote->org + "\n";
    for (const auto& r : active)
      out += "active [" + r["scope"].get<std::string>() +
             (r["auto_discovered"].get<bool>() ? ", auto" : "") +
             "]: " + r["name"].get<std::string>() + " -> " + r["soul_path"].get<std::string>() +
             " (" + std::to_string(r["skill_count"].get<std::size_t>()) + " skills" +
             (r["stale"].get<bool>() ? ", stale" : "") + ")\n";
    return {};
  }

  // Set.
  std::optional<std::string> org;
  if (args.org) org = DORV_TRY(remote_org::validate_org_name(*args.org));
  std::string text = args.source ? *args.source : DORV_TRY(remote_org::default_org_git_url(*org));
  auto parsed = DORV_TRY(parse_soul_source(text, cwd));
  SoulBinding binding{parsed.source, parsed.kind, args.git_ref, unix_now()};
  auto got = DORV_TRY(fetch_soul_source(home, binding, true));
  if (org)
    config.orgs[*org] = binding;
  else
    config.default_binding = binding;
  DORV_TRY(save(home, config));
  const std::string path = display_path(got.soul_path.string());
  if (args.json) {
    out += pretty(Json{{"scope", org ? "org:" + *org : std::string("default")},
                       {"source", got.source},
                       {"kind", std::string(source_kind_name(parsed.kind))},
                       {"name", got.name},
                       {"soul_path", path},
                       {"skills", slugs_json(got.skills)}});
    return {};
  }
  std::string skills;
  if (!got.skills.empty()) {
    skills = " (+" + std::to_string(got.skills.size()) + " skills: ";
    for (std::size_t i = 0; i < got.skills.size(); ++i)
      skills += (i ? ", " : "") + got.skills[i].slug;
    skills += ")";
  }
  out += "[dorv] set " + (org ? "org `" + *org + "` soul" : std::string("default soul")) + ": " +
         got.name + " (" + got.source + ") -> " + path + skills + "\n";
  return {};
}

int run_set_soul_command(const cli::SetSoulArgs& args) {
  auto home = common::home_dir();
  if (!home) {
    (void)common::write_all(2, "error: could not resolve user home directory\n");
    return 1;
  }
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  std::string out;
  auto r = run_set_soul(*home, cwd, args, out);
  (void)common::write_all(1, out);
  if (!r) {
    (void)common::write_all(2, "error: " + r.error().message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace dorv::soul
