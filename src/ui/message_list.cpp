// Sections: constants, drawing helpers, the bubble's parts, the bubble, the notice, the list
// (cache, visible rows, actions), the scroll area.
#ifndef IMGUI_DEFINE_MATH_OPERATORS
#define IMGUI_DEFINE_MATH_OPERATORS
#endif
#include "ui/message_list.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <utility>
#include <variant>

#include "app/net_worker.hpp"
#include "imgui_internal.h"
#include "platform/open_url.hpp"
#include "ui/images.hpp"
#include "ui/theme.hpp"

namespace nimbra::ui {

namespace {

// ---- constants ------------------------------------------------------------------------------

constexpr Color kOwnBubbleFill = rgb(0xD9FDD3);
constexpr Color kIncomingBubbleFill = kWhite;
constexpr Color kBubbleShadow = Color{0, 0, 0, 20};
constexpr Color kOwnFileRowFill = rgb(0xC7F0BF);
constexpr Color kIncomingFileRowFill = kLightFill;
constexpr Color kLoadingRowFill = kLightFill;
constexpr Color kOpenButtonText = kBrandGreen;
constexpr Color kNoticeFill = rgb(0xFFF8C6);
constexpr Color kDeliveredMark = rgb(0x53BDEB);
constexpr Color kAlarmCaption = rgb(0xC83C3C);

constexpr float kBubbleMaxWidth = 460.0f;
constexpr float kBubbleMarginLeft = 10.0f, kBubbleMarginRight = 10.0f;
constexpr float kBubbleMarginTop = 6.0f, kBubbleMarginBottom = 5.0f;
constexpr float kBubbleRound = 10.0f, kBubbleSharpRound = 2.0f;
constexpr float kShadowOffsetX = 0.0f, kShadowOffsetY = 1.0f;
constexpr float kShadowBlur = 2.0f;
constexpr float kRowGap = 3.0f;

constexpr float kImageMaxWidth = 260.0f, kImageMaxHeight = 320.0f;
constexpr float kInnerRound = 8.0f;  // image, loading row, file row, notice
constexpr float kAfterAttachment = 2.0f;
constexpr float kLoadingMarginX = 10.0f, kLoadingMarginY = 14.0f;
constexpr float kSpinnerSize = 16.0f;
constexpr float kFileRowMarginX = 10.0f, kFileRowMarginY = 8.0f;
constexpr float kFileIconSize = 22.0f;
constexpr float kFileIconGap = 4.0f;
constexpr float kFileLabelSize = 13.5f;
constexpr float kBodySize = 14.5f;
constexpr float kCipherSeparatorSpacing = 6.0f;

constexpr float kNoticeTopSpace = 20.0f;
constexpr float kNoticeMargin = 8.0f;

constexpr float kGuessedRowHeight = 60.0f;  // before any row was measured

constexpr const char* kSyncNote = "↺ kopia z Twojego innego urządzenia";
constexpr const char* kLoadingText = "🖼 pobieranie zdjęcia…";
constexpr const char* kFileIcon = "📄";
constexpr const char* kOpenLabel = "⬇ otwórz";
constexpr const char* kCipherHeading = "SZYFROGRAM (to widzi serwer):";
constexpr const char* kHideCipher = "ukryj szyfrogram";
constexpr const char* kShowCipher = "🔒";
constexpr const char* kToggleHint = "pokaż zaszyfrowaną postać";
constexpr const char* kLinkPrefix = "🔗 ";
constexpr const char* kNoticeText = "🔒 Wiadomości są szyfrowane end-to-end. Napisz coś!";
constexpr const char* kOpeningStatus = "pobieram i otwieram plik…";

Color caption_color(StageTone tone) {
    switch (tone) {
        case StageTone::Brand: return kBrandGreen;
        case StageTone::Accent: return kAccentGreen;
        case StageTone::Alarm: return kAlarmCaption;
    }
    return kBrandGreen;
}

Color mark_color(MarkTone tone) { return tone == MarkTone::Delivered ? kDeliveredMark : kMutedText; }

// ---- drawing helpers ------------------------------------------------------------------------

struct Corners {
    float top_left, top_right, bottom_left, bottom_right;
};

ImVec2 text_extent(ImFont* font, std::string_view text, float wrap_width = -1.0f) {
    return font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap_width, text.data(), text.data() + text.size());
}

float button_width(ImFont* font, std::string_view label) {
    return text_extent(font, label).x + ImGui::GetStyle().FramePadding.x * 2.0f;
}

// A filled rectangle with its own radius at each corner.
void fill_rounded(ImDrawList* list, ImVec2 min, ImVec2 max, Corners r, ImU32 color) {
    const float limit = std::min(max.x - min.x, max.y - min.y) * 0.5f;
    const auto clamp = [&](float v) { return std::clamp(v, 0.0f, limit); };
    r = {clamp(r.top_left), clamp(r.top_right), clamp(r.bottom_left), clamp(r.bottom_right)};
    list->PathArcToFast(ImVec2(min.x + r.top_left, min.y + r.top_left), r.top_left, 6, 9);
    list->PathArcToFast(ImVec2(max.x - r.top_right, min.y + r.top_right), r.top_right, 9, 12);
    list->PathArcToFast(ImVec2(max.x - r.bottom_right, max.y - r.bottom_right), r.bottom_right, 0, 3);
    list->PathArcToFast(ImVec2(min.x + r.bottom_left, max.y - r.bottom_left), r.bottom_left, 3, 6);
    list->PathFillConvex(color);
}

// The drop shadow: ImGui has no blur, so a few rounded rectangles, each grown by a step of the
// blur radius, add up to the shadow's alpha under the frame and fade out over the blur.
void drop_shadow(ImDrawList* list, ImVec2 min, ImVec2 max, Corners r) {
    constexpr int kLayers = 3;
    const auto layer_alpha = static_cast<std::uint8_t>(kBubbleShadow.a / kLayers);
    for (int i = kLayers; i >= 1; --i) {
        const float grow = kShadowBlur * static_cast<float>(i) / static_cast<float>(kLayers) - 0.5f * kShadowBlur;
        const ImVec2 offset(kShadowOffsetX, kShadowOffsetY);
        const ImVec2 g(grow, grow);
        fill_rounded(list, min + offset - g, max + offset + g,
                     {r.top_left + grow, r.top_right + grow, r.bottom_left + grow, r.bottom_right + grow},
                     kBubbleShadow.with_alpha(layer_alpha).u32());
    }
}

void label(ImFont* font, Color color, std::string_view text) {
    ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, color.vec4());
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// A label wrapped at the screen x `wrap_right`.
void wrapped_label(ImFont* font, Color color, std::string_view text, float wrap_right) {
    ImGui::PushTextWrapPos(wrap_right - ImGui::GetWindowPos().x + ImGui::GetScrollX());
    label(font, color, text);
    ImGui::PopTextWrapPos();
}

void vertical_space(float height) { ImGui::Dummy(ImVec2(0.0f, height)); }

// The small button with its own text colour; `id` keeps equal labels of different bubbles apart.
bool small_button(std::string_view text, std::string_view id, Color color) {
    const std::string label_id = std::string(text) + "##" + std::string(id);
    ImGui::PushFont(font_of(TextStyle::Small));
    ImGui::PushStyleColor(ImGuiCol_Text, color.vec4());
    const bool clicked = ImGui::SmallButton(label_id.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    return clicked;
}

// A wrapped text that is a link: hand cursor on hover, underline, opens on click. It reports
// its label to ImGui's item hooks like a button does.
bool hyperlink(std::string_view text, std::string_view id, float wrap_right) {
    ImGuiContext& g = *GImGui;
    ImFont* font = font_of(TextStyle::Small);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 size = text_extent(font, text, std::max(1.0f, wrap_right - pos.x));
    const std::string label_id = std::string(text) + "##" + std::string(id);
    const ImGuiID item = ImGui::GetID(label_id.c_str());
    const ImRect box(pos, pos + size);
    ImGui::ItemSize(size);
    if (!ImGui::ItemAdd(box, item)) {
        return false;
    }
    bool hovered = false, held = false;
    const bool clicked = ImGui::ButtonBehavior(box, item, &hovered, &held);
    ImGui::GetWindowDrawList()->AddText(font, font->FontSize, pos, kHyperlink.u32(), text.data(),
                                        text.data() + text.size(), wrap_right - pos.x);
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x, box.Max.y), box.Max, kHyperlink.u32());
    }
    IMGUI_TEST_ENGINE_ITEM_INFO(item, label_id.c_str(), g.LastItemData.StatusFlags);
    return clicked;
}

