/*
 * Reads hook declarations from JSON and turns them into one map from event name to entries.
 * parse_repo_hook_entry checks a single entry, and both the repository's own file and the agents'
 * files pass through it. The two loaders treat trouble the same way: a bad entry or file gets a
 * line on standard error and is left out, and a result without an entry becomes nullopt. A caller
 * then uses matches_tool to ask whether an entry applies to a tool.
 */
#include "hooks/hook_health/codex_trust.hpp"

#include <re2/re2.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/read_file.hpp"
#include "common/utf8.hpp"

namespace dorv::hook_health::codex_trust {

using Json = nlohmann::ordered_json;

namespace {

void warn(const std::string& line) {
  std::fprintf(stderr, "dorv: %s\n", line.c_str());
}

std::string trimmed(std::string_view s) {
  return std::string(common::utf8::trim_white_space(s));
}

std::string parse_message(const Json::parse_error& e) {
  std::string m = e.what();
  // nlohmann's own prefix ("[json.exception.parse_error.101] ") says nothing to a user.
  if (auto p = m.find("] "); m.starts_with("[json.exception.") && p != std::string::npos)
    m.erase(0, p + 2);
  return m;
}

// Turns the parser's exception into an error result, so the loaders can report it and go on to the
// next file.
common::Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    return common::fail(parse_message(e));
  }
}

}  // namespace

bool RepoHookEntry::matches_tool(const std::optional<std::string>& tool_name) const {
  if (!matcher) return true;
  const std::string m = trimmed(*matcher);
  if (m.empty() || m == "*") return true;
  if (!tool_name) return false;
  RE2::Options opts;
  opts.set_log_errors(false);
  // The group keeps an alternation whole between the anchors. `Edit|Write` accepts `Write` but not
  // `WriteFile`; without the group, `^` would bind only to `Edit` and `$` only to `Write`.
  RE2 re("^(?:" + *matcher + ")$", opts);
  if (!re.ok()) return *matcher == *tool_name;
  return RE2::FullMatch(*tool_name, re);
}

// A bad command or timeout rejects the entry, whereas a matcher that is blank or not a string is
// dropped and the entry then applies to every tool.
common::Result<RepoHookEntry> parse_repo_hook_entry(const Json& e) {
  if (!e.is_object()) return common::fail(std::string("entry must be an object"));
  RepoHookEntry h;
  auto c = e.find("command");
  if (c == e.end() || !c->is_string() || trimmed(c->get_ref<const std::string&>()).empty())
    return common::fail(std::string("entry needs a non-empty string `command`"));
  h.command = trimmed(c->get_ref<const std::string&>());
  if (auto m = e.find("matcher"); m != e.end() && m->is_string()) {
    auto t = trimmed(m->get_ref<const std::string&>());
    if (!t.empty()) h.matcher = std::move(t);
  }
  if (auto t = e.find("timeout"); t != e.end() && !t->is_null()) {
    // The JSON parser stores non-negative integers as unsigned, so 30 passes while 0, -5, 1.5 and
    // "30" are refused. A missing or null timeout keeps the default of 60.
    if (!t->is_number_unsigned() || t->get<std::uint64_t>() == 0)
      return common::fail(std::string("`timeout` must be a positive whole number of seconds"));
    h.timeout_secs = t->get<std::uint64_t>();
  }
  return h;
}

common::Result<RepoHookEvents> parse_repo_hooks_json(std::string_view text) {
  RepoHookEvents out;
  // A blank file counts as success with no events, not as a syntax error.
  if (common::utf8::trim_white_space(text).empty()) return out;
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return common::fail(std::string("hooks.json must contain a JSON object"));
  auto hooks = doc->find("hooks");
  if (hooks == doc->end() || !hooks->is_object()) return out;
  for (auto it = hooks->begin(); it != hooks->end(); ++it) {
    if (!it->is_array()) {
      warn("hooks.json event " + it.key() + " must be an array; ignoring it");
      continue;
    }
    // The event's key is created even if each of its entries is then rejected. That is why
    // load_repo_hooks_json looks for a non-empty list and not just a non-empty map.
    auto& list = out[it.key()];
    std::size_t i = 0;
    for (const auto& e : *it) {
      if (auto h = parse_repo_hook_entry(e))
        list.push_back(std::move(*h));
      else
        warn("hooks.json " + it.key() + "[" + std::to_string(i) +
             "] ignored: " + h.error().message());
      // Rejected entries are counted too, so the index in a warning is the entry's position in the
      // file.
      ++i;
    }
  }
  return out;
}

std::optional<RepoHooks> load_repo_hooks_json(const fs::path& root) {
  const fs::path file = root / ".dorv" / "hooks.json";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto text = common::read_file(file, 4 * common::kMiB);
  if (!text) {
    warn("failed to read " + file.string() + ": " +
         std::error_code(text.error().code, std::generic_category()).message() + "; ignoring");
    return std::nullopt;
  }
  auto events = parse_repo_hooks_json(*text);
  if (!events) {
    warn("failed to parse " + file.string() + ": " + events.error().message() + "; ignoring");
    return std::nullopt;
  }
  bool any = false;
  for (const auto& [_, list] : *events) any = any || !list.empty();
  if (!any) return std::nullopt;
  return RepoHooks{file, std::move(*events)};
}

