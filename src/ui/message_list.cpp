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
#include "ui/context_object.hpp"
#include "ui/images.hpp"
#include "ui/theme.hpp"
#include "ui/view_layout.hpp"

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

// This caps the content column, not the whole bubble. The left and right margins add 20 points, so
// a bubble is at most 480 wide.
constexpr float kBubbleMaxWidth = 460.0f;
constexpr float kBubbleMarginLeft = 10.0f, kBubbleMarginRight = 10.0f;
constexpr float kBubbleMarginTop = 6.0f, kBubbleMarginBottom = 5.0f;
constexpr float kBubbleRound = 10.0f, kBubbleSharpRound = 2.0f;
constexpr float kShadowOffsetX = 0.0f, kShadowOffsetY = 1.0f;
constexpr float kShadowBlur = 2.0f;
constexpr float kRowGap = 3.0f;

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
    // Reached only by a value outside the three enumerators; it falls back to the brand colour.
    return kBrandGreen;
}

// Delivered marks get their own colour; any other tone is drawn muted.
Color mark_color(MarkTone tone) { return tone == MarkTone::Delivered ? kDeliveredMark : kMutedText; }

// The frames of the bubble and its inner rows.
const Shadow kBubbleShadowStyle{ImVec2(kShadowOffsetX, kShadowOffsetY), kShadowBlur, kBubbleShadow};
constexpr Margins kBubbleMargins{kBubbleMarginLeft, kBubbleMarginRight, kBubbleMarginTop, kBubbleMarginBottom};
// kBubbleSharpRound makes one near-square corner, which own and incoming bubbles put in different
// places.
constexpr Corners kOwnCorners{kBubbleRound, kBubbleSharpRound, kBubbleRound, kBubbleRound};
constexpr Corners kIncomingCorners{kBubbleSharpRound, kBubbleRound, kBubbleRound, kBubbleRound};

// A rounded, filled frame `width` wide inside, with the same margin left and right.
FrameStyle inner_frame(Color fill, float margin_x, float margin_y) {
    // The inner rows get no shadow (std::nullopt); only the bubble itself casts one.
    return FrameStyle{Margins{margin_x, margin_x, margin_y, margin_y}, fill, Corners::all(kInnerRound), std::nullopt};
}

// Dummy reserves the height as an item, so it also grows the window's content size, unlike a bare
// cursor move.
void vertical_space(float height) { ImGui::Dummy(ImVec2(0.0f, height)); }

// ---- the bubble's parts ---------------------------------------------------------------------

// What the image part of a bubble shows this frame.
struct ImagePart {
    ImTextureID texture = nullptr;
    ImVec2 size;  // in points, fitted into 260 x 320
};

// The image from the window's image loaders, which decode each URI once on their own thread and
// refuse images that would cost too much: Loading while it decodes, Failed without loaders or
// when it cannot be decoded (the bubble then shows the file row, which can still open it).
struct ImageResult {
    ImageStatus status = ImageStatus::Failed;
    ImagePart part;
};

// Returns the default result (Failed, empty part) when there are no loaders or the texture has a
// non-positive side. A NoImage variant matches neither branch and leaves `found` default;
// plan_bubble skips NoImage before calling.
ImageResult image_part(const BubbleImage& image) {
    ImageLoaders* loaders = image_loaders();
    if (loaders == nullptr) return {};
    ImageLookup found;
    if (const auto* file = std::get_if<FileImage>(&image)) {
        // A file image passes no bytes; a bytes image passes the bytes it holds.
        found = loaders->image(file->uri, nullptr, ImGui::GetTime());
    } else if (const auto* bytes = std::get_if<BytesImage>(&image)) {
        found = loaders->image(bytes->uri, bytes->bytes, ImGui::GetTime());
    }
    // Any status other than Ready comes back with an empty part.
    if (found.status != ImageStatus::Ready) return ImageResult{found.status, {}};
    const Texture* texture = found.texture;
    // A zero-sized texture counts as Failed, so the bubble falls back to its file row.
    if (texture->size.x <= 0.0f || texture->size.y <= 0.0f) return {};
    const ImVec2 size = fit_image(texture->size, kImageBox);
    // Floored so the image covers whole points. For example, a fit of 259.6 x 320 becomes 259 x
    // 320.
    return ImageResult{ImageStatus::Ready, ImagePart{texture->id, ImVec2(std::floor(size.x), std::floor(size.y))}};
}

