// The masked credential window (for askpass): one password field, OK and Cancel. It lives in the
// window module with the approval window so no start of dorv loads the GUI libraries for nothing.
#include <imgui.h>

#include <array>
#include <chrono>
#include <cstring>

#include "settings/settings_change/window/imgui_host.hpp"

namespace {

// 0 answered, 3 cancelled (also closed or timed out), 1 no window.
int run_secret_window(const char* title, const char* prompt, int limit_seconds, char* out,
                      std::size_t cap, std::size_t* len) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  std::array<char, 4096> value{};
  int result = 3;
  bool focus_field = true;
  bool shown =
      dorv::settings_change::gui::run_imgui_window(title, 520, 200, 0.25, [&](GLFWwindow*, int) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        const ImGuiViewport* vp = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(vp->Pos);
        ImGui::SetNextWindowSize(vp->Size);
        ImGui::Begin("secret", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoSavedSettings);
        ImGui::TextWrapped("%s", prompt);
        // The field takes the keyboard until it has had it once (the window may get the focus
        // only after its first frames).
        if (focus_field) ImGui::SetKeyboardFocusHere();
        bool submit =
            ImGui::InputText("##value", value.data(), value.size(),
                             ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue);
        if (ImGui::IsItemActive()) focus_field = false;
        submit = ImGui::Button("OK") || submit;
        ImGui::SameLine();
        bool cancel = ImGui::Button("Cancel") ||
                      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
        ImGui::End();
        if (submit) {
          std::size_t n = std::strlen(value.data());
          if (n < cap) {
            std::memcpy(out, value.data(), n);
            *len = n;
            result = 0;
          }
        }
        return !submit && !cancel;
      });
  std::memset(value.data(), 0, value.size());
  return shown ? result : 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int dorv_gui_ask_secret(
    const char* title, const char* prompt, int limit_seconds, char* out, std::size_t cap,
    std::size_t* len) {
  return run_secret_window(title, prompt, limit_seconds, out, cap, len);
}
