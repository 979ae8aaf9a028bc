#include "guards/block_bad_cmd_rm_override/settings_write.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"
#include "core/state_paths.hpp"
#include "core/which/which.hpp"
#include "guards/apply_patch_guard.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"
#include "vantor_api/sha256.hpp"

namespace dorv::block_bad_cmd_rm_override {

using shell_ast::command_words::classify_output_redirect;
using shell_ast::command_words::resolve_against_cwd;
using shell_ast::command_words::skip_command_wrappers;
using shell_ast::command_words::unquoted_basename_lower;

namespace fs = std::filesystem;
using shell_ast::ShellWord;

const std::string_view kRawWriteRefusal =
    "raw writes to user settings and safe_rm.extra_roots are refused. Use `dorv settings set /key "
    "JSON --reason TEXT` for an ordinary change, or `dorv settings roots JSON --reason TEXT` for a "
    "separate deletion-root change. The user must approve the exact operation in its native "
    "desktop window; environment variables, scripts, and claimed approval metadata are not "
    "authority";
const std::string_view kUnrecognizedPayload =
    "[unrecognized-payload] the apply_patch input has no recognizable patch text (expected a "
    "string, or a `patch`/`input`/`cmd`/`command` field); refusing because the target cannot be "
    "verified against the protected user settings file";
const std::string_view kNoTargets =
    "[no-targets] the apply_patch text has no `*** Add/Update/Delete File:` or `*** Move to:` "
    "header; refusing because the target cannot be verified against the protected user settings "
    "file. Retry with a well-formed patch";
const std::string_view kNoHome =
    "[no-home] the user home directory could not be resolved, so apply_patch targets cannot be "
    "verified against the protected user settings file; refusing";

std::string protected_target_message(std::string_view name) {
  return "[protected-target] the patch targets protected `" + std::string(name) + "`; " +
         std::string(kRawWriteRefusal);
}

std::string unverifiable_target_message(std::string_view target) {
  return "[unverifiable-target] `" + std::string(target) +
         "` is a write destination this hook cannot resolve (a variable, command substitution or "
         "positional parameter), so the write cannot be shown not to land on the protected user "
         "settings file; refusing. Spell the path out: a literal destination runs unchanged.";
}

namespace {

fs::path protected_path(const fs::path& home) {
  return home / ".dorv" / "settings.json";
}

std::string lossy(const fs::path& p) {
  return common::utf8::lossy(p.native());
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The words of a command from its real program on (wrappers skipped).
std::span<const ShellWord> real_words(const ShellCommand& cmd) {
  std::span<const ShellWord> w(cmd.words);
  return w.subspan(skip_command_wrappers(w));
}

bool known_cwd(const ShellCommand& cmd) {
  return cmd.cwd.is_literal() && !cmd.cwd.text.empty();
}

}  // namespace

fs::path canonicalize_existing_prefix(const fs::path& path) {
  return path_norm::canonicalize_lenient(path);
}

namespace {

// The key of a path given as text: a plain absolute path whose name has no stream part and no
// trailing dot or space is its own cleaned form, and shows as it is, so it is keyed from its text
// alone, without building a path object.
bool plain_final_name(std::string_view text) {
  const std::string_view name = text.substr(text.rfind('/') + 1);
  return !name.empty() && name.find(':') == std::string_view::npos && name.back() != '.' &&
         name.back() != ' ';
}

// `<folder>/.` (a `find .` or `cp x .` seen from its working directory) where it is a folder
// that is there: the whole rule resolves it to the folder's canonical form, which is the folder's
// lenient one then. Anything else (missing, a file, unsearchable, not plain) takes the whole rule.
std::optional<std::string> dot_folder_key(const std::string& text) {
  if (text.size() < 3 || !text.ends_with("/.")) return std::nullopt;
  struct ::stat st;
  if (::stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  auto canon =
      path_norm::canonicalize_lenient_plain(std::string_view(text).substr(0, text.size() - 2));
  if (!canon) return std::nullopt;
  return common::ascii::lower(*canon);
}

std::optional<std::string> plain_path_key(std::string_view text) {
  if (!plain_final_name(text)) return std::nullopt;
  auto canon = path_norm::canonicalize_lenient_plain(text);
  if (!canon) return std::nullopt;
  return common::ascii::lower(*canon);
}

std::string general_path_key(const fs::path& path) {
  fs::path cleaned = path_norm::strip_stream_and_trailing_dots(path);
  fs::path canon = canonicalize_existing_prefix(cleaned);
  return common::ascii::lower(path_norm::display_path_slashes(canon));
}

std::string text_path_key(const std::string& text) {
  if (auto key = plain_path_key(text)) return std::move(*key);
  if (auto key = dot_folder_key(text)) return std::move(*key);
  return general_path_key(fs::path(text));
}

// `base / name` as the path join spells it, on text: a name with a root replaces the base, and a
// separator goes between unless the base is empty or already ends in one.
std::string join_path_text(std::string_view base, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// A final name that a plain folder's text can be joined with into a plain text again.
bool plain_step(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('\\') == std::string_view::npos && common::utf8::valid(name);
}

// `<folder>/<name>` from the folder's canonical form. It is the lenient canonical form of the
// whole when the name is missing there, or there and no link; when it is a link (or the answer is
// unclear) the whole path is resolved instead.
std::string below(const std::string& folder_canon, std::string_view name) {
  std::string candidate;
  candidate.reserve(folder_canon.size() + 1 + name.size());
  if (folder_canon != "/") candidate = folder_canon;
  candidate.push_back('/');
  candidate.append(name);
  return candidate;
}

}  // namespace

std::string settings_path_key(const fs::path& path) {
  return text_path_key(path.native());
}

bool is_protected_settings_path(std::string_view path, std::string_view cwd, const fs::path& home) {
  std::string text(path);
  if (text.size() >= 2 && (starts_with(text, "~/") || starts_with(text, "~\\")))
    text = lossy(home / text.substr(2));
  const std::string want = settings_path_key(protected_path(home));
  fs::path first = fs::path(std::string(cwd)) / text;
  if (settings_path_key(first) == want) return true;
  return settings_path_key(fs::path(resolve_against_cwd(cwd, text))) == want;
}

namespace {

// The file a checkout's hook trust lives in, wherever the checkout is.
constexpr std::string_view kHookTrustTail = "/.dorv/settings.local.json";

bool inside_or_equal(std::string_view key, std::string_view folder) {
  if (key == folder) return true;
  if (folder.empty()) return false;
  if (folder.back() == '/') return starts_with(key, folder);
  return key.size() > folder.size() && starts_with(key, folder) && key[folder.size()] == '/';
}

std::size_t component_count(std::string_view s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '/'));
}

// The first `n` '/'-separated components of a pattern (its leading '/' counts as the first
// separator), or none when it has fewer.
std::optional<std::string_view> leading_components(std::string_view pattern, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '/') continue;
    if (seen == n) return pattern.substr(0, i);
    ++seen;
  }
  if (seen == n) return pattern;
  return std::nullopt;
}

// A pattern matches only texts that begin with its literal lead (what comes before its first `*`,
// `?` or `[`), and so does each of its leading parts: a text that differs from the lead within
// both cannot match the pattern or any of those parts.
bool lead_differs(std::string_view lead, std::string_view text) {
  const std::size_t n = std::min(lead.size(), text.size());
  return lead.substr(0, n) != text.substr(0, n);
}

std::string_view literal_lead(std::string_view pattern) {
  return pattern.substr(0, std::min(pattern.find_first_of("*?["), pattern.size()));
}

}  // namespace

