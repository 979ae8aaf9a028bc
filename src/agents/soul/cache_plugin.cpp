/*
 * Builds plugin folders from skills and loads souls from a local folder, a local file or the
 * cache. Plugins of local folders and of merged layers live under a fingerprint of their skills,
 * so unchanged skills find the folder built earlier and an edit leads to a new one.
 * build_plugin_dir fills a staging folder and renames it whole, which is why an existing
 * plugin.json is proof enough that a plugin is complete. The loaders return a LoadedSoul for one
 * layer; merge_session_plugin then joins the skills of the layers into one plugin.
 */
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>

#include "agents/soul/cache.hpp"
#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "strict_json/writer.hpp"

namespace dorv::soul::cache {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool blank(std::string_view s) {
  return common::utf8::trim_white_space(s).empty();
}

// Feeds names and file contents into the fingerprint, down to the same depth as the copy in
// materialize_skill_tree and likewise without links. A file that is too large or unreadable counts
// by its name only.
common::Result<void> hash_skill_tree(const fs::path& folder, int depth, common::sha256::Hasher& h) {
  if (depth > 7) return {};
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return common::fail("readdir " + folder.string() + ": " + ec.message());
  std::vector<fs::path> entries;
  for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  // Directory order is arbitrary, so sorting comes first: it makes the hash repeatable and also
  // fixes which 64 entries are counted.
  std::sort(entries.begin(), entries.end());
  if (entries.size() > 64) entries.resize(64);
  for (const auto& p : entries) {
    auto st = fs::symlink_status(p, ec);
    if (ec || fs::is_symlink(st)) continue;
    h.update(common::utf8::lossy(p.filename().string()));
    if (fs::is_directory(st)) {
      DORV_TRY(hash_skill_tree(p, depth + 1, h));
    } else {
      auto size = fs::file_size(p, ec);
      if (ec || size > kSoulFileLimit) continue;
      if (auto bytes = common::read_file(p, kSoulFileLimit)) h.update(*bytes);
    }
  }
  return {};
}

// The suffix is cut to eight characters, so a fingerprint starting "1a2b3c4d5e" gives version
// "0.0.0-1a2b3c4d".
std::string manifest_text(std::string_view suffix, std::string_view description) {
  strict_json::Writer w(strict_json::Style::pretty);
  w.begin_object();
  w.field("name", "dorv-soul");
  w.field("version", "0.0.0-" + std::string(suffix.substr(0, 8)));
  w.field("description", description);
  w.end_object();
  return w.take();
}

}  // namespace

// Copies one skill folder recursively. `bytes` and `files` run on across all skills of a plugin,
// so the limits hold for the plugin as a whole. On failure, files already copied stay behind and
// the caller removes the staging folder. Folders at depth 8 and below are left out without an
// error.
common::Result<void> materialize_skill_tree(const fs::path& source, const fs::path& destination,
                                            int depth, std::uint64_t& bytes, std::size_t& files) {
  if (depth > 7) return {};
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return common::fail("mkdir " + destination.string() + ": " + ec.message());
  fs::directory_iterator it(source, ec), end;
  if (ec) return common::fail("readdir " + source.string() + ": " + ec.message());
  for (; !ec && it != end; it.increment(ec)) {
    // Checked before the type of the entry is known: after 64 copied files, even a further folder
    // or link ends the copy with an error.
    if (files >= kMaxPluginFiles)
      return common::fail("soul skill files exceed the " + std::to_string(kMaxPluginFiles) +
                          " file limit");
    std::error_code sec;
    // The status of the entry itself is read, not that of a link's target, so a link can't bring
    // in files from outside the skill.
    auto st = fs::symlink_status(it->path(), sec);
    if (sec || fs::is_symlink(st)) continue;
    const auto target = destination / it->path().filename();
    if (fs::is_directory(st)) {
      DORV_TRY(materialize_skill_tree(it->path(), target, depth + 1, bytes, files));
      continue;
    }
    // Leaves out pipes, sockets and devices, where a read could block or never end.
    if (!fs::is_regular_file(st)) continue;
    auto size = fs::file_size(it->path(), sec);
    if (sec) continue;
    // The sum saturates instead of wrapping, so a huge size can't slip under the limit. With
    // 10,000,000 bytes copied, a file of 600,000 would make 10,600,000, above 10,485,760, and is
    // refused.
    const auto total = bytes > UINT64_MAX - size ? UINT64_MAX : bytes + size;
    if (size > kSoulFileLimit || total > kMaxPluginBytes)
      return common::fail("soul skill files exceed the 10 MiB materialization limit");
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, sec);
    if (sec) return common::fail("copy " + it->path().string() + ": " + sec.message());
    bytes = total;
    ++files;
  }
  return {};
}

