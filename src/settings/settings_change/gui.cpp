/*
 * Forwards approval, secret and framebuffer requests to C entry points of a shared library. The
 * first request finds the library from the executable's path and fills one function table for the
 * whole process, which later requests reuse. Each request tests its own slot before calling, and
 * an empty slot becomes `unavailable` or false.
 */
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "common/dl_library.hpp"
#include "settings/settings_change/gui.hpp"

// Loads the window module that sits beside the running executable. Without it (or without a
// display) the window is unavailable, which callers treat as not approved.
namespace dorv::settings_change::gui {

namespace {

using AskFn = int (*)(const void*, const void*);
using SaveFn = bool (*)(const char*);
using SecretFn = int (*)(const char*, const char*, int, char*, std::size_t, std::size_t*);

struct Module {
  AskFn ask = nullptr;
  SaveFn save = nullptr;
  SecretFn secret = nullptr;
};

const Module& module() {
  static Module m;
  static std::once_flag once;
  // Runs once per process, also when several threads ask at the same time. An early return counts
  // as done, so a failed load is not tried again and the slots stay empty.
  std::call_once(once, [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    auto path = exe.parent_path() / kModuleFileName;
    auto h = common::dl::open_local(path.c_str());
    if (!h) return;
    // Each entry point is optional: a missing one leaves its slot empty.
    common::dl::Binder bind(*h);
    bind(m.ask, "dorv_gui_ask_approval");
    bind(m.save, "dorv_gui_save_framebuffer_ppm");
    bind(m.secret, "dorv_gui_ask_secret");
  });
  return m;
}

}  // namespace

Decision ask_approval_in_window(const ApprovalView& view) {
  return ask_approval_in_window(view, {});
}

Decision ask_approval_in_window(const ApprovalView& view, const WindowHooks& hooks) {
  const Module& m = module();
  if (m.ask == nullptr) return Decision::unavailable;
  // View and hooks cross as untyped pointers and the module casts them back, so both sides must be
  // built with the same `ApprovalView` and `WindowHooks`. The int that returns is the numeric
  // value of a `Decision`.
  return static_cast<Decision>(m.ask(&view, &hooks));
}

SecretReply ask_secret_in_window(const std::string& title, const std::string& prompt,
                                 std::chrono::seconds limit, std::string& answer) {
  const Module& m = module();
  if (m.secret == nullptr) return SecretReply::unavailable;
  std::string buffer(4096, '\0');
  std::size_t len = 0;
  // The module sets the bytes and `len` only with code 0, and adds no terminator, so the length
  // decides where the answer ends. With other codes `answer` keeps what the caller had in it.
  int r = m.secret(title.c_str(), prompt.c_str(), static_cast<int>(limit.count()), buffer.data(),
                   buffer.size(), &len);
  if (r == 0) answer.assign(buffer.data(), len);
  std::fill(buffer.begin(), buffer.end(), '\0');
  return r == 0   ? SecretReply::answered
         : r == 3 ? SecretReply::cancelled
                  : SecretReply::unavailable;
}

bool save_framebuffer_ppm(const std::string& path) {
  const Module& m = module();
  return m.save != nullptr && m.save(path.c_str());
}

}  // namespace dorv::settings_change::gui
