/*
 * Builds and navigates the settings document. Defaults are filled into gaps only, and the layered
 * view starts from those defaults and lays one or two documents over them. Writers use
 * ensure_section, which creates or replaces what is in the way, while readers use find_path, which
 * changes nothing.
 */
#include "settings/settings/document.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

namespace dorv::settings {

std::vector<std::string> default_codex_config_overrides() {
  return {"plugins.\"github@openai-curated\".enabled=false"};
}

namespace {

// Tests presence, not type, so an explicit null counts as present and stays null.
void fill_key(Document& section, const char* key, Document value) {
  if (!section.contains(key)) section[key] = std::move(value);
}

}  // namespace

void fill_settings_defaults(Document& doc) {
  if (!doc.is_object()) return;
  // Adding a section can reallocate the top-level members, so a returned pointer must be used up
  // before the next call, as each `if` below does.
  auto section = [&](const char* name) -> Document* {
    if (!doc.contains(name)) doc[name] = Document::object();
    auto& s = doc[name];
    // A section of the wrong type, such as "tmp": 5, is skipped whole rather than overwritten.
    return s.is_object() ? &s : nullptr;
  };
  if (auto* s = section("shell")) fill_key(*s, "disable_powershell", false);
  if (auto* s = section("hook_health")) fill_key(*s, "auto_fix_hooks", true);
  if (auto* s = section("git")) {
    fill_key(*s, "pr_wait_fail_fast", true);
    fill_key(*s, "gh_read_broker", true);
  }
  if (auto* s = section("web_term")) fill_key(*s, "enabled", false);
  if (auto* s = section("gc")) fill_key(*s, "delete_remote_branches", false);
  if (auto* s = section("worktrees")) fill_key(*s, "warn_bytes", std::uint64_t{53687091200});
  if (auto* s = section("tmp")) {
    fill_key(*s, "warn_bytes", std::uint64_t{10737418240});
    fill_key(*s, "max_bytes", std::uint64_t{10737418240});
  }
  if (auto* s = section("cache")) {
    fill_key(*s, "warn_bytes", std::uint64_t{21474836480});
    fill_key(*s, "max_bytes", std::uint64_t{34359738368});
  }
  if (auto* s = section("trash")) fill_key(*s, "max_bytes", std::uint64_t{21474836480});
  if (auto* s = section("daemon")) {
    fill_key(*s, "idle_timeout_secs", std::uint64_t{900});
    fill_key(*s, "proc_sampler", Document::object());
    // The same rule one level down: a proc_sampler that is not an object keeps its value and gets
    // no interval.
    if ((*s)["proc_sampler"].is_object())
      fill_key((*s)["proc_sampler"], "interval_ms", std::uint64_t{2000});
    fill_key(*s, "orphan_sweep", Document::object());
    if ((*s)["orphan_sweep"].is_object()) {
      fill_key((*s)["orphan_sweep"], "interval_ms", std::uint64_t{60000});
      fill_key((*s)["orphan_sweep"], "grace_ms", std::uint64_t{10000});
    }
  }
  if (auto* s = section("codex")) {
    fill_key(*s, "config_overrides_note",
             "dorv passes these strings as repeated `codex -c` config overrides before the Codex "
             "subcommand. Edit config_overrides to change plugin/connector behavior.");
    fill_key(*s, "config_overrides", default_codex_config_overrides());
  }
}

Document& ensure_section(Document& value, std::string_view key) {
  if (!value.is_object()) value = Document::object();
  std::string k(key);
  // The members live in a vector, so this reference lasts only until another key is added to the
  // same parent.
  auto& member = value[k];  // appends when missing
  if (!member.is_object()) member = Document::object();
  return member;
}

namespace {

// Lays `overlay` over `base`. ordered_json finds a key by walking its members, so lookups go
// through an index of the base's keys instead: a layer of n keys merges in O(n), not O(n^2) (a
// repository file of 40k keys took over a minute on every command that read the layers).
void lay_over(Document& base, const Document& overlay) {
  using Members = Document::object_t::Container;
  // Appending through the plain vector avoids the key search of ordered_json's own insert. The
  // index must then keep keys unique.
  auto& members = static_cast<Members&>(base.get_ref<Document::object_t&>());
  const auto& extra = overlay.get_ref<const Document::object_t&>();
  // Reserved up front so appends never move the keys the index points into.
  members.reserve(members.size() + extra.size());
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(members.size() + extra.size());
  for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
  for (const auto& [key, v] : extra) {
    if (v.is_null()) continue;
    auto it = index.find(key);
    if (it != index.end()) {
      auto& b = members[it->second].second;
      // Only two objects merge key by key. Arrays are replaced whole, so a layer's
      // codex.config_overrides drops the default list instead of extending it.
      if (b.is_object() && v.is_object())
        lay_over(b, v);
      else
        b = v;
      continue;
    }
    if (v.is_object()) {
      // Laying the new object over an empty one, rather than copying it, drops nulls at depth too:
      // {"x":null,"y":1} arrives as {"y":1}.
      Document fresh = Document::object();
      lay_over(fresh, v);
      members.emplace_back(key, std::move(fresh));
    } else {
      members.emplace_back(key, v);
    }
    index.emplace(members.back().first, members.size() - 1);
  }
}

}  // namespace

// The last layer wins. With cache.warn_bytes 1 in `first` and 2 in `second` the result is 2, and
// an untouched tmp.max_bytes stays at 10737418240. A layer that is not an object is ignored.
Document merge_settings_layers(const Document& first, const Document* second) {
  Document out = Document::object();
  fill_settings_defaults(out);
  if (first.is_object()) lay_over(out, first);
  if (second && second->is_object()) lay_over(out, *second);
  return out;
}

const Document* find_path(const Document& doc, std::initializer_list<std::string_view> path) {
  const Document* cur = &doc;
  for (auto seg : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(seg));
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  // Points into `doc`, so it is good only while that document lives unchanged. A stored null gives
  // a pointer to null, not nullptr, and callers must check the type.
  return cur;
}

}  // namespace dorv::settings
