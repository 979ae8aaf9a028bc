/*
 * Works out what a soul directory holds: its manifest, the one SOUL.md to use, and its skills with
 * the files belonging to them. scan_soul_content drives the rest and reads the manifest first,
 * because the paths named there steer the later choices. Those paths must pass
 * validate_relative_path before they are joined to the root, and within then compares canonical
 * forms to catch links on the way. Without an acceptable SOUL.md the scan fails, whereas an
 * unusable manifest or skill is passed over.
 */
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "agents/soul/cache.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"

namespace dorv::soul::cache {

namespace fs = std::filesystem;

namespace {

// A default Entry stands for a path that is missing or could not be examined. At most one of link,
// dir and regular is set, and size is filled in only for regular.
struct Entry {
  bool ok = false;
  bool link = false;
  bool dir = false;
  bool regular = false;
  std::uint64_t size = 0;
};

// Examined without following links.
Entry examine(const fs::path& p) {
  Entry e;
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return e;
  e.ok = true;
  e.link = fs::is_symlink(st);
  e.dir = !e.link && fs::is_directory(st);
  e.regular = !e.link && !e.dir;
  if (e.regular) {
    auto n = fs::file_size(p, ec);
    e.size = ec ? 0 : n;
  }
  return e;
}

// Compares component by component, so /a/bc does not count as inside /a/b, which a plain string
// prefix test would accept. A path is within itself. Both arguments must have gone through canon,
// or equal places could be spelled differently.
bool within(const fs::path& inner, const fs::path& root) {
  auto i = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i) {
    if (r->empty()) continue;
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

fs::path canon(const fs::path& p) {
  return path_norm::strip_verbatim_prefix(path_norm::canonicalize_lenient(p));
}

// One to 80 ASCII letters, digits, underscores or hyphens. With no dot or separator allowed, a
// slug is one plain path component and can never be "..".
bool valid_slug(std::string_view s) {
  if (s.empty() || s.size() > 80) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// A field stays unset when its key is absent or its value is null.
struct Frontmatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};

// The YAML block between the opening "---" line and the first "\n---"; none when there is no
// block, it is no mapping, a key repeats or a value is not text.
std::optional<Frontmatter> parse_frontmatter(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.starts_with("---\n"))
    text.remove_prefix(4);
  else if (text.starts_with("---\r\n"))
    text.remove_prefix(5);
  else
    return std::nullopt;
  // The newline is part of the match, so dashes inside a line do not close the block: after the
  // opening line is removed, "name: a\n---\nbody" gives the block "name: a".
  auto close = text.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  std::string block(text.substr(0, close));
  // A carriage return before the closing line's newline ends the last line, as in YAML.
  if (block.ends_with('\r')) block.pop_back();
  // yaml-cpp reports malformed input by throwing; the catch below turns that into "no
  // frontmatter", so one broken skill cannot abort the scan.
  try {
    YAML::Node node = YAML::Load(block);
    if (!node.IsMap()) return std::nullopt;
    Frontmatter fm;
    std::set<std::string> seen;
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) continue;
      auto key = kv.first.Scalar();
      // Checked before the key filter, so a repeated key rejects the block even if it is neither
      // name nor description.
      if (!seen.insert(key).second) return std::nullopt;
      if (key != "name" && key != "description") continue;
      // An empty "name:" is treated like a missing one, and the caller falls back to the slug.
      if (kv.second.IsNull()) continue;
      if (!kv.second.IsScalar()) return std::nullopt;
      (key == "name" ? fm.name : fm.description) = kv.second.Scalar();
    }
    return fm;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool blank(std::string_view s) {
  return common::utf8::trim_white_space(s).empty();
}

// Adds the files below folder to out, recursing with depth + 1. The skill's own folder is depth 0
// and depth 8 returns at once, so at most eight levels are read. Links are skipped, which keeps
// the walk inside the tree and free of cycles.
void collect_skill_files(const fs::path& folder, const std::string& prefix, int depth,
                         std::set<std::string>& out) {
  if (depth > 7) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  std::size_t considered = 0;
  for (; !ec && it != end && considered < 64; it.increment(ec)) {
    // Counted before any filter, so links and oversized files also use up the 64 entries allowed
    // per directory.
    ++considered;
    auto e = examine(it->path());
    if (!e.ok || e.link) continue;
    auto rel = prefix + "/" + common::utf8::lossy(it->path().filename().string());
    if (e.dir)
      collect_skill_files(it->path(), rel, depth + 1, out);
    else if (e.size <= kSoulFileLimit)
      out.insert(rel);
  }
}

}  // namespace

// Accepts "a/b" and rejects "/a", "a//b", "a/", "../a" and "C:x". The check is purely textual:
// links on disk are not looked at, so callers still have to test where the joined path leads.
std::optional<std::string> validate_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  // The explicit length 3 is needed because the literal starts with a NUL; without it the view
  // would be empty and match nothing.
  if (path.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos)
    return std::nullopt;
  std::string out;
  for (std::size_t p = 0;;) {
    auto s = path.find('/', p);
    auto part = path.substr(p, s == std::string_view::npos ? path.npos : s - p);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
    if (s == std::string_view::npos) break;
    p = s + 1;
  }
  return out;
}

