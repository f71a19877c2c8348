// The program's entry and the window shell: GLFW + OpenGL 3 + Dear ImGui playing the
// toolkit's application interface. The shell owns the GUI context and the MessengerApp, calls
// update once per frame and on_exit once at close (frame.hpp), and sleeps between frames until
// input arrives or the delay the last frame asked for has passed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "app/messenger_app.hpp"
#include "imgui.h"
#include "ui/fonts.hpp"
#include "ui/images.hpp"

namespace nimbra::ui {

struct WindowOptions {
    std::string title = "Nimbra Messenger";
    int width = 1180;  // inner size, logical points
    int height = 780;
    int min_width = 940;
    int min_height = 620;
    std::string app_name = "morvek-win";  // X11 class and instance name
};

// Why the window could not be made or run.
struct ShellError {
    std::string kind;     // "Init", "WindowCreation", "OpenGl", "App"
    std::string message;  // the platform's own text

    // The error's debug text, written after "Error: ".
    [[nodiscard]] std::string debug_text() const;
};

// What new_app gets from the shell: the GUI context and the scales of the window's monitor.
struct CreationContext {
    ImGuiContext* gui = nullptr;
    float content_scale = 1.0f;      // the monitor's content scale (text rasterized at size x this)
    float framebuffer_ratio = 1.0f;  // framebuffer pixels per window coordinate
    std::unique_ptr<TextureUploader> textures;
    // The atlas when the shell has built it already (in the context, at content_scale); new_app
    // then only sets the drawing scale.
    std::optional<FontAtlasReport> fonts;
};

// Everything new_app made: the application object and the image loaders it installed.
struct CreatedApp {
    std::unique_ptr<MessengerApp> app;
    std::unique_ptr<ImageLoaders> images;
    FontAtlasReport fonts;
};

// The factory: fonts, theme, image loaders, last user, application object, in this order.
[[nodiscard]] tl::expected<CreatedApp, ShellError> new_app(CreationContext context);

// Opens the window with `options`, runs it until it closes; an error when it cannot be made.
[[nodiscard]] tl::expected<void, ShellError> app_main(const WindowOptions& options = WindowOptions{});

// The process entry: app_main, then 0, or "Error: " + debug text on stderr and 1.
int program_entry();

}  // namespace nimbra::ui
