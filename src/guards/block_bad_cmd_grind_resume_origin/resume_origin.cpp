/*
 * Writes a JSON receipt into the session's folder when a run is recorded, and later decides
 * whether a call may resume that run. record_native_cache creates the folder and the receipt.
 * has_verified_resume_origin compares the receipt with the call and then hands over to
 * resume_args_match_origin, which checks the arguments against the run's own record in the
 * workflows subfolder. Both sides build the receipt path through resume_receipt_path, so they
 * agree on the place. A missing, oversized, malformed or mismatched piece ends in false, never in
 * an exception from parsing.
 */
#include "guards/block_bad_cmd_grind_resume_origin/resume_origin.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "common/read_file.hpp"
#include "common/write_all.hpp"
#include "guards/grind_facts/grind_facts.hpp"
#include "settings/payload_query.hpp"

namespace dorv::block_bad_cmd_grind_resume_origin {

namespace fs = std::filesystem;
using block_bad_cmd::HookToolCall;
using block_bad_cmd::Json;

namespace {

constexpr std::string_view kSchema = "grind-native-cache/v1";

// symlink_status does not follow links, so a link that points to a directory is refused, as is a
// missing path.
bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

// A regular file (never a link) of at most `limit` bytes, parsed as JSON; none on any problem.
std::optional<Json> read_json_file(const fs::path& p, std::size_t limit) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto text = common::read_file(p, limit);
  if (!text) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value, which the next line turns into
  // none.
  Json v = Json::parse(*text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The pointer points into obj and is valid only while obj lives. A non-object gives null, so
// callers can look up a key without checking the type first.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Both absent, or both present and equal.
bool same_member(const Json* a, const Json* b) {
  if (!a || !b) return !a && !b;
  return payload_query::json_equal(*a, *b);
}

// Accepts exactly three non-negative integers, such as [2, 1, 306]. A negative number, a float
// such as 2.0 or a fourth element gives none.
std::optional<Version> version_of(const Json* v) {
  if (!v || !v->is_array() || v->size() != 3) return std::nullopt;
  Version out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& e = (*v)[i];
    if (e.is_number_unsigned())
      out[i] = e.get<std::uint64_t>();
    else if (e.is_number_integer() && e.get<std::int64_t>() >= 0)
      out[i] = static_cast<std::uint64_t>(e.get<std::int64_t>());
    else
      return std::nullopt;
  }
  return out;
}

// A value here also proves that call.tool_input is set; the callers dereference it afterwards
// without another check.
std::optional<std::string> resume_run_id(const HookToolCall& call) {
  if (!call.tool_input) return std::nullopt;
  const Json* id = member(*call.tool_input, "resumeFromRunId");
  if (!id || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace

bool is_valid_run_id(std::string_view id) {
  return grind_facts::is_valid_session_id(id);  // the same identifier rule
}

std::optional<fs::path> session_folder(const HookToolCall& call) {
  if (!call.transcript_path || call.transcript_path->empty()) return std::nullopt;
  fs::path p(*call.transcript_path);
  // Drops the last extension only: /t/a.b.jsonl becomes /t/a.b.
  p.replace_extension();
  return p;
}

std::optional<fs::path> resume_receipt_path(const HookToolCall& call, std::string_view run_id) {
  // The id becomes part of a file name, so it must pass the identifier rule before any path is
  // built from it.
  if (!is_valid_run_id(run_id)) return std::nullopt;
  auto folder = session_folder(call);
  // The folder must already exist and must not be a link, which is why record_native_cache creates
  // it before asking for this path.
  if (!folder || !is_real_dir(*folder)) return std::nullopt;
  return *folder / ("grind-resume-" + std::string(run_id) + ".json");
}

bool record_native_cache(const HookToolCall& call, const Json& payload, const Version& version) {
  // Arrays compare element by element from the left: 2.1.305 is refused, while 2.1.306 and 3.0.0
  // pass.
  if (version < kMinimumRuntime) return false;
  const Json* response = member(payload, "tool_response");
  const Json* run = response ? member(*response, "runId") : nullptr;
  const Json* script = response ? member(*response, "scriptPath") : nullptr;
  if (!run || !run->is_string() || !script || !script->is_string()) return false;
  Json receipt = Json::object();
  receipt["schema"] = kSchema;
  receipt["run"] = *run;
  // A call without a session id is stored as null, which the check later matches only with a call
  // that has none either.
  receipt["session"] = call.session_id ? Json(*call.session_id) : Json(nullptr);
  receipt["script"] = *script;
  receipt["version"] = Json::array({version[0], version[1], version[2]});
  const std::string bytes = receipt.dump();
  auto folder = session_folder(call);
  if (bytes.size() > kReceiptLimit || !folder) return false;
  std::error_code ec;
  // An existing directory is not an error here. A missing parent is, because only the last level
  // is created.
  fs::create_directory(*folder, ec);
  if (ec) return false;
  auto path = resume_receipt_path(call, run->get_ref<const std::string&>());
  if (!path) return false;
  // O_EXCL makes the first receipt for a run final: recording the same run id again fails instead
  // of replacing it. Mode 0600 keeps other users from reading it.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool ok = common::write_all(fd, bytes);
  // close runs first so that the descriptor is released even after a failed write, and its own
  // error counts as a failure too.
  return ::close(fd) == 0 && ok;
}

bool has_verified_resume_origin(const HookToolCall& call) {
  auto id = resume_run_id(call);
  if (!id) return false;
  auto path = resume_receipt_path(call, *id);
  if (!path) return false;
  auto receipt = read_json_file(*path, kReceiptLimit);
  if (!receipt || !receipt->is_object()) return false;
  auto version = version_of(member(*receipt, "version"));
  if (!version) return false;
  const Json* schema = member(*receipt, "schema");
  if (!schema || !schema->is_string() || schema->get_ref<const std::string&>() != kSchema)
    return false;
  // A stored string must equal the call's session id, and a call without an id fails that
  // comparison. With no stored string, the call must have no session id.
  const Json* session = member(*receipt, "session");
  if (session && session->is_string()) {
    if (call.session_id != session->get<std::string>()) return false;
  } else if (call.session_id) {
    return false;
  }
  if (!same_member(member(*receipt, "run"), member(*call.tool_input, "resumeFromRunId")))
    return false;
  // record_native_cache stores a script string every time, so a call without scriptPath cannot
  // match a receipt it wrote.
  if (!same_member(member(*receipt, "script"), member(*call.tool_input, "scriptPath")))
    return false;
  if (*version < kMinimumRuntime) return false;
  return resume_args_match_origin(call);
}

// Accepts two kinds of arguments: exactly those of the recorded run, or, for a completed run that
// offers a resume, those arguments with the gate epochs from its result.
bool resume_args_match_origin(const HookToolCall& call) {
  auto id = resume_run_id(call);
  if (!id) return false;
  auto receipt = resume_receipt_path(call, *id);
  if (!receipt) return false;
  // The receipt path serves only to find the session folder; the receipt itself is not read here.
  const fs::path workflows = receipt->parent_path() / "workflows";
  if (!is_real_dir(workflows)) return false;
  auto record = read_json_file(workflows / (*id + ".json"), kRunRecordLimit);
  if (!record || !record->is_object()) return false;
  const Json& input = *call.tool_input;
  const bool ids_match = same_member(member(*record, "runId"), member(input, "resumeFromRunId")) &&
                         same_member(member(*record, "scriptPath"), member(input, "scriptPath"));
  const Json* args = member(*record, "args");
  const Json* given = member(input, "args");
  // Unchanged arguments are enough whatever status the run has; the checks below matter only when
  // they differ.
  if (ids_match && args && args->is_object() && given && payload_query::json_equal(*args, *given)) return true;
  const Json* resume = nullptr;
  if (const Json* result = member(*record, "result")) resume = member(*result, "resume");
  const Json* status = member(*record, "status");
  if (!resume || !status || *status != "completed" || !ids_match) return false;
  const Json* schema = member(*resume, "schema");
  if (!schema || *schema != "grind-publication-resume/v1") return false;
  if (const Json* exhausted = member(*resume, "exhausted");
      exhausted && exhausted->is_boolean() && exhausted->get<bool>())
    return false;
  const Json* epochs = member(*resume, "gateEpochs");
  if (!args || !args->is_object() || !epochs || !epochs->is_object()) return false;
  // The epochs replace the old value as a whole and are not merged. Args
  // {"a":1,"gateEpochs":{"x":1}} with epochs {"x":2} must be resumed with
  // {"a":1,"gateEpochs":{"x":2}}, and any other difference is refused.
  Json expected = *args;
  expected["gateEpochs"] = *epochs;
  return given && payload_query::json_equal(expected, *given);
}

}  // namespace dorv::block_bad_cmd_grind_resume_origin
