/*
 * Runs a workflow script in QuickJS and turns its agent() promises into batches for a native
 * callback. run_workflow installs the host functions and the prelude, evaluates the prepared
 * script, then loops: it drains the promise jobs, checks whether main has settled, passes the
 * collected requests to the runner and settles their promises, which queues the next jobs.
 * EngineState, reached through the context's opaque pointer, is what the host functions and settle
 * callbacks write and the loop reads. The deadline is armed while script code may run and lifted
 * while agents work.
 */
#include "workflow/workflow/engine.hpp"

#include <fmt/format.h>
#include <quickjs.h>

#include "common/utf8.hpp"
#include "strict_json/fields.hpp"

namespace dorv::workflow::engine {

namespace {

using Clock = std::chrono::steady_clock;

// The prelude every script runs after: the script-facing functions over the host functions.
constexpr std::string_view kPrelude = R"js(
(() => {
  const pending = new Map();
  let currentPhase = null;
  globalThis.phase = (title) => { __dorv_phase(String(title)); currentPhase = String(title); };
  globalThis.agent = (prompt, opts = {}) => new Promise((resolve, reject) => {
    const o = Object.assign({}, opts);
    if (o.phase === undefined && currentPhase !== null) o.phase = currentPhase;
    const id = __dorv_agent(String(prompt), JSON.stringify(o));
    pending.set(id, [resolve, reject]);
  });
  globalThis.parallel = (thunks) =>
    Promise.all(thunks.map((t) => (typeof t === "function" ? t() : t)));
  globalThis.pipeline = (items, ...stages) =>
    Promise.all(items.map(async (item) => {
      let value = item;
      for (const stage of stages) value = await stage(value);
      return value;
    }));
  globalThis.__dorv_resolve = (id, ok, err) => {
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (err === null || err === undefined) entry[0](JSON.parse(ok)); else entry[1](new Error(err));
  };
})();
)js";

// The file name that stack traces show for the prelude and the script; js_error_text passes those
// traces on.
constexpr const char* kFileName = "eval_script";

// State shared between the native loop and the callbacks QuickJS makes. It must outlive the
// Engine, whose destructor releases the value held here.
struct EngineState {
  std::vector<AgentRequest> requests;
  std::vector<std::string> phases;
  std::optional<meta::Meta> meta;
  // Raised before use, so the first request gets 1, and never reset between batches.
  std::uint32_t next_id = 0;
  // How main settled: 0 pending, 1 fulfilled (value held), 2 rejected.
  int settled = 0;
  // An owned reference once settled is 1; ~Engine frees it.
  JSValue value = JS_UNDEFINED;
  // The maximum means no limit is in force.
  Clock::time_point deadline = Clock::time_point::max();
  // Never cleared, so once the time limit has struck, Runner::failure reports it whatever text it
  // is given.
  bool interrupted = false;
};

// Works only after JS_SetContextOpaque, which run_workflow calls before it defines the host
// functions.
EngineState& state_of(JSContext* ctx) {
  return *static_cast<EngineState*>(JS_GetContextOpaque(ctx));
}

// Converting a value can run script code and throw. Such an exception is taken and dropped so that
// it does not stay pending, and the text is then empty. The explicit length keeps embedded null
// characters.
std::string text_of(JSContext* ctx, JSValueConst v) {
  std::size_t len = 0;
  const char* s = JS_ToCStringLen(ctx, &len, v);
  if (!s) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return {};
  }
  std::string out(s, len);
  JS_FreeCString(ctx, s);
  return out;
}

// A property that is missing, not a string or whose getter throws reads as empty, so describing
// one error cannot leave another pending.
std::string string_property(JSContext* ctx, JSValueConst obj, const char* name) {
  JSValue v = JS_GetPropertyStr(ctx, obj, name);
  std::string out;
  if (JS_IsException(v))
    JS_FreeValue(ctx, JS_GetException(ctx));
  else if (JS_IsString(v))
    out = text_of(ctx, v);
  JS_FreeValue(ctx, v);
  return out;
}

