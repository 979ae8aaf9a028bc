/*
 * Turns a hook payload into one HookToolCall, whichever spelling of the field names it uses.
 * Top-level fields are tried first, then the nested `toolCall` object for the name and the input.
 * The tool name is reduced to a key, and that key decides which input fields may hold the command
 * and whether the input may move the working directory. Missing or mistyped fields fall back to
 * defaults, so only a payload that is not an object is refused. The nesting check works on raw
 * text and is meant to run before a document is copied.
 */
#include "core/block_bad_cmd/hook_call.hpp"

#include <array>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"

namespace dorv::block_bad_cmd {

namespace {

// Order is priority: if both `CommandLine` and `command` hold strings, `CommandLine` is taken.
constexpr std::array<std::string_view, 4> kRunCommandKeys = {"CommandLine", "command", "script",
                                                             "cmd"};
constexpr std::array<std::string_view, 1> kExecCommandKeys = {"cmd"};
constexpr std::array<std::string_view, 2> kOtherKeys = {"command", "script"};

// The first alias present decides, whatever its value.
const Json* first_present(const Json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return nullptr;
  for (auto k : keys) {
    auto it = obj.find(k);
    if (it != obj.end()) return &*it;
  }
  return nullptr;
}

std::optional<std::string> nonempty_string(const Json* v) {
  if (v && v->is_string() && !v->get_ref<const std::string&>().empty())
    return v->get<std::string>();
  return std::nullopt;
}

// An argument vector element as one word of the joined command text. Plain words stay as they
// are; a word with blanks or shell syntax is single-quoted, so `["bash","-lc","rm -rf x"]` is
// analysed as the script it runs instead of as `bash -lc rm` followed by stray words.
std::string argv_word(std::string w) {
  // An empty element fails this test and becomes `''`, so it still counts as a word in the joined
  // text.
  if (!w.empty() && w.find_first_of(" \t\n\r'\"\\$`;&|<>(){}*?[]#~=%!^,") == std::string::npos)
    return w;
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, the quote is
  // put in double quotes, and the quoting is reopened: `it's` becomes `'it'"'"'s'`.
  for (char c : w) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

std::string join_array(const Json& arr) {
  std::string out;
  bool first = true;
  for (const auto& e : arr) {
    if (!first) out += ' ';
    first = false;
    // Elements that are not strings are written as JSON, so the number 5 stays `5`, while an
    // object is quoted as one word.
    out += argv_word(e.is_string() ? e.get<std::string>() : e.dump());
  }
  return out;
}

std::string command_of(const strict_json::OptionalJson& input, const std::string& key) {
  if (!input) return {};
  // Some inputs are the command itself as a bare string, with no object around it.
  if (input->is_string()) return input->get<std::string>();
  if (!input->is_object()) return {};
  // Unlike first_present, a key whose value is not a string is passed over and the next one is
  // tried.
  for (auto k : command_field_keys(key)) {
    auto it = input->find(k);
    if (it != input->end() && it->is_string()) return it->get<std::string>();
  }
  // For this tool only a string `cmd` or a bare string counts; the array forms below are not
  // considered.
  if (key == "exec_command") return {};
  if (auto it = input->find("command"); it != input->end() && it->is_array())
    return join_array(*it);
  if (auto it = input->find("argv"); it != input->end() && it->is_array()) return join_array(*it);
  return {};
}

}  // namespace

std::string tool_name_key(std::string_view name) {
  auto dot = name.rfind('.');
  return common::ascii::lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

bool is_shell_tool_name(std::string_view name) {
  const std::string k = tool_name_key(name);
  for (std::string_view s : {"bash", "pwsh", "cmd", "shell", "powershell", "run_command",
                             "exec_command", "shell_command", "commandprompt"})
    if (k == s) return true;
  return false;
}

bool is_agent_spawn_tool(std::string_view name) {
  return common::ascii::iequals(name, "agent") || common::ascii::iequals(name, "spawn_agent");
}

std::span<const std::string_view> command_field_keys(std::string_view name_key) {
  if (name_key == "run_command") return kRunCommandKeys;
  if (name_key == "exec_command") return kExecCommandKeys;
  return kOtherKeys;
}

// The pointer leads into `input`, so the caller can rewrite the command in place. Adding or
// removing members of `input` may invalidate it. Array commands are not found here, only strings.
Json* tool_input_command_field(std::string_view tool_name, Json& input) {
  if (!input.is_object()) return nullptr;
  for (auto k : command_field_keys(tool_name_key(tool_name))) {
    auto it = input.find(k);
    if (it != input.end() && it->is_string()) return &*it;
  }
  return nullptr;
}

bool json_nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so `\"` does not end the string and `\\` does not hide the
      // quote after it.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With limit 2, `[[[` gives true at the third bracket, while `[[],[]]` never goes past depth
      // 2.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test on depth keeps a stray closing bracket from wrapping the unsigned counter round
      // to a huge value.
      --depth;
    }
  }
  return false;
}

