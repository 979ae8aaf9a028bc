#include "settings/config/repo_config.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <span>
#include <unordered_set>

#include "common/ascii.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/settings/names.hpp"
#include "core/state_paths.hpp"
#include "settings/settings/file.hpp"
#include "strict_json/reader.hpp"

namespace dorv::config {

namespace {

void note(const std::string& text) {
  common::log::write_prefixed("dorv: ", common::log::Level::plain, text);
}

namespace sj = strict_json;

// Every member of these records is optional and a JSON null counts as absent; a repeated member
// makes the layer malformed (read_record refuses it), unknown members are skipped.
constexpr sj::Presence kOpt = sj::Presence::defaulted;
constexpr sj::Field kLayerFields[] = {
    {"rust", kOpt},       {"optimize", kOpt},     {"bash", kOpt},         {"gh", kOpt},
    {"hook_roots", kOpt}, {"bad_commands", kOpt}, {"bad_pipelines", kOpt}};
constexpr sj::Field kRustFields[] = {
    {"use_wendl", kOpt}, {"install", kOpt}, {"version", kOpt}, {"porcelain", kOpt}};
constexpr sj::Field kOptimizeFields[] = {{"rust", kOpt}};
constexpr sj::Field kOptimizeRustFields[] = {
    {"use_wendl_shims", kOpt}, {"install_wendl", kOpt}, {"wendl_version", kOpt}};
constexpr sj::Field kBashFields[] = {{"block_cd", kOpt}};
constexpr sj::Field kGhFields[] = {{"backend", kOpt}};
constexpr sj::Field kHookRootsFields[] = {{"children", kOpt}};

constexpr sj::Record record(std::string_view name, std::span<const sj::Field> fields) {
  return sj::Record{name, fields, false, false};
}

// A free-form value; null leaves it absent.
sj::Status read_loose(sj::Reader& r, strict_json::OptionalJson& out) {
  Json v;
  if (auto s = r.read(v); !s) return s;
  if (v.is_null())
    out.reset();
  else
    out = std::move(v);
  return {};
}

struct RawLayerText {
  RawRepoDorvConfig layer;
  std::optional<Json> bad_commands, bad_pipelines;  // validated once the whole text has read
};

sj::Status read_layer(sj::Reader& r, RawLayerText& out) {
  auto& l = out.layer;
  return r.read_record(record("struct RawRepoDorvConfig", kLayerFields), [&](sj::Reader& r,
                                                                             std::size_t f) {
    switch (f) {
      case 0:
        return r.read_record(record("struct RawRustConfig", kRustFields),
                             [&](sj::Reader& r, std::size_t g) {
                               switch (g) {
                                 case 0:
                                   return r.read(l.rust.use_wendl);
                                 case 1:
                                   return r.read(l.rust.install);
                                 case 2:
                                   return r.read(l.rust.version);
                                 default:
                                   return r.read(l.rust.porcelain);
                               }
                             });
      case 1:
        return r.read_record(
            record("struct RawOptimizeConfig", kOptimizeFields), [&](sj::Reader& r, std::size_t) {
              auto null = r.take_null();
              if (!null) return sj::Status(std::unexpected(null.error()));
              if (*null) return sj::Status();
              return r.read_record(record("struct RawOptimizeRustConfig", kOptimizeRustFields),
                                   [&](sj::Reader& r, std::size_t g) {
                                     switch (g) {
                                       case 0:
                                         return r.read(l.optimize_rust.use_wendl_shims);
                                       case 1:
                                         return r.read(l.optimize_rust.install_wendl);
                                       default:
                                         return r.read(l.optimize_rust.wendl_version);
                                     }
                                   });
            });
      case 2:
        return r.read_record(record("struct RawBashConfig", kBashFields),
                             [&](sj::Reader& r, std::size_t) { return read_loose(r, l.block_cd); });
      case 3:
        return r.read_record(
            record("struct RawGhConfig", kGhFields),
            [&](sj::Reader& r, std::size_t) { return read_loose(r, l.gh_backend); });
      case 4:
        return r.read_record(
            record("struct RawHookRootsConfig", kHookRootsFields),
            [&](sj::Reader& r, std::size_t) { return r.read(l.hook_roots_children); });
      case 5: {
        Json v;
        if (auto s = r.read(v); !s) return s;
        out.bad_commands = std::move(v);
        return sj::Status();
      }
      default: {
        Json v;
        if (auto s = r.read(v); !s) return s;
        out.bad_pipelines = std::move(v);
        return sj::Status();
      }
    }
  });
}

std::optional<std::string> normalise_version(std::optional<std::string> v) {
  if (!v) return v;
  if (common::utf8::trim_white_space(*v).empty()) return std::nullopt;
  if (v->size() == 6 && common::ascii::iequals(*v, "latest")) return std::string("latest");
  return v;
}

bool user_layer_is_empty(const RawRepoDorvConfig& l) {
  return l.bad_commands.empty() && l.bad_pipelines.empty() && !l.hook_roots_children &&
         !l.block_cd && !l.gh_backend && !l.rust.use_wendl && !l.rust.install && !l.rust.version &&
         !l.optimize_rust.use_wendl_shims && !l.optimize_rust.install_wendl &&
         !l.optimize_rust.wendl_version;
}

bool sets_rust(const RawRepoDorvConfig& l) {
  return l.rust.use_wendl || l.rust.install || l.rust.version || l.optimize_rust.use_wendl_shims ||
         l.optimize_rust.install_wendl || l.optimize_rust.wendl_version;
}

}  // namespace

common::Result<RawRepoDorvConfig> parse_layer_text(std::string_view text) {
  if (common::utf8::trim_white_space(text).empty()) return RawRepoDorvConfig{};
  RawLayerText raw;
  sj::Reader reader(text);
  if (auto s = read_layer(reader, raw); !s) return common::fail(s.error().message());
  if (auto s = reader.finish(); !s) return common::fail(s.error().message());
  RawRepoDorvConfig layer = std::move(raw.layer);
  // The rule arrays are checked once the layer as a whole has read, so a malformed layer never
  // prints warnings about the rules it no longer contributes.
  if (raw.bad_commands) layer.bad_commands = DORV_TRY(read_bad_commands(*raw.bad_commands));
  if (raw.bad_pipelines) layer.bad_pipelines = DORV_TRY(read_bad_pipelines(*raw.bad_pipelines));

  layer.rust.version = normalise_version(std::move(layer.rust.version));
  layer.optimize_rust.wendl_version =
      normalise_version(std::move(layer.optimize_rust.wendl_version));
  if (layer.block_cd && !settings::parse_block_cd(*layer.block_cd)) {
    note(fmt::format(
        "ignoring unrecognized bash.block_cd value {}; expected true, false, or \"auto\"",
        layer.block_cd->dump()));
    layer.block_cd.reset();
  }
  if (layer.gh_backend && !(*layer.gh_backend == "gh" || *layer.gh_backend == "qvd")) {
    note(fmt::format("ignoring unrecognized gh.backend value {}; expected \"gh\" or \"qvd\"",
                     layer.gh_backend->dump()));
    layer.gh_backend.reset();
  }
  return layer;
}

std::optional<RawRepoDorvConfig> load_layer_file(const fs::path& path, std::string_view label) {
  auto text = settings::read_whole_file(path);
  std::string read_error;
  if (!text)
    read_error = text.error().message();
  else if (!common::utf8::valid(*text))
    read_error = "stream did not contain valid UTF-8";
  if (!read_error.empty()) {
    note(fmt::format("failed to read {} ({}): {}; ignoring", path.string(), label, read_error));
    return std::nullopt;
  }
  auto layer = parse_layer_text(*text);
  if (!layer) {
    note(fmt::format("{} settings file at {} is malformed: {}; ignoring", label, path.string(),
                     layer.error().message()));
    return std::nullopt;
  }
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  std::string source = ec ? path.string() : canonical.string();
  std::string origin = label == "repo-local"   ? "repo-local"
                       : label == "repo-level" ? "repo"
                                               : "user";
  for (auto& r : layer->bad_commands) {
    r.source_path = source;
    r.source_layer = origin;
  }
  return std::move(*layer);
}

std::optional<RawRepoDorvConfig> load_user_layer() {
  auto home = main::home_dir();
  if (!home) return std::nullopt;
  auto path = settings::settings_json_path(*home);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return load_layer_file(path, "user-level");
}

std::optional<RawRepoDorvConfig> discover_project_layers(const fs::path& start) {
  std::error_code ec;
  fs::path dir = start;
  if (dir.is_relative()) {
    auto cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    dir = cwd / dir;
  }
  if (auto canon = fs::canonical(dir, ec); !ec) dir = canon;
  for (;;) {
    auto local = dir / ".dorv" / "settings.local.json";
    auto shared = dir / ".dorv" / "settings.json";
    bool has_local = fs::is_regular_file(local, ec);
    bool has_shared = fs::is_regular_file(shared, ec);
    if (has_local || has_shared) {
      std::optional<RawRepoDorvConfig> personal, common;
      if (has_local) personal = load_layer_file(local, "repo-local");
      if (has_shared) common = load_layer_file(shared, "repo-level");
      if (has_local && has_shared) {
        if (!personal) return common;
        if (!common) return personal;
        return merge_layers(std::move(*personal), std::move(*common));
      }
      return has_local ? personal : common;
    }
    if (fs::exists(dir / ".git", ec)) return std::nullopt;
    auto parent = dir.parent_path();
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = parent;
  }
}

EffectiveRust effective_rust_settings(const RawRepoDorvConfig& l) {
  EffectiveRust r;
  r.version = l.rust.version ? l.rust.version : l.optimize_rust.wendl_version;
  r.use_wendl = l.rust.use_wendl ? l.rust.use_wendl : l.optimize_rust.use_wendl_shims;
  r.install = l.rust.install ? l.rust.install : l.optimize_rust.install_wendl;
  r.porcelain = l.rust.porcelain;
  return r;
}

RawRepoDorvConfig merge_layers(RawRepoDorvConfig higher, RawRepoDorvConfig lower,
                               bool lower_is_user) {
  RawRepoDorvConfig out;
  out.block_cd = higher.block_cd ? higher.block_cd : lower.block_cd;
  out.gh_backend = higher.gh_backend ? higher.gh_backend : lower.gh_backend;
  out.hook_roots_children =
      higher.hook_roots_children ? higher.hook_roots_children : lower.hook_roots_children;
  auto hi = effective_rust_settings(higher);
  auto lo = effective_rust_settings(lower);
  out.rust.use_wendl = hi.use_wendl ? hi.use_wendl : lo.use_wendl;
  out.rust.install = hi.install ? hi.install : lo.install;
  out.rust.porcelain = hi.porcelain ? hi.porcelain : lo.porcelain;
  if (sets_rust(higher))
    out.rust.version = hi.version ? hi.version : std::string("latest");
  else
    out.rust.version = lo.version;

  // A layer committed in a repository arrives with a clone: it may add rules, but a rule of the
  // user's own settings is never replaced (or switched off) by a repository rule with its id.
  auto merge_rules = [&](auto lower_rules, auto higher_rules) {
    std::unordered_set<std::string> ids;
    for (const auto& r : higher_rules)
      if (r.id) ids.insert(*r.id);
    decltype(lower_rules) merged;
    for (auto& r : lower_rules)
      if (lower_is_user || !r.id || !ids.contains(*r.id)) merged.push_back(std::move(r));
    for (auto& r : higher_rules) merged.push_back(std::move(r));
    return merged;
  };
  out.bad_commands = merge_rules(clone_command_rules(lower.bad_commands),
                                 clone_command_rules(higher.bad_commands));
  out.bad_pipelines = merge_rules(clone_pipeline_rules(lower.bad_pipelines),
                                  clone_pipeline_rules(higher.bad_pipelines));
  return out;
}

RepoDorvConfig settle_repo_layer(RawRepoDorvConfig merged) {
  RepoDorvConfig c;
  c.hook_root_children = merged.hook_roots_children.value_or(std::vector<std::string>{});
  c.bad_commands = std::move(merged.bad_commands);
  c.bad_pipelines = std::move(merged.bad_pipelines);
  auto rust = effective_rust_settings(merged);
  if (rust.version &&
      !(rust.version->size() == 6 && common::ascii::iequals(*rust.version, "latest")))
    c.rust_version = rust.version;
  c.use_wendl = rust.use_wendl.value_or(true);
  c.install_wendl = rust.install.value_or(true);
  c.porcelain = rust.porcelain.value_or(false);
  c.gh_backend_qvd = merged.gh_backend && *merged.gh_backend == "qvd";
  if (merged.block_cd)
    c.block_cd = settings::parse_block_cd(*merged.block_cd).value_or(BlockCdSetting::Auto);
  return c;
}

std::optional<RepoDorvConfig> load_merged_repo_config(const fs::path& start) {
  auto user = load_user_layer();
  auto project = discover_project_layers(start);
  bool user_present = user && !user_layer_is_empty(*user);
  if (!project) {
    if (!user_present) return std::nullopt;
    return settle_repo_layer(merge_layers(std::move(*user), RawRepoDorvConfig{}));
  }
  if (!user_present)
    return settle_repo_layer(merge_layers(std::move(*project), RawRepoDorvConfig{}));
  return settle_repo_layer(merge_layers(std::move(*project), std::move(*user), true));
}

}  // namespace dorv::config