// The text of the pending exception, which is taken.
std::string js_error_text(JSContext* ctx) {
  JSValue exc = JS_GetException(ctx);
  std::string out;
  if (JS_IsObject(exc)) {
    const auto name = string_property(ctx, exc, "name");
    const auto message = string_property(ctx, exc, "message");
    const auto stack = string_property(ctx, exc, "stack");
    // An error object gives "name: message" with the stack below; the trim removes the line feed
    // left over when there is no stack.
    if (!name.empty() || !message.empty())
      out = std::string(
          common::utf8::trim_white_space(fmt::format("{}: {}\n{}", name, message, stack)));
  }
  // Reached for thrown values that are not errors: throw "x" gives "uncaught JS value: x".
  if (out.empty()) out = "uncaught JS value: " + text_of(ctx, exc);
  JS_FreeValue(ctx, exc);
  return out;
}

// JS_SetPropertyStr takes over the string and JS_Throw the error object, so nothing is freed here.
// The result is the exception marker that a host function has to return.
JSValue throw_error(JSContext* ctx, const std::string& message) {
  JSValue err = JS_NewError(ctx);
  JS_SetPropertyStr(ctx, err, "message", JS_NewStringLen(ctx, message.data(), message.size()));
  return JS_Throw(ctx, err);
}

// Accepts real strings only, without converting; a missing argument and a wrong type look the same
// to the caller.
std::optional<std::string> string_arg(JSContext* ctx, int argc, JSValueConst* argv, int i) {
  if (i >= argc || !JS_IsString(argv[i])) return std::nullopt;
  return text_of(ctx, argv[i]);
}

JSValue host_meta(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto text = string_arg(ctx, argc, argv, 0);
  if (!text) return JS_ThrowTypeError(ctx, "__dorv_meta expects a string");
  // Text that is not JSON reads as null, which the meta refuses.
  const bool is_json = Json::accept(*text);
  auto meta = meta::parse_meta(is_json ? std::string_view(*text) : std::string_view("null"));
  // A refused meta is thrown into the script, and the stored one stays as it was.
  if (!meta) return throw_error(ctx, meta.error().message());
  state_of(ctx).meta = std::move(*meta);
  return JS_UNDEFINED;
}

// Without a meta, or with one that lists no phases, any title passes; otherwise it has to match a
// listed title exactly.
bool phase_declared(const EngineState& s, const std::string& title) {
  if (!s.meta || s.meta->phases.empty()) return true;
  for (const auto& p : s.meta->phases)
    if (p.title == title) return true;
  return false;
}

JSValue host_phase(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto title = string_arg(ctx, argc, argv, 0);
  if (!title) return JS_ThrowTypeError(ctx, "__dorv_phase expects a string");
  auto& s = state_of(ctx);
  // Checked before the title is recorded. The throw also stops the prelude's phase() ahead of its
  // assignment to currentPhase, so later agent() calls do not inherit a refused title.
  if (!phase_declared(s, *title))
    return throw_error(ctx, meta::MetaError::undeclared_phase(*title).message());
  s.phases.push_back(std::move(*title));
  return JS_UNDEFINED;
}

// The options of one agent() call that the host reads; schema stays null when none was given.
struct AgentOpts {
  std::optional<std::string> label, phase, model;
  Json schema;
};

// Any key the options do not name is the script's own.
constexpr auto opts_fields = [](auto& v, auto& o) {
  v("label", o.label, strict_json::defaulted);
  v("phase", o.phase, strict_json::defaulted);
  v("model", o.model, strict_json::defaulted);
  v("schema", o.schema, strict_json::defaulted);
};
constexpr strict_json::Fields kOpts{"struct AgentOpts", opts_fields, {.allow_array = false}};

strict_json::Status read_json(strict_json::Reader& r, AgentOpts& out) {
  return kOpts.read(r, out);
}

// Options that do not read as such an object leave all four absent.
AgentOpts read_opts(std::string_view text) {
  AgentOpts opts;
  auto r = strict_json::Reader::document(text);
  auto status = r.read(opts);
  if (status) status = r.finish();
  // Returns a fresh object, so fields filled before the failure do not get through.
  if (!status) return {};
  return opts;
}

