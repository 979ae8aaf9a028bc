/*
 * Keeps a local daemon's agent board in step with hook events: it registers agents, reports them
 * as active, releases them at the end and fetches the messages sent to them. The payload and the
 * environment first give a board id, which then keys the posts, the throttle stamps and the
 * message queries, so the start, activity and stop of one agent have to arrive at the same id.
 * Requests carry short time limits, and a failed one comes back as an empty result, so without a
 * daemon an event simply passes with no board data.
 */
#include "hooks/board_hooks/board_hooks.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/percent.hpp"
#include "common/read_file.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "core/board/client.hpp"
#include "core/state_paths.hpp"
#include "guards/grind_directives/directives.hpp"

namespace dorv::board_hooks {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string trimmed(std::string_view s) {
  return std::string(common::utf8::trim_white_space(s));
}

// The first name present decides: a value under `a` that is not a string gives nothing, even when
// `b` holds one. Callers pass the two spellings of a key, or the same name twice when there is
// only one.
std::optional<std::string> string_member(const Json& j, std::string_view a, std::string_view b) {
  if (!j.is_object()) return std::nullopt;
  for (auto name : {a, b}) {
    auto it = j.find(std::string(name));
    if (it != j.end())
      return it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
  }
  return std::nullopt;
}

// The state directory that holds a running daemon's discovery file, else none.
std::optional<fs::path> gated_state_dir() {
  auto state = board::resolve_daemon_state_dir(std::nullopt);
  if (!state) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*state / "daemon.json", ec)) return std::nullopt;
  return state;
}

std::string current_dir_text() {
  std::error_code ec;
  auto here = fs::current_path(ec);
  return ec ? std::string() : common::utf8::lossy(here.string());
}

// Falls back to the process's own folder when the payload has no usable one; nothing at all lets
// the caller leave `cwd` out of the update.
std::optional<std::string> activity_cwd(const Json& payload) {
  if (auto c = string_member(payload, "cwd", "cwd"); c && !trimmed(*c).empty()) return trimmed(*c);
  auto here = current_dir_text();
  if (here.empty()) return std::nullopt;
  return here;
}

// Blank or unreadable text becomes an empty object instead of an error, so the identity can still
// come from the environment.
Json parse_payload(std::string_view text) {
  const auto t = common::utf8::trim_white_space(text);
  if (t.empty()) return Json::object();
  auto j = Json::parse(t, nullptr, false);
  return j.is_discarded() ? Json::object() : j;
}

std::optional<std::string> env_id() {
  if (auto b = env_var_trimmed("DORV_BOARD_ID")) return b;
  return env_var_trimmed("DORV_SESSION_ID");
}