void parse_frontend_hook_event(const std::string& event, const Json& value,
                               RepoHookEvents& events) {
  if (!value.is_array() && !value.is_object()) {
    warn("frontend hook event " + event + " must be an array or a group object; ignoring it");
    return;
  }
  // A lone group object is wrapped in an array so that both accepted shapes go through the same
  // loop.
  const Json groups = value.is_array() ? value : Json::array({value});
  std::vector<RepoHookEntry> good;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Json& g = groups[i];
    const std::string where = "frontend hook " + event + "[" + std::to_string(i) + "] ignored: ";
    if (!g.is_object()) {
      warn(where + "entry must be an object");
      continue;
    }
    std::optional<std::string> group_matcher;
    if (auto m = g.find("matcher"); m != g.end() && m->is_string()) {
      auto t = trimmed(m->get_ref<const std::string&>());
      if (!t.empty()) group_matcher = std::move(t);
    }
    auto hooks = g.find("hooks");
    // A group without `hooks` is read as an entry itself, with `command` and `matcher` at its own
    // level.
    if (hooks == g.end()) {
      if (auto h = parse_repo_hook_entry(g))
        good.push_back(std::move(*h));
      else
        warn(where + h.error().message());
      continue;
    }
    if (!hooks->is_array()) {
      warn(where + "`hooks` must be an array");
      continue;
    }
    for (std::size_t j = 0; j < hooks->size(); ++j) {
      const Json& handler = (*hooks)[j];
      if (handler.is_object()) {
        auto type = handler.find("type");
        // Handlers of another type are skipped without a warning, since they are not malformed. A
        // handler without a `type` is treated as a command.
        if (type != handler.end() && type->is_string() && *type != "command") continue;
      }
      auto h = parse_repo_hook_entry(handler);
      if (!h) {
        warn("frontend hook handler[" + std::to_string(j) + "] ignored: " + h.error().message());
        continue;
      }
      // A handler's own matcher takes precedence; the group's only fills the gap.
      if (!h->matcher) h->matcher = group_matcher;
      good.push_back(std::move(*h));
    }
  }
  auto& list = events[event];
  list.insert(list.end(), good.begin(), good.end());
}

// The order of the files matters, because the first copy of a duplicate is the one that is kept.
// Absent or blank files are passed over silently.
std::optional<RepoHooks> load_frontend_hooks(const fs::path& root) {
  const fs::path files[] = {root / ".claude" / "settings.json",
                            root / ".claude" / "settings.local.json",
                            root / ".codex" / "hooks.json", root / ".agents" / "hooks.json"};
  RepoHookEvents merged;
  for (std::size_t f = 0; f < 4; ++f) {
    auto text = common::read_file(files[f], 4 * common::kMiB);
    if (!text || common::utf8::trim_white_space(*text).empty()) continue;
    auto doc = parse_json(*text);
    if (doc && !doc->is_object())
      doc = common::fail("frontend settings must contain a JSON object");
    if (!doc) {
      warn("failed to parse " + files[f].string() + ": " + doc.error().message() + "; ignoring");
      continue;
    }
    const bool codex = f == 2, agents = f == 3;
    RepoHookEvents own;
    if (auto h = doc->find("hooks"); h != doc->end() && h->is_object())
      for (auto it = h->begin(); it != h->end(); ++it)
        if (!(codex && it.key() == "state")) parse_frontend_hook_event(it.key(), *it, own);
    // Keys beside `hooks` have a meaning in two of the files. In Codex's file each is an event; in
    // the .agents file each is a named object that holds events and may carry an `enabled` flag.
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      if (it.key() == "hooks") continue;
      if (codex) parse_frontend_hook_event(it.key(), *it, own);
      if (agents && it->is_object()) {
        auto enabled = it->find("enabled");
        // Only a boolean false switches the object off. A missing `enabled`, or one of another
        // type, leaves it on.
        if (enabled != it->end() && enabled->is_boolean() && *enabled != true) continue;
        for (auto e = it->begin(); e != it->end(); ++e)
          if (e.key() != "enabled") parse_frontend_hook_event(e.key(), *e, own);
      }
    }
    for (auto& [event, list] : own) {
      auto& into = merged[event];
      for (auto& h : list) {
        const bool dup = std::any_of(into.begin(), into.end(), [&](const RepoHookEntry& x) {
          // The timeout is not compared. If .claude/settings.json gives a command 10 seconds and
          // .codex/hooks.json repeats it with 60 under the same matcher, the entry with 10 stays.
          return x.command == h.command && x.matcher == h.matcher;
        });
        if (!dup) into.push_back(std::move(h));
      }
    }
  }
  bool any = false;
  for (const auto& [_, list] : merged) any = any || !list.empty();
  if (!any) return std::nullopt;
  return RepoHooks{root, std::move(merged)};
}

}  // namespace dorv::hook_health::codex_trust
