// What one frame on screen takes: passes of the frame (NewFrame to Render), until one can be
// shown as it is. A pass is drawn again, without being shown, when
//   - it asked the atlas for glyphs the atlas lacked (they drew as the fallback box): the atlas
//     is rebuilt with them first, and the caller uploads its texture again;
//   - it laid out panels by sizes that their contents changed while drawing (a panel shown for
//     the first time is measured in its first pass).
// Every pass after the first is one of the same moment: the caller gives it no new time and
// no new input, so a click or a key acts once.
#pragma once

#include <cstdint>
#include <functional>

#include "ui/fonts.hpp"

namespace nimbra::ui {

enum class PassLayout : std::uint8_t { Settled, Changed };
enum class Pass : std::uint8_t { First, Again };

// At most this many passes per frame; the last is shown whatever it found (a glyph no face has
// is asked for once only, so a frame never rebuilds the atlas for it twice).
inline constexpr int kMaxFramePasses = 4;

struct FramePasses {
    int passes = 0;         // passes drawn, the shown one included
    int atlas_rebuilds = 0;
};

// Runs `pass` until a pass neither asked for glyphs nor changed the layout, at most
// kMaxFramePasses times; after each rebuild of the atlas `atlas_rebuilt` gets the new atlas's
// report before the next pass (the shell uploads the texture there). The last pass's draw data
// is the frame.
FramePasses run_frame_passes(const std::function<PassLayout(Pass)>& pass,
                             const std::function<void(const FontAtlasReport&)>& atlas_rebuilt);

}  // namespace nimbra::ui
