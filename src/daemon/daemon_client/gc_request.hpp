#pragma once
// The daemon side of every GC registry call: one `GcOp` inside the daemon's `gc` request, its
// `GcReply` out of the `gc` reply.
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "gc/gc/registry/ops.hpp"

namespace dorv::daemon::daemon_client {

// Makes sure the daemon of `state` runs (starting it when this process may), sends the
// operation and returns whatever reply variant came back; transport failures, the daemon's
// `error` response and any other response are the error text.
common::Result<gc::registry::GcReply> request_gc_op(const std::filesystem::path& state,
                                                    const gc::registry::GcOp& op);

}  // namespace dorv::daemon::daemon_client
