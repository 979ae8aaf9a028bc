/*
 * Works out the folders a removal may reach and the places it must leave alone.
 * root_inputs_from_environment gathers the raw values, and resolve_allowed_roots turns them into
 * canonical roots: session roots first, then the temp folder, extra roots and grants. The
 * comparisons rest on is_within, which looks only at path components, so both sides have to be
 * canonical before they are compared. protected_reason does not look at the roots; the caller asks
 * it separately.
 */
#include "guards/rm_tool/roots.hpp"
#include "common/error.hpp"

#include <fmt/core.h>
#include <algorithm>

#include "common/env.hpp"
#include "common/home.hpp"
#include "core/main/home.hpp"
#include "core/path_norm.hpp"
#include "core/rm_tool/extra_root.hpp"
#include "core/state_paths.hpp"
#include "guards/rm_grants.hpp"
#include "settings/settings/accessors.hpp"

namespace dorv::rm_tool {

namespace fs = std::filesystem;

namespace {

// Falls back to the lexically normalised path when the path cannot be resolved, so a missing
// folder still yields something to compare.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return path_norm::strip_verbatim_prefix(ec ? p.lexically_normal() : c);
}

void add_unique(std::vector<fs::path>& out, const fs::path& p) {
  if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
}

}  // namespace

// Whole components are compared, so /a/bc is not within /a/b although the text begins alike: the
// third components differ.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::vector<fs::path> root_unless_containing(const std::optional<fs::path>& candidate,
                                             const std::optional<fs::path>& reference) {
  if (!candidate) return {};
  if (reference && is_within(*reference, *candidate)) return {};
  return {*candidate};
}

// Climbs until a folder resolves, then puts the missing names back in reverse. For /a/b/c/d with
// only /a/b present, missing holds d, then c, and the result is the canonical /a/b followed by
// c/d. An error other than "not found" ends the climb, since a parent that resolves would hide it.
common::Result<fs::path> resolve_existing_prefix(const fs::path& path) {
  fs::path abs = path.lexically_normal();
  std::vector<fs::path> missing;
  fs::path cur = abs;
  for (;;) {
    std::error_code ec;
    auto c = fs::canonical(cur, ec);
    if (!ec) {
      fs::path out = path_norm::strip_verbatim_prefix(c);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
      return out;
    }
    if (ec != std::errc::no_such_file_or_directory)
      return common::fail(fmt::format("cannot resolve {}: {}", cur.string(), ec.message()));
    if (!cur.has_relative_path() || cur.filename().empty())
      return common::fail(std::string("has no existing ancestor"));
    missing.push_back(cur.filename());
    cur = cur.parent_path();
    if (cur.empty()) return common::fail(std::string("has no existing ancestor"));
  }
}

std::optional<fs::path> checkout_root_of(const fs::path& dir) {
  std::error_code ec;
  for (fs::path cur = dir;; cur = cur.parent_path()) {
    // symlink_status does not follow a link, so a .git that is a folder, a plain file or a
    // dangling link marks the checkout alike.
    if (fs::exists(fs::symlink_status(cur / ".git", ec))) return cur;
    if (!cur.has_relative_path()) return std::nullopt;
  }
}

std::optional<std::string> allowed_roots_for_dir(const fs::path& dir) {
  auto root = checkout_root_of(canonical_or_same(dir));
  if (!root) return std::nullopt;
  return root->string();
}

// "/a::b:/c" gives /a and /c: the empty part and the relative b are dropped. The last part has no
// separator after it, which ends the loop.
std::vector<fs::path> parse_roots_text(std::string_view text) {
  std::vector<fs::path> out;
  while (true) {
    auto sep = text.find(':');
    std::string_view part = text.substr(0, sep);
    if (!part.empty() && part.front() == '/') out.emplace_back(std::string(part));
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 1);
  }
  return out;
}

