/*
 * Loads, converts, locks and writes the settings document, reporting failures as SettingsError
 * values. A read takes a capped number of bytes, checks them as UTF-8, treats blank text as an
 * empty object and then parses strict JSON; for the user's own settings a missing JSON file falls
 * back to the legacy TOML, mapped to the same document shape. A write serialises the whole
 * document in memory before the file is replaced. The read and write functions do not take the
 * lock themselves, so a caller that reads, edits and writes must hold the SettingsLock across all
 * three steps or lose another process's update.
 */
#include "settings/settings/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/core.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/error.hpp"
#include "common/private_dir.hpp"
#include "common/read_file.hpp"
#include "common/toml.hpp"
#include "common/utf8.hpp"
#include "core/state_paths.hpp"
#include "strict_json/document.hpp"

namespace dorv::settings {

// The switch has no default, so a compiler with switch warnings points out an enumerator that
// lacks a text. The line after it serves values outside the enumeration.
std::string_view launch_target_error_text(LaunchTargetError e) {
  switch (e) {
    case LaunchTargetError::codex_with_opencode:
      return "unsupported launch target: Codex provider cannot use the OpenCode harness";
    case LaunchTargetError::claude_with_codex:
      return "unsupported launch target: Claude provider cannot use the Codex harness";
    case LaunchTargetError::deepseek_with_codex:
      return "unsupported launch target: DeepSeek provider cannot use the Codex harness";
    case LaunchTargetError::kimi_with_codex:
      return "unsupported launch target: Kimi provider cannot use the Codex harness";
    case LaunchTargetError::openrouter_with_codex:
      return "unsupported launch target: OpenRouter provider cannot use the Codex harness";
  }
  return "unsupported launch target";
}

// The factories fill only the fields their kind uses and leave the rest at their defaults, so
// check `kind` before reading `path`, `provider` or `launch`.
SettingsError SettingsError::home_unavailable() {
  SettingsError e;
  e.kind = Kind::HomeUnavailable;
  return e;
}
// `ec` must stay the real system condition: is_not_found() compares it, and load_user_settings
// relies on that to tell a missing file from an unreadable one.
SettingsError SettingsError::io(std::error_code ec, std::string text) {
  SettingsError e;
  e.kind = Kind::Io;
  e.io_code = ec;
  e.text = std::move(text);
  return e;
}
SettingsError SettingsError::io(std::error_code ec) {
  // The system's own text, without the "(os error N)" decoration.
  return io(ec, ec.message());
}
SettingsError SettingsError::malformed(fs::path path, std::string message) {
  SettingsError e;
  e.kind = Kind::Malformed;
  e.path = std::move(path);
  e.text = std::move(message);
  return e;
}
SettingsError SettingsError::provider_error(ModelProvider p, std::string message) {
  SettingsError e;
  e.kind = Kind::Provider;
  e.provider = p;
  e.text = std::move(message);
  return e;
}
SettingsError SettingsError::launch_preferences(LaunchTargetError l) {
  SettingsError e;
  e.kind = Kind::LaunchPreferences;
  e.launch = l;
  return e;
}

// Io text is returned as it stands, without `path`, so whoever builds an Io error must put the
// file name into the text if the user needs it.
std::string SettingsError::message() const {
  switch (kind) {
    case Kind::HomeUnavailable:
      return "could not resolve user home directory";
    case Kind::Io:
      return text;
    case Kind::Malformed:
      return fmt::format("malformed settings in {}: {}", path.string(), text);
    case Kind::LaunchPreferences:
      return fmt::format("invalid launch preferences: {}", launch_target_error_text(launch));
    case Kind::Provider:
      return fmt::format("invalid providers.{} settings: {}", model_provider_name(provider), text);
  }
  return text;
}

// The lock held so far is released before the new descriptor is taken over. The source is left at
// -1, so exactly one object closes the descriptor; the self-check keeps a self-move from closing
// the lock it should keep.
SettingsLock& SettingsLock::operator=(SettingsLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
SettingsLock::~SettingsLock() {
  release();
}
// May be called more than once: after the first close the descriptor is -1, so a later call or the
// destructor cannot close a number the system has since given to another file.
void SettingsLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

SettingsResult<void> create_private_dirs(const fs::path& dir) {
  // The code is an errno value, and pairing it with generic_category lets callers compare it with
  // std::errc conditions.
  if (auto made = common::create_private_dirs(dir); !made)
    return std::unexpected(
        SettingsError::io({made.error().code, std::generic_category()}, made.error().message()));
  return {};
}

// Polls with a non-blocking flock instead of blocking in the kernel, because a blocking flock has
// no timeout. The returned SettingsLock owns the descriptor; the failure paths after the open
// close it themselves.
SettingsResult<SettingsLock> lock_settings_file(const fs::path& lock_path,
                                                std::chrono::milliseconds limit) {
  // The lock sits in ~/.dorv: a folder an older release left open to others is closed again.
  if (lock_path.has_parent_path()) {
    if (auto made =
            common::create_private_dirs(lock_path.parent_path(), common::ExistingDir::make_private);
        !made)
      return std::unexpected(
          SettingsError::io({made.error().code, std::generic_category()}, made.error().message()));
  }
  // The flock belongs to the open file description, so a child program that inherited the
  // descriptor would keep the lock alive after this process closed it. O_CLOEXEC prevents that.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // errno is saved first because the formatting calls that follow may change it.
    const int err = errno;
    return std::unexpected(
        SettingsError::io({err, std::generic_category()},
                          fmt::format("lock {}: {}", lock_path.string(), std::strerror(err))));
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto sleep = std::chrono::milliseconds(1);
  for (;;) {
    // The attempt comes before the deadline check, so even a limit of zero gets one try, and a
    // last try is made after the sleep that ends at the deadline.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return SettingsLock(fd);
    int err = errno;
    if (err == EINTR) continue;
    // EWOULDBLOCK means that somebody else holds the lock and is the one error worth waiting on.
    // Others would not go away with time, so they are returned at once.
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return std::unexpected(
          SettingsError::io({err, std::generic_category()},
                            fmt::format("lock {}: {}", lock_path.string(), std::strerror(err))));
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::close(fd);
      return std::unexpected(SettingsError::io(
          std::make_error_code(std::errc::timed_out),
          fmt::format("lock {}: another process has held the settings lock for more than {} ms; "
                      "giving up",
                      lock_path.string(), limit.count())));
    }
    // The sleep is cut to the time left. With a 6 ms limit, and ignoring the time the calls take,
    // the waits are 1, 2 and then 3 ms rather than 4.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(sleep, deadline - now));
    sleep = std::min(sleep * 2, std::chrono::milliseconds(20));
  }
}

fs::path settings_dir(const fs::path& home) {
  return home / ".dorv";
}
fs::path settings_json_path(const fs::path& home) {
  return settings_dir(home) / "settings.json";
}
fs::path settings_toml_path(const fs::path& home) {
  return settings_dir(home) / "settings.toml";
}
fs::path settings_lock_path(const fs::path& home) {
  return settings_dir(home) / "settings.lock";
}

SettingsResult<void> check_inside_repository(const fs::path& repo_root, const fs::path& path) {
  std::error_code ec;
  // Resolved link targets are real paths, so the root must be resolved too. If the repository is
  // itself reached through a link, comparing with the unresolved root would make links that stay
  // inside look as if they left.
  const fs::path root = fs::canonical(repo_root, ec);
  if (ec)
    return std::unexpected(
        SettingsError::io(ec, fmt::format("{}: {}", repo_root.string(), ec.message())));
  // Walk from the root down to the file, so the message names the first link that leaves.
  const fs::path rel = path.lexically_relative(repo_root);
  fs::path at = repo_root;
  for (const auto& part : rel) {
    at /= part;
    // A ".." part is refused wherever it stands, even if it would lead back inside: with root /r,
    // the path /r/a/../b gives a/../b and is rejected.
    if (part == "..")
      return std::unexpected(
          SettingsError::io(std::make_error_code(std::errc::permission_denied),
                            fmt::format("refusing to write {}: it is outside the repository {}",
                                        path.string(), repo_root.string())));
    // A part that is not a link cannot leave its parent folder, and a part that does not exist yet
    // is no link either, so both pass. The error code of this status call is deliberately not
    // examined.
    if (!fs::is_symlink(fs::symlink_status(at, ec))) continue;
    const fs::path resolved = fs::weakly_canonical(at, ec);
    // With root /r, a link resolving to /r/cfg gives "cfg" and passes, while one resolving to
    // /etc/x gives "../etc/x" and is refused.
    const auto inside = resolved.lexically_relative(root);
    if (ec || inside.empty() || *inside.begin() == "..")
      return std::unexpected(SettingsError::io(
          std::make_error_code(std::errc::permission_denied),
          fmt::format("refusing to write {}: {} is a symbolic link leading outside the "
                      "repository (to {})",
                      path.string(), at.string(), ec ? std::string("?") : resolved.string())));
  }
  return {};
}

SettingsResult<fs::path> require_home() {
  auto h = main::home_dir();
  if (!h) return std::unexpected(SettingsError::home_unavailable());
  return *h;
}

// Passes on only the error code. read_document_text is the variant that also keeps the message for
// the user.
common::Result<std::string, std::error_code> read_whole_file(const fs::path& path,
                                                             std::size_t limit) {
  auto bytes = common::read_file(path, limit);
  if (!bytes) return std::unexpected(std::error_code(bytes.error().code, std::generic_category()));
  return std::move(*bytes);
}

namespace {

// Deeper than any real settings file; the reader refuses more, so the recursive writer never
// meets a document it cannot serialise.
constexpr size_t kMaxNesting = 512;

// The JSON library starts its messages with a bracketed exception id. The cut falls after the
// first "] ", and text without such a prefix comes back unchanged.
std::string strip_json_exception_prefix(std::string what) {
  if (!what.empty() && what[0] == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

// A settings document's text; errors name the file (a missing one keeps its not-found code).
SettingsResult<std::string> read_document_text(const fs::path& path) {
  auto bytes = common::read_file(path, kMaxSettingsFileBytes);
  if (!bytes)
    return std::unexpected(
        SettingsError::io({bytes.error().code, std::generic_category()}, bytes.error().message()));
  return std::move(*bytes);
}

SettingsError utf8_error(const fs::path& path) {
  return SettingsError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                           path.string() + ": stream did not contain valid UTF-8");
}

}  // namespace

SettingsResult<Document> parse_settings_json(const fs::path& path, std::string_view text) {
  // The byte-order mark is not skipped: the file must begin with JSON.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(SettingsError::malformed(
        path, "expected value at line 1 column 1 (the file begins with a byte-order mark)"));
  // The nesting limit applies while parsing, so too deep a document is refused here and not met
  // later by the recursive dump.
  auto doc = strict_json::parse_document(text, strict_json::Options{kMaxNesting});
  if (!doc) return std::unexpected(SettingsError::malformed(path, doc.error().message()));
  // Callers index the result by key, which throws on an array or a scalar, so any other root is
  // refused here.
  if (!doc->is_object())
    return std::unexpected(SettingsError::malformed(path, "root must be a JSON object"));
  return std::move(*doc);
}

