#include "daemon/daemon_client/gc_request.hpp"

#include <nlohmann/json.hpp>

#include "daemon/daemon_client/client.hpp"

namespace dorv::daemon::daemon_client {

namespace rq = wire::request;
namespace rs = wire::response;

common::Result<gc::registry::GcReply> request_gc_op(const std::filesystem::path& state,
                                                    const gc::registry::GcOp& op) {
  if (auto up = ensure_daemon_running(state); !up) return common::fail(up.error().message());
  wire::GcOp payload;
  payload.value() = nlohmann::ordered_json::parse(gc::registry::write_gc_op(op));
  auto response = send_daemon_request(state, rq::Gc{std::move(payload)});
  if (!response) return common::fail(response.error().message());
  if (auto* e = std::get_if<rs::Error>(&*response)) return common::fail(e->message);
  auto* gc = std::get_if<rs::Gc>(&*response);
  if (!gc) return common::fail("unexpected daemon response: " + wire::describe_response(*response));
  auto reply = gc::registry::read_gc_reply_value(gc->reply.value());
  if (!reply) return common::fail(reply.error().message());
  return std::move(*reply);
}

}  // namespace dorv::daemon::daemon_client
