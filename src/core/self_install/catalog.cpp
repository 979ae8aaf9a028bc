/*
 * Turns the bytes of a release catalog into a ReleaseCatalog and picks the asset that suits a
 * platform. read_catalog refuses the whole document at the first broken rule and passes each
 * platform row to read_platform_row, which checks it against its release. The Hosts value decides
 * which schema, catalog and download URLs are accepted. select_release_asset and
 * compatible_release_rows then search the result, in which version texts are unique and releases
 * run newest first. Ordering uses parsed versions, while lookups match the version text.
 */
#include "core/self_install/catalog.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/hex.hpp"

namespace dorv::self_install::catalog {

namespace {

using json = nlohmann::json;
using common::fail;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes the whole text or nothing: "12a", an empty text and a number too big for 64 bits all give
// nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept, so "1..2" gives three pieces and an empty text gives one empty piece,
// which the callers' checks then refuse. The pieces are views into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    auto end = s.find('.', pos);
    out.push_back(
        s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

bool identifier_ok(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// The pointer leads into obj, so the parsed document has to outlive it.
common::Result<const json*> get_field(const json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return fail(fmt::format("missing {}", key));
  return &*it;
}

// Called before fields are read, because get_field on a value of another type would report a
// missing key instead of the wrong type.
common::Result<void> as_object(const json& v, std::string_view name) {
  if (!v.is_object()) return fail(fmt::format("{} must be an object", name));
  return {};
}

common::Result<std::string> as_string(const json& v, std::string_view name) {
  if (!v.is_string()) return fail(fmt::format("{} must be a string", name));
  return v.get<std::string>();
}

common::Result<std::string> string_field(const json& obj, std::string_view key) {
  const json* v = DORV_TRY(get_field(obj, key));
  return as_string(*v, key);
}

common::Result<void> expect_string_field(const json& obj, std::string_view key,
                                         std::string_view want) {
  auto s = DORV_TRY(string_field(obj, key));
  if (s != want) return fail(fmt::format("unexpected {}", key));
  return {};
}

// Builds the part of the file name that must follow the version, such as "x86_64-apple-darwin" for
// a macOS executable. No wheel name exists for static musl, so that pair gives an empty text,
// which read_platform_row refuses.
std::string tail_for(const ReleaseAsset& a) {
  const std::string arch = a.arch == Arch::x86_64 ? "x86_64" : "aarch64";
  if (a.format == Format::executable) {
    switch (a.os) {
      case Os::windows:
        return arch + "-pc-windows-msvc.exe";
      case Os::darwin:
        return arch + "-apple-darwin";
      case Os::linux:
        return arch + (a.flavor == Flavor::gnu ? "-unknown-linux-gnu" : "-unknown-linux-musl");
    }
  }
  switch (a.os) {
    case Os::windows:
      return a.arch == Arch::x86_64 ? "py3-none-win_amd64.whl" : "py3-none-win_arm64.whl";
    case Os::darwin:
      return a.arch == Arch::x86_64 ? "py3-none-macosx_10_15_x86_64.whl"
                                    : "py3-none-macosx_11_0_arm64.whl";
    case Os::linux:
      if (a.flavor == Flavor::gnu)
        return "py3-none-manylinux_2_17_" + arch + ".manylinux2014_" + arch + ".whl";
      return {};
  }
  return {};
}

// The order of steps matters: OS, architecture, flavor and format must be known before tail_for
// can work out the one file name that fits, and the file name before the URL can be checked. An
// error here ends the whole catalog read.
common::Result<ReleaseAsset> read_platform_row(const Hosts& h, const json& row,
                                               const std::string& version) {
  DORV_TRY(as_object(row, "platform row"));
  const json* platform = DORV_TRY(get_field(row, "platform"));
  DORV_TRY(as_object(*platform, "platform"));
  ReleaseAsset a;
  a.version = version;
  const auto os = DORV_TRY(string_field(*platform, "os"));
  if (os == "windows")
    a.os = Os::windows;
  else if (os == "darwin")
    a.os = Os::darwin;
  else if (os == "linux")
    a.os = Os::linux;
  else
    return fail("unknown platform OS");
  const auto arch = DORV_TRY(string_field(*platform, "arch"));
  if (arch == "x86_64")
    a.arch = Arch::x86_64;
  else if (arch == "aarch64")
    a.arch = Arch::aarch64;
  else
    return fail("unknown platform architecture");
  if (a.os == Os::linux) {
    const json* variant = DORV_TRY(get_field(row, "variant"));
    DORV_TRY(as_object(*variant, "variant"));
    if (variant->size() != 1) return fail("unknown Linux variant fields");
    const auto flavor = DORV_TRY(string_field(*variant, "flavor"));
    const auto libc = platform->find("libc");
    // The two objects must agree: gnu needs the libc "glibc" in platform, while static-musl needs
    // libc to be absent.
    if (flavor == "gnu" && libc != platform->end() && libc->is_string() && *libc == "glibc")
      a.flavor = Flavor::gnu;
    else if (flavor == "static-musl" && libc == platform->end())
      a.flavor = Flavor::static_musl;
    else
      return fail("unknown or mismatched Linux variant");
  } else if (row.contains("variant") || platform->contains("libc")) {
    return fail("unexpected native platform variant");
  }
  const json* asset = DORV_TRY(get_field(row, "asset"));
  DORV_TRY(as_object(*asset, "asset"));
  a.filename = DORV_TRY(string_field(*asset, "filename"));
  const std::string prefix = "dorv-" + version + "-";
  if (!a.filename.starts_with(prefix)) return fail("asset version differs from release");
  const auto media = DORV_TRY(string_field(*asset, "media_type"));
  if (media == "application/zip")
    a.format = Format::wheel;
  else if (media == "application/octet-stream")
    a.format = Format::executable;
  else
    return fail("unknown asset media type");
  const std::string tail = tail_for(a);
  // For "dorv-1.4.0-x86_64-apple-darwin" the prefix takes 11 characters, and the rest must equal
  // the tail exactly.
  if (tail.empty() || a.filename.substr(prefix.size()) != tail)
    return fail(fmt::format("asset filename or format mismatch: {}", a.filename));
  const json* size = DORV_TRY(get_field(*asset, "size_bytes"));
  // The parser marks integers without a minus sign as unsigned, so a negative size or 5.0 is
  // refused as well as 0.
  if (!size->is_number_unsigned() || size->get<std::uint64_t>() == 0)
    return fail("invalid asset size");
  a.size_bytes = size->get<std::uint64_t>();
  a.sha256 = DORV_TRY(string_field(*asset, "sha256"));
  if (a.sha256.size() != 64 || !common::hex::all_digits(a.sha256))
    return fail("invalid asset SHA-256");
  const json* urls = DORV_TRY(get_field(*asset, "urls"));
  if (!urls->is_array()) return fail("asset URLs must be an array");
  if (urls->size() != 1) return fail("asset must have exactly one URL");
  a.url = DORV_TRY(as_string((*urls)[0], "asset URL"));
  if (!asset_url_allowed(h, a.url, version, a.filename))
    return fail("asset URL does not match release");
  const json* provides = DORV_TRY(get_field(*asset, "provides"));
  if (*provides != json::array({"dorv"})) return fail("asset does not provide dorv");
  return a;
}

// Packs three enums into one number for the duplicate check in read_catalog; keys stay distinct
// while arch and flavor are each below 4. The format isn't part of the key, so a wheel and an
// executable for the same target in one release count as duplicates.
int variant_key(const ReleaseAsset& a) {
  return static_cast<int>(a.os) * 16 + static_cast<int>(a.arch) * 4 + static_cast<int>(a.flavor);
}

}  // namespace

Hosts hosts_for(std::optional<std::string_view> origin) {
  Hosts h;
  if (!origin) return h;
  std::string o(*origin);
  while (o.ends_with('/')) o.pop_back();
  // The colon in the prefixes keeps a longer name such as localhost.example from matching.
  // Trailing slashes are already gone, so a bare host can be compared whole.
  const bool loopback = o.starts_with("http://127.0.0.1:") || o.starts_with("http://localhost:") ||
                        o == "http://127.0.0.1" || o == "http://localhost";
  // Anything but a loopback origin is ignored: the override exists for the installer's tests.
  if (!loopback) return h;
  h.pages_origin = h.github_origin = h.raw_origin = o;
  auto host = o.substr(std::string_view("http://").size());
  // With localhost on port 8080, host is "localhost:8080" and the stored name is "localhost".
  // Without a port, find returns npos and substr keeps the whole text.
  h.cdn_hosts = {host.substr(0, host.find(':'))};
  h.loopback = true;
  return h;
}

// The environment is read on the first call and the result kept for the rest of the process, so
// later changes to the variable have no effect.
const Hosts& hosts() {
  static const Hosts h = [] {
    auto v = common::env::get_nonempty("DORV_INSTALLER_ORIGIN");
    return hosts_for(v ? std::optional<std::string_view>(*v) : std::nullopt);
  }();
  return h;
}

// Gives fixed values; the running machine isn't examined. A glibc build is allowed, but
// select_release_asset falls back to it just when there is no static-musl asset.
AssetSelector host_selector() {
  return AssetSelector{Os::linux, Arch::x86_64, true};
}

// "1.4.0-rc.2+x86" yields the numbers 1, 4, 0 and the prerelease list "rc", 2. The build part
// "x86" is checked but not stored, so versions that differ in it alone compare as equal.
common::Result<CatalogVersion> parse_version(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("invalid catalog version: {}", text)); };
  std::string_view rest = text;
  // The plus has to be cut first: in "1.4.0+a-b" the dash belongs to the build part and starts no
  // prerelease.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = rest.substr(plus + 1);
    for (auto id : split_dots(build))
      if (!identifier_ok(id)) return bad();
    rest = rest.substr(0, plus);
  }
  std::optional<std::string_view> pre;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return bad();
  CatalogVersion v;
  std::uint64_t* slots[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto p = core[static_cast<std::size_t>(i)];
    // A leading zero is refused, but a single 0 is fine.
    if (!all_digits(p) || (p.size() > 1 && p[0] == '0')) return bad();
    auto n = parse_u64(p);
    if (!n) return bad();
    *slots[i] = *n;
  }
  if (pre) {
    for (auto id : split_dots(*pre)) {
      if (!identifier_ok(id)) return bad();
      // Digits are stored as a number and the rest as text, which decides the order in
      // compare_versions. "0a" is text, so its leading zero is allowed.
      if (all_digits(id)) {
        if (id.size() > 1 && id[0] == '0') return bad();
        auto n = parse_u64(id);
        if (!n) return bad();
        v.pre.emplace_back(*n);
      } else {
        v.pre.emplace_back(std::string(id));
      }
    }
  }
  return v;
}

