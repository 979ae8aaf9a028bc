#include "agents/computer_use/lazy_mcp/catalog.hpp"

#include <array>
#include <cstdio>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/hex.hpp"
#include "vantor_api/http.hpp"
#include "vantor_api/http_url.hpp"

namespace dorv::computer_use::lazy_mcp {

namespace http = vantor_api::http;
using common::fail;

namespace {

constexpr std::uint64_t kCatalogBound = 2'097'152;

// The published digests are not recorded in this build: a value no archive can hash to, so the
// pinned fallback refuses to unpack anything until the real digests are written here.
constexpr std::string_view kUnrecordedDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

constexpr std::array<PinnedDriverAsset, 6> kPinned{{
    {"linux-x64", "computer-use-0.57.3-linux-x86_64.tar.gz", kUnrecordedDigest, "zeto-driver",
     16'553'767, ArchiveKind::tar_gz},
    {"linux-arm64", "computer-use-0.57.3-linux-aarch64.tar.gz", kUnrecordedDigest, "zeto-driver",
     15'599'681, ArchiveKind::tar_gz},
    {"darwin-x64", "computer-use-0.57.3-darwin-universal.tar.gz", kUnrecordedDigest,
     "ZetoDesk.app/Contents/MacOS/zeto-driver", 24'863'643, ArchiveKind::tar_gz},
    {"darwin-arm64", "computer-use-0.57.3-darwin-universal.tar.gz", kUnrecordedDigest,
     "ZetoDesk.app/Contents/MacOS/zeto-driver", 24'863'643, ArchiveKind::tar_gz},
    {"win32-x64", "computer-use-0.57.3-windows-x86_64.zip", kUnrecordedDigest, "zeto-driver.exe",
     26'365'870, ArchiveKind::zip},
    {"win32-arm64", "computer-use-0.57.3-windows-aarch64.zip", kUnrecordedDigest, "zeto-driver.exe",
     24'354'636, ArchiveKind::zip},
}};

std::string release_path(const Hosts& h, std::string_view version) {
  return fmt::format("{}/orbek-hq/computer-use/releases/download/computer-use-v{}/",
                     h.github_origin, version);
}

std::string host_of(std::string_view origin) {
  auto p = origin.find("://");
  std::string_view rest = p == std::string_view::npos ? origin : origin.substr(p + 3);
  return std::string(rest.substr(0, rest.find_first_of(":/")));
}

// Scheme, credentials, port and fragment: https on the default port, or the loopback origin of
// the tests.
bool common_demands(const Hosts& h, std::string_view url, const vantor_api::http_url::HttpUrl& u) {
  const auto scheme_end = url.find("://");
  const auto rest = url.substr(scheme_end + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  if (url.find('#') != std::string_view::npos) return false;
  if (h.loopback) return url.starts_with(h.github_origin + "/");
  return u.is_https && !u.has_explicit_port;
}

bool is_hex64(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 64 && common::hex::all_digits(s);
}

const nlohmann::json* member(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> platform_key(HostOs os, bool arm64) {
  const char* o = nullptr;
  switch (os) {
    case HostOs::windows:
      o = "win32";
      break;
    case HostOs::macos:
      o = "darwin";
      break;
    case HostOs::linux:
      o = "linux";
      break;
    case HostOs::other:
      return std::nullopt;
  }
  return fmt::format("{}-{}", o, arm64 ? "arm64" : "x64");
}

std::optional<PinnedDriverAsset> pinned_asset_for(std::string_view key) {
  for (const auto& row : kPinned)
    if (row.platform_key == key) return row;
  return std::nullopt;
}

std::optional<PinnedDriverAsset> pinned_driver_asset() {
#if defined(__linux__)
  constexpr HostOs os = HostOs::linux;
#elif defined(__APPLE__)
  constexpr HostOs os = HostOs::macos;
#elif defined(_WIN32)
  constexpr HostOs os = HostOs::windows;
#else
  constexpr HostOs os = HostOs::other;
#endif
#if defined(__aarch64__)
  constexpr bool arm = true;
#else
  constexpr bool arm = false;
#endif
  auto key = platform_key(os, arm);
  if (!key) return std::nullopt;
  return pinned_asset_for(*key);
}

DriverRelease pinned_driver_release(const PinnedDriverAsset& row, const Hosts& h) {
  return DriverRelease{std::string(kPinnedVersion),
                       std::string(row.platform_key),
                       std::string(row.file_name),
                       release_path(h, kPinnedVersion) + std::string(row.file_name),
                       std::string(row.sha256),
                       std::string(row.driver_path),
                       row.size,
                       row.kind};
}

CatalogQuery host_query() {
#if defined(__aarch64__)
  return {"linux", "aarch64", "linux-arm64"};
#else
  return {};
#endif
}

std::string catalog_url(const Hosts& h) {
  return h.pages_origin + "/computer-use/install/manifest.json";
}

bool is_plain_version(std::string_view v) {
  int parts = 0;
  for (;;) {
    auto dot = v.find('.');
    auto part = v.substr(0, dot);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    if (part.size() > 1 && part[0] == '0') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts == 3;
}

std::optional<std::string> check_driver_url(const Hosts& h, std::string_view url,
                                            std::string_view version, bool first) {
  auto u = vantor_api::http_url::parse(url);
  if (!u) return "invalid zeto-driver download URL";
  const std::string unapproved = "unapproved zeto-driver download URL";
  if (!common_demands(h, url, *u)) return unapproved;
  const bool release_rule = url.starts_with(release_path(h, version));
  const bool has_query = u->path_and_query.find('?') != std::string::npos;
  if (first) {
    if (release_rule && !has_query) return std::nullopt;
    return unapproved;
  }
  if (release_rule) return std::nullopt;
  for (const auto& cdn : h.cdn_hosts)
    if (u->host == cdn) return std::nullopt;
  return unapproved;
}

common::Result<DriverRelease> parse_catalog_release(const Hosts& h, std::string_view bytes,
                                                    const CatalogQuery& q) {
  if (bytes.size() > kCatalogBound) return fail("computer-use manifest exceeds 2 MiB size bound");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes);
  } catch (const std::exception& e) {
    return fail(fmt::format("invalid computer-use manifest: {}", e.what()));
  }
  auto str_is = [&](const char* key, std::string_view want) {
    auto* v = member(doc, key);
    return v && v->is_string() && v->get_ref<const std::string&>() == want;
  };
  if (!str_is("kind", "Catalog")) return fail("computer-use manifest is not a v1 Catalog");
  auto* sv = member(doc, "schema_version");
  if (!sv || !(sv->is_number_unsigned() || sv->is_number_integer()) || sv->is_number_float() ||
      sv->get<std::int64_t>() != 1)
    return fail("computer-use manifest schema_version must be 1");
  if (!str_is("tool", "computer-use")) return fail("computer-use manifest tool mismatch");
  if (!str_is("online_url", catalog_url(h)))
    return fail("computer-use manifest online_url mismatch");
  auto* channels = member(doc, "channels");
  auto* latest = channels ? member(*channels, "latest-stable") : nullptr;
  if (!latest || !latest->is_string())
    return fail("computer-use manifest missing channels.latest-stable");
  const std::string version = latest->get<std::string>();
  if (!is_plain_version(version))
    return fail(
        fmt::format("computer-use manifest has invalid latest-stable version: {}", version));
  auto* releases = member(doc, "releases");
  if (!releases || !releases->is_array())
    return fail("computer-use manifest missing releases array");
  const nlohmann::json* release = nullptr;
  for (const auto& r : *releases) {
    auto* v = member(r, "version");
    if (v && v->is_string() && v->get_ref<const std::string&>() == version) {
      release = &r;
      break;
    }
  }
  if (!release) return fail(fmt::format("computer-use release {} missing from catalog", version));
  auto* platforms = member(*release, "platforms");
  if (!platforms || !platforms->is_array())
    return fail("computer-use release missing platforms array");
  auto matches = [](const nlohmann::json& e, std::string_view os, std::string_view arch) {
    auto* p = member(e, "platform");
    auto* o = p ? member(*p, "os") : nullptr;
    auto* a = p ? member(*p, "arch") : nullptr;
    return o && a && o->is_string() && a->is_string() && o->get_ref<const std::string&>() == os &&
           a->get_ref<const std::string&>() == arch;
  };
  const nlohmann::json* entry = nullptr;
  for (const auto& e : *platforms)
    if (matches(e, q.os, q.arch)) {
      entry = &e;
      break;
    }
  if (!entry && q.os == "darwin")
    for (const auto& e : *platforms)
      if (matches(e, "darwin", "universal")) {
        entry = &e;
        break;
      }
  if (!entry)
    return fail(
        fmt::format("computer-use release {} has no build for {}/{}", version, q.os, q.arch));
  // The asset of the entry.
  auto* asset = member(*entry, "asset");
  if (!asset) return fail("computer-use platform entry missing asset");
  auto* fname = member(*asset, "filename");
  if (!fname || !fname->is_string() || fname->get_ref<const std::string&>().empty() ||
      fname->get_ref<const std::string&>().find_first_of("/\\") != std::string::npos)
    return fail("computer-use asset missing valid filename");
  const std::string file_name = fname->get<std::string>();
  auto* sha = member(*asset, "sha256");
  if (!sha || !is_hex64(*sha)) return fail("computer-use asset missing valid sha256");
  auto* size = member(*asset, "size_bytes");
  if (!size || !(size->is_number_integer() || size->is_number_unsigned()) ||
      size->is_number_float() ||
      (size->is_number_integer() && !size->is_number_unsigned() &&
       size->get<std::int64_t>() <= 0) ||
      (size->is_number_unsigned() && size->get<std::uint64_t>() == 0))
    return fail("computer-use asset missing positive size_bytes");
  auto* media = member(*asset, "media_type");
  if (!media || !media->is_string()) return fail("computer-use asset missing media_type");
  ArchiveKind kind;
  if (*media == "application/zip")
    kind = ArchiveKind::zip;
  else if (*media == "application/gzip")
    kind = ArchiveKind::tar_gz;
  else
    return fail(fmt::format("unsupported computer-use media_type: {}", media->get<std::string>()));
  auto* urls = member(*asset, "urls");
  if (!urls || !urls->is_array() || urls->empty() || !(*urls)[0].is_string())
    return fail("computer-use asset missing download URL");
  const std::string url = (*urls)[0].get<std::string>();
  if (auto bad = check_driver_url(h, url, version, true)) return fail(*bad);
  if (!url.ends_with("/" + file_name))
    return fail("computer-use asset URL does not match filename");
  std::string driver_path;
  if (q.os == "linux")
    driver_path = "zeto-driver";
  else if (q.os == "windows")
    driver_path = "zeto-driver.exe";
  else if (q.os == "darwin")
    driver_path = "ZetoDesk.app/Contents/MacOS/zeto-driver";
  else
    return fail(fmt::format("unsupported computer-use OS in catalog: {}", q.os));
  return DriverRelease{version,
                       q.key,
                       file_name,
                       url,
                       sha->get<std::string>(),
                       driver_path,
                       size->get<std::uint64_t>(),
                       kind};
}

common::Result<DriverRelease> fetch_catalog_release(const Hosts& h) {
  const std::string urls[] = {
      catalog_url(h),
      h.github_origin +
          "/orbek-hq/computer-use/releases/latest/download/computer-use-manifest.json"};
  std::string last = "no computer-use catalog URLs configured";
  for (const auto& first : urls) {
    auto attempt = [&]() -> common::Result<DriverRelease> {
      std::string current = first;
      for (int n = 0;; ++n) {
        if (n == 5) return fail("too many computer-use catalog redirects");
        auto u = vantor_api::http_url::parse(current);
        if (!u) return fail("invalid computer-use catalog URL");
        bool host_ok = u->host == host_of(h.github_origin) || u->host == host_of(h.pages_origin);
        for (const auto& cdn : h.cdn_hosts) host_ok = host_ok || u->host == cdn;
        const bool loopback_origin = h.loopback && (current.starts_with(h.github_origin + "/") ||
                                                    current.starts_with(h.pages_origin + "/"));
        const bool scheme_ok = loopback_origin || (u->is_https && !u->has_explicit_port &&
                                                   current.find('#') == std::string::npos);
        const auto rest = std::string_view(current).substr(current.find("://") + 3);
        if (!host_ok || !scheme_ok ||
            rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos)
          return fail("unapproved computer-use catalog URL");
        auto req = http::default_get_request(current);
        req.connect_timeout = std::chrono::seconds(10);
        req.read_timeout = std::chrono::seconds(20);
        req.max_redirects = 0;
        auto resp = http::execute_blocking(req);
        if (!resp)
          return fail(
              fmt::format("catalog fetch failed ({}): {}", current, resp.error().message()));
        const auto status = resp->status();
        if (status >= 300 && status <= 399) {
          auto loc = resp->header("location");
          if (!loc) return fail("computer-use catalog redirect missing Location");
          current = *loc;
          continue;
        }
        if (status != 200)
          return fail(fmt::format("catalog fetch returned HTTP {} ({})", status, current));
        std::string body;
        std::string buf(65536, '\0');
        while (body.size() <= kCatalogBound) {
          auto got = resp->body().read(std::span<char>(buf.data(), buf.size()));
          if (!got)
            return fail(fmt::format("read computer-use catalog: {}", got.error().message()));
          if (*got == 0) break;
          body.append(buf.data(), *got);
        }
        if (body.size() > kCatalogBound)
          return fail("computer-use catalog exceeds 2 MiB size bound");
        return parse_catalog_release(h, body, host_query());
      }
    };
    auto got = attempt();
    if (got) return got;
    last = got.error().message();
  }
  return fail(last);
}

DriverRelease resolve_driver_release(const PinnedDriverAsset& row, const Hosts& h) {
  auto got = fetch_catalog_release(h);
  if (got) return *got;
  std::fprintf(stderr,
               "[dorv] computer use: manifest.json lookup failed (%s); falling back to baseline "
               "%s\n",
               got.error().message().c_str(), std::string(kPinnedVersion).c_str());
  return pinned_driver_release(row, h);
}

}  // namespace dorv::computer_use::lazy_mcp
