// The baseline of the start-up benchmark: an empty GLFW + Dear ImGui window built like
// nimbra-messenger (the same nimbra_imgui, GLFW back end and OpenGL 3 renderer, the same window
// hints, shown after its first frame) with ImGui's built-in font only. With
// NIMBRA_STOP_AFTER_FIRST_FRAME=1 it stops itself once the first frame is on screen, like the
// messenger, and closes when continued.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <GLFW/glfw3.h>

#include "imgui.h"
#include "imgui_impl_glfw.h"
#include "imgui_impl_opengl3.h"

int main() {
    if (glfwInit() != GLFW_TRUE) {
        std::fprintf(stderr, "Error: no GLFW\n");
        return 1;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(1180, 780, "empty", nullptr, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "Error: no window\n");
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330 core");

    const char* stop = std::getenv("NIMBRA_STOP_AFTER_FIRST_FRAME");
    bool shown = false;
    while (!glfwWindowShouldClose(window)) {
        if (shown) glfwWaitEvents();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::Begin("empty");
        ImGui::TextUnformatted("empty window");
        ImGui::End();
        ImGui::Render();
        int fw = 0, fh = 0;
        glfwGetFramebufferSize(window, &fw, &fh);
        glViewport(0, 0, fw, fh);
        glClearColor(1, 1, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        if (!shown) {
            glfwShowWindow(window);
            shown = true;
            if (stop != nullptr && std::string_view(stop) == "1") {
                glFinish();
                std::raise(SIGSTOP);
                glfwSetWindowShouldClose(window, GLFW_TRUE);
            }
        }
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
