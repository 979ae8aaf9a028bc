// The network half of the installer: the release catalog and the release asset. Every body has a
// cap, every exchange a deadline; the asset follows redirects only towards the release CDN.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"
#include "core/download_stall/download_stall.hpp"
#include "entry/multicall/multicall.hpp"
#include "install/self_install/transaction.hpp"
#include "vantor_api/http.hpp"
#include "vantor_api/http_url.hpp"

namespace dorv::self_install::transaction {

namespace fs = std::filesystem;
namespace http = vantor_api::http;
using common::fail;

namespace {

// One byte above the parser's limit, so a body cut off by the cap is still too long for the
// parser. With a cap equal to the limit, a truncated body could pass for a complete one.
constexpr std::uint64_t kCatalogCap = catalog::kMaxManifestBytes + 1;

// The response of a GET, whether the client calls its status an error or not.
common::Result<std::shared_ptr<http::HttpResponse>> get(http::HttpRequest req) {
  // A status the client reports as an error still comes back as a response here, so callers must
  // test the status themselves. Only a failure that carries no response becomes an error.
  auto r = http::execute_blocking(req);
  if (r) return std::make_shared<http::HttpResponse>(std::move(*r));
  if (auto* se = r.error().status_error(); se && se->response) return se->response;
  return fail(r.error().message());
}

// Collects the body until it ends or the cap is reached. The cap is tested after each append, so
// the result can exceed it by up to one 65536-byte buffer. A cut-off body is returned as success,
// and refusing it is left to the catalog parser.
common::Result<std::string> read_capped(http::HttpResponse& resp, std::uint64_t cap) {
  std::string out;
  std::string buf(65536, '\0');
  for (;;) {
    auto n = resp.body().read(std::span<char>(buf.data(), buf.size()));
    if (!n) return fail(n.error().message());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
    if (out.size() >= cap) return out;  // the parser refuses what is past its own bound
  }
}

bool scheme_ok(const catalog::Hosts& h, std::string_view url) {
  return url.starts_with("https://") || (h.loopback && url.starts_with(h.github_origin + "/"));
}

// The answer decides how the catalog loop treats a source: whether redirects are followed, how the
// final address is checked, and whether a candidate channel is read.
bool is_github_source(const catalog::Hosts& h, std::string_view url) {
  return url.starts_with(h.github_origin + "/") || url.starts_with(h.raw_origin + "/");
}

http::HttpRequest request(std::string url, std::chrono::seconds total, std::uint8_t redirects) {
  auto req = http::default_get_request(std::move(url));
  req.total_timeout = total;
  req.max_redirects = redirects;
  return req;
}

}  // namespace

// A candidate tag in the environment replaces the normal sources entirely, and any failure on that
// path is final. Without a tag, the two sources are tried in order and the first catalog that
// parses is used.
common::Result<catalog::ReleaseCatalog> resolve_release_catalog() {
  const auto& h = catalog::hosts();
  if (auto tag = common::env::get("DORV_INSTALLER_CANDIDATE_TAG")) {
    if (!common::utf8::valid(*tag)) return fail("candidate tag is not valid UTF-8");
    std::string_view v = *tag;
    // Only the version text loses its "v"; the URL keeps the tag as given. For "v1.2.3" the
    // catalog is read for "1.2.3" while the path contains "v1.2.3".
    if (v.starts_with('v')) v.remove_prefix(1);
    // Limiting the tag to digits and dots also keeps slashes and query characters out of the URL
    // it is put into. Texts such as "1..2" get past this test and are left to parse_version.
    if (v.empty() || v.find_first_not_of("0123456789.") != std::string_view::npos)
      return fail("candidate tag must be a numeric release version");
    (void)DORV_TRY(catalog::parse_version(v));
    const std::string url =
        fmt::format("{}/harvelo/dorv/releases/download/{}/installer-candidate-manifest.json",
                    h.github_origin, *tag);
    auto resp = get(request(url, std::chrono::seconds(30), 3));
    if (!resp)
      return fail(fmt::format("candidate catalog fetch failed: {}", resp.error().message()));
    if ((*resp)->status() != 200)
      return fail(fmt::format("candidate catalog fetch failed: HTTP {}", (*resp)->status()));
    // Up to three redirects may have been followed, so the address that finally answered is
    // checked, not the one requested.
    if (!scheme_ok(h, (*resp)->final_url())) return fail("candidate catalog response is not HTTPS");
    auto body = read_capped(**resp, kCatalogCap);
    if (!body)
      return fail(fmt::format("candidate catalog read failed: {}", body.error().message()));
    return catalog::read_catalog(h, *body, std::string(v));
  }
  const std::string sources[] = {
      h.manifest_url(),
      h.github_origin +
          "/orbek-hq/dorv/releases/latest/download/installer-candidate-manifest.json"};
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& url = sources[i];
    const bool github = is_github_source(h, url);
    // A lambda, so that DORV_TRY and the early returns end only this attempt and the loop can go
    // on to the next source.
    auto attempt = [&]() -> common::Result<catalog::ReleaseCatalog> {
      auto resp = DORV_TRY(get(request(url, std::chrono::seconds(12), github ? 3 : 0)));
      if (resp->status() != 200) return fail(fmt::format("HTTP {}", resp->status()));
      // A GitHub source may redirect, so only the scheme of its final address is checked. Any
      // other source gets no redirects and must answer from exactly the requested address.
      if (github ? !scheme_ok(h, resp->final_url()) : resp->final_url() != url)
        return fail(github ? "response is not HTTPS" : "response changed origin");
      auto body = read_capped(*resp, kCatalogCap);
      if (!body) return fail(fmt::format("read failed: {}", body.error().message()));
      std::optional<std::string> candidate;
      if (github) {
        // With exceptions turned off, malformed JSON gives a discarded value, for which
        // is_object() is false. The candidate then stays empty and read_catalog still judges the
        // body.
        auto doc = nlohmann::json::parse(*body, nullptr, false);
        if (doc.is_object() && doc.contains("channels") && doc["channels"].is_object() &&
            doc["channels"].contains("candidate") && doc["channels"]["candidate"].is_string())
          candidate = doc["channels"]["candidate"].get<std::string>();
      }
      return catalog::read_catalog(h, *body, candidate);
    };
    auto got = attempt();
    if (got) {
      if (i > 0) std::fprintf(stderr, "dorv installer: using fallback catalog %s\n", url.c_str());
      return got;
    }
    // Each reason is kept with its URL, so that if both sources fail the final message names both,
    // joined by "; ".
    failures.push_back(fmt::format("{}: {}", url, got.error().message()));
  }
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return fail(fmt::format("catalog fetch failed: {}", joined));
}