// Carries over only the keys handled below; other keys, and values that cannot be read as the
// expected type, are dropped silently. Only a TOML syntax error makes the conversion fail. Nothing
// is written to disk here.
SettingsResult<Document> convert_legacy_toml(const fs::path& path, std::string_view text) {
  toml::table tbl;
  try {
    tbl = toml::parse(text, path.string());
  } catch (const toml::parse_error& e) {
    auto& src = e.source();
    return std::unexpected(SettingsError::malformed(
        path,
        fmt::format("{} at line {} column {}", e.description(), src.begin.line, src.begin.column)));
  }
  Document out = Document::object();
  // Looking up a key in a missing table yields an empty node rather than an error, so these
  // chained lookups need no check that the table exists.
  if (auto v = tbl["hook_health"]["auto_fix_hooks"].value<bool>())
    out["hook_health"]["auto_fix_hooks"] = *v;
  if (auto v = tbl["backend"]["default"].value<std::string>()) {
    // An unrecognised name is left out, so the document then has no default backend instead of an
    // invalid one.
    if (auto kind = parse_agent_kind(*v)) {
      std::string_view canon = *kind == HarnessKind::Antigravity ? "agy" : agent_kind_name(*kind);
      out["backend"]["default"] = canon;
    }
  }
  if (auto* ls = tbl["launch_setup"].as_table()) {
    for (auto&& [name, entry] : *ls) {
      auto* et = entry.as_table();
      if (!et) continue;
      auto scope = (*et)["scope"].value<std::string>();
      if (!scope) continue;
      std::string canon;
      // Both spellings of the session scope become the hyphenated one. For example, scope =
      // "session_only" under [launch_setup.x] becomes
      // {"launch_setup":{"x":{"scope":"session-only"}}}. An entry with another scope is skipped.
      if (*scope == "global")
        canon = "global";
      else if (*scope == "session-only" || *scope == "session_only")
        canon = "session-only";
      else
        continue;
      out["launch_setup"][std::string(name.str())] = Document{{"scope", canon}};
    }
  }
  // The mere presence of the table matters: an empty [optimize.rust] still writes all three
  // members, as true, true and "latest", while without the table nothing is written.
  if (auto* rust = tbl["optimize"]["rust"].as_table()) {
    Document r = Document::object();
    r["use_wendl_shims"] = (*rust)["use_wendl_shims"].value<bool>().value_or(true);
    r["install_wendl"] = (*rust)["install_wendl"].value<bool>().value_or(true);
    r["wendl_version"] = (*rust)["wendl_version"].value<std::string>().value_or("latest");
    out["optimize"]["rust"] = std::move(r);
  }
  if (auto* shell = tbl["shell"].as_table()) {
    if (auto v = (*shell)["disable_powershell"].value<bool>())
      out["shell"]["disable_powershell"] = *v;
    for (const char* agent : {"claude", "codex"}) {
      // The agent's object is created only when its value exists, so an agent without the setting
      // leaves no empty member behind.
      if (auto v = (*shell)[agent]["disable_powershell"].value<bool>())
        out["shell"][agent] = Document{{"disable_powershell", *v}};
    }
  }
  return out;
}