ProtectedState::ProtectedState(const fs::path& home, std::optional<fs::path> state) : home_(home) {
  const fs::path dorv = home / ".dorv";
  folders_.reserve(16);
  roots_.reserve(2);
  roots_.push_back(dorv);
  if (state && folder_key(folder_index(state->native())) !=
                   folder_key(folder_index(join_path_text(dorv.native(), "state"))))
    roots_.push_back(*state);
}

// Made on the first question that needs them: a file tool's path never does.
const std::vector<std::string>& ProtectedState::root_screens() const {
  if (!root_screens_) {
    auto& screens = root_screens_.emplace();
    for (const auto& r : roots_)
      screens.push_back(screen_text_of(path_norm::to_forward_slashes(lossy(r))));
  }
  return *root_screens_;
}

// Each item's key resolves the existing part of its path: done once, on the first question
// about a path, since most commands write nowhere.
const ProtectedState::Keys& ProtectedState::keys() const {
  if (keys_) return *keys_;
  Keys& k = keys_.emplace();
  k.items.reserve(16);
  // Each item is its folder's text joined with its name (as `folder / name`), keyed from that
  // text: every decision asks, so no path object is built for the plain ones.
  // The folder is looked up once for all of its items.
  auto add = [&](std::size_t folder_at, std::string_view name, bool folder) {
    const std::string_view folder_text = folders_[folder_at].text;
    Item& item = k.items.emplace_back();
    item.folder_at = folder_at;
    // A plain folder's item is its folder's form and name; any other is keyed as a whole text.
    std::optional<std::string> key;
    if (!folder_text.empty() && folder_text.back() != '/') key = child_key(folder_at, name);
    item.by_folder = key.has_value();
    item.key = key ? std::move(*key) : text_key(join_path_text(folder_text, name));
    item.name = name;
    item.folder = folder;
  };
  const std::size_t dorv = folder_index(join_path_text(home_.native(), ".dorv"));
  add(dorv, "settings.json", false);
  add(dorv, "settings.toml", false);
  std::array<std::size_t, 2> states{folder_index(join_path_text(folders_[dorv].text, "state"))};
  std::size_t state_count = 1;
  if (roots_.size() > 1) states[state_count++] = folder_index(roots_[1].native());
  for (std::size_t s = 0; s < state_count; ++s)
    for (std::string_view name : {"rm-grants", "rm-shim", "shims", "helper-bin", "versions"})
      add(states[s], name, true);
  // The launch-scoped agent settings: the owner-only folder in the temporary folder, or the
  // fallback under `~/.dorv`.
  add(dorv, "tmp", true);
  const std::string own = "dorv-" + std::to_string(::geteuid());
  if (auto t = common::env::get_nonempty("TMPDIR")) add(folder_index(*t), own, true);
  add(folder_index("/tmp"), own, true);
  for (const auto& r : roots_) k.root_keys.push_back(folder_key(folder_index(r.native())));
  for (auto& item : k.items)
    item.under_dorv = std::any_of(k.root_keys.begin(), k.root_keys.end(),
                                  [&](const auto& r) { return inside_or_equal(item.key, r); });
  return k;
}

const ProtectedState::Keys& ProtectedState::patterned_keys() const {
  const Keys& k = keys();
  if (patterns_made_) return k;
  for (auto& item : keys_->items) {
    std::string& text = item.pattern;
    text = join_path_text(folders_[item.folder_at].text, item.name);
    if (text.find('\\') == std::string::npos && common::utf8::valid(text))
      for (char& c : text) c = common::ascii::to_lower(c);
    else
      text = common::ascii::lower(path_norm::to_forward_slashes(common::utf8::lossy(text)));
  }
  patterns_made_ = true;
  return k;
}

// A plain folder text's lenient canonical form from its parent's, asked once per folder: a step
// that is missing or no link extends the parent's form; anything else is resolved whole. Below a
// folder that is missing (or out of reach) every step is missing too, and is not asked. None for a
// text that is not plain (the lenient canonicalisation answers only for those).
std::size_t ProtectedState::folder_index(std::string_view folder) const {
  for (std::size_t i = 0; i < folders_.size(); ++i)
    if (folders_[i].text == folder) return i;
  Folder f{std::string(folder), std::nullopt, false};
  const std::size_t cut = folder.rfind('/');
  if (cut != std::string_view::npos && plain_step(folder.substr(cut + 1))) {
    const std::string_view name = folder.substr(cut + 1);
    if (cut == 0) {
      // Only a first folder that is there: a missing one is the general rule's.
      std::string c = below("/", name);
      if (path_norm::step_below_canonical(c) == path_norm::Step::plain) f.canon = std::move(c);
    } else {
      const Folder& above = folders_[folder_index(folder.substr(0, cut))];
      if (above.canon) {
        std::string c = below(*above.canon, name);
        const auto step =
            above.missing ? path_norm::Step::missing : path_norm::step_below_canonical(c);
        if (step != path_norm::Step::other) {
          f.canon = std::move(c);
          f.missing = step == path_norm::Step::missing;
        }
      }
    }
  }
  if (!f.canon) f.canon = path_norm::canonicalize_lenient_plain(folder);
  folders_.push_back(std::move(f));
  return folders_.size() - 1;
}

// A folder's key: its lenient canonical form lower-cased, which is what the text's own keying finds
// when its final name is a plain one; any other text is keyed by the whole rule.
std::string ProtectedState::folder_key(std::size_t folder) const {
  const Folder& f = folders_[folder];
  if (f.canon && plain_final_name(f.text)) return common::ascii::lower(*f.canon);
  return text_path_key(f.text);
}

// A text whose folder is a plain text and whose final name is a plain step is plain as a whole;
// its folder's answer then gives its own.
std::optional<std::string> ProtectedState::child_key(std::size_t folder,
                                                     std::string_view name) const {
  if (!plain_final_name(name) || !plain_step(name)) return std::nullopt;
  const Folder& f = folders_[folder];
  if (!f.canon) return std::nullopt;
  std::string child = below(*f.canon, name);
  // Below a missing folder the name is missing too. A name is rarely asked about twice, so its
  // answer is not kept.
  if (!f.missing && path_norm::step_below_canonical(child) == path_norm::Step::other)
    return std::nullopt;
  for (char& c : child) c = common::ascii::to_lower(c);
  return child;
}

