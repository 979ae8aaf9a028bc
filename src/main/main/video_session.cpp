/*
 * For a real `dorv video` launch, obtains the transcription key and adds it to the agent's
 * environment changes.
 */
#include "main/main/video_session.hpp"

#include <unistd.h>

#include "common/log.hpp"
#include "install/video_use/video_use.hpp"

namespace dorv::main {

std::optional<int> prepare_video_session(const args::Args& a, EnvChanges& env) {
  if (!a.command || a.command->id != cli::CommandId::Video || a.dry_run) return std::nullopt;
  // Counts as interactive when stdin and stderr are terminals; stdout may be redirected.
  auto key = video_use::prepare_video_session(::isatty(0) && ::isatty(2));
  if (!key) {
    common::log::error("{}", key.error().message());
    return 2;
  }
  env.emplace_back("ELEVENLABS_API_KEY", key->value);
  return std::nullopt;
}

}  // namespace dorv::main
