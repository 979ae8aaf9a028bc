#include "settings/config/repo_config.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_set>

#include "common/ascii.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/block_bad_cmd/path_text.hpp"
#include "core/main/home.hpp"
#include "core/path_norm.hpp"
#include "core/settings/names.hpp"
#include "core/state_paths.hpp"
#include "settings/settings/file.hpp"
#include "strict_json/fields.hpp"

namespace dorv::config {

namespace {

void note(const std::string& text) {
  common::log::write_prefixed("dorv: ", common::log::Level::plain, text);
}

namespace sj = strict_json;

// The layer as its text holds it: the rule arrays are kept whole (null too) and checked once the
// whole text has read.
struct RawLayerText {
  RawRepoDorvConfig layer;
  std::optional<Json> bad_commands, bad_pipelines;
};

// Every member of these records is optional and a JSON null counts as absent (bash.block_cd and
// gh.backend are kept as any value, checked later); a repeated member makes the layer malformed,
// unknown members are skipped. The sections are objects only.
constexpr sj::Shape kSection{.allow_array = false};

constexpr auto rust_fields = [](auto& v, auto& o) {
  v("use_wendl", o.use_wendl, sj::defaulted);
  v("install", o.install, sj::defaulted);
  v("version", o.version, sj::defaulted);
  v("porcelain", o.porcelain, sj::defaulted);
};
constexpr sj::Fields kRust{"struct RawRustConfig", rust_fields, kSection};

constexpr auto optimize_rust_fields = [](auto& v, auto& o) {
  v("use_wendl_shims", o.use_wendl_shims, sj::defaulted);
  v("install_wendl", o.install_wendl, sj::defaulted);
  v("wendl_version", o.wendl_version, sj::defaulted);
};
constexpr sj::Fields kOptimizeRust{"struct RawOptimizeRustConfig", optimize_rust_fields,
                                   kSection};

// optimize.rust may be null, which reads as absent.
sj::Status read_optimize_rust(sj::Reader& r, RawOptimizeRustConfig& out) {
  auto null = r.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return {};
  return kOptimizeRust.read(r, out);
}
constexpr auto optimize_fields = [](auto& v, auto& o) {
  v.custom("rust", o, sj::defaulted, read_optimize_rust, sj::not_written);
};
constexpr sj::Fields kOptimize{"struct RawOptimizeConfig", optimize_fields, kSection};

// The one-member sections read straight into the layer.
constexpr auto bash_fields = [](auto& v, auto& o) { v("block_cd", o.block_cd, sj::defaulted); };
constexpr sj::Fields kBash{"struct RawBashConfig", bash_fields, kSection};
constexpr auto gh_fields = [](auto& v, auto& o) { v("backend", o.gh_backend, sj::defaulted); };
constexpr sj::Fields kGh{"struct RawGhConfig", gh_fields, kSection};
constexpr auto hook_roots_fields = [](auto& v, auto& o) {
  v("children", o.hook_roots_children, sj::defaulted);
};
constexpr sj::Fields kHookRoots{"struct RawHookRootsConfig", hook_roots_fields, kSection};

// A rule array is kept as given, null included, for its own reader to judge.
sj::Status read_rules(sj::Reader& r, std::optional<Json>& out) {
  Json v;
  if (auto s = r.read(v); !s) return s;
  out = std::move(v);
  return {};
}

constexpr auto layer_fields = [](auto& v, auto& o) {
  v.custom("rust", o.layer.rust, sj::defaulted, kRust, sj::not_written);
  v.custom("optimize", o.layer.optimize_rust, sj::defaulted, kOptimize, sj::not_written);
  v.custom("bash", o.layer, sj::defaulted, kBash, sj::not_written);
  v.custom("gh", o.layer, sj::defaulted, kGh, sj::not_written);
  v.custom("hook_roots", o.layer, sj::defaulted, kHookRoots, sj::not_written);
  v.custom("bad_commands", o.bad_commands, sj::defaulted, read_rules, sj::not_written);
  v.custom("bad_pipelines", o.bad_pipelines, sj::defaulted, read_rules, sj::not_written);
};
constexpr sj::Fields kLayer{"struct RawRepoDorvConfig", layer_fields, kSection};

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

// fs::canonical of a plain absolute path: the path is lexically normal already, so its canonical
// form is realpath(3)'s. False where realpath fails; a name too long for it takes the general road.
[[gnu::noinline]] bool real_path_of(const std::string& path, std::string& out) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) {
    out = buf;
    return true;
  }
  if (errno != ENAMETOOLONG) return false;
  std::error_code ec;
  auto canon = fs::canonical(path, ec);
  if (ec) return false;
  out = canon.native();
  return true;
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
  if (auto s = kLayer.read(reader, raw); !s) return common::fail(s.error().message());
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
  auto home = main::home_dir_text();
  if (!home) return std::nullopt;
  // The path of settings::settings_json_path, joined as text: most homes have no such file.
  std::string path = block_bad_cmd::join_relative(std::move(*home), ".dorv/settings.json");
  if (!block_bad_cmd::is_regular_file_at(path)) return std::nullopt;
  return load_layer_file(path, "user-level");
}

