/*
 * Keeps the list of trusted extern checkouts, pairs of name and origin, in the repository's local
 * settings file, and finds such a checkout and its origin URL on disk. Reading is lenient: trouble
 * yields fewer entries or none. Adding and removing work on the whole JSON document, change only
 * the entries of one name and pass through `write_doc`, so unrelated settings survive. The origin
 * comes from parsing git's own files, without running git.
 */
#include "settings/settings_tui/hook_trust.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "common/ascii.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/settings/names.hpp"
#include "core/state_paths.hpp"
#include "settings/settings/file.hpp"
#include "strict_json/document.hpp"

namespace dorv::settings_tui {

using Json = nlohmann::ordered_json;

namespace {

void note(const std::string& text) {
  common::log::write_prefixed("dorv: ", common::log::Level::plain, text);
}

common::Result<Json> parse_json(std::string_view text) {
  auto doc = strict_json::parse_document(text);
  if (!doc) return common::fail(doc.error().message());
  return std::move(*doc);
}

common::Result<void> write_doc(const fs::path& path, const Json& doc) {
  // The trust file sits in the repository's `.dorv`: a link there must not carry the write out.
  if (auto inside = settings::check_inside_repository(path.parent_path().parent_path(), path);
      !inside)
    return common::fail(inside.error().message());
  std::string text;
  try {
    text = doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    // A name or origin taken from a folder or a git config need not be UTF-8.
    return common::fail(
        fmt::format("failed to write {}: text is not valid UTF-8", path.string()));
  }
  if (auto w = state_paths::write_file_atomic(path, text); !w)
    return common::fail(
        fmt::format("failed to write {}: {}", path.string(), w.error().message()));
  return {};
}

std::string trim_copy(std::string_view s) {
  return std::string(common::utf8::trim_white_space(s));
}

}  // namespace

fs::path extern_trust_settings_path(const fs::path& repo_root) {
  return repo_root / ".dorv" / "settings.local.json";
}

// Accepts a single path component only, so that joining it to a folder names a direct child:
// `tool` passes, while an empty name, `..` and `a/b` do not.
bool is_bare_checkout_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

std::optional<fs::path> find_extern_checkout(const fs::path& repo_root, std::string_view name) {
  if (!is_bare_checkout_name(name)) return std::nullopt;
  // The sibling "<repo>-extern" folder first, then ".extern-repos" inside the repository.
  std::vector<fs::path> dirs = {
      repo_root.parent_path() / (repo_root.filename().string() + "-extern"),
      repo_root / ".extern-repos"};
  // For the repository `/w/app` and the name `tool` this tries `/w/app-extern/tool`, then
  // `/w/app/.extern-repos/tool`. A folder that cannot be queried counts as absent.
  std::error_code ec;
  for (const auto& d : dirs)
    if (fs::is_directory(d / name, ec)) return d / name;
  return std::nullopt;
}

// Blank text is an empty list. Only text that does not parse or a root that is no object is an
// error; a wrongly shaped `hook_trust` or `extern` is noted and gives an empty list, and a
// malformed entry is dropped without affecting its neighbours.
common::Result<std::vector<ExternHookTrust>> parse_extern_hook_trust(std::string_view text) {
  std::vector<ExternHookTrust> out;
  auto trimmed = common::utf8::trim_white_space(text);
  if (trimmed.empty()) return out;
  auto doc = parse_json(trimmed);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object())
    return common::fail(std::string("settings.local.json must contain a JSON object"));
  auto ht = doc->find("hook_trust");
  if (ht == doc->end()) return out;
  if (!ht->is_object()) {
    note("ignoring hook_trust: must be an object");
    return out;
  }
  auto ex = ht->find("extern");
  if (ex == ht->end()) return out;
  if (!ex->is_array()) {
    note("ignoring hook_trust.extern: must be an array");
    return out;
  }
  std::set<ExternHookTrust> seen;
  for (const auto& el : *ex) {
    if (!el.is_object()) continue;
    auto n = el.find("name");
    auto o = el.find("origin");
    if (n == el.end() || o == el.end() || !n->is_string() || !o->is_string()) continue;
    // Trimming comes before the empty and duplicate checks, so a name of only spaces is dropped
    // and entries that differ just in outer white space become one.
    ExternHookTrust t{trim_copy(n->get_ref<const std::string&>()),
                      trim_copy(o->get_ref<const std::string&>())};
    if (t.name.empty() || t.origin.empty()) continue;
    // `insert` copies the entry into the set, so moving it into `out` afterwards leaves the set's
    // copy intact.
    if (seen.insert(t).second) out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end());
  return out;
}