// Text another agent wrote, shown as one JSON string: a line end or a bracket in it can never pass
// for a line or a message of ours.
std::string as_quoted_text(std::string_view text) {
  // The replace handler matters: without it dump() throws on text that is not valid UTF-8.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// "a", "b" or "c" of the conflict cards not the parent's, with what each works on.
std::vector<std::string> conflict_labels(const Json& conflicts,
                                         const std::optional<std::string>& parent, bool backticks) {
  std::vector<std::string> out;
  if (!conflicts.is_array()) return out;
  for (const auto& c : conflicts) {
    if (!c.is_object()) continue;
    auto id = c.find("id");
    if (id == c.end() || !id->is_string()) continue;
    const auto ids = id->get<std::string>();
    // An empty parent means no parent, so it filters nothing out.
    if (parent && !parent->empty() && ids == *parent) continue;
    std::string label = backticks ? "`" + ids + "`" : ids;
    if (auto w = c.find("working_on"); w != c.end() && w->is_string()) {
      const auto t = trimmed(w->get<std::string>());
      if (!t.empty()) label += " (" + as_quoted_text(t) + ")";
    }
    out.push_back(std::move(label));
  }
  return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// Unset, blank and invalid UTF-8 all read as absent, which lets env_id go on to its second
// variable.
std::optional<std::string> env_var_trimmed(std::string_view name) {
  auto v = common::env::get(name);
  if (!v || !common::utf8::valid(*v)) return std::nullopt;
  auto t = trimmed(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// Lower-case ASCII letters, digits and "_" remain and any other character becomes "-", trimmed at
// both ends: "Code Review!" gives "code-review". The result can be empty, so callers need their
// own fallback.
std::string slugify_board_part(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto len = common::utf8::sequence_length(text, i);
    const char c = text[i];
    if (len == 1 && (common::ascii::is_alnum(c) || c == '_'))
      out += common::ascii::to_lower(c);
    else
      out += '-';
    // A multi-byte character is stepped over whole and gives one "-". A length of 0 still has to
    // move on by one byte, or the loop would not end.
    i += len == 0 ? 1 : len;
  }
  const auto b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  return out.substr(b, out.find_last_not_of('-') - b + 1);
}

// The cut comes after slugging, when the text is plain ASCII, so it cannot split a character:
// "A1B2C3D4E5" gives "a1b2c3d4".
std::string short_agent_slug(std::string_view agent_id) {
  return slugify_board_part(agent_id).substr(0, 8);
}

// Parent "main", type "Explore" and agent id "a1b2c3d4e5" give "main/explore-a1b2c3d4". Without a
// parent the prefix and slash are dropped, without a usable type "agent" stands in, and without a
// usable agent id the type stands alone.
std::string subagent_board_id(const std::optional<std::string>& parent, std::string_view agent_type,
                              std::string_view agent_id) {
  std::string type = slugify_board_part(agent_type);
  if (type.empty()) type = "agent";
  const auto short_part = short_agent_slug(agent_id);
  std::string leaf = short_part.empty() ? type : type + "-" + short_part;
  if (parent && !parent->empty()) return *parent + "/" + leaf;
  return leaf;
}

// A payload with an agent id describes a subagent, and the environment's id is then its parent.
// Otherwise the environment's id is the agent itself, with the payload's session id as the
// fallback; when neither exists there is no identity and callers do nothing.
std::optional<BoardIdentity> resolve_board_identity(const Json& payload) {
  const auto env = env_id();
  BoardIdentity out;
  if (auto agent = string_member(payload, "agent_id", "agentId");
      agent && !trimmed(*agent).empty()) {
    auto type = string_member(payload, "agent_type", "agentType");
    std::string t = type ? trimmed(*type) : std::string();
    out.id = subagent_board_id(env, t, trimmed(*agent));
    out.parent = env;
    if (t.empty()) {
      const auto s = short_agent_slug(trimmed(*agent));
      if (!s.empty()) out.release_match_suffix = "-" + s;
    }
    return out;
  }
  if (env) {
    out.id = *env;
  } else if (auto s = string_member(payload, "session_id", "sessionId");
             s && !trimmed(*s).empty()) {
    out.id = trimmed(*s);
  } else {
    return std::nullopt;
  }
  // A parent equal to the agent's own id is dropped, so that no agent is reported as its own
  // parent.
  if (auto p = env_var_trimmed("DORV_BOARD_PARENT"); p && *p != out.id) out.parent = p;
  return out;
}

// An empty result means that the post did not get through or was not answered with 200. A 200 with
// an unreadable body gives JSON null instead, so that callers who only ask whether the post
// succeeded still see success.
std::optional<Json> post_board_agent(const std::optional<fs::path>& state_in, const Json& update) {
  const auto state = board::resolve_daemon_state_dir(state_in);
  if (!state) return std::nullopt;
  const auto endpoint = board::read_api_endpoint(*state);
  if (!endpoint) return std::nullopt;
  auto reply = board::api_request(*endpoint, "/v1/board/agents", update.dump(), 200ms, 500ms);
  if (!reply || reply->status != 200) return std::nullopt;
  auto j = Json::parse(reply->body, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

// Unlike post_board_agent, an unreadable body gives nothing here, because the reply's content is
// the whole point of the query.
std::optional<Json> query_board_agents_for_cwd(const fs::path& state, const fs::path& cwd) {
  const auto endpoint = board::read_api_endpoint(state);
  if (!endpoint) return std::nullopt;
  // Form encoding: a space is "+".
  std::string dir;
  // Encoding one byte at a time is valid even inside a multi-byte character, since percent
  // encoding is defined on bytes.
  for (const char c : common::utf8::lossy(cwd.string())) {
    if (c == ' ')
      dir += '+';
    else
      dir += common::percent::encode_component(std::string_view(&c, 1));
  }
  auto reply = board::api_request(*endpoint, "/v1/board/agents?cwd=" + dir + "&active_only=true",
                                  std::nullopt, 150ms, 300ms);
  if (!reply || reply->status != 200) return std::nullopt;
  auto j = Json::parse(reply->body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<std::string> board_conflicts_note(const Json& reply,
                                                const std::optional<std::string>& parent) {
  if (!reply.is_object() || !reply.contains("conflicts")) return std::nullopt;
  const auto labels = conflict_labels(reply["conflicts"], parent, false);
  if (labels.empty()) return std::nullopt;
  return "active agent(s) on board in this worktree: " + join(labels, ", ");
}

// Subagent ids contain "/", so the id is hashed to get one flat file name.
fs::path throttle_stamp_path(const fs::path& state, std::string_view id) {
  return state / "board-hook-throttle" / (common::sha256::hex(id).substr(0, 16) + ".ts");
}

// A missing or unreadable stamp counts as due, so a damaged file costs one extra post and does not
// silence the agent. With a stamp of 1000000, a call at 1059999 is not due and one at 1060000 is.
bool activity_post_due(const fs::path& state, std::string_view id, std::uint64_t now) {
  auto text = common::read_file(throttle_stamp_path(state, id), 4096);
  if (!text) return true;
  std::string_view t = common::utf8::trim_white_space(*text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return true;
  std::uint64_t stamp = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return true;
    // Tests before multiplying whether the next digit would pass the 64-bit limit; such a number
    // counts as no stamp.
    if (stamp > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return true;
    stamp = stamp * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // A stamp later than `now`, as after the clock was set back, must be caught first, because the
  // unsigned subtraction would wrap around.
  return now < stamp || now - stamp >= 60'000;
}

// A failed write is ignored; the next tool event then finds no fresh stamp and posts again.
void write_throttle_stamp(const fs::path& state, std::string_view id, std::uint64_t now) {
  (void)state_paths::write_file_atomic(throttle_stamp_path(state, id), std::to_string(now),
                                       common::atomic_file::Sync::scratch);
}

void clear_throttle_stamp(std::string_view id) {
  auto state = board::resolve_daemon_state_dir(std::nullopt);
  if (!state) return;
  std::error_code ec;
  fs::remove(throttle_stamp_path(*state, id), ec);
}

// Stop events release the agent, prompts post activity each time, and tool events post at most
// about once a minute for an id. Other events return before the disk or the daemon is touched.
void handle_board_hook_event(std::string_view event, std::string_view payload_text) {
  const bool stop = event == "Stop" || event == "SessionEnd";
  const bool prompt = event == "UserPromptSubmit";
  const bool tool = event == "PostToolUse" || event == "PostToolUseFailure";
  if (!stop && !prompt && !tool) return;
  const auto state = gated_state_dir();
  if (!state) return;
  const Json payload = parse_payload(payload_text);
  const auto who = resolve_board_identity(payload);
  if (!who) return;
  if (stop) {
    // With the stamp gone, a session that goes on after Stop reports itself active with its next
    // tool event, not up to a minute later.
    clear_throttle_stamp(who->id);
    Json u;
    u["id"] = who->id;
    u["release"] = true;
    if (who->parent) u["parent"] = *who->parent;
    if (who->release_match_suffix) u["release_match_suffix"] = *who->release_match_suffix;
    (void)post_board_agent(*state, u);
    return;
  }
  if (who->release_match_suffix) return;
  const auto now = common::unix_ms_now();
  if (tool && !activity_post_due(*state, who->id, now)) return;
  Json u;
  u["id"] = who->id;
  u["active"] = true;
  if (auto cwd = activity_cwd(payload); cwd && !cwd->empty()) u["cwd"] = *cwd;
  if (who->parent) u["parent"] = *who->parent;
  // The stamp is written only after a successful post, so a failed one is tried again on the next
  // event.
  if (post_board_agent(*state, u)) write_throttle_stamp(*state, who->id, now);
}

// Writes no throttle stamp, so registering does not delay the first activity post. Conflicts named
// in the reply go to the log, without the agent's own parent.
void register_on_board(const Json& payload, const fs::path& cwd) {
  const auto state = gated_state_dir();
  if (!state) return;
  const auto who = resolve_board_identity(payload);
  if (!who || who->release_match_suffix) return;
  Json u;
  u["id"] = who->id;
  u["cwd"] = common::utf8::lossy(cwd.string());
  if (who->parent) u["parent"] = *who->parent;
  if (auto reply = post_board_agent(*state, u))
    if (auto note = board_conflicts_note(*reply, who->parent)) common::log::note("{}", *note);
}

// Normalises the list: " a, ,b " becomes "a,b". A list with no names in it gives nothing, and the
// query is then sent without a sender filter.
std::optional<std::string> read_hook_sender_filter() {
  auto v = common::env::get("DORV_BOARD_HOOK_SENDERS");
  if (!v || !common::utf8::valid(*v)) return std::nullopt;
  std::vector<std::string> names;
  std::string_view rest = *v;
  while (true) {
    const auto comma = rest.find(',');
    auto name = trimmed(rest.substr(0, comma));
    if (!name.empty()) names.push_back(std::move(name));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (names.empty()) return std::nullopt;
  return join(names, ",");
}

// One value of the wrong type rejects the whole page, so a half-understood reply is not shown.
// Missing keys are milder: without `messages` the page is empty, and a message without `from` or
// `body` keeps the field's default. `cursor` is required and cannot be negative.
std::optional<DeliveredPage> read_delivered_page(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  DeliveredPage page;
  if (auto c = reply.find("claimed"); c != reply.end()) {
    if (!c->is_boolean()) return std::nullopt;
    page.claimed = c->get<bool>();
  }
  auto m = reply.find("messages");
  if (m == reply.end()) return page;
  if (!m->is_array()) return std::nullopt;
  for (const auto& e : *m) {
    if (!e.is_object()) return std::nullopt;
    DeliveredMessage d;
    auto cursor = e.find("cursor");
    if (cursor == e.end() || !cursor->is_number_unsigned()) return std::nullopt;
    d.cursor = cursor->get<std::uint64_t>();
    for (auto [key, out] : {std::pair{"from", &d.from}, std::pair{"body", &d.body}}) {
      auto it = e.find(key);
      if (it == e.end()) continue;
      if (!it->is_string()) return std::nullopt;
      *out = it->get<std::string>();
    }
    page.messages.push_back(std::move(d));
  }
  return page;
}

std::string delivered_messages_text(std::string_view board_id, const DeliveredPage& page) {
  const auto n = page.messages.size();
  std::string out = fmt::format(
      "[dorv board] {} new direct message{} for `{}` (delivered automatically at tool "
      "completion; reply with `mcp__dorv__board_post` if needed):",
      n, n == 1 ? "" : "s", board_id);
  // One line per message, as in `- [#12 from "main"] "done"`. Sender and body are quoted, so a
  // line end inside either shows as \n and cannot start a new entry.
  for (const auto& m : page.messages)
    out += fmt::format("\n- [#{} from {}] {}", m.cursor, as_quoted_text(m.from), as_quoted_text(m.body));
  return out;
}

std::optional<std::string> fetch_delivered_messages(const fs::path& state,
                                                    std::string_view board_id,
                                                    const std::optional<std::string>& senders) {
  std::error_code ec;
  // Checked here as well, because deliver_board_messages resolves the state directory without
  // looking for the discovery file.
  if (!fs::is_regular_file(state / "daemon.json", ec)) return std::nullopt;
  const auto endpoint = board::read_api_endpoint(state);
  if (!endpoint) return std::nullopt;
  std::string target = "/v1/board/messages?to=" + common::percent::encode_component(board_id) +
                       "&direct_only=true&claim=true&limit=8";
  if (senders) target += "&allow_from=" + common::percent::encode_component(*senders);
  auto reply = board::api_request(*endpoint, target, std::nullopt, 150ms, 300ms);
  if (!reply || reply->status != 200) return std::nullopt;
  auto j = Json::parse(reply->body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  auto page = read_delivered_page(j);
  // The request asks for the messages to be claimed; a page that does not confirm this is dropped
  // even when it holds messages.
  if (!page || !page->claimed || page->messages.empty()) return std::nullopt;
  return delivered_messages_text(board_id, *page);
}

std::optional<std::string> deliver_board_messages(std::string_view event,
                                                  const block_bad_cmd::HookToolCall& call) {
  if (event != "PostToolUse" && event != "PostToolUseFailure") return std::nullopt;
  auto on = common::env::get("DORV_BOARD_HOOK_DELIVER");
  if (!on || !common::utf8::valid(*on)) return std::nullopt;
  const auto sw = common::ascii::lower(trimmed(*on));
  // Delivery is off unless the variable holds one of these three words, in upper or lower case.
  if (sw != "1" && sw != "yes" && sw != "true") return std::nullopt;
  const auto tool = common::ascii::lower(trimmed(call.tool_name));
  // After a board_read the agent has just fetched its messages itself. The suffix test also
  // matches the prefixed form, such as "mcp__dorv__board_read".
  if (tool == "board_read" || tool.ends_with("__board_read")) return std::nullopt;
  const auto env = env_id();
  std::string board_id;
  if (call.agent_id && !trimmed(*call.agent_id).empty()) {
    // Without the type the subagent's registered id cannot be rebuilt, and "agent" in its place
    // would query another board id, so nothing is delivered.
    if (!call.agent_type || trimmed(*call.agent_type).empty()) return std::nullopt;
    board_id = subagent_board_id(env, trimmed(*call.agent_type), trimmed(*call.agent_id));
  } else {
    // Stricter than resolve_board_identity: the payload's session id is not used as a fallback
    // here.
    if (!env) return std::nullopt;
    board_id = *env;
  }
  if (board_id.empty()) return std::nullopt;
  const auto state = board::resolve_daemon_state_dir(std::nullopt);
  if (!state) return std::nullopt;
  return fetch_delivered_messages(*state, board_id, read_hook_sender_filter());
}

namespace {

struct SubagentPayload {
  std::string agent_id, agent_type, cwd;
};

// Only text that is not JSON gives nothing. Missing ids stay empty and still lead to a board id
// through the fallbacks in subagent_board_id.
std::optional<SubagentPayload> read_subagent_payload(std::string_view text) {
  auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  SubagentPayload p;
  p.agent_id = string_member(j, "agent_id", "agentId").value_or("");
  p.agent_type = string_member(j, "agent_type", "agentType").value_or("");
  auto cwd = string_member(j, "cwd", "cwd");
  p.cwd = cwd && !trimmed(*cwd).empty() ? *cwd : current_dir_text();
  return p;
}

std::optional<std::string> non_empty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional(s);
}

// DORV_BOARD_ID, else DORV_SESSION_ID, as set (not trimmed) when not blank.
std::string parent_board_id_from_env() {
  for (auto name : {"DORV_BOARD_ID", "DORV_SESSION_ID"}) {
    auto v = common::env::get(name);
    if (v && common::utf8::valid(*v) && !trimmed(*v).empty()) return *v;
  }
  return {};
}

}  // namespace

std::string subagent_board_context_text(std::string_view id, std::string_view parent,
                                        std::string_view cwd, std::string_view warning) {
  const std::string parent_sentence =
      parent.empty()
          ? std::string("Your parent has no board id.")
          : fmt::format("Your parent agent's board id is `{}`; report to it there.", parent);
  // The arguments are indexed because the id and the cwd appear several times. `warning` brings
  // its own leading space, so an empty one leaves no gap in the text.
  return fmt::format(
      "If your tools include `mcp__dorv__board_*` (dorv's agent bulletin board, the `dorv` MCP "
      "server), your board id is `{0}`; your cwd is `{1}`. {2} You share your parent's MCP "
      "connection, so ALWAYS pass `agent_id=\"{0}\"` to board_whoami, board_status, board_read "
      "and board_post, otherwise you speak as your parent. First call "
      "`board_status(agent_id=\"{0}\", cwd=\"{1}\", working_on=\"<one line>\")` to fill your "
      "\"what I'm working on now\" slot, update it when your step changes, clear it with "
      "`working_on=\"\"` when finished, and call `board_read(agent_id=\"{0}\")` between major "
      "steps for instructions.{3} Without those tools, ignore this; you have no board access.",
      id, cwd, parent_sentence, warning);
}

// Registers the new subagent and prints the context it starts with. The return value is 0 on each
// path, so neither an unreadable payload nor an absent daemon fails the start; the context is
// printed even when the post did not get through.
int handle_subagent_start(std::string_view payload_text) {
  const auto p = read_subagent_payload(payload_text);
  if (!p) return 0;
  const std::string parent = parent_board_id_from_env();
  const auto parent_opt = non_empty(parent);
  const std::string id = subagent_board_id(parent_opt, p->agent_type, p->agent_id);
  Json u;
  u["id"] = id;
  u["cwd"] = p->cwd;
  u["kind"] = p->agent_type.empty() ? std::string("subagent") : p->agent_type;
  u["active"] = true;
  // 900000 ms are 15 minutes.
  u["lease_ttl_ms"] = 900000;
  if (!parent.empty()) u["parent"] = parent;
  std::string text;
  // These agents are posted to the board too, but the reply is not looked at: their text says that
  // they have no board tools, so a conflict warning would be of no use to them.
  if (grind_directives::is_grind_agent_type(p->agent_type)) {
    (void)post_board_agent(std::nullopt, u);
    text =
        "You have no agent-board tools; do not look for them. If the user adds a rule while you "
        "work, your next tool call is refused once with a reason starting `[dorv grind "
        "directive]`. That is not an error: apply the rule, then repeat the call if it is still "
        "correct.";
  } else {
    std::string warning;
    // The object test is needed because value() throws on other types, and a reply with an
    // unreadable body arrives as null. A missing `conflicts` becomes null, which yields no labels
    // and leaves the warning empty.
    if (auto reply = post_board_agent(std::nullopt, u); reply && reply->is_object()) {
      const auto labels = conflict_labels(reply->value("conflicts", Json()), parent_opt, true);
      if (!labels.empty())
        warning = " WARNING: active agent(s) already occupy this worktree: " + join(labels, ", ") +
                  ". Coordinate via `board_post` or use another worktree before editing files.";
    }
    text = subagent_board_context_text(id, parent, p->cwd, warning);
  }
  Json answer;
  answer["hookSpecificOutput"]["hookEventName"] = "SubagentStart";
  answer["hookSpecificOutput"]["additionalContext"] = text;
  const std::string line = answer.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// Rebuilds the id from the same environment variables, type and agent id as handle_subagent_start,
// so the release names the entry that the start made.
int handle_subagent_stop(std::string_view payload_text) {
  const auto p = read_subagent_payload(payload_text);
  if (!p) return 0;
  const std::string parent = parent_board_id_from_env();
  const std::string id = subagent_board_id(non_empty(parent), p->agent_type, p->agent_id);
  clear_throttle_stamp(id);
  Json u;
  u["id"] = id;
  u["release"] = true;
  if (!parent.empty()) u["parent"] = parent;
  // With no type, the id rebuilt above contains "agent" and may not be the registered one, so the
  // part taken from the agent id is sent as well.
  if (trimmed(p->agent_type).empty()) {
    const auto s = short_agent_slug(p->agent_id);
    if (!s.empty()) u["release_match_suffix"] = "-" + s;
  }
  (void)post_board_agent(std::nullopt, u);
  return 0;
}

}  // namespace dorv::board_hooks
