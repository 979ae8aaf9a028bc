/*
 * Builds the JSON rows that show which souls are configured and which organisation souls were
 * found by discovery. collect_soul_status first makes the rows of the bindings in the config and
 * notes their cache keys, then scans the cache folder and adds rows for entries no binding covers.
 * A soul that can't be loaded still gets a configured row, while a cache entry that fails a check
 * is skipped.
 */
#include "agents/soul/status.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agents/soul/cache.hpp"
#include "agents/soul/lines.hpp"
#include "agents/soul/remote_org.hpp"
#include "common/utf8.hpp"

namespace dorv::soul {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Takes the last piece of the source after trailing slashes are gone: `host:team/persona/` gives
// `persona`. Nothing left, as with `C:\`, gives `soul`.
std::string fallback_name(std::string_view source) {
  while (!source.empty() && (source.back() == '/' || source.back() == '\\'))
    source.remove_suffix(1);
  auto cut = source.find_last_of("/\\:");
  auto part = cut == std::string_view::npos ? source : source.substr(cut + 1);
  return part.empty() ? "soul" : std::string(part);
}

// A clock reading of 0 counts as no clock, so nothing is called stale. A fetch time in the future
// gives age 0, where plain subtraction would wrap to a huge unsigned number.
bool stale_since(std::uint64_t fetched) {
  auto now = unix_now();
  if (now == 0) return false;
  return (now > fetched ? now - fetched : 0) >= cache::kStaleAfterSeconds;
}

}  // namespace

Json configured_soul_row(const fs::path& home, const std::string& scope,
                         const std::optional<std::string>& org, const SoulBinding& binding) {
  Json row{{"scope", scope}};
  if (org) row["org"] = *org;
  auto loaded = cache::load_soul_layer(home, binding.source, binding.kind, false);
  // A binding that doesn't load keeps its row: the name comes from the source text, soul_path is
  // left out and stale is true.
  row["name"] = loaded ? loaded->name : fallback_name(binding.source);
  row["source"] = redact_source(binding.source);
  if (loaded) row["soul_path"] = display_path(loaded->soul_path.string());
  row["auto_discovered"] = false;
  row["stale"] = loaded ? loaded->stale : true;
  if (loaded && !loaded->skills.empty()) {
    Json skills = Json::array();
    for (const auto& s : loaded->skills) skills.push_back(s.slug);
    row["skills"] = skills;
  }
  return row;
}

Json collect_soul_status(const fs::path& home) {
  auto loaded = load_souls_config(home);
  // An unreadable config becomes an empty one, so the cache scan below still runs.
  SoulsConfig config = loaded ? std::move(*loaded) : SoulsConfig{};
  Json out{{"auto_discover_github_org", remote_org::auto_org_enabled(config)}};
  std::set<std::string> keys;
  if (config.default_binding) {
    keys.insert(cache::source_cache_key(config.default_binding->source));
    out["default"] = configured_soul_row(home, "default", std::nullopt, *config.default_binding);
  }
  Json orgs = Json::array();
  for (const auto& [org, b] : config.orgs) {
    keys.insert(cache::source_cache_key(b.source));
    orgs.push_back(configured_soul_row(home, "org:" + org, org, b));
  }
  if (!orgs.empty()) out["orgs"] = orgs;

  std::vector<Json> cached;
  std::error_code ec;
  const auto root = cache::souls_cache_root(home);
  fs::directory_iterator it(root, ec), end;
  const std::string prefix = std::string(remote_org::kGithubWebBase) + "/";
  // A missing root sets `ec` and the loop never starts. Skipped entries count towards the 64 too,
  // which bounds the work in a crowded folder.
  for (std::size_t seen = 0; !ec && it != end && seen < 64; it.increment(ec), ++seen) {
    auto name = common::utf8::lossy(it->path().filename().string());
    // The key check must precede the reads below, which build paths from this name.
    if (keys.contains(name) || !cache::is_valid_cache_key(name)) continue;
    auto meta = cache::read_cache_meta(home, name);
    if (!meta || meta->not_found_at_unix != 0 || meta->current_rev.empty()) continue;
    if (!meta->source.starts_with(prefix) || !meta->source.ends_with("/.github")) continue;
    // The 8 is the length of `/.github`: after the prefix, `acme/.github` has 12 characters,
    // leaving `acme`.
    auto org_text = meta->source.substr(prefix.size(), meta->source.size() - prefix.size() - 8);
    if (org_text.find('/') != std::string::npos) continue;
    auto org = remote_org::validate_org_name(org_text);
    if (!org) continue;
    auto soul = root / name / "revs" / meta->current_rev / "content" / meta->soul_relpath;
    // A separate error code, because a failure stored in `ec` would end the whole scan.
    std::error_code fec;
    if (!fs::exists(soul, fec)) continue;
    Json row{{"scope", "org:" + *org}, {"org", *org}};
    row["name"] = meta->name && !common::utf8::trim_white_space(*meta->name).empty()
                      ? *meta->name
                      : *org + " soul";
    row["source"] = meta->source;
    row["soul_path"] = display_path(soul.string());
    row["auto_discovered"] = true;
    row["stale"] = stale_since(meta->fetched_at_unix);
    if (!meta->skills.empty()) {
      Json skills = Json::array();
      for (const auto& s : meta->skills) skills.push_back(s.slug);
      row["skills"] = skills;
    }
    cached.push_back(std::move(row));
  }
  // Directory order is unspecified, so sorting by scope keeps the output steady.
  std::stable_sort(cached.begin(), cached.end(), [](const Json& a, const Json& b) {
    return a["scope"].get<std::string>() < b["scope"].get<std::string>();
  });
  if (!cached.empty()) out["cached_auto_orgs"] = cached;
  return out;
}

}  // namespace dorv::soul
