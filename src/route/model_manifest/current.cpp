/*
 * Decides which Codex model stands for each of the Sol, Luna and Terra families and keeps that
 * answer for the process. load_codex_defaults gathers a manifest (cache or network), the last-good
 * record and the ids the Codex CLI lists, lets choose_family_model pick per family, then lets a
 * newer compiled-in model raise the pick. Only after that are the fetched manifest and the
 * last-good record written back. The aliases and the wire-name lookup read the result through
 * codex_defaults. Between processes the state is shared through files in the cache directory: the
 * manifest, its attempt marker, the last-good record and its lock.
 */
#include "route/model_manifest/current.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/state_paths.hpp"
#include "core/download/bounded_json.hpp"
#include "core/download/fetch.hpp"

namespace dorv::model_manifest {
namespace {

// Applies both to the cached manifest and to the attempt marker, so a process starts a default
// fetch only when neither is younger than 15 minutes.
constexpr std::int64_t kFreshSeconds = 900;
// One byte more than kManifestByteLimit, so oversized input reaches the parser as too long instead
// of being cut to 65536 bytes that might still parse.
constexpr std::size_t kReadCap = 65537;
// The limit holds for each URL, so trying both default origins can take about 1.8 seconds.
constexpr auto kManifestDeadline = std::chrono::milliseconds(900);
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockRetry = std::chrono::milliseconds(10);

// The maker's static web origin and the product's source repository on GitHub.
constexpr std::string_view kStaticOrigin = "https://dorv.harvelo.dev";
constexpr std::string_view kReleaseOrigin = "https://github.com/harvelo";

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Only the last extension is replaced: "manifest.json" with ".json.last-attempt" becomes
// "manifest.json.last-attempt".
std::filesystem::path with_ext(const std::filesystem::path& p, std::string_view ext) {
  std::filesystem::path out = p;
  out.replace_extension(std::string(ext));
  return out;
}

// An age of 899 seconds is fresh, 900 is not. A missing file or one dated in the future is not
// fresh, so a clock set back cannot hold off fetching until it catches up.
bool fresh(const std::filesystem::path& path, std::int64_t now) {
  auto m = download::mtime_seconds(path);
  return m && *m <= now && now - *m < kFreshSeconds;
}

std::string last_error_text(int err) {
  return std::strerror(err);
}

// Takes the whole-file lock, retrying while another holder has it, for at most five seconds.
common::Result<void> lock_exclusive(int fd) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The non-blocking form is what lets the loop keep its own time limit; a plain LOCK_EX could
    // wait without end.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK) return common::fail(last_error_text(errno));
    if (std::chrono::steady_clock::now() - start >= kLockWait)
      return common::fail("timed out waiting for model cache lock");
    std::this_thread::sleep_for(kLockRetry);
  }
}

// Merges this run's choices into the record under the lock, so that processes finishing together
// do not drop each other's families.
common::Result<void> update_last_good(const std::filesystem::path& path,
                                      const std::optional<LastGood>& read_before,
                                      const CodexDefaults& chosen) {
  auto dir = path.parent_path();
  if (dir.empty()) return common::fail("model cache has no parent directory");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return common::fail(ec.message());
  auto lock_path = with_ext(path, ".json.lock");
  // O_CLOEXEC matters for the lock too: a child program that inherited the descriptor would keep
  // the lock held after this process closes it.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail(last_error_text(errno));
  // Closing the descriptor releases the lock, on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (auto l = lock_exclusive(fd); !l) return l;
  // Read again under the lock, since another process may have written after the loader's first
  // read. That earlier copy serves only if the file is now missing or invalid.
  std::optional<LastGood> current = load_last_good(path);
  LastGood merged = current ? *current : read_before ? *read_before : LastGood{};
  // A published model replaces the slot. A last-good one only fills an empty slot, because the
  // record may meanwhile hold another process's newer published model. A built-in choice is not
  // recorded.
  auto apply = [](std::optional<std::string>& slot, const std::string& model,
                  CodexModelSource source) {
    if (source == CodexModelSource::Published) slot = model;
    if (source == CodexModelSource::LastGood && !slot) slot = model;
  };
  apply(merged.sol, chosen.sol, chosen.sol_source);
  apply(merged.luna, chosen.luna, chosen.luna_source);
  apply(merged.terra, chosen.terra, chosen.terra_source);
  // An unchanged record is not rewritten. With no valid record on disk the write goes ahead even
  // if no family is set.
  if (current && *current == merged) return {};
  if (auto w = state_paths::write_file_atomic(path, encode_last_good(merged)); !w)
    return common::fail(w.error().message());
  return {};
}

}  // namespace

