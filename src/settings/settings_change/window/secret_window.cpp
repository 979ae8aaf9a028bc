// The masked credential window (for askpass): one password field, OK and Cancel. It lives in the
// window module with the approval window so no start of dorv loads the GUI libraries for nothing.
#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <array>
#include <chrono>
#include <cstring>

namespace {

// 0 answered, 3 cancelled (also closed or timed out), 1 no window.
int run_secret_window(const char* title, const char* prompt, int limit_seconds, char* out,
                      std::size_t cap, std::size_t* len) {
  glfwSetErrorCallback([](int, const char*) {});
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* win = glfwCreateWindow(520, 200, title, nullptr, nullptr);
  if (!win) {
    glfwTerminate();
    return 1;
  }
  glfwMakeContextCurrent(win);
  glfwSwapInterval(1);
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  ImGui::StyleColorsDark();
  if (!ImGui_ImplGlfw_InitForOpenGL(win, true) || !ImGui_ImplOpenGL3_Init("#version 130")) {
    ImGui::DestroyContext();
    glfwDestroyWindow(win);
    glfwTerminate();
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  std::array<char, 4096> value{};
  int result = 3;
  bool first = true;
  while (!glfwWindowShouldClose(win)) {
    glfwWaitEventsTimeout(0.25);
    if (std::chrono::steady_clock::now() >= deadline) break;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::Begin(
        "secret", nullptr,
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    ImGui::TextWrapped("%s", prompt);
    // The field takes the keyboard until it has had it once (the window may get the focus only
    // after its first frames).
    if (first) ImGui::SetKeyboardFocusHere();
    bool submit =
        ImGui::InputText("##value", value.data(), value.size(),
                         ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue);
    if (ImGui::IsItemActive()) first = false;
    submit = ImGui::Button("OK") || submit;
    ImGui::SameLine();
    bool cancel =
        ImGui::Button("Cancel") || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    ImGui::End();
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(win, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(win);
    if (cancel) break;
    if (submit) {
      std::size_t n = std::strlen(value.data());
      if (n < cap) {
        std::memcpy(out, value.data(), n);
        *len = n;
        result = 0;
      }
      break;
    }
  }
  std::memset(value.data(), 0, value.size());
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(win);
  glfwTerminate();
  return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int dorv_gui_ask_secret(
    const char* title, const char* prompt, int limit_seconds, char* out, std::size_t cap,
    std::size_t* len) {
  return run_secret_window(title, prompt, limit_seconds, out, cap, len);
}
