/*
 * Converts a launch's status state to one compact JSON document and back, and keeps that document
 * in a file. Each type has one field list that serves both directions, so what is written and what
 * is read cannot drift apart. The `read_json` and `write_json` overloads hand these lists to
 * strict_json, which works through the nested types by way of them. Storing turns the state into
 * text and replaces the file in one step; loading reads the bytes, parses them and turns each
 * failure into an empty result.
 */
#include "ui/toast/statusline/state.hpp"

#include <array>

#include "common/atomic_file.hpp"
#include "common/private_dir.hpp"
#include "common/read_file.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::toast::statusline {

namespace {

using strict_json::Reader;
using strict_json::Status;
using strict_json::Writer;

// A state document is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxStateBytes = 1 << 20;

// Given to each field list below, so a JSON array in place of one of these objects is refused.
constexpr strict_json::Shape kObjectsOnly{.allow_array = false};

// The visitor `v` is a reader or a writer and `o` the matching mutable or const object, hence the
// generic parameters. The order of the calls is the order of the members in the written document.
constexpr auto identity_fields = [](auto& v, auto& o) {
  v("pid", o.pid);
  v("start_time", o.start_time);
};
constexpr strict_json::Fields kIdentity{"struct ProcessIdentity", identity_fields, kObjectsOnly};

// Indexed by the numeric value of `Severity`, so the order must stay that of the enumerators:
// `warn` is 1 and finds "warn". A new severity needs its name at the same position.
constexpr std::array<std::string_view, 3> kSeverities{"info", "warn", "alert"};

// Finds the name's index and casts it back to the enumerator: "alert" stands at 2 and gives
// `Severity::alert`. The match is exact, so "Alert" is an error that lists the accepted names, and
// `out` stays as it was.
Status read_severity(Reader& r, Severity& out) {
  std::string text;
  if (auto s = r.read(text); !s) return s;
  for (std::size_t i = 0; i < kSeverities.size(); ++i) {
    if (text == kSeverities[i]) {
      out = static_cast<Severity>(i);
      return {};
    }
  }
  return std::unexpected(
      r.custom("unknown variant `" + text + "`, expected " + strict_json::one_of(kSeverities)));
}
void write_severity(Writer& w, std::string_view key, const Severity& s) {
  w.field(key, severity_name(s));
}

constexpr auto toast_fields = [](auto& v, auto& o) {
  v("text", o.text);
  v.custom("severity", o.severity, strict_json::required, read_severity, write_severity);
  v("expires_ms", o.expires_ms, strict_json::optional);
};
constexpr strict_json::Fields kToast{"struct StatusToast", toast_fields, kObjectsOnly};

constexpr auto usage_fields = [](auto& v, auto& o) {
  v("provider", o.provider);
  v("model", o.model);
  v("request_count", o.request_count);
  v("cached_input_tokens", o.cached_input_tokens);
  v("uncached_input_tokens", o.uncached_input_tokens);
  v("output_tokens", o.output_tokens);
  v("cache_health", o.cache_health);
  // Defaulted, so a document without a generation still parses and leaves it at 0.
  v("generation", o.generation, strict_json::defaulted);
};
constexpr strict_json::Fields kUsage{"struct StatusUsage", usage_fields, kObjectsOnly};

constexpr auto counts_fields = [](auto& v, auto& o) {
  v("kinds", o.kinds);
  v("unknown_tokens", o.unknown_tokens);
};
constexpr strict_json::Fields kCounts{"struct Counts", counts_fields, kObjectsOnly};

constexpr auto effort_fields = [](auto& v, auto& o) {
  v("ms", o.ms);
  v("level", o.level);
  v("agent", o.agent, strict_json::defaulted);
};
constexpr strict_json::Fields kEffort{"struct EffortEvent", effort_fields, kObjectsOnly};

Status read_efforts(Reader& r, std::vector<EffortEvent>& out) {
  return r.read(out);
}
// Leaves the member out for an empty list. The field is defaulted on reading, so the missing
// member comes back as an empty list and the round trip holds.
void write_efforts(Writer& w, std::string_view key, const std::vector<EffortEvent>& e) {
  if (!e.empty()) w.field(key, e);
}

// `updated_ms` is the one member that must be present; the rest are optional or defaulted, so a
// document with nothing but `updated_ms` is valid.
constexpr auto state_fields = [](auto& v, auto& o) {
  v("updated_ms", o.updated_ms);
  v("owner_identity", o.owner_identity, strict_json::optional);
  v("launch_nonce", o.launch_nonce, strict_json::defaulted);
  v("provider_label", o.provider_label, strict_json::optional);
  v("toast", o.toast, strict_json::optional);
  v("usage", o.usage, strict_json::optional);
  v("redaction", o.redaction, strict_json::optional);
  v.custom("efforts", o.efforts, strict_json::defaulted, read_efforts, write_efforts);
};
constexpr strict_json::Fields kState{"struct StatusState", state_fields, kObjectsOnly};

}  // namespace