// Which one of the four bodies a bubble shows.
enum class BodyKind : std::uint8_t { Image, Loading, File, Text };

// Built once per bubble per frame by plan_bubble before anything is drawn. The body, links, footer
// and cipher text all wrap or align to column_width.
struct BubblePlan {
    BodyKind kind = BodyKind::Text;
    std::optional<ImagePart> image;
    float column_width = 0.0f;
};

void image_loading_spinner() {
    spinner(kSpinnerSize, kMutedText);
    ImGui::SameLine();
    colored_text(font_of(TextStyle::Small), kMutedText, kLoadingText);
}

// Must match what image_loading_row draws: both margins, the spinner, the spacing SameLine
// inserts, then the text. With spacing 8 and text 120: 20 + 16 + 8 + 120 = 164.
float loading_row_width() {
    return kLoadingMarginX * 2.0f + kSpinnerSize + ImGui::GetStyle().ItemSpacing.x +
           text_size(font_of(TextStyle::Small), kLoadingText).x;
}

void image_loading_row() {
    // The inner width is the row width less both margins, which leaves exactly the spinner, gap
    // and text.
    FrameBox frame(inner_frame(kLoadingRowFill, kLoadingMarginX, kLoadingMarginY),
                   loading_row_width() - kLoadingMarginX * 2.0f);
    image_loading_spinner();
}

bool file_open_row(const std::string& label_text, std::string_view id) {
    // The group stacks the label above the button and makes them one item, which then sits beside
    // the icon.
    ImGui::BeginGroup();
    colored_text(font_at_size(kFileLabelSize), kText, label_text);
    const bool clicked = small_button(kOpenLabel, id, kOpenButtonText);
    ImGui::EndGroup();
    return clicked;
}

float file_row_inner_width(const std::string& label_text) {
    // Mirrors file_attachment_row's layout: icon, gap, then whichever is wider of the label and
    // the open button.
    return text_size(font_at_size(kFileIconSize), kFileIcon).x + kFileIconGap +
           std::max(text_size(font_at_size(kFileLabelSize), label_text).x,
                    small_button_width(font_of(TextStyle::Small), kOpenLabel));
}

bool file_attachment_row(const std::string& label_text, std::string_view id) {
    colored_text(font_at_size(kFileIconSize), kText, kFileIcon);
    ImGui::SameLine(0.0f, kFileIconGap);
    return file_open_row(label_text, id);
}

bool file_row_frame_body(bool own, const std::string& label_text, std::string_view id) {
    // Own messages get the greener row fill to match their bubble.
    FrameBox frame(inner_frame(own ? kOwnFileRowFill : kIncomingFileRowFill, kFileRowMarginX, kFileRowMarginY),
                   file_row_inner_width(label_text));
    return file_attachment_row(label_text, id);
}

// Right to left at the column's right edge: the caption, or the mark and then the time.
void bubble_footer(const BubbleView& view, float right) {
    ImFont* small = font_of(TextStyle::Small);
    const float y = ImGui::GetCursorScreenPos().y;
    RightToLeft row(right, y, small->FontSize);
    const auto place = [&](Color color, const std::string& text) {
        ImGui::SetCursorScreenPos(row.next(text_size(small, text)));
        colored_text(small, color, text);
    };
    // A non-empty caption replaces both the mark and the time.
    if (view.caption && !view.caption->text.empty()) return place(caption_color(view.caption->tone), view.caption->text);
    if (!view.mark.text.empty()) {
        place(mark_color(view.mark.tone), view.mark.text);
        ImGui::SameLine();
    }
    place(kMutedText, view.time);
}

float footer_width(const BubbleView& view) {
    // Must measure what bubble_footer draws. Either the caption alone, or the time plus item
    // spacing plus the mark: time 40, spacing 8 and mark 14 give 62.
    ImFont* small = font_of(TextStyle::Small);
    if (view.caption && !view.caption->text.empty()) {
        return text_size(small, view.caption->text).x;
    }
    float width = text_size(small, view.time).x;
    if (!view.mark.text.empty()) {
        width += ImGui::GetStyle().ItemSpacing.x + text_size(small, view.mark.text).x;
    }
    return width;
}