std::optional<HookToolCall> read_hook_tool_call(const Json& payload, std::string_view default_cwd) {
  return read_hook_tool_call(payload, [&] { return std::string(default_cwd); });
}

std::optional<HookToolCall> read_hook_tool_call(const Json& payload,
                                                strict_json::FunctionRef<std::string()> default_cwd) {
  if (!payload.is_object()) return std::nullopt;
  HookToolCall call;
  const Json* tool_call = nullptr;
  if (auto it = payload.find("toolCall"); it != payload.end() && it->is_object()) tool_call = &*it;

  const Json* name = first_present(payload, {"tool_name", "toolName"});
  // Used only when no top-level name key exists. One that is present but null still blocks this
  // fallback, and the name becomes "?".
  if (!name && tool_call) name = first_present(*tool_call, {"name"});
  call.tool_name = name && name->is_string() ? name->get<std::string>() : "?";

  const Json* input = first_present(payload, {"tool_input", "toolInput"});
  if (!input && tool_call) input = first_present(*tool_call, {"args"});
  if (input) call.tool_input = *input;

  const std::string key = tool_name_key(call.tool_name);
  call.command = command_of(call.tool_input, key);

  std::string cwd;
  // An empty or non-string `cwd` counts as absent, but `cwdPath` is not tried after it; the search
  // goes on with the first workspace path.
  if (auto c = nonempty_string(first_present(payload, {"cwd", "cwdPath"}))) {
    cwd = *c;
  } else if (auto it = payload.find("workspacePaths");
             it != payload.end() && it->is_array() && !it->empty() && nonempty_string(&(*it)[0])) {
    cwd = (*it)[0].get<std::string>();
  } else {
    // The callback runs only here, so a payload that names a folder never pays for finding the
    // default.
    cwd = default_cwd();
  }
  // These tools can carry their own working directory in the input; for other names, such as
  // `bash`, those fields are ignored.
  if ((key == "shell" || key == "run_command" || key == "exec_command" || key == "shell_command") &&
      call.tool_input) {
    // Joining keeps an absolute `workdir` as it is and puts a relative one under the folder found
    // above: `/a` with `b` gives `/a/b`.
    if (auto w = nonempty_string(first_present(*call.tool_input, {"workdir", "Cwd"})))
      cwd = (std::filesystem::path(cwd) / *w).string();
  }
  // The default may itself be empty, so this is what keeps the field from ever being so.
  call.cwd = cwd.empty() ? std::string(".") : cwd;

  // An empty id is stored as no id, so readers need not test for both.
  call.agent_id = nonempty_string(first_present(payload, {"agent_id", "agentId"}));
  call.agent_type = nonempty_string(first_present(payload, {"agent_type", "agentType"}));
  call.session_id =
      nonempty_string(first_present(payload, {"session_id", "sessionId", "conversationId"}));
  call.transcript_path =
      nonempty_string(first_present(payload, {"transcript_path", "transcriptPath"}));
  return call;
}

}  // namespace dorv::block_bad_cmd
