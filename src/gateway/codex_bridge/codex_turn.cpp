#include "gateway/codex_bridge/codex_turn.hpp"
#include "gateway/codex_bridge/upstream_sockets.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/codex_bridge/model_choice.hpp"
#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/decimal.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "core/provider_catalog.hpp"
#include "core/settings/names.hpp"
#include "gateway/codex_bridge/client_version.hpp"
#include "gateway/codex_bridge/router.hpp"
#include "gateway/codex_bridge/stream.hpp"
#include "gateway/codex_bridge/turn_errors.hpp"
#include "gateway/codex_bridge/upstream_client.hpp"
#include "gateway/codex_bridge/wire.hpp"
#include "gateway/codex_pipeline/assembly.hpp"
#include "gateway/codex_pipeline/repair.hpp"
#include "gateway/codex_sse/stream_error.hpp"
#include "gateway/codex_sse/translator.hpp"
#include "gateway/codex_translate/translate.hpp"
#include "gateway/messages_api/tool_schema.hpp"
#include "gateway/serve_transport.hpp"
#include "route/model_manifest/current.hpp"
#include "strict_json/document.hpp"
#include "vantor_api/async_engine.hpp"
#include "vantor_api/http.hpp"

namespace dorv::codex_bridge {
namespace {

namespace ma = messages_api;
namespace http = vantor_api::http;
using Json = nlohmann::ordered_json;

// The credential the backend of a base-URL override accepts; never a real login.
constexpr std::string_view kPlaceholderKey = "dorv-codex-test-bridge";
static_assert(kPlaceholderKey.size() == 22);

PipelineError translate_error(std::string detail) {
  PipelineError e;
  e.kind = FailureKind::translate;
  e.detail = std::move(detail);
  return e;
}

PipelineError transport_error(std::string cause) {
  PipelineError e;
  e.kind = FailureKind::transport;
  e.detail = std::move(cause);
  return e;
}

void log_event(RequestLog* log, Json e, bool announce) {
  if (log) log->append(e, announce);
}

Json event(std::string_view name) {
  Json e = Json::object();
  e["ts_ms"] = common::unix_ms_now();
  e["event"] = name;
  return e;
}

// A member of an upstream event when it has the expected type; upstream events may carry null
// where a text or a count is usual.
std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A system text that carries the client's billing header is not part of the prompt.
bool billing_header(std::string_view text) {
  return common::ascii::trim(text).starts_with("x-anthropic-billing-header:");
}

std::string system_text(const ma::SystemPrompt& system) {
  if (system.text) return billing_header(*system.text) ? std::string() : *system.text;
  std::string out;
  for (const auto& b : system.blocks) {
    if (b.type != "text" || !b.text || b.text->empty() || billing_header(*b.text)) continue;
    if (!out.empty()) out += "\n\n";
    out += *b.text;
  }
  return out;
}

std::string unknown_effort_text(std::string_view word) {
  return fmt::format("unknown reasoning effort '{}' \u2014 valid efforts are {}", word,
                     provider_catalog::effort_names());
}

// The effort of a Codex turn: the one its model came with, else the request's own, its thinking
// budget, or the model's default (medium without one).
common::Result<ma::Reasoning, PipelineError> turn_effort(
    const ma::MessagesRequest& request, const std::string& model,
    std::optional<provider_catalog::EffortLevel> chosen) {
  using provider_catalog::EffortLevel;
  const auto* row = model_manifest::find_model_by_wire_name(model);
  if (!chosen && request.output_config && request.output_config->effort) {
    const auto word = common::ascii::trim(*request.output_config->effort);
    if (!word.empty()) {
      chosen = provider_catalog::parse_effort(word);
      if (!chosen) return std::unexpected(translate_error(unknown_effort_text(word)));
    }
  }
  if (!chosen && request.thinking) {
    if (request.thinking->type == "disabled") {
      chosen = EffortLevel::None;
    } else if (request.thinking->budget_tokens && *request.thinking->budget_tokens >= 0) {
      const auto b = *request.thinking->budget_tokens;
      chosen = b == 0       ? EffortLevel::None
               : b <= 1024  ? EffortLevel::Low
               : b <= 8192  ? EffortLevel::Medium
               : b <= 24576 ? EffortLevel::High
               : b <= 49152 ? EffortLevel::XHigh
                            : EffortLevel::Max;
    }
  }
  if (!chosen) chosen = row && row->default_effort ? *row->default_effort : EffortLevel::Medium;
  const std::string word(settings::effort_name(*chosen));
  if (row && std::find(row->efforts.begin(), row->efforts.end(), *chosen) == row->efforts.end()) {
    return std::unexpected(
        translate_error(fmt::format("unsupported effort '{}' for model '{}'", word, model)));
  }
  return ma::Reasoning{word};
}

// The upstream request of a turn, and the tool names as the client knows them.
struct BuiltRequest {
  ma::ResponsesRequest request;
  std::string model;
  std::unordered_map<std::string, std::string> tool_names;  // sent name -> client's name
};

common::Result<BuiltRequest, PipelineError> build_request(
    const CodexUpstream& upstream, std::string_view body, const std::string& conversation_id,
    const codex_translate::SpillSettings& spill) {
  auto request = ma::parse_messages_request(body);
  if (!request) {
    return std::unexpected(
        translate_error("could not decode request: " + request.error().message()));
  }
  if (request->messages.empty()) {
    return std::unexpected(translate_error("messages must not be empty"));
  }
  BuiltRequest built;
  ma::ResponsesRequest& out = built.request;
  // A Claude name or no name is served by the launch's model and its effort; any other goes
  // through the Codex slot resolver (short names, aliases, an "@" effort qualifier).
  const codex_model::CodexModelChoice launch_default{
      upstream.default_model, upstream.default_effort
                                  ? provider_catalog::parse_effort(*upstream.default_effort)
                                  : std::nullopt};
  auto choice = choice_for_requested_model(request->model, launch_default);
  if (!choice) return std::unexpected(translate_error(choice.error().message()));
  const std::string model = std::move(choice->model);
  const auto effort = choice->effort;
  out.model = model;
  built.model = model;
  if (request->system) {
    auto text = system_text(*request->system);
    // The ChatGPT backend takes the system prompt as the conversation's first developer message.
    if (!text.empty() && upstream.base_url.find("chatgpt.com") != std::string::npos) {
      out.input.push_back(
          ma::InputItem{ma::MessageItem{"developer", {ma::ContentPart{ma::InputText{text}}}}});
    } else if (!text.empty()) {
      out.instructions = std::move(text);
    }
  }
  const auto shell_ids = codex_translate::collect_shell_call_ids(request->messages);
  for (const auto& m : request->messages) {
    if (auto r = codex_translate::translate_message(m, out.input, shell_ids, spill); !r) {
      return std::unexpected(translate_error(r.error().message()));
    }
  }
  if (request->tools) {
    std::vector<ma::ResponsesTool> tools;
    for (const auto& t : *request->tools) {
      ma::ResponsesTool rt;
      rt.name = codex_translate::clamp_tool_id(t.name);
      if (rt.name != t.name) built.tool_names.emplace(rt.name, t.name);
      rt.description = t.description;
      rt.parameters = ma::normalize_tool_schema(t.input_schema);
      tools.push_back(std::move(rt));
    }
    out.tools = std::move(tools);
  }
  out.parallel_tool_calls = true;
  if (request->tool_choice) {
    const auto& c = *request->tool_choice;
    std::string word = "auto";
    if (c.type == "none") word = "none";
    if (c.type == "any") word = "required";
    if (c.type == "tool" && c.name) {
      out.tool_choice = ma::ResponsesToolChoice{
          ma::NamedToolChoice{"function", codex_translate::clamp_tool_id(*c.name)}};
    } else {
      out.tool_choice = ma::ResponsesToolChoice{word};
    }
    out.parallel_tool_calls = !c.disable_parallel_tool_use;
    if (!request->tools) out.tool_choice.reset();
  }
  out.reasoning = DORV_TRY(turn_effort(*request, model, effort));
  out.stream = true;
  out.store = false;
  out.include = {"reasoning.encrypted_content"};
  out.prompt_cache_key = conversation_id;
  return built;
}

// One attempt's translation: the Messages events of the stream translator go to the sink as they
// are produced; beside them the finished output items, as the history keeps them, and the error
// code of a failed response.
class TurnTranslation {
 public:
  TurnTranslation(std::string message_id, std::string model,
                  const std::unordered_map<std::string, std::string>& tool_names,
                  const FrameSink* sink)
      : t_(codex_sse::new_translator(std::move(model), std::move(message_id), tool_names)),
        sink_(sink) {}