std::string_view source_display_name(CodexModelSource s) {
  switch (s) {
    case CodexModelSource::Published:
      return "Published";
    case CodexModelSource::LastGood:
      return "LastGood";
    case CodexModelSource::BuiltIn:
      break;
  }
  return "BuiltIn";
}

std::string_view source_wire_name(CodexModelSource s) {
  switch (s) {
    case CodexModelSource::Published:
      return "published";
    case CodexModelSource::LastGood:
      return "last_good";
    case CodexModelSource::BuiltIn:
      break;
  }
  return "built_in";
}

std::optional<std::vector<std::string>>& test_urls() {
  static std::optional<std::vector<std::string>> urls;
  return urls;
}

// Call it before codex_defaults first runs, as that result is kept for the rest of the process.
void set_default_manifest_urls_for_tests(std::optional<std::vector<std::string>> urls) {
  test_urls() = std::move(urls);
}

std::vector<std::string> default_manifest_urls() {
  if (test_urls()) return *test_urls();
  return {std::string(kStaticOrigin) + "/dorv/models/manifest.json",
          std::string(kReleaseOrigin) + "/dorv/releases/latest/download/models-manifest.json"};
}

common::Result<Manifest> fetch_manifest(const std::string& url) {
  vantor_api::http::HttpRequest req;
  req.url = url;
  req.total_timeout = kManifestDeadline;
  req.max_redirects = 5;
  auto got = download::fetch(req, kReadCap);
  if (!got) return common::fail(got.error().text);
  return parse_manifest(got->body);
}

// Missing, unreadable and invalid records all give none, so a damaged record is simply replaced by
// the next update_last_good.
std::optional<LastGood> load_last_good(const std::filesystem::path& path) {
  auto bytes = download::read_prefix(path, kReadCap);
  if (!bytes) return std::nullopt;
  auto g = decode_last_good(*bytes);
  if (!g || !last_good_is_valid(*g)) return std::nullopt;
  return *g;
}

// The manifest's model wins over the last-good one, but either counts only if the CLI lists it.
// With gpt-6.1-sol published, gpt-6-sol last good and only gpt-6-sol listed, the result is
// gpt-6-sol from LastGood. The built-in model is returned without that check, as is the case when
// the list is empty.
std::pair<std::string, CodexModelSource> choose_family_model(
    const std::optional<std::string>& manifest_model, const std::optional<std::string>& last_good,
    const std::vector<std::string>& codex_models, std::string_view built_in) {
  if (codex_models.empty()) return {std::string(built_in), CodexModelSource::BuiltIn};
  if (manifest_model && contains(codex_models, *manifest_model))
    return {*manifest_model, CodexModelSource::Published};
  if (last_good && contains(codex_models, *last_good))
    return {*last_good, CodexModelSource::LastGood};
  return {std::string(built_in), CodexModelSource::BuiltIn};
}

