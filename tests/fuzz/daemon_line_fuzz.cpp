// The daemon's line protocol on outside bytes: what a local client writes to the request port
// (and a worker's attach port) is read as the daemon reads it, through a real socket with the
// shared budget of unfinished lines, then decoded as each kind of line. Every step must return;
// a line is a prefix of what was sent and ends at its first line feed; the budget is all given
// back; whatever decodes re-encodes, in its own form, to a line that encodes the same again.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/client/lines.hpp"
#include "daemon/client/net.hpp"
#include "fuzz_support.hpp"

namespace client = dorv::daemon::client;
using dorv::fuzz::broken;

namespace {

template <class Decode, class Encode>
void fixed_point(std::string_view line, Decode decode, Encode encode) {
  auto first = decode(line);
  if (!first) {
    if (first.error().message().empty()) broken("a decode error without a text");
    return;
  }
  auto once = encode(*first);
  if (!once) return;  // some decoded values have no line form of their own (a refusal is fine)
  auto second = decode(*once);
  if (!second) broken("an encoded line does not decode");
  auto twice = encode(*second);
  if (!twice || *twice != *once) broken("a line does not encode the same twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int buf = 1 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  (void)client::write_all(sv[1], bytes);
  ::shutdown(sv[1], SHUT_WR);
  client::LineBudget budget(data[0] & 1 ? 32 * 1024 : 1 << 20);
  client::LineLimits limits;
  limits.max_bytes = data[0] & 2 ? 4096 : 1 << 20;
  limits.deadline = std::chrono::milliseconds(1000);
  limits.budget = &budget;
  auto line = client::read_line(sv[0], limits);
  ::close(sv[0]);
  ::close(sv[1]);
  if (budget.held() != 0) broken("a finished read still holds budget");
  if (!line) return 0;
  if (line->size() > limits.max_bytes) broken("a line past its cap");
  if (!bytes.starts_with(*line)) broken("a line that is not what was sent");
  if (auto nl = line->find('\n'); nl != std::string::npos && nl + 1 != line->size())
    broken("a line that goes past its line feed");

  fixed_point(
      *line, [](std::string_view l) { return client::decode_request_line(l); },
      [](const client::DecodedRequest& d) {
        return client::encode_request_line(d.request, d.format);
      });
  fixed_point(
      *line, [](std::string_view l) { return client::decode_worker_client_line(l); },
      [](const auto& d) { return client::encode_worker_client_line(d.first, d.second); });
  // The replies a client reads, in both forms.
  for (auto f : {client::WireFormat::Json, client::WireFormat::Frames}) {
    fixed_point(
        *line, [](std::string_view l) { return client::decode_response_line(l); },
        [f](const client::DaemonResponse& r) { return client::encode_response_line(r, f); });
    fixed_point(
        *line, [](std::string_view l) { return client::decode_worker_server_line(l); },
        [f](const client::WorkerServerMessage& m) {
          return client::encode_worker_server_line(m, f);
        });
  }
  return 0;
}