std::string link_label(const std::string& link) { return kLinkPrefix + link; }

// The content's width: the widest part, at most 460 points.
BubblePlan plan_bubble(const BubbleView& view, const std::vector<std::string>& links) {
    BubblePlan plan;
    ImFont* small = font_of(TextStyle::Small);
    // Starting from the footer's width keeps the footer inside the column.
    float width = footer_width(view);
    const auto widen = [&](float w) { width = std::max(width, w); };
    if (view.sync) {
        widen(text_size(small, kSyncNote).x);
    }
    // Stays Failed for NoImage, so such a bubble can only be Loading, File or Text.
    ImageStatus image = ImageStatus::Failed;
    if (!std::holds_alternative<NoImage>(view.image)) {
        const ImageResult result = image_part(view.image);
        image = result.status;
        if (image == ImageStatus::Ready) plan.image = result.part;
    }
    // The body is chosen in priority order. A ready image comes first. Next is Loading, when the
    // message is still loading or the decoder is busy. An attachment label gives the file row, and
    // anything else is plain text.
    if (plan.image) {
        plan.kind = BodyKind::Image;
        widen(plan.image->size.x);
        if (view.attachment_label) {
            // The caption under the image is measured as wrapped at the cap, the same way it is
            // drawn.
            widen(text_size(small, *view.attachment_label, kBubbleMaxWidth).x);
        }
    } else if (view.loading || image == ImageStatus::Loading) {
        plan.kind = BodyKind::Loading;
        widen(loading_row_width());
    } else if (view.attachment_label) {
        // Also an image that could not be fetched or that the loaders refused (too large, not
        // decodable): it can still be opened.
        plan.kind = BodyKind::File;
        widen(file_row_inner_width(*view.attachment_label) + kFileRowMarginX * 2.0f);
    } else {
        widen(text_size(font_at_size(kBodySize), view.body_text, kBubbleMaxWidth).x);
    }
    // Only the first kShownLinks links are measured, the same ones message_bubble_body draws.
    for (std::size_t i = 0; i < links.size() && i < kShownLinks; ++i) {
        widen(text_size(small, link_label(links[i]), kBubbleMaxWidth).x);
    }
    if (view.show_ciphertext) {
        widen(text_size(small, kCipherHeading).x);
        widen(text_size(small, view.tifinagh, kBubbleMaxWidth).x);
    }
    // The cipher toggle is always drawn, so its button width always counts.
    widen(small_button_width(small, view.show_ciphertext ? kHideCipher : kShowCipher));
    // Capped, then rounded up to whole points. Parts totalling 301.2 give 302; text 600 wide gives
    // 460 and wraps.
    plan.column_width = std::ceil(std::min(width, kBubbleMaxWidth));
    return plan;
}