std::optional<std::string> embedded_family_model(std::string_view family,
                                                 const std::optional<Manifest>& manifest,
                                                 const std::vector<std::string>& codex_models) {
  // Read field by field, because the embedded document has no schema version, trigger or defaults
  // and would not pass parse_manifest.
  auto doc = download::parse_bounded_json(embedded_manifest_document(), kManifestByteLimit);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto at = doc->find("checked_at");
  if (at == doc->end() || !at->is_string()) return std::nullopt;
  const std::string checked = at->get<std::string>();
  if (!is_valid_manifest_timestamp(checked)) return std::nullopt;
  // Both timestamps have passed the fixed-width check, so comparing them as text orders them in
  // time. An equal time does not count as newer.
  if (manifest && !(manifest->checked_at < checked)) return std::nullopt;
  auto fams = doc->find("families");
  if (fams == doc->end() || !fams->is_object()) return std::nullopt;
  auto f = fams->find(std::string(family));
  if (f == fams->end() || !f->is_string()) return std::nullopt;
  std::string id = f->get<std::string>();
  if (!is_valid_family_model_id(id, family) || !contains(codex_models, id)) return std::nullopt;
  return id;
}

CodexDefaults load_codex_defaults() {
  std::optional<std::string> override_url;
  // A blank or non-UTF-8 value counts as unset.
  if (auto v = common::env::get("DORV_MODEL_MANIFEST_URL");
      v && common::utf8::valid(*v) && !common::utf8::trim_white_space(*v).empty())
    override_url = *v;

  // Both paths stay empty with an override URL or without a home directory. Then no cache is read
  // or written and no throttling applies, so each load fetches.
  std::optional<std::filesystem::path> manifest_path, last_good_path;
  if (!override_url)
    if (auto home = main::home_dir()) {
      auto dir = *home / ".dorv" / "cache" / "models";
      manifest_path = dir / "manifest.json";
      last_good_path = dir / "last-good.json";
    }

  std::optional<Manifest> cached;
  std::optional<LastGood> last_good;
  if (manifest_path) {
    if (auto bytes = download::read_prefix(*manifest_path, kReadCap))
      if (auto m = parse_manifest(*bytes)) cached = std::move(*m);
    last_good = load_last_good(*last_good_path);
  }

  std::optional<Manifest> in_use = cached;
  bool fetched = false;
  const std::int64_t now = common::unix_seconds_now();
  bool throttled = false;
  if (manifest_path) {
    auto marker = with_ext(*manifest_path, ".json.last-attempt");
    // The cached manifest counts as fresh only if it also parsed; a damaged one does not hold off
    // a fetch. The marker holds it off even when nothing is cached.
    throttled = (cached && fresh(*manifest_path, now)) || fresh(marker, now);
    // Touched before the fetch, so a failed attempt also counts and processes starting meanwhile
    // use what they have.
    if (!throttled) download::touch_marker(marker);
  }
  if (!throttled) {
    std::vector<std::string> urls =
        override_url ? std::vector<std::string>{*override_url} : default_manifest_urls();
    std::string reason;
    std::optional<Manifest> got;
    // The first origin that yields a valid manifest ends the loop; failures before it are then not
    // logged.
    for (const auto& url : urls) {
      auto m = fetch_manifest(url);
      if (m) {
        got = std::move(*m);
        break;
      }
      if (override_url) {
        reason = m.error().message();
      } else {
        if (!reason.empty()) reason += "; ";
        reason += url + ": " + m.error().message();
      }
    }
    if (got) {
      in_use = got;
      fetched = true;
    } else {
      common::log::plain("model manifest unavailable ({}); checking cached models", reason);
      in_use = override_url ? std::nullopt : cached;
    }
  }

  // If the CLI list fails, this stays empty, which makes every family built-in and also rules out
  // the upgrade step.
  std::vector<std::string> listed;
  if (auto l = list_codex_models()) {
    listed = std::move(*l);
  } else {
    common::log::plain("Codex model/list unavailable ({}); using built-in Sol/low",
                       l.error().message());
  }

  auto lg = [&](auto member) -> std::optional<std::string> {
    return last_good ? (*last_good).*member : std::nullopt;
  };
  CodexDefaults out;
  std::tie(out.sol, out.sol_source) =
      choose_family_model(in_use ? std::optional(in_use->families.sol) : std::nullopt,
                          lg(&LastGood::sol), listed, kBuiltInSol);
  std::tie(out.luna, out.luna_source) =
      choose_family_model(in_use ? std::optional(in_use->families.luna) : std::nullopt,
                          lg(&LastGood::luna), listed, kBuiltInLuna);
  std::tie(out.terra, out.terra_source) = choose_family_model(
      in_use ? in_use->families.terra : std::nullopt, lg(&LastGood::terra), listed, kBuiltInTerra);

  // Replaces a choice only with a strictly higher embedded version. gpt-6-sol is (6, 0) and gives
  // way to gpt-6.1-sol, (6, 1); an equal version keeps its model and source. The BuiltIn source
  // set here also keeps the upgraded model out of the last-good record.
  auto upgrade = [&](std::string_view family, std::string& model, CodexModelSource& source) {
    auto candidate = embedded_family_model(family, in_use, listed);
    if (!candidate) return;
    auto cv = family_model_version(*candidate, family);
    if (!cv) return;
    auto mv = family_model_version(model, family);
    if (!mv || *mv < *cv) {
      model = *candidate;
      source = CodexModelSource::BuiltIn;
    }
  };
  upgrade("sol", out.sol, out.sol_source);
  upgrade("luna", out.luna, out.luna_source);
  upgrade("terra", out.terra, out.terra_source);

  // Rewriting the file renews its modification time, which starts the next fresh period. A failed
  // write is only logged and the choices stand.
  if (fetched && manifest_path) {
    if (auto w = state_paths::write_file_atomic(*manifest_path, encode_manifest(*in_use)); !w)
      common::log::plain("could not cache model manifest: {}", w.error().message());
  }
  if (last_good_path) {
    if (auto u = update_last_good(*last_good_path, last_good, out); !u)
      common::log::plain("could not cache last-good Codex models: {}", u.error().message());
  }
  if (out.sol_source != CodexModelSource::Published ||
      out.luna_source != CodexModelSource::Published)
    common::log::plain("Codex model sources: Sol {} ({}), Luna {} ({}); effort low", out.sol,
                       source_display_name(out.sol_source), out.luna,
                       source_display_name(out.luna_source));
  return out;
}