// Every failure handled here ends in an empty list, so an unusable file grants no trust. A file
// that cannot be read or is not UTF-8 is passed over silently; one that does not parse also leaves
// a note.
std::vector<ExternHookTrust> read_extern_hook_trust(const fs::path& repo_root) {
  auto path = extern_trust_settings_path(repo_root);
  auto text = settings::read_whole_file(path);
  if (!text || !common::utf8::valid(*text)) return {};
  auto list = parse_extern_hook_trust(*text);
  if (!list) {
    note(fmt::format("failed to parse trust entries in {}: {}; ignoring them", path.string(),
                     list.error().message()));
    return {};
  }
  return *list;
}

// Removes all entries with exactly this name, whatever their origin. Other elements, even
// malformed ones, keep their place, and a value that is no array is left alone.
void drop_trust_entries_named(Json& array, std::string_view name) {
  if (!array.is_array()) return;
  Json kept = Json::array();
  for (auto& el : array) {
    bool named = el.is_object() && el.contains("name") && el["name"].is_string() &&
                 el["name"].get_ref<const std::string&>() == name;
    if (!named) kept.push_back(std::move(el));
  }
  array = std::move(kept);
}

// Sets the one origin trusted for a name: old entries of that name are dropped before the new one
// is appended, so adding `tool` again with another origin replaces the first. The ordered JSON
// type keeps the other members in their order.
common::Result<void> add_extern_hook_trust(const fs::path& repo_root, std::string_view name,
                                           std::string_view origin) {
  auto path = extern_trust_settings_path(repo_root);
  Json doc = Json::object();
  auto text = settings::read_whole_file(path);
  // Only an absent file may start from an empty object. Going on after another read error would
  // overwrite settings that exist but could not be read.
  if (!text && text.error() != std::errc::no_such_file_or_directory)
    return common::fail(
        fmt::format("failed to read {}: {}", path.string(), text.error().message()));
  if (text) {
    // A file that cannot be read as text is never replaced by a document of trust alone.
    if (!common::utf8::valid(*text))
      return common::fail(
          fmt::format("failed to read {}: stream did not contain valid UTF-8", path.string()));
    if (!common::utf8::trim_white_space(*text).empty()) {
      auto parsed = parse_json(*text);
      if (!parsed) return std::unexpected(parsed.error());
      if (!parsed->is_object())
        return common::fail(std::string("settings.local.json must contain a JSON object"));
      doc = std::move(*parsed);
    }
  }
  // Absent levels are created, but a level of the wrong type stops the call before anything is
  // written, so the file keeps its content.
  if (!doc.contains("hook_trust")) doc["hook_trust"] = Json::object();
  auto& ht = doc["hook_trust"];
  if (!ht.is_object()) return common::fail(std::string("hook_trust must be an object"));
  if (!ht.contains("extern")) ht["extern"] = Json::array();
  auto& ex = ht["extern"];
  if (!ex.is_array()) return common::fail(std::string("hook_trust.extern must be an array"));
  drop_trust_entries_named(ex, name);
  Json entry = Json::object();
  entry["name"] = std::string(name);
  entry["origin"] = std::string(origin);
  ex.push_back(std::move(entry));
  // This check has to precede the creation of folders, which would otherwise follow a link at
  // `.dorv`. `write_doc` checks again once the folder exists.
  if (auto inside = settings::check_inside_repository(repo_root, path); !inside)
    return common::fail(inside.error().message());
  if (auto made = settings::create_private_dirs(path.parent_path()); !made)
    return common::fail(fmt::format("failed to create {}", made.error().message()));
  return write_doc(path, doc);
}