BubbleClicks message_bubble_body(const BubbleView& view, const BubblePlan& plan,
                                 const std::vector<std::string>& links, const UrlOpener& open_url) {
    BubbleClicks clicks;
    ImFont* small = font_of(TextStyle::Small);
    // `right` is the column's right edge; wrapped text, links and the footer all align to it.
    const float left = ImGui::GetCursorScreenPos().x;
    const float right = left + plan.column_width;
    if (view.sync) {
        colored_text(small, kMutedText, kSyncNote);
    }
    switch (plan.kind) {
        case BodyKind::Image: {
            // Dummy reserves the image's space in the layout. The rounded image is then drawn
            // directly onto the window draw list over that rectangle.
            const ImVec2 pos = ImGui::GetCursorScreenPos();
            ImGui::Dummy(plan.image->size);
            ImGui::GetWindowDrawList()->AddImageRounded(plan.image->texture, pos, pos + plan.image->size,
                                                        ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, kInnerRound);
            if (view.attachment_label) {
                wrapped_text(small, kMutedText, *view.attachment_label, right);
            }
            vertical_space(kAfterAttachment);
            break;
        }
        case BodyKind::Loading:
            image_loading_row();
            vertical_space(kAfterAttachment);
            break;
        case BodyKind::File:
            // BodyKind::File is chosen only when attachment_label is set, so the dereference is
            // covered. The click is reported, not acted on.
            clicks.open = file_row_frame_body(view.own, *view.attachment_label, "open");
            vertical_space(kAfterAttachment);
            break;
        case BodyKind::Text:
            wrapped_text(font_at_size(kBodySize), kText, view.body_text, right);
            break;
    }
    for (std::size_t i = 0; i < links.size() && i < kShownLinks; ++i) {
        // The row index as id keeps the repeated "link" id distinct for each link.
        ImGui::PushID(static_cast<int>(i));
        hyperlink(link_label(links[i]), "link", links[i], right, open_url);
        ImGui::PopID();
    }
    bubble_footer(view, right);
    // The footer places its text at explicit positions, so x is brought back to the column's left
    // edge for what follows.
    ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
    if (view.show_ciphertext) {
        ImGui::Dummy(ImVec2(0.0f, kCipherSeparatorSpacing * 0.5f));
        const float y = ImGui::GetCursorScreenPos().y;
        hairline(ImGui::GetWindowDrawList(), ImVec2(left, y), ImVec2(right, y), ImGui::GetColorU32(ImGuiCol_Separator));
        ImGui::Dummy(ImVec2(0.0f, kCipherSeparatorSpacing * 0.5f));
        colored_text(small, kMutedText, kCipherHeading);
        wrapped_text(small, kText, view.tifinagh, right);
    }
    // The click is only reported; run_actions flips show_ciphertext after every row has been
    // drawn.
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
    ImGui::SetCursorScreenPos(origin);
    const FrameStyle style{kBubbleMargins, view.own ? kOwnBubbleFill : kIncomingBubbleFill,
                           view.own ? kOwnCorners : kIncomingCorners, kBubbleShadowStyle};
    FrameBox frame(style, plan.column_width);
    return message_bubble_column(view, plan, links, open_url);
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
    // Back to the row's left edge below the bubble; the gap then separates it from the next row.
    ImGui::SetCursorScreenPos(ImVec2(row.x, ImGui::GetCursorScreenPos().y));
    vertical_space(kRowGap);
    return clicks;
}

// ---- the notice -----------------------------------------------------------------------------

void e2e_notice_text() { colored_text(font_of(TextStyle::Small), kText, kNoticeText); }

void e2e_notice_frame() {
    vertical_space(kNoticeTopSpace);
    const float inner = text_size(font_of(TextStyle::Small), kNoticeText).x;
    const float outer = inner + kNoticeMargin * 2.0f;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Centres the notice. With 600 available and text 380 wide, the outer width is 396 and the
    // offset is 102; the offset is never negative.
    ImGui::SetCursorScreenPos(ImVec2(at.x + std::max(0.0f, (ImGui::GetContentRegionAvail().x - outer) * 0.5f), at.y));
    FrameBox frame(inner_frame(kNoticeFill, kNoticeMargin, kNoticeMargin), inner);
    e2e_notice_text();
}

// ---- the list -------------------------------------------------------------------------------

MessageListCache::MessageListCache() : open_url(platform_url_opener()) {}

