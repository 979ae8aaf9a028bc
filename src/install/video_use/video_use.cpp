/*
 * Builds a checkout of one pinned commit with git and uv, wraps it in a plugin folder and finds
 * the ElevenLabs key for a session. The session, update and path commands all reach
 * install_video_use, which works in a staging folder, marks it once HEAD matches the pin and
 * renames it into place. is_verified reads that marker, so later runs skip git and uv and only
 * rewrite the plugin folder. A session checks the media tools first, installs next and asks for
 * the key last. The overloads that take no Context fill one from the process and pass it on.
 */
#include "install/video_use/video_use.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>

#include "common/atomic_file.hpp"
#include "common/env.hpp"
#include "common/hex.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/credential_store/key_prompt.hpp"
#include "core/credential_store/store.hpp"
#include "core/which/which.hpp"
#include "entry/main/run_capture.hpp"

namespace dorv::video_use {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRepoUrl = "https://github.com/browser-use/video-use";
// The commit every install fetches, set when the program is built (DORV_VIDEO_USE_COMMIT). Without
// one nothing is fetched and no session starts, so no unchecked tree ever reaches an agent.
#ifndef DORV_VIDEO_USE_COMMIT
#define DORV_VIDEO_USE_COMMIT ""
#endif
constexpr std::string_view kPinnedCommit = DORV_VIDEO_USE_COMMIT;
constexpr std::string_view kUvDocs = "https://docs.astral.sh/uv/";

// One hint serves both tools because an ffmpeg package normally brings ffprobe along. An unknown
// system gets the general distro advice.
std::string install_hint(std::string_view os) {
  if (os == "windows") return "winget install --id Gyan.FFmpeg";
  if (os == "macos") return "brew install ffmpeg";
  return "install your distro's ffmpeg package (e.g. `sudo apt install ffmpeg`)";
}

// A file or link deleted, a real folder removed with its contents; failures ignored.
void remove_whatever(const fs::path& p) {
  std::error_code ec;
  // The status is that of the entry itself, not of what it points to. A link whose target is gone
  // therefore still counts as existing and gets deleted, and a link to a folder loses only the
  // link.
  const auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return;
  if (fs::is_directory(st))
    fs::remove_all(p, ec);
  else
    fs::remove(p, ec);
}

// Recursive copy that stops at the first error and leaves what it has copied so far. Only folders
// and regular files are taken; links and special files are passed over, since their own status is
// neither.
common::Result<void> copy_without_git(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return common::fail(ec.message());
  for (const auto& e : fs::directory_iterator(from, ec)) {
    if (e.path().filename() == ".git") continue;
    const auto st = e.symlink_status(ec);
    if (ec) return common::fail(ec.message());
    if (fs::is_directory(st)) {
      if (auto r = copy_without_git(e.path(), to / e.path().filename()); !r) return r;
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing, ec);
      if (ec) return common::fail(ec.message());
    }
  }
  // When the source folder cannot be opened, the iterator starts at its end and the loop never
  // runs, so this is where that error is reported.
  if (ec) return common::fail(ec.message());
  return {};
}

// Rebuilt on every install call, even for a checkout that was already verified, so the manifest
// and the skill entry always follow the given pin. The checkout must be in its final place before
// this runs.
common::Result<fs::path> write_plugin(const Context& ctx, const Pin& pin) {
  const fs::path plugin = plugin_dir(ctx.home);
  std::error_code ec;
  fs::create_directories(plugin / ".claude-plugin", ec);
  if (ec)
    return common::fail(
        fmt::format("cannot create {}: {}", (plugin / ".claude-plugin").string(), ec.message()));
  if (auto w = common::atomic_file::write(plugin / ".claude-plugin" / "plugin.json",
                                          plugin_manifest(pin), 0644);
      !w)
    return common::fail("cannot write the plugin manifest: " + w.error().message());
  fs::create_directories(plugin / "skills", ec);
  if (ec)
    return common::fail(
        fmt::format("cannot create {}: {}", (plugin / "skills").string(), ec.message()));
  const fs::path skill = plugin / "skills" / "video-use";
  // Clears the link or copy of an earlier run, which may lead to another commit. Creating a link
  // fails when the name is already taken.
  remove_whatever(skill);
  const fs::path checkout = pinned_checkout_dir(ctx.home, pin);
  // A link keeps a single checkout on disk. Where the link cannot be made, a real copy without
  // git's own data takes its place.
  fs::create_directory_symlink(checkout, skill, ec);
  if (ec)
    if (auto c = copy_without_git(checkout, skill); !c)
      return common::fail(
          fmt::format("cannot copy the skill into {}: {}", skill.string(), c.error().message()));
  return plugin;
}