SettingsResult<Document> read_settings_file_at(const fs::path& path) {
  auto text = read_document_text(path);
  if (!text) return std::unexpected(text.error());
  if (!common::utf8::valid(*text)) return std::unexpected(utf8_error(path));
  // Blank text is handled before parsing because the parser needs a JSON value and would report an
  // empty file as malformed.
  if (common::utf8::trim_white_space(*text).empty()) return Document::object();
  return parse_settings_json(path, *text);
}

SettingsResult<Document> load_user_settings(const fs::path& home) {
  auto json_path = settings_json_path(home);
  auto text = read_document_text(json_path);
  // Once settings.json can be read it decides alone: a blank one gives the empty object and a
  // malformed one an error, and the TOML is not consulted in either case.
  if (text) {
    if (!common::utf8::valid(*text)) return std::unexpected(utf8_error(json_path));
    if (common::utf8::trim_white_space(*text).empty()) return Document::object();
    return parse_settings_json(json_path, *text);
  }
  // Only a missing file leads on to the TOML. If a permission or size error did so too, old
  // settings would silently stand in for the current ones.
  if (!text.error().is_not_found()) return std::unexpected(text.error());
  auto toml_path = settings_toml_path(home);
  auto toml_text = read_document_text(toml_path);
  if (!toml_text) {
    if (toml_text.error().is_not_found()) return Document::object();
    return std::unexpected(toml_text.error());
  }
  if (!common::utf8::valid(*toml_text)) return std::unexpected(utf8_error(toml_path));
  if (common::utf8::trim_white_space(*toml_text).empty()) return Document::object();
  return convert_legacy_toml(toml_path, *toml_text);
}