// The language runs a local static's initializer once and makes other threads wait, so the loader
// needs no lock of its own. Later changes to the cache or environment are not seen.
const CodexDefaults& codex_defaults() {
  static const CodexDefaults defaults = load_codex_defaults();
  return defaults;
}

std::string resolve_codex_alias(std::string_view name, std::string_view fallback) {
  if (name == "codex-sol") return codex_defaults().sol;
  if (name == "codex-luna") return codex_defaults().luna;
  if (name == "codex-terra") return codex_defaults().terra;
  return std::string(fallback);
}

// The fixed names come first, so they resolve without running the loader, and gpt-6.1-sol gives
// the codex-sol-6.1 row even when codex-sol currently stands for that model.
const provider_catalog::CatalogModel* find_model_by_wire_name(std::string_view wire) {
  static constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
      {"gpt-6-sol", "codex-sol"},
      {"gpt-6-luna", "codex-luna"},
      {"gpt-5.6-terra", "codex-terra"},
      {"gpt-6.1-sol", "codex-sol-6.1"},
      {"gpt-6.1-terra", "codex-terra-6.1"}};
  for (auto [w, id] : kFixed)
    if (w == wire) return provider_catalog::find_by_id(id);
  // Reached for other names, such as a newer published id; resolving an alias here may run the
  // loader and so the network. No match gives null.
  for (const auto& row : provider_catalog::models()) {
    if (row.provider != provider_catalog::ModelProvider::Codex) continue;
    if (row.id != "codex-sol" && row.id != "codex-luna" && row.id != "codex-terra") continue;
    if (resolve_codex_alias(row.id, row.wire_model) == wire) return &row;
  }
  return nullptr;
}

}  // namespace dorv::model_manifest