// True means that entries were removed and the file was written. False means that there was
// nothing to remove, and the file is not touched; text that does not parse is an error instead.
common::Result<bool> remove_extern_hook_trust(const fs::path& repo_root, std::string_view name) {
  auto path = extern_trust_settings_path(repo_root);
  auto text = settings::read_whole_file(path);
  if (!text) return false;
  auto doc = parse_json(*text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return false;
  auto ht = doc->find("hook_trust");
  if (ht == doc->end() || !ht->is_object()) return false;
  auto ex = ht->find("extern");
  if (ex == ht->end() || !ex->is_array()) return false;
  auto before = ex->size();
  drop_trust_entries_named(*ex, name);
  // An unchanged size shows that no entry had the name, which avoids rewriting and reformatting
  // the file for nothing.
  if (ex->size() == before) return false;
  if (auto w = write_doc(path, *doc); !w) return std::unexpected(w.error());
  return true;
}

// Goes from `.git` to the git directory, from there to the common directory, and then scans its
// `config` line by line. A missing step or a config without a usable URL gives an empty result.
std::optional<std::string> read_origin_url(const fs::path& checkout) {
  std::error_code ec;
  auto dotgit = checkout / ".git";
  fs::path gitdir;
  if (fs::is_directory(dotgit, ec)) {
    gitdir = dotgit;
  } else if (fs::is_regular_file(dotgit, ec)) {
    // In linked worktrees and submodules `.git` is a file with a line such as `gitdir: ../m/x`.
    // The 7 characters of `gitdir:` are cut off, and a relative path is taken from the checkout.
    auto text = settings::read_whole_file(dotgit);
    if (!text) return std::nullopt;
    std::string_view line = *text;
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= 6 || !line.starts_with("gitdir:")) return std::nullopt;
    fs::path p(std::string(common::utf8::trim_white_space(line.substr(7))));
    gitdir = p.is_absolute() ? p : checkout / p;
  } else {
    return std::nullopt;
  }
  fs::path common = gitdir;
  // A linked worktree keeps its remotes in the main git directory, which `commondir` names:
  // `/w/app/.git/worktrees/t` with `../..` leads to `/w/app/.git`. Without that file the git
  // directory itself holds the config.
  if (auto cd = settings::read_whole_file(gitdir / "commondir")) {
    fs::path p(std::string(common::utf8::trim_white_space(*cd)));
    common = p.is_absolute() ? p : gitdir / p;
  }
  auto config = settings::read_whole_file(common / "config");
  if (!config) return std::nullopt;
  bool in_origin = false;
  std::string_view rest = *config;
  auto strip_quotes = [](std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
  };
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = common::utf8::trim_white_space(rest.substr(0, nl));
    // On a last line without a newline `nl` is `npos`: the line takes all that is left, and
    // emptying `rest` ends the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      while (!line.empty() && line.front() == '[') line.remove_prefix(1);
      while (!line.empty() && line.back() == ']') line.remove_suffix(1);
      line = common::utf8::trim_white_space(line);
      auto sep = line.find_first_of(". ");
      // Each header ends the section before it, so a `url` under another remote is not taken for
      // that of origin.
      in_origin = false;
      // Position 6 is the length of `remote`. `[remote "origin"]` is split at the space and
      // `[remote.origin]` at the dot; both leave `origin` once the quotes are stripped.
      if (sep != std::string_view::npos && sep == 6 &&
          common::ascii::iequals(line.substr(0, 6), "remote")) {
        auto name = strip_quotes(common::utf8::trim_white_space(line.substr(sep + 1)));
        in_origin = common::ascii::iequals(name, "origin");
      }
      continue;
    }
    if (!in_origin) continue;
    // Splits at the first `=`, so a URL that contains `=` itself stays whole.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!common::ascii::iequals(common::utf8::trim_white_space(line.substr(0, eq)), "url"))
      continue;
    auto value = strip_quotes(common::utf8::trim_white_space(line.substr(eq + 1)));
    // The first `url` with a value wins; an empty one lets the scan go on.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace dorv::settings_tui
