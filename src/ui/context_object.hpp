// State the window keeps beside the ImGui context rather than in the model: made on first use
// and destroyed with the context. ImGui has no user storage for C++ objects, so the object is
// held by a shutdown hook of the context, and the hook list is where it is found again (one
// hook per type; the callback's address tells the types apart).
#pragma once

#include "imgui.h"
#include "imgui_internal.h"

namespace nimbra::ui {

namespace detail {

template <typename T>
void free_context_object(ImGuiContext* context, ImGuiContextHook* hook) {
    (void)context;
    delete static_cast<T*>(hook->UserData);
    hook->UserData = nullptr;
}

}  // namespace detail

// The T of the current context, or nullptr when none was made yet.
template <typename T>
[[nodiscard]] T* find_context_object() {
    ImGuiContext* g = ImGui::GetCurrentContext();
    if (g == nullptr) return nullptr;
    for (const ImGuiContextHook& hook : g->Hooks) {
        if (hook.Type == ImGuiContextHookType_Shutdown && hook.Callback == &detail::free_context_object<T> &&
            hook.UserData != nullptr) {
            return static_cast<T*>(hook.UserData);
        }
    }
    return nullptr;
}

// The T of the current context, default-made on first use.
template <typename T>
T& context_object() {
    if (T* found = find_context_object<T>()) return *found;
    auto* made = new T();
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Callback = &detail::free_context_object<T>;
    hook.UserData = made;
    ImGui::AddContextHook(ImGui::GetCurrentContext(), &hook);
    return *made;
}

}  // namespace nimbra::ui