namespace {

// The host must equal a CDN entry exactly, so a subdomain of one does not match. Otherwise the
// whole address must lie under the project's own release download path.
bool approved_redirect(const catalog::Hosts& h, const vantor_api::http_url::HttpUrl& u,
                       const std::string& text) {
  const std::string& host = u.host;
  for (const auto& cdn : h.cdn_hosts)
    if (host == cdn) return true;
  return text.starts_with(h.github_origin + "/orbek-hq/dorv/releases/download/");
}

}  // namespace

// Fills stage_fd with the asset, either from the running executable or from the network. The
// descriptor belongs to the caller and is not closed here. After a failure it may hold partial or
// mismatched bytes, so the caller must not use its contents unless this succeeds.
common::Result<void> download_release_asset(const catalog::ReleaseAsset& asset, int stage_fd) {
  const auto& h = catalog::hosts();
  if (!catalog::asset_url_allowed(h, asset.url, asset.version, asset.filename))
    return fail("release URL changed after catalog resolution");
  if (asset.format == catalog::Format::wheel)
    return fail("wheel release assets are not installed on this platform");
  // The running executable may already be this release: then no byte crosses the network.
  if (auto exe = multicall::current_exe()) {
    struct stat st {};
    // The size is compared first because it costs one stat call; the file is hashed only when the
    // size already fits.
    if (::stat(exe->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) == asset.size_bytes) {
      auto d = hash_file(*exe, kExecutableLimit);
      if (!d) return fail(d.error().message());
      if (d->hex == asset.sha256) {
        const int in = ::open(exe->c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return fail(std::strerror(errno));
        std::string buf(1 << 16, '\0');
        for (;;) {
          ssize_t n = ::read(in, buf.data(), buf.size());
          if (n <= 0) {
            // errno is saved before close(), which may overwrite it. A read of 0 is the end of the
            // file and counts as success.
            const int e = errno;
            ::close(in);
            if (n < 0) return fail(std::strerror(e));
            return {};
          }
          if (::write(stage_fd, buf.data(), static_cast<std::size_t>(n)) != n) {
            ::close(in);
            return fail(std::strerror(errno));
          }
        }
      }
    }
  }
  const auto stall = download_stall::install_stall_secs();
  std::string current = asset.url;
  std::shared_ptr<http::HttpResponse> resp;
  for (int redirects = 0;; ++redirects) {
    auto req = http::default_get_request(current);
    req.connect_timeout = std::chrono::seconds(30);
    req.read_timeout = stall;  // the stall watch: no byte for this long ends the transfer
    // The client follows nothing by itself, so each hop comes back to this loop and its target is
    // checked before it is requested.
    req.max_redirects = 0;
    auto r = get(req);
    if (!r) return fail(fmt::format("release download failed: {}", r.error().message()));
    resp = *r;
    const auto status = resp->status();
    if (status >= 300 && status <= 399) {
      // The counter starts at 0, so four redirects are followed and a fifth is refused, which
      // makes at most five requests.
      if (redirects >= 4) return fail("too many release redirects");
      auto loc = resp->header("location");
      if (!loc) return fail("release redirect has no Location");
      auto base = vantor_api::http_url::parse(current);
      if (!base) return fail(base.error().message());
      // Location may be relative, so it is resolved against the address of the current hop, which
      // changes with every redirect.
      const std::string text = vantor_api::http_url::resolve_location(*base, *loc);
      // Credentials in the target are refused before the parser sees them.
      const auto scheme_end = text.find("://");
      const auto authority =
          scheme_end == std::string::npos
              ? std::string()
              : text.substr(scheme_end + 3, text.find('/', scheme_end + 3) - scheme_end - 3);
      if (authority.find('@') != std::string::npos) return fail("unsafe release redirect");
      auto next = vantor_api::http_url::parse(text);
      if (!next) return fail(next.error().message());
      // Plain HTTP is accepted only in loopback mode, and such a target must still pass
      // approved_redirect below.
      const bool loopback_http = h.loopback && !next->is_https;
      if (!next->is_https && !loopback_http) return fail("unsafe release redirect");
      if (next->is_https && next->has_explicit_port && next->port != 443)
        return fail("unsafe release redirect");
      if (!approved_redirect(h, *next, text)) return fail("release redirect left the approved CDN");
      current = text;
      continue;
    }
    if (status != 200) return fail(fmt::format("release download returned HTTP {}", status));
    break;
  }
  std::string buf(1 << 16, '\0');
  std::uint64_t total = 0;
  for (;;) {
    auto n = resp->body().read(std::span<char>(buf.data(), buf.size()));
    if (!n) return fail(n.error().message());
    if (*n == 0) break;
    total += *n;
    // Checked before the chunk is written, so the stage file never grows past the limit, whatever
    // length the server announced.
    if (total > kExecutableLimit) return fail("release size or digest mismatch");
    if (!common::write_all(stage_fd, std::string_view(buf.data(), *n), common::Descriptor::file))
      return fail(std::strerror(errno));
  }
  // Writing left the offset at the end, so it goes back to the start before the descriptor is
  // hashed.
  if (::lseek(stage_fd, 0, SEEK_SET) < 0) return fail(std::strerror(errno));
  auto d = hash_fd(stage_fd, kExecutableLimit);
  if (!d) return fail(d.error().message());
  // The digest is taken from the staged file itself, not from the buffers passing through memory,
  // so a fault in writing shows up here as well. Size and digest must both match the catalog
  // entry.
  if (d->bytes != asset.size_bytes || d->hex != asset.sha256)
    return fail("release size or digest mismatch");
  return {};
}

}  // namespace dorv::self_install::transaction
