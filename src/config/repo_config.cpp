/*
 * Reads JSON settings from the user's home and from the nearest project folder, and reduces them
 * to one settled configuration. Text becomes a raw layer whose fields are optional, so that unset
 * stays distinct from false; layers are then merged by precedence, and defaults are filled in only
 * at the end. Within a project the local file outranks the shared one, and the project outranks
 * the user except that the user's rules are kept. A file that cannot be read or parsed is reported
 * and skipped, not passed on as an error.
 */
#include "config/repo_config.hpp"

#include <fmt/core.h>

#include <set>
#include <unordered_set>

#include "common/ascii.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "settings/file.hpp"
#include "settings/names.hpp"
#include "state_paths.hpp"

namespace dorv::config {

namespace {

void note(const std::string& text) {
  common::log::write_prefixed("dorv: ", common::log::Level::plain, text);
}

// Cuts the bracketed tag the JSON library puts before its messages:
// `[json.exception.parse_error.101] parse error` becomes `parse error`. Text without a closing `]
// ` is returned whole.
std::string strip_prefix(std::string what) {
  if (!what.empty() && what[0] == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

// Names a value for error messages. Scalars show their content, and a string keeps its JSON quotes
// because it is dumped; arrays and objects show only their kind. The default branch takes the
// integer and floating types.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return fmt::format("number `{}`", v.dump());
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Members of the typed records must not repeat; rule entries and free-form values may.
struct DupTracker {
  // One open object or array. The name is the key it was found under, or `[]` for an element of an
  // array; the root has an empty name.
  struct Frame {
    std::string name;
    bool is_array = false;
    // The key read most recently, which names a container that opens as its value.
    std::string last_key;
    std::set<std::string> keys;
  };
  std::vector<Frame> stack;
  // Holds the first repeat only; parsing goes on after it.
  std::optional<std::string> error;

  // Depth decides which object is being read: one frame is the root, two a named section, three
  // optimize.rust. An entry of bad_commands sits at depth three below another name, so its keys
  // may repeat.
  bool checked() const {
    if (stack.size() == 1) return true;
    if (stack.size() == 2) {
      const auto& n = stack[1].name;
      return n == "rust" || n == "optimize" || n == "bash" || n == "gh" || n == "hook_roots";
    }
    return stack.size() == 3 && stack[1].name == "optimize" && stack[2].name == "rust";
  }
  std::string parent_name() const {
    if (stack.empty()) return "";
    return stack.back().is_array ? "[]" : stack.back().last_key;
  }
};

// A missing key and an explicit null both give an empty optional, so null lets a lower layer or
// the default decide. Another type is an error that rejects the whole layer.
std::expected<std::optional<bool>, std::string> opt_bool(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<bool>{};
  if (!it->is_boolean()) return std::unexpected(invalid_type(*it, "a boolean"));
  return std::optional<bool>(it->get<bool>());
}

std::expected<std::optional<std::string>, std::string> opt_string(const Json& obj,
                                                                  const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// A blank version counts as unset, and any casing of `latest` becomes lower case. Other text is
// returned as it stands, with surrounding spaces kept.
std::optional<std::string> normalise_version(std::optional<std::string> v) {
  if (!v) return v;
  if (common::utf8::trim_white_space(*v).empty()) return std::nullopt;
  if (v->size() == 6 && common::ascii::iequals(*v, "latest")) return std::string("latest");
  return v;
}

// Evaluates the expression once, then either returns its error from the enclosing function or
// moves the value into dst. The do/while wrapper makes it one statement, which the unbraced ifs
// below depend on.
#define DORV_TRY_SET(dst, expr)                  \
  do {                                           \
    auto _r = (expr);                            \
    if (!_r) return std::unexpected(_r.error()); \
    dst = std::move(*_r);                        \
  } while (0)

bool user_layer_is_empty(const RawRepoDorvConfig& l) {
  return l.bad_commands.empty() && l.bad_pipelines.empty() && !l.hook_roots_children &&
         !l.block_cd && !l.gh_backend && !l.rust.use_wendl && !l.rust.install && !l.rust.version &&
         !l.optimize_rust.use_wendl_shims && !l.optimize_rust.install_wendl &&
         !l.optimize_rust.wendl_version;
}

// Tells merge_layers whether a layer speaks about the toolchain at all, under either the rust or
// the optimize.rust spelling.
bool sets_rust(const RawRepoDorvConfig& l) {
  return l.rust.use_wendl || l.rust.install || l.rust.version || l.optimize_rust.use_wendl_shims ||
         l.optimize_rust.install_wendl || l.optimize_rust.wendl_version;
}

}  // namespace

// Blank text is a valid layer with nothing set. A wrong type or a repeated checked key fails the
// whole layer, while an unknown block_cd or gh backend value loses only that setting.
std::expected<RawRepoDorvConfig, std::string> parse_layer_text(std::string_view text) {
  RawRepoDorvConfig layer;
  if (common::utf8::trim_white_space(text).empty()) return layer;
  DupTracker dup;
  Json doc;
  try {
    // The callback watches keys as they are read, since the finished object holds one value per
    // key and no longer shows a repeat. The two trailing flags turn exceptions on and leave
    // comments in the JSON a syntax error.
    doc = Json::parse(
        text.begin(), text.end(),
        [&](int, nlohmann::json::parse_event_t ev, Json& parsed) {
          using E = nlohmann::json::parse_event_t;
          switch (ev) {
            case E::object_start:
              // The name is worked out before the push, while the top frame is still the enclosing
              // container.
              dup.stack.push_back({dup.parent_name(), false, {}, {}});
              break;
            case E::array_start:
              dup.stack.push_back({dup.parent_name(), true, {}, {}});
              break;
            case E::object_end:
            case E::array_end:
              if (!dup.stack.empty()) dup.stack.pop_back();
              break;
            case E::key: {
              auto& f = dup.stack.back();
              auto k = parsed.get<std::string>();
              // The order of the tests matters: a key is recorded only in a checked object, and a
              // later repeat does not replace the first error.
              if (dup.checked() && !f.keys.insert(k).second && !dup.error)
                dup.error = fmt::format("duplicate field `{}`", k);
              f.last_key = k;
              break;
            }
            default:
              break;
          }
          // Returning false would drop the value from the document.
          return true;
        },
        true, false);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(strip_prefix(e.what()));
  }
  // Looked at after the parse, so a syntax error is reported ahead of a duplicate.
  if (dup.error) return std::unexpected(*dup.error);
  if (!doc.is_object()) return std::unexpected(invalid_type(doc, "struct RawRepoDorvConfig"));

  // Finds a top-level section. A missing one gives a null pointer, but a section set to null is an
  // error, unlike a null field inside it. The pointer leads into doc and lasts only as long as doc
  // does.
  auto sub = [&](const char* key, const char* record) -> std::expected<const Json*, std::string> {
    auto it = doc.find(key);
    if (it == doc.end()) return nullptr;
    if (!it->is_object()) return std::unexpected(invalid_type(*it, record));
    return &*it;
  };
  const Json* rust = nullptr;
  DORV_TRY_SET(rust, sub("rust", "struct RawRustConfig"));
  if (rust) {
    DORV_TRY_SET(layer.rust.use_wendl, opt_bool(*rust, "use_wendl"));
    DORV_TRY_SET(layer.rust.install, opt_bool(*rust, "install"));
    DORV_TRY_SET(layer.rust.version, opt_string(*rust, "version"));
    DORV_TRY_SET(layer.rust.porcelain, opt_bool(*rust, "porcelain"));
  }
  const Json* optimize = nullptr;
  DORV_TRY_SET(optimize, sub("optimize", "struct RawOptimizeConfig"));
  if (optimize) {
    auto it = optimize->find("rust");
    if (it != optimize->end() && !it->is_null()) {
      if (!it->is_object())
        return std::unexpected(invalid_type(*it, "struct RawOptimizeRustConfig"));
      DORV_TRY_SET(layer.optimize_rust.use_wendl_shims, opt_bool(*it, "use_wendl_shims"));
      DORV_TRY_SET(layer.optimize_rust.install_wendl, opt_bool(*it, "install_wendl"));
      DORV_TRY_SET(layer.optimize_rust.wendl_version, opt_string(*it, "wendl_version"));
    }
  }
  const Json* bash = nullptr;
  DORV_TRY_SET(bash, sub("bash", "struct RawBashConfig"));
  if (bash) {
    auto it = bash->find("block_cd");
    // Kept as raw JSON and judged further down, so that a bad value costs this setting and not the
    // layer.
    if (it != bash->end() && !it->is_null()) layer.block_cd = *it;
  }
  const Json* gh = nullptr;
  DORV_TRY_SET(gh, sub("gh", "struct RawGhConfig"));
  if (gh) {
    auto it = gh->find("backend");
    if (it != gh->end() && !it->is_null()) layer.gh_backend = *it;
  }
  const Json* hook_roots = nullptr;
  DORV_TRY_SET(hook_roots, sub("hook_roots", "struct RawHookRootsConfig"));
  if (hook_roots) {
    auto it = hook_roots->find("children");
    if (it != hook_roots->end() && !it->is_null()) {
      if (!it->is_array()) return std::unexpected(invalid_type(*it, "a sequence"));
      std::vector<std::string> children;
      for (const auto& el : *it) {
        if (!el.is_string()) return std::unexpected(invalid_type(el, "a string"));
        children.push_back(el.get<std::string>());
      }
      // An empty list still counts as set, so it overrides the children of a lower layer.
      layer.hook_roots_children = std::move(children);
    }
  }
  if (auto it = doc.find("bad_commands"); it != doc.end())
    DORV_TRY_SET(layer.bad_commands, read_bad_commands(*it));
  if (auto it = doc.find("bad_pipelines"); it != doc.end())
    DORV_TRY_SET(layer.bad_pipelines, read_bad_pipelines(*it));

  // Done before any merging, so a blank version does not hide one from optimize.rust or from a
  // lower layer.
  layer.rust.version = normalise_version(std::move(layer.rust.version));
  layer.optimize_rust.wendl_version =
      normalise_version(std::move(layer.optimize_rust.wendl_version));
  if (layer.block_cd && !parse_block_cd(*layer.block_cd)) {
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

// Turns each read, encoding or parse failure into a note and an empty result, so callers go on as
// if the layer held nothing.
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
                     layer.error()));
    return std::nullopt;
  }
  std::error_code ec;
  // Rules carry the resolved path; if resolving fails they carry the path as given.
  auto canonical = fs::canonical(path, ec);
  std::string source = ec ? path.string() : canonical.string();
  // The label is compared by its exact text, and one that is neither repo label is recorded as
  // `user`.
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

// Climbs from start and stops at the first folder holding either settings file; settings further
// up are not combined with it. With `.git` in /r and a start of /r/a/b, it looks in /r/a/b, /r/a
// and /r, then gives up.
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
      // With both files present, one that failed to load leaves the other to stand alone. If both
      // failed the result is empty, and the climb does not continue.
      if (has_local && has_shared) {
        if (!personal) return common;
        if (!common) return personal;
        return merge_layers(std::move(*personal), std::move(*common));
      }
      return has_local ? personal : common;
    }
    // Tested after the settings files, so those beside `.git` are still found. Plain existence is
    // enough, which also accepts the `.git` file of a linked worktree.
    if (fs::exists(dir / ".git", ec)) return std::nullopt;
    auto parent = dir.parent_path();
    // The filesystem root is its own parent, which ends the loop.
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = parent;
  }
}