// ---- the bubble's parts ---------------------------------------------------------------------

// What the image part of a bubble shows this frame.
struct ImagePart {
    ImTextureID texture = nullptr;
    ImVec2 size;  // in points, fitted into 260 x 320
};

// The texture comes from the window's image loaders, which decode each URI once and refuse
// images over their pixel limit; none (no loaders, not decodable) leaves the bubble without one.
std::optional<ImagePart> image_part(const BubbleImage& image) {
    ImageLoaders* loaders = image_loaders();
    if (loaders == nullptr) {
        return std::nullopt;
    }
    const Texture* texture = nullptr;
    if (const auto* file = std::get_if<FileImage>(&image)) {
        texture = loaders->texture(file->uri, ImGui::GetTime());
    } else if (const auto* bytes = std::get_if<BytesImage>(&image)) {
        const std::string_view blob_id = std::string_view(bytes->uri).substr(nimbra::kBytesUriPrefix.size());
        if (!loaders->has_bytes(blob_id)) {
            loaders->register_bytes(blob_id, bytes->bytes);
        }
        texture = loaders->texture(bytes->uri, ImGui::GetTime());
    }
    if (texture == nullptr || texture->size.x <= 0.0f || texture->size.y <= 0.0f) {
        return std::nullopt;
    }
    const ImVec2 size = fit_image(texture->size, ImVec2(kImageMaxWidth, kImageMaxHeight));
    return ImagePart{texture->id, ImVec2(std::floor(size.x), std::floor(size.y))};
}