RootInputs root_inputs_from_environment(const fs::path& cwd) {
  RootInputs in;
  in.roots_text = common::env::get("DORV_RM_ROOTS");
  in.cwd = cwd;
  in.home = common::home_dir();
  if (auto t = common::env::get_nonempty("TMPDIR"); t && t->front() == '/') in.temp_dir = *t;
  in.session_id = main::current_session_id();
  if (auto s = state_paths::state_dir()) in.state_dir = *s;
  return in;
}

AllowedRoots resolve_allowed_roots(const RootInputs& in) {
  AllowedRoots out;
  std::vector<fs::path> session;
  // A present roots_text wins even if none of its entries survives; the checkout of cwd is used
  // only when the text is absent.
  if (in.roots_text) {
    session = parse_roots_text(*in.roots_text);
  } else if (auto text = allowed_roots_for_dir(in.cwd)) {
    session = parse_roots_text(*text);
  }
  std::optional<fs::path> canon_home;
  if (in.home) canon_home = canonical_or_same(*in.home);
  for (const auto& r : session) {
    std::error_code ec;
    auto c = fs::canonical(r, ec);
    // Entries that do not resolve or are not folders are dropped without a warning.
    if (ec || !fs::is_directory(c, ec)) continue;
    c = path_norm::strip_verbatim_prefix(c);
    // A root that would open the whole disk or the whole home is never one.
    if (!c.has_relative_path() || (canon_home && is_within(*canon_home, c))) {
      out.warnings.push_back(fmt::format(
          "DORV_RM_ROOTS entry {} ignored: is a filesystem root, your home directory or one of "
          "its ancestors",
          r.string()));
      continue;
    }
    // Comparing canonical forms makes two entries that reach one folder through different links
    // count once.
    add_unique(out.session, c);
  }
  out.all = out.session;
  // The temp folder, unless it holds the home (TMPDIR=/ or =$HOME would open everything).
  std::optional<fs::path> temp;
  if (in.temp_dir) temp = canonical_or_same(*in.temp_dir);
  std::optional<fs::path> home;
  if (in.home) home = canonical_or_same(*in.home);
  // Runs at most once, as the helper returns either the temp folder or nothing.
  for (const auto& t : root_unless_containing(temp, home)) {
    std::error_code ec;
    if (fs::is_directory(t, ec) && t.has_relative_path()) add_unique(out.all, t);
  }
  if (in.home) {
    auto extra = settings::safe_rm_extra_roots(*in.home);
    for (auto& w : extra.warnings) out.warnings.push_back(std::move(w));
    // A hand-edited settings file is checked again here: never a root, the home or git metadata.
    for (const auto& root : extra.roots) {
      auto checked = check_extra_root(root.path, root.reason, *in.home);
      if (checked)
        add_unique(out.all, checked->path);
      else
        out.warnings.push_back(checked.error().message());
    }
  }
  if (in.session_id && in.state_dir) {
    for (const auto& g : rm_grants::load_session_grants(*in.state_dir, *in.session_id, out.session))
      add_unique(out.all, g.root);
  }
  return out;
}

// Expects a canonical target, since it compares text and follows no links of the target. With home
// /home/u, the target /home/u/Documents is refused, while /home/u/Documents/a and the hidden
// /home/u/.cache pass the home rules. A .git component at any depth is enough to refuse.
std::optional<std::string> protected_reason(const fs::path& target,
                                            const std::optional<fs::path>& home) {
  if (!target.has_relative_path()) return "is a filesystem root";
  if (target.parent_path() == target.root_path()) return "is a top-level folder";
  for (const auto& part : target)
    if (part == ".git") return "is git metadata";
  if (home) {
    fs::path h = canonical_or_same(*home);
    if (is_within(h, target)) return "is your home directory or one of its ancestors";
    if (target.parent_path() == h && !target.filename().string().starts_with("."))
      return "is a visible folder or file directly in your home directory";
    fs::path dorv = h / ".dorv";
    if (target == dorv || is_within(target, dorv / "trash") || is_within(target, dorv / "state") ||
        target == dorv / "settings.json" || target == dorv / "settings.toml")
      return "is dorv's own state, trash or settings";
  }
  return std::nullopt;
}

}  // namespace dorv::rm_tool