bool is_hex40(std::string_view s) {
  return s.size() == 40 && common::hex::all_digits(s);
}

Context process_context(const fs::path& home) {
  // The 900 seconds bound each single run of git or uv, not the whole install. An unset PATH
  // becomes an empty one, so the tool lookups get a plain string either way.
  return Context{home, common::env::get("PATH").value_or(""), std::chrono::seconds(900)};
}

}  // namespace

common::Result<Pin> builtin_pin() {
  // Both the length and the digits are checked, so a short commit or a branch name is refused
  // here, before any folder or tool is touched.
  if (!is_hex40(kPinnedCommit))
    return common::fail(std::string(
        "no pinned video-use commit is configured in this build, so it cannot be installed"));
  return Pin{std::string(kRepoUrl), std::string(kPinnedCommit)};
}

fs::path extern_dir(const fs::path& home) {
  return home / ".dorv" / "extern" / "video-use";
}
fs::path pinned_checkout_dir(const fs::path& home, const Pin& pin) {
  // The commit is the folder's name, so checkouts of different pins lie side by side and a new pin
  // never finds the old tree in its place.
  return extern_dir(home) / pin.commit;
}
fs::path plugin_dir(const fs::path& home) {
  return home / ".dorv" / "extern" / "video-use-plugin";
}
// The marker alone does not vouch for a checkout: it must name the pinned commit (it is written
// only after HEAD was compared with the pin) and the skill's file must still be there.
bool is_verified(const fs::path& home, const Pin& pin) {
  const fs::path checkout = pinned_checkout_dir(home, pin);
  auto marker = common::read_file(checkout / ".dorv-verified", 4096);
  if (!marker || common::utf8::trim_white_space(*marker) != pin.commit) return false;
  std::error_code ec;
  // The entry's own status is used, so a link named SKILL.md does not count as the skill's file.
  return fs::is_regular_file(fs::symlink_status(checkout / "SKILL.md", ec));
}

std::string plugin_manifest(const Pin& pin) {
  // Doubled braces are literal ones for fmt. The pin's texts go in without JSON escaping, so they
  // must hold no quote or backslash. A commit starting 0123456789 gives the version 0.0.0-0123456.
  return fmt::format(
      "{{\n  \"name\": \"dorv-video-use\",\n  \"version\": \"0.0.0-{}\",\n  \"description\": "
      "\"browser-use/video-use pinned at {}, loaded only by `dorv video`\",\n  \"homepage\": "
      "\"{}\",\n  \"author\": {{ \"name\": \"browser-use (packaged by dorv)\" }},\n  "
      "\"license\": \"MIT\"\n}}\n",
      pin.short_commit(), pin.commit, pin.repo_url);
}

std::optional<std::string> missing_media_tools(std::string_view path_list, std::string_view os) {
  std::vector<std::string> missing;
  for (const char* tool : {"ffmpeg", "ffprobe"})
    if (!which::find_on_path_in(tool, path_list)) missing.emplace_back(tool);
  if (missing.empty()) return std::nullopt;
  // With only ffprobe absent on macos the line reads "`dorv video` needs ffprobe on PATH; brew
  // install ffmpeg, then retry".
  const std::string names = missing.size() == 2 ? "ffmpeg and ffprobe" : missing[0];
  return fmt::format("`dorv video` needs {} on PATH; {}, then retry", names, install_hint(os));
}