// Joins the two spellings field by field; a value under rust wins over its counterpart under
// optimize.rust.
EffectiveRust effective_rust_settings(const RawRepoDorvConfig& l) {
  EffectiveRust r;
  r.version = l.rust.version ? l.rust.version : l.optimize_rust.wendl_version;
  r.use_wendl = l.rust.use_wendl ? l.rust.use_wendl : l.optimize_rust.use_wendl_shims;
  r.install = l.rust.install ? l.rust.install : l.optimize_rust.install_wendl;
  r.porcelain = l.rust.porcelain;
  return r;
}

// Takes each plain setting from the higher layer if set there, else from the lower. The toolchain
// values land in out.rust alone, so a second pass through effective_rust_settings leaves them
// unchanged.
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
  // The version follows the layer that configures the toolchain. If the lower layer pins 1.2.0 and
  // the higher sets only install, the result is `latest`, not 1.2.0.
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
    // Lower rules come first. If both layers have a rule with id x, only the higher one remains,
    // but with lower_is_user both do. Rules without an id are always kept.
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

// Fills in what no layer set. An unset rust_version stands both for `latest` and for no version
// given.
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
  if (merged.block_cd) c.block_cd = parse_block_cd(*merged.block_cd).value_or(BlockCdSetting::Auto);
  return c;
}

// Gives nothing only when there is no project layer and the user layer is missing or counts as
// empty.
std::optional<RepoDorvConfig> load_merged_repo_config(const fs::path& start) {
  auto user = load_user_layer();
  auto project = discover_project_layers(start);
  bool user_present = user && !user_layer_is_empty(*user);
  if (!project) {
    if (!user_present) return std::nullopt;
    // Merging with an empty layer sends a single layer through the same folding as two.
    return settle_repo_layer(merge_layers(std::move(*user), RawRepoDorvConfig{}));
  }
  if (!user_present)
    return settle_repo_layer(merge_layers(std::move(*project), RawRepoDorvConfig{}));
  // The final true keeps the user's rules even where a project rule has the same id.
  return settle_repo_layer(merge_layers(std::move(*project), std::move(*user), true));
}

}  // namespace dorv::config
