#pragma once
// The image-view guard: every image an agent reads stays in its conversation and is re-sent with
// each later request. It keeps two budgets per session, views of one file and distinct image
// contents, adds an advisory before each runs out and refuses the read once when one is exceeded.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace dorv::block_bad_cmd_image_view {

struct ImageAdvisory {
  std::string text;
};
struct ImageRefusal {
  std::string text;
};
using ImageViewVerdict = std::variant<std::monostate, ImageAdvisory, ImageRefusal>;

struct ImageViewDecision {
  enum class Kind { none, file_advisory, file_refusal, session_advisory, session_refusal };
  Kind kind = Kind::none;
  std::uint32_t count = 0;   // views of the file
  std::uint32_t frames = 0;  // frames of the session
  std::uint64_t payload_kib = 0;
};

ImageViewVerdict check_image_view(std::string_view tool_name,
                                  const nlohmann::ordered_json* tool_input,
                                  const std::optional<std::string>& session_id,
                                  std::string_view cwd);
// Updates and saves the session state; none when the state could not be saved.
std::optional<ImageViewDecision> record_view(const std::filesystem::path& state_dir,
                                             std::string_view session_id, std::string_view view_key,
                                             const std::optional<std::string>& frame_key,
                                             std::uint64_t size, std::uint64_t now,
                                             std::uint32_t read_limit, std::uint32_t session_limit);
// 64 hex digits of the SHA-256 of the content; none above 8 MiB or when unreadable.
std::optional<std::string> frame_key(const std::filesystem::path& path, std::uint64_t size);
std::uint32_t session_limit(const std::optional<std::string>& text);
std::string display_name(const std::filesystem::path& path);

}  // namespace dorv::block_bad_cmd_image_view