// Which one of the four bodies a bubble shows.
enum class BodyKind : std::uint8_t { Image, Loading, File, Text };

struct BubblePlan {
    BodyKind kind = BodyKind::Text;
    std::optional<ImagePart> image;
    float column_width = 0.0f;
};

// Spinner: a three-quarter ring turning once a second, drawn with the draw list.
void image_loading_spinner() {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float line_height = ImGui::GetTextLineHeight();
    const float top = pos.y + std::max(0.0f, (line_height - kSpinnerSize) * 0.5f);
    ImGui::Dummy(ImVec2(kSpinnerSize, std::max(kSpinnerSize, line_height)));
    const float radius = kSpinnerSize * 0.5f - 1.5f;
    const ImVec2 centre(pos.x + kSpinnerSize * 0.5f, top + kSpinnerSize * 0.5f);
    const float start = static_cast<float>(ImGui::GetTime()) * 2.0f * IM_PI;
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->PathArcTo(centre, radius, start, start + 1.5f * IM_PI, 24);
    list->PathStroke(kMutedText.u32(), 0, 2.0f);
    ImGui::SameLine();
    label(font_of(TextStyle::Small), kMutedText, kLoadingText);
}

float loading_row_width() {
    return kLoadingMarginX * 2.0f + kSpinnerSize + ImGui::GetStyle().ItemSpacing.x +
           text_extent(font_of(TextStyle::Small), kLoadingText).x;
}

// A rounded, filled box around the items `body` draws at the cursor, `width` wide inside.
template <typename Body>
void inner_frame(Color fill, float margin_x, float margin_y, float width, Body&& body) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImDrawListSplitter splitter;
    splitter.Split(list, 2);
    splitter.SetCurrentChannel(list, 1);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(min.x + margin_x, min.y + margin_y));
    ImGui::BeginGroup();
    body();
    ImGui::EndGroup();
    const ImVec2 max(min.x + margin_x * 2.0f + width, ImGui::GetItemRectMax().y + margin_y);
    splitter.SetCurrentChannel(list, 0);
    list->AddRectFilled(min, max, fill.u32(), kInnerRound);
    splitter.Merge(list);
    ImGui::SetCursorScreenPos(min);
    ImGui::Dummy(max - min);
}

void image_loading_row() {
    inner_frame(kLoadingRowFill, kLoadingMarginX, kLoadingMarginY, loading_row_width() - kLoadingMarginX * 2.0f,
                [] { image_loading_spinner(); });
}

bool file_open_row(const std::string& label_text, std::string_view id) {
    ImGui::BeginGroup();
    label(font_at_size(kFileLabelSize), kText, label_text);
    const bool clicked = small_button(kOpenLabel, id, kOpenButtonText);
    ImGui::EndGroup();
    return clicked;
}