  bool completed() const { return t_.finished && !t_.error_seen; }
  bool finished() const { return t_.finished; }
  bool write_failed() const { return write_failed_; }
  std::optional<TurnUsage> usage() const {
    if (!t_.usage_seen) return std::nullopt;
    return TurnUsage{t_.input_tokens, t_.cached_tokens, t_.output_tokens};
  }
  const std::optional<std::pair<std::string, std::string>>& failure() const { return t_.error; }
  // The error code of a failed response, as the backend gave it.
  const std::string& failure_code() const { return failure_code_; }
  std::vector<Json>& output_items() { return output_items_; }

  void on_event(const codex_sse::SseEvent& event) {
    // Only the events that carry a finished item or a failure are read here a second time.
    const std::string_view data = event.data;
    if (!t_.finished && (data.find("output_item.done") != std::string_view::npos ||
                         data.find("error") != std::string_view::npos ||
                         data.find("failed") != std::string_view::npos)) {
      observe(Json::parse(data, nullptr, false));
    }
    emit(codex_sse::translate_event(t_, event));
  }
  // The stream broke off: the open blocks are stopped and the client is told so.
  void broke_off() { emit(codex_sse::error_events(t_, Json())); }

 private:
  void emit(const std::vector<std::string>& frames) {
    for (const auto& f : frames) {
      if (!sink_ || write_failed_) return;
      if (!(*sink_)(f)) write_failed_ = true;
    }
  }

