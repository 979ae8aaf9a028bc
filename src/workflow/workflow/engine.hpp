#pragma once
// Runs one workflow script in QuickJS. The script's agent() calls queue requests; whenever the
// script can go no further without their results, the queued requests go to the caller's runner
// as one batch and the outcomes are fed back, so calls made together run together.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "workflow/workflow/meta.hpp"

namespace dorv::workflow::engine {

using Json = nlohmann::ordered_json;

struct AgentRequest {
  std::uint32_t id = 0;
  std::string prompt;
  std::optional<std::string> label;
  std::optional<std::string> phase;
  std::optional<std::string> model;
  std::optional<Json> schema;
  friend bool operator==(const AgentRequest&, const AgentRequest&) = default;
};
// {"id","prompt","label","phase","model","schema"}, an absent optional written as null.
Json request_json(const AgentRequest& request);

// A JSON value on success, the error message otherwise.
using AgentOutcome = common::Result<Json>;

struct AgentRecord {
  AgentRequest request;
  AgentOutcome outcome;
};

struct WorkflowOutput {
  meta::Meta meta;
  std::vector<std::string> phases;
  Json result;
  std::vector<AgentRecord> agents;
};

// Called with a non-empty batch in id order; returns one outcome per request, in order.
using AgentRunner = std::function<std::vector<AgentOutcome>(const std::vector<AgentRequest>&)>;

// Every runtime is bounded: a script that computes without end, or allocates without end, is
// stopped with a clear error. The time counts only while script code runs (never while a batch
// of agents runs).
struct Limits {
  std::size_t memory_bytes = std::size_t{256} << 20;
  std::chrono::milliseconds run_time{std::chrono::seconds(60)};
};

common::Result<WorkflowOutput, common::Error> run_workflow(const std::string& source,
                                                           const Json& args,
                                                           const AgentRunner& runner,
                                                           const Limits& limits = {});

}  // namespace dorv::workflow::engine