float file_row_inner_width(const std::string& label_text) {
    return text_extent(font_at_size(kFileIconSize), kFileIcon).x + kFileIconGap +
           std::max(text_extent(font_at_size(kFileLabelSize), label_text).x,
                    button_width(font_of(TextStyle::Small), kOpenLabel));
}

bool file_attachment_row(const std::string& label_text, std::string_view id) {
    label(font_at_size(kFileIconSize), kText, kFileIcon);
    ImGui::SameLine(0.0f, kFileIconGap);
    return file_open_row(label_text, id);
}

bool file_row_frame_body(bool own, const std::string& label_text, std::string_view id) {
    bool clicked = false;
    inner_frame(own ? kOwnFileRowFill : kIncomingFileRowFill, kFileRowMarginX, kFileRowMarginY,
                file_row_inner_width(label_text), [&] { clicked = file_attachment_row(label_text, id); });
    return clicked;
}

void bubble_footer(const BubbleView& view, float right) {
    ImFont* small = font_of(TextStyle::Small);
    const float y = ImGui::GetCursorScreenPos().y;
    if (view.caption && !view.caption->text.empty()) {
        ImGui::SetCursorScreenPos(ImVec2(right - text_extent(small, view.caption->text).x, y));
        label(small, caption_color(view.caption->tone), view.caption->text);
        return;
    }
    float x = right;
    if (!view.mark.text.empty()) {
        x -= text_extent(small, view.mark.text).x;
        ImGui::SetCursorScreenPos(ImVec2(x, y));
        label(small, mark_color(view.mark.tone), view.mark.text);
        x -= ImGui::GetStyle().ItemSpacing.x;
        ImGui::SameLine();
    }
    ImGui::SetCursorScreenPos(ImVec2(x - text_extent(small, view.time).x, y));
    label(small, kMutedText, view.time);
}

float footer_width(const BubbleView& view) {
    ImFont* small = font_of(TextStyle::Small);
    if (view.caption && !view.caption->text.empty()) {
        return text_extent(small, view.caption->text).x;
    }
    float width = text_extent(small, view.time).x;
    if (!view.mark.text.empty()) {
        width += ImGui::GetStyle().ItemSpacing.x + text_extent(small, view.mark.text).x;
    }
    return width;
}

std::string link_label(const std::string& link) { return kLinkPrefix + link; }

// The content's width: the widest part, at most 460 points.
BubblePlan plan_bubble(const BubbleView& view, const std::vector<std::string>& links) {
    BubblePlan plan;
    ImFont* small = font_of(TextStyle::Small);
    float width = footer_width(view);
    const auto widen = [&](float w) { width = std::max(width, w); };
    if (view.sync) {
        widen(text_extent(small, kSyncNote).x);
    }
    if (!std::holds_alternative<NoImage>(view.image)) {
        plan.image = image_part(view.image);
    }
    if (plan.image) {
        plan.kind = BodyKind::Image;
        widen(plan.image->size.x);
        if (view.attachment_label) {
            widen(text_extent(small, *view.attachment_label, kBubbleMaxWidth).x);
        }
    } else if (view.loading) {
        plan.kind = BodyKind::Loading;
        widen(loading_row_width());
    } else if (view.attachment_label) {
        // Also an image the loader refused (too large, undecodable): it can still be opened.
        plan.kind = BodyKind::File;
        widen(file_row_inner_width(*view.attachment_label) + kFileRowMarginX * 2.0f);
    } else {
        widen(text_extent(font_at_size(kBodySize), view.body_text, kBubbleMaxWidth).x);
    }
    for (std::size_t i = 0; i < links.size() && i < kShownLinks; ++i) {
        widen(text_extent(small, link_label(links[i]), kBubbleMaxWidth).x);
    }
    if (view.show_ciphertext) {
        widen(text_extent(small, kCipherHeading).x);
        widen(text_extent(small, view.tifinagh, kBubbleMaxWidth).x);
    }
    widen(button_width(small, view.show_ciphertext ? kHideCipher : kShowCipher));
    plan.column_width = std::ceil(std::min(width, kBubbleMaxWidth));
    return plan;
}

