// The application interface the window shell drives: one call per frame and one at close.
// The shell owns the GUI context and the MessengerApp; it begins the ImGui frame before
// `update` and renders after it.
#pragma once

#include <optional>

#include "app/messenger_app.hpp"
#include "ui/frame_passes.hpp"

namespace nimbra::ui {

struct FrameInput {
    // The toolkit's stable frame time of this frame, in seconds, uncapped (may be NaN or huge;
    // the update caps it). 0 in a frame's further passes.
    float frame_time = 0.0f;
};

struct FrameOutput {
    // Draw the next frame after this many seconds even without input; none: only on input.
    std::optional<float> repaint_after;
    // Changed: panels were placed by sizes their contents changed in this frame (a panel shown
    // for the first time); the shell draws the frame again, with no time passing, before it is
    // shown (frame_passes.hpp).
    PassLayout layout = PassLayout::Settled;
};

// Runs one frame: applies worker events, advances the model, lays out and draws every panel.
FrameOutput update(MessengerApp& app, const FrameInput& input);

// Called once when the window closes, before the application object is released.
void on_exit(MessengerApp& app);

}  // namespace nimbra::ui