common::Result<std::string> run_checked(const Context& ctx, const fs::path& program,
                                        const std::vector<std::string>& args,
                                        const std::optional<fs::path>& cwd) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  main::CaptureOptions o;
  std::vector<std::pair<std::string, std::string>> env;
  // The child inherits the whole environment except PATH, which is replaced by the context's. The
  // old entry is dropped first so that the list does not carry two PATH values.
  for (auto& [k, v] : common::env::snapshot())
    if (k != "PATH") env.emplace_back(k, v);
  env.emplace_back("PATH", ctx.path);
  o.env = std::move(env);
  o.time_limit = ctx.run_limit;
  o.wait_limit = ctx.run_limit;
  auto r = main::run_command_capturing_output(argv, cwd, o);
  if (!r) return std::unexpected(r.error());
  std::string shown;
  // Three arguments are enough to name a git step: "-C", the folder and the verb, as in `-C
  // <staging> fetch`. The URL and commit stay out of the message.
  for (std::size_t i = 0; i < args.size() && i < 3; ++i) shown += (i ? " " : "") + args[i];
  if (r->timed_out)
    return common::fail(
        fmt::format("`{}` did not finish within {}s", shown, ctx.run_limit.count()));
  if (r->code != 0) {
    std::vector<std::string_view> lines;
    std::string_view out = r->output;
    // Cuts the output at line feeds. A final line feed adds no empty line: "a\nb\n" gives "a" and
    // "b", because nothing is left after the second cut.
    while (!out.empty()) {
      auto nl = out.find('\n');
      lines.push_back(out.substr(0, nl));
      out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    }
    std::string tail;
    // Starts at the eighth line from the end, or at the first when there are fewer. Ten lines
    // start at index 2, so lines three to ten are joined with " | " into one message line.
    for (std::size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i)
      tail += (tail.empty() ? "" : " | ") + std::string(lines[i]);
    return common::fail(fmt::format("`{}` exited with {}: {}", shown, r->code, tail));
  }
  return std::move(r->output);
}

common::Result<fs::path> install_video_use(const Context& ctx, const Pin& pin, bool force) {
  // A verified checkout needs neither uv nor git, so this path works with both absent. `force`
  // skips the shortcut and builds the checkout again.
  if (!force && is_verified(ctx.home, pin)) return write_plugin(ctx, pin);
  const auto uv = which::find_on_path_in("uv", ctx.path);
  if (!uv)
    return common::fail(
        fmt::format("uv was not found on PATH; install it ({}) and retry", kUvDocs));
  const auto git = which::find_on_path_in("git", ctx.path);
  if (!git) return common::fail(std::string("git was not found on PATH"));
  std::error_code ec;
  fs::create_directories(extern_dir(ctx.home), ec);
  if (ec)
    return common::fail(
        fmt::format("cannot create {}: {}", extern_dir(ctx.home).string(), ec.message()));
  // Staging lies beside the final folder, which keeps the later rename within one directory. The
  // process id keeps two installs running at once out of each other's folder, and a leftover under
  // the same name is cleared first.
  const fs::path staging =
      extern_dir(ctx.home) / fmt::format("{}.staging-{}", pin.commit, ::getpid());
  remove_whatever(staging);
  fs::create_directories(staging, ec);
  if (ec) return common::fail(fmt::format("cannot create {}: {}", staging.string(), ec.message()));
  // The steps sit in a lambda so that each early return reaches the one cleanup below, which
  // removes the staging folder.
  auto built = [&]() -> common::Result<void> {
    const std::string s = staging.string();
    // An empty repository fetches just the one commit at depth 1, so no history is downloaded.
    // FETCH_HEAD then names what arrived, and it is checked out detached from any branch.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-C", s, "init", "-q"},
             {"-C", s, "fetch", "-q", "--depth", "1", pin.repo_url, pin.commit},
             {"-C", s, "checkout", "-q", "--detach", "FETCH_HEAD"}})
      if (auto r = run_checked(ctx, *git, args, std::nullopt); !r)
        return std::unexpected(r.error());
    auto head = run_checked(ctx, *git, {"-C", s, "rev-parse", "HEAD"}, std::nullopt);
    if (!head) return std::unexpected(head.error());
    std::string h(common::utf8::trim_white_space(*head));
    // git ends its answer with a line feed, hence the trimming. This comparison must come before
    // uv runs in the tree and before the marker is written.
    if (h != pin.commit)
      return common::fail(fmt::format("checkout HEAD is {}, expected {}", h, pin.commit));
    if (!fs::is_regular_file(staging / "SKILL.md", ec))
      return common::fail(std::string("the pinned video-use checkout has no SKILL.md"));
    if (auto r = run_checked(ctx, *uv, {"sync", "--quiet"}, staging); !r)
      return std::unexpected(r.error());
    // The marker is the last thing written in staging. A run that stops earlier leaves a folder
    // is_verified rejects, and a later failed rename leaves the marker only in staging, which is
    // then removed.
    if (auto w = common::atomic_file::write(staging / ".dorv-verified", pin.commit, 0644); !w)
      return common::fail("cannot mark the checkout verified: " + w.error().message());
    const fs::path checkout = pinned_checkout_dir(ctx.home, pin);
    // A rename cannot replace a folder that has contents, so an existing checkout of this commit
    // has to go first.
    remove_whatever(checkout);
    fs::rename(staging, checkout, ec);
    if (ec)
      return common::fail(
          fmt::format("cannot move the checkout into {}: {}", checkout.string(), ec.message()));
    return {};
  }();
  if (!built) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::unexpected(built.error());
  }
  return write_plugin(ctx, pin);
}