  void observe(const Json& ev) {
    if (!ev.is_object()) return;
    const std::string type = text_of(ev, "type");
    if (type == "response.output_item.done") {
      if (auto item = ev.find("item"); item != ev.end() && item->is_object()) keep_item(*item);
    } else if (type == "response.failed" || type == "error") {
      for (const char* at : {"/response/error/code", "/error/code", "/code"}) {
        const auto ptr = Json::json_pointer(at);
        if (ev.contains(ptr) && ev.at(ptr).is_string()) {
          failure_code_ = ev.at(ptr).get<std::string>();
          break;
        }
      }
    }
  }

  // The backend keeps nothing of a turn (store is false), so an item's id would name an item it
  // does not have; a call keeps the id the client was shown, so the client's output pairs with it.
  void keep_item(Json item) {
    item.erase("id");
    if (text_of(item, "type") == "function_call") {
      item["call_id"] = codex_translate::client_call_id(text_of(item, "call_id"));
    }
    output_items_.push_back(std::move(item));
  }

  codex_sse::CodexStreamTranslator t_;
  const FrameSink* sink_;
  bool write_failed_ = false;
  std::string failure_code_;
  std::vector<Json> output_items_;
};

// Holds a turn's frames back until its first content block starts, so a turn that fails before
// any content can be tried again, or answered with a plain error, without the client having seen
// a thing; from then on every frame goes straight through.
class FrameGate {
 public:
  FrameGate(const FrameSink& sink, std::atomic<bool>& delivered)
      : sink_(sink), delivered_(delivered) {}
  bool operator()(std::string_view frame) {
    if (!released_ && (frame.starts_with("event: content_block_start\n") ||
                       frame.starts_with("event: content_block_delta\n"))) {
      released_ = true;
      for (const auto& held : held_) {
        delivered_ = true;
        if (!sink_(held)) return false;
      }
      held_.clear();
    }
    if (!released_) {
      held_.emplace_back(frame);
      return true;
    }
    delivered_ = true;
    return sink_(frame);
  }
  // A new attempt: what the failed one produced was never seen and is dropped.
  void restart() { held_.clear(); }
  // Frames of an answer that never started a block (an empty answer) are written at its end.
  bool release() {
    released_ = true;
    for (const auto& held : held_) {
      delivered_ = true;
      if (!sink_(held)) return false;
    }
    held_.clear();
    return true;
  }

 private:
  const FrameSink& sink_;
  std::atomic<bool>& delivered_;
  std::vector<std::string> held_;
  bool released_ = false;
};

}  // namespace

common::Result<std::shared_ptr<Conversation>> ConversationStore::acquire(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = slots_.find(id); it != slots_.end()) {
    order_.splice(order_.begin(), order_, it->second.order);
    return it->second.conversation;
  }
  if (slots_.size() >= limit_) {
    // The store is the only holder of an idle conversation.
    auto victim = order_.end();
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
      if (slots_.at(*it).conversation.use_count() == 1) {
        victim = std::prev(it.base());
        break;
      }
    }
    if (victim == order_.end()) return common::fail("bridge conversation capacity reached");
    slots_.erase(*victim);
    order_.erase(victim);
  }
  order_.push_front(id);
  auto c = std::make_shared<Conversation>();
  c->conversation_limit = limit_;
  c->history_item_limit = item_limit_;
  c->history_byte_limit = byte_limit_;
  slots_.emplace(id, Slot{c, order_.begin()});
  return c;
}

void ConversationStore::clear() {
  std::lock_guard lock(mu_);
  slots_.clear();
  order_.clear();
}

void ConversationStore::remove_prefix(std::string_view prefix) {
  std::lock_guard lock(mu_);
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->starts_with(prefix)) {
      slots_.erase(*it);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ConversationStore::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

bool ConversationStore::contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return slots_.contains(id);
}