BubbleClicks message_bubble_body(const BubbleView& view, const BubblePlan& plan,
                                 const std::vector<std::string>& links, const UrlOpener& open_url) {
    BubbleClicks clicks;
    ImFont* small = font_of(TextStyle::Small);
    const float left = ImGui::GetCursorScreenPos().x;
    const float right = left + plan.column_width;
    if (view.sync) {
        label(small, kMutedText, kSyncNote);
    }
    switch (plan.kind) {
        case BodyKind::Image: {
            const ImVec2 pos = ImGui::GetCursorScreenPos();
            ImGui::Dummy(plan.image->size);
            ImGui::GetWindowDrawList()->AddImageRounded(plan.image->texture, pos, pos + plan.image->size,
                                                        ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, kInnerRound);
            if (view.attachment_label) {
                wrapped_label(small, kMutedText, *view.attachment_label, right);
            }
            vertical_space(kAfterAttachment);
            break;
        }
        case BodyKind::Loading:
            image_loading_row();
            vertical_space(kAfterAttachment);
            break;
        case BodyKind::File:
            clicks.open = file_row_frame_body(view.own, *view.attachment_label, "open");
            vertical_space(kAfterAttachment);
            break;
        case BodyKind::Text:
            wrapped_label(font_at_size(kBodySize), kText, view.body_text, right);
            break;
    }
    for (std::size_t i = 0; i < links.size() && i < kShownLinks; ++i) {
        ImGui::PushID(static_cast<int>(i));
        if (hyperlink(link_label(links[i]), "link", right) && open_url) {
            open_url(links[i]);
        }
        ImGui::PopID();
    }
    bubble_footer(view, right);
    ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
    if (view.show_ciphertext) {
        ImGui::Dummy(ImVec2(0.0f, kCipherSeparatorSpacing * 0.5f));
        const float y = ImGui::GetCursorScreenPos().y;
        ImGui::GetWindowDrawList()->AddLine(ImVec2(left, y), ImVec2(right, y),
                                            ImGui::GetColorU32(ImGuiCol_Separator));
        ImGui::Dummy(ImVec2(0.0f, kCipherSeparatorSpacing * 0.5f));
        label(small, kMutedText, kCipherHeading);
        wrapped_label(small, kText, view.tifinagh, right);
    }
    clicks.toggle = small_button(view.show_ciphertext ? kHideCipher : kShowCipher, "cipher", kText);
    if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("%s", kToggleHint);
    }
    return clicks;
}

BubbleClicks message_bubble_column(const BubbleView& view, const BubblePlan& plan,
                                   const std::vector<std::string>& links, const UrlOpener& open_url) {
    ImGui::BeginGroup();
    const BubbleClicks clicks = message_bubble_body(view, plan, links, open_url);
    ImGui::EndGroup();
    return clicks;
}

BubbleClicks message_bubble_frame(const BubbleView& view, const BubblePlan& plan,
                                  const std::vector<std::string>& links, const UrlOpener& open_url,
                                  ImVec2 origin) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImDrawListSplitter splitter;
    splitter.Split(list, 2);
    splitter.SetCurrentChannel(list, 1);
    ImGui::SetCursorScreenPos(ImVec2(origin.x + kBubbleMarginLeft, origin.y + kBubbleMarginTop));
    const BubbleClicks clicks = message_bubble_column(view, plan, links, open_url);
    const ImVec2 max(origin.x + kBubbleMarginLeft + plan.column_width + kBubbleMarginRight,
                     ImGui::GetItemRectMax().y + kBubbleMarginBottom);
    splitter.SetCurrentChannel(list, 0);
    const Corners corners = view.own ? Corners{kBubbleRound, kBubbleSharpRound, kBubbleRound, kBubbleRound}
                                     : Corners{kBubbleSharpRound, kBubbleRound, kBubbleRound, kBubbleRound};
    drop_shadow(list, origin, max, corners);
    fill_rounded(list, origin, max, corners, (view.own ? kOwnBubbleFill : kIncomingBubbleFill).u32());
    splitter.Merge(list);
    ImGui::SetCursorScreenPos(origin);
    ImGui::Dummy(max - origin);
    return clicks;
}

}  // namespace

// ---- the bubble -----------------------------------------------------------------------------

