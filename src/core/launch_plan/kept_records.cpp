// The kept launch records (`launches/<id>.json`, `launch-context/`): each record names its keys
// once, in one field list that both the reader and the writer walk.
#include "core/launch_plan/field_lists.hpp"
#include "core/launch_plan/read.hpp"
#include "core/launch_plan/write.hpp"

namespace dorv::launch_plan {

namespace {

using strict_json::Writer;

// The order here is the order of the written keys and also the position that
// match_launch_record_field returns: "id" is 0, "cwd" is 5 and "soul" is 14. An entry put in the
// middle shifts those after it. The record parameter is generic because the reader fills a record
// while the writer takes a const one.
constexpr auto launch_record_fields = [](auto& v, auto& o) {
  v("id", o.id);
  v("source", o.source);
  v("dorv_pid", o.dorv_pid);
  v("backend", o.backend);
  v("launch_mode", o.launch_mode);
  v("cwd", o.cwd, strict_json::optional);
  v("repo_root", o.repo_root, strict_json::optional);
  v("command", o.command);
  v("dorv_argv", o.dorv_argv);
  v("launched_at_ms", o.launched_at_ms);
  // The exit time, exit code and failure reason may each be without a value, so a record can be
  // kept before its launch has ended.
  v("exited_at_ms", o.exited_at_ms, strict_json::optional);
  v("exit_code", o.exit_code, strict_json::optional);
  v("failure_reason", o.failure_reason, strict_json::optional);
  v("metered_warning", o.metered_warning, strict_json::optional);
  v("soul", o.soul, strict_json::optional);
};
constexpr strict_json::Fields kLaunchRecord{"struct LaunchRecord", launch_record_fields,
                                            kObjectOnly};

// The value may be missing, but the source may not: a setting without a value still has to say
// where that came from.
constexpr auto setting_fields = [](auto& v, auto& o) {
  v("value", o.value, strict_json::optional);
  v("source", o.source);
};
constexpr strict_json::Fields kSetting{"struct Setting", setting_fields, kObjectOnly};

constexpr auto context_record_fields = [](auto& v, auto& o) {
  // The leading v is the visitor, "v" is the key and o.v the record's member. The number is
  // carried as it is; no step here compares it with a known format.
  v("v", o.v);
  v("session", o.session, strict_json::optional);
  v("launched_at", o.launched_at);
  v("dorv_version", o.dorv_version);
  v("harness", o.harness);
  v("harness_version", o.harness_version, strict_json::optional);
  v("route", o.route);
  v("provider", o.provider);
  v("wire_model", o.wire_model, strict_json::optional);
  v("max_context_tokens", o.max_context_tokens);
  v("auto_compact_window", o.auto_compact_window);
  v("autocompact_pct_override", o.autocompact_pct_override, strict_json::optional);
};
constexpr strict_json::Fields kContextRecord{"struct LaunchContextRecord", context_record_fields,
                                             kObjectOnly};

}  // namespace

void write_json(Writer& w, const LaunchRecord& record) {
  kLaunchRecord.write(w, record);
}
void write_json(Writer& w, const Setting& setting) {
  kSetting.write(w, setting);
}
void write_json(Writer& w, const LaunchContextRecord& record) {
  kContextRecord.write(w, record);
}

Status read_json(Reader& r, LaunchRecord& out) {
  // The reset comes first, so a reused object carries nothing over from an earlier record; its old
  // contents are gone even when the read then fails.
  out = LaunchRecord{};
  return kLaunchRecord.read(r, out);
}
Status read_json(Reader& r, Setting& out) {
  out = Setting{};
  return kSetting.read(r, out);
}
Status read_json(Reader& r, LaunchContextRecord& out) {
  out = LaunchContextRecord{};
  return kContextRecord.read(r, out);
}

common::Result<std::string> launch_record_to_json(const LaunchRecord& record) {
  Writer w(strict_json::Style::pretty);
  write_json(w, record);
  // Writing the fields reports no error itself; a path that is not Unicode text is refused only
  // here, so callers must check the result.
  return finished_text(w);
}

common::Result<std::string> launch_context_record_to_json(const LaunchContextRecord& record) {
  Writer w(strict_json::Style::compact);
  write_json(w, record);
  return finished_text(w);
}

std::optional<std::size_t> match_launch_record_field(std::string_view key) {
  // The field list is generic, so keys() has to be told which record type to walk it with.
  return match_field(kLaunchRecord.keys<LaunchRecord>(), key);
}
std::optional<std::size_t> match_launch_context_field(std::string_view key) {
  return match_field(kContextRecord.keys<LaunchContextRecord>(), key);
}

}  // namespace dorv::launch_plan
