/*
 * Converts manifest and last-good records between JSON bytes and structs, and holds the rules that
 * make them acceptable. Bytes go through a size-bounded parse, then a decode driven by the field
 * lists, and for manifests through checks on content; encoding uses the same lists, so both
 * directions agree on names. version_parts is the single grammar for model ids, behind both the
 * validity test and the numeric version used for comparing. The functions keep no state between
 * calls.
 */
#include "route/model_manifest/manifest.hpp"
#include "common/error.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/download/bounded_json.hpp"
#include "strict_json/document.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::model_manifest {

using strict_json::Reader;
using strict_json::Status;
namespace sj = strict_json;

namespace {

// Read from a parsed value: surplus elements of an array form are "fewer elements in array".
constexpr sj::Shape kShape{.surplus_expected = "fewer elements in array"};

// One list serves reading and writing: v is the visitor and o the struct. The strings are the JSON
// keys, so changing one changes the cache format.
constexpr auto codex_default_fields = [](auto& v, auto& o) {
  v("model", o.model);
  v("effort", o.effort);
};
constexpr sj::Fields kCodexDefault{"struct CodexDefault", codex_default_fields, kShape};

constexpr auto defaults_fields = [](auto& v, auto& o) { v("codex", o.codex); };
constexpr sj::Fields kDefaults{"struct Defaults", defaults_fields, kShape};

// `terra` may be absent; it is written as null then.
constexpr auto families_fields = [](auto& v, auto& o) {
  v("sol", o.sol);
  v("luna", o.luna);
  v("terra", o.terra, sj::optional);
};
constexpr sj::Fields kFamilies{"struct Families", families_fields, kShape};

constexpr auto manifest_fields = [](auto& v, auto& o) {
  v("schema_version", o.schema_version);
  v("source", o.source);
  v("checked_at", o.checked_at);
  v("trigger", o.trigger);
  v("families", o.families);
  v("defaults", o.defaults);
};
constexpr sj::Fields kManifest{"struct Manifest", manifest_fields, kShape};

// Each family may be absent, since a family is recorded only once a model for it has been
// confirmed.
constexpr auto last_good_fields = [](auto& v, auto& o) {
  v("schema_version", o.schema_version);
  v("sol", o.sol, sj::optional);
  v("luna", o.luna, sj::optional);
  v("terra", o.terra, sj::optional);
};
constexpr sj::Fields kLastGood{"struct LastGood", last_good_fields, kShape};

template <class T>
std::string text_of(const T& value) {
  sj::Writer w;
  w.value(value);
  return w.take();
}

// True for an empty string, so callers test for emptiness themselves.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The version part of "gpt-<version>-<family>", or none when the id is not of that shape.
std::optional<std::pair<std::string_view, std::optional<std::string_view>>> version_parts(
    std::string_view id, std::string_view family) {
  if (id.size() <= 3 || id.substr(0, 4) != "gpt-") return std::nullopt;
  std::string suffix = "-" + std::string(family);
  // The length test keeps prefix and suffix from sharing a dash: "gpt-sol" has 7 characters, fewer
  // than the 8 needed.
  if (id.size() < 4 + suffix.size() || id.substr(id.size() - suffix.size()) != suffix)
    return std::nullopt;
  // For "gpt-6.1-sol" this takes 11 - 4 - 4 = 3 characters, "6.1". The views point into id and are
  // valid only as long as its text is.
  std::string_view version = id.substr(4, id.size() - 4 - suffix.size());
  std::string_view major = version;
  std::optional<std::string_view> minor;
  if (auto dot = version.find('.'); dot != std::string_view::npos) {
    major = version.substr(0, dot);
    minor = version.substr(dot + 1);
    // At most one dot is allowed, and digits must follow it: "6.1.2" and "6." are both refused.
    if (minor->find('.') != std::string_view::npos) return std::nullopt;
    if (minor->empty() || !all_digits(*minor)) return std::nullopt;
  }
  // The major number may not start with zero, while the minor one may: "0.5" is refused, "6.0"
  // accepted.
  if (major.empty() || !all_digits(major) || major.front() == '0') return std::nullopt;
  return std::pair{major, minor};
}

template <class T>
common::Result<T> decode(const nlohmann::ordered_json& value) {
  auto r = strict_json::from_document<T>(value);
  if (!r) return common::fail(r.error().message());
  return std::move(*r);
}

}  // namespace

// The reset, repeated in the overloads below, keeps values from an earlier use of out from
// surviving in fields the input leaves out.
Status read_json(Reader& r, CodexDefault& out) {
  out = {};
  return kCodexDefault.read(r, out);
}
void write_json(sj::Writer& w, const CodexDefault& value) {
  kCodexDefault.write(w, value);
}
Status read_json(Reader& r, Defaults& out) {
  out = {};
  return kDefaults.read(r, out);
}
void write_json(sj::Writer& w, const Defaults& value) {
  kDefaults.write(w, value);
}
Status read_json(Reader& r, Families& out) {
  out = {};
  return kFamilies.read(r, out);
}
void write_json(sj::Writer& w, const Families& value) {
  kFamilies.write(w, value);
}
Status read_json(Reader& r, Manifest& out) {
  out = {};
  return kManifest.read(r, out);
}
void write_json(sj::Writer& w, const Manifest& value) {
  kManifest.write(w, value);
}
Status read_json(Reader& r, LastGood& out) {
  out = {};
  return kLastGood.read(r, out);
}
void write_json(sj::Writer& w, const LastGood& value) {
  kLastGood.write(w, value);
}