bool is_valid_key(std::string_view key) {
  if (key.empty() || !common::utf8::valid(key)) return false;
  // Trimming catches white space at the ends, the searches catch it inside: "ab cd" survives
  // trimming but fails on the space. The no-break space needs its own search because it takes two
  // bytes in UTF-8.
  return common::utf8::trim_white_space(key) == key &&
         key.find_first_of(" \t\r\n\v\f") == std::string_view::npos &&
         key.find("\u00a0") == std::string_view::npos;
}

// Sources are tried in a fixed order: environment, vault, prompt. The first usable one wins, and
// only a prompted key is ever written to the store.
common::Result<ElevenLabsKey> resolve_elevenlabs_key(
    const std::optional<std::string>& env_value, const KeyStore& store, bool interactive,
    const std::function<std::optional<std::string>()>& prompt) {
  if (env_value) {
    // A variable that is blank after trimming counts as unset, and the search moves on to the
    // vault.
    std::string v(common::utf8::trim_white_space(*env_value));
    if (!v.empty()) return ElevenLabsKey{v, KeySource::environment, false};
  }
  if (store.read)
    if (auto v = store.read(); v && is_valid_key(*v))
      return ElevenLabsKey{*v, KeySource::vault, false};
  if (interactive && prompt) {
    auto entered = prompt();
    if (!entered) return common::fail(std::string("no ElevenLabs API key entered"));
    std::string v(common::utf8::trim_white_space(*entered));
    if (!is_valid_key(v))
      return common::fail(std::string("the ElevenLabs API key is empty or contains whitespace"));
    ElevenLabsKey k{v, KeySource::prompt, false};
    if (store.write) {
      // A failed write only warns. The key still serves this session, and `stored` stays false so
      // the caller does not report it as saved.
      if (auto w = store.write(v); !w)
        std::fprintf(stderr, "[dorv] warning: could not store the ElevenLabs key: %s\n",
                     w.error().message().c_str());
      else
        k.stored = true;
    }
    return k;
  }
  return common::fail(std::string(
      "`dorv video` needs an ElevenLabs API key for transcription; set ELEVENLABS_API_KEY or run "
      "`dorv video` once in a terminal to store one in dorv's credential vault"));
}

int run_update_command() {
  const auto home = common::home_dir();
  if (!home) {
    std::fputs("[dorv] error: home directory unavailable\n", stderr);
    return 1;
  }
  auto pin = builtin_pin();
  // Forced, so an update rebuilds even a verified checkout. A pin error is carried in the same
  // result, which leaves one failure branch and means `pin` holds a value whenever `plugin` does.
  auto plugin = pin ? install_video_use(process_context(*home), *pin, true)
                    : common::Result<fs::path>(std::unexpected(pin.error()));
  if (!plugin) {
    std::fprintf(stderr, "[dorv] video-use install failed: %s\n", plugin.error().message().c_str());
    return 1;
  }
  std::printf("Installed video-use %s at %s (plugin wrapper %s)\n", pin->short_commit().c_str(),
              pinned_checkout_dir(*home, *pin).c_str(), plugin->c_str());
  return 0;
}

