#include "ui/app_shell.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string_view>

#include <GLFW/glfw3.h>

#include "app/local_files.hpp"
#include "imgui_impl_glfw.h"
#include "imgui_impl_opengl3.h"
#include "ui/frame.hpp"
#include "ui/frame_passes.hpp"
#include "ui/theme.hpp"

namespace nimbra::ui {

namespace {

// Frames drawn after each burst of input: ImGui settles hover and layout one frame late.
constexpr int kFramesAfterInput = 2;
// While a text field has the keyboard, its caret blinks at ImGui's 1.2 s period.
constexpr double kCaretRepaint = 0.6;
// The frame time reported after an idle wait: one nominal frame, not the length of the wait.
constexpr float kNominalFrameTime = 1.0f / 60.0f;
// ImGui's time step in a frame's further passes when the clock did not move between them.
constexpr float kPassTimeStep = 1e-6f;

// GLFW reports errors through a callback without a user pointer; the last text is kept here
// for the thread that made the call (the GUI thread).
thread_local std::string glfw_last_error;

void on_glfw_error(int code, const char* text) {
    glfw_last_error = "GLFW error " + std::to_string(code) + ": " + (text ? text : "");
}

ShellError glfw_error(std::string kind, const char* fallback) {
    return ShellError{std::move(kind), glfw_last_error.empty() ? std::string(fallback) : glfw_last_error};
}

// Set when the window system asks for the window's content again (exposed, resized): the next
// frame is presented even when it draws the same as the one on screen.
thread_local bool contents_lost = true;

void on_window_refresh(GLFWwindow*) { contents_lost = true; }

// What a frame puts on screen, reduced to one number: the vertices, indices and commands of
// every draw list with the framebuffer size. Frames that repaint only to take the worker's
// events (every 33 ms while signed in) mostly draw exactly what is already shown; comparing
// this number lets them skip the renderer, which with a software OpenGL costs far more than
// the frame's own logic.
std::uint64_t frame_fingerprint(const ImDrawData* data, int fb_width, int fb_height) {
    const std::hash<std::string_view> hash;
    auto mix = [](std::uint64_t h, std::uint64_t v) { return (h ^ v) * 0x100000001b3ULL + (h >> 29); };
    auto bytes = [](const void* p, std::size_t n) { return std::string_view(static_cast<const char*>(p), n); };
    std::uint64_t h = mix(static_cast<std::uint64_t>(fb_width), static_cast<std::uint64_t>(fb_height));
    for (int i = 0; i < data->CmdListsCount; ++i) {
        const ImDrawList* list = data->CmdLists[i];
        h = mix(h, hash(bytes(list->VtxBuffer.Data, sizeof(ImDrawVert) * list->VtxBuffer.Size)));
        h = mix(h, hash(bytes(list->IdxBuffer.Data, sizeof(ImDrawIdx) * list->IdxBuffer.Size)));
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            h = mix(h, reinterpret_cast<std::uintptr_t>(cmd.TextureId));
            h = mix(h, hash(bytes(&cmd.ClipRect, sizeof(cmd.ClipRect))));
            h = mix(h, (static_cast<std::uint64_t>(cmd.ElemCount) << 32) ^ cmd.IdxOffset ^
                           (static_cast<std::uint64_t>(cmd.VtxOffset) << 16));
        }
    }
    return h;
}

struct GlfwSession {
    bool ok = false;
    GlfwSession() {
        glfwSetErrorCallback(on_glfw_error);
        ok = glfwInit() == GLFW_TRUE;
    }
    ~GlfwSession() {
        if (ok) glfwTerminate();
    }
    GlfwSession(const GlfwSession&) = delete;
    GlfwSession& operator=(const GlfwSession&) = delete;
};

struct WindowFree {
    void operator()(GLFWwindow* w) const { glfwDestroyWindow(w); }
};
using WindowPtr = std::unique_ptr<GLFWwindow, WindowFree>;

struct GuiContext {
    ImGuiContext* ctx = ImGui::CreateContext();
    bool glfw_backend = false;
    bool gl_backend = false;
    ~GuiContext() {
        if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
        if (glfw_backend) ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext(ctx);
    }
    GuiContext() = default;
    GuiContext(const GuiContext&) = delete;
    GuiContext& operator=(const GuiContext&) = delete;
};

// An OpenGL 3.3 core context where the driver has one, else whatever 3.0 context it gives.
WindowPtr create_window(const WindowOptions& options, const char** glsl) {
    struct Attempt {
        int major, minor;
        bool core;
        const char* glsl;
    };
    const Attempt attempts[] = {{3, 3, true, "#version 330 core"}, {3, 0, false, "#version 130"}};
    for (const Attempt& a : attempts) {
        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, a.major);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, a.minor);
        if (a.core) {
            glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
            glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        }
        // Logical points: the window grows with the monitor's content scale where the
        // platform's window coordinates are pixels (X11, Windows).
        glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
        // Shown after the first frame, so that fonts being built never show as a black window.
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_name.c_str());
        glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_name.c_str());
        GLFWwindow* w = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
        if (w != nullptr) {
            *glsl = a.glsl;
            return WindowPtr(w);
        }
    }
    return nullptr;
}

