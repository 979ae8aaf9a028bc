#pragma once
// The GLFW window with its OpenGL context and Dear ImGui frame loop that every window of the
// module runs in.
#include <functional>

struct GLFWwindow;

namespace dorv::settings_change::gui {

// Opens the window and calls `frame` once per frame (between ImGui's NewFrame and Render) until
// it returns false or the window is closed; `after_render` sees each frame drawn, before the
// swap. The first frames come quickly, later ones at least every `idle_seconds`. False when no
// window could be made.
bool run_imgui_window(const char* title, int width, int height, double idle_seconds,
                      const std::function<bool(GLFWwindow*, int)>& frame,
                      const std::function<void(int)>& after_render = {});

}  // namespace dorv::settings_change::gui