namespace {
void apply_credential(CodexUpstream& u, const codex_credentials::UpstreamConfig& config) {
  u.base_url = config.base_url;
  u.authorization = config.authorization;
  u.extra_headers.clear();
  if (config.account_id) u.extra_headers.emplace_back("ChatGPT-Account-ID", *config.account_id);
  for (const auto& h : config.extra_headers) u.extra_headers.push_back(h);
  u.dynamic_version = config.chatgpt_backend;
}

CodexUpstreamConfig upstream_config_of(const CodexUpstream& u) {
  CodexUpstreamConfig c;
  c.base_url = u.base_url;
  c.authorization = u.authorization;
  c.extra_headers = u.extra_headers;
  c.dynamic_version = u.dynamic_version;
  return c;
}

// The Codex upstream client of one turn: the gateway's time-outs, the client version resolver,
// the attempt log, and the renewal of the resolved subscription login when there is one.
std::unique_ptr<CodexUpstreamClient> codex_upstream_client(const CodexUpstream& upstream,
                                                           const std::string& session_id,
                                                           RequestLog* log) {
  auto c = std::make_unique<CodexUpstreamClient>();
  c->session_id = session_id;
  c->source = upstream_config_of(upstream);
  if (upstream.credential) {
    c->recover = [credential = upstream.credential](const CodexUpstreamConfig& rejected)
        -> std::optional<common::Result<CodexUpstreamConfig>> {
      auto renewed =
          codex_credentials::recover_after_rejection(*credential, rejected.authorization);
      if (!renewed) return std::nullopt;
      if (!*renewed)
        return common::Result<CodexUpstreamConfig>(common::fail(renewed->error().text));
      CodexUpstream next;
      apply_credential(next, **renewed);
      return upstream_config_of(next);
    };
  }
  if (upstream.read_timeout.count() > 0) c->read_timeout = upstream.read_timeout;
  if (upstream.call_timeout.count() > 0) c->first_output_deadline = upstream.call_timeout;
  c->version_resolver = codex_client_version;
  c->attempt_observer = [log](const UpstreamError& f, std::uint32_t attempt, std::uint32_t limit,
                              std::optional<std::chrono::milliseconds> delay) {
    log_upstream_attempt(log, f, attempt, limit, delay);
  };
  c->sockets = upstream.sockets;
  c->redaction = upstream.redaction;
  return c;
}
}  // namespace

common::Result<CodexUpstream, PipelineError> codex_upstream_settings(
    const GatewayOptions& options) {
  CodexUpstream u;
  if (options.codex_upstream_base_url) {
    u.base_url = *options.codex_upstream_base_url;
    u.authorization = "Bearer " + std::string(kPlaceholderKey);
  } else {
    auto credential = std::make_shared<const codex_credentials::UpstreamCredential>(
        codex_credentials::resolve_upstream_credential());
    if (const auto* failed = std::get_if<codex_credentials::UpstreamError>(credential.get())) {
      PipelineError e;
      e.kind = FailureKind::credentials;
      e.detail = failed->text;
      return std::unexpected(std::move(e));
    }
    const auto& config =
        std::holds_alternative<codex_credentials::SubscriptionUpstream>(*credential)
            ? std::get<codex_credentials::SubscriptionUpstream>(*credential).config
            : std::get<codex_credentials::MeteredUpstream>(*credential).config;
    apply_credential(u, config);
    u.credential = std::move(credential);
    // A token an earlier request renewed serves this one while it is the newer.
    if (options.codex_credential_cache) {
      auto used =
          reconcile_cached_credential(*options.codex_credential_cache, upstream_config_of(u));
      u.authorization = used.authorization;
      u.lease = std::make_shared<CredentialLease>(options.codex_credential_cache, std::move(used));
    }
  }
  if (options.served_model) {
    u.default_model = *options.served_model;
    u.default_effort = options.served_model_effort;
  } else {
    u.default_model = model_manifest::resolve_codex_alias("codex-sol", "gpt-6-sol");
  }
  u.read_timeout = options.upstream_read_timeout;
  u.call_timeout = options.upstream_call_timeout;
  u.sockets = options.upstream_sockets;
  return u;
}

std::string request_phase(std::string_view body) {
  auto v = Json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return "initial";
  auto m = v.find("messages");
  if (m == v.end() || !m->is_array()) return "initial";
  for (const auto& msg : *m) {
    if (msg.is_object() && text_of(msg, "role") == "assistant") return "continuation";
  }
  return "initial";
}

std::optional<std::string> side_conversation_key(std::string_view body,
                                                 std::string_view conversation_id) {
  auto v = Json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto tools = v.find("tools");
  if (tools == v.end() || !tools->is_array() || !tools->empty()) return std::nullopt;
  if (v.contains("thinking") || v.contains("context_management")) return std::nullopt;
  auto system = v.find("system");
  const std::string material = system == v.end() ? std::string() : system->dump();
  return std::string(conversation_id) + "-side-" + short_hash(material);
}

std::string new_message_id() {
  std::string raw(12, '\0');
  if (::getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) {
    return "msg_dorv_bridge";
  }
  return "msg_" + base64url_unpadded(raw);
}