std::string ProtectedState::text_key(const std::string& text) const {
  // A folder already asked about (a working directory, say) keys as its entry does.
  for (std::size_t i = 0; i < folders_.size(); ++i)
    if (folders_[i].text == text) return folder_key(i);
  const std::size_t cut = text.rfind('/');
  if (cut != std::string::npos && cut > 0) {
    const std::string_view name = std::string_view(text).substr(cut + 1);
    if (plain_final_name(name) && plain_step(name)) {
      if (auto key = child_key(folder_index(std::string_view(text).substr(0, cut)), name))
        return std::move(*key);
    } else if (name == ".") {
      // `<folder>/.` of a folder that is there keys as the folder's lenient form (see
      // dot_folder_key), which its entry holds.
      struct ::stat st;
      if (::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        if (const auto& canon = folders_[folder_index(std::string_view(text).substr(0, cut))].canon)
          return common::ascii::lower(*canon);
    }
  }
  return text_path_key(text);
}

std::pair<std::string, std::string> ProtectedState::settings_file_keys() const {
  const std::string text = join_path_text(join_path_text(home_.native(), ".dorv"), "settings.json");
  // A plain text is its own shown form, and its lenient canonical form is what the folder walk
  // finds (the same text the general rule gives for it).
  if (path_norm::plain_absolute(text)) {
    // The settings item is that text's folder and name: its key is the one found from them.
    const Item& settings = keys().items.front();
    if (settings.by_folder) return {common::ascii::lower(text), settings.key};
  }
  return {path_key_chars(protected_path(home_)),
          path_key_chars(canonicalize_existing_prefix(protected_path(home_)))};
}

ProtectedState ProtectedState::of_home(const fs::path& home) {
  std::optional<fs::path> state;
  if (auto s = state_paths::state_dir()) state = *s;
  return ProtectedState(home, state);
}

ProtectedState::PathKeys ProtectedState::keys_of(std::string_view path,
                                                std::string_view cwd) const {
  std::string text(path);
  if (text.size() >= 2 && (starts_with(text, "~/") || starts_with(text, "~\\")))
    text = lossy(home_ / text.substr(2));
  else if (text == "~")
    text = lossy(home_);
  const std::string joined = join_path_text(cwd, text);
  PathKeys out;
  out.keys[0] = text_key(joined);
  out.count = 1;
  // The join normalised is the second reading; a plain join is its own normal form (a drive
  // letter reads as a root there, so such a name is normalised apart).
  const bool drive = text.size() >= 2 && common::ascii::is_alpha(text[0]) && text[1] == ':';
  if (!drive && path_norm::plain_absolute_steps(joined)) return out;
  std::string second = text_key(resolve_against_cwd(cwd, text));
  if (second != out.keys[0]) out.keys[out.count++] = std::move(second);
  return out;
}

std::optional<std::string> ProtectedState::covered(std::string_view path,
                                                   std::string_view cwd) const {
  const auto& items = keys().items;
  for (const auto& k : keys_of(path, cwd)) {
    for (const auto& item : items)
      if (item.folder ? inside_or_equal(k, item.key) : k == item.key) return item.name;
    if (ends_with(k, kHookTrustTail)) return std::string("settings.local.json");
  }
  return std::nullopt;
}

bool ProtectedState::holds_protected(std::string_view path, std::string_view cwd,
                                     bool dorv_only) const {
  for (const auto& k : keys_of(path, cwd)) {
    if (dorv_only && std::none_of(keys().root_keys.begin(), keys().root_keys.end(),
                                  [&](const auto& r) { return inside_or_equal(k, r); }))
      continue;
    // Only items under `~/.dorv` or the state folder: a tree copied into the temporary folder
    // is everyday work, and the launch-scoped settings there are read once, at launch.
    for (const auto& item : keys().items)
      if (item.under_dorv && item.key != k && inside_or_equal(item.key, k)) return true;
  }
  return false;
}

bool ProtectedState::in_dorv(std::string_view path, std::string_view cwd) const {
  for (const auto& k : keys_of(path, cwd))
    for (const auto& r : keys().root_keys)
      if (inside_or_equal(k, r)) return true;
  return false;
}

bool ProtectedState::glob_enters_dorv(std::string_view pattern) const {
  const std::string_view lead = literal_lead(pattern);
  for (const auto& r : root_screens()) {
    if (lead_differs(lead, r)) continue;
    auto head = leading_components(pattern, component_count(r));
    if (head && glob_match_path(*head, r)) return true;
  }
  for (const auto& k : keys().root_keys) {
    if (lead_differs(lead, k)) continue;
    auto head = leading_components(pattern, component_count(k));
    if (head && glob_match_path(*head, k)) return true;
  }
  return false;
}

bool ProtectedState::glob_reaches(std::string_view pattern) const {
  const std::string_view lead = literal_lead(pattern);
  for (const auto& item : patterned_keys().items) {
    for (const std::string* form : {&item.pattern, &item.key}) {
      // A key spelled as the pattern asks the same question again.
      if (form == &item.key && item.key == item.pattern) continue;
      if (lead_differs(lead, *form)) continue;
      if (!item.folder) {
        if (glob_match_path(pattern, *form)) return true;
        continue;
      }
      // A pattern over the temporary folder's entries names that folder only as a read does;
      // one that reaches inside it writes there.
      const std::size_t n = component_count(*form);
      if (!item.under_dorv && component_count(pattern) <= n) continue;
      auto head = leading_components(pattern, n);
      if (head && glob_match_path(*head, *form)) return true;
    }
  }
  // The hook trust file of any checkout: the pattern's last two components.
  std::size_t last = pattern.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    std::size_t before = pattern.rfind('/', last - 1);
    std::string_view tail = pattern.substr(before == std::string_view::npos ? 0 : before);
    if (glob_match_path(tail, kHookTrustTail)) return true;
  }
  return false;
}

std::vector<std::string> patch_targets(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    std::size_t i = 0;
    while (i < t.size()) {
      std::size_t j = t.find('\n', i);
      if (j == std::string::npos) j = t.size();
      std::string_view line = std::string_view(t).substr(i, j - i);
      if (j < t.size() && line.ends_with('\r')) line.remove_suffix(1);
      if (auto target = apply_patch_guard::patch_target_of_line(line)) {
        std::string r(*target);
        while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.pop_back();
        out.push_back(std::move(r));
      }
      i = j + 1;
    }
  }
  return out;
}

std::optional<std::string> check_apply_patch_targets(const std::vector<std::string>& texts,
                                                     std::string_view cwd,
                                                     const std::optional<fs::path>& home) {
  if (texts.empty()) return std::string(kUnrecognizedPayload);
  auto targets = patch_targets(texts);
  if (targets.empty()) return std::string(kNoTargets);
  if (!home) return std::string(kNoHome);
  const auto state = ProtectedState::of_home(*home);
  for (const auto& t : targets) {
    std::string trimmed(common::utf8::trim_white_space(t));
    auto name = state.covered(t, cwd);
    if (!name) name = state.covered(trimmed, cwd);
    if (name) return protected_target_message(*name);
  }
  return std::nullopt;
}

bool is_apply_patch_command(const ShellCommand& cmd) {
  auto w = real_words(cmd);
  if (w.empty() || !w[0].is_literal()) return false;
  std::string name = unquoted_basename_lower(w[0].text);
  if (name != "applypatch" && name != "apply_patch") return false;
  if (!cmd.assignments.empty()) return false;
  for (const auto& r : cmd.redirects)
    if (classify_output_redirect(r.op, r.target)) return false;
  return true;
}

