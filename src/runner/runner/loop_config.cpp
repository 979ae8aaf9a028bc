/*
 * Reads, checks, merges and writes the loop settings kept as JSON. Each key except the schema
 * version may be left out, and an unset optional carries meaning: loop_config_text omits it and
 * merge_loop_config lets the other side fill it. load_loop_config runs parse_loop_config, which
 * judges field by field, and then adds the checks on version and conflicting fields.
 * loop_config_from_args turns the command line into the same type, so that it can be merged over
 * the file.
 */
#include "runner/runner/loop_config.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "agents/command/loop_task.hpp"
#include "common/atomic_file.hpp"
#include "common/read_file.hpp"

namespace dorv::runner {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kConfigCap = 1 << 20;
// Used only to list the accepted names in the unknown-field message; the branches of
// parse_loop_config decide what is accepted, so a new key belongs in both.
constexpr std::string_view kKeys[] = {"schema_version", "task",    "loop_count", "min_iterations",
                                      "done",           "no_done", "repeat",     "interval",
                                      "refresh",        "message"};

// Wording for the error messages. Integers are tested before the general number case because
// is_number() is true for them too.
std::string type_name(const Json& v) {
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number_unsigned() || v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
  if (v.is_number()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_array()) return "a sequence";
  if (v.is_object()) return "a map";
  return "null";
}

// Like the two readers below, returns an error text, or nothing on success; null counts as absent
// and leaves `out` unset. Range failures are told apart from wrong types: 4294967296 and -1 give
// `invalid value`, while 3.0 and "3" give `invalid type`.
std::optional<std::string> read_u32(const Json& v, const std::string& key,
                                    std::optional<std::uint32_t>& out) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX) {
    out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
    return std::nullopt;
  }
  if (v.is_number_integer() || v.is_number_unsigned())
    return fmt::format("invalid value: {}, expected u32 for `{}`", type_name(v), key);
  return fmt::format("invalid type: {}, expected u32 for `{}`", type_name(v), key);
}

std::optional<std::string> read_text(const Json& v, const std::string& key,
                                     std::optional<std::string>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string())
    return fmt::format("invalid type: {}, expected a string for `{}`", type_name(v), key);
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_flag(const Json& v, const std::string& key,
                                     std::optional<bool>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean())
    return fmt::format("invalid type: {}, expected a boolean for `{}`", type_name(v), key);
  out = v.get<bool>();
  return std::nullopt;
}

}  // namespace

common::Result<LoopConfig> parse_loop_config(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return common::fail(std::string(e.what()));
  }
  if (!doc.is_object())
    return common::fail(
        fmt::format("invalid type: {}, expected struct LoopConfig", type_name(doc)));
  LoopConfig c;
  bool has_version = false;
  for (const auto& [key, v] : doc.items()) {
    std::optional<std::string> err;
    if (key == "schema_version") {
      std::optional<std::uint32_t> version;
      err = read_u32(v, key, version);
      // read_u32 accepts null, so the required field is tested again here: a null leaves `version`
      // empty without an error.
      if (!err && !version) err = "invalid type: null, expected u32 for `schema_version`";
      if (version) c.schema_version = *version;
      has_version = true;
    } else if (key == "task") {
      err = read_text(v, key, c.task);
    } else if (key == "loop_count") {
      err = read_u32(v, key, c.loop_count);
    } else if (key == "min_iterations") {
      err = read_u32(v, key, c.min_iterations);
    } else if (key == "done") {
      err = read_text(v, key, c.done);
    } else if (key == "no_done") {
      err = read_flag(v, key, c.no_done);
    } else if (key == "repeat") {
      err = read_text(v, key, c.repeat);
    } else if (key == "interval") {
      err = read_text(v, key, c.interval);
    } else if (key == "refresh") {
      err = read_flag(v, key, c.refresh);
    } else if (key == "message") {
      err = read_text(v, key, c.message);
    } else {
      std::string expected;
      for (auto k : kKeys) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", k);
      err = fmt::format("unknown field `{}`, expected one of {}", key, expected);
    }
    // The ordered JSON type keeps the order of the text, so the first faulty field in it is the
    // one reported.
    if (err) return common::fail(*err);
  }
  if (!has_version) return common::fail("missing field `schema_version`");
  return c;
}