// Strict handling makes dump throw on a string that is not valid UTF-8, so callers must be ready
// for a JSON exception.
std::string serialize_settings(const Document& doc) {
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
}

SettingsResult<void> write_settings_file(const fs::path& path, const Document& doc) {
  if (path.has_parent_path()) {
    if (auto made = create_private_dirs(path.parent_path()); !made)
      return std::unexpected(made.error());
  }
  // The bytes are complete before the file is touched, so a document that cannot be serialised
  // leaves the existing file as it was.
  std::string bytes;
  try {
    bytes = serialize_settings(doc);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(SettingsError::malformed(path, strip_json_exception_prefix(e.what())));
  }
  if (auto w = state_paths::write_file_atomic(path, bytes); !w)
    return std::unexpected(SettingsError::io({w.error().code, std::generic_category()}, w.error().message()));
  return {};
}

// Returns false, with `object` untouched, if it is not an object or lacks the key. Removing b from
// {a, b, c, d} gives {a, d, c}: d is written when b is reached and skipped at its own place.
// Removing the last key just drops it.
bool remove_key(Document& object, std::string_view key) {
  if (!object.is_object() || !object.contains(std::string(key))) return false;
  // The last member takes the removed member's place; the object is rebuilt because ordered_map
  // keys are const.
  const auto& map = object.get_ref<const Document::object_t&>();
  const auto& last = map.back();
  Document rebuilt = Document::object();
  for (const auto& [k, v] : map) {
    if (k == key) {
      if (last.first != key) rebuilt[last.first] = last.second;
    } else if (&last.first != &k) {
      rebuilt[k] = v;
    }
  }
  // `map` and `last` refer into `object`, so it may be replaced only after the loop has finished
  // with them.
  object = std::move(rebuilt);
  return true;
}

}  // namespace dorv::settings