// Benchmark hook (bench/startup): with NIMBRA_STOP_AFTER_FIRST_FRAME=1 the process stops itself
// once its first frame is on screen, so that the parent waiting on it reads the start-up time
// and resident memory of that moment; continued, it closes as if the user had closed it.
void stop_after_first_frame_if_asked(GLFWwindow* window) {
    const char* asked = std::getenv("NIMBRA_STOP_AFTER_FIRST_FRAME");
    if (asked == nullptr || std::string_view(asked) != "1") return;
    glFinish();
#ifdef SIGSTOP  // Windows has no stopped state: the process closes at once
    std::raise(SIGSTOP);
#endif
    glfwSetWindowShouldClose(window, GLFW_TRUE);
}

// The atlas, rebuilt between two passes of a frame with the glyphs the first one asked for,
// goes to the GPU again before the next pass draws with it.
void upload_font_texture(const FontAtlasReport&) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
}

float monitor_scale(GLFWwindow* window) {
    float xs = 1.0f, ys = 1.0f;
    glfwGetWindowContentScale(window, &xs, &ys);
    const float s = std::max(xs, ys);
    return std::isfinite(s) && s > 0.0f ? s : 1.0f;
}

// The scale a new window will have on most desktops (X11 has one for all monitors).
float primary_monitor_scale() {
    float xs = 1.0f, ys = 1.0f;
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (monitor == nullptr) return 1.0f;
    glfwGetMonitorContentScale(monitor, &xs, &ys);
    const float s = std::max(xs, ys);
    return std::isfinite(s) && s > 0.0f ? s : 1.0f;
}

float framebuffer_ratio(GLFWwindow* window) {
    int ww = 0, wh = 0, fw = 0, fh = 0;
    glfwGetWindowSize(window, &ww, &wh);
    glfwGetFramebufferSize(window, &fw, &fh);
    if (ww <= 0 || fw <= 0) return 1.0f;
    return static_cast<float>(fw) / static_cast<float>(ww);
}

}  // namespace

std::string ShellError::debug_text() const { return kind + "(\"" + message + "\")"; }

tl::expected<CreatedApp, ShellError> new_app(CreationContext context) {
    ImGui::SetCurrentContext(context.gui);
    CreatedApp created;
    // 1. Fonts: rasterized at the monitor's scale, drawn at the window's coordinate scale.
    const float ratio = context.framebuffer_ratio > 0.0f ? context.framebuffer_ratio : 1.0f;
    if (context.fonts) {
        created.fonts = std::move(*context.fonts);
        ImGui::GetIO().FontGlobalScale = 1.0f / ratio;
    } else {
        created.fonts = install_fonts(context.content_scale, 1.0f / ratio);
    }
    // 2. Theme, its sizes in window coordinates.
    apply_theme(context.content_scale / ratio);
    // 3. Image loaders.
    created.images = std::make_unique<ImageLoaders>(std::move(context.textures), ratio);
    install_image_loaders(created.images.get());
    // 4. Last user; 5. the application object.
    auto app = make_messenger_app(load_last_user());
    if (!app) return tl::unexpected(ShellError{"App", "the system's random source failed"});
    created.app = std::make_unique<MessengerApp>(std::move(*app));
    return created;
}