// For "host:team/persona.git/" the trailing slash goes first, then ".git", and the text after the
// last separator is "persona". The slash must go before the suffix test, or ".git" would not be at
// the end. If nothing is left, as for ".git", the name is "soul".
std::string soul_name_from_source(std::string_view source) {
  while (!source.empty() && (source.back() == '/' || source.back() == '\\'))
    source.remove_suffix(1);
  if (source.size() >= 4 && source.ends_with(".git")) source.remove_suffix(4);
  auto cut = source.find_last_of("/\\:");
  auto part = cut == std::string_view::npos ? source : source.substr(cut + 1);
  return part.empty() ? "soul" : std::string(part);
}

common::Result<SoulContentScan> scan_soul_content(const fs::path& root) {
  SoulContentScan scan;
  // The first candidate that is small enough, valid UTF-8 and parses wins. If neither does, the
  // manifest keeps its defaults and the scan goes on.
  for (const char* candidate : {"soul.json", ".soul/soul.json"}) {
    auto p = root / candidate;
    auto e = examine(p);
    if (!e.regular || e.size > kManifestLimit) continue;
    auto bytes = common::read_file(p, kManifestLimit);
    if (!bytes || !common::utf8::valid(*bytes)) continue;
    auto m = parse_soul_manifest(*bytes);
    if (!m) continue;
    scan.manifest = std::move(*m);
    break;
  }
  // The manifest's own choice is tried before the conventional names. An invalid path there is
  // ignored, not reported, and the conventional names still apply.
  std::vector<std::string> candidates;
  if (scan.manifest.soul)
    if (auto v = validate_relative_path(*scan.manifest.soul)) candidates.push_back(*v);
  for (const char* c : {"SOUL.md", "soul.md", ".soul/SOUL.md", ".soul/soul.md"})
    candidates.emplace_back(c);
  std::optional<std::string> chosen;
  for (const auto& c : candidates)
    if (examine(root / c).regular) {
      chosen = c;
      break;
    }
  if (!chosen)
    return common::fail("no SOUL.md (or soul.md / .soul/SOUL.md) found in `" + root.string() + "`");
  const auto croot = canon(root);
  const auto soul_path = root / *chosen;
  {
    std::error_code ec;
    auto st = fs::symlink_status(soul_path, ec);
    if (ec || !fs::exists(st))
      return common::fail("cannot stat `" + soul_path.string() +
                          "`: " + (ec ? ec.message() : std::string("No such file or directory")));
    if (fs::is_directory(st) || fs::is_symlink(st))
      return common::fail("SOUL.md must be a regular file, not a symlink");
  }
  // The checks above look only at the last path component. A linked parent, such as a ".soul" that
  // points elsewhere, shows up only once the path is canonical.
  if (!within(canon(soul_path), croot))
    return common::fail("SOUL.md resolves outside the soul root");
  if (examine(soul_path).size > kSoulFileLimit)
    return common::fail("SOUL.md exceeds " + std::to_string(kSoulFileLimit) + " byte limit");
  scan.soul_relpath = *chosen;
  std::set<std::string> allowed{*chosen};

  std::string skills_dir = "skills";
  if (scan.manifest.skills_dir)
    if (auto v = validate_relative_path(*scan.manifest.skills_dir)) skills_dir = *v;
  const auto skills_root = root / skills_dir;
  std::vector<std::string> slugs;
  // As with SOUL.md, the directory itself must not be a link and its canonical path must stay
  // under the root. Otherwise the soul simply has no skills.
  bool listable = examine(skills_root).dir && within(canon(skills_root), croot);
  if (listable) {
    std::error_code ec;
    fs::directory_iterator it(skills_root, ec), end;
    if (ec) listable = false;
    for (; !ec && it != end; it.increment(ec)) {
      auto name = common::utf8::lossy(it->path().filename().string());
      if (valid_slug(name) && examine(it->path()).dir) slugs.push_back(name);
    }
  }
  // Directory order is unspecified, so sorting before the cut makes the same skills survive each
  // time.
  std::sort(slugs.begin(), slugs.end());
  if (slugs.size() > kMaxSkills) slugs.resize(kMaxSkills);
  for (const auto& slug : slugs) {
    const auto dir = skills_root / slug;
    const auto skill_md = dir / "SKILL.md";
    auto e = examine(skill_md);
    if (!e.regular || e.size > kSoulFileLimit) continue;
    std::string text;
    // A SKILL.md that cannot be read or is not UTF-8 leaves text empty. The skill is still listed,
    // with its slug as name and no description.
    if (auto t = common::read_file(skill_md, kSoulFileLimit); t && common::utf8::valid(*t))
      text = std::move(*t);
    auto fm = parse_frontmatter(text);
    const auto prefix = skills_dir + "/" + slug;
    // Added outright, so SKILL.md is listed even if the collection below reaches its entry cap
    // first; the set absorbs the second insertion.
    allowed.insert(prefix + "/SKILL.md");
    collect_skill_files(dir, prefix, 0, allowed);
    ScannedSkill s;
    s.slug = slug;
    s.name = fm && fm->name && !blank(*fm->name) ? *fm->name : slug;
    s.description =
        fm && fm->description ? std::string(common::utf8::trim_white_space(*fm->description)) : "";
    s.skill_relpath = prefix + "/SKILL.md";
    s.dir = dir;
    scan.skills.push_back(std::move(s));
  }
  // The set yields the paths sorted and without duplicates, the chosen SOUL.md among them.
  scan.allowed_relpaths.assign(allowed.begin(), allowed.end());
  return scan;
}

}  // namespace dorv::soul::cache