bool validate_version_text(std::string_view text) {
  return parse_version(text).has_value();
}

// Follows the semantic versioning order; from lowest to highest, for example: 1.4.0-rc,
// 1.4.0-rc.2, 1.4.0-rc.10, 1.4.0.
std::strong_ordering compare_versions(const CatalogVersion& a, const CatalogVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    // A number ranks below text, so 1.4.0-1 comes before 1.4.0-rc.
    if (x.index() != y.index())
      return x.index() == 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    if (x.index() == 0) {
      if (auto c = std::get<0>(x) <=> std::get<0>(y); c != 0) return c;
    } else if (auto c = std::get<1>(x).compare(std::get<1>(y)); c != 0) {
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  // The shared identifiers are all equal here, so the longer list is the higher version.
  return a.pre.size() <=> b.pre.size();
}

std::optional<std::strong_ordering> compare_version_texts(std::string_view a, std::string_view b) {
  auto x = parse_version(a);
  auto y = parse_version(b);
  if (!x || !y) return std::nullopt;
  return compare_versions(*x, *y);
}

// A URL passes when it equals, character for character, one of four texts: two owners, each with a
// tag with or without a leading "v". An added query or another file name fails.
bool asset_url_allowed(const Hosts& h, std::string_view url, std::string_view version,
                       std::string_view filename) {
  for (const char* owner : {"orbek-hq", "harvelo"})
    for (const char* prefix : {"", "v"})
      if (url == fmt::format("{}/{}/dorv/releases/download/{}{}/{}", h.github_origin, owner, prefix,
                             version, filename))
        return true;
  return false;
}

// All six pairs of OS and architecture need an asset; for Linux either flavor will do.
bool is_complete(const CatalogRelease& r) {
  for (Os os : {Os::windows, Os::darwin, Os::linux})
    for (Arch arch : {Arch::x86_64, Arch::aarch64})
      if (std::none_of(r.assets.begin(), r.assets.end(),
                       [&](const ReleaseAsset& a) { return a.os == os && a.arch == arch; }))
        return false;
  return true;
}

// Compares the text, so a build part counts here although compare_versions ignores it. The pointer
// leads into the vector and can't be relied on once that is sorted or grows.
const CatalogRelease* find_release(const std::vector<CatalogRelease>& releases,
                                   std::string_view version) {
  for (const auto& r : releases)
    if (r.version_text == version) return &r;
  return nullptr;
}

common::Result<ReleaseCatalog> read_catalog(const Hosts& h, std::string_view bytes,
                                            const std::optional<std::string>& candidate) {
  if (bytes.size() > kMaxManifestBytes)
    return fail(fmt::format("catalog exceeds {} bytes", kMaxManifestBytes));
  // The false argument turns exceptions off; bad JSON comes back as a discarded value.
  json doc = json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return fail("catalog is not valid JSON");
  DORV_TRY(as_object(doc, "catalog"));
  DORV_TRY(expect_string_field(doc, "$schema", h.schema_url));
  DORV_TRY(expect_string_field(doc, "kind", "Catalog"));
  auto sv = doc.find("schema_version");
  if (sv == doc.end() || !sv->is_number_unsigned() || sv->get<std::uint64_t>() != 1)
    return fail("unsupported catalog schema version");
  DORV_TRY(expect_string_field(doc, "tool", "dorv"));
  DORV_TRY(expect_string_field(doc, "online_url", h.manifest_url()));
  const json* channels = DORV_TRY(get_field(doc, "channels"));
  DORV_TRY(as_object(*channels, "channels"));
  const std::string latest = DORV_TRY(string_field(*channels, "latest-stable"));
  const auto latest_v = DORV_TRY(parse_version(latest));
  if (!latest_v.pre.empty()) return fail("latest-stable points to a prerelease");
  // Both sides have to agree on candidate mode: a candidate channel nobody asked for is an error,
  // and a requested one must be the sole channel beside latest-stable.
  if (!candidate) {
    if (channels->contains("candidate"))
      return fail("candidate channel requires explicit candidate mode");
  } else {
    auto c = channels->find("candidate");
    if (channels->size() != 2 || c == channels->end() || !c->is_string() ||
        c->get<std::string>() != *candidate)
      return fail("candidate channel does not match requested version");
    const auto cv = DORV_TRY(parse_version(*candidate));
    if (!cv.pre.empty() || compare_versions(cv, latest_v) != std::strong_ordering::greater)
      return fail("candidate must be a newer stable-form version");
  }
  const json* releases = DORV_TRY(get_field(doc, "releases"));
  if (!releases->is_array()) return fail("releases must be an array");
  if (releases->empty() || releases->size() > 1000) return fail("invalid release count");
  ReleaseCatalog out;
  out.latest_stable = latest;
  std::set<std::string> seen;
  for (const auto& r : *releases) {
    DORV_TRY(as_object(r, "release"));
    CatalogRelease rel;
    rel.version_text = DORV_TRY(string_field(r, "version"));
    rel.version = DORV_TRY(parse_version(rel.version_text));
    const auto published = DORV_TRY(string_field(r, "published_at"));
    if (published.size() < 20 || published.back() != 'Z')
      return fail(fmt::format("invalid publication time for {}", rel.version_text));
    if (!seen.insert(rel.version_text).second)
      return fail(fmt::format("duplicate release {}", rel.version_text));
    const json* platforms = DORV_TRY(get_field(r, "platforms"));
    if (!platforms->is_array()) return fail("platforms must be an array");
    if (platforms->size() > 16)
      return fail(fmt::format("too many assets for {}", rel.version_text));
    std::set<int> keys;
    for (const auto& row : *platforms) {
      auto a = DORV_TRY(read_platform_row(h, row, rel.version_text));
      // Windows and macOS have 2 variants each and Linux has 4, so at most 8 rows of a release can
      // pass.
      if (!keys.insert(variant_key(a)).second)
        return fail(fmt::format("duplicate platform variant in {}", rel.version_text));
      rel.assets.push_back(std::move(a));
    }
    out.releases.push_back(std::move(rel));
  }
  const auto* ls = find_release(out.releases, latest);
  if (!ls) return fail("latest-stable release is missing");
  if (!is_complete(*ls)) return fail("latest-stable release is incomplete");
  if (candidate) {
    const auto* c = find_release(out.releases, *candidate);
    if (!c) return fail("candidate release is missing");
    if (!is_complete(*c)) return fail("candidate release is incomplete");
  }
  const CatalogRelease* newest = nullptr;
  for (const auto& r : out.releases) {
    // A requested candidate is newer than latest-stable. With latest 1.4.0 and candidate 1.5.0,
    // counting the candidate would make the comparison with latest below fail.
    if (!r.version.pre.empty() || !is_complete(r) || (candidate && r.version_text == *candidate))
      continue;
    // Among equal versions that differ in their build part, the later entry wins.
    if (!newest || compare_versions(r.version, newest->version) != std::strong_ordering::less)
      newest = &r;
  }
  if (!newest) return fail("no complete stable release");
  if (newest->version_text != latest)
    return fail("latest-stable is not the newest complete stable release");
  // Puts the newest first and keeps equal versions in document order. Sorting moves the elements,
  // so newest and the pointers from find_release must not be used after it.
  std::stable_sort(out.releases.begin(), out.releases.end(), [](const auto& a, const auto& b) {
    return compare_versions(a.version, b.version) == std::strong_ordering::greater;
  });
  return out;
}

// Without a version, latest_stable is used. The asset is returned as a copy, so it doesn't depend
// on the catalog staying alive.
common::Result<ReleaseAsset> select_release_asset(const ReleaseCatalog& catalog,
                                                  const std::optional<std::string>& version,
                                                  const AssetSelector& s) {
  const std::string v = version.value_or(catalog.latest_stable);
  const auto* r = find_release(catalog.releases, v);
  if (!r) return fail(fmt::format("release {} is unavailable", v));
  if (!is_complete(*r)) return fail(fmt::format("release {} is incomplete", v));
  auto pick = [&](Flavor f) -> const ReleaseAsset* {
    // Flavor counts for Linux alone, so on other systems the first pick already finds the asset if
    // there is one.
    for (const auto& a : r->assets)
      if (a.os == s.os && a.arch == s.arch && (s.os != Os::linux || a.flavor == f)) return &a;
    return nullptr;
  };
  const ReleaseAsset* a = pick(Flavor::static_musl);
  if (!a && s.os == Os::linux && s.accepts_gnu) a = pick(Flavor::gnu);
  if (!a) return fail(fmt::format("release {} has no compatible asset", v));
  return *a;
}

// Gives at most one asset per release, in the catalog's order. An incomplete release, or one with
// nothing for this platform, is left out without an error.
std::vector<ReleaseAsset> compatible_release_rows(const ReleaseCatalog& catalog,
                                                  const AssetSelector& selector) {
  std::vector<ReleaseAsset> rows;
  for (const auto& r : catalog.releases) {
    if (!is_complete(r)) continue;
    if (auto a = select_release_asset(catalog, r.version_text, selector)) rows.push_back(*a);
  }
  return rows;
}

}  // namespace dorv::self_install::catalog
