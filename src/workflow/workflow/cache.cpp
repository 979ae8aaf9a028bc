/*
 * Keeps agent results in a file of JSON lines so that a later run can reuse them. A request is
 * reduced to a hash, which is the key both in the file and in the in-memory map. Opening fills the
 * map from the file or empties the file; after that, lookups read only the map, while storing
 * writes to both.
 */
#include "workflow/workflow/cache.hpp"

#include <cstdio>
#include <fstream>

#include "common/read_file.hpp"
#include "common/sha256.hpp"

namespace dorv::workflow::cache {

namespace {

using engine::Json;

// A cache file bigger than this is not read: a rerun then starts every agent again.
constexpr std::size_t kMaxCacheBytes = 256 * common::kMiB;

// Without indentation a value stays on one line, as line breaks inside strings are escaped. The
// replace handler swaps invalid UTF-8 for a substitute character where dump would otherwise throw.
std::string compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Directory and extension are dropped: `flows/build.js` gives `build`. Paths without a usable file
// name share the stem `workflow`.
std::string script_stem(const std::filesystem::path& script) {
  if (!script.has_filename()) return "workflow";
  const auto name = script.filename();
  if (name == "." || name == "..") return "workflow";
  return name.stem().string();
}

std::filesystem::path cache_file_path(const std::filesystem::path& root,
                                      const std::filesystem::path& script) {
  return root / ".dorv" / "workflow" / "cache" / (script_stem(script) + ".jsonl");
}

// Absent fields are written as null, so a missing label and an empty one give different keys.
// Adding or renaming a field here makes every stored result miss.
std::string cache_key(const engine::AgentRequest& r) {
  Json j = Json::object();
  j["prompt"] = r.prompt;
  j["label"] = r.label ? Json(*r.label) : Json(nullptr);
  j["phase"] = r.phase ? Json(*r.phase) : Json(nullptr);
  j["model"] = r.model ? Json(*r.model) : Json(nullptr);
  j["schema"] = r.schema ? *r.schema : Json(nullptr);
  return common::sha256::to_hex(common::sha256::digest(compact(j)));
}

ResultCache open_cache(const std::filesystem::path& file, bool reuse) {
  ResultCache cache{file, {}};
  std::error_code ec;
  if (!reuse) {
    std::filesystem::create_directories(file.parent_path(), ec);
    // Opening with trunc is enough to create or empty the file; the temporary stream closes at
    // once.
    std::ofstream(file, std::ios::binary | std::ios::trunc);
    return cache;
  }
  auto text = common::read_file(file, kMaxCacheBytes);
  if (!text) return cache;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // With exceptions off, a blank or half-written line comes back as discarded and is skipped,
    // and the other lines still load.
    Json entry = Json::parse(line, nullptr, false);
    if (entry.is_discarded() || !entry.is_object()) continue;
    auto key = entry.find("key");
    auto ok = entry.find("ok");
    if (key == entry.end() || !key->is_string() || ok == entry.end()) continue;
    // The file is only appended to, so a key can occur twice; the later line wins.
    cache.entries.insert_or_assign(key->get<std::string>(), *ok);
  }
  return cache;
}

std::optional<Json> lookup(const ResultCache& cache, const engine::AgentRequest& request) {
  auto it = cache.entries.find(cache_key(request));
  if (it == cache.entries.end()) return std::nullopt;
  return it->second;
}

void store(ResultCache& cache, const engine::AgentRequest& request, const Json& value) {
  const auto key = cache_key(request);
  std::error_code ec;
  // open_cache does not create the directory when reusing, so it may not exist yet.
  std::filesystem::create_directories(cache.file.parent_path(), ec);
  if (std::FILE* f = std::fopen(cache.file.c_str(), "ab")) {
    Json line = Json::object();
    line["key"] = key;
    line["ok"] = value;
    const auto text = compact(line) + "\n";
    // A failed write only means the value is not kept for a later run.
    (void)std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Runs even if the file could not be opened, so lookups through this cache still find the value.
  cache.entries.insert_or_assign(key, value);
}

}  // namespace dorv::workflow::cache