common::Result<void> build_plugin_dir(const fs::path& plugin_dir, std::string_view version_suffix,
                                      std::string_view description,
                                      const std::vector<ScannedSkill>& skills) {
  // A finished plugin is reused without comparing its contents, so callers must pass a folder that
  // is new or named after the skills it holds.
  if (is_file(plugin_dir / ".claude-plugin" / "plugin.json")) return {};
  if (!plugin_dir.has_parent_path()) return common::fail("plugin dir has no parent");
  std::error_code ec;
  fs::create_directories(plugin_dir.parent_path(), ec);
  if (ec) return common::fail("create plugin parent: " + ec.message());
  // Staging sits beside the target, which keeps the final rename within one parent folder.
  const auto staging = plugin_dir.parent_path() / staging_name();
  fs::create_directories(staging / ".claude-plugin", ec);
  if (ec) {
    remove_tree_quietly(staging);
    return common::fail("create manifest dir: " + ec.message());
  }
  fs::create_directories(staging / "skills", ec);
  if (ec) {
    remove_tree_quietly(staging);
    return common::fail("create plugin skills dir: " + ec.message());
  }
  if (auto w = common::atomic_file::write(staging / ".claude-plugin" / "plugin.json",
                                          manifest_text(version_suffix, description), 0644,
                                          common::atomic_file::Sync::scratch);
      !w) {
    remove_tree_quietly(staging);
    return common::fail("write plugin.json: " + w.error().message());
  }
  std::uint64_t bytes = 0;
  std::size_t files = 0;
  // One pair of counters serves the whole loop. The cap equals the one in merge_session_plugin, so
  // both keep the same leading skills.
  for (std::size_t i = 0; i < skills.size() && i < kMaxSkills; ++i) {
    if (auto r = materialize_skill_tree(skills[i].dir, staging / "skills" / skills[i].slug, 0,
                                        bytes, files);
        !r) {
      remove_tree_quietly(staging);
      return r;
    }
  }
  fs::rename(staging, plugin_dir, ec);
  if (!ec) return {};
  remove_tree_quietly(staging);
  // The rename fails when another process has put a filled plugin folder there first. Its plugin
  // is then as good as ours, and the call succeeds.
  if (is_file(plugin_dir / ".claude-plugin" / "plugin.json")) return {};
  return common::fail("commit plugin dir " + plugin_dir.string() + ": " + ec.message());
}

// Depends on the order of the skills, so equal sets must come in equal order. The result is the
// first 32 hex digits, 128 bits, of the digest.
common::Result<std::string> skills_fingerprint(const std::vector<ScannedSkill>& skills) {
  common::sha256::Hasher h;
  for (const auto& s : skills) {
    h.update(s.slug);
    // The zero byte ends the slug. Without it, slug "a" with a file "bc" would feed the same bytes
    // as slug "ab" with a file "c". The length is given because a plain "\0" would make an empty
    // view.
    h.update(std::string_view("\0", 1));
    DORV_TRY(hash_skill_tree(s.dir, 0, h));
  }
  return common::sha256::to_hex(h.finish()).substr(0, 32);
}

