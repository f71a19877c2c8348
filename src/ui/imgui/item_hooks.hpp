// ImGui's item hooks (built with IMGUI_ENABLE_TEST_ENGINE): when a context's
// TestEngineHookItems is set and its TestEngine points at an ItemHooks, every widget that has a
// label reports its id, label and rectangle there. The window never sets them, so the hooks
// cost one branch per item; the UI test harness uses them to find items by label.
#pragma once

#include "imgui.h"
#include "imgui_internal.h"

namespace nimbra::ui {

struct ItemHooks {
    void* user = nullptr;
    // `rect` is the item's bounding box in screen coordinates; `label` may carry "##" ids.
    void (*item_info)(void* user, ImGuiID id, const char* label, ImGuiItemStatusFlags flags, const ImRect& rect) = nullptr;
};

// Points `ctx`'s item hooks at `hooks` (nullptr: switched off).
void set_item_hooks(ImGuiContext* ctx, ItemHooks* hooks);

}  // namespace nimbra::ui