namespace {

// The running mean of measured heights, or 60 before any row was measured. Rows measured at 50, 70
// and 90 give a guess of 70.
float guessed_height(const MessageRows& rows) {
    return rows.measured_count == 0 ? kGuessedRowHeight
                                    : static_cast<float>(rows.measured_sum / static_cast<double>(rows.measured_count));
}

// Brings the rows to the list's length and width. A shorter list is a replaced one: start over.
void sync_rows(MessageRows& rows, std::size_t count, float width) {
    // The replacement keeps stick_to_bottom and window_id, so the scroll behaviour survives while
    // every height starts over.
    if (count < rows.heights.size()) {
        MessageRows fresh;
        fresh.stick_to_bottom = rows.stick_to_bottom;
        fresh.window_id = rows.window_id;
        rows = std::move(fresh);
    }
    // A new width makes every measurement stale. The old heights stay as estimates, but none
    // counts toward the mean any more.
    if (width != rows.width) {
        rows.width = width;
        std::fill(rows.measured.begin(), rows.measured.end(), false);
        rows.measured_sum = 0.0;
        rows.measured_count = 0;
    }
    // Taken after the width reset, so rows added in the same call as a width change get 60.
    const float guess = guessed_height(rows);
    if (count > rows.heights.size()) {
        // Prefix sums are redone from the old end at the latest, since the rows added there have
        // no tops yet.
        rows.tops_valid = std::min(rows.tops_valid, rows.heights.size());
        rows.heights.resize(count, guess);
        rows.measured.resize(count, false);
    }
    // tops has one entry more than the rows: tops[i] is row i's top and tops[count] is the total
    // height.
    rows.tops.resize(count + 1);
    // Rebuilds the prefix sums from the first stale entry. Heights 40, 60, 50 with tops_valid 1
    // give tops[2] = tops[1] + 60 and tops[3] = tops[2] + 50.
    for (std::size_t i = rows.tops_valid; i < count; ++i) {
        rows.tops[i + 1] = rows.tops[i] + rows.heights[i];
    }
    rows.tops_valid = count;
}

void record_height(MessageRows& rows, std::size_t i, float height) {
    // Keeps measured_sum equal to the sum of the latest heights of measured rows. A remeasured row
    // swaps its old height out and is not counted twice.
    if (rows.measured[i]) {
        rows.measured_sum -= rows.heights[i];
    } else {
        rows.measured[i] = true;
        ++rows.measured_count;
    }
    rows.measured_sum += height;
    if (rows.heights[i] != height) {
        rows.heights[i] = height;
        // The tops from row i on become stale; the next sync_rows recomputes them, not this frame.
        rows.tops_valid = std::min(rows.tops_valid, i);
    }
}

// The open requests and toggles of a frame, carried out after the last row.
struct RowActions {
    std::vector<std::size_t> toggled;
    std::vector<nlohmann::json> opened;
};

// Toggles go by index, each checked against the chat's current length. Each open request is moved
// into its own OpenAttachment command, and each sets the status line.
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

// The bytes of an image drawn now are the last the image store lets go, and those of an image
// that cannot be decoded are not kept at all (the bubble shows the file row for good); bytes it
// let go, or that a restored history never fetched, are asked for again.
void keep_image_at_hand(MessengerApp& app, const ChatMessage& message, const BubbleView& view) {
    if (const auto* bytes = std::get_if<BytesImage>(&view.image)) {
        // The blob id is the URI with the bytes prefix removed.
        const std::string blob_id = bytes->uri.substr(nimbra::kBytesUriPrefix.size());
        const ImageLoaders* loaders = image_loaders();
        // When the loaders have given up on bytes they were given, an empty entry goes in under
        // that id.
        if (loaders != nullptr && !bytes->bytes->empty() && loaders->status(bytes->uri) == ImageStatus::Failed) {
            (void)app.images.put(blob_id, {});
        } else {
            app.images.touch(blob_id);
        }
    } else if (view.loading) {
        if (auto attachment = image_attachment_of(message)) app.request_attachment_once(*attachment);
    }
}

}  // namespace

