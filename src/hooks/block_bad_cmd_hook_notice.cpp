/*
 * Gathers the notices queued on the current thread, folds repeats into a count, drops those
 * already recorded for the session and joins the rest into one text that can be merged into a hook
 * answer. Queueing and collecting have to happen on the same thread, since the queue is
 * thread-local. The record of shown notices is a JSON array of keys, one file per session; without
 * a session id or a state directory nothing is recorded or left out.
 */
#include "hooks/block_bad_cmd_hook_notice.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/read_file.hpp"
#include "core/state_paths.hpp"
#include "vantor_api/sha256.hpp"

namespace dorv::block_bad_cmd_hook_notice {

namespace fs = std::filesystem;
using block_bad_cmd::Json;

namespace {

thread_local std::vector<std::string> queue;
constexpr std::size_t kMaxKeys = 64;

}  // namespace

void queue_hook_notices(const std::vector<std::string>& notices) {
  queue.insert(queue.end(), notices.begin(), notices.end());
}

std::string notice_key(std::string_view text) {
  std::string bytes = "dorv-hook-notice-v1";
  bytes.push_back('\0');
  bytes.append(text);
  return vantor_api::hash::sha256::hash_hex(bytes).substr(0, 16);
}

std::optional<std::string> collect_hook_notices(const std::optional<std::string>& session_id) {
  std::vector<std::string> taken;
  // The swap empties the queue at once, so the notices are gone from it even when all of them turn
  // out to have been shown.
  taken.swap(queue);
  std::vector<std::pair<std::string, std::size_t>> counted;
  for (auto& t : taken) {
    auto it = std::find_if(counted.begin(), counted.end(), [&](auto& c) { return c.first == t; });
    if (it == counted.end())
      counted.emplace_back(std::move(t), 1);
    else
      ++it->second;
  }
  std::vector<std::string> rendered;
  // The count becomes part of the text that is keyed below, so "x" and "x (x2)" are separate
  // notices, and each can be shown in the same session.
  for (auto& [text, n] : counted)
    rendered.push_back(n > 1 ? text + " (x" + std::to_string(n) + ")" : text);
  if (rendered.empty()) return std::nullopt;

  auto state = state_paths::state_dir();
  if (session_id && !session_id->empty() && state) {
    std::string sess = "session";
    sess.push_back('\0');
    sess += *session_id;
    const fs::path file = *state / "hook-notices" / (notice_key(sess) + ".json");
    std::vector<std::string> keys;
    std::error_code ec;
    const bool is_new = !fs::exists(file, ec);
    if (auto text = common::read_file(file, common::kMiB)) {
      Json v = Json::parse(*text, nullptr, false);
      // A file that holds anything but an array of strings counts as an empty record and is
      // replaced by the next write.
      if (v.is_array() && std::all_of(v.begin(), v.end(), [](auto& e) { return e.is_string(); }))
        for (auto& e : v) keys.push_back(e.template get<std::string>());
    }
    std::vector<std::string> shown;
    for (auto& r : rendered) {
      const std::string k = notice_key(r);
      if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
      keys.push_back(k);
      shown.push_back(r);
    }
    if (!shown.empty()) {
      // New keys are appended, so cutting from the front forgets the oldest, and a notice
      // forgotten this way can appear again.
      if (keys.size() > kMaxKeys) keys.erase(keys.begin(), keys.end() - kMaxKeys);
      if (is_new) fs::create_directories(file.parent_path(), ec);
      (void)state_paths::write_file_atomic(file, Json(keys).dump());
    }
    rendered = std::move(shown);
  }
  if (rendered.empty()) return std::nullopt;
  std::string block =
      "[dorv] A project hook failed without blocking this call; fix it or its declaration in "
      ".dorv/hooks.json:\n- ";
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    if (i) block += "\n- ";
    block += rendered[i];
  }
  return block;
}

// `event` is used only when hookSpecificOutput has to be created; an existing one keeps its own
// event name. An answer that is not an object is replaced by a new one.
HookAnswer add_additional_context(HookAnswer answer, std::string_view event,
                                  std::string_view text) {
  if (!answer.is_object()) answer = Json::object();
  if (!answer.contains("hookSpecificOutput")) {
    Json inner = Json::object();
    inner["hookEventName"] = std::string(event);
    answer["hookSpecificOutput"] = std::move(inner);
  }
  Json& inner = answer["hookSpecificOutput"];
  if (!inner.is_object()) return answer;
  auto it = inner.find("additionalContext");
  if (it != inner.end() && it->is_string())
    *it = it->get<std::string>() + "\n\n" + std::string(text);
  else
    inner["additionalContext"] = std::string(text);
  return answer;
}

}  // namespace dorv::block_bad_cmd_hook_notice
