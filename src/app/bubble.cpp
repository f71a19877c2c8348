/*
 * Builds the display data for one chat bubble. bubble_view takes the outgoing or incoming body and
 * then fills in the caption, status mark, attachment label and image through the helpers below.
 * Attachment members ("mime", "path", "blob_id", "name", "size") are type-checked, so a malformed
 * attachment leads to defaults or no image instead of an exception. An own attachment's image
 * comes from its local file if that file exists; otherwise the image comes from the downloaded
 * bytes keyed by blob id, and when neither is present the bubble is marked as loading. LinkFinder
 * splits text on Unicode white space and yields http(s) pieces.
 */
#include "app/bubble.hpp"

#include <array>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/paths.hpp"

namespace nimbra {

namespace {

// Returns a pointer into the object, which stays valid only while the object is alive and
// unchanged. It returns nullptr for a non-object, a missing key or a non-string value.
const std::string* string_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return nullptr;
    }
    return it->get_ptr<const std::string*>();
}

// An existing regular file: the image loader must never be pointed at a device or a pipe, and
// a failed query counts as "not there".
bool is_existing_file(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path_from_utf8(path), error) && !error;
}

}  // namespace

std::optional<std::string_view> attachment_mime(const nlohmann::json& attachment) {
    if (const std::string* mime = string_member(attachment, "mime")) {
        return std::string_view(*mime);
    }
    return std::nullopt;
}

// The match is case-sensitive, and the bare "image/" already counts as an image.
bool is_image_mime(std::string_view mime) { return mime.size() >= 6 && mime.starts_with("image/"); }

// Loading is true only when the mime names an image but neither the local file nor the bytes are
// available. An absent or non-image attachment yields the default state.
BubbleImageState bubble_image(const std::optional<nlohmann::json>& attachment, AttachmentOrigin origin,
                              const std::unordered_map<std::string, ImageBytes>& images) {
    if (!attachment) {
        return {};
    }
    const auto mime = attachment_mime(*attachment);
    if (!mime || !is_image_mime(*mime)) {
        return {};
    }
    if (origin == AttachmentOrigin::Own) {
        const std::string* path = string_member(*attachment, "path");
        if (path && !path->empty() && is_existing_file(*path)) {
            return {FileImage{std::string(kFileUriPrefix) + *path}, false};
        }
    }
    if (const std::string* blob_id = string_member(*attachment, "blob_id")) {
        const auto it = images.find(*blob_id);
        // An entry whose bytes test false counts as not yet available, so the bubble stays in the
        // loading state.
        if (it != images.end() && it->second) {
            return {BytesImage{std::string(kBytesUriPrefix) + *blob_id, it->second}, false};
        }
    }
    return {NoImage{}, true};
}

// Below 1024 the exact byte count is shown. Below 1 MiB the size is shown as whole KiB, so 2560 is
// 2.5 and rounds to even, giving "2 KB". Larger sizes are shown in MiB with one decimal, so
// 1572864 gives "1.5 MB".
std::string size_text(std::uint64_t size) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = 1024 * 1024;
    if (size < kKiB) {
        return std::to_string(size) + " B";
    }
    // to_chars converts the exact binary value and rounds it correctly, ties to even, as printf
    // does in the C locale; unlike printf it never takes the process locale's decimal comma.
    std::array<char, 48> text{};
    const bool kib = size < kMiB;
    // Scaling by a power of two adds no rounding of its own, so to_chars does the only rounding
    // for sizes up to 2^53.
    const double value = static_cast<double>(size) * (kib ? 0x1p-10 : 0x1p-20);
    const auto written = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed,
                                       kib ? 0 : 1);
    return std::string(text.data(), written.ptr) + (kib ? " KB" : " MB");
}

// Negative integers, fractions and non-numbers all give 0, which is shown as "0 B".
std::uint64_t attachment_size(const nlohmann::json& attachment) {
    if (!attachment.is_object()) {
        return 0;
    }
    const auto it = attachment.find("size");
    if (it == attachment.end()) {
        return 0;
    }
    if (it->is_number_unsigned()) {
        return it->get<std::uint64_t>();
    }
    if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        return value < 0 ? 0 : static_cast<std::uint64_t>(value);
    }
    return 0;  // fractions, exponents, non-numbers
}

std::optional<std::string> attachment_label(const std::optional<nlohmann::json>& attachment) {
    if (!attachment) {
        return std::nullopt;
    }
    const std::string* name = string_member(*attachment, "name");
    // For example, {"name":"a.png","size":2048} gives "a.png · 2 KB". A missing or non-string name
    // falls back to "plik".
    std::string label = name ? *name : std::string("plik");
    label += " \u00B7 ";
    label += size_text(attachment_size(*attachment));
    return label;
}

