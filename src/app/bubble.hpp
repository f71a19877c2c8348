// What one message bubble shows, derived from a ChatMessage every frame and never stored: the
// image rule, the attachment label with its size text, the footer's caption or delivery mark,
// the Tifinagh text of the encrypted block, and the web links found in the body text.
// No drawing here: src/ui/message_list.cpp draws these values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/chat_message.hpp"
#include "app/messenger_app.hpp"

namespace nimbra {

// ---- image rule ---------------------------------------------------------------------------

struct NoImage {
    friend bool operator==(const NoImage&, const NoImage&) = default;
};
// "file://" + the local path exactly as stored; the window's image loader reads the file.
struct FileImage {
    std::string uri;
    friend bool operator==(const FileImage&, const FileImage&) = default;
};
// "bytes://nimbra/" + the blob id, with the fetched bytes shared, not copied.
struct BytesImage {
    std::string uri;
    ImageBytes bytes;
    friend bool operator==(const BytesImage&, const BytesImage&) = default;
};
using BubbleImage = std::variant<NoImage, FileImage, BytesImage>;

inline constexpr std::string_view kFileUriPrefix = "file://";
inline constexpr std::string_view kBytesUriPrefix = "bytes://nimbra/";

// Who wrote the attachment JSON. Only the user's own sent-file record may name a local path:
// a received file message is the sender's text, and following its "path" would make the window
// read whatever local file the sender chose.
enum class AttachmentOrigin : std::uint8_t { Own, Received };

struct BubbleImageState {
    BubbleImage image;
    bool loading = false;  // an image attachment whose bytes have not arrived (yet)
    friend bool operator==(const BubbleImageState&, const BubbleImageState&) = default;
};

// The "mime" string of an attachment object, or none.
[[nodiscard]] std::optional<std::string_view> attachment_mime(const nlohmann::json& attachment);

// True when the MIME text is at least 6 bytes and starts with "image/" (lower case only).
[[nodiscard]] bool is_image_mime(std::string_view mime);

// The image of a bubble with this attachment (none: NoImage, not loading). For an own message a
// non-empty "path" naming an existing regular file gives a FileImage; otherwise a "blob_id"
// string found in `images` gives a BytesImage; otherwise the bubble shows the loading row.
[[nodiscard]] BubbleImageState bubble_image(const std::optional<nlohmann::json>& attachment, AttachmentOrigin origin,
                                            const std::unordered_map<std::string, ImageBytes>& images);

// ---- attachment label ---------------------------------------------------------------------

// "1023 B", "1 KB", "1024 KB", "1.0 MB": bytes below 1024, else KiB with no decimals below
// 1 MiB, else MiB with one decimal; decimals rounded correctly, exact halves to even.
[[nodiscard]] std::string size_text(std::uint64_t size);

// The "size" of an attachment when it is a JSON integer >= 0, else 0 (also for fractions,
// exponents, negatives and non-numbers).
[[nodiscard]] std::uint64_t attachment_size(const nlohmann::json& attachment);

// name + " · " + size text, the name being the "name" string or "plik"; none without attachment.
[[nodiscard]] std::optional<std::string> attachment_label(const std::optional<nlohmann::json>& attachment);

// ---- links --------------------------------------------------------------------------------

// Iterates over the web links of a text: pieces between Unicode White_Space characters that
// start with "http://" or "https://", with trailing , . ) ; > ] removed, longer than 10 bytes.
// The views point into the text, which must outlive the finder.
class LinkFinder {
public:
    explicit LinkFinder(std::string_view text) : rest_(text) {}
    // The next link, or none at the end.
    [[nodiscard]] std::optional<std::string_view> next();

private:
    std::string_view rest_;
};

[[nodiscard]] inline LinkFinder link_finder(std::string_view text) { return LinkFinder(text); }

// Every link of the text in text order.
[[nodiscard]] std::vector<std::string> collect_links(std::string_view text);

inline constexpr std::size_t kShownLinks = 3;  // a bubble shows at most this many links

// ---- caption and mark ---------------------------------------------------------------------

struct BubbleCaption {
    std::string text;
    StageTone tone = StageTone::Brand;
    friend bool operator==(const BubbleCaption&, const BubbleCaption&) = default;
};

// Colour class of the delivery mark: muted for "✓" and the empty mark, blue for "✓✓".
enum class MarkTone : std::uint8_t { Muted, Delivered };

struct BubbleMark {
    std::string text;
    MarkTone tone = MarkTone::Muted;
    friend bool operator==(const BubbleMark&, const BubbleMark&) = default;
};

// The footer caption: own stages 0 to 4 and incoming stages other than 6; none otherwise.
[[nodiscard]] std::optional<BubbleCaption> bubble_caption(const ChatMessageBody& body);
// "✓" for own stage 5, "✓✓" for own stage 6, else the empty mark.
[[nodiscard]] BubbleMark bubble_mark(const ChatMessageBody& body);

// ---- all values of one bubble -------------------------------------------------------------

struct BubbleView {
    bool own = false;
    bool sync = false;
    std::string body_text;
    std::string time;
    std::optional<BubbleCaption> caption;
    BubbleMark mark;
    bool show_ciphertext = false;
    // The message's own text, not a copy: a received one can be as long as its sender liked, and
    // a view is made for every bubble drawn in every frame. Valid while the message is.
    std::string_view tifinagh;
    std::optional<std::string> attachment_label;
    BubbleImage image;
    bool loading = false;
};

// Derives every value a bubble draws from one message and the fetched images.
[[nodiscard]] BubbleView bubble_view(const ChatMessage& message,
                                     const std::unordered_map<std::string, ImageBytes>& images);
// The view reads its Tifinagh text from the message, so a message that ends with the call has none.
BubbleView bubble_view(ChatMessage&& message, const std::unordered_map<std::string, ImageBytes>& images) = delete;

}  // namespace nimbra
