// The window's frame: the model's part of the frame (advance_frame), then the panels. ImGui
// 1.86 has no panels, so each is a borderless window placed by hand: the side panel on the
// left, then either the placeholder or the chat header on top, the send row at the bottom and
// the message list between them.
#include "ui/frame.hpp"

#include <algorithm>
#include <cfloat>
#include <string>

#include "app/frame_update.hpp"
#include "imgui.h"
#include "imgui_internal.h"
#include "ui/chat_header.hpp"
#include "ui/message_list.hpp"
#include "ui/send_row.hpp"
#include "ui/side_panel.hpp"
#include "ui/theme.hpp"
#include "ui/view_layout.hpp"

namespace nimbra::ui {
namespace {

constexpr float kSidePanelWidth = 330.0f;
constexpr Color kSidePanelFill = kWhite;
constexpr Color kPlaceholderFill = kLightFill;
constexpr Color kHeaderFill = kLightFill;
constexpr Color kSendRowFill = kLightFill;
constexpr Color kChatFill = rgb(0xEFEAE2);
// Inner margins, as (left = right, top = bottom).
const ImVec2 kNoMargin{0.0f, 0.0f};
const ImVec2 kHeaderMargin{12.0f, 8.0f};
const ImVec2 kSendRowMargin{10.0f, 8.0f};
const ImVec2 kChatMargin{24.0f, 8.0f};

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

enum class Height : bool { Fixed, FitsContent };
enum class Edge : std::uint8_t { None, Right, Bottom, Top };

// One panel: a window without frame, radius or shadow, with its fill and inner margin, and the
// toolkit's separator line on its inner edge. The window lives as long as the object. A panel
// that fits its content is sized by the content of its previous pass (ImGui measures a window
// while drawing it, and hides a new one in its first pass); when the content drawn now needs
// another height, `layout` turns Changed and the frame is drawn again before it is shown.
class Panel {
  public:
    Panel(const char* id, ImVec2 pos, ImVec2 pivot, ImVec2 size, Height height, ImVec2 margin, Color fill,
          Edge separator, PassLayout& layout)
        : height_(height), layout_(layout) {
        ImGui::SetNextWindowPos(pos, ImGuiCond_Always, pivot);
        ImGuiWindowFlags flags = kPanelFlags;
        if (height == Height::FitsContent) {
            ImGui::SetNextWindowSizeConstraints(ImVec2(size.x, 0.0f), ImVec2(size.x, FLT_MAX));
            flags |= ImGuiWindowFlags_AlwaysAutoResize;
        } else {
            ImGui::SetNextWindowSize(size, ImGuiCond_Always);
        }
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, fill.vec4());
        ImGui::Begin(id, nullptr, flags);
        size_ = ImGui::GetWindowSize();
        separator_ = separator;
    }
    // The separator goes last, so that fills drawn by the panel's content never cover it.
    ~Panel() {
        draw_separator(separator_);
        if (height_ == Height::FitsContent && !measured_as_drawn()) layout_ = PassLayout::Changed;
        ImGui::End();
        ImGui::PopStyleColor();
        ImGui::PopStyleVar(3);
    }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    [[nodiscard]] ImVec2 size() const { return size_; }

  private:
    // The content height ImGui sizes the window by in its next pass (CalcWindowContentSizes)
    // equals the one it was sized by in this pass, and the window was drawn.
    static bool measured_as_drawn() {
        const ImGuiWindow* w = ImGui::GetCurrentWindow();
        const float content =
            IM_FLOOR(std::max(w->DC.CursorMaxPos.y, w->DC.IdealMaxPos.y) - w->DC.CursorStartPos.y);
        return !w->Hidden && content == w->ContentSizeIdeal.y;
    }

    static void draw_separator(Edge edge) {
        if (edge == Edge::None) return;
        const ImVec2 min = ImGui::GetWindowPos();
        const ImVec2 max{min.x + ImGui::GetWindowWidth(), min.y + ImGui::GetWindowHeight()};
        const float half = kStrokeWidth * 0.5f;
        ImVec2 a, b;
        switch (edge) {
            case Edge::Right: a = {max.x - half, min.y}; b = {max.x - half, max.y}; break;
            case Edge::Bottom: a = {min.x, max.y - half}; b = {max.x, max.y - half}; break;
            case Edge::Top: a = {min.x, min.y + half}; b = {max.x, min.y + half}; break;
            case Edge::None: return;
        }
        ImDrawList* draw = ImGui::GetWindowDrawList();
        draw->PushClipRectFullScreen();
        hairline(draw, a, b, kNoninteractiveStroke.u32(), kStrokeWidth);
        draw->PopClipRect();
    }

    Height height_;
    PassLayout& layout_;
    ImVec2 size_;
    Edge separator_ = Edge::None;
};

PassLayout lay_out_panels(MessengerApp& app) {
    PassLayout layout = PassLayout::Settled;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 origin = viewport->WorkPos;
    const ImVec2 full = viewport->WorkSize;

    {
        Panel side("##side_panel", origin, ImVec2(0, 0), ImVec2(kSidePanelWidth, full.y), Height::Fixed, kNoMargin,
                   kSidePanelFill, Edge::Right, layout);
        contacts_panel(app);
    }

    const ImVec2 right_origin{origin.x + kSidePanelWidth, origin.y};
    const float right_width = full.x - kSidePanelWidth;
    if (!app.open_chat) {
        Panel central("##placeholder", right_origin, ImVec2(0, 0), ImVec2(right_width, full.y), Height::Fixed,
                      kNoMargin, kPlaceholderFill, Edge::None, layout);
        empty_chat_placeholder();
        return layout;
    }

    // The header may close the conversation during the frame; this frame's panels keep the name.
    const std::string chat = *app.open_chat;
    float header_height = 0.0f;
    {
        Panel top("##chat_header", right_origin, ImVec2(0, 0), ImVec2(right_width, 0.0f), Height::FitsContent,
                  kHeaderMargin, kHeaderFill, Edge::Bottom, layout);
        header_height = top.size().y;
        chat_header_layout(app.open_chat, chat);
    }
    float send_height = 0.0f;
    {
        Panel bottom("##send_row", ImVec2(right_origin.x, origin.y + full.y), ImVec2(0, 1),
                     ImVec2(right_width, 0.0f), Height::FitsContent, kSendRowMargin, kSendRowFill, Edge::Top, layout);
        send_height = bottom.size().y;
        connect_hint_row(app, chat);
    }
    {
        Panel central("##message_list", ImVec2(right_origin.x, origin.y + header_height), ImVec2(0, 0),
                      ImVec2(right_width, full.y - header_height - send_height), Height::Fixed, kChatMargin,
                      kChatFill, Edge::None, layout);
        message_list_scroll(app, chat);
    }
    return layout;
}

}  // namespace

FrameOutput update(MessengerApp& app, const FrameInput& input) {
    const FrameLogic logic = advance_frame(app, input.frame_time);
    FrameOutput out;
    out.layout = lay_out_panels(app);
    if (logic.repaint_soon) out.repaint_after = kRepaintDelay;
    return out;
}

void on_exit(MessengerApp& app) { nimbra::on_exit(app); }

}  // namespace nimbra::ui