bool is_cd_to_literal_path(std::span<const ShellWord> words) {
  auto w = words.subspan(skip_command_wrappers(words));
  if (w.size() != 2 || !w[1].is_literal()) return false;
  std::string_view t = w[1].text;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (t.size() > 2 && alpha(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\')) return true;
  if (fs::path(std::string(t)).is_absolute()) return true;
  if (starts_with(t, "\\\\") || starts_with(t, "/")) return true;
  if (t == "." || t == ".." || t == "./" || t == ".\\") return true;
  for (std::string_view p : {"./", "../", ".\\", "..\\"})
    if (starts_with(t, p)) return true;
  return false;
}

namespace {

std::string trim_ws(std::string_view s) {
  return std::string(common::utf8::trim_white_space(s));
}

bool is_cd_command(const ShellCommand& cmd) {
  auto w = real_words(cmd);
  return !w.empty() && w[0].is_literal() && unquoted_basename_lower(w[0].text) == "cd";
}

bool writes_file(const ShellCommand& cmd) {
  for (const auto& r : cmd.redirects)
    if (classify_output_redirect(r.op, r.target)) return true;
  return false;
}

}  // namespace

ShellPatchCheck check_shell_apply_patch(std::string_view command, ShellDialect dialect,
                                        std::string_view cwd, const std::optional<fs::path>& home,
                                        bool require_heredoc,
                                        const block_bad_cmd::CommandAnalyses* analyses) {
  std::optional<std::string> home_text;
  if (home) home_text = lossy(*home);
  block_bad_cmd::CommandAnalyses own;
  const auto& parsed =
      (analyses ? *analyses : own).get(command, dialect, std::string(cwd), home_text);
  if (parsed.parse_error) return {};
  const ShellCommand* patch = nullptr;
  if (parsed.commands.size() == 1) {
    if (!is_apply_patch_command(parsed.commands[0])) return {};
    patch = &parsed.commands[0];
  } else if (parsed.commands.size() == 2) {
    const auto& first = parsed.commands[0];
    const auto& second = parsed.commands[1];
    if (!is_apply_patch_command(second)) return {};
    if (!is_cd_command(first) || !first.assignments.empty() || writes_file(first)) return {};
    if (!is_cd_to_literal_path(first.words)) return {};
    std::string_view rest = command;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                             rest.front() == '\r'))
      rest.remove_prefix(1);
    std::string a = trim_ws(first.text), b = trim_ws(second.text);
    if (!starts_with(rest, a)) return {};
    rest.remove_prefix(a.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!starts_with(rest, "&&")) return {};
    rest.remove_prefix(2);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n'))
      rest.remove_prefix(1);
    if (!starts_with(rest, b)) return {};
    patch = &second;
  } else {
    return {};
  }
  if (require_heredoc && std::none_of(parsed.commands.begin(), parsed.commands.end(),
                                      [](const ShellCommand& c) { return c.heredoc.has_value(); }))
    return {};
  if (!known_cwd(*patch)) return {};
  std::vector<std::string> texts;
  for (const auto& c : parsed.commands)
    if (c.heredoc) texts.push_back(*c.heredoc);
  auto w = real_words(*patch);
  for (std::size_t i = 1; i < w.size(); ++i)
    if (w[i].is_literal()) texts.push_back(w[i].text);
  auto msg = check_apply_patch_targets(texts, patch->cwd.text, home);
  if (!msg) return {ShellPatchCheck::Kind::allowed, {}};
  return {ShellPatchCheck::Kind::refused, std::move(*msg)};
}

// ---- safe-rm recognition

