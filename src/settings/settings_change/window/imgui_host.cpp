/*
 * Runs one window from creation to teardown on the calling thread: GLFW and the OpenGL context
 * come up first, then ImGui and its two backends, then the frame loop. Callers supply the content
 * through `frame_fn` and keep their own result, since the return value only tells whether a window
 * was shown.
 */
#include "settings/settings_change/window/imgui_host.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

namespace dorv::settings_change::gui {

bool run_imgui_window(const char* title, int width, int height, double idle_seconds,
                      const std::function<bool(GLFWwindow*, int)>& frame_fn,
                      const std::function<void(int)>& after_render) {
  glfwSetErrorCallback([](int, const char*) {});
  if (!glfwInit()) return false;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* win = glfwCreateWindow(width, height, title, nullptr, nullptr);
  if (!win) {
    glfwTerminate();
    return false;
  }
  glfwMakeContextCurrent(win);
  glfwSwapInterval(1);
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Without a file name ImGui neither loads nor saves its window layout on disk.
  io.IniFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  ImGui::StyleColorsDark();
  if (!ImGui_ImplGlfw_InitForOpenGL(win, true) || !ImGui_ImplOpenGL3_Init("#version 130")) {
    ImGui::DestroyContext();
    glfwDestroyWindow(win);
    glfwTerminate();
    return false;
  }
  int frame = 0;
  bool go = true;
  while (go && !glfwWindowShouldClose(win)) {
    // Frames 0 to 2 wait at most 0.05 s, so the window settles without input. Later waits end at
    // an event or after `idle_seconds`, which gives `frame_fn` regular turns to check a deadline.
    glfwWaitEventsTimeout(frame < 3 ? 0.05 : idle_seconds);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    // A false result still lets this frame be rendered and swapped, because the loop condition is
    // tested only afterwards.
    go = frame_fn(win, frame);
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(win, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // The back buffer is undefined after a swap, so a hook that reads pixels has to run here.
    if (after_render) after_render(frame);
    glfwSwapBuffers(win);
    ++frame;
  }
  // The backends go first, while the ImGui context and the OpenGL context they release their
  // resources from still exist.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(win);
  glfwTerminate();
  return true;
}

}  // namespace dorv::settings_change::gui