BubbleClicks message_bubble(const BubbleView& view, const std::vector<std::string>& links,
                            const UrlOpener& open_url) {
    const BubblePlan plan = plan_bubble(view, links);
    const float row_width = ImGui::GetContentRegionAvail().x;
    const ImVec2 row = ImGui::GetCursorScreenPos();
    const float bubble_width = plan.column_width + kBubbleMarginLeft + kBubbleMarginRight;
    // Own bubbles stand at the right edge, incoming ones at the left.
    const float x = view.own ? row.x + std::max(0.0f, row_width - bubble_width) : row.x;
    const BubbleClicks clicks = message_bubble_frame(view, plan, links, open_url, ImVec2(x, row.y));
    ImGui::SetCursorScreenPos(ImVec2(row.x, ImGui::GetCursorScreenPos().y));
    vertical_space(kRowGap);
    return clicks;
}

// ---- the notice -----------------------------------------------------------------------------

void e2e_notice_text() { label(font_of(TextStyle::Small), kText, kNoticeText); }

void e2e_notice_frame() {
    vertical_space(kNoticeTopSpace);
    const float inner = text_extent(font_of(TextStyle::Small), kNoticeText).x;
    const float outer = inner + kNoticeMargin * 2.0f;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(at.x + std::max(0.0f, (ImGui::GetContentRegionAvail().x - outer) * 0.5f), at.y));
    inner_frame(kNoticeFill, kNoticeMargin, kNoticeMargin, inner, [] { e2e_notice_text(); });
}

// ---- the list -------------------------------------------------------------------------------

MessageListCache::MessageListCache() : open_url([](std::string_view url) { (void)nimbra::open_url(url); }) {}

namespace {

float guessed_height(const MessageRows& rows) {
    return rows.measured_count == 0 ? kGuessedRowHeight
                                    : static_cast<float>(rows.measured_sum / static_cast<double>(rows.measured_count));
}

// Brings the rows to the list's length and width. A shorter list is a replaced one: start over.
void sync_rows(MessageRows& rows, std::size_t count, float width) {
    if (count < rows.heights.size()) {
        MessageRows fresh;
        fresh.stick_to_bottom = rows.stick_to_bottom;
        fresh.window_id = rows.window_id;
        rows = std::move(fresh);
    }
    if (width != rows.width) {
        rows.width = width;
        std::fill(rows.measured.begin(), rows.measured.end(), false);
        rows.measured_sum = 0.0;
        rows.measured_count = 0;
    }
    const float guess = guessed_height(rows);
    if (count > rows.heights.size()) {
        rows.tops_valid = std::min(rows.tops_valid, rows.heights.size());
        rows.heights.resize(count, guess);
        rows.measured.resize(count, false);
    }
    rows.tops.resize(count + 1);
    for (std::size_t i = rows.tops_valid; i < count; ++i) {
        rows.tops[i + 1] = rows.tops[i] + rows.heights[i];
    }
    rows.tops_valid = count;
}

void record_height(MessageRows& rows, std::size_t i, float height) {
    if (rows.measured[i]) {
        rows.measured_sum -= rows.heights[i];
    } else {
        rows.measured[i] = true;
        ++rows.measured_count;
    }
    rows.measured_sum += height;
    if (rows.heights[i] != height) {
        rows.heights[i] = height;
        rows.tops_valid = std::min(rows.tops_valid, i);
    }
}

// The open requests and toggles of a frame, carried out after the last row.
struct RowActions {
    std::vector<std::size_t> toggled;
    std::vector<nlohmann::json> opened;
};

void run_actions(MessengerApp& app, const std::string& name, RowActions& actions) {
    if (auto it = app.chats.find(name); it != app.chats.end()) {
        for (const std::size_t i : actions.toggled) {
            if (i < it->second.size()) {
                it->second[i].show_ciphertext = !it->second[i].show_ciphertext;
            }
        }
    }
    for (auto& attachment : actions.opened) {
        send_command(app.ensure_client(), cmd::OpenAttachment{std::move(attachment)});
        app.status_text = kOpeningStatus;
    }
}

}  // namespace

