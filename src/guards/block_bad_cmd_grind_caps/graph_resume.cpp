/*
 * Decides whether a Workflow call of a graph run may go ahead, from the session's transcript and
 * the call's own arguments. check_graph_resume lets other calls through, then asks
 * session_runtime_version for the runtime and repeats the question with growing waits while there
 * is no answer. On a recent enough runtime, a call with a run id to resume needs a verified
 * origin, and one without it must have matching gate epochs. An empty result means no objection, a
 * string is the refusal.
 */
#include "guards/block_bad_cmd_grind_caps/graph_resume.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/decimal.hpp"

#include "guards/grind_facts/grind_facts.hpp"

namespace dorv::block_bad_cmd_grind_caps {

namespace fs = std::filesystem;
using block_bad_cmd::HookToolCall;
using block_bad_cmd::Json;

namespace {

// Bounds each read, as one check may probe the transcript up to six times.
constexpr std::size_t kTailWindow = 262144;

std::optional<std::uint64_t> version_part(std::string_view s) {
  return common::parse_decimal<std::uint64_t>(s, common::LeadingPlus::allowed);
}

std::optional<RuntimeVersion> parse_version(std::string_view s) {
  RuntimeVersion out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = s.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto part = version_part(i < 2 ? s.substr(0, dot) : s);
    if (!part) return std::nullopt;
    out[i] = *part;
    if (i < 2) s.remove_prefix(dot + 1);
  }
  return out;
}

// The last 256 KiB of the file, starting after the first line feed when the file is larger.
std::optional<std::string> transcript_tail(const fs::path& path) {
  // O_NOFOLLOW rejects a symbolic link as the last component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO, which the S_ISREG test then turns away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t start = size > kTailWindow ? size - kTailWindow : 0;
    std::string buf(static_cast<std::size_t>(size - start), '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
      // pread may return less than asked, so the loop continues at the offset reached. If the file
      // ends early, the buffer is cut to what was read.
      const ssize_t n =
          ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    buf.resize(got);
    if (start > 0) {
      // The window probably starts in the middle of a line, so that piece is dropped. Without a
      // line feed no whole line is known and the result stays empty.
      const auto nl = buf.find('\n');
      if (nl != std::string::npos) out = buf.substr(nl + 1);
    } else {
      out = std::move(buf);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<RuntimeVersion> session_runtime_version(const HookToolCall& call) {
  if (!call.session_id || !grind_facts::is_valid_session_id(*call.session_id) ||
      !call.transcript_path)
    return std::nullopt;
  const fs::path path(*call.transcript_path);
  if (!path.is_absolute() || path.filename() != *call.session_id + ".jsonl") return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) return std::nullopt;
  auto text = transcript_tail(path);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // Walks from the newest line to the oldest. A final line feed first yields an empty line,
    // which is skipped.
    auto nl = rest.rfind('\n', rest.size() - 1);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = rest;
      rest = {};
    } else {
      line = rest.substr(nl + 1);
      rest = rest.substr(0, nl);
    }
    if (line.empty()) continue;
    // With exceptions off, broken JSON gives a discarded value that is not an object, so a
    // half-written line is passed over.
    Json v = Json::parse(line, nullptr, false);
    if (!v.is_object()) continue;
    auto sid = v.find("sessionId");
    if (sid == v.end() || !sid->is_string() || *sid != *call.session_id) continue;
    auto ver = v.find("version");
    if (ver == v.end()) continue;
    // The newest line with a version decides. A malformed one ends the search, so an older line
    // cannot stand in for it.
    if (!ver->is_string()) return std::nullopt;
    return parse_version(ver->get_ref<const std::string&>());
  }
  return std::nullopt;
}

bool is_graph_call(const HookToolCall& call, const nlohmann::json* run_facts) {
  if (call.tool_input && call.tool_input->is_object()) {
    auto args = call.tool_input->find("args");
    if (args != call.tool_input->end() && args->is_object()) {
      auto orch = args->find("orchestration");
      if (orch != args->end() && orch->is_object()) return true;
    }
  }
  if (run_facts && run_facts->is_object()) {
    auto orch = run_facts->find("orchestration");
    return orch != run_facts->end() && orch->is_object();
  }
  return false;
}

std::optional<std::string> check_graph_resume(const HookToolCall& call,
                                              const nlohmann::json* run_facts,
                                              const ProbeSleep& sleep) {
  if (!is_graph_call(call, run_facts)) return std::nullopt;
  auto version = session_runtime_version(call);
  // Waits 10, 20, 40, 80 and 160 ms, 310 ms in all, to give the transcript time to gain a version
  // line.
  for (int wait = 10; !version && wait <= 160; wait *= 2) {
    if (sleep)
      sleep(std::chrono::milliseconds(wait));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    version = session_runtime_version(call);
  }
  if (!version || *version < block_bad_cmd_grind_resume_origin::kMinimumRuntime)
    return std::string(kRuntimeRefusal);
  if (!call.tool_input || !call.tool_input->is_object()) return std::nullopt;
  const Json& input = *call.tool_input;
  auto resume = input.find("resumeFromRunId");
  // A null resumeFromRunId counts as a launch.
  if (resume != input.end() && !resume->is_null()) {
    if (!block_bad_cmd_grind_resume_origin::has_verified_resume_origin(call))
      return std::string(kProvenanceRefusal);
    return std::nullopt;
  }
  auto args = input.find("args");
  if (args == input.end() || !args->is_object()) return std::nullopt;
  // Stays 0 when gateEpoch is missing or not an unsigned number, so each entry must then be 0.
  // With gateEpoch 2, {"a": 2, "b": 3} is refused because of b.
  std::uint64_t epoch = 0;
  if (auto e = args->find("gateEpoch"); e != args->end() && e->is_number_unsigned())
    epoch = e->get<std::uint64_t>();
  auto epochs = args->find("gateEpochs");
  if (epochs == args->end() || !epochs->is_object()) return std::nullopt;
  for (auto it = epochs->begin(); it != epochs->end(); ++it)
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() != epoch)
      return std::string(kEpochsRefusal);
  return std::nullopt;
}

}  // namespace dorv::block_bad_cmd_grind_caps