// Only records the request and returns its id; no agent starts here. The prelude files the
// promise's callbacks under that id, and run_workflow settles it after the batch has run.
JSValue host_agent(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto prompt = string_arg(ctx, argc, argv, 0);
  auto options = string_arg(ctx, argc, argv, 1);
  if (!prompt || !options) return JS_ThrowTypeError(ctx, "__dorv_agent expects two strings");
  auto opts = read_opts(*options);
  auto& s = state_of(ctx);
  // Comes before the id is taken, so a refused call uses up no number and leaves no request.
  if (opts.phase && !phase_declared(s, *opts.phase))
    return throw_error(ctx, meta::MetaError::undeclared_phase(*opts.phase).message());
  AgentRequest req{++s.next_id,           std::move(*prompt),    std::move(opts.label),
                   std::move(opts.phase), std::move(opts.model), std::nullopt};
  // A null schema counts as none, which later decides whether the agent must return structured
  // output.
  if (!opts.schema.is_null()) req.schema = std::move(opts.schema);
  s.requests.push_back(std::move(req));
  return JS_NewInt64(ctx, s.next_id);
}

JSValue on_fulfilled(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto& s = state_of(ctx);
  if (s.settled == 0) {
    s.settled = 1;
    // The argument is only borrowed for the call, so it is duplicated to outlive it.
    s.value = JS_DupValue(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
  }
  return JS_UNDEFINED;
}

// Keeps no reason; run_workflow reads the text from the global __dorv_error.
JSValue on_rejected(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  auto& s = state_of(ctx);
  if (s.settled == 0) s.settled = 2;
  return JS_UNDEFINED;
}

// QuickJS calls this now and then while script code runs, and a nonzero return aborts that code.
// This is what stops an endless loop that never returns to the host.
int interrupt(JSRuntime*, void* opaque) {
  auto& s = *static_cast<EngineState*>(opaque);
  if (Clock::now() < s.deadline) return 0;
  s.interrupted = true;
  return 1;
}

// Owns the runtime and context, so every early return in run_workflow releases them.
struct Engine {
  JSRuntime* rt = nullptr;
  JSContext* ctx = nullptr;
  EngineState* state = nullptr;
  ~Engine() {
    if (ctx) {
      // The held value must go before its context, and the context before the runtime.
      JS_FreeValue(ctx, state->value);
      state->value = JS_UNDEFINED;
      JS_FreeContext(ctx);
    }
    if (rt) JS_FreeRuntime(rt);
  }
};

bool define(JSContext* ctx, const char* name, JSCFunction* fn, int length) {
  JSValue global = JS_GetGlobalObject(ctx);
  // The property takes over the new function object, so only the global is freed.
  const int rc = JS_SetPropertyStr(ctx, global, name, JS_NewCFunction(ctx, fn, name, length));
  JS_FreeValue(ctx, global);
  return rc >= 0;
}

// Evaluates global strict code; false leaves the exception pending.
bool eval(JSContext* ctx, const std::string& text) {
  // JS_Eval needs a null character after the given length, which is why the text arrives as
  // std::string and not as a view.
  JSValue v =
      JS_Eval(ctx, text.c_str(), text.size(), kFileName, JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  const bool ok = !JS_IsException(v);
  JS_FreeValue(ctx, v);
  return ok;
}

// The caller owns the result and must check it for an exception.
JSValue global_property(JSContext* ctx, const char* name) {
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue v = JS_GetPropertyStr(ctx, global, name);
  JS_FreeValue(ctx, global);
  return v;
}

// Attaches the settle callbacks to main's promise; false leaves the exception pending.
bool watch_main(JSContext* ctx) {
  JSValue main = global_property(ctx, "__dorv_main");
  if (JS_IsException(main)) return false;
  JSValue fns[2] = {JS_NewCFunction(ctx, on_fulfilled, "", 1),
                    JS_NewCFunction(ctx, on_rejected, "", 1)};
  JSAtom then = JS_NewAtom(ctx, "then");
  // Calls main.then(on_fulfilled, on_rejected). The arguments are borrowed, so both functions are
  // freed below whether or not the call succeeded.
  JSValue r = JS_Invoke(ctx, main, then, 2, fns);
  JS_FreeAtom(ctx, then);
  JS_FreeValue(ctx, fns[0]);
  JS_FreeValue(ctx, fns[1]);
  JS_FreeValue(ctx, main);
  const bool ok = !JS_IsException(r);
  JS_FreeValue(ctx, r);
  return ok;
}

// Pairs the run-time window with the wording of failures, since both depend on the limits. It
// holds references and must not outlive the engine or the limits.
class Runner {
 public:
  Runner(Engine& e, const Limits& limits) : e_(e), limits_(limits) {}

  // Opens the window in which script code may run.
  void arm() { e_.state->deadline = Clock::now() + limits_.run_time; }
  // Lifts the limit while agents work, so their time is not charged to the script.
  void disarm() { e_.state->deadline = Clock::time_point::max(); }

  common::Error failure(std::string text) const {
    // Tested first: a time-out replaces whatever text the aborted code produced.
    if (e_.state->interrupted)
      return {
          fmt::format("workflow script ran for more than {} s without waiting on an agent; "
                      "stopped",
                      std::chrono::duration<double>(limits_.run_time).count())};
    // Running out of memory arrives as an ordinary error and is recognised by its words. The shift
    // turns bytes into MiB: 268435456 >> 20 is 256.
    if (text.find("out of memory") != std::string::npos)
      return {fmt::format("workflow script used more than its memory limit of {} MiB; stopped",
                          limits_.memory_bytes >> 20)};
    return {std::move(text)};
  }
  // Takes the pending exception, so call it once and only after a call that reported one.
  common::Error js_failure() const { return failure(js_error_text(e_.ctx)); }

 private:
  Engine& e_;
  const Limits& limits_;
};

// Runs queued promise jobs until none are left, including those that jobs add. A job that fails
// ends the drain, and its exception is freed; the caller learns the cause from interrupted and
// settled.
void run_jobs(JSRuntime* rt) {
  while (JS_IsJobPending(rt)) {
    JSContext* job_ctx = nullptr;
    if (JS_ExecutePendingJob(rt, &job_ctx) < 0) {
      if (job_ctx) JS_FreeValue(job_ctx, JS_GetException(job_ctx));
      break;
    }
  }
}

}  // namespace

// Absent options are written as null, so the object has the same six keys for each request.
Json request_json(const AgentRequest& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["prompt"] = r.prompt;
  j["label"] = r.label ? Json(*r.label) : Json(nullptr);
  j["phase"] = r.phase ? Json(*r.phase) : Json(nullptr);
  j["model"] = r.model ? Json(*r.model) : Json(nullptr);
  j["schema"] = r.schema ? *r.schema : Json(nullptr);
  return j;
}

common::Result<WorkflowOutput, common::Error> run_workflow(const std::string& source,
                                                           const Json& args,
                                                           const AgentRunner& runner,
                                                           const Limits& limits) {
  auto script = meta::prepare_script(source);
  if (!script) return std::unexpected(common::Error{script.error().message()});
  // Declared before the Engine so that it is destroyed after it; ~Engine still reads the state.
  EngineState state;
  Engine e;
  e.state = &state;
  e.rt = JS_NewRuntime();
  if (!e.rt) return std::unexpected(common::Error{"cannot create the JavaScript runtime"});
  // Set before the context is created, so the context's own objects count towards the limit.
  JS_SetMemoryLimit(e.rt, limits.memory_bytes);
  JS_SetInterruptHandler(e.rt, interrupt, &state);
  e.ctx = JS_NewContext(e.rt);
  if (!e.ctx) return std::unexpected(common::Error{"cannot create the JavaScript context"});
  JS_SetContextOpaque(e.ctx, &state);
  Runner run(e, limits);
  JSContext* ctx = e.ctx;

  // The prelude, the arguments and the script's top-level code share this one window.
  run.arm();
  if (!define(ctx, "__dorv_meta", host_meta, 1) || !define(ctx, "__dorv_phase", host_phase, 1) ||
      !define(ctx, "__dorv_agent", host_agent, 2) || !eval(ctx, std::string(kPrelude)))
    return std::unexpected(run.js_failure());
  {
    const std::string text = args.dump(-1, ' ', false, Json::error_handler_t::replace);
    JSValue value = JS_ParseJSON(ctx, text.c_str(), text.size(), "args");
    if (JS_IsException(value)) return std::unexpected(run.js_failure());
    JSValue global = JS_GetGlobalObject(ctx);
    // Takes over value even when it fails, so value is not freed here.
    const int rc = JS_SetPropertyStr(ctx, global, "args", value);
    JS_FreeValue(ctx, global);
    if (rc < 0) return std::unexpected(run.js_failure());
  }
  // Runs the script up to its first waits; agent() calls made here are already in state.requests
  // when the loop begins.
  if (!eval(ctx, *script) || !watch_main(ctx)) return std::unexpected(run.js_failure());

  std::vector<AgentRecord> agents;
  while (true) {
    // Each round gets a full new window, so the limit applies to each stretch between agents, not
    // to the whole run.
    run.arm();
    run_jobs(e.rt);
    // Comes first because an aborted script may leave main pending, which would otherwise be
    // reported as a promise nobody settles.
    if (state.interrupted) return std::unexpected(run.failure({}));
    // Tested before the requests are collected, so calls still unanswered when main finishes are
    // not run.
    if (state.settled == 1) {
      JSValue text = JS_JSONStringify(ctx, state.value, JS_UNDEFINED, JS_UNDEFINED);
      if (JS_IsException(text)) return std::unexpected(run.js_failure());
      Json result = nullptr;
      // A value with no JSON form, such as undefined or a function, gives a null result.
      if (!JS_IsUndefined(text)) {
        result = Json::parse(text_of(ctx, text), nullptr, false);
        if (result.is_discarded()) result = nullptr;
      }
      JS_FreeValue(ctx, text);
      if (!state.meta)
        return std::unexpected(common::Error{meta::MetaError::no_meta_export().message()});
      return WorkflowOutput{*state.meta, state.phases, std::move(result), std::move(agents)};
    }
    if (state.settled == 2) {
      JSValue err = global_property(ctx, "__dorv_error");
      // Stands when __dorv_error holds no string.
      std::string text = "workflow rejected";
      if (JS_IsException(err))
        JS_FreeValue(ctx, JS_GetException(ctx));
      else if (JS_IsString(err))
        text = text_of(ctx, err);
      JS_FreeValue(ctx, err);
      return std::unexpected(run.failure(std::move(text)));
    }
    // Holds all requests made since the last round: three agent() calls under one parallel()
    // arrive as one batch of three.
    std::vector<AgentRequest> batch = std::move(state.requests);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    state.requests.clear();
    // Main is pending, no job is left and no agent was asked for, so another round would change
    // nothing.
    if (batch.empty())
      return std::unexpected(
          common::Error{"workflow is waiting on a promise that no agent() call will settle"});
    run.disarm();
    auto outcomes = runner(batch);
    run.arm();
    // Outcomes are matched to requests by index below, so the counts must agree.
    if (outcomes.size() != batch.size())
      return std::unexpected(common::Error{fmt::format(
          "agent runner returned {} results for {} requests", outcomes.size(), batch.size())});
    JSValue resolve = global_property(ctx, "__dorv_resolve");
    if (JS_IsException(resolve)) return std::unexpected(run.js_failure());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // The arguments are id, ok and err. An err left undefined makes the prelude resolve with the
      // parsed ok text; a string there rejects the promise with an Error.
      JSValue argv[3] = {JS_NewInt64(ctx, batch[i].id), JS_UNDEFINED, JS_UNDEFINED};
      if (outcomes[i]) {
        const auto ok = outcomes[i]->dump(-1, ' ', false, Json::error_handler_t::replace);
        argv[1] = JS_NewStringLen(ctx, ok.data(), ok.size());
      } else {
        argv[2] =
            JS_NewStringLen(ctx, outcomes[i].error().text.data(), outcomes[i].error().text.size());
      }
      // Only settles the promise; the script code waiting on it runs in run_jobs in the next
      // round, after the whole batch is settled.
      JSValue r = JS_Call(ctx, resolve, JS_UNDEFINED, 3, argv);
      // JS_Call borrows its arguments, so they are freed before the failure check and on both
      // paths.
      for (auto& v : argv) JS_FreeValue(ctx, v);
      const bool failed = JS_IsException(r);
      JS_FreeValue(ctx, r);
      if (failed) {
        JS_FreeValue(ctx, resolve);
        return std::unexpected(run.js_failure());
      }
      // Moved only now, since the id and the outcome were still needed above. The records keep the
      // order of the calls.
      agents.push_back({std::move(batch[i]), std::move(outcomes[i])});
    }
    JS_FreeValue(ctx, resolve);
  }
}

}  // namespace dorv::workflow::engine
