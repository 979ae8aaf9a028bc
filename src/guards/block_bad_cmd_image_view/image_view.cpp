/*
 * Keeps two budgets per session for image reads: how often one path is viewed, and how many
 * distinct image contents have been seen. check_image_view drops calls that are not reads of
 * sizeable image files, hashes the content, and hands path and hash to record_view. That function
 * loads the saved session state, decides, and saves the state before anything is reported. The
 * decision comes back as a kind with its numbers, which check_image_view turns into text. Whatever
 * stops the guard from judging, such as a missing state folder or a failed save, lets the read
 * through silently.
 */
#include "guards/block_bad_cmd_image_view/image_view.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/block_bad_cmd/hook_call.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_read_rules/read_rules.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/strict_json.hpp"
#include "vantor_api/sha256.hpp"

namespace dorv::block_bad_cmd_image_view {

namespace fs = std::filesystem;
namespace sf = block_bad_cmd_state_files;

namespace {

constexpr std::string_view kFolder = "image-view-guard";
constexpr std::string_view kVersion = "dorv-image-view-guard-v1";

// Views of one path. `last` moves with each recorded view, so the one-hour window slides, and
// `denied` remembers that the refusal for this run of views was already given.
struct View {
  std::uint32_t count = 0;
  std::uint64_t last = 0;
  bool denied = false;
};
// One field list serves both reading and writing, so the two directions cannot drift apart; the
// strings are the keys in the saved state.
constexpr auto view_fields = [](auto& v, auto& o) {
  v("count", o.count);
  v("last", o.last);
  v("denied", o.denied, strict_json::defaulted);
};
constexpr strict_json::Fields kView{"struct View", view_fields};
strict_json::Status read_json(strict_json::Reader& r, View& v) {
  return kView.read(r, v);
}
void write_json(strict_json::Writer& w, const View& v) {
  kView.write(w, v);
}

// One distinct image content, stored under its hash. `first` is when it was first seen and is not
// moved by repeats within the hour.
struct Frame {
  std::uint64_t first = 0;
  std::uint64_t size = 0;
};
constexpr auto frame_fields = [](auto& v, auto& o) {
  v("first", o.first);
  v("size", o.size, strict_json::defaulted);
};
constexpr strict_json::Fields kFrame{"struct Frame", frame_fields};
strict_json::Status read_json(strict_json::Reader& r, Frame& f) {
  return kFrame.read(r, f);
}
void write_json(strict_json::Writer& w, const Frame& f) {
  kFrame.write(w, f);
}

// Saved per session. `views` is keyed by path text and `frames` by content hash, so one path with
// changing content adds frames, while copies under several paths share one.
struct ImageViewState {
  std::map<std::string, View> views;
  std::map<std::string, Frame> frames;
  bool session_denied = false;
};
constexpr auto state_fields = [](auto& v, auto& o) {
  v("views", o.views, strict_json::defaulted);
  v("frames", o.frames, strict_json::defaulted);
  v("session_denied", o.session_denied, strict_json::defaulted);
};
constexpr strict_json::Fields kState{"struct ImageViewState", state_fields};
strict_json::Status read_json(strict_json::Reader& r, ImageViewState& s) {
  return kState.read(r, s);
}

// A clock that went backwards gives 0; a plain unsigned subtraction would wrap to a huge age and
// expire the entry.
std::uint64_t age(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}

// The file name's extension as the path's own rule cuts it: after the last dot, none for a name
// that starts with its only dot, "." or "..".
bool is_image_name(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kExt = {"png", "jpg", "jpeg", "gif", "webp",
                                                           "bmp", "tif", "tiff", "heic"};
  if (name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  // Lower-casing makes `shot.PNG` match `png`. A name ending in a dot gives an empty extension,
  // which matches nothing.
  const std::string ext = common::ascii::lower(name.substr(dot + 1));
  return std::find(kExt.begin(), kExt.end(), ext) != kExt.end();
}

bool is_image(const fs::path& p) {
  return is_image_name(p.filename().native());
}

// The raw path's last part, where it stays the file name of the path built from it: a last part
// "." is dropped from the path (the name then comes from the folder) and an empty one names the
// folder. Nothing in those cases.
std::optional<std::string_view> kept_last_part(std::string_view raw) {
  const auto slash = raw.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? raw : raw.substr(slash + 1);
  // With nothing returned, the caller cannot reject by name yet and goes on to build the path:
  // `shots/.` gives nothing, `shots/a.txt` gives `a.txt`.
  if (last.empty() || last == ".") return std::nullopt;
  return last;
}

}  // namespace

// Unset or unparsable text falls back to 24, while a parsed 0 is kept and turns the session budget
// off.
std::uint32_t session_limit(const std::optional<std::string>& text) {
  if (!text) return 24;
  return sf::parse_u32_text(*text).value_or(24);
}

std::string display_name(const fs::path& path) {
  // A path ending in a slash has no file name, so the whole path is shown instead. The lossy
  // conversion keeps the message valid UTF-8.
  auto name = path.filename();
  return common::utf8::lossy((name.empty() ? path : name).native());
}

std::optional<std::string> frame_key(const fs::path& path, std::uint64_t size) {
  // The size is tested before reading, so a larger file costs no hashing. Its views still count
  // against the per-file budget, but it adds no frame.
  if (size > 8388608) return std::nullopt;
  auto bytes = common::read_file(path, 8388608 + 1);
  if (!bytes) return std::nullopt;
  return vantor_api::hash::sha256::hash_hex(*bytes);
}

std::optional<ImageViewDecision> record_view(const fs::path& state_dir, std::string_view session_id,
                                             std::string_view view_key,
                                             const std::optional<std::string>& frame,
                                             std::uint64_t size, std::uint64_t now,
                                             std::uint32_t read_limit,
                                             std::uint32_t session_limit) {
  const fs::path file = sf::session_state_path(state_dir, kFolder, kVersion, session_id);
  auto loaded = sf::read_state_file(file);
  ImageViewState st;
  if (loaded) {
    // A state that does not parse is treated as empty, so counts and past refusals start again.
    if (auto parsed = strict_json::parse<ImageViewState>(*loaded)) st = std::move(*parsed);
  }
  if (frame) {
    auto it = st.frames.find(*frame);
    // A known hash keeps its entry for an hour after first sight. Past that the entry is written
    // anew with the current time, which still leaves one entry for the content.
    if (it == st.frames.end() || age(now, it->second.first) > 3600)
      st.frames[*frame] = Frame{now, size};
    // Bounds the state to 48 frames, ranked by when each was first seen.
    sf::keep_newest(st.frames, 48, [](const Frame& f) { return f.first; });
  }
  ImageViewDecision d;
  d.frames = static_cast<std::uint32_t>(std::min<std::size_t>(st.frames.size(), UINT32_MAX));
  std::uint64_t total = 0;
  // Adds up with saturation: a sum that would pass UINT64_MAX stays there instead of wrapping to a
  // small payload.
  for (const auto& [k, f] : st.frames)
    total = total > UINT64_MAX - f.size ? UINT64_MAX : total + f.size;
  d.payload_kib = total / 1024;
  // The session budget is judged first and refuses once. With a limit of 24, the 25th distinct
  // frame is refused; the frame is already stored, so repeating the read adds none and falls to
  // the per-file branch. The refused read is not counted as a view of the file.
  if (session_limit != 0 && d.frames > session_limit && !st.session_denied) {
    st.session_denied = true;
    d.kind = ImageViewDecision::Kind::session_refusal;
  } else {
    std::string key(view_key);
    auto it = st.views.find(key);
    std::uint32_t count = 1;
    bool denied = false;
    // More than an hour after the last view, the count restarts at 1 and the earlier refusal is
    // forgotten.
    if (it != st.views.end() && age(now, it->second.last) <= 3600) {
      count = it->second.count == UINT32_MAX ? UINT32_MAX : it->second.count + 1;
      denied = it->second.denied;
    }
    // Over the limit the file is refused once, and later views in the same run get no file
    // message. With a limit of 12, view 13 is refused and view 14 passes.
    if (count > read_limit) {
      if (!denied) {
        d.kind = ImageViewDecision::Kind::file_refusal;
        denied = true;
      }
    } else if (count > read_limit - read_limit / 2) {
      // The advisory covers the upper half of the budget: a limit of 12 gives 12 - 6 = 6, so views
      // 7 to 12 carry it. A limit of 5 gives 5 - 2 = 3, so views 4 and 5 do.
      d.kind = ImageViewDecision::Kind::file_advisory;
    }
    d.count = count;
    st.views[key] = View{count, now, denied};
    sf::keep_newest(st.views, 16, [](const View& v) { return v.last; });
    // A message about the file takes precedence; the session advisory fills in only where there is
    // none.
    if (d.kind == ImageViewDecision::Kind::none && session_limit != 0 && d.frames >= 13)
      d.kind = ImageViewDecision::Kind::session_advisory;
  }
  strict_json::Writer w;
  kState.write(w, st);
  // A decision is returned only once it is saved. Otherwise an unrecorded refusal would come again
  // on each repeat, and its promise to let the repeat through would not hold.
  if (!block_bad_cmd_read_rules::save_state(file, w.str(), !loaded, now, 200)) return std::nullopt;
  return d;
}

ImageViewVerdict check_image_view(std::string_view tool_name,
                                  const nlohmann::ordered_json* tool_input,
                                  const std::optional<std::string>& session_id,
                                  std::string_view cwd) {
  std::string key = block_bad_cmd::tool_name_key(tool_name);
  if (key != "read" && key != "readfile" && key != "read_file") return {};
  if (!session_id || session_id->empty() || !tool_input || !tool_input->is_object()) return {};
  const std::string* raw = nullptr;
  // The first key holding a string wins, even when that string is empty, in which case the call is
  // ignored. A key holding another type is passed over.
  for (const char* k : {"file_path", "path", "notebook_path"}) {
    auto it = tool_input->find(k);
    if (it != tool_input->end() && it->is_string()) {
      raw = &it->get_ref<const std::string&>();
      break;
    }
  }
  if (!raw || raw->empty()) return {};
  // Most reads are of text: a name that keeps its non-image extension needs no path built.
  if (auto last = kept_last_part(*raw); last && !is_image_name(*last)) return {};
  const std::uint32_t read_limit = sf::limit_from_env("DORV_IMAGE_READ_LIMIT", 12);
  // A limit of 0 leaves before any state is touched, so it switches off the session budget too.
  if (read_limit == 0) return {};
  fs::path path;
  // Without HOME, `~/a.png` is taken as an ordinary relative path below the working directory.
  if (raw->size() >= 2 && raw->substr(0, 2) == "~/" && common::env::get("HOME")) {
    path = fs::path(*common::env::get("HOME")) / raw->substr(2);
  } else {
    path = fs::path(*raw);
    if (!path.is_absolute()) path = fs::path(std::string(cwd)) / path;
  }
  path = block_bad_cmd_read_rules::path_without_cur_dirs(path);
  // Tested again on the built path, because a raw path with an empty or `.` last part got past the
  // earlier name test.
  if (!is_image(path)) return {};
  std::error_code ec;
  auto lst = fs::symlink_status(path, ec);
  // symlink_status does not follow links, so a link is recognised and left out, as are folders. A
  // missing file ends here or at the size query below.
  if (ec || fs::is_symlink(lst) || fs::is_directory(lst)) return {};
  auto size = fs::file_size(path, ec);
  // Files under 8 KiB are not counted at all; one of exactly 8192 bytes is.
  if (ec || size < 8192) return {};
  auto state = state_paths::state_dir();
  if (!state) return {};
  const std::uint32_t slimit = session_limit(common::env::get("DORV_IMAGE_SESSION_LIMIT"));
  auto frame = frame_key(path, size);
  const std::string name = display_name(path);
  // The path becomes a key in the JSON state, hence the conversion to valid UTF-8.
  const std::string view_key = common::utf8::lossy(path.native());
  auto d = record_view(*state, *session_id, view_key, frame, size, common::unix_seconds_now(),
                       read_limit, slimit);
  if (!d) return {};
  const std::uint64_t kib = size / 1024;
  using K = ImageViewDecision::Kind;
  switch (d->kind) {
    case K::none:
      return {};
    case K::file_advisory: {
      // At count 10 of 12 the text says 2 more views; at 12 of 12 none remain, so it announces the
      // refusal instead.
      std::string tail =
          d->count < read_limit
              ? fmt::format("{} more views before dorv asks once.", read_limit - d->count)
              : std::string("The next view of this file asks once before it runs.");
      return ImageAdvisory{fmt::format(
          "[dorv image-view] frame {} of `{}` this session. Every earlier frame is still in the "
          "conversation: each is {} KB of image payload and every later request pays for all of "
          "them again. For an iteration loop capture less \u2014 clip or scale the capture "
          "(quarter-scale, region-clipped) or crop the area that changed \u2014 and view the full "
          "frame only when the change should be visible. {}",
          d->count, name, kib, tail)};
    }
    case K::file_refusal: {
      // The view being refused is left out. Earlier frames are estimated at the file's present
      // size: view 13 of a 100 KB file gives 12 * 100 = 1200 KB. The product saturates rather than
      // wraps.
      std::uint64_t n = d->count - 1;
      std::uint64_t earlier = kib != 0 && n > UINT64_MAX / kib ? UINT64_MAX : n * kib;
      return ImageRefusal{fmt::format(
          "[dorv image-view] `{}` has now been opened {} times this session (limit {}). The "
          "earlier frames are still in context \u2014 about {} KB of image payload the agent "
          "already holds and every later request pays for again. Capture the smaller thing you "
          "actually need: a clipped or quarter-scale screenshot, or a crop of the region that "
          "changed, and read the image only when the change should be visible. This refusal "
          "happens once per file per session: repeat the read to go ahead. Set "
          "DORV_IMAGE_READ_LIMIT=0 to disable.",
          name, d->count, read_limit, earlier)};
    }
    case K::session_advisory:
      return ImageAdvisory{fmt::format(
          "[dorv image-view] this session now holds {} image frames (~{} KB of payload) and `{}` "
          "is the newest. Every frame stays in the conversation, so every later request re-sends "
          "all of them. The per-file budget cannot see this: it counts one path, and these frames "
          "are spread over many. Review what you already have before capturing more, capture at "
          "reduced scale, and crop to the region that changed. Past {} frames the next read is "
          "refused once. Set DORV_IMAGE_SESSION_LIMIT=0 to disable the session budget.",
          d->frames, d->payload_kib, name, slimit)};
    case K::session_refusal:
      return ImageRefusal{fmt::format(
          "[dorv image-view] `{}` would be image frame {} of this session: ~{} KB of image "
          "payload already retained, re-sent with every later request. A per-file count never "
          "sees this because the frames sit on different paths. Stop and work from what you have "
          "\u2014 compare the frames already read, or capture the smaller thing you actually need "
          "(clipped or quarter-scale, the changed region only). This refusal happens once per "
          "session: repeat the read to go ahead. Set DORV_IMAGE_SESSION_LIMIT=0 to disable the "
          "session budget, DORV_IMAGE_READ_LIMIT=0 to disable both.",
          name, d->frames, d->payload_kib)};
  }
  return {};
}

}  // namespace dorv::block_bad_cmd_image_view