namespace {
common::Result<fs::path> ensure_installed(const Context& ctx, const Pin& pin) {
  // The check here only decides whether to announce the install; install_video_use repeats it to
  // decide what to do.
  if (!is_verified(ctx.home, pin))
    std::fprintf(stderr, "[dorv] installing video-use %s into %s\n", pin.short_commit().c_str(),
                 pinned_checkout_dir(ctx.home, pin).c_str());
  return install_video_use(ctx, pin, false);
}

common::Result<fs::path> ensure_installed(const fs::path& home) {
  auto pin = builtin_pin();
  if (!pin) return std::unexpected(pin.error());
  return ensure_installed(process_context(home), *pin);
}
}  // namespace

int run_path_command() {
  const auto home = common::home_dir();
  if (!home) {
    std::fputs("[dorv] error: home directory unavailable\n", stderr);
    return 1;
  }
  // The empty error is a placeholder that both branches below overwrite.
  common::Result<fs::path> r = common::fail(std::string());
  if (auto missing = missing_media_tools(common::env::get("PATH").value_or(""), "linux"))
    r = common::fail(*missing);
  else
    r = ensure_installed(*home);
  if (!r) {
    std::fprintf(stderr, "[dorv] video-use unavailable: %s\n", r.error().message().c_str());
    return 1;
  }
  // Standard output gets the path alone, while notices and errors go to stderr, so a script can
  // capture it. The pin can be read again without a test because ensure_installed has already
  // succeeded with it.
  std::printf("%s\n", pinned_checkout_dir(*home, *builtin_pin()).c_str());
  return 0;
}

common::Result<ElevenLabsKey> prepare_video_session(
    const Context& ctx, const Pin& pin, bool interactive, const KeyStore& store,
    const std::function<std::optional<std::string>()>& prompt,
    const std::optional<std::string>& env_key) {
  if (auto missing = missing_media_tools(ctx.path, "linux")) return common::fail(*missing);
  // Installing before asking for the key means nobody types a key for a session that then cannot
  // start.
  if (auto r = ensure_installed(ctx, pin); !r) return std::unexpected(r.error());
  auto key = resolve_elevenlabs_key(env_key, store, interactive, prompt);
  if (key && key->stored)
    std::fputs("[dorv] saved the ElevenLabs key to dorv's credential vault\n", stderr);
  return key;
}

common::Result<ElevenLabsKey> prepare_video_session(bool interactive) {
  // Checked before the home folder, the pin and the vault are touched, so absent tools are
  // reported ahead of those problems.
  if (auto missing = missing_media_tools(common::env::get("PATH").value_or(""), "linux"))
    return common::fail(*missing);
  const auto home = common::home_dir();
  if (!home) return common::fail("home directory unavailable");
  auto pin = builtin_pin();
  if (!pin) return std::unexpected(pin.error());
  const auto store = credential_store::open("dorv.elevenlabs", "api-key-v1");
  KeyStore ks;
  // Both functions hold `store` by reference, so `ks` must not outlive this call; it is used only
  // inside the call below.
  ks.read = [&store]() -> std::optional<std::string> {
    auto v = credential_store::read(store);
    // A failed read and an empty vault both become "none", so either one leads on to the prompt.
    if (!v || !*v) return std::nullopt;
    return **v;
  };
  ks.write = [&store](const std::string& key) -> common::Result<void> {
    if (auto w = credential_store::write(store, key); !w) return common::fail(w.error().message());
    return {};
  };
  auto env = common::env::get("ELEVENLABS_API_KEY");
  // A value that is not valid UTF-8 is dropped as if unset, and the vault comes next.
  if (env && !common::utf8::valid(*env)) env.reset();
  return prepare_video_session(
      process_context(*home), *pin, interactive, ks,
      [] { return credential_store::prompt_api_key("ElevenLabs"); }, env);
}

}  // namespace dorv::video_use
