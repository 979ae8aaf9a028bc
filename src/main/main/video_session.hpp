#pragma once
// The preflight of a `dorv video` session: the media tools, the verified video-use checkout with
// its plugin wrapper, and the ElevenLabs key the agent transcribes with.
#include <optional>

#include "cli/args/args.hpp"
#include "main/main/launch_road.hpp"

namespace dorv::main {

// Nothing for any other launch and for a dry run. For `video`: the key is handed to the agent
// through ELEVENLABS_API_KEY in `env`; a failure prints "[dorv] error: ..." and gives 2.
std::optional<int> prepare_video_session(const args::Args& a, EnvChanges& env);

}  // namespace dorv::main
