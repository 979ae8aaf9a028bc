// The completion markers of a loop iteration: the DONE and BLOCKED files, and the marker lines an
// agent may print instead.
#include <nlohmann/json.hpp>

#include <system_error>

#include "agents/command/loop_task.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"

namespace dorv::command::loop_task {

namespace {

constexpr std::string_view kDonePrefix = "<<<DORV_LOOP_DONE:";
constexpr std::string_view kBlockedPrefix = "<<<DORV_LOOP_BLOCKED:";
constexpr std::string_view kClose = ">>>";
// A marker file is small; anything past this is not a summary anyone reads.
constexpr std::size_t kMarkerCap = 1 << 20;

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string trimmed_content(const fs::path& p) {
  auto text = common::read_file(p, kMarkerCap);
  if (!text) return {};
  return std::string(common::utf8::trim_white_space(*text));
}

std::string clean_inner(std::string_view inner) {
  inner = common::utf8::trim_white_space(inner);
  while (inner.ends_with('>')) inner.remove_suffix(1);
  return std::string(common::utf8::trim_white_space(inner));
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    start = nl + 1;
  }
}

}  // namespace

MarkerSignal read_marker_files(const LoopMarkerPaths& paths, bool accept_done) {
  if (accept_done && regular_file(paths.done))
    return {MarkerSignal::Kind::Done, trimmed_content(paths.done)};
  if (regular_file(paths.blocked))
    return {MarkerSignal::Kind::Blocked, trimmed_content(paths.blocked)};
  return {};
}

MarkerSignal classify_marker_line(std::string_view line, bool accept_done) {
  const auto t = common::utf8::trim_white_space(line);
  if (t.size() < kDonePrefix.size()) return {};
  if (accept_done && t.starts_with(kDonePrefix)) {
    if (t.size() < kDonePrefix.size() + kClose.size() || !t.ends_with(kClose)) return {};
    return {
        MarkerSignal::Kind::Done,
        clean_inner(t.substr(kDonePrefix.size(), t.size() - kDonePrefix.size() - kClose.size()))};
  }
  if (t.starts_with(kBlockedPrefix) && t.size() >= kBlockedPrefix.size() + kClose.size() &&
      t.ends_with(kClose))
    return {MarkerSignal::Kind::Blocked,
            clean_inner(
                t.substr(kBlockedPrefix.size(), t.size() - kBlockedPrefix.size() - kClose.size()))};
  return {};
}

MarkerSignal scan_output_for_marker(std::string_view output, bool accept_done) {
  MarkerSignal kept;
  auto classify = [&](std::string_view line) {
    auto s = classify_marker_line(line, accept_done);
    if (s.kind != MarkerSignal::Kind::None) kept = std::move(s);
  };
  for_each_line(output, [&](std::string_view line) {
    if (line.starts_with('{') && line.find("<<<DORV_LOOP_") != std::string_view::npos) {
      auto ev = nlohmann::json::parse(line, nullptr, false);
      if (!ev.is_discarded() && ev.is_object()) {
        auto type = ev.find("type");
        auto err = ev.find("is_error");
        auto result = ev.find("result");
        const bool is_result = type != ev.end() && *type == "result";
        const bool errored = err != ev.end() && err->is_boolean() && err->get<bool>();
        if (is_result && !errored && result != ev.end() && result->is_string()) {
          for_each_line(result->get_ref<const std::string&>(), classify);
          return;
        }
      }
    }
    classify(line);
  });
  return kept;
}

}  // namespace dorv::command::loop_task
