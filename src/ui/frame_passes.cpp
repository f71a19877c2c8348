/*
 * Repeats one frame's pass until a pass needs no new glyphs and leaves the layout settled, growing
 * the font atlas between passes and counting both.
 */
#include "ui/frame_passes.hpp"

#include <optional>

namespace nimbra::ui {

FramePasses run_frame_passes(const std::function<PassLayout(Pass)>& pass,
                             const std::function<void(const FontAtlasReport&)>& atlas_rebuilt) {
    FramePasses run;
    while (run.passes < kMaxFramePasses) {
        const PassLayout layout = pass(run.passes == 0 ? Pass::First : Pass::Again);
        ++run.passes;
        // The last allowed pass is shown as it is: no pass follows to draw with new glyphs, so the
        // atlas is not asked for them.
        if (run.passes == kMaxFramePasses) break;
        // Between passes, as between frames: the atlas is not locked after Render.
        const std::optional<FontAtlasReport> rebuilt = add_wanted_glyphs();
        if (rebuilt) {
            ++run.atlas_rebuilds;
            if (atlas_rebuilt) atlas_rebuilt(*rebuilt);
        }
        if (!rebuilt && layout == PassLayout::Settled) break;
    }
    return run;
}

}  // namespace nimbra::ui
