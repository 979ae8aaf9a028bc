#pragma once
// `dorv video`: the browser-use/video-use skill checked out at one pinned commit under
// ~/.dorv/extern with its Python dependencies installed by uv, the plugin folder that presents
// it to one agent session, the media tools it needs, and the ElevenLabs key it transcribes with.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::video_use {

// The repository and the commit every install asks for.
struct Pin {
  std::string repo_url;
  std::string commit;  // 40 lower-case hexadecimal characters
  std::string short_commit() const { return commit.substr(0, 7); }
};
// This build's pin; an error when it carries no commit (then nothing is fetched).
common::Result<Pin> builtin_pin();

// Where the tools are looked up and what their runs inherit; the commands take the process's.
struct Context {
  std::filesystem::path home;
  std::string path;
  std::chrono::seconds run_limit{900};
};

std::filesystem::path extern_dir(const std::filesystem::path& home);
std::filesystem::path pinned_checkout_dir(const std::filesystem::path& home, const Pin& pin);
std::filesystem::path plugin_dir(const std::filesystem::path& home);
bool is_verified(const std::filesystem::path& home, const Pin& pin);
std::string plugin_manifest(const Pin& pin);

// "`dorv video` needs ffprobe on PATH; <hint>, then retry", or none when both tools are there.
std::optional<std::string> missing_media_tools(std::string_view path_list, std::string_view os);

// The program's output, or "`<first three arguments>` exited with <code>: <last 8 lines>".
common::Result<std::string> run_checked(const Context& ctx, const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const std::optional<std::filesystem::path>& cwd);

// The plugin folder; the checkout is built in a staging folder and moved into place only once
// it is complete and at the pinned commit.
common::Result<std::filesystem::path> install_video_use(const Context& ctx, const Pin& pin,
                                                        bool force);

enum class KeySource { environment, vault, prompt };
struct ElevenLabsKey {
  std::string value;
  KeySource source = KeySource::environment;
  bool stored = false;  // entered at the prompt and written to the vault
};
struct KeyStore {
  std::function<std::optional<std::string>()> read;  // none: absent or unreadable
  std::function<common::Result<void>(const std::string&)> write;
};
// Non-empty, without white space.
bool is_valid_key(std::string_view key);
common::Result<ElevenLabsKey> resolve_elevenlabs_key(
    const std::optional<std::string>& env_value, const KeyStore& store, bool interactive,
    const std::function<std::optional<std::string>()>& prompt);

// The command forms: `--update`, `--path`, and the preflight of a session.
int run_update_command();
int run_path_command();
common::Result<ElevenLabsKey> prepare_video_session(bool interactive);
// The preflight on its parts: media tools on `ctx.path`, the pinned checkout verified (installed
// first when it is not), then the key.
common::Result<ElevenLabsKey> prepare_video_session(
    const Context& ctx, const Pin& pin, bool interactive, const KeyStore& store,
    const std::function<std::optional<std::string>()>& prompt,
    const std::optional<std::string>& env_key);

}  // namespace dorv::video_use
