#pragma once
// The per-script record of successful agent results, keyed by a digest of each call's inputs, so
// a rerun with --reuse answers unchanged calls without starting the agent again.
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "workflow/workflow/engine.hpp"

namespace dorv::workflow::cache {

struct ResultCache {
  std::filesystem::path file;
  std::unordered_map<std::string, engine::Json> entries;
};

// <root>/.dorv/workflow/cache/<stem>.jsonl
std::filesystem::path cache_file_path(const std::filesystem::path& root,
                                      const std::filesystem::path& script);
// The script's file name without its last extension, or "workflow" when it has no file name.
std::string script_stem(const std::filesystem::path& script);
// SHA-256 of {"prompt","label","phase","model","schema"} as compact JSON; the id is not part of it.
std::string cache_key(const engine::AgentRequest& request);

// With reuse the file's entries are loaded; without, the file is emptied. Failures only mean an
// empty cache.
ResultCache open_cache(const std::filesystem::path& file, bool reuse);
std::optional<engine::Json> lookup(const ResultCache& cache, const engine::AgentRequest& request);
void store(ResultCache& cache, const engine::AgentRequest& request, const engine::Json& value);

}  // namespace dorv::workflow::cache
