// The approval window itself (Dear ImGui on GLFW with OpenGL), built as a module that dorv loads
// only when a change needs approval: linking the GUI libraries into the executable would make every
// start of dorv (one per hook call of every agent) pay for loading them.
#include "settings/settings_change/gui.hpp"
#include "settings/settings_change/window/imgui_host.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

namespace dorv::settings_change::gui {

bool window_save_framebuffer_ppm(const std::string& path) {
  GLint vp[4] = {};
  glGetIntegerv(GL_VIEWPORT, vp);
  int w = vp[2], h = vp[3];
  if (w <= 0 || h <= 0) return false;
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, px.data());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", w, h);
  for (int y = h - 1; y >= 0; --y) std::fwrite(&px[static_cast<size_t>(y) * w * 3], 1, w * 3, f);
  return std::fclose(f) == 0;
}

namespace {

struct WindowState {
  ApprovalView view;
  std::optional<Decision> decision;  // the cell shared with the caller
  bool focus_cancel = true;
};

void heading_label(const char* text) {
  ImGui::SetWindowFontScale(1.3f);
  ImGui::TextUnformatted(text);
  ImGui::SetWindowFontScale(1.0f);
}

void monospace_label(const std::string& text) {
  // The default font of the toolkit is monospace.
  ImGui::TextUnformatted(text.c_str());
}

void plain_rich_text(const std::string& text) {
  ImGui::TextWrapped("%s", text.c_str());
}

std::optional<Decision> show_decision_buttons(WindowState& st) {
  // Enter (like Space) activates the button that has keyboard focus; Cancel has it at first.
  bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
               ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
  bool cancel = ImGui::Button("Cancel");
  if (st.focus_cancel) {
    ImGui::SetItemDefaultFocus();
    ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
    st.focus_cancel = false;
  } else if (enter && ImGui::IsItemFocused()) {
    cancel = true;
  }
  ImGui::SameLine();
  bool approve = ImGui::Button(approve_text(st.view.roots_change));
  if (enter && ImGui::IsItemFocused()) approve = true;
  bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  return frame_decision(cancel, escape, approve);
}

void show_change_list(const WindowState& st) {
  for (const auto& c : st.view.changes) {
    plain_rich_text(c.pointer);
    ImGui::TextUnformatted("Before");
    monospace_label(value_text(c.before));
    ImGui::TextUnformatted("After");
    monospace_label(value_text(c.after));
    ImGui::Separator();
  }
}

std::optional<Decision> show_approval_panel(WindowState& st) {
  heading_label(heading_text(st.view.roots_change));
  plain_rich_text("File: " + st.view.settings_file.string());
  plain_rich_text("Reason: " + st.view.reason);
  if (st.view.roots_change)
    ImGui::TextColored(ImVec4(1.0f, 0.85f, 0.1f, 1.0f),
                       "This changes where safe-rm can delete. Review every path and reason.");
  auto decision = show_decision_buttons(st);
  ImGui::Separator();
  ImGui::BeginChild("changes", ImVec2(0, 0), false);
  show_change_list(st);
  ImGui::EndChild();
  return decision;
}

bool expired(const WindowState& st) {
  return std::chrono::steady_clock::now() - st.view.started > kApprovalWindow;
}

// Returns false when the frame asked the window to close.
bool update_approval_window(GLFWwindow* win, WindowState& st) {
  if (expired(st)) {
    glfwSetWindowShouldClose(win, GLFW_TRUE);
    return false;
  }
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::Begin("panel", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  auto decision = show_approval_panel(st);
  ImGui::End();
  if (decision) {
    st.decision = decision;
    glfwSetWindowShouldClose(win, GLFW_TRUE);
  }
  return true;
}

}  // namespace

Decision run_window(const ApprovalView& view, const WindowHooks& hooks) {
  WindowState st{view, std::nullopt, true};
  // Repaint at least once a second so the time limit holds without any input.
  bool shown = run_imgui_window(
      kWindowTitle, kWindowWidth, kWindowHeight, 1.0,
      [&](GLFWwindow* win, int) {
        update_approval_window(win, st);
        return true;
      },
      hooks.after_frame);
  if (!shown) return Decision::unavailable;
  return st.decision == Decision::approved ? Decision::approved : Decision::declined;
}

}  // namespace dorv::settings_change::gui

extern "C" __attribute__((visibility("default"))) int dorv_gui_ask_approval(const void* view,
                                                                            const void* hooks) {
  using namespace dorv::settings_change;
  return static_cast<int>(gui::run_window(*static_cast<const ApprovalView*>(view),
                                          *static_cast<const gui::WindowHooks*>(hooks)));
}

extern "C" __attribute__((visibility("default"))) bool dorv_gui_save_framebuffer_ppm(
    const char* path) {
  return dorv::settings_change::gui::window_save_framebuffer_ppm(path);
}