void message_row(MessengerApp& app, const std::string& name, MessageListCache& cache) {
    // Reset before the early returns, so a missing or empty chat reports nothing drawn.
    cache.drawn_first = 0;
    cache.drawn_count = 0;
    const auto chat = app.chats.find(name);
    if (chat == app.chats.end()) {
        // A chat not in the map shows the encryption notice; an existing but empty chat shows
        // nothing.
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
    // upper_bound over tops[1..] finds the first row whose bottom lies below the top edge. For
    // tops 0, 50, 120, 160 with the edge at 100, it searches 50, 120, 160 and stops at 120, giving
    // row 1 (50 to 120).
    const auto after = std::upper_bound(rows.tops.begin() + 1, rows.tops.end(), view_top - origin);
    // Clamped to the last row when the view lies below every row.
    std::size_t i = std::min(static_cast<std::size_t>(after - (rows.tops.begin() + 1)), messages.size() - 1);
    cache.drawn_first = i;

    RowActions actions;
    // Rows above the view are never drawn; the cursor jumps to the first drawn row's cached top.
    ImGui::SetCursorPosY(origin + rows.tops[i]);
    for (; i < messages.size(); ++i) {
        const float top = ImGui::GetCursorPosY();
        // Drawing stops at the first row that starts below the view; rows further down keep their
        // cached or guessed heights.
        if (top > view_bottom) {
            break;
        }
        const ChatMessage& message = messages[i];
        const BubbleView view = bubble_view(message, app.images.held());
        const std::vector<std::string> links = collect_links(view.body_text);
        // The row index as id separates the "open", "link" and "cipher" ids of different bubbles.
        ImGui::PushID(static_cast<int>(i));
        const BubbleClicks clicks = message_bubble(view, links, cache.open_url);
        ImGui::PopID();
        keep_image_at_hand(app, message, view);
        if (clicks.toggle) {
            actions.toggled.push_back(i);
        }
        if (clicks.open && message.attachment) {
            actions.opened.push_back(*message.attachment);
        }
        // The height covers the whole cursor advance, including kRowGap.
        const float height = ImGui::GetCursorPosY() - top;
        // A new height of the row cut by the top edge would shift every row below it; the
        // scroll position follows next frame so the rows in view stay where they are.
        if (i == cache.drawn_first && origin + rows.tops[i] < view_top) {
            // Example: a row cached at 60 that draws at 90 adds 30, and message_list_scroll moves
            // the scroll down 30 next frame.
            rows.scroll_correction += height - rows.heights[i];
        }
        record_height(rows, i, height);
        ++cache.drawn_count;
    }
    // Changes are applied after the loop, so every row of this frame is drawn from the state the
    // frame started with.
    run_actions(app, name, actions);
}

// ---- the scroll area ------------------------------------------------------------------------

void message_list_scroll(MessengerApp& app, const std::string& name, MessageListCache& cache) {
    // The chat name as id gives each chat its own child window and so its own scroll position.
    ImGui::PushID(name.c_str());
    MessageRows& rows = cache.rows(name);
    const auto chat = app.chats.find(name);
    if (chat != app.chats.end()) {
        // The child's width is not known before BeginChild, so the last width is reused here.
        sync_rows(rows, chat->second.size(), rows.width);
        // The whole height is known from the cache, so ImGui's scroll limit is right in this
        // very frame, also for a message appended since the last one.
        ImGui::SetNextWindowContentSize(ImVec2(0.0f, rows.tops.back()));
        // The child window from the last frame, found by the id stored after its BeginChild.
        const ImGuiWindow* window = rows.window_id != 0 ? ImGui::FindWindowByID(rows.window_id) : nullptr;
        // ImGui keeps ScrollTarget.y at FLT_MAX when no scroll is requested; any other value means
        // a scroll is already pending and is left untouched.
        const bool user_scrolls = window != nullptr && window->ScrollTarget.y < FLT_MAX;
        if (!user_scrolls) {
            if (rows.stick_to_bottom) {
                // Scrolling to the total height keeps the newest row in view; an x of -1 leaves
                // the horizontal scroll as it is.
                ImGui::SetNextWindowScroll(ImVec2(-1.0f, rows.tops.back()));
            } else if (window != nullptr && rows.scroll_correction != 0.0f) {
                // Applies the height change measured last frame to the row cut by the top edge,
                // never scrolling above 0.
                ImGui::SetNextWindowScroll(ImVec2(-1.0f, std::max(0.0f, window->Scroll.y + rows.scroll_correction)));
            }
        }
        // The correction is used up every frame, even when the user scrolls, so it never builds
        // up.
        rows.scroll_correction = 0.0f;
    }
    ImGui::BeginChild("##messages", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_None);
    // Stored for the next frame's FindWindowByID above.
    rows.window_id = ImGui::GetCurrentWindow()->ID;
    message_row(app, name, cache);
    // A window that was not shown in the last frame has no inner size to judge from yet.
    if (!ImGui::GetCurrentWindow()->Appearing) {
        // Within one point of the limit counts as the bottom. For example, a scroll of 999.4 with
        // a limit of 1000 still sticks.
        rows.stick_to_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
    }
    ImGui::EndChild();
    ImGui::PopID();
}

void message_list_scroll(MessengerApp& app, const std::string& name) {
    // Draws with the MessageListCache held by context_object, so row heights carry over between
    // frames.
    message_list_scroll(app, name, context_object<MessageListCache>());
}

}  // namespace nimbra::ui