namespace {

// One relayed answer: the translated outcome, the finished output items and how it ended.
struct Relayed {
  TurnOutcome out;
  std::vector<Json> items;
  std::string failure_code;  // of a response that failed
};

// Sends one Responses request through the upstream client, which retries by class while nothing
// has reached the client, and translates its events.
common::Result<Relayed, PipelineError> relay_turn(
    const CodexUpstream& upstream, const BuiltRequest& built, const std::string& request_body,
    const std::string& message_id, const std::string& conversation_id, const TurnContext& context,
    const FrameSink* sink) {
  auto client = codex_upstream_client(upstream, conversation_id, context.log);
  const auto cancelled = [] {
    PipelineError e;
    e.kind = FailureKind::cancelled;
    return e;
  };

  std::atomic<bool> delivered{false};
  std::optional<FrameGate> gate;
  FrameSink gated;
  if (sink) {
    gate.emplace(*sink, delivered);
    gated = [&gate](std::string_view f) { return (*gate)(f); };
  }
  // Each attempt is read with a fresh event buffer and translator: nothing of a failed attempt
  // (a cut event, a half-made block) carries into the next.
  std::optional<TurnTranslation> tr;
  std::optional<codex_sse::SseLineBuffer> reader;
  const auto start_attempt = [&](std::uint32_t) {
    tr.emplace(message_id, built.model, built.tool_names, sink ? &gated : nullptr);
    reader.emplace();
    if (gate) gate->restart();
  };
  const auto on_events = [&](const std::vector<codex_sse::SseEvent>& events) {
    for (const auto& e : events) {
      if (tr->write_failed() || tr->finished()) return;
      tr->on_event(e);
    }
  };
  const UpstreamChunkSink chunks =
      [&](std::string_view bytes) -> common::Result<void, UpstreamError> {
    if (context.shutdown.load()) {
      UpstreamError e;
      e.kind = FailureKind::cancelled;
      return std::unexpected(e);
    }
    on_events(reader->feed_bytes(bytes));
    UpstreamError e;
    if (reader->overflowed()) {
      e.kind = FailureKind::too_large;
      return std::unexpected(e);
    }
    if (tr->write_failed()) {
      e.kind = FailureKind::downstream;
      e.cause = "client write failed";
      return std::unexpected(e);
    }
    return {};
  };
  auto streamed = post_responses_stream(*client, request_body, context.shutdown, chunks, delivered,
                                        start_attempt);
  // A credential renewed during the exchange, or one the stream refused, is left for the next
  // request to reconcile with its own.
  if (auto* cache = context.options.codex_credential_cache.get()) {
    const bool renewed = client->current_credential().authorization != client->source.authorization;
    const bool refused = tr && tr->failure() && tr->failure()->first == "authentication_error";
    if (renewed || refused) remember_codex_credential(*cache, *client);
  }
  // A client that already has part of the answer is told that it broke off.
  const auto tell_broken = [&] {
    if (tr && delivered.load()) tr->broke_off();
  };
  if (!streamed) {
    if (streamed.error().kind != FailureKind::downstream) tell_broken();
    if (streamed.error().kind == FailureKind::cancelled) return std::unexpected(cancelled());
    if (streamed.error().kind == FailureKind::too_large && reader && reader->overflowed()) {
      PipelineError e;
      e.kind = FailureKind::too_large;
      e.detail = "an upstream stream event exceeded the event-stream buffer";
      return std::unexpected(e);
    }
    return std::unexpected(PipelineError::from_upstream(streamed.error()));
  }
  on_events(reader->flush_pending());
  if (tr->write_failed()) {
    PipelineError e;
    e.kind = FailureKind::downstream;
    e.detail = "client write failed";
    return std::unexpected(e);
  }
  Relayed r;
  r.out.model = built.model;
  r.out.usage = tr->usage();
  r.failure_code = tr->failure_code();
  r.items = std::move(tr->output_items());
  // A failure before any content leaves the held frames unsent: the caller answers it alone.
  if (auto f = tr->failure()) {
    r.out.error_event = *f;
    return r;
  }
  if (!tr->completed()) {
    tell_broken();
    return std::unexpected(transport_error("stream ended before a terminal response event"));
  }
  if (gate && !gate->release()) {
    PipelineError e;
    e.kind = FailureKind::downstream;
    e.detail = "client write failed";
    return std::unexpected(e);
  }
  return r;
}

// Frames before the first content block are held back, so that a turn the backend refuses for
// its length can be compacted and sent again before the client has seen anything.
class HoldingSink {
 public:
  explicit HoldingSink(const FrameSink* target) : target_(target) {}
  bool write(std::string_view f) {
    if (!open_) {
      if (!f.starts_with("event: content_block_start\n") &&
          !f.starts_with("event: content_block_delta\n")) {
        held_.emplace_back(f);
        return true;
      }
      open_ = true;
      if (!release()) return false;
    }
    written_ = true;
    return (*target_)(f);
  }
  bool release() {
    for (const auto& h : held_) {
      written_ = true;
      if (!(*target_)(h)) return false;
    }
    held_.clear();
    return true;
  }
  void drop() { held_.clear(); }
  bool written() const { return written_; }

