/*
 * Ties the single check of a gate agent to the approved plan and keeps proof of its result in a
 * JSON file in the session's folder. start_gate_execution creates the file as pending with a
 * random nonce, find_pending_gate_execution returns the command wrapped to print its exit status,
 * and record_gate_outcome turns pending into success or failure. check_gate_report then accepts a
 * ready report only if success is on record. Each step derives the binding of check, label and
 * directory afresh from the call and the facts, and the later ones compare it with the stored one.
 * The file is their shared state, and its readers and writers take a lock on it.
 */
#include "guards/block_bad_cmd_grind_gate_evidence/gate_evidence.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/hex.hpp"
#include "common/write_all.hpp"
#include "guards/block_bad_cmd_command_tests/command_tests.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "guards/grind_facts/grind_facts.hpp"

namespace dorv::block_bad_cmd_grind_gate_evidence {

namespace fs = std::filesystem;
using block_bad_cmd::HookToolCall;
using OJson = nlohmann::ordered_json;

namespace {

std::string errno_text(int e) {
  return std::error_code(e, std::system_category()).message();
}

using common::fail;

bool valid_identity(std::string_view id) {
  return grind_facts::is_valid_session_id(id);  // ids of sessions and agents share the rule
}

// Drops the extension: `/p/s1.jsonl` gives `/p/s1`.
fs::path session_folder_of(const std::string& transcript) {
  fs::path p(transcript);
  p.replace_extension();
  return p;
}

// Component by component; '/' and '\' and repeated separators count alike, case counts.
bool same_path(std::string_view a, std::string_view b) {
  auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Runs one step past the last character so that a final component without a separator is still
    // stored. `/a//b/` gives `a` and `b`.
    for (std::size_t i = 0; i <= s.size(); ++i)
      if (i == s.size() || s[i] == '/' || s[i] == '\\') {
        if (i > start) out.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    return out;
  };
  // Splitting loses the leading separator, so it is compared apart; otherwise `/a/b` would equal
  // `a/b`.
  auto rooted = [](std::string_view s) { return !s.empty() && (s[0] == '/' || s[0] == '\\'); };
  return rooted(a) == rooted(b) && split(a) == split(b);
}

// A descriptor whose lock is released on close.
class File {
 public:
  explicit File(int fd = -1) : fd_(fd) {}
  // The source gives up its descriptor, or its destructor would close the file and drop the lock
  // the new owner relies on.
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Polls without blocking so that a hook cannot hang on another one. The pauses grow 1, 2, 4, 8, 16
// and then stay at 20 ms until kLockWait has passed. An interrupted call is retried at once; an
// error other than a held lock fails immediately. The lock lasts as long as the File stays open.
Outcome<Done> lock(const File& f, bool exclusive) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(f.fd(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(errno_text(errno));
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("gate evidence is locked by another hook");
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return Done{};
}

// Never creates the file, so a gate that was not started fails here. lstat rejects links and
// special files, and O_NOFOLLOW covers a link put in place between the two calls.
Outcome<File> open_gate_evidence(const HookToolCall& call, bool write) {
  auto path = DORV_TRY(gate_evidence_path(call));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("gate evidence is not a regular file");
  const int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(errno_text(errno));
  return File(fd);
}

Outcome<std::string> read_capped(int fd, std::size_t limit, std::string_view too_large) {
  // One byte more than the limit is enough to detect an oversized file without reading it all:
  // with a limit of 10, ten bytes pass and an eleventh fails. The loop is needed because a read
  // may return less than asked.
  std::string buf(limit + 1, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return fail(std::string(too_large));
  buf.resize(got);
  return buf;
}

Outcome<OJson> read_gate_evidence(const File& f) {
  auto text = DORV_TRY(read_capped(f.fd(), kEvidenceLimit, "gate evidence exceeds its size limit"));
  try {
    return OJson::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Outcome<std::string> encode_gate_evidence(const OJson& evidence) {
  std::string out = evidence.dump();
  // Uses the same limit as the reading side, so nothing is written that could not be read back.
  if (out.size() > kEvidenceLimit) return fail("gate evidence exceeds its size limit");
  return out;
}

Outcome<std::string> gate_nonce(const OJson& evidence) {
  auto it = evidence.is_object() ? evidence.find("nonce") : evidence.end();
  if (it != evidence.end() && it->is_string()) {
    const std::string& n = it->get_ref<const std::string&>();
    // Thirty-two hex digits are the 16 random bytes of start_gate_execution. The shape matters
    // beyond identity, because wrap_gate_command puts the nonce into a shell variable name.
    if (n.size() == 32 && common::hex::all_digits(n, common::hex::Letters::any)) return n;
  }
  return fail("invalid gate completion receipt");
}

bool binding_matches(const OJson& evidence, const OJson& expected) {
  if (!evidence.is_object()) return false;
  auto b = evidence.find("binding");
  // Bindings are built in one key order, so equal values compare equal here.
  return b != evidence.end() && *b == expected;
}

bool outcome_is(const OJson& evidence, std::string_view value) {
  auto o = evidence.is_object() ? evidence.find("outcome") : evidence.end();
  return o != evidence.end() && o->is_string() && o->get_ref<const std::string&>() == value;
}

Outcome<Done> write_whole(const File& f, std::string_view bytes) {
  // After the earlier read the offset is at the end of the file, and truncating does not move it.
  // Without the seek the new text would follow a gap of zero bytes.
  if (::lseek(f.fd(), 0, SEEK_SET) < 0 || ::ftruncate(f.fd(), 0) != 0)
    return fail(errno_text(errno));
  // EIO stands in when errno is zero, so a failed write is not reported with the text for success.
  if (!common::write_all(f.fd(), bytes)) return fail(errno_text(errno ? errno : EIO));
  return Done{};
}

}  // namespace

// ---- approval ----

Outcome<Done> check_identity_directory(const fs::path& dir) {
  // lstat does not follow a link in the last component, so a link to a directory is refused too.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("workflow identity directory is not a regular directory");
  return Done{};
}

Outcome<std::string> read_native_agent_label(const fs::path& metadata) {
  struct stat st {};
  if (::lstat(metadata.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("agent metadata is not a regular file");
  // O_NONBLOCK keeps the open from waiting forever if a pipe has taken the file's place since the
  // lstat.
  File f(::open(metadata.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (f.fd() < 0) return fail(errno_text(errno));
  auto text =
      DORV_TRY(read_capped(f.fd(), kAgentMetadataLimit, "agent metadata exceeds size limit"));
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The label counts only if the metadata itself says the agent is a grind-gate; an empty
  // description is treated as missing.
  if (!v.is_object() || !v.contains("agentType") || v["agentType"] != "grind-gate")
    return fail("native metadata role differs from grind-gate");
  auto d = v.find("description");
  if (d == v.end() || !d->is_string() || d->get_ref<const std::string&>().empty())
    return fail("missing native task label");
  return d->get<std::string>();
}

// Finds the agent's label through the session's files instead of taking it from the call. Session
// s1 and agent a7 need `/p/s1.jsonl` and exactly one
// `/p/s1/subagents/workflows/<dir>/agent-a7.meta.json`. Both ids are validated first because they
// become parts of file names.
Outcome<std::string> native_task_label(const HookToolCall& call) {
  if (!call.session_id) return fail("missing session id");
  if (!call.agent_id) return fail("missing native agent id");
  if (!valid_identity(*call.session_id) || !valid_identity(*call.agent_id))
    return fail("invalid native identity");
  if (!call.transcript_path) return fail("missing transcript path");
  const fs::path transcript(*call.transcript_path);
  if (!transcript.is_absolute() || transcript.filename() != *call.session_id + ".jsonl")
    return fail("transcript does not identify this parent session");
  struct stat st {};
  if (::lstat(transcript.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("session transcript is not a regular file");
  const fs::path folder = session_folder_of(*call.transcript_path);
  const fs::path workflows = folder / "subagents" / "workflows";
  // Each level is tested separately, since lstat on the deepest path would follow links in the
  // levels above it.
  for (const fs::path& d : {folder, folder / "subagents", workflows})
    DORV_TRY(check_identity_directory(d));
  std::error_code ec;
  fs::directory_iterator it(workflows, ec);
  if (ec) return fail(ec.message());
  std::optional<std::string> label;
  const std::string file = "agent-" + *call.agent_id + ".meta.json";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    auto status = it->symlink_status(ec);
    if (ec) return fail(ec.message());
    if (!fs::is_directory(status)) continue;
    DORV_TRY(check_identity_directory(it->path()));
    const fs::path meta = it->path() / file;
    // Most workflow folders may well belong to other agents, so a missing file is no error; its
    // code in ec is tolerated and the search goes on.
    const bool exists = fs::exists(fs::symlink_status(meta, ec));
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    if (!exists) continue;
    // A second match fails instead of letting the directory order decide which label wins.
    if (label) return fail("ambiguous native agent metadata");
    auto l = DORV_TRY(read_native_agent_label(meta));
    label = std::move(l);
  }
  // A failed increment makes the iterator equal to the end, so the loop stops and the error is
  // seen only here.
  if (ec) return fail(ec.message());
  if (!label) return fail("missing native agent metadata");
  return *label;
}

// Returns the command of the one blocker that the agent's label points to. The session root must
// match the call's directory, and a malformed goal or blocker list met on the way fails the whole
// lookup, even if another goal would match.
Outcome<std::string> approved_gate_check(const HookToolCall& call, const Facts& facts) {
  if (!facts.is_object()) return fail("missing approved graph");
  if (auto p = facts.find("phase"); p != facts.end() && *p == "plan")
    return fail("checks cannot run during plan-only inspection");
  auto orch = facts.find("orchestration");
  if (orch == facts.end() || !orch->is_object()) return fail("missing approved graph");
  auto root = orch->find("session_root");
  if (root == orch->end() || !root->is_string() ||
      !same_path(root->get_ref<const std::string&>(), call.cwd))
    return fail("gate cwd differs from the approved session root");
  auto label = DORV_TRY(native_task_label(call));
  auto repo = orch->find("session_repo");
  if (repo == orch->end() || !repo->is_string() || repo->get_ref<const std::string&>().empty())
    return fail("missing approved session repository");
  auto goals = orch->find("goals");
  if (goals == orch->end() || !goals->is_array()) return fail("missing approved goals");
  // Together with the limit of 64 blockers per goal, this bounds the search to 256 * 64 = 16384
  // label comparisons.
  if (goals->size() > 256) return fail("approved graph exceeds gate lookup limit");
  std::optional<std::string> check;
  for (const auto& goal : *goals) {
    auto id = goal.is_object() ? goal.find("id") : goal.end();
    if (id == goal.end() || !id->is_string()) return fail("missing approved goal id");
    auto blockers = goal.find("blockers");
    if (blockers == goal.end() || !blockers->is_array()) return fail("missing blockers");
    if (blockers->size() > 64) return fail("approved goal exceeds blocker lookup limit");
    for (std::size_t i = 0; i < blockers->size(); ++i) {
      // The label holds the goal id and the zero-based blocker index: the first blocker of goal g2
      // is `gate:g2:0`. The search continues after a match, so that two goals with the same id are
      // noticed as ambiguous.
      if ("gate:" + id->get_ref<const std::string&>() + ":" + std::to_string(i) != label) continue;
      if (check) return fail("ambiguous approved gate label");
      const auto& b = (*blockers)[i];
      // Gives null for a missing or non-string field, which lets the tests below read the value as
      // a string without a type error.
      auto field = [&](const char* k) -> const nlohmann::json* {
        if (!b.is_object()) return nullptr;
        auto f = b.find(k);
        return f == b.end() || !f->is_string() ? nullptr : &*f;
      };
      const auto* r = field("repo");
      if (!r || *r != *repo) return fail("gate belongs to a different repository session");
      const auto* when = field("when");
      if (!when || !(*when == "tag" || *when == "published" || *when == "released"))
        return fail("gate is not an approved publication condition");
      const auto* c = field("check");
      // Trimming serves only the test for emptiness. The stored text keeps its blanks, because
      // commands are later compared with it exactly.
      if (!c || common::ascii::trim(c->get_ref<const std::string&>()).empty())
        return fail("missing approved check");
      check = c->get<std::string>();
    }
  }
  if (!check) return fail("native task label has no approved gate");
  return *check;
}

// ---- evidence ----

Outcome<OJson> gate_binding(const HookToolCall& call, const Facts& facts) {
  // The stored copy is compared with a fresh one as a whole, so adding, renaming or reordering a
  // field stops earlier evidence from matching. A change of the approved check, label or directory
  // after the start has the same effect.
  auto check = DORV_TRY(approved_gate_check(call, facts));
  auto label = DORV_TRY(native_task_label(call));
  OJson b = OJson::object();
  b["check"] = check;
  b["label"] = label;
  b["cwd"] = call.cwd;
  return b;
}

Outcome<fs::path> gate_evidence_path(const HookToolCall& call) {
  // Called for its checks alone; the label is not used. The agent id in the name gives each agent
  // its own file, such as `/p/s1/gate-a7.json`.
  DORV_TRY(native_task_label(call));
  if (!call.transcript_path) return fail("missing transcript");
  if (!call.agent_id) return fail("missing agent");
  return session_folder_of(*call.transcript_path) / ("gate-" + *call.agent_id + ".json");
}

Outcome<Done> validate_gate_command(const HookToolCall& call, const Facts& facts) {
  if (call.tool_name != "Bash") return fail("approved gate checks require the native Bash tool");
  if (call.tool_input && call.tool_input->is_object()) {
    auto bg = call.tool_input->find("run_in_background");
    // The field may be absent or false; true and values of another type are refused, because the
    // outcome is read from a finished run.
    if (bg != call.tool_input->end() && !(bg->is_boolean() && !bg->get<bool>()))
      return fail("gate checks must complete in the foreground");
  }
  auto check = DORV_TRY(approved_gate_check(call, facts));
  if (call.command != check) return fail("command differs from this agent's approved check");
  // Being approved is not enough: the command must also pass the read-only test.
  if (auto m = block_bad_cmd_command_tests::check_read_only_command(check)) return fail(*m);
  return Done{};
}

Outcome<Done> start_gate_execution(const HookToolCall& call, const Facts& facts) {
  char raw[16];
  // getrandom may be interrupted or return fewer bytes than asked, so it is repeated until all 16
  // are there.
  for (std::size_t got = 0; got < sizeof raw;) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    got += static_cast<std::size_t>(n);
  }
  const std::string nonce = common::hex::encode(std::string_view(raw, sizeof raw));
  auto binding = DORV_TRY(gate_binding(call, facts));
  OJson evidence = OJson::object();
  evidence["binding"] = std::move(binding);
  evidence["outcome"] = "pending";
  evidence["nonce"] = nonce;
  auto bytes = DORV_TRY(encode_gate_evidence(evidence));
  auto path = DORV_TRY(gate_evidence_path(call));
  // O_EXCL makes the file itself the record that the attempt is used up: a second start fails
  // whatever the first one's outcome. Binding, encoding and path are worked out before this line,
  // so a failure in them does not spend the attempt.
  File f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (f.fd() < 0) return fail("one check attempt per gate agent: " + errno_text(errno));
  DORV_TRY(lock(f, true));
  if (!common::write_all(f.fd(), bytes)) return fail(errno_text(errno ? errno : EIO));
  return Done{};
}

// Leaves the evidence as it is, so a shared lock is enough. The command is rebuilt from the
// approved check and the stored nonce, not from the command in the call.
Outcome<std::string> find_pending_gate_execution(const HookToolCall& call, const Facts& facts) {
  auto f = DORV_TRY(open_gate_evidence(call, false));
  DORV_TRY(lock(f, false));
  auto evidence = DORV_TRY(read_gate_evidence(f));
  auto binding = DORV_TRY(gate_binding(call, facts));
  if (!binding_matches(evidence, binding) || !outcome_is(evidence, "pending"))
    return fail("gate has no matching pending execution");
  auto check = DORV_TRY(approved_gate_check(call, facts));
  auto nonce = DORV_TRY(gate_nonce(evidence));
  return wrap_gate_command(check, nonce);
}

// Other events are ignored without an error. The exclusive lock is held from the read to the
// write, so pending is left once; a second report finds a final outcome and fails.
Outcome<Done> record_gate_outcome(std::string_view event, const HookToolCall& call,
                                  const OJson& payload, const Facts& facts) {
  if (event != "PostToolUse" && event != "PostToolUseFailure") return Done{};
  auto f = DORV_TRY(open_gate_evidence(call, true));
  DORV_TRY(lock(f, true));
  auto evidence = DORV_TRY(read_gate_evidence(f));
  auto binding = DORV_TRY(gate_binding(call, facts));
  if (!binding_matches(evidence, binding) || !outcome_is(evidence, "pending"))
    return fail("gate outcome does not match its pending check");
  auto check = DORV_TRY(approved_gate_check(call, facts));
  // The reported command may be the wrapped form, which would fail the exact comparison in
  // validate_gate_command. The plain check is put in its place so that the tool, background and
  // read-only rules can still be applied.
  HookToolCall as_approved = call;
  as_approved.command = check;
  DORV_TRY(validate_gate_command(as_approved, facts));
  std::string nonce;
  // Only two texts are accepted, the bare check and its exact wrapped form. For the bare one an
  // invalid nonce is no error; it stays empty, and tool_reports_clean_exit then answers false.
  if (call.command != check) {
    auto n = DORV_TRY(gate_nonce(evidence));
    nonce = n;
    if (call.command != wrap_gate_command(check, nonce))
      return fail("tool outcome does not identify the approved execution");
  } else if (auto n = gate_nonce(evidence)) {
    nonce = *n;
  }
  // A failure event is recorded as failure whatever its output says; a success event still needs
  // the exit marker.
  const bool success = event == "PostToolUse" && tool_reports_clean_exit(payload, nonce);
  evidence["outcome"] = success ? "success" : "failure";
  auto bytes = DORV_TRY(encode_gate_evidence(evidence));
  return write_whole(f, bytes);
}

Outcome<Done> check_gate_report(const HookToolCall& call, const Facts& facts) {
  const OJson* ready = nullptr;
  if (call.tool_input && call.tool_input->is_object())
    if (auto it = call.tool_input->find("ready"); it != call.tool_input->end()) ready = &*it;
  if (!ready || !ready->is_boolean()) return fail("gate report requires a boolean ready field");
  // Computed before the early return so that a report of not ready must also come from an approved
  // gate. Such a report needs no evidence file; only ready does.
  auto binding = DORV_TRY(gate_binding(call, facts));
  if (!ready->get<bool>()) return Done{};
  auto f = DORV_TRY(open_gate_evidence(call, false));
  DORV_TRY(lock(f, false));
  auto evidence = DORV_TRY(read_gate_evidence(f));
  if (!binding_matches(evidence, binding) || !outcome_is(evidence, "success"))
    return fail("ready requires successful native execution of this approved check");
  return Done{};
}

// Answers true only when each sign of a completed run is in order, so missing or oddly typed data
// counts as failure. `interrupted` must be present and false, while the background and timeout
// fields may be absent.
bool tool_reports_clean_exit(const OJson& payload, std::string_view nonce) {
  if (!payload.is_object()) return false;
  auto r = payload.find("tool_response");
  if (r == payload.end() || !r->is_object()) return false;
  auto interrupted = r->find("interrupted");
  if (interrupted == r->end() || !interrupted->is_boolean() || interrupted->get<bool>())
    return false;
  for (const char* k : {"backgroundTaskId", "backgroundOutputPath", "timedOutAfterMs"})
    if (auto it = r->find(k); it != r->end() && !it->is_null()) return false;
  for (const char* k : {"backgroundedByUser", "backgroundedByTurnAbort",
                        "backgroundedToDeliverMessage", "noExitStatus"})
    if (auto it = r->find(k); it != r->end() && !(it->is_boolean() && !it->get<bool>()))
      return false;
  // Wrapped in an object to reuse the format test of gate_nonce, which also rejects an empty
  // nonce.
  OJson holder = OJson::object();
  holder["nonce"] = std::string(nonce);
  if (!gate_nonce(holder)) return false;
  auto out = r->find("stdout");
  if (out == r->end() || !out->is_string()) return false;
  // Only the last line counts, so a marker followed by more output is not accepted.
  // `DORV_GATE_EXIT_<nonce>:0` passes and `:1` does not.
  auto line = last_line(out->get_ref<const std::string&>());
  return line && *line == "DORV_GATE_EXIT_" + std::string(nonce) + ":0";
}

// The parentheses confine an `exit` in the check to a subshell, so the marker is still printed,
// and the line breaks keep a trailing comment from swallowing the closing one. The status is saved
// before printf overwrites it and returned by the last subshell. The marker begins with a line
// break in case the output ends without one. record_gate_outcome compares this text exactly, so
// equal arguments must give equal text.
std::string wrap_gate_command(std::string_view check, std::string_view nonce) {
  const std::string n(nonce);
  return "(\n" + std::string(check) + "\n)\n__dorv_gate_" + n + "=$?\nprintf '\\nDORV_GATE_EXIT_" +
         n + ":%s\\n' \"$__dorv_gate_" + n + "\"\n(exit \"$__dorv_gate_" + n + "\")";
}

// Returns a view into the argument. One final line end is dropped, either `\n` or `\r\n`:
// `a\nb\r\n` gives `b`, and `a\n\n` gives an empty line. Only empty text gives nullopt.
std::optional<std::string_view> last_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.back() == '\n') {
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  const auto nl = text.rfind('\n');
  return nl == std::string_view::npos ? text : text.substr(nl + 1);
}

}  // namespace dorv::block_bad_cmd_grind_gate_evidence