// Reads the folder in place: soul and skill paths stay in the user's folder, and only the plugin
// is a copy in the cache. Without `build`, the plugin paths are still filled in, though nothing
// may exist there yet.
common::Result<LoadedSoul> load_local_dir_soul(const fs::path& home, std::string_view source,
                                               bool build) {
  const fs::path root{std::string(source)};
  auto scan = DORV_TRY(scan_soul_content(root));
  LoadedSoul s;
  s.key = source_cache_key(source);
  s.source = std::string(source);
  s.name = scan.manifest.name && !blank(*scan.manifest.name) ? *scan.manifest.name
                                                             : soul_name_from_source(source);
  s.description = scan.manifest.description.value_or("");
  s.content_root = root;
  s.soul_path = root / scan.soul_relpath;
  s.soul_relpath = scan.soul_relpath;
  s.skills = std::move(scan.skills);
  // Stays "local" for a soul without skills; otherwise the fingerprint replaces it, so the
  // revision changes when a skill does.
  s.rev = "local";
  if (!s.skills.empty()) {
    auto fp = DORV_TRY(skills_fingerprint(s.skills));
    auto plugin = souls_cache_root(home) / "local-plugins" / fp / "claude-plugin";
    if (build) DORV_TRY(build_plugin_dir(plugin, fp.substr(0, 8), s.description, s.skills));
    s.plugin_dir = plugin;
    s.skills_dir = plugin / "skills";
    s.rev = fp;
  }
  s.fetched_at_unix = unix_now();
  s.kind = SoulSourceKind::local_dir;
  return s;
}

