/*
 * Runs one exported function of a WebAssembly module under a time limit and turns its i32 result
 * into an exit code. The module's bytes are scanned for a memory export, then parsed, loaded,
 * linked to `host.log`, started and called, in that order. Text from the guest collects in a
 * HostState and is printed only if the call succeeds. The deadline is kept per thread, because the
 * interpreter's yield hook takes no arguments through which it could be passed.
 */
#include "main/main/wasm.hpp"
#include "common/error.hpp"

#include <unistd.h>
#include <wasm3.h>

#include <fmt/core.h>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"
#include "strict_json/writer.hpp"

namespace {

// The interpreter asks the host at every call and loop iteration whether to go on; the clock is
// read only every few thousand asks so the check costs almost nothing.
thread_local std::optional<std::chrono::steady_clock::time_point> t_deadline;
thread_local std::uint32_t t_asks = 0;
constexpr const char* kTimedOut = "execution time limit exceeded";

}  // namespace

// The interpreter finds this hook by its C name, so name and linkage must stay. Every 4096th ask
// reads the clock, and returning a text other than m3Err_none stops the guest with that text as
// the result.
extern "C" M3Result m3_Yield() {
  if (!t_deadline || (++t_asks & 0xFFF) != 0) return m3Err_none;
  return std::chrono::steady_clock::now() >= *t_deadline ? kTimedOut : m3Err_none;
}

