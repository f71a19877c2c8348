#include "ui/view_layout.hpp"

#include <algorithm>

#include "ui/fonts.hpp"

namespace nimbra::ui {

FrameBox::FrameBox(Margins margins, std::optional<Color> fill, float rounding)
    : margins_(margins), fill_(fill), rounding_(rounding) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    outer_min_ = ImGui::GetCursorScreenPos();
    outer_width_ = std::max(0.0f, ImGui::GetContentRegionAvail().x);
    inner_right_ = outer_min_.x + outer_width_ - margins_.right;
    splitter_.Split(window->DrawList, 2);
    splitter_.SetCurrentChannel(window->DrawList, 1);
    // Items that size themselves to the available width (text edits, headers, wrapped text)
    // read these two edges; narrowed, they stop at the frame's right margin.
    saved_work_max_x_ = window->WorkRect.Max.x;
    saved_content_max_x_ = window->ContentRegionRect.Max.x;
    window->WorkRect.Max.x = inner_right_;
    window->ContentRegionRect.Max.x = inner_right_;
    ImGui::SetCursorScreenPos(ImVec2(outer_min_.x + margins_.left, outer_min_.y + margins_.top));
    ImGui::BeginGroup();
}

ImRect FrameBox::close() {
    const ImVec2 size_min(outer_width_, margins_.top + margins_.bottom);
    if (!open_) return ImRect(outer_min_, ImVec2(outer_min_.x + size_min.x, outer_min_.y + size_min.y));
    open_ = false;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGui::EndGroup();
    const float content_bottom = std::max(ImGui::GetItemRectMax().y, outer_min_.y + margins_.top);
    const ImRect outer(outer_min_, ImVec2(outer_min_.x + outer_width_, content_bottom + margins_.bottom));
    window->WorkRect.Max.x = saved_work_max_x_;
    window->ContentRegionRect.Max.x = saved_content_max_x_;
    splitter_.SetCurrentChannel(window->DrawList, 0);
    if (fill_) window->DrawList->AddRectFilled(outer.Min, outer.Max, fill_->u32(), rounding_);
    splitter_.Merge(window->DrawList);
    ImGui::SetCursorScreenPos(outer.Min);
    ImGui::Dummy(outer.GetSize());
    return outer;
}

FrameBox::~FrameBox() { close(); }

bool click_area(const ImRect& rect, const char* str_id) {
    const ImGuiID id = ImGui::GetID(str_id);
    if (!ImGui::ItemAdd(rect, id)) return false;
    bool hovered = false;
    bool held = false;
    return ImGui::ButtonBehavior(rect, id, &hovered, &held);
}

void add_space(float height) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    window->DC.CursorPos.y += height;
    window->DC.CursorMaxPos.y = std::max(window->DC.CursorMaxPos.y, window->DC.CursorPos.y);
}

ImVec2 text_size(ImFont* font, std::string_view text, float wrap_width) {
    return font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap_width, text.data(), text.data() + text.size());
}

void colored_text(ImFont* font, Color color, std::string_view text, Wrap wrap) {
    want_glyphs(font, text);
    ScopedFont scoped(font);
    ImGui::PushStyleColor(ImGuiCol_Text, color.vec4());
    if (wrap == Wrap::Yes) ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (wrap == Wrap::Yes) ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

void text_at(ImVec2 pos, ImFont* font, Color color, std::string_view text, std::optional<float> wrap_right) {
    ImGui::SetCursorScreenPos(pos);
    if (!wrap_right) return colored_text(font, color, text);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // PushTextWrapPos takes window-local x; at least one pixel so 0 does not mean "window edge".
    ImGui::PushTextWrapPos(std::max(*wrap_right, pos.x + 1.0f) - window->Pos.x + window->Scroll.x);
    colored_text(font, color, text);
    ImGui::PopTextWrapPos();
}

}  // namespace nimbra::ui