 private:
  const FrameSink* target_;
  std::vector<std::string> held_;
  bool open_ = false;
  bool written_ = false;
};

PipelineError compaction_error(CompactionFailure f) {
  PipelineError e;
  e.kind = FailureKind::compaction;
  e.detail = std::string(compaction_failure_text(f));
  return e;
}

PipelineError continuation_error(const ContinuationViolation& v) {
  PipelineError e;
  e.kind = FailureKind::continuation_invariant;
  e.unmatched_calls = static_cast<std::size_t>(v.unmatched_call_count);
  return e;
}

PipelineError in_band_error(const std::pair<std::string, std::string>& f) {
  PipelineError e;
  e.kind = FailureKind::provider_in_band;
  e.in_band_type = f.first;
  e.detail = f.second.empty() ? "upstream stream failed" : f.second;
  return e;
}

std::string request_text(const ma::ResponsesRequest& request, const std::vector<Json>& input) {
  Json body = ma::to_json(request);
  body["input"] = input;
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

common::Result<std::vector<Json>, PipelineError> compact_history(
    const CodexUpstream& upstream, const messages_api::ResponsesRequest& request,
    const std::vector<Json>& items, const std::string& conversation_id,
    const std::atomic<bool>& cancel) {
  auto body = compact_request_body(request, items);
  if (!body) return std::unexpected(compaction_error(CompactionFailure::no_input));
  // One call, never retried: its failure is the turn's.
  auto client = codex_upstream_client(upstream, conversation_id, nullptr);
  auto answer = post_responses_json(*client, *body, cancel);
  if (!answer) return std::unexpected(PipelineError::from_upstream(answer.error()));
  std::vector<Json> items_out;
  items_out.reserve(answer->output.size());
  for (const auto& item : answer->output) items_out.push_back(ma::to_json(item));
  auto out = compaction_items(std::move(items_out));
  if (!out) return std::unexpected(compaction_error(out.error()));
  return std::move(*out);
}

common::Result<TurnOutcome, PipelineError> run_codex_turn(
    const CodexUpstream& upstream, std::string_view body, const std::string& message_id,
    const std::string& conversation_id, const TurnContext& context, const FrameSink* sink,
    Conversation& conversation) {
  auto& c = conversation;
  // A request without any answer of the assistant starts the conversation over; what is stored
  // belongs to an earlier one, and the request carries all the backend needs.
  if (!c.history.empty() && request_phase(body) == "initial") {
    reset_conversation(c);
    c.compaction_mark = 0;
    c.rollback_armed = false;
  }
  // A long shell output is kept in a file once, by the translation whose items go upstream: the
  // whole client history when nothing is stored, else the new turn (the stored history already
  // holds the earlier replacements). The other translation spills nothing.
  const auto spill = codex_translate::current_spill_settings();
  const codex_translate::SpillSettings keep_whole{0, {}};
  const bool fresh = c.history.empty();
  // Nothing stored, nothing to skip: the client's whole history goes.
  const auto* continuation = !fresh && c.continuation ? &*c.continuation : nullptr;
  auto prepared = codex_translate::prepare_turn_input(
      body, continuation, !fresh && c.resume_known, c.resume_position, fresh ? keep_whole : spill);
  if (!prepared) return std::unexpected(translate_error(prepared.error().message()));
  auto built = build_request(upstream, prepared->body, conversation_id, fresh ? spill : keep_whole);
  if (!built) return std::unexpected(built.error());
  Json summary = codex_pipeline::summarize_request_fields(built->request);
  auto request_input = codex_translate::collect_translated_values(built->request.input);
  if (!request_input) return std::unexpected(translate_error(request_input.error().message()));
  const auto history = history_values(c);
  auto canonical = build_canonical_input(history, *request_input, prepared->input);
  if (auto v = check_continuation(canonical.input, *request_input)) {
    log_continuation_failure(*v, conversation_id, context.log);
    return std::unexpected(continuation_error(*v));
  }
  record_turn_position(c, prepared->start_index, prepared->message_count);

  // A client that asked for no stream gets the answer assembled from the same events.
  auto assembly = codex_pipeline::new_turn_state();
  const FrameSink assemble = [&assembly](std::string_view f) {
    codex_pipeline::feed_messages_sse(assembly, f);
    return true;
  };
  HoldingSink holding(sink ? sink : &assemble);
  const FrameSink held = [&holding](std::string_view f) { return holding.write(f); };
  const FrameSink* relay_sink = &held;
  auto relayed = relay_turn(upstream, *built, request_text(built->request, canonical.input),
                            message_id, conversation_id, context, relay_sink);
  std::vector<Json> turn_items = std::move(canonical.turn_items);
  std::uint64_t repaired = 0;
  const bool too_long =
      relayed ? relayed->out.error_event && relayed->failure_code == "context_length_exceeded"
              : relayed.error().kind == FailureKind::status &&
                    relayed.error().status.context_length_exceeded;
  if (too_long && !holding.written() && !history.empty()) {
    // Once per turn: the stored history compacted by the backend, then the same turn again.
    holding.drop();
    auto compacted =
        compact_history(upstream, built->request, history, conversation_id, context.shutdown);
    if (!compacted) return std::unexpected(compacted.error());
    if (auto code = replace_history(c, *compacted); code != kAccepted) {
      return std::unexpected(translate_error(conversation_error_text(code)));
    }
    repaired = codex_pipeline::pair_function_call_outputs(turn_items, *compacted);
    std::vector<Json> input = *compacted;
    input.insert(input.end(), turn_items.begin(), turn_items.end());
    if (auto v = check_continuation(input, {})) {
      log_continuation_failure(*v, conversation_id, context.log);
      return std::unexpected(continuation_error(*v));
    }
    relayed = relay_turn(upstream, *built, request_text(built->request, input), message_id,
                         conversation_id, context, relay_sink);
  }
  if (!relayed) return std::unexpected(relayed.error());
  TurnOutcome out = std::move(relayed->out);
  out.request_summary = std::move(summary);
  out.repaired_count = repaired;
  out.pending_outputs = prepared->earlier_outputs + canonical.pending_outputs;
  if (out.error_event) {
    // A failed answer adds nothing to the history; a streamed one ends as the caller decides.
    if (sink) return std::unexpected(in_band_error(*out.error_event));
    return out;
  }
  if (!holding.release()) {
    PipelineError e;
    e.kind = FailureKind::downstream;
    e.detail = "client write failed";
    return std::unexpected(e);
  }
  if (!sink) out.answer = codex_pipeline::build_codex_request(assembly);
  const auto code = append_history(c, non_developer_items(turn_items), relayed->items);
  if (code == kEntryTooLarge || code == kHistoryFull) {
    out.history_not_retained = true;
  } else if (code != kAccepted) {
    return std::unexpected(translate_error(conversation_error_text(code)));
  }
  return out;
}

void serve_codex_turn(http_server::Request request, const TurnContext& context, std::string body,
                      bool stream, std::string conversation_id, std::uint8_t route_variant,
                      RedactionSession* redaction) {
  auto client = std::move(request).respond_raw();
  AnswerWriter writer(client);
  serve_codex_turn(writer, context, std::move(body), stream, std::move(conversation_id),
                   route_variant, redaction);
}

void serve_codex_turn(AnswerWriter& writer, const TurnContext& context, std::string body,
                      bool stream, std::string conversation_id, std::uint8_t route_variant,
                      RedactionSession* redaction) {
  const auto downstream = [](std::string_view detail) {
    PipelineError e;
    e.kind = FailureKind::downstream;
    e.detail = std::string(detail);
    return e;
  };
  // A body that cannot lose its secrets is refused with the short 500 before anything runs.
  const auto redact = [&] {
    auto redacted = redact_request_body(std::move(body), redaction);
    if (!redacted) {
      writer.write(error_response_bytes(500));
      return false;
    }
    body = std::move(*redacted);
    return true;
  };
  if (!redact()) return;
  auto answer_failure = [&](const PipelineError& e) {
    log_pipeline_failure(e, context.log);
    notify_codex_account_problem(e);
    auto reply = upstream_failure_reply(e);
    writer.write(
        response_bytes(reply.status, "application/json", reply.body, false, reply.headers));
  };

  // A side request (a title, a summary) gets a conversation of its own that ends with it.
  std::optional<ConversationStore> private_store;
  ConversationStore* store = &context.conversations;
  if (auto side = side_conversation_key(body, conversation_id)) {
    conversation_id = std::move(*side);
    private_store.emplace(context.options.conversation_limit);
    store = &*private_store;
  }
  auto upstream = codex_upstream_settings(context.options);
  if (!upstream) return answer_failure(upstream.error());
  // The backend's own access token never travels inside a request body either.
  if (redaction && remember_credential(*redaction, upstream->authorization) && !redact()) return;
  upstream->redaction = redaction;
  const std::string message_id = new_message_id();
  if (!valid_conversation_id(conversation_id)) {
    return answer_failure(translate_error("invalid bridge conversation id"));
  }
  auto conversation = store->acquire(conversation_id);
  if (!conversation) return answer_failure(translate_error(conversation.error().message()));

  std::optional<PipelineError> failed;
  bool head_sent = false;
  {
    std::lock_guard turn_lock((*conversation)->mu);
    auto& c = **conversation;
    // The callers' 0 names no route.
    if (adopt_route_kind(c, route_variant == 0 ? kRouteKindUnset : route_variant)) {
      context.fuse.reset(conversation_id);
    }
    if (context.fuse.tripped(conversation_id)) {
      Json e = event("cache_health_fuse_refused");
      e["conversation_scope"] = conversation_scope(conversation_id);
      log_event(context.log, std::move(e), true);
      writer.write(response_bytes(400, "application/json", fuse_refusal_body()));
      return;
    }
    auto log_usage = [&](Json e) { log_event(context.log, std::move(e), true); };
    // What a finished turn leaves in the log and in the conversation.
    const auto after_turn = [&](const TurnOutcome& o) {
      if (o.repaired_count != 0) {
        Json e = event("orphaned_outputs_repaired");
        e["conversation_scope"] = conversation_scope(conversation_id);
        e["repaired_count"] = o.repaired_count;
        e["reason"] = "history_compaction_elided_the_originating_call";
        log_event(context.log, std::move(e), false);
      }
      if (o.pending_outputs != 0) {
        log_pending_outputs_event(context.log, conversation_id, o.pending_outputs);
      }
      if (o.history_not_retained) {
        // The answer went out whole; the next request starts from an empty history.
        reset_conversation(c);
        c.compaction_mark = 0;
        c.rollback_armed = false;
      }
    };
    if (stream) {
      // A streamed answer may wait on a slow reader as long as on the upstream; 0 counts as 300 s.
      const auto send_timeout = context.options.upstream_read_timeout.count() == 0
                                    ? std::chrono::milliseconds(300'000)
                                    : context.options.upstream_read_timeout;
      SseSink sse(writer, send_timeout);
      bool restore_failed = false;
      launch_redaction::stream::StreamRestorer restorer;  // this answer's own held-back bytes
      FrameSink sink = [&](std::string_view f) {
        if (!redaction) return sse.send(f);
        auto restored = launch_redaction::stream::restore_frame(*redaction, restorer, f);
        if (!restored) {
          restore_failed = true;
          return false;
        }
        // An empty slice would end the body: a frame held back whole sends nothing yet.
        return restored->empty() || sse.send(*restored);
      };
      auto outcome =
          run_codex_turn(*upstream, body, message_id, conversation_id, context, &sink, c);
      if (restore_failed) outcome = std::unexpected(downstream("secret restoration failed"));
      if (redaction) {
        // Whatever the outcome, the restorer gives back what it still holds.
        auto rest = launch_redaction::stream::finish(*redaction, restorer);
        if (!rest) {
          outcome = std::unexpected(downstream("secret restoration failed"));
        } else if (!rest->empty() && !sse.send(*rest)) {
          outcome = std::unexpected(downstream("client write failed"));
        }
      }
      head_sent = sse.head_sent();
      if (outcome) {
        if (head_sent) writer.write(chunk_bytes({}));
        after_turn(*outcome);
        record_turn_usage(context.fuse, context.status, conversation_id, outcome->model,
                          outcome->usage, log_usage);
      } else {
        failed = outcome.error();
      }
    } else {
      auto outcome =
          run_codex_turn(*upstream, body, message_id, conversation_id, context, nullptr, c);
      if (!outcome) {
        failed = outcome.error();
      } else if (outcome->error_event) {
        PipelineError e;
        e.kind = FailureKind::provider_in_band;
        e.in_band_type = outcome->error_event->first;
        e.detail = outcome->error_event->second.empty() ? "upstream stream failed"
                                                        : outcome->error_event->second;
        failed = std::move(e);
      } else {
        auto text = outcome->answer
                        ? outcome->answer->dump(-1, ' ', false, Json::error_handler_t::replace)
                        : std::string("null");
        auto restored = redaction ? restore_response_body(text, *redaction)
                                  : common::Result<std::string, RedactionFailure>(std::move(text));
        if (!restored) {
          failed = downstream("secret restoration failed");
        } else {
          writer.write(response_bytes(200, "application/json", *restored));
          after_turn(*outcome);
          record_turn_usage(context.fuse, context.status, conversation_id, outcome->model,
                            outcome->usage, log_usage);
        }
      }
    }
  }
  if (!failed) return;
  if (head_sent) {
    // The client has the events so far; the stream ends without a JSON error after them.
    log_pipeline_failure(*failed, context.log);
    writer.write(chunk_bytes({}));
    return;
  }
  answer_failure(*failed);
}

}  // namespace dorv::codex_bridge
