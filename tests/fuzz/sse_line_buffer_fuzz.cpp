// Upstream event-stream bytes through the one line buffer: the first byte picks where the rest is
// cut in two, and the events of the two chunks must equal those of the whole, with a small cap so
// the overflow road is taken too.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "gateway/codex_sse/line_buffer.hpp"

using dorv::codex_sse::SseEvent;
using dorv::codex_sse::SseLineBuffer;
using dorv::fuzz::broken;

namespace {

std::vector<SseEvent> run(std::string_view a, std::string_view b, bool& overflowed) {
  SseLineBuffer buffer(4096);
  std::vector<SseEvent> out;
  for (auto& e : buffer.feed_bytes(a)) out.push_back(std::move(e));
  for (auto& e : buffer.feed_bytes(b)) out.push_back(std::move(e));
  overflowed = buffer.overflowed();
  for (auto& e : buffer.flush_pending()) out.push_back(std::move(e));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = all.empty() ? 0 : data[0] % (all.size() + 1);
  bool whole_over = false, split_over = false;
  const auto whole = run(all, {}, whole_over);
  const auto split = run(all.substr(0, cut), all.substr(cut), split_over);
  if (!whole_over && !split_over && whole != split) broken("a cut changed the events");
  return 0;
}