void message_row(MessengerApp& app, const std::string& name, MessageListCache& cache) {
    cache.drawn_first = 0;
    cache.drawn_count = 0;
    const auto chat = app.chats.find(name);
    if (chat == app.chats.end()) {
        e2e_notice_frame();
        return;
    }
    const std::vector<ChatMessage>& messages = chat->second;
    MessageRows& rows = cache.rows(name);
    sync_rows(rows, messages.size(), ImGui::GetContentRegionAvail().x);
    if (messages.empty()) {
        return;
    }

    // The first row that reaches below the top edge, found in the running sum of heights.
    const float origin = ImGui::GetCursorPosY();  // local y of row 0's top
    const float view_top = ImGui::GetScrollY();
    const float view_bottom = view_top + ImGui::GetWindowHeight();
    const auto after = std::upper_bound(rows.tops.begin() + 1, rows.tops.end(), view_top - origin);
    std::size_t i = std::min(static_cast<std::size_t>(after - (rows.tops.begin() + 1)), messages.size() - 1);
    cache.drawn_first = i;

    RowActions actions;
    ImGui::SetCursorPosY(origin + rows.tops[i]);
    for (; i < messages.size(); ++i) {
        const float top = ImGui::GetCursorPosY();
        if (top > view_bottom) {
            break;
        }
        const ChatMessage& message = messages[i];
        const BubbleView view = bubble_view(message, app.images);
        const std::vector<std::string> links = collect_links(view.body_text);
        ImGui::PushID(static_cast<int>(i));
        const BubbleClicks clicks = message_bubble(view, links, cache.open_url);
        ImGui::PopID();
        if (clicks.toggle) {
            actions.toggled.push_back(i);
        }
        if (clicks.open && message.attachment) {
            actions.opened.push_back(*message.attachment);
        }
        const float height = ImGui::GetCursorPosY() - top;
        // A new height of the row cut by the top edge would shift every row below it; the
        // scroll position follows next frame so the rows in view stay where they are.
        if (i == cache.drawn_first && origin + rows.tops[i] < view_top) {
            rows.scroll_correction += height - rows.heights[i];
        }
        record_height(rows, i, height);
        ++cache.drawn_count;
    }
    run_actions(app, name, actions);
}

// ---- the scroll area ------------------------------------------------------------------------

void message_list_scroll(MessengerApp& app, const std::string& name, MessageListCache& cache) {
    ImGui::PushID(name.c_str());
    MessageRows& rows = cache.rows(name);
    const auto chat = app.chats.find(name);
    if (chat != app.chats.end()) {
        sync_rows(rows, chat->second.size(), rows.width);
        // The whole height is known from the cache, so ImGui's scroll limit is right in this
        // very frame, also for a message appended since the last one.
        ImGui::SetNextWindowContentSize(ImVec2(0.0f, rows.tops.back()));
        const ImGuiWindow* window = rows.window_id != 0 ? ImGui::FindWindowByID(rows.window_id) : nullptr;
        const bool user_scrolls = window != nullptr && window->ScrollTarget.y < FLT_MAX;
        if (!user_scrolls) {
            if (rows.stick_to_bottom) {
                ImGui::SetNextWindowScroll(ImVec2(-1.0f, rows.tops.back()));
            } else if (window != nullptr && rows.scroll_correction != 0.0f) {
                ImGui::SetNextWindowScroll(ImVec2(-1.0f, std::max(0.0f, window->Scroll.y + rows.scroll_correction)));
            }
        }
        rows.scroll_correction = 0.0f;
    }
    ImGui::BeginChild("##messages", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_None);
    rows.window_id = ImGui::GetCurrentWindow()->ID;
    message_row(app, name, cache);
    // A window that was not shown in the last frame has no inner size to judge from yet.
    if (!ImGui::GetCurrentWindow()->Appearing) {
        rows.stick_to_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
    }
    ImGui::EndChild();
    ImGui::PopID();
}

namespace {

// The context's own cache: made on first use and held by a shutdown hook of the context, which
// frees it when the context is destroyed; the hook list is where it is found again.
void free_cache(ImGuiContext* context, ImGuiContextHook* hook) {
    (void)context;
    delete static_cast<MessageListCache*>(hook->UserData);
    hook->UserData = nullptr;
}

MessageListCache& context_cache() {
    ImGuiContext& g = *GImGui;
    for (const ImGuiContextHook& hook : g.Hooks) {
        if (hook.Type == ImGuiContextHookType_Shutdown && hook.Callback == free_cache && hook.UserData != nullptr) {
            return *static_cast<MessageListCache*>(hook.UserData);
        }
    }
    auto* cache = new MessageListCache();
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Callback = free_cache;
    hook.UserData = cache;
    ImGui::AddContextHook(&g, &hook);
    return *cache;
}

}  // namespace

void message_list_scroll(MessengerApp& app, const std::string& name) {
    message_list_scroll(app, name, context_cache());
}

}  // namespace nimbra::ui
