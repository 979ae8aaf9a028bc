/*
 * Brings the soul behind a binding into a loaded state. fetch_soul_source hands git and local
 * sources to the cache's loaders and downloads single HTTP files itself, checking the body before
 * it is committed. refresh_soul_source wraps that and can record a failure as a miss.
 * probe_org_soul asks cached records first, then uses one small request to decide whether an
 * organisation has a soul worth cloning, and turns its failures into an empty result.
 */
#include "agents/soul/fetch.hpp"

#include <array>

#include "agents/soul/lines.hpp"
#include "agents/soul/remote_org.hpp"
#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/utf8.hpp"
#include "vantor_api/http.hpp"

namespace dorv::soul {

namespace fs = std::filesystem;
namespace http = vantor_api::http;

namespace {

// One byte above the limit, so a body that is too large can be told from one exactly at the limit
// without reading the rest.
constexpr std::uint64_t kBodyCap = cache::kSoulFileLimit + 1;

// Up to `cap` bytes of the body.
common::Result<std::string> read_capped(http::HttpResponse& response, std::uint64_t cap) {
  std::string out;
  std::array<char, 16384> buf{};
  while (out.size() < cap) {
    // The last read shrinks to what is left, so the result never exceeds cap. With cap 20000 the
    // reads ask for at most 16384 and then, if that was filled, 3616 bytes.
    auto want = std::min<std::uint64_t>(buf.size(), cap - out.size());
    auto n = response.body().read(std::span<char>(buf.data(), want));
    if (!n) return common::fail(n.error().message());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// Relies on redact_source leaving a URL without a password unchanged, byte for byte.
bool has_password(std::string_view url) {
  return redact_source(url) != url;
}

}  // namespace

// A value that is not UTF-8 counts as absent, since callers put this text into messages and stored
// metadata.
std::optional<std::string> response_header_text(const http::HttpResponse& response,
                                                std::string_view name) {
  auto raw = response.header_bytes(name);
  if (!raw || !common::utf8::valid(*raw)) return std::nullopt;
  return raw;
}

// Sixteen characters cover the longer of the two prefixes, which has 14, so the whole body need
// not be lowercased. Leading white space is skipped first.
bool looks_like_html(std::string_view text) {
  auto t = common::utf8::trim_white_space(text);
  auto head = common::ascii::lower(common::utf8::first_chars(t, 16));
  return head.starts_with("<!doctype html") || head.starts_with("<html");
}

common::Result<cache::LoadedSoul> fetch_soul_source(const fs::path& home,
                                                    const SoulBinding& binding, bool force,
                                                    const FetchLimits& limits) {
  const auto& src = binding.source;
  // Tested before any network or cache access, and the message shows only the redacted form.
  if ((binding.kind == SoulSourceKind::git || binding.kind == SoulSourceKind::http_file) &&
      has_password(src))
    return common::fail(
        "invalid soul URL `" + redact_source(src) +
        "`: must not contain a password; use a git credential helper or an SSH key");
  switch (binding.kind) {
    case SoulSourceKind::git:
      return cache::clone_git_source(home, binding, src, limits.git_clone);
    case SoulSourceKind::local_dir:
      return cache::load_local_dir_soul(home, src, true);
    case SoulSourceKind::local_file:
      return cache::load_local_file_soul(src);
    case SoulSourceKind::http_file:
      // The only kind that continues below the switch.
      break;
  }
  const auto key = cache::source_cache_key(src);
  auto before = cache::read_cache_meta(home, key);
  auto req = http::default_get_request(src);
  req.total_timeout = limits.total;
  req.connect_timeout = limits.connect;
  req.max_redirects = limits.redirects;
  // The stored etag lets the server answer 304 instead of sending the body again. A forced fetch
  // leaves the header out and so asks for the full content.
  if (!force && before && before->etag)
    http::request_set_header(req, "If-None-Match", *before->etag);
  auto got = http::execute_blocking(req);
  if (!got) {
    if (auto* se = got.error().status_error())
      return common::fail("HTTP " + std::to_string(se->status) + " fetching `" + src + "`");
    return common::fail("HTTP fetch failed for `" + src + "`: " + got.error().message());
  }
  auto& resp = *got;
  // Nothing was transferred, so the record read before the request is passed on to supply what is
  // already cached.
  if (resp.status() == 304) return cache::accept_not_modified(home, key, before);
  if (resp.status() != 200)
    return common::fail("unexpected HTTP " + std::to_string(resp.status()) + " fetching `" + src +
                        "`");
  // The header may carry parameters, as in "text/html; charset=utf-8", hence the search within the
  // lowercased value instead of a comparison.
  auto type = common::ascii::lower(response_header_text(resp, "content-type").value_or(""));
  if (type.find("text/html") != std::string::npos)
    return common::fail("`" + src + "` returned HTML (`" + type +
                        "`), not a SOUL.md file; pass a raw markdown URL or a git repository URL");
  auto etag = response_header_text(resp, "etag");
  auto body = read_capped(resp, kBodyCap);
  if (!body) return common::fail("reading `" + src + "` failed: " + body.error().message());
  if (body->size() > cache::kSoulFileLimit)
    return common::fail("`" + src + "` exceeds the " + std::to_string(cache::kSoulFileLimit) +
                        " byte SOUL.md size limit");
  if (!common::utf8::valid(*body)) return common::fail("`" + src + "` is not valid UTF-8 markdown");
  // Catches pages that the server labels as plain text or sends without a type.
  if (looks_like_html(*body))
    return common::fail("`" + src + "` appears to be an HTML page, not a SOUL.md file");
  return cache::commit_fetched_body(home, binding, *body, etag);
}

// With record_missing set, a failure of whatever cause is stored as a miss, which makes
// ensure_soul_content answer false until the miss expires. The error is still returned.
common::Result<std::string> refresh_soul_source(const fs::path& home, const SoulBinding& binding,
                                                bool force, bool record_missing) {
  auto got = fetch_soul_source(home, binding, force);
  if (!got) {
    if (record_missing) cache::record_not_found(home, binding.source);
    return std::unexpected(got.error());
  }
  return display_path(got->soul_path.string());
}

}  // namespace dorv::soul

namespace dorv::soul::remote_org {

namespace {

// A probe that ran out of time (an offline machine, a stalled network) is remembered for a
// while, so the launches that follow do not each wait for the same time-out again.
constexpr std::chrono::minutes kTimedOutProbeQuiet{10};

// The file stays empty; its modification time is the whole message.
fs::path timed_out_probe_marker(const fs::path& home, std::string_view org) {
  return cache::souls_cache_root(home) / "org-probe-timeouts" / std::string(org);
}

// No marker means no recent time-out. A marker dated in the future gives a negative age and is
// ignored, so a clock that was set back cannot keep probes quiet.
bool probe_recently_timed_out(const fs::path& home, std::string_view org) {
  std::error_code ec;
  const auto at = fs::last_write_time(timed_out_probe_marker(home, org), ec);
  if (ec) return false;
  const auto age = fs::file_time_type::clock::now() - at;
  return age >= fs::file_time_type::duration::zero() && age < kTimedOutProbeQuiet;
}

// Any outcome but a time-out removes the marker, so a later probe is not held back by an old one.
void remember_probe_outcome(const fs::path& home, std::string_view org, bool timed_out) {
  const auto marker = timed_out_probe_marker(home, org);
  std::error_code ec;
  if (!timed_out) {
    fs::remove(marker, ec);
    return;
  }
  fs::create_directories(marker.parent_path(), ec);
  (void)common::atomic_file::write(marker, "", 0600, common::atomic_file::Sync::scratch);
}

}  // namespace

// The checks that need no network come first: a source URL must exist, the cache must consider it
// due, and no probe may have timed out recently. Whatever goes wrong, the caller just gets no
// soul.
std::optional<cache::LoadedSoul> probe_org_soul(const fs::path& home, std::string_view org,
                                                std::string_view raw_url,
                                                const std::optional<std::string>& git_url,
                                                const FetchLimits& limits) {
  auto source = default_org_git_url(org);
  if (!source) return std::nullopt;
  if (!cache::ensure_soul_content(home, *source)) return std::nullopt;
  if (probe_recently_timed_out(home, org)) return std::nullopt;
  auto req = vantor_api::http::default_get_request(std::string(raw_url));
  req.total_timeout = limits.total;
  req.connect_timeout = limits.connect;
  req.max_redirects = limits.redirects;
  auto got = vantor_api::http::execute_blocking(req);
  // Only not_found is written to the cache. An undecided result, such as a 500 or a broken read,
  // records no miss, so it does not hide the soul until a miss would expire.
  enum class Outcome { body, not_found, undecided } outcome = Outcome::undecided;
  std::string body;
  std::optional<std::string> etag;
  const auto* te = got ? nullptr : got.error().transport_error();
  remember_probe_outcome(home, org, te && te->timed_out);
  if (!got) {
    auto* se = got.error().status_error();
    outcome = se && se->status == 404 ? Outcome::not_found : Outcome::undecided;
  } else if (got->status() == 200) {
    // A 200 with an HTML page, an empty or oversized body, or bytes that are not UTF-8 counts as
    // not_found, just like a 404.
    auto type = common::ascii::lower(response_header_text(*got, "content-type").value_or(""));
    if (type.find("text/html") != std::string::npos) {
      outcome = Outcome::not_found;
    } else {
      etag = response_header_text(*got, "etag");
      auto b = read_capped(*got, kBodyCap);
      if (!b) {
        outcome = Outcome::undecided;
      } else if (b->empty() || b->size() > cache::kSoulFileLimit || !common::utf8::valid(*b) ||
                 looks_like_html(*b)) {
        outcome = Outcome::not_found;
      } else {
        outcome = Outcome::body;
        body = std::move(*b);
      }
    }
  }
  if (outcome == Outcome::not_found) cache::record_not_found(home, *source);
  if (outcome != Outcome::body) return std::nullopt;
  // Uses the organisation's git URL as source, not raw_url, so the result is filed under the same
  // key that ensure_soul_content checked above.
  SoulBinding binding{*source, SoulSourceKind::git, std::nullopt, 0};
  // A clone is preferred because it can also bring skills, while the probe fetched a single file.
  // If the clone fails, the body already in hand is committed instead.
  if (git_url) {
    if (auto cloned = cache::clone_git_source(home, binding, *git_url, limits.git_clone))
      return std::move(*cloned);
  }
  auto committed = cache::commit_fetched_body(home, binding, body, etag);
  if (!committed) return std::nullopt;
  return std::move(*committed);
}

}  // namespace dorv::soul::remote_org
