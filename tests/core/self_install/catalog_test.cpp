#include "core/self_install/catalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dorv::self_install::catalog {
namespace {

using json = nlohmann::json;

const Hosts kHosts;

json row(const std::string& v, const std::string& os, const std::string& arch,
         const std::string& flavor = "", bool wheel = false) {
  json platform = {{"os", os}, {"arch", arch}};
  std::string tail;
  if (os == "windows")
    tail = wheel ? (arch == "x86_64" ? "py3-none-win_amd64.whl" : "py3-none-win_arm64.whl")
                 : arch + "-pc-windows-msvc.exe";
  if (os == "darwin") tail = arch + "-apple-darwin";
  if (os == "linux") tail = arch + (flavor == "gnu" ? "-unknown-linux-gnu" : "-unknown-linux-musl");
  if (flavor == "gnu") platform["libc"] = "glibc";
  const std::string file = "dorv-" + v + "-" + tail;
  json r = {
      {"platform", platform},
      {"asset",
       {{"filename", file},
        {"media_type", wheel ? "application/zip" : "application/octet-stream"},
        {"size_bytes", 1234},
        {"sha256", std::string(64, 'a')},
        {"urls", {kHosts.github_origin + "/orbek-hq/dorv/releases/download/v" + v + "/" + file}},
        {"provides", {"dorv"}}}}};
  if (!flavor.empty()) r["variant"] = {{"flavor", flavor}};
  return r;
}

json release(const std::string& v) {
  return {{"version", v},
          {"published_at", "2025-01-31T12:00:00Z"},
          {"platforms",
           {row(v, "windows", "x86_64"), row(v, "windows", "aarch64"), row(v, "darwin", "x86_64"),
            row(v, "darwin", "aarch64"), row(v, "linux", "x86_64", "static-musl"),
            row(v, "linux", "aarch64", "gnu")}}};
}

json manifest(const std::vector<std::string>& versions, const std::string& latest) {
  json rel = json::array();
  for (const auto& v : versions) rel.push_back(release(v));
  return {{"$schema", kHosts.schema_url},
          {"kind", "Catalog"},
          {"schema_version", 1},
          {"tool", "dorv"},
          {"online_url", kHosts.manifest_url()},
          {"channels", {{"latest-stable", latest}}},
          {"releases", rel}};
}

std::string read_error(const json& doc, std::optional<std::string> candidate = std::nullopt) {
  auto r = read_catalog(kHosts, doc.dump(), candidate);
  return r ? std::string("ok") : r.error().message();
}

TEST(Catalog, ReadsAndOrdersAValidManifest) {
  auto r =
      read_catalog(kHosts, manifest({"1.2.0", "1.10.0", "1.9.0"}, "1.10.0").dump(), std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->latest_stable, "1.10.0");
  ASSERT_EQ(r->releases.size(), 3u);
  EXPECT_EQ(r->releases[0].version_text, "1.10.0");
  EXPECT_EQ(r->releases[2].version_text, "1.2.0");
  auto a = select_release_asset(*r, std::nullopt, AssetSelector{Os::linux, Arch::aarch64, false});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "release 1.10.0 has no compatible asset");
  auto g = select_release_asset(*r, "1.9.0", AssetSelector{Os::linux, Arch::aarch64, true});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->flavor, Flavor::gnu);
  EXPECT_EQ(select_release_asset(*r, "9.9.9", host_selector()).error().message(),
            "release 9.9.9 is unavailable");
  EXPECT_EQ(compatible_release_rows(*r, AssetSelector{Os::windows, Arch::x86_64, false}).size(),
            3u);
}