namespace {

std::string_view drop_exe(std::string_view w) {
  if (w.size() > 3 && ends_with(w, ".exe")) w.remove_suffix(4);
  return w;
}

std::string slashes(std::string_view w) {
  std::string s(w);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

bool names_safe_rm(std::string_view word) {
  std::string_view w = drop_exe(word);
  if (w == "safe-rm") return true;
  std::string s = slashes(w);
  return ends_with(s, "/rm-shim/safe-rm");
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

bool same_program_file(const fs::path& a, const fs::path& b) {
  auto ca = path_norm::canonicalize(a);
  auto cb = path_norm::canonicalize(b);
  if (ca && cb && *ca == *cb) return true;
  std::error_code ea, eb;
  auto sa = fs::file_size(a, ea);
  auto sb = fs::file_size(b, eb);
  if (ea || eb || sa != sb) return false;
  auto ha = file_sha256(a);
  auto hb = file_sha256(b);
  return ha && hb && *ha == *hb;
}

bool is_safe_rm_program(std::string_view word) {
  std::string_view w = drop_exe(word);
  if (w == "safe-rm") return true;
  if (!ends_with(slashes(w), "/rm-shim/safe-rm")) return false;
  // A path is trusted only when it is the shim of this profile's own state directory and that
  // shim is this executable: `/tmp/x/.dorv/state/rm-shim/safe-rm` could be anything.
  auto state = state_paths::state_dir();
  if (!state) return false;
  fs::path shim = fs::path(std::string(word));
  std::string key = path_norm::path_match_key(path_norm::lexical_normalize(shim));
  fs::path rm_shim_dir = shim.parent_path();
  fs::path base = rm_shim_dir.parent_path();
  std::string state_key = path_norm::path_match_key(path_norm::lexical_normalize(*state));
  bool under_state =
      path_norm::path_match_key(path_norm::lexical_normalize(base)) == state_key ||
      (base.parent_path().filename() == "versions" &&
       path_norm::path_match_key(path_norm::lexical_normalize(base.parent_path().parent_path())) ==
           state_key);
  if (!under_state || key.empty()) return false;
  auto exe = current_executable();
  return exe && same_program_file(shim, *exe);
}

bool is_safe_rm_only_command(std::string_view command, const shell_ast::ParsedShellCommand* given) {
  if (command.find('`') != std::string_view::npos || command.find('<') != std::string_view::npos ||
      command.find('>') != std::string_view::npos || command.find("$(") != std::string_view::npos)
    return false;
  const auto own =
      given ? shell_ast::ParsedShellCommand{}
            : parse_command_with_home(command, ShellDialect::Bash, std::nullopt, std::nullopt);
  const auto& parsed = given ? *given : own;
  if (parsed.parse_error || !parsed.modified_variables.empty()) return false;
  bool runs = false;
  for (const auto& cmd : parsed.commands) {
    if (!cmd.assignments.empty() || cmd.context.scope != shell_ast::ExecScope::Shell ||
        cmd.substitution_depth != 0 || cmd.context.in_error)
      return false;
    if (cmd.word_sources.empty()) return false;
    std::vector<std::string> w;
    for (const auto& s : cmd.word_sources) w.push_back(strip_matching_quotes(s));
    if (is_safe_rm_program(w[0])) {
      runs = true;
      continue;
    }
    std::string_view first = drop_exe(w[0]);
    if ((first == "dorv" || first == "$DORV_EXE" || first == "${DORV_EXE}") && w.size() >= 2 &&
        w[1] == "safe-rm") {
      runs = true;
      continue;
    }
    if (w[0] == "find") {
      for (std::size_t i = 1; i < w.size(); ++i) {
        const std::string& x = w[i];
        if (x == "-delete" || x == "-ok" || x == "-okdir" || starts_with(x, "-fls") ||
            starts_with(x, "-fprint"))
          return false;
        if (x == "-exec" || x == "-execdir") {
          if (i + 1 >= w.size() || !is_safe_rm_program(w[i + 1])) return false;
          runs = true;
        }
      }
      continue;
    }
    if (w[0] == "xargs") {
      static const std::array<std::string_view, 14> kValued = {
          "-I",         "-L",          "-n",          "-P",         "-s",
          "-d",         "-E",          "-a",          "--replace",  "--max-args",
          "--arg-file", "--max-procs", "--delimiter", "--max-lines"};
      std::size_t i = 1;
      while (i < w.size() && starts_with(w[i], "-")) {
        bool valued = std::find(kValued.begin(), kValued.end(), w[i]) != kValued.end();
        ++i;
        if (valued) ++i;
      }
      if (i >= w.size() || !is_safe_rm_program(w[i])) return false;
      runs = true;
      continue;
    }
    return false;
  }
  return runs;
}

// ---- small text and path operations

std::string screen_text_of(std::string_view text) {
  return common::ascii::lower(strip_quote_chars(text));
}

std::string path_key_chars(const fs::path& path) {
  return common::ascii::lower(path_norm::to_forward_slashes(lossy(path)));
}

std::optional<std::pair<std::size_t, std::size_t>> find_unique_span(std::string_view text,
                                                                    std::string_view needle) {
  if (needle.empty()) return std::nullopt;
  std::size_t first = text.find(needle);
  if (first == std::string_view::npos) return std::nullopt;
  if (text.find(needle, first + needle.size()) != std::string_view::npos) return std::nullopt;
  return std::make_pair(first, first + needle.size());
}

std::optional<std::string> file_sha256(const fs::path& path) {
  return vantor_api::hash::sha256::hash_file(path);
}

std::optional<fs::path> locate_on_path(std::string_view name) {
  auto path = common::env::get("PATH");
  if (!path) return std::nullopt;
  return which::find_on_path_in(name, *path);
}

bool glob_match_path(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  // One class at pattern position `pi`: whether it matches `c`, and where it ends (npos: the '['
  // has no closing ']' and stands for itself).
  auto match_class = [&](std::size_t pi, char c, std::size_t& end) -> bool {
    std::size_t i = pi + 1;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
      negate = true;
      ++i;
    }
    std::size_t body = i;
    if (i < pattern.size() && pattern[i] == ']') ++i;
    bool has_named = false;
    while (i < pattern.size() && pattern[i] != ']') {
      if (pattern[i] == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
        std::size_t close = pattern.find(":]", i + 2);
        has_named = true;
        i = close == std::string_view::npos ? pattern.size() : close + 2;
        continue;
      }
      ++i;
    }
    if (i >= pattern.size()) {
      end = std::string_view::npos;
      return false;
    }
    end = i + 1;
    if (c == '/') return false;
    if (has_named || body == i) return true;
    bool hit = false;
    for (std::size_t k = body; k < i; ++k) {
      if (k + 2 < i && pattern[k + 1] == '-') {
        if (c >= pattern[k] && c <= pattern[k + 2]) hit = true;
        k += 2;
      } else if (pattern[k] == c) {
        hit = true;
      }
    }
    return hit != negate;
  };
  while (t < text.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        while (p < pattern.size() && pattern[p] == '*') ++p;
        star_p = p;
        star_t = t;
        continue;
      }
      if (pc == '?') {
        if (text[t] != '/') {
          ++p;
          ++t;
          continue;
        }
      } else if (pc == '[') {
        std::size_t end = 0;
        bool m = match_class(p, text[t], end);
        if (end == std::string_view::npos) {
          if (text[t] == '[') {
            ++p;
            ++t;
            continue;
          }
        } else if (m) {
          p = end;
          ++t;
          continue;
        }
      } else if (pc == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    if (star_p != std::string_view::npos && text[star_t] != '/') {
      ++star_t;
      t = star_t;
      p = star_p;
      continue;
    }
    return false;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// `{a..b}` sequences become `*`.
std::string collapse_sequences(std::string_view w) {
  std::string out;
  std::size_t i = 0;
  while (i < w.size()) {
    if (w[i] == '{') {
      std::size_t next = w.find_first_of("{}", i + 1);
      if (next != std::string_view::npos && w[next] == '}') {
        std::string_view inner = w.substr(i + 1, next - i - 1);
        if (inner.find("..") != std::string_view::npos &&
            inner.find(',') == std::string_view::npos) {
          out.push_back('*');
          i = next + 1;
          continue;
        }
      }
    }
    out.push_back(w[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> expand_braces(std::string_view word) {
  std::vector<std::string> work{std::string(word)};
  std::vector<std::string> done;
  while (!work.empty()) {
    std::string w = collapse_sequences(work.back());
    work.pop_back();
    bool split = false;
    for (std::size_t open = w.find('{'); open != std::string::npos; open = w.find('{', open + 1)) {
      int depth = 0;
      std::size_t close = std::string::npos;
      std::vector<std::size_t> commas;
      for (std::size_t k = open; k < w.size(); ++k) {
        if (w[k] == '{') {
          ++depth;
        } else if (w[k] == '}') {
          if (--depth == 0) {
            close = k;
            break;
          }
        } else if (w[k] == ',' && depth == 1) {
          commas.push_back(k);
        }
      }
      if (close == std::string::npos || commas.empty()) continue;
      std::string prefix = w.substr(0, open), suffix = w.substr(close + 1);
      std::size_t from = open + 1;
      commas.push_back(close);
      for (std::size_t c : commas) {
        work.push_back(prefix + w.substr(from, c - from) + suffix);
        from = c + 1;
      }
      split = true;
      break;
    }
    if (!split) done.push_back(std::move(w));
    if (done.size() + work.size() > 256) return std::nullopt;
  }
  return done;
}

// ---- programs

namespace {

constexpr std::array<std::string_view, 21> kReadOnly = {
    "cat", "less", "more", "head", "tail", "grep", "egrep",  "fgrep", "rg", "jq",  "wc",
    "ls",  "stat", "file", "diff", "bat",  "echo", "printf", "test",  "[",  "true"};
constexpr std::array<std::string_view, 7> kViewers = {"cat", "head", "tail", "bat",
                                                      "jq",  "less", "more"};
constexpr std::array<std::string_view, 4> kBenign = {"cd", "mkdir", "touch", "tee"};
constexpr std::array<std::string_view, 8> kWriters = {
    "cp", "mv", "dd", "tee", "install", "out-file", "set-content", "add-content"};
constexpr std::array<std::string_view, 5> kHomeSpellings = {"~", "home", "userprofile", "/users/",
                                                            "/root/"};

bool in_list(std::span<const std::string_view> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool approved_settings_command(const ShellCommand& cmd) {
  const auto& w = cmd.words;
  if (w.size() < 3 || !cmd.assignments.empty()) return false;
  if (!w[0].is_literal() || !w[1].is_literal() || !w[2].is_literal()) return false;
  if (w[1].text != "settings" || (w[2].text != "set" && w[2].text != "roots")) return false;
  if (unquoted_basename_lower(w[0].text) != "dorv") return false;
  std::optional<fs::path> located;
  if (w[0].text.find_first_of("/\\") != std::string::npos) {
    if (!known_cwd(cmd)) return false;
    located = fs::path(resolve_against_cwd(cmd.cwd.text, w[0].text));
  } else {
    located = locate_on_path(w[0].text);
  }
  if (!located) return false;
  auto exe = current_executable();
  if (!exe) return false;
  return same_program_file(*located, *exe);
}

}  // namespace

bool command_program_in(const ShellCommand& cmd, std::span<const std::string_view> programs) {
  if (!cmd.assignments.empty()) return false;
  auto w = real_words(cmd);
  if (w.empty() || !w[0].is_literal()) return false;
  return in_list(programs, unquoted_basename_lower(w[0].text));
}

bool less_writes_log_file(const ShellCommand& cmd) {
  static constexpr std::array<std::string_view, 1> kLess = {"less"};
  if (!command_program_in(cmd, kLess)) return false;
  auto w = real_words(cmd);
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view t = w[i].text;
    if (starts_with(t, "--")) {
      std::string_view name = t.substr(
          2, t.find('=') == std::string_view::npos ? std::string_view::npos : t.find('=') - 2);
      std::string lower = common::ascii::lower(name);
      if (lower.size() >= 2 && lower.size() <= 8 && starts_with("log-file", lower)) return true;
    } else if (starts_with(t, "-") &&
               (t.find('o') != std::string_view::npos || t.find('O') != std::string_view::npos)) {
      return true;
    }
  }
  return false;
}

bool is_harmless_command(const ShellCommand& cmd) {
  if (cmd.words.empty()) return true;
  auto w = real_words(cmd);
  if (w.empty() || !w[0].is_literal()) return false;
  const std::string prog = shell_ast::command_words::unquoted_basename_lower(w[0].text);
  if (w[0].text == "[") return true;
  if (in_list(kReadOnly, prog)) return !less_writes_log_file(cmd);
  if (prog == "gh") {
    static constexpr std::array<std::string_view, 7> kVerbs = {
        "list", "view", "edit", "close", "create", "reopen", "comment"};
    return w.size() >= 3 && w[1].is_literal() && (w[1].text == "pr" || w[1].text == "issue") &&
           w[2].is_literal() && in_list(kVerbs, w[2].text);
  }
  if (prog == "git") {
    std::size_t i = 1;
    while (i < w.size()) {
      if (!w[i].is_literal() || w[i].text.empty()) return false;
      if (w[i].text == "-C" || w[i].text == "-c") {
        i += 2;
        continue;
      }
      if (w[i].text[0] == '-') {
        ++i;
        continue;
      }
      break;
    }
    if (i >= w.size()) return false;
    static constexpr std::array<std::string_view, 9> kSubs = {
        "log", "show", "diff", "grep", "blame", "status", "ls-files", "describe", "rev-parse"};
    if (!in_list(kSubs, w[i].text)) return false;
    for (const auto& x : w)
      if (x.is_literal() && starts_with(x.text, "--output")) return false;
    return true;
  }
  if (prog == "sed") {
    if (w.size() < 3 || !w[1].is_literal() || w[1].text != "-n" || !w[2].is_literal()) return false;
    std::string_view a = w[2].text;
    if (a.empty() || a.back() != 'p') return false;
    for (char c : a.substr(0, a.size() - 1))
      if (!((c >= '0' && c <= '9') || c == '$' || c == ',')) return false;
    for (std::size_t i = 3; i < w.size(); ++i)
      if (!w[i].is_literal() || starts_with(w[i].text, "-")) return false;
    return true;
  }
  return approved_settings_command(cmd);
}

// ---- the guard

namespace {

std::string remove_all(std::string_view s, std::string_view needle) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, needle.size()) == needle) {
      i += needle.size();
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

bool all_heredocs_quoted(std::string_view text) {
  std::string t = remove_all(text, "<<<");
  std::size_t n = 0, q = 0;
  for (std::size_t pos = t.find("<<"); pos != std::string::npos; pos = t.find("<<", pos + 2)) {
    ++n;
    std::size_t k = pos + 2;
    if (k < t.size() && t[k] == '-') ++k;
    while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
    if (k < t.size() && (t[k] == '"' || t[k] == '\'' || t[k] == '\\')) ++q;
  }
  return n == q;
}

std::string masked_text(const shell_ast::ParsedShellCommand& parsed, std::string_view text,
                        const std::string& screen) {
  if (parsed.parse_error) return screen;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // The commands that are not benign company, counted once overall and per pipeline, so each
  // viewer's company is known without a pass over every other command.
  const std::size_t n_commands = parsed.commands.size();
  std::vector<bool> unsafe_company(n_commands, false);
  std::size_t unsafe_total = 0;
  std::unordered_map<std::uint64_t, std::size_t> unsafe_in_pipeline;
  // Each command's program as command_program_in reads it (none where it reads none), and whether
  // it is a viewer that writes nothing: asked once per command.
  std::vector<bool> viewer(n_commands, false);
  for (std::size_t k = 0; k < n_commands; ++k) {
    const auto& c = parsed.commands[k];
    std::string prog;
    if (c.assignments.empty()) {
      auto w = real_words(c);
      if (!w.empty() && w[0].is_literal()) prog = unquoted_basename_lower(w[0].text);
    }
    const bool quiet = prog != "less" || !less_writes_log_file(c);
    viewer[k] = !prog.empty() && in_list(kViewers, prog) && quiet;
    if (c.words.empty()) continue;
    if (!prog.empty() && ((in_list(kReadOnly, prog) && quiet) || in_list(kBenign, prog))) continue;
    unsafe_company[k] = true;
    ++unsafe_total;
    if (c.pipeline) ++unsafe_in_pipeline[c.pipeline->id];
  }
  const bool benign = unsafe_total == 0;
  if (benign) {
    std::optional<bool> quoted;  // read on the first here-document
    for (const auto& c : parsed.commands) {
      if (!c.heredoc) continue;
      if (!quoted) quoted = all_heredocs_quoted(text);
      if (!*quoted && c.heredoc->find_first_of("$`") != std::string::npos) continue;
      if (auto s = find_unique_span(screen, screen_text_of(*c.heredoc))) spans.push_back(*s);
    }
  }
  for (std::size_t k = 0; k < n_commands; ++k) {
    const auto& c = parsed.commands[k];
    if (!viewer[k]) continue;
    // Every other command is benign company, or a stage of this viewer's own pipeline.
    std::size_t others = unsafe_total;
    if (c.pipeline) {
      auto it = unsafe_in_pipeline.find(c.pipeline->id);
      others -= it == unsafe_in_pipeline.end() ? 0 : it->second;
    } else if (unsafe_company[k]) {
      --others;
    }
    if (others != 0) continue;
    auto cspan = find_unique_span(screen, screen_text_of(c.text));
    if (!cspan) continue;
    std::vector<std::pair<std::size_t, std::size_t>> mine;
    std::size_t from = cspan->first;
    bool all_found = true;
    std::size_t n = std::min(c.words.size(), c.word_sources.size());
    for (std::size_t i = 0; i < n; ++i) {
      std::string needle = screen_text_of(c.word_sources[i]);
      std::string_view hay = std::string_view(screen).substr(0, cspan->second);
      std::size_t at = needle.empty() ? from : hay.find(needle, from);
      if (at == std::string_view::npos) {
        all_found = false;
        break;
      }
      if (i > 0 && c.words[i].is_literal() && !needle.empty())
        mine.emplace_back(at, at + needle.size());
      from = at + needle.size();
    }
    if (all_found) spans.insert(spans.end(), mine.begin(), mine.end());
  }
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t pos = 0;
  for (const auto& [s, e] : spans) {
    if (s < pos) continue;
    out.append(screen, pos, s - pos);
    pos = e;
  }
  out.append(screen, std::min(pos, screen.size()), std::string::npos);
  return out;
}

// The home spellings are those of the platforms the text screen was written for; a POSIX home can
// be any folder, so the home directory's own text counts as a spelling too.
bool suspicious(const std::string& masked, const std::string& home_screen,
                const std::vector<std::string>& root_screens) {
  if (masked.find("extra_roots") != std::string::npos) return true;
  if (masked.find("dorv-claude-settings-") != std::string::npos) return true;
  // The other protected items, named under `~/.dorv` or the state folder.
  bool names_root = masked.find(".dorv") != std::string::npos;
  for (const auto& r : root_screens)
    if (r.size() > 1 && masked.find(r) != std::string::npos) names_root = true;
  if (names_root) {
    for (std::string_view marker : {"settings.toml", "settings.local.json", "rm-grants", "rm-shim",
                                    "helper-bin", "/shims", "/versions"})
      if (masked.find(marker) != std::string::npos) return true;
  }
  if (masked.find(".dorv") == std::string::npos ||
      masked.find("settings.json") == std::string::npos)
    return false;
  for (auto h : kHomeSpellings)
    if (masked.find(h) != std::string::npos) return true;
  return home_screen.size() > 1 && masked.find(home_screen) != std::string::npos;
}

std::string full_lower(std::string_view s) {
  // Names compared by file name fold case the way the file name itself is folded.
  return common::ascii::lower(s);
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

bool has_glob_char(std::string_view s) {
  return s.find_first_of("[{?*") != std::string_view::npos;
}

// Where a program puts what it writes, beyond the paths it is given.
struct Placement {
  bool container = false;      // copies, moves or links into a folder argument
  bool deep = false;           // can recreate a whole tree there (recursive copy, sync, archives)
  bool extracts_here = false;  // unpacks into its working directory when no folder is named
};

bool short_cluster_has(std::string_view word, std::string_view letters) {
  return word.size() >= 2 && word[0] == '-' && word[1] != '-' &&
         word.find_first_of(letters, 1) != std::string_view::npos;
}

Placement placement_of(std::string_view prog, std::span<const ShellWord> w) {
  static constexpr std::array<std::string_view, 13> kPlacers = {
      "cp",    "mv",   "ln", "install", "rsync", "tar", "bsdtar",
      "unzip", "cpio", "7z", "7za",     "pax",   "scp"};
  Placement p;
  if (!in_list(kPlacers, prog)) return p;
  p.container = true;
  auto any = [&](auto pred) {
    for (std::size_t i = 1; i < w.size(); ++i)
      if (w[i].is_literal() && pred(std::string_view(w[i].text), i)) return true;
    return false;
  };
  if (prog == "tar" || prog == "bsdtar") {
    bool extract = any([](std::string_view t, std::size_t i) {
      return short_cluster_has(t, "x") || t == "--extract" || t == "--get" ||
             (i == 1 && !t.empty() && t[0] != '-' && t.find('x') != std::string_view::npos);
    });
    p.deep = p.extracts_here = extract;
  } else if (prog == "unzip") {
    p.deep = true;
    p.extracts_here = !any([](std::string_view t, std::size_t) { return starts_with(t, "-d"); });
  } else if (prog == "cpio") {
    p.deep = true;
    p.extracts_here = any([](std::string_view t, std::size_t) {
      return short_cluster_has(t, "i") || t == "--extract";
    });
  } else if (prog == "7z" || prog == "7za") {
    p.deep = true;
    p.extracts_here = w.size() > 1 && w[1].is_literal() && (w[1].text == "x" || w[1].text == "e") &&
                      !any([](std::string_view t, std::size_t) { return starts_with(t, "-o"); });
  } else if (prog == "pax") {
    p.deep = true;
    p.extracts_here =
        any([](std::string_view t, std::size_t) { return short_cluster_has(t, "r"); });
  } else if (prog == "rsync" || prog == "scp") {
    p.deep = true;
  } else if (prog == "cp") {
    p.deep = any([](std::string_view t, std::size_t) {
      return short_cluster_has(t, "rRa") || t == "--recursive" || t == "--archive";
    });
  }
  return p;
}

// A word the hook cannot expand whose text still names `~/.dorv` or the state folder.
bool names_dorv_folder(std::string_view text, const ProtectedState& state) {
  const std::string sc = screen_text_of(text);
  if (sc.find(".dorv") != std::string::npos) return true;
  for (const auto& r : state.root_screens())
    if (r.size() > 1 && sc.find(r) != std::string::npos) return true;
  return false;
}

// Names compared when the working directory is unknown: a component naming one of them (or a
// pattern that could) may land on dorv's own state.
bool names_protected_component(std::string_view word) {
  static constexpr std::array<std::string_view, 7> kNames = {
      ".dorv",     "settings.json", "settings.toml", "settings.local.json",
      "rm-grants", "rm-shim",       "helper-bin"};
  std::size_t i = 0;
  while (i <= word.size()) {
    std::size_t j = word.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = word.size();
    std::string_view comp = trim_quotes(word.substr(i, j - i));
    if (!comp.empty()) {
      if (in_list(kNames, comp)) return true;
      if (has_glob_char(comp)) {
        auto exps = expand_braces(comp);
        if (!exps) return true;
        for (const auto& e : *exps)
          for (auto n : kNames)
            if (n != ".dorv" && glob_match_path(e, n)) return true;
      }
    }
    i = j + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> check_shell_settings_write(
    std::string_view command, ShellDialect dialect, std::string_view cwd,
    const std::optional<fs::path>& home, const block_bad_cmd::CommandAnalyses* analyses) {
  std::optional<std::string> home_text;
  if (home) home_text = lossy(*home);
  block_bad_cmd::CommandAnalyses own;
  const auto& parsed =
      (analyses ? *analyses : own).get(command, dialect, std::string(cwd), home_text);
  // Each command's harmlessness, asked once: the approved settings command compares files.
  std::vector<bool> harmless;
  harmless.reserve(parsed.commands.size());
  bool all_harmless = true, redirects_output = false;
  for (const auto& c : parsed.commands) {
    harmless.push_back(is_harmless_command(c));
    all_harmless = all_harmless && harmless.back();
    for (const auto& r : c.redirects)
      if (classify_output_redirect(r.op, r.target)) redirects_output = true;
  }
  // Only a command that is not harmless, or an output redirection, can write or leave a write
  // unverifiable; with a known home and a readable line, harmless commands pass whatever the text
  // names, so nothing below can refuse them.
  if (home && !parsed.parse_error && all_harmless && !redirects_output) return std::nullopt;
  const std::string screen = screen_text_of(command);
  const std::string masked = masked_text(parsed, command, screen);

  std::vector<std::string> extra;
  for (const auto& c : parsed.commands) {
    if (!is_cd_command(c)) continue;
    std::string without = remove_all(command, "&&");
    if (without.find_first_of("\n&;|") != std::string::npos) {
      extra.emplace_back(cwd);
      for (const auto& o : parsed.commands)
        if (known_cwd(o) && std::find(extra.begin(), extra.end(), o.cwd.text) == extra.end())
          extra.push_back(o.cwd.text);
    }
    break;
  }

  bool hit = false;
  std::optional<std::string> unverifiable;
  std::optional<ProtectedState> state;
  if (home) state.emplace(ProtectedState::of_home(*home));
  // Resolved on the first pattern that needs them.
  std::optional<std::pair<std::string, std::string>> protected_keys;
  auto settings_keys = [&]() -> const std::pair<std::string, std::string>& {
    if (!protected_keys) protected_keys = state->settings_file_keys();
    return *protected_keys;
  };
  // A pattern word seen from one working directory: a hit when it can name a protected item, else
  // unverifiable when it can land in dorv's own folders.
  enum class Reach { none, hit, unverifiable };
  auto glob_reach = [&](std::string_view word, std::string_view cand) {
    auto exps = expand_braces(word);
    if (!exps) return Reach::unverifiable;
    Reach out = Reach::none;
    for (std::string e : *exps) {
      if (e.size() >= 2 && (starts_with(e, "~/") || starts_with(e, "~\\")))
        e = lossy(*home / e.substr(2));
      std::string pat =
          common::ascii::lower(path_norm::to_forward_slashes(resolve_against_cwd(cand, e)));
      const auto& keys = settings_keys();
      if (glob_match_path(pat, keys.first) || glob_match_path(pat, keys.second) ||
          state->glob_reaches(pat))
        return Reach::hit;
      if (state->glob_enters_dorv(pat)) out = Reach::unverifiable;
    }
    return out;
  };

  // Every command of a pipeline carries the pipeline's redirections: a target seen from one
  // working directory is asked about once.
  std::vector<std::pair<std::string_view, std::string_view>> targets_asked;
  for (std::size_t ci = 0; ci < parsed.commands.size(); ++ci) {
    const auto& c = parsed.commands[ci];
    std::vector<std::string> candidates;
    if (known_cwd(c)) candidates.push_back(c.cwd.text);
    candidates.insert(candidates.end(), extra.begin(), extra.end());

    if (home && !harmless[ci]) {
      auto w = real_words(c);
      const std::string prog =
          !w.empty() && w[0].is_literal() ? unquoted_basename_lower(w[0].text) : std::string();
      const bool writer = in_list(kWriters, prog);
      const Placement place = placement_of(prog, w);
      bool unverified = false;
      if (known_cwd(c)) {
        if (place.extracts_here)
          for (const auto& cand : candidates)
            if (state->covered(".", cand) || state->holds_protected(".", cand, false)) hit = true;
        for (std::size_t i = 1; i < w.size() && w.size() >= 2; ++i) {
          if (!w[i].is_literal()) {
            if (writer || names_dorv_folder(w[i].text, *state)) unverified = true;
            continue;
          }
          std::vector<std::string> forms{w[i].text};
          if (forms[0].size() > 2 && starts_with(forms[0], "of=")) forms[0] = forms[0].substr(3);
          // `--target-directory=DIR`, `--directory=DIR`: the value is a destination too.
          if (starts_with(w[i].text, "-") && w[i].text.find('=') != std::string::npos)
            forms.push_back(w[i].text.substr(w[i].text.find('=') + 1));
          for (const auto& t : forms) {
            bool word_hit = false;
            for (const auto& cand : candidates) {
              if (state->covered(t, cand) ||
                  (place.container && state->holds_protected(t, cand, !place.deep)))
                word_hit = true;
            }
            if (!word_hit && has_glob_char(t)) {
              for (const auto& cand : candidates) {
                Reach r = glob_reach(t, cand);
                if (r == Reach::hit) word_hit = true;
                if (r == Reach::unverifiable) unverified = true;
              }
            }
            if (word_hit) hit = true;
          }
        }
      } else {
        bool any_hit = false;
        for (std::size_t i = 1; i < w.size(); ++i) {
          std::string t = full_lower(trim_quotes(common::utf8::trim_white_space(w[i].text)));
          if (starts_with(t, "of=")) t = t.substr(3);
          if (starts_with(t, "-") && t.find('=') != std::string::npos)
            t = t.substr(t.find('=') + 1);
          if (names_protected_component(t)) any_hit = true;
        }
        if (any_hit) hit = true;
        if (!any_hit && (writer || place.extracts_here)) unverified = true;
      }
      if (unverified && !unverifiable) unverifiable = c.text;
    }

    for (const auto& r : c.redirects) {
      if (!classify_output_redirect(r.op, r.target)) continue;
      if (r.target.is_literal() && known_cwd(c) && home) {
        if (r.target.text == "/dev/null") continue;
        const std::pair<std::string_view, std::string_view> asked{r.target.text, c.cwd.text};
        if (std::find(targets_asked.begin(), targets_asked.end(), asked) != targets_asked.end())
          continue;
        targets_asked.push_back(asked);
        bool target_hit = false;
        for (const auto& cand : candidates)
          if (state->covered(r.target.text, cand)) target_hit = true;
        if (!target_hit && has_glob_char(r.target.text)) {
          for (const auto& cand : candidates) {
            Reach g = glob_reach(r.target.text, cand);
            if (g == Reach::hit) target_hit = true;
            if (g == Reach::unverifiable && !unverifiable) unverifiable = r.target.text;
          }
        }
        if (target_hit) hit = true;
      } else if (!unverifiable) {
        unverifiable = r.target.text;
      }
    }
  }

  if (hit) return std::string(kRawWriteRefusal);
  if (unverifiable) return unverifiable_target_message(*unverifiable);
  const bool is_suspicious = suspicious(
      masked, home ? screen_text_of(path_norm::to_forward_slashes(lossy(*home))) : std::string(),
      state ? state->root_screens() : std::vector<std::string>{});
  if (!is_suspicious) return std::nullopt;
  if (home && !parsed.parse_error && all_harmless) return std::nullopt;
  return std::string(kRawWriteRefusal);
}

std::optional<std::string> check_settings_write(const SettingsWriteCall& call,
                                                const std::optional<fs::path>& home) {
  std::string key =
      common::ascii::lower(call.tool_name.rfind('.') == std::string::npos
                               ? call.tool_name
                               : call.tool_name.substr(call.tool_name.rfind('.') + 1));
  if (call.shell_tool) {
    auto first =
        check_shell_apply_patch(call.command, call.dialect, call.cwd, home, false, call.analyses);
    if (first.kind == ShellPatchCheck::Kind::allowed) return std::nullopt;
    if (first.kind == ShellPatchCheck::Kind::refused) return first.message;
    if (call.dialect != ShellDialect::Bash) {
      std::string_view t = call.command;
      while (!t.empty() &&
             (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
        t.remove_prefix(1);
      std::string rebuilt(call.command);
      std::size_t amp = t.find("&&");
      if (amp != std::string_view::npos) {
        std::string_view head = t.substr(0, amp);
        if (head.size() > 2 && starts_with(head, "cd ") &&
            head.find('\\') != std::string_view::npos &&
            head.find_first_of("\"$'`\n") == std::string_view::npos) {
          rebuilt.clear();
          for (char c : head) {
            rebuilt.push_back(c);
            if (c == '\\') rebuilt.push_back('\\');
          }
          rebuilt += "&&";
          rebuilt += t.substr(amp + 2);
        }
      }
      // That second reading answers only for a here-document, which bash opens with "<<": a
      // command without one is not parsed as bash at all.
      if (rebuilt.find("<<") != std::string::npos) {
        auto second = check_shell_apply_patch(rebuilt, ShellDialect::Bash, call.cwd, home, true,
                                              call.analyses);
        if (second.kind == ShellPatchCheck::Kind::allowed) return std::nullopt;
        if (second.kind == ShellPatchCheck::Kind::refused) return second.message;
      }
    }
    return check_shell_settings_write(call.command, call.dialect, call.cwd, home, call.analyses);
  }
  static constexpr std::array<std::string_view, 9> kEditTools = {"edit",
                                                                 "write",
                                                                 "multiedit",
                                                                 "edit_file",
                                                                 "write_file",
                                                                 "notebookedit",
                                                                 "write_to_file",
                                                                 "replace_file_content",
                                                                 "multi_replace_file_content"};
  if (in_list(kEditTools, key)) {
    if (!call.tool_input) return std::string(kRawWriteRefusal);
    std::optional<std::string> path;
    if (call.tool_input->is_object()) {
      for (const char* k : {"file_path", "notebook_path", "path", "Path", "TargetFile"}) {
        auto it = call.tool_input->find(k);
        if (it != call.tool_input->end() && it->is_string()) {
          path = it->get<std::string>();
          break;
        }
      }
    }
    if (!path || !home) return std::string(kRawWriteRefusal);
    if (ProtectedState::of_home(*home).covered(*path, call.cwd))
      return std::string(kRawWriteRefusal);
    return std::nullopt;
  }
  if (key == "apply_patch") {
    std::vector<std::string> texts;
    if (call.tool_input) {
      const auto& in = *call.tool_input;
      if (in.is_string()) texts.push_back(in.get<std::string>());
      if (in.is_object()) {
        for (const char* k : {"patch", "input", "cmd", "command"}) {
          auto it = in.find(k);
          if (it == in.end()) continue;
          if (it->is_string()) {
            texts.push_back(it->get<std::string>());
          } else if (it->is_array()) {
            for (const auto& e : *it)
              if (e.is_string()) texts.push_back(e.get<std::string>());
          }
        }
      }
    }
    return check_apply_patch_targets(texts, call.cwd, home);
  }
  return std::nullopt;
}

std::optional<std::string> check_settings_write(const block_bad_cmd::HookToolCall& call,
                                                ShellDialect dialect,
                                                const block_bad_cmd::CommandAnalyses* analyses) {
  SettingsWriteCall c;
  c.tool_name = call.tool_name;
  c.tool_input = call.tool_input ? &*call.tool_input : nullptr;
  c.command = call.command;
  c.cwd = call.cwd;
  c.shell_tool = block_bad_cmd::is_shell_tool_name(call.tool_name);
  c.dialect = dialect;
  c.analyses = analyses;
  return check_settings_write(c, main::home_dir());
}

}  // namespace dorv::block_bad_cmd_rm_override