// These overloads stand outside the unnamed namespace, in the namespace of their types, so that
// strict_json's templates can find them by argument-dependent lookup.
Status read_json(Reader& r, ProcessIdentity& o) {
  return kIdentity.read(r, o);
}
void write_json(Writer& w, const ProcessIdentity& o) {
  kIdentity.write(w, o);
}
Status read_json(Reader& r, StatusToast& o) {
  return kToast.read(r, o);
}
void write_json(Writer& w, const StatusToast& o) {
  kToast.write(w, o);
}
Status read_json(Reader& r, StatusUsage& o) {
  return kUsage.read(r, o);
}
void write_json(Writer& w, const StatusUsage& o) {
  kUsage.write(w, o);
}
Status read_json(Reader& r, Counts& o) {
  return kCounts.read(r, o);
}
void write_json(Writer& w, const Counts& o) {
  kCounts.write(w, o);
}
Status read_json(Reader& r, EffortEvent& o) {
  return kEffort.read(r, o);
}
void write_json(Writer& w, const EffortEvent& o) {
  kEffort.write(w, o);
}
Status read_json(Reader& r, StatusState& o) {
  return kState.read(r, o);
}
void write_json(Writer& w, const StatusState& o) {
  kState.write(w, o);
}

// `s` must be one of the three enumerators, as its value is used as an index without a check.
std::string_view severity_name(Severity s) {
  return kSeverities[static_cast<std::size_t>(s)];
}

std::filesystem::path toast_file_path(const std::filesystem::path& state_dir, std::uint32_t pid) {
  return state_dir / "toasts" / (std::to_string(pid) + ".json");
}

// `replace_extension` adds the dot itself: `toasts/4321.json` with "usage.json" becomes
// `toasts/4321.usage.json`.
std::filesystem::path sibling_path(const std::filesystem::path& state_file,
                                   std::string_view extension) {
  auto out = state_file;
  out.replace_extension(std::string(extension));
  return out;
}

std::string status_state_json(const StatusState& s) {
  Writer w(strict_json::Style::compact);
  w.value(s);
  return w.take();
}

common::Result<StatusState> parse_status_state(std::string_view text) {
  auto parsed = strict_json::parse<StatusState>(text);
  if (!parsed) return std::unexpected(common::Error{parsed.error().message()});
  return std::move(*parsed);
}

// The caller cannot tell the failures apart; `parse_status_state` is the call that keeps the
// message.
std::optional<StatusState> read_status_state(const std::filesystem::path& path) {
  auto bytes = common::read_file(path, kMaxStateBytes);
  if (!bytes) return std::nullopt;
  auto state = parse_status_state(*bytes);
  if (!state) return std::nullopt;
  return std::move(*state);
}

common::Result<void> store_status_state(const std::filesystem::path& path, const StatusState& s) {
  // Made on each store, so a folder removed between two stores comes back. It has to exist before
  // the file can be written.
  if (auto made = common::create_private_dirs(path.parent_path()); !made)
    return std::unexpected(common::Error{made.error().message()});
  // A temporary of this writer alone (pid and time in its name): two writers never share one.
  auto written = common::atomic_file::write(path, status_state_json(s), 0600,
                                            common::atomic_file::Sync::scratch);
  if (!written) return std::unexpected(common::Error{written.error().message()});
  return {};
}

}  // namespace dorv::toast::statusline