namespace dorv::main {
namespace {

constexpr std::size_t kMaxModuleBytes = 256u << 20;

struct HostState {
  std::string log;
  bool exports_memory = false;
};

// LEB128 of at most 32 bits; false on a malformed or truncated number.
bool read_leb(const std::string& b, std::size_t& i, std::uint32_t& out) {
  out = 0;
  // Each byte adds seven bits, lowest first, for at most five bytes: 0x80 0x02 gives 0 + (2 << 7)
  // = 256. `i` is left just past the number.
  for (int shift = 0; shift < 35; shift += 7) {
    if (i >= b.size()) return false;
    const auto byte = static_cast<unsigned char>(b[i++]);
    out |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// Whether the module exports a memory named "memory" (the interpreter does not keep memory
// export names). A malformed module answers false; the interpreter reports what is wrong.
bool exports_memory(const std::string& b) {
  if (b.size() < 8 || b.compare(0, 4, std::string("\0asm", 4)) != 0) return false;
  // Sections start after the eight header bytes.
  std::size_t i = 8;
  while (i < b.size()) {
    const auto id = static_cast<unsigned char>(b[i++]);
    std::uint32_t size = 0;
    // A section must fit in the bytes that remain, so `end` never lies past the buffer.
    if (!read_leb(b, i, size) || size > b.size() - i) return false;
    const std::size_t end = i + size;
    // Section 7 holds the exports; the others are skipped by their size.
    if (id == 7) {
      std::uint32_t count = 0;
      if (!read_leb(b, i, count)) return false;
      for (std::uint32_t n = 0; n < count; ++n) {
        std::uint32_t len = 0;
        if (!read_leb(b, i, len) || len > end - i) return false;
        const std::string name = b.substr(i, len);
        i += len;
        if (i >= end) return false;
        const auto kind = static_cast<unsigned char>(b[i++]);
        // The index is not used, but must be read to reach the next entry.
        std::uint32_t index = 0;
        if (!read_leb(b, i, index)) return false;
        // Kind 2 is a memory; a function that happens to be called "memory" does not count.
        if (kind == 2 && name == "memory") return true;
      }
      return false;
    }
    i = end;
  }
  return false;
}

// Appends guest text to the log. A trap here ends the guest's call with the given message.
m3ApiRawFunction(wasm_host_log) {
  m3ApiGetArg(std::int32_t, ptr);
  m3ApiGetArg(std::int32_t, len);
  auto* host = static_cast<HostState*>(_ctx->userdata);
  if (!host->exports_memory) m3ApiTrap("guest did not export memory");
  if (ptr < 0) m3ApiTrap("host.log received a negative pointer");
  if (len < 0) m3ApiTrap("host.log received a negative length");
  std::uint32_t size = 0;
  auto* mem = m3_GetMemory(runtime, &size, 0);
  // Summed in 64 bits so the addition cannot wrap. With 65536 bytes of memory, pointer 65530 and
  // length 10 reach 65540 and trap; an empty text at exactly 65536 passes.
  if (static_cast<std::uint64_t>(ptr) + static_cast<std::uint64_t>(len) > size)
    m3ApiTrap("host.log pointer was out of bounds");
  if (len > 0)
    host->log.append(reinterpret_cast<const char*>(mem) + ptr, static_cast<std::size_t>(len));
  m3ApiSuccess();
}

// A value that is not a positive whole number of milliseconds is said, and the default kept.
std::chrono::milliseconds time_limit() {
  auto v = common::env::get("DORV_WASM_TIME_LIMIT_MS");
  if (!v) return kWasmTimeLimit;
  auto ms = common::parse_decimal<std::int64_t>(*v, common::LeadingPlus::allowed);
  if (ms && *ms > 0) return std::chrono::milliseconds(*ms);
  common::log::warning(
      "DORV_WASM_TIME_LIMIT_MS={} is not a positive number of milliseconds: the "
      "limit stays {} ms",
      *v, kWasmTimeLimit.count());
  return kWasmTimeLimit;
}

// The interpreter's reason with the detail it keeps beside it, when it has one.
std::string reason(IM3Runtime rt, M3Result r) {
  std::string text = r;
  if (rt) {
    M3ErrorInfo info{};
    m3_GetErrorInfo(rt, &info);
    // The detail is left out when the reason already contains it.
    if (info.message && *info.message && text.find(info.message) == std::string::npos)
      text += fmt::format(" ({})", info.message);
  }
  return text;
}

}  // namespace

common::Result<WasmOutcome> run_wasm_module(const std::filesystem::path& module,
                                            const std::string& invoke) {
  // Modules are small; a path that names something huge (or endless) is refused, not read.
  auto bytes = common::read_file(module, kMaxModuleBytes);
  if (!bytes) return common::fail(std::generic_category().message(bytes.error().code));
  // The parsed module keeps pointing into these bytes, so they must outlive the runtime. Bytes and
  // host state are declared before the environment and runtime, and are therefore destroyed after
  // them.
  const std::string& b = *bytes;
  HostState host;
  host.exports_memory = exports_memory(b);

  std::unique_ptr<M3Environment, void (*)(IM3Environment)> env(m3_NewEnvironment(),
                                                               m3_FreeEnvironment);
  if (!env) return common::fail(std::string("failed to create the WebAssembly engine"));
  IM3Module mod = nullptr;
  if (M3Result r = m3_ParseModule(env.get(), &mod, reinterpret_cast<const std::uint8_t*>(b.data()),
                                  static_cast<std::uint32_t>(b.size())))
    return common::fail(fmt::format("failed to load '{}': {}", module.string(), r));
  std::unique_ptr<M3Runtime, void (*)(IM3Runtime)> rt(m3_NewRuntime(env.get(), 1 << 20, &host),
                                                      m3_FreeRuntime);
  if (!rt) {
    m3_FreeModule(mod);
    return common::fail(std::string("failed to create the WebAssembly runtime"));
  }
  // A successful load hands the module to the runtime, which frees it. Until then it belongs to
  // this function, hence the explicit frees on this path and the one above.
  if (M3Result r = m3_LoadModule(rt.get(), mod)) {
    m3_FreeModule(mod);
    return common::fail(fmt::format("failed to instantiate guest: {}", reason(rt.get(), r)));
  }
  // A module that does not import host.log simply has nothing to link.
  if (M3Result r = m3_LinkRawFunctionEx(mod, "host", "log", "v(ii)", &wasm_host_log, &host);
      r && r != m3Err_functionLookupFailed)
    return common::fail(fmt::format("failed to register host imports: {}", r));

  const auto limit = time_limit();
  // One deadline covers the start function and the invoked export together; parsing and loading
  // come before it.
  t_deadline = std::chrono::steady_clock::now() + limit;
  t_asks = 0;
  // Clears the deadline on every way out, so a later run on this thread does not meet an expired
  // one.
  struct Clear {
    ~Clear() { t_deadline.reset(); }
  } clear;
  // Must follow the linking, because start code may already call `host.log`.
  if (M3Result r = m3_RunStart(mod))
    return common::fail(fmt::format("failed to start guest: {}", reason(rt.get(), r)));

  IM3Function fn = nullptr;
  const std::string unresolved = fmt::format(
      "failed to resolve exported zero-argument function '{}' in '{}'", invoke, module.string());
  if (m3_FindFunction(&fn, rt.get(), invoke.c_str()) || !fn) return common::fail(unresolved);
  // A function with the wrong signature gets the same message as a missing one: exactly no
  // arguments and one i32 result are accepted.
  if (m3_GetArgCount(fn) != 0 || m3_GetRetCount(fn) != 1 || m3_GetRetType(fn, 0) != c_m3Type_i32)
    return common::fail(unresolved);
  if (M3Result r = m3_CallV(fn)) {
    // Compares pointers, not text: the hook returns this very constant, so a match means the time
    // limit was hit.
    std::string why =
        r == kTimedOut ? fmt::format("{} ({} ms)", kTimedOut, limit.count()) : reason(rt.get(), r);
    return common::fail(fmt::format("wasm function '{}' failed: {}", invoke, why));
  }
  std::int32_t value = 0;
  if (M3Result r = m3_GetResultsV(fn, &value))
    return common::fail(fmt::format("wasm function '{}' failed: {}", invoke, r));
  return WasmOutcome{value, common::utf8::lossy(host.log)};
}

// Both 256 and -1 give 255; cut to one byte, 256 would have read as success.
int wasm_exit_code(std::int32_t value) {
  return value >= 0 && value <= 255 ? value : 255;
}

// A dry run describes the request as JSON without opening the module. A failed run gives 1, which
// a guest may also return; the error line on stderr tells them apart.
int run_wasm_command(bool dry_run, const std::string& module, const std::string& invoke) {
  if (dry_run) {
    strict_json::Writer w;
    w.begin_object();
    w.key("mode");
    w.value("wasm");
    w.key("module");
    w.value(module);
    w.key("invoke");
    w.value(invoke);
    w.end_object();
    (void)common::write_all(STDOUT_FILENO, w.take() + "\n");
    return 0;
  }
  auto r = run_wasm_module(module, invoke);
  if (!r) {
    (void)common::write_all(STDERR_FILENO, "error: " + r.error().message() + "\n");
    return 1;
  }
  (void)common::write_all(STDOUT_FILENO, r->log);
  return wasm_exit_code(r->value);
}

}  // namespace dorv::main