bool is_valid_family_model_id(std::string_view id, std::string_view family) {
  return version_parts(id, family).has_value();
}

// An id can be valid and still give none here, when a number does not fit 64 bits. Pairs compare
// as numbers, so 6.10 ranks above 6.9, which a text comparison would reverse.
std::optional<std::pair<std::uint64_t, std::uint64_t>> family_model_version(
    std::string_view id, std::string_view family) {
  auto parts = version_parts(id, family);
  if (!parts) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  };
  auto major = number(parts->first);
  if (!major) return std::nullopt;
  // A missing minor number counts as zero, so gpt-6-sol and gpt-6.0-sol are the same version.
  std::uint64_t minor = 0;
  if (parts->second) {
    auto m = number(*parts->second);
    if (!m) return std::nullopt;
    minor = *m;
  }
  return std::pair{*major, minor};
}

// Accepts only the 20-character UTC form with real calendar values. embedded_family_model compares
// these strings as text, which is right only while the width and field order are fixed.
bool is_valid_manifest_timestamp(std::string_view t) {
  if (t.size() != 20) return false;
  for (std::size_t i = 0; i < 20; ++i) {
    // Zero marks a position that must hold a digit; num below relies on this check having passed.
    char want = i == 4 || i == 7     ? '-'
                : i == 10            ? 'T'
                : i == 13 || i == 16 ? ':'
                : i == 19            ? 'Z'
                                     : 0;
    if (want ? t[i] != want : (t[i] < '0' || t[i] > '9')) return false;
  }
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  // The month is checked here before it indexes kDays. A leap second, 60, is refused.
  if (year < 1 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDays[month - 1];
  // By the Gregorian rule February has 29 days in 2000 but 28 in 1900.
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) days = 29;
  return day >= 1 && day <= days;
}

// The checks run in order and the first failure decides the error text, which the loader logs when
// no origin succeeds.
common::Result<Manifest> parse_manifest(std::string_view bytes) {
  auto value = download::parse_bounded_json(bytes, kManifestByteLimit);
  if (!value) return common::fail(value.error().message());
  auto m = decode<Manifest>(*value);
  if (!m) return m;
  if (m->schema_version != 1) return common::fail("unsupported model manifest schema");
  bool trusted = false;
  // The label must match one of kManifestSources exactly.
  for (auto s : kManifestSources) trusted = trusted || m->source == s;
  if (!trusted) return common::fail("untrusted model manifest source");
  if (m->trigger != "manual" && m->trigger != "nightly")
    return common::fail("invalid model manifest trigger");
  if (!is_valid_manifest_timestamp(m->checked_at))
    return common::fail("invalid model manifest timestamp");
  const Families& f = m->families;
  // Terra is checked only when present, and a bad Terra id fails with this same message.
  if (!is_valid_family_model_id(f.sol, "sol") || !is_valid_family_model_id(f.luna, "luna") ||
      (f.terra && !is_valid_family_model_id(*f.terra, "terra")))
    return common::fail("invalid stable Sol or Luna model ID");
  // The default must repeat the manifest's own Sol id, so a document whose two parts disagree is
  // refused whole.
  if (m->defaults.codex.model != f.sol || m->defaults.codex.effort != "low")
    return common::fail("manifest Codex default must be Sol/low");
  return m;
}

common::Result<LastGood> decode_last_good(std::string_view bytes) {
  auto value = download::parse_bounded_json(bytes, kManifestByteLimit);
  if (!value) return common::fail(value.error().message());
  return decode<LastGood>(*value);
}

// A record with no families at all is valid; a single bad id rejects the whole record.
bool last_good_is_valid(const LastGood& g) {
  return g.schema_version == 1 && (!g.sol || is_valid_family_model_id(*g.sol, "sol")) &&
         (!g.luna || is_valid_family_model_id(*g.luna, "luna")) &&
         (!g.terra || is_valid_family_model_id(*g.terra, "terra"));
}

std::string encode_manifest(const Manifest& m) {
  return text_of(m);
}

std::string encode_last_good(const LastGood& g) {
  return text_of(g);
}

// Its source label is not in kManifestSources, so parse_manifest would refuse it. When editing the
// families, move checked_at forward as well: with a manifest in use, they count only if this time
// is later than the manifest's.
std::string_view embedded_manifest_document() {
  static constexpr std::string_view kDoc = R"({
  "source": "https://openrouter.ai/api/v1/models",
  "checked_at": "2026-10-27T02:35:59Z",
  "families": {
    "sol": "gpt-6.1-sol",
    "terra": "gpt-6.1-terra",
    "luna": "gpt-6-luna"
  }
}
)";
  return kDoc;
}

}  // namespace dorv::model_manifest
