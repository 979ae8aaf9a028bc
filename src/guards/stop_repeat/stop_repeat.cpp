/*
 * Counts how often a session's Stop hook sends the agent on, and answers with a notice or an end
 * to the turn. Each session has one small JSON file holding the last answer's hash, its streak,
 * the running total and whether the budget has already ended a turn. A Stop event reads that file,
 * works out the next state and writes it back before an answer is returned. A Stop without a
 * continued answer clears the state, as does SessionEnd.
 */
#include "guards/stop_repeat/stop_repeat.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "strict_json/writer.hpp"

namespace dorv::stop_repeat {

namespace fs = std::filesystem;

namespace {

// The ID becomes a file name, so only ASCII letters, digits, `-` and `_` are accepted. An ID such
// as `../x` gives none, and the event is then ignored.
std::optional<std::string> session_of(const nlohmann::ordered_json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("session_id");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string id = it->get<std::string>();
  if (id.empty()) return std::nullopt;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return id;
}

// 64-bit FNV-1a, wrapping on overflow. It lets the state recognise a repeated answer without
// storing its text.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// A missing or malformed file reads as the zero state, so damaged state restarts the counts and
// does not fail the hook.
StopRepeatState read_state(const fs::path& path) {
  StopRepeatState st;
  auto text = common::read_file(path, 1 << 20);
  if (!text) return st;
  auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return st;
  // A missing, negative, non-integer or too large number becomes 0, not a truncated value: a count
  // of 4294967296 reads as 0.
  auto u = [&](const char* k, std::uint64_t max) -> std::uint64_t {
    auto it = doc.find(k);
    if (it == doc.end() || !it->is_number_unsigned()) return 0;
    auto v = it->get<std::uint64_t>();
    return v > max ? 0 : v;
  };
  st.hash = u("hash", UINT64_MAX);
  st.count = static_cast<std::uint32_t>(u("count", UINT32_MAX));
  st.total = static_cast<std::uint32_t>(u("total", UINT32_MAX));
  auto h = doc.find("halted");
  st.halted = h != doc.end() && h->is_boolean() && h->get<bool>();
  return st;
}

}  // namespace

// Unset or unparsable text gives 12. A budget of 0 turns the limit off in stop_decision_of.
std::uint32_t stop_loop_budget(const std::optional<std::string>& text) {
  if (!text) return 12;
  return block_bad_cmd_state_files::parse_u32_text(*text).value_or(12);
}

std::optional<std::string> payload_session_id(std::string_view payload_text) {
  auto doc = nlohmann::ordered_json::parse(payload_text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return session_of(doc);
}

// Joins the ID as it is, so callers must pass one that session_of has accepted.
fs::path stop_state_path(const fs::path& state_dir, std::string_view session_id) {
  return state_dir / "stop-repeat" / (std::string(session_id) + ".json");
}

void write_stop_state(const fs::path& path, const StopRepeatState& st) {
  std::error_code ec;
  // The zero state is stored as no file at all, which read_state reads back as the same state.
  if (st.hash == 0 && st.count == 0 && st.total == 0 && !st.halted) {
    fs::remove(path, ec);
    return;
  }
  fs::create_directories(path.parent_path(), ec);
  strict_json::Writer w;
  w.begin_object();
  w.field("hash", st.hash);
  w.field("count", st.count);
  w.field("total", st.total);
  w.field("halted", st.halted);
  w.end_object();
  (void)block_bad_cmd_state_files::write_state_atomically(path, w.str(), false);
}

namespace {

// The decision over the payload as already parsed, so the hook reads it once.
std::optional<std::string> stop_decision_of(const fs::path& state_dir,
                                            const nlohmann::ordered_json& doc,
                                            std::uint32_t budget) {
  auto id = session_of(doc);
  if (!id) return std::nullopt;
  std::optional<std::string> answer;
  auto active = doc.find("stop_hook_active");
  auto last = doc.find("last_assistant_message");
  // The answer counts only when this Stop follows an earlier Stop-hook continuation; otherwise it
  // stays empty and the state is reset below.
  if (active != doc.end() && active->is_boolean() && active->get<bool>() && last != doc.end() &&
      last->is_string())
    answer = last->get<std::string>();
  const fs::path path = stop_state_path(state_dir, *id);
  StopRepeatState prev = read_state(path);
  // Stays at the maximum instead of wrapping to 0, which would restart the budget.
  std::uint32_t total = prev.total == UINT32_MAX ? UINT32_MAX : prev.total + 1;
  std::string trimmed = answer ? std::string(common::utf8::trim_white_space(*answer)) : "";
  if (trimmed.empty()) {
    write_stop_state(path, StopRepeatState{});
    return std::nullopt;
  }
  StopRepeatState next;
  next.hash = fnv1a(trimmed);
  // Equal hashes extend the streak and a different answer starts again at 1. The test on the old
  // count keeps the zero state from passing as a real earlier answer.
  next.count = (next.hash == prev.hash && prev.count != 0)
                   ? (prev.count == UINT32_MAX ? UINT32_MAX : prev.count + 1)
                   : 1;
  next.total = total;
  next.halted = prev.halted;
  // With a budget of 12, rounds 1 to 11 are only counted and round 12 ends the turn. The halted
  // mark stops rounds 13 and later from ending it again until the state is reset.
  if (budget != 0 && !prev.halted && total >= budget) {
    next.halted = true;
    write_stop_state(path, next);
    nlohmann::ordered_json out;
    out["continue"] = false;
    out["stopReason"] = fmt::format(
        "dorv: {} Stop-hook continuations in one session and the condition still is not "
        "satisfied. Ending this turn so the judge loop stops re-sending the whole session. "
        "Continue with `dorv --claude resume`, `/goal clear`, a goal this sandbox can satisfy, or "
        "DORV_STOP_LOOP_BUDGET=<n> ({} here) to allow more rounds.",
        total, budget);
    return out.dump();
  }
  write_stop_state(path, next);
  // Equality gives one notice per streak: the answers A, A, A count 1, 2, 3, and only the second
  // prints. On the round that reaches the budget, the halt answer has already been returned
  // instead.
  if (next.count == 2) {
    nlohmann::ordered_json out;
    out["systemMessage"] =
        "dorv: the agent has given the same answer to consecutive Stop-hook continuations. If a "
        "/goal condition cannot be satisfied in this sandbox (a refused path or command), resolve "
        "that step yourself, relax the condition, or run /goal clear.";
    return out.dump();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> stop_decision(const fs::path& state_dir, std::string_view payload_text,
                                         std::uint32_t budget) {
  auto doc = nlohmann::ordered_json::parse(payload_text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return stop_decision_of(state_dir, doc, budget);
}

std::optional<std::string> check_stop_repeat(std::string_view event_name,
                                             const nlohmann::ordered_json& doc) {
  if (event_name != "Stop" && event_name != "SessionEnd") return std::nullopt;
  auto state = state_paths::state_dir();
  if (!state) return std::nullopt;
  if (event_name == "SessionEnd") {
    // Removal errors are ignored, so a session that never wrote state ends quietly.
    if (auto id = session_of(doc)) {
      std::error_code ec;
      fs::remove(stop_state_path(*state, *id), ec);
    }
    return std::nullopt;
  }
  return stop_decision_of(*state, doc, stop_loop_budget(common::env::get("DORV_STOP_LOOP_BUDGET")));
}

}  // namespace dorv::stop_repeat