tl::expected<void, ShellError> app_main(const WindowOptions& options) {
    GlfwSession glfw;
    if (!glfw.ok) return tl::unexpected(glfw_error("Init", "GLFW could not be initialised"));
    // The font atlas (fontconfig, FreeType, some 50 ms) needs no window: it is built on a thread
    // of its own while the window and its OpenGL context are made, at the primary monitor's
    // scale, and built again in new_app in the rare case that the window's scale differs. No
    // other ImGui call is made until it is joined (the future ends before the context).
    GuiContext gui;
    const float expected_scale = primary_monitor_scale();
    std::future<FontAtlasReport> early_fonts =
        std::async(std::launch::async, [expected_scale] { return install_fonts(expected_scale, 1.0f); });
    const char* glsl = nullptr;
    WindowPtr window = create_window(options, &glsl);
    if (!window) return tl::unexpected(glfw_error("WindowCreation", "no window with an OpenGL 3 context"));
    GLFWwindow* w = window.get();
    glfwMakeContextCurrent(w);
    glfwSwapInterval(1);
    glfwSetWindowRefreshCallback(w, on_window_refresh);

    const float scale = monitor_scale(w);
    const float ratio = framebuffer_ratio(w);
    // The minimum in the window's coordinates (pixels where the platform scaled the window).
    const float limit_scale = scale / ratio;
    glfwSetWindowSizeLimits(w, static_cast<int>(std::lround(options.min_width * limit_scale)),
                            static_cast<int>(std::lround(options.min_height * limit_scale)), GLFW_DONT_CARE,
                            GLFW_DONT_CARE);

    std::optional<FontAtlasReport> fonts = early_fonts.get();
    if (scale != expected_scale) fonts.reset();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no imgui.ini in the working folder
    io.LogFilename = nullptr;
    gui.glfw_backend = ImGui_ImplGlfw_InitForOpenGL(w, true);
    gui.gl_backend = gui.glfw_backend && ImGui_ImplOpenGL3_Init(glsl);
    if (!gui.gl_backend) return tl::unexpected(ShellError{"OpenGl", "the OpenGL 3 renderer could not start"});

    auto created = new_app(CreationContext{gui.ctx, scale, ratio, make_opengl_uploader(), std::move(fonts)});
    if (!created) return tl::unexpected(created.error());
    MessengerApp& app = *created->app;

    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    std::optional<float> repaint_after = 0.0f;  // the first frame at once
    int input_frames = kFramesAfterInput;
    const auto start = last;
    bool shown = false;
    std::optional<std::uint64_t> on_screen;  // fingerprint of the frame last presented
    while (!glfwWindowShouldClose(w)) {
        bool woke_by_request = false;
        if (input_frames > 0) {
            glfwPollEvents();
            --input_frames;
            woke_by_request = true;
        } else {
            std::optional<double> wait;
            if (repaint_after) wait = std::max(0.0, static_cast<double>(*repaint_after));
            if (io.WantTextInput) wait = std::min(wait.value_or(kCaretRepaint), kCaretRepaint);
            const auto before = Clock::now();
            if (wait) {
                glfwWaitEventsTimeout(*wait);
            } else {
                glfwWaitEvents();
            }
            const double waited = std::chrono::duration<double>(Clock::now() - before).count();
            woke_by_request = wait && waited + 0.001 >= *wait;
            if (!woke_by_request) input_frames = kFramesAfterInput;
        }
        if (glfwWindowShouldClose(w)) break;

        // The stable frame time: the real time since the last frame while frames follow each
        // other, one nominal frame when input ended an idle wait.
        const auto now = Clock::now();
        float frame_time = std::chrono::duration<float>(now - last).count();
        if (!woke_by_request && !repaint_after) frame_time = kNominalFrameTime;
        last = now;

        // The frame is shown only once its glyphs are in the atlas and its panels laid out:
        // further passes of the same moment (no time, no new input) are drawn until then.
        run_frame_passes(
            [&](Pass pass) {
                ImGui_ImplOpenGL3_NewFrame();
                ImGui_ImplGlfw_NewFrame();
                // A further pass follows within microseconds; ImGui needs time to pass.
                io.DeltaTime = std::max(io.DeltaTime, kPassTimeStep);
                ImGui::NewFrame();
                const FrameOutput out = update(app, FrameInput{pass == Pass::First ? frame_time : 0.0f});
                if (pass == Pass::First) repaint_after = out.repaint_after;
                ImGui::Render();
                return out.layout;
            },
            upload_font_texture);
        // ImGui's CPU copy of the atlas is freed once uploaded (the GPU holds it).
        io.Fonts->ClearTexData();
        created->images->release_idle(std::chrono::duration<double>(now - start).count());

        int fw = 0, fh = 0;
        glfwGetFramebufferSize(w, &fw, &fh);
        const std::uint64_t fingerprint = frame_fingerprint(ImGui::GetDrawData(), fw, fh);
        if (shown && !contents_lost && on_screen == fingerprint) continue;
        contents_lost = false;
        on_screen = fingerprint;
        glViewport(0, 0, fw, fh);
        const ImVec4 clear = kWindowFill.vec4();
        glClearColor(clear.x, clear.y, clear.z, clear.w);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(w);
        if (!shown) {
            glfwShowWindow(w);
            shown = true;
            input_frames = kFramesAfterInput;
            stop_after_first_frame_if_asked(w);
        }
    }
    on_exit(app);
    created->app.reset();
    return {};
}

int program_entry() {
    auto result = app_main();
    if (result) return 0;
    std::fprintf(stderr, "Error: %s\n", result.error().debug_text().c_str());
    return 1;
}

}  // namespace nimbra::ui