common::Result<std::optional<LoadedLoopConfig>, LoopConfigError> load_loop_config(
    const fs::path& repo, const std::optional<fs::path>& explicit_path) {
  fs::path path;
  // An explicit path must be readable, so a missing file is an error there. The default
  // `loop.json` is optional: its absence gives an empty result, which callers must tell apart from
  // an error.
  if (explicit_path) {
    path = *explicit_path;
  } else {
    path = repo / "loop.json";
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::optional<LoadedLoopConfig>{};
  }
  auto text = common::read_file(path, kConfigCap);
  if (!text)
    return std::unexpected(
        LoopConfigError{fmt::format("cannot read {}: {}", path.string(), text.error().message())});
  auto parsed = parse_loop_config(*text);
  if (!parsed)
    return std::unexpected(
        LoopConfigError{fmt::format("invalid {}: {}", path.string(), parsed.error().message())});
  if (parsed->schema_version != 1)
    return std::unexpected(
        LoopConfigError{fmt::format("{}: unsupported schema_version {} (this dorv supports 1)",
                                    path.string(), parsed->schema_version)});
  // `no_done: false` beside `done` is allowed, since value_or(false) treats it like a missing
  // field.
  if (parsed->done && parsed->no_done.value_or(false))
    return std::unexpected(
        LoopConfigError{fmt::format("{}: `done` and `no_done: true` conflict", path.string())});
  return std::optional<LoadedLoopConfig>{LoadedLoopConfig{std::move(*parsed), path}};
}

std::string loop_config_text(const LoopConfig& c) {
  Json doc = Json::object();
  doc["schema_version"] = c.schema_version;
  if (c.task) doc["task"] = *c.task;
  if (c.loop_count) doc["loop_count"] = *c.loop_count;
  if (c.min_iterations) doc["min_iterations"] = *c.min_iterations;
  if (c.done) doc["done"] = *c.done;
  if (c.no_done) doc["no_done"] = *c.no_done;
  if (c.repeat) doc["repeat"] = *c.repeat;
  if (c.interval) doc["interval"] = *c.interval;
  if (c.refresh) doc["refresh"] = *c.refresh;
  if (c.message) doc["message"] = *c.message;
  // `replace` writes U+FFFD for bytes that are not UTF-8, which text from the command line may
  // hold; the default handler would throw on them.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

LoopConfig loop_config_from_args(const std::vector<std::string>& argv, const cli::LoopArgs& a) {
  LoopConfig c;
  c.task = a.task;
  // Taken only when the flag itself stands in the arguments, in either spelling, so otherwise the
  // count remains unset and the file's value survives the merge.
  for (const auto& w : argv)
    if (w == "--loop-count" || w.starts_with("--loop-count=")) c.loop_count = a.loop_count;
  c.min_iterations = a.min_iterations;
  c.done = a.done;
  // Set only when true: a stored `false` would count as given and override a `true` from the file.
  if (a.no_done) c.no_done = true;
  c.repeat = a.repeat;
  c.interval = a.interval;
  if (a.refresh) c.refresh = true;
  c.message = a.message;
  return c;
}

LoopConfig merge_loop_config(const LoopConfig& file, const LoopConfig& cli) {
  // Tests whether a value is present, not what it is, so a 0 from the command line still wins.
  // With a count of 5 there, and a count of 3 plus a task in the file, the result has 5 and the
  // file's task.
  auto pick = [](const auto& a, const auto& b) { return a ? a : b; };
  LoopConfig m;
  m.task = pick(cli.task, file.task);
  m.loop_count = pick(cli.loop_count, file.loop_count);
  m.min_iterations = pick(cli.min_iterations, file.min_iterations);
  m.done = pick(cli.done, file.done);
  m.no_done = pick(cli.no_done, file.no_done);
  m.repeat = pick(cli.repeat, file.repeat);
  m.interval = pick(cli.interval, file.interval);
  m.refresh = pick(cli.refresh, file.refresh);
  m.message = pick(cli.message, file.message);
  return m;
}

common::Result<void, common::IoError> write_loop_config(const LoopConfig& config,
                                                        const fs::path& repo) {
  auto dir = command::loop_task::ensure_loop_dir(repo);
  // A folder error passes on only its message, under the kind Other; a failed write below keeps
  // its errno as well.
  if (!dir)
    return std::unexpected(common::IoError::custom(common::IoKind::Other, dir.error().message()));
  auto w = common::atomic_file::write(*dir / "loop.json", loop_config_text(config), 0644);
  if (!w) return std::unexpected(common::IoError::from_errno(w.error().error, w.error().message()));
  return {};
}

}  // namespace dorv::runner