common::Result<LoadedSoul> load_local_file_soul(std::string_view source) {
  const fs::path p{std::string(source)};
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  // A missing file may come back as a status without an error code, so one is set to give the
  // message below a reason.
  if (!ec && !fs::exists(st)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return common::fail("cannot read local soul `" + p.string() + "`: " + ec.message());
  if (fs::is_directory(st) || fs::is_symlink(st))
    return common::fail("local soul `" + p.string() + "` is not a regular file");
  // A failed size query returns the largest possible value, so it ends here too.
  if (fs::file_size(p, ec) > kSoulFileLimit)
    return common::fail("local soul `" + p.string() + "` exceeds " +
                        std::to_string(kSoulFileLimit) + " byte limit");
  LoadedSoul s;
  s.key = source_cache_key(source);
  s.source = std::string(source);
  s.name = soul_name_from_source(source);
  // A bare file name has no parent, and the current folder stands in as the content root.
  s.content_root = p.has_parent_path() ? p.parent_path() : fs::path(".");
  s.soul_relpath = p.has_filename() ? p.filename().string() : "SOUL.md";
  s.soul_path = p;
  s.rev = "local";
  s.fetched_at_unix = unix_now();
  s.kind = SoulSourceKind::local_file;
  return s;
}

// Rebuilds a soul from its entry and the revision folder, without fetching. Nothing is returned if
// the key is malformed, no revision is named or the soul file is gone, which callers treat as
// having no snapshot.
std::optional<LoadedSoul> load_cached_soul(const fs::path& home, const CachedSoulMeta& meta) {
  if (meta.current_rev.empty() || !is_valid_cache_key(meta.key)) return std::nullopt;
  const auto rev = souls_cache_root(home) / meta.key / "revs" / meta.current_rev;
  LoadedSoul s;
  s.content_root = rev / "content";
  s.soul_path = s.content_root / meta.soul_relpath;
  if (meta.soul_relpath.empty() || !is_file(s.soul_path)) return std::nullopt;
  s.key = meta.key;
  s.source = meta.source;
  s.soul_relpath = meta.soul_relpath;
  // Skill folders point at the copies in the revision's plugin, not at the fetched content.
  for (const auto& e : meta.skills)
    s.skills.push_back({e.slug, e.name, e.description, e.skill_relpath,
                        rev / "claude-plugin" / "skills" / e.slug});
  if (!meta.skills.empty() && is_dir(rev / "claude-plugin")) {
    s.plugin_dir = rev / "claude-plugin";
    s.skills_dir = rev / "claude-plugin" / "skills";
  }
  s.name = meta.name && !blank(*meta.name) ? *meta.name : soul_name_from_source(meta.source);
  s.description = meta.description.value_or("");
  s.rev = meta.current_rev;
  s.fetched_at_unix = meta.fetched_at_unix;
  const auto now = unix_now();
  // A clock reading of 0 never marks a soul stale, and a fetch time in the future counts as age 0
  // instead of wrapping. Fetched at 1000, a soul is still fresh at 1899 and stale at 1900.
  s.stale = now != 0 &&
            (now > meta.fetched_at_unix ? now - meta.fetched_at_unix : 0) >= kStaleAfterSeconds;
  s.kind = meta.kind;
  return s;
}

// Local sources are read anew on each call, while other kinds come only from the cache. Errors
// become an empty result here, and `build` matters only for a local folder.
std::optional<LoadedSoul> load_soul_layer(const fs::path& home, std::string_view source,
                                          SoulSourceKind kind, bool build) {
  if (kind == SoulSourceKind::local_dir) {
    auto s = load_local_dir_soul(home, source, build);
    return s ? std::optional<LoadedSoul>(std::move(*s)) : std::nullopt;
  }
  if (kind == SoulSourceKind::local_file) {
    auto s = load_local_file_soul(source);
    return s ? std::optional<LoadedSoul>(std::move(*s)) : std::nullopt;
  }
  // An entry with a not-found marker yields nothing, even if it still names a revision.
  auto meta = read_cache_meta(home, source_cache_key(source));
  if (!meta || meta->not_found_at_unix != 0 || meta->current_rev.empty()) return std::nullopt;
  return load_cached_soul(home, *meta);
}

std::optional<MergedSoulPlugin> merge_session_plugin(const fs::path& home,
                                                     const std::vector<LoadedSoul>& layers,
                                                     bool build) {
  std::map<std::string, ScannedSkill> by_key;
  for (const auto& l : layers)
    for (const auto& s : l.skills) {
      // Lower case makes "Review" and "review" one skill, whose folders would clash on a file
      // system that ignores case. A later layer replaces an earlier one, so with the default layer
      // first the organisation's skill wins, with its own spelling.
      std::string key = common::ascii::lower(s.slug);
      by_key.insert_or_assign(key, s);
    }
  if (by_key.empty()) return std::nullopt;
  MergedSoulPlugin m;
  // The map hands the skills out sorted by key, which gives skills_fingerprint its stable order.
  for (auto& [_, s] : by_key) m.skills.push_back(s);
  // The plugin copies at most this many skills, so the session never names one it did not get.
  if (m.skills.size() > kMaxSkills) m.skills.resize(kMaxSkills);
  // A single layer with a plugin of its own needs no merged copy.
  if (layers.size() == 1 && layers[0].plugin_dir && layers[0].skills_dir) {
    m.plugin_dir = *layers[0].plugin_dir;
    m.skills_dir = *layers[0].skills_dir;
    return m;
  }
  auto fp = skills_fingerprint(m.skills);
  if (!fp) return std::nullopt;
  m.plugin_dir = souls_cache_root(home) / "merged" / *fp / "claude-plugin";
  m.skills_dir = m.plugin_dir / "skills";
  if (build) {
    if (!build_plugin_dir(m.plugin_dir, fp->substr(0, 8), kDefaultPluginDescription, m.skills))
      return std::nullopt;
    // After a build the skills point at their merged copies; without one they keep the folders of
    // their layers.
    for (auto& s : m.skills) s.dir = m.skills_dir / s.slug;
  }
  return m;
}

}  // namespace dorv::soul::cache
