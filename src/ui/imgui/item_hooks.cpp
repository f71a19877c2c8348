/*
 * Installs an ItemHooks record as a context's test-engine pointer and supplies ImGui's hook entry
 * points. Only the item-info hook does anything: it passes each item's id, label, flags and
 * last-item rectangle to the installed callback with its user pointer.
 */
#include "item_hooks.hpp"

namespace nimbra::ui {

void set_item_hooks(ImGuiContext* ctx, ItemHooks* hooks) {
    ctx->TestEngine = hooks;
    ctx->TestEngineHookItems = hooks != nullptr;
}

}  // namespace nimbra::ui

// The hook functions ImGui calls when IMGUI_ENABLE_TEST_ENGINE is defined.
void ImGuiTestEngineHook_ItemAdd(ImGuiContext*, const ImRect&, ImGuiID) {}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext* ctx, ImGuiID id, const char* label, ImGuiItemStatusFlags flags) {
    auto* hooks = static_cast<nimbra::ui::ItemHooks*>(ctx->TestEngine);
    // Covers both switched-off hooks and a record whose callback is unset.
    if (hooks == nullptr || hooks->item_info == nullptr) return;
    hooks->item_info(hooks->user, id, label, flags, ctx->LastItemData.Rect);
}

void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) { return nullptr; }
