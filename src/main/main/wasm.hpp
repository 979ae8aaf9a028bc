#pragma once
// `dorv wasm MODULE INVOKE`: runs one exported zero-argument function of a local WebAssembly
// module in the embedded interpreter. The module's one import, `host.log`, hands text to dorv,
// printed after the call returns; the function's result becomes the exit code.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include "common/error.hpp"

namespace dorv::main {

// A module still running after this long is stopped (DORV_WASM_TIME_LIMIT_MS overrides it).
inline constexpr std::chrono::milliseconds kWasmTimeLimit{60000};

struct WasmOutcome {
  std::int32_t value = 0;
  std::string log;  // what host.log received, as text
};

common::Result<WasmOutcome> run_wasm_module(const std::filesystem::path& module,
                                            const std::string& invoke);
// An exit status is one byte: a result outside 0..255 leaves with 255, so no failure can wrap
// around to 0.
int wasm_exit_code(std::int32_t value);
int run_wasm_command(bool dry_run, const std::string& module, const std::string& invoke);

}  // namespace dorv::main