std::optional<std::string_view> LinkFinder::next() {
    while (!rest_.empty()) {
        // Skip leading white space, then take the piece up to the next white space.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(rest_.data());
        const auto length = static_cast<std::int32_t>(rest_.size());
        std::int32_t offset = 0;
        std::int32_t piece_begin = -1;
        std::int32_t piece_end = length;
        while (offset < length) {
            const std::int32_t at = offset;
            UChar32 c = 0;
            // U8_NEXT moves the offset past one code point or one malformed sequence, so the loop
            // always makes progress.
            U8_NEXT(bytes, offset, length, c);
            // A malformed sequence (c < 0) is not white space; it stays inside its piece.
            const bool space = c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
            if (piece_begin < 0) {
                if (!space) {
                    piece_begin = at;
                }
            } else if (space) {
                piece_end = at;
                break;
            }
        }
        // Only white space is left. Clearing rest_ makes every later call return nullopt at once.
        if (piece_begin < 0) {
            rest_ = {};
            return std::nullopt;
        }
        std::string_view piece = rest_.substr(static_cast<std::size_t>(piece_begin),
                                              static_cast<std::size_t>(piece_end - piece_begin));
        // The white space after the piece is left in rest_ and gets skipped on the next pass.
        rest_.remove_prefix(static_cast<std::size_t>(piece_end));

        const bool web = (piece.size() >= 7 && piece.starts_with("http://")) ||
                         (piece.size() > 7 && piece.starts_with("https://"));
        if (!web) {
            continue;
        }
        while (!piece.empty() && std::string_view(",.);>]").find(piece.back()) != std::string_view::npos) {
            piece.remove_suffix(1);
        }
        if (piece.size() > 10) {
            return piece;
        }
    }
    return std::nullopt;
}

std::vector<std::string> collect_links(std::string_view text) {
    std::vector<std::string> links;
    auto finder = link_finder(text);
    while (const auto link = finder.next()) {
        links.emplace_back(*link);
    }
    return links;
}

std::optional<BubbleCaption> bubble_caption(const ChatMessageBody& body) {
    if (const auto* own = std::get_if<OutgoingBody>(&body)) {
        // The comparison relies on the enum's order: every stage after Transmitting gets no
        // caption.
        if (static_cast<std::uint8_t>(own->stage) > static_cast<std::uint8_t>(OutgoingStage::Transmitting)) {
            return std::nullopt;
        }
        auto [text, tone] = outgoing_stage_caption(*own);
        return BubbleCaption{std::string(text), tone};
    }
    const auto& incoming = std::get<IncomingBody>(body);
    if (incoming.stage == IncomingStage::Plain) {
        return std::nullopt;
    }
    auto [text, tone] = incoming_stage_caption(incoming);
    return BubbleCaption{std::string(text), tone};
}

BubbleMark bubble_mark(const ChatMessageBody& body) {
    if (const auto* own = std::get_if<OutgoingBody>(&body)) {
        if (own->stage == OutgoingStage::Sent) {
            return {"\u2713", MarkTone::Muted};
        }
        if (own->stage == OutgoingStage::Delivered) {
            return {"\u2713\u2713", MarkTone::Delivered};
        }
    }
    return {};
}

BubbleView bubble_view(const ChatMessage& message, const std::unordered_map<std::string, ImageBytes>& images) {
    BubbleView view;
    view.time = message.time;
    view.show_ciphertext = message.show_ciphertext;
    if (const auto* own = std::get_if<OutgoingBody>(&message.body)) {
        view.own = true;
        view.body_text = outgoing_body_text(*own, kShownChars);
        if (own->preview) {
            view.tifinagh = own->preview->tifinagh;
        }
    } else {
        const auto& incoming = std::get<IncomingBody>(message.body);
        view.sync = incoming.sync;
        view.body_text = incoming_body_text(incoming, kShownChars);
        view.tifinagh = incoming.tifinagh;
    }
    view.caption = bubble_caption(message.body);
    view.mark = bubble_mark(message.body);
    view.attachment_label = attachment_label(message.attachment);
    // Own messages try the local file first. Received messages go straight to the downloaded
    // bytes.
    auto image = bubble_image(message.attachment, view.own ? AttachmentOrigin::Own : AttachmentOrigin::Received, images);
    view.image = std::move(image.image);
    view.loading = image.loading;
    return view;
}

}  // namespace nimbra