namespace {

// The project layers of one folder, when it holds either settings file; the personal one wins.
std::optional<std::optional<RawRepoDorvConfig>> layers_in(const std::string& dir) {
  const std::string base = block_bad_cmd::join_relative(dir, ".dorv/");
  const std::string local = base + "settings.local.json";
  const std::string shared = base + "settings.json";
  const bool has_local = block_bad_cmd::is_regular_file_at(local);
  const bool has_shared = block_bad_cmd::is_regular_file_at(shared);
  if (!has_local && !has_shared) return std::nullopt;
  using Found = std::optional<std::optional<RawRepoDorvConfig>>;
  std::optional<RawRepoDorvConfig> personal, common;
  if (has_local) personal = load_layer_file(local, "repo-local");
  if (has_shared) common = load_layer_file(shared, "repo-level");
  if (has_local && has_shared) {
    if (!personal) return Found(std::in_place, std::move(common));
    if (!common) return Found(std::in_place, std::move(personal));
    return Found(std::in_place, merge_layers(std::move(*personal), std::move(*common)));
  }
  return Found(std::in_place, has_local ? std::move(personal) : std::move(common));
}

}  // namespace

std::optional<RawRepoDorvConfig> discover_project_layers(const fs::path& start,
                                                         std::string* checkout) {
  // A hook asks from a plain absolute folder: its canonical form and every parent are found on
  // the text, without a path object per step.
  if (path_norm::plain_absolute(start.native())) {
    std::string dir;
    if (!real_path_of(start.native(), dir)) dir = start.native();
    // Without a link on the way, this walk and one up the written text ask the same folders.
    const bool as_written = dir == start.native();
    for (;;) {
      if (auto found = layers_in(dir)) return std::move(*found);
      if (block_bad_cmd::exists_at(block_bad_cmd::join_relative(dir, ".git"))) {
        if (checkout && as_written) *checkout = dir;
        return std::nullopt;
      }
      if (dir == "/") return std::nullopt;
      const auto cut = dir.rfind('/');
      dir.resize(cut == 0 ? 1 : cut);
    }
  }
  std::error_code ec;
  fs::path dir = start;
  if (dir.is_relative()) {
    auto cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    dir = cwd / dir;
  }
  if (auto canon = fs::canonical(dir, ec); !ec) dir = canon;
  for (;;) {
    if (auto found = layers_in(dir.native())) return std::move(*found);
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

std::optional<RepoDorvConfig> load_merged_repo_config(const fs::path& start,
                                                     std::string* checkout) {
  auto user = load_user_layer();
  auto project = discover_project_layers(start, checkout);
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