TEST(Catalog, RefusesTheWholeDocumentAtTheFirstProblem) {
  struct Case {
    const char* why;
    std::function<void(json&)> edit;
    const char* error;
  };
  const Case cases[] = {
      {"schema", [](json& d) { d["$schema"] = "x"; }, "unexpected $schema"},
      {"kind", [](json& d) { d.erase("kind"); }, "missing kind"},
      {"schema version float", [](json& d) { d["schema_version"] = 1.0; },
       "unsupported catalog schema version"},
      {"schema version text", [](json& d) { d["schema_version"] = "1"; },
       "unsupported catalog schema version"},
      {"online url", [](json& d) { d["online_url"] = "https://elsewhere/"; },
       "unexpected online_url"},
      {"prerelease latest", [](json& d) { d["channels"]["latest-stable"] = "1.0.0-rc.1"; },
       "latest-stable points to a prerelease"},
      {"stray candidate", [](json& d) { d["channels"]["candidate"] = "2.0.0"; },
       "candidate channel requires explicit candidate mode"},
      {"no releases", [](json& d) { d["releases"] = json::array(); }, "invalid release count"},
      {"bad time", [](json& d) { d["releases"][0]["published_at"] = "2025-01-31T12:00:00+00:00"; },
       "invalid publication time for 1.0.0"},
      {"duplicate", [](json& d) { d["releases"].push_back(release("1.0.0")); },
       "duplicate release 1.0.0"},
      {"zero size", [](json& d) { d["releases"][0]["platforms"][0]["asset"]["size_bytes"] = 0; },
       "invalid asset size"},
      {"negative size",
       [](json& d) { d["releases"][0]["platforms"][0]["asset"]["size_bytes"] = -1; },
       "invalid asset size"},
      {"upper sha",
       [](json& d) { d["releases"][0]["platforms"][0]["asset"]["sha256"] = std::string(64, 'A'); },
       "invalid asset SHA-256"},
      {"foreign url",
       [](json& d) {
         auto& u = d["releases"][0]["platforms"][0]["asset"]["urls"][0];
         u = u.get<std::string>() + "?x";
       },
       "asset URL does not match release"},
      {"provides more",
       [](json& d) {
         d["releases"][0]["platforms"][0]["asset"]["provides"] = {"dorv", "x"};
       },
       "asset does not provide dorv"},
      {"windows variant",
       [](json& d) {
         d["releases"][0]["platforms"][0]["variant"] = {{"flavor", "gnu"}};
       },
       "unexpected native platform variant"},
      {"musl with libc",
       [](json& d) { d["releases"][0]["platforms"][4]["platform"]["libc"] = "glibc"; },
       "unknown or mismatched Linux variant"},
      {"duplicate variant",
       [](json& d) {
         d["releases"][0]["platforms"].push_back(row("1.0.0", "windows", "x86_64", "", true));
       },
       "duplicate platform variant in 1.0.0"},
      {"incomplete latest", [](json& d) { d["releases"][0]["platforms"].erase(0); },
       "latest-stable release is incomplete"},
      {"not newest", [](json& d) { d["releases"].push_back(release("1.1.0")); },
       "latest-stable is not the newest complete stable release"},
  };
  for (const auto& c : cases) {
    json d = manifest({"1.0.0"}, "1.0.0");
    c.edit(d);
    EXPECT_EQ(read_error(d), c.error) << c.why;
  }
  EXPECT_EQ(read_error(json::array()), "catalog must be an object");
  std::string huge(kMaxManifestBytes + 1, ' ');
  EXPECT_FALSE(read_catalog(kHosts, huge, std::nullopt));
  json many = manifest({"1.0.0"}, "1.0.0");
  for (int i = 0; i < 11; ++i)
    many["releases"][0]["platforms"].push_back(row("1.0.0", "linux", "x86_64", "gnu"));
  EXPECT_EQ(read_error(many), "too many assets for 1.0.0");
}

TEST(Catalog, CandidateMode) {
  json d = manifest({"1.0.0", "1.1.0"}, "1.0.0");
  d["channels"]["candidate"] = "1.1.0";
  EXPECT_EQ(read_error(d, "1.1.0"), "ok");
  EXPECT_EQ(read_error(d, "1.2.0"), "candidate channel does not match requested version");
  d["channels"]["beta"] = "1.0.0";
  EXPECT_EQ(read_error(d, "1.1.0"), "candidate channel does not match requested version");
  json older = manifest({"1.0.0"}, "1.0.0");
  older["channels"]["candidate"] = "1.0.0";
  EXPECT_EQ(read_error(older, "1.0.0"), "candidate must be a newer stable-form version");
}

TEST(Catalog, VersionGrammarAndPrecedence) {
  for (auto bad : {"01.2.3", "1.2", "1.2.3-", "1.2.3-01", "v1.2.3", "1.2.3+", "1.2.3.4",
                   "99999999999999999999.0.0"})
    EXPECT_FALSE(validate_version_text(bad)) << bad;
  EXPECT_EQ(parse_version("1.2").error().message(), "invalid catalog version: 1.2");
  EXPECT_TRUE(validate_version_text("1.2.3-rc.1+build.007"));
  const char* order[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i)
    EXPECT_EQ(compare_version_texts(order[i], order[i + 1]), std::strong_ordering::less)
        << order[i];
  EXPECT_EQ(compare_version_texts("1.2.3+a", "1.2.3+b"), std::strong_ordering::equal);
  EXPECT_EQ(compare_version_texts("x", "1.0.0"), std::nullopt);
}

TEST(Catalog, AssetAddressesAndHosts) {
  const std::string f = "dorv-1.0.0-x86_64-unknown-linux-gnu";
  EXPECT_TRUE(asset_url_allowed(
      kHosts, "https://github.com/orbek-hq/dorv/releases/download/1.0.0/" + f, "1.0.0", f));
  EXPECT_TRUE(asset_url_allowed(
      kHosts, "https://github.com/harvelo/dorv/releases/download/v1.0.0/" + f, "1.0.0", f));
  EXPECT_FALSE(asset_url_allowed(
      kHosts, "https://github.com/other/dorv/releases/download/1.0.0/" + f, "1.0.0", f));
  EXPECT_FALSE(asset_url_allowed(
      kHosts, "https://github.com/orbek-hq/dorv/releases/download/V1.0.0/" + f, "1.0.0", f));
  // Only a loopback origin replaces the built-in hosts.
  EXPECT_FALSE(hosts_for("https://evil.example").loopback);
  EXPECT_EQ(hosts_for("https://evil.example").github_origin, "https://github.com");
  auto h = hosts_for("http://127.0.0.1:8080/");
  EXPECT_TRUE(h.loopback);
  EXPECT_EQ(h.manifest_url(), "http://127.0.0.1:8080/dorv/install/manifest.json");
  EXPECT_EQ(h.cdn_hosts, std::vector<std::string>{"127.0.0.1"});
}

}  // namespace
}  // namespace dorv::self_install::catalog
